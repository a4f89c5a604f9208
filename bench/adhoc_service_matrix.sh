#!/usr/bin/env bash
# What an honest player is promised, in a game's terms, beside any of the
# loads below: its datagrams to another player arrive (a round trip within
# a millisecond of the unloaded one at the median, 10 ms at the 99th
# percentile); its datagrams to a receiver on a slow link all arrive, at
# most 50 ms later than with nothing loaded, however many flood that
# receiver; a stream carries half or more of what it carries unloaded; the
# server's thread uses next to no CPU while nothing moves; and the players
# who were in before the load stay in.
#
# Runs the honest-service matrix of the ad hoc server (the benchmarks
# BM_AdhocHonestService/<load>/<budget> and BM_AdhocHonestDiscovery, see
# bench/adhoc_service_matrix_bench.cpp) and prints it as one table per kernel
# budget: a row per honest figure, a column per load, each cell the figure
# under the load and, after the slash, the same figure with nothing loaded,
# measured in the same benchmark. What the honest player was refused and what
# a load could not set up follow each table.
#
#   bench/adhoc_service_matrix.sh [build folder] [farrow_bench arguments...]
#
# The build folder (default: build) must hold bench/farrow_bench. Further
# arguments go to farrow_bench, e.g.
# --benchmark_filter='BM_AdhocHonestService/flood/' runs only the flood's
# column. The "namespace" columns make a network namespace of their own
# (unshare(CLONE_NEWNET), which needs root); where that is refused they fail
# with the reason.
# Exit code: farrow_bench's (1 when a cell could not set up what it names).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
[ $# -gt 0 ] && shift
program="$build/bench/farrow_bench"
if [ ! -x "$program" ]; then
  echo "adhoc_service_matrix.sh: $program is missing; build the farrow_bench target first" >&2
  exit 2
fi
# Every cell of the matrix unless the arguments pick some.
args=("$@")
case " $* " in
  *" --benchmark_filter="*) ;;
  *) args+=("--benchmark_filter=^BM_AdhocHonest(Service|Discovery)/") ;;
esac
out=$(mktemp)
trap 'rm -f "$out"' EXIT
status=0
"$program" "${args[@]}" --benchmark_out="$out" --benchmark_out_format=json >/dev/null || status=$?
python3 - "$out" <<'EOF'
import json
import sys

with open(sys.argv[1]) as f:
    runs = json.load(f)["benchmarks"]

columns = [
    ("nothing", "nothing"),
    ("idle_holders_1", "1 idle holder"),
    ("idle_holders_2", "2 idle holders"),
    ("idle_holders_3", "3 idle holders"),
    ("streaming_holders_1", "1 streaming holder"),
    ("streaming_holders_2", "2 streaming holders"),
    ("streaming_holders_3", "3 streaming holders"),
    ("idle_players_31", "31 idle players"),
    ("idle_players_255", "255 idle players"),
    ("flood", "flood"),
    ("churn", "churn"),
    ("dual_stack", "dual-stack host"),
    ("many_networks", "many /16s"),
    ("stuck", "stuck streams, poked listeners"),
    ("trickle_100", "trickles from 100 /16s"),
    ("trickle_150", "trickles from 150 /16s"),
    ("trickle_2000", "2,000 trickling sockets"),
    ("trickle_2000_staggered", "2,000 trickling sockets, staggered"),
    ("flooders_1", "1 flooder of a slow receiver"),
    ("flooders_2", "2 flooders"),
    ("flooders_4", "4 flooders"),
]
# Local discovery's loads, by the relay column they stand in.
discovery = {"nothing": "0/0", "flood": "64/16", "churn": "1000/250"}


def number(value):
    if value is None:
        return "?"
    if value < 0:
        return "none"
    if value == int(value) and value < 1e6:
        return "%d" % value
    if value >= 100:
        return "%.0f" % value
    if value >= 10:
        return "%.1f" % value
    return "%.2g" % value


def plain(name):
    return lambda c: (number(c.get(name)), number(c.get(name + "_unloaded")))


def login(name):
    def cell(c):
        def one(suffix):
            admitted = c.get(name + "_admitted" + suffix)
            if admitted is None:
                return "?"
            if not admitted:
                return "refused"
            text = number(c.get(name + "_ms" + suffix)) + " ms"
            if not c.get(name + "_stayed" + suffix):
                text += ", closed later"
            return text
        return one(""), one("_unloaded")
    return cell


