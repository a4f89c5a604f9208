# SDL3 and Dear ImGui live in versioned prefixes outside the work tree, which
# scripts/third_party.sh fills from Debian's source packages (Debian 12 has
# neither library). Each prefix is complete once its ".farrow-complete" stamp
# exists. The prefixes are looked for under FARROW_DEPS_DIR (CMake or
# environment variable) when it is set, else under /opt/farrow-deps and then
# the user's cache folder.
#
# Defines:
#   SDL3::SDL3  the shared SDL3 library (from SDL's own package configuration)
#   imgui       a static library: Dear ImGui with its SDL3 and Vulkan backends
#               and the std::string helpers, compiled with the project's flags
#   PkgConfig::FFMPEG
#               FFmpeg's codec libraries from Debian (libavcodec, libavutil),
#               found through pkg-config
#   PkgConfig::XXHASH
#               xxHash from Debian (libxxhash), for texture keys
#   PkgConfig::STB
#               stb from Debian (libstb-dev): the headers under
#               /usr/include/stb and libstb, which holds the implementations
#               (so no source defines STB_*_IMPLEMENTATION); the host fonts
#               are parsed and rasterised with its stb_truetype

set(FARROW_SDL3_VERSION 3.2.10)
set(FARROW_IMGUI_VERSION 1.92.2b)

if(DEFINED FARROW_DEPS_DIR AND NOT FARROW_DEPS_DIR STREQUAL "")
  set(_farrow_deps_roots "${FARROW_DEPS_DIR}")
elseif(DEFINED ENV{FARROW_DEPS_DIR} AND NOT "$ENV{FARROW_DEPS_DIR}" STREQUAL "")
  set(_farrow_deps_roots "$ENV{FARROW_DEPS_DIR}")
else()
  set(_farrow_deps_roots /opt/farrow-deps)
  if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    list(APPEND _farrow_deps_roots "$ENV{XDG_CACHE_HOME}/farrow-deps")
  elseif(DEFINED ENV{HOME})
    list(APPEND _farrow_deps_roots "$ENV{HOME}/.cache/farrow-deps")
  endif()
endif()

# farrow_find_prefix(<out> <folder name>): the first root holding a complete
# <folder name> prefix.
function(farrow_find_prefix out name)
  foreach(root IN LISTS _farrow_deps_roots)
    if(EXISTS "${root}/${name}/.farrow-complete")
      set(${out} "${root}/${name}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  list(JOIN _farrow_deps_roots ", " roots)
  message(FATAL_ERROR "${name} was not found under ${roots}. Run scripts/setup.sh, which builds it.")
endfunction()

farrow_find_prefix(FARROW_SDL3_PREFIX sdl3-${FARROW_SDL3_VERSION})
farrow_find_prefix(FARROW_IMGUI_PREFIX imgui-${FARROW_IMGUI_VERSION})

find_package(SDL3 ${FARROW_SDL3_VERSION} EXACT CONFIG REQUIRED PATHS "${FARROW_SDL3_PREFIX}" NO_DEFAULT_PATH)
find_package(Vulkan REQUIRED)
message(STATUS "SDL3 ${SDL3_VERSION}: ${FARROW_SDL3_PREFIX}; Dear ImGui ${FARROW_IMGUI_VERSION}: ${FARROW_IMGUI_PREFIX}")

add_library(imgui STATIC
  ${FARROW_IMGUI_PREFIX}/imgui.cpp
  ${FARROW_IMGUI_PREFIX}/imgui_demo.cpp
  ${FARROW_IMGUI_PREFIX}/imgui_draw.cpp
  ${FARROW_IMGUI_PREFIX}/imgui_tables.cpp
  ${FARROW_IMGUI_PREFIX}/imgui_widgets.cpp
  ${FARROW_IMGUI_PREFIX}/backends/imgui_impl_sdl3.cpp
  ${FARROW_IMGUI_PREFIX}/backends/imgui_impl_vulkan.cpp
  ${FARROW_IMGUI_PREFIX}/misc/cpp/imgui_stdlib.cpp)
# Third-party code: its warnings are not ours to fix, and its headers must not
# raise warnings in the code that includes them.
target_compile_options(imgui PRIVATE -w)
# Nothing shows Dear ImGui's demo windows: their file compiles to empty stubs.
target_compile_definitions(imgui PRIVATE IMGUI_DISABLE_DEMO_WINDOWS)
target_include_directories(imgui SYSTEM PUBLIC
  ${FARROW_IMGUI_PREFIX} ${FARROW_IMGUI_PREFIX}/backends ${FARROW_IMGUI_PREFIX}/misc/cpp)
target_link_libraries(imgui PUBLIC SDL3::SDL3 Vulkan::Vulkan)
# Under the sanitizers Dear ImGui keeps AddressSanitizer, which catches our
# buffers it is handed and overruns, but not UndefinedBehaviorSanitizer's
# checks of its own arithmetic: with both, its large functions take three
# times as long to compile, the longest compiles of the sanitizer build.
if(FARROW_SANITIZE)
  target_compile_options(imgui PRIVATE -fno-sanitize=undefined)
endif()

# The media library's audio and video decoders. Containers are parsed by our
# own code and nothing is resampled, so libavformat and libswresample are not
# needed.
find_package(PkgConfig REQUIRED)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavcodec libavutil)
message(STATUS "FFmpeg: libavcodec ${FFMPEG_libavcodec_VERSION}, libavutil ${FFMPEG_libavutil_VERSION}")

pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
message(STATUS "xxHash: ${XXHASH_VERSION}")

pkg_check_modules(STB REQUIRED IMPORTED_TARGET stb)
message(STATUS "stb: ${STB_VERSION}")

# A second Dear ImGui for the UI tests only: the same sources compiled with
# the test engine's item hooks (IMGUI_ENABLE_TEST_ENGINE), which the tests
# implement to record every item the widget kit submits. No backend: those
# tests run a headless context. The program's imgui stays without the hooks.
if(FARROW_TESTS)
  add_library(imgui_test_engine STATIC
    ${FARROW_IMGUI_PREFIX}/imgui.cpp
    ${FARROW_IMGUI_PREFIX}/imgui_draw.cpp
    ${FARROW_IMGUI_PREFIX}/imgui_tables.cpp
    ${FARROW_IMGUI_PREFIX}/imgui_widgets.cpp)
  # Test scaffolding, like the tests' own code: built unoptimised.
  target_compile_options(imgui_test_engine PRIVATE -w -O0)
  if(FARROW_SANITIZE)
    target_compile_options(imgui_test_engine PRIVATE -fno-sanitize=undefined)
  endif()
  target_compile_definitions(imgui_test_engine PUBLIC IMGUI_ENABLE_TEST_ENGINE)
  target_include_directories(imgui_test_engine SYSTEM PUBLIC ${FARROW_IMGUI_PREFIX})
endif()
