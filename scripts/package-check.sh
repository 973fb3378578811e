#!/usr/bin/env bash
# Builds the Debian packages in a tree of their own (build-pkg/, or
# QS_PACKAGE_BUILD_DIR) and checks what a user would get from them: each
# package holds its programs, their man pages (as in man/, compressed) and,
# for the client, its bash and zsh completion; declares the libraries they
# link, and its programs answer --version when unpacked; the agent's
# systemd user unit passes systemd-analyze verify, both in the package and
# after `cmake --install` into a scratch prefix. scripts/doc-check.sh checks
# the pages and completion files themselves against the packaged client.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
if ! command -v systemd-analyze >/dev/null; then
  echo "installing: systemd"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends systemd
fi
build="${QS_PACKAGE_BUILD_DIR:-$root/build-pkg}"
start=$SECONDS

launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
# RelWithDebInfo, the project's default, as the packages' programs are
# built; cpack strips them. (At -O3, Release, g++ 12 warns falsely about
# string copies in the client, and warnings are errors.) The install step
# packs what is built; it does not build the tests first.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQS_BENCH=OFF \
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON "${launcher[@]}" >/dev/null
cmake --build "$build" -j"$(nproc)" --target quillstar quillstar-server quillstar-pin
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >/dev/null)

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=0
fail() {
  echo "package-check: $*" >&2
  failed=1
}

