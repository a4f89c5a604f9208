#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace velmora {

// settings.ini held in memory: key to value, keys ordered byte-wise.
using IniValues = std::map<std::string, std::string>;

// The text without leading and trailing blanks, tabs, carriage returns and
// line feeds.
std::string_view trim_whitespace(std::string_view text);

// Reads <folder>/settings.ini; empty when the file is missing or unreadable.
// Comment lines, lines without "=" and lines with an empty key are skipped; a
// later line replaces an earlier one with the same key.
IniValues read_settings_ini(const std::filesystem::path& folder);

// Replaces <folder>/settings.ini with the two header lines and the values in
// key order. The file is written as settings.ini.part, flushed to disk and
// renamed over the old one, so a failure never leaves a half-written file.
// Throws tandril::Error "Cannot write <path of settings.ini.part>" when the
// part file cannot be written, and std::filesystem::filesystem_error when the
// folder cannot be created or the rename fails.
void write_settings_ini(const std::filesystem::path& folder, const IniValues& values);

// Sets disc_image in <folder>/settings.ini to the path as UTF-8, keeping every
// other key.
void write_disc_image_setting(const std::filesystem::path& folder, const std::filesystem::path& image);

}  // namespace velmora
