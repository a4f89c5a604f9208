/*
 * Draws the pieces of an immediate-mode menu with Dear ImGui: a page frame, section tabs,
 * focusable rows, dialog buttons, wrapped text and a hint bar for keyboard or gamepad. Calls run
 * top to bottom each frame: begin_page, perhaps section_tabs, begin_page_content, the rows,
 * end_page_content, the hint bar, end_page. A row gets its button, focus and highlight from
 * row_frame, draws its value over that and returns what the player did. Descriptions travel the
 * other way: a focused or hovered row writes one into the layer, and end_page_content paints it
 * below. Focus requests, slider drags, the kept row and the text scale persist in one KitState.
 */
#include "ui/widgets.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "ui/layer.h"

namespace velmora::ui {

namespace {

// The focused row the kit keeps in view: where it lay in its window's
// content last frame, and whether it was wholly in view there.
struct KeptRow {
  ImGuiID window = 0;
  ImGuiID id = 0;
  float top = 0.0f, bottom = 0.0f;
  bool placed = false;  // top and bottom are known
  bool in_view = false;
  // -1 means that no request is pending; keep_focused_row_in_view puts it back once the settling
  // frames have run out.
  int requested_frame = -1;  // the frame in which it took a focus request
};

// State that has to outlive a single widget call, shared by the whole kit. reset_widget_state puts
// everything except the observer back to these defaults.
struct KitState {
  // A one-shot request: the next row_frame or dialog_button uses it up, whichever is drawn first.
  bool focus_next = false;
  // The item id of the slider that holds the mouse, 0 when none does. Keeping it here lets a drag
  // go on while the pointer is off the track or over another row.
  ImGuiID dragged_slider = 0;
  KeptRow kept;
  // May be null, which turns observing off; paint_text checks before it calls.
  TextObserver observer = nullptr;
  // The hint bar's glyphs and labels shrink by this while it draws, to fit.
  float scale = 1.0f;
};

// The state is built on the first call. A reset assigns into the same object, so a reference taken
// from here, as slider_row does, still points at the live state afterwards.
KitState& kit() {
  static KitState state;
  return state;
}

// The font size that drawing code should measure with. It equals font() except while hint_bar has
// lowered the scale; glyphs that used font() directly would not shrink with the bar.
float base_size() { return font() * kit().scale; }

// The description area's height, in F.
constexpr float kDescriptionLines = 2.4f;

// The frames after a focus request in which its row is still brought into
// view: the navigation takes the focus in the next frame, and a scroll bar
// that this brings up settles the page in the one after.
constexpr int kFocusSettleFrames = 3;

// Spacings are written for a 20 pixel font and scaled from there: at size 20 a margin of 16 *
// unit() is 16 pixels, at size 30 it is 24.
float unit() { return base_size() / 20.0f; }

// The shown part of a label: up to "##".
std::string_view shown(const char* label) {
  // The view points into the label and need not end at a terminator, so the label must outlive it.
  // "Load##slot2" gives "Load", while ImGui still takes its id from the full string.
  return std::string_view(label, static_cast<std::size_t>(ImGui::FindRenderedTextEnd(label) - label));
}

// A wrap width of 0 measures without wrapping, so a caller that wants wrapping must pass a
// positive width, and the same one it later paints with.
ImVec2 text_size(float size, std::string_view text, float wrap_width = 0.0f) {
  return ImGui::GetFont()->CalcTextSizeA(size, FLT_MAX, wrap_width, text.data(), text.data() + text.size());
}

// Text of the given size, vertically centred on the row's middle line.
void row_text(const RowFrame& row, float x, std::string_view text, ImU32 text_colour) {
  // The text's height is its font size, so half of it is taken off the middle: a row from 100 to
  // 138 with size 20 has its middle at 119 and its text starting at 109.
  const float size = base_size();
  const float middle = (row.top + row.bottom) * 0.5f;
  paint_text(ImGui::GetWindowDrawList(), size, ImVec2(x, middle - size * 0.5f), text_colour, text);
}

// Two strokes that meet at the tip, placed from the row's right edge. With a font of 20 the tip
// lies 18.64 pixels in from the edge and the open ends 27.6, so callers that put a value beside it
// pass an offset larger than that.
void chevron(const RowFrame& row, ImU32 stroke) {
  const float f = base_size(), u = unit();
  const float middle = (row.top + row.bottom) * 0.5f;
  const float tip = row.right - whole(16 * u) - 0.132f * f;
  const float ends = row.right - whole(16 * u) - 0.58f * f;
  ImDrawList* list = ImGui::GetWindowDrawList();
  const float thickness = whole(2 * u);
  list->AddLine(ImVec2(ends, middle - 0.448f * f), ImVec2(tip, middle), stroke, thickness);
  list->AddLine(ImVec2(tip, middle), ImVec2(ends, middle + 0.448f * f), stroke, thickness);
}

// Reads and clears in one step, so a request reaches one item and is not taken again by the next.
bool takes_focus_request() { return std::exchange(kit().focus_next, false); }

// The last item took a focus request: it is kept in view once it holds the
// focus, though its scroll was worked out before the page had settled (a
// scroll bar that appears wraps the text above it anew).
void mark_focus_request() {
  // Call this directly after the item is submitted, because the id is read from the last item.
  // Starting from a fresh KeptRow also drops the old position, so the new row is not compared with
  // where another one lay.
  KeptRow& kept = kit().kept;
  kept = KeptRow{};
  kept.window = ImGui::GetCurrentWindow()->ID;
  kept.id = ImGui::GetItemID();
  kept.requested_frame = ImGui::GetFrameCount();
}

// The scroll the window is about to take: the one asked for this frame, if
// any, else the one it has.
float coming_scroll(const ImGuiWindow* window) {
  // ImGui holds FLT_MAX in the scroll target while no scroll has been asked for.
  if (window->ScrollTarget.y >= FLT_MAX) return window->Scroll.y;
  // The visible height without the window's decorations, taken the way ImGui does when it turns a
  // target into a scroll.
  const float view = window->SizeFull.y - (window->DecoOuterSizeY1 + window->DecoInnerSizeY1 + window->DecoOuterSizeY2);
  // The target is a content position that should land at a given share of the view. For a target
  // of 500, a ratio of 0.3 and a view of 400, the scroll becomes 500 - 120 = 380. Only the lower
  // limit is applied here, not the end of the content.
  return std::max(window->ScrollTarget.y - window->ScrollTargetCenterRatio.y * view, 0.0f);
}

// A place in the window's content (y 0 at its top), from one on screen.
float content_y(const ImGuiWindow* window, float screen_y) { return screen_y - (window->Pos.y - window->Scroll.y); }

// Both edges count as inside. With a scroll of 100 and a view of 400, a span from 460 to 500 is in
// view and one from 470 to 510 is not.
bool span_in_view(const ImGuiWindow* window, float top, float bottom) {
  const float scroll = coming_scroll(window);
  return top >= scroll && bottom <= scroll + window->InnerRect.GetHeight();
}

// Whether the last item lies wholly in its window's view, judged at the
// scroll the window is about to take (a page scrolled to the top this frame
// keeps its first row, and the heading above it, where they are).
bool item_in_view() {
  // Reads the last item's rectangle, so no other item may be submitted between the one in question
  // and this call.
  const ImGuiWindow* window = ImGui::GetCurrentWindow();
  return span_in_view(window, content_y(window, ImGui::GetItemRectMin().y),
                      content_y(window, ImGui::GetItemRectMax().y));
}

// Scrolls the window the least that brings the span (content y) wholly into
// view, or its top when it is taller than the view.
void scroll_span_into_view(ImGuiWindow* window, float top, float bottom) {
  // Starts from the coming scroll, so a scroll already asked for this frame is built upon and not
  // judged by the old position.
  const float scroll = coming_scroll(window);
  const float view = window->InnerRect.GetHeight();
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  if (top < scroll || bottom - top > view) {
    // A span above the view, or one too tall for it, is lined up by its top, with one item spacing
    // of air where the content has it.
    ImGui::SetScrollY(window, std::max(top - spacing, 0.0f));
  } else if (bottom > scroll + view) {
    // The spacing below is given up when it would push the top out. With a view of 300 and a
    // spacing of 4, a span from 290 to 328 scrolls to 332 - 300 = 32; one from 100 to 400 fills
    // the view exactly and scrolls to 100, not 104.
    ImGui::SetScrollY(window, std::min(bottom + spacing, top + view) - view);
  }
}

// Whether the key went down this frame, key repeat included.
}  // namespace

// Falls back to ImGui's current size while the layer has no positive size, so the ratios built on
// it do not collapse to zero. The hint bar's scale is left out on purpose: page measures must not
// change while the bar draws.
float font() {
  const float size = layer().font_size;
  return size > 0.0f ? size : ImGui::GetFontSize();
}

// Call it right after the row's item, with the row's screen edges. It compares the focused row
// with what was stored last frame, scrolls if the row was requested or pushed out of view, then
// stores the new position for the next frame.
void keep_focused_row_in_view(float top, float bottom) {
  // Rows without the focus leave the stored state alone, so it keeps describing the focused one.
  if (!ImGui::IsItemFocused()) return;
  KeptRow& kept = kit().kept;
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const ImGuiID id = ImGui::GetItemID();
  // Content positions do not change when the window scrolls, so the player's own scrolling does
  // not look like a row that has moved.
  const float row_top = content_y(window, top), row_bottom = content_y(window, bottom);
  const bool same = kept.window == window->ID && kept.id == id;
  // A request lasts the frames the navigation and the page's scroll bar take
  // to settle.
  const bool requested =
      same && kept.requested_frame >= 0 && ImGui::GetFrameCount() - kept.requested_frame <= kFocusSettleFrames;
  // Positions in the content may differ by a pixel with the scroll (Dear
  // ImGui rounds on screen); a row pushed by a line has moved much further.
  const bool moved =
      same && kept.placed && (std::abs(row_top - kept.top) > 1.5f || std::abs(row_bottom - kept.bottom) > 1.5f);
  // A row the player saw, pushed out by what changed above it, comes back;
  // one the player scrolled away from (wheel, drag) stays where it is, and
  // nothing moves under a pressed mouse button.
  if ((requested || (moved && kept.in_view)) && !ImGui::IsMouseDown(ImGuiMouseButton_Left) &&
      !span_in_view(window, row_top, row_bottom)) {
    // This sets the window's scroll target; the rows already drawn this frame stay where they are,
    // and the new scroll shows from a later frame.
    scroll_span_into_view(window, row_top, row_bottom);
  }
  // Stored even when nothing was scrolled. A row the player has wheeled out of view is therefore
  // recorded as not in view, and a later change above it does not drag the page back.
  kept.window = window->ID;
  kept.id = id;
  kept.top = row_top;
  kept.bottom = row_bottom;
  kept.placed = true;
  // Judged after any scroll request above, since span_in_view looks at the coming scroll: a row
  // just brought back counts as in view already.
  kept.in_view = span_in_view(window, row_top, row_bottom);
  // Drops a request that has run out or belonged to another row. With three settling frames, one
  // made in frame 100 still holds in frame 103 and ends in frame 104.
  if (!requested) kept.requested_frame = -1;
}

// ImGui adds its item spacing around the dummy as well, so the distance seen is larger than the
// height passed.
void gap(float height) { ImGui::Dummy(ImVec2(0.0f, height)); }

void indented_text(const std::string& text, ImU32 text_colour) {
  const float indent = whole(0.8f * font());
  // The indent comes before wrapped_text, which wraps at the width still left, and the same amount
  // has to be taken off again or the following items would stay shifted.
  ImGui::Indent(indent);
  wrapped_text(text, text_colour);
  ImGui::Unindent(indent);
}

void chooser_note(const std::string& text) {
  // On a small display the note uses the description area and costs the content no height. A
  // focused row with a description drawn later replaces it, while a row that is merely hovered
  // leaves it, because the description is no longer empty.
  if (compact_layout()) {
    layer().description = text;
  } else {
    indented_text(text, colour::text_dim);
  }
}

// Halves go away from zero, so 2.5 becomes 3. Gaps and line widths pass through here to stay whole
// pixels at any font size.
float whole(float x) { return std::round(x); }

// Returns the text unchanged when it fits, a shortened head with an ellipsis when it does not, and
// an empty string when there is no room for even one character and the ellipsis. Callers test for
// empty and then draw nothing.
std::string ellipsized(float size, std::string_view text, float width) {
  if (text.empty() || width <= 0.0f) return {};
  if (text_size(size, text).x <= width) return std::string(text);
  static constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
  // The ellipsis is paid for first: with a width of 100 and an ellipsis of 10, the text itself may
  // take 90.
  const float room = width - text_size(size, kEllipsis).x;
  if (room <= 0.0f) return {};
  // Dear ImGui stops measuring at the first character that passes the room.
  const char* rest = nullptr;
  ImGui::GetFont()->CalcTextSizeA(size, room, 0.0f, text.data(), text.data() + text.size(), &rest);
  std::string_view head = text.substr(0, static_cast<std::size_t>(rest - text.data()));
  while (!head.empty() && (head.back() == ' ' || head.back() == ',')) head.remove_suffix(1);
  // A lone ellipsis would tell the reader nothing, so nothing is returned when the trimming has
  // used up the head.
  if (head.empty()) return {};
  return std::string(head) + std::string(kEllipsis);
}

// True when 3.4 percent of the display height, rounded, is less than the font size. At a height of
// 720 that is 24.48, so 24: a font of 24 keeps the full layout and one of 25 gets the compact one.
// A display height of 0 counts as not compact.
bool compact_layout() {
  const float height = ImGui::GetIO().DisplaySize.y;
  return height > 0.0f && whole(height * 0.034f) < font();
}

// With a font of 20 this gives 38 pixels, or 30 in the compact layout.
float row_height() { return whole((compact_layout() ? 1.5f : 1.9f) * font()); }

// The measures shared by begin_page, section_tabs, page_footer_height and end_page_content. They
// must come from one place, because the footer's height is reserved before the footer is drawn.
FrameSizes frame_sizes() {
  const float f = font(), u = f / 20.0f;
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  FrameSizes sizes;
  if (compact_layout()) {
    // The margin follows the shorter side of the display: at 1280 by 720 it is 10.8, rounded to
    // 11, here and 21.6, rounded to 22, in the full layout.
    sizes.margin = whole(std::min(display.x, display.y) * 0.015f);
    sizes.padding = ImVec2(0.5f * f, 0.3f * f);
    sizes.title = 1.1f * f;
    sizes.after_title = whole(4 * u);
    sizes.tab_height = 1.35f * f;
    sizes.after_tabs = whole(4 * u);
    sizes.before_description = whole(4 * u);
  } else {
    sizes.margin = whole(std::min(display.x, display.y) * 0.03f);
    sizes.padding = ImGui::GetStyle().WindowPadding;
    sizes.title = 1.45f * f;
    sizes.after_title = whole(10 * u);
    sizes.tab_height = 1.9f * f;
    sizes.after_tabs = whole(8 * u);
    sizes.before_description = whole(10 * u);
  }
  return sizes;
}

void set_text_observer(TextObserver observer) { kit().observer = observer; }

void reset_widget_state() {
  // The observer has to be copied out before the assignment below clears it. A pending focus
  // request, a running slider drag and the kept row are dropped.
  const TextObserver observer = kit().observer;
  kit() = KitState{};
  kit().observer = observer;
}

void paint_text(ImDrawList* list, float size, ImVec2 position, ImU32 text_colour, std::string_view text,
                float wrap_width) {
  if (text.empty()) return;
  // The observer sees text before it is drawn and whether or not clipping will hide it. The view
  // may point into a caller's temporary string, as with the cut text in paint_description, so an
  // observer must copy whatever it wants to keep.
  if (kit().observer != nullptr) kit().observer(text, text_colour, position, size);
  // A null font means the draw list's current one. The end is passed explicitly because the view
  // need not be terminated, and a wrap width of 0 leaves the line unwrapped.
  list->AddText(nullptr, size, position, text_colour, text.data(), text.data() + text.size(), wrap_width);
}

RowOptions row_options(std::string_view key, std::string description) {
  RowOptions options;
  const UiServices& services = ui_services();
  // The override lookup may be unset, which counts the same as finding no override: the name stays
  // empty and the row stays unlocked.
  const std::string name = services.settings_override ? services.settings_override(key) : std::string();
  if (!name.empty()) {
    // A locked row can still be focused and read, but action_row, value_row, choice_row,
    // toggle_row and slider_row then report no action, and the note says what holds the setting.
    options.locked = true;
    options.note = "Set by " + name;
  }
  options.description = std::move(description);
  return options;
}

ImGuiStyle make_style(float scale, float size) {
  ImGuiStyle style;
  // The dark colours come first as a base, so entries not set below still have a usable value.
  ImGui::StyleColorsDark(&style);
  style.WindowRounding = 12.0f;
  style.ChildRounding = 8.0f;
  style.FrameRounding = 6.0f;
  style.PopupRounding = 10.0f;
  style.GrabRounding = 6.0f;
  style.WindowBorderSize = 1.5f;
  style.PopupBorderSize = 1.5f;
  style.WindowPadding = ImVec2(26.0f, 20.0f);
  style.FramePadding = ImVec2(12.0f, 7.0f);
  style.ItemSpacing = ImVec2(10.0f, 4.0f);
  style.ScrollbarSize = 10.0f;
  style.ScrollbarRounding = 5.0f;
  // Scales the sizes set above, so those are written for a scale of 1: a window padding of 26
  // becomes 39 at 1.5. The font size is assigned after this and is taken as given.
  style.ScaleAllSizes(scale);
  style.FontSizeBase = size;
  // ImGui stores style colours as four floats, while the palette holds packed integers. The
  // navigation cursor is among those set fully transparent, because rows and buttons paint their
  // own focus marks.
  auto set = [&style](ImGuiCol index, ImU32 value) { style.Colors[index] = ImGui::ColorConvertU32ToFloat4(value); };
  set(ImGuiCol_Text, colour::text);
  set(ImGuiCol_TextDisabled, colour::locked);
  set(ImGuiCol_WindowBg, colour::ink);
  set(ImGuiCol_ChildBg, colour::rgba(0, 0, 0, 0));
  set(ImGuiCol_PopupBg, colour::rgba(38, 27, 19, 252));
  set(ImGuiCol_Border, colour::edge);
  set(ImGuiCol_FrameBg, colour::rgba(255, 240, 210, 20));
  set(ImGuiCol_FrameBgHovered, colour::rgba(233, 199, 122, 28));
  set(ImGuiCol_FrameBgActive, colour::rgba(217, 166, 75, 64));
  set(ImGuiCol_ScrollbarBg, colour::rgba(0, 0, 0, 0));
  set(ImGuiCol_ScrollbarGrab, colour::rgba(143, 93, 36, 160));
  set(ImGuiCol_ScrollbarGrabHovered, colour::rgba(176, 122, 54, 200));
  set(ImGuiCol_ScrollbarGrabActive, colour::accent);
  set(ImGuiCol_Separator, colour::rgba(143, 93, 36, 120));
  set(ImGuiCol_TextSelectedBg, colour::rgba(217, 166, 75, 110));
  set(ImGuiCol_NavCursor, colour::rgba(0, 0, 0, 0));
  set(ImGuiCol_ModalWindowDimBg, colour::rgba(8, 5, 3, 150));
  return style;
}

// ---- Page frame ----

void begin_page(const char* id, const std::string& title, const std::string& subtitle, bool dim) {
  const ImGuiIO& io = ImGui::GetIO();
  const float f = base_size(), u = unit();
  // The background list lies behind every window, so the dimming covers the display but not the
  // page.
  if (dim) ImGui::GetBackgroundDrawList()->AddRectFilled(ImVec2(0, 0), io.DisplaySize, colour::page_dim);
  const FrameSizes sizes = frame_sizes();
  const float m = sizes.margin;
  // The page is 46 by 31 font sizes, or smaller where the display less its margins is smaller.
  // With a font of 20 that is 920 by 620; on an 800 by 480 display, which is compact with a margin
  // of 7, it is 786 by 466.
  const ImVec2 size(std::min(46 * f, io.DisplaySize.x - 2 * m), std::min(31 * f, io.DisplaySize.y - 2 * m));
  ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x * 0.5f, io.DisplaySize.y * 0.5f), ImGuiCond_Always,
                          ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSize(size, ImGuiCond_Always);
  // The page never scrolls: navigation that reaches for an item outside a
  // child must not move the whole page inside its frame.
  ImGui::SetNextWindowScroll(ImVec2(0.0f, 0.0f));
  // ImGui reads the window padding in Begin, so it is pushed just for that call. Leaving it pushed
  // would change later windows as well.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, sizes.padding);
  ImGui::Begin(id, nullptr,
               ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus);
  ImGui::PopStyleVar();
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  const float title_size = sizes.title;
  paint_text(list, title_size, start, colour::accent_light, title);
  const float title_bottom = start.y + title_size;
  if (!subtitle.empty()) {
    // Measured from the window's outer edge less the padding, so the subtitle is flush with the
    // right end of the content.
    const float right = ImGui::GetWindowPos().x + ImGui::GetWindowSize().x - sizes.padding.x;
    // The subtitle sits near the title's lower edge, but not above the title's top. With a font of
    // 20 it starts 23 pixels above the bottom of a 29 pixel title, and at the very top of a
    // compact 22 pixel one.
    paint_text(list, f, ImVec2(right - text_size(f, subtitle).x, title_bottom - std::min(1.15f * f, title_size)),
               colour::text_dim, subtitle);
  }
  const float bar_top = title_bottom + whole(4 * u);
  // The same colour with its alpha removed, so that the bar fades out to the right instead of
  // ending in a solid colour.
  const ImU32 faded = colour::edge & ~IM_COL32_A_MASK;
  list->AddRectFilledMultiColor(ImVec2(start.x, bar_top), ImVec2(start.x + width, bar_top + whole(2 * u)),
                                colour::accent, faded, faded, colour::accent);
  // Painting into the draw list does not move ImGui's cursor. This dummy covers the title and the
  // bar, so that what follows starts below them.
  ImGui::Dummy(ImVec2(width, bar_top + whole(2 * u) - start.y));
  ImGui::Dummy(ImVec2(0.0f, sizes.after_title));
}

