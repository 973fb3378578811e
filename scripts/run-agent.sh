#!/usr/bin/env bash
# Builds the agent, the PIN tool and the client, and runs the agent the way
# the menu-bar app's launch agent does.
# First run: writes ~/.quillstar/config.env (seven single-quoted assignments;
# with no relay, the device id and relay tokens are random local values) and
# sets a PIN with quillstar-pin. Later runs reuse both.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# Prints $1 PINs of six decimal digits, one a line, each uniform over
# 000000-999999. Draws are 32-bit numbers from /dev/urandom; those at or above
# 4294000000, the largest multiple of 10^6 below 2^32, are discarded so that
# every remainder is equally likely (taking leading digits, or the remainder
# of every draw, would favour some PINs).
new_pins() {
  local want=$1 count=0 n
  for _ in $(seq 100); do  # a round keeps all but 0.02% of its draws: one is nearly always enough
    for n in $(od -An -v -tu4 -N$((4 * want)) /dev/urandom); do
      [ "$n" -lt 4294000000 ] || continue
      printf '%06d\n' $((n % 1000000))
      count=$((count + 1))
      [ "$count" -lt "$want" ] || return 0
    done
  done
  echo "could not draw a PIN from /dev/urandom" >&2
  return 1
}

# For tests: print N generated PINs and exit, before anything is built or written.
if [ "${1:-}" = "--new-pins" ]; then
  case "${2:-}" in '' | *[!0-9]* | 0) echo "usage: $0 --new-pins COUNT" >&2; exit 2 ;; esac
  new_pins "$2"
  exit
fi

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" --target quillstar-server quillstar-pin quillstar -j"$(nproc)"

# Single-quotes a value for the shell: ' becomes '\''.
quote() { printf "'%s'" "$(printf %s "$1" | sed "s/'/'\\\\''/g")"; }

state="$HOME/.quillstar"
env_file="$state/config.env"
server="$root/build/quillstar-server"
mkdir -p "$state" && chmod 700 "$state"

if [ ! -f "$env_file" ]; then
  hex() { od -An -N"$1" -tx1 /dev/urandom | tr -d ' \n'; }
  tmp="$env_file.tmp"
  rm -f "$tmp"
  (umask 077 && {
    printf "QUILLSTAR_DEVICE_ID=%s\n" "$(quote "$(hex 16)")"
    printf "QUILLSTAR_JWT_SECRET=%s\n" "$(quote "$(hex 32)")"
    printf "QUILLSTAR_RELAY_SERVER_TOKEN=%s\n" "$(quote "$(hex 32)")"
    printf "QUILLSTAR_RELAY_CLIENT_TOKEN=%s\n" "$(quote "$(hex 32)")"
    printf "QUILLSTAR_RELAY_URL=%s\n" "$(quote "wss://relay.quillstar.app")"
    printf "QUILLSTAR_PORT=%s\n" "$(quote 8765)"
    printf "QUILLSTAR_ALLOWED_PATHS=%s\n" "$(quote "$HOME")"
  } >"$tmp")
  chmod 600 "$tmp"
  mv -f "$tmp" "$env_file"
  [ -e "$state/server.log" ] || (umask 077 && : >"$state/server.log")
  echo "wrote $env_file"
fi

pin_file="${QUILLSTAR_PIN_HASH_FILE:-$state/pin.hash}"
if [ ! -s "$pin_file" ]; then
  if [ -t 0 ]; then
    "$root/build/quillstar-pin"
  else
    pin=$(new_pins 1)
    printf '%s\n' "$pin" | "$root/build/quillstar-pin" >/dev/null
    echo "generated PIN (shown once): $pin"
  fi
fi

exec /bin/zsh -lc "set -a; source $(quote "$env_file"); set +a; exec $(quote "$server")"
