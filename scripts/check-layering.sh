#!/usr/bin/env bash
# The layering rule of the tree: the modules below the server (bus/,
# services/, devices/, logic/) and the app servers (server/app_servers/)
# reach the server core only through the daemon host in foundation/, so
# none of their files may include a header of server/ (the app servers:
# one outside their own folder), nor name one of the process-wide objects
# the server core keeps (the settings object, the stop and pause flags, the
# countdowns, the watchdog's tick counters, the platform in use, the time
# switches' table): the host hands a module its settings, its board and
# what the server is doing. Nor may a
# module below the server use another module's code unless the table of
# uses below names it; and no thread of the program, the server's included,
# naps on the clock (scripts/check_naps.py).
# Prints every offending include, name or nap as file:line and exits 1;
# exits 0 when the tree keeps the rules. Usage: scripts/check-layering.sh [checkout]
set -uo pipefail
top=$(cd "${1:-$(dirname "$0")/..}" && pwd)
cd "$top" || exit 2

lower=(bus services devices logic server/app_servers)
bad=0
# Which module below the server may use which other one: the shared
# libraries and who uses them. Every other module uses foundation/ and
# settings/ only; a new use is added here with the library's link.
declare -A uses=(
  [bus/avr_net_io]="bus/modbus"
  [bus/dmx]="bus/modbus"
  [devices/ekey]="devices/udp_receiver"
  [devices/hanazeder]="devices/udp_receiver"
  [devices/elsner]="devices/common"
  [devices/helio]="devices/common"
  [devices/herz]="devices/common"
  [devices/sentiotec]="devices/common"
  [devices/victron_bmv]="devices/common"
  [devices/wr_fronius]="devices/common"
  [devices/wr_refusol]="devices/common"
  [devices/sonos]="services/command_texts"
  [services/svr_cmd]="services/command_texts"
  [services/logd]="services/log_tables"
  [services/aw_sim]="services/log_tables"
  [services/maild]="services/smtp"
  [services/lua]="services/smtp"
  [services/script]="services/lua"
  [logic/blocks]="logic/engine services/lua"
  [logic/building]="logic/engine logic/blocks"
)
uses_bad=0
# Refuses an include of another module's code that the table does not name.
check_use() {
  local file=$1 lineno=$2 inc=$3 module target
  [[ $inc =~ ^((bus|services|devices|logic)/[^/]+)/ ]] || return 0
  target=${BASH_REMATCH[1]}
  module=${file#*/}
  module=${file%%/*}/${module%%/*}
  [ "$target" = "$module" ] && return 0
  case " ${uses[$module]:-} " in
    *" $target "*) return 0 ;;
  esac
  echo "check-layering: $file:$lineno: $module uses $target, which the table of uses does not name"
  uses_bad=$((uses_bad + 1))
}

# grep gives file:line:text of every include line of the C and C++ sources.
while IFS= read -r hit; do
  file=${hit%%:*}
  rest=${hit#*:}
  lineno=${rest%%:*}
  line=${rest#*:}
  [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*[\<\"]([^\>\"]+)[\>\"] ]] || continue
  inc=${BASH_REMATCH[1]}
  check_use "$file" "$lineno" "$inc"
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
  case $file:$target in
    server/app_servers/*:server/app_servers/*) ;;  # the folder's own headers
    *:server/*)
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

if [ "$bad" -gt 0 ]; then
  echo "check-layering: $bad include(s) of server/ below the server or in the app servers; modules reach it through the daemon host"
fi

if [ "$named" -gt 0 ]; then
  echo "check-layering: $named use(s) of the server core's process-wide objects below the server; modules ask their host"
  bad=$((bad + named))
fi

if [ "$uses_bad" -gt 0 ]; then
  echo "check-layering: $uses_bad use(s) of another module that scripts/check-layering.sh does not allow"
  bad=$((bad + uses_bad))
fi
# No short naps anywhere, the server included (scripts/check_naps.py).
/usr/bin/python3 "$top/scripts/check_naps.py" "$top" || bad=$((bad + 1))
[ "$bad" -gt 0 ] && exit 1
echo "check-layering: OK, nothing below the server and no app server includes the server core or names its process-wide objects, every module uses what it may, and no thread naps"