// Has to follow every begin_page, since ImGui wants an End for each Begin whatever Begin returned.
void end_page() { ImGui::End(); }

// Must add up to what end_page_content and the hint bar really use, or the bar would be cut off or
// leave a hole. With a font of 20, a spacing of 4 and the full layout it is 16 + 4 + 1 + 10 + 48 +
// 20 = 99, and without the description 8 + 4 + 1 + 20 = 33.
float page_footer_height(bool description_line) {
  const float f = base_size(), u = unit();
  const FrameSizes sizes = frame_sizes();
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  // Below the content: the separator, the gap, the description area and the
  // hint bar, each after the item spacing.
  if (!description_line) return 2 * spacing + whole(4 * u) + whole(u) + f;
  return 4 * spacing + whole(4 * u) + whole(u) + sizes.before_description + kDescriptionLines * f + f;
}

namespace {

// The head of the text that fills the lines at the size and width, wrapped
// as Dear ImGui wraps it; when text is left over, the last line is cut and
// ends with an ellipsis. Empty when not one line is given.
std::string wrapped_head(float size, std::string_view text, float width, int lines) {
  if (lines <= 0) return {};
  ImFont* font = ImGui::GetFont();
  const char* s = text.data();
  const char* end = text.data() + text.size();
  // Steps over every line but the last: for three lines it runs at most twice, and whatever
  // remains goes on the third.
  for (int line = 1; line < lines && s < end; ++line) {
    const char* newline = static_cast<const char*>(std::memchr(s, '\n', static_cast<std::size_t>(end - s)));
    const char* line_end = newline != nullptr ? newline : end;
    // The wrap is searched up to the next line break, so a paragraph's end is a line's end too.
    const char* wrap = font->CalcWordWrapPosition(size, s, line_end, width);
    // On an empty paragraph the wrap position does not advance; moving on by one then steps over
    // the line break and keeps the loop from standing still.
    s = wrap > s ? wrap : s + 1;
    while (s < end && (*s == ' ' || *s == '\n')) ++s;
  }
  const std::string_view head(text.data(), static_cast<std::size_t>(s - text.data()));
  std::string rest(s, static_cast<std::size_t>(end - s));
  if (rest.empty()) return std::string(head);
  // The remainder has to fit one line, so breaks inside it become spaces before it is measured and
  // cut.
  std::replace(rest.begin(), rest.end(), '\n', ' ');
  if (text_size(size, rest).x <= width) return std::string(head) + rest;
  return std::string(head) + ellipsized(size, rest, width);
}

// The layer's description line in the area at its top left: at 0.88 of the
// base size, a pixel smaller at a time while it is too long, down to just
// above two thirds of it.
void paint_description(ImDrawList* list, ImVec2 top, float width, float area) {
  const Layer& ui = layer();
  const std::string& text = ui.description;
  const float f = base_size();
  // With a font of 20 the size starts at 17.6 and can fall through 16.6, 15.6 and 14.6 to 13.6.
  // The next step, 12.6, would pass the limit of 13.2.
  float size = 0.88f * f;
  while (text_size(size, text, width).y > area && size - 1.0f > 0.66f * f) size -= 1.0f;
  const std::string& note = ui.description_note;
  // The description can be replaced without its note, as list_row and chooser_note do, so the
  // stored note counts only if the text really ends with it.
  const bool ends_with_note =
      !note.empty() && text.size() >= note.size() && text.compare(text.size() - note.size(), note.size(), note) == 0;
  // Either it fits or there is no note to protect. Text that is still too long is then cut off by
  // the clip rectangle that end_page_content has set.
  if (text_size(size, text, width).y <= area || !ends_with_note) {
    paint_text(list, size, top, colour::text_dim, text, width);
    return;
  }
  // Too long even then: the note (why a row is locked, where a pack is looked
  // for) keeps its lines at the foot of the area, and the description above
  // it is cut at the last line that still fits.
  const float line = text_size(size, "|").y;
  // Takes the note off the end, and then the line break with which describe joined the two.
  std::string_view head(text.data(), text.size() - note.size());
  while (!head.empty() && head.back() == '\n') head.remove_suffix(1);
  // How many whole lines remain above the note. With an area of 48 and lines of 13.6, a one-line
  // note leaves 34.4, which is 2.53 lines, so 2. The small addition stops rounding errors from
  // losing a line that fits exactly. Zero or less makes wrapped_head return nothing, and the note
  // then starts at the top.
  const int lines = static_cast<int>(std::floor((area - text_size(size, note, width).y) / line + 0.01f));
  const std::string cut = wrapped_head(size, head, width, lines);
  float y = top.y;
  if (!cut.empty()) {
    paint_text(list, size, top, colour::text_dim, cut, width);
    y += text_size(size, cut, width).y;
  }
  paint_text(list, size, ImVec2(top.x, y), colour::text_dim, note, width);
}

}  // namespace

