// The menu's System, Audio and Game pages, the confirmation popup, the
// banner window of the frame overlay and the menu's text row.

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <string>

#include "base/env.h"
#include "base/paths.h"
#include "core/game_profile.h"
#include "media/audio_output.h"
#include "system/save_registry.h"
#include "ui/dialog_overlays.h"
#include "ui/layer.h"
#include "ui/menu_state.h"

namespace velmora::ui {

namespace {

// Builds menu pages afresh each frame: a row call draws the row and reports its use, and the page
// reacts at once. Settings are written and saved on the spot, while leaving the menu goes through
// the close, quitting and confirm fields, which MenuState::draw acts on after the page. Banners
// are a begin/end pair sharing one static record, so two cannot be nested. Text rows keep a record
// per id between frames, because the on-screen keyboard answers in a later frame than the one that
// asked.
constexpr std::size_t kTextRowBytes = 131;

// One twentieth of the font size, the unit for small distances: at a font of 30 pixels, 6 * u is 9
// pixels.
float font_unit() { return font() / 20.0f; }

// Mute wins over the volume but leaves it stored: 65 gives 0.65, or 0 while muted, and 0.65 again
// afterwards.
float gain_for(int volume, bool mute) { return mute ? 0.0f : static_cast<float>(volume) / 100.0f; }

// Reads both settings back from the store, so callers must write a changed value before calling
// this.
void apply_gain() { audio_output().set_gain(gain_for(setting_int("audio.volume"), setting_bool("audio.mute"))); }

// The key takes its default value unless a switch overrides it.
void restore_page_default(std::string_view key) {
  const MenuServices& services = menu_services();
  if (!services.default_setting || !services.set_setting) return;
  const UiServices& ui = ui_services();
  if (ui.settings_override && !ui.settings_override(key).empty()) return;
  services.set_setting(key, services.default_setting(key));
}

// The keyboard callback in text_row holds a raw pointer to a record. Each record is its own heap
// object, so adding rows does not move it.
struct TextRows {
  std::map<std::string, std::unique_ptr<TextRowState>, std::less<>> rows;
};

TextRows& text_rows() {
  static TextRows rows;
  return rows;
}

// Dear ImGui asks this for each typed character: 0 keeps it and 1 drops it. An empty filter keeps
// them all.
int filter_character(ImGuiInputTextCallbackData* data) {
  const auto* accept = static_cast<const std::function<bool(char32_t)>*>(data->UserData);
  if (accept == nullptr || !*accept) return 0;
  return (*accept)(static_cast<char32_t>(data->EventChar)) ? 0 : 1;
}

// At most limit bytes of text, not ending inside a UTF-8 sequence.
std::size_t cut_length(const std::string& text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  // text[length] is the first byte left out. If it is a continuation byte, the cut would split a
  // character, so it moves back to the lead byte: with a limit of 131 and a three-byte character
  // starting at byte 130, the result is 130.
  std::size_t length = limit;
  while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
  return length;
}

}  // namespace

// ---- System page ----

void MenuState::draw_system_page() {
  const MenuScreens& screens = menu_screens();
  const MenuServices& services = menu_services();
  // A true result means the saves screen took the whole page for this frame, so none of the rows
  // below may be drawn.
  if (screens.draw_saves_screen && screens.draw_saves_screen(back)) {
    if (screens.take_save_restart_request && screens.take_save_restart_request()) {
      if (services.request_restart_for_save) services.request_restart_for_save();
      close = true;
      // With quitting set, MenuState::draw lets the menu close even while a texture pack copy
      // runs, and the run ends instead of the game resuming.
      quitting = true;
    }
    return;
  }

  // The data folder, or why it cannot be determined.
  std::string data_text;
  bool data_known = false;
  // An unset slot and a failing lookup end in the same handler, so data_text holds either the path
  // or the reason.
  try {
    const UiServices& ui = ui_services();
    if (!ui.data_directory) throw std::runtime_error("Cannot determine the user data directory.");
    data_text = path_to_utf8(ui.data_directory());
    // Set last, so a throw from either call above leaves it false.
    data_known = true;
  } catch (const std::exception& error) {
    data_text = error.what();
  }
  const std::string title = title_word();

  section_header("Game");
  if (action_row("Resume", RowOptions{false, "", "Back to the game."})) close = true;
  // Without a data folder the error sentence is no folder to open.
  RowOptions data_row{false, "", "Show " + title + "'s data folder in the file manager."};
  RowOptions shots_row{false, "", "Where F12 saves pictures of the window."};
  if (!data_known) {
    data_row.locked = shots_row.locked = true;
    data_row.note = shots_row.note = data_text;
  }
  if (action_row("Open the data folder", data_row)) open_folder(utf8_to_path(data_text));
  if (action_row("Open the screenshots folder", shots_row)) open_folder(utf8_to_path(data_text) / "screenshots");
  if (action_row(
          "Set up game data again\xE2\x80\xA6",
          RowOptions{false, "", "Choose the disc image again, for example after moving it. The game closes first."})) {
    // This only notes the question. draw_confirmation, called later in the same frame, opens the
    // popup for it.
    confirm = kConfirmSetUpAgain;
  }
  if (action_row("Quit game", RowOptions{false, "", "Close " + title + ". Progress since your last save is lost."},
                 colour::danger)) {
    confirm = kConfirmQuit;
  }

  section_header("Saves");
  if (screens.draw_saves_section) screens.draw_saves_section(*this);

  section_header("About");
  const GameProfile& profile = game_profile();
  info_row(title.empty() ? "##version" : title.c_str(), services.version_text ? services.version_text() : "");
  // The profile's strings may be null, and a std::string must not be built from a null pointer,
  // hence the empty fallbacks. With neither set, the row reads " ()".
  std::string game = profile.full_title != nullptr ? profile.full_title : "";
  game += " (";
  game += profile.display_disc_id != nullptr ? profile.display_disc_id : "";
  game += ")";
  info_row("Game", game);
  info_row("Data folder", data_text);
  const std::filesystem::path saves_root = memory_stick_root();
  if (!saves_root.empty()) info_row("Saves folder", path_to_utf8(saves_root / "PSP" / "SAVEDATA"));
  const LayerBackend& backend = layer().backend;
  info_row("Graphics", "Vulkan on " + (backend.device_name ? backend.device_name() : std::string()));
  std::string audio = "No device";
  // The unpaused menu leaves the game's sound running, so the paused wording depends on how this
  // menu was opened.
  if (audio_output().is_open()) audio = paused ? "44100 Hz stereo, paused while this menu is open" : "44100 Hz stereo";
  info_row("Audio", audio);
  info_row("Interface", std::string("Dear ImGui ") + IMGUI_VERSION);
}

// ---- Audio page ----

void draw_audio_page() {
  section_header("Output");
  RowOptions master = row_options("audio.volume", "Loudness of everything the game plays.");
  RowOptions mute = row_options("audio.mute", "Silence the game without losing the volume setting.");
  RowOptions restore{false, "", "Full volume, not muted."};
  if (!audio_output().is_open()) {
    // The switch by the name the player sets it by.
    const std::string note = env_is_set("NO_AUDIO") ? "Off: " + env_name("NO_AUDIO") : "No audio device";
    master.locked = mute.locked = restore.locked = true;
    master.note = mute.note = note;
  }
  int volume = setting_int("audio.volume");
  if (slider_row("Master", volume, 0, 100, 5, "%d%%", master)) {
    // The order matters: apply_gain reads the stored value, so storing comes first. A slider at 70
    // stores "70" and gives a gain of 0.7.
    set_setting_int("audio.volume", volume);
    apply_gain();
    save_menu_settings();
  }
  const bool muted = setting_bool("audio.mute");
  if (toggle_row("Mute", muted, mute)) {
    set_setting_bool("audio.mute", !muted);
    apply_gain();
    save_menu_settings();
  }
  if (game_profile().menu_hooks.audio_rows != nullptr) game_profile().menu_hooks.audio_rows();
  gap(0.5f * font());
  if (action_row("Restore audio defaults", restore)) {
    const MenuServices& services = menu_services();
    if (services.default_setting && services.set_setting) {
      services.set_setting("audio.volume", services.default_setting("audio.volume"));
      services.set_setting("audio.mute", services.default_setting("audio.mute"));
    }
    // Takes effect now that both defaults are stored; called earlier, it would set the old gain
    // again.
    apply_gain();
    save_menu_settings();
    if (game_profile().menu_hooks.audio_reset != nullptr) game_profile().menu_hooks.audio_reset();
  }
}

// ---- Game page ----

void MenuState::draw_game_page() {
  const GameProfile& profile = game_profile();
  if (profile.menu_hooks.game_takeover != nullptr && profile.menu_hooks.game_takeover(back)) {
    // MenuState::draw reads this in the next frame, before the page is drawn, so that Back or
    // Start does not close the whole menu while the profile's own screen is up.
    page_taken_over = true;
    return;
  }
  page_taken_over = false;

  section_header("Speed");
  const bool unthrottled = setting_bool("video.unthrottled");
  // There are two choices, so a step in either direction, any nonzero result, flips the setting.
  if (choice_row("Game speed", unthrottled ? "Unlimited" : "Normal",
                 row_options("video.unthrottled",
                             "Normal holds the game to real time. Unlimited lets it run as fast as frames can be "
                             "drawn, which also speeds up the game.")) != 0) {
    set_setting_bool("video.unthrottled", !unthrottled);
    save_menu_settings();
  }
  RowOptions fast = row_options("video.fast_loading",
                                "Lets the game run ahead of real time while it loads and is silent, so loads take as "
                                "long as the computer needs. Never during play, sound, movies or ad hoc play.");
  // Reads the setting again rather than using unthrottled, so a change made in the row above locks
  // this one in the same frame. A row that is already locked keeps its own note.
  if (setting_bool("video.unthrottled") && !fast.locked) {
    fast.locked = true;
    fast.note = "Game speed is Unlimited";
  }
  toggle_setting("Fast loading", "video.fast_loading", fast);

  section_header("Response");
  toggle_setting("Show frames early", "video.present_at_draw_sync",
                 row_options("video.present_at_draw_sync",
                             "Shows each frame as soon as the game has drawn it instead of when the game switches to "
                             "it, which many games do a whole frame of their own later. Makes the game quicker to "
                             "react. Turn it off if the picture flickers or shows unfinished frames."));
  RowOptions late = row_options("video.pace_at_pad_read",
                                "Many games read the controller, work out the next frame and then wait before drawing "
                                "it. On, the wait comes before the controller is read instead, so the picture shows "
                                "what you pressed a frame of the game sooner. Turn it off if the sound stutters or the "
                                "game's speed is uneven.");
  // Follows the row above in the same frame. Only the row is locked; the stored value stays and
  // counts again once the lock goes.
  if (!setting_bool("video.present_at_draw_sync") && !late.locked) {
    late.locked = true;
    late.note = "Needs Show frames early";
  }
  toggle_setting("Read the controller late", "video.pace_at_pad_read", late);
  if (profile.menu_hooks.game_rows != nullptr) profile.menu_hooks.game_rows();

  const MenuServices& services = menu_services();
  // Asked after the profile's rows, so a request raised by one of them ends the menu in this same
  // frame.
  if (services.restart_for_save_requested && services.restart_for_save_requested()) {
    close = true;
    quitting = true;
  }

  section_header("Menu");
  toggle_setting("Pause the game when the menu opens", "ui.menu_pause",
                 row_options("ui.menu_pause",
                             "On: the game stops while this menu is open. Off: it keeps running and playing sound "
                             "behind the menu, which takes all input. Applies the next time the menu opens."));
  if (profile.network_supported != 0) {
    toggle_setting("Pause during multiplayer", "ui.menu_pause_multiplayer",
                   row_options("ui.menu_pause_multiplayer",
                               "In ad hoc play the game keeps running behind the menu unless this is on: a paused "
                               "game stops answering the other players and can drop the session. Applies the next "
                               "time the menu opens."));
  }
  toggle_setting("Open the menu when switching away", "ui.menu_on_focus_loss",
                 row_options("ui.menu_on_focus_loss",
                             "Opens this menu when another window takes the focus, so the game waits for you as the "
                             "pause settings above say."));
  gap(0.5f * font());
  if (action_row(
          "Restore game defaults",
          RowOptions{false, "", "Every setting on this page back to how " + std::string(title_word()) + " ships."})) {
    // A setting added to this page needs its key here too. The multiplayer key is restored even
    // when the profile has no network support and its row is hidden.
    for (const char* key :
         {"video.unthrottled", "video.fast_loading", "video.present_at_draw_sync", "video.pace_at_pad_read",
          "ui.menu_pause", "ui.menu_pause_multiplayer", "ui.menu_on_focus_loss"}) {
      restore_page_default(key);
    }
    // Runs before the save, so settings the hook changes are included in it.
    if (profile.menu_hooks.game_reset != nullptr) profile.menu_hooks.game_reset();
    save_menu_settings();
  }
}

// ---- Confirmation popup ----

bool MenuState::draw_confirmation() {
  const float f = font();
  const ImGuiIO& io = ImGui::GetIO();
  // The popup follows the confirm field: while a question is pending and no popup is open, it is
  // opened here.
  if (confirm != kConfirmNone && !ImGui::IsPopupOpen("##confirm")) ImGui::OpenPopup("##confirm");
  ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x * 0.5f, io.DisplaySize.y * 0.5f), ImGuiCond_Always,
                          ImVec2(0.5f, 0.5f));
  // At most 26 font heights or 90% of the display: with a font of 20 on a display 480 wide, 432
  // rather than 520. A height of 0 fits the content.
  ImGui::SetNextWindowSize(ImVec2(std::min(26.0f * f, 0.9f * io.DisplaySize.x), 0.0f), ImGuiCond_Always);
  // True only in frames that really show the popup. MenuState::draw checks it before Back cancels,
  // so the press that raised the question cannot also dismiss it.
  confirm_shown = false;
  if (!ImGui::BeginPopupModal("##confirm", nullptr,
                              ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoScrollbar |
                                  ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings)) {
    return true;
  }
  // Back has cleared the question in MenuState::draw, but Dear ImGui still holds the popup open,
  // and it can be closed only from between its begin and end.
  if (confirm == kConfirmNone) {
    ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
    return true;
  }
  confirm_shown = true;
  const bool quit = confirm == kConfirmQuit;
  dialog_heading(quit ? "Quit the game?" : "Set up game data again?");
  wrapped_text(quit ? std::string("Progress since your last save is lost.")
                    : std::string(title_word()) +
                          " closes the game and opens the setup, where you choose the disc image again. Progress "
                          "since your last save is lost.",
               colour::text_dim);
  gap(0.6f * f);
  // Two equal buttons with a gap between them: 400 pixels at a font of 20 give (400 - 12) / 2 =
  // 194 each.
  const float width = (ImGui::GetContentRegionAvail().x - 0.6f * f) * 0.5f;
  bool result = true;
  bool ended = false;
  if (dialog_button(quit ? "Quit" : "Close and set up", width, true, false)) {
    if (!quit && menu_services().request_restart_for_setup) menu_services().request_restart_for_setup();
    quitting = true;
    // False makes MenuState::draw end at once, past the check that keeps the menu open during a
    // texture pack copy.
    result = false;
    ended = true;
  }
  ImGui::SameLine(0.0f, 0.6f * f);
  if (dialog_button("Cancel", width, false, false)) {
    // Without this the popup would be opened again in the next frame.
    confirm = kConfirmNone;
    ended = true;
  }
  // Applies to the item just drawn, so it must stay right after Cancel: a hasty confirm press then
  // loses no progress.
  ImGui::SetItemDefaultFocus();
  gap(0.2f * f);
  hint_bar({{0, "Select"}, {1, "Cancel"}});
  // Closing waits until here so that the popup is drawn whole in its last frame.
  if (ended) ImGui::CloseCurrentPopup();
  ImGui::EndPopup();
  return result;
}

