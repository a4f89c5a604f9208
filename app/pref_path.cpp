#include "app/pref_path.h"

#include <SDL3/SDL.h>

#include <mutex>
#include <string>

#include "base/error.h"
#include "base/part_file.h"

namespace velmora {

std::filesystem::path user_preference_path(const char* org, const char* app) {
  char* path = SDL_GetPrefPath(org, app);
  if (path == nullptr) {
    throw tandril::Error(std::string("Cannot determine the user data directory: ") + SDL_GetError());
  }
  std::string text(path);
  SDL_free(path);
  std::u8string utf8(text.begin(), text.end());
  const std::filesystem::path folder = std::filesystem::path(utf8).lexically_normal();
  // SDL makes the folder and those above it that are missing (the
  // organisation's, the data home and its parents) without syncing them into
  // their parents: once a run, each folder on the way is synced, so that a
  // power cut after the first setup cannot lose the folder that holds it.
  static std::once_flag synced;
  std::call_once(synced, [&] {
    std::filesystem::path at = folder.has_filename() ? folder : folder.parent_path();
    while (at.has_relative_path()) {
      at = at.parent_path();
      (void)flush_folder(at);
    }
  });
  return std::filesystem::path(utf8);
}

}  // namespace velmora