namespace {
// Whether the page's content being drawn keeps the description line under
// it (from begin_page_content to end_page_content).
bool content_has_description = true;
}  // namespace

void begin_page_content(bool description_line) {
  const float f = base_size();
  // Remembered for end_page_content, which must draw the same footer that was reserved here.
  content_has_description = description_line;
  const ImVec2 available = ImGui::GetContentRegionAvail();
  // The content takes what the footer leaves, but at least three font sizes, so a very low page
  // still shows something to scroll.
  const float height = std::max(available.y - page_footer_height(description_line), 3 * f);
  // The flattened navigation lets arrow keys and the gamepad move between this child and the rest
  // of the page as if they were one window.
  ImGui::BeginChild("content", ImVec2(available.x, height), ImGuiChildFlags_NavFlattened);
}

void end_page_content() {
  const float f = base_size(), u = unit();
  // Has to run before EndChild, because it scrolls the current window, which must still be the
  // content.
  drag_scroll();
  ImGui::EndChild();
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImVec2 cursor = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  const float line_y = cursor.y + whole(4 * u);
  list->AddRectFilled(ImVec2(cursor.x, line_y), ImVec2(cursor.x + width, line_y + whole(u)), colour::separator);
  ImGui::Dummy(ImVec2(width, whole(4 * u) + whole(u)));
  // Reads the flag and puts it back to its default at once, so that one page without a description
  // does not affect the next.
  if (!std::exchange(content_has_description, true)) return;
  const FrameSizes sizes = frame_sizes();
  ImGui::Dummy(ImVec2(0.0f, sizes.before_description));
  const ImVec2 top = ImGui::GetCursorScreenPos();
  const float area = kDescriptionLines * f;
  // Intersected with the clipping already in force, so a long description cannot run into the hint
  // bar.
  list->PushClipRect(top, ImVec2(top.x + width, top.y + area), true);
  paint_description(list, top, width, area);
  list->PopClipRect();
  // The full area is taken up even when the description is short or empty; otherwise the hint bar
  // would jump as the focus moves between rows.
  ImGui::Dummy(ImVec2(width, area));
}