// ---- Banner window ----

namespace {

// Carries the fade from begin_banner_window to end_banner_window. It keeps a vertex index and not
// a pointer, because the buffer can move as it grows.
struct BannerFade {
  ImDrawList* list = nullptr;
  int first_vertex = 0;
  float alpha = 1.0f;
};

BannerFade& banner_fade() {
  static BannerFade fade;
  return fade;
}

}  // namespace

// end_banner_window must follow whatever this returns, since Dear ImGui wants an End for each
// Begin; the result only tells whether drawing the content is worthwhile. Alpha is clamped, so a
// caller can pass the seconds left: 7.5 shows the banner in full, 0.4 at 40%, which makes a fade
// over the last second.
bool begin_banner_window(const char* name, double alpha, bool at_top) {
  const float f = font();
  const float clamped = static_cast<float>(std::clamp(alpha, 0.0, 1.0));
  ImGui::PushStyleVar(ImGuiStyleVar_Alpha, clamped);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0.8f * f, 0.5f * f));
  const ImGuiIO& io = ImGui::GetIO();
  if (at_top) {
    // Anchored by its top edge, so a taller banner grows downwards; the one below is anchored by
    // its bottom edge and grows upwards.
    ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x * 0.5f, f), ImGuiCond_Always, ImVec2(0.5f, 0.0f));
  } else {
    ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x * 0.5f, io.DisplaySize.y - f), ImGuiCond_Always,
                            ImVec2(0.5f, 1.0f));
  }
  const bool shown = ImGui::Begin(
      name, nullptr,
      ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoScrollbar |
          ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings |
          ImGuiWindowFlags_NoMouseInputs | ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav);
  BannerFade& fade = banner_fade();
  fade.list = ImGui::GetWindowDrawList();
  // Begin has already painted the background with the style's alpha. Counting from here keeps that
  // from being faded twice.
  fade.first_vertex = fade.list->VtxBuffer.Size;
  fade.alpha = clamped;
  return shown;
}

