#!/usr/bin/env bash
# Sets the machine up, builds the program and runs it. Arguments are passed to
# the program; with none and no game installed it runs the demo guest program.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
dir="$root/build"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFARROW_TESTS=ON >/dev/null
cmake --build "$dir" -j "$(nproc)"
if [ $# -eq 0 ]; then
  exec "$dir/FarrowNative" --version
fi
exec "$dir/FarrowNative" "$@"
