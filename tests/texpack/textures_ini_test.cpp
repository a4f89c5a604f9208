// textures.ini as the system reads it: sections, keys, paths, ranges and the
// messages of bad lines.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "texpack/textures_ini.h"

namespace velmora {
namespace {

// Feeds small ini texts to the parser through parse() and checks what comes back: the result, the
// error text, the lines written to stderr and the filled pack. A missing or unsupported hash fails
// the whole parse, whereas a bad entry is dropped, with or without a message, and the rest is
// kept. Each parse starts with a fresh pack, so nothing carries over between texts. The later
// tests call the smaller readers of keys, words, game lists and paths directly.
constexpr const char* kTexturesIniKey = "0123456789abcdef01234567";
// The same key as kTexturesIniKey, whose first 16 digits are the upper part and last 8 the hash;
// change both together.
const TextureKey kParsedKey{0x0123456789abcdefull, 0x01234567u};

struct Parsed {
  bool ok = false;
  std::string error;
  std::string messages;
  // Held by pointer, so returning a Parsed moves the pointer and leaves the pack where it is.
  std::unique_ptr<TexturePack> pack = std::make_unique<TexturePack>();
};

// hash_optional stands for a file reached through [games], which may leave the hash out or empty;
// without it a text needs a usable hash line.
Parsed parse(const std::string& text, bool hash_optional = false) {
  Parsed result;
  ::testing::internal::CaptureStderr();
  result.ok = parse_textures_ini_text(*result.pack, text, "textures.ini", hash_optional, result.error);
  // This ends the capture. Google Test allows one stderr capture at a time, so no return may come
  // between the two calls.
  result.messages = ::testing::internal::GetCapturedStderr();
  return result;
}

TEST(TexturesIni, TheHashLine) {
  auto xxh32 = parse("[options]\nhash = XXH32\n");
  EXPECT_TRUE(xxh32.ok);
  EXPECT_EQ(xxh32.pack->options.hash_kind, 0);

  auto quick = parse("[options]\nhash = quick\n");
  EXPECT_FALSE(quick.ok);
  EXPECT_EQ(quick.error, "textures.ini: hash = quick is not supported (xxh64 and xxh32 are)");

  auto empty = parse("[options]\nhash =\n");
  EXPECT_FALSE(empty.ok);
  // The two blanks are right: the empty value stands between "hash = " and " is".
  EXPECT_EQ(empty.error, "textures.ini: hash =  is not supported (xxh64 and xxh32 are)");
  EXPECT_TRUE(parse("[options]\nhash =\n", true).ok) << "an empty hash in a [games] file is ignored";

  const std::string no_hash = std::string("[hashes]\n") + kTexturesIniKey + " = a.png\n";
  auto own = parse(no_hash);
  EXPECT_FALSE(own.ok);
  EXPECT_EQ(own.error, "textures.ini: [options] does not say which hash the pack uses");
  auto named = parse(no_hash, true);
  EXPECT_TRUE(named.ok);
  EXPECT_EQ(named.pack->options.hash_kind, 1) << "the pack keeps its own hash";
}

TEST(TexturesIni, Sections) {
  // Success shows that the header was taken as [options]: otherwise the hash line goes unread and
  // the parse fails for want of a hash.
  const auto opened = [](const std::string& header) {
    return parse(header + "\nhash = xxh32\n").ok;
  };
  EXPECT_TRUE(opened("[Options]"));
  EXPECT_TRUE(opened("[OPTIONS]"));
  EXPECT_FALSE(opened("[ options ]"));
  EXPECT_FALSE(opened("\xEF\xBB\xBF[options]")) << "a byte-order mark is no white space";
  // Neither hash line counts here, as the first comes before any section and the second falls into
  // [other].
  EXPECT_FALSE(opened("hash = xxh32\n[other]")) << "entries before any section";

  // Option names and yes words are read whatever their case, with or without blanks around the
  // equals sign, and the version line does no harm.
  auto options = parse(
      "[options]\nhash=xxh64\nignoreAddress = YES\nreducehash = on\nignoremipmap = 0\n"
      "skiplastdxt1blocks128x64 = 4 blocks\nskiplastdxt1blocks128x128 = 7\nversion = 1\n");
  ASSERT_TRUE(options.ok);
  EXPECT_TRUE(options.pack->options.ignore_address);
  EXPECT_TRUE(options.pack->options.reduce_hash);
  EXPECT_FALSE(options.pack->options.ignore_mipmap);
  EXPECT_EQ(options.pack->options.skip_last_dxt1_blocks_128x64, 0u) << "\"4 blocks\" is no number";
  EXPECT_EQ(options.pack->options.skip_last_dxt1_blocks_128x128, 7u);
}

TEST(TexturesIni, HashesEntries) {
  const std::string text = std::string("[options]\nhash = xxh64\n[hashes]\n") +  // lines 1-3
                           "novalue\n" +                                           // 4
                           kTexturesIniKey + "_1 = level1.png\n" +                            // 5
                           "# comment\n" +                                         // 6
                           "zz = a.png\n" +                                        // 7
                           kTexturesIniKey + " = sub\\dir\\a.png\n" +                         // 8
                           "fedcba9876543210fedcba98 = ../a.png\n" +               // 9
                           "fedcba9876543210fedcba97 = a..b.png\n" +               // 10
                           "fedcba9876543210fedcba96 = /etc/passwd\n" +            // 11
                           "fedcba9876543210fedcba95 = C:/x.png\n" +               // 12
                           "fedcba9876543210fedcba94 =\n" +                        // 13
                           "fedcba9876543210fedcba93 = a = b\n" +                  // 14
                           "fedcba9876543210fedcba92_0 = zero.png\n";              // 15
  auto parsed = parse(text);
  ASSERT_TRUE(parsed.ok) << parsed.error;
  const auto& hashes = parsed.pack->hashes;
  // Backslashes in the file become forward slashes.
  EXPECT_EQ(hashes.at(kParsedKey), "sub/dir/a.png");
  EXPECT_EQ(hashes.count(TextureKey{0xfedcba9876543210ull, 0xfedcba98u}), 0u);
  EXPECT_EQ(hashes.count(TextureKey{0xfedcba9876543210ull, 0xfedcba97u}), 0u);
  EXPECT_EQ(hashes.count(TextureKey{0xfedcba9876543210ull, 0xfedcba96u}), 0u);
  EXPECT_EQ(hashes.count(TextureKey{0xfedcba9876543210ull, 0xfedcba95u}), 0u);
  EXPECT_EQ(hashes.at(TextureKey{0xfedcba9876543210ull, 0xfedcba94u}), "") << "keep the game's own texture";
  // The line is split at its first equals sign; later ones belong to the path.
  EXPECT_EQ(hashes.at(TextureKey{0xfedcba9876543210ull, 0xfedcba93u}), "a = b");
  // A _0 suffix names the base level, so it is kept under the plain key.
  EXPECT_EQ(hashes.at(TextureKey{0xfedcba9876543210ull, 0xfedcba92u}), "zero.png");
  EXPECT_EQ(hashes.size(), 4u) << "the _1 level is ignored";
  // Compared whole, so the lines without a value or with level 1 are also shown to pass without a
  // message.
  EXPECT_EQ(parsed.messages,
            "[texpack] textures.ini:7: not a texture key: zz\n"
            "[texpack] ignoring a path outside the pack: ../a.png\n"
            "[texpack] ignoring a path outside the pack: a..b.png\n"
            "[texpack] ignoring a path outside the pack: /etc/passwd\n"
            "[texpack] ignoring a path outside the pack: C:/x.png\n");
}

TEST(TexturesIni, RangesAndFiltering) {
  // After one good range come a width of 0, a width of 300 in a 256 texture, and a key that lacks
  // its height. They use another address, so they could not hide behind the good entry.
  const std::string text = std::string("[options]\nhash = xxh64\n[hashranges]\n") +
                           "0x08800000,256,256 = 128,128\n"
                           "0x08900000,256,256 = 0,128\n"
                           "0x08900000,256,256 = 300,128\n"
                           "0x08900000,256 = 128,128\n"
                           "[reducehashranges]\n"
                           "256,256 = 0.25\n"
                           "128,128 = 0\n"
                           "64,64 = abc\n"
                           "32 = 0.5\n"
                           "[filtering]\n" +
                           kTexturesIniKey + " = Nearest\n" + "fedcba9876543210fedcba98 = smooth\n" +
                           "fedcba9876543210fedcba97_3 = linear\n";
  auto parsed = parse(text);
  ASSERT_TRUE(parsed.ok);
  const auto& options = parsed.pack->options;
  ASSERT_EQ(options.hash_ranges.size(), 1u);
  EXPECT_EQ(options.hash_ranges.at(hash_range_key(0x08800000, 256, 256)), (std::pair<std::uint32_t, std::uint32_t>{128, 128}));
  // The bad rows of the other two sections are missing from this list: they are dropped in
  // silence.
  EXPECT_EQ(parsed.messages,
            "[texpack] ignoring hash range 0x08900000,256,256 = 0,128\n"
            "[texpack] ignoring hash range 0x08900000,256,256 = 300,128\n"
            "[texpack] ignoring hash range 0x08900000,256 = 128,128\n");
  // Zero, a word and a key with one size are dropped, which leaves 256,256.
  ASSERT_EQ(options.reduce_hash_ranges.size(), 1u);
  EXPECT_FLOAT_EQ(options.reduce_hash_ranges.at(reduce_range_key(256, 256)), 0.25f);
  const auto& filtering = parsed.pack->filtering;
  EXPECT_EQ(filtering.at(kParsedKey), 1);
  EXPECT_EQ(filtering.count(TextureKey{0xfedcba9876543210ull, 0xfedcba98u}), 0u);
  // Unlike in [hashes], where a _1 entry is dropped, a _3 entry here is stored under its key.
  EXPECT_EQ(filtering.at(TextureKey{0xfedcba9876543210ull, 0xfedcba97u}), 2) << "the level is not looked at";
}

// Packs are written by hand: a list with blanks or tabs beside its commas is
// the same list without them, in either section of lists.
TEST(TexturesIni, ListsWithBlanksBesideTheCommas) {
  const char* range_rows[] = {
      "0x08800000 ,256 ,256 = 128 ,64",
      "0x08800000\t,256\t,256 = 128\t,64",
      "0x08800000 , 256 , 256 = 128 , 64",
      "0x08800000, 256, 256 = 128, 64",
  };
  for (const char* row : range_rows) {
    auto parsed = parse(std::string("[options]\nhash = xxh64\n[hashranges]\n") + row + "\n");
    ASSERT_TRUE(parsed.ok) << parsed.error;
    EXPECT_EQ(parsed.messages, "") << row;
    const auto& ranges = parsed.pack->options.hash_ranges;
    const auto found = ranges.find(hash_range_key(0x08800000, 256, 256));
    // Looked up with find, since at() would throw on a missing range and end the test before the
    // other rows were tried.
    if (found == ranges.end()) {
      ADD_FAILURE() << "the range of \"" << row << "\" was not read";
      continue;
    }
    // Width and height differ, so swapped values would show.
    EXPECT_EQ(found->second, (std::pair<std::uint32_t, std::uint32_t>{128, 64})) << row;
  }
  // Two different sizes again, so a key built in the wrong order would not be found.
  const char* reduce_rows[] = {"256 ,128 = 0.5", "256\t,128 = 0.5", "256 , 128 = 0.5", "256, 128 = 0.5"};
  for (const char* row : reduce_rows) {
    auto parsed = parse(std::string("[options]\nhash = xxh64\n[reducehashranges]\n") + row + "\n");
    ASSERT_TRUE(parsed.ok) << parsed.error;
    const auto& reduce = parsed.pack->options.reduce_hash_ranges;
    const auto found = reduce.find(reduce_range_key(256, 128));
    if (found == reduce.end()) {
      ADD_FAILURE() << "the reduced range of \"" << row << "\" was not read";
      continue;
    }
    EXPECT_FLOAT_EQ(found->second, 0.5f) << row;
  }
}

TEST(TexturesIni, KeysAndWords) {
  struct KeyCase {
    const char* text;
    bool ok;
    std::uint64_t upper;
    std::uint32_t hash;
    int level;
  };
  // Up to 16 digits fill the upper part and the next 8 the hash. Short runs are read as plain
  // numbers: "abc" gives 0xABC, and 20 digits leave 0123 for a hash of 0x0123. A level is read up
  // to its first non-digit, so _12x is 12 and _x is 0.
  const KeyCase keys[] = {
      {"abc", true, 0xABC, 0, 0},
      {"0123456789abcdef0123", true, 0x0123456789abcdefull, 0x0123, 0},
      {"0123456789ABCDEF01234567_12x", true, 0x0123456789abcdefull, 0x01234567, 12},
      {"0123456789abcdef01234567_x", true, 0x0123456789abcdefull, 0x01234567, 0},
      {"", false, 0, 0, 0},
      {"_1", false, 0, 0, 0},
      {"g1", false, 0, 0, 0},
  };
  for (const KeyCase& c : keys) {
    // Starting values that no case expects show that key and level are overwritten even when the
    // text is refused.
    TextureKey key{1, 1};
    int level = 9;
    EXPECT_EQ(parse_texture_key(c.text, key, level), c.ok) << c.text;
    EXPECT_EQ(key.upper, c.upper) << c.text;
    EXPECT_EQ(key.hash, c.hash) << c.text;
    EXPECT_EQ(level, c.level) << c.text;
  }
  // Padded to 16 and 8 digits, so that parsing the text splits it at the same place again.
  EXPECT_EQ(texture_key_text(TextureKey{0xABC, 0x12}), "0000000000000abc00000012");
  for (const char* yes : {"true", "TRUE", "1", "Yes", "on"}) EXPECT_TRUE(parse_ini_bool(yes)) << yes;
  // " on" is false because this function trims nothing; blanks after an equals sign are gone
  // before a value gets here.
  for (const char* no : {"", "0", "false", "off", " on", "y"}) EXPECT_FALSE(parse_ini_bool(no)) << no;
}

TEST(TexturesIni, GamesKeys) {
  // Returns the names left of the equals sign, in file order, whatever their values. A line that
  // starts with the sign gives an empty name, one without it gives none, and the next header ends
  // the list.
  EXPECT_EQ(read_games_keys_text("[options]\nhash = xxh64\n[games]\nTQWZ73461 = true\n=x\nnovalue\n[other]\nA = b\n"),
            (std::vector<std::string>{"TQWZ73461", ""}));
  EXPECT_TRUE(read_games_keys_text("[games] ; note\nA = b\n").empty()) << "the whole line must be [games]";
  // A file that cannot be read gives an empty list here, but makes parse_textures_ini fail with an
  // error.
  EXPECT_TRUE(read_games_keys(std::filesystem::path("/nonexistent/textures.ini")).empty());
  TexturePack pack;
  std::string error;
  EXPECT_FALSE(parse_textures_ini(pack, "/nonexistent/textures.ini", false, error));
  EXPECT_EQ(error, "cannot read /nonexistent/textures.ini");
}

TEST(TexturesIni, PathsThatStayInsideThePack) {
  // Single dots are allowed, both as a folder step and within a name.
  for (const char* inside : {"a.png", "sub/dir/a.png", "x/./y.png", "a.b.png"}) {
    EXPECT_TRUE(pack_relative_path_is_inside(inside)) << inside;
  }
  // Two dots in a row are refused anywhere, even inside a name, as are a leading slash of either
  // kind and a drive letter, with or without a slash after it.
  for (const char* outside : {"../a.png", "a..b.png", "sub/../../a.png", "/etc/passwd", "\\x.png", "C:/x.ini", "c:x"}) {
    EXPECT_FALSE(pack_relative_path_is_inside(outside)) << outside;
  }
}

}  // namespace
}  // namespace velmora
