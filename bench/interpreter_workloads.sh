#!/bin/sh
# The interpreter against native code on the guest test kit's workloads:
# runs farrow_bench pinned to one core, five repetitions of cpubench and of
# every workload through translated blocks, each timed against its host twin
# in the same process, and prints each workload's median slowdown, the
# geometric mean over the workloads and cpubench's median slowdown.
#
# usage: bench/interpreter_workloads.sh <core> [build folder, default build-rel]
set -eu
if [ $# -lt 1 ]; then
  echo "usage: $0 <core> [build folder]" >&2
  exit 2
fi
core=$1
build=${2:-$(dirname "$0")/../build-rel}
bench=$build/bench/farrow_bench
if [ ! -x "$bench" ]; then
  echo "$bench has not been built (target farrow_bench)" >&2
  exit 1
fi
out=$(mktemp)
log=$(mktemp)
trap 'rm -f "$out" "$log"' EXIT
# The runs' own reports (the interpreter's, on standard error) are kept out
# of the way and shown only when the benchmark fails.
if ! taskset -c "$core" "$bench" \
  --benchmark_filter='^BM_(CpubenchAgainstNative/0|WorkloadAgainstNative/[0-9]+/0)/' \
  --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_out="$out" --benchmark_out_format=json >"$log" 2>&1; then
  tail -n 20 "$log" >&2
  exit 1
fi
python3 - "$out" "$core" <<'PYTHON'
import json
import math
import sys

report = json.load(open(sys.argv[1]))
medians = {}
errors = []
for entry in report["benchmarks"]:
    if entry.get("error_occurred"):
        errors.append(entry["name"] + ": " + entry.get("error_message", ""))
        continue
    if entry.get("aggregate_name") != "median":
        continue
    name = entry.get("label", "").split(" ")[0] or entry["run_name"]
    if entry["run_name"].startswith("BM_CpubenchAgainstNative"):
        name = "cpubench"
    medians[name] = (entry["slowdown"], entry["guest_MIPS"], entry["interpreted_ms"], entry["native_ms"])
for error in errors:
    print("error: " + error)
print("core %s, medians of 5, translated blocks against the host twin" % sys.argv[2])
print("%-12s %9s %11s %15s %10s" % ("program", "slowdown", "guest_MIPS", "interpreted_ms", "native_ms"))
workloads = [name for name in medians if name != "cpubench"]
for name in workloads + (["cpubench"] if "cpubench" in medians else []):
    slowdown, mips, interpreted, native = medians[name]
    print("%-12s %8.2fx %11.0f %15.2f %10.2f" % (name, slowdown, mips, interpreted, native))
if workloads:
    geomean = math.exp(sum(math.log(medians[name][0]) for name in workloads) / len(workloads))
    print("geometric mean over %d workloads: %.2fx (largest %.2fx)" %
          (len(workloads), geomean, max(medians[name][0] for name in workloads)))
if "cpubench" in medians:
    print("cpubench: %.2fx" % medians["cpubench"][0])
sys.exit(1 if errors else 0)
PYTHON
