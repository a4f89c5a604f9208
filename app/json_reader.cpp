/*
 * Reads JSON on demand from text_, moving the single cursor pos_ forward as the caller asks for
 * strings, integers or whole entries, and building no tree. The token-level methods go through
 * peek or skip_whitespace first, so blanks between tokens vanish, while the characters inside a
 * string or number are read raw. A value the caller doesn't want must still be consumed through
 * skip_value, or the next read starts in the middle of it. Malformed input throws
 * std::runtime_error and leaves pos_ wherever reading stopped.
 */
#include "app/json_reader.h"

#include <stdexcept>

#include "base/utf8.h"

namespace velmora {
namespace {

[[noreturn]] void fail_json(const char* message) { throw std::runtime_error(message); }

[[noreturn]] void fail_expected(std::string_view what) {
  std::string message = "Expected '";
  message += what;
  message += "' in JSON";
  throw std::runtime_error(message);
}

bool is_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of one hex digit, or -1.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


}  // namespace

void JsonReader::skip_whitespace() {
  while (pos_ < text_.size() && is_whitespace(text_[pos_])) ++pos_;
}

// Moves pos_ past blanks even though it only asks a question; peek relies on this to land on a
// token.
bool JsonReader::at_end() {
  skip_whitespace();
  return pos_ >= text_.size();
}

char JsonReader::peek() {
  if (at_end()) fail_json("Unexpected end of JSON");
  return text_[pos_];
}

void JsonReader::expect(char c) {
  // The view points at the parameter c, which is enough because fail_expected copies it into the
  // message before throwing.
  if (peek() != c) fail_expected(std::string_view(&c, 1));
  ++pos_;
}

void JsonReader::expect_literal(std::string_view word) {
  skip_whitespace();
  // substr clamps at the end of the text, so a cut-off word such as "nul" compares unequal instead
  // of reading past the end.
  if (text_.substr(pos_, word.size()) != word) fail_expected(word);
  pos_ += word.size();
}

// Expects pos_ on the first digit, just after the "u". Each digit shifts the earlier ones up four
// bits, so "00e9" gives 0xE9.
std::uint16_t JsonReader::read_unicode_escape() {
  if (text_.size() - pos_ < 4) fail_json("Truncated unicode escape in JSON");
  std::uint16_t unit = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_value(text_[pos_]);
    if (digit < 0) fail_json("Invalid hex digit in unicode escape");
    unit = static_cast<std::uint16_t>(unit << 4 | digit);
    ++pos_;
  }
  return unit;
}

std::string JsonReader::read_string() {
  expect('"');
  std::string out;
  for (;;) {
    if (pos_ >= text_.size()) fail_json("Unterminated string in JSON");
    const char c = text_[pos_++];
    if (c == '"') return out;
    // Without the cast, bytes of multi-byte UTF-8 would be negative where char is signed and be
    // rejected as control characters.
    if (static_cast<unsigned char>(c) < 0x20) fail_json("Unescaped control character in JSON");
    if (c != '\\') {
      out += c;
      continue;
    }
    if (pos_ >= text_.size()) fail_json("Unterminated escape in JSON");
    switch (text_[pos_++]) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        std::uint32_t cp = read_unicode_escape();
        // Six is the length of a whole second escape, backslash, "u" and four digits, so the
        // lookahead below stays inside the text.
        if (cp >= 0xD800 && cp <= 0xDBFF && text_.size() - pos_ >= 6 && text_[pos_] == '\\' && text_[pos_ + 1] == 'u') {
          // Look at the next escape without consuming it: only a low
          // surrogate pairs with this one; anything else is read on its own.
          std::uint32_t low = 0;
          bool hex = true;
          for (std::size_t i = 0; i < 4 && hex; ++i) {
            const int digit = hex_value(text_[pos_ + 2 + i]);
            hex = digit >= 0;
            // A bad digit makes low meaningless here, but hex is then false, which ends the loop
            // and keeps low from being used.
            low = low << 4 | static_cast<std::uint32_t>(digit);
          }
          if (hex && low >= 0xDC00 && low <= 0xDFFF) {
            // Each surrogate carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            pos_ += 6;
          }
        }
        append_utf8(out, cp);
        break;
      }
      default:
        fail_json("Invalid escape sequence in JSON");
    }
  }
}

