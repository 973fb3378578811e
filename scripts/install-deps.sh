#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests, the fuzz targets, the
# checks of the packages and man pages, and the run command need, skipping
# those already present.
set -euo pipefail
pkgs=(g++ cmake make pkg-config git
      libboost1.81-dev libboost-json1.81-dev libsodium-dev libcrypt-dev libgtest-dev
      libqrcodegencpp-dev libcurl4-openssl-dev libssl-dev
      libzbar-dev libpng-dev libjpeg-dev
      zsh zbar-tools tmux python3 procps
      openssh-server
      clang-format  # scripts/format-check.sh
      dpkg-dev      # cpack -G DEB reads the packages' library dependencies with dpkg-shlibdeps
      man-db groff-base  # scripts/doc-check.sh renders the man pages
      clang-14 libclang-rt-14-dev)  # the fuzzing engine (scripts/fuzz.sh)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
