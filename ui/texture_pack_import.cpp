// The texture-pack section of the Video page and its import screens.

#include "ui/texture_pack_import.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <iostream>
#include <system_error>
#include <utility>

#include "base/env.h"
#include "base/part_file.h"
#include "base/paths.h"
#include "core/game_profile.h"
#include "gpu/renderer_settings.h"
#include "gpu/vulkan_renderer.h"
#include "texpack/pack_check.h"
#include "texpack/pack_location.h"
#include "ui/file_browser.h"
#include "ui/layer.h"
#include "ui/menu_state.h"
#include "ui/widgets.h"

namespace velmora::ui {

namespace fs = std::filesystem;

namespace {

// Takes a texture pack from a chosen folder to the game as a small state machine: the stage names
// the page being shown, going from the folder browser through the check, the review and the copy
// to the result, while using a pack where it is goes from the review straight to the result. The
// check runs in a std::async task and the copy on a worker; draw_checking and
// poll_texture_pack_import look for their ends without blocking. A finished copy is swapped in
// after the renderer has been told to let go of its pack and says it has. The pages and the poll
// share one state object, and reach the renderer and the folders through replaceable services.
constexpr int kClosed = 0, kBrowse = 1, kChecking = 2, kReview = 3, kCopying = 4, kResult = 5;
// Free space asked for beyond the pack's own bytes: 64 << 20 is 67,108,864 bytes, or 64 MiB.
constexpr std::uint64_t kCopyHeadroom = 64ull << 20;
// The frames in which a page that opens is placed: the focus is taken in the
// first, and a scroll bar that this brings wraps the page's text anew in the
// next.
constexpr int kOpeningFrames = 3;

// Each lambda looks the renderer up when it is called, so the services can be built before there
// is one. Without a renderer the setters do nothing and texture_pack_released answers true, since
// otherwise a finished copy would wait for a release that cannot come.
PackImportServices default_services() {
  PackImportServices services;
  services.set_texture_pack_busy = [](bool on) {
    if (renderer() != nullptr) renderer()->set_texture_pack_busy(on);
  };
  services.texture_pack_released = [] { return renderer() == nullptr || renderer()->texture_pack_released(); };
  services.reload_texture_pack = [] {
    if (renderer() != nullptr) renderer()->reload_texture_pack();
  };
  services.texture_pack_status = [] {
    return renderer() != nullptr ? renderer()->texture_pack_status() : std::string();
  };
  services.set_texture_pack_enabled = [](bool on) {
    if (renderer() != nullptr) renderer()->set_texture_pack_enabled(on);
  };
  services.textures_root = [] { return gpu::textures_root(); };
  services.free_space = [](const fs::path& folder) { return pack_folder_free_space(folder); };
  return services;
}

void warning(const std::string& text) { indented_text(text, colour::danger); }

// One takes the singular and every other number the plural, zero included: "1 key", "0 keys".
std::string count(std::uint64_t n, const char* singular, const char* plural) {
  return std::to_string(n) + " " + (n == 1 ? singular : plural);
}

// The root is asked for at each use instead of being stored here; it is an empty path when the
// service is unset.
fs::path textures_root_now() {
  const PackImportServices& services = pack_import_services();
  return services.textures_root ? services.textures_root() : fs::path();
}

fs::path installed_folder() { return textures_root_now() / disc_id(); }

// Compares what the paths lead to, not their spelling, so a link to a folder counts as that
// folder. An error, such as a path that does not exist, counts as different.
bool same_folder(const fs::path& a, const fs::path& b) {
  std::error_code error;
  const bool same = fs::equivalent(a, b, error);
  return !error && same;
}

// Opens a page afresh: the focus waits for a row to take it, the placing frames start over and the
// scroll goes back to the top, so that a page does not inherit the position of the one before it.
// Closing needs none of this and returns early.
void set_import_stage(int stage) {
  TexturePackImport& state = texture_pack_import();
  state.stage = stage;
  if (stage == kClosed) return;
  state.focus_pending = true;
  state.focus_row = 0;
  state.opening_frames = kOpeningFrames;
  // A stage can also change from poll_texture_pack_import, through apply, where no window need be
  // current. SetScrollY acts on the current window, so it is called only inside a frame that has
  // one.
  const ImGuiContext* context = ImGui::GetCurrentContext();
  if (context != nullptr && context->WithinFrameScope && context->CurrentWindow != nullptr) ImGui::SetScrollY(0.0f);
}

// The copying page's way to the focus, a plain focus request; the review and result pages use
// page_row instead. Clearing the flag makes it happen once, so later frames do not pull the focus
// back from the player.
void take_import_focus() {
  TexturePackImport& state = texture_pack_import();
  if (!state.focus_pending) return;
  state.focus_pending = false;
  focus_next_row();
}

// The review and result pages: the page's message begins here, under its
// heading.
void note_message_top() {
  TexturePackImport& state = texture_pack_import();
  if (state.opening_frames == 0) return;
  const ImGuiWindow* window = ImGui::GetCurrentWindow();
  // Taking off the window's position and adding the scroll turns a screen position into one within
  // the page's content, which stays the same as the page scrolls. page_row measures its own scroll
  // against it.
  state.message_top = ImGui::GetCursorScreenPos().y - window->Pos.y + window->Scroll.y;
}

// A row of the review or result page. The first one drawn while the focus is
// pending and may_focus holds takes it. The page opens at its top, and
// scrolls only as far as brings the focused row into view below the page's
// message (its heading alone going out of view); a focused row further down
// stays there, its description on the description line saying what it does,
// until the player moves the focus. So the message and the pack's details
// are read first in a small window. Giving the row the focus does not scroll
// to it, as a focus request would.
bool page_row(const char* label, const RowOptions& options, ImU32 label_colour, bool may_focus) {
  TexturePackImport& state = texture_pack_import();
  const bool focus_here = may_focus && state.focus_pending;
  const bool activated = action_row(label, options, label_colour);
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  // GetItemID answers for the last item submitted, so it has to be read before anything else is
  // drawn after the row.
  const ImGuiID id = ImGui::GetItemID();
  if (focus_here) {
    state.focus_pending = false;
    state.focus_row = id;
    ImGui::SetFocusID(id, window);
  } else if (state.opening_frames == 0 || state.focus_row != id || window->Scroll.y != state.opening_scroll ||
             window->ScrollTarget.y < FLT_MAX) {
    // Placed: once the player (or anything else) moves the page, it stays
    // where it was moved.
    return activated;
  }
  // The row's lower edge in content coordinates, as for message_top, with the item spacing added
  // so that the row does not touch the edge of the view.
  const float bottom = ImGui::GetItemRectMax().y - window->Pos.y + window->Scroll.y + ImGui::GetStyle().ItemSpacing.y;
  // How far the page must scroll to show the whole row. With bottom 700 and a view 500 high it is
  // 200: a message_top of 240 allows that scroll, while one of 60 does not, as the message would
  // go out of view, and the page stays at 0. A row that fits already gives a negative number and
  // also 0.
  const float needed = bottom - window->InnerRect.GetHeight();
  state.opening_scroll = needed > 0.0f && needed <= state.message_top ? needed : 0.0f;
  // Dear ImGui applies this when the window next begins, so the next opening frame finds Scroll.y
  // at opening_scroll unless something else moved the page. That is what the early return above
  // tests; a ScrollTarget.y below FLT_MAX means another scroll request is waiting.
  ImGui::SetScrollY(state.opening_scroll);
  return activated;
}

// The end of a review or result page's frame.
void page_drawn() {
  // Handlers that change the stage return before reaching this call, so the page they open keeps
  // its full number of opening frames.
  TexturePackImport& state = texture_pack_import();
  if (state.opening_frames > 0) --state.opening_frames;
}

// Frees the browser and asks draw_texture_pack_section to give its first row the focus, so the
// player lands where the import was started. The review and the outcome stay in the state until
// the next import writes over them.
void close_screens() {
  TexturePackImport& state = texture_pack_import();
  state.stage = kClosed;
  state.browser.reset();
  state.refocus_section = true;
}

// The common end of an import, whether it was placed, used in place, cancelled or failed: the
// outcome is stored first, then the result page that reads it is opened.
void apply(PackImportOutcome outcome) {
  texture_pack_import().outcome = std::move(outcome);
  set_import_stage(kResult);
}

// On unless a switch decides the setting.
void turn_pack_on() {
  const UiServices& ui = ui_services();
  if (ui.settings_override && !ui.settings_override("video.texture_pack").empty()) return;
  // The stored setting and the running renderer are changed together. Saving is left to the
  // callers, which call save_menu_settings once for this and the folder setting.
  set_setting_bool("video.texture_pack", true);
  const PackImportServices& services = pack_import_services();
  if (services.set_texture_pack_enabled) services.set_texture_pack_enabled(true);
}

// An empty value stands for the pack installed under the textures root: use_in_place and
// place_pack write it for that case, and the section offers to stop using a folder only when the
// value is not empty.
void set_pack_folder_setting(const std::string& value) {
  const MenuServices& services = menu_services();
  if (services.set_setting) services.set_setting("video.texture_pack_folder", value);
}

std::string pack_folder_setting() {
  const MenuServices& services = menu_services();
  return services.setting ? services.setting("video.texture_pack_folder") : std::string();
}

// Sets two flags: the copy's own, for the worker, and cancel_requested, which locks and renames
// the Cancel row. Nothing ends here; the copying page stays until poll_texture_pack_import sees
// the worker's final state.
void request_cancel() {
  TexturePackImport& state = texture_pack_import();
  if (state.copy) state.copy->cancel = true;
  state.cancel_requested = true;
}

// ---- Stages ----

bool draw_browse(bool back) {
  TexturePackImport& state = texture_pack_import();
  chooser_note(
      "Import: open the pack's folder, the one that holds textures.ini, or choose a folder that holds it, such as "
      "an emulator's PSP/TEXTURES. You can also drop the folder on the window.");
  if (std::optional<fs::path> dropped = layer().take_dropped_file()) {
    // The browser's place is kept before the browser is freed, so that going back from a later
    // page opens the folders where the player left them.
    state.last_folder = state.browser->current;
    state.browser.reset();
    std::error_code error;
    // A dropped file stands for the folder that holds it, so dropping textures.ini itself works. A
    // path that cannot be examined is treated the same way, because is_directory then answers
    // false.
    start_check(fs::is_directory(*dropped, error) ? *dropped : dropped->parent_path());
    return true;
  }
  state.focus_pending = false;
  const int answer = state.browser->draw(back);
  if (answer == 0) return true;
  state.last_folder = state.browser->current;
  // Copied out, because the next line destroys the browser that owns the path.
  const fs::path chosen = state.browser->chosen;
  state.browser.reset();
  if (answer == 2) {
    close_screens();
    return false;
  }
  start_check(chosen);
  return true;
}

// Going back leaves the task running with its future still in the state. Its result is then not
// shown, since this page is the one that reads it.
void draw_checking(bool back) {
  TexturePackImport& state = texture_pack_import();
  if (back) {
    open_browser();
    return;
  }
  section_header("Import texture pack");
  note("Checking " + path_to_utf8(state.checking_folder) + "\xE2\x80\xA6");
  const float t = static_cast<float>(ImGui::GetTime());
  // No total is known, so the bar swings instead of filling: the sine runs from -1 to 1, and half
  // of it plus 0.5 runs from 0 to 1.
  progress_bar(std::sin(3.0f * t) * 0.5f + 0.5f, "");
  // A wait of zero seconds asks whether the task is done without holding up the frame. get()
  // empties the future, so it can be called once for each check; the stage moves on in the same
  // pass.
  if (state.check.valid() && state.check.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    state.review = state.check.get();
    print_line(pack_check_report(state.review));
    set_import_stage(kReview);
  }
}

// A folder that exists is described by its texture count, or by the fact that it does not load,
// with its size. A missing folder is named when the pack is used from elsewhere; a missing
// installed pack (source 0) is simply "None".
std::string in_use_text(const Review& review) {
  if (review.in_use_exists) {
    return (review.in_use_error.empty() ? count(review.in_use_keys, "texture", "textures")
                                        : std::string("Does not load")) +
           ", " + format_size(review.in_use_bytes);
  }
  if (review.in_use_source != 0) return "Folder missing: " + path_to_utf8(review.in_use_folder);
  return "None";
}

// Why the pack cannot be imported, as the review says it.
std::string refusal_text(const Review& review) {
  // Without a pack folder nothing was found that could be imported, so the reason stands alone,
  // without the prefix.
  return review.pack_folder.empty() ? review.refusal : "Cannot be imported: " + review.refusal;
}

void start_copy() {
  TexturePackImport& state = texture_pack_import();
  const fs::path root = textures_root_now();
  // A folder that cannot be made shows when the copy starts in it.
  (void)make_folders(root);
  state.placing = false;
  state.cancel_requested = false;
  state.copy_started = tandril::steady_now();
  // Each attempt gets a fresh object, since the cancel flag and the worker state belong to one
  // copy. The old object is destroyed here and its worker must have been joined;
  // poll_texture_pack_import does that before it leaves the copying stage.
  state.copy = std::make_unique<TexturePackCopy>();
  // Filled from the review, so the folder is not examined a second time; the copy goes by the file
  // count and size that the player was shown.
  PackCheck check;
  check.chosen_folder = state.review.folder;
  check.pack_folder = state.review.pack_folder;
  check.files = state.review.file_count;
  check.bytes = state.review.total_bytes;
  try {
    install_texture_pack(*state.copy, check, root);
  } catch (const std::exception& error) {
    // A copy that cannot start goes straight to the result page. The stage never becomes kCopying,
    // so the poll does not look at this copy.
    apply(PackImportOutcome{false, false, false, error.what(), {}, {}, 0});
    return;
  }
  set_import_stage(kCopying);
}

void use_in_place() {
  TexturePackImport& state = texture_pack_import();
  const Review& review = state.review;
  // Choosing the installed folder itself clears the setting instead of storing a path to it, so
  // that it keeps counting as the installed pack.
  set_pack_folder_setting(same_folder(review.pack_folder, installed_folder()) ? std::string()
                                                                              : path_to_utf8(review.pack_folder));
  turn_pack_on();
  save_menu_settings();
  const PackImportServices& services = pack_import_services();
  // The reload comes after the folder, the switch and the save, so that it does not run while the
  // settings still name the old pack.
  if (services.reload_texture_pack) services.reload_texture_pack();
  print_line("[texpack] using the pack in place: " + path_to_utf8(review.pack_folder));
  apply(PackImportOutcome{true, true, false, "", review.pack_folder, {}, review.key_count});
}

// Draws the check's findings and then the choices. A choice that is pressed changes the stage, so
// each handler returns at once instead of drawing the rest of a page that is no longer open.
void draw_review(bool back) {
  TexturePackImport& state = texture_pack_import();
  if (back) {
    open_browser();
    return;
  }
  const Review& review = state.review;
  section_header("Import texture pack");
  note_message_top();
  note("From " + path_to_utf8(review.folder));
  if (!review.pack_folder.empty()) {
    std::string found = review.found_note;
    if (!review.made_for.empty()) {
      found += " It is installed as " + disc_id() + ", the folder name this release reads.";
    }
    note(found);
    section_header("Pack to import");
    info_row("Folder", path_to_utf8(review.pack_folder));
    if (review.key_count > 0) {
      info_row("Textures", count(review.key_count, "key", "keys") + ", hash " +
                               (review.hash_kind == 1 ? "xxh64" : "xxh32") +
                               (review.ignore_address ? ", addresses ignored" : ""));
      // The images are some of the folder's files: the size is of them all.
      info_row("Images", count(review.image_count, "image", "images") + " (" +
                             count(review.file_count, "file", "files") + " in all, " + format_size(review.total_bytes) +
                             ")");
      if (review.missing_count > 0) {
        info_row("Missing images", missing_images_text(review));
        note("textures.ini names images that are not in the folder; those textures keep the game's own look.");
      }
    }
    if (!review.refusal.empty()) warning(refusal_text(review));
    section_header("In use now");
    info_row(review.in_use_source != 0 ? "Pack folder" : "Installed pack", in_use_text(review));
    if (review.in_use_source != 0) info_row("Used from", path_to_utf8(review.in_use_folder));
    if (review.in_use_source == 2) {
      warning(env_name("TEXTURE_PACK") + " names this folder, so it stays in use until the variable is unset.");
    }
  } else {
    warning(refusal_text(review));
  }
  gap(whole(0.6f * font()));

  if (!review.pack_folder.empty() && review.refusal.empty()) {
    const std::uint64_t needed = review.total_bytes + kCopyHeadroom;
    // Unknown free space does not lock the copy. When it is known, a pack of 1024 MiB needs 1088
    // MiB with the headroom, so 1050 MiB free locks the Copy row and points the player to the row
    // below.
    const bool enough = !review.free_known || review.free_bytes >= needed;
    std::error_code error;
    // Whether a pack is installed already: this decides the Copy row's label and colour and
    // whether the text speaks of the backup. A folder that cannot be examined counts as absent.
    const bool replaces = fs::is_directory(installed_folder(), error);
    // Only the installed pack is refused as a copy onto itself. A pack in use from another folder
    // can still be copied in.
    const bool same = review.is_in_use && review.in_use_source == 0;
    std::string description;
    if (same) {
      description = "This is the installed pack already.";
    } else if (!enough) {
      description = "Not enough free space: the copy needs " + format_size(needed) + " and " +
                    format_size(review.free_bytes) + " is free. Use it where it is instead.";
    } else {
      description = "Copies " + format_size(review.total_bytes) + " to textures/" + disc_id() + " in the data folder";
      description += review.free_known ? " (" + format_size(review.free_bytes) + " free)." : std::string(".");
      if (replaces) description += " The pack there now moves to textures/.backup; nothing is deleted.";
    }
    // A locked Copy row also passes up the opening focus, which then goes to the first row below
    // that may take it.
    const bool copy_locked = !enough || same;
    const std::string copy_label =
        replaces ? std::string("Copy and replace") : "Copy into " + std::string(title_word()) + "'s data folder";
    if (page_row(copy_label.c_str(), RowOptions{copy_locked, "", description},
                 replaces ? colour::accent_light : colour::text, !copy_locked)) {
      start_copy();
      return;
    }
    // Source 2 is the environment variable, as the warning above says. The row stays open then,
    // even for the pack in use, because pressing it records the folder in the settings, which the
    // variable does not do.
    const bool in_use_here = review.is_in_use && review.in_use_source != 2;
    std::string place_description = in_use_here
                                        ? std::string("This pack is the one in use already.")
                                        : "Reads the pack from its folder and copies nothing, saving " +
                                              format_size(review.total_bytes) + ". The folder must stay where it is.";
    if (!in_use_here && replaces) place_description += " The installed pack is kept, unused.";
    if (page_row("Use it where it is", RowOptions{in_use_here, "", place_description}, colour::text, true)) {
      use_in_place();
      return;
    }
  }
  // A refused pack leaves these rows alone, the focus on the first; its
  // description says the reason again, for a small window where the row
  // lies below the warning.
  const std::string another = review.refusal.empty() ? std::string("Back to the folders.") : refusal_text(review);
  if (page_row("Choose another folder", RowOptions{false, "", another}, colour::text, true)) {
    open_browser();
    return;
  }
  if (page_row("Cancel", RowOptions{false, "", "Import nothing."}, colour::text, false)) {
    close_screens();
    return;
  }
  page_drawn();
}

// Draws the progress and passes on a cancel. It does not change the stage itself; that is left to
// poll_texture_pack_import.
void draw_copying(bool back) {
  TexturePackImport& state = texture_pack_import();
  if (back) request_cancel();
  section_header(state.placing ? "Putting the pack in place" : "Copying texture pack");
  gap(whole(0.3f * font()));
  const PackCopyProgress progress = state.copy ? state.copy->progress() : PackCopyProgress{};
  // The total is zero while there is no progress to show, and the test keeps that from dividing by
  // zero.
  const double fraction =
      progress.bytes_total == 0 ? 0.0 : static_cast<double>(progress.bytes_done) / progress.bytes_total;
  char caption[160];
  // The cast cuts the percentage instead of rounding it: 995 of 1000 bytes shows 99%, and 100%
  // appears when every byte is done.
  std::snprintf(caption, sizeof caption, "%d%%   %s of %s", static_cast<int>(fraction * 100.0),
                format_size(progress.bytes_done).c_str(), format_size(progress.bytes_total).c_str());
  const float indent = whole(0.8f * font());
  ImGui::Indent(indent);
  progress_bar(static_cast<float>(fraction), caption);
  ImGui::Unindent(indent);
  std::string files = std::to_string(progress.files_done) + " of " + std::to_string(progress.files_total) + " files";
  if (!progress.current_file.empty()) files += ": " + progress.current_file;
  // One line, however long the file's name: the lines below keep their
  // place as the names change.
  note(ellipsized(font(), files, ImGui::GetContentRegionAvail().x - indent));
  const double elapsed = std::chrono::duration<double>(tandril::steady_now() - state.copy_started).count();
  // The estimate's line has its room from the start, so the Cancel row
  // below stays where the pointer found it when the estimate comes.
  if (fraction > 0.02 && elapsed > 2.0) {
    char left[64];
    // Assumes the rest goes at the average speed so far: a quarter done after 10 s gives 0.75 * 10
    // / 0.25, so 30 s left. Rounding up keeps the line from saying 0 s while something remains,
    // and the 2 % threshold keeps the divisor away from zero.
    std::snprintf(left, sizeof left, "About %d s left.",
                  static_cast<int>(std::ceil((1.0 - fraction) * elapsed / fraction)));
    note(left);
  } else {
    gap(font());
  }
  note("The pack in use now stays as it is until the copy is complete. The menu stays open until then.");
  gap(whole(0.6f * font()));
  take_import_focus();
  // Locked once cancelled, and while the pack is put in place: by then the worker has ended and
  // its cancel flag has nothing left to stop.
  if (action_row(state.cancel_requested ? "Cancelling\xE2\x80\xA6" : "Cancel",
                 RowOptions{state.placing || state.cancel_requested, "",
                            "Stops the copy and removes what it has copied so far. Nothing else changes."},
                 colour::danger)) {
    request_cancel();
  }
}

void draw_result(bool back) {
  TexturePackImport& state = texture_pack_import();
  if (back) {
    close_screens();
    return;
  }
  const PackImportOutcome& outcome = state.outcome;
  section_header("Import texture pack");
  note_message_top();
  if (outcome.ok) {
    info_row("Installed",
             count(outcome.key_count, "texture", "textures") + (outcome.in_place ? ", used where it is" : ""));
    info_row(outcome.in_place ? "Used from" : "Installed in", path_to_utf8(outcome.folder));
    if (!outcome.replaced.empty()) info_row("Replaced pack", "Kept in " + path_to_utf8(outcome.replaced));
    const PackImportServices& services = pack_import_services();
    info_row("Texture pack", services.texture_pack_status ? services.texture_pack_status() : std::string());
    note("The pack is on and applies at once: textures already on screen change within a frame or two.");
  } else {
    info_row("Not imported", outcome.cancelled ? std::string("Cancelled") : outcome.error);
    // Only a pack that was in use can still be in place.
    note(state.review.in_use_exists ? "Nothing changed: the pack in use before is still in place."
                                    : "Nothing changed: no pack was in use before, and none is now.");
  }
  gap(whole(0.6f * font()));
  // Drawn first but declines the focus, so that Done below has it when the page opens.
  if (page_row("Open the textures folder", RowOptions{false, "", "Show the folder the pack is in."}, colour::text,
               false)) {
    // A pack used in place lies outside the textures root, so its own folder is opened. Every
    // other outcome, a failed import included, opens the root.
    open_folder(outcome.ok && outcome.in_place ? outcome.folder : textures_root_now());
  }
  if (page_row("Done", RowOptions{false, "", "Back to the menu."}, colour::text, true)) {
    close_screens();
    return;
  }
  page_drawn();
}

// The copy has finished and the renderer holds no pack: the swap.
void place_pack() {
  TexturePackImport& state = texture_pack_import();
  const PackImportServices& services = pack_import_services();
  const fs::path root = textures_root_now();
  const fs::path backup = backup_folder_for(root, std::chrono::system_clock::now());
  fs::path replaced;
  std::string error;
  PackImportOutcome outcome;
  // On success, replaced holds where the former pack went, or stays empty when there was none; the
  // result page and the log line go by that.
  if (put_pack_in_place(state.copy->staging_folder, root, disc_id(), backup, replaced, error)) {
    // Cleared so that the pack just installed is the one read, not a folder that was used in place
    // before.
    set_pack_folder_setting("");
    turn_pack_on();
    save_menu_settings();
    outcome = PackImportOutcome{true, false, false, "", installed_folder(), replaced, state.review.key_count};
    std::string line = "[texpack] installed " + path_to_utf8(outcome.folder);
    if (!replaced.empty()) line += "; the replaced pack is in " + path_to_utf8(replaced);
    print_line(line);
  } else {
    // A failed swap leaves the settings alone and removes the staged copy.
    remove_unfinished_pack_copies(state.copy->staging_folder);
    outcome.error = error;
    print_line("[texpack] import failed: " + error);
  }
  // Done after success and failure alike: the renderer gave up its pack for the swap, so even a
  // failed one must end the busy state and load a pack again. Busy is lifted before the reload is
  // asked for.
  if (services.set_texture_pack_busy) services.set_texture_pack_busy(false);
  if (services.reload_texture_pack) services.reload_texture_pack();
  state.placing = false;
  apply(std::move(outcome));
}

}  // namespace

TexturePackImport::TexturePackImport() = default;

// Setting cancel before the join keeps the wait short, as the worker need not finish the whole
// copy. The check has no such flag and is waited for to its end.
TexturePackImport::~TexturePackImport() {
  if (copy) {
    copy->cancel = true;
    if (copy->worker.joinable()) copy->worker.join();
  }
  if (check.valid()) check.wait();
}

// The one state object, built at first use and destroyed at program exit, when its destructor ends
// any work still running.
TexturePackImport& texture_pack_import() {
  static TexturePackImport state;
  return state;
}

// Returned by reference so that callers can replace single services; reset_texture_pack_import
// puts the defaults back.
PackImportServices& pack_import_services() {
  static PackImportServices services = default_services();
  return services;
}

// Runs on the check's own thread. The setting, the root and the free-space function come in as
// arguments and the result goes out by value, so it never touches the state object that the pages
// are drawing from.
Review check_texture_pack_candidate(const fs::path& folder, const std::string& configured_folder,
                                    const fs::path& textures_root,
                                    const std::function<std::optional<std::uint64_t>(const fs::path&)>& free_space) {
  const std::string id = disc_id();
  const PackCheck check = check_texture_pack_folder(folder, id);
  Review review;
  review.folder = folder;
  review.pack_folder = check.pack_folder;
  review.found_note = check.found_where;
  review.made_for = check.made_for;
  review.refusal = check.refusal;
  review.hash_kind = check.hash_kind;
  review.ignore_address = check.ignore_address;
  review.key_count = check.keys;
  review.image_count = check.images;
  review.file_count = check.files;
  review.total_bytes = check.bytes;
  review.missing_count = check.missing;
  review.missing_examples = check.missing_names;
  try {
    const TexturePackLocation location = resolve_texture_pack_folder(textures_root, id, configured_folder);
    review.in_use_folder = location.folder;
    review.in_use_source = location.source;
  } catch (const std::exception&) {
    // A configured folder that cannot be resolved does not fail the check: the installed folder is
    // inspected instead, and in_use_source keeps its default.
    review.in_use_folder = textures_root / id;
  }
  const PackFolderInfo in_use = inspect_pack_folder(review.in_use_folder, id);
  review.in_use_exists = in_use.exists;
  review.in_use_keys = in_use.keys;
  review.in_use_files = in_use.files;
  review.in_use_bytes = in_use.bytes;
  review.in_use_error = in_use.error;
  // With no service, or no answer from it, free_known keeps its default and the review leaves the
  // amount out.
  if (free_space) {
    if (const std::optional<std::uint64_t> bytes = free_space(textures_root)) {
      review.free_bytes = *bytes;
      review.free_known = true;
    }
  }
  // An empty or missing folder is ruled out before the two are compared.
  review.is_in_use =
      !review.pack_folder.empty() && in_use.exists && same_folder(review.pack_folder, review.in_use_folder);
  return review;
}

void draw_texture_pack_section() {
  TexturePackImport& state = texture_pack_import();
  // Set by close_screens and used up here, so the focus returns to the import row once and not in
  // every frame.
  if (state.refocus_section) {
    state.refocus_section = false;
    focus_next_row();
  }
  if (action_row("Import texture pack\xE2\x80\xA6",
                 RowOptions{false, "",
                            "Install an HD texture pack from a folder: the one that holds textures.ini, or one that "
                            "holds it in textures/" +
                                disc_id() + " or PSP/TEXTURES. It is checked first; the pack it replaces is kept."})) {
    open_browser();
  }
  if (action_row("Open the textures folder",
                 RowOptions{false, "", "Show the textures folder in the data folder, where imported packs go."})) {
    open_folder(textures_root_now());
  }
  const std::string folder = pack_folder_setting();
  // The folder row and its button exist only while a folder is set, so both are gone in the next
  // frame after the button clears it.
  if (!folder.empty()) {
    info_row("Pack used from", folder);
    if (action_row("Stop using the pack folder",
                   RowOptions{false, "",
                              "Go back to the pack installed in the data folder, if any. The pack's own folder is "
                              "left alone."})) {
      set_pack_folder_setting("");
      save_menu_settings();
      const PackImportServices& services = pack_import_services();
      if (services.reload_texture_pack) services.reload_texture_pack();
    }
  }
}

// True while an import page has the menu. False means that no page is open, or that the browser
// was left in this very call, so that the caller can draw its usual page again.
bool draw_texture_pack_import(bool back) {
  switch (texture_pack_import().stage) {
    case kBrowse:
      return draw_browse(back);
    case kChecking:
      draw_checking(back);
      return true;
    case kReview:
      draw_review(back);
      return true;
    case kCopying:
      draw_copying(back);
      return true;
    case kResult:
      draw_result(back);
      return true;
    default:
      return false;
  }
}

// Moves a running copy forward by one step and never waits for the renderer, so it has to be
// called repeatedly. Worker states 2, 3 and 4 are final: copied, failed and cancelled; for any
// other it returns and looks again next time.
void poll_texture_pack_import() {
  TexturePackImport& state = texture_pack_import();
  if (state.stage != kCopying || !state.copy) return;
  const std::int32_t worker_state = state.copy->state.load();
  if (worker_state == 3 || worker_state == 4) {
    // The worker has set its final state and is about to end, so this join is short. It comes
    // before the error text is read and before the copy can be replaced.
    if (state.copy->worker.joinable()) state.copy->worker.join();
    PackImportOutcome outcome;
    outcome.cancelled = worker_state == 4;
    if (!outcome.cancelled) outcome.error = state.copy->error_text();
    apply(std::move(outcome));
    return;
  }
  if (worker_state != 2) return;
  if (state.copy->worker.joinable()) state.copy->worker.join();
  const PackImportServices& services = pack_import_services();
  // The swap takes at least two calls. The first tells the renderer to let go of its pack and
  // returns, and the following ones wait until it has; moving the folders earlier could pull files
  // from under a pack still being read. Meanwhile the page says that the pack is being put in
  // place.
  if (!state.placing) {
    state.placing = true;
    if (services.set_texture_pack_busy) services.set_texture_pack_busy(true);
    return;
  }
  if (services.texture_pack_released && !services.texture_pack_released()) return;
  place_pack();
}

bool texture_pack_import_active() { return texture_pack_import().stage != kClosed; }

// Also true while the finished copy waits to be put in place, since the stage stays kCopying until
// the result is shown.
bool texture_pack_import_copying() { return texture_pack_import().stage == kCopying; }

void open_browser() {
  TexturePackImport& state = texture_pack_import();
  FileBrowser::Filter filter;
  filter.extensions.clear();
  filter.kind = "folders";
  filter.plural = "folders";
  filter.empty_text = "No folders here.";
  filter.choose_label = "Import from this folder";
  // Marks a folder as a pack by the textures.ini directly inside it. One that cannot be read
  // counts as no pack instead of raising an error.
  filter.folder_pick = [](const fs::path& folder) {
    std::error_code error;
    return fs::is_regular_file(folder / "textures.ini", error);
  };
  fs::path start = state.last_folder;
  // Without a folder from an earlier visit the browser opens in Downloads, or in the home folder
  // when there is no such folder.
  if (start.empty()) {
    std::error_code error;
    const fs::path downloads = home_folder() / "Downloads";
    start = fs::is_directory(downloads, error) ? downloads : home_folder();
  }
  state.browser = std::make_unique<FileBrowser>(start, std::move(filter));
  set_import_stage(kBrowse);
}

// The setting, the root and the free-space service are read here, on the calling thread, and
// std::async copies them for the task. A change made while the check runs therefore does not reach
// it.
void start_check(const fs::path& folder) {
  TexturePackImport& state = texture_pack_import();
  state.checking_folder = folder;
  // Replacing a future whose task still runs waits for that task.
  state.check = std::async(std::launch::async, &check_texture_pack_candidate, folder, pack_folder_setting(),
                           textures_root_now(), pack_import_services().free_space);
  set_import_stage(kChecking);
}

// Blocks until both the worker and the check have ended. The stage and the results are left as
// they are; reset_texture_pack_import clears them afterwards.
void stop_texture_pack_import() {
  TexturePackImport& state = texture_pack_import();
  if (state.copy) {
    state.copy->cancel = true;
    if (state.copy->worker.joinable()) state.copy->worker.join();
  }
  if (state.check.valid()) state.check.wait();
}

// The size is cut to whole units of 1,048,576 bytes, so 5,000,000 bytes shows as 4 MB. Without a
// pack folder the line ends early, as there is nothing to count.
std::string pack_check_report(const Review& review) {
  std::string line = "[texpack] import from " + path_to_utf8(review.folder) + ": ";
  if (review.pack_folder.empty()) return line + "no pack found";
  line += path_to_utf8(review.pack_folder) + ", " + std::to_string(review.key_count) + " keys, " +
          std::to_string(review.image_count) + " images, " + std::to_string(review.file_count) + " files, " +
          std::to_string(review.total_bytes >> 20) + " MB, " + std::to_string(review.missing_count) + " missing";
  if (!review.made_for.empty()) line += ", made for " + review.made_for;
  if (!review.refusal.empty()) line += "; refused: " + review.refusal;
  return line;
}

// The ellipsis shows that there are more missing images than examples: 5 missing with a.png and
// b.png as examples gives "5 (a.png, b.png, …)", while 2 missing gives "2 (a.png, b.png)".
std::string missing_images_text(const Review& review) {
  std::string text = std::to_string(review.missing_count) + " (";
  for (std::size_t i = 0; i < review.missing_examples.size(); ++i) {
    if (i > 0) text += ", ";
    text += review.missing_examples[i];
  }
  if (review.missing_examples.size() < review.missing_count) text += ", \xE2\x80\xA6";
  return text + ")";
}

// The menu reaches the import through these function pointers, so this has to run before the menu
// can show the section or its pages.
void install_texture_pack_screens() {
  MenuScreens& screens = menu_screens();
  screens.texture_pack_import_open = &texture_pack_import_active;
  screens.poll_texture_pack_import = &poll_texture_pack_import;
  screens.texture_pack_copy_running = &texture_pack_import_copying;
  screens.draw_texture_pack_section = &draw_texture_pack_section;
  screens.draw_texture_pack_import = &draw_texture_pack_import;
}

// Stopping comes first: with the worker joined and the check finished, the future and the copy
// below can be dropped without waiting or destroying a running thread.
void reset_texture_pack_import() {
  stop_texture_pack_import();
  TexturePackImport& state = texture_pack_import();
  state.stage = kClosed;
  state.browser.reset();
  state.last_folder.clear();
  state.check = {};
  state.checking_folder.clear();
  state.cancel_requested = false;
  state.review = Review{};
  state.copy.reset();
  state.placing = false;
  state.outcome = PackImportOutcome{};
  state.focus_pending = false;
  state.refocus_section = false;
  state.copy_started = {};
  // Undoes any service that a caller replaced, so the next import talks to the renderer again.
  pack_import_services() = default_services();
}

}  // namespace velmora::ui
