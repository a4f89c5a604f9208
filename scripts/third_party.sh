#!/usr/bin/env bash
# Builds SDL3 and Dear ImGui from Debian's source packages into a versioned
# prefix outside the work tree. Nothing is done when the prefix is complete.
#
# Debian 12 has neither library, so their source packages are fetched from a
# newer suite with a private apt configuration (own sources list, lists and
# cache folders) that never touches the machine's own apt state. The mirror is
# the one the machine already uses.
#
# Prefix root: $FARROW_DEPS_DIR when set; else /opt/farrow-deps for root;
# else /opt/farrow-deps when it is already complete, or the user's cache folder
# (${XDG_CACHE_HOME:-~/.cache}/farrow-deps). cmake/ThirdParty.cmake looks in the
# same places.
set -euo pipefail

sdl_version=3.2.10
sdl_package=libsdl3
sdl_debian_version=3.2.10+ds-1
sdl_suite=trixie
imgui_version=1.92.2b
imgui_package=imgui
imgui_debian_version=1.92.2b+ds-1
imgui_suite=sid

sdl_options=(
  -DSDL_WAYLAND=OFF -DSDL_X11=ON -DSDL_VULKAN=ON -DSDL_PIPEWIRE=OFF -DSDL_JACK=OFF -DSDL_SNDIO=OFF
  -DSDL_TESTS=OFF -DSDL_EXAMPLES=OFF -DSDL_SHARED=ON -DSDL_STATIC=OFF -DSDL_TEST_LIBRARY=OFF
)
# Core, the SDL3 and Vulkan platform backends and the std::string helpers.
imgui_files=(
  LICENSE.txt imconfig.h imgui.h imgui_internal.h imstb_rectpack.h imstb_textedit.h imstb_truetype.h
  imgui.cpp imgui_demo.cpp imgui_draw.cpp imgui_tables.cpp imgui_widgets.cpp
  backends/imgui_impl_sdl3.h backends/imgui_impl_sdl3.cpp
  backends/imgui_impl_vulkan.h backends/imgui_impl_vulkan.cpp
  misc/cpp/imgui_stdlib.h misc/cpp/imgui_stdlib.cpp
)

stamp_name=.farrow-complete
sdl_stamp_text="$sdl_package $sdl_debian_version ${sdl_options[*]}"
imgui_stamp_text="$imgui_package $imgui_debian_version ${imgui_files[*]}"

log() { echo "[setup] $*"; }
fail() {
  echo "[setup] $*" >&2
  exit 1
}

stamp_ok() { # <prefix> <expected text>
  [ -f "$1/$stamp_name" ] && [ "$(cat "$1/$stamp_name")" = "$2" ]
}

complete_in() { # <root>
  stamp_ok "$1/sdl3-$sdl_version" "$sdl_stamp_text" && stamp_ok "$1/imgui-$imgui_version" "$imgui_stamp_text"
}

if [ -n "${FARROW_DEPS_DIR:-}" ]; then
  deps_root=$FARROW_DEPS_DIR
elif [ "$(id -u)" -eq 0 ] || complete_in /opt/farrow-deps; then
  deps_root=/opt/farrow-deps
else
  deps_root=${XDG_CACHE_HOME:-$HOME/.cache}/farrow-deps
fi
sdl_prefix=$deps_root/sdl3-$sdl_version
imgui_prefix=$deps_root/imgui-$imgui_version

if complete_in "$deps_root"; then
  log "SDL3 $sdl_version and Dear ImGui $imgui_version present in $deps_root"
  exit 0
fi

mkdir -p "$deps_root"
# Two set-up runs at once (parallel jobs on one machine) build one at a time;
# the second then finds the stamps and stops.
exec 9>"$deps_root/.lock"
flock 9
if complete_in "$deps_root"; then
  log "SDL3 $sdl_version and Dear ImGui $imgui_version present in $deps_root"
  exit 0
fi

for tool in apt-get dpkg-source cmake ninja; do
  command -v "$tool" >/dev/null || fail "$tool is missing; run scripts/setup.sh, which installs it."
done

