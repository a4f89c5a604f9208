#include "app/settings_ini.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "app/folders.h"
#include "base/error.h"
#include "core/game_profile.h"

namespace velmora {
namespace {

constexpr std::string_view kWhitespace = " \t\r\n";

// Writes all bytes to the descriptor, retrying after interruptions.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Creates or truncates the file, writes the text and flushes it to disk.
bool write_file_durably(const std::filesystem::path& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = write_all(fd, text) && ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  return ok;
}

}  // namespace

std::string_view trim_whitespace(std::string_view text) {
  std::size_t first = text.find_first_not_of(kWhitespace);
  if (first == std::string_view::npos) return {};
  std::size_t last = text.find_last_not_of(kWhitespace);
  return text.substr(first, last - first + 1);
}

IniValues read_settings_ini(const std::filesystem::path& folder) {
  IniValues values;
  std::ifstream in(folder / "settings.ini");
  if (!in) return values;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view text = trim_whitespace(line);
    if (text.empty() || text.front() == '#') continue;
    std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view key = trim_whitespace(text.substr(0, equals));
    if (key.empty()) continue;
    values[std::string(key)] = std::string(trim_whitespace(text.substr(equals + 1)));
  }
  return values;
}

void write_settings_ini(const std::filesystem::path& folder, const IniValues& values) {
  std::filesystem::create_directories(folder);
  const std::filesystem::path target = folder / "settings.ini";
  const std::filesystem::path part = folder / "settings.ini.part";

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
  if (!write_file_durably(part, text)) throw tandril::Error("Cannot write " + path_to_utf8(part));

  std::filesystem::rename(part, target);
  // Make the rename itself durable; a folder that cannot be synced changes
  // nothing about the result.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

void write_disc_image_setting(const std::filesystem::path& folder, const std::filesystem::path& image) {
  IniValues values = read_settings_ini(folder);
  values["disc_image"] = path_to_utf8(image);
  write_settings_ini(folder, values);
}

}  // namespace velmora
