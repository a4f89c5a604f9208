#include "ui/setup_screens.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>
#include <utility>

#include "base/megabytes.h"
#include "base/paths.h"
#include "ge/bridge/display_ge_audio.h"
#include "gpu/vulkan_renderer.h"
#include "ui/file_browser.h"
#include "ui/layer.h"
#include "ui/widgets.h"

namespace velmora::ui {

namespace fs = std::filesystem;

namespace {

constexpr ImU32 kVerifiedGreen = colour::rgba(150, 196, 120, 255);
// A page's first row takes the focus in its first passes: Dear ImGui's own
// default focus of a window that appears would otherwise win the first one.
constexpr int kFocusPasses = 2;

double elapsed_seconds(tandril::TimePoint from, tandril::TimePoint to) {
  return std::chrono::duration<double>(to - from).count();
}

// The gamepad's cancel button: East when South confirms, else South.
bool pad_cancel_pressed() {
  const ImGuiKey key = layer().south_confirms() ? ImGuiKey_GamepadFaceRight : ImGuiKey_GamepadFaceDown;
  return ImGui::IsKeyPressed(key, false);
}

// Esc (the layer's close request) or the gamepad's cancel button.
bool back_pressed() {
  const bool esc = layer().take_close_request();
  return pad_cancel_pressed() || esc;
}

// A screen that takes the input: menu mode on and the game's input off.
void take_input(bool on) {
  Layer& ui = layer();
  ui.set_menu_mode(on);
  if (ui.renderer != nullptr) ui.renderer->set_game_input_enabled(!on);
}

std::string game_words() {
  const GameProfile& profile = game_profile();
  return std::string(profile.full_title) + " (" + profile.display_disc_id + ")";
}

// The verified line. A build without release digests cannot verify; the
// image still passed its checks, which is what the line then says, in the
// page's plain text colour: there is nothing for the player to do about it.
void verified_line(const CheckedImageView& image) {
  if (image.verified) {
    wrapped_text(game_words() + " verified.", kVerifiedGreen);
  } else {
    wrapped_text("The image is " + game_words() + " and passed its checks.", colour::text);
  }
}

float button_width() { return std::min(13.0f * font(), ImGui::GetContentRegionAvail().x); }

// Two buttons on one line, the first primary: 1 or 2 for the pressed one.
int two_buttons(const char* first, const char* second, bool first_pass) {
  const float f = font();
  gap(0.4f * f);
  const float width = std::min((ImGui::GetContentRegionAvail().x - 0.6f * f) / 2.0f, 13.0f * f);
  if (first_pass) focus_next_row();
  const bool one = dialog_button(first, width, true, false);
  ImGui::SameLine(0.0f, 0.6f * f);
  const bool two = dialog_button(second, width, false, false);
  return one ? 1 : two ? 2 : 0;
}

}  // namespace

std::string progress_caption(std::uint64_t done, std::uint64_t total) {
  const float fraction = static_cast<float>(static_cast<double>(done) / static_cast<double>(total));
  const int percent = static_cast<int>(fraction * 100.0f);
  char text[96];
  if (total < 1'000'000) {
    std::snprintf(text, sizeof text, "%d%%", percent);
  } else {
    // Setup's own size text, as in the console line of the same report.
    std::snprintf(text, sizeof text, "%d%%   %s of %s", percent, format_megabytes(done).c_str(),
                  format_megabytes(total).c_str());
  }
  return text;
}

std::string time_left_text(std::uint64_t done, std::uint64_t total, double step_seconds) {
  if (total <= 1) return {};
  const float fraction = static_cast<float>(static_cast<double>(done) / static_cast<double>(total));
  if (!(fraction > 0.02f) || !(step_seconds > 2.0)) return {};
  char text[64];
  std::snprintf(text, sizeof text, "About %d s left",
                static_cast<int>(std::ceil((1.0 - fraction) * step_seconds / fraction)));
  return text;
}

bool copy_fits(const CheckedImageView& image) { return !image.free || *image.free >= image.needed; }

std::string storage_space_line(const CheckedImageView& image) {
  // Sizes as setup's messages write them: a copy that fails for space later
  // names the same figures.
  if (!copy_fits(image)) {
    return "Not enough space: needs " + format_megabytes(image.needed) + ", " + format_megabytes(*image.free) +
           " free.";
  }
  std::string line = "Needs " + format_megabytes(image.needed);
  if (image.free) line += ", " + format_megabytes(*image.free) + " free";
  return line + ".";
}

bool SetupScreens::welcome() const { return !quit; }

std::optional<fs::path> SetupScreens::choose_image() {
  chosen_patch.reset();
  chosen_storage.reset();
  if (pending_image) {
    chosen_image = std::exchange(pending_image, std::nullopt);
    return chosen_image;
  }
  repeat_patch.reset();
  repeat_storage.reset();
  chosen_image.reset();
  Layer& ui = layer();
  take_input(true);
  const UiServices& services = ui_services();
  const std::string last = services.last_folder ? services.last_folder() : std::string();
  std::error_code ignored;
  FileBrowser browser(last.empty() ? fs::current_path(ignored) : utf8_to_path(last));
  const GameProfile& profile = game_profile();
  const std::string title = std::string("Welcome to ") + profile.title_word;
  const std::string description = std::string("Choose or drop your .iso of ") + game_words() + ".";
  std::optional<fs::path> result;
  bool quit_now = false;
  const bool normal = ui.run_modal(
      [&] {
        if (std::optional<fs::path> dropped = ui.take_dropped_file()) {
          result = std::move(dropped);
          return false;
        }
        if (ImGui::IsKeyPressed(ImGuiKey_GamepadBack, false) || ImGui::IsKeyChordPressed(ImGuiMod_Ctrl | ImGuiKey_Q)) {
          quit_now = true;
          return false;
        }
        begin_page("##browser", title, "Setup", false);
        begin_page_content();
        // Before the browser: a name its row cuts short takes the line while
        // its row has the focus.
        ui.description = description;
        const int answer = browser.draw(back_pressed());
        end_page_content();
        std::vector<HintItem> hints = {{0, "Open"}, {1, "Up a folder"}};
        if (ui.input_device == 1) hints.push_back({6, "All files"});
        hints.push_back({12, "Quit"});
        hint_bar(hints);
        end_page();
        if (answer == 1) {
          result = browser.chosen;
          return false;
        }
        return answer != 2;
      },
      false);
  if (!normal || quit_now) quit = true;
  if (result && services.set_last_folder) services.set_last_folder(path_to_utf8(result->parent_path()));
  chosen_image = result;
  return result;
}

std::optional<const DiscPatch*> SetupScreens::choose_patch(const std::vector<const DiscPatch*>& patches,
                                                           const CheckedImageView& image) {
  if (repeat_patch) {
    chosen_patch = std::exchange(repeat_patch, std::nullopt);
    return chosen_patch;
  }
  std::optional<const DiscPatch*> result;
  int passes = 0;
  layer().run_modal(
      [&] {
        if (back_pressed()) return false;
        const float f = font();
        begin_page("##patch", image.verified ? "Disc image verified" : "Disc image found", "Setup", false);
        begin_page_content();
        verified_line(image);
        gap(0.4f * f);
        wrapped_text("Choose which version to install:", colour::text_dim);
        for (std::size_t i = 0; i < patches.size(); ++i) {
          const DiscPatch& patch = *patches[i];
          gap((i == 0 ? 0.3f : 0.25f) * f);
          if (passes < kFocusPasses && i == 0) focus_next_row();
          ImGui::PushID(static_cast<int>(i));
          if (action_row(patch.label != nullptr ? patch.label : "", RowOptions{}, colour::text)) result = &patch;
          ImGui::PopID();
          if (patch.description != nullptr && patch.description[0] != '\0') {
            indented_text(patch.description, colour::text_dim);
          }
        }
        gap((patches.empty() ? 0.3f : 0.25f) * f);
        if (passes < kFocusPasses && patches.empty()) focus_next_row();
        if (action_row("Original (unpatched)", RowOptions{}, colour::text)) result = nullptr;
        end_page_content();
        hint_bar({{0, "Continue"}, {1, "Choose another file"}});
        end_page();
        ++passes;
        return !result.has_value();
      },
      false);
  chosen_patch = result;
  return result;
}

std::optional<StorageChoice> SetupScreens::choose_storage(const CheckedImageView& image) {
  if (repeat_storage) {
    chosen_storage = std::exchange(repeat_storage, std::nullopt);
    return chosen_storage;
  }
  const bool enough = copy_fits(image);
  const std::string space_line = storage_space_line(image);
  std::optional<StorageChoice> result;
  int passes = 0;
  layer().run_modal(
      [&] {
        if (back_pressed()) return false;
        const float f = font();
        begin_page("##storage", "Disc image found", "Setup", false);
        begin_page_content();
        verified_line(image);
        gap(0.6f * f);
        RowOptions copy_options;
        copy_options.locked = !enough;
        if (passes < kFocusPasses && enough) focus_next_row();
        if (action_row("Copy (recommended)", copy_options, colour::text)) result = StorageChoice::copy;
        indented_text(space_line, enough ? colour::text_dim : colour::danger);
        gap(0.4f * f);
        if (passes < kFocusPasses && !enough) focus_next_row();
        if (action_row("Use it where it is", RowOptions{}, colour::text)) result = StorageChoice::in_place;
        indented_text("The image must stay where it is.", colour::text_dim);
        end_page_content();
        hint_bar({{0, "Continue"}, {1, "Choose another file"}});
        end_page();
        ++passes;
        return !result.has_value();
      },
      false);
  chosen_storage = result;
  return result;
}

bool SetupScreens::progress_page(const std::string& title, bool first_pass) {
  if (task_finished.load()) return false;
  if (back_pressed()) cancel = true;
  std::string step_text;
  std::uint64_t done_count = 0, total_count = 0;
  tandril::TimePoint started;
  {
    std::lock_guard<std::mutex> lock(mutex);
    step_text = step;
    done_count = done;
    total_count = total;
    started = step_started;
  }
  const float f = font();
  const tandril::TimePoint now = tandril::steady_now();
  begin_page("##progress", title, "Setup", false);
  // Nothing here has a description: the bar, the estimate and Cancel take
  // the description line's room, which keeps Cancel whole in the smallest
  // window.
  begin_page_content(false);
  gap(1.5f * f);
  dialog_heading(step_text.empty() ? title + "\u2026" : step_text);
  gap(0.3f * f);
  std::string left;
  if (total_count <= 1) {
    const double s = elapsed_seconds(task_started, now);
    progress_bar(static_cast<float>(std::sin(3.0 * s) * 0.5 + 0.5), std::string());
  } else {
    const float fraction = static_cast<float>(static_cast<double>(done_count) / static_cast<double>(total_count));
    progress_bar(fraction, progress_caption(done_count, total_count));
    left = time_left_text(done_count, total_count, elapsed_seconds(started, now));
  }
  // The estimate's line has its room from the start: Cancel stays where the
  // pointer found it when the estimate comes, and when a new step takes it
  // away.
  if (left.empty()) {
    gap(f);
  } else {
    wrapped_text(left, colour::text_dim);
  }
  gap(f);
  if (first_pass) focus_next_row();
  const bool cancelling = cancel.load();
  if (dialog_button(cancelling ? "Cancelling\u2026##cancel" : "Cancel##cancel", button_width(), false, cancelling)) {
    cancel = true;
  }
  end_page_content();
  hint_bar({{1, "Cancel"}});
  end_page();
  return true;
}

void SetupScreens::run_task(const std::string& title, const std::function<void()>& task) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    step.clear();
    done = 0;
    total = 0;
    step_started = tandril::steady_now();
  }
  cancel = false;
  task_finished = false;
  task_error = nullptr;
  // Throws std::system_error before any page when no thread can be started.
  std::thread worker([this, &task] {
    try {
      task();
    } catch (...) {
      task_error = std::current_exception();
    }
    task_finished = true;
  });
  task_started = tandril::steady_now();
  int passes = 0;
  bool normal = false;
  try {
    normal = layer().run_modal(
        [&] {
          const bool go_on = progress_page(title, passes < kFocusPasses);
          ++passes;
          return go_on;
        },
        false);
  } catch (...) {
    cancel = true;
    worker.join();
    throw;
  }
  if (!normal) cancel = true;
  worker.join();
  if (task_error) std::rethrow_exception(std::exchange(task_error, nullptr));
}

