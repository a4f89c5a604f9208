#!/bin/sh
# Builds the textures.ini reader's fuzz target with clang (libFuzzer,
# AddressSanitizer, UBSan) and runs one bounded session.
#   fuzz/run_textures_ini_fuzz.sh [runs]   (default 1000000 executions)
# Seeds: a small pack file using every section.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-1000000}
build=${FARROW_FUZZ_BUILD:-$root/build-fuzz}
flags="-fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -g -O1"

mkdir -p "$build"
# The reader depends on nothing else of the project.
clang++ -std=c++20 $flags -I"$root" \
  "$root/fuzz/textures_ini_fuzz.cpp" "$root/texpack/textures_ini.cpp" \
  -o "$build/textures_ini_fuzz"

corpus="$build/textures_ini_corpus"
mkdir -p "$corpus"
printf '%s\n' '[options]' 'hash = xxh32' 'ignoreAddress = true' 'skiplastdxt1blocks128x64 = 4' \
  '[hashes]' '0123456789abcdef01234567 = sub\dir\a.png' '0123456789abcdef01234567_1 = b.png' 'zz = ../c.png' \
  '[hashranges]' '0x08800000,256,256 = 128,64' '[reducehashranges]' '256,256 = 0.25' \
  '[filtering]' '0123456789abcdef01234567 = nearest' '[games]' 'TQWZ73461 = extra.ini' > "$corpus/seed.ini"
"$build/textures_ini_fuzz" -runs="$runs" -max_len=4096 -rss_limit_mb=2048 -timeout=20 "$corpus"
