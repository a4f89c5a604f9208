#!/usr/bin/env bash
# Sets the machine up, builds the program (and the guest test kit, whose
# programs serve as the demo) and runs it. Arguments are passed to the
# program. With none, and no game set up (no FARROW_GAME_DIR, no installed
# game in the data folder), it runs the demo instead (scripts/demo.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
dir="$root/build"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFARROW_BENCHMARKS=OFF >/dev/null
# The program and the guest programs only: no test or benchmark target.
cmake --build "$dir" -j "$(nproc)" --target FarrowNative guest_programs
if [ $# -gt 0 ]; then
  exec "$dir/FarrowNative" "$@"
fi

# The data folder as the program finds it: FARROW_DATA_DIR, else a portable
# folder beside the program, else the user's preference folder.
data="${FARROW_DATA_DIR:-}"
if [ -z "$data" ]; then
  if [ -d "$dir/portable" ]; then
    data="$dir/portable"
  else
    data="${XDG_DATA_HOME:-$HOME/.local/share}/Farrow/MoskelWorldFarrow"
  fi
fi
if [ -n "${FARROW_GAME_DIR:-}" ] || [ -f "$data/EBOOT.ELF" ]; then
  exec "$dir/FarrowNative"
fi
exec "$root/scripts/demo.sh" "$dir"
