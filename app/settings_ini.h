#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora {

// settings.ini held in memory: key to value, keys ordered byte-wise.
using IniValues = std::map<std::string, std::string>;

// The text without leading and trailing blanks, tabs, carriage returns and
// line feeds.
std::string_view trim_whitespace(std::string_view text);

// settings.ini is there but is not a file the program reads: not a regular
// file (a FIFO, a device, a folder), larger than any settings file is
// (kTextFileLimit), or refused by the host. The text names the file and what
// is wrong with it.
struct SettingsFileRefused : tandril::Error {
  using tandril::Error::Error;
};

// Reads <folder>/settings.ini; empty when there is no such file. Comment
// lines, lines without "=" and lines with an empty key are skipped; a later
// line replaces an earlier one with the same key. Throws SettingsFileRefused
// when something is there that cannot be read: the callers then leave it as
// it is rather than write over it.
IniValues read_settings_ini(const std::filesystem::path& folder);
// The same for a file of that format under any name (a settings.ini.part
// that setup is about to put in place).
IniValues read_settings_file(const std::filesystem::path& file);

// Why a value cannot be stored in settings.ini, or empty text when it can.
// The file has one key per line and trims both ends of every value on
// reading, so a value holding a carriage return, a line feed or a NUL byte,
// or beginning or ending with a blank or a tab, would come back as something
// else (or inject further keys). The reason reads "contains a line break",
// "contains a NUL byte" or "begins or ends with a blank".
std::string settings_value_problem(std::string_view value);

// Replaces <folder>/settings.ini with the two header lines and the values in
// key order. The file is written as settings.ini.part (created afresh, see
// base/part_file.h), flushed to disk and renamed over the old one, so a failure
// never leaves a half-written file. Throws tandril::Error
// "Cannot store <key> in settings.ini: its value <reason>." before writing
// anything when a value cannot be stored, tandril::Error
// "Cannot write <path of settings.ini.part>: <system reason>" when the part
// file cannot be written, and std::filesystem::filesystem_error when the
// folder cannot be created or the rename fails.
void write_settings_ini(const std::filesystem::path& folder, const IniValues& values);

// The text write_settings_ini writes, written (with its checks) to part only,
// for a caller that puts settings.ini in place together with other files.
void write_settings_ini_part(const std::filesystem::path& folder, const IniValues& values,
                             const std::filesystem::path& part);

// Sets disc_image in <folder>/settings.ini to the path as UTF-8, keeping every
// other key.
void write_disc_image_setting(const std::filesystem::path& folder, const std::filesystem::path& image);

}  // namespace velmora
