/*
 * Checks the parameter table ParamSfo in both directions: serialize() turns its entries into a
 * byte image, and parse_param_sfo() turns an image back into a table or refuses it whole. The
 * tests read and patch images at fixed positions: a 20-byte header, then 16 bytes of index for
 * each entry, then the keys, then the data. Most cases start from one small worked example and
 * change a few bytes of it. The last test exchanges images with a separate Python tool, so that an
 * error shared by the writer and reader here would still show.
 */
#include "system/param_sfo.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "save_test_support.h"

namespace velmora {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads four bytes, lowest first, without a bounds check, so the caller makes sure of the size.
// The top byte is widened before the shift because it would otherwise be a signed int, and 0x80 or
// more would reach the sign bit.
std::uint32_t u32_at(const Bytes& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::uint16_t u16_at(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8); }
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The size comes from 20 bytes of header, 16 of index, 8 of keys ("TITLE" and its NUL padded to a
// multiple of 4) and the full 128 reserved for the text.
ParamSfo worked_example() {
  ParamSfo table;
  table.set_text("TITLE", "abc", 128);
  return table;
}

TEST(ParamSfo, WorkedExampleIsExactly172BytesAndReadsBack) {
  const Bytes image = worked_example().serialize();
  ASSERT_EQ(image.size(), 172u);
  EXPECT_EQ(Bytes(image.begin(), image.begin() + 8), (Bytes{0x00, 0x50, 0x53, 0x46, 0x01, 0x01, 0x00, 0x00}));
  EXPECT_EQ(u32_at(image, 8), 36u);   // key table
  EXPECT_EQ(u32_at(image, 12), 44u);  // data table
  EXPECT_EQ(u32_at(image, 16), 1u);
  EXPECT_EQ(u16_at(image, 20), 0u);       // key offset
  EXPECT_EQ(u16_at(image, 22), 0x0204u);  // text
  EXPECT_EQ(u32_at(image, 24), 4u);       // "abc" and its NUL
  EXPECT_EQ(u32_at(image, 28), 128u);
  EXPECT_EQ(u32_at(image, 32), 0u);
  EXPECT_EQ(std::string(image.begin() + 36, image.begin() + 44), std::string("TITLE\0\0\0", 8));
  EXPECT_EQ(std::string(image.begin() + 44, image.begin() + 48), std::string("abc\0", 4));
  // The unused rest of the reserved length is written as zeros, so equal tables give equal images.
  for (std::size_t i = 48; i < image.size(); ++i) ASSERT_EQ(image[i], 0) << i;

  const auto back = parse_param_sfo(image);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, worked_example());
  EXPECT_EQ(back->text("TITLE"), "abc");
}

TEST(ParamSfo, EmptyTableIsTheHeaderAlone) {
  const Bytes image = ParamSfo{}.serialize();
  ASSERT_EQ(image.size(), 20u);
  // With no entries both table positions point just past the header, which is also the end of the
  // image.
  EXPECT_EQ(u32_at(image, 8), 20u);
  EXPECT_EQ(u32_at(image, 12), 20u);
  EXPECT_EQ(u32_at(image, 16), 0u);
  const auto back = parse_param_sfo(image);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->entries.empty());
}

