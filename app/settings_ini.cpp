/*
 * Turns settings.ini text into a sorted map of keys and values, and writes such a map back as a
 * whole new file. The reader trims and splits lines, and the writer first refuses values which
 * that trimming and splitting would alter, so a stored value reads back unchanged. Replacing the
 * file means writing a part file in the same folder, renaming it over the target and then flushing
 * the folder. Changing one key is a read, an edit of the map and a full write, so comments and
 * skipped lines of the old file are not carried over.
 */
#include "app/settings_ini.h"

#include "app/folders.h"
#include "base/bounded_read.h"
#include "base/error.h"
#include "base/part_file.h"
#include "core/game_profile.h"

namespace velmora {
namespace {

constexpr std::string_view kWhitespace = " \t\r\n";

}  // namespace

// The result is a view into the caller's text, so it is valid only as long as that text is.
std::string_view trim_whitespace(std::string_view text) {
  std::size_t first = text.find_first_not_of(kWhitespace);
  if (first == std::string_view::npos) return {};
  std::size_t last = text.find_last_not_of(kWhitespace);
  return text.substr(first, last - first + 1);
}

std::string settings_value_problem(std::string_view value) {
  if (value.find_first_of("\r\n") != std::string_view::npos) return "contains a line break";
  if (value.find('\0') != std::string_view::npos) return "contains a NUL byte";
  // The empty check comes first because front() and back() need at least one character; an empty
  // value is storable.
  if (!value.empty() && (kWhitespace.find(value.front()) != std::string_view::npos ||
                         kWhitespace.find(value.back()) != std::string_view::npos)) {
    return "begins or ends with a blank";
  }
  return {};
}

IniValues read_settings_ini(const std::filesystem::path& folder) { return read_settings_file(folder / "settings.ini"); }

IniValues read_settings_file(const std::filesystem::path& path) {
  IniValues values;
  const FileBytes file = read_regular_file(path, kTextFileLimit);
  // Only a missing file counts as empty. Every other refusal throws, which stops
  // write_disc_image_setting before it could replace the file with a single key.
  if (file.refusal == FileRefusal::missing) return values;
  if (!file) throw SettingsFileRefused(file.problem);
  std::string_view rest = file.bytes;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // A last line without a line feed needs its own case: npos + 1 wraps to 0, so substr would
    // return the same text again and the loop would not end.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    std::string_view text = trim_whitespace(line);
    if (text.empty() || text.front() == '#') continue;
    // Splits at the first equals sign, so the value may hold more of them: "a = b=c" gives key "a"
    // and value "b=c".
    std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view key = trim_whitespace(text.substr(0, equals));
    if (key.empty()) continue;
    values[std::string(key)] = std::string(trim_whitespace(text.substr(equals + 1)));
  }
  return values;
}

void write_settings_ini_part(const std::filesystem::path& folder, const IniValues& values,
                             const std::filesystem::path& part) {
  for (const auto& [key, value] : values) {
    const std::string problem = settings_value_problem(value);
    if (!problem.empty()) throw tandril::Error("Cannot store " + key + " in settings.ini: its value " + problem + ".");
  }
  if (const std::error_code error = make_folders(folder)) {
    throw std::filesystem::filesystem_error("create_directories", folder, error);
  }

  std::string text = "# Written by ";
  text += game_profile().product_id;
  text += ": the installer and the in-game menu (Esc, or L3+R3 on a gamepad).\n";
  text += "# disc_image: the disc image to play from; a relative path is inside this directory.\n";
  for (const auto& [key, value] : values) {
    text += key;
    text += '=';
    text += value;
    text += '\n';
  }
  if (const std::error_code error = write_part_file(part, text)) {
    throw tandril::Error("Cannot write " + path_to_utf8(part) + ": " + error.message());
  }
}

void write_settings_ini(const std::filesystem::path& folder, const IniValues& values) {
  const std::filesystem::path target = folder / "settings.ini";
  const std::filesystem::path part = folder / "settings.ini.part";
  write_settings_ini_part(folder, values, part);
  // If the rename fails the part file is removed, with its own error discarded so that the
  // exception reports the rename's.
  if (const std::error_code error = rename_file(part, target)) {
    std::error_code ignored;
    std::filesystem::remove(part, ignored);
    throw std::filesystem::filesystem_error("rename", part, target, error);
  }
  flush_folder(folder);
}

void write_disc_image_setting(const std::filesystem::path& folder, const std::filesystem::path& image) {
  IniValues values = read_settings_ini(folder);
  values["disc_image"] = path_to_utf8(image);
  write_settings_ini(folder, values);
}

}  // namespace velmora
