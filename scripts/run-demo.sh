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
# of the panels and the web app's root password, and the text API answers
# loopback only. Keys a file already sets are kept.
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

# Sets key=value in [section] of an INI file unless the file gives the key a
# value already.
ini_default() {  # file section key value
  local file=$1 section=$2 key=$3 value=$4 tmp
  touch "$file"
  tmp=$(mktemp "$file.XXXXXX")
  awk -v section="[$section]" -v key="$key" -v value="$value" '
    function put() { if (!done) { print key "=" value; done = 1 } }
    /^\[/ { if (in_section) put(); in_section = ($0 == section); seen = seen || in_section; print; next }
    in_section && index($0, key "=") == 1 {
      if (length($0) > length(key) + 1) { print; done = 1 } else put()
      next
    }
    { print }
    END { if (in_section) put(); else if (!seen) { print section; put() } }
  ' "$file" >"$tmp"
  chmod --reference="$file" "$tmp"
  mv "$tmp" "$file"
}

secret=$base/demo_password
fresh=0
if [ ! -s "$secret" ]; then
  (umask 077 && head -c 18 /dev/urandom | base64 | tr -d '/+=\n' | head -c 20 >"$secret" && echo >>"$secret")
  fresh=1
fi
password=$(head -n 1 "$secret")
conf=$base/config_default
ini_default "$conf/quorvan_network.ini" Network PW_Server "$password"
ini_default "$conf/quorvan_webapp.ini" Global m_str_passwd "$password"
ini_default "$conf/quorvan_api.ini" Global m_peers 127.0.0.1
chmod 600 "$conf/quorvan_network.ini" "$conf/quorvan_webapp.ini"

if [ "$fresh" = 1 ]; then
  echo "quorvan4: the demo's password is $password"
  echo "quorvan4: it is shown only now and kept in $secret"
else
  echo "quorvan4: the demo's password is kept in $secret"
fi
echo "quorvan4: base directory $base, client port 19001; stop it with Ctrl-C"
cd "$base"
exec "$binary" -debug "$@"