TEST(ParamSfo, ReaderRefusesBrokenImagesAsAWhole) {
  // Each case changes the worked example (172 bytes; index at 20, key table
  // at 36, data table at 44, one text entry of used length 4, maximum 128).
  struct Case {
    const char* what;
    // A plain function pointer is enough, as the lambdas below capture nothing.
    void (*change)(Bytes&);
    bool valid;
  };
  // The limits follow from the 172 bytes. A count of 10 needs 20 + 160 = 180, and 0x10000000
  // entries of 16 bytes come to 0 in 32 bits. Data at 44 + 124 with 4 bytes used ends at 172 and
  // passes; 125 ends at 173. Only the used length has to fit, not the maximum of 128. Positions
  // add up in 32 bits, so 0xFFFFFFFF + 37 is 36, the real key.
  const Case cases[] = {
      {"19 bytes", [](Bytes& b) { b.resize(19); }, false},
      {"wrong magic", [](Bytes& b) { b[1] = 'Q'; }, false},
      {"any version bytes", [](Bytes& b) { put32(b, 4, 0xDEADBEEF); }, true},
      {"count past the end", [](Bytes& b) { put32(b, 16, 10); }, false},
      {"count overflowing 32 bits", [](Bytes& b) { put32(b, 16, 0x10000000); }, false},
      {"key position at the end", [](Bytes& b) { put32(b, 8, 172); }, false},
      {"key position past the end", [](Bytes& b) { put32(b, 8, 0xFFFFFF00); }, false},
      {"key position wrapping round", [](Bytes& b) { put32(b, 8, 0xFFFFFFFF); b[20] = 37; }, true},
      {"data past the end", [](Bytes& b) { put32(b, 32, 125); }, false},
      {"data table far out", [](Bytes& b) { put32(b, 12, 0xFFFFFFFF); put32(b, 32, 0xFFFFFFFF); }, false},
      {"data ending exactly at the end", [](Bytes& b) { put32(b, 32, 124); }, true},
      {"used length above the maximum", [](Bytes& b) { put32(b, 28, 3); }, false},
      {"used length equal to the maximum", [](Bytes& b) { put32(b, 28, 4); }, true},
  };
  for (const Case& c : cases) {
    // A fresh image for each case keeps one change from reaching the next.
    Bytes image = worked_example().serialize();
    c.change(image);
    EXPECT_EQ(parse_param_sfo(image).has_value(), c.valid) << c.what;
  }

  // A key with no NUL before the end of the image is read up to the end.
  Bytes no_nul = worked_example().serialize();
  // The cut leaves the four data bytes at 44 to 47 in place, so the entry stays valid while its
  // key moves to 48 to 51, the last bytes of the image.
  no_nul.resize(52);
  put32(no_nul, 8, 48);
  put32(no_nul, 32, 0);
  no_nul[48] = 'K';
  no_nul[49] = 'E';
  no_nul[50] = 'Y';
  no_nul[51] = '!';
  const auto table = parse_param_sfo(no_nul);
  ASSERT_TRUE(table);
  EXPECT_TRUE(table->entries.contains("KEY!"));

  Bytes only_header = ParamSfo{}.serialize();
  put32(only_header, 8, 0xFFFFFFFF);  // nothing read from the offsets with count 0
  EXPECT_TRUE(parse_param_sfo(only_header));
}

TEST(ParamSfo, DuplicateKeyKeepsTheLaterEntry) {
  ParamSfo two;
  two.set_text("A", "first", 8);
  two.set_int("B", 7);
  Bytes image = two.serialize();
  // Point the second index entry's key at "A" as well.
  image[20 + 16] = 0;
  const auto table = parse_param_sfo(image);
  ASSERT_TRUE(table);
  EXPECT_EQ(table->entries.size(), 1u);
  // The second entry replaces the first completely, format included: "A" is now the integer 7 and
  // no longer answers as text.
  EXPECT_EQ(table->integer("A"), 7u);
  EXPECT_FALSE(table->text("A"));
}

TEST(ParamSfo, GettersAnswerOnlyTheirOwnFormat) {
  ParamSfo table;
  table.set_binary("BIN", {1, 2, 3}, 16);
  table.set_text("TXT", "hello", 16);
  table.set_int("INT", 0x80000001);
  // Written straight into the map, because the setters cannot make an integer of three bytes or a
  // text without its NUL.
  table.entries["SHORT"] = SfoEntry{0x0404, 4, {1, 2, 3}};
  table.entries["ODD"] = SfoEntry{0x0204, 8, {'a', 'b'}};  // text without NUL

  ASSERT_NE(table.find("BIN"), nullptr);
  // find() answers for binary entries alone and gives null both for a missing key and for one of
  // another format.
  EXPECT_EQ(*table.find("BIN"), (Bytes{1, 2, 3}));
  EXPECT_EQ(table.find("TXT"), nullptr);
  EXPECT_EQ(table.find("INT"), nullptr);
  EXPECT_EQ(table.find("NONE"), nullptr);
  EXPECT_EQ(table.text("TXT"), "hello");
  // Text runs to its NUL or, without one, to the end of the data.
  EXPECT_EQ(table.text("ODD"), "ab");
  EXPECT_FALSE(table.text("BIN"));
  EXPECT_FALSE(table.text("INT"));
  EXPECT_EQ(table.integer("INT"), 0x80000001u);
  // The format alone is not enough: an integer must also have its four bytes.
  EXPECT_FALSE(table.integer("SHORT"));
  EXPECT_FALSE(table.integer("TXT"));

  // A setter of another kind changes the key's format.
  table.set_text("INT", "now text", 16);
  EXPECT_FALSE(table.integer("INT"));
  EXPECT_EQ(table.text("INT"), "now text");
}

TEST(ParamSfo, SettersCutToTheMaximumLength) {
  ParamSfo table;
  table.set_text("TITLE", std::string(200, 'x'), 128);
  const SfoEntry& title = table.entries.at("TITLE");
  EXPECT_EQ(title.data.size(), 128u);
  // The NUL counts towards the maximum, so 128 leaves room for 127 characters.
  EXPECT_EQ(title.data.back(), 0);
  EXPECT_EQ(table.text("TITLE"), std::string(127, 'x'));
  EXPECT_EQ(title.max_length, 128u);

  Bytes long_bytes(200);
  for (std::size_t i = 0; i < long_bytes.size(); ++i) long_bytes[i] = static_cast<std::uint8_t>(i);
  table.set_binary("LIST", long_bytes, 128);
  // Binary data has no terminator and keeps all 128 bytes.
  EXPECT_EQ(*table.find("LIST"), Bytes(long_bytes.begin(), long_bytes.begin() + 128));

  table.set_int("LEVEL", 0x01020304);
  // The integer is stored lowest byte first, with 4 as its maximum length.
  EXPECT_EQ(table.entries.at("LEVEL"), (SfoEntry{0x0404, 4, {4, 3, 2, 1}}));
}

