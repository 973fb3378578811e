#!/usr/bin/env bash
# Builds everything and runs every test under ctest twice: first with
# AddressSanitizer and UndefinedBehaviorSanitizer (build-ci/), then with
# ThreadSanitizer (build-tsan/). Any sanitizer report fails the run.
#
# QS_TEST_STAGES picks the stages ("asan tsan" by default);
# QS_TEST_BUILD_DIR and QS_TSAN_BUILD_DIR move the build trees.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
stages="${QS_TEST_STAGES:-asan tsan}"
jobs=$(nproc)

# Prints how long a stage took and how busy the machine was meanwhile.
timed() {
  local name=$1 start=$SECONDS
  shift
  "$@"
  echo "== stage $name: $((SECONDS - start)) s (load average now $(cut -d' ' -f1-3 /proc/loadavg))"
}

asan() {
  local build="${QS_TEST_BUILD_DIR:-$root/build-ci}"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DQS_SANITIZE=ON -DQS_BENCH=OFF
  cmake --build "$build" -j"$jobs"
  (
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    cd "$build"
    ctest --output-on-failure -j"$jobs" --timeout 600
  )
}

tsan() {
  local build="${QS_TSAN_BUILD_DIR:-$root/build-tsan}"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DQS_TSAN=ON -DQS_BENCH=OFF
  cmake --build "$build" -j"$jobs"
  # Reports go to files as well, so that a race in an agent that a test
  # started (and whose output nobody reads) fails the run too.
  local logs="$build/tsan-reports"
  rm -rf "$logs"
  mkdir -p "$logs"
  local rc=0
  (
    export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 log_path=$logs/report suppressions=$root/scripts/tsan.supp"
    cd "$build"
    ctest --output-on-failure -j"$jobs" --timeout 900
  ) || rc=$?
  if compgen -G "$logs/report*" >/dev/null; then
    echo "ThreadSanitizer reports:"
    cat "$logs"/report*
    rc=1
  fi
  return "$rc"
}

for stage in $stages; do
  case "$stage" in
    asan | tsan) timed "$stage" "$stage" ;;
    *) echo "unknown stage: $stage" >&2; exit 2 ;;
  esac
done
