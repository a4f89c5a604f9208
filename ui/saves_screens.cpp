// The Saves section of the System page and its screens: the folder choosers,
// the import list and run, the export, the back-up page with its replace
// question, and the result pages.

#include "ui/saves_screens.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <system_error>
#include <utility>

#include "base/part_file.h"
#include "base/paths.h"
#include "core/game_profile.h"
#include "system/save_registry.h"
#include "ui/file_browser.h"
#include "ui/layer.h"
#include "ui/menu_state.h"
#include "ui/widgets.h"

namespace velmora::ui {

namespace fs = std::filesystem;

namespace {

// Keeps the replaceable clock behind a reference: set_saves_wall_clock() writes through it, now()
// reads it on each call and reset_saves_screens() puts null back.
SavesWallClock& wall_clock() {
  static SavesWallClock clock = nullptr;
  return clock;
}

// Every time that goes into a backup or export name here comes from this function, so a fixed
// clock gives the same names on each run.
WallClockTime now() {
  const SavesWallClock clock = wall_clock();
  return clock != nullptr ? clock() : std::chrono::system_clock::now();
}

std::string full_title() {
  const char* title = game_profile().full_title;
  // Building a std::string from a null pointer is undefined, so a profile without a title gives an
  // empty one.
  return title != nullptr ? title : "";
}

// Every change to an open stage: focus to its first row, the page back to
// its top.
void set_stage(Stage stage) {
  SavesScreens& screens = saves_screens();
  screens.stage = stage;
  // Closing needs neither focus nor scroll; the flag must not stay set for a page that is not
  // drawn.
  if (stage == Stage::closed) return;
  screens.focus_pending = true;
  const ImGuiContext* context = ImGui::GetCurrentContext();
  // ImGui can scroll only a current window inside a frame. The checks let the stage change outside
  // one as well, where only the focus request is kept.
  if (context != nullptr && context->WithinFrameScope && context->CurrentWindow != nullptr) ImGui::SetScrollY(0.0f);
}

// The first row drawn after a stage change takes the focus.
void take_pending_focus() {
  SavesScreens& screens = saves_screens();
  if (!screens.focus_pending) return;
  // Cleared before the focus is handed on, so one stage change moves the focus once and later rows
  // leave it alone.
  screens.focus_pending = false;
  focus_next_row();
}

// The pages draw their action rows through this, so that whichever comes first after a stage
// change picks up the focus. A row drawn by another widget call has to call take_pending_focus()
// itself.
bool row(const char* label, const std::string& description, ImU32 label_colour = colour::text, bool locked = false) {
  take_pending_focus();
  return action_row(label, RowOptions{locked, "", description}, label_colour);
}

// Information rows take the pending focus too, so a result page that begins with one starts there
// and not at its buttons further down.
void info(const char* label, const std::string& value) {
  take_pending_focus();
  info_row(label, value);
}

// ---- Operations ----

void run_import_scan(const fs::path& folder) {
  // Each scan replaces the list and the count of the one before. With three saves found, one of
  // them another game's in a subfolder, two rows remain and other_game_count is 1.
  SavesScreens& screens = saves_screens();
  screens.import_source = folder;
  screens.candidates.clear();
  screens.other_game_count = 0;
  for (const ImportCandidate& found : find_importable_saves(folder)) {
    // Another game's save counts as left out, unless it is the folder chosen.
    if (found.other_game && !same_folder(found.path, folder)) {
      ++screens.other_game_count;
      continue;
    }
    // Filled by position, so the order must follow the fields of SaveCandidateRow. The last one,
    // current, starts out empty.
    SaveCandidateRow candidate{found.path, found.name, found.problem, found.other_game, folder_summary(found.path), {}};
    // Only an importable save is compared with the installed one. Whether that one exists later
    // decides if the import counts as a replacement.
    if (candidate.verdict.empty()) candidate.current = folder_summary(saves_folder() / utf8_to_path(candidate.name));
    screens.candidates.push_back(std::move(candidate));
  }
  print_line("[saves] " + std::to_string(screens.candidates.size()) + " save folder(s) found in " +
             path_to_utf8(folder));
  for (const SaveCandidateRow& candidate : screens.candidates) {
    print_line("[saves]   " + candidate.name + ": " + (candidate.verdict.empty() ? "ok" : candidate.verdict));
  }
  // Reached with an empty list as well; the choice page then says that nothing was found.
  set_stage(Stage::import_choice);
}

void run_import() {
  SavesScreens& screens = saves_screens();
  const fs::path root = memory_stick_root();
  // Worked out once, before the loop, so all saves replaced in this run go to one folder even if
  // the clock moves on while they are copied.
  screens.import_backup_folder = backup_path(saves_folder(), now());
  screens.import_rows.clear();
  for (const SaveCandidateRow& candidate : screens.candidates) {
    // Rows with a verdict stay visible on the choice page but are passed over here.
    if (!candidate.verdict.empty()) continue;
    const ImportCandidate which{candidate.path, candidate.name, candidate.verdict, candidate.other_game};
    // A failed save does not end the run: its result is recorded and the next one is tried.
    const ImportResult result = import_save(which, root, screens.import_backup_folder);
    std::string line = "[saves] import " + candidate.name + " from " + path_to_utf8(candidate.path) + ": " +
                       (!result.ok               ? result.message
                        : result.message.empty() ? std::string("done")
                                                 : "done; " + result.message);
    if (!result.replaced.empty()) line += "; the replaced save is in " + path_to_utf8(result.replaced);
    print_line(line);
    // Also a success's word: an import the disk did not confirm.
    screens.import_rows.push_back(
        SaveImportRow{candidate.name, result.ok, result.message, result.target, result.replaced});
  }
  set_stage(Stage::import_result);
}

void run_export(const fs::path& folder) {
  SavesScreens& screens = saves_screens();
  // The clock is passed along with the target folder; the folder really written to comes back in
  // result.folder, which the result page shows.
  const ExportResult result = export_saves(memory_stick_root(), folder, now());
  screens.export_ok = result.ok;
  screens.export_error = result.ok ? std::string() : result.message;
  screens.export_folder = result.folder;
  screens.exported = result.exported;
  print_line("[saves] export to " + path_to_utf8(folder) + ": " +
             (result.ok ? "done, " + path_to_utf8(result.folder) : result.message));
  set_stage(Stage::export_result);
}

// Needs backup_destination to be set already, which start_backup() does. replace is false when no
// earlier save was found there, and true only after the confirm page.
void run_backup(bool replace) {
  SavesScreens& screens = saves_screens();
  const BackupResult result = back_up_saves(memory_stick_root(), screens.backup_destination, replace);
  screens.backup_ok = result.ok;
  // Also a success's word: a backup the disk did not confirm.
  screens.backup_error = result.message;
  screens.backup_folder = result.destination;
  screens.backed_up = result.copied;
  print_line("[saves] back up to " + path_to_utf8(screens.backup_destination) + ": " +
             (!result.ok               ? result.message
              : result.message.empty() ? std::string("done")
                                       : "done; " + result.message));
  set_stage(Stage::backup_result);
}

// Decides whether to ask first. With the timestamp off and two of this game's saves already in the
// folder, backup_existing has two names and the confirm page opens; with none, the backup runs at
// once.
void start_backup(const fs::path& folder) {
  SavesScreens& screens = saves_screens();
  if (setting_bool("saves.backup_timestamp")) {
    screens.backup_destination = backup_destination(folder, now());
    // Must be emptied: names left from an earlier attempt would bring up the replace question for
    // a new, stamped folder.
    screens.backup_existing.clear();
  } else {
    screens.backup_destination = folder;
    screens.backup_existing = saves_in_destination(memory_stick_root(), folder);
  }
  if (screens.backup_existing.empty()) {
    run_backup(false);
  } else {
    set_stage(Stage::replace_confirm);
  }
}

// ---- Stages ----

// A chooser stage; false when it was left and the screens closed.
bool draw_chooser(bool back) {
  SavesScreens& screens = saves_screens();
  // Kept in a local, since the calls below move screens.stage on.
  const Stage stage = screens.stage;
  chooser_note(
      stage == Stage::import_browse
          ? "Import: open a save folder, or choose a folder that holds them, such as a memory stick's PSP/SAVEDATA."
      : stage == Stage::export_browse ? "Export: choose the folder to copy your saves to."
                                      : "Back up: choose the folder the backup goes to.");
  // The browser puts the focus on its own first row.
  screens.focus_pending = false;
  // 0 means the user is still browsing and 2 that the chooser was left; any other answer is a
  // choice.
  const int answer = screens.browser->draw(back);
  if (answer == 0) return true;
  // Remembered after leaving as well as after choosing, so the next chooser opens where this one
  // ended.
  screens.last_folder = screens.browser->current;
  // Copied out before the reset below destroys the browser that holds it.
  const fs::path chosen = screens.browser->chosen;
  screens.browser.reset();
  if (answer == 2) {
    // The backup chooser was opened from the backup page and returns to it. Import and export have
    // no page behind them, so leaving those closes the screens.
    if (stage == Stage::backup_browse) {
      set_stage(Stage::backup_page);
      return true;
    }
    close_saves_screens();
    return false;
  }
  if (stage == Stage::import_browse) {
    run_import_scan(chosen);
  } else if (stage == Stage::backup_browse) {
    start_backup(chosen);
  } else {
    run_export(chosen);
  }
  return true;
}

void draw_import_choice(bool back) {
  SavesScreens& screens = saves_screens();
  if (back) {
    // Back goes one step, to the chooser, which reopens at the last folder.
    open_browser(Stage::import_browse);
    return;
  }
  // Counts only rows without a verdict. Of three candidates, one refused and one of the others
  // already installed, importable is 2 and replacing is 1.
  std::size_t importable = 0, replacing = 0;
  for (const SaveCandidateRow& candidate : screens.candidates) {
    if (!candidate.verdict.empty()) continue;
    ++importable;
    if (candidate.current.exists) ++replacing;
  }
  section_header("Import saves");
  note("From " + path_to_utf8(screens.import_source));
  if (screens.candidates.empty()) {
    indented_text("No saves of " + full_title() +
                      " were found in this folder. Choose a save folder such as a save folder, or the PSP/SAVEDATA "
                      "folder that holds it.",
                  colour::danger);
  }
  if (screens.other_game_count > 0) note(other_games_note(screens.other_game_count));
  for (std::size_t i = 0; i < screens.candidates.size(); ++i) {
    const SaveCandidateRow& candidate = screens.candidates[i];
    // The same row labels come back for each candidate, so the index keeps their ImGui IDs apart.
    ImGui::PushID(static_cast<int>(i));
    const std::string header = save_folder_label(candidate.name) + " (" + candidate.name + ")";
    section_header(header.c_str());
    info("Save to import", summary_text(candidate.found));
    if (!candidate.verdict.empty()) {
      indented_text("Cannot be imported: " + candidate.verdict, colour::danger);
    } else {
      info("Current save", summary_text(candidate.current));
    }
    ImGui::PopID();
  }
  gap(whole(0.6f * font()));
  // Drawn only if something can be imported; otherwise "Choose another folder" is the first
  // button.
  if (importable > 0 &&
      row(import_row_label(importable, replacing).c_str(), import_row_description(importable, replacing, title_word()),
          replacing > 0 ? colour::accent_light : colour::text)) {
    // The return after this matters: run_import() has asked for focus on the result page, and a
    // further row drawn here would use that request up.
    run_import();
    return;
  }
  if (row("Choose another folder", "Back to the folders.")) {
    open_browser(Stage::import_browse);
    return;
  }
  if (row("Cancel", "Import nothing.")) close_saves_screens();
}

void draw_import_result(bool back) {
  SavesScreens& screens = saves_screens();
  if (back) {
    close_saves_screens();
    return;
  }
  section_header("Import saves");
  // Gathered over all rows, because the notes and buttons below speak for the whole run: a single
  // success is enough to offer the restart.
  bool any_ok = false, any_replaced = false;
  for (std::size_t i = 0; i < screens.import_rows.size(); ++i) {
    const SaveImportRow& outcome = screens.import_rows[i];
    any_ok = any_ok || outcome.ok;
    any_replaced = any_replaced || !outcome.replaced_in.empty();
    ImGui::PushID(static_cast<int>(i));
    const std::string label = save_folder_label(outcome.name);
    info(label.c_str(), !outcome.ok                   ? "Not imported: " + outcome.error
                        : outcome.replaced_in.empty() ? std::string("Imported")
                                                      : std::string("Imported; the old save was kept"));
    // A success can carry a message too, which is shown under its row.
    if (outcome.ok && !outcome.error.empty()) note(outcome.error);
    ImGui::PopID();
  }
  if (any_replaced) note("The replaced saves are in " + path_to_utf8(screens.import_backup_folder) + ".");
  if (any_ok) {
    indented_text(
        "The game reads its saves at the title screen. Restart now to load the imported save; progress since your "
        "last save is lost. If you keep playing instead, do not save before you restart: saving would replace the "
        "imported save with the game you are playing.",
        colour::text);
  }
  gap(whole(0.6f * font()));
  if (any_ok && row("Restart now", "Closes the game and starts it again at the title screen.", colour::accent_light)) {
    // Only sets a flag, which close_saves_screens() leaves alone. The restart itself is up to
    // whoever calls take_save_restart_request().
    screens.restart_requested = true;
    close_saves_screens();
    return;
  }
  if (row(any_ok ? "Later" : "Done", "Back to the menu.")) close_saves_screens();
}

void draw_export_result(bool back) {
  SavesScreens& screens = saves_screens();
  if (back) {
    close_saves_screens();
    return;
  }
  section_header("Export saves");
  if (screens.export_ok) {
    std::string labels;
    for (const std::string& name : screens.exported) {
      if (!labels.empty()) labels += ", ";
      labels += save_folder_label(name);
    }
    info("Exported", labels);
    info("To", path_to_utf8(screens.export_folder));
    note(
        "The folder is laid out like a memory stick: copy its PSP folder to the root of a PSP's memory stick, or "
        "import it from this menu on another machine.");
  } else {
    info("Not exported", screens.export_error);
    // Empty outside Flatpak, where no hint is added.
    const std::string flatpak = flatpak_note();
    if (!flatpak.empty()) note(flatpak);
  }
  gap(whole(0.6f * font()));
  if (row("Done", "Back to the menu.")) close_saves_screens();
}

void draw_backup_page(bool back) {
  if (back) {
    close_saves_screens();
    return;
  }
  // Listed again on every draw, so the text and the locked rows follow what is on the disk now.
  const std::vector<std::string> saves = list_game_saves(memory_stick_root());
  section_header("Back up saves");
  if (saves.empty()) {
    indented_text("There is no save to back up yet.", colour::danger);
  } else {
    indented_text("Copies " + joined_labels(saves) + " to a folder. To restore a backup, import it.", colour::text_dim);
  }
  const bool stamped = setting_bool("saves.backup_timestamp");
  // toggle_row() does not go through row(), so the page's first control has to fetch the pending
  // focus here.
  take_pending_focus();
  if (toggle_row("Add a timestamp to the backup name", stamped,
                 RowOptions{false, "",
                            "On: every backup is a new folder named by its date and time, such as "
                            "2026-09-19_19-05-12, holding the save folders. Off: the save folders go straight into "
                            "the folder you choose, and an earlier backup there is replaced after asking."})) {
    // Writes the opposite of the value read above and saves it at once. start_backup() reads the
    // setting again when a backup row is chosen.
    set_setting_bool("saves.backup_timestamp", !stamped);
    save_menu_settings();
  }
  const fs::path backups = backups_folder();
  const std::string shown = path_to_utf8(backups);
  if (row("Back up to the backups folder", "Into " + shown + ".", colour::text, saves.empty())) {
    // A folder that cannot be made shows in the backup's result.
    (void)make_folders(backups);
    // This may open the confirm page or go straight to the result. Either way the stage has
    // changed, so no more rows are drawn in this frame.
    start_backup(backups);
    return;
  }
  if (row("Back up to another folder\xE2\x80\xA6", "Choose where the backup goes.", colour::text, saves.empty())) {
    open_browser(Stage::backup_browse);
    return;
  }
  if (row("Open the backups folder", "Show " + shown + ".")) open_folder(backups);
  if (row("Cancel", "Back to the menu.")) close_saves_screens();
}

void draw_replace_confirm(bool back) {
  SavesScreens& screens = saves_screens();
  if (back) {
    // Back returns to the backup page, with nothing copied, rather than closing the screens.
    set_stage(Stage::backup_page);
    return;
  }
  section_header("Replace the earlier backup?");
  indented_text(path_to_utf8(screens.backup_destination) + " already holds a backup of " +
                    joined_labels(screens.backup_existing) +
                    ". Backing up again replaces it with your saves as they are now.",
                colour::text);
  // Drawn first so that it takes the focus: pressing confirm without looking keeps the earlier
  // backup.
  if (row("Cancel", "Keep the earlier backup.")) {
    set_stage(Stage::backup_page);
    return;
  }
  // Uses the backup_destination named in the question above, which has not changed since
  // start_backup() set it.
  if (row("Replace the backup", "The earlier backup there is replaced.", colour::danger)) run_backup(true);
}

void draw_backup_result(bool back) {
  SavesScreens& screens = saves_screens();
  if (back) {
    close_saves_screens();
    return;
  }
  section_header("Back up saves");
  if (screens.backup_ok) {
    info("Backed up", joined_labels(screens.backed_up));
    info("To", path_to_utf8(screens.backup_folder));
    if (!screens.backup_error.empty()) note(screens.backup_error);
  } else {
    info("Not backed up", screens.backup_error);
    const std::string flatpak = flatpak_note();
    if (!flatpak.empty()) note(flatpak);
  }
  gap(whole(0.6f * font()));
  if (row("Open the folder", "Show the backup in the file manager.")) {
    // After a failure this opens the folder that was asked for, not the one from the result.
    open_folder(screens.backup_ok ? screens.backup_folder : screens.backup_destination);
  }
  if (row("Done", "Back to the menu.")) close_saves_screens();
}

}  // namespace

// These are defined here and not in the header, because FileBrowser is only declared there and a
// unique_ptr needs the complete type to destroy what it holds.
SavesScreens::SavesScreens() = default;
SavesScreens::~SavesScreens() = default;
SavesScreens::SavesScreens(SavesScreens&&) noexcept = default;
SavesScreens& SavesScreens::operator=(SavesScreens&&) noexcept = default;

SavesScreens& saves_screens() {
  static SavesScreens screens;
  return screens;
}

fs::path saves_folder() { return memory_stick_root() / "PSP" / "SAVEDATA"; }

fs::path backups_folder() {
  // A missing callback, an empty path and a std::exception all end in the same fallback. With the
  // memory stick at /data/stick, that is /data/save-backups.
  try {
    const UiServices& services = ui_services();
    if (services.data_directory) {
      const fs::path data = services.data_directory();
      if (!data.empty()) return data / "save-backups";
    }
  } catch (const std::exception&) {
    // No data folder: beside the memory stick instead.
  }
  return memory_stick_root().parent_path() / "save-backups";
}

// ---- Section and entry points ----

void draw_saves_section() {
  SavesScreens& screens = saves_screens();
  // With an empty root, saves_folder() would be the relative path PSP/SAVEDATA, so the rows that
  // work on the saves are locked.
  const bool known = !memory_stick_root().empty();
  // Set when the screens close, so the focus comes back to this section's first row and not to the
  // top of the System page.
  if (screens.refocus_section) {
    screens.refocus_section = false;
    focus_next_row();
  }
  // Calls action_row() directly and not row(). A row chosen here sets focus_pending while the rest
  // of the section is still to be drawn, and those rows must leave it for the screen being opened.
  const auto entry = [&](const char* label, std::string description, bool locked) {
    return action_row(label, RowOptions{locked, "", std::move(description)});
  };
  if (entry("Import save\xE2\x80\xA6",
            "Copy a save from a PSP memory stick, an emulator or another installation: choose its folder or the "
            "PSP/SAVEDATA folder that holds it. A save it replaces is kept, not deleted.",
            !known)) {
    open_browser(Stage::import_browse);
  }
  if (entry("Export save\xE2\x80\xA6",
            "Copy your saves to a folder you choose, to take them to a PSP or another machine.", !known)) {
    open_browser(Stage::export_browse);
  }
  if (entry("Back up saves\xE2\x80\xA6", "Copy all of this game's saves to the backups folder or a folder you choose.",
            !known)) {
    set_stage(Stage::backup_page);
  }
  if (entry("Open the saves folder", "Show the folder the game saves to (PSP/SAVEDATA) in the file manager.", !known)) {
    open_folder(saves_folder());
  }
  const fs::path backups = backups_folder();
  if (entry("Open the backups folder", "Show " + path_to_utf8(backups) + ".", false)) open_folder(backups);
}

// The stage is read once, so a page that changes it still finishes its own frame and the new one
// is drawn next time. A result page that closes itself therefore still returns true.
bool draw_saves_screen(bool back) {
  SavesScreens& screens = saves_screens();
  switch (screens.stage) {
    case Stage::closed:
      return false;
    case Stage::import_browse:
    case Stage::export_browse:
    case Stage::backup_browse:
      return draw_chooser(back);
    case Stage::import_choice:
      draw_import_choice(back);
      break;
    case Stage::import_result:
      draw_import_result(back);
      break;
    case Stage::export_result:
      draw_export_result(back);
      break;
    case Stage::backup_page:
      draw_backup_page(back);
      break;
    case Stage::replace_confirm:
      draw_replace_confirm(back);
      break;
    case Stage::backup_result:
      draw_backup_result(back);
      break;
  }
  return true;
}

bool saves_screens_active() { return saves_screens().stage != Stage::closed; }

// Reads and clears in one step, so one press gives one restart.
bool take_save_restart_request() { return std::exchange(saves_screens().restart_requested, false); }

// Expects one of the three browse stages; any other would get the backup wording and then be set
// as the stage.
void open_browser(Stage stage) {
  SavesScreens& screens = saves_screens();
  FileBrowser::Filter filter;
  filter.extensions.clear();
  filter.kind = "folders";
  filter.plural = "folders";
  filter.empty_text = "No folders here.";
  filter.choose_label = stage == Stage::import_browse   ? "Import from this folder"
                        : stage == Stage::export_browse ? "Export to this folder"
                                                        : "Back up to this folder";
  // Only the import chooser gets this test, as a save folder can itself be the thing chosen there.
  // Export and backup just need a place to write to.
  if (stage == Stage::import_browse) filter.folder_pick = [](const fs::path& folder) { return has_param_sfo(folder); };
  // Starts in the home folder until a chooser has been used. The browser is made before the stage
  // is set, because draw_chooser() uses it without a null check.
  screens.browser = std::make_unique<FileBrowser>(screens.last_folder.empty() ? home_folder() : screens.last_folder,
                                                  std::move(filter));
  set_stage(stage);
}

// Leaves last_folder, the results and a restart request in place. The candidates are destroyed, so
// a caller must not use a reference to one after this.
void close_saves_screens() {
  SavesScreens& screens = saves_screens();
  screens.stage = Stage::closed;
  screens.browser.reset();
  screens.candidates.clear();
  screens.refocus_section = true;
}

// ---- Shared texts ----

std::string joined_labels(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // For three names, i = 1 adds ", " and i = 2, the last, adds " and ". A single name gets no
    // separator and an empty list gives an empty text.
    if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
    text += save_folder_label(names[i]);
  }
  return text;
}

