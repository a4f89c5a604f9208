// The font check against fonts built here byte by byte, each damaged in one
// way stb_truetype would have crashed on (or stopped on an assertion): every
// one is refused with its reason, a sound one opens, and the real fonts the
// tests use pass. Glyphs that reach out of their boxes still render.

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "font_test_support.h"
#include "system/font_check.h"
#include "system/fonts.h"

namespace velmora::fonts {
namespace {

using Bytes = std::vector<unsigned char>;

void put16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<unsigned char>(v >> 8));
  b.push_back(static_cast<unsigned char>(v));
}
void font_check_put32(Bytes& b, std::uint32_t v) {
  put16(b, v >> 16);
  put16(b, v & 0xFFFF);
}
void set16(Bytes& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<unsigned char>(v >> 8);
  b[at + 1] = static_cast<unsigned char>(v);
}

// A simple glyph: one contour per point list, every point on the curve,
// coordinates as 16-bit deltas; the header box as given (or the points').
Bytes simple_glyph(const std::vector<std::vector<std::pair<int, int>>>& contours, const int* box = nullptr) {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool first = true;
  for (const auto& contour : contours) {
    for (const auto& [x, y] : contour) {
      if (first) x0 = x1 = x, y0 = y1 = y, first = false;
      x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
    }
  }
  if (box != nullptr) x0 = box[0], y0 = box[1], x1 = box[2], y1 = box[3];
  Bytes g;
  put16(g, static_cast<std::uint32_t>(contours.size()));
  for (int v : {x0, y0, x1, y1}) put16(g, static_cast<std::uint16_t>(v));
  int end = -1;
  for (const auto& contour : contours) put16(g, static_cast<std::uint32_t>(end += static_cast<int>(contour.size())));
  put16(g, 0);  // no instructions
  for (const auto& contour : contours) g.insert(g.end(), contour.size(), 1);
  int last = 0;
  for (const auto& contour : contours) {
    for (const auto& point : contour) put16(g, static_cast<std::uint16_t>(point.first - last)), last = point.first;
  }
  last = 0;
  for (const auto& contour : contours) {
    for (const auto& point : contour) put16(g, static_cast<std::uint16_t>(point.second - last)), last = point.second;
  }
  return g;
}

const std::vector<std::pair<int, int>> kSquare = {{100, 0}, {100, 700}, {500, 700}, {500, 0}};

struct Part {
  std::uint32_t glyph;
  std::uint32_t flags = 0x0003;  // 16-bit offsets, placed by x and y
  std::vector<std::uint32_t> extra = {};
};

// A composite glyph of parts at offset 0 (each flag word gets "more parts"
// when another follows).
Bytes composite_glyph(const std::vector<Part>& parts) {
  Bytes g;
  put16(g, 0xFFFF);
  for (int i = 0; i < 4; ++i) put16(g, 0);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    put16(g, parts[i].flags | (i + 1 < parts.size() ? 0x20 : 0));
    put16(g, parts[i].glyph);
    if (parts[i].flags & 1) {
      put16(g, parts[i].extra.empty() ? 0 : parts[i].extra[0]);
      put16(g, 0);
    } else {
      g.push_back(0), g.push_back(0);
    }
    for (std::size_t k = 1; k < parts[i].extra.size(); ++k) put16(g, parts[i].extra[k]);
  }
  return g;
}

// A TrueType font of the given glyphs (glyph 0 first) with 'A' mapped to
// glyph 1; fix changes the finished table bytes by tag before they are
// placed.
struct FontParts {
  std::vector<Bytes> glyphs;
  std::map<std::uint32_t, std::uint32_t> cmap = {{'A', 1}};
  std::function<void(const std::string&, Bytes&)> fix = [](const std::string&, Bytes&) {};
  bool with_maxp = true;
};

