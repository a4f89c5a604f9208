#!/usr/bin/env bash
# The demo: a program of the guest test kit run as the game's executable under
# the interpreter until it ends by itself.
#
#   scripts/demo.sh <build_dir>
#
# With a display (DISPLAY or WAYLAND_DISPLAY set) it is gespin: turning cubes
# drawn through the GE in the game window for about seven seconds. Without one
# it is hello, headless and silent: it prints its greeting. Either way the
# program ends by calling sceKernelExitGame, which it reports with exit code 4
# and the line checked below; the script then ends with 0.
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: scripts/demo.sh <build_dir>" >&2
  exit 2
fi
dir=$(cd "$1" && pwd)

program=hello
headless=(FARROW_NO_RENDER=1 FARROW_NO_AUDIO=1)
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  program=gespin
  headless=()
fi
elf="$dir/guest/$program.elf"
if [ ! -f "$elf" ]; then
  echo "demo.sh: $elf was not built (the guest test kit needs gcc-mipsel-linux-gnu)" >&2
  exit 1
fi
game="$dir/demo-game"
mkdir -p "$game"
cp "$elf" "$game/EBOOT.ELF"
if ((${#headless[@]})); then
  echo "demo.sh: no game is set up and there is no display; running the guest program $program headless from $game"
else
  echo "demo.sh: no game is set up; running the guest program $program in a window from $game"
fi
log="$game/run.log"
set +e
env "${headless[@]}" "$dir/FarrowNative" "$game" 2>&1 | tee "$log"
code=${PIPESTATUS[0]}
set -e
if [ "$code" -eq 4 ] && grep -qx 'Runtime stopped: guest called sceKernelExitGame' "$log"; then
  echo "demo.sh: the demo guest program ran to its end."
  exit 0
fi
exit "$code"
