#pragma once

// The widget kit every screen is built from: the page frame, the section
// tabs, the rows, dialog pieces, the hint bar with its key caps and gamepad
// glyphs, a progress bar, the style and the palette. Rows are invisible
// Dear ImGui buttons painted with the draw list, so keyboard, gamepad and
// mouse all navigate them; all sizes follow the layer's font size F and the
// unit u = F / 20.
//
// Only inside a Dear ImGui frame, on the thread that owns the layer.

#include <imgui.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <SDL3/SDL_gamepad.h>

namespace velmora::ui {

// The palette (RGBA, 0..255 components).
namespace colour {
constexpr ImU32 rgba(int r, int g, int b, int a) { return IM_COL32(r, g, b, a); }
inline constexpr ImU32 text = rgba(246, 220, 174, 255);
inline constexpr ImU32 text_dim = rgba(179, 154, 124, 255);
inline constexpr ImU32 locked = rgba(120, 103, 86, 255);
inline constexpr ImU32 accent = rgba(217, 166, 75, 255);
inline constexpr ImU32 accent_light = rgba(251, 230, 166, 255);
inline constexpr ImU32 ink = rgba(30, 21, 15, 246);
inline constexpr ImU32 edge = rgba(143, 93, 36, 255);
inline constexpr ImU32 focus_fill = rgba(217, 166, 75, 64);
// Where the pointer rests: half the weight of a text-coloured wash, so a
// hovered row never reads as a second focused one.
inline constexpr ImU32 hover_fill = rgba(233, 199, 122, 14);
inline constexpr ImU32 idle_fill = rgba(255, 240, 210, 10);
inline constexpr ImU32 track = rgba(255, 240, 210, 36);
inline constexpr ImU32 separator = rgba(143, 93, 36, 90);
inline constexpr ImU32 page_dim = rgba(12, 8, 5, 170);
inline constexpr ImU32 danger = rgba(214, 102, 76, 255);
}  // namespace colour

struct RowOptions {
  bool locked = false;
  std::string note;
  std::string description;
};

// Options for a settings.ini key: locked with "Set by <switch>" when an
// environment switch overrides it.
RowOptions row_options(std::string_view key, std::string description);

struct RowFrame {
  float left = 0.0f, top = 0.0f, right = 0.0f, bottom = 0.0f;
  float label_right = 0.0f;  // where the drawn label ends
  bool activated = false;
  bool mouse_activated = false;
  bool focused = false;
  bool hovered = false;
};

struct HintItem {
  std::int32_t kind = 0;
  std::string label;
};

ImGuiStyle make_style(float scale, float size);

// whole(x): the nearest whole number, halves away from zero.
float whole(float x);

// Whether pages are laid out compactly: the display is too short for the
// font (its share of the height, whole(height x 0.034), is below F, which
// the 16-pixel floor holds up), as a window of 480 x 272 is. The page
// frame's own spacing and the rows then shrink, so the rows keep their room.
bool compact_layout();
// A row's height: whole(1.9F), whole(1.5F) in the compact layout.
float row_height();
// The page frame's sizes for the current display.
struct FrameSizes {
  float margin = 0.0f;            // the least room between page and display edge
  ImVec2 padding;                 // the page window's padding
  float title = 0.0f;             // the title's text size
  float after_title = 0.0f;       // the gap under the title bar
  float tab_height = 0.0f;        // the section tab row
  float after_tabs = 0.0f;        // the gap under the tabs
  float before_description = 0.0f;  // the gap between separator and description
};
FrameSizes frame_sizes();
// The height a page keeps under its content: separator, description and
// hint bar with their spacing (without the description when the page has
// no description line).
float page_footer_height(bool description_line = true);

// Page frame.
void begin_page(const char* id, const std::string& title, const std::string& subtitle, bool dim);
void end_page();
// The page's scrolling content; a page whose rows describe nothing passes
// false and takes the description line's room for its content.
void begin_page_content(bool description_line = true);
void end_page_content();
bool section_tabs(const char* const* labels, int count, int& index);
void hint_bar(const std::vector<HintItem>& items);

// Rows.
// The row's description, and its note after it, become the page's
// description line; with neither the line stays as it was.
void describe(const RowOptions& options);
// Called by a row just after its item: a focused row that took a focus
// request, or that the player saw and that then moved in its list without
// the player scrolling (rows came or went above it, text above it wrapped
// anew), is scrolled wholly into view. top and bottom are its screen span.
void keep_focused_row_in_view(float top, float bottom);
RowFrame row_frame(const char* label, const RowOptions& options, ImU32 label_colour);
float row_value_text(const RowFrame& row, std::string_view text, const RowOptions& options, float right_offset,
                     ImU32 text_colour);
bool action_row(const char* label, const RowOptions& options, ImU32 label_colour = colour::text);
bool value_row(const char* label, const std::string& value, const RowOptions& options);
int choice_row(const char* label, const std::string& value, const RowOptions& options);
bool toggle_row(const char* label, bool value, const RowOptions& options);
bool slider_row(const char* label, int& value, int min, int max, int step, const char* format,
                const RowOptions& options, double display_scale = 0.0);
void info_row(const char* label, const std::string& value);
// A locked list row (a choice that cannot be made) draws its icon, label and
// tag in the locked colour; it still takes the focus.
bool list_row(const char* id, const std::string& label, const std::string& tag, int icon, bool emphasised,
              bool locked = false);

// Other pieces.
bool dialog_button(const char* label, float width, bool primary, bool disabled);
// Whether the navigation focus is on another item than this one, in a window
// shown now (or in the frame before): that item then has the chosen look, so
// a filled control beside it is only outlined.
bool another_item_focused(ImGuiID item);
void dialog_heading(const std::string& text);
void section_header(const char* text);
void wrapped_text(const std::string& text, ImU32 text_colour);
// Text wrapped to the page, indented by four fifths of a text line.
void indented_text(const std::string& text, ImU32 text_colour);
// A remark: indented text in text_dim.
void note(const std::string& text);
// The note above a folder chooser: indented text in text_dim, or, in the
// compact layout, the page's description line (which no row of a chooser
// takes), so that the list keeps the room.
void chooser_note(const std::string& text);
// The text as it fits the width at the size: whole when it fits, else cut
// at a character and ended with an ellipsis; empty when not even one
// character and the ellipsis fit.
std::string ellipsized(float size, std::string_view text, float width);
// The size page text is drawn at: the layer's font size, else Dear ImGui's.
float font();
// n twentieths of the font size, rounded to whole pixels.
float twentieths(float n);
// True when the key went down this frame (or repeats, when asked for).
bool pressed(ImGuiKey key, bool repeat);
// The multiplication sign, between the numbers of a size.
inline constexpr const char* kTimes = "\xC3\x97";
// Empty space of the given height.
void gap(float height);
void progress_bar(float fraction, const std::string& caption);
void focus_next_row();
void drag_scroll();
int step_input();

// Glyphs.
void key_cap(const char* text);
void arrow_keys_glyph();
void face_button_glyph(SDL_GamepadButton button);
const char* back_button_name();
// The shoulder names of the layer's gamepad ("L1", "R1" ...), for the tab
// bar and the hint bar.
void shoulder_names(const char*& left, const char*& right);

// The slider's fraction of its span; the span counts as at least 1.
float slider_fraction(int value, int min, int max);

// Every text the kit paints passes through here: the current window's draw
// list, at size pixels, with the colour.
void paint_text(ImDrawList* list, float size, ImVec2 position, ImU32 text_colour, std::string_view text,
                float wrap_width = 0.0f);

// Tests watch the painted texts through this; null: nobody watches.
using TextObserver = void (*)(std::string_view text, ImU32 text_colour, ImVec2 position, float size);
void set_text_observer(TextObserver observer);

// Forgets the pending focus request and the dragged slider (tests).
void reset_widget_state();

}  // namespace velmora::ui
