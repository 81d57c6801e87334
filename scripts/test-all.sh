#!/usr/bin/env bash
# Installs what is missing, builds quorvan4 every way we ship or check it, and
# runs every test. First the layering check (scripts/check-layering.sh) and
# the layout of the changed lines (scripts/check-format.sh), then:
#   asan   release 5.403, AddressSanitizer + UndefinedBehaviorSanitizer and the
#          standard library's assertions, all tests
#   r5308  release 5.308, hardened as packaged, all tests, benchmarks built
#   tsan   ThreadSanitizer, the tests of the concurrent core
#   fuzz   clang + libFuzzer, every target under fuzz/ for a short fixed time,
#          JOBS targets at once
#   armhf  cross build for the board, hardened as packaged, warnings are
#          errors, unit tests under qemu-user
# The summary gives every stage's seconds. ccache hits across fresh clones:
# the build hashes paths relative to the checkout (CMakeLists.txt).
# Environment: JOBS (default: cores), CTEST_JOBS (tests run at once,
# default 2 x JOBS: most end-to-end tests and many unit tests wait on the
# server, a peer or a thread rather than compute, and with JOBS tests at
# once the cores stood idle more than half the time), FUZZ_SECONDS
# (default 15), BUILD_ROOT (default ./build), STAGES (default
# "asan r5308 tsan fuzz armhf").
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/install-deps.sh test || { echo "test-all: installing dependencies failed"; exit 1; }
deps_seconds=$SECONDS

JOBS=${JOBS:-$(nproc)}
CTEST_JOBS=${CTEST_JOBS:-$((JOBS * 2))}
FUZZ_SECONDS=${FUZZ_SECONDS:-15}
BUILD_ROOT=${BUILD_ROOT:-$top/build}
STAGES=${STAGES:-"asan r5308 tsan fuzz armhf"}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.ccache}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

passed=0
failed=0
failures=()
timings=()

configure_build() {  # dir, target, cmake args...
  local dir=$1 target=$2
  shift 2
  cmake -S "$top" -B "$dir" -G Ninja "$@" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; return 1; }
  [ "$target" = none ] || ninja -C "$dir" -j "$JOBS" $target
}

run_ctest() {  # stage, dir, ctest args...
  local stage=$1 dir=$2
  shift 2
  local log="$dir.ctest.log"
  ctest --test-dir "$dir" -j "$CTEST_JOBS" --output-on-failure --no-tests=error "$@" 2>&1 | tee "$log"
  local line p f
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1)
  if [ -z "$line" ]; then
    failures+=("$stage: ctest gave no summary")
    failed=$((failed + 1))
    return
  fi
  f=$(sed -E 's/.*tests passed, ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
  p=$(( $(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line") - f ))
  passed=$((passed + p))
  failed=$((failed + f))
  [ "$f" = 0 ] || failures+=("$stage: $f failed")
}

stage_failed() { failures+=("$1"); failed=$((failed + 1)); }

# One libFuzzer target for FUZZ_SECONDS on its corpus; leaves <name>.ok or
# <name>.failed in the results directory.
fuzz_target() {  # build dir, name, corpus, results dir
  local d=$1 name=$2 corpus=$3 results=$4 work seeds=()
  work=$(mktemp -d)
  [ -d "$corpus" ] && seeds=("$corpus")
  if (cd "$work" && "$d/fuzzers/$name" -max_total_time="$FUZZ_SECONDS" -print_final_stats=0 \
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

# The hardening of the program a stage ships, checked in the binary itself.
check_hardening() {  # stage, dir
  bash "$top/scripts/check-hardening.sh" "$2/quorvan4" || stage_failed "$1: hardening"
}

timings+=("deps $deps_seconds")
layering_started=$SECONDS
echo "=== test-all: layering"
if bash "$top/scripts/check-layering.sh"; then
  passed=$((passed + 1))
else
  stage_failed "layering"
fi
if bash "$top/scripts/check-format.sh"; then
  passed=$((passed + 1))
else
  stage_failed "layering: format"
fi
timings+=("layering $((SECONDS - layering_started))")

mkdir -p "$BUILD_ROOT"
for stage in $STAGES; do
  echo "=== test-all: $stage"
  stage_started=$SECONDS
  case $stage in
    asan)
      d=$BUILD_ROOT/asan
      configure_build "$d" all -DQV_RELEASE=5403 -DQV_SANITIZE=address,undefined &&
        run_ctest asan "$d" || stage_failed "asan: build"
      ;;
    r5308)
      d=$BUILD_ROOT/r5308
      if configure_build "$d" all -DQV_RELEASE=5308 -DQV_BENCH=ON; then
        check_hardening r5308 "$d"
        run_ctest r5308 "$d"
      else
        stage_failed "r5308: build"
      fi
      ;;
    tsan)
      d=$BUILD_ROOT/tsan
      if configure_build "$d" qv_tsan_tests -DQV_RELEASE=5403 -DQV_SANITIZE=thread; then
        if ctest --test-dir "$d" -N -L tsan | grep -q 'Total Tests: [1-9]'; then
          run_ctest tsan "$d" -L tsan
        fi
      else
        stage_failed "tsan: build"
      fi
      ;;
    fuzz)
      d=$BUILD_ROOT/fuzz
      # Only the fuzz programs and what they link are built in this tree.
      if CC=clang CXX=clang++ configure_build "$d" none -DQV_FUZZ=ON -DQV_TESTS=OFF -DQV_SANITIZE=address,undefined &&
         { [ ! -s "$d/fuzz_targets.txt" ] || ninja -C "$d" -j "$JOBS" qv_fuzzers; }; then
        # JOBS targets at a time, each for its fixed time; a target that
        # fails shows its log's end and keeps its crash input.
        results=$(mktemp -d)
        running=0
        while read -r name corpus; do
          [ -n "$name" ] || continue
          fuzz_target "$d" "$name" "$corpus" "$results" &
          running=$((running + 1))
          if [ "$running" -ge "$JOBS" ]; then
            wait -n
            running=$((running - 1))
          fi
        done <"$d/fuzz_targets.txt"
        wait
        for r in "$results"/*; do
          [ -e "$r" ] || continue
          case $r in
            *.ok) passed=$((passed + 1)) ;;
            *) stage_failed "fuzz: $(basename "${r%.failed}")" ;;
          esac
        done
        rm -rf "$results"
      else
        stage_failed "fuzz: build"
      fi
      ;;
    armhf)
      d=$BUILD_ROOT/armhf
      if configure_build "$d" all -DQV_RELEASE=5403 -DQV_WERROR=ON \
           -DCMAKE_TOOLCHAIN_FILE="$top/cmake/armhf-toolchain.cmake"; then
        check_hardening armhf "$d"
        run_ctest armhf "$d" -L unit
      else
        stage_failed "armhf: build"
      fi
      ;;
    *) echo "test-all: unknown stage $stage"; exit 2 ;;
  esac
  timings+=("$stage $((SECONDS - stage_started))")
done

echo "=== test-all: summary"
for t in "${timings[@]}"; do printf '%-9s %5d s\n' ${t}; done
printf '%-9s %5d s\n' total $SECONDS
for f in "${failures[@]}"; do echo "FAILED $f"; done
echo "all stages: $passed passed, $failed failed"
[ "$failed" = 0 ]
