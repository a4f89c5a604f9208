#!/bin/sh
# Builds one fuzz target of the readers of outside input with clang
# (libFuzzer, AddressSanitizer, UBSan) and runs one bounded session.
#   fuzz/run_reader_fuzz.sh <target> [seconds [libFuzzer option...]]   (default 60 s; 0: no time limit)
#     disc            the disc image reader and the setup's image check (PARAM.SFO)
#     vcdiff          the VCDIFF decoder of disc patches
#     text            the strings and alias files (JSON) and settings.ini
#     at3             the AT3 header reader and the ATRAC decoder's open (FFmpeg)
#     psmf            the PSMF header and the program-stream demuxer
#     http            the HTTP client's response parser, fed from a buffer
#     font            the font check, then stb_truetype (compiled in, sanitized)
#     param_sfo       the PARAM.SFO reader and writer
#     textures_ini    the texture-pack readers (textures.ini, texture keys)
#     uri             the URI functions (split, join, escape)
#     psp_executable  the PSP executable and module loader
# The targets and their sources are listed once, in fuzz/CMakeLists.txt
# (FARROW_FUZZ=ON); the test build runs the same harnesses over their seeds.
# Seeds: written by fuzz/make_fuzz_seeds.py into the build folder's corpus
# (with /usr/bin/python3, which has fontTools), with the inputs of earlier
# findings from fuzz/regressions/<target>/; psp_executable also takes the
# guest test kit's programs when a build has made them (FARROW_GUEST_DIR,
# default build/guest). Findings (crash-*, oom-*, timeout-*) land in the
# build folder (FARROW_FUZZ_BUILD, default build-fuzz).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
targets="disc vcdiff text at3 psmf http font param_sfo textures_ini uri psp_executable"
target=${1:?"usage: $0 <target> [seconds [libFuzzer option...]]; targets: $targets"}
seconds=${2:-60}
[ $# -ge 2 ] && shift 2 || shift $#
build=${FARROW_FUZZ_BUILD:-$root/build-fuzz}
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -g -O1"

rss=2048
timeout=10
case "$target" in
  disc) max_len=262144 ;;
  vcdiff | text | http) max_len=16384 ;;
  at3 | psmf | font) max_len=65536 ;;
  param_sfo | textures_ini | uri) max_len=4096 timeout=20 ;;
  psp_executable) max_len=65536 timeout=20 rss=4096 ;;
  *) echo "unknown target $target ($targets)" >&2; exit 2 ;;
esac

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DFARROW_TESTS=OFF -DFARROW_BENCHMARKS=OFF -DFARROW_FUZZ=ON >/dev/null
cmake --build "$build" -j"${FARROW_FUZZ_JOBS:-2}" --target "${target}_fuzz"

corpus="$build/${target}_corpus"
mkdir -p "$corpus"
python=python3
[ -x /usr/bin/python3 ] && python=/usr/bin/python3
"$python" "$root/fuzz/make_fuzz_seeds.py" "$target" "$corpus"
if [ "$target" = psp_executable ]; then
  guest=${FARROW_GUEST_DIR:-$root/build/guest}
  if [ -d "$guest" ]; then
    find "$guest" -maxdepth 1 -type f \( -name '*.elf' -o -name '*.prx' \) -exec cp {} "$corpus/" \;
  fi
fi
regressions=""
[ -d "$root/fuzz/regressions/$target" ] && regressions="$root/fuzz/regressions/$target"
# Standard output is closed (-close_fd_mask=1): the code under test reports
# on it (missing glyphs, skipped relocations), which would only slow the run.
# shellcheck disable=SC2086
"$build/${target}_fuzz" -max_total_time="$seconds" -max_len="$max_len" -rss_limit_mb="$rss" -timeout="$timeout" \
  -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$build/${target}-" "$@" "$corpus" $regressions
