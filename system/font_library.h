#pragma once

// The PSP font library (sceLibFont, bound by register_font) answered with the
// host fonts: one library handle, one font, its metrics from the host font
// service, and each glyph merged into the game's own bitmap in guest memory
// in the game's pixel format. The handlers keep no per-library or per-font
// state; everything runs on the emulation thread.

#include <cstdint>

#include "system/fonts.h"

namespace tandril {
class GuestMemory;
}  // namespace tandril

namespace velmora::fonts {

inline constexpr std::uint32_t kFontLibraryHandle = 0x00F0F000;
inline constexpr std::uint32_t kFontHandle = 0x00F0F100;

// Where a game keeps its own cache of drawn glyphs, so that a font change can
// empty it and the game draws its text again. A game profile may point at
// one; all values are guest values.
struct FontCacheDescription {
  std::uint32_t call_site;       // return address of the game's glyph call to watch
  std::uint32_t cache_register;  // guest register (low 5 bits) holding the cache at that call
  std::uint32_t width_offset;    // a byte that must be 20
  std::uint32_t height_offset;   // a byte that must be 20
  std::uint32_t count_offset;    // a 16-bit count
  std::uint32_t slots_offset;    // the table of 16-bit slots
  std::uint32_t slot_count;
  std::uint32_t count_factor;  // the count must be (256 / (cell_gap + 20)) * count_factor * 12
  std::uint32_t cell_gap;
};

// The rectangle of the game's buffer a glyph may be drawn into.
struct ClipRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0x7FFFFFFF;
  std::int32_t height = 0x7FFFFFFF;
};

// Draws the code point as the glyph-image record at image asks (pixel format,
// 26.6 position, buffer size, bytes per line, buffer address), merged into
// what is there by maximum and clipped to the buffer and clip.
void render_guest_glyph(tandril::GuestMemory& memory, std::uint32_t image, std::uint32_t code_point,
                        const ClipRect& clip);
// Writes the game's character-information record from the metrics.
void write_char_info(tandril::GuestMemory& memory, std::uint32_t address, const GlyphMetrics& metrics);

// The font-change callback: empties the game's glyph cache when it is known.
void font_changed();

// FARROW_TRACE_FONT is set (any value, read once).
bool trace_font();
// With trace_font: "[font] " and the formatted text (at most 511 characters)
// on standard error.
void font_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The glyph cache found so far (0: none yet); for the tests.
std::uint32_t detected_font_cache();
// Forgets the remembered guest memory and the detected cache. Every boot
// runs it.
void reset_font_library();

}  // namespace velmora::fonts
