#pragma once

// PARAM.SFO, the PSP's key/value file that describes a save folder: the
// in-memory table and its reader and writer. The file is a 20-byte header, an
// index of 16 bytes per entry, the key table and the data table, all numbers
// little-endian.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// The value formats, by their PSP codes.
enum class SfoFormat : std::uint16_t {
  binary = 0x0004,   // raw bytes, no terminator
  text = 0x0204,     // UTF-8 text and one NUL, which counts in the used length
  integer = 0x0404,  // a 32-bit little-endian number
};

// One value: its format code, the size of its slot in the file and the value
// bytes. data never holds more than max_length bytes.
struct SfoEntry {
  std::uint16_t format = 0;
  std::uint32_t max_length = 0;
  std::vector<std::uint8_t> data;

  bool operator==(const SfoEntry&) const = default;
};

// A plain value: copyable, movable, unshared. Keys (without their NUL) are
// ordered byte by byte as unsigned values, the shorter first on a tie, which
// is std::string's own order.
struct ParamSfo {
  std::map<std::string, SfoEntry> entries;

  // The file image: header, index, key table and data table, entries in key
  // order, each value at the start of a slot of its maximum length rounded up
  // to a multiple of 4.
  std::vector<std::uint8_t> serialize() const;

  // Each setter creates the key's entry or replaces it whole, format included.
  // Binary: the bytes cut to max_length.
  void set_binary(const std::string& key, std::vector<std::uint8_t> bytes, std::uint32_t max_length);
  // Text: at most max_length - 1 bytes of text and one NUL.
  void set_text(const std::string& key, std::string_view text, std::uint32_t max_length);
  // Integer: maximum length 4, the four little-endian bytes of value.
  void set_int(const std::string& key, std::uint32_t value);

  // The bytes of a binary entry (valid while the table is unchanged), or null
  // when the key is missing or holds another format.
  const std::vector<std::uint8_t>* find(const std::string& key) const;
  // The text of a text entry, up to its first NUL.
  std::optional<std::string> text(const std::string& key) const;
  // The number in the first four bytes of an integer entry that has them.
  std::optional<std::uint32_t> integer(const std::string& key) const;

  bool operator==(const ParamSfo&) const = default;
};

// The table in a PARAM.SFO image, or no value when the image is not a valid
// one (short, wrong magic, an entry out of range or longer than its maximum).
// A key that occurs again replaces the earlier entry. Never throws for bad
// input.
std::optional<ParamSfo> parse_param_sfo(std::span<const std::uint8_t> image);

}  // namespace velmora