Bytes build_font(const FontParts& parts) {
  const auto count = static_cast<std::uint32_t>(parts.glyphs.size());
  std::map<std::string, Bytes> tables;
  Bytes& head = tables["head"];
  font_check_put32(head, 0x00010000), font_check_put32(head, 0), font_check_put32(head, 0), font_check_put32(head, 0x5F0F3CF5);
  put16(head, 0), put16(head, 1000);  // flags, units per em
  head.resize(50, 0);
  put16(head, 1), put16(head, 0);  // long loca offsets
  Bytes& hhea = tables["hhea"];
  font_check_put32(hhea, 0x00010000), put16(hhea, 800), put16(hhea, static_cast<std::uint16_t>(-200));
  hhea.resize(34, 0);
  put16(hhea, count);
  Bytes& hmtx = tables["hmtx"];
  for (std::uint32_t i = 0; i < count; ++i) put16(hmtx, 600), put16(hmtx, 0);
  if (parts.with_maxp) {
    Bytes& maxp = tables["maxp"];
    font_check_put32(maxp, 0x00005000), put16(maxp, count);
  }
  Bytes& glyf = tables["glyf"];
  Bytes& loca = tables["loca"];
  for (const Bytes& g : parts.glyphs) {
    font_check_put32(loca, static_cast<std::uint32_t>(glyf.size()));
    glyf.insert(glyf.end(), g.begin(), g.end());
    while (glyf.size() % 4) glyf.push_back(0);
  }
  font_check_put32(loca, static_cast<std::uint32_t>(glyf.size()));
  // cmap: one format 4 subtable, a segment per code point and the last one.
  Bytes& cmap = tables["cmap"];
  put16(cmap, 0), put16(cmap, 1), put16(cmap, 3), put16(cmap, 1), font_check_put32(cmap, 12);
  const auto segments = static_cast<std::uint32_t>(parts.cmap.size() + 1);
  std::uint32_t power = 1, selector = 0;
  while (power * 2 <= segments) power *= 2, ++selector;
  put16(cmap, 4), put16(cmap, 16 + 8 * segments), put16(cmap, 0);
  put16(cmap, 2 * segments), put16(cmap, 2 * power), put16(cmap, selector), put16(cmap, 2 * (segments - power));
  for (const auto& [c, g] : parts.cmap) put16(cmap, c);
  put16(cmap, 0xFFFF), put16(cmap, 0);
  for (const auto& [c, g] : parts.cmap) put16(cmap, c);
  put16(cmap, 0xFFFF);
  for (const auto& [c, g] : parts.cmap) put16(cmap, (g - c) & 0xFFFF);
  put16(cmap, 1);
  for (std::uint32_t i = 0; i < segments; ++i) put16(cmap, 0);

  for (auto& [tag, bytes] : tables) parts.fix(tag, bytes);
  Bytes font;
  font_check_put32(font, 0x00010000), put16(font, static_cast<std::uint32_t>(tables.size())), put16(font, 0), put16(font, 0),
      put16(font, 0);
  std::uint32_t offset = 12 + 16 * static_cast<std::uint32_t>(tables.size());
  for (const auto& [tag, bytes] : tables) {
    font.insert(font.end(), tag.begin(), tag.end());
    font_check_put32(font, 0), font_check_put32(font, offset), font_check_put32(font, static_cast<std::uint32_t>(bytes.size()));
    offset += (static_cast<std::uint32_t>(bytes.size()) + 3) & ~3u;
  }
  for (const auto& [tag, bytes] : tables) {
    font.insert(font.end(), bytes.begin(), bytes.end());
    while (font.size() % 4) font.push_back(0);
  }
  return font;
}

FontParts square_font() { return FontParts{{Bytes{}, simple_glyph({kSquare})}}; }

FaceCheck check(const Bytes& font, std::int32_t index = 0) {
  stbtt_fontinfo info{};
  return open_checked_face(info, font, index);
}