void drag_scroll() {
  const ImGuiIO& io = ImGui::GetIO();
  // A mouse has a wheel and the scroll bar, and its drags belong to the sliders, so only touch
  // input scrolls this way.
  if (io.MouseSource != ImGuiMouseSource_TouchScreen) return;
  if (!ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows)) return;
  // The finger must travel 0.4 of the font size first, 8 pixels at a font of 20, so that a
  // slightly unsteady tap still counts as a tap.
  if (!ImGui::IsMouseDragging(ImGuiMouseButton_Left, 0.4f * base_size())) return;
  // The content follows the finger: moving up by 5 gives a delta of -5 and raises the scroll by 5.
  ImGui::SetScrollY(ImGui::GetScrollY() - io.MouseDelta.y);
  // Lets go of the row under the finger; otherwise lifting it at the end of the scroll could
  // activate that row.
  ImGui::ClearActiveID();
}

void shoulder_names(const char*& left, const char*& right) {
  SDL_Gamepad* pad = layer_gamepad();
  // These names stand when no pad is connected or its type is not matched below. The pointers go
  // to string literals, so callers may keep them.
  left = "LB";
  right = "RB";
  if (pad == nullptr) return;
  const SDL_GamepadType type = SDL_GetGamepadType(pad);
  const char* name = SDL_GetGamepadName(pad);
  // A Steam Deck is recognised by its name, because the type check does not cover it; the name may
  // be null and is tested before it is searched.
  if (type == SDL_GAMEPAD_TYPE_PS3 || type == SDL_GAMEPAD_TYPE_PS4 || type == SDL_GAMEPAD_TYPE_PS5 ||
      (name != nullptr && std::strstr(name, "Steam Deck") != nullptr)) {
    left = "L1";
    right = "R1";
  } else if (type == SDL_GAMEPAD_TYPE_NINTENDO_SWITCH_PRO || type == SDL_GAMEPAD_TYPE_NINTENDO_SWITCH_JOYCON_PAIR) {
    left = "L";
    right = "R";
  }
}

const char* back_button_name() {
  SDL_Gamepad* pad = layer_gamepad();
  // Gives the same answer as the default case, so a caller always gets a string and never null.
  if (pad == nullptr) return "View";
  switch (SDL_GetGamepadType(pad)) {
    case SDL_GAMEPAD_TYPE_PS3:
      return "Select";
    case SDL_GAMEPAD_TYPE_PS4:
      return "Share";
    case SDL_GAMEPAD_TYPE_PS5:
      return "Create";
    case SDL_GAMEPAD_TYPE_NINTENDO_SWITCH_PRO:
    case SDL_GAMEPAD_TYPE_NINTENDO_SWITCH_JOYCON_PAIR:
      return "\xE2\x88\x92";
    default:
      return "View";
  }
}

bool section_tabs(const char* const* labels, int count, int& index) {
  // Also protects the remainders below from a count of zero.
  if (count <= 0) return false;
  const float f = base_size(), u = unit();
  const ImGuiIO& io = ImGui::GetIO();
  const int before = index;
  // While a text field wants input, Q and W belong to it; the shoulder buttons keep working.
  const bool typing = io.WantTextInput;
  // Adding the count first keeps the value from going negative: from tab 0 of 4, (0 + 4 - 1) % 4
  // leads to tab 3. The index passed in should lie between 0 and count - 1.
  if (pressed(ImGuiKey_GamepadL1, false) || (!typing && pressed(ImGuiKey_Q, false)))
    index = (index + count - 1) % count;
  if (pressed(ImGuiKey_GamepadR1, false) || (!typing && pressed(ImGuiKey_W, false))) index = (index + 1) % count;

  const FrameSizes sizes = frame_sizes();
  const float c = sizes.tab_height;
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  const char* left_name = "Q";
  const char* right_name = "W";
  if (layer().input_device == 1) shoulder_names(left_name, right_name);
  // The caps, on the tab row's middle line.
  const float cap_height = 1.15f * f;
  // Repeats key_cap's own width formula, since the right cap has to be placed before it is drawn.
  // A change to one must be made in the other.
  auto cap_width = [&](const char* text) { return std::max(text_size(f, text).x + 0.7f * f, cap_height); };
  const float left_width = cap_width(left_name), right_width = cap_width(right_name);
  // key_cap expects the top of a line one font size high, so such a line is centred in the tab
  // row.
  const float line_top = start.y + (c - f) * 0.5f;
  ImGui::SetCursorScreenPos(ImVec2(start.x, line_top));
  key_cap(left_name);
  ImGui::SetCursorScreenPos(ImVec2(start.x + width - right_width, line_top));
  key_cap(right_name);

  const float gap = whole(14 * u);
  const float tabs_left = start.x + left_width + gap;
  const float tabs_width = std::max(width - left_width - right_width - 2 * gap, 1.0f);
  const float tab_width = tabs_width / static_cast<float>(count);
  // A label wider than its tab (less half a font size of air) shrinks to
  // fit, down to 0.7F, so neighbouring labels never run together; the
  // others shrink with it, so that the tabs read as one row of one size.
  float label_size = f;
  for (int i = 0; i < count; ++i) {
    const float natural = text_size(f, shown(labels[i])).x;
    if (natural > tab_width - 0.5f * f) {
      // With a font of 20 and tabs 100 wide, a label of 120 may use 90, which gives 20 * 90 / 120
      // = 15. The smallest size allowed would be 14.
      label_size = std::min(label_size, std::max(f * (tab_width - 0.5f * f) / natural, 0.7f * f));
    }
  }
  ImDrawList* list = ImGui::GetWindowDrawList();
  for (int i = 0; i < count; ++i) {
    const float x = tabs_left + tab_width * static_cast<float>(i);
    ImGui::SetCursorScreenPos(ImVec2(x, start.y));
    ImGui::PushID(i);
    // Tabs are left out of focus navigation; they change by click or by the keys above, and the
    // arrow keys stay with the rows.
    ImGui::PushItemFlag(ImGuiItemFlags_NoNav, true);
    if (ImGui::InvisibleButton("tab", ImVec2(tab_width, c))) index = i;
    ImGui::PopItemFlag();
    const bool hovered = ImGui::IsItemHovered();
    ImGui::PopID();
    const bool current = i == index;
    if (hovered && !current) {
      list->AddRectFilled(ImVec2(x, start.y), ImVec2(x + tab_width, start.y + c), colour::hover_fill, whole(6 * u));
    }
    const std::string_view label = shown(labels[i]);
    const ImVec2 size = text_size(label_size, label);
    paint_text(list, label_size, ImVec2(x + (tab_width - size.x) * 0.5f, start.y + (c - size.y) * 0.5f),
               current ? colour::accent_light : colour::text_dim, label);
    if (current) {
      const float inset = 0.18f * tab_width;
      list->AddRectFilled(ImVec2(x + inset, start.y + c - whole(3 * u)), ImVec2(x + tab_width - inset, start.y + c),
                          colour::accent, whole(2 * u));
    }
  }
  // The caps and tabs were placed by hand, so the cursor is put back to the left edge below them
  // before the normal flow goes on.
  ImGui::SetCursorScreenPos(ImVec2(start.x, start.y + c));
  ImGui::Dummy(ImVec2(width, sizes.after_tabs));
  return index != before;
}

// ---- Rows ----

RowFrame row_frame(const char* label, const RowOptions& options, ImU32 label_colour) {
  const float u = unit();
  Layer& ui = layer();
  const float width = ImGui::GetContentRegionAvail().x;
  const bool take_focus = takes_focus_request();
  // Applies to the next item submitted, so it has to come before the button.
  if (take_focus) ImGui::SetKeyboardFocusHere();
  RowFrame row;
  row.activated =
      ImGui::InvisibleButton(label, ImVec2(std::max(width, 1.0f), row_height()), ImGuiButtonFlags_EnableNav);
  if (take_focus) {
    mark_focus_request();
    // Scrolls only if needed, and then puts the row 30 percent down the view, which leaves some
    // rows above it visible.
    if (!item_in_view()) ImGui::SetScrollHereY(0.3f);
  }
  // A click fires when the button is released, so an activation in the same frame as a release
  // came from the mouse. choice_row and toggle_row look at the pointer's position only in that
  // case.
  row.mouse_activated = row.activated && ImGui::IsMouseReleased(ImGuiMouseButton_Left);
  row.focused = ImGui::IsItemFocused();
  row.hovered = ImGui::IsItemHovered();
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  // Works on the last item, so it has to come before anything else is submitted. No item is added
  // after the button, and slider_row relies on that when it reads the id.
  keep_focused_row_in_view(min.y, max.y);
  row.left = min.x;
  row.top = min.y;
  row.right = max.x;
  row.bottom = max.y;
  ImDrawList* list = ImGui::GetWindowDrawList();
  if (row.focused) {
    list->AddRectFilled(min, max, colour::focus_fill, whole(6 * u));
    list->AddRectFilled(min, ImVec2(min.x + whole(4 * u), max.y), colour::accent, whole(6 * u),
                        ImDrawFlags_RoundCornersLeft);
  } else if (row.hovered) {
    list->AddRectFilled(min, max, colour::hover_fill, whole(6 * u));
  }
  const std::string_view label_text = shown(label);
  row_text(row, min.x + whole(16 * u), label_text, options.locked ? colour::locked : label_colour);
  // The left limit for a locked row's note in row_value_text. With no visible label it is just the
  // text margin.
  row.label_right = min.x + whole(16 * u) + (label_text.empty() ? 0.0f : text_size(base_size(), label_text).x);
  // The focused row wins over the hovered one in either order: drawn later it overwrites the text,
  // and drawn earlier it leaves the description non-empty, so the hovered row does not write.
  if (row.focused || (row.hovered && ui.description.empty())) describe(options);
  return row;
}