version=$(sed -n 's/^project(quillstar VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
# NAME VERSION, and the commit when built from a checkout.
version_re="^[a-z-]+ ${version//./\\.}( \\(commit [0-9a-f]{7,}(-dirty)?\\))?$"

# check_docs DIR PROGRAMS...: each program's man page under DIR (a package
# unpacked, or an install prefix), the page of man/ compressed.
check_docs() {
  local dir=$1
  shift
  for prog in "$@"; do
    local page="$dir/share/man/man1/$prog.1.gz"
    if [ ! -f "$page" ]; then
      fail "no ${page#"$scratch/"}"
    elif ! gzip -dc "$page" | cmp -s - "$root/man/$prog.1"; then
      fail "${page#"$scratch/"} is not man/$prog.1 compressed"
    fi
  done
}

# check_completion DIR: the client's bash and zsh completion under DIR.
check_completion() {
  local dir=$1
  cmp -s "$dir/share/bash-completion/completions/quillstar" "$root/completion/quillstar.bash" ||
    fail "${dir#"$scratch/"} lacks share/bash-completion/completions/quillstar (completion/quillstar.bash)"
  cmp -s "$dir/share/zsh/vendor-completions/_quillstar" "$root/completion/_quillstar" ||
    fail "${dir#"$scratch/"} lacks share/zsh/vendor-completions/_quillstar (completion/_quillstar)"
}

# check_deb PACKAGE PROGRAMS...: the one .deb of that name, its contents, its
# library dependencies, and --version of each program unpacked.
check_deb() {
  local pkg=$1
  shift
  local debs=("$build/${pkg}_"*.deb)
  if ((${#debs[@]} != 1)) || [ ! -f "${debs[0]}" ]; then
    fail "expected one $build/${pkg}_*.deb, found: ${debs[*]}"
    return
  fi
  local deb=${debs[0]} dir="$scratch/$pkg"
  echo "== $(basename "$deb"): $(dpkg-deb -f "$deb" Depends)"
  local contents
  contents=$(dpkg-deb -c "$deb" | awk '{print $NF}')
  for prog in "$@"; do
    grep -qx "./usr/bin/$prog" <<<"$contents" || fail "$pkg lacks usr/bin/$prog"
  done
  dpkg -x "$deb" "$dir"
  for prog in "$@"; do
    local out
    out=$("$dir/usr/bin/$prog" --version </dev/null) || fail "$pkg: $prog --version failed"
    echo "$prog --version: $out"
    [[ "$out" =~ $version_re ]] || fail "$pkg: $prog --version printed \"$out\", not \"$prog $version ...\""
    [[ "$out" == "$prog "* ]] || fail "$pkg: $prog --version names another program: \"$out\""
  done
  check_docs "$dir/usr" "$@"
}

check_deb quillstar quillstar
check_deb quillstar-server quillstar-server quillstar-pin
check_completion "$scratch/quillstar/usr"
if [ -e "$scratch/quillstar-server/usr/share/bash-completion" ] || [ -e "$scratch/quillstar-server/usr/share/zsh" ]; then
  fail "quillstar-server holds the client's shell completion"
fi
# The pages render without warnings, the completion parses, and both name
# every command of the packaged client.
client=()
if [ -x "$scratch/quillstar/usr/bin/quillstar" ]; then client=("$scratch/quillstar/usr/bin/quillstar"); fi
"$root/scripts/doc-check.sh" "${client[@]}" || fail "scripts/doc-check.sh failed"

# Dependencies come from dpkg-shlibdeps: libraries the client does not link
# must not be there.
client_deps=$(dpkg-deb -f "$build"/quillstar_*.deb Depends 2>/dev/null || true)
server_deps=$(dpkg-deb -f "$build"/quillstar-server_*.deb Depends 2>/dev/null || true)
for lib in libsodium23 libzbar0 libc6; do
  grep -q "$lib" <<<"$client_deps" || fail "quillstar does not depend on $lib"
done
for lib in libcrypt1 libqrcodegencpp1; do
  if grep -q "$lib" <<<"$client_deps"; then fail "quillstar depends on $lib, which only the agent needs"; fi
done
for lib in libsodium23 libcrypt1 libqrcodegencpp1 libc6; do
  grep -q "$lib" <<<"$server_deps" || fail "quillstar-server does not depend on $lib"
done
if [ -e "$scratch/quillstar/usr/bin/quillstar-server" ] || [ -e "$scratch/quillstar-server/usr/bin/quillstar" ]; then
  fail "a program is in both packages"
fi

# systemd-analyze verify [OPTIONS] UNIT as the user manager would load it.
# It exits 0 on an unknown key or a value it cannot parse, only warning
# about them, so any message counts as a failure.
verify_unit() {
  local out rc=0
  out=$(XDG_RUNTIME_DIR="$scratch/runtime" systemd-analyze verify --user --man=no "$@" 2>&1) || rc=$?
  if ((rc != 0)) || [ -n "$out" ]; then
    fail "systemd-analyze verify $* (exit $rc): $out"
  else
    echo "systemd-analyze verify $*: no complaints"
  fi
}
mkdir -m 700 "$scratch/runtime"

# The unit in the package starts the packaged agent. systemd-analyze checks
# that the program exists, and cannot check a user unit under another root
# directory: it checks a copy whose one change is that ExecStart points
# into the unpacked tree.
unit=usr/lib/systemd/user/quillstar-server.service
if [ -f "$scratch/quillstar-server/$unit" ]; then
  grep -qx 'ExecStart="/usr/bin/quillstar-server"' "$scratch/quillstar-server/$unit" ||
    fail "$unit does not start /usr/bin/quillstar-server: $(grep ExecStart "$scratch/quillstar-server/$unit")"
  mkdir "$scratch/unit"
  sed "s|^ExecStart=\"/usr/bin/|ExecStart=\"$scratch/quillstar-server/usr/bin/|" \
    "$scratch/quillstar-server/$unit" >"$scratch/unit/quillstar-server.service"
  verify_unit "$scratch/unit/quillstar-server.service"
else
  fail "quillstar-server lacks $unit"
fi

# The install rules, into a scratch prefix: the unit there starts the agent
# from that prefix. A blank and a % in its name must reach systemd quoted
# and escaped.
prefix="$scratch/a prefix%1"
cmake --install "$build" --prefix "$prefix" >/dev/null
for prog in quillstar quillstar-server quillstar-pin; do
  [ -x "$prefix/bin/$prog" ] || fail "cmake --install gave no bin/$prog"
done
[ -f "$prefix/share/doc/quillstar/README.md" ] || fail "cmake --install gave no share/doc/quillstar/README.md"
check_docs "$prefix" quillstar quillstar-server quillstar-pin
check_completion "$prefix"
if [ -f "$prefix/lib/systemd/user/quillstar-server.service" ]; then
  grep -qxF "ExecStart=\"${prefix//%/%%}/bin/quillstar-server\"" "$prefix/lib/systemd/user/quillstar-server.service" ||
    fail "the installed unit does not start $prefix/bin/quillstar-server"
  verify_unit "$prefix/lib/systemd/user/quillstar-server.service"
else
  fail "cmake --install gave no lib/systemd/user/quillstar-server.service"
fi

echo "== packages: $((SECONDS - start)) s"
if ((failed)); then
  echo "package-check: FAILED" >&2
  exit 1
fi
echo "package-check: both packages, their pages and the install rules are as expected"