bool SetupScreens::report(const std::string& step_text, std::uint64_t done_count, std::uint64_t total_count) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (step_text != step) step_started = tandril::steady_now();
    step = step_text;
    done = done_count;
    total = total_count;
  }
  return cancel.load();
}

bool SetupScreens::offer_retry(const std::string& message, SetupFailure failure) {
  Layer& ui = layer();
  const bool space = failure == SetupFailure::space;
  // A copy that found too little room: the image can still be used where it
  // is, as the message says, without choosing it again.
  const bool in_place_offered = space && chosen_image && chosen_storage == StorageChoice::copy;
  // Something in the data folder stopped the setup, not the image: once the
  // player has seen to it, the same image goes round again with the same
  // choices. Another image would fail the same way.
  const bool folder = failure == SetupFailure::data_folder;
  const bool again_offered = folder && chosen_image;
  repeat_patch.reset();
  repeat_storage.reset();
  int answer = 0;
  bool in_place = false, dropped = false;
  int passes = 0;
  const bool normal = ui.run_modal(
      [&] {
        if (std::optional<fs::path> dropped_file = ui.take_dropped_file()) {
          pending_image = std::move(dropped_file);
          dropped = true;
          answer = 1;
          return false;
        }
        if (back_pressed()) {  // the Quit button
          answer = 2;
          return false;
        }
        const float f = font();
        begin_page("##error",
                   space    ? "Not enough free space"
                   : folder ? "The data folder can't be used"
                            : "This file can't be used",
                   "Setup", false);
        // Nothing here has a description: the message and the choices take
        // the description line's room, which puts the first button in view.
        begin_page_content(false);
        gap(0.5f * f);
        wrapped_text(message, colour::text);
        // The offer, when there is one, takes the focus, as the storage
        // page's in-place row does when space is short. It takes it from the
        // second pass: in the pass a page appears Dear ImGui centres a
        // focused row in the view, which in a small window would scroll the
        // message's first lines out of sight though the row fits under them;
        // later it scrolls only as far as the row needs.
        if (in_place_offered) {
          gap(0.6f * f);
          if (passes >= 1 && passes <= kFocusPasses) focus_next_row();
          in_place = action_row("Use it where it is", RowOptions{}, colour::text);
          indented_text("The image must stay where it is.", colour::text_dim);
        }
        gap(0.8f * f);
        answer = two_buttons(again_offered ? "Try again" : "Choose another file", "Quit",
                             !in_place_offered && passes < kFocusPasses);
        if (in_place) answer = 1;
        end_page_content();
        hint_bar({{0, "Select"}, {1, "Quit"}});
        end_page();
        ++passes;
        return answer == 0;
      },
      false);
  if (normal && !dropped && answer == 1) {
    if (in_place) {
      pending_image = chosen_image;
      repeat_patch = static_cast<const DiscPatch*>(nullptr);  // the image where it is is the original
      repeat_storage = StorageChoice::in_place;
    } else if (again_offered) {
      pending_image = chosen_image;
      repeat_patch = chosen_patch;
      repeat_storage = chosen_storage;
    }
  }
  return normal && answer == 1;
}

