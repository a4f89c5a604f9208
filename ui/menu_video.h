#pragma once

// The menu's Video page and its Text section: the picture and timing
// settings, each applied to the renderer at once and saved, the font and
// weight of the game's text with a preview strip, and the font list that
// takes the page over while it is open.
//
// Emulation thread only, inside the menu frame.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "system/fonts.h"

struct ImGuiContext;
struct ImTextureData;

namespace velmora::ui {

struct MenuState;

// (count + (value + step) rem count) rem count, the remainder truncated
// towards zero: a step of -1 from 0 gives count - 1.
int wrap_index(int value, int step, int count);

// The renderer's parts the Video page uses. Every entry is filled: by
// default it asks the layer's renderer and, without one, answers the
// renderer's defaults (480 x 272, no window, the game's own rate, no display
// rate, one sample, anisotropy 1, only vsync) or does nothing. Tests put their own in.
struct VideoRenderer {
  std::function<std::pair<std::uint32_t, std::uint32_t>()> render_size;
  // The window's size as the desktop has it now; 0 x 0 without a window or
  // while it is fullscreen.
  std::function<std::pair<std::uint32_t, std::uint32_t>()> window_size;
  // The size the window has outside fullscreen: while it is fullscreen, the
  // size it returns to; 0 x 0 without a window.
  std::function<std::pair<std::uint32_t, std::uint32_t>()> windowed_size;
  // The room a window has on its display: the display's usable area (without
  // panels and docks) less the window's frame; 0 x 0 when it is not known.
  std::function<std::pair<std::uint32_t, std::uint32_t>()> usable_area;
  std::function<float()> display_refresh_rate;
  std::function<double()> present_rate;
  std::function<std::uint32_t()> msaa_samples_in_use;
  std::function<float()> anisotropy_in_use;
  std::function<bool(std::int32_t mode)> present_mode_available;
  std::function<std::string()> texture_pack_status;
  std::function<std::string()> texture_pack_folder;
  std::function<void(std::uint32_t)> set_internal_scale;
  std::function<void(bool)> set_fullscreen;
  std::function<void(std::uint32_t)> set_window_scale;
  std::function<void(std::int32_t)> set_aspect;
  std::function<void(bool)> set_sharp_screen;
  std::function<void(bool)> set_sharp_textures;
  std::function<void(bool)> set_texture_pack_enabled;
  std::function<void(std::int32_t)> set_present_mode;
  std::function<void(std::uint32_t)> set_frame_rate;
  std::function<void(bool)> set_frame_rate_auto;
  std::function<void(bool)> set_perf_overlay_visible;
};
VideoRenderer& video_renderer();

// Whether the window of step k (k x 480 by k x 272) fits the room; a room
// not known (0 x 0) takes every step, and x1 is always offered.
bool window_step_fits(int k, std::pair<std::uint32_t, std::uint32_t> room);
// The Window size row's step s from step n: the next step of 1..4 in that
// direction, cycling, that fits the room.
int step_window_scale(int n, int s, std::pair<std::uint32_t, std::uint32_t> room);

// The note of the texture-pack row from the renderer's pack status.
std::string texture_pack_note(const std::string& status, const std::string& folder);

// The choice texts and the step rule of the frame-rate row.
std::string frame_rate_choice(int index, double game_rate);
int step_frame_rate(int index, int step, double game_rate);

// ---- The Text section ----

// Where the preview's glyphs come from: the font service, or a test's own.
struct PreviewGlyphs {
  std::function<fonts::GlyphMetrics(std::uint32_t code_point)> metrics;
  std::function<fonts::GlyphBitmap(std::uint32_t code_point, float shift_x, float shift_y)> render;
};
// The font service's glyphs.
PreviewGlyphs service_glyphs();

inline constexpr int kPreviewWidth = 1024;
inline constexpr int kPreviewHeight = 64;
inline constexpr int kPreviewCell = 20;

// A 20 x 20 coverage cell, row by row, 0..1.
using PreviewCell = std::vector<float>;

// The preview strip: the sample text drawn in the game's font at the game's
// text height on this display, kept as RGBA pixels and handed to Dear ImGui
// as a texture.
struct FontPreview {
  std::vector<std::uint8_t> pixels;  // kPreviewWidth x kPreviewHeight RGBA
  int used_width = 0;
  int height = 0;  // the glyph height it was built for; 0: never built
  std::uint64_t generation = 0;
  int rebuilds = 0;
  ImTextureData* texture = nullptr;
  ImGuiContext* context = nullptr;  // the context the texture belongs to
  bool upload_pending = false;

  // Draws the sample at glyph height h (8..64) into the pixels.
  void rebuild(int h, std::uint64_t font_generation, const PreviewGlyphs& glyphs);
  // The pixel's alpha.
  std::uint8_t alpha_at(int x, int y) const;
};
FontPreview& font_preview();

// The game's text height on a display of that many lines: 14 per 272 lines,
// rounded, clamped to 8..64.
int preview_glyph_height(float display_height);

// A glyph's coverage into the cell at (x, y), keeping the larger value and
// dropping pixels outside the cell.
void blend_glyph_into_cell(PreviewCell& cell, const fonts::GlyphBitmap& bitmap, int x, int y);
// One code point into the cleared cell, placed as the game's text places
// it (a narrow glyph centred and drawn twice, half a pixel apart).
void render_preview_glyph(PreviewCell& cell, std::uint32_t code_point, const PreviewGlyphs& glyphs);
// Whether the code point takes half the glyph height's columns.
bool narrow_code_point(std::uint32_t code_point);

void draw_text_section();
void draw_font_preview();
// The font list page; false when the list is not open.
bool draw_font_list(bool back);
bool font_list_open();

// Puts the Video page into the menu's screen slots.
void install_video_page();
// Back to the start: list closed, preview forgotten and the default
// renderer calls (boot and tests).
void reset_video_page_state();
// The Text section's part of it.
void reset_text_section();

}  // namespace velmora::ui
