#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ into build-fuzz/ and runs each one for the
# given number of seconds (default 30), starting from its seed corpus in
# fuzz/corpus/TARGET/ and from what earlier runs found.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#
# New inputs are kept in build-fuzz/fuzz-runs/TARGET/corpus/; the tree's
# seeds are only read. A crash, a sanitizer report or a failed property
# fails the run; the input that caused it is left in
# build-fuzz/fuzz-runs/TARGET/ (crash-*, leak-*, timeout-*), to be replayed
# with `build-fuzz/fuzz/TARGET FILE` and, once fixed, added to the seeds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds="${1:-30}"
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=(fuzz_envelope fuzz_sealed_frame fuzz_history fuzz_gitdiff fuzz_pairing fuzz_channel)
fi
"$root/scripts/install-deps.sh"
build="${QS_FUZZ_BUILD_DIR:-$root/build-fuzz}"
start=$SECONDS
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQS_FUZZ=ON -DQS_BENCH=OFF
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"
echo "== fuzz build: $((SECONDS - start)) s"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
passed=0 failed=0
for t in "${targets[@]}"; do
  work="$build/fuzz-runs/$t"
  mkdir -p "$work/corpus"
  log="$work/last-run.log"
  started=$SECONDS
  # -timeout: one input taking this long is a finding (a hang), not a slow machine.
  if "$build/fuzz/$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$work/" \
      "$work/corpus" "$root/fuzz/corpus/$t" >"$log" 2>&1; then
    passed=$((passed + 1))
    # The engine's last progress line (runs, features, corpus) and its totals.
    stats=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "$t: ok in $((SECONDS - started)) s, $execs inputs; $stats"
  else
    failed=$((failed + 1))
    echo "$t: FAILED after $((SECONDS - started)) s; the end of $log:"
    tail -n 60 "$log"
  fi
done
echo "== fuzzing: $((SECONDS - start)) s in all (load average now $(cut -d' ' -f1-3 /proc/loadavg))"
echo "fuzz: $passed passed, $failed failed"
((failed == 0))
