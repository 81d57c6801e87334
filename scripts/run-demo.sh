#!/usr/bin/env bash
# Builds quorvan4 and runs it on the demonstration configuration: a small
# unit table, KNX and the broadcast link off, only unprivileged ports. The
# server runs in a scratch base directory outside the tracked tree (./run/,
# ignored by git; QV_DEMO_DIR chooses another one), in debug mode so that
# Ctrl-C shuts it down cleanly. Extra arguments go to quorvan4.
# QV_DEMO_BINARY runs a quorvan4 that is already built instead of building.
#
# The server runs as the user who starts it, and a panel that logs in may
# run shell commands: the demo is never left open. At the first run the
# panels and the web app's user root get a password each, printed once and
# kept in the base directory ("demo_password" and "demo_webapp_password",
# readable by their owner only; dist/first-start.sh). Keys a file already
# sets are kept. The text API answers loopback only: its m_peers is empty.
# What the server writes is not readable by other users, as under the
# service unit (its UMask).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

if [ -n "${QV_DEMO_BINARY:-}" ]; then
  binary=$QV_DEMO_BINARY
else
  bash "$top/scripts/install-deps.sh" run
  build=${QV_DEMO_BUILD:-$top/build/demo}
  mkdir -p "$(dirname "$build")"
  cmake -S "$top" -B "$build" -G Ninja -DQV_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build.configure.log" 2>&1 ||
    { cat "$build.configure.log"; exit 1; }
  ninja -C "$build" quorvan4
  binary=$build/quorvan4
fi

umask 027
base=${QV_DEMO_DIR:-$top/run}
mkdir -p "$base/config_default"
# A base directory of an earlier demo may still be open to others.
chmod o-rwx "$base"
# Files already in the base directory are kept: they hold what the server
# saved last time (unit values, time-switch state).
cp -rn "$top/config_default/." "$base/config_default/"
if [ ! -f "$base/quorvan.ini" ]; then
  cat >"$base/quorvan.ini" <<'INI'
[Global]
PathConfig=config_default/
LogToFileEnable=1
LogToFileSize=5000000
LogToFileMaxLogrotate=5

[Network]
ServerPort=19001
INI
fi

# The passwords, made by the same script that the service unit runs
# before the server's start, with the options the server gets.
QV_BINARY=$binary sh "$top/dist/first-start.sh" "$base" demo_password demo_webapp_password "$@"
echo "quorvan4: base directory $base, client port 19001; stop it with Ctrl-C"
cd "$base"
exec "$binary" -debug "$@"
