// The Video page's Text section: the Font and Weight rows, the preview
// strip of the game's text, the fonts folder, and the font list that takes
// the page over while it is open.

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "base/paths.h"
#include "system/font_scan.h"
#include "system/fonts.h"
#include "ui/layer.h"
#include "ui/menu_state.h"
#include "ui/menu_video.h"
#include "ui/widgets.h"

namespace velmora::ui {

namespace {

// "Continue  Options  1500  装備 アイテム"
constexpr std::uint32_t kSample[] = {'C', 'o', 'n', 't',    'i',    'n', 'u',    'e',    ' ',    ' ',   'O',
                                     'p', 't', 'i', 'o',    'n',    's', ' ',    ' ',    '1',    '5',   '0',
                                     '0', ' ', ' ', 0x88C5, 0x5099, ' ', 0x30A2, 0x30A4, 0x30C6, 0x30E0};

// The shift of a narrow glyph's second pass, in pixels.
constexpr float kNarrowShift = 0.515625f;

// What the section keeps between frames. The focus and scroll flags are one-shot requests, cleared
// by the drawing code that serves them. The preview holds a texture pointer, so
// drop_preview_texture must run before this state is overwritten.
struct TextSection {
  bool list_open = false;
  bool focus_font_row = false;
  bool scroll_to_selection = false;
  FontPreview preview;
};

TextSection& section() {
  static TextSection state;
  return state;
}

// n/20 of the UI font size, rounded.

// Forgets the preview's texture: unregistered from the context that still
// holds it, freed either way.
void drop_preview_texture(FontPreview& preview) {
  if (preview.texture == nullptr) return;
  // Unregistering acts on the current context, so it is done only when that is the one the texture
  // was registered with.
  if (preview.context != nullptr && preview.context == ImGui::GetCurrentContext()) {
    ImGui::UnregisterUserTexture(preview.texture);
  }
  IM_DELETE(preview.texture);
  preview.texture = nullptr;
  preview.context = nullptr;
}

// Hands the pixels to Dear ImGui, creating the texture in the current
// context on first use.
void upload_preview(FontPreview& preview) {
  ImGuiContext* context = ImGui::GetCurrentContext();
  if (preview.texture != nullptr && preview.context != context) {
    // The context it belonged to has gone with its backend.
    IM_DELETE(preview.texture);
    preview.texture = nullptr;
  }
  if (preview.texture == nullptr) {
    preview.texture = IM_NEW(ImTextureData)();
    preview.texture->Create(ImTextureFormat_RGBA32, kPreviewWidth, kPreviewHeight);
    preview.context = context;
    ImGui::RegisterUserTexture(preview.texture);
    // A new texture starts blank, so the pixels must be copied even if the preview itself has not
    // changed since its last upload.
    preview.upload_pending = true;
  }
  if (!preview.upload_pending) return;
  preview.upload_pending = false;
  ImTextureData& texture = *preview.texture;
  // The sizes agree because rebuild() fills width x height x 4 bytes and RGBA32 takes 4 bytes a
  // pixel. rebuild() must therefore have run before the first upload.
  std::memcpy(texture.Pixels, preview.pixels.data(), preview.pixels.size());
  const ImTextureRect whole_rect{0, 0, static_cast<unsigned short>(kPreviewWidth),
                                 static_cast<unsigned short>(kPreviewHeight)};
  texture.UsedRect = whole_rect;
  // The state decides how the new pixels reach the backend. A live texture gets an update of its
  // whole area, and a destroyed one is asked for again. One still waiting to be created needs
  // nothing more, as its creation takes the pixels just copied.
  if (texture.Status == ImTextureStatus_OK) {
    texture.UpdateRect = whole_rect;
    texture.Updates.push_back(whole_rect);
    texture.SetStatus(ImTextureStatus_WantUpdates);
  } else if (texture.Status == ImTextureStatus_Destroyed) {
    texture.SetStatus(ImTextureStatus_WantCreate);
  }
}

void close_list() {
  TextSection& state = section();
  state.list_open = false;
  // The Font row is drawn again once the list is gone; this gives it the focus, where the user
  // came from.
  state.focus_font_row = true;
}

}  // namespace

// ---- The preview ----

bool narrow_code_point(std::uint32_t code_point) {
  // Takes in code points up to 0x24F and the half-width forms 0xFF61 to 0xFF9F. The answer is used
  // twice, for placing the glyph in its cell and for its width in the strip, so both have to ask
  // this one function.
  return code_point < 0x250 || (code_point >= 0xFF61 && code_point <= 0xFF9F);
}

int preview_glyph_height(float display_height) {
  // Gives 14 pixels for each 272 of display height, rounded and kept within 8 to 64: a height of
  // 1080 gives 55.6, so 56; 720 gives 37; 2160 would give 111 and is held at 64.
  const long h = std::lround(display_height / 272.0f * 14.0f);
  return static_cast<int>(std::clamp(h, 8L, 64L));
}

// Binds the preview to the fonts module. rebuild() sees just these two functions, so it can be run
// with glyphs from another source.
PreviewGlyphs service_glyphs() {
  PreviewGlyphs glyphs;
  glyphs.metrics = [](std::uint32_t code_point) { return fonts::glyph_metrics(code_point); };
  glyphs.render = [](std::uint32_t code_point, float shift_x, float shift_y) {
    return fonts::render_glyph(code_point, shift_x, shift_y);
  };
  return glyphs;
}

void blend_glyph_into_cell(PreviewCell& cell, const fonts::GlyphBitmap& bitmap, int x, int y) {
  if (cell.size() < static_cast<std::size_t>(kPreviewCell * kPreviewCell)) return;
  // A bitmap with fewer pixels than its stated size is skipped whole, since the loops below index
  // by that size. Negative sizes count as 0 here and make the loops run zero times.
  if (bitmap.pixels.size() < static_cast<std::size_t>(std::max(0, bitmap.width) * std::max(0, bitmap.height))) return;
  for (int row = 0; row < bitmap.height; ++row) {
    const int cy = y + row;
    // Rows and columns outside the cell are clipped, so x and y may be negative.
    if (cy < 0 || cy >= kPreviewCell) continue;
    for (int column = 0; column < bitmap.width; ++column) {
      const int cx = x + column;
      if (cx < 0 || cx >= kPreviewCell) continue;
      const float value =
          static_cast<float>(bitmap.pixels[static_cast<std::size_t>(row * bitmap.width + column)]) / 255.0f;
      float& target = cell[static_cast<std::size_t>(cy * kPreviewCell + cx)];
      // Keeping the larger value stops overlapping passes from adding up: 0.4 over 0.7 stays 0.7
      // and does not become 1.1.
      target = std::max(target, value);
    }
  }
}

void render_preview_glyph(PreviewCell& cell, std::uint32_t code_point, const PreviewGlyphs& glyphs) {
  // The cell is reused from glyph to glyph, so it is cleared first. A glyph that is not found
  // leaves it blank, and the strip shows a gap of that glyph's width.
  cell.assign(static_cast<std::size_t>(kPreviewCell * kPreviewCell), 0.0f);
  if (!glyphs.metrics || !glyphs.render) return;
  const fonts::GlyphMetrics metrics = glyphs.metrics(code_point);
  if (!metrics.found || metrics.width <= 0) return;
  // Glyphs of different heights share one line at row 16: a glyph with a top of 12 starts at row
  // 4.
  const int top = 16 - metrics.top;
  if (narrow_code_point(code_point)) {
    // Narrow glyphs are centred in the cell and ignore their left metric. The second pass,
    // rendered with a shift of its own and placed one column further left, overlaps the first; the
    // blend keeps the stronger coverage of the two.
    const int x = (kPreviewCell - metrics.width) / 2;
    blend_glyph_into_cell(cell, glyphs.render(code_point, 0.0f, 0.0f), x, top);
    blend_glyph_into_cell(cell, glyphs.render(code_point, kNarrowShift, 0.0f), x - 1, top);
  } else {
    // Wide glyphs get one pass and keep their own left offset.
    blend_glyph_into_cell(cell, glyphs.render(code_point, 0.0f, 0.0f), metrics.left, top);
  }
}

namespace {

// The cell's coverage at a sample point, bilinear, 0 outside the cell.
float cell_sample(const PreviewCell& cell, float x, float y) {
  // floor and not a plain cast, which rounds towards zero: for x = -0.25 the left neighbour is
  // column -1 with weight 0.25, and column 0 gets 0.75. A cast would pick column 0 and a negative
  // weight.
  const float fx = std::floor(x), fy = std::floor(y);
  const int x0 = static_cast<int>(fx), y0 = static_cast<int>(fy);
  const float ax = x - fx, ay = y - fy;
  auto at = [&cell](int cx, int cy) {
    // Neighbours outside the cell count as empty, so samples at the border fade out and do not
    // read past the cell.
    if (cx < 0 || cy < 0 || cx >= kPreviewCell || cy >= kPreviewCell) return 0.0f;
    return cell[static_cast<std::size_t>(cy * kPreviewCell + cx)];
  };
  const float top = at(x0, y0) * (1.0f - ax) + at(x0 + 1, y0) * ax;
  const float bottom = at(x0, y0 + 1) * (1.0f - ax) + at(x0 + 1, y0 + 1) * ax;
  return top * (1.0f - ay) + bottom * ay;
}

}  // namespace

void FontPreview::rebuild(int h, std::uint64_t font_generation, const PreviewGlyphs& glyphs) {
  // The clamped value is what height stores, while draw_font_preview compares that with its own h
  // of up to 64. kPreviewHeight must be at least 64, or the strip would be rebuilt in each frame
  // on tall displays.
  h = std::clamp(h, 8, kPreviewHeight);
  // Starts from fully transparent pixels, which also wipes what a longer or taller strip left
  // behind.
  pixels.assign(static_cast<std::size_t>(kPreviewWidth * kPreviewHeight * 4), 0);
  PreviewCell cell(static_cast<std::size_t>(kPreviewCell * kPreviewCell), 0.0f);
  int x = 0;
  for (const std::uint32_t code_point : kSample) {
    // A narrow glyph takes half the columns, rounded down: with h = 37 that is 18 against 37.
    const int columns = narrow_code_point(code_point) ? h / 2 : h;
    // The strip ends before a glyph that would not fit whole, which also keeps the pixel index
    // below within its row.
    if (x + columns > kPreviewWidth) break;
    if (code_point == ' ') {
      x += columns;
      continue;
    }
    render_preview_glyph(cell, code_point, glyphs);
    for (int j = 0; j < h; ++j) {
      // Maps pixel centres to cell rows, 22 rows over h pixels: with h = 44, row 0 samples at
      // -0.25 and row 43 at 21.25.
      const float sy = (static_cast<float>(j) + 0.5f) * 22.0f / static_cast<float>(h) - 0.5f;
      for (int k = 0; k < columns; ++k) {
        // Narrow and wide glyphs both sample 20 cell columns. Spread over half as many pixels, a
        // narrow one comes out squeezed to half width.
        const float sx = (static_cast<float>(k) + 0.5f) * 20.0f / static_cast<float>(columns) - 0.5f;
        const float coverage = std::clamp(cell_sample(cell, sx, sy), 0.0f, 1.0f);
        std::uint8_t* pixel = &pixels[static_cast<std::size_t>((j * kPreviewWidth + x + k) * 4)];
        // The colour is plain white and the shape is in the alpha, so the tint passed to AddImage
        // sets the text's colour. Adding 0.5 rounds the alpha: a coverage of 0.5 gives 128.
        pixel[0] = pixel[1] = pixel[2] = 255;
        pixel[3] = static_cast<std::uint8_t>(coverage * 255.0f + 0.5f);
      }
    }
    x += columns;
  }
  used_width = x;
  height = h;
  // height and generation are what draw_font_preview compares to decide whether the strip is still
  // current.
  generation = font_generation;
  ++rebuilds;
  upload_pending = true;
}

// Answers 0 outside the strip, and also before the first rebuild, when there are no pixels yet.
std::uint8_t FontPreview::alpha_at(int x, int y) const {
  if (x < 0 || y < 0 || x >= kPreviewWidth || y >= kPreviewHeight || pixels.empty()) return 0;
  return pixels[static_cast<std::size_t>((y * kPreviewWidth + x) * 4 + 3)];
}

FontPreview& font_preview() { return section().preview; }

void draw_font_preview() {
  FontPreview& preview = section().preview;
  const int h = preview_glyph_height(ImGui::GetIO().DisplaySize.y);
  const std::uint64_t generation = fonts::font_generation();
  // Rendering the glyphs is the costly part, so it is repeated only when the display height gives
  // another glyph size or the fonts have a new generation.
  if (preview.height != h || preview.generation != generation) preview.rebuild(h, generation, service_glyphs());

  const float width = ImGui::GetContentRegionAvail().x;
  const ImVec2 top_left = ImGui::GetCursorScreenPos();
  // One font size of margin around the glyphs, half of it above them, as the image starts 10
  // twentieths down.
  const float height = twentieths(20.0f) + static_cast<float>(h);
  // Reserves the space in the layout; the drawing below uses the position taken before it.
  ImGui::Dummy(ImVec2(width, height));
  const float left = top_left.x, top = top_left.y, right = left + width, bottom = top + height;
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->AddRectFilled(ImVec2(left + twentieths(16.0f), top + twentieths(4.0f)),
                      ImVec2(right - twentieths(16.0f), bottom - twentieths(4.0f)), IM_COL32(0, 0, 0, 90),
                      twentieths(6.0f));
  // Textures handed over as ImTextureData need a backend with this flag. Without it the dark
  // backdrop is drawn and the strip left out.
  if (!(ImGui::GetIO().BackendFlags & ImGuiBackendFlags_RendererHasTextures)) return;
  upload_preview(preview);
  // The strip is cut off at the right when the page is narrow, not shrunk. The texture coordinates
  // below use the same shown width, so one texture pixel stays one screen pixel. The 48 twentieths
  // are a margin of 24 on either side.
  const float shown = std::max(0.0f, std::min(width - twentieths(48.0f), static_cast<float>(preview.used_width)));
  const ImVec2 at(left + twentieths(24.0f), top + twentieths(10.0f));
  list->AddImage(
      preview.texture->GetTexRef(), at, ImVec2(at.x + shown, at.y + static_cast<float>(h)), ImVec2(0.0f, 0.0f),
      ImVec2(shown / static_cast<float>(kPreviewWidth), static_cast<float>(h) / kPreviewHeight), colour::text);
}

// ---- The Text section ----

bool font_list_open() { return section().list_open; }

void draw_text_section() {
  TextSection& state = section();
  try {
    fonts::start_font_scan();
  } catch (const std::exception&) {
    // No thread this frame; the next frame tries again.
  }
  section_header("Text");

  const std::string chosen = setting_text("text.font");
  const std::string error = fonts::font_error();
  std::string help =
      "The font the game's text is drawn with. Characters it lacks, such as Japanese in a Latin font, come from the "
      "default: " +
      fonts::fallback_font_name() + ".";
  if (!error.empty()) help += "\n" + error;
  const RowOptions font_options = row_options("text.font", std::move(help));
  std::string value;
  // An unreadable font leaves the setting as it is; the row says that the default stands in, and
  // the help text carries the error.
  if (chosen.empty()) {
    value = "Default";
  } else if (!error.empty()) {
    value = "Default (chosen font unreadable)";
  } else {
    value = fonts::game_font_name();
  }
  if (state.focus_font_row) {
    focus_next_row();
    state.focus_font_row = false;
  }
  if (value_row("Font", value, font_options)) {
    state.list_open = true;
    // Asks the list to put the focus on the current font when it is first drawn.
    state.scroll_to_selection = true;
  }

  static constexpr const char* kWeights[3] = {"Regular", "Bold", "Heavy"};
  // A stored value outside 0 to 2 would index past kWeights.
  const int weight = std::clamp(setting_int("text.weight"), 0, 2);
  const int step = choice_row("Weight", kWeights[weight],
                              row_options("text.weight",
                                          "Thickens the strokes of the game's text. The game squeezes Latin letters "
                                          "to half width, which thins them; Bold makes up for it."));
  if (step != 0) {
    // The new weight is stored before the fonts are reloaded, so the reload runs with it in place.
    // The preview is drawn after this, so a new font generation shows in the same frame.
    set_setting_int("text.weight", wrap_index(weight, step, 3));
    save_menu_settings();
    fonts::reload_fonts();
  }

  draw_font_preview();

  const std::string folder = fonts::fonts_folder();
  if (action_row("Open the fonts folder",
                 RowOptions{false, "",
                            "Fonts put in this folder (.ttf, .otf, .ttc) are listed first under Font: " + folder})) {
    // With no folder known, the press does nothing.
    if (!folder.empty()) open_folder(utf8_to_path(folder));
  }
}

// Returns true while the list has the page, including the frame in which it closes, so the caller
// can leave out the rest of the page. A back input is served before drawing, and that frame shows
// no list.
bool draw_font_list(bool back) {
  TextSection& state = section();
  if (!state.list_open) return false;
  if (back) {
    close_list();
    return true;
  }
  const float indent = twentieths(16.0f);
  section_header("Font");
  ImGui::Indent(indent);
  wrapped_text(
      "The game's text changes as soon as you choose. Characters a font lacks come from the default; fonts in the "
      "fonts folder are listed first.",
      colour::text_dim);
  ImGui::Unindent(indent);
  ImGui::Dummy(ImVec2(0.0f, twentieths(4.0f)));

  bool finished = false;
  const std::vector<fonts::InstalledFont> list = fonts::installed_fonts(finished);
  const std::string current = setting_text("text.font");
  bool chosen = false;
  std::string choice;

  // An empty setting stands for the default font, so choosing the first row stores an empty
  // string.
  const bool default_selected = current.empty();
  if (default_selected && state.scroll_to_selection) focus_next_row();
  if (list_row("##default", "Default: " + fonts::fallback_font_name(), "Japanese", 0, default_selected)) {
    chosen = true;
    choice.clear();
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    const fonts::InstalledFont& entry = list[i];
    const char* tag = entry.own_folder ? (entry.covers_sample ? "Your font, Japanese" : "Your font")
                                       : (entry.covers_sample ? "Japanese" : "Latin");
    const bool selected = entry.spec == current;
    // The rows share the label "##font"; the index tells them apart for Dear ImGui.
    ImGui::PushID(static_cast<int>(i));
    if (selected && state.scroll_to_selection) focus_next_row();
    if (list_row("##font", entry.name, tag, 0, selected)) {
      chosen = true;
      choice = entry.spec;
    }
    ImGui::PopID();
  }
  // Cleared after the first frame, or the focus would jump back to the selected row while the user
  // moves through the list.
  state.scroll_to_selection = false;
  if (!finished) {
    ImGui::Indent(indent);
    wrapped_text("Looking for installed fonts\xE2\x80\xA6", colour::text_dim);
    ImGui::Unindent(indent);
  }
  if (chosen) {
    const MenuServices& services = menu_services();
    // The service may be unset, in which case no choice is stored; the list closes all the same.
    // Storing comes before saving and reloading, so both work with the new font.
    if (services.set_setting) services.set_setting("text.font", choice);
    save_menu_settings();
    fonts::reload_fonts();
    close_list();
  }
  return true;
}

void reset_text_section() {
  TextSection& state = section();
  // Must come before the state is replaced: the assignment would lose the pointer, leaving the
  // texture allocated and still registered with its context.
  drop_preview_texture(state.preview);
  state = TextSection{};
}

}  // namespace velmora::ui