TEST(FontCheck, ASoundFontOpensAndMapsItsGlyphs) {
  FontParts parts = square_font();
  parts.cmap[0x42] = 9;  // a glyph the face does not have
  const Bytes font = build_font(parts);
  stbtt_fontinfo info{};
  const FaceCheck result = open_checked_face(info, font, 0);
  ASSERT_TRUE(result.ok) << result.reason;
  EXPECT_EQ(checked_face_count(font), 1);
  EXPECT_EQ(find_glyph(info, 'A'), 1);
  EXPECT_EQ(find_glyph(info, 'B'), 0) << "a glyph beyond the face's count is no glyph";
  EXPECT_EQ(find_glyph(info, 0xFFFFFFFF), 0);
  // The real fonts the tests use pass too.
  for (const std::string& path : {testing_support::kDejaVuSans, testing_support::kIpaGothic}) {
    const std::vector<std::uint8_t> bytes = testing_support::read_bytes(path);
    EXPECT_TRUE(check(Bytes(bytes.begin(), bytes.end())).ok) << path;
  }
}

// Each font is the sound one with one fault.
TEST(FontCheck, DamagedFontsAreRefusedWithTheirReason) {
  struct Case {
    const char* name;
    std::function<Bytes()> make;
    std::string reason;
  };
  const auto with_fix = [](std::function<void(const std::string&, Bytes&)> fix) {
    FontParts parts = square_font();
    parts.fix = std::move(fix);
    return build_font(parts);
  };
  const auto with_glyphs = [](std::vector<Bytes> glyphs) {
    FontParts parts;
    parts.glyphs = std::move(glyphs);
    return build_font(parts);
  };
  const std::vector<Case> cases = {
      {"directory past the end", [&] { Bytes f = build_font(square_font()); f.resize(40); return f; },
       "its table directory runs past the end of the file"},
      {"table past the end", [&] {
         Bytes f = build_font(square_font());
         f.resize(200);
         return f;
       }, "its glyf table lies outside the file"},
      {"no maxp", [&] { FontParts p = square_font(); p.with_maxp = false; return build_font(p); },
       "it has no maxp table"},
      {"cmap subtable offset", [&] { return with_fix([](const std::string& t, Bytes& b) { if (t == "cmap") set16(b, 8, 0x7FFF); }); },
       "a cmap subtable lies outside the cmap table"},
      {"cmap format 2", [&] { return with_fix([](const std::string& t, Bytes& b) { if (t == "cmap") set16(b, 12, 2); }); },
       "its character map has a format stb_truetype cannot read (2)"},
      {"cmap search fields", [&] { return with_fix([](const std::string& t, Bytes& b) { if (t == "cmap") set16(b, 12 + 12, 0x7000); }); },
       "its character map's search fields point outside it"},
      {"cmap cut short", [&] { return with_fix([](const std::string& t, Bytes& b) { if (t == "cmap") b.resize(30); }); },
       "its character map (format 4) is cut short"},
      {"units per em 0", [&] { return with_fix([](const std::string& t, Bytes& b) { if (t == "head") set16(b, 18, 0); }); },
       "its units per em (0) are out of range"},
      {"loca format 2", [&] { return with_fix([](const std::string& t, Bytes& b) { if (t == "head") set16(b, 50, 2); }); },
       "its glyph location format (2) is unknown"},
      {"hmtx too short", [&] { return with_fix([](const std::string& t, Bytes& b) { if (t == "hmtx") b.resize(6); }); },
       "its hmtx table is shorter than its glyph count needs"},
      {"no long metrics", [&] { return with_fix([](const std::string& t, Bytes& b) { if (t == "hhea") set16(b, 34, 0); }); },
       "its hhea table gives no horizontal metrics"},
      {"loca too short", [&] { return with_fix([](const std::string& t, Bytes& b) { if (t == "loca") b.resize(8); }); },
       "its loca table is shorter than its glyph count needs"},
      {"glyph past glyf", [&] { return with_fix([](const std::string& t, Bytes& b) { if (t == "loca") set16(b, 6, 0x4000); }); },
       "its glyph 0 lies outside the glyf table"},
      {"contours past glyf", [&] { Bytes g = simple_glyph({kSquare}); set16(g, 0, 3000); return with_glyphs({Bytes{}, g}); },
       "its glyph 1 is cut short"},
      {"points past glyf", [&] { Bytes g = simple_glyph({kSquare}); set16(g, 10, 5000); return with_glyphs({Bytes{}, g}); },
       "its glyph 1 is cut short"},
      {"contours out of order", [&] { return with_glyphs({Bytes{}, simple_glyph({kSquare, {}, {{0, 0}}})}); },
       "its glyph 1 has contours out of order"},
      {"last contour one off-curve point", [&] {
         Bytes g = simple_glyph({kSquare, {{0, 0}}});
         g[10 + 4 + 2 + 4] = 0;  // the fifth point's flag: off the curve
         return with_glyphs({Bytes{}, g});
       }, "its glyph 1 ends with a contour it cannot close"},
      {"made of itself", [&] { return with_glyphs({Bytes{}, composite_glyph({{1}})}); }, "its glyph 1 is made of itself"},
      {"a cycle", [&] { return with_glyphs({Bytes{}, composite_glyph({{2}}), composite_glyph({{1}})}); },
       "its glyph 1 is made of itself"},
      {"nested too deeply", [&] {
         // Glyph 1 is made of 2, 2 of 3, ..., 20 of the square 21.
         std::vector<Bytes> glyphs{Bytes{}};
         for (std::uint32_t i = 1; i < 21; ++i) glyphs.push_back(composite_glyph({{i + 1}}));
         glyphs.push_back(simple_glyph({kSquare}));
         return with_glyphs(glyphs);
       }, "its glyph 18 nests its parts too deeply"},
      {"matched points", [&] { return with_glyphs({Bytes{}, simple_glyph({kSquare}), composite_glyph({{1, 0x0001}})}); },
       "its glyph 2 places a part by matching points"},
      {"too many points", [&] {
         std::vector<Bytes> glyphs{Bytes{}, simple_glyph({kSquare})};
         for (std::uint32_t level = 0; level < 3; ++level) {
           glyphs.push_back(composite_glyph(std::vector<Part>(64, Part{static_cast<std::uint32_t>(glyphs.size() - 1)})));
         }
         return with_glyphs(glyphs);
       }, "its glyph 4 has too many points"},
      {"scaled out of range", [&] {
         const std::vector<std::pair<int, int>> wide = {{0, 0}, {0, 100}, {30000, 100}, {30000, 0}};
         return with_glyphs({Bytes{}, simple_glyph({wide}), composite_glyph({{1, 0x000B, {20000, 0x7FFF}}})});
       }, "its glyph 2 moves a part beyond the coordinate range"},
  };
  for (const Case& c : cases) {
    const FaceCheck result = check(c.make());
    EXPECT_FALSE(result.ok) << c.name;
    EXPECT_EQ(result.reason, c.reason) << c.name;
  }
}

