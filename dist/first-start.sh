#!/bin/sh
# Closes what a fresh base directory leaves open, before the server starts.
# Usage: first-start <base directory> <password file name>
#                    [<web app password file name> [<server options>]]
#
# A server whose PW_Server is empty serves every panel without log-in, and a
# web app whose user "root" has no password lets every app in. Each of them
# left empty (or holding only blanks, tabs or "" or '', which is no
# password either) gets a password of its own, made once, kept in the base
# directory in its file (readable by its owner only) and printed once, when
# it is made; later runs put the kept password back into a key that is
# empty again. The web app's file is named after the first one
# ("initial_password": "initial_webapp_password") unless given. Keys a file
# already sets are kept; the files that hold passwords are made readable by
# their owner only.
#
# The server does the work (quorvan4 -first-start), so that its own reader
# decides what the files say; a door still open fails this script, and the
# service's start with it. The server options (-config) are those the
# server runs with. QV_BINARY names the quorvan4 to run; by default the
# installed one.
#
# The service unit runs it before every start of the server (ExecStartPre),
# the demo (scripts/run-demo.sh) before every run.
set -eu
usage="usage: first-start <base directory> <password file name> [<web app password file name> [<server options>]]"
[ $# -ge 2 ] || { echo "$usage" >&2; exit 2; }
base=$1
secret=$2
case $secret in
  *password) webapp=${secret%password}webapp_password ;;
  *) webapp=$secret.webapp ;;
esac
if [ $# -ge 3 ]; then
  webapp=$3
  shift
fi
shift 2
binary=${QV_BINARY:-@QV_BINDIR@/quorvan4}
case $binary in
  @*) echo "first-start: QV_BINARY must name the quorvan4 to run" >&2; exit 2 ;;
esac
[ -d "$base" ] || { echo "first-start: no base directory $base" >&2; exit 1; }
cd "$base"
umask 077
exec "$binary" -first-start "$secret" "$webapp" "$@"
