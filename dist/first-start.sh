#!/usr/bin/env bash
# Closes what a fresh base directory leaves open, before the server starts.
# Usage: first-start <base directory> <password file name> [<what it is called>]
#
# A server whose PW_Server is empty serves every panel without log-in, and a
# web app whose user "root" has no password lets every app in. When either
# is left empty, the server gets a password of its own: made once, kept in
# the base directory in the named file (readable by its owner only) and
# printed once, when it is made. Later runs put the kept password into a
# key that is empty again. Keys a file already sets are kept; the files that
# hold passwords are made readable by their owner only.
#
# The service unit runs it before every start of the server (ExecStartPre),
# the demo (scripts/run-demo.sh) before every run.
set -euo pipefail
umask 077
base=${1:?usage: first-start <base directory> <password file name>}
secret=$base/${2:?usage: first-start <base directory> <password file name>}
label=${3:-"the server's password"}

# The value of key in [section] of an INI file ("" when it has none), read
# as the server reads it: the first section of that name, the first key.
ini_get() {  # file section key
  [ -f "$1" ] || return 0
  awk -v section="[$2]" -v key="$3" '
    /^\[/ { if (in_section) exit; in_section = ($0 == section); next }
    in_section && index($0, key "=") == 1 { print substr($0, length(key) + 2); exit }
  ' "$1" | tr -d '\r'
}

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

[ -d "$base" ] || { echo "first-start: no base directory $base" >&2; exit 1; }
path_config=$(ini_get "$base/quorvan.ini" Global PathConfig)
# As the server does: a configuration directory outside the base directory
# is not taken.
case "/$path_config/" in
  */../* | //*) path_config= ;;
esac
conf=$base/${path_config:-config_default/}
mkdir -p "$conf"
network=$conf/quorvan_network.ini
webapp=$conf/quorvan_webapp.ini

if [ ! -s "$secret" ]; then
  if [ -n "$(ini_get "$network" Network PW_Server)" ] && [ -n "$(ini_get "$webapp" Global m_str_passwd)" ]; then
    password=
  else
    # 20 letters and digits; no head at the end of the pipe, whose early
    # exit would fail it under pipefail.
    password=$(head -c 30 /dev/urandom | base64 -w0 | tr -d '/+=')
    password=${password:0:20}
    printf '%s\n' "$password" >"$secret"
    echo "quorvan4: $label is $password"
    echo "quorvan4: it is shown only now and kept in $secret; it is the password of the panels (PW_Server) and of the web app's user root where these were empty"
  fi
else
  password=$(head -n 1 "$secret")
  echo "quorvan4: $label is kept in $secret"
fi
if [ -n "$password" ]; then
  ini_default "$network" Network PW_Server "$password"
  ini_default "$webapp" Global m_str_passwd "$password"
fi
for f in "$network" "$webapp" "$conf/quorvan_mail.ini" "$conf/quorvan_user_logon.ini" "$conf/quorvan_users.ini"; do
  [ -f "$f" ] && chmod 600 "$f"
done
exit 0
