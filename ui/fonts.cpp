// The interface font: the first usable file of FARROW_UI_FONT and the
// built-in list, with a CJK fallback merged in. Fonts are added without a
// fixed size; the style's base size (F) gives the drawing size.

#include <imgui.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <iostream>
#include <system_error>

#include "base/bounded_read.h"
#include "base/env.h"
#include "base/paths.h"
#include "ui/layer.h"

namespace velmora::ui {

namespace {

// The .otf, .ttf and .ttc files of a folder, sorted by path.
std::vector<std::filesystem::path> fonts_in(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> found;
  std::error_code error;
  // With the error_code overload, a folder that is missing or can't be read gives an empty list
  // instead of an exception.
  if (folder.empty() || !std::filesystem::is_directory(folder, error)) return found;
  // Stepping with increment(error) rather than ++ keeps a read failure part way from throwing: the
  // loop ends and the files found so far are still sorted and returned.
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    // The comparison is case-sensitive, so "A.ttf" is taken and "A.TTF" is left out.
    const std::string extension = it->path().extension().string();
    if (extension == ".otf" || extension == ".ttf" || extension == ".ttc") found.push_back(it->path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

// The program's and the data folder's fonts, sorted by path.
std::vector<std::filesystem::path> shipped_font_files() {
  std::vector<std::filesystem::path> files = font_files();
  const UiServices& services = ui_services();
  // The callback is optional and may throw. In both cases the list still holds what font_files()
  // gave.
  if (services.data_directory) {
    std::filesystem::path data;
    try {
      data = services.data_directory();
    } catch (const std::exception&) {
      data.clear();  // no data folder: only the program's fonts
    }
    if (!data.empty()) {
      for (std::filesystem::path& file : fonts_in(data / "fonts")) files.push_back(std::move(file));
    }
  }
  // Sorting the joined list orders by full path across both folders, so a font of the data folder
  // can come before one of the program's.
  std::sort(files.begin(), files.end());
  return files;
}

// Whether the file begins as a TrueType, OpenType or collection font does;
// Dear ImGui treats anything else as a programming error.
bool looks_like_font(const std::string& utf8_path) {
  // Only a regular file is opened: a FIFO would keep the menu waiting.
  const RegularFile file = open_regular_file(utf8_to_path(utf8_path));
  // A file shorter than four bytes fails the length comparison below, so the tag is compared only
  // when all of it was read.
  std::array<char, 4> tag{};
  if (!file || ::pread(file.fd, tag.data(), tag.size(), 0) != static_cast<ssize_t>(tag.size())) return false;
  const std::string_view head(tag.data(), 4);
  // The first tag contains zero bytes, so its length is given explicitly; built from the pointer
  // alone, the view would end at the first zero and be empty.
  return head == std::string_view("\0\1\0\0", 4) || head == "OTTO" || head == "true" || head == "ttcf";
}

}  // namespace

// The order is the priority: load_ui_fonts stops at the first path that exists, and paths of other
// platforms simply fail that test.
const std::vector<std::string>& interface_font_candidates() {
  static const std::vector<std::string> list = {
      "/System/Library/Fonts/SFNS.ttf",
      "/System/Library/Fonts/Helvetica.ttc",
      "/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf",
      "/usr/share/fonts/noto/NotoSans-Regular.ttf",
      "/usr/share/fonts/google-noto/NotoSans-Regular.ttf",
      "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
      "/usr/share/fonts/TTF/DejaVuSans.ttf",
      "/usr/share/fonts/dejavu/DejaVuSans.ttf",
      "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf",
      "C:/Windows/Fonts/segoeui.ttf",
      "C:/Windows/Fonts/arial.ttf",
  };
  return list;
}

// These are tried before the shipped fonts, and the paths are UTF-8, as regular_file_exists
// expects.
const std::vector<std::string>& cjk_font_candidates() {
  static const std::vector<std::string> list = {
      "/System/Library/Fonts/\xE3\x83\x92\xE3\x83\xA9\xE3\x82\xAE\xE3\x83\x8E\xE8\xA7\x92\xE3\x82\xB4\xE3\x82\xB7"
      "\xE3\x83\x83\xE3\x82\xAF W4.ttc",
      "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
      "/usr/share/fonts/noto-cjk/NotoSansCJK-Regular.ttc",
      "/usr/share/fonts/google-noto-cjk/NotoSansCJK-Regular.ttc",
      "/run/host/fonts/noto-cjk/NotoSansCJK-Regular.ttc",
      "/run/host/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
      "/run/host/fonts/google-noto-cjk/NotoSansCJK-Regular.ttc",
      "C:/Windows/Fonts/meiryo.ttc",
      "C:/Windows/Fonts/msgothic.ttc",
  };
  return list;
}

// The last resort for CJK glyphs, tried only after cjk_font_candidates() and the shipped fonts
// gave nothing usable.
const std::vector<std::string>& system_cjk_font_candidates() {
  static const std::vector<std::string> list = {
      "/System/Library/Fonts/Hiragino Sans GB.ttc",
      "/System/Library/Fonts/AquaKana.ttc",
      "/Library/Fonts/Arial Unicode.ttf",
      "/usr/share/fonts/truetype/fonts-japanese-gothic.ttf",
  };
  return list;
}

// Symbolic links are followed; a folder, an empty path or a failed lookup all count as false,
// without an exception.
bool regular_file_exists(const std::string& utf8_path) {
  std::error_code error;
  return !utf8_path.empty() && std::filesystem::is_regular_file(utf8_to_path(utf8_path), error);
}

bool load_ui_fonts(ImFontAtlas& atlas) {
  return load_ui_fonts(atlas, interface_font_candidates(), cjk_font_candidates(), system_cjk_font_candidates());
}

// The result tells only whether an interface font was loaded: a missing CJK fallback still returns
// true, and false means that Dear ImGui's default font is in the atlas instead.
bool load_ui_fonts(ImFontAtlas& atlas, const std::vector<std::string>& interface_list,
                   const std::vector<std::string>& cjk_list, const std::vector<std::string>& later_cjk_list) {
  std::string chosen;
  // A named file that doesn't exist is reported, and the search goes on with the built-in list.
  if (const char* named = env_value("UI_FONT"); named != nullptr) {
    if (regular_file_exists(named)) {
      chosen = named;
    } else {
      std::cout << "[ui] " << env_name("UI_FONT") << ' ' << named << " not found\n";
    }
  }
  if (chosen.empty()) {
    for (const std::string& candidate : interface_list) {
      if (regular_file_exists(candidate)) {
        chosen = candidate;
        break;
      }
    }
  }
  // Stays null when no file was chosen, when the tag check fails or when the atlas can't load the
  // file; all three end in the default font below.
  ImFont* font = nullptr;
  if (!chosen.empty() && looks_like_font(chosen)) {
    ImFontConfig config;
    font = atlas.AddFontFromFileTTF(chosen.c_str(), 0.0f, &config);
  }
  if (font == nullptr) {
    atlas.AddFontDefault();
    std::cout << "[ui] no system font found; using Dear ImGui's own\n";
    return false;
  }
  // The order of the joined list decides: the preferred system fonts, then the shipped files, then
  // the late system fonts.
  std::vector<std::string> fallbacks = cjk_list;
  for (const std::filesystem::path& file : shipped_font_files()) fallbacks.push_back(path_to_utf8(file));
  fallbacks.insert(fallbacks.end(), later_cjk_list.begin(), later_cjk_list.end());
  for (const std::string& candidate : fallbacks) {
    if (!regular_file_exists(candidate) || !looks_like_font(candidate)) continue;
    ImFontConfig config;
    // Merge mode adds the glyphs to the font added before it, so the interface font must already
    // be in the atlas. One fallback is enough, hence the break.
    config.MergeMode = true;
    atlas.AddFontFromFileTTF(candidate.c_str(), 0.0f, &config);
    break;
  }
  return true;
}

}  // namespace velmora::ui
