#!/bin/sh
# Builds the PSP executable fuzz target with clang (libFuzzer, AddressSanitizer,
# UBSan) and runs one bounded session (run_reader_fuzz.sh builds and runs
# every fuzz target).
#   fuzz/run_psp_executable_fuzz.sh [seconds]   (default 60)
# Seeds: a program and a module made by fuzz/make_fuzz_seeds.py, and the
# guest test kit's programs when a build has made them (FARROW_GUEST_DIR,
# default build/guest).
set -eu
exec "$(dirname "$0")/run_reader_fuzz.sh" psp_executable "${1:-60}"
