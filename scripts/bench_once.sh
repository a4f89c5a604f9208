#!/usr/bin/env bash
# Runs every benchmark of a build once (farrow_bench --farrow_run_once: one
# iteration, or the count a benchmark fixes itself), each in a process of its
# own, as many at a time as there are jobs. A benchmark that cannot set up
# what it measures, crashes, or does not end within its cap fails the run:
# the figures are not looked at, only that every benchmark still runs.
#
#   scripts/bench_once.sh <build folder> [jobs]
#
# The window benchmarks get an X server of the script's own (Xvfb) with
# Mesa's software Vulkan driver (lavapipe), as the window tests have. Each
# benchmark has its own data folder, and its output stays in
# <build folder>/bench-once/<n>.txt; the failures are listed at the end.
set -uo pipefail

build=${1:?"usage: $0 <build folder> [jobs]"}
jobs=${2:-$(nproc)}
build=$(cd "$build" && pwd)
bench="$build/bench/farrow_bench"
# Far beyond what any benchmark takes once on a loaded machine.
cap=600

if [ ! -x "$bench" ]; then
  echo "[bench] $bench is not built" >&2
  exit 1
fi

work="$build/bench-once"
rm -rf "$work"
mkdir -p "$work/data" "$work/runtime"
chmod 700 "$work/runtime"

xvfb=
stop_xvfb() {
  if [ -n "$xvfb" ]; then
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  fi
  xvfb=
}
trap stop_xvfb EXIT

# Xvfb picks a free display and writes its number once it takes clients.
Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 1920x1200x24 3>"$work/display" >/dev/null 2>&1 &
xvfb=$!
for ((i = 0; i < 600; ++i)); do
  if grep -q . "$work/display" 2>/dev/null; then break; fi
  if ! kill -0 "$xvfb" 2>/dev/null; then break; fi
  sleep 0.1
done
if ! grep -q . "$work/display" 2>/dev/null; then
  echo "[bench] Xvfb did not start within 60 s (package xvfb)" >&2
  exit 1
fi
export DISPLAY=":$(head -n 1 "$work/display")"
export XDG_RUNTIME_DIR="$work/runtime"
export SDL_VIDEO_DRIVER=x11 SDL_AUDIO_DRIVER=dummy
unset WAYLAND_DISPLAY
lavapipe=$(ls /usr/share/vulkan/icd.d/lvp_icd.*.json 2>/dev/null | head -n 1)
if [ -n "$lavapipe" ]; then
  export VK_ICD_FILENAMES="$lavapipe"
fi

# The benchmarks by name. The ad hoc ones run one after another in lanes of
# their own: each opens servers on free ports and up to thousands of
# loopback connections, whose ports another one's server could find taken.
# Where network namespaces can be made (root, unshare and ip), the cells of
# the honest-service matrix (BM_AdhocHonestService, BM_AdhocHonestDiscovery),
# which set up on the fallback kernel budget as well as on the host's, run
# in two more lanes, each in a namespace of its own with its own loopback;
# the others need the host's budget and run in the host's lane.
# The rest run side by side on the other jobs, those that fix their own
# iteration count first (mostly the long ones: a large pack's copy, ...).
if ! "$bench" --benchmark_list_tests >"$work/listed.txt" 2>"$work/list-errors.txt"; then
  echo "[bench] farrow_bench cannot list its benchmarks:" >&2
  cat "$work/list-errors.txt" >&2
  exit 1
fi
{
  grep -F 'Adhoc' "$work/listed.txt" || true
  grep -vF 'Adhoc' "$work/listed.txt" | grep -F '/iterations:' || true
  grep -vF 'Adhoc' "$work/listed.txt" | grep -vF '/iterations:' || true
} >"$work/names.txt"
count=$(grep -c . "$work/names.txt" || true)
adhoc=$(grep -cF 'Adhoc' "$work/names.txt" || true)
if [ "$count" -eq 0 ]; then
  echo "[bench] farrow_bench lists no benchmark" >&2
  exit 1
fi

