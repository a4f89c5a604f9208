#!/bin/sh
# Builds one of the fuzz targets of the readers of outside files with clang
# (libFuzzer, AddressSanitizer, UBSan) and runs one bounded session.
#   fuzz/run_reader_fuzz.sh disc|vcdiff|text|at3|psmf|http|font [seconds]   (default 60)
#     disc    the disc image reader and the setup's image check (PARAM.SFO)
#     vcdiff  the VCDIFF decoder of disc patches
#     text    the strings and alias files (JSON) and settings.ini
#     at3     the AT3 header reader and the ATRAC decoder's open (FFmpeg)
#     psmf    the PSMF header and the program-stream demuxer
#     http    the HTTP client's response parser, fed from a buffer
#     font    the font check, then stb_truetype (compiled in, sanitized)
# Seeds: written by fuzz/make_fuzz_seeds.py into the build folder's corpus
# (the font seeds with /usr/bin/python3, which has fontTools).
# Findings (crash-*, oom-*, timeout-*) land in the build folder.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
target=${1:?"usage: $0 disc|vcdiff|text|at3|psmf|http|font [seconds]"}
seconds=${2:-60}
build=${FARROW_FUZZ_BUILD:-$root/build-fuzz}
sdl=${FARROW_SDL_DIR:-/opt/farrow-deps/sdl3-3.2.10}
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -g -O1"

case "$target" in
  disc)
    sources="fuzz/disc_image_fuzz.cpp kernel/io/disc_image.cpp app/disc_check.cpp system/param_sfo.cpp
             app/folders.cpp app/pref_path.cpp app/settings_ini.cpp app/part_file.cpp"
    max_len=262144 ;;
  vcdiff)
    sources="fuzz/vcdiff_fuzz.cpp app/vcdiff.cpp app/part_file.cpp"
    max_len=16384 ;;
  text)
    sources="fuzz/text_files_fuzz.cpp app/strings_store.cpp app/json_reader.cpp
             app/folders.cpp app/pref_path.cpp app/settings_ini.cpp app/part_file.cpp"
    max_len=16384 ;;
  at3)
    sources="fuzz/at3_fuzz.cpp media/at3_header.cpp media/audio_decoder.cpp"
    libraries="-lavcodec -lavutil"
    max_len=65536 ;;
  psmf)
    sources="fuzz/psmf_fuzz.cpp media/psmf_header.cpp media/ps_demuxer.cpp"
    max_len=65536 ;;
  http)
    sources="fuzz/http_response_fuzz.cpp net/http_response.cpp"
    max_len=16384 ;;
  font)
    # stb_truetype's implementation is compiled into the target (not the
    # system's libstb), so it runs under the sanitizers too.
    sources="fuzz/font_fuzz.cpp system/font_check.cpp system/font_service.cpp system/glyph_layout.cpp"
    max_len=65536 ;;
  *) echo "unknown target $target (disc, vcdiff, text, at3, psmf, http or font)" >&2; exit 2 ;;
esac

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DFARROW_TESTS=OFF -DFARROW_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j"${FARROW_FUZZ_JOBS:-2}" --target farrow_core farrow_base
paths=""
for source in $sources; do paths="$paths $root/$source"; done
# shellcheck disable=SC2086
clang++ -std=c++20 $flags -fsanitize=fuzzer -I"$root" -I"$sdl/include" -I/usr/include/stb $paths \
  "$build/libfarrow_core.a" "$build/libfarrow_base.a" \
  -L"$sdl/lib" -Wl,-rpath,"$sdl/lib" -lSDL3 ${libraries:-} -lpthread -ldl -o "$build/${target}_fuzz"

corpus="$build/${target}_corpus"
mkdir -p "$corpus"
python=python3
[ "$target" = font ] && [ -x /usr/bin/python3 ] && python=/usr/bin/python3
"$python" "$root/fuzz/make_fuzz_seeds.py" "$target" "$corpus"
cd "$build"
"$build/${target}_fuzz" -max_total_time="$seconds" -max_len="$max_len" -rss_limit_mb=2048 -timeout=10 \
  -print_final_stats=1 "$corpus"