void describe(const RowOptions& options) {
  // A row with nothing to say leaves an earlier description standing.
  if (options.description.empty() && options.note.empty()) return;
  Layer& ui = layer();
  ui.description = options.description;
  ui.description_note = options.note;
  if (!options.note.empty()) {
    // The note must come last, after a line break: paint_description recognises it at the end of
    // the text and takes it off there when room is short.
    if (!ui.description.empty()) ui.description += '\n';
    ui.description += options.note;
  }
}

// Draws the value so that it ends right_offset before the row's right edge, and returns the
// value's left edge, which choice_row uses to place its left arrow.
float row_value_text(const RowFrame& row, std::string_view text, const RowOptions& options, float right_offset,
                     ImU32 text_colour) {
  const float f = base_size(), u = unit();
  const float left = row.right - right_offset - text_size(f, text).x;
  row_text(row, left, text, options.locked ? colour::locked : text_colour);
  if (options.locked && !options.note.empty()) {
    // The note takes the room between the label and the value, cut to it
    // with an ellipsis; where not even half of it fits it stays on the
    // description line alone.
    const float small = 0.78f * f;
    const float middle = (row.top + row.bottom) * 0.5f;
    const float end = left - whole(18 * u);
    const float room = end - (row.label_right + whole(18 * u));
    // A note 200 pixels wide needs a room of at least 100: at 150 it is cut with an ellipsis, at
    // 80 it is left out. The room can be negative when label and value meet, and this test covers
    // that too.
    const std::string note =
        room >= 0.5f * text_size(small, options.note).x ? ellipsized(small, options.note, room) : std::string();
    if (!note.empty()) {
      paint_text(ImGui::GetWindowDrawList(), small,
                 ImVec2(end - text_size(small, note).x, middle - small * 0.5f + 0.15f * f), colour::text_dim, note);
    }
  }
  return left;
}

bool action_row(const char* label, const RowOptions& options, ImU32 label_colour) {
  const float f = base_size(), u = unit();
  const RowFrame row = row_frame(label, options, label_colour);
  const bool lit = row.focused || row.hovered;
  chevron(row, options.locked ? colour::locked : lit ? colour::accent : colour::text_dim);
  // The empty value draws nothing, as paint_text skips empty text; the call is made for the lock
  // note, which lands to the left of the chevron.
  if (options.locked && !options.note.empty()) row_value_text(row, "", options, 1.2f * f + whole(16 * u), colour::text);
  return row.activated && !options.locked;
}

bool value_row(const char* label, const std::string& value, const RowOptions& options) {
  const float f = base_size(), u = unit();
  const RowFrame row = row_frame(label, options, colour::text);
  // A locked row does not light up its value or chevron, though row_frame still shows its focus.
  const bool lit = (row.focused || row.hovered) && !options.locked;
  chevron(row, lit ? colour::accent : colour::text_dim);
  row_value_text(row, value, options, 1.1f * f + whole(16 * u), lit ? colour::accent_light : colour::text);
  return row.activated && !options.locked;
}

// Returns -1, 0 or 1 and leaves the value alone; choosing the neighbour, and what happens at the
// ends, is up to the caller.
int choice_row(const char* label, const std::string& value, const RowOptions& options) {
  const float f = base_size(), u = unit();
  const RowFrame row = row_frame(label, options, colour::text);
  const bool lit = row.focused || row.hovered;
  const float value_left =
      row_value_text(row, value, options, 1.1f * f + whole(16 * u), lit ? colour::accent_light : colour::text);
  // A locked row shows its value without arrows, as there is nothing to step through.
  if (options.locked) return 0;
  const float middle = (row.top + row.bottom) * 0.5f;
  const float half_height = 0.55f * f * 0.5f, half_width = 0.44f * f * 0.5f;
  const float right_centre = row.right - whole(16 * u) - 0.45f * f;
  // Follows the value's width, so the left arrow moves with the text while the right one stays
  // fixed.
  const float left_centre = value_left - 0.65f * f;
  const ImU32 fill = lit ? colour::accent : colour::text_dim;
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->AddTriangleFilled(ImVec2(left_centre - half_width, middle),
                          ImVec2(left_centre + half_width, middle - half_height),
                          ImVec2(left_centre + half_width, middle + half_height), fill);
  list->AddTriangleFilled(ImVec2(right_centre + half_width, middle),
                          ImVec2(right_centre - half_width, middle + half_height),
                          ImVec2(right_centre - half_width, middle - half_height), fill);
  int step = 0;
  if (row.focused) step = step_input();
  // Enter or the confirm button steps forward, so the row can be used without left and right.
  if (row.activated && !row.mouse_activated) step = 1;
  if (row.mouse_activated) {
    const float x = ImGui::GetIO().MousePos.x;
    // With a font of 20, a click more than 12 pixels right of the left arrow's centre steps
    // forward, which takes in the value and the right arrow. From there to 20 pixels left of the
    // centre it steps back, and further left, over the label, it does nothing.
    if (x > left_centre + 0.6f * f) {
      step = 1;
    } else if (x >= left_centre - f) {
      step = -1;
    } else {
      step = 0;
    }
  }
  return step;
}

bool toggle_row(const char* label, bool value, const RowOptions& options) {
  const float f = base_size(), u = unit();
  const RowFrame row = row_frame(label, options, colour::text);
  const float middle = (row.top + row.bottom) * 0.5f;
  // With a font of 20 the track is 19 high and 36.1 wide; the 1.805 in the word's offset below is
  // this width, 1.9 * 0.95, in font sizes.
  const float height = 0.95f * f, width = 1.9f * height;
  const float right = row.right - whole(16 * u);
  const float left = right - width;
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->AddRectFilled(ImVec2(left, middle - height * 0.5f), ImVec2(right, middle + height * 0.5f),
                      value && !options.locked ? colour::accent : colour::track, height * 0.5f);
  const float radius = 0.475f * f - whole(3 * u);
  const float knob_x = value ? right - height * 0.5f : left + height * 0.5f;
  list->AddCircleFilled(ImVec2(knob_x, middle), radius, options.locked ? colour::locked : colour::text);
  const float word_offset = whole(12 * u) + whole(16 * u) + 1.805f * f;
  const std::string_view word = value ? "On" : "Off";
  row_text(row, row.right - word_offset - text_size(f, word).x, word, value ? colour::accent_light : colour::text_dim);
  if (options.locked) return false;
  bool flip = false;
  if (row.activated && !row.mouse_activated) flip = true;
  // The active area runs from the word to the row's right end. It is measured with "Off" in both
  // states, so it does not change as the value flips; a click on the label changes nothing.
  if (row.mouse_activated && ImGui::GetIO().MousePos.x >= left - (whole(12 * u) + text_size(f, "Off").x + 0.5f * f)) {
    flip = true;
  }
  if (row.focused) {
    const int step = step_input();
    // Right switches on and left switches off, so holding a direction does not make the value
    // flicker. The flag is set, not toggled, so two inputs in one frame still flip once.
    if ((step > 0 && !value) || (step < 0 && value)) flip = true;
  }
  // The value was passed by copy: the caller has to store the flipped one.
  return flip;
}

float slider_fraction(int value, int min, int max) {
  // Calculated in double, so that a range near the limits of int cannot overflow. The span is at
  // least 1, which avoids a division by zero when min equals max. A value of 30 in 20 to 60 gives
  // 10 / 40 = 0.25.
  const double span = std::max(static_cast<double>(max) - min, 1.0);
  return static_cast<float>(std::clamp((static_cast<double>(value) - min) / span, 0.0, 1.0));
}

