// The menu's Video page: the picture and timing rows of the video.* keys,
// each applied to the renderer at once where it has a setter and saved, and
// "Restore video defaults".

#include "ui/menu_video.h"

#include <SDL3/SDL_video.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>

#include "core/game_profile.h"
#include "gpu/frame_rate_ladder.h"
#include "gpu/renderer_profile.h"
#include "gpu/vulkan_renderer.h"
#include "system/fonts.h"
#include "ui/layer.h"
#include "ui/menu_state.h"
#include "ui/widgets.h"

namespace velmora::ui {

namespace {

std::string times(long long n) { return std::string(kTimes) + std::to_string(n); }

std::string size_text(std::uint32_t width, std::uint32_t height) {
  return std::to_string(width) + kTimes + std::to_string(height);
}

// Rounds to the nearest whole number, halves away from zero, so a rate of 59.94 is shown as 60.
long long rounded(double value) { return std::llround(value); }

// The renderer's answers and setters through the layer, with the renderer's
// own defaults while there is none.
VideoRenderer default_video_renderer() {
  // Each function asks for renderer() at the moment it is called instead of keeping a pointer, so
  // this object stays usable when the renderer comes or goes. Without a renderer the setters do
  // nothing; the page has stored the setting by then, so the choice itself is not lost.
  VideoRenderer calls;
  calls.render_size = []() -> std::pair<std::uint32_t, std::uint32_t> {
    return renderer() != nullptr ? renderer()->render_size() : std::pair<std::uint32_t, std::uint32_t>{480, 272};
  };
  calls.window_size = []() -> std::pair<std::uint32_t, std::uint32_t> {
    SDL_Window* window = renderer() != nullptr ? renderer()->window() : nullptr;
    int width = 0, height = 0;
    // {0, 0} means "no window size to report": no window, a fullscreen one, or a failed query. The
    // Window size row then keeps showing the stored step.
    if (window == nullptr || (SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN) != 0 ||
        !SDL_GetWindowSize(window, &width, &height) || width <= 0 || height <= 0) {
      return {0, 0};
    }
    return {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  };
  calls.windowed_size = []() -> std::pair<std::uint32_t, std::uint32_t> {
    return renderer() != nullptr ? renderer()->windowed_size() : std::pair<std::uint32_t, std::uint32_t>{0, 0};
  };
  calls.usable_area = []() -> std::pair<std::uint32_t, std::uint32_t> {
    SDL_Window* window = renderer() != nullptr ? renderer()->window() : nullptr;
    SDL_Rect area{};
    // {0, 0} here means the room is unknown, and window_step_fits then lets every step through.
    if (window == nullptr || !SDL_GetDisplayUsableBounds(SDL_GetDisplayForWindow(window), &area) || area.w <= 0 ||
        area.h <= 0) {
      return {0, 0};
    }
    // The frame the window manager puts round the window takes room too
    // (none known: none taken).
    int top = 0, left = 0, bottom = 0, right = 0;
    // A failed query must not leave part-filled borders behind, so all four go back to zero.
    if (!SDL_GetWindowBordersSize(window, &top, &left, &bottom, &right)) top = left = bottom = right = 0;
    // At least 1 in each direction: borders larger than the area would otherwise turn into a huge
    // unsigned number, and exactly 0 would read as "room unknown" and allow every step.
    return {static_cast<std::uint32_t>(std::max(area.w - left - right, 1)),
            static_cast<std::uint32_t>(std::max(area.h - top - bottom, 1))};
  };
  calls.display_refresh_rate = [] { return renderer() != nullptr ? renderer()->display_refresh_rate() : 0.0f; };
  // Without a renderer the game's own rate stands in for the present rate.
  calls.present_rate = [] { return renderer() != nullptr ? renderer()->present_rate() : gpu::game_frame_rate(); };
  calls.msaa_samples_in_use = [] { return renderer() != nullptr ? renderer()->msaa_samples_in_use() : 1u; };
  calls.anisotropy_in_use = [] { return renderer() != nullptr ? renderer()->anisotropy_in_use() : 1.0f; };
  // Mode 0 is the one mode reported without a renderer, which leaves the Vsync row with just its
  // "On" choice.
  calls.present_mode_available = [](std::int32_t mode) {
    return renderer() != nullptr ? renderer()->present_mode_available(mode) : mode == 0;
  };
  calls.texture_pack_status = [] { return renderer() != nullptr ? renderer()->texture_pack_status() : std::string(); };
  calls.texture_pack_folder = [] { return renderer() != nullptr ? renderer()->texture_pack_folder() : std::string(); };
  calls.set_internal_scale = [](std::uint32_t v) {
    if (renderer() != nullptr) renderer()->set_internal_scale(v);
  };
  calls.set_fullscreen = [](bool v) {
    if (renderer() != nullptr) renderer()->set_fullscreen(v);
  };
  calls.set_window_scale = [](std::uint32_t v) {
    if (renderer() != nullptr) renderer()->set_window_scale(v);
  };
  calls.set_aspect = [](std::int32_t v) {
    if (renderer() != nullptr) renderer()->set_aspect(v);
  };
  calls.set_sharp_screen = [](bool v) {
    if (renderer() != nullptr) renderer()->set_sharp_screen(v);
  };
  calls.set_sharp_textures = [](bool v) {
    if (renderer() != nullptr) renderer()->set_sharp_textures(v);
  };
  calls.set_texture_pack_enabled = [](bool v) {
    if (renderer() != nullptr) renderer()->set_texture_pack_enabled(v);
  };
  calls.set_present_mode = [](std::int32_t v) {
    if (renderer() != nullptr) renderer()->set_present_mode(v);
  };
  calls.set_frame_rate = [](std::uint32_t v) {
    if (renderer() != nullptr) renderer()->set_frame_rate(v);
  };
  calls.set_frame_rate_auto = [](bool v) {
    if (renderer() != nullptr) renderer()->set_frame_rate_auto(v);
  };
  calls.set_perf_overlay_visible = [](bool v) {
    if (renderer() != nullptr) renderer()->set_perf_overlay_visible(v);
  };
  return calls;
}

// Overlay, Overlay and log and FPS only show the overlay.
bool perf_overlay_on(int mode) { return mode == 1 || mode == 2 || mode == 4; }

// True when the override hook gives a text for this key. Without a hook no key counts as
// overridden. restore_video_defaults leaves such keys alone.
bool key_overridden(std::string_view key) {
  const UiServices& ui = ui_services();
  return ui.settings_override && !ui.settings_override(key).empty();
}

// Keys stored as names in settings.ini, in the order of their values.
constexpr const char* kPresentModeNames[] = {"vsync", "mailbox", "immediate"};
// The position of a name is the number handed to the renderer and the index into the row's own
// label table (kAspects here, kModes for the performance names). Reordering or inserting a name
// means changing those tables and perf_overlay_on as well.
constexpr const char* kAspectNames[] = {"original", "stretch", "fill"};
// The first name, "30", stands for the game's own rate whatever that is: frame_rate_choice shows
// the real rate for index 0. The indexes match kFixedRates.
constexpr const char* kFrameRateNames[] = {"30", "45", "60", "90", "120", "display"};
constexpr const char* kPerformanceNames[] = {"off", "overlay", "overlay+log", "log", "fps"};

// Turns the stored name into its index by exact comparison. Text that matches no name counts as
// index 0, so the result can index a table of N entries without a further check.
template <std::size_t N>
int video_setting_index(const char* key, const char* const (&names)[N]) {
  const std::string text = setting_text(key);
  for (std::size_t i = 0; i < N; ++i) {
    if (text == names[i]) return static_cast<int>(i);
  }
  return 0;
}

// Stores the name for an index, clamped so that it cannot read outside the table. It neither saves
// nor tells the renderer; the rows do both afterwards.
template <std::size_t N>
void set_video_setting_index(const char* key, const char* const (&names)[N], int value) {
  const MenuServices& services = menu_services();
  if (services.set_setting) services.set_setting(key, names[std::clamp(value, 0, static_cast<int>(N) - 1)]);
}

// For settings with no renderer setter to call: stores the number and saves at once.
void save_int(const char* key, int value) {
  set_setting_int(key, value);
  save_menu_settings();
}

// The index of a power-of-two choice: the largest i below count with
// value >= 2^i.
int power_index(int value, int count) {
  // Values between two powers fall to the lower one, and anything below 2 gives 0. With count 4, a
  // value of 6 passes the tests for 2 and 4 but not for 8, so the index is 2 and the row shows the
  // 4 times choice.
  int index = 0;
  for (int i = 1; i < count; ++i) {
    if (value >= (1 << i)) index = i;
  }
  return index;
}

// Index 0 is 2^0 = 1, one sample or no extra filtering, hence "Off"; index 3 shows as 8 times.
std::string power_text(int index) { return index == 0 ? std::string("Off") : times(1LL << index); }

// A power-of-two row with the "Now" note of the value in use.
void power_row(const char* label, const char* key, int count, double in_use, std::string help) {
  RowOptions options = row_options(key, std::move(help));
  const int value = setting_int(key);
  const int index = power_index(value, count);
  // The stored value and the one in use differ after a change, since these settings apply at a
  // restart; the note shows what is active until then. A locked row keeps the note it came with.
  if (!options.locked && static_cast<double>(value) != in_use) {
    options.note = in_use < 2.0 ? std::string("Now off") : "Now " + times(rounded(in_use));
  }
  const int step = choice_row(label, power_text(index), options);
  // The step is taken on the index and stored as the power: with count 4, one step back from Off
  // goes to index 3 and stores 8, and Off itself is stored as 1.
  if (step != 0) save_int(key, 1 << wrap_index(index, step, count));
}

// A bool shown as one of two words; any step flips it. True when it flipped.
bool word_row(const char* label, const char* key, const char* on_word, const char* off_word,
              const RowOptions& options) {
  // Only the setting changes here. The caller reads the key again to pass the new value to the
  // renderer and then saves, so a true result must not be ignored.
  const bool value = setting_bool(key);
  if (choice_row(label, value ? on_word : off_word, options) == 0) return false;
  set_setting_bool(key, !value);
  return true;
}

void restore_video_defaults() {
  const MenuServices& services = menu_services();
  // The font settings are noted before anything is overwritten, because the comparison at the end
  // decides whether the fonts are loaded again.
  const std::string font_before = setting_text("text.font");
  const std::string weight_before = setting_text("text.weight");
  static constexpr const char* kKeys[] = {"video.internal_scale",
                                          "video.fullscreen",
                                          "video.window_scale",
                                          "video.aspect",
                                          "video.fov",
                                          "video.detail_distance",
                                          "video.sharp_screen",
                                          "video.sharp_textures",
                                          "video.msaa",
                                          "video.anisotropy",
                                          "video.texture_pack",
                                          "video.present_mode",
                                          "video.frame_rate",
                                          "video.frame_rate_auto",
                                          "video.interpolation_lead",
                                          "video.performance",
                                          "text.font",
                                          "text.weight"};
  if (services.default_setting && services.set_setting) {
    for (const char* key : kKeys) {
      // An overridden key keeps its stored text, so restoring the defaults does not overwrite what
      // the player had saved under it.
      if (!key_overridden(key)) services.set_setting(key, services.default_setting(key));
    }
  }
  // The renderer gets the values read back from the settings, not the defaults directly, so
  // skipped keys are passed on as they stand. Keys in the list without a call below, such as
  // video.msaa or video.fov, are only stored. A new row with a setter needs an entry in both
  // places.
  const VideoRenderer& video = video_renderer();
  // Negative numbers are raised to 0 (Auto) before the cast, which would otherwise make them huge.
  // The window scale below is raised to 1 for the same reason, as it has no zero step.
  video.set_internal_scale(static_cast<std::uint32_t>(std::max(0, setting_int("video.internal_scale"))));
  video.set_fullscreen(setting_bool("video.fullscreen"));
  video.set_window_scale(static_cast<std::uint32_t>(std::max(1, setting_int("video.window_scale"))));
  video.set_aspect(video_setting_index("video.aspect", kAspectNames));
  video.set_sharp_screen(setting_bool("video.sharp_screen"));
  video.set_sharp_textures(setting_bool("video.sharp_textures"));
  video.set_texture_pack_enabled(setting_bool("video.texture_pack"));
  video.set_present_mode(video_setting_index("video.present_mode", kPresentModeNames));
  video.set_frame_rate(static_cast<std::uint32_t>(video_setting_index("video.frame_rate", kFrameRateNames)));
  video.set_frame_rate_auto(setting_bool("video.frame_rate_auto"));
  video.set_perf_overlay_visible(perf_overlay_on(video_setting_index("video.performance", kPerformanceNames)));
  save_menu_settings();
  // Fonts are loaded again only when the font or weight really changed.
  if (setting_text("text.font") != font_before || setting_text("text.weight") != weight_before) fonts::reload_fonts();
}

// The initializer gives a fresh object the default renderer calls, which is what lets
// reset_video_page_state reset by plain assignment.
struct VideoPageGlobals {
  VideoRenderer renderer = default_video_renderer();
};

// Built on first use, so it does not depend on the order in which static objects of other source
// files are set up.
VideoPageGlobals& page_globals() {
  static VideoPageGlobals globals;
  return globals;
}

}  // namespace

// Adds step to value and wraps into 0 to count - 1. The remainder of a negative number is negative
// in C++, so count is added and the remainder taken again: value 0, step -1, count 4 gives -1,
// then 3. A count of zero or less returns 0 instead of dividing by it.
int wrap_index(int value, int step, int count) {
  if (count <= 0) return 0;
  return (count + (value + step) % count) % count;
}

// A changeable reference: functions replaced through it serve the page from the next call until
// reset_video_page_state puts the defaults back. The page calls them without testing them, so a
// replacement must not leave one it uses empty.
VideoRenderer& video_renderer() { return page_globals().renderer; }

// Shortens the renderer's status to fit a row's note. A missing folder is cut to its last part:
// "Folder missing: /data/textures/abc/" loses the trailing slash and becomes "Pack folder missing:
// abc". Both slash kinds are handled, and other statuses pass through unchanged.
std::string texture_pack_note(const std::string& status, const std::string& folder) {
  std::string note = status == "Not installed" ? "No pack in " + folder : status;
  constexpr std::string_view kMissing = "Folder missing: ";
  if (note.rfind(kMissing, 0) == 0) {
    std::string rest = note.substr(kMissing.size());
    while (rest.size() > 1 && (rest.back() == '/' || rest.back() == '\\')) rest.pop_back();
    const std::size_t slash = rest.find_last_of("/\\");
    note = "Pack folder missing: " + (slash == std::string::npos ? rest : rest.substr(slash + 1));
  }
  return note;
}

namespace {
// Rates by the index of kFrameRateNames. The zeros at both ends are placeholders for the game's
// own rate and the display's rate, which are known only at run time; the code handles indexes 0
// and 5 before it looks up a rate here.
constexpr int kFixedRates[6] = {0, 45, 60, 90, 120, 0};
}

// Step 1 counts as fitting whatever the room, and so does every step while the room is unknown.
// With 1366 by 728 free, step 2 (960 by 544) fits and step 3 (1440 by 816) does not.
bool window_step_fits(int k, std::pair<std::uint32_t, std::uint32_t> room) {
  if (k <= 1 || room.first == 0 || room.second == 0) return true;
  return static_cast<std::uint32_t>(k) * 480 <= room.first && static_cast<std::uint32_t>(k) * 272 <= room.second;
}

// Moves from step n in the direction of s, wrapping within 1 to 4 and passing over steps that do
// not fit. If only 1 and 2 fit, going up from 2 skips 3 and 4 and lands on 1. The steps count from
// 1 and wrap_index from 0, hence the shift by one. Coming round to the start ends the search.
int step_window_scale(int n, int s, std::pair<std::uint32_t, std::uint32_t> room) {
  if (s == 0) return n;
  const int start = std::clamp(n, 1, 4);
  int next = start;
  do {
    next = wrap_index(next - 1, s, 4) + 1;
  } while (!window_step_fits(next, room) && next != start);
  return next;
}

// The label for a frame rate index; values outside the table fall to the nearer end, so the lookup
// sees only 1 to 4.
std::string frame_rate_choice(int index, double game_rate) {
  if (index <= 0) return std::to_string(rounded(game_rate));
  if (index >= 5) return "Match display";
  return std::to_string(kFixedRates[index]);
}

// Skips fixed rates that are not above the game's own, as they would add no frames. The half frame
// of margin keeps 60 from being offered to a game at 59.94. At that rate, going up from index 0
// passes 45 and 60 and stops at 90. Indexes 0 and 5 are accepted at any game rate, so the search
// ends.
int step_frame_rate(int index, int step, double game_rate) {
  if (step == 0) return index;
  const int start = std::clamp(index, 0, 5);
  int next = start;
  do {
    next = wrap_index(next, step, 6);
  } while (next != 0 && next != 5 && !(kFixedRates[next] > game_rate + 0.5) && next != start);
  return next;
}

void MenuState::draw_video_page() {
  // The inner screens take the place of the whole page and receive this frame's back input. They
  // come first, so that no row of the page is drawn or changed in a frame where one of them is
  // shown.
  if (draw_font_list(back)) return;
  const MenuScreens& screens = menu_screens();
  if (screens.draw_texture_pack_import && screens.draw_texture_pack_import(back)) return;

  const VideoRenderer& video = video_renderer();
  const GameProfile& profile = game_profile();

  section_header("Picture");

  // Resolution.
  {
    const RowOptions options = row_options(
        "video.internal_scale",
        "Auto draws the game at the window's own size and follows it (at most 1632 lines). \xC3\x97"
        "1 to \xC3\x97"
        "6 draw 272 lines per step, 480\xC3\x97"
        "272 times the step unless the aspect ratio is Fill. Higher is sharper and needs more from the GPU.");
    const int value = std::max(0, setting_int("video.internal_scale"));
    // The size shown is the one the renderer reports, not one worked out from the setting, so Auto
    // also shows real numbers.
    const auto [width, height] = video.render_size();
    const std::string text = (value == 0 ? std::string("Auto") : times(value)) + "   " + size_text(width, height);
    const int step = choice_row("Resolution", text, options);
    if (step != 0) {
      // Auto is 0, so there are seven choices, and one step up from 6 returns to Auto. A stored
      // value above 6 widens the range to include itself: from 8, one step down gives 7 and one
      // step up gives Auto.
      const int next = wrap_index(value, step, std::max(value, 6) + 1);
      set_setting_int("video.internal_scale", next);
      video.set_internal_scale(static_cast<std::uint32_t>(next));
      save_menu_settings();
    }
  }

  // Display.
  if (word_row("Display", "video.fullscreen", "Fullscreen", "Window",
               row_options("video.fullscreen",
                           "Fill the screen, or play in a window you can resize. F11 switches between them too."))) {
    // word_row has already stored the flipped value, so reading the key gives the new state.
    video.set_fullscreen(setting_bool("video.fullscreen"));
    save_menu_settings();
  }

  // Window size.
  {
    RowOptions options = row_options("video.window_scale", "The window's size, in multiples of the PSP's screen.");
    // The stored step, unless the desktop has sized the window otherwise:
    // then the step it has, or its own size when it has none, and the
    // arrows step from what is shown. In fullscreen, the window it returns
    // to (the start may have fitted a smaller step to the screen).
    const bool fullscreen = setting_bool("video.fullscreen");
    const std::pair<std::uint32_t, std::uint32_t> window = fullscreen ? video.windowed_size() : video.window_size();
    const auto is_step = [&](int k) { return window == std::pair<std::uint32_t, std::uint32_t>(k * 480, k * 272); };
    int n = std::clamp(setting_int("video.window_scale"), 1, 4);
    bool at_step = true;
    std::string text =
        times(n) + "   " + size_text(static_cast<std::uint32_t>(n * 480), static_cast<std::uint32_t>(n * 272));
    // A window that is not at the stored step shows its plain size first. If it matches another
    // step, the loop moves n there and puts the step in front: stored 2 with a window of 1440 by
    // 816 becomes step 3. With no match, n keeps the stored step and at_step stays false.
    if (window.first != 0 && window.second != 0 && !is_step(n)) {
      text = size_text(window.first, window.second);
      at_step = false;
      for (int k = 1; k <= 4; ++k) {
        if (is_step(k)) {
          n = k;
          at_step = true;
          text = times(k) + "   " + text;
        }
      }
    }
    // Steps larger than the screen's room are skipped; with none but x1
    // left the row has nothing to offer once the window is at x1. A window
    // at another step, or at none (cut by the desktop), can still go to x1.
    const std::pair<std::uint32_t, std::uint32_t> room = video.usable_area();
    if (!options.locked && fullscreen) {
      options.locked = true;
      options.note = "Fullscreen";
    } else if (!options.locked && !window_step_fits(2, room) && at_step && n == 1) {
      options.locked = true;
      options.note = std::string("Only ") + kTimes + "1 fits the screen";
    }
    const int step = choice_row("Window size", text, options);
    if (step != 0) {
      // The result can equal n and is still applied. With n at 1, no larger step fitting and the
      // window at some other size, the search comes back to 1, and setting it brings the window to
      // that step.
      const int next = step_window_scale(n, step, room);
      set_setting_int("video.window_scale", next);
      video.set_window_scale(static_cast<std::uint32_t>(next));
      save_menu_settings();
    }
  }

  // Aspect ratio.
  {
    const bool fill = gpu::fill_aspect_available();
    std::string help =
        "Original keeps the PSP's shape with black bars at the sides or top. Stretch fills the window by stretching "
        "the picture.";
    if (fill) {
      help +=
          " Fill widens (or narrows) the game's view to the window's shape, keeping its height, and scales the "
          "interface to fill the window.";
    }
    const RowOptions options = row_options("video.aspect", std::move(help));
    // The row shows the aspect in effect, which can differ from the stored one, and steps from
    // there. The clamp keeps the lookup in kAspects within its three entries.
    const int shown = std::clamp(gpu::effective_aspect(video_setting_index("video.aspect", kAspectNames)), 0, 2);
    static constexpr const char* kAspects[3] = {"Original", "Stretch", "Fill"};
    const int step = choice_row("Aspect ratio", kAspects[shown], options);
    if (step != 0) {
      // Fill is the last index, so a count of 2 is enough to leave it out of the cycle when it is
      // not available.
      const int next = wrap_index(shown, step, fill ? 3 : 2);
      set_video_setting_index("video.aspect", kAspectNames, next);
      video.set_aspect(next);
      save_menu_settings();
    }
  }

  // This row and the next appear only for games whose profile offers them. Both only store and
  // save their value, with no call to the renderer.
  if (profile.fov_offered != 0) {
    int value = setting_int("video.fov");
    if (slider_row("Field of view", value, 75, 150, 5, "%d%%",
                   row_options("video.fov",
                               "How much of the 3D world is visible. 100% is the game's own view; higher values show "
                               "more, keeping relative zoom. The interface stays the same size."))) {
      save_int("video.fov", value);
    }
  }
  if (profile.detail_distance_offered != 0) {
    int value = setting_int("video.detail_distance");
    if (slider_row("Detail distance", value, 100, 400, 25, "%d%%",
                   row_options("video.detail_distance",
                               "How far away characters switch to their simpler models. 100% is the game's own "
                               "distance. Applies from the next area loaded."))) {
      save_int("video.detail_distance", value);
    }
  }

  if (word_row("Scaling filter", "video.sharp_screen", "Sharp", "Smooth",
               row_options("video.sharp_screen",
                           "How the finished picture is scaled to the window: smooth (bilinear) or sharp (nearest "
                           "pixel)."))) {
    video.set_sharp_screen(setting_bool("video.sharp_screen"));
    save_menu_settings();
  }
  if (word_row("Texture filter", "video.sharp_textures", "Sharp", "Smooth",
               row_options("video.sharp_textures",
                           "How the game's textures are sampled: smooth (bilinear) or sharp (nearest texel)."))) {
    video.set_sharp_textures(setting_bool("video.sharp_textures"));
    save_menu_settings();
  }

  power_row("Anti-aliasing", "video.msaa", 4, static_cast<double>(video.msaa_samples_in_use()),
            "Multisampling smooths the edges of the game's 3D shapes. More samples need more from the GPU and its "
            "memory. Applies after a restart.");
  power_row("Anisotropic filtering", "video.anisotropy", 5, static_cast<double>(video.anisotropy_in_use()),
            "Keeps textures seen at a slant, such as floors and walls, sharp into the distance. Applies to the smooth "
            "texture filter, after a restart.");

  // Texture pack.
  {
    RowOptions options = row_options("video.texture_pack",
                                     "Draws an HD texture pack in the common PSP texture-pack format from textures/" +
                                         disc_id() + " in the data folder instead of the game's textures.");
    // The pack's status is shown only on a row that can be changed; a locked row keeps its own
    // note.
    if (!options.locked) options.note = texture_pack_note(video.texture_pack_status(), video.texture_pack_folder());
    if (word_row("Texture pack", "video.texture_pack", "On", "Off", options)) {
      video.set_texture_pack_enabled(setting_bool("video.texture_pack"));
      save_menu_settings();
    }
  }
  if (screens.draw_texture_pack_section) screens.draw_texture_pack_section();

  section_header("Timing");

  // Vsync.
  {
    const RowOptions options = row_options(
        "video.present_mode",
        "On waits for the display's refresh and never tears. Off shows each frame at once; the game's speed is the "
        "same either way.");
    struct Choice {
      int mode;
      const char* text;
    };
    // The list holds just the modes the renderer offers, so a place in it is not the mode number.
    // With immediate but no mailbox it is modes 0 and 2, and one step from "On" must store 2, not
    // 1.
    Choice choices[3] = {{0, "On"}, {0, ""}, {0, ""}};
    int count = 1;
    if (video.present_mode_available(1)) choices[count++] = {1, "Off (mailbox)"};
    if (video.present_mode_available(2)) choices[count++] = {2, "Off (immediate)"};
    const int stored = video_setting_index("video.present_mode", kPresentModeNames);
    // A stored mode that is not offered leaves this at 0, so the row shows "On" and steps from
    // there.
    int position = 0;
    for (int i = 0; i < count; ++i) {
      if (choices[i].mode == stored) position = i;
    }
    const int step = choice_row("Vsync", choices[position].text, options);
    if (step != 0) {
      const int mode = choices[wrap_index(position, step, count)].mode;
      set_video_setting_index("video.present_mode", kPresentModeNames, mode);
      video.set_present_mode(mode);
      save_menu_settings();
    }
  }

  // Read once for the rows below, after the Vsync row, so a change made there this frame counts. A
  // step in the Frame rate row does not alter frame_rate here, so the two rows that depend on it
  // lock or unlock at the next draw.
  const bool unthrottled = setting_bool("video.unthrottled");
  const int frame_rate = video_setting_index("video.frame_rate", kFrameRateNames);
  const double game_rate = gpu::game_frame_rate();
  const int stored_present_mode = video_setting_index("video.present_mode", kPresentModeNames);

  // Frame rate.
  {
    RowOptions options = row_options(
        "video.frame_rate", "Frames between the game's " + std::to_string(rounded(game_rate)) +
                                " a second, blending its movement. Steps down by itself rather than slow the game.");
    if (!options.locked && unthrottled) {
      options.locked = true;
      options.note = "Game speed is Unlimited";
    }
    const float refresh = video.display_refresh_rate();
    std::string text = frame_rate_choice(frame_rate, game_rate);
    // The display's rate is added only when it is known; 0 means it is not.
    if (frame_rate == 5 && refresh > 0.0f) text += "  " + std::to_string(rounded(refresh)) + " Hz";
    if (frame_rate != 0 && !options.locked) {
      const double actual = video.present_rate();
      // With "Match display" and an unknown refresh rate the target is 0, so no shortfall is
      // reported.
      const double target = frame_rate == 5 ? static_cast<double>(refresh) : kFixedRates[frame_rate];
      // The half frame of margin hides rounding differences. With 120 chosen and 60 reached, the
      // text gains "(running at 60)". If Vsync is on and the display runs at 59.94, the display is
      // given as the cause; at 144 Hz it is not the limit, and the description says the rate was
      // lowered.
      if (target > actual + 0.5) {
        text += " (running at " + std::to_string(rounded(actual)) + ")";
        if (stored_present_mode == 0 && refresh > 0.0f && actual + 0.5 >= refresh) {
          options.description = "With Vsync on, no faster than the display refreshes.";
        } else {
          options.description = "Lowered to keep the game at full speed; it tries the chosen rate again later.";
        }
      }
    }
    const int step = choice_row("Frame rate", text, options);
    if (step != 0) {
      const int next = step_frame_rate(frame_rate, step, game_rate);
      set_video_setting_index("video.frame_rate", kFrameRateNames, next);
      video.set_frame_rate(static_cast<std::uint32_t>(next));
      save_menu_settings();
    }
  }

  // The two rows that only act above the game's own rate.
  auto lock_timing = [&](RowOptions& options) {
    // A row that is already locked keeps its first reason. Unlimited speed is tested before the
    // frame rate, so its note wins when both apply.
    if (options.locked) return;
    if (unthrottled) {
      options.locked = true;
      options.note = "Game speed is Unlimited";
    } else if (frame_rate == 0) {
      options.locked = true;
      options.note = "Needs a higher frame rate";
    }
  };
  {
    RowOptions options = row_options(
        "video.interpolation_lead",
        "Frame interpolation shows each frame later than it was made, to have the next one to blend towards. "
        "Prediction shows it sooner by continuing motion past the newest frame instead, by a sixtieth of a second at "
        "most. 0% is the smoothest; 100% reacts quickest, with a brief overshoot when something stops or turns. At 60 "
        "any value above 0% removes the whole delay.");
    lock_timing(options);
    // slider_row changes this local copy; the setting is written only when the row reports a
    // change.
    int value = setting_int("video.interpolation_lead");
    if (slider_row("Prediction", value, 0, 100, 10, "%d%%", options)) save_int("video.interpolation_lead", value);
  }
  {
    RowOptions options = row_options(
        "video.frame_rate_auto",
        "On lowers the frame rate by itself when presenting that often would slow the game. Off keeps the chosen "
        "rate, and the game may then run below full speed.");
    lock_timing(options);
    if (word_row("Lower when behind", "video.frame_rate_auto", "On", "Off", options)) {
      video.set_frame_rate_auto(setting_bool("video.frame_rate_auto"));
      save_menu_settings();
    }
  }

  // Performance.
  {
    const RowOptions options = row_options(
        "video.performance",
        "FPS only shows a small counter. Overlay shows frame times and speed in the top-left corner, and log adds a "
        "[perf] line per second on the console. F3 shows or hides the overlay.");
    static constexpr const char* kModes[5] = {"Off", "Overlay", "Overlay and log", "Log only", "FPS only"};
    // The index comes from a table of five names, so it fits kModes as long as both have the same
    // length and order.
    const int value = video_setting_index("video.performance", kPerformanceNames);
    const int step = choice_row("Performance", kModes[value], options);
    if (step != 0) {
      const int next = wrap_index(value, step, 5);
      set_video_setting_index("video.performance", kPerformanceNames, next);
      // "Log only" and "Off" both hide the overlay; perf_overlay_on decides which modes show it.
      video.set_perf_overlay_visible(perf_overlay_on(next));
      save_menu_settings();
    }
  }

  draw_text_section();

  gap(0.5f * font());
  if (action_row(
          "Restore video defaults",
          RowOptions{false, "", "Every setting on this page back to how " + std::string(title_word()) + " ships."})) {
    restore_video_defaults();
  }
}

// Puts the page into the menu's slots; until this has run, the menu has no Video page to draw.
// reset_menu_state leaves the slots filled, so resetting the menu does not call for this again.
void install_video_page() {
  MenuScreens& screens = menu_screens();
  screens.video_page = [](MenuState& state) { state.draw_video_page(); };
  screens.font_list_open = &font_list_open;
}

// Drops any replaced renderer functions along with the text section's state. Stored settings and
// the installed slots are not touched.
void reset_video_page_state() {
  page_globals() = VideoPageGlobals{};
  reset_text_section();
}

}  // namespace velmora::ui
