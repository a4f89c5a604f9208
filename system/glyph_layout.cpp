/*
 * Finds the font that draws a code point, fits its glyph to the text cell and rasterises it at a
 * sub-pixel shift. glyph_metrics and cached_glyph_bitmap choose the fonts on first use, then look
 * in the two caches of the shared FontState. A missing layout is made by find_glyph_font; a
 * missing bitmap is drawn at that layout's scale and widened by embolden. Layouts hold plain
 * pointers to the faces, so the caches must be emptied before a face is replaced.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <unordered_set>

#include "system/font_check.h"
#include "system/fonts.h"

namespace velmora::fonts {

namespace {

// Code points already reported as missing from every face; kept for the run,
// reloads included.
std::unordered_set<std::uint32_t>& reported_code_points() {
  static std::unordered_set<std::uint32_t> reported;
  return reported;
}

// A shift in pixels as 1/64 steps from 0 to 63 (NaN and negatives as 0).
std::uint32_t shift_steps(float shift) {
  const float steps = shift * 64.0f;
  // Negated so that NaN, which fails the comparison, also gives 0.
  if (!(steps > 0.0f)) return 0;
  // Tested before the cast, which is undefined for a float too large for the integer. A shift of
  // 0.5 gives 32; 1.0 gives 64 and is cut to 63, which still fits the key's six bits.
  if (steps >= 63.0f) return 63;
  return static_cast<std::uint32_t>(steps);
}

struct PixelBox {
  std::int32_t x0, y0, x1, y1;
};

// The glyph box in font units scaled by s and shifted by (sx, sy), rounded
// outwards to whole pixels; y grows downwards.
PixelBox pixel_box(int x0, int y0, int x1, int y1, float s, float sx, float sy) {
  // Font units grow upwards, so y1 gives the top row and y0 the bottom. With s = 1/64 and no
  // shift, y from -100 to 700 becomes rows -11 to 2, 13 in height.
  return {static_cast<std::int32_t>(std::floor(sx + static_cast<float>(x0) * s)),
          static_cast<std::int32_t>(std::floor(sy - static_cast<float>(y1) * s)),
          static_cast<std::int32_t>(std::ceil(sx + static_cast<float>(x1) * s)),
          static_cast<std::int32_t>(std::ceil(sy - static_cast<float>(y0) * s))};
}

void glyph_box(const FontFace& face, int glyph, int& x0, int& y0, int& x1, int& y1) {
  x0 = y0 = x1 = y1 = 0;
  // A TrueType glyph without an outline, such as a space, fails here; the zero box then means
  // nothing to draw.
  if (!stbtt_GetGlyphBox(&face.info, glyph, &x0, &y0, &x1, &y1)) x0 = y0 = x1 = y1 = 0;
}

}  // namespace

void reset_glyph_reports() { reported_code_points().clear(); }

std::int32_t glyph_left(std::int32_t ix0, std::int32_t width) {
  // Columns 1 to 18 of the cell; when a glyph is too wide for both bounds the
  // right one wins.
  return std::min(std::max(ix0, 1), 19 - width);
}

std::int32_t glyph_top(std::int32_t iy0, std::int32_t height, std::int32_t baseline) {
  // Keeps the top at row 0 or below, then the bottom within row 20, which wins if both cannot
  // hold; the end restates the result for a baseline at row 16. With baseline 16, height 14 and
  // iy0 -8, 8 is raised to 10, so the glyph ends at 20.
  return std::max(std::min(-iy0, baseline), baseline + height - 20) - baseline + 16;
}

std::uint64_t glyph_bitmap_key(std::uint32_t code_point, float shift_x, float shift_y) {
  // Six bits for each shift below the code point: U+0041 at shifts 0.5 and 0 gives 0x41800.
  return (static_cast<std::uint64_t>(code_point) << 12) | (shift_steps(shift_x) << 6) | shift_steps(shift_y);
}

GlyphLayout find_glyph_font(FontState& state, std::uint32_t code_point) {
  GlyphLayout layout;
  for (const FontFace* face : {state.primary.get(), state.fallback.get()}) {
    if (face == nullptr) continue;
    const int glyph = find_glyph(face->info, code_point);
    // Glyph 0 is a font's missing-glyph shape, so it counts as absent and the fallback gets its
    // turn.
    if (glyph != 0) {
      layout.face = face;
      layout.glyph = glyph;
      break;
    }
  }
  if (layout.face == nullptr) {
    if (reported_code_points().insert(code_point).second) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(code_point));
      std::cout << "[font] no font has U+" << hex << "; it is left blank\n";
    }
    // glyph_layout caches this empty record too, so the faces are not searched again on the next
    // request.
    return layout;
  }

  const FontFace& face = *layout.face;
  layout.found = true;
  int advance_width = 0, left_bearing = 0;
  stbtt_GetGlyphHMetrics(&face.info, layout.glyph, &advance_width, &left_bearing);
  layout.weight = state.weight;
  // Leaves room for the columns embolden adds: weight 1 allows an outline of 17.
  const std::int32_t limit = 18 - state.weight;

  int x0, y0, x1, y1;
  glyph_box(face, layout.glyph, x0, y0, x1, y1);
  float s = face.scale;
  PixelBox box{};
  std::int32_t w = 0, h = 0;
  for (int attempt = 0; attempt < 8; ++attempt) {
    box = pixel_box(x0, y0, x1, y1, s, 0.0f, 0.0f);
    w = box.x1 - box.x0;
    h = box.y1 - box.y0;
    if (w <= limit && h <= 20) break;
    // A box 10 wide and 25 tall multiplies s by 20/25 = 0.8. Outward rounding can still leave it a
    // pixel over, so the loop measures again.
    s *= std::min({0.97f, 20.0f / static_cast<float>(std::max(h, 1)),
                   static_cast<float>(limit) / static_cast<float>(std::max(w, 1))});
  }

  layout.scale_x = s;
  layout.scale_y = s;
  layout.x0 = box.x0;
  layout.y0 = box.y0;
  layout.width = std::max(w, 0);
  if (state.weight > 0) layout.width += state.weight;
  layout.height = std::max(h, 0);
  layout.advance = static_cast<float>(advance_width) * s;
  // A space has no height, so it takes the else branch even when the weight gave it a width; its
  // advance stays.
  if (layout.width != 0 && layout.height != 0) {
    layout.top = glyph_top(box.y0, layout.height, state.baseline);
    layout.left = glyph_left(box.x0, layout.width);
    // Moving or widening the glyph must not let the next one overlap it: left 1 and width 12 raise
    // an advance of 11.5 to 13.
    layout.advance = std::max(static_cast<float>(layout.left + layout.width), layout.advance);
  } else {
    layout.width = 0;
    layout.height = 0;
    layout.left = 0;
    layout.top = 0;
  }
  return layout;
}

const GlyphLayout& FontState::glyph_layout(std::uint32_t code_point) {
  auto found = layouts.find(code_point);
  if (found != layouts.end()) return found->second;
  // An unordered_map does not move its elements when it grows, so the reference holds until the
  // layouts are cleared.
  return layouts.emplace(code_point, find_glyph_font(*this, code_point)).first->second;
}

void embolden(GlyphBitmap& bitmap, std::int32_t k) {
  if (k < 1) return;
  const std::int32_t old_width = bitmap.width;
  const std::int32_t new_width = old_width + k;
  std::vector<std::uint8_t> wider(static_cast<std::size_t>(new_width) * static_cast<std::size_t>(bitmap.height));
  for (std::int32_t y = 0; y < bitmap.height; ++y) {
    const std::uint8_t* in = bitmap.pixels.data() + static_cast<std::size_t>(y) * old_width;
    std::uint8_t* out = wider.data() + static_cast<std::size_t>(y) * new_width;
    for (std::int32_t x = 0; x < new_width; ++x) {
      std::uint8_t value = 0;
      // The window is cut to the old row, as the new columns have no source pixel. With k = 1, the
      // row 0 200 50 0 becomes 0 200 200 50 0.
      for (std::int32_t from = std::max(x - k, 0); from <= std::min(x, old_width - 1); ++from) {
        value = std::max(value, in[from]);
      }
      out[x] = value;
    }
  }
  bitmap.pixels = std::move(wider);
  bitmap.width = new_width;
}

GlyphMetrics glyph_metrics(std::uint32_t code_point) {
  FontState& state = font_state();
  if (!state.chosen) choose_fonts(state);
  return state.glyph_layout(code_point).metrics();
}

GlyphBitmap render_glyph(std::uint32_t code_point, float shift_x, float shift_y) {
  return cached_glyph_bitmap(code_point, shift_x, shift_y);
}

const GlyphBitmap& cached_glyph_bitmap(std::uint32_t code_point, float shift_x, float shift_y) {
  FontState& state = font_state();
  if (!state.chosen) choose_fonts(state);
  const std::uint32_t xs = shift_steps(shift_x);
  const std::uint32_t ys = shift_steps(shift_y);
  // The same packing as glyph_bitmap_key; change both together.
  const std::uint64_t key = (static_cast<std::uint64_t>(code_point) << 12) | (xs << 6) | ys;
  if (auto found = state.bitmaps.find(key); found != state.bitmaps.end()) return found->second;

  const GlyphLayout& layout = state.glyph_layout(code_point);
  GlyphBitmap bitmap;
  if (layout.face != nullptr && layout.width >= 1) {
    const float s = layout.scale_x;
    // Drawn from the quantised steps, not the caller's shift, so that one key stands for one
    // picture.
    const float sx = static_cast<float>(xs) / 64.0f;
    const float sy = static_cast<float>(ys) / 64.0f;
    int x0, y0, x1, y1;
    glyph_box(*layout.face, layout.glyph, x0, y0, x1, y1);
    // Measured again because a shift can add a column: 2 to 18 shifted by 0.5 covers 2 to 19. The
    // offsets below tell the caller how far the box moved.
    const PixelBox box = pixel_box(x0, y0, x1, y1, s, sx, sy);
    bitmap.width = std::max(box.x1 - box.x0, 0);
    bitmap.height = std::max(box.y1 - box.y0, 0);
    bitmap.x_offset = box.x0 - layout.x0;
    bitmap.y_offset = box.y0 - layout.y0;
    bitmap.pixels.assign(static_cast<std::size_t>(bitmap.width) * static_cast<std::size_t>(bitmap.height), 0);
    if (!bitmap.pixels.empty()) {
      make_glyph_bitmap(layout.face->info, bitmap.pixels.data(), bitmap.width, bitmap.height, s, sx, sy,
                        layout.glyph);
      // Runs after drawing, since the rasteriser is given the bare outline's width.
      if (layout.weight >= 1) embolden(bitmap, layout.weight);
    }
  }
  return state.bitmaps.emplace(key, std::move(bitmap)).first->second;
}

}  // namespace velmora::fonts
