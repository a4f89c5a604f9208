/*
 * Tests the JSON reader behind the strings files in two ways: whole documents go through a
 * StringsStore, where a refusal comes back as the text of a std::runtime_error, and single
 * strings, entries and literals go straight to a JsonReader. The tables pin exact output bytes and
 * exact messages, so a reworded message or a changed order of checks in the reader fails here. The
 * helpers build a new store or reader per call, so no case depends on what an earlier one left
 * behind.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "app/json_reader.h"
#include "app/strings_store.h"

namespace velmora {
namespace {

// The message a strings file (or, with aliases set, an alias file) fails with;
// empty when it loads.
std::string load_error(const std::string& text, bool aliases = false) {
  StringsStore store;
  try {
    if (aliases) {
      store.load_aliases_text(text);
    } else {
      store.load_text("en", text);
    }
  } catch (const std::runtime_error& error) {
    // Other exception types are not caught, so they end the test as a failure instead of passing
    // for a message.
    return error.what();
  }
  return {};
}

// The literal must include its quotes. What follows the closing quote is not looked at here.
std::string decode(const std::string& literal) {
  JsonReader reader(literal);
  return reader.read_string();
}

std::string repeat(const std::string& piece, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += piece;
  return text;
}

// nested(3) is "[[[]]]": arrays three deep, the innermost empty.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

struct DecodeCase {
  const char* json;
  std::string bytes;
};

TEST(JsonReader, DecodesEscapesToUtf8) {
  const DecodeCase cases[] = {
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\u00e9")", "\xC3\xA9"},
      {R"("\u20AC")", "\xE2\x82\xAC"},
      {R"("\u0041")", "A"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\ud83dx")", "\xED\xA0\xBDx"},
      {R"("\ud83d\u0041")",
       "\xED\xA0\xBD"
       "A"},
      {R"("\ud83d\ud83d\ude00")", "\xED\xA0\xBD\xF0\x9F\x98\x80"},
      {R"("\udc00")", "\xED\xB0\x80"},
      {R"("\udbff\udfff")", "\xF4\x8F\xBF\xBF"},
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {"\"raw \x7F \xC3\xA9 \xFF\"", "raw \x7F \xC3\xA9 \xFF"},
      {R"("")", ""},
  };
  for (const DecodeCase& c : cases) EXPECT_EQ(decode(c.json), c.bytes) << c.json;
}

TEST(JsonReader, HighSurrogateBeforeABadEscapeFailsOnThatEscape) {
  // To look for the low half, the reader has to read the next escape. Its bad digit is the error
  // reported, and the high half does not make it pass as a lone surrogate.
  EXPECT_EQ(load_error(R"({"a": "\ud83d\u12G4"})"), "Invalid hex digit in unicode escape");
  EXPECT_EQ(load_error(R"({"a": "\ud83d\u12)"), "Truncated unicode escape in JSON");
}

struct ErrorCase {
  std::string text;
  const char* message;
  // Chooses load_aliases_text, where a value must be a string. So {"a": 3} fails with Expected '"'
  // there, but with Expected '{' in a strings file, which takes a string or an object.
  bool aliases = false;
};

TEST(JsonReader, EveryMessage) {
  // The first thing wrong decides the message. For 12.5 as a voice the integer 12 is read and the
  // point stands where a comma should. 4294967296 is one more than 32 bits hold. An extra bracket
  // around nested(kJsonMaxSkipDepth) is one level too many, and the 100000 unclosed levels must
  // meet that limit before the end of the text.
  const ErrorCase cases[] = {
      {"", "Unexpected end of JSON"},
      {" \t\r\n ", "Unexpected end of JSON"},
      {"{", "Unexpected end of JSON"},
      {R"({"a")", "Unexpected end of JSON"},
      {R"({"a": "b")", "Unexpected end of JSON"},
      {R"({"a": {"x": [1, )", "Unexpected end of JSON"},
      {"\xEF\xBB\xBF{}", "Expected '{' in JSON"},
      {"\f{}", "Expected '{' in JSON"},
      {"[]", "Expected '{' in JSON"},
      {R"({"a": 3})", "Expected '{' in JSON"},
      {"{not json", "Expected '\"' in JSON"},
      {R"({"a": "b",})", "Expected '\"' in JSON"},
      {R"({"a": {"text": 3}})", "Expected '\"' in JSON"},
      {R"({"a": {"x": {1: 2}}})", "Expected '\"' in JSON"},
      {R"({"a": 3})", "Expected '\"' in JSON", true},
      {R"({"a" "b"})", "Expected ':' in JSON"},
      {R"({"a": {"text" "b"}})", "Expected ':' in JSON"},
      {R"({"a": "b" "c": "d"})", "Expected ',' in JSON"},
      {R"({"a": {"voice": 12.5}})", "Expected ',' in JSON"},
      {R"({"a": {"voice": nullx}})", "Expected ',' in JSON"},
      {R"({"a": {"x": [1 2]}})", "Expected ',' in JSON"},
      {R"({"a": {"x": tru}})", "Expected 'true' in JSON"},
      {R"({"a": {"x": falsy}})", "Expected 'false' in JSON"},
      {R"({"a": {"voice": nul)", "Expected 'null' in JSON"},
      {R"({"a": "b"} x)", "Trailing content after JSON object"},
      {R"({} {})", "Trailing content after JSON object"},
      {R"({"a": "bc)", "Unterminated string in JSON"},
      {"{\"a\": \"b\tc\"}", "Unescaped control character in JSON"},
      {"{\"a\": \"b\nc\"}", "Unescaped control character in JSON"},
      {R"({"a": "bc\)", "Unterminated escape in JSON"},
      {R"({"a": "\x"})", "Invalid escape sequence in JSON"},
      {R"({"a": "\U0041"})", "Invalid escape sequence in JSON"},
      {R"({"a": "\u12)", "Truncated unicode escape in JSON"},
      {R"({"a": "\u12G4"})", "Invalid hex digit in unicode escape"},
      {R"({"a": {"voice": "3"}})", "Expected integer or null in JSON"},
      {R"({"a": {"speaker": true}})", "Expected integer or null in JSON"},
      {R"({"a": {"voice": -1}})", "Unexpected negative integer in JSON"},
      {R"({"a": {"voice": 4294967296}})", "Integer overflow in JSON"},
      {R"({"a": {"speaker": 99999999999999999999999999}})", "Integer overflow in JSON"},
      {R"({"a": {"x": @}})", "Unexpected token in JSON"},
      {R"({"a": {"x": +1}})", "Unexpected token in JSON"},
      {R"({"a": {"x": -}})", "Invalid number in JSON"},
      {R"({"a": {"x": -x}})", "Invalid number in JSON"},
      {R"({"a": {"x": 1.}})", "Invalid fraction in JSON"},
      {R"({"a": {"x": 1.e5}})", "Invalid fraction in JSON"},
      {R"({"a": {"x": 1e}})", "Invalid exponent in JSON"},
      {R"({"a": {"x": 1E+}})", "Invalid exponent in JSON"},
      {R"({"a": {"x": [)" + nested(kJsonMaxSkipDepth) + "]}}", "Nesting too deep in JSON"},
      {R"({"a": {"x": )" + std::string(100000, '['), "Nesting too deep in JSON"},
      {R"({"a": {"x": )" + repeat(R"({"k": )", 100000), "Nesting too deep in JSON"},
  };
  for (const ErrorCase& c : cases) EXPECT_EQ(load_error(c.text, c.aliases), c.message) << c.text;
}

TEST(JsonReader, SkipsEveryKindOfValue) {
  // Number skipping is looser than strict JSON: 01.5e+3 passes with its leading zero. The last
  // value is nested exactly to the limit, which EveryMessage exceeds by one.
  const std::string values[] = {
      "01.5e+3",
      "-0",
      "1E-2",
      "0.25",
      "true",
      "false",
      "null",
      R"("s\"")",
      "[]",
      "{}",
      " [ ] ",
      R"([[{"a": [1, {}, "x"]}], {"b": {"c": null}}])",
      nested(kJsonMaxSkipDepth),
  };
  for (const std::string& value : values) {
    // The value sits under an unknown key in the middle of an entry, so the skip must stop right
    // at the comma for the text after it to be read.
    const std::string text = R"({"a": {"other": )" + value + R"(, "text": "t"}})";
    EXPECT_EQ(load_error(text), "") << text;
  }
}

TEST(JsonReader, ReadsEntries) {
  JsonReader reader(R"({"speaker": null, "voice": 42})");
  StringEntry entry = reader.read_entry();
  EXPECT_EQ(entry.text, "");
  EXPECT_FALSE(entry.speaker.has_value());
  EXPECT_EQ(entry.voice, 42u);

  // 4294967295 is the largest integer taken. Leading zeros are allowed, so 007 gives 7.
  JsonReader max(R"({"voice": 4294967295, "speaker": 007, "text": "x"})");
  entry = max.read_entry();
  EXPECT_EQ(entry.voice, 0xFFFFFFFFu);
  EXPECT_EQ(entry.speaker, 7u);
  EXPECT_EQ(entry.text, "x");

  // For a repeated key the last value wins, and a later null clears the 1 read before it. The
  // unknown key is skipped.
  JsonReader repeated(R"({"text": "a", "speaker": 1, "text": "b", "speaker": null, "extra": {"k": [[]]}})");
  entry = repeated.read_entry();
  EXPECT_EQ(entry.text, "b");
  EXPECT_FALSE(entry.speaker.has_value());

  // A bare string is an entry with text alone.
  JsonReader plain(R"(  "hello")");
  entry = plain.read_entry();
  EXPECT_EQ(entry.text, "hello");
  EXPECT_FALSE(entry.voice.has_value());

  JsonReader empty(" { } ");
  entry = empty.read_entry();
  EXPECT_EQ(entry.text, "");
  EXPECT_TRUE(empty.at_end());
}

TEST(JsonReader, LiteralLeavesTheNextLetter) {
  JsonReader reader(" nullx");
  // Takes the four letters and does not look at what follows. That is why {"voice": nullx} fails
  // later, on the missing comma.
  reader.expect_literal("null");
  EXPECT_EQ(reader.peek(), 'x');
}

}  // namespace
}  // namespace velmora