TEST(ParamSfo, KeysAreWrittenInByteOrder) {
  ParamSfo table;
  // "CAT" is the beginning of "CATEGORY" and must come before it. The key starting with 0xC3 must
  // come last, which holds only if bytes compare as unsigned.
  for (const char* key : {"TITLE", "\xC3\xA9T\xC3\xA9", "SAVEDATA_DETAIL", "PARENTAL_LEVEL", "CATEGORY", "CAT"}) {
    table.set_int(key, 1);
  }
  const Bytes image = table.serialize();
  std::vector<std::string> order;
  const std::uint32_t key_table = u32_at(image, 8);
  for (std::uint32_t i = 0; i < u32_at(image, 16); ++i) {
    // The key's offset is the first field of its 16-byte index entry and counts from the key
    // table; the string ends at the key's NUL.
    order.emplace_back(reinterpret_cast<const char*>(image.data() + key_table + u16_at(image, 20 + 16 * i)));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"CAT", "CATEGORY", "PARENTAL_LEVEL", "SAVEDATA_DETAIL", "TITLE",
                                             "\xC3\xA9T\xC3\xA9"}));
}

// The independent reader and writer kept beside these tests.
std::string tool() { return std::string(FARROW_TEST_SOURCE_DIR) + "/tests/system/sfo_tool.py"; }

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // Going through unsigned char keeps bytes from 0x80 up from giving a negative index into digits.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The table as the tool prints it.
std::string lines_of(const ParamSfo& table) {
  std::ostringstream out;
  for (const auto& [key, entry] : table.entries) {
    // Key and data go out in hexadecimal, so a tab, newline or NUL inside them cannot break the
    // line's fields.
    out << hex(key) << '\t' << entry.format << '\t' << entry.max_length << '\t'
        << hex(std::string(entry.data.begin(), entry.data.end())) << '\n';
  }
  return out.str();
}

TEST(ParamSfo, IndependentPythonReaderAndWriterAgree) {
  testing_support::ScratchDir dir;
  ParamSfo table;
  table.set_text("CATEGORY", "MS", 4);
  table.set_int("PARENTAL_LEVEL", 0xFFFFFFFE);
  table.set_text("SAVEDATA_DETAIL", "Stage 3 \xE2\x80\x94 the hills", 1024);
  table.set_binary("SAVEDATA_PARAMS", Bytes(128, 0), 128);
  // The lengths here test the layout: no data at all, and 7 bytes, which is not a multiple of 4.
  table.set_binary("EMPTY", {}, 5);
  table.set_binary("ODD", {9, 8, 7}, 7);
  // A key starting with 0xFF makes the tool agree on unsigned byte order as well.
  table.set_text("\xFF\x01", "high key", 9);
  table.set_text("", "empty key", 12);
  const Bytes image = table.serialize();

  // Our image through the other reader.
  const auto ours = dir.path / "ours.sfo";
  testing_support::write_bytes(ours, image);
  const auto read = testing_support::run_python({tool(), "read", ours.string()});
  ASSERT_TRUE(read) << "python3 did not run";
  EXPECT_EQ(*read, lines_of(table));

  // The other writer's image through ours, and byte for byte the same.
  const auto lines = dir.path / "table.txt";
  testing_support::write_bytes(lines, [&] {
    const std::string text = lines_of(table);
    return Bytes(text.begin(), text.end());
  }());
  const auto theirs = dir.path / "theirs.sfo";
  ASSERT_TRUE(testing_support::run_python({tool(), "write", lines.string(), theirs.string()}));
  const Bytes other = testing_support::read_bytes(theirs);
  // Equal bytes mean that order, padding and offsets agree, which equal tables alone would not
  // show.
  EXPECT_EQ(other, image);
  const auto back = parse_param_sfo(other);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, table);

  // Both refuse the same broken image.
  Bytes broken = image;
  // The key without characters sorts first, so this is its entry, with a maximum of 12.
  put32(broken, 20 + 4, 200);  // the first entry's used length above its maximum
  testing_support::write_bytes(ours, broken);
  EXPECT_FALSE(parse_param_sfo(broken));
  // The tool reports a refused image as a line of output, so its verdict can be told from a
  // failure to run.
  EXPECT_EQ(testing_support::run_python({tool(), "read", ours.string()}), "invalid\n");
}

}  // namespace
}  // namespace velmora
