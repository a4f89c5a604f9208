#!/bin/sh
# Builds the PSP executable fuzz target with clang (libFuzzer, AddressSanitizer,
# UBSan) and runs one bounded session.
#   fuzz/run_psp_executable_fuzz.sh [seconds]   (default 60)
# Seeds: the guest test kit's programs when a build has made them
# (FARROW_GUEST_DIR, default build/guest).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build=${FARROW_FUZZ_BUILD:-$root/build-fuzz}
guest=${FARROW_GUEST_DIR:-$root/build/guest}
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -g -O1"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DFARROW_TESTS=OFF -DFARROW_BENCHMARKS=OFF >/dev/null
cmake --build "$build" --target farrow_core
clang++ -std=c++20 $flags -fsanitize=fuzzer -I"$root" \
  "$root/fuzz/psp_executable_fuzz.cpp" \
  "$build/libfarrow_core.a" "$build/libfarrow_base.a" \
  -lpthread -ldl -o "$build/psp_executable_fuzz"

corpus="$build/psp_executable_corpus"
mkdir -p "$corpus"
if [ -d "$guest" ]; then
  find "$guest" -maxdepth 1 -type f \( -name '*.elf' -o -name '*.prx' \) -exec cp {} "$corpus/" \;
fi
"$build/psp_executable_fuzz" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=4096 -timeout=20 "$corpus"
