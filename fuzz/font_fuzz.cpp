// libFuzzer target for font files: the font check first, and a face it
// accepts then goes the way the font service takes it: its name, its extent
// and fit to the text cell, and the layout and bitmaps of a few code points
// (through the glyph caches, so with stb_truetype's glyph box, metrics and
// sub-pixel rasteriser). stb_truetype is compiled into this target with the
// sanitizers and its own assertions on, as the system's library has them,
// so that whatever the check lets through and stb_truetype cannot take shows.
//
// The first byte of an input picks the face of a collection; the rest is the
// file.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "system/font_check.h"
#include "system/fonts.h"

// After the project's headers, which include stb_truetype's declarations:
// its implementation is emitted once, here.
#define STB_TRUETYPE_IMPLEMENTATION
#include <stb_truetype.h>

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

constexpr std::uint32_t kCodePoints[] = {'A', 'B', 'C', 'g', ' ', 0x3042, 0x1F600, 0x10FFFF, 0xFFFFFFFF};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::fonts;
  if (size < 2) return 0;
  const std::int32_t index = data[0] % 4;
  // An allocation of exactly the file's size, so that any read past it shows.
  const std::vector<unsigned char> file(data + 1, data + size);
  const std::span<const unsigned char> bytes(file);
  (void)checked_face_count(bytes);

  auto face = std::make_unique<FontFace>();
  const FaceCheck result = open_checked_face(face->info, bytes, index);
  if (!result.ok) return 0;
  face->name = face_name(face->info);
  face->index = index;

  FontState& state = font_state();
  reset_font_state();
  state.primary = std::move(face);
  state.chosen = true;
  state.weight = data[0] >> 6;
  float ascent = 0.0f, descent = 0.0f;
  state.primary->vertical_extent(ascent, descent);
  state.primary->fit_to_cell(16);
  for (const std::uint32_t c : kCodePoints) {
    const GlyphMetrics metrics = glyph_metrics(c);
    check(metrics.height <= 20);
    const GlyphBitmap bitmap = render_glyph(c, 0.25f, 0.75f);
    check(bitmap.pixels.size() == static_cast<std::size_t>(bitmap.width) * static_cast<std::size_t>(bitmap.height));
  }
  reset_font_state();
  return 0;
}
