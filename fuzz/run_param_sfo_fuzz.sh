#!/bin/sh
# Builds the PARAM.SFO reader's fuzz target with clang (libFuzzer,
# AddressSanitizer, UBSan) and runs one bounded session.
#   fuzz/run_param_sfo_fuzz.sh [runs]   (default 1000000 executions)
# Seeds: a small table written by the tests' independent PARAM.SFO tool.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-1000000}
build=${FARROW_FUZZ_BUILD:-$root/build-fuzz}
flags="-fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -g -O1"

mkdir -p "$build"
# The reader depends on nothing else of the project.
clang++ -std=c++20 $flags -I"$root" \
  "$root/fuzz/param_sfo_fuzz.cpp" "$root/system/param_sfo.cpp" \
  -o "$build/param_sfo_fuzz"

corpus="$build/param_sfo_corpus"
mkdir -p "$corpus"
seed_lines="$build/param_sfo_seed.txt"
# TITLE (text, 128) "abc"; PARENTAL_LEVEL (integer) 1; SAVEDATA_PARAMS (binary, 8).
printf '%s\t516\t128\t61626300\n%s\t1028\t4\t01000000\n%s\t4\t8\t0000\n' \
  5449544c45 504152454e54414c5f4c4556454c 53415645444154415f504152414d53 > "$seed_lines"
python3 "$root/tests/system/sfo_tool.py" write "$seed_lines" "$corpus/seed.sfo"
"$build/param_sfo_fuzz" -runs="$runs" -max_len=4096 -rss_limit_mb=2048 -timeout=20 "$corpus"
