#include "app/pref_path.h"

#include <string>

#include "core/error.h"

#if __has_include(<SDL3/SDL.h>)
#include <SDL3/SDL.h>
#define FARROW_HAVE_SDL_PREF_PATH 1
#else
#include <cstdlib>
#include <system_error>
#endif

namespace velmora {

#if FARROW_HAVE_SDL_PREF_PATH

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

#else

// Without SDL: the same per-user folder SDL uses on this platform,
// $XDG_DATA_HOME/<org>/<app>, else ~/.local/share/<org>/<app>.
std::filesystem::path user_preference_path(const char* org, const char* app) {
  std::filesystem::path base;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  if (xdg != nullptr && xdg[0] != '\0') {
    base = xdg;
  } else if (home != nullptr && home[0] != '\0') {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    throw tandril::Error("Cannot determine the user data directory: neither XDG_DATA_HOME nor HOME is set.");
  }
  std::filesystem::path folder = base / org / app;
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    throw tandril::Error("Cannot determine the user data directory: " + error.message() + ".");
  }
  return folder;
}

#endif

}  // namespace velmora
