#!/usr/bin/env bash
# Installs what is missing, builds quorvan4 every way we ship or check it, and
# runs every test. First the layering check (scripts/check-layering.sh) and
# the layout of the changed lines (scripts/check-format.sh), then:
#   asan   release 5.403, AddressSanitizer + UndefinedBehaviorSanitizer and the
#          standard library's assertions, all tests; built with clang, so
#          that the same tree builds the fuzz targets (its libraries are
#          compiled once, with the coverage the fuzzer needs)
#   r5308  release 5.308, the asan tree's compiler and flags, all tests,
#          benchmarks built and every benchmark driver run for a moment
#          (--smoke); it compiles only the files that depend on the release
#          level and takes every other object from ccache, where the asan
#          stage left it
#   armhf  cross build for the board with GCC, hardened as packaged,
#          warnings are errors, the libraries file by file as the package
#          builds them (which shows that every source compiles on its own),
#          unit tests under qemu-user; the board's Debian package built,
#          checked and installed on a staged root
#   tsan   ThreadSanitizer (clang), the tests of the concurrent core; the
#          tree builds the ThreadSanitizer test programs and what they
#          link (the server core without the daemons it does not test),
#          nothing else
#   fuzz   the asan tree's libFuzzer targets, every target under fuzz/ on
#          its seed inputs and new ones for FUZZ_SECONDS, JOBS targets at
#          once; beside them the fuzz round's driver for a moment
# The stages build one after the other, at a lower priority than the
# tests, and a stage's tests start as soon as its build is done, beside the
# builds still to come: most tests wait on the server, a peer or a thread
# and leave the cores idle. Up to TEST_STAGES stages' tests run at once;
# the fuzz targets, which have nothing left to build, run beside them at a
# lower priority, in the time the tests leave. The summary gives every
# stage's seconds of building and of testing, the processor seconds of
# each, and the run's. ccache hits across fresh clones: the build hashes
# paths relative to the checkout (CMakeLists.txt).
# Environment: JOBS (default: cores), CTEST_JOBS (tests run at once,
# default 2 x JOBS: most end-to-end tests and many unit tests wait on the
# server, a peer or a thread rather than compute, and with JOBS tests at
# once the cores stood idle more than half the time), FUZZ_SECONDS (the
# time a fuzz target runs, its seeds and new inputs; default 5, where 15
# is the longer round the command ran before and bench/fuzz_round.sh runs
# every target for minutes), TEST_STAGES (stages whose tests run at once,
# default 2), BUILD_ROOT (default ./build), STAGES (default "asan r5308
# armhf tsan fuzz", built in the order given; r5308 shares the asan
# stage's objects only when it follows it).
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
JOBS=${JOBS:-$(nproc)}
CTEST_JOBS=${CTEST_JOBS:-$((JOBS * 2))}
FUZZ_SECONDS=${FUZZ_SECONDS:-5}
TEST_STAGES=${TEST_STAGES:-2}
BUILD_ROOT=${BUILD_ROOT:-$top/build}
STAGES=${STAGES:-"asan r5308 armhf tsan fuzz"}
mkdir -p "$BUILD_ROOT"
# A cold run's trees take about 4 GB; a fuller disk fails the builds with
# "No space left on device" far from where the cause is, so say it first.
free_mb=$(df -Pm "$BUILD_ROOT" | awk 'NR == 2 { print $4 }')
if [ -n "$free_mb" ] && [ "$free_mb" -lt 4096 ]; then
  echo "test-all: only $free_mb MB free on the disk of $BUILD_ROOT; a cold run needs about 4096 MB"
fi

# What the first build needs is installed first (clang among it); the rest
# (the cross toolchain and the board's libraries, the peers of the
# end-to-end tests) installs while the asan stage builds. Every other build and every
# stage's tests wait for it (join_deps). The upgrades that second install
# brings to what is here (the C library's headers, to match the board's)
# are made before the first build starts.
bash scripts/install-deps.sh build test || { echo "test-all: installing dependencies failed"; exit 1; }
deps_seconds=$SECONDS
bash scripts/install-deps.sh test >"$BUILD_ROOT/deps.log" 2>&1 &
deps_pid=$!
join_deps() {
  [ -n "$deps_pid" ] || return 0
  local waited=$SECONDS
  if ! wait "$deps_pid"; then
    cat "$BUILD_ROOT/deps.log"
    echo "test-all: installing dependencies failed"
    exit 1
  fi
  deps_pid=
  timings+=("deps-wait $((SECONDS - waited)) -")
}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.ccache}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