void end_banner_window() {
  // The kit paints with plain colours, which the style's alpha does not
  // reach: fade what was painted after the window's own background.
  BannerFade& fade = banner_fade();
  if (fade.list != nullptr && fade.alpha < 1.0f) {
    for (int i = fade.first_vertex; i < fade.list->VtxBuffer.Size; ++i) {
      ImU32& colour = fade.list->VtxBuffer[i].col;
      const auto a = static_cast<float>((colour >> IM_COL32_A_SHIFT) & 0xFF) * fade.alpha;
      // Replaces the alpha byte alone and keeps the colour. Adding 0.5 rounds: 255 at a fade of
      // 0.5 is 127.5 and becomes 128.
      colour = (colour & ~IM_COL32_A_MASK) | (static_cast<ImU32>(a + 0.5f) << IM_COL32_A_SHIFT);
    }
  }
  fade = BannerFade{};
  ImGui::End();
  // Matches the two style values pushed in begin_banner_window.
  ImGui::PopStyleVar(2);
}

// ---- Text row ----

TextRowState& text_row_state(const std::string& id) {
  auto& rows = text_rows().rows;
  auto found = rows.find(id);
  // The first use of an id creates its record. The reference stays valid until reset_text_rows.
  if (found == rows.end()) found = rows.emplace(id, std::make_unique<TextRowState>()).first;
  return *found->second;
}