std::string summary_text(const FolderSummary& summary) {
  if (!summary.exists) return "None";
  return "Saved " + display_time(summary.newest) + ", " + format_size(summary.total_bytes);
}

std::string other_games_note(std::uint64_t count) {
  const bool one = count == 1;
  return std::to_string(count) + (one ? " save belongs" : " saves belong") + " to other games and " +
         (one ? "is" : "are") + " left out.";
}

std::string import_row_label(std::size_t importable, std::size_t replacing) {
  // One replacement is enough for this label, however many saves are imported.
  if (replacing > 0) return "Replace and import";
  return importable == 1 ? "Import this save" : "Import these saves";
}

// The two sentences count separately. With importable 2 and replacing 1, the first says "the
// saves" and the second "The save it replaces is not deleted: it moves".
std::string import_row_description(std::size_t importable, std::size_t replacing, const std::string& title_word) {
  std::string text = std::string("Copies the save") + (importable > 1 ? "s" : "") + " into " + title_word + ".";
  if (replacing > 0) {
    const bool one = replacing == 1;
    text += std::string(" The save") + (one ? " it replaces is" : "s they replace are") +
            " not deleted: " + (one ? "it moves" : "they move") + " to the saves folder's .backup folder.";
  }
  return text;
}

std::string flatpak_note() {
  // Flatpak sets this variable inside its sandbox. Only its presence counts, not its value.
  if (std::getenv("FLATPAK_ID") == nullptr) return {};
  return "The Flatpak can read your folders but write only to its own data folder and to Downloads. Pick Downloads "
         "or the backups folder; Open the backups folder shows where that is.";
}

void set_saves_wall_clock(SavesWallClock clock) { wall_clock() = clock; }

void install_saves_screens() {
  MenuScreens& screens = menu_screens();
  screens.draw_saves_screen = &draw_saves_screen;
  screens.saves_screen_open = &saves_screens_active;
  screens.take_save_restart_request = &take_save_restart_request;
  // The section's slot passes a MenuState that draw_saves_section() does not take, so a small
  // lambda drops it; the other three match their slots directly.
  screens.draw_saves_section = [](MenuState&) { draw_saves_section(); };
}

void reset_saves_screens() {
  SavesScreens& screens = saves_screens();
  screens.browser.reset();
  // Assigns over the one shared record, so references to it stay valid. This also forgets the last
  // folder and a restart request not yet taken.
  screens = SavesScreens{};
  // The clock is kept outside that record and needs its own reset, or one test's fixed time would
  // carry over into the next.
  wall_clock() = nullptr;
}

}  // namespace velmora::ui