# One benchmark: its name as a whole-name filter (the library reads it as an
# extended regular expression), its own data folder, the cap.
run_one() {
  local n=$1 name pattern start
  name=$(sed -n "${n}p" "$work/names.txt")
  pattern="^$(printf '%s' "$name" | sed 's/[][\.*^$(){}+?|\\]/\\&/g')\$"
  mkdir -p "$work/data/$n"
  start=$(date +%s%N)
  # --foreground keeps the benchmark in this script's process group, which a
  # caller stops whole.
  FARROW_DATA_DIR="$work/data/$n" timeout --foreground -k 10 "$cap" \
    "$bench" --farrow_run_once --benchmark_filter="$pattern" >"$work/$n.txt" 2>&1
  echo $? >"$work/$n.code"
  echo $((($(date +%s%N) - start) / 1000000)) >"$work/$n.ms"
  rm -rf "$work/data/$n"
}
export -f run_one
export work bench cap

# The ad hoc benchmarks of a lane (0: the host's; 1, 2, ...: the matrix's).
run_lane() {
  local n
  for ((n = 1; n <= adhoc; ++n)); do
    if ((lanes == 1)); then
      run_one "$n"
    elif ((${matrix[n]} == 0)); then
      (($1 == 0)) && run_one "$n"
    elif (($1 > 0 && ${matrix[n]} % (lanes - 1) == $1 - 1)); then
      run_one "$n"
    fi
  done
}
lanes=1
if ((jobs >= 4)) && command -v ip >/dev/null && unshare -n ip link set lo up 2>/dev/null; then
  lanes=3
fi
# For each ad hoc benchmark: 0, or its number among the matrix's cells.
matrix=(0)
cells=0
while IFS= read -r name; do
  if [[ "$name" =~ ^BM_AdhocHonest(Service|Discovery)/ ]]; then
    cells=$((cells + 1))
    matrix+=("$cells")
  else
    matrix+=(0)
  fi
done < <(head -n "$adhoc" "$work/names.txt")
export -f run_lane
export adhoc lanes
matrix_list="${matrix[*]}"
export matrix_list
lane_pids=()
for ((l = 0; l < lanes; ++l)); do
  if ((l > 0)); then
    unshare -n bash -c 'ip link set lo up && matrix=($matrix_list) && run_lane "$1"' _ "$l" &
  else
    (matrix=($matrix_list) && run_lane 0) &
  fi
  lane_pids+=($!)
done
others=$((jobs > lanes ? jobs - lanes : 1))
if ((count > adhoc)); then
  seq $((adhoc + 1)) "$count" | xargs -P "$others" -I{} bash -c 'run_one {}'
fi
wait "${lane_pids[@]}"

stop_xvfb
failed=0
for ((n = 1; n <= count; ++n)); do
  code=$(cat "$work/$n.code" 2>/dev/null || echo "none")
  [ "$code" = 0 ] && continue
  failed=$((failed + 1))
  name=$(sed -n "${n}p" "$work/names.txt")
  case "$code" in
    124 | 137) why="did not end within $cap s" ;;
    none) why="did not run" ;;
    *)
      # The program's own list of errors, else the end of its output.
      why=$(sed -n '/^FAILED/,$p' "$work/$n.txt" | sed -n '2,$p' | sed 's/^ *//' | paste -sd ';' -)
      why=${why#"$name: "}
      [ -n "$why" ] || why="exit code $code: $(tail -n 3 "$work/$n.txt" | paste -sd ' ' -)"
      ;;
  esac
  echo "[bench] FAILED $name: $why (output: $work/$n.txt)"
done
lane_ms=0
for ((n = 1; n <= adhoc; ++n)); do lane_ms=$((lane_ms + $(cat "$work/$n.ms" 2>/dev/null || echo 0))); done
longest=$(for ((n = 1; n <= count; ++n)); do
  echo "$(cat "$work/$n.ms" 2>/dev/null || echo 0) $(sed -n "${n}p" "$work/names.txt")"
done | sort -rn | head -n 3 | awk '{printf "%s%s %.0f s", (NR > 1 ? ", " : ""), $2, $1 / 1000}')
echo "[bench] the $adhoc ad hoc benchmarks took $((lane_ms / 1000)) s one after another, in $lanes lanes; the longest: $longest"
echo "[bench] $count benchmarks run once: $((count - failed)) ran, $failed failed"
[ "$failed" -eq 0 ]
