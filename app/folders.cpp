#include "app/folders.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "app/pref_path.h"
#include "app/settings_ini.h"
#include "base/env.h"
#include "core/game_profile.h"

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

std::filesystem::path data_directory() {
  const char* from_env = env_value("DATA_DIR");
  if (from_env != nullptr && from_env[0] != '\0') return utf8_to_path(from_env);

  std::filesystem::path folder = program_directory();
  if (!folder.empty()) {
    std::error_code error;
    std::filesystem::path portable = folder / "portable";
    if (std::filesystem::is_directory(portable, error)) return portable;
  }

  const GameProfile& profile = game_profile();
  return user_preference_path(profile.pref_org, profile.pref_app);
}

std::filesystem::path path_from_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] == '\0') return {};
  return utf8_to_path(value);
}

std::filesystem::path appdata_subfolder(const std::string& a, const std::string& b) {
  std::filesystem::path base = path_from_env("APPDATA");
  if (base.empty()) return {};
  return base / utf8_to_path(a) / utf8_to_path(b);
}

std::filesystem::path installed_disc_image(const std::filesystem::path& data_folder) {
  IniValues values = read_settings_ini(data_folder);
  auto it = values.find("disc_image");
  if (it != values.end() && !it->second.empty()) return utf8_to_path(it->second);
  return "disc.iso";
}

Installation find_installation(const std::filesystem::path& data_folder) {
  Installation result;
  std::filesystem::path executable = data_folder / "EBOOT.ELF";
  std::error_code error;
  if (!std::filesystem::is_regular_file(executable, error)) return result;
  std::filesystem::path image = installed_disc_image(data_folder);
  result.found = true;
  result.executable = executable;
  result.copied_by_setup = !image.is_absolute();
  result.disc_image = image.is_absolute() ? image : data_folder / image;
  return result;
}

}  // namespace velmora
