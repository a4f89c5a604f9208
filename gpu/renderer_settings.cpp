/*
 * Answers the renderer's questions about settings, window, display and folders through one shared
 * set of replaceable callbacks. An accessor looks into that set anew at each call, takes the
 * installed callback's answer and otherwise falls back to a built-in default or to SDL. The
 * texture pack lookup builds on the data folder and settings accessors, while the aspect and title
 * helpers read the game profile instead.
 */
#include "gpu/renderer_settings.h"

#include <SDL3/SDL.h>

#include <algorithm>
#include <exception>

#include "core/game_profile.h"
#include "gpu/renderer_profile.h"

namespace velmora::gpu {

// Built on the first call, so callbacks can be installed even during static initialisation. The
// reference is to the live object: an assignment through it shows in the next accessor call.
RendererQueries& renderer_queries() {
  static RendererQueries queries;
  return queries;
}

RendererSettings renderer_settings() {
  const RendererQueries& q = renderer_queries();
  return q.settings ? q.settings() : RendererSettings{};
}

InputSettings input_settings() {
  const RendererQueries& q = renderer_queries();
  return q.input ? q.input() : InputSettings{};
}

double interpolation_lead() {
  const RendererQueries& q = renderer_queries();
  // Capped before the division: 35 gives 0.35 and 250 gives 1.0.
  return q.interpolation_lead ? std::min<std::uint32_t>(q.interpolation_lead(), 100) / 100.0 : 0.0;
}

void window_pixel_size(SDL_Window* window, int& width, int& height) {
  // Zeroed first, so a callback that writes nothing reports 0 x 0.
  width = 0;
  height = 0;
  const RendererQueries& q = renderer_queries();
  if (q.window_pixel_size) {
    q.window_pixel_size(window, width, height);
  } else if (window == nullptr || !SDL_GetWindowSizeInPixels(window, &width, &height)) {
    width = height = 0;
  }
  if (width < 0) width = 0;
  if (height < 0) height = 0;
}

std::filesystem::path renderer_data_directory() {
  const RendererQueries& q = renderer_queries();
  if (!q.data_directory) return {};
  try {
    return q.data_directory();
  } catch (const std::exception&) {
    return {};  // no data folder: nothing is kept across runs
  }
}

SDL_WindowFlags window_flags(SDL_Window* window) {
  const RendererQueries& q = renderer_queries();
  if (q.window_flags) return q.window_flags(window);
  return window != nullptr ? SDL_GetWindowFlags(window) : 0;
}

float display_refresh_rate(SDL_Window* window) {
  const RendererQueries& q = renderer_queries();
  if (q.display_refresh_rate) return q.display_refresh_rate(window);
  if (window == nullptr) return 0.0f;
  const SDL_DisplayID display = SDL_GetDisplayForWindow(window);
  if (display == 0) return 0.0f;
  const SDL_DisplayMode* mode = SDL_GetCurrentDisplayMode(display);
  return mode != nullptr && mode->refresh_rate > 0.0f ? mode->refresh_rate : 0.0f;
}

std::filesystem::path textures_root() {
  const std::filesystem::path data = renderer_data_directory();
  // An empty path joined with "textures" would become a folder relative to the working directory,
  // hence the test.
  return data.empty() ? std::filesystem::path() : data / "textures";
}

TexturePackLocation texture_pack_location() {
  return resolve_texture_pack_folder(textures_root(), game_profile().disc_id, renderer_settings().texture_pack_folder);
}

void reset_renderer_queries() { renderer_queries() = RendererQueries{}; }

bool fill_aspect_available() {
  const GameProfile& profile = game_profile();
  return profile.wide_screen_hook != nullptr || profile.wide_screen_fill != 0;
}

std::int32_t effective_aspect(std::int32_t mode) {
  if (mode == kAspectFill && !fill_aspect_available()) return kAspectOriginal;
  return mode;
}

std::string profile_window_title() { return game_profile().product_id; }

}  // namespace velmora::gpu
