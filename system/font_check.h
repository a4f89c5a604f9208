#pragma once

// The check a font file passes before stb_truetype sees it. stb_truetype
// trusts every offset, length and count in the file it is given, so a font
// whose table directory points past its end, whose character map or glyph
// outlines run out of their tables, or whose composite glyphs refer to
// themselves would crash the program (or stop it on one of the library's
// assertions). The check walks exactly what stb_truetype reads for the
// facilities this program uses (face lookup in collections, the table
// directory, head, hhea, hmtx, maxp, name, the Unicode character map, the
// glyph outlines of glyf and loca or the CFF table's structure) and refuses
// the face with the reason when any of it lies outside the file, when a CFF
// INDEX's offsets fall or leave its data, or when the file is 2 GiB or
// larger (stb_truetype keeps offsets into it in ints).
//
// Pure functions on the file's bytes: usable from any thread.

#include <stb_truetype.h>

#include <cstdint>
#include <span>
#include <string>

namespace velmora::fonts {

// How many faces the file holds: 1 for a single font, the collection's
// count for a collection whose offsets all lie in the file, 0 for anything
// else.
std::int32_t checked_face_count(std::span<const unsigned char> file);

// What open_checked_face found.
struct FaceCheck {
  bool ok = false;
  // Why a face that looks like a font was refused, as a phrase such as "its
  // cmap table lies outside the file"; empty when the file is no font at all
  // or stb_truetype itself declined it.
  std::string reason;
};

// Checks face index of the file (an index the file does not have is
// refused) and, when it passes, initialises info for it, with the CFF
// table's reads held to the table.
FaceCheck open_checked_face(stbtt_fontinfo& info, std::span<const unsigned char> file, std::int32_t index);

// "<path> is not a TrueType or OpenType font stb_truetype can read", with
// the reason in brackets when there is one.
std::string font_refusal(const std::string& path, const FaceCheck& check);

// stb_truetype's sub-pixel rendering of a glyph of a checked face into a
// bitmap of its box (rows of width bytes), as stbtt_MakeGlyphBitmapSubpixel
// does it. An outline may reach out of the box its glyph header gives (real
// fonts have such glyphs); when that box's top is row 0, the library stops
// on an assertion for any edge above it, so a row more is rendered above
// the box there and dropped.
void make_glyph_bitmap(const stbtt_fontinfo& info, unsigned char* output, int width, int height, float scale,
                       float shift_x, float shift_y, int glyph);

// The glyph of a code point in a checked face: 0 for a code point beyond
// Unicode and for a glyph index the face does not have.
int find_glyph(const stbtt_fontinfo& info, std::uint32_t code_point);

}  // namespace velmora::fonts