bool slider_row(const char* label, int& value, int min, int max, int step, const char* format,
                const RowOptions& options, double display_scale) {
  const float f = base_size(), u = unit();
  const int before = value;
  const RowFrame row = row_frame(label, options, colour::text);
  const ImGuiID id = ImGui::GetItemID();
  const float middle = (row.top + row.bottom) * 0.5f;
  const float track_width = std::min(0.38f * (row.right - row.left), 10 * f);
  const float track_right = row.right - whole(16 * u);
  const float track_left = track_right - track_width;
  const float half = whole(3 * u);
  const ImGuiIO& io = ImGui::GetIO();
  KitState& state = kit();
  // Each slider ends only its own drag, once the button is up; this also applies to a row that has
  // become locked meanwhile.
  if (!ImGui::IsMouseDown(ImGuiMouseButton_Left) && state.dragged_slider == id) state.dragged_slider = 0;
  if (!options.locked) {
    if (row.focused) value += step_input() * step;
    // A press starts a drag on the track or up to one font size beside it. Elsewhere on the row it
    // changes nothing, so clicking the label does not make the value jump.
    if (ImGui::IsItemClicked(ImGuiMouseButton_Left) && io.MousePos.x >= track_left - f &&
        io.MousePos.x <= track_right + f) {
      state.dragged_slider = id;
    }
    if (state.dragged_slider == id && ImGui::IsMouseDown(ImGuiMouseButton_Left)) {
      const float t = std::clamp((io.MousePos.x - track_left) / track_width, 0.0f, 1.0f);
      const int span = max - min;
      const int safe_step = std::max(step, 1);
      // Snaps to whole steps counted from min: for 0 to 100 in steps of 5, a pointer at 0.52 gives
      // 10.4, rounded to 10, so 50. The step is at least 1 to avoid dividing by zero.
      value = min + safe_step * static_cast<int>(whole(static_cast<float>(span) * t / static_cast<float>(safe_step)));
    }
    // Brings back a rounding past the end: for 0 to 10 in steps of 4, the far right gives 2.5,
    // rounded to 3, so 12, and this makes it 10. It runs without input too, so a value that
    // arrives out of range is corrected and reported as a change. The inner max keeps the limits
    // in order for std::clamp.
    value = std::clamp(value, min, std::max(min, max));
  }
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->AddRectFilled(ImVec2(track_left, middle - half), ImVec2(track_right, middle + half), colour::track, half);
  const float fraction = slider_fraction(value, min, max);
  const float fill_right = track_left + track_width * fraction;
  if (fill_right > track_left) {
    list->AddRectFilled(ImVec2(track_left, middle - half), ImVec2(fill_right, middle + half),
                        options.locked ? colour::locked : colour::accent, half);
  }
  const bool lit = row.focused || row.hovered;
  const float knob = lit && !options.locked ? 0.42f * f : 0.34f * f;
  list->AddCircleFilled(ImVec2(fill_right, middle), knob,
                        options.locked ? colour::locked
                        : lit          ? colour::accent_light
                                       : colour::text);
  char text[64];
  // The format must match the branch: an integer conversion when the scale is 0, a floating-point
  // one otherwise. With a scale of 0.01 and "%.2f", a value of 75 reads 0.75. Text longer than the
  // buffer is cut.
  if (display_scale == 0.0) {
    std::snprintf(text, sizeof text, format, value);
  } else {
    std::snprintf(text, sizeof text, format, static_cast<double>(value) * display_scale);
  }
  row_value_text(row, text, options, track_width + whole(16 * u) + f, lit ? colour::accent_light : colour::text);
  return value != before;
}

void info_row(const char* label, const std::string& value) {
  const float f = base_size(), u = unit();
  const float width = ImGui::GetContentRegionAvail().x;
  // Takes the 16 unit margin off both sides. The minimum of 1 matters because a width of 0 would
  // turn wrapping off.
  const float wrap = std::max(width - whole(32 * u), 1.0f);
  const float height = whole(1.5f * f + text_size(f, value, wrap).y);
  // The row does nothing when pressed, but as a button it can take the focus, so keyboard and
  // gamepad can reach and scroll to it.
  ImGui::InvisibleButton(label, ImVec2(std::max(width, 1.0f), height), ImGuiButtonFlags_EnableNav);
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  keep_focused_row_in_view(min.y, max.y);
  ImDrawList* list = ImGui::GetWindowDrawList();
  if (ImGui::IsItemFocused()) list->AddRectFilled(min, max, colour::focus_fill, whole(6 * u));
  paint_text(list, 0.8f * f, ImVec2(min.x + whole(16 * u), min.y + whole(5 * u)), colour::text_dim, shown(label));
  paint_text(list, f, ImVec2(min.x + whole(16 * u), min.y + 0.95f * f), colour::text, value, wrap);
}

bool list_row(const char* id, const std::string& label, const std::string& tag, int icon, bool emphasised,
              bool locked) {
  const float f = base_size(), u = unit();
  // The id is separate from the label, so entries with the same text do not clash. The row itself
  // gets no visible label, since the text is drawn below with its own room and colours.
  ImGui::PushID(id);
  const RowFrame row = row_frame("##row", RowOptions{}, colour::text);
  ImGui::PopID();
  ImDrawList* list = ImGui::GetWindowDrawList();
  const float middle = (row.top + row.bottom) * 0.5f;
  const ImVec2 c(row.left + whole(18 * u) + f * 0.5f, middle);
  const float h = f * 0.5f;
  const ImU32 icon_colour = locked ? colour::locked : emphasised ? colour::accent : colour::text_dim;
  const float radius = whole(2 * u);
  auto folder = [&] {
    list->AddRectFilled(ImVec2(c.x - h, c.y - 0.7f * h), ImVec2(c.x + h, c.y + 0.8f * h), icon_colour, radius);
    list->AddRectFilled(ImVec2(c.x - h, c.y - h), ImVec2(c.x - 0.1f * h, c.y - 0.5f * h), icon_colour, radius);
  };
  // Other values draw no icon. With 0 the label also moves to the left margin, while an unknown
  // value keeps the icon's space empty.
  switch (icon) {
    case 1:
      folder();
      break;
    case 2:
      folder();
      list->AddTriangleFilled(ImVec2(c.x, c.y - 0.45f * h), ImVec2(c.x + 0.45f * h, c.y + 0.2f * h),
                              ImVec2(c.x - 0.45f * h, c.y + 0.2f * h), colour::ink);
      break;
    case 3:
      list->AddRect(ImVec2(c.x - 0.7f * h, c.y - 0.8f * h), ImVec2(c.x + 0.7f * h, c.y + 0.8f * h), icon_colour, radius,
                    0, whole(1.5f * u));
      break;
    case 4:
      list->AddCircle(c, 0.85f * h, icon_colour, 0, whole(2 * u));
      list->AddCircleFilled(c, 0.25f * h, icon_colour);
      break;
    case 5:
      list->AddRect(ImVec2(c.x - h, c.y - 0.55f * h), ImVec2(c.x + h, c.y + 0.55f * h), icon_colour, radius, 0,
                    whole(2 * u));
      list->AddCircleFilled(ImVec2(c.x + 0.55f * h, c.y), 0.15f * h, icon_colour);
      break;
    default:
      break;
  }
  // The label keeps its room, and the tag takes what is left after the gap,
  // cut with an ellipsis when it does not fit: a save's name beside a long
  // detail. A label longer than the row less the tag is cut the same way,
  // down to two thirds of the row, and shows whole on the description line
  // while the row has the focus: a long file name beside its size.
  const float label_left = icon != 0 ? c.x + h + whole(14 * u) : row.left + whole(16 * u);
  const float right = std::max(row.right - whole(16 * u), label_left);
  const float gap_to_tag = whole(12 * u);
  const float tag_room = tag.empty() ? 0.0f : text_size(f, tag).x + gap_to_tag;
  // With 600 pixels between the margins and a tag that needs 312 with its gap, the label may take
  // 400, as two thirds is more than the 288 left over. A label that really uses 150 leaves 600 -
  // 150 - 12 = 438 for the tag, which then shows whole.
  const float label_room = std::max(right - label_left - tag_room, (right - label_left) * (2.0f / 3.0f));
  const std::string shown_label = ellipsized(f, label, label_room);
  const float label_end = label_left + text_size(f, shown_label).x;
  const std::string shown_tag = ellipsized(f, tag, right - (label_end + gap_to_tag));
  if (!shown_tag.empty()) {
    row_text(row, right - text_size(f, shown_tag).x, shown_tag, locked ? colour::locked : colour::text_dim);
  }
  row_text(row, label_left, shown_label, locked ? colour::locked : emphasised ? colour::accent_light : colour::text);
  // Written after row_frame, so it stands on the description line unless something drawn later
  // replaces it. A length that differs shows that the label was cut.
  if (row.focused && shown_label.size() != label.size()) layer().description = label;
  // The lock affects only the colours here: a locked entry still reports its activation, and the
  // caller decides what that means.
  return row.activated;
}

// ---- Other pieces ----

bool another_item_focused(ImGuiID item) {
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  // The focus counts only if its window is shown now or was in the last frame, so an id left over
  // from a closed window is ignored. The last frame is included because the window may not have
  // been submitted yet in this one.
  return g.NavId != 0 && g.NavId != item && g.NavWindow != nullptr && (g.NavWindow->Active || g.NavWindow->WasActive);
}

