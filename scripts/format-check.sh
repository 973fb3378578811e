#!/usr/bin/env bash
# Fails when lines changed since BASE are not formatted as .clang-format says.
# Only the changed lines are checked, so older code is left as it is until
# someone touches it.
#
#   scripts/format-check.sh [BASE]   (default: the commit that began the check)
#   git clang-format --commit BASE   reformats those lines in the work tree
set -euo pipefail
cd "$(dirname "$0")/.."
base=${1:-$(cat .ci/format-base)}
if ! git cat-file -e "$base^{commit}" 2>/dev/null; then
  echo "format-check: base $base is not in this clone (a shallow clone?): nothing checked" >&2
  exit 0
fi
out=$(git clang-format --diff --commit "$base" --extensions cpp,h -- . 2>&1) || true
case "$out" in
  "" | "no modified files to format" | "clang-format did not modify any files")
    echo "format-check: lines changed since ${base:0:7} are formatted"
    ;;
  *)
    printf '%s\n' "$out"
    echo "format-check: run \"git clang-format --commit $base\" and commit the result" >&2
    exit 1
    ;;
esac
