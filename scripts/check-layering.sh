#!/usr/bin/env bash
# The layering rule of the tree: the modules below the server (bus/,
# services/, devices/, logic/) reach it only through the daemon host in
# foundation/, so none of their files may include a header of server/, nor
# name one of the process-wide objects the server core keeps (the settings
# object, the stop and pause flags, the countdowns, the watchdog's tick
# counters, the platform in use, the time switches' table): the host hands a
# module its settings, its board and what the server is doing.
# Prints every offending include or name as file:line and exits 1; exits 0
# when the tree keeps the rule. Usage: scripts/check-layering.sh [checkout]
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

# The process-wide objects, as a module's code would name them (comments and
# string literals aside); Platform() and Fs_Sync() as free calls, not as the
# host's.
globals='g_settings|Shutdown_Flag|Reinit_Pause|Debug_Mode|Demo_Server_Mode'
globals+='|Reinit_Countdown|Controls_Countdown|Ini_Check_Countdown|Fs_Sync_Countdown|Trace_Svr_Countdown'
globals+='|Logic_Gui_Dbg_Countdown|Logic_Script_Dbg_Countdown|Publish_Countdown'
globals+='|Wd_Logic_Gui|Wd_Can|Wd_Modbus_Read|Wd_Main_Thread|Wd_Net_Svr_Send'
globals+='|Set_Platform|Timer_Table|g_clockd|g_inter_svr|Server_Host'
named=0
while IFS= read -r hit; do
  file=${hit%%:*}
  rest=${hit#*:}
  lineno=${rest%%:*}
  code=${rest#*:}
  code=${code%%//*}
  if [[ $code =~ (^|[^[:alnum:]_])($globals)([^[:alnum:]_]|$) ]] ||
     [[ $code =~ (^|[^[:alnum:]_.>:])(Platform|Fs_Sync)[[:space:]]*\( ]]; then
    echo "check-layering: $file:$lineno names ${BASH_REMATCH[2]}"
    named=$((named + 1))
  fi
done < <(for d in "${lower[@]}"; do [ -d "$d" ] && echo "$d"; done |
           xargs -r grep -rnE --include='*.h' --include='*.hpp' --include='*.c' --include='*.cc' --include='*.cpp' \
             "($globals|Platform|Fs_Sync)" | sed -E 's/"([^"\\]|\\.)*"/""/g' | sort -t: -k1,1 -k2,2n)

if [ "$bad" -gt 0 ] || [ "$named" -gt 0 ]; then
  [ "$bad" -gt 0 ] &&
    echo "check-layering: $bad include(s) of server/ below the server; modules reach it through the daemon host"
  [ "$named" -gt 0 ] &&
    echo "check-layering: $named use(s) of the server core's process-wide objects below the server; modules ask their host"
  exit 1
fi
echo "check-layering: OK, nothing below the server includes server/ or names its process-wide objects"
