#!/usr/bin/env bash
# Takes a Debian 12 machine to one that builds FarrowNative. Safe to run again:
# whatever is already there is left alone, so a second run takes seconds.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)

packages=(
  build-essential cmake ninja-build ccache pkg-config dpkg-dev iproute2 util-linux
  libgtest-dev libgmock-dev libbenchmark-dev
  libvulkan-dev glslc mesa-vulkan-drivers xvfb xauth
  vulkan-validationlayers vulkan-tools spirv-tools x11-apps python3-pil pngcheck
  libavcodec-dev libavutil-dev libstb-dev libxxhash-dev
  libx11-dev libxext-dev libxrandr-dev libxcursor-dev libxi-dev libxss-dev libxfixes-dev
  libxkbcommon-dev libxtst-dev libasound2-dev libpulse-dev libudev-dev libdbus-1-dev
  gcc-mipsel-linux-gnu binutils-mipsel-linux-gnu qemu-user genisoimage xorriso xdelta3 python3-numpy python3-xxhash ffmpeg
  fonts-dejavu-core fonts-dejavu-extra fonts-ipafont-gothic python3-fonttools
  clang libclang-rt-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "[setup] installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi

# SDL3 and Dear ImGui are built from Debian's own source packages.
"$here/third_party.sh"