TEST(FontCheck, CollectionsAreCountedOnlyWhenTheirOffsetsFit) {
  const Bytes single = build_font(square_font());
  Bytes collection = {'t', 't', 'c', 'f'};
  font_check_put32(collection, 0x00010000), font_check_put32(collection, 2), font_check_put32(collection, 20), font_check_put32(collection, 0x7FFFFFF0);
  collection.insert(collection.end(), single.begin(), single.end());
  EXPECT_EQ(checked_face_count(collection), 2);
  EXPECT_EQ(check(collection, 1).reason, "its table directory lies outside the file");
  EXPECT_EQ(check(collection, 2).reason, "it has no face 2");
  Bytes huge = collection;
  huge[8] = 0x7F;  // a count whose offsets would run far past the file
  EXPECT_EQ(checked_face_count(huge), 0);
  EXPECT_FALSE(check(huge, 0).ok);
  EXPECT_EQ(check(Bytes{'n', 'o', 'p', 'e', 0, 0, 0, 0}).reason, "");
  EXPECT_FALSE(check(Bytes{'n', 'o', 'p', 'e', 0, 0, 0, 0}).ok);
}

// CFF glyphs are run before stb_truetype runs them: a box drawn through a
// subroutine behind a hint mask opens and renders; a hint mask without its
// mask byte (where stb_truetype stops on an assertion) is refused.
TEST(FontCheck, CffCharstringsAreWalkedFirst) {
  const std::vector<std::uint8_t> box_file = testing_support::read_bytes(testing_support::test_font("box-cff.otf"));
  const Bytes box(box_file.begin(), box_file.end());
  stbtt_fontinfo info{};
  const FaceCheck result = open_checked_face(info, box, 0);
  ASSERT_TRUE(result.ok) << result.reason;
  const int glyph = find_glyph(info, 'A');
  ASSERT_EQ(glyph, 1);
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  ASSERT_TRUE(stbtt_GetGlyphBox(&info, glyph, &x0, &y0, &x1, &y1));
  EXPECT_EQ(x0, 50);
  EXPECT_EQ(y0, 0);
  EXPECT_EQ(x1, 600);
  EXPECT_EQ(y1, 800);
  // At 0.02 px a unit the box is columns 1 to 11 and rows -16 to -1: 11 x 16
  // pixels, every one full.
  std::vector<unsigned char> pixels(11 * 16, 0);
  make_glyph_bitmap(info, pixels.data(), 11, 16, 0.02f, 0.0f, 0.0f, glyph);
  for (std::size_t i = 0; i < pixels.size(); ++i) EXPECT_EQ(pixels[i], 255) << i;

  const std::string bad = testing_support::test_font("bad-hintmask.otf");
  std::string error;
  EXPECT_EQ(open_font_face(bad, 0, error), nullptr);
  EXPECT_EQ(error, bad + " is not a TrueType or OpenType font stb_truetype can read (its CFF glyph 1 has a hint "
                         "mask that runs past its charstring)");
}

