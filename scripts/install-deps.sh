#!/usr/bin/env bash
# Installs what building, running and testing quorvan4 needs on Debian 12.
# Usage: scripts/install-deps.sh [run|test]   (run: just the server; test: everything)
set -euo pipefail
what=${1:-test}
export DEBIAN_FRONTEND=noninteractive
SUDO=
[ "$(id -u)" = 0 ] || SUDO=sudo

run_pkgs=(build-essential cmake ninja-build ccache pkg-config libsqlite3-dev liblua5.2-dev sqlite3 python3)
test_pkgs=(googletest libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
           g++-arm-linux-gnueabihf qemu-user
           libsqlite3-dev:armhf liblua5.2-dev:armhf libgtest-dev:armhf libgmock-dev:armhf
           socat iproute2 util-linux locales faketime python3-websockets)
pkgs=("${run_pkgs[@]}")
if [ "$what" = test ]; then
  pkgs+=("${test_pkgs[@]}")
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    $SUDO dpkg --add-architecture armhf
  fi
fi

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# A locale with a decimal comma, so the tests can show that numbers stay in the C locale.
if [ "$what" = test ] && ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  $SUDO localedef -i de_DE -c -f UTF-8 de_DE.UTF-8 || echo "install-deps: no de_DE.UTF-8 locale"
fi
