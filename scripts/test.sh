#!/usr/bin/env bash
# Sets the machine up, then builds and runs every test twice: once in a plain
# build and once under AddressSanitizer and UndefinedBehaviorSanitizer. Beside
# them it runs every benchmark once (scripts/bench_once.sh) and builds the
# fuzz harnesses with clang, and it fails on any warning of the project's own
# builds.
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
# The steps that run in the background (start_side_job below), each in a
# process group of its own: stopped whole, with every process they started,
# when the script ends before them.
side_jobs=()
stop_side_jobs() {
  local job
  for job in "${side_jobs[@]}"; do
    kill -- "-$job" 2>/dev/null || true
  done
  if ((${#side_jobs[@]})); then
    wait "${side_jobs[@]}" 2>/dev/null || true
  fi
  side_jobs=()
}
trap 'stop_burners; stop_side_jobs' EXIT
start_burners() {
  local i
  for ((i = 0; i < jobs; ++i)); do
    (while :; do :; done) &
    burners+=($!)
  done
}

# Each step prints its wall time and the CPU time of the processes it ran.
seconds() { date +%s; }
step() {
  local name=$1
  shift
  local TIMEFORMAT="[test] $name took %0R s (CPU: %0U s user, %0S s system)"
  time "$@"
}

# The output of every build of the project's own code is kept: after the
# builds the script fails on any warning in it (compiler, assembler, linker
# or CMake). Third-party code built by the set-up script is not in it, and
# Dear ImGui, which the build compiles, is compiled without warnings (-w).
logs="$root/build-test-logs"
rm -rf "$logs"
mkdir -p "$logs"
# build <folder> <log> <target, or "" for all> <configure options...>
build() {
  local dir=$1 log=$2 target=$3
  shift 3
  cmake -S "$root" -B "$dir" -G Ninja "$@" >"$log" 2>&1 || {
    cat "$log"
    return 1
  }
  cmake --build "$dir" -j "${build_jobs:-$jobs}" ${target:+--target "$target"} 2>&1 | tee -a "$log"
}

# The fuzz harnesses, compiled and linked with clang as fuzz/run_*.sh build
# them (libFuzzer), so that a break only clang finds (a builtin it lacks, an
# extension only GCC takes) fails here. Unoptimised and without the
# sanitizers' checks: that is a small part of what the fuzz build costs, and
# clang rejects the same code either way.
clang_build() {
  local flags="-O0 -fsanitize=fuzzer-no-link"
  build "$root/build-test-clang" "$logs/clang.txt" farrow_fuzz_targets -DCMAKE_BUILD_TYPE=None \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags" \
    -DFARROW_TESTS=OFF -DFARROW_BENCHMARKS=OFF -DFARROW_FUZZ=ON
}

# Runs a step in a subshell at the priority given (a nice value), in the
# foreground; start_side_job runs one in the background, its output in a
# file, and wait_side_job prints that output and says whether it passed.
at_priority() {
  local priority=$1
  shift
  (
    renice -n "$priority" "$BASHPID" >/dev/null 2>&1 || true
    "$@"
  )
}
start_side_job() {
  local name=$1 priority=$2
  shift 2
  set -m
  at_priority "$priority" step "$name" "$@" </dev/null >"$logs/$name.out" 2>&1 &
  set +m
  side_jobs+=($!)
  eval "side_job_${name//[^a-z]/_}=$!"
}
wait_side_job() {
  local name=$1 pid
  eval "pid=\$side_job_${name//[^a-z]/_}"
  local ok=0
  wait "$pid" || ok=1
  # Ended and waited for: no longer ours to stop (its number may be reused).
  local left=() job
  for job in "${side_jobs[@]}"; do
    [ "$job" = "$pid" ] || left+=("$job")
  done
  side_jobs=("${left[@]}")
  if ((ok)); then
    echo "[test] $name failed:"
    tail -n 60 "$logs/$name.out"
  else
    grep -E '^\[(bench|test)\]' "$logs/$name.out" || true
  fi
  return $ok
}

run_start=$(seconds)
status=0
# The cases that skipped themselves for something the machine lacks or has
# (tests/support/test_main.cpp writes one line for each into the file named
# by FARROW_TESTS_NOT_RUN_FILE), listed at the end.
not_run=()
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# One build's tests, test_jobs cases at a time; the cases that skipped
# themselves are listed in <build>/not-run.txt, which note_not_run reads.
ctest_run() {
  local dir=$1 test_jobs=$2
  rm -f "$dir/not-run.txt"
  FARROW_TESTS_NOT_RUN_FILE="$dir/not-run.txt" ctest --test-dir "$dir" -j "$test_jobs" --output-on-failure \
    --timeout 1800
}
note_not_run() {
  local variant=$1 notes="$2/not-run.txt"
  if [ -s "$notes" ]; then
    while IFS= read -r line; do not_run+=("[test] not run ($variant): $line"); done < <(sort -u "$notes")
  else
    not_run+=("[test] $variant: every case ran")
  fi
}

# How many jobs each step runs at once. On this kind of machine a process
# waiting for a core costs more than the wait: with twice as many compilers
# as cores a build takes a third more CPU time than with one per core (page
# faults and the switches between processes are dear in a virtual machine);
# the sanitizer tests take a fifth more CPU time at 8 cases at a time than at
# 6, for the same wall time, and twice as much beside the plain build's
# tests. So the steps that run side by side share the cores instead of each
# taking all of them, and the sanitizer tests run last, on their own.
share() { local n=$((jobs * $1 / $2)); echo $((n > 0 ? n : 1)); }
asan_build_jobs=$(share 3 4)
clang_jobs=$(share 1 8)
bench_jobs=$((jobs / 2 > 4 ? jobs / 2 : 4))
asan_test_jobs=$(share 3 4)

# The plain build, with line tables (-g1): enough for the stacks of a
# failure, and far cheaper to build than full debugging information.
release="$root/build-test-release"
echo "[test] release build"
step "release build" build "$release" "$logs/release.txt" "" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"

# The sanitizers on optimised code (with frame pointers for whole stacks):
# the same faults found several times faster than in an unoptimised build.
# The guest kit's programs are the same in both builds: the second copies
# them from the first (whose kit checks have run) instead of compiling them.
# It builds beside the plain build's tests and then the benchmarks, at low
# priority: the tests spend much of their time waiting (on the programs they
# start, on Xvfb, on sockets), and the compilers take the cores they leave.
asan="$root/build-test-asan"
asan_build() {
  build_jobs=$asan_build_jobs build "$asan" "$logs/asan.txt" "" -DCMAKE_BUILD_TYPE=Debug \
    "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1" -DFARROW_SANITIZE=ON -DFARROW_BENCHMARKS=OFF \
    "-DFARROW_GUEST_KIT_FROM=$release"
}
start_side_job "asan build" 10 asan_build

# The clang build has a folder of its own and shares nothing with the
# tests: it runs at the lowest priority, on a core of its own, until the
# end if it must.
clang_compile() { build_jobs=$clang_jobs clang_build; }
start_side_job "clang compile" 15 clang_compile

echo "[test] release tests"
if ((busy)); then start_burners; fi
step "release tests" ctest_run "$release" "$jobs" || status=1
stop_burners
note_not_run release "$release"

# Every benchmark once (scripts/bench_once.sh: the ad hoc ones in lanes of
# their own). The ad hoc benchmarks open servers and many loopback
# connections, so they run after the plain build's tests, not beside them.
start_side_job "benchmark set-ups" 0 "$root/scripts/bench_once.sh" "$release" "$bench_jobs"

echo "[test] asan build"
wait_side_job "asan build" || {
  # Its failure is in the output above; the tests of a build that failed
  # are not run.
  status=1
  asan=
}
wait_side_job "benchmark set-ups" || status=1
if [ -n "$asan" ]; then
  echo "[test] asan tests"
  if ((busy)); then start_burners; fi
  step "asan tests" ctest_run "$asan" "$asan_test_jobs" || status=1
  stop_burners
  note_not_run asan "$asan"
fi
wait_side_job "clang compile" || status=1

# Warnings: "warning:" (compilers, linkers), "Warning:" (the assembler) and
# CMake's "CMake Warning".
warnings=$(grep -hE '(^|[^A-Za-z])([Ww]arning:|WARNING:)|CMake Warning' "$logs/release.txt" "$logs/asan.txt" \
  "$logs/clang.txt" 2>/dev/null | sort -u || true)
if [ -n "$warnings" ]; then
  echo "[test] the builds printed warnings; the project's own code builds without any:"
  printf '%s\n' "$warnings" | head -n 100
  status=1
else
  echo "[test] the builds printed no warning"
fi

printf '%s\n' "${not_run[@]}"
echo "[test] whole run took $(($(seconds) - run_start)) s"
exit $status
