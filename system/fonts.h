#pragma once

// The host font service: the game's text is drawn with host TrueType and
// OpenType fonts. It chooses a primary font (the setting text.font) and a
// fallback font (a system font with Japanese glyphs, else one of the
// program's own fonts) that supplies every code point the primary lacks,
// fits both to the game's 20-pixel text cell, and lays out and rasterises
// single glyphs into 8-bit coverage bitmaps, caching both.
//
// Everything here runs on the emulation thread (the font library and the
// menu inside the frame hook); only font_generation may be read from
// anywhere. Font files are parsed by stb_truetype, which trusts the file it
// is given: fonts come only from the user's setting and folders and from the
// system's and the program's font folders.

#include <stb_truetype.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmora::fonts {

// A read-only mapping of one whole font file.
struct MappedFile {
  const unsigned char* data = nullptr;
  std::uint64_t size = 0;
  int file = -1;              // the descriptor; closed again once the file is mapped
  void* mapping = nullptr;    // what mmap returned

  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  // Closes any earlier mapping, then maps the existing, non-empty file; any
  // failure leaves nothing open and returns false.
  bool open(const std::filesystem::path& path);
  void close();
};

// One opened face of a font file.
struct FontFace {
  std::shared_ptr<MappedFile> file;
  stbtt_fontinfo info{};
  std::string name;        // display name, UTF-8
  std::string path;        // as given to open_font_face, without "#<face>"
  std::int32_t index = 0;  // face within the file
  float scale = 0.0f;      // font units to pixels; 0 until fit_to_cell
  float pixel_em = 0.0f;   // em size in pixels; 0 until fit_to_cell

  // The largest ascent and descent, in ems, of the extent sample's glyphs.
  void vertical_extent(float& ascent, float& descent) const;
  // Sizes the face so that its glyphs fit the 20-row cell around baseline.
  void fit_to_cell(std::int32_t baseline);
  // unitsPerEm of the head table.
  std::uint16_t units_per_em() const;
};

// The metrics of one code point as callers see them.
struct GlyphMetrics {
  std::int32_t width = 0;   // bitmap width, weight columns included
  std::int32_t height = 0;
  std::int32_t left = 0;    // bitmap's left column in the cell
  std::int32_t top = 0;     // rows from the bitmap's top up to the baseline at row 16
  float advance = 0.0f;
  bool found = false;
};

// How one code point is drawn, cached per code point.
struct GlyphLayout {
  const FontFace* face = nullptr;  // not owned; none when no face has the code point
  std::int32_t glyph = 0;
  std::int32_t weight = 0;
  float scale_x = 0.0f;
  float scale_y = 0.0f;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t left = 0;
  std::int32_t top = 0;
  float advance = 0.0f;
  bool found = false;
  std::int32_t x0 = 0;  // top-left of the unshifted glyph box in pixels,
  std::int32_t y0 = 0;  // y downwards from the baseline

  GlyphMetrics metrics() const { return {width, height, left, top, advance, found}; }
};

// One glyph drawn at a sub-pixel shift: 8-bit coverage, rows top to bottom.
struct GlyphBitmap {
  std::vector<std::uint8_t> pixels;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t x_offset = 0;  // relative to the layout's x0, y0
  std::int32_t y_offset = 0;
};

// The one state of the service.
struct FontState {
  bool chosen = false;
  std::unique_ptr<FontFace> primary;
  std::unique_ptr<FontFace> fallback;
  std::string last_error;
  std::int32_t weight = 0;
  std::int32_t baseline = 16;
  std::unordered_map<std::uint32_t, GlyphLayout> layouts;
  std::unordered_map<std::uint64_t, GlyphBitmap> bitmaps;
  std::atomic<std::uint64_t> generation{0};

  // The cached layout of the code point, made on a miss.
  const GlyphLayout& glyph_layout(std::uint32_t code_point);
};

// What the service reads from the layers above it, which install it at
// start-up; also where tests put their own fonts in place of the machine's.
struct FontSettings {
  std::string font;         // text.font
  std::int32_t weight = 1;  // text.weight
};
struct FontServices {
  // The current settings; empty: no font chosen and the default weight.
  std::function<FontSettings()> settings;
  // The user data folder; empty: none (then there is no fonts folder).
  std::function<std::filesystem::path()> data_directory;
  // The fallback candidates, tried in order.
  std::vector<std::string> fallback_candidates;
  // The program's own fonts; empty: font_files().
  std::function<std::vector<std::filesystem::path>()> program_fonts;
  // Starts the font scan's thread and detaches it; empty: a std::thread.
  std::function<void(std::function<void()>)> start_thread;
};
FontServices& font_services();
// Back to nothing installed and the built-in candidates.
void reset_font_services();

// The built-in fallback candidates, the same on every platform.
const std::vector<std::string>& builtin_fallback_candidates();
// The code points measured for a face's ascent and descent, zero-terminated.
extern const std::uint32_t kExtentSample[35];

FontState& font_state();

// Chooses the fonts and prints the summary line.
void choose_fonts(FontState& state);
// Opens face index of the file at path (UTF-8); none with error set on
// failure.
std::unique_ptr<FontFace> open_font_face(const std::string& path, std::int32_t index, std::string& error);
// "path#N" (N all decimal digits, the last "#") to path and N; otherwise the
// whole text and 0.
void split_font_spec(const std::string& spec, std::string& path, std::int32_t& index);
// The face's full name from its name table, empty when it has none.
std::string face_name(const stbtt_fontinfo& info);
// UTF-16BE bytes to UTF-8 text.
std::string decode_utf16be(const unsigned char* bytes, std::size_t length);

// The font that draws the game's text (primary, else fallback), empty
// without one.
std::string game_font_name();
std::string fallback_font_name();
// Why the primary font could not be opened; empty when it could.
std::string font_error();
// A primary or a fallback font is loaded.
bool has_game_font();
std::uint64_t font_generation();
// Empties the glyph caches, chooses the fonts again, raises the generation
// and calls the font-change callback.
void reload_fonts();
using FontChangeCallback = void (*)();
void set_font_change_callback(FontChangeCallback callback);

// The glyph of a code point: metrics and the bitmap at x and y shifts (in
// pixels, quantised to 1/64 and limited to 0..63/64). Copies of the cached
// records.
GlyphMetrics glyph_metrics(std::uint32_t code_point);
GlyphBitmap render_glyph(std::uint32_t code_point, float shift_x, float shift_y);
// The cached bitmap itself, for callers that draw it at once: valid until the
// next glyph is drawn or the fonts change.
const GlyphBitmap& cached_glyph_bitmap(std::uint32_t code_point, float shift_x, float shift_y);
// The layout of a code point in the state's fonts (not cached here).
GlyphLayout find_glyph_font(FontState& state, std::uint32_t code_point);
// Widens the bitmap k columns to the right, each pixel the maximum of itself
// and the k pixels to its left.
void embolden(GlyphBitmap& bitmap, std::int32_t k);

// Pieces of the layout, shared with the tests: the cache key of a code point
// at the given shifts, and where a glyph box of the given size lands in the
// cell.
std::uint64_t glyph_bitmap_key(std::uint32_t code_point, float shift_x, float shift_y);
std::int32_t glyph_left(std::int32_t ix0, std::int32_t width);
std::int32_t glyph_top(std::int32_t iy0, std::int32_t height, std::int32_t baseline);

// Drops the fonts, caches, the reported code points and the font-change
// callback; the generation starts again at 0. Every boot runs it.
void reset_font_state();
// Forgets which missing code points were reported (reset_font_state runs it).
void reset_glyph_reports();

}  // namespace velmora::fonts
