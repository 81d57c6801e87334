#!/usr/bin/env bash
# The layering rule of the tree: the modules below the server (bus/,
# services/, devices/, logic/) reach it only through the daemon host in
# foundation/, so none of their files may include a header of server/.
# Prints every offending include as file:line and exits 1; exits 0 when the
# tree keeps the rule. Usage: scripts/check-layering.sh [checkout]
set -uo pipefail
top=$(cd "${1:-$(dirname "$0")/..}" && pwd)
cd "$top" || exit 2

lower=(bus services devices logic)
bad=0
# grep gives file:line:text of every include line of the C and C++ sources.
while IFS= read -r hit; do
  file=${hit%%:*}
  rest=${hit#*:}
  lineno=${rest%%:*}
  line=${rest#*:}
  [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*[\<\"]([^\>\"]+)[\>\"] ]] || continue
  inc=${BASH_REMATCH[1]}
  [[ $inc == *server* ]] || continue  # nothing else can name a file in server/
  # Resolved as the compiler does for this tree: beside the file first,
  # then from the top (the one include directory).
  target=
  for cand in "$(dirname "$file")/$inc" "$inc"; do
    if [ -e "$cand" ]; then
      target=$(realpath -m --relative-to=. "$cand")
      break
    fi
  done
  [ -n "$target" ] || target=$(realpath -m --relative-to=. "$inc")
  case $target in
    server/*)
      echo "check-layering: $file:$lineno includes $target"
      bad=$((bad + 1))
      ;;
  esac
done < <(for d in "${lower[@]}"; do [ -d "$d" ] && echo "$d"; done |
           xargs -r grep -rnE --include='*.h' --include='*.hpp' --include='*.c' --include='*.cc' --include='*.cpp' \
             '^[[:space:]]*#[[:space:]]*include' | sort -t: -k1,1 -k2,2n)

if [ "$bad" -gt 0 ]; then
  echo "check-layering: $bad include(s) of server/ below the server; modules reach it through the daemon host"
  exit 1
fi
echo "check-layering: OK, nothing below the server includes server/"
