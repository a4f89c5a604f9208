/*
 * Converts between UTF-8 strings and paths, masks text for display, and locates folders relative
 * to the running executable. The folder lookups all start from program_path, and its empty result
 * is passed on by each of them, so a failed lookup never turns into a path relative to the working
 * directory. Nothing is cached: each call reads the link again.
 */
#include "base/paths.h"

#include <algorithm>
#include <system_error>

namespace velmora {

std::filesystem::path utf8_to_path(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string path_to_utf8(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// Walks the bytes once, copying a whole sequence or writing '?' and moving on.
std::string shown_text(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) {
      shown.push_back(lead < 0x20 || lead == 0x7F ? '?' : static_cast<char>(lead));
      ++at;
      continue;
    }
    // A sequence of 2 to 4 bytes: its lead byte, then continuation bytes.
    const std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                               : lead >= 0xE0 && lead <= 0xEF ? 3
                               : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                              : 0;
    // The length test comes first, so a sequence cut off by the end of the text is never read past
    // it.
    bool whole = length != 0 && at + length <= text.size();
    for (std::size_t i = 1; whole && i < length; ++i) {
      whole = (static_cast<unsigned char>(text[at + i]) & 0xC0) == 0x80;
    }
    // U+0080 to U+009F (C1, "\xC2\x80" to "\xC2\x9F") are controls too.
    const bool control = whole && lead == 0xC2 && static_cast<unsigned char>(text[at + 1]) <= 0x9F;
    // A broken sequence skips only its lead byte, so "\xE2" followed by "A" gives "?A" and the
    // letter survives. A C1 control is skipped whole: "\xC2\x9B" gives one '?'.
    if (!whole || control) {
      shown.push_back('?');
      at += control ? 2 : 1;
      continue;
    }
    shown.append(text.substr(at, length));
    at += length;
  }
  return shown;
}

std::string shown_path(const std::filesystem::path& path) { return shown_text(path_to_utf8(path)); }

std::filesystem::path program_path() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  return path;
}

std::filesystem::path program_directory() {
  std::filesystem::path path = program_path();
  if (path.empty()) return {};
  return path.parent_path();
}

std::filesystem::path overlays_directory() {
  std::filesystem::path folder = program_directory();
  if (folder.empty()) return {};
  return folder / "overlays";
}

std::filesystem::path patches_directory() {
  std::filesystem::path folder = program_directory();
  if (folder.empty()) return {};
  return folder / "patches";
}

std::vector<std::filesystem::path> font_files() {
  std::vector<std::filesystem::path> files;
  std::filesystem::path folder = program_directory();
  if (folder.empty()) return files;
  std::error_code error;
  std::filesystem::directory_iterator it(folder / "fonts", error);
  // A fonts folder that cannot be opened, a missing one included, counts as having no fonts.
  if (error) return files;
  for (std::filesystem::directory_iterator end; it != end; it.increment(error)) {
    if (error) break;
    std::filesystem::path extension = it->path().extension();
    if (extension == ".otf" || extension == ".ttf" || extension == ".ttc") files.push_back(it->path());
  }
  // A failed increment makes the iterator equal to end, so the loop can stop without reaching its
  // own check. Testing again here keeps a partial list from passing as complete.
  if (error) {
    throw std::filesystem::filesystem_error("directory_iterator::operator++", folder / "fonts", error);
  }
  // Directory order is unspecified; sorting makes the result repeatable.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace velmora
