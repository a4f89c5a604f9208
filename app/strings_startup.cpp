// Start-up loading of the translation strings into the process-wide store.
// Kept out of strings_store.cpp: it needs the switches and folders of the
// application shell, which the strings check program does not link.

#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "app/folders.h"
#include "app/strings_store.h"
#include "base/env.h"
#include "base/error.h"

namespace velmora {
namespace {

// A language code names a file inside each strings folder; a code holding a
// path separator would reach outside it and is never looked up.
bool is_file_name(const std::string& language) { return language.find_first_of("/\\") == std::string::npos; }

}  // namespace

void load_translation_strings() {
  StringsStore& store = strings_store();
  store.clear();

  std::vector<std::string> languages;
  const char* lang = env_value("LANG");
  if (lang != nullptr && lang[0] != '\0') languages = parse_language_list(lang);
  if (languages.empty()) languages = {"en", "ja"};
  store.set_languages(std::move(languages));

  std::vector<std::filesystem::path> folders;
  const char* strings_dir = env_value("STRINGS_DIR");
  if (strings_dir != nullptr && strings_dir[0] != '\0') folders.push_back(utf8_to_path(strings_dir));
  // A run from a game directory needs no data folder: when there is none
  // (no HOME, for example), its strings folder is simply not there.
  try {
    folders.push_back(data_directory() / "strings");
  } catch (const tandril::Error&) {
  }
  if (std::filesystem::path program = program_directory(); !program.empty()) folders.push_back(program / "strings");

  for (const std::filesystem::path& folder : folders) {
    const std::filesystem::path aliases = folder / "aliases.json";
    if (is_file(aliases)) store.load_aliases_file(aliases);
  }

  std::vector<std::pair<std::string, std::size_t>> loaded;
  for (const std::string& language : store.languages) {
    if (!is_file_name(language)) continue;
    for (const std::filesystem::path& folder : folders) {
      const std::filesystem::path file = folder / utf8_to_path(language + ".json");
      if (!is_file(file)) continue;
      loaded.emplace_back(language, store.load_file(language, file));
      break;
    }
  }
  if (loaded.empty()) return;

  std::string line = "[strings] loaded ";
  for (std::size_t i = 0; i < loaded.size(); ++i) {
    if (i != 0) line += ", ";
    line += loaded[i].first + " (" + std::to_string(loaded[i].second) + ")";
  }
  line += "; fallback: ";
  for (std::size_t i = 0; i < store.languages.size(); ++i) {
    if (i != 0) line += " -> ";
    line += store.languages[i];
  }
  if (!store.readable_to_archive.empty()) line += "; aliases: " + std::to_string(store.readable_to_archive.size());
  std::cout << line << std::endl;
}

}  // namespace velmora