# The machine's own Debian mirror: the first URI of a deb entry for a main
# suite (one without a "-security"/"-updates"/"-backports" part).
mirror_uri() {
  local uri=""
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    uri=$(awk 'BEGIN { RS = ""; FS = "\n" }
      {
        types = ""; uris = ""; suites = ""
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^Types:/) types = $i
          else if ($i ~ /^URIs:/) uris = $i
          else if ($i ~ /^Suites:/) suites = $i
        }
        if (types !~ /[ \t]deb([ \t]|$)/ || uris == "") next
        n = split(suites, s, /[ \t]+/)
        for (j = 2; j <= n; j++)
          if (s[j] != "" && s[j] !~ /-/) { split(uris, u, /[ \t]+/); print u[2]; exit }
      }' /etc/apt/sources.list.d/debian.sources)
  fi
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    uri=$(awk '$1 == "deb" {
        i = 2
        if ($i ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
        if ($(i + 1) !~ /-/) { print $i; exit }
      }' /etc/apt/sources.list)
  fi
  echo "$uri"
}

uri=$(mirror_uri)
[ -n "$uri" ] || fail "No Debian mirror found in /etc/apt/sources.list.d/debian.sources or /etc/apt/sources.list."
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
[ -f "$keyring" ] || fail "$keyring is missing; install the debian-archive-keyring package."

work=$(mktemp -d "${TMPDIR:-/tmp}/farrow-deps.XXXXXX")
trap 'rm -rf "$work"' EXIT
# apt downloads as its unprivileged _apt user when run as root: let it in.
chmod 755 "$work"
mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/download"
if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then
  chown _apt "$work/download"
fi
{
  echo "deb-src [signed-by=$keyring] $uri $sdl_suite main"
  [ "$imgui_suite" = "$sdl_suite" ] || echo "deb-src [signed-by=$keyring] $uri $imgui_suite main"
} >"$work/apt/sources.list"
apt_options=(
  -o "Dir::Etc::SourceList=$work/apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
  -o "Dir::State::Lists=$work/apt/lists" -o "Dir::Cache=$work/apt/cache"
)

wanted=()
stamp_ok "$sdl_prefix" "$sdl_stamp_text" || wanted+=("$sdl_package=$sdl_debian_version")
stamp_ok "$imgui_prefix" "$imgui_stamp_text" || wanted+=("$imgui_package=$imgui_debian_version")

log "fetching ${wanted[*]} from $uri ($sdl_suite, $imgui_suite)"
apt-get "${apt_options[@]}" -qq update || fail "apt-get update of the $sdl_suite/$imgui_suite source lists failed."
(cd "$work/download" && apt-get "${apt_options[@]}" -qq source --download-only "${wanted[@]}") ||
  fail "Could not download ${wanted[*]}; the mirror may no longer carry these versions."

# dpkg-source checks every file against the checksums in the .dsc (whose own
# checksum apt checked against the signed index) and applies Debian's patches.
# The uploader's signature on the .dsc needs the debian-keyring package and
# is not required; its gpgv notes only show when unpacking fails.
unpack() { # <package> <debian version> <folder>
  dpkg-source -q -x "$work/download/${1}_${2}.dsc" "$3" >"$work/$1-unpack.log" 2>&1 || {
    cat "$work/$1-unpack.log" >&2
    fail "Unpacking $1 $2 failed."
  }
}

if ! stamp_ok "$sdl_prefix" "$sdl_stamp_text"; then
  log "building SDL3 $sdl_version into $sdl_prefix"
  unpack "$sdl_package" "$sdl_debian_version" "$work/sdl3"
  rm -rf "$sdl_prefix"
  cmake -S "$work/sdl3" -B "$work/sdl3-build" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$sdl_prefix" -DCMAKE_INSTALL_LIBDIR=lib "${sdl_options[@]}" >"$work/sdl3-configure.log" ||
    {
      tail -40 "$work/sdl3-configure.log" >&2
      fail "Configuring SDL3 failed."
    }
  cmake --build "$work/sdl3-build" >"$work/sdl3-build.log" || {
    tail -40 "$work/sdl3-build.log" >&2
    fail "Building SDL3 failed."
  }
  cmake --install "$work/sdl3-build" >/dev/null
  echo "$sdl_stamp_text" >"$sdl_prefix/$stamp_name"
fi

if ! stamp_ok "$imgui_prefix" "$imgui_stamp_text"; then
  # The project compiles these with its own flags (cmake/ThirdParty.cmake).
  log "installing Dear ImGui $imgui_version sources into $imgui_prefix"
  unpack "$imgui_package" "$imgui_debian_version" "$work/imgui"
  rm -rf "$imgui_prefix"
  for f in "${imgui_files[@]}"; do
    install -D -m 644 "$work/imgui/$f" "$imgui_prefix/$f"
  done
  echo "$imgui_stamp_text" >"$imgui_prefix/$stamp_name"
fi

log "SDL3 $sdl_version and Dear ImGui $imgui_version ready in $deps_root"
