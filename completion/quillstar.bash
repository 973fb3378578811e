# bash completion for quillstar, the Quillstar client: commands, each
# command's options, paired agent names for -a, and the agent's terminal
# session names for attach, history, stop and rm.
#
# Agent names come from "quillstar agents", which reads the local pairing
# store. Session names come from "quillstar sessions", which asks the agent:
# it runs with no input (so it never asks for a PIN) and is given up after
# two seconds, and any failure simply offers nothing.

# The commands, in the order of quillstar --help.
_quillstar_commands="pair agents unpair login logout exec attach sessions history stop rm ls cat get put diff help"

# Sets COMPREPLY to the lines of standard input that start with $cur, quoted
# for the command line.
_quillstar_reply() {
  local w q
  COMPREPLY=()
  while IFS= read -r w; do
    [[ -n $w && $w == "$cur"* ]] || continue
    printf -v q '%q' "$w"
    COMPREPLY+=("$q")
  done
}

# The paired agents' names: each line of "quillstar agents" is a mark
# ("*" for the default, else a blank), a blank, the name, and a tab.
_quillstar_agents() {
  local line
  "$prog" agents </dev/null 2>/dev/null | while IFS= read -r line; do
    line=${line:2}
    printf '%s\n' "${line%%$'\t'*}"
  done
}

# The agent's session names: the first column of "quillstar sessions" after
# its header, from the agent chosen by the -a and --url of the line.
_quillstar_sessions() {
  command -v timeout >/dev/null || return 0
  local line
  timeout 2 "$prog" "${global[@]}" sessions </dev/null 2>/dev/null | {
    IFS= read -r line || return 0
    while IFS= read -r line; do printf '%s\n' "${line%%$'\t'*}"; done
  }
}

_quillstar() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  local prog=${COMP_WORDS[0]} cmd="" w i
  local -a global=() pos=()
  [[ $prog == "~/"* ]] && prog=$HOME/${prog#"~/"}
  # The words before the one being completed, split on blanks as typed: the
  # shell's own split also breaks at ":" and "=", which --url values have.
  local -a words
  read -ra words <<<"${COMP_LINE:0:COMP_POINT}"
  [[ ${COMP_LINE:0:COMP_POINT} == *[[:blank:]] ]] && words+=("")
  local last=$((${#words[@]} - 1)) dashdash=""
  for ((i = 1; i < last; i++)); do
    w=${words[i]}
    if [[ -n $dashdash ]]; then
      pos+=("$w")
      continue
    fi
    case $w in
      -a | --agent | --url)
        global+=("$w" "${words[i + 1]}")
        ((i++))
        ;;
      --agent=* | --url=*) global+=("$w") ;;
      --dir | --name | --image) ((i++)) ;;
      --) [[ -n $cmd ]] && dashdash=1 ;;
      -*) ;;
      *) if [[ -z $cmd ]]; then cmd=$w; else pos+=("$w"); fi ;;
    esac
  done
  # After exec's command or attach's session, the words belong to the
  # program on the agent: nothing is offered.
  if [[ $cmd == exec && ${#pos[@]} -ge 1 ]] || [[ $cmd == attach && ${#pos[@]} -ge 1 ]]; then
    COMPREPLY=()
    return
  fi

  case ${words[last - 1]} in
    -a | --agent)
      _quillstar_reply < <(_quillstar_agents)
      return
      ;;
    --url | --dir | --name)
      COMPREPLY=()
      return
      ;;
    --image)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return
      ;;
  esac

  local opts="" what=""
  case $cmd in
    "") opts="-a --agent --url -v -h --help --version" what=commands ;;
    pair) opts="--name --default --image" ;;
    unpair) ((${#pos[@]} == 0)) && what=agents ;;
    exec) opts="-t -n --dir --stdin --" ;;
    attach) what=sessions ;;
    sessions | ls | diff) opts="--json" ;;
    history | stop) ((${#pos[@]} == 0)) && what=sessions ;;
    rm)
      opts="--force -f --all"
      ((${#pos[@]} == 0)) && what=sessions
      ;;
    get) ((${#pos[@]} == 1)) && what=files ;;
    put) ((${#pos[@]} == 0)) && what=files ;;
    help) ((${#pos[@]} == 0)) && what=commands ;;
  esac
  [[ -n $cmd ]] && opts+=" -h --help"
  [[ -n $dashdash ]] && opts=""

  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$opts" -- "$cur")
    return
  fi
  case $what in
    commands) mapfile -t COMPREPLY < <(compgen -W "$_quillstar_commands" -- "$cur") ;;
    agents) _quillstar_reply < <(_quillstar_agents) ;;
    sessions) _quillstar_reply < <(_quillstar_sessions) ;;
    files)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      ;;
    *) COMPREPLY=() ;;
  esac
}

complete -F _quillstar quillstar