bool SetupScreens::finished(const std::string& leftover) {
  int passes = 0;
  const bool normal = layer().run_modal(
      [&] {
        const float f = font();
        begin_page("##done", "Ready", "Setup", false);
        begin_page_content();
        gap(0.5f * f);
        if (!leftover.empty()) {
          wrapped_text(leftover, colour::text);
          gap(0.5f * f);
        }
        wrapped_text("Esc or L3+R3 opens the menu.", colour::text_dim);
        gap(0.8f * f);
        if (passes < kFocusPasses) focus_next_row();
        const bool play = dialog_button("Play", button_width(), true, false);
        end_page_content();
        hint_bar({{0, "Play"}});
        end_page();
        ++passes;
        return !play;
      },
      false);
  take_input(false);
  return normal;
}

bool setup_screens_available() {
  gpu::VulkanRenderer* renderer = ensure_renderer();
  return renderer != nullptr && layer().renderer == renderer;
}

ProblemAnswer run_problem(const std::string& title, const std::string& text, bool offer_setup) {
  if (!setup_screens_available()) return 0;
  Layer& ui = layer();
  take_input(true);
  int answer = 0;
  int passes = 0;
  const bool normal = ui.run_modal(
      [&] {
        if (back_pressed()) {
          answer = offer_setup ? 2 : 1;  // the Quit button of either row
          return false;
        }
        const float f = font();
        begin_page("##problem", title, "", false);
        begin_page_content();
        gap(0.5f * f);
        wrapped_text(text, colour::text);
        gap(0.8f * f);
        if (offer_setup) {
          answer = two_buttons("Set up again", "Quit", passes < kFocusPasses);
        } else {
          if (passes < kFocusPasses) focus_next_row();
          if (dialog_button("Quit", button_width(), true, false)) answer = 1;
        }
        end_page_content();
        hint_bar({{0, "Select"}, {1, "Quit"}});
        end_page();
        ++passes;
        return answer == 0;
      },
      false);
  take_input(false);
  return normal && offer_setup && answer == 1 ? 2 : 1;
}

}  // namespace velmora::ui
