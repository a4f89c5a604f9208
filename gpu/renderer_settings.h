#pragma once

// What the renderer reads of the user's settings. The settings store lives
// above the renderer; at start-up it points renderer_queries().settings at
// itself. Without that (tests, tools) the renderer sees the built-in
// defaults.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include <SDL3/SDL_video.h>

#include "gpu/key_bindings.h"
#include "texpack/pack_location.h"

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
  std::string texture_pack_folder;  // UTF-8; empty: the default folder
  std::int32_t frame_rate = 0;
  bool frame_rate_auto = true;
};

// What the pad sampling and the event pump read of the input settings at
// every sample: plain values only, so a sample allocates nothing.
struct InputSettings {
  float dead_zone = 0.15f;           // input.dead_zone, 0..0.9
  float trigger = 0.25f;             // input.trigger, 0.05..1
  std::uint32_t trigger_profile = 0; // 0 none, n: row n of the profile's trigger profiles
  float right_stick_zone = 0.5f;     // input.right_stick_zone
  std::int32_t right_stick = 0;      // 0 camera, 1 dpad, 2 off
  bool invert_camera_x = false;
  bool invert_camera_y = false;
  bool confirm_south = false;        // input.confirm = south
  std::int32_t jump_button = 1;      // 0 off, 1 l3, 2 south, 3 east, 4 west, 5 north
  bool mouse = true;                 // input.mouse: mouse look captures the pointer
  bool touch_controls = true;
  bool touch_dpad = true;
  float touch_size = 1.0f;
  KeyBindings bindings = default_key_bindings();
  bool tilt = false;                 // input.tilt
  std::int32_t tilt_mode = 0;        // 0 angle, 1 level, 2 rate
  float tilt_full = 12.0f;           // degrees for full strength, 5..45
  float tilt_dead_zone = 4.0f;       // degrees, 1..15
  bool tilt_invert = false;
  float tilt_level_limit = 10.0f;    // degrees, 2..30
};

struct RendererQueries {
  std::function<RendererSettings()> settings;  // empty: the built-in defaults
  // The window's size in pixels; empty: SDL's answer. Tests stand in for a
  // minimised window with it.
  std::function<void(SDL_Window*, int& width, int& height)> window_pixel_size;
  // The user data folder, where the pipeline cache files live; empty: none
  // (the cache is then kept for the run only).
  std::function<std::filesystem::path()> data_directory;
  // The window's flags; empty: SDL's. Tests stand in for a fullscreen window
  // with it (a server without a window manager keeps windows as they are).
  std::function<SDL_WindowFlags(SDL_Window*)> window_flags;
  // The display's refresh rate in Hz (0: unknown); empty: SDL's answer for
  // the window's display. Tests stand in for a fast display with it.
  std::function<float(SDL_Window*)> display_refresh_rate;
  // The input settings; empty: the built-in defaults.
  std::function<InputSettings()> input;
  // The fullscreen key: flips video.fullscreen in the settings and answers
  // the new value; then the settings are saved. Empty: the renderer keeps
  // its own flag and nothing is saved.
  std::function<bool()> toggle_fullscreen;
  std::function<void()> save_settings;
  // video.interpolation_lead in percent (0..100), read at every
  // interpolated flip; empty: 0.
  std::function<std::uint32_t()> interpolation_lead;
};
RendererQueries& renderer_queries();

// The current settings through the query, or the defaults.
RendererSettings renderer_settings();

// The input settings through the query, or the defaults.
InputSettings input_settings();

// video.interpolation_lead through the query as a fraction, 0..1.
double interpolation_lead();

// The window's size in pixels through the query, or SDL's (negative values
// and a failed query as 0).
void window_pixel_size(SDL_Window* window, int& width, int& height);

// The data folder through the query; empty without one or when it cannot be
// found.
std::filesystem::path renderer_data_directory();

// The window's flags through the query, or SDL's (0 without a window).
SDL_WindowFlags window_flags(SDL_Window* window);

// The refresh rate of the window's display through the query, or SDL's (0
// when unknown or without a window).
float display_refresh_rate(SDL_Window* window);

// The default place of texture packs, where imports put them: the folder
// "textures" in the data folder; empty without a data folder.
std::filesystem::path textures_root();

// The folder the texture pack would be read from now, and why: the switch
// FARROW_TEXTURE_PACK, the setting video.texture_pack_folder or the default
// folder under textures_root for the game's disc id.
TexturePackLocation texture_pack_location();

// Drops the installed queries (tests).
void reset_renderer_queries();

}  // namespace velmora::gpu
