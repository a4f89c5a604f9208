/*
 * Finds where the user's data lives and what an earlier setup left there. data_directory picks the
 * folder from its candidates in order; find_installation takes such a folder, looks for the
 * executable, and asks installed_disc_image where the settings place the image. No result is
 * cached here, so a later call sees changed files and settings.
 */
#include "app/folders.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "app/pref_path.h"
#include "app/settings_ini.h"
#include "base/env.h"
#include "base/note_once.h"
#include "core/game_profile.h"

namespace velmora {

std::filesystem::path data_directory() {
  const char* from_env = env_value("DATA_DIR");
  if (from_env != nullptr && from_env[0] != '\0') return utf8_to_path(from_env);

  std::filesystem::path folder = program_directory();
  if (!folder.empty()) {
    std::error_code error;
    std::filesystem::path portable = folder / "portable";
    // Errors while looking count as no such folder, and the search goes on to the preference path.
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
  IniValues values;
  try {
    values = read_settings_ini(data_folder);
  } catch (const SettingsFileRefused& refused) {
    // values is still empty here, so the look-up below finds nothing and the default name is
    // returned.
    tandril::note_once("settings-disc-image", std::string("[settings] warning: cannot read settings.ini: ") +
                                                  refused.what() + "; the disc image is looked for as disc.iso");
  }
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
  // A relative path is taken as inside the data folder: with /data, disc.iso becomes
  // /data/disc.iso and counts as setup's copy, while /iso/game.iso stays as it is and does not.
  result.copied_by_setup = !image.is_absolute();
  result.disc_image = image.is_absolute() ? image : data_folder / image;
  return result;
}

bool is_file(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

}  // namespace velmora
