/*
 * Answers the game's sceLibFont calls with one replacement font and draws its glyphs into buffers
 * in guest memory. Each handler takes its arguments from the guest registers and leaves its result
 * through set_return; register_font binds the handlers to their library names. A drawing call ends
 * in render_guest_glyph, which clips a cached bitmap and merges it row by row, directly in host
 * memory where it can and through checked accesses otherwise. The unclipped drawing call also
 * records the guest memory and looks for the game's own glyph cache, and font_changed later uses
 * both to overwrite the cache's slots.
 */
#include "system/font_library.h"

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "base/switches.h"
#include "core/context.h"
#include "core/game_profile.h"
#include "core/guest_memory.h"
#include "core/runtime.h"
#include "kernel/boot/hle_registrar.h"
#include "kernel/threads/kernel.h"
#include "system/register_system.h"

namespace velmora {

using tandril::AllegrexContext;
using tandril::GuestMemory;
using tandril::Runtime;
namespace reg = tandril::reg;

namespace fonts {
namespace {

// The font's metrics as the game reads them: a 20-pixel cell with the
// baseline 15 pixels down.
constexpr float kFontMetrics[10] = {20, 20, 15, -5, 0, 15, 10, 15, 20, 20};
// These are fixed-point numbers with 6 fraction bits: 960, -320 and 1280. They must agree with
// kFontMetrics, which get_font_info multiplies by 64 itself, and ascender minus descender must
// stay the cell height (15 + 5 = 20).
constexpr std::int32_t kAscender64 = 15 * 64;
constexpr std::int32_t kDescender64 = -5 * 64;
constexpr std::int32_t kCellHeight64 = 20 * 64;

// Both fields are filled through get_char_glyph_image and read by font_changed, which does nothing
// to the game's memory until both are set. The memory pointer is borrowed, so reset_font_library
// has to run before that memory goes away if the font can still change afterwards.
struct LibraryState {
  GuestMemory* memory = nullptr;  // of the last glyph drawn
  std::uint32_t cache = 0;        // the game's glyph cache, once found
};

LibraryState& library_state() {
  static LibraryState state;
  return state;
}

// Address 0 means the game passed no error word. The handlers take the address from different
// registers (a1, a2 or a3), depending on how many arguments come before it.
void clear_error_word(GuestMemory& memory, std::uint32_t address) {
  if (address != 0) memory.store32(address, 0);
}

float read_float(const GuestMemory& memory, std::uint32_t address) {
  return std::bit_cast<float>(memory.read32(address));
}

// Looks for the game's glyph cache at the described call site, once.
void detect_glyph_cache(GuestMemory& memory, const AllegrexContext& ctx) {
  // A profile without a description, a cache already found or a call from another return address
  // ends the search at once, so the checks below run only for the described call. A failed check
  // leaves cache at 0, and the next call from that site tries again.
  const FontCacheDescription* description = game_profile().font_cache;
  LibraryState& state = library_state();
  if (description == nullptr || state.cache != 0 || ctx.gpr[reg::ra] != description->call_site) return;
  // The mask keeps the index within the 32 general registers whatever the description holds.
  const std::uint32_t base = ctx.gpr[description->cache_register & 31];
  // Computed in 64 bits so that a large slot count can't wrap to a small length. The range reaches
  // the end of the 16-bit slots, which is what lets font_changed write them later without checking
  // again.
  const std::uint64_t length =
      static_cast<std::uint64_t>(description->slots_offset) + 2ull * description->slot_count;
  if (!memory.valid(base, length)) return;
  // The width, height and count fields may lie outside the range just checked, so each is checked
  // on its own before it is read.
  const auto inside = [&](std::uint32_t offset, std::uint64_t width) { return memory.valid(base + offset, width); };
  if (!inside(description->width_offset, 1) || memory.read8(base + description->width_offset) != 20) return;
  if (!inside(description->height_offset, 1) || memory.read8(base + description->height_offset) != 20) return;
  // A gap of 2^32 - 20 would divide by zero: no cache has such cells.
  const std::uint32_t cell = description->cell_gap + 20;
  if (cell == 0) return;
  // The count the game must hold if base really is the cache: a gap of 1 makes cells of 21, 256 /
  // 21 gives 12, and with a count factor of 2 the expected value is 12 * 2 * 12 = 288. The
  // division drops the remainder on purpose of the match, so the order of the operations matters.
  const std::uint32_t expected = (256u / cell) * description->count_factor * 12u;
  if (!inside(description->count_offset, 2) ||
      memory.read16(base + description->count_offset) != expected) {
    return;
  }
  state.cache = base;
  font_log("game glyph cache at %08X", base);
}

void lib_new(Runtime& runtime, AllegrexContext& ctx) {
  GuestMemory& memory = runtime.memory();
  const std::uint32_t params = ctx.gpr[reg::a0];
  // The parameter block is read for the trace alone; the handle returned is the same constant
  // whatever the game asks for.
  if (params != 0 && trace_font()) {
    font_log("NewLib params=%08X userData=%08X numFonts=%u cache=%08X alloc=%08X free=%08X ra=%08X", params,
             memory.read32(params), memory.read32(params + 4), memory.read32(params + 8),
             memory.read32(params + 12), memory.read32(params + 16), ctx.gpr[reg::ra]);
  }
  clear_error_word(memory, ctx.gpr[reg::a1]);
  set_return(ctx, kFontLibraryHandle);
}

void lib_done(Runtime&, AllegrexContext& ctx) {
  font_log("DoneLib lib=%08X", ctx.gpr[reg::a0]);
  set_return(ctx, 0);
}

void get_num_font_list(Runtime& runtime, AllegrexContext& ctx) {
  font_log("GetNumFontList lib=%08X", ctx.gpr[reg::a0]);
  clear_error_word(runtime.memory(), ctx.gpr[reg::a1]);
  // One font in the list, which is why find_optimum_font can answer index 0 to any request.
  set_return(ctx, 1);
}

void find_optimum_font(Runtime& runtime, AllegrexContext& ctx) {
  GuestMemory& memory = runtime.memory();
  const std::uint32_t style = ctx.gpr[reg::a1];
  // font_log's arguments are evaluated even when tracing is off, so this test outside it spares
  // the string and memory reads. The requested style has no influence on the result.
  if (style != 0 && trace_font()) {
    const std::string name = tandril::read_guest_string(memory, style + 32, 64);
    const std::string file = tandril::read_guest_string(memory, style + 96, 64);
    font_log(
        "FindOptimumFont style=%08X h=%g v=%g hres=%g vres=%g weight=%g family=%u style=%u sub=%u lang=%u "
        "region=%u country=%u name='%s' file='%s' attr=%08X ra=%08X",
        style, read_float(memory, style), read_float(memory, style + 4), read_float(memory, style + 8),
        read_float(memory, style + 12), read_float(memory, style + 16), memory.read16(style + 20),
        memory.read16(style + 22), memory.read16(style + 24), memory.read16(style + 26), memory.read16(style + 28),
        memory.read16(style + 30), name.c_str(), file.c_str(), memory.read32(style + 160), ctx.gpr[reg::ra]);
  }
  clear_error_word(memory, ctx.gpr[reg::a2]);
  set_return(ctx, 0);
}

void font_open(Runtime& runtime, AllegrexContext& ctx) {
  font_log("Open lib=%08X index=%u mode=%u ra=%08X", ctx.gpr[reg::a0], ctx.gpr[reg::a1], ctx.gpr[reg::a2],
           ctx.gpr[reg::ra]);
  clear_error_word(runtime.memory(), ctx.gpr[reg::a3]);
  // The index and mode are only logged. Without a game font the handle is 0, and the drawing and
  // metrics handlers test has_game_font again themselves rather than rely on the handle.
  set_return(ctx, has_game_font() ? kFontHandle : 0);
}

void font_close(Runtime&, AllegrexContext& ctx) {
  font_log("Close font=%08X", ctx.gpr[reg::a0]);
  set_return(ctx, 0);
}

void get_font_info(Runtime& runtime, AllegrexContext& ctx) {
  GuestMemory& memory = runtime.memory();
  const std::uint32_t info = ctx.gpr[reg::a1];
  if (info != 0 && has_game_font()) {
    // Two parallel tables of ten words: fixed point at offsets 0 to 36, the same values as floats
    // at 40 to 76. The baseline entry 15 is thus stored as 960 and as the bits of 15.0f, and -5 as
    // -320 in two's complement.
    for (std::uint32_t i = 0; i < 10; ++i) {
      memory.store32(info + 4 * i, static_cast<std::uint32_t>(static_cast<std::int32_t>(kFontMetrics[i] * 64.0f)));
      memory.store32(info + 40 + 4 * i, std::bit_cast<std::uint32_t>(kFontMetrics[i]));
    }
    memory.store16(info + 80, 20);
    memory.store16(info + 82, 20);
    memory.store32(info + 84, 0x10000);
    memory.store32(info + 88, 0);
  }
  font_log("GetFontInfo font=%08X info=%08X max=%dx%d ascender=%d ra=%08X", ctx.gpr[reg::a0], info, 20, 20, 15,
           ctx.gpr[reg::ra]);
  set_return(ctx, 0);
}

void get_char_info(Runtime& runtime, AllegrexContext& ctx) {
  const std::uint32_t code = ctx.gpr[reg::a1];
  const std::uint32_t info = ctx.gpr[reg::a2];
  if (info != 0) {
    // A default GlyphMetrics stands in when there is no font, so the game's structure is written
    // in either case. Whether the glyph was found shows only in the trace.
    const GlyphMetrics metrics = has_game_font() ? glyph_metrics(code) : GlyphMetrics{};
    write_char_info(runtime.memory(), info, metrics);
    font_log("GetCharInfo code=%04X w=%d h=%d left=%d top=%d adv=%.2f%s ra=%08X", code, metrics.width,
             metrics.height, metrics.left, metrics.top, static_cast<double>(metrics.advance),
             metrics.found ? "" : " missing", ctx.gpr[reg::ra]);
  }
  set_return(ctx, 0);
}

void get_char_glyph_image(Runtime& runtime, AllegrexContext& ctx) {
  GuestMemory& memory = runtime.memory();
  const std::uint32_t code = ctx.gpr[reg::a1];
  const std::uint32_t image = ctx.gpr[reg::a2];
  if (image != 0 && trace_font()) {
    font_log("GetCharGlyphImage code=%04X fmt=%u x64=%d y64=%d buf=%ux%u bpl=%u at=%08X ra=%08X", code,
             memory.read32(image), static_cast<std::int32_t>(memory.read32(image + 4)),
             static_cast<std::int32_t>(memory.read32(image + 8)), memory.read16(image + 12),
             memory.read16(image + 14), memory.read16(image + 16), memory.read32(image + 20), ctx.gpr[reg::ra]);
  }
  // Recorded before drawing and even when there is no image to draw into, since font_changed needs
  // the memory together with the cache address found on the next line.
  library_state().memory = &memory;
  detect_glyph_cache(memory, ctx);
  if (image != 0 && has_game_font()) render_guest_glyph(memory, image, code, ClipRect{});
  set_return(ctx, 0);
}

void get_char_glyph_image_clip(Runtime& runtime, AllegrexContext& ctx) {
  const std::uint32_t code = ctx.gpr[reg::a1];
  const std::uint32_t image = ctx.gpr[reg::a2];
  // The clip rectangle continues in the registers after a3. The values are taken as signed, so a
  // rectangle may start left of or above the buffer.
  const ClipRect clip{static_cast<std::int32_t>(ctx.gpr[reg::a3]), static_cast<std::int32_t>(ctx.gpr[reg::t0]),
                      static_cast<std::int32_t>(ctx.gpr[reg::t1]), static_cast<std::int32_t>(ctx.gpr[reg::t2])};
  font_log("GetCharGlyphImage_Clip code=%04X clip=%d,%d %dx%d ra=%08X", code, clip.x, clip.y, clip.width,
           clip.height, ctx.gpr[reg::ra]);
  if (image != 0 && has_game_font()) render_guest_glyph(runtime.memory(), image, code, clip);
  set_return(ctx, 0);
}

// How one pixel of the game's buffer takes a coverage value, never lowering
// what is there.
enum class PixelFormat { nibble_low_even, nibble_high_even, byte, rgb, rgba };

// Any value above 3 is handled as the 32-bit format.
PixelFormat pixel_format(std::uint32_t value) {
  switch (value) {
    case 0: return PixelFormat::nibble_low_even;
    case 1: return PixelFormat::nibble_high_even;
    case 2: return PixelFormat::byte;
    case 3: return PixelFormat::rgb;
    default: return PixelFormat::rgba;
  }
}

// One row of the game's buffer, reached access by access through the guest
// memory's checks.
struct CheckedRow {
  GuestMemory& memory;
  std::uint32_t start;  // guest address of the row
  std::uint8_t read8(std::uint32_t offset) const { return memory.read8(start + offset); }
  void store8(std::uint32_t offset, std::uint8_t value) const { memory.store8(start + offset, value); }
  std::uint32_t read32(std::uint32_t offset) const { return memory.read32(start + offset); }
  void store32(std::uint32_t offset, std::uint32_t value) const { memory.store32(start + offset, value); }
};

// The touched bytes of one row in host memory, once the guest memory has
// handed them out as one span (host order is little-endian, as the guest's).
struct DirectRow {
  // Only offsets from first up to the end of the span given by pixel_bytes may be used; nothing
  // here checks them. The members are filled in this order by render_guest_glyph.
  std::uint8_t* bytes;  // the host address of row offset `first`
  std::uint32_t first;
  std::uint8_t read8(std::uint32_t offset) const { return bytes[offset - first]; }
  void store8(std::uint32_t offset, std::uint8_t value) const { bytes[offset - first] = value; }
  std::uint32_t read32(std::uint32_t offset) const {
    std::uint32_t value;
    // Copied with memcpy because the game's buffer may start at any address, and reading through a
    // cast pointer would need an aligned one.
    std::memcpy(&value, bytes + (offset - first), 4);
    return value;
  }
  void store32(std::uint32_t offset, std::uint32_t value) const { std::memcpy(bytes + (offset - first), &value, 4); }
};

// The byte offsets within a row that pixels [x_begin, x_end) occupy.
void pixel_bytes(PixelFormat format, std::uint32_t x_begin, std::uint32_t x_end, std::uint32_t& first,
                 std::uint32_t& end) {
  switch (format) {
    case PixelFormat::nibble_low_even:
    // Two pixels share a byte, so the range is widened to whole bytes: pixels [3, 6) give first =
    // 1 and end = 5 / 2 + 1 = 3, that is bytes 1 and 2. The range must not be empty, as x_end - 1
    // would wrap for x_end = 0.
    case PixelFormat::nibble_high_even: first = x_begin / 2, end = (x_end - 1) / 2 + 1; break;
    case PixelFormat::byte: first = x_begin, end = x_end; break;
    case PixelFormat::rgb: first = 3 * x_begin, end = 3 * x_end; break;
    case PixelFormat::rgba: first = 4 * x_begin, end = 4 * x_end; break;
  }
}

// Merges the coverage of columns [x_begin, x_end) (coverage[0] is column
// x_begin) into the row, never lowering what is there.
template <typename Row>
void merge_row(const Row& row, PixelFormat format, std::uint32_t x_begin, std::uint32_t x_end,
               const std::uint8_t* coverage) {
  for (std::uint32_t x = x_begin; x < x_end; ++x) {
    const std::uint8_t v = coverage[x - x_begin];
    // Uncovered pixels are skipped entirely. In the rgba format a store would otherwise turn the
    // colour of the background white even with alpha unchanged.
    if (v == 0) continue;
    switch (format) {
      case PixelFormat::nibble_low_even:
      case PixelFormat::nibble_high_even: {
        // The two nibble formats differ only in which half the even pixel takes, so comparing the
        // two conditions covers both. For x = 5 in nibble_low_even the result is the high half:
        // with old = 0x3A and v = 0xC8 the nibble is max(3, 12) = 12, and the byte becomes 0xCA
        // with the neighbour's 0xA kept.
        const bool low = ((x & 1) == 0) == (format == PixelFormat::nibble_low_even);
        const std::uint8_t old = row.read8(x / 2);
        const unsigned shift = low ? 0 : 4;
        const unsigned nibble = std::max<unsigned>((old >> shift) & 0xF, v >> 4);
        row.store8(x / 2, static_cast<std::uint8_t>((old & ~(0xFu << shift)) | (nibble << shift)));
        break;
      }
      case PixelFormat::byte: row.store8(x, std::max(row.read8(x), v)); break;
      case PixelFormat::rgb: {
        // The first byte stands for the whole pixel: its maximum with v goes into all three bytes,
        // so the result is always grey.
        const std::uint8_t m = std::max(row.read8(3 * x), v);
        for (std::uint32_t i = 0; i < 3; ++i) row.store8(3 * x + i, m);
        break;
      }
      case PixelFormat::rgba: {
        // Coverage lives in the top byte and the colour is set to white. An old alpha of 0x80 met
        // by v = 0x40 stays 0x80 and the word becomes 0x80FFFFFF.
        const std::uint32_t alpha = std::max<std::uint32_t>(row.read32(4 * x) >> 24, v);
        row.store32(4 * x, (alpha << 24) | 0xFFFFFF);
        break;
      }
    }
  }
}

CachedFlag& font_trace_flag() {
  static CachedFlag flag("TRACE_FONT");
  return flag;
}

}  // namespace

// Reads the game's image description (format, position in 64ths of a pixel, buffer size, bytes per
// line, buffer address) and merges the glyph into the part of the buffer that the clip rectangle
// leaves. A zero buffer address draws nothing.
void render_guest_glyph(GuestMemory& memory, std::uint32_t image, std::uint32_t code_point, const ClipRect& clip) {
  const PixelFormat format = pixel_format(memory.read32(image));
  const auto x64 = static_cast<std::int32_t>(memory.read32(image + 4));
  const auto y64 = static_cast<std::int32_t>(memory.read32(image + 8));
  const std::int64_t width = memory.read16(image + 12);
  const std::int64_t height = memory.read16(image + 14);
  const std::uint32_t bytes_per_line = memory.read16(image + 16);
  const std::uint32_t buffer = memory.read32(image + 20);
  if (buffer == 0) return;

  // Whole pixels rounded down, also for negative positions, and the rest as
  // the glyph's sub-pixel shift.
  const std::int32_t px = x64 >> 6;
  const std::int32_t py = y64 >> 6;
  const float fx = static_cast<float>(x64 & 63) / 64.0f;
  const float fy = static_cast<float>(y64 & 63) / 64.0f;
  const GlyphBitmap& bitmap = cached_glyph_bitmap(code_point, fx, fy);

  // The guest's values may sit near the ends of the 32-bit range: sums are
  // taken in 64 bits.
  const std::int64_t first_column = static_cast<std::int64_t>(px) + bitmap.x_offset;
  const std::int64_t first_row = static_cast<std::int64_t>(py) + bitmap.y_offset;
  // The columns to draw are the overlap of buffer, clip rectangle and bitmap. The rows are handled
  // differently: only buffer and clip are combined here, and the loop tests each bitmap row
  // against them.
  const std::int64_t x_begin =
      std::max({std::int64_t{0}, static_cast<std::int64_t>(clip.x), first_column});
  const std::int64_t x_end = std::min({width, static_cast<std::int64_t>(clip.x) + clip.width,
                                       first_column + bitmap.width});
  const std::int64_t y_begin = std::max<std::int64_t>(0, clip.y);
  const std::int64_t y_end = std::min<std::int64_t>(height, static_cast<std::int64_t>(clip.y) + clip.height);
  // Also catches a clip of zero or negative width. It has to come before the casts and
  // pixel_bytes, which need a range that is not empty and lies within the buffer.
  if (x_begin >= x_end) return;
  // Within the buffer's 16-bit width from here on.
  const auto x0 = static_cast<std::uint32_t>(x_begin);
  const auto x1 = static_cast<std::uint32_t>(x_end);
  std::uint32_t first_byte = 0;
  std::uint32_t end_byte = 0;
  pixel_bytes(format, x0, x1, first_byte, end_byte);
  for (std::int32_t r = 0; r < bitmap.height; ++r) {
    const std::int64_t y = first_row + r;
    if (y < y_begin || y >= y_end) continue;
    // Guest pointer arithmetic: 32 bits, as the game's own code computes it.
    const auto row = static_cast<std::uint32_t>(buffer + static_cast<std::uint64_t>(y) * bytes_per_line);
    // Skips the bitmap columns cut off on the left: with first_column = -2 and x_begin = 0 the
    // row's coverage starts at its third value. merge_row expects coverage[0] to belong to x0.
    const std::uint8_t* coverage =
        bitmap.pixels.data() + static_cast<std::size_t>(r) * bitmap.width + (x_begin - first_column);
    // The whole span at once unless a write watch must see each store or the
    // span is not one piece of guest memory; then access by access.
    std::uint8_t* bytes =
        memory.watch_flag() ? nullptr : memory.host_pointer(row + first_byte, end_byte - first_byte);
    if (bytes != nullptr) {
      merge_row(DirectRow{bytes, first_byte}, format, x0, x1, coverage);
    } else {
      merge_row(CheckedRow{memory, row}, format, x0, x1, coverage);
    }
  }
}

// Fills the 60 bytes of the game's character record: first the box in whole pixels, then the same
// and further measures times 64. The conversion drops what is left below 1/64, so an advance of
// 10.3 is stored as 659, and a left of -1 becomes 0xFFFFFFC0. Ascender, descender and cell height
// are the same for every glyph.
void write_char_info(GuestMemory& memory, std::uint32_t address, const GlyphMetrics& m) {
  const auto times64 = [](float value) { return static_cast<std::uint32_t>(static_cast<std::int32_t>(value * 64.0f)); };
  const auto word = [](std::int32_t value) { return static_cast<std::uint32_t>(value); };
  memory.store32(address + 0, word(m.width));
  memory.store32(address + 4, word(m.height));
  memory.store32(address + 8, word(m.left));
  memory.store32(address + 12, word(m.top));
  memory.store32(address + 16, times64(static_cast<float>(m.width)));
  memory.store32(address + 20, times64(static_cast<float>(m.height)));
  memory.store32(address + 24, word(kAscender64));
  memory.store32(address + 28, word(kDescender64));
  memory.store32(address + 32, times64(static_cast<float>(m.left)));
  memory.store32(address + 36, times64(static_cast<float>(m.top)));
  memory.store32(address + 40, 0);
  memory.store32(address + 44, times64(static_cast<float>(m.top)));
  memory.store32(address + 48, times64(m.advance));
  memory.store32(address + 52, word(kCellHeight64));
  memory.store16(address + 56, 0);
  memory.store16(address + 58, 0);
}

// Runs when the font is replaced, as the callback set in register_font. Without a cache
// description the game's cached glyphs can't be reached, and without a recorded memory and cache
// address there is nowhere to write, so both cases only print a message.
void font_changed() {
  const FontCacheDescription* description = game_profile().font_cache;
  const LibraryState& state = library_state();
  if (description == nullptr) {
    std::cout << "[font] the new font applies to text the game draws from now on\n" << std::flush;
    return;
  }
  if (state.memory == nullptr || state.cache == 0) {
    std::cout << "[font] the game has not drawn any text yet; nothing to redraw\n" << std::flush;
    return;
  }
  // Every slot is overwritten, in the range detect_glyph_cache found valid before it set the cache
  // address.
  for (std::uint32_t i = 0; i < description->slot_count; ++i) {
    state.memory->store16(state.cache + description->slots_offset + 2 * i, 0xFFFF);
  }
  std::cout << "[font] the game redraws its text with the new font\n" << std::flush;
}

bool trace_font() { return font_trace_flag().get(); }

// A printf-style format whose arguments must match, as nothing converts them. Text beyond 511
// characters is cut, with the terminator kept. The trace goes to the error stream, apart from the
// messages of font_changed on standard output.
void font_log(const char* format, ...) {
  if (!trace_font()) return;
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::cerr << "[font] " << text << "\n";
}

// Gives 0 as long as no cache has been found.
std::uint32_t detected_font_cache() { return library_state().cache; }

// Drops the memory pointer and the cache address together, so font_changed can't write to an old
// address and detection starts anew.
void reset_font_library() { library_state() = LibraryState{}; }

}  // namespace fonts

void register_font(tandril::HleRegistrar& registrar) {
  fonts::has_game_font();
  // From here on a font change reaches font_changed, even before the game has made its first font
  // call; the empty state covers that case.
  fonts::set_font_change_callback(fonts::font_changed);
  registrar.bind("sceLibFont", "sceFontNewLib", fonts::lib_new);
  registrar.bind("sceLibFont", "sceFontDoneLib", fonts::lib_done);
  registrar.bind("sceLibFont", "sceFontGetNumFontList", fonts::get_num_font_list);
  registrar.bind("sceLibFont", "sceFontFindOptimumFont", fonts::find_optimum_font);
  registrar.bind("sceLibFont", "sceFontOpen", fonts::font_open);
  registrar.bind("sceLibFont", "sceFontClose", fonts::font_close);
  registrar.bind("sceLibFont", "sceFontGetFontInfo", fonts::get_font_info);
  registrar.bind("sceLibFont", "sceFontGetCharInfo", fonts::get_char_info);
  registrar.bind("sceLibFont", "sceFontGetCharGlyphImage", fonts::get_char_glyph_image);
  registrar.bind("sceLibFont", "sceFontGetCharGlyphImage_Clip", fonts::get_char_glyph_image_clip);
}

}  // namespace velmora
