// Showing a folder in the system's file manager.
//
// SDL's URL opener hands a "file://" URL to the desktop's opener (xdg-open
// on Linux), so the folder goes as an absolute path with every byte outside
// the unreserved characters and '/' percent-encoded.

#include <SDL3/SDL.h>

#include <filesystem>
#include <iostream>
#include <system_error>

#include "base/part_file.h"
#include "base/paths.h"
#include "ui/menu_state.h"

namespace velmora::ui {

namespace {

// Long enough to read a path and find it by hand.
constexpr double kFolderNoticeSeconds = 10.0;

}  // namespace

std::string file_url(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(folder, error);
  if (error) absolute = folder;
  const std::string text = path_to_utf8(absolute.lexically_normal());
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                       byte == '-' || byte == '.' || byte == '_' || byte == '~' || byte == '/';
    if (plain) {
      url += c;
    } else {
      url += '%';
      url += kHex[byte >> 4];
      url += kHex[byte & 0x0F];
    }
  }
  return url;
}

bool open_folder(const std::filesystem::path& folder) {
  (void)make_folders(folder);
  if (SDL_OpenURL(file_url(folder).c_str())) return true;
  std::cout << "[menu] cannot open " << path_to_utf8(folder) << ": " << SDL_GetError() << '\n' << std::flush;
  // Without a file manager the player still learns where the folder is.
  show_notice("No file manager could be opened. The folder is " + path_to_utf8(folder) + ".", kFolderNoticeSeconds);
  return false;
}

}  // namespace velmora::ui
