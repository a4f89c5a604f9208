#pragma once

// File-system paths every layer shares: the only conversions between UTF-8
// text and paths, and the program's own folder with the folders that ship
// beside it.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// The only conversions between UTF-8 text and file-system paths, for every
// path that comes from settings or switches or goes to messages and the UI.
std::filesystem::path utf8_to_path(const std::string& text);
std::string path_to_utf8(const std::filesystem::path& path);

// A name found on the disk as a message shows it on the console, in the log
// or in a window: each control character (C0, DEL and C1, whose escape
// sequences a terminal acts on) and each byte that is not UTF-8 becomes '?'.
std::string shown_text(std::string_view text);
std::string shown_path(const std::filesystem::path& path);

// The running program file and the folders that ship beside it. Each is empty
// when the program's own path cannot be found.
std::filesystem::path program_path();
std::filesystem::path program_directory();
std::filesystem::path overlays_directory();
std::filesystem::path patches_directory();
// The .otf, .ttf and .ttc files of <program folder>/fonts (extension compared
// exactly), sorted by path.
std::vector<std::filesystem::path> font_files();

}  // namespace velmora
