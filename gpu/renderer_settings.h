#pragma once

// What the renderer reads of the user's settings. The settings store lives
// above the renderer; at start-up it points renderer_queries().settings at
// itself. Without that (tests, tools) the renderer sees the built-in
// defaults.

#include <cstdint>
#include <filesystem>
#include <functional>

struct SDL_Window;

namespace velmora::gpu {

// Aspect modes (video.aspect).
inline constexpr std::int32_t kAspectOriginal = 0;
inline constexpr std::int32_t kAspectStretch = 1;
inline constexpr std::int32_t kAspectFill = 2;

// Present modes as the settings spell them (video.present_mode).
inline constexpr std::int32_t kPresentVsync = 0;
inline constexpr std::int32_t kPresentMailbox = 1;
inline constexpr std::int32_t kPresentImmediate = 2;

struct RendererSettings {
  std::uint32_t internal_scale = 2;  // 0: automatic
  std::uint32_t window_scale = 2;
  bool fullscreen = false;
  std::int32_t present_mode = kPresentVsync;
  std::int32_t aspect = kAspectOriginal;
  bool sharp_screen = false;
  bool sharp_textures = false;
  std::uint32_t msaa = 1;
  std::uint32_t anisotropy = 1;
  bool texture_pack = true;
  std::int32_t frame_rate = 0;
  bool frame_rate_auto = true;
};

struct RendererQueries {
  std::function<RendererSettings()> settings;  // empty: the built-in defaults
  // The window's size in pixels; empty: SDL's answer. Tests stand in for a
  // minimised window with it.
  std::function<void(SDL_Window*, int& width, int& height)> window_pixel_size;
  // The user data folder, where the pipeline cache files live; empty: none
  // (the cache is then kept for the run only).
  std::function<std::filesystem::path()> data_directory;
};
RendererQueries& renderer_queries();

// The current settings through the query, or the defaults.
RendererSettings renderer_settings();

// The window's size in pixels through the query, or SDL's (negative values
// and a failed query as 0).
void window_pixel_size(SDL_Window* window, int& width, int& height);

// The data folder through the query; empty without one or when it cannot be
// found.
std::filesystem::path renderer_data_directory();

// Drops the installed queries (tests).
void reset_renderer_queries();

}  // namespace velmora::gpu
