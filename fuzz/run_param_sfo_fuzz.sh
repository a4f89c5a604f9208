#!/bin/sh
# Builds the PARAM.SFO reader's fuzz target with clang (libFuzzer,
# AddressSanitizer, UBSan) and runs one bounded session (run_reader_fuzz.sh
# builds and runs every fuzz target).
#   fuzz/run_param_sfo_fuzz.sh [runs]   (default 1000000 executions)
set -eu
exec "$(dirname "$0")/run_reader_fuzz.sh" param_sfo 0 -runs="${1:-1000000}"