std::optional<std::uint32_t> JsonReader::read_int_or_null() {
  const char c = peek();
  if (c == 'n') {
    expect_literal("null");
    return std::nullopt;
  }
  if (c == '-') fail_json("Unexpected negative integer in JSON");
  if (!is_digit(c)) fail_json("Expected integer or null in JSON");
  std::uint64_t value = 0;
  while (pos_ < text_.size() && is_digit(text_[pos_])) {
    value = value * 10 + static_cast<std::uint64_t>(text_[pos_] - '0');
    // Checked after each digit, so value never exceeds 32 bits before the next multiplication and
    // the 64-bit arithmetic can't wrap. 4294967295 passes, 4294967296 throws.
    if (value > 0xFFFFFFFFull) fail_json("Integer overflow in JSON");
    ++pos_;
  }
  return static_cast<std::uint32_t>(value);
}

// Skips no blanks itself: pos_ must already be on the sign or first digit, as the peek in
// skip_value_nested leaves it.
void JsonReader::skip_number() {
  if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
  if (pos_ >= text_.size() || !is_digit(text_[pos_])) fail_json("Invalid number in JSON");
  while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    if (pos_ >= text_.size() || !is_digit(text_[pos_])) fail_json("Invalid fraction in JSON");
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= text_.size() || !is_digit(text_[pos_])) fail_json("Invalid exponent in JSON");
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
}

void JsonReader::skip_value() { skip_value_nested(0); }

void JsonReader::skip_value_nested(int depth) {
  const char c = peek();
  switch (c) {
    case '"':
      read_string();
      return;
    case '[':
    case '{': {
      // Bounds the recursion, and so the stack, on deeply nested input. Only arrays and objects
      // count, so a plain value may still sit at the limit.
      if (depth >= kJsonMaxSkipDepth) fail_json("Nesting too deep in JSON");
      const char close = c == '[' ? ']' : '}';
      ++pos_;
      if (peek() == close) {
        ++pos_;
        return;
      }
      for (;;) {
        if (c == '{') {
          read_string();
          expect(':');
        }
        skip_value_nested(depth + 1);
        if (peek() == close) {
          ++pos_;
          return;
        }
        // After a comma another member must follow: in "[1,]" the next round meets the bracket and
        // throws.
        expect(',');
      }
    }
    case 't':
      expect_literal("true");
      return;
    case 'f':
      expect_literal("false");
      return;
    case 'n':
      expect_literal("null");
      return;
    default:
      if (c == '-' || is_digit(c)) {
        skip_number();
        return;
      }
      fail_json("Unexpected token in JSON");
  }
}

// Accepts a bare string, which sets only the text, or an object whose fields may come in any
// order. A repeated field overwrites the earlier one, and an empty object gives a default entry.
StringEntry JsonReader::read_entry() {
  StringEntry entry;
  if (peek() == '"') {
    entry.text = read_string();
    return entry;
  }
  expect('{');
  if (peek() == '}') {
    ++pos_;
    return entry;
  }
  for (;;) {
    const std::string name = read_string();
    expect(':');
    if (name == "text") {
      entry.text = read_string();
    } else if (name == "speaker") {
      entry.speaker = read_int_or_null();
    } else if (name == "voice") {
      entry.voice = read_int_or_null();
    } else {
      // Unknown fields are passed over but still parsed, so malformed content inside them fails
      // the whole entry.
      skip_value();
    }
    if (peek() == '}') {
      ++pos_;
      return entry;
    }
    expect(',');
  }
}

}  // namespace velmora
