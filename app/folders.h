#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/paths.h"

namespace velmora {

// The user data folder, computed afresh at each call: FARROW_DATA_DIR when set
// and not empty, else a "portable" folder beside the program, else the user
// preference path (created). Throws tandril::Error when none can be found.
std::filesystem::path data_directory();

// The path in the environment variable of exactly this name (no prefix);
// empty when the variable is unset or empty.
std::filesystem::path path_from_env(const char* name);

// <APPDATA>/a/b; empty when APPDATA is unset or empty.
std::filesystem::path appdata_subfolder(const std::string& a, const std::string& b);

// What setup left in a data folder.
struct Installation {
  bool found = false;
  std::filesystem::path executable;  // <data folder>/EBOOT.ELF
  std::filesystem::path disc_image;
  bool copied_by_setup = false;  // the image is setup's copy inside the data folder
};

// Recognises an installation in the data folder; does not test whether the
// disc image exists.
Installation find_installation(const std::filesystem::path& data_folder);

// The disc_image setting of the folder's settings.ini when present and not
// empty, else "disc.iso".
std::filesystem::path installed_disc_image(const std::filesystem::path& data_folder);

// True when path names a regular file (a link to one included); false on
// any error.
bool is_file(const std::filesystem::path& path);

}  // namespace velmora
