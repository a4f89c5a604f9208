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
  if (error) return files;
  for (std::filesystem::directory_iterator end; it != end; it.increment(error)) {
    if (error) break;
    std::filesystem::path extension = it->path().extension();
    if (extension == ".otf" || extension == ".ttf" || extension == ".ttc") files.push_back(it->path());
  }
  if (error) {
    throw std::filesystem::filesystem_error("directory_iterator::operator++", folder / "fonts", error);
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace velmora