// Ends the life of all records, so no reference from text_row_state and no pending keyboard
// callback may be used afterwards.
void reset_text_rows() { text_rows().rows.clear(); }

// The field edits the record's buffer, not text itself. Text changes, and the result is true, only
// in a frame that takes over a keyboard answer or a finished edit in place; an empty one is
// refused unless allow_empty is set.
bool text_row(const char* id, const char* label, std::string& text, std::size_t max_length, bool allow_empty,
              const std::function<bool(char32_t)>& accept, const RowOptions& options) {
  const float f = font(), u = font_unit();
  Layer& ui = layer();
  TextRowState& state = text_row_state(id);
  bool changed = false;
  // Left by the keyboard callback, as the page is not drawn while the keyboard is up. The reset is
  // needed because moving the string out leaves the optional filled, and it would be applied again
  // in the next frame.
  if (state.keyboard_result) {
    std::string result = std::move(*state.keyboard_result);
    state.keyboard_result.reset();
    if (allow_empty || !result.empty()) {
      text = std::move(result);
      changed = true;
    }
  }
  // Reloads the buffer from text unless this field is being typed into, where a reload would wipe
  // out the typing. It also brings the old text back after a refused empty edit.
  if (!(state.was_focused && ImGui::IsAnyItemActive())) {
    const std::size_t length = cut_length(text, kTextRowBytes);
    std::memcpy(state.buffer, text.data(), length);
    // The length can be kTextRowBytes, so the buffer needs at least one byte more than that, 132.
    state.buffer[length] = '\0';
  }

  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  const float height = row_height();
  ImDrawList* list = ImGui::GetWindowDrawList();
  // The highlight lies under the field and must be painted before it, so it uses the focus of the
  // previous frame.
  if (state.was_focused) {
    list->AddRectFilled(start, ImVec2(start.x + width, start.y + height), colour::focus_fill, whole(6 * u));
  }
  paint_text(list, f, ImVec2(start.x + whole(16 * u), start.y + (height - f) * 0.5f),
             options.locked ? colour::locked : colour::text, label);

  const float field_width = std::min(12.0f * f, 0.45f * width);
  const float frame_height = ImGui::GetFrameHeight();
  ImGui::SetCursorScreenPos(
      ImVec2(start.x + width - whole(16 * u) - field_width, start.y + (height - frame_height) * 0.5f));
  ImGui::SetNextItemWidth(field_width);
  if (options.locked) ImGui::BeginDisabled();
  const std::string field_id = std::string("##") + id;
  // The capacity counts the terminating zero: a max_length of 16 asks for 17 bytes, as far as the
  // buffer allows.
  const std::size_t capacity = std::min<std::size_t>(max_length + 1, sizeof state.buffer);
  ImGui::InputText(field_id.c_str(), state.buffer, capacity, ImGuiInputTextFlags_CallbackCharFilter, &filter_character,
                   const_cast<std::function<bool(char32_t)>*>(&accept));
  // These queries concern the last item, so nothing may be submitted between the field and them.
  const bool activated = ImGui::IsItemActivated();
  const bool focused = ImGui::IsItemFocused();
  const bool hovered = ImGui::IsItemHovered();
  // True once, when typing ends after a change, so text does not follow each keystroke.
  const bool edited = ImGui::IsItemDeactivatedAfterEdit();
  // Dear ImGui starts typing into a field on the gamepad's input button
  // (North) only; its confirm button merely lands on it. The confirm button
  // opens the keyboard here, as it does each row's action elsewhere.
  const ImGuiContext& context = *ImGui::GetCurrentContext();
  const bool confirmed = context.NavActivateId == ImGui::GetItemID() &&
                         context.NavInputSource == ImGuiInputSource_Gamepad &&
                         (context.NavActivateFlags & ImGuiActivateFlags_PreferInput) == 0;
  if (options.locked) ImGui::EndDisabled();

  if ((activated || confirmed) && ui.input_device == 1 && !options.locked) {
    // The gamepad types on the on-screen keyboard, not on the field.
    ImGui::ClearActiveID();
    KeyboardRequest request;
    request.title = label;
    request.prompt = options.description;
    // Passes text and not the buffer, which may hold a shortened copy.
    request.text = text;
    request.max_length = max_length;
    // Copies the filter, because the keyboard outlives this call and the caller's reference may
    // not.
    if (accept) request.accept = [accept](std::uint32_t c) { return accept(static_cast<char32_t>(c)); };
    // The callback reaches the record and not text, which may be gone by the time the player
    // finishes.
    TextRowState* target = &state;
    show_keyboard_for_row(std::move(request), [target](std::optional<std::string> typed) {
      target->keyboard_result = std::move(typed);
      target->refocus = true;
    });
  }
  if (state.refocus && !keyboard_active()) {
    // Focus alone: a field made active again would edit in place, or, for
    // the gamepad, open the keyboard once more.
    state.refocus = false;
    // Focuses the last item, still the field here; after the Dummy at the end it would be the
    // wrong one.
    ImGui::FocusItem();
  }
  state.was_focused = focused;
  keep_focused_row_in_view(start.y, start.y + height);
  if (focused || hovered) describe(options);
  if (edited && (allow_empty || state.buffer[0] != '\0')) {
    text = state.buffer;
    changed = true;
  }
  // Goes back to the row's corner and reserves its full size, so the next row starts below it and
  // not below the smaller field.
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(ImVec2(width, height));
  return changed;
}

}  // namespace velmora::ui
