#!/usr/bin/env bash
# Builds and runs the agent the way the menu-bar app's launch agent does.
# First run: writes ~/.quillstar/config.env (seven single-quoted assignments;
# with no relay, the device id and relay tokens are random local values) and
# sets a PIN with quillstar-pin. Later runs reuse both.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" --target quillstar-server quillstar-pin -j"$(nproc)"

state="$HOME/.quillstar"
env_file="$state/config.env"
server="$root/build/quillstar-server"
mkdir -p "$state" && chmod 700 "$state"

if [ ! -f "$env_file" ]; then
  hex() { od -An -N"$1" -tx1 /dev/urandom | tr -d ' \n'; }
  tmp=$(mktemp "$state/.config.env.XXXXXX")
  {
    printf "QUILLSTAR_PORT='8765'\n"
    printf "QUILLSTAR_RELAY_URL='wss://relay.quillstar.app/ws'\n"
    printf "QUILLSTAR_DEVICE_ID='%s'\n" "$(hex 16)"
    printf "QUILLSTAR_RELAY_SERVER_TOKEN='%s'\n" "$(hex 32)"
    printf "QUILLSTAR_RELAY_CLIENT_TOKEN='%s'\n" "$(hex 32)"
    printf "QUILLSTAR_JWT_SECRET='%s'\n" "$(hex 32)"
    printf "QUILLSTAR_ALLOWED_PATHS='%s'\n" "$(printf %s "$HOME" | sed "s/'/'\\\\''/g")"
  } >"$tmp"
  chmod 600 "$tmp"
  mv -f "$tmp" "$env_file"
  echo "wrote $env_file"
fi

pin_file="${QUILLSTAR_PIN_HASH_FILE:-$state/pin.hash}"
if [ ! -s "$pin_file" ]; then
  if [ -t 0 ]; then
    "$root/build/quillstar-pin"
  else
    pin=$(od -An -N4 -tu4 /dev/urandom | tr -d ' \n' | cut -c1-6)
    printf '%s\n' "$pin" | "$root/build/quillstar-pin" >/dev/null
    echo "generated PIN (shown once): $pin"
  fi
fi

exec /bin/zsh -lc "set -a; source '$env_file'; set +a; exec '$server'"
