#!/usr/bin/env bash
# A longer bad-input round than CI's: builds every libFuzzer target (clang,
# -DQV_FUZZ=ON, address + undefined sanitizers) and runs each for minutes,
# a few at a time and niced. The seed corpus is copied to a scratch folder,
# so the tree is never modified; new inputs and crash inputs stay there.
#
# Usage: bench/fuzz_round.sh [-b BUILD_DIR] [-t SECONDS] [-p PARALLEL] [-j JOBS] [-o OUT_DIR] [TARGET...]
#   -b  build directory (default: <repo>/build/fuzz-round)
#   -t  seconds per target (default 180)
#   -p  targets run at the same time (default 3)
#   -j  ninja jobs for the build (default 3)
#   -o  scratch/result folder (default: a new folder under /tmp)
#   TARGET  fuzz_<name> or <name>; default every target of the build
# Exit code: 0 when no target found a crash, 1 otherwise, 2 on a build error.
# Per target OUT_DIR/<target>/ holds corpus/ (seeds + what was found), log,
# and crash-*/leak-*/timeout-*/oom-* inputs; OUT_DIR/summary.txt the table.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

build=$top/build/fuzz-round
seconds=180
parallel=3
jobs=3
out=
while getopts "b:t:p:j:o:h" opt; do
  case $opt in
    b) build=$OPTARG ;;
    t) seconds=$OPTARG ;;
    p) parallel=$OPTARG ;;
    j) jobs=$OPTARG ;;
    o) out=$OPTARG ;;
    *) sed -n '2,16p' "$0"; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ -n "$out" ] || out=$(mktemp -d /tmp/qv_fuzz_round.XXXXXX)
mkdir -p "$out"
out=$(cd "$out" && pwd)

echo "fuzz_round: build $build, ${seconds}s per target, $parallel at a time, results in $out"
# A tree that builds the fuzz targets already (the test command's asan
# tree, which builds them beside the tests) is used as it is configured; any
# other is configured for the fuzz targets alone, at -O2.
if ! grep -qx 'QV_FUZZ:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null &&
   ! CC=clang CXX=clang++ cmake -S "$top" -B "$build" -G Ninja -DQV_FUZZ=ON -DQV_TESTS=OFF \
      -DQV_SANITIZE=address,undefined >"$out/configure.log" 2>&1; then
  cat "$out/configure.log"
  exit 2
fi
if ! nice -n 10 ninja -C "$build" -j "$jobs" qv_fuzzers >"$out/build.log" 2>&1; then
  tail -40 "$out/build.log"
  exit 2
fi

# name corpus, one per line, from the build's own list.
mapfile -t all < <(sort -u "$build/fuzz_targets.txt")
selected=()
for line in "${all[@]}"; do
  name=${line%% *}
  [ -n "$name" ] || continue
  if [ $# -eq 0 ]; then
    selected+=("$line")
    continue
  fi
  for want in "$@"; do
    [ "$want" = "$name" ] || [ "fuzz_$want" = "$name" ] && selected+=("$line")
  done
done
[ ${#selected[@]} -gt 0 ] || { echo "fuzz_round: no such target: $*"; exit 2; }

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_one() {  # name corpus
  local name=$1 corpus=$2 dir=$out/$1
  mkdir -p "$dir/corpus"
  [ -d "$corpus" ] && cp -r "$corpus/." "$dir/corpus/"
  local seeds
  seeds=$(find "$dir/corpus" -type f | wc -l)
  # Stays on after a crash, so one run can collect several crash inputs.
  (cd "$dir" && nice -n 10 "$build/fuzzers/$name" -max_total_time="$seconds" -print_final_stats=1 \
     -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 -timeout=10 \
     -artifact_prefix="$dir/" "$dir/corpus" >"$dir/log" 2>&1)
  local rc=$?
  local execs crashes inputs
  execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$dir/log" | awk '{s += $2} END {print s + 0}')
  # In fork mode the totals are on the last "#N DONE/pulse" line.
  if [ "$execs" = 0 ]; then
    execs=$(grep -oE '^#[0-9]+' "$dir/log" | tail -1 | tr -d '#')
  fi
  crashes=$(find "$dir" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  inputs=$(find "$dir/corpus" -type f | wc -l)
  printf '%-24s %6ss %12s execs %5s seeds %6s inputs %3s crashes (rc %s)\n' \
    "$name" "$seconds" "${execs:-?}" "$seeds" "$inputs" "$crashes" "$rc" >"$dir/summary"
  cat "$dir/summary"
}

running=0
for line in "${selected[@]}"; do
  run_one ${line%% *} ${line#* } &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

cat "$out"/*/summary >"$out/summary.txt"
echo "---"
cat "$out/summary.txt"
found=$(find "$out" -mindepth 2 -maxdepth 2 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \))
if [ -n "$found" ]; then
  echo "crash inputs:"
  echo "$found"
  exit 1
fi
echo "fuzz_round: no crash"
exit 0
