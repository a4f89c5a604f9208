/*
 * Turns textures.ini text into a pack's options and maps, and converts texture keys to and from
 * their text form. The parser walks the trimmed lines once, remembers the current section and
 * hands each "key = value" line to that section's branch, which writes straight into the pack.
 * Entries read before a failure therefore stay in it, and a second text read into the same pack
 * adds to or overwrites what is there. A bad entry is skipped, with or without a message; an
 * unsupported or undeclared hash fails the whole text. The [games] keys are collected by a
 * separate pass that needs no pack.
 */
#include "texpack/textures_ini.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>

#include "base/bounded_read.h"

namespace velmora {

namespace {

bool is_ini_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A non-empty text that strtoul reads whole in the base, kept in 32 bits.
bool parse_unsigned(std::string_view text, int base, std::uint32_t& value) {
  // The value is written on success alone, so an option whose number does not parse keeps what it
  // had.
  if (text.empty()) return false;
  const std::string copy(text);
  char* end = nullptr;
  errno = 0;
  const unsigned long read = std::strtoul(copy.c_str(), &end, base);
  if (end == copy.c_str() || *end != '\0') return false;
  value = static_cast<std::uint32_t>(read);
  return true;
}

// Splits at every ",", trimming each part; a trailing "," adds no empty part
// and an empty text gives none.
std::vector<std::string_view> split_list(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // "a,,b," gives "a", "" and "b". The parts are views into the text and live no longer than it
  // does.
  while (start < text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::size_t end = comma == std::string_view::npos ? text.size() : comma;
    parts.push_back(trim_ini_space(text.substr(start, end - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return parts;
}

// Every line of the text, with its number, trimmed.
template <typename Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  std::size_t start = 0;
  int number = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    ++number;
    // The callback returns false to end the walk early. Numbers start at 1 and count blank lines
    // too, so messages match what an editor shows.
    if (!fn(number, trim_ini_space(text.substr(start, end - start)))) return;
    start = end + 1;
  }
}

// The whole file, when it is a regular file of a size a textures.ini can
// have; otherwise why not ("cannot read <path>" for a missing file).
bool read_whole_file(const std::filesystem::path& path, std::string& text, std::string& error) {
  FileBytes file = read_regular_file(path, kTextFileLimit);
  if (!file) {
    error = file.refusal == FileRefusal::missing ? "cannot read " + path.string()
                                                 : "cannot read " + path.filename().string() + ": " + file.problem;
    return false;
  }
  text = std::move(file.bytes);
  return true;
}

}  // namespace

std::string texture_key_text(const TextureKey& key) {
  // 16 digits of upper, 8 of hash and the terminating zero. The zero padding matters:
  // parse_texture_key gives the first 16 digits to upper, so a shorter form would read back as
  // another key.
  char text[25];
  std::snprintf(text, sizeof text, "%016" PRIx64 "%08" PRIx32, key.upper, key.hash);
  return text;
}

std::string_view trim_ini_space(std::string_view text) {
  while (!text.empty() && is_ini_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ini_space(text.back())) text.remove_suffix(1);
  return text;
}

bool parse_ini_bool(std::string_view text) {
  // Any other text, the empty one included, means false.
  const std::string lower = lower_ascii(text);
  return lower == "true" || lower == "1" || lower == "yes" || lower == "on";
}

bool parse_texture_key(std::string_view text, TextureKey& key, int& level) {
  key = TextureKey{};
  level = 0;
  std::size_t i = 0;
  // Digits fill upper first and nothing is padded: "1234" gives upper 0x1234 and hash 0, not a
  // hash of 0x1234.
  for (int n = 0; n < 16 && i < text.size() && hex_digit(text[i]) >= 0; ++n, ++i) {
    key.upper = (key.upper << 4) | static_cast<std::uint64_t>(hex_digit(text[i]));
  }
  if (i == 0) return false;
  for (int n = 0; n < 8 && i < text.size() && hex_digit(text[i]) >= 0; ++n, ++i) {
    key.hash = (key.hash << 4) | static_cast<std::uint32_t>(hex_digit(text[i]));
  }
  // Text after the digits that does not begin with "_" is ignored and leaves the level 0, so an
  // ending such as ".png" does no harm.
  if (i < text.size() && text[i] == '_') level = std::atoi(std::string(text.substr(i + 1)).c_str());
  return true;
}

bool pack_relative_path_is_inside(std::string_view path) {
  // Refuses two dots anywhere, so a file name such as "a..b.png" is turned away as well.
  if (path.size() >= 2 && path.find("..") != std::string_view::npos) return false;
  if (!path.empty() && (path.front() == '/' || path.front() == '\\')) return false;
  // A drive name ("C:") makes the path absolute on the platforms that have them.
  if (path.size() >= 2 && path[1] == ':' && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    return false;
  }
  const std::filesystem::path relative(path);
  if (relative.is_absolute() || relative.has_root_name() || relative.has_root_directory()) return false;
  // Whatever the platform makes of the text, the joined path must stay under the folder.
  const std::filesystem::path normal = (std::filesystem::path("pack") / relative).lexically_normal();
  const auto first = normal.begin();
  return first != normal.end() && *first == "pack" && std::next(first) != normal.end();
}

bool parse_textures_ini_text(TexturePack& pack, std::string_view text, std::string_view file_name, bool hash_optional,
                             std::string& error) {
  // Counts for this text alone: a hash set by an earlier text read into the same pack does not
  // satisfy a later one that must name its own.
  bool hash_given = false;
  bool failed = false;
  std::string section;
  for_each_line(text, [&](int number, std::string_view line) {
    if (line.empty() || line.front() == '#' || line.front() == ';') return true;
    if (line.front() == '[') {
      const std::string_view rest = line.substr(1);
      // Text after the "]" is dropped, and a header without one takes the rest of the line as its
      // name.
      section = lower_ascii(rest.substr(0, rest.find(']')));
      return true;
    }
    // The first "=" splits the line, so a value may hold further ones.
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) return true;
    const std::string_view key = trim_ini_space(line.substr(0, equals));
    const std::string_view value = trim_ini_space(line.substr(equals + 1));

    if (section == "options") {
      const std::string name = lower_ascii(key);
      TextureKeyOptions& options = pack.options;
      if (name == "hash") {
        const std::string kind = lower_ascii(value);
        if (kind == "xxh64" || kind == "xxh32") {
          options.hash_kind = kind == "xxh64" ? 1 : 0;
          hash_given = true;
        } else if (!(value.empty() && hash_optional)) {
          error = "textures.ini: hash = " + std::string(value) + " is not supported (xxh64 and xxh32 are)";
          failed = true;
          return false;
        }
      } else if (name == "ignoreaddress") {
        options.ignore_address = parse_ini_bool(value);
      } else if (name == "reducehash") {
        options.reduce_hash = parse_ini_bool(value);
      } else if (name == "ignoremipmap") {
        options.ignore_mipmap = parse_ini_bool(value);
      } else if (name == "skiplastdxt1blocks128x64") {
        parse_unsigned(value, 10, options.skip_last_dxt1_blocks_128x64);
      } else if (name == "skiplastdxt1blocks128x128") {
        parse_unsigned(value, 10, options.skip_last_dxt1_blocks_128x128);
      }
    } else if (section == "hashes") {
      TextureKey texture;
      int level = 0;
      if (!parse_texture_key(key, texture, level)) {
        std::cerr << "[texpack] " << file_name << ":" << number << ": not a texture key: " << key << "\n";
        return true;
      }
      // Only level 0 images enter the map; entries for other levels are passed over silently.
      if (level != 0) return true;
      std::string path(value);
      // Separators are unified before the check and the storing, so the map holds "/" paths on
      // every platform.
      for (char& c : path) {
        if (c == '\\') c = '/';
      }
      // An empty path is kept on purpose: it is the entry that says to keep the game's own
      // texture.
      if (!path.empty() && !pack_relative_path_is_inside(path)) {
        std::cerr << "[texpack] ignoring a path outside the pack: " << value << "\n";
        return true;
      }
      pack.hashes[texture] = std::move(path);
    } else if (section == "hashranges") {
      const auto key_parts = split_list(key);
      const auto value_parts = split_list(value);
      std::string_view address = key_parts.empty() ? std::string_view() : key_parts[0];
      if (address.size() >= 2 && address[0] == '0' && (address[1] == 'x' || address[1] == 'X')) address.remove_prefix(2);
      std::uint32_t at = 0, width = 0, height = 0, new_width = 0, new_height = 0;
      // "0x08800000,512,512 = 480,272" passes. A range may only shrink the texture and must not be
      // zero: texture_key computes rows - 1, which would wrap for a height of 0.
      const bool valid = key_parts.size() == 3 && value_parts.size() == 2 && !address.empty() &&
                         parse_unsigned(address, 16, at) && parse_unsigned(key_parts[1], 10, width) &&
                         parse_unsigned(key_parts[2], 10, height) && parse_unsigned(value_parts[0], 10, new_width) &&
                         parse_unsigned(value_parts[1], 10, new_height) && new_width != 0 && new_height != 0 &&
                         new_width <= width && new_height <= height;
      if (valid) {
        pack.options.hash_ranges[hash_range_key(at, width, height)] = {new_width, new_height};
      } else {
        std::cerr << "[texpack] ignoring hash range " << key << " = " << value << "\n";
      }
    } else if (section == "filtering") {
      TextureKey texture;
      int level = 0;
      // The key "0" parses to upper 0 and hash 0, the pack-wide entry that match_texture_key tries
      // last when pack_default is set.
      if (!parse_texture_key(key, texture, level)) return true;
      const std::string mode = lower_ascii(value);
      if (mode == "nearest") {
        pack.filtering[texture] = 1;
      } else if (mode == "linear") {
        pack.filtering[texture] = 2;
      } else if (mode == "auto") {
        // Auto is stored rather than skipped, so that it can override a less specific entry found
        // later in the match order.
        pack.filtering[texture] = 0;
      }
    } else if (section == "reducehashranges") {
      const auto parts = split_list(key);
      std::uint32_t width = 0, height = 0;
      if (parts.size() != 2 || !parse_unsigned(parts[0], 10, width) || !parse_unsigned(parts[1], 10, height)) {
        return true;
      }
      const float fraction = std::strtof(std::string(value).c_str(), nullptr);
      // strtof gives 0 for text that is no number, so 0 is not stored and the size falls back to
      // reduce_hash_default. "512,256 = 0.25" is stored under 0x02000100.
      if (fraction != 0.0f) pack.options.reduce_hash_ranges[reduce_range_key(width, height)] = fraction;
    }
    return true;
  });
  // Tested first because the error text is already set and must not be replaced by the one below.
  if (failed) return false;
  if (hash_given || hash_optional) return true;
  error = "textures.ini: [options] does not say which hash the pack uses";
  return false;
}

bool parse_textures_ini(TexturePack& pack, const std::filesystem::path& ini, bool hash_optional, std::string& error) {
  std::string text;
  if (!read_whole_file(ini, text, error)) return false;
  return parse_textures_ini_text(pack, text, ini.filename().string(), hash_optional, error);
}

std::vector<std::string> read_games_keys_text(std::string_view text) {
  std::vector<std::string> keys;
  bool inside = false;
  for_each_line(text, [&](int, std::string_view line) {
    if (line.empty() || line.front() == '#' || line.front() == ';') return true;
    if (line.front() == '[') {
      // The whole trimmed line must read "[games]" in any case; every other line that begins with
      // "[" ends the section.
      inside = lower_ascii(line) == "[games]";
      return true;
    }
    if (!inside) return true;
    const std::size_t equals = line.find('=');
    // The key is copied into a string of its own, because the text may be gone when the list is
    // used, as it is after read_games_keys.
    if (equals != std::string_view::npos) keys.emplace_back(trim_ini_space(line.substr(0, equals)));
    return true;
  });
  return keys;
}

std::vector<std::string> read_games_keys(const std::filesystem::path& ini) {
  std::string text;
  std::string error;
  if (!read_whole_file(ini, text, error)) return {};
  return read_games_keys_text(text);
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes outside A-Z pass unchanged, so UTF-8 names keep their length and no locale has a say.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace velmora