// stb_truetype cuts an element out of a CFF INDEX with int arithmetic on
// the element's offsets and trusts what comes out, so every INDEX must have
// offsets that rise (never fall) from its data's start to its end. The fault
// the font fuzzer found, in a font made for it: local subroutines whose
// offsets run from 1 up to 2^31 (far past the data) and back down to its
// end. The subroutine the glyph calls looked empty to the check, and
// stb_truetype's int arithmetic on its offsets overflowed.
TEST(FontCheck, CffIndexesWhoseOffsetsFallOrLeaveTheirDataAreRefused) {
  const std::string huge = testing_support::test_font("huge-subr-offsets.otf");
  std::string error;
  EXPECT_EQ(open_font_face(huge, 0, error), nullptr);
  EXPECT_EQ(error, huge + " is not a TrueType or OpenType font stb_truetype can read (its CFF local subroutine "
                          "INDEX has offsets that fall or leave its data)");

  // The name INDEX of the sound box font (one name, 1-byte offsets, right
  // after the 4-byte header) with its offsets changed.
  const std::vector<std::uint8_t> box_file = testing_support::read_bytes(testing_support::test_font("box-cff.otf"));
  const Bytes box(box_file.begin(), box_file.end());
  std::size_t cff = 0;
  for (std::size_t entry = 12; entry + 16 <= box.size() && cff == 0; entry += 16) {
    if (std::string(box.begin() + entry, box.begin() + entry + 4) == "CFF ") {
      cff = (std::size_t{box[entry + 8]} << 24) | (std::size_t{box[entry + 9]} << 16) |
            (std::size_t{box[entry + 10]} << 8) | box[entry + 11];
    }
  }
  ASSERT_NE(cff, 0u);
  const std::size_t names = cff + box[cff + 2];
  ASSERT_EQ(box[names], 0);
  ASSERT_EQ(box[names + 1], 1);
  ASSERT_EQ(box[names + 2], 1);
  ASSERT_EQ(box[names + 3], 1);
  const unsigned char end = box[names + 4];
  struct Case {
    const char* name;
    unsigned char first;
  };
  for (const Case& c : {Case{"first offset 0, before the data", 0}, Case{"first offset after the last", static_cast<unsigned char>(end + 1)}}) {
    Bytes font = box;
    font[names + 3] = c.first;
    const FaceCheck result = check(font);
    EXPECT_FALSE(result.ok) << c.name;
    EXPECT_EQ(result.reason, "its CFF name INDEX has offsets that fall or leave its data") << c.name;
  }
  Bytes empty_name = box;
  empty_name[names + 3] = end;  // an empty name is no fault
  EXPECT_TRUE(check(empty_name).ok);
}

