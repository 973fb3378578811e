#!/usr/bin/env bash
# Checks the reference that ships with the programs: every man page under
# man/ renders without a warning, the shell completion files parse, and,
# given a built client, its man page and both completions name every
# command that `quillstar --help` lists.
#
#   scripts/doc-check.sh [PATH/TO/quillstar]
#
# Needs man-db and groff-base (scripts/install-deps.sh installs them); zsh
# is checked when it is installed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
failed=0
fail() {
  echo "doc-check: $*" >&2
  failed=1
}

# man -l formats the file given, as Debian's package checker renders pages,
# but with every groff warning on (--warnings=w): bare --warnings reports
# unknown macros and lines that cannot be broken, and stays silent about an
# escape groff ignores. With the page itself sent to /dev/null, any output
# is a warning.
pages=("$root"/man/*.1)
((${#pages[@]} == 3)) || fail "expected the three pages in man/, found: ${pages[*]}"
for page in "${pages[@]}"; do
  out=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
    man --warnings=w -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null) || fail "man -l $page failed: $out"
  if [ -n "$out" ]; then
    fail "man/$(basename "$page") renders with warnings:"
    printf '%s\n' "$out" >&2
  else
    echo "man/$(basename "$page"): renders without warnings"
  fi
done

bash_completion=$root/completion/quillstar.bash
zsh_completion=$root/completion/_quillstar
bash -n "$bash_completion" || fail "completion/quillstar.bash does not parse (bash -n)"
if command -v zsh >/dev/null; then
  zsh -n "$zsh_completion" || fail "completion/_quillstar does not parse (zsh -n)"
else
  echo "doc-check: zsh is not installed: completion/_quillstar not parsed" >&2
fi

# Every command of the client's help: the word after two blanks on each
# line between "commands:" and the next empty line.
if (($# > 0)); then
  commands=$("$1" --help | awk '/^commands:/ {on = 1; next} on && /^$/ {exit}
                                on && /^  [a-z]/ {print $1}')
  [ -n "$commands" ] || fail "found no commands in \"$1 --help\""
  # The bash completion's list, a "name:description" entry of the zsh
  # completion, and an entry of the man page: a .TP tag that starts with the
  # name.
  bash_list=$(sed -n 's/^_quillstar_commands="\(.*\)"$/\1/p' "$bash_completion")
  man_tags=$(awk 'tag {print $2} {tag = ($0 == ".TP")}' "$root/man/quillstar.1")
  for c in $commands; do
    [[ " $bash_list " == *" $c "* ]] || fail "completion/quillstar.bash does not offer the command $c"
    grep -q "^    '$c:" "$zsh_completion" || fail "completion/_quillstar does not offer the command $c"
    grep -qx "$c" <<<"$man_tags" || fail "man/quillstar.1 does not describe the command $c"
  done
  ((failed)) || echo "the man page and both completions name the commands: $(echo $commands)"
fi

if ((failed)); then
  echo "doc-check: FAILED" >&2
  exit 1
fi
