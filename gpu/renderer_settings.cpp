#include "gpu/renderer_settings.h"

#include <SDL3/SDL.h>

#include <exception>

#include "core/game_profile.h"
#include "gpu/renderer_profile.h"

namespace velmora::gpu {

RendererQueries& renderer_queries() {
  static RendererQueries queries;
  return queries;
}

RendererSettings renderer_settings() {
  const RendererQueries& q = renderer_queries();
  return q.settings ? q.settings() : RendererSettings{};
}

void window_pixel_size(SDL_Window* window, int& width, int& height) {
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