# Every result goes to a file of its stage, as the tests run in the
# background: "pass N" or "fail N what".
results=$BUILD_ROOT/results
rm -rf "$results" "$BUILD_ROOT"/*.cpu
mkdir -p "$results"
declare -A build_seconds
timings=()
note_pass() { echo "pass ${2:-1}" >>"$results/$1"; }      # stage [count]
note_fail() { echo "fail ${3:-1} $2" >>"$results/$1"; }   # stage, what [count]

# Runs a command and leaves in a file the processor time that it and what
# it started took (the shell's "times"), for the summary (cpu_seconds).
counted() {  # file, command...
  local file=$1
  shift
  (
    "$@"
    rc=$?
    times >"$file"
    exit $rc
  )
}
cpu_seconds() {  # file of counted: user + system seconds, or -
  [ -s "$1" ] || { echo -; return; }
  awk 'NR == 2 { t = 0; for (i = 1; i <= 2; i++) { split($i, p, /[ms]/); t += p[1] * 60 + p[2] } printf "%d\n", t }' "$1"
}

configure_build() {  # dir, target, cmake args...
  local dir=$1 target=$2 had
  shift 2
  # A tree that CMake configured with another compiler than the one asked
  # for (a tree of an older test command, built with GCC) keeps it: CMake
  # does not change a tree's compiler, so the tree is made anew.
  if [ -n "${CXX:-}" ] && [ -f "$dir/CMakeCache.txt" ]; then
    had=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$dir/CMakeCache.txt")
    if [ -n "$had" ] && [ "$(readlink -f "$had")" != "$(readlink -f "$(command -v "$CXX")")" ]; then
      echo "test-all: $dir was configured with $had, not $CXX: made anew"
      rm -rf "$dir"
    fi
  fi
  cmake -S "$top" -B "$dir" -G Ninja "$@" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; return 1; }
  [ "$target" = none ] || counted "$dir.cpu" nice -n 10 ninja -C "$dir" -j "$JOBS" $target
}

# A GoogleTest program's ctest entries are its suites; each leaves its cases'
# results in gtest-results/ of the build. A stage counts test cases: the
# cases of the suites that passed and every other entry that passed.
run_ctest() {  # stage, dir, ctest args...
  local stage=$1 dir=$2
  shift 2
  local log="$dir.ctest.log"
  rm -rf "$dir/gtest-results"
  ctest --test-dir "$dir" -j "$CTEST_JOBS" --output-on-failure --no-tests=error "$@" >"$log" 2>&1
  cat "$log"
  local line p f suites cases
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1)
  if [ -z "$line" ]; then
    note_fail "$stage" "$stage: ctest gave no summary"
    return
  fi
  f=$(sed -E 's/.*tests passed, ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
  p=$(( $(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line") - f ))
  read -r suites cases < <(python3 "$top/scripts/gtest_cases.py" "$dir/gtest-results" "$log")
  p=$((p - ${suites:-0} + ${cases:-0}))
  echo "--- $stage: $p tests passed ($cases cases in $suites GoogleTest suites), $f entries failed"
  note_pass "$stage" "$p"
  [ "$f" = 0 ] || note_fail "$stage" "$stage: $f failed" "$f"
}

# The tree that builds as packaged (armhf) keeps its code (-O2, hardening)
# but carries line tables only, enough for a trace, in place of full debug
# information: the package strips it anyway, and it takes a sixth to a
# quarter of the libraries' compile time.
line_tables=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")

stage_failed() { note_fail "${1%%:*}" "$1"; }   # "stage: what"

# One libFuzzer target for FUZZ_SECONDS on its corpus; leaves <name>.ok or
# <name>.failed in the results directory.
fuzz_target() {  # build dir, name, corpus, results dir
  local d=$1 name=$2 corpus=$3 results=$4 work seeds=()
  work=$(mktemp -d)
  [ -d "$corpus" ] && seeds=("$corpus")
  if (cd "$work" && nice -n 10 "$d/fuzzers/$name" -max_total_time="$FUZZ_SECONDS" -print_final_stats=0 \
        -artifact_prefix="$work/" "$work" "${seeds[@]}" </dev/null >"$work/log" 2>&1); then
    echo "--- fuzz $name: ${FUZZ_SECONDS}s, no finding"
    rm -rf "$work"
    touch "$results/$name.ok"
  else
    # One write, so the reports of targets that fail together stay apart.
    printf '%s\n--- fuzz %s failed: crash input kept in %s\n' "$(tail -40 "$work/log")" "$name" "$work"
    touch "$results/$name.failed"
  fi
}

# The long fuzz round's driver (bench/fuzz_round.sh) on one target for 2 s;
# leaves fuzz_round.ok or fuzz_round.failed in the results directory.
fuzz_round_smoke() {  # build dir, target, results dir
  local round
  round=$(mktemp -d)
  if bash "$top/bench/fuzz_round.sh" -b "$1" -t 2 -p 1 -j "$JOBS" -o "$round/out" "$2" >"$round/log" 2>&1; then
    touch "$3/fuzz_round.ok"
    rm -rf "$round"
  else
    printf '%s\n--- fuzz_round.sh failed: its results are in %s\n' "$(tail -20 "$round/log")" "$round"
    touch "$3/fuzz_round.failed"
  fi
}

# The hardening of the program a stage ships, checked in the binary itself.
check_hardening() {  # stage, dir
  bash "$top/scripts/check-hardening.sh" "$2/quorvan4" || stage_failed "$1: hardening"
}

timings+=("deps $deps_seconds -")
layering_started=$SECONDS
echo "=== test-all: layering"
if bash "$top/scripts/check-layering.sh"; then
  note_pass layering
else
  stage_failed "layering"
fi
if bash "$top/scripts/check-format.sh"; then
  note_pass layering
else
  stage_failed "layering: format"
fi
timings+=("layering $((SECONDS - layering_started)) -")

# Each stage: build_<stage> builds (and checks the hardening of what it
# ships), tests_<stage> runs its tests.
# The two sanitized trees, one for each release level: clang (for
# libFuzzer), the same flags and the libraries instrumented for the fuzzer
# in both, so that every file that does not depend on the release level
# compiles once, in the asan tree, and is a ccache hit in the r5308 tree
# (the release level reaches only the files that include
# foundation/release.h, and the batches keep those apart: cmake/Quorvan.cmake).
# The asan tree builds the fuzz targets too; the r5308 tree the benchmarks.
sanitized_tree() {  # stage, release, target, cmake args...
  local stage=$1 release=$2 target=$3
  shift 3
  CC=clang CXX=clang++ configure_build "$BUILD_ROOT/$stage" "$target" -DQV_RELEASE="$release" \
      -DQV_SANITIZE=address,undefined -DQV_FUZZ=ON "$@"
}
build_asan() { sanitized_tree asan 5403 all; }
tests_asan() { run_ctest asan "$BUILD_ROOT/asan"; }

# A batch size left in the tree by an older test command would keep the
# r5308 tree's batches apart from the asan tree's (-U drops it).
build_r5308() { sanitized_tree r5308 5308 all -DQV_FUZZ_TARGETS=OFF -DQV_BENCH=ON -UQV_LIBRARY_BATCH; }
tests_r5308() { run_ctest r5308 "$BUILD_ROOT/r5308"; }

build_tsan() {
  # clang, as the asan tree: its instrumented code compiles in a quarter to
  # a third less time than GCC's.
  CC=clang CXX=clang++ configure_build "$BUILD_ROOT/tsan" qv_tsan_tests -DQV_RELEASE=5403 -DQV_SANITIZE=thread
}
tests_tsan() {
  if ctest --test-dir "$BUILD_ROOT/tsan" -N -L tsan | grep -q 'Total Tests: [1-9]'; then
    run_ctest tsan "$BUILD_ROOT/tsan" -L tsan
  fi
}

# The board's test programs' own code (GoogleTest's macros, mostly) at -Og
# without line tables: a tenth less compile time than with them, where -O0
# and -O1 took longer to compile. Under qemu they run alike: the time goes
# to the code under test, compiled as packaged, and to starting programs.
armhf_tests=(-DQV_TEST_COMPILE_OPTIONS="-Og;-g0")
build_armhf() {
  configure_build "$BUILD_ROOT/armhf" all -DQV_RELEASE=5403 -DQV_WERROR=ON "${line_tables[@]}" "${armhf_tests[@]}" \
      -DCMAKE_TOOLCHAIN_FILE="$top/cmake/armhf-toolchain.cmake" &&
    check_hardening armhf "$BUILD_ROOT/armhf"
}
# The unit tests under qemu, and the board's Debian package: built,
# its contents and Depends checked, installed on a staged root.
tests_armhf() { run_ctest armhf "$BUILD_ROOT/armhf" -L '^(unit|package)$'; }

build_fuzz() {
  # The asan stage built them; alone (STAGES=fuzz) the tree is made for
  # the fuzz programs and what they link.
  if [ -f "$BUILD_ROOT/asan/CMakeCache.txt" ]; then
    counted "$BUILD_ROOT/fuzz.cpu" nice -n 10 ninja -C "$BUILD_ROOT/asan" -j "$JOBS" qv_fuzzers
  else
    sanitized_tree asan 5403 qv_fuzzers
  fi
}
tests_fuzz() {
  # JOBS at a time: the fuzz round's driver first, on this tree and one
  # target for a moment, then the targets, each for its fixed time. A
  # target that fails shows its log's end and keeps its crash input.
  local d=$BUILD_ROOT/asan fuzz_results running=1 line name corpus r targets
  [ -s "$d/fuzz_targets.txt" ] || return 0
  mapfile -t targets <"$d/fuzz_targets.txt"
  fuzz_results=$(mktemp -d)
  fuzz_round_smoke "$d" "$(awk 'NF { print $1; exit }' "$d/fuzz_targets.txt")" "$fuzz_results" &
  for line in "${targets[@]}"; do
    read -r name corpus <<<"$line"
    [ -n "$name" ] || continue
    if [ "$running" -ge "$JOBS" ]; then
      wait -n
      running=$((running - 1))
    fi
    fuzz_target "$d" "$name" "$corpus" "$fuzz_results" &
    running=$((running + 1))
  done
  wait
  for r in "$fuzz_results"/*; do
    [ -e "$r" ] || continue
    case $r in
      *.ok) note_pass fuzz ;;
      *) stage_failed "fuzz: $(basename "${r%.failed}")" ;;
    esac
  done
  rm -rf "$fuzz_results"
}

# The tests run in the background while the builds go on, each stage's as
# soon as its build is done: up to TEST_STAGES stages' tests at once, in the
# order their builds ended, the fuzz targets beside them. A stage's log is
# shown whole at the end. The runner takes the stages from a queue that the
# builds fill.
run_stage_tests() {  # stage
  echo "=== test-all: $1 tests started"
  (
    started=$SECONDS
    counted "$results/$1.cpu" "tests_$1"
    echo $((SECONDS - started)) >"$results/$1.seconds"
  ) >"$BUILD_ROOT/$1.tests.log" 2>&1
  echo "=== test-all: $1 tests ended"
}
run_tests_queue() {
  local stage pids=() pid alive
  while read -r stage; do
    if [ "$stage" != fuzz ]; then
      while [ ${#pids[@]} -ge "$TEST_STAGES" ]; do
        wait -n "${pids[@]}"
        alive=()
        for pid in "${pids[@]}"; do
          kill -0 "$pid" 2>/dev/null && alive+=("$pid")
        done
        pids=("${alive[@]}")
      done
    fi
    run_stage_tests "$stage" &
    [ "$stage" = fuzz ] || pids+=($!)
  done
  wait
}
queue=$BUILD_ROOT/tests.queue
rm -f "$queue"
mkfifo "$queue"
run_tests_queue <"$queue" &
runner_pid=$!
exec {queue_fd}>"$queue"

for stage in $STAGES; do
  case $stage in
    asan | r5308 | tsan | armhf | fuzz) ;;
    *) echo "test-all: unknown stage $stage"; exit 2 ;;
  esac
done
for stage in $STAGES; do
  [ "$stage" = asan ] || join_deps
  echo "=== test-all: $stage build"
  build_started=$SECONDS
  if "build_$stage"; then
    build_seconds[$stage]=$((SECONDS - build_started))
    join_deps
    echo "$stage" >&"$queue_fd"
  else
    build_seconds[$stage]=$((SECONDS - build_started))
    stage_failed "$stage: build"
  fi
done
join_deps
exec {queue_fd}>&-
wait "$runner_pid"
rm -f "$queue"
for stage in $STAGES; do
  if [ -f "$BUILD_ROOT/$stage.tests.log" ] && [ -f "$results/$stage.seconds" ]; then
    echo "=== test-all: $stage tests"
    cat "$BUILD_ROOT/$stage.tests.log"
  fi
done

echo "=== test-all: summary (seconds: building, testing beside the builds; processor seconds of each)"
printf '%-9s %5s %5s %9s %9s\n' stage build tests cpu-build cpu-tests
for t in "${timings[@]}"; do printf '%-9s %5s %5s\n' ${t}; done
for stage in $STAGES; do
  tests=-
  [ -f "$results/$stage.seconds" ] && tests=$(cat "$results/$stage.seconds")
  printf '%-9s %5d %5s %9s %9s\n' "$stage" "${build_seconds[$stage]}" "$tests" \
      "$(cpu_seconds "$BUILD_ROOT/$stage.cpu")" "$(cpu_seconds "$results/$stage.cpu")"
done
printf '%-9s %5d\n' total $SECONDS
passed=0
failed=0
for f in "$results"/*; do
  case $f in *.seconds | *.cpu) continue ;; esac
  [ -e "$f" ] || continue
  while read -r kind count what; do
    if [ "$kind" = pass ]; then
      passed=$((passed + count))
    else
      failed=$((failed + count))
      echo "FAILED $what"
    fi
  done <"$f"
done
echo "all stages: $passed passed, $failed failed"
[ "$failed" = 0 ]
