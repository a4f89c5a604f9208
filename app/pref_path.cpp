#include "app/pref_path.h"

#include <SDL3/SDL.h>

#include <string>

#include "base/error.h"

namespace velmora {

std::filesystem::path user_preference_path(const char* org, const char* app) {
  char* path = SDL_GetPrefPath(org, app);
  if (path == nullptr) {
    throw tandril::Error(std::string("Cannot determine the user data directory: ") + SDL_GetError());
  }
  std::string text(path);
  SDL_free(path);
  std::u8string utf8(text.begin(), text.end());
  return std::filesystem::path(utf8);
}

}  // namespace velmora