bool dialog_button(const char* label, float width, bool primary, bool disabled) {
  const float f = base_size(), u = unit();
  const bool take_focus = takes_focus_request();
  if (take_focus) ImGui::SetKeyboardFocusHere();
  const bool pressed_now =
      ImGui::InvisibleButton(label, ImVec2(std::max(width, 1.0f), whole((compact_layout() ? 1.8f : 2.2f) * f)),
                             ImGuiButtonFlags_EnableNav);
  // No scroll is requested here, unlike in row_frame; keep_focused_row_in_view brings the button
  // into view once it holds the focus.
  if (take_focus) mark_focus_request();
  const bool focused = ImGui::IsItemFocused(), hovered = ImGui::IsItemHovered();
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  keep_focused_row_in_view(min.y, max.y);
  ImDrawList* list = ImGui::GetWindowDrawList();
  const float radius = whole(8 * u), line = whole(1.5f * u);
  ImU32 text_colour = colour::text;
  // Tested first, so a disabled button looks the same whether or not it is primary. It can still
  // be focused, but draws no ring and reports no press.
  if (disabled) {
    list->AddRect(min, max, colour::locked, radius, 0, line);
    text_colour = colour::locked;
  } else if (primary && !focused && another_item_focused(ImGui::GetItemID())) {
    // The filled look is the chosen one: while the focus is on another item
    // (the one Enter presses) the primary button is only outlined in the
    // accent, below the focused item's fill and ring.
    list->AddRectFilled(min, max, hovered ? colour::hover_fill : colour::idle_fill, radius);
    list->AddRect(min, max, colour::accent, radius, 0, line);
    text_colour = colour::accent_light;
  } else if (primary) {
    list->AddRectFilled(min, max, focused || hovered ? colour::accent_light : colour::accent, radius);
    text_colour = colour::ink;
  } else {
    list->AddRectFilled(min, max,
                        focused   ? colour::focus_fill
                        : hovered ? colour::hover_fill
                                  : colour::idle_fill,
                        radius);
    list->AddRect(min, max, focused ? colour::accent : colour::edge, radius, 0, line);
  }
  if (focused && !disabled) {
    const float ring = whole(3 * u), ring_line = whole(2 * u);
    // The ring lies outside the button: a button at the side of the page's
    // content would lose that side of it to the content's clipping. Above
    // and below, the content still clips it, so a button scrolled half out
    // of view takes its ring along.
    const ImVec2 clip_min = list->GetClipRectMin(), clip_max = list->GetClipRectMax();
    const float reach = ring + ring_line;
    // Not intersected with the current clipping, since the rectangle is meant to be wider than it.
    // With a unit of 1 it reaches 5 pixels past each side of the button.
    list->PushClipRect(ImVec2(std::min(clip_min.x, min.x - reach), clip_min.y),
                       ImVec2(std::max(clip_max.x, max.x + reach), clip_max.y), false);
    list->AddRect(ImVec2(min.x - ring, min.y - ring), ImVec2(max.x + ring, max.y + ring), colour::accent_light,
                  radius + ring, 0, ring_line);
    list->PopClipRect();
  }
  const std::string_view text = shown(label);
  const ImVec2 size = text_size(f, text);
  paint_text(list, f, ImVec2((min.x + max.x - size.x) * 0.5f, (min.y + max.y - size.y) * 0.5f), text_colour, text);
  return pressed_now && !disabled;
}

void dialog_heading(const std::string& text) {
  const float f = base_size(), u = unit();
  const float size = 1.15f * f;
  const ImVec2 at = ImGui::GetCursorScreenPos();
  paint_text(ImGui::GetWindowDrawList(), size, at, colour::accent_light, text);
  // Takes up the heading's real width, so a window that sizes itself to its content becomes wide
  // enough for it.
  ImGui::Dummy(ImVec2(text_size(size, text).x, size));
  ImGui::Dummy(ImVec2(0.0f, whole(4 * u)));
}

void section_header(const char* text) {
  const float f = base_size(), u = unit();
  ImGui::Dummy(ImVec2(0.0f, whole(8 * u)));
  const float size = 0.8f * f;
  const ImVec2 at = ImGui::GetCursorScreenPos();
  paint_text(ImGui::GetWindowDrawList(), size, ImVec2(at.x + whole(16 * u), at.y), colour::accent, text);
  ImGui::Dummy(ImVec2(0.0f, size));
  ImGui::Dummy(ImVec2(0.0f, whole(2 * u)));
}

void wrapped_text(const std::string& text, ImU32 text_colour) {
  const float f = base_size();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // At least 1, because a wrap width of 0 would mean no wrapping at all.
  const float wrap = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  paint_text(ImGui::GetWindowDrawList(), f, at, text_colour, text, wrap);
  // Measured with the same size and wrap width as the painting, so the next item starts right
  // below the last line.
  ImGui::Dummy(ImVec2(wrap, text_size(f, text, wrap).y));
}

void progress_bar(float fraction, const std::string& caption) {
  const float f = base_size();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  const float height = whole(1.6f * f);
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->AddRectFilled(at, ImVec2(at.x + width, at.y + height), colour::track, height * 0.5f);
  const float fill = width * std::clamp(fraction, 0.0f, 1.0f);
  // Less than a pixel of progress draws nothing, so an empty bar stays empty.
  if (fill > 1.0f) {
    // The fill is at least as wide as it is high, or its round ends would be squeezed. On a bar
    // 400 wide and 32 high, 5 percent is 20 pixels and is drawn as 32.
    list->AddRectFilled(at, ImVec2(at.x + std::max(fill, height), at.y + height), colour::accent, height * 0.5f);
  }
  const ImVec2 size = text_size(f, caption);
  paint_text(list, f, ImVec2(at.x + (width - size.x) * 0.5f, at.y + (height - size.y) * 0.5f), colour::text, caption);
  ImGui::Dummy(ImVec2(width, height));
}

// Call it before the row or dialog button that should get the focus. info_row does not take the
// request, so it passes on to the next item that does.
void focus_next_row() { kit().focus_next = true; }

int step_input() {
  const bool left = pressed(ImGuiKey_LeftArrow, true) || pressed(ImGuiKey_GamepadDpadLeft, true) ||
                    pressed(ImGuiKey_GamepadLStickLeft, true);
  const bool right = pressed(ImGuiKey_RightArrow, true) || pressed(ImGuiKey_GamepadDpadRight, true) ||
                     pressed(ImGuiKey_GamepadLStickRight, true);
  // Right wins when both directions arrive in one frame, so the result is always a single step.
  if (right) return 1;
  return left ? -1 : 0;
}

// ---- Glyphs and the hint bar ----

void key_cap(const char* text) {
  const float f = base_size(), u = unit();
  const float height = 1.15f * f;
  const float width = std::max(text_size(f, text).x + 0.7f * f, height);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // The cap is 1.15 font sizes high but its item only one, so it stands out evenly above and
  // below, 1.5 pixels each at a font of 20. Caps and text thus share a line without making it
  // higher.
  const float top = at.y + (f - height) * 0.5f;
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->AddRect(ImVec2(at.x, top), ImVec2(at.x + width, top + height), colour::text_dim, 0.3f * height, 0,
                whole(1.5f * u));
  const ImVec2 size = text_size(f, text);
  paint_text(list, f, ImVec2(at.x + (width - size.x) * 0.5f, top + (height - size.y) * 0.5f), colour::text, text);
  ImGui::Dummy(ImVec2(width, f));
}

void arrow_keys_glyph() {
  const float f = base_size(), u = unit();
  const float side = 1.15f * f;
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float top = at.y + (f - side) * 0.5f;
  ImDrawList* list = ImGui::GetWindowDrawList();
  const float tri_h = 0.4f * side, tri_w = 0.8f * tri_h;
  for (int i = 0; i < 2; ++i) {
    const float left = at.x + static_cast<float>(i) * (side + whole(6 * u));
    list->AddRect(ImVec2(left, top), ImVec2(left + side, top + side), colour::text_dim, 0.3f * side, 0,
                  whole(1.5f * u));
    const ImVec2 c(left + side * 0.5f, top + side * 0.5f);
    // The sign turns the triangle round: the first key points left, the second right.
    const float tip = i == 0 ? -tri_w * 0.5f : tri_w * 0.5f;
    list->AddTriangleFilled(ImVec2(c.x + tip, c.y), ImVec2(c.x - tip, c.y - tri_h * 0.5f),
                            ImVec2(c.x - tip, c.y + tri_h * 0.5f), colour::text);
  }
  // This width and those of key_cap and face_button_glyph are repeated in glyph_width; they must
  // agree for the hint bar to fit.
  ImGui::Dummy(ImVec2(2 * side + whole(6 * u), f));
}

void face_button_glyph(SDL_GamepadButton button) {
  const float f = base_size();
  const float r = 0.62f * f;
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImVec2 c(at.x + r, at.y + f * 0.5f);
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->AddCircleFilled(c, r, colour::accent);
  SDL_Gamepad* pad = layer_gamepad();
  // SDL tells what is printed on the pad at this position, so the same button can show a letter or
  // a shape.
  SDL_GamepadButtonLabel label =
      pad != nullptr ? SDL_GetGamepadButtonLabel(pad, button) : SDL_GAMEPAD_BUTTON_LABEL_UNKNOWN;
  // Without a pad or a known label the position decides: south A, east B, west X and north Y.
  if (label == SDL_GAMEPAD_BUTTON_LABEL_UNKNOWN) {
    switch (button) {
      case SDL_GAMEPAD_BUTTON_EAST:
        label = SDL_GAMEPAD_BUTTON_LABEL_B;
        break;
      case SDL_GAMEPAD_BUTTON_WEST:
        label = SDL_GAMEPAD_BUTTON_LABEL_X;
        break;
      case SDL_GAMEPAD_BUTTON_NORTH:
        label = SDL_GAMEPAD_BUTTON_LABEL_Y;
        break;
      default:
        label = SDL_GAMEPAD_BUTTON_LABEL_A;
        break;
    }
  }
  // At least 1.5 pixels, so the shapes stay readable when the hint bar shrinks.
  const float stroke = std::max(0.16f * r, 1.5f);
  const char* letter = nullptr;
  switch (label) {
    case SDL_GAMEPAD_BUTTON_LABEL_A:
      letter = "A";
      break;
    case SDL_GAMEPAD_BUTTON_LABEL_B:
      letter = "B";
      break;
    case SDL_GAMEPAD_BUTTON_LABEL_X:
      letter = "X";
      break;
    case SDL_GAMEPAD_BUTTON_LABEL_Y:
      letter = "Y";
      break;
    case SDL_GAMEPAD_BUTTON_LABEL_CROSS: {
      const float d = 0.45f * r;
      list->AddLine(ImVec2(c.x - d, c.y - d), ImVec2(c.x + d, c.y + d), colour::ink, stroke);
      list->AddLine(ImVec2(c.x - d, c.y + d), ImVec2(c.x + d, c.y - d), colour::ink, stroke);
      break;
    }
    case SDL_GAMEPAD_BUTTON_LABEL_CIRCLE:
      list->AddCircle(c, 0.495f * r, colour::ink, 0, stroke);
      break;
    case SDL_GAMEPAD_BUTTON_LABEL_SQUARE: {
      const float d = 0.45f * r;
      list->AddRect(ImVec2(c.x - d, c.y - d), ImVec2(c.x + d, c.y + d), colour::ink, 0.0f, 0, stroke);
      break;
    }
    case SDL_GAMEPAD_BUTTON_LABEL_TRIANGLE:
      list->AddTriangle(ImVec2(c.x, c.y - 0.495f * r), ImVec2(c.x + 0.495f * r, c.y + 0.36f * r),
                        ImVec2(c.x - 0.495f * r, c.y + 0.36f * r), colour::ink, stroke);
      break;
    default:
      break;
  }
  if (letter != nullptr) {
    const ImVec2 size = text_size(f, letter);
    paint_text(list, f, ImVec2(c.x - size.x * 0.5f, c.y - size.y * 0.5f), colour::ink, letter);
  }
  ImGui::Dummy(ImVec2(2 * r, f));
}

