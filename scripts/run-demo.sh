#!/usr/bin/env bash
# Builds quorvan4 and runs it on the demonstration configuration: a small
# unit table, KNX and the broadcast link off, only unprivileged ports. The
# server runs in a scratch base directory outside the tracked tree (./run/,
# ignored by git; QV_DEMO_DIR chooses another one), in debug mode so that
# Ctrl-C shuts it down cleanly. Extra arguments go to quorvan4.
# QV_DEMO_BINARY runs a quorvan4 that is already built instead of building.
#
# The server runs as the user who starts it, and a panel that logs in may
# run shell commands: the demo is never left open. At the first run it gets
# a password of its own, printed once and kept in the base directory
# ("demo_password", readable by its owner only); it is the server password
# of the panels and the web app's root password (dist/first-start.sh). Keys
# a file already sets are kept. The text API answers loopback only: its
# m_peers is empty.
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

base=${QV_DEMO_DIR:-$top/run}
mkdir -p "$base/config_default"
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

# The password and the closed text API, made by the same script that the
# service unit runs before the server's first start.
bash "$top/dist/first-start.sh" "$base" demo_password "the demo's password"
echo "quorvan4: base directory $base, client port 19001; stop it with Ctrl-C"
cd "$base"
exec "$binary" -debug "$@"