// stb_truetype keeps the offsets of a font's tables in ints: a table 2 GiB
// or more into the file would be read 2 GiB before its start. Files that
// large are refused, whatever their tables (the file here is a mapping
// whose untouched pages cost nothing).
TEST(FontCheck, FilesOfTwoGibibytesOrMoreAreRefused) {
  const Bytes font = build_font(square_font());
  constexpr std::size_t kFar = std::size_t{1} << 31;
  const std::size_t size = kFar + 4096;
  void* mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  auto* bytes = static_cast<unsigned char*>(mapping);
  std::copy(font.begin(), font.end(), bytes);
  // The head table moved to 2 GiB.
  std::size_t head = 0;
  for (std::size_t entry = 12; entry + 16 <= font.size() && head == 0; entry += 16) {
    if (std::string(font.begin() + entry, font.begin() + entry + 4) == "head") head = entry;
  }
  ASSERT_NE(head, 0u);
  const std::size_t from = (std::size_t{font[head + 8]} << 24) | (std::size_t{font[head + 9]} << 16) |
                           (std::size_t{font[head + 10]} << 8) | font[head + 11];
  const std::size_t length = (std::size_t{font[head + 14]} << 8) | font[head + 15];
  std::copy(font.begin() + static_cast<std::ptrdiff_t>(from), font.begin() + static_cast<std::ptrdiff_t>(from + length),
            bytes + kFar);
  bytes[head + 8] = 0x80, bytes[head + 9] = 0, bytes[head + 10] = 0, bytes[head + 11] = 0;

  const std::span<const unsigned char> file(bytes, size);
  EXPECT_EQ(checked_face_count(file), 1);
  stbtt_fontinfo info{};
  const FaceCheck result = open_checked_face(info, file, 0);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.reason, "it is 2 GiB or larger, more than stb_truetype can address");
  // The same bytes cut to just below 2 GiB, the head table gone with the
  // rest: refused for the missing table, as any font.
  EXPECT_EQ(open_checked_face(info, file.first(kFar - 1), 0).reason, "its head table lies outside the file");
  ::munmap(mapping, size);
}

// A glyph whose header box tops out at the baseline but whose outline
// reaches above it: stb_truetype's renderer stops on an assertion for such
// an outline when the box's top is row 0. Rendered with a row more, the
// box's rows come out as for any other glyph.
TEST(FontCheck, OutlinesAboveABoxAtRowZeroRender) {
  const int box[] = {0, -700, 600, 0};
  FontParts parts;
  parts.glyphs = {Bytes{}, simple_glyph({{{0, -700}, {0, 300}, {600, 300}, {600, -700}}}, box)};
  const Bytes font = build_font(parts);
  stbtt_fontinfo info{};
  ASSERT_TRUE(open_checked_face(info, font, 0).ok);
  const float scale = 0.02f;  // 20 px em: the box is 12 x 14 pixels, top at row 0
  int ix0 = 0, iy0 = 0, ix1 = 0, iy1 = 0;
  stbtt_GetGlyphBitmapBoxSubpixel(&info, 1, scale, scale, 0.0f, 0.0f, &ix0, &iy0, &ix1, &iy1);
  ASSERT_EQ(iy0, 0);
  const int width = ix1 - ix0, height = iy1 - iy0;
  ASSERT_EQ(width, 12);
  ASSERT_EQ(height, 14);
  std::vector<unsigned char> pixels(static_cast<std::size_t>(width * height), 7);
  make_glyph_bitmap(info, pixels.data(), width, height, scale, 0.0f, 0.0f, 1);
  // The square covers the whole box: every pixel full.
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) EXPECT_EQ(pixels[static_cast<std::size_t>(y * width + x)], 255) << x << "," << y;
  }
}

}  // namespace
}  // namespace velmora::fonts
