#!/usr/bin/env bash
# Sets the machine up, builds the program and runs it. Arguments are passed to
# the program. With none, and no game set up (no FARROW_GAME_DIR, no installed
# game in the data folder), it runs the demo guest program headless instead.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
dir="$root/build"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFARROW_TESTS=ON >/dev/null
cmake --build "$dir" -j "$(nproc)"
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

# The demo: the guest test kit's hello program as the game's executable,
# run under the interpreter without a window or sound until it exits.
hello="$dir/guest/hello.elf"
if [ ! -f "$hello" ]; then
  echo "run.sh: $hello was not built (the guest test kit needs gcc-mipsel-linux-gnu)" >&2
  exit 1
fi
game="$dir/demo-game"
mkdir -p "$game"
cp "$hello" "$game/EBOOT.ELF"
echo "run.sh: no game is set up; running the demo guest program from $game"
log="$game/run.log"
set +e
FARROW_NO_RENDER=1 FARROW_NO_AUDIO=1 "$dir/FarrowNative" "$game" 2>&1 | tee "$log"
code=${PIPESTATUS[0]}
set -e
# The demo ends by calling sceKernelExitGame, which the program reports with
# exit code 4 (the run stopped with a message).
if [ "$code" -eq 4 ] && grep -qx 'Runtime stopped: guest called sceKernelExitGame' "$log"; then
  echo "run.sh: the demo guest program ran to its end."
  exit 0
fi
exit "$code"
