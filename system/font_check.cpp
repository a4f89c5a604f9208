/*
 * Walks the raw bytes of a font file and refuses a face whose tables would send stb_truetype
 * outside them, before handing the face to that library. open_checked_face finds where the face
 * starts and check_face tests its directory, metrics, character map and names, then either the
 * glyf outlines or the CFF structure. The first problem found comes back as a phrase about the
 * font, and an empty string means that a step found none. The low-level readers do no bounds
 * checks of their own, so each length test has to stay ahead of the reads it covers. The last
 * functions draw a glyph and look one up in an opened face.
 */
#include "system/font_check.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

namespace velmora::fonts {

namespace {

using Bytes = std::span<const unsigned char>;

// Composite glyphs nest at most this deep, and no glyph (its components
// included) has more outline points than this: far beyond any real font,
// but a font cannot make the rasteriser recurse or allocate without end.
constexpr int kMaxCompositeDepth = 16;
constexpr std::uint64_t kMaxGlyphVertices = 200000;
// Operators one CFF glyph may run (its subroutines included), and all glyphs
// of a face together: real fonts stay far below both.
constexpr std::uint64_t kMaxCharstringOps = 65536;
// This is 67,108,864 operators, which 1024 glyphs reach if each one uses its full 65536.
constexpr std::uint64_t kMaxFaceCharstringOps = 64u << 20;
// stb_truetype keeps offsets into the file in ints: a table at 2 GiB or
// beyond would be read 2 GiB before the file's start.
constexpr std::uint64_t kMaxFontFileBytes = 0x7FFFFFFF;

// A part of the file: offset and length, both inside it.
struct Range {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool present() const { return offset != 0; }
};

// Font files are big-endian, so bytes 01 02 read as 258. The caller must already know that at + 1
// lies inside b.
std::uint32_t u16(Bytes b, std::uint64_t at) { return (std::uint32_t{b[at]} << 8) | b[at + 1]; }
// The cast to 16 bits brings the sign back before widening: FF FF becomes -1, not 65535.
std::int32_t s16(Bytes b, std::uint64_t at) { return static_cast<std::int16_t>(u16(b, at)); }
std::uint32_t u32(Bytes b, std::uint64_t at) { return (u16(b, at) << 16) | u16(b, at + 2); }

// Subtracting instead of adding keeps huge offsets and lengths from wrapping round, and the first
// comparison keeps size - offset from going below zero. A range that ends exactly at size fits.
bool fits(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  return offset <= size && length <= size - offset;
}

bool is_font_tag(Bytes b) {
  if (b.size() < 4) return false;
  // The signatures contain zero bytes, so they are compared as four raw bytes; a string comparison
  // would stop at the first zero.
  const auto tag = [&](const char* t) { return std::memcmp(b.data(), t, 4) == 0; };
  return tag("1\0\0\0") || tag("typ1") || tag("OTTO") || tag("\0\1\0\0") || tag("true");
}

bool is_collection(Bytes b) {
  // Twelve bytes cover the tag, the version and the face count at offset 8, which
  // checked_face_count reads without another length test.
  if (b.size() < 12 || std::memcmp(b.data(), "ttcf", 4) != 0) return false;
  const std::uint32_t version = u32(b, 4);
  return version == 0x00010000 || version == 0x00020000;
}

// Gives a tag for use in a message, with its padding blanks removed, so "CFF " reads as "CFF". The
// caller must have made sure that four bytes exist at this position.
std::string tag_text(Bytes b, std::uint64_t at) {
  std::string text(reinterpret_cast<const char*>(b.data() + at), 4);
  for (const char c : text) {
    // A byte of 0x80 or more fails one of the two tests whether char is signed (below 0x20) or
    // unsigned (above 0x7E), so no raw bytes reach the message.
    if (c < 0x20 || c > 0x7E) return "a";
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// The table directory of one face, looked up as stb_truetype looks: the
// first entry with the tag counts, and offset 0 means no table.
struct Directory {
  Bytes file;
  std::uint64_t start = 0;
  std::uint32_t count = 0;

  // Reads without bounds checks, so check_face first proves that all count records lie in the
  // file.
  Range find(const char* tag) const {
    for (std::uint32_t i = 0; i < count; ++i) {
      // A 12-byte header comes before records of 16 bytes, each holding tag, checksum, offset and
      // length. Record 2 of a face at 0 is therefore at 44, its offset field at 52 and its length
      // at 56.
      const std::uint64_t at = start + 12 + 16 * std::uint64_t{i};
      if (std::memcmp(file.data() + at, tag, 4) == 0) return {u32(file, at + 8), u32(file, at + 12)};
    }
    return {};
  }
};

// --- Character map -------------------------------------------------------

// The subtable stb_truetype will use (the last Unicode one), checked.
std::string check_cmap(Bytes file, Range cmap) {
  if (cmap.length < 4) return "its cmap table is too short";
  // Offsets in the cmap table count from its own start, so the work goes on in a view of that
  // table alone.
  const Bytes table = file.subspan(cmap.offset, cmap.length);
  const std::uint32_t records = u16(table, 2);
  if (4 + 8 * std::uint64_t{records} > table.size()) return "its cmap table lists more subtables than it holds";
  std::optional<std::uint32_t> chosen;
  for (std::uint32_t i = 0; i < records; ++i) {
    const std::uint64_t at = 4 + 8 * std::uint64_t{i};
    const std::uint32_t platform = u16(table, at);
    const std::uint32_t encoding = u16(table, at + 2);
    // Platform 0 is Unicode in any encoding; platform 3 is Windows, where encoding 1 covers the
    // basic plane and 10 the full range.
    if (platform == 0 || (platform == 3 && (encoding == 1 || encoding == 10))) {
      const std::uint32_t offset = u32(table, at + 4);
      if (offset >= table.size()) return "a cmap subtable lies outside the cmap table";
      // There is no break, so a later match replaces an earlier one. Every matching offset is
      // tested, even one that is replaced afterwards.
      chosen = offset;
    }
  }
  if (!chosen) return "it has no Unicode character map";
  // The view runs to the end of the whole cmap table, so the checks below bound reads by that end
  // and not by the subtable's declared length.
  const Bytes sub = table.subspan(*chosen);
  if (sub.size() < 4) return "its character map is cut short";
  const std::uint32_t format = u16(sub, 0);
  const std::string cut_short = "its character map (format " + std::to_string(format) + ") is cut short";
  switch (format) {
    case 0:
      if (u16(sub, 2) > sub.size()) return cut_short;
      return {};
    case 6:
      // A 10-byte header is followed by one 16-bit glyph index per entry, with the entry count at
      // offset 8: 95 entries need 200 bytes.
      if (sub.size() < 10 || 10 + 2 * std::uint64_t{u16(sub, 8)} > sub.size()) return cut_short;
      return {};
    case 4: {
      if (sub.size() < 14) return cut_short;
      // The header stores twice the segment count.
      const std::uint32_t segments = u16(sub, 6) >> 1;
      if (segments == 0) return "its character map has no segments";
      // The fixed 16 bytes are the 14-byte header and 2 bytes of padding; each segment then takes
      // 2 bytes in each of four arrays. Three segments need 40 bytes.
      if (16 + 8 * std::uint64_t{segments} > sub.size()) return cut_short;
      // stb_truetype's binary search follows the header's search fields:
      // they must keep it among the segments.
      const std::uint32_t range = u16(sub, 8) >> 1;
      const std::uint32_t selector = u16(sub, 10);
      const std::uint32_t shift = u16(sub, 12) >> 1;
      // The cap on the selector keeps the shifts in the loop below within 16 bits, and a start
      // position outside the segments is refused at once.
      if (selector > 16 || shift >= segments) return "its character map's search fields point outside it";
      // Adds up the furthest the search can get by stepping forward every time. With 39 segments
      // the header gives range 32, selector 5 and shift 7, so reach is 7 + 16 + 8 + 4 + 2 + 1 =
      // 38, the last segment.
      std::uint64_t reach = shift;
      for (std::uint32_t k = 1; k <= selector; ++k) reach += range >> k;
      if (reach >= segments) return "its character map's search fields point outside it";
      const std::uint64_t ends = 14;
      // The 2 extra bytes are the padding after the end codes. For three segments the start codes
      // begin at 22 and, with the delta array stepped over, the range offsets at 34.
      const std::uint64_t starts = ends + 2 * std::uint64_t{segments} + 2;
      const std::uint64_t range_offsets = starts + 4 * std::uint64_t{segments};
      for (std::uint32_t item = 0; item < segments; ++item) {
        const std::uint32_t start = u16(sub, starts + 2 * item);
        const std::uint32_t end = u16(sub, ends + 2 * item);
        const std::uint32_t offset = u16(sub, range_offsets + 2 * item);
        // Offset 0 means the glyph is computed from the delta without an array read. A segment
        // with start above end covers no characters, and skipping it also keeps end - start from
        // wrapping below.
        if (offset == 0 || start > end) continue;
        // A range offset counts from its own position in the file. With three segments, item 0,
        // offset 6 and characters 0x41 to 0x43, the last index read is at 34 + 0 + 6 + 4 = 44, so
        // 46 bytes are needed.
        const std::uint64_t last = range_offsets + 2 * item + offset + 2 * std::uint64_t{end - start};
        if (last + 2 > sub.size()) return "its character map's glyph array lies outside it";
      }
      return {};
    }
    case 12:
    case 13: {
      if (sub.size() < 16) return cut_short;
      // Held in 64 bits because the product below could wrap in 32: 357,913,942 groups times 12
      // would come out as 8 and pass the length test.
      const std::uint64_t groups = u32(sub, 12);
      if (16 + 12 * groups > sub.size()) return cut_short;
      for (std::uint64_t g = 0; g < groups; ++g) {
        const std::uint64_t at = 16 + 12 * g;
        // Values stb_truetype reads as signed: keep them to Unicode and to
        // 16-bit glyph indices.
        if (u32(sub, at) > 0x10FFFF || u32(sub, at + 4) > 0x10FFFF || u32(sub, at + 8) > 0xFFFF) {
          return "its character map holds values beyond Unicode";
        }
      }
      return {};
    }
    default:
      return "its character map has a format stb_truetype cannot read (" + std::to_string(format) + ")";
  }
}

// --- TrueType outlines ------------------------------------------------------

struct Box {
  std::int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  // Tells a box without points from one that holds only the point (0, 0), as the corners are zero
  // in both.
  bool empty = true;
  void add(std::int32_t x, std::int32_t y) {
    if (empty) {
      x0 = x1 = x;
      y0 = y1 = y;
      empty = false;
      return;
    }
    x0 = std::min(x0, x);
    x1 = std::max(x1, x);
    y0 = std::min(y0, y);
    y1 = std::max(y1, y);
  }
};

// One part of a composite glyph and where it goes. Entries 0 to 3 of the matrix scale and turn the
// part, 4 and 5 shift it; the default leaves it as it is.
struct Component {
  std::uint32_t glyph = 0;
  std::array<float, 6> matrix{1, 0, 0, 1, 0, 0};
};

// What is known of one glyph. The state lets the walk measure a glyph once and notice when it
// meets one it is still inside; vertices and box are filled in for the composites that use the
// glyph.
struct GlyphInfo {
  enum State : std::uint8_t { unseen, visiting, done } state = unseen;
  std::uint64_t vertices = 0;
  Box box;
};

// Measures every glyph of a glyf table depth first: visit guards against repeats and loops,
// measure finds the bytes, and simple or composite reads them. Parts are measured before the
// composite that uses them, whichever comes first in the font.
class OutlineCheck {
 public:
  // The loca table must hold one entry more than there are glyphs, which check_face has tested.
  // The views do not own their bytes, so the file must outlive this object.
  OutlineCheck(Bytes glyf, Bytes loca, bool long_offsets, std::uint32_t glyphs)
      : glyf_(glyf), loca_(loca), long_(long_offsets), info_(glyphs) {}

  std::string run() {
    for (std::uint32_t g = 0; g < info_.size(); ++g) {
      std::string error = visit(g, 0);
      if (!error.empty()) return error;
    }
    return {};
  }

 private:
  std::uint64_t loca_entry(std::uint32_t i) const {
    // The short form stores half the offset, so a stored 0x0100 means byte 512.
    return long_ ? u32(loca_, 4 * std::uint64_t{i}) : 2 * std::uint64_t{u16(loca_, 2 * std::uint64_t{i})};
  }

  static std::string glyph_error(std::uint32_t g, const char* what) {
    return "its glyph " + std::to_string(g) + " " + what;
  }

  std::string visit(std::uint32_t g, int depth) {
    GlyphInfo& info = info_[g];
    // The first error ends the whole run, so a glyph that is done when met again is one that
    // passed.
    if (info.state == GlyphInfo::done) return {};
    // Coming back to a glyph that is still being measured means it contains itself, directly or
    // through its parts. Without this test the recursion would go round that loop.
    if (info.state == GlyphInfo::visiting) return glyph_error(g, "is made of itself");
    if (depth > kMaxCompositeDepth) return glyph_error(g, "nests its parts too deeply");
    info.state = GlyphInfo::visiting;
    std::string error = measure(g, depth);
    info_[g].state = GlyphInfo::done;
    return error;
  }

  std::string measure(std::uint32_t g, int depth) {
    const std::uint64_t start = loca_entry(g);
    // Each glyph ends where the next begins; for the last glyph this reads the extra entry at the
    // end of the loca table.
    const std::uint64_t next = loca_entry(g + 1);
    if (start > glyf_.size() || next > glyf_.size()) return glyph_error(g, "lies outside the glyf table");
    if (start == next) return {};  // no outline
    // stb_truetype reads from the start on and stops where the data says,
    // so the glyph's bytes are bounded by the table's end only.
    const Bytes data = glyf_.subspan(start);
    // The header is the contour count and four box values of 2 bytes each, and both readers below
    // start at byte 10 behind it.
    if (data.size() < 10) return glyph_error(g, "is cut short");
    const std::int32_t contours = s16(data, 0);
    if (contours > 0) return simple(g, data, static_cast<std::uint32_t>(contours));
    if (contours < 0) return composite(g, data, depth);
    // A glyph with zero contours keeps no points and an empty box, so a composite that uses it
    // gains nothing from it.
    return {};
  }

  std::string simple(std::uint32_t g, Bytes data, std::uint32_t contours) {
    std::uint64_t at = 10;
    // The last 2 bytes are the instruction length that follows the array of contour ends.
    if (at + 2 * std::uint64_t{contours} + 2 > data.size()) return glyph_error(g, "is cut short");
    std::uint32_t previous = 0;
    for (std::uint32_t c = 0; c < contours; ++c) {
      const std::uint32_t end = u16(data, at + 2 * c);
      // The first contour may end at point 0, but each later end must be higher than the one
      // before. That makes the last end plus one the number of points, at most 65536.
      if (c > 0 && end <= previous) return glyph_error(g, "has contours out of order");
      previous = end;
    }
    const std::uint32_t points = previous + 1;
    // True when the last contour has a single point. With ends 3, 9 and 10 the third contour is
    // point 10 alone. This has to be worked out while at still points to the array of ends.
    const bool single_last = contours == 1 ? points == 1 : previous == u16(data, at + 2 * (contours - 2)) + 1;
    at += 2 * std::uint64_t{contours};
    // The length itself was covered by the size test above. The instructions may run past the
    // data, which the first test in the flag loop then catches, as there is at least one point.
    at += 2 + std::uint64_t{u16(data, at)};  // instructions
    std::vector<std::uint8_t> flags(points);
    for (std::uint32_t i = 0; i < points;) {
      if (at >= data.size()) return glyph_error(g, "is cut short");
      const std::uint8_t flag = data[at++];
      std::uint32_t repeat = 0;
      // Bit 8 says that the next byte counts further copies of this flag: 3 there makes four
      // points share it. Copies beyond the number of points are dropped.
      if (flag & 8) {
        if (at >= data.size()) return glyph_error(g, "is cut short");
        repeat = data[at++];
      }
      for (std::uint32_t r = 0; r <= repeat && i < points; ++r) flags[i++] = flag;
    }
    // A last contour of one off-curve point makes the rasteriser read past
    // its points.
    if (single_last && !(flags[points - 1] & 1)) return glyph_error(g, "ends with a contour it cannot close");
    // The x coordinates, then the y ones: a byte (its sign by a flag), the
    // same as before, or 16 bits.
    std::vector<std::int16_t> xs(points), ys(points);
    // Reads one coordinate of every point, going on from where at stands, so the x pass must run
    // before the y pass. Each value is a step from the point before.
    const auto coordinates = [&](std::uint8_t short_flag, std::uint8_t same_flag, std::vector<std::int16_t>& out) {
      std::int32_t value = 0;
      for (std::uint32_t i = 0; i < points; ++i) {
        const std::uint8_t flag = flags[i];
        if (flag & short_flag) {
          if (at + 1 > data.size()) return false;
          const std::int32_t delta = data[at++];
          // In the short form the second flag is the sign: byte 5 moves by +5 with the flag set
          // and by -5 with it clear.
          value += (flag & same_flag) ? delta : -delta;
        } else if (!(flag & same_flag)) {
          if (at + 2 > data.size()) return false;
          // The sum stays within 32 bits, as 65536 points times the lowest step of -32768 is
          // exactly the smallest 32-bit value.
          value += s16(data, at);
          at += 2;
        }
        // The library holds coordinates in 16 bits, so a sum beyond that range is cut in the same
        // way here.
        out[i] = static_cast<std::int16_t>(value);
      }
      return true;
    };
    if (!coordinates(2, 16, xs) || !coordinates(4, 32, ys)) return glyph_error(g, "is cut short");
    Box box;
    // Off-curve points count too. A curve stays within the hull of its control points, so the box
    // encloses the drawn shape.
    for (std::uint32_t i = 0; i < points; ++i) box.add(xs[i], ys[i]);
    GlyphInfo& info = info_[g];
    // An upper bound, with two more per contour for opening and closing it: 20 points in 2
    // contours give 24. At most 65536 points and 32767 contours give 131,070, so a simple glyph
    // stays under kMaxGlyphVertices without a test here.
    info.vertices = points + 2 * std::uint64_t{contours};
    info.box = box;
    return {};
  }

  // Reads the list of part records to its end first, then measures each part and adds up its
  // points and its moved box. Every record takes at least 6 bytes, so the first loop ends even if
  // the data sets the flag for more parts each time.
  std::string composite(std::uint32_t g, Bytes data, int depth) {
    std::vector<Component> parts;
    std::uint64_t at = 10;
    for (bool more = true; more;) {
      if (at + 4 > data.size()) return glyph_error(g, "is cut short");
      const std::uint32_t flags = u16(data, at);
      Component part;
      part.glyph = u16(data, at + 2);
      at += 4;
      // Parts placed by matching points are something stb_truetype stops on.
      if (!(flags & 2)) return glyph_error(g, "places a part by matching points");
      // Bit 1 selects 16-bit shifts, otherwise they are signed bytes.
      if (flags & 1) {
        if (at + 4 > data.size()) return glyph_error(g, "is cut short");
        part.matrix[4] = static_cast<float>(s16(data, at));
        part.matrix[5] = static_cast<float>(s16(data, at + 2));
        at += 4;
      } else {
        if (at + 2 > data.size()) return glyph_error(g, "is cut short");
        part.matrix[4] = static_cast<float>(static_cast<std::int8_t>(data[at]));
        part.matrix[5] = static_cast<float>(static_cast<std::int8_t>(data[at + 1]));
        at += 2;
      }
      // The three scale forms exclude each other and are tested in this order: one scale for both
      // axes, one for each axis, or a full 2 by 2 matrix. Values have 14 fraction bits, so 0x4000
      // is 1.0 and 0x2000 is 0.5.
      if (flags & 8) {
        if (at + 2 > data.size()) return glyph_error(g, "is cut short");
        part.matrix[0] = part.matrix[3] = static_cast<float>(s16(data, at)) / 16384.0f;
        at += 2;
      } else if (flags & 64) {
        if (at + 4 > data.size()) return glyph_error(g, "is cut short");
        part.matrix[0] = static_cast<float>(s16(data, at)) / 16384.0f;
        part.matrix[3] = static_cast<float>(s16(data, at + 2)) / 16384.0f;
        at += 4;
      } else if (flags & 128) {
        if (at + 8 > data.size()) return glyph_error(g, "is cut short");
        for (int k = 0; k < 4; ++k) part.matrix[k] = static_cast<float>(s16(data, at + 2 * k)) / 16384.0f;
        at += 8;
      }
      parts.push_back(part);
      more = (flags & 32) != 0;
    }
    std::uint64_t vertices = 0;
    Box box;
    for (const Component& part : parts) {
      // A part the face does not have draws nothing.
      if (part.glyph >= info_.size()) continue;
      std::string error = visit(part.glyph, depth + 1);
      if (!error.empty()) return error;
      const GlyphInfo& child = info_[part.glyph];
      // A part counts each time it is used, because drawing copies its points: ten uses of a glyph
      // with 300 give 3000.
      vertices += child.vertices;
      if (vertices > kMaxGlyphVertices) return glyph_error(g, "has too many points");
      // Its zero corners are no real points, and adding them would stretch the box towards the
      // origin.
      if (child.box.empty) continue;
      // The rasteriser moves every point as below and stores it in 16 bits:
      // the corners of the part's box bound what it stores.
      const std::array<float, 6>& m = part.matrix;
      const float sx = std::sqrt(m[0] * m[0] + m[1] * m[1]);
      const float sy = std::sqrt(m[2] * m[2] + m[3] * m[3]);
      for (const std::int32_t cx : {child.box.x0, child.box.x1}) {
        for (const std::int32_t cy : {child.box.y0, child.box.y1}) {
          // The length factor applies to the shift as well as to the scaled point. At half scale
          // with a shift of 10, x = 100 becomes 0.5 * (50 + 10) = 30.
          const float px = sx * (m[0] * static_cast<float>(cx) + m[2] * static_cast<float>(cy) + m[4]);
          const float py = sy * (m[1] * static_cast<float>(cx) + m[3] * static_cast<float>(cy) + m[5]);
          // The conversion below drops the fraction towards zero, so -32768.9 still fits as
          // -32768; hence the open limits at -32769 and 32768. The negated form also refuses a
          // value that is not a number.
          if (!(px > -32769.0f && px < 32768.0f && py > -32769.0f && py < 32768.0f)) {
            return glyph_error(g, "moves a part beyond the coordinate range");
          }
          // A composite that uses this glyph as a part starts from this box in turn, so the bound
          // carries upwards.
          box.add(static_cast<std::int16_t>(px), static_cast<std::int16_t>(py));
        }
      }
    }
    GlyphInfo& info = info_[g];
    info.vertices = vertices;
    info.box = box;
    return {};
  }

  Bytes glyf_;
  Bytes loca_;
  bool long_;
  // One entry per glyph, sized once in the constructor. The methods hold references into it across
  // the recursion, so it must not grow.
  std::vector<GlyphInfo> info_;
};

// --- CFF structure --------------------------------------------------------------

// One INDEX of the CFF table: where it starts and ends, its element count and
// offset size.
struct CffIndex {
  std::uint64_t start = 0;
  // One past the last data byte, which is where the next INDEX starts when several follow each
  // other.
  std::uint64_t end = 0;
  std::uint32_t count = 0;
  std::uint32_t offset_size = 0;
};

// Joins size bytes, high byte first: 00 01 2C with size 3 gives 300. The caller checks that they
// lie in the table.
std::uint64_t cff_offset(Bytes cff, std::uint64_t at, std::uint32_t size) {
  std::uint64_t value = 0;
  for (std::uint32_t i = 0; i < size; ++i) value = (value << 8) | cff[at + i];
  return value;
}

// The INDEX at `at`; none when it does not fit the table, or (then with
// disordered set) when its offsets fall or leave its data. stb_truetype
// cuts an element out with int arithmetic on its two offsets and trusts the
// result, so every offset must lie between 1 (the data's start) and the
// last one, each no smaller than the one before.
std::optional<CffIndex> cff_index(Bytes cff, std::uint64_t at, bool* disordered = nullptr) {
  // Cleared on every call, so check_cff can use one variable for a row of reads without an old
  // result showing up in a later message.
  if (disordered != nullptr) *disordered = false;
  if (at + 2 > cff.size()) return std::nullopt;
  CffIndex index;
  index.start = at;
  index.count = u16(cff, at);
  // An empty INDEX is nothing but its 2-byte count, with no offset size or offsets after it.
  if (index.count == 0) {
    index.end = at + 2;
    return index;
  }
  if (at + 3 > cff.size()) return std::nullopt;
  index.offset_size = cff[at + 2];
  if (index.offset_size < 1 || index.offset_size > 4) return std::nullopt;
  const std::uint64_t offsets = at + 3;
  // There is one offset more than there are elements, the last one marking the end of the data.
  if (offsets + std::uint64_t{index.offset_size} * (index.count + 1) > cff.size()) return std::nullopt;
  const std::uint64_t last = cff_offset(cff, offsets + std::uint64_t{index.offset_size} * index.count,
                                        index.offset_size);
  if (last < 1) return std::nullopt;
  // Offsets count from the byte before the data, hence the - 1. An INDEX at 0 with two elements
  // and the one-byte offsets 1, 4 and 6 has its data at 6 to 10 and ends at 11.
  index.end = offsets + std::uint64_t{index.offset_size} * (index.count + 1) + last - 1;
  if (index.end > cff.size()) return std::nullopt;
  std::uint64_t previous = 1;
  for (std::uint32_t i = 0; i < index.count; ++i) {
    const std::uint64_t offset = cff_offset(cff, offsets + std::uint64_t{index.offset_size} * i, index.offset_size);
    if (offset < previous || offset > last) {
      if (disordered != nullptr) *disordered = true;
      return std::nullopt;
    }
    previous = offset;
  }
  return index;
}

// The reason an INDEX that cff_index did not read is refused: outside when
// it does not fit the table, else the same phrase for every INDEX.
std::string cff_index_refusal(const char* name, bool disordered, const char* outside) {
  if (!disordered) return outside;
  return std::string("its CFF ") + name + " INDEX has offsets that fall or leave its data";
}

// Element i of an index that cff_index read, as stb_truetype cuts it (empty
// when its offsets do not fit the index, which cff_index has refused).
Bytes cff_element(Bytes cff, const CffIndex& index, std::uint32_t i) {
  const std::uint64_t offsets = index.start + 3;
  const std::uint64_t first = cff_offset(cff, offsets + std::uint64_t{index.offset_size} * i, index.offset_size);
  const std::uint64_t after = cff_offset(cff, offsets + std::uint64_t{index.offset_size} * (i + 1), index.offset_size);
  // Points one byte before the data, as offsets start at 1. In an INDEX at 0 with the one-byte
  // offsets 1, 4 and 6 this is 5, so element 1 is the two bytes at 9 and 10.
  const std::uint64_t data = offsets + std::uint64_t{index.offset_size} * (index.count + 1) - 1;
  if (after < first || data + after > index.end) return {};
  return cff.subspan(data + first, after - first);
}

// The first operands of each operator of a DICT that stb_truetype reads as
// integers; none when the DICT holds an operand byte stb_truetype stops on.
struct CffDict {
  struct Entry {
    std::uint32_t op = 0;
    std::vector<std::uint32_t> operands;
    // Cleared by a real number, which is not stored. The operands of such an entry no longer sit
    // at their proper positions and must not be read by index.
    bool integers = true;
  };
  std::vector<Entry> entries;

  // When an operator is repeated, the first entry counts.
  const Entry* find(std::uint32_t op) const {
    for (const Entry& e : entries) {
      if (e.op == op) return &e;
    }
    return nullptr;
  }
};

std::optional<CffDict> cff_dict(Bytes d) {
  CffDict dict;
  std::uint64_t at = 0;
  // Bytes past the end read as 0, so an operand cut off by the end of the DICT is filled up with
  // zeros instead of reading beyond it.
  const auto byte = [&](std::uint64_t i) -> std::uint32_t { return i < d.size() ? d[i] : 0; };
  while (at < d.size()) {
    CffDict::Entry entry;
    while (at < d.size() && d[at] >= 28) {
      const std::uint32_t b0 = d[at];
      // A real number is packed two digits to a byte and ends at the first half-byte of F: 1A 5F
      // after the 30 is 1.5. Its value is not needed, so it is only stepped over.
      if (b0 == 30) {
        entry.integers = false;
        ++at;
        while (at < d.size()) {
          const std::uint32_t v = d[at++];
          if ((v & 0xF) == 0xF || (v >> 4) == 0xF) break;
        }
        continue;
      }
      std::uint32_t value = 0;
      if (b0 >= 32 && b0 <= 246) {
        // Negative values wrap into the unsigned type: byte 100 means -39 and is kept as
        // 0xFFFFFFD9. Used as an offset, such a value lies far outside the table and is refused
        // there.
        value = b0 - 139;
        at += 1;
      } else if (b0 >= 247 && b0 <= 250) {
        // The two-byte forms go on where the one-byte form ends at 107: 247 with 0 is 108, and 250
        // with 255 is 1131.
        value = (b0 - 247) * 256 + byte(at + 1) + 108;
        at += 2;
      } else if (b0 >= 251 && b0 <= 254) {
        value = static_cast<std::uint32_t>(-static_cast<std::int32_t>((b0 - 251) * 256 + byte(at + 1) + 108));
        at += 2;
      } else if (b0 == 28) {
        value = (byte(at + 1) << 8) | byte(at + 2);
        at += 3;
      } else if (b0 == 29) {
        value = (byte(at + 1) << 24) | (byte(at + 2) << 16) | (byte(at + 3) << 8) | byte(at + 4);
        at += 5;
      } else {
        return std::nullopt;  // 31 and 255 are no operands
      }
      entry.operands.push_back(value);
    }
    entry.op = byte(at);
    ++at;
    if (entry.op == 12) {
      // Two-byte operators get numbers above 0xFF so that they cannot clash with the one-byte
      // ones: 12 followed by 36 becomes 0x124.
      entry.op = 0x100 | byte(at);
      ++at;
    }
    dict.entries.push_back(std::move(entry));
  }
  return dict;
}

// The integer operands of op (as many as stb_truetype takes); empty when op
// is absent. False when they are no integers.
bool dict_ints(const CffDict& dict, std::uint32_t op, std::size_t count, std::vector<std::uint32_t>& out) {
  // Operands that are absent stay 0, which the callers take as not given; surplus ones are
  // ignored.
  out.assign(count, 0);
  const CffDict::Entry* entry = dict.find(op);
  if (entry == nullptr) return true;
  if (!entry->integers) return false;
  for (std::size_t i = 0; i < count && i < entry->operands.size(); ++i) out[i] = entry->operands[i];
  return true;
}

// A Private DICT named by a font DICT, and its local subroutines (left
// empty when it has none).
std::string check_private(Bytes cff, const CffDict& font, std::optional<CffIndex>& subrs_out) {
  subrs_out.reset();
  std::vector<std::uint32_t> location;
  // Operator 18 gives the size first and then the offset.
  if (!dict_ints(font, 18, 2, location)) return "its CFF Private entry is no integer";
  const std::uint32_t size = location[0];
  const std::uint32_t offset = location[1];
  // A font DICT without a Private DICT is accepted and simply has no local subroutines.
  if (size == 0 || offset == 0) return {};
  if (!fits(offset, size, cff.size())) return "its CFF Private DICT lies outside the CFF table";
  const std::optional<CffDict> priv = cff_dict(cff.subspan(offset, size));
  if (!priv) return "its CFF Private DICT cannot be read";
  std::vector<std::uint32_t> subrs;
  if (!dict_ints(*priv, 19, 1, subrs)) return "its CFF Subrs entry is no integer";
  if (subrs[0] == 0) return {};
  const char* outside = "its CFF local subroutines lie outside the CFF table";
  // The Subrs offset counts from the start of the Private DICT, not of the CFF table: a DICT at
  // 1000 with Subrs 50 has its INDEX at 1050. The sum is made in 64 bits so that it cannot wrap.
  if (std::uint64_t{offset} + subrs[0] > cff.size()) return outside;
  bool disordered = false;
  subrs_out = cff_index(cff, std::uint64_t{offset} + subrs[0], &disordered);
  if (!subrs_out) return cff_index_refusal("local subroutine", disordered, outside);
  return {};
}

// Runs a glyph's charstring as stb_truetype runs it, following only what
// decides where it reads: the operand count, the stems that size a hint
// mask, and the subroutine calls. A hint mask that runs past the end of its
// charstring stops stb_truetype on an assertion; subroutines that call each
// other many times over would keep it drawing one glyph for ever.
class CharstringWalk {
 public:
  CharstringWalk(Bytes cff, std::optional<CffIndex> globals) : cff_(cff), globals_(globals) {}

  // Empty when the glyph is safe; ops counts the operators run.
  std::string run(std::uint32_t glyph, Bytes charstring, const std::optional<CffIndex>& locals, std::uint64_t& ops) {
    struct Frame {
      Bytes bytes;
      std::size_t at = 0;
    };
    // Room for the glyph's own charstring and ten nested calls, which matches the depth test at
    // the call operators.
    Frame frames[11];
    int depth = 0;
    frames[0] = {charstring, 0};
    int sp = 0;
    // The number of stem hints so far. A hint mask holds one bit for each of them, so a wrong
    // count would shift everything read after the mask.
    std::uint64_t maskbits = 0;
    bool in_header = true;
    std::uint64_t local_ops = 0;
    const auto error = [&](const char* what) { return "its CFF glyph " + std::to_string(glyph) + " " + what; };
    for (;;) {
      // Fetched anew on each pass because a call or a return changes depth.
      Frame& f = frames[depth];
      if (f.at >= f.bytes.size()) return {};  // stb_truetype gives up: no endchar
      // Every pass counts, number pushes included. local_ops limits this glyph alone, while ops
      // goes on adding up over the glyphs for the caller.
      if (++local_ops > kMaxCharstringOps) return error("takes too long to draw");
      ++ops;
      const std::uint32_t b0 = f.bytes[f.at++];
      // The position moves on even past the end, where the byte reads as 0, so the next pass finds
      // the charstring used up and stops.
      const auto byte = [&f]() -> std::uint32_t { return f.at < f.bytes.size() ? f.bytes[f.at++] : (f.at++, 0u); };
      // Most operators use up the whole stack; pushes, calls and returns set this to false to keep
      // it.
      bool clear = true;
      switch (b0) {
        case 0x13:
        case 0x14: {
          // Operands still waiting before the first mask are stems without an operator of their
          // own. Each stem takes two, and the division drops the odd one that gives the glyph's
          // width: 5 operands are 2 stems.
          if (in_header) maskbits += static_cast<std::uint64_t>(sp / 2);
          in_header = false;
          // Rounds up to whole bytes: 9 hints take 2 bytes.
          const std::uint64_t skip = (maskbits + 7) / 8;
          if (f.at + skip > f.bytes.size()) return error("has a hint mask that runs past its charstring");
          f.at += skip;
          break;
        }
        case 0x01:
        case 0x03:
        case 0x12:
        case 0x17:
          maskbits += static_cast<std::uint64_t>(sp / 2);
          break;
        case 0x15:
        case 0x04:
        case 0x16:
          in_header = false;
          if (sp < (b0 == 0x15 ? 2 : 1)) return {};
          break;
        // Drawing operators: stb_truetype gives up on too few operands.
        case 0x05:
          if (sp < 2) return {};
          break;
        case 0x06:
        case 0x07:
          if (sp < 1) return {};
          break;
        case 0x08:
          if (sp < 6) return {};
          break;
        case 0x18:
        case 0x19:
          if (sp < 8) return {};
          break;
        case 0x1A:
        case 0x1B:
        case 0x1E:
        case 0x1F:
          if (sp < 4) return {};
          break;
        case 0x0A:
        case 0x1D: {
          if (sp < 1) return {};
          // Only the subroutine number is taken off; the operands below it stay for the subroutine
          // to use.
          const std::int32_t v = called_[--sp];
          if (depth >= 10) return {};
          const std::optional<CffIndex>& index = b0 == 0x0A ? locals : globals_;
          if (!index) return {};
          const std::int64_t count = index->count;
          // Numbers are stored less a bias that depends on how many subroutines there are, so that
          // small operands reach more of them. With 200 subroutines, -107 calls number 0 and 92
          // calls number 199.
          const std::int64_t bias = count < 1240 ? 107 : count < 33900 ? 1131 : 32768;
          const std::int64_t n = std::int64_t{v} + bias;
          if (n < 0 || n >= count) return {};
          const Bytes sub = cff_element(cff_, *index, static_cast<std::uint32_t>(n));
          if (sub.empty()) return {};
          // The caller's position already stands behind the call operator, so a return goes on
          // from there.
          frames[++depth] = {sub, 0};
          clear = false;
          break;
        }
        case 0x0B:
          if (depth <= 0) return {};
          --depth;
          clear = false;
          break;
        case 0x0E:
          // The end operator finishes the glyph at any depth, even inside a subroutine.
          return {};
        case 0x0C: {
          const std::uint32_t b1 = byte();
          static constexpr int kFlexOperands[] = {7, 13, 9, 11};  // hflex, flex, hflex1, flex1
          // The two range tests must stay ahead of the table lookup, as they keep its index
          // between 0 and 3.
          if (b1 < 0x22 || b1 > 0x25 || sp < kFlexOperands[b1 - 0x22]) return {};
          break;
        }
        default: {
          if (b0 != 255 && b0 != 28 && b0 < 32) return {};  // reserved: stb_truetype gives up
          // Only callsubr and callgsubr use a value: keep what stb_truetype
          // would call with.
          std::int32_t value = 0;
          if (b0 == 255) {
            std::uint32_t raw = 0;
            for (int k = 0; k < 4; ++k) raw = (raw << 8) | byte();
            // The number has 16 fraction bits, and the cast drops what is left of them: 0x00018000
            // is 1.5 and calls with 1.
            value = static_cast<std::int32_t>(static_cast<float>(static_cast<std::int32_t>(raw)) / 65536.0f);
          } else if (b0 == 28) {
            // Read in a statement of its own because C++ does not fix which side of the | below is
            // evaluated first, and both bytes come from the same moving position.
            const std::uint32_t high = byte();
            value = static_cast<std::int16_t>((high << 8) | byte());
          } else if (b0 <= 246) {
            value = static_cast<std::int32_t>(b0) - 139;
          } else if (b0 <= 250) {
            value = static_cast<std::int16_t>((b0 - 247) * 256 + byte() + 108);
          } else {
            value = static_cast<std::int16_t>(-static_cast<std::int32_t>((b0 - 251) * 256) - static_cast<std::int32_t>(byte()) - 108);
          }
          // The stack has 48 places; the walk ends before a write could go past the last one.
          if (sp >= 48) return {};
          called_[sp++] = value;
          clear = false;
          break;
        }
      }
      if (clear) sp = 0;
    }
  }

 private:
  Bytes cff_;
  std::optional<CffIndex> globals_;
  // The operand stack, kept between runs without being cleared. sp starts at 0 for each glyph, so
  // no value left from an earlier one is read.
  std::int32_t called_[48] = {};
};

std::string check_cff(Bytes cff, std::uint32_t glyphs) {
  if (cff.size() < 4) return "its CFF table is too short";
  bool disordered = false;
  // Byte 2 of the header is the header's size, and so the place of the first INDEX. The name, top
  // DICT, string and global subroutine INDEXes follow one another, each read from the end of the
  // one before.
  const std::optional<CffIndex> names = cff_index(cff, cff[2], &disordered);
  if (!names) return cff_index_refusal("name", disordered, "its CFF name INDEX lies outside the CFF table");
  const std::optional<CffIndex> top = cff_index(cff, names->end, &disordered);
  if (!top || top->count == 0) {
    // For an empty INDEX disordered is false, so it gets the message about a missing one.
    return cff_index_refusal("top DICT", disordered, "its CFF top DICT INDEX is missing or lies outside the CFF table");
  }
  const std::optional<CffIndex> strings = cff_index(cff, top->end, &disordered);
  if (!strings) return cff_index_refusal("string", disordered, "its CFF string INDEX lies outside the CFF table");
  const std::optional<CffIndex> globals = cff_index(cff, strings->end, &disordered);
  if (!globals) {
    return cff_index_refusal("global subroutine", disordered, "its CFF global subroutines lie outside the CFF table");
  }
  const std::optional<CffDict> dict = cff_dict(cff_element(cff, *top, 0));
  if (!dict) return "its CFF top DICT cannot be read";

  std::vector<std::uint32_t> charstrings, type, fdarray, fdselect;
  // Operator 17 locates the charstrings, 0x106 gives their type, 0x124 locates the FDArray and
  // 0x125 the FDSelect.
  if (!dict_ints(*dict, 17, 1, charstrings) || !dict_ints(*dict, 0x106, 1, type) ||
      !dict_ints(*dict, 0x124, 1, fdarray) || !dict_ints(*dict, 0x125, 1, fdselect)) {
    return "its CFF top DICT has an offset that is no integer";
  }
  // dict_ints gives 0 for an absent operator too, and an absent type means the default of 2, so
  // the type is judged only when the entry exists.
  if (dict->find(0x106) != nullptr && type[0] != 2) return "its CFF glyphs are not Type 2 charstrings";
  if (charstrings[0] == 0) return "its CFF table has no charstrings";
  const std::optional<CffIndex> outlines = cff_index(cff, charstrings[0], &disordered);
  if (!outlines) return cff_index_refusal("charstring", disordered, "its CFF charstrings lie outside the CFF table");
  if (outlines->count < glyphs) return "its CFF table has fewer charstrings than the face has glyphs";
  std::optional<CffIndex> top_locals;
  if (std::string error = check_private(cff, *dict, top_locals); !error.empty()) return error;

  // The local subroutines of every glyph: the top DICT's, or in a CID font
  // those of the font DICT its FDSelect entry names.
  std::vector<std::optional<CffIndex>> font_locals;
  // Stays empty unless the font has an FDArray, which is how the loop at the end tells the two
  // kinds apart. check_face refuses a face with no glyphs, so once resized it is not empty.
  std::vector<std::uint8_t> glyph_font;
  if (fdarray[0] != 0) {
    if (fdselect[0] == 0) return "its CFF font has an FDArray without an FDSelect";
    const std::optional<CffIndex> fonts = cff_index(cff, fdarray[0], &disordered);
    if (!fonts || fonts->count == 0) {
      return cff_index_refusal("FDArray", disordered, "its CFF FDArray lies outside the CFF table");
    }
    for (std::uint32_t i = 0; i < fonts->count; ++i) {
      const std::optional<CffDict> font = cff_dict(cff_element(cff, *fonts, i));
      if (!font) return "its CFF font DICT cannot be read";
      std::optional<CffIndex> locals;
      if (std::string error = check_private(cff, *font, locals); !error.empty()) return error;
      // Pushed even when there are no local subroutines, so that a position in this list stays
      // equal to the font DICT's number.
      font_locals.push_back(locals);
    }
    // Every glyph must name a font DICT that exists.
    const std::uint64_t select = fdselect[0];
    if (select >= cff.size()) return "its CFF FDSelect lies outside the CFF table";
    const Bytes s = cff.subspan(select);
    glyph_font.resize(glyphs);
    // Format 0 is one font DICT number per glyph after the format byte.
    if (s[0] == 0) {
      if (1 + std::uint64_t{glyphs} > s.size()) return "its CFF FDSelect is cut short";
      for (std::uint32_t g = 0; g < glyphs; ++g) {
        if (s[1 + g] >= fonts->count) return "its CFF FDSelect names a font DICT that does not exist";
        glyph_font[g] = s[1 + g];
      }
    } else {
      if (s[0] != 3) return "its CFF FDSelect has a format stb_truetype cannot read";
      if (s.size() < 5) return "its CFF FDSelect is cut short";
      const std::uint32_t ranges = u16(s, 1);
      if (5 + 3 * std::uint64_t{ranges} > s.size()) return "its CFF FDSelect is cut short";
      // In format 3 each range is its first glyph and a font DICT number, and the next range's
      // first glyph, or the closing value after the last range, is its end. With firsts 0 and 40
      // and closing value 100 the ranges cover glyphs 0 to 39 and 40 to 99 in 11 bytes.
      std::uint32_t first = u16(s, 3);
      if (ranges == 0 || first != 0) return "its CFF FDSelect leaves glyphs without a font DICT";
      for (std::uint32_t r = 0; r < ranges; ++r) {
        const std::uint64_t entry = 5 + 3 * std::uint64_t{r};
        const std::uint32_t font = s[entry];
        const std::uint32_t end = u16(s, entry + 1);
        // Ends must rise, so no range is empty or runs backwards and each one starts where the
        // last stopped.
        if (end <= first) return "its CFF FDSelect leaves glyphs without a font DICT";
        if (font >= fonts->count) return "its CFF FDSelect names a font DICT that does not exist";
        // A range may reach past the face's last glyph; the second test keeps the writes inside
        // glyph_font.
        for (std::uint32_t g = first; g < end && g < glyphs; ++g) glyph_font[g] = static_cast<std::uint8_t>(font);
        first = end;
      }
      if (first < glyphs) return "its CFF FDSelect leaves glyphs without a font DICT";
    }
  }

  CharstringWalk walk(cff, globals);
  std::uint64_t ops = 0;
  for (std::uint32_t g = 0; g < glyphs; ++g) {
    const std::optional<CffIndex>& locals = glyph_font.empty() ? top_locals : font_locals[glyph_font[g]];
    if (std::string error = walk.run(g, cff_element(cff, *outlines, g), locals, ops); !error.empty()) return error;
    // Tested after each glyph, so the total can pass the limit by no more than one glyph's own
    // 65536.
    if (ops > kMaxFaceCharstringOps) return "its CFF glyphs take too long to draw";
  }
  return {};
}

// --- The face ---------------------------------------------------------------------

std::string check_face(Bytes file, std::uint64_t start, Range& cff_out) {
  if (start + 12 > file.size()) return "its table directory lies outside the file";
  Directory dir{file, start, u16(file, start + 4)};
  // This has to come before the loop and before Directory::find, which both read the records
  // unchecked.
  if (start + 12 + 16 * std::uint64_t{dir.count} > file.size()) {
    return "its table directory runs past the end of the file";
  }
  // Every table is tested, used or not, so any range that find returns later can be cut out of the
  // file directly.
  for (std::uint32_t i = 0; i < dir.count; ++i) {
    const std::uint64_t at = start + 12 + 16 * std::uint64_t{i};
    if (!fits(u32(file, at + 8), u32(file, at + 12), file.size())) {
      return "its " + tag_text(file, at) + " table lies outside the file";
    }
  }
  const Range cmap = dir.find("cmap");
  const Range head = dir.find("head");
  const Range hhea = dir.find("hhea");
  const Range hmtx = dir.find("hmtx");
  const Range maxp = dir.find("maxp");
  const Range glyf = dir.find("glyf");
  const Range loca = dir.find("loca");
  const Range cff = dir.find("CFF ");
  for (const auto& [range, tag] : {std::pair{cmap, "cmap"}, {head, "head"}, {hhea, "hhea"}, {hmtx, "hmtx"},
                                  {maxp, "maxp"}}) {
    if (!range.present()) return std::string("it has no ") + tag + " table";
  }
  if (!glyf.present() && !cff.present()) return "it has neither glyf nor CFF outlines";
  if (glyf.present() && !loca.present()) return "it has no loca table";

  // The fields read from this table are units per em at 18 and the glyph location format at 50,
  // both within 54 bytes.
  if (head.length < 54) return "its head table is too short";
  const std::uint32_t units = u16(file, head.offset + 18);
  if (units < 16 || units > 16384) return "its units per em (" + std::to_string(units) + ") are out of range";
  if (maxp.length < 6) return "its maxp table is too short";
  const std::uint32_t glyphs = u16(file, maxp.offset + 4);
  if (glyphs == 0) return "it has no glyphs";
  if (hhea.length < 36) return "its hhea table is too short";
  const std::uint32_t long_metrics = u16(file, hhea.offset + 34);
  if (long_metrics == 0) return "its hhea table gives no horizontal metrics";
  // The first long_metrics glyphs have 4 bytes each and the rest only a 2-byte side bearing: 100
  // glyphs with 80 long metrics need 320 + 40 = 360 bytes.
  const std::uint64_t metrics_needed = glyphs <= long_metrics
                                           ? 4 * std::uint64_t{glyphs}
                                           : 4 * std::uint64_t{long_metrics} + 2 * std::uint64_t{glyphs - long_metrics};
  if (hmtx.length < metrics_needed) return "its hmtx table is shorter than its glyph count needs";

  if (std::string error = check_cmap(file, cmap); !error.empty()) return error;

  const Range name = dir.find("name");
  // A face without a name table is accepted.
  if (name.present()) {
    if (name.length < 6) return "its name table is too short";
    const Bytes table = file.subspan(name.offset, name.length);
    const std::uint32_t count = u16(table, 2);
    const std::uint64_t strings = u16(table, 4);
    if (6 + 12 * std::uint64_t{count} > table.size()) return "its name table lists more names than it holds";
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint64_t at = 6 + 12 * std::uint64_t{i};
      // Each record holds the length at 8 and the offset at 10, and that offset counts from the
      // start of the string area.
      if (strings + u16(table, at + 10) + u16(table, at + 8) > table.size()) {
        return "a name in its name table lies outside the table";
      }
    }
  }

  // With both kinds of outline present, glyf is the one checked and the CFF table is left alone.
  if (glyf.present()) {
    const std::uint32_t format = u16(file, head.offset + 50);
    if (format > 1) return "its glyph location format (" + std::to_string(format) + ") is unknown";
    const std::uint64_t entry = format == 0 ? 2 : 4;
    // One entry more than there are glyphs, because the last glyph's end is read from it.
    if (loca.length < entry * (std::uint64_t{glyphs} + 1)) return "its loca table is shorter than its glyph count needs";
    OutlineCheck outlines(file.subspan(glyf.offset, glyf.length), file.subspan(loca.offset, loca.length),
                          format == 1, glyphs);
    return outlines.run();
  }
  // Set only on this path, so for glyf outlines the caller's range stays absent and it leaves the
  // library's CFF state as it is.
  cff_out = cff;
  return check_cff(file.subspan(cff.offset, cff.length), glyphs);
}

}  // namespace

// Counts faces from the header alone without looking into them; 0 means no font or a list of face
// offsets that does not fit the file.
std::int32_t checked_face_count(Bytes file) {
  if (is_font_tag(file)) return 1;
  if (!is_collection(file)) return 0;
  const std::uint32_t count = u32(file, 8);
  // The first test keeps the count within the signed result, the second makes sure that every face
  // offset can be read.
  if (count > 0x7FFFFFFF || 12 + 4 * std::uint64_t{count} > file.size()) return 0;
  return static_cast<std::int32_t>(count);
}

FaceCheck open_checked_face(stbtt_fontinfo& info, Bytes file, std::int32_t index) {
  std::uint64_t start = 0;
  if (is_font_tag(file)) {
    if (index != 0) return {false, "it has no face " + std::to_string(index)};
  } else if (is_collection(file)) {
    if (index < 0 || index >= checked_face_count(file)) return {false, "it has no face " + std::to_string(index)};
    // The 4-byte face offsets start behind the 12-byte header, so face 2 has its offset at 20.
    start = u32(file, 12 + 4 * std::uint64_t(index));
  } else {
    return {};
  }
  // With the file below 2 GiB, the later casts of the face's start and the CFF length to int keep
  // their values.
  if (file.size() > kMaxFontFileBytes) return {false, "it is 2 GiB or larger, more than stb_truetype can address"};
  Range cff;
  if (std::string error = check_face(file, start, cff); !error.empty()) return {false, std::move(error)};
  if (!stbtt_InitFont(&info, file.data(), static_cast<int>(start))) return {};
  if (cff.present()) {
    // stb_truetype reads the CFF table as though it ran on for 512 MiB:
    // hold every read to the table itself.
    info.cff.size = static_cast<int>(cff.length);
    if (info.fdselect.data != nullptr) {
      // Where the FDSelect data begins within the CFF table. Its size is cut to what is left
      // there: in a table of 5000 bytes with FDSelect at 4200 at most 800 remain. The inner
      // minimum keeps that subtraction from wrapping.
      const std::uint64_t from = static_cast<std::uint64_t>(info.fdselect.data - (file.data() + cff.offset));
      info.fdselect.size = static_cast<int>(std::min<std::uint64_t>(
          static_cast<std::uint64_t>(info.fdselect.size), cff.length - std::min(from, cff.length)));
    }
  }
  return {true, {}};
}

// The reason goes in brackets after the path, and without a reason the sentence stands alone.
std::string font_refusal(const std::string& path, const FaceCheck& check) {
  std::string text = path + " is not a TrueType or OpenType font stb_truetype can read";
  if (!check.reason.empty()) text += " (" + check.reason + ")";
  return text;
}

// Draws a glyph into output, which must hold width * height bytes with rows packed without gaps.
// When the glyph's box starts at row 0 it is drawn one row taller into a buffer of its own and
// copied without the extra row; otherwise the library draws it directly.
void make_glyph_bitmap(const stbtt_fontinfo& info, unsigned char* output, int width, int height, float scale,
                       float shift_x, float shift_y, int glyph) {
  if (width <= 0 || height <= 0) return;
  int ix0 = 0, iy0 = 0;
  stbtt_GetGlyphBitmapBoxSubpixel(&info, glyph, scale, scale, shift_x, shift_y, &ix0, &iy0, nullptr, nullptr);
  if (iy0 != 0) {
    stbtt_MakeGlyphBitmapSubpixel(&info, output, width, height, width, scale, scale, shift_x, shift_y, glyph);
    return;
  }
  // Rows are rendered one by one from the edges that cross them, so the
  // rows of the box come out the same with one more above.
  std::vector<unsigned char> taller(static_cast<std::size_t>(width) * static_cast<std::size_t>(height + 1), 0);
  stbtt__bitmap bitmap{width, height + 1, width, taller.data()};
  stbtt_vertex* vertices = nullptr;
  const int count = stbtt_GetGlyphShape(&info, glyph, &vertices);
  // The top edge is given as -1 instead of 0, which puts the extra row above the box. The left
  // edge remains the box's own.
  stbtt_Rasterize(&bitmap, 0.35f, vertices, count, scale, scale, shift_x, shift_y, ix0, -1, 1, info.userdata);
  stbtt_FreeShape(&info, vertices);
  // Leaves out the first row: an 8 by 10 glyph fills 88 bytes here, of which the last 80 are
  // copied.
  std::copy(taller.begin() + width, taller.end(), output);
}

int find_glyph(const stbtt_fontinfo& info, std::uint32_t code_point) {
  // Tested before the cast, since a large value such as 0xFFFFFFFF would turn negative as an int.
  if (code_point > 0x10FFFF) return 0;
  const int glyph = stbtt_FindGlyphIndex(&info, static_cast<int>(code_point));
  // check_cmap does not compare mapped indices with the face's glyph count, so an index beyond it
  // becomes 0 here, the missing glyph.
  return glyph > 0 && glyph < info.numGlyphs ? glyph : 0;
}

}  // namespace velmora::fonts
