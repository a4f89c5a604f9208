#!/bin/sh
# Builds the URI functions' fuzz target with clang (libFuzzer,
# AddressSanitizer, UBSan) and runs one bounded session.
#   fuzz/run_uri_fuzz.sh [runs]   (default 1000000 executions)
# The first byte of an input is the join options, the rest the URI text.
# Seeds: a few URIs of every shape the splitter knows.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-1000000}
build=${FARROW_FUZZ_BUILD:-$root/build-fuzz}
flags="-fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -g -O1"

mkdir -p "$build"
# Splitting, joining and escaping depend on nothing else of the project.
clang++ -std=c++20 $flags -I"$root" "$root/fuzz/uri_fuzz.cpp" "$root/net/uri.cpp" -o "$build/uri_fuzz"

corpus="$build/uri_corpus"
mkdir -p "$corpus"
i=0
for uri in 'http://user:pw@host:8080/a/b?x=1#top' 'https://h/' 'mailto:someone' 'a/b:c' ':x' '//h:99999' \
  'http://a@b:c@h/' 'urn:a:b?q#f' 'x:#f' '//[::1]:80/p'; do
  printf '\377%s' "$uri" > "$corpus/seed$i"
  i=$((i + 1))
done
"$build/uri_fuzz" -runs="$runs" -max_len=4096 -rss_limit_mb=2048 -timeout=20 "$corpus"
