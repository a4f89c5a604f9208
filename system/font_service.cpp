/*
 * Opens font files as read-only mappings, turns them into checked FontFace objects and picks the
 * faces for the game's text: an optional primary from the settings and a fallback for glyphs it
 * lacks. choose_fonts does the picking and fits both faces to a cell 20 pixels high on one
 * baseline; the name, error and has_game_font queries run it on first use through ensure_chosen.
 * reload_fonts drops the cached layouts and bitmaps, picks again, raises the generation and calls
 * the change callback. No lock is taken on the shared FontState here.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <iostream>
#include <sstream>

#include "base/bounded_read.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "system/font_check.h"
#include "system/fonts.h"

namespace velmora::fonts {

namespace {

// Holds the one registered callback; null means that nobody is told of a font change.
FontChangeCallback& change_callback() {
  static FontChangeCallback callback = nullptr;
  return callback;
}

// Without a settings service, default-constructed settings apply.
FontSettings current_font_settings() {
  const FontServices& services = font_services();
  if (services.settings) return services.settings();
  return {};
}

std::vector<std::filesystem::path> program_fonts() {
  const FontServices& services = font_services();
  try {
    if (services.program_fonts) return services.program_fonts();
    return font_files();
  } catch (const std::exception&) {
    // An unreadable fonts folder only leaves the program fonts out.
    return {};
  }
}

// Runs the choice once. Because choose_fonts sets chosen even when no font is found, a failed
// search is not repeated by each query; reload_fonts or reset_font_state is needed to search
// again.
void ensure_chosen(FontState& state) {
  if (!state.chosen) choose_fonts(state);
}

}  // namespace

// --- MappedFile --------------------------------------------------------------

MappedFile::~MappedFile() { close(); }

// Any earlier mapping is released first, so an object can be reused, but pointers into its old
// data are then dead. On failure the object is left closed, with data null and size 0.
bool MappedFile::open(const std::filesystem::path& path) {
  close();
  // Only a regular file is opened: a FIFO would keep the caller waiting.
  RegularFile opened = open_regular_file(path);
  // An empty file is refused here because mmap rejects a length of zero.
  if (!opened || opened.size == 0) return false;
  file = opened.release();
  struct stat status {};
  if (::fstat(file, &status) != 0 || status.st_size <= 0) {
    close();
    return false;
  }
  void* mapped = ::mmap(nullptr, static_cast<std::size_t>(status.st_size), PROT_READ, MAP_PRIVATE, file, 0);
  if (mapped == MAP_FAILED) {
    close();
    return false;
  }
  ::close(file);
  // The mapping stays valid without the descriptor. Setting it to -1 keeps close() from closing a
  // number that may by then belong to another file.
  file = -1;
  mapping = mapped;
  data = static_cast<const unsigned char*>(mapped);
  size = static_cast<std::uint64_t>(status.st_size);
  return true;
}

void MappedFile::close() {
  // The length must be the one given to mmap, so size may not be changed while the mapping exists.
  if (mapping != nullptr) ::munmap(mapping, static_cast<std::size_t>(size));
  if (file >= 0) ::close(file);
  data = nullptr;
  size = 0;
  file = -1;
  mapping = nullptr;
}

// --- Faces -------------------------------------------------------------------

const std::uint32_t kExtentSample[35] = {
    'A',    'H',    'M',    'W',    'b',    'd',    'f',    'g',    'h',    'j',    'k',    'l',
    'p',    'q',    'y',    '0',    '1',    '2',    '3',    '4',    '5',    '6',    '7',    '8',
    '9',    0x3042, 0x30A2, 0x304C, 0x30AE, 0x88C5, 0x5099, 0x5263, 0x7ADC, 0x9F8D, 0};

// Reads the big-endian 16-bit value at offset 18 of the head table: bytes 0x08 0x00 give 2048.
std::uint16_t FontFace::units_per_em() const {
  const unsigned char* head = info.data + info.head;
  return static_cast<std::uint16_t>((head[18] << 8) | head[19]);
}

// Measures how far the sample glyphs reach above and below the baseline, as fractions of the em.
// With 2000 units per em, a top at y1 = 1500 gives an ascent of 0.75, and a bottom at y0 = -400 a
// descent of 0.2. Glyphs that are missing or have no outline are passed over; if none remain, both
// results are 0.
void FontFace::vertical_extent(float& ascent, float& descent) const {
  const float per_unit = 1.0f / static_cast<float>(units_per_em());
  ascent = 0.0f;
  descent = 0.0f;
  for (const std::uint32_t* c = kExtentSample; *c != 0; ++c) {
    const int glyph = find_glyph(info, *c);
    if (glyph == 0) continue;
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    if (!stbtt_GetGlyphBox(&info, glyph, &x0, &y0, &x1, &y1)) continue;
    ascent = std::max(ascent, static_cast<float>(y1) * per_unit);
    descent = std::max(descent, static_cast<float>(-y0) * per_unit);
  }
}

// Finds the largest em size, at most 19 pixels, at which the measured glyphs stay half a pixel
// inside the 20-pixel cell. With baseline 16, an ascent of 0.88 allows 15.5 / 0.88 = 17.6 and a
// descent of 0.12 allows 3.5 / 0.12 = 29.2, so 17.6 is used.
void FontFace::fit_to_cell(std::int32_t baseline) {
  float ascent = 0.0f, descent = 0.0f;
  vertical_extent(ascent, descent);
  float px = 19.0f;
  if (ascent > 0.0f) px = std::min(px, (static_cast<float>(baseline) - 0.5f) / ascent);
  if (descent > 0.0f) px = std::min(px, (20.0f - static_cast<float>(baseline) - 0.5f) / descent);
  // Applied last, so it wins over both limits: a face with a very large extent is kept at 8 pixels
  // even if it then leaves the cell.
  px = std::max(px, 8.0f);
  pixel_em = px;
  scale = stbtt_ScaleForMappingEmToPixels(&info, px);
}

std::string decode_utf16be(const unsigned char* bytes, std::size_t length) {
  std::string text;
  std::size_t i = 0;
  // Stops when fewer than two bytes are left, so an odd last byte is ignored.
  while (i + 2 <= length) {
    std::uint32_t c = (static_cast<std::uint32_t>(bytes[i]) << 8) | bytes[i + 1];
    i += 2;
    if (c >= 0xD800 && c <= 0xDBFF && i + 2 <= length) {
      const std::uint32_t next = (static_cast<std::uint32_t>(bytes[i]) << 8) | bytes[i + 1];
      i += 2;
      // The constant is 0xD800 * 1024 + 0xDC00 - 0x10000, which folds both surrogate bases and the
      // plane offset into one subtraction: 0xD83D followed by 0xDE00 gives 0x1F600.
      c = c * 1024 + next - 0x35FDC00;
    }
    append_utf8(text, c);
  }
  return text;
}

// Takes the full name from the Microsoft records, trying US English, Japanese, simplified Chinese,
// traditional Chinese and Korean in that order, and then the Macintosh Roman record. An empty
// result means none of these exists; open_font_face then uses the file name, while the font scan
// leaves the face out.
std::string face_name(const stbtt_fontinfo& info) {
  constexpr int kFullName = 4;
  for (int language : {0x0409, 0x0411, 0x0804, 0x0404, 0x0412}) {
    int length = 0;
    const char* bytes = stbtt_GetFontNameString(&info, &length, STBTT_PLATFORM_ID_MICROSOFT,
                                                STBTT_MS_EID_UNICODE_BMP, language, kFullName);
    if (bytes != nullptr) {
      // The bytes lie inside the font data and have no terminator, so the length in bytes has to
      // go along.
      return decode_utf16be(reinterpret_cast<const unsigned char*>(bytes), static_cast<std::size_t>(length));
    }
  }
  int length = 0;
  const char* bytes =
      stbtt_GetFontNameString(&info, &length, STBTT_PLATFORM_ID_MAC, STBTT_MAC_EID_ROMAN, 0, kFullName);
  if (bytes != nullptr) return std::string(bytes, static_cast<std::size_t>(length));
  return {};
}

// "a.ttc#2" gives path a.ttc and face 2. Without a "#", with nothing after it, or with a non-digit
// after the last one, as in "a#b.ttf", the whole text stays the path and the face is 0.
void split_font_spec(const std::string& spec, std::string& path, std::int32_t& index) {
  path = spec;
  index = 0;
  const std::size_t hash = spec.rfind('#');
  if (hash == std::string::npos || hash + 1 == spec.size()) return;
  std::int64_t value = 0;
  for (std::size_t i = hash + 1; i < spec.size(); ++i) {
    const char c = spec[i];
    if (c < '0' || c > '9') return;
    // A number too large for a face index is no file's face; keep it too
    // large rather than letting it wrap to a small one.
    value = std::min<std::int64_t>(value * 10 + (c - '0'), INT32_MAX);
  }
  path = spec.substr(0, hash);
  index = static_cast<std::int32_t>(value);
}

// Returns null and sets error on failure; on success error is left untouched. The index is checked
// against the file's face count, so the oversized index that split_font_spec caps ends here as
// "has no face".
std::unique_ptr<FontFace> open_font_face(const std::string& path, std::int32_t index, std::string& error) {
  auto file = std::make_shared<MappedFile>();
  if (!file->open(utf8_to_path(path))) {
    error = "cannot open " + path;
    return nullptr;
  }
  const std::span<const unsigned char> bytes(file->data, static_cast<std::size_t>(file->size));
  const int count = std::max(checked_face_count(bytes), 1);
  if (index < 0 || index >= count) {
    error = path + " has no face " + std::to_string(index);
    return nullptr;
  }
  auto face = std::make_unique<FontFace>();
  // Every offset and count stb_truetype would follow is checked first: a
  // damaged or hostile file is refused with the reason instead of crashing
  // the program.
  const FaceCheck check = open_checked_face(face->info, bytes, index);
  if (!check.ok) {
    error = font_refusal(path, check);
    return nullptr;
  }
  // info points into the mapped bytes, so the face has to own the mapping for as long as it is
  // used.
  face->file = std::move(file);
  face->name = face_name(face->info);
  if (face->name.empty()) face->name = path_to_utf8(utf8_to_path(path).filename());
  face->path = path;
  face->index = index;
  return face;
}

// --- The state -----------------------------------------------------------------

const std::vector<std::string>& builtin_fallback_candidates() {
  static const std::vector<std::string> candidates = {
      "/System/Library/Fonts/\xE3\x83\x92\xE3\x83\xA9\xE3\x82\xAE\xE3\x83\x8E\xE8\xA7\x92\xE3\x82\xB4"
      "\xE3\x82\xB7\xE3\x83\x83\xE3\x82\xAF W4.ttc",  // ヒラギノ角ゴシック W4.ttc
      "/System/Library/Fonts/Hiragino Sans GB.ttc",
      "/System/Library/Fonts/AquaKana.ttc",
      "/Library/Fonts/Arial Unicode.ttf",
      "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
      "/usr/share/fonts/truetype/fonts-japanese-gothic.ttf",
      "/usr/share/fonts/noto-cjk/NotoSansCJK-Regular.ttc",
      "/usr/share/fonts/google-noto-cjk/NotoSansCJK-Regular.ttc",
      "/run/host/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
      "/run/host/fonts/noto-cjk/NotoSansCJK-Regular.ttc",
      "/run/host/fonts/google-noto-cjk/NotoSansCJK-Regular.ttc",
      "C:/Windows/Fonts/msgothic.ttc",
      "C:/Windows/Fonts/meiryo.ttc",
  };
  return candidates;
}

FontServices& font_services() {
  static FontServices services = [] {
    FontServices fresh;
    fresh.fallback_candidates = builtin_fallback_candidates();
    return fresh;
  }();
  return services;
}

// Puts the built-in candidates back and drops the hooks that were set. Faces already open in
// FontState are not affected.
void reset_font_services() {
  FontServices fresh;
  fresh.fallback_candidates = builtin_fallback_candidates();
  font_services() = std::move(fresh);
}

FontState& font_state() {
  static FontState state;
  return state;
}

// Callers must have dropped the cached layouts first, since the old primary face is destroyed
// here; reload_fonts does so.
void choose_fonts(FontState& state) {
  state.chosen = true;
  state.primary.reset();
  state.last_error.clear();
  const FontSettings settings = current_font_settings();
  state.weight = settings.weight;

  // A fallback once found is kept across reloads, so changed candidates take effect only after
  // reset_font_state. The listed candidates are tried before the program's own fonts, each with
  // face 0, and the first that opens wins.
  if (!state.fallback) {
    std::string ignored;
    for (const std::string& candidate : font_services().fallback_candidates) {
      state.fallback = open_font_face(candidate, 0, ignored);
      if (state.fallback) break;
    }
    if (!state.fallback) {
      for (const std::filesystem::path& file : program_fonts()) {
        state.fallback = open_font_face(path_to_utf8(file), 0, ignored);
        if (state.fallback) break;
      }
    }
  }

  if (!settings.font.empty()) {
    std::string path;
    std::int32_t index = 0;
    split_font_spec(settings.font, path, index);
    std::string error;
    state.primary = open_font_face(path, index, error);
    if (state.primary) {
      // When the setting names the very face already open as the fallback, the second copy is
      // dropped and the fallback serves as the game font.
      if (state.fallback && state.fallback->path == state.primary->path && state.fallback->index == state.primary->index) {
        state.primary.reset();
      }
    } else {
      // A bad setting is not fatal: the reason is kept for font_error and the fallback takes over.
      state.last_error = error;
      std::cout << "[font] " << error << "; using the default font\n";
    }
  }

  FontFace* game = state.primary ? state.primary.get() : state.fallback.get();
  if (game == nullptr) {
    std::cout << "[font] no TrueType font found; the game's text stays blank. Choose one in the menu or set "
                 "<prefix>_FONT=<path to a .ttf, .otf or .ttc>\n";
    return;
  }

  float ascent = 0.0f, descent = 0.0f;
  game->vertical_extent(ascent, descent);
  // Used when no sample glyph could be measured.
  std::int32_t baseline = 16;
  if (ascent + descent > 0.0f) {
    // Divides the 20 rows in the ratio of ascent to descent: 0.9 and 0.2 give 20 * 0.9 / 1.1 =
    // 16.4, rounded to 16. The limits below keep the result between 10 and 17, leaving at least 3
    // rows under the baseline.
    baseline = static_cast<std::int32_t>(std::lroundf(ascent * 20.0f / (ascent + descent)));
    if (baseline < 10) baseline = 10;
    if (baseline >= 18) baseline = 17;
  }
  state.baseline = baseline;
  // Both faces are fitted to the baseline of the game font, so glyphs taken from the fallback
  // stand on the same line as the primary's.
  if (state.primary) state.primary->fit_to_cell(baseline);
  if (state.fallback) state.fallback->fit_to_cell(baseline);

  std::ostringstream line;
  line << "Fonts: game text from " << game->name << " (" << game->path << "), " << game->pixel_em
       << " px em, baseline " << baseline;
  if (state.primary && state.fallback) line << "; missing glyphs from " << state.fallback->name;
  line << '\n';
  std::cout << line.str();
}

std::string game_font_name() {
  FontState& state = font_state();
  ensure_chosen(state);
  if (state.primary) return state.primary->name;
  if (state.fallback) return state.fallback->name;
  return {};
}

std::string fallback_font_name() {
  FontState& state = font_state();
  ensure_chosen(state);
  return state.fallback ? state.fallback->name : std::string();
}

std::string font_error() {
  FontState& state = font_state();
  ensure_chosen(state);
  return state.last_error;
}

bool has_game_font() {
  FontState& state = font_state();
  ensure_chosen(state);
  return state.primary != nullptr || state.fallback != nullptr;
}

// Does not trigger a choice of fonts; the number rises with each reload_fonts, so a holder of
// drawn text can compare it to notice a change.
std::uint64_t font_generation() { return font_state().generation.load(); }

// The caches go first because layouts point at faces that choose_fonts may destroy. The callback
// comes last, so it already sees the new fonts and the new generation.
void reload_fonts() {
  FontState& state = font_state();
  state.layouts.clear();
  state.bitmaps.clear();
  choose_fonts(state);
  state.generation.fetch_add(1);
  if (FontChangeCallback callback = change_callback()) callback();
}

void set_font_change_callback(FontChangeCallback callback) { change_callback() = callback; }

// Unlike reload_fonts, this also closes the fallback and forgets the callback, which must be
// registered again. Nothing is opened here; the next query chooses the fonts anew.
void reset_font_state() {
  FontState& state = font_state();
  // The layouts point at the faces: drop them first.
  state.layouts.clear();
  state.bitmaps.clear();
  state.primary.reset();
  state.fallback.reset();
  state.chosen = false;
  state.last_error.clear();
  state.weight = 0;
  state.baseline = 16;
  state.generation.store(0);
  change_callback() = nullptr;
  reset_glyph_reports();
}

}  // namespace velmora::fonts