rows = [
    ("server CPU, honest players idle (%)", plain("server_cpu_pct")),
    ("longest server cycle (ms)", plain("longest_cycle_ms")),
    ("relay sockets kept (of 16)", plain("relay_sockets")),
    ("stream x1 (MB/s)", plain("stream1_MBps")),
    ("streams x8 (MB/s, all)", plain("stream8_MBps")),
    ("streams x8 (MB/s, slowest)", plain("stream8_slowest_MBps")),
    ("datagram round trip (us, median)", plain("rtt_us")),
    ("datagram round trip (us, p99)", plain("rtt_p99_us")),
    ("1 MiB burst to a reader (% arrived)", plain("burst_pct")),
    ("PDP datagrams to a game (% arrived)", plain("pdp_pct")),
    ("datagrams to a slow receiver (% arrived)", plain("slow_pct")),
    ("datagrams to a slow receiver (ms late, median)", plain("slow_ms")),
    ("datagrams to a slow receiver (ms late, p95)", plain("slow_p95_ms")),
    ("login+join, newcomer from an empty /16", login("login")),
    ("login+join, newcomer on the load's /16", login("login_provider")),
    ("LAN players closed (of 20)", plain("lan_closed")),
    ("provider players closed (of 20)", plain("provider_closed")),
    ("closed players back in", plain("back")),
]

cells = {}
failures = {}
labels = {}
for run in runs:
    name = run.get("run_name", run["name"]).split("/iterations")[0]
    parts = name.split("/")
    if parts[0] == "BM_AdhocHonestService" and len(parts) == 3:
        key = (parts[1], parts[2])
    elif parts[0] == "BM_AdhocHonestDiscovery" and len(parts) == 3:
        key = ("discovery", parts[1] + "/" + parts[2])
    else:
        continue
    if run.get("error_occurred"):
        failures[key] = run.get("error_message", "failed")
    cells[key] = run
    if run.get("label"):
        labels[key] = run["label"]


def show(text):
    return text.replace("|", "/")


for budget, title in (("host", "on the host's kernel budget"), ("namespace", "in a network namespace (the fallback budget)")):
    present = [(key, head) for key, head in columns if (key, budget) in cells]
    if not present:
        continue
    first = cells[present[0][0], budget]
    print("## Honest service %s: relay kernel budget %s MiB\n" % (title, number(first.get("budget_MiB"))))
    print("| honest player | " + " | ".join(head for _, head in present) + " |")
    print("|---|" + "---|" * len(present))
    for title_row, cell in rows:
        texts = []
        for key, _ in present:
            if (key, budget) in failures:
                texts.append("FAILED")
                continue
            loaded, unloaded = cell(cells[key, budget])
            texts.append("%s / %s" % (loaded, unloaded))
        print("| %s | %s |" % (title_row, " | ".join(texts)))
    texts = []
    for key, _ in present:
        run = cells.get(("discovery", discovery.get(key, "")))
        if run is None:
            texts.append("n/a")
        elif ("discovery", discovery[key]) in failures:
            texts.append("FAILED")
        else:
            def listed(suffix):
                first = run.get("listed_first_ms" + suffix)
                shown = "never" if first is None or first < 0 else "first after %s ms" % number(first)
                return "%s%%, %s" % (number(run.get("listed_pct" + suffix)), shown)
            texts.append("%s / %s" % (listed(""), listed("_unloaded")))
    print("| local discovery: honest host listed (%% of looks) | %s |" % " | ".join(texts))
    texts = []
    for key, _ in present:
        run = cells[key, budget]
        if (key, budget) in failures:
            texts.append("FAILED")
        else:
            texts.append("%s players, %s relay connections" % (
                number(run.get("load_players_in")), number(run.get("load_relay_connections"))))
    print("| (the server under the load holds) | %s |" % " | ".join(texts))
    print()
    for key, head in present:
        if (key, budget) in failures:
            print("- %s: FAILED: %s" % (head, show(failures[key, budget])))
            continue
        run = cells[key, budget]
        moved = []
        for name, text in (("load_flood_MBps", "the flood sent %s MB/s into the relay"),
                           ("load_streams_MBps", "the holders' streams moved %s MB/s"),
                           ("load_churn_per_s", "%s connections a second churned")):
            if name in run:
                moved.append(text % number(run[name]))
        notes = "; ".join(moved + ([labels[key, budget]] if (key, budget) in labels else []))
        if notes:
            print("- %s: %s" % (head, show(notes)))
    print()
for key, run in cells.items():
    if key[0] == "discovery":
        what = {"0/0": "nothing", "64/16": "64 made-up hosts re-announced", "1000/250": "1,000 made-up hosts"}.get(key[1], key[1])
        if key in failures:
            print("- local discovery beside %s: FAILED: %s" % (what, show(failures[key])))
        elif key in labels:
            print("- local discovery beside %s: %s" % (what, show(labels[key])))
EOF
exit $status
