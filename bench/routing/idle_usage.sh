#!/usr/bin/env bash
# CPU share, wake-ups, context switches and resident memory of an idle
# quorvan4 on the demonstration configuration, with the threads that wake.
# Usage: bench/routing/idle_usage.sh <path to quorvan4> [seconds]
# Runs the server in a temporary base directory, lets it settle, samples
# /proc for the given time (default 30 s) and stops it again. A wake-up is a
# voluntary context switch: a thread that went to sleep and was woken.
set -euo pipefail
# As root it runs itself in a private network namespace (loopback up): the
# demonstration configuration's fixed ports (19091 here, the web app's
# 17001, the text API's 18001) then reach nothing of the machine and take
# no port another program holds. Elsewhere it says so and goes on, unless
# QV_IDLE_NEEDS_NETNS is set: then it ends with exit code 77.
if [ -z "${QV_IDLE_NETNS:-}" ]; then
  if [ "$(id -u)" = 0 ] && command -v ip >/dev/null && unshare -n true 2>/dev/null; then
    exec env QV_IDLE_NETNS=1 unshare -n bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
  fi
  [ -z "${QV_IDLE_NEEDS_NETNS:-}" ] || { echo "idle_usage: no private network namespace (root, unshare, ip)"; exit 77; }
  echo "idle_usage: no private network namespace: the server listens on the machine's network"
fi
binary=$(realpath "$1")
seconds=${2:-30}
top=$(cd "$(dirname "$0")/../.." && pwd)
base=$(mktemp -d /tmp/qv_idle_XXXXXX)
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$base"' EXIT

mkdir -p "$base/config_default"
cp -r "$top/config_default/." "$base/config_default/"
printf '[Global]\nPathConfig=config_default/\n\n[Network]\nServerPort=19091\n' >"$base/quorvan.ini"
(cd "$base" && exec "$binary" -d >"$base/stdout.log" 2>&1) &
pid=$!
sleep 3

ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
# One line per thread: its name, its voluntary and its involuntary switches
# so far.
per_thread() {
  for t in /proc/"$pid"/task/*; do
    printf '%s %s\n' "$(tr ' ' _ <"$t/comm")" \
      "$(awk '/^voluntary_ctxt_switches:/ {v = $2} /^nonvoluntary_ctxt_switches:/ {n = $2} END {print v, n}' "$t/status")"
  done 2>/dev/null
}
switches() { awk '{n += $2 + $3} END {print n}' <<<"$1"; }
start_time=$(date +%s.%N)
start_cpu=$(cpu)
start_threads=$(per_thread)
sleep "$seconds"
end_cpu=$(cpu)
end_threads=$(per_thread)
end_time=$(date +%s.%N)
start_cs=$(switches "$start_threads")
end_cs=$(switches "$end_threads")
rss_kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
threads=$(awk '/^Threads:/ {print $2}' "/proc/$pid/status")

awk -v c0="$start_cpu" -v c1="$end_cpu" -v t0="$start_time" -v t1="$end_time" -v hz="$ticks" \
    -v rss="$rss_kb" -v th="$threads" -v s0="$start_cs" -v s1="$end_cs" 'BEGIN {
  printf "idle CPU share: %.2f%% of one core over %.1f s\n", 100 * (c1 - c0) / hz / (t1 - t0), t1 - t0
  printf "context switches: %.1f a second\n", (s1 - s0) / (t1 - t0)
  printf "resident memory: %d KiB, threads: %d\n", rss, th
}'
# Wake-ups by thread name (threads of one name summed), the busiest first.
wakeups=$(t0=$start_time t1=$end_time awk '
  NR == FNR { before[$1] += $2; next }
  { after[$1] += $2 }
  END {
    span = ENVIRON["t1"] - ENVIRON["t0"]
    for (n in after) { d = (after[n] - before[n]) / span; if (d > 0) printf "%.1f %s\n", d, n }
  }' <(echo "$start_threads") <(echo "$end_threads") | sort -rn)
awk '{ total += $1 } END { printf "wake-ups: %.1f a second\n", total }' <<<"$wakeups"
awk '{ printf "  %-16s %6.1f a second\n", $2, $1 }' <<<"$wakeups"