namespace {

// One glyph of a hint item.
struct HintGlyph {
  // Only a cap uses the text and only a face uses the button; arrows need neither. The text is not
  // owned and has to outlive the glyph.
  enum Type { cap, face, arrows } type = cap;
  const char* text = nullptr;
  SDL_GamepadButton button = SDL_GAMEPAD_BUTTON_INVALID;
};

// What one item draws before its label. When shown is false the item is skipped altogether, in
// measuring as well as in drawing.
struct HintGlyphs {
  bool shown = true;
  int count = 0;
  HintGlyph glyph[2];
  // Does not check the count, so a kind may add two glyphs at most.
  void add(HintGlyph g) { glyph[count++] = g; }
};

// What an item shows on the current device.
HintGlyphs hint_glyphs(std::int32_t kind, bool pad, SDL_GamepadButton confirm, SDL_GamepadButton cancel) {
  HintGlyphs out;
  const auto cap = [&](const char* text) { out.add({HintGlyph::cap, text, SDL_GAMEPAD_BUTTON_INVALID}); };
  const auto face = [&](SDL_GamepadButton button) { out.add({HintGlyph::face, nullptr, button}); };
  const auto shoulders = [&] {
    const char* left = nullptr;
    const char* right = nullptr;
    shoulder_names(left, right);
    cap(left);
    cap(right);
  };
  switch (kind) {
    case 0:
      pad ? face(confirm) : cap("Enter");
      break;
    case 1:
      pad ? face(cancel) : cap("Esc");
      break;
    case 2:
      if (pad) {
        shoulders();
      } else {
        cap("Q");
        cap("W");
      }
      break;
    case 3:
      out.add({HintGlyph::arrows, nullptr, SDL_GAMEPAD_BUTTON_INVALID});
      break;
    case 4:
      if (pad) {
        cap("L3");
        cap("R3");
      } else {
        cap("Esc");
      }
      break;
    case 5:
      cap(pad ? "Start" : "Enter");
      break;
    case 6:
    case 9:
      // This action has a hint on the gamepad alone; with the keyboard the whole item disappears,
      // label included.
      out.shown = pad;
      face(SDL_GAMEPAD_BUTTON_NORTH);
      break;
    case 7:
      pad ? face(cancel) : cap("Backspace");
      break;
    case 8:
      out.shown = pad;
      face(SDL_GAMEPAD_BUTTON_WEST);
      break;
    case 10:
      out.shown = pad;
      cap(back_button_name());
      break;
    case 11:
      if (pad) {
        shoulders();
      } else {
        out.add({HintGlyph::arrows, nullptr, SDL_GAMEPAD_BUTTON_INVALID});
      }
      break;
    case 12:
      cap(pad ? back_button_name() : "Ctrl+Q");
      break;
    // An unknown kind has no glyph but stays shown, so its label still appears.
    default:
      break;
  }
  return out;
}

// A glyph's width at the kit's current size, as the glyph functions draw it.
float glyph_width(const HintGlyph& glyph) {
  // Uses base_size, so bar_width can try out a smaller scale simply by changing it.
  const float f = base_size(), u = unit();
  switch (glyph.type) {
    case HintGlyph::cap:
      return std::max(text_size(f, glyph.text).x + 0.7f * f, 1.15f * f);
    case HintGlyph::face:
      return 2 * 0.62f * f;
    case HintGlyph::arrows:
      return 2 * 1.15f * f + whole(6 * u);
  }
  return 0.0f;
}

}  // namespace

void hint_bar(const std::vector<HintItem>& items) {
  // Taken before any shrinking; the bar keeps this height, so the layout around it does not depend
  // on how much it had to shrink.
  const float full = base_size();
  const Layer& ui = layer();
  const bool pad = ui.input_device == 1;
  const SDL_GamepadButton confirm = ui.south_confirms() ? SDL_GAMEPAD_BUTTON_SOUTH : SDL_GAMEPAD_BUTTON_EAST;
  // Confirm and cancel share the south and east buttons, so swapping one swaps the other.
  const SDL_GamepadButton cancel =
      confirm == SDL_GAMEPAD_BUTTON_SOUTH ? SDL_GAMEPAD_BUTTON_EAST : SDL_GAMEPAD_BUTTON_SOUTH;
  std::vector<HintGlyphs> glyphs;
  glyphs.reserve(items.size());
  for (const HintItem& item : items) glyphs.push_back(hint_glyphs(item.kind, pad, confirm, cancel));

  // The bar's width at the kit's current size: per item its glyphs with a
  // gap after each, the label, and the gap before the next item.
  const auto bar_width = [&] {
    const float f = base_size(), u = unit();
    float x = 0.0f;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (!glyphs[i].shown) continue;
      for (int g = 0; g < glyphs[i].count; ++g) x += glyph_width(glyphs[i].glyph[g]) + whole(6 * u);
      x += whole(2 * u) + text_size(f, items[i].label).x + whole(26 * u);
    }
    // The last item has no neighbour, so its trailing gap is taken off. With no items the result
    // would be negative and becomes 0.
    return std::max(x - whole(26 * u), 0.0f);
  };
  // A bar wider than its place shrinks to fit, down to half size; a banner
  // that sizes itself to the bar keeps it whole.
  const ImGuiWindow* window = ImGui::GetCurrentWindow();
  const float available = ImGui::GetContentRegionAvail().x;
  if ((window->Flags & ImGuiWindowFlags_AlwaysAutoResize) == 0 && available > 0.0f) {
    const float natural = bar_width();
    if (natural > available) {
      // A bar of 1000 in a place of 800 starts at 0.8. Rounded gaps do not shrink in exact
      // proportion, so the scale then goes down by 0.02 until the bar fits or reaches 0.5.
      kit().scale = std::max(available / natural, 0.5f);
      while (kit().scale > 0.5f && bar_width() > available) kit().scale = std::max(kit().scale - 0.02f, 0.5f);
    }
  }

  // Read again after the scale has been settled, since both values depend on it.
  const float f = base_size(), u = unit();
  const ImVec2 start = ImGui::GetCursorScreenPos();
  // Centres the smaller line in the full height: a bar drawn at 16 in a height of 20 starts 2
  // pixels lower.
  const float top = start.y + (full - f) * 0.5f;
  float x = start.x;
  ImDrawList* list = ImGui::GetWindowDrawList();
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!glyphs[i].shown) continue;
    for (int g = 0; g < glyphs[i].count; ++g) {
      const HintGlyph& glyph = glyphs[i].glyph[g];
      ImGui::SetCursorScreenPos(ImVec2(x, top));
      switch (glyph.type) {
        case HintGlyph::cap:
          key_cap(glyph.text);
          break;
        case HintGlyph::face:
          face_button_glyph(glyph.button);
          break;
        case HintGlyph::arrows:
          arrow_keys_glyph();
          break;
      }
      // Continues from the right edge of the item just drawn, which each glyph function leaves as
      // the last item.
      x = ImGui::GetItemRectMax().x + whole(6 * u);
    }
    x += whole(2 * u);
    paint_text(list, f, ImVec2(x, top), colour::text_dim, items[i].label);
    x += text_size(f, items[i].label).x + whole(26 * u);
  }
  // Has to be undone before anything else is drawn, or later widgets would use the shrunken size.
  kit().scale = 1.0f;
  ImGui::SetCursorScreenPos(start);
  // One item stands for the whole bar. The last gap was 26 units, and taking off 24 leaves 2 units
  // of air after the last label.
  ImGui::Dummy(ImVec2(std::max(x - start.x - whole(24 * u), 0.0f), full));
}

bool pressed(ImGuiKey key, bool repeat) { return ImGui::IsKeyPressed(key, repeat); }

// Like unit(), but without the hint bar's scale, and rounded: with a font of 24, n = 5 gives 6
// pixels.
float twentieths(float n) { return std::round(font() / 20.0f * n); }

// Stays within the content in both layouts, unlike chooser_note, which moves to the description
// area when space is short.
void note(const std::string& text) { indented_text(text, colour::text_dim); }

}  // namespace velmora::ui
