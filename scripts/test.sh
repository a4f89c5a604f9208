#!/usr/bin/env bash
# Sets the machine up, then builds and runs every test twice: once in a plain
# build and once under AddressSanitizer and UndefinedBehaviorSanitizer.
#
# --busy keeps every core busy with a spinning process of its own while the
# tests run, which shows that no verdict rests on how fast the machine is.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

busy=0
for argument in "$@"; do
  case "$argument" in
    --busy) busy=1 ;;
    *)
      echo "usage: scripts/test.sh [--busy]" >&2
      exit 2
      ;;
  esac
done

"$root/scripts/setup.sh"

# The set-up script has installed every tool the tests use (qemu-user, the
# mipsel tool chain, genisoimage, ...): here a test that finds one missing
# fails, naming the package, instead of skipping itself
# (tests/support/required_tools.h), and so does the entry that stands for the
# CTest entries a tool missing at configure time left out
# (tests/support/missing_tool.cmake).
export FARROW_TESTS_NEED_TOOLS=1

jobs=$(nproc)
burners=()
stop_burners() {
  if ((${#burners[@]})); then
    kill "${burners[@]}" 2>/dev/null || true
    wait "${burners[@]}" 2>/dev/null || true
  fi
  burners=()
}
trap stop_burners EXIT
start_burners() {
  local i
  for ((i = 0; i < jobs; ++i)); do
    (while :; do :; done) &
    burners+=($!)
  done
}

seconds() { date +%s; }
run_start=$(seconds)
status=0
# The cases that skipped themselves for something the machine lacks or has
# (tests/support/test_main.cpp writes one line for each into the file named
# by FARROW_TESTS_NOT_RUN_FILE), listed at the end.
not_run=()
for variant in release asan; do
  dir="$root/build-test-$variant"
  # Line tables (-g1) are enough for the stacks of a failure and cost far
  # less to build than full debugging information.
  flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
  # The sanitizers on optimised code (with frame pointers for whole stacks):
  # the same faults found several times faster than in an unoptimised build.
  # The guest kit's programs are the same in both builds: the second copies
  # them from the first (whose kit checks have run) instead of compiling them.
  [ "$variant" = asan ] && flags=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1"
    "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1" -DFARROW_SANITIZE=ON -DFARROW_BENCHMARKS=OFF
    "-DFARROW_GUEST_KIT_FROM=$root/build-test-release")
  echo "[test] $variant build"
  start=$(seconds)
  cmake -S "$root" -B "$dir" -G Ninja "${flags[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "[test] $variant build took $(($(seconds) - start)) s"
  echo "[test] $variant tests"
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  if ((busy)); then start_burners; fi
  start=$(seconds)
  notes="$dir/not-run.txt"
  rm -f "$notes"
  export FARROW_TESTS_NOT_RUN_FILE="$notes"
  if ! ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 1800; then
    status=1
  fi
  stop_burners
  echo "[test] $variant tests took $(($(seconds) - start)) s"
  if [ -s "$notes" ]; then
    while IFS= read -r line; do not_run+=("[test] not run ($variant): $line"); done < <(sort -u "$notes")
  else
    not_run+=("[test] $variant: every case ran")
  fi
done
printf '%s\n' "${not_run[@]}"
echo "[test] whole run took $(($(seconds) - run_start)) s"
exit $status
