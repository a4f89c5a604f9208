#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// One translated text with the game's optional speaker and voice numbers. An
// empty text counts as missing in look-ups.
struct StringEntry {
  std::string text;
  std::optional<std::uint32_t> speaker;
  std::optional<std::uint32_t> voice;
};

// Arrays and objects skipped inside an entry may nest this deep; deeper
// nesting fails with "Nesting too deep in JSON" instead of exhausting the
// stack on a hostile file.
inline constexpr int kJsonMaxSkipDepth = 256;

// A strict, single-pass reader of the strings files: reads straight from the
// bytes, keeps no tree and throws std::runtime_error with a short English
// message at the first error. White space is exactly space, tab, line feed and
// carriage return. It does not own the text.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  // Moves past white space.
  void skip_whitespace();
  // True when only white space remains (the white space is consumed).
  bool at_end();
  // The next byte after white space, not consumed; "Unexpected end of JSON"
  // at the end of the text.
  char peek();
  // Consumes the byte peek() returned.
  void advance() { ++pos_; }
  // Requires c as the next byte after white space and consumes it.
  void expect(char c);
  // Requires the word (true, false, null) after white space and consumes it.
  void expect_literal(std::string_view word);
  // A double-quoted string with its escapes decoded to UTF-8.
  std::string read_string();
  // The code unit of the four hex digits after "\u".
  std::uint16_t read_unicode_escape();
  // A non-negative 32-bit integer, or null (none).
  std::optional<std::uint32_t> read_int_or_null();
  // Reads any value and drops it.
  void skip_value();
  // A strings-file entry: a string, or an object with "text", "speaker" and
  // "voice" (other members skipped).
  StringEntry read_entry();

  std::size_t position() const { return pos_; }

 private:
  void skip_value_nested(int depth);
  void skip_number();

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace velmora
