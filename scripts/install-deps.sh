#!/usr/bin/env bash
# Installs what building, running and testing quorvan4 needs on Debian 12.
# Usage: scripts/install-deps.sh [run|build|package|test] [LATER]
#   run: the server; build: also a build with its tests (the test command's
#   first stage); package: the board's Debian package alone (INSTALL.md),
#   without the tests and their peers; test: everything the test command
#   uses. LATER (one of the same) is what will be installed next, while a
#   build runs: the upgrades that install brings to packages already here
#   (a newer C library and its headers, to match the board's) are made now,
#   so that no header changes under a running compiler.
set -euo pipefail
what=${1:-test}
later=${2:-}
export DEBIAN_FRONTEND=noninteractive
SUDO=
[ "$(id -u)" = 0 ] || SUDO=sudo

run_pkgs=(build-essential cmake ninja-build ccache pkg-config libsqlite3-dev liblua5.2-dev libssl-dev sqlite3 python3)
# clang and its sanitizer and libFuzzer run-times: the test command's first
# tree builds the tests and the fuzz targets with it.
build_pkgs=(googletest libgtest-dev libgmock-dev lld clang-format-14 clang libclang-rt-14-dev)
# The board's package: the cross compiler and the board's libraries, whose
# shlibs files give the package its dependencies (dpkg-shlibdeps, with
# file, in cpack), and what builds and packs it. No compiler for this
# machine, no test program and no peer of a test.
package_pkgs=(cmake ninja-build pkg-config g++-arm-linux-gnueabihf
              libsqlite3-dev:armhf liblua5.2-dev:armhf libssl-dev:armhf dpkg-dev file)
# Besides the package's: the cross build's tests under qemu, and what the
# package tests read it with (the manual page, Debian's checks).
test_pkgs=(libbenchmark-dev
           qemu-user libgtest-dev:armhf libgmock-dev:armhf man-db lintian
           openssl socat iproute2 util-linux locales faketime python3-websockets python3-aiosmtpd knxd knxd-tools
           systemd python3-pymodbus python3-serial python3-serial-asyncio mbpoll strace)
usage() { echo "usage: install-deps.sh [run|build|package|test] [run|build|package|test]" >&2; exit 2; }
packages_of() {
  case $1 in
    run) echo "${run_pkgs[@]}" ;;
    build) echo "${run_pkgs[@]}" "${build_pkgs[@]}" ;;
    package) echo "${package_pkgs[@]}" ;;
    test) echo "${run_pkgs[@]}" "${build_pkgs[@]}" "${package_pkgs[@]}" "${test_pkgs[@]}" ;;
    *) usage ;;
  esac
}
read -r -a pkgs <<<"$(packages_of "$what")"
later_pkgs=()
[ -z "$later" ] || read -r -a later_pkgs <<<"$(packages_of "$later")"
# The board's libraries are Debian's armhf packages, beside this machine's.
for w in "$what" "$later"; do
  if [ "$w" = package ] || [ "$w" = test ]; then
    if ! dpkg --print-foreign-architectures | grep -qx armhf; then
      $SUDO dpkg --add-architecture armhf
    fi
    break
  fi
done

not_installed() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || echo "$p"
  done
}
mapfile -t missing < <(not_installed "${pkgs[@]}")
mapfile -t missing_later < <(not_installed "${later_pkgs[@]}")
# No package may start its service here: knxd in particular would take the
# KNXnet/IP port on the host, while its test runs its own knxd in a private
# network namespace. invoke-rc.d asks policy-rc.d, and 101 means "not now".
policy=/usr/sbin/policy-rc.d
restore_policy() {
  if [ -e "$policy.qv-saved" ]; then $SUDO mv -f "$policy.qv-saved" "$policy"; else $SUDO rm -f "$policy"; fi
}
if [ ${#missing[@]} -gt 0 ] || [ ${#missing_later[@]} -gt 0 ]; then
  [ -e "$policy" ] && $SUDO cp -p "$policy" "$policy.qv-saved"
  trap restore_policy EXIT
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
  # A fresh machine's own updates hold the package manager's lock for
  # minutes after boot: wait for it instead of failing at once.
  wait_lock=(-o DPkg::Lock::Timeout=900)
  $SUDO apt-get "${wait_lock[@]}" update -qq
  if [ ${#missing_later[@]} -gt 0 ]; then
    # "Inst NAME [OLD VERSION] ..." is an upgrade of a package already here.
    mapfile -t upgrades < <(apt-get -s install --no-install-recommends "${missing_later[@]}" 2>/dev/null |
      awk '$1 == "Inst" && $3 ~ /^\[/ { print $2 }')
    missing+=("${upgrades[@]}")
  fi
  if [ ${#missing[@]} -gt 0 ]; then
    echo "install-deps: installing ${missing[*]}"
    $SUDO apt-get "${wait_lock[@]}" install -y -qq --no-install-recommends "${missing[@]}"
  fi
  restore_policy
  trap - EXIT
fi

# Whatever installed knxd before, leave no system knxd running or enabled.
if [ "$what" = test ] && dpkg-query -W -f='${Status}\n' knxd 2>/dev/null | grep -q '^install ok installed$'; then
  if [ -d /run/systemd/system ]; then
    $SUDO systemctl disable --now knxd.socket knxd.service >/dev/null 2>&1 || true
  elif [ -x /etc/init.d/knxd ]; then
    # Only the service's knxd, the one its pid file names: the init script's
    # stop goes on to end every knxd of the machine by its program file
    # (SIGKILL 30 s later), and with them the private ones of the end-to-end
    # tests that other test runs have going meanwhile.
    $SUDO start-stop-daemon --stop --quiet --oknodo --retry=TERM/30/KILL/5 --pidfile /var/run/knxd.pid \
      --exec /usr/bin/knxd >/dev/null 2>&1 || true
  fi
fi

# A locale with a decimal comma, so the tests can show that numbers stay in the C locale.
if [ "$what" = test ] && ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  $SUDO localedef -i de_DE -c -f UTF-8 de_DE.UTF-8 || echo "install-deps: no de_DE.UTF-8 locale"
fi
