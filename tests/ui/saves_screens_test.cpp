// The Saves section of the System page and its screens, headless, on a
// memory stick and data folder of the test's own: the import list and run,
// the export, the back-ups with and without time stamps, the choosers' back
// input and the shared texts. Saves are written by the save tests' python3
// tree tool; du and stat give a second opinion on the folder summaries.

#include "ui/saves_screens.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/paths.h"
#include "capped_wait.h"
#include "core/game_profile.h"
#include "menu_fixture.h"
#include "sync_fault.h"
#include "system/save_registry.h"
#include "system/save_test_support.h"
#include "ui/file_browser.h"
#include "ui/layer.h"

namespace velmora::ui::testing {
namespace {

namespace fs = std::filesystem;
using velmora::testing_support::run_python;

const std::string kTool = std::string(FARROW_TEST_SOURCE_DIR) + "/tests/system/save_tree.py";
// The UTF-8 bytes of the single character U+2026. Three full stops would be a different text, so
// row labels are built with this constant.
const std::string kEllipsis = "\xE2\x80\xA6";

// 2026-03-07 09:05:33 UTC.
WallClockTime fixed_now() { return std::chrono::system_clock::from_time_t(1772874333); }
// fixed_now() written as a folder name: 1772874333 seconds is 09:05:33 UTC on 7 March 2026. The
// two must change together, since the back-up, export and import tests build expected paths from
// this text.
const std::string kStamp = "2026-03-07_09-05-33";

// Three folders of the game's own saves, so that joins of three show.
constexpr SaveFolderSpec kFolders[] = {
    {.folder = "TQWZ73461", .label = "Game data", .game_saves = 1},
    {.folder = "TQWZ73461INS", .label = "Install data", .game_saves = 1},
    {.folder = "TQWZ73461EXT", .label = "Extra data", .game_saves = 1},
};

// Returns standard output alone, with trailing newlines removed so that one command's result can
// be pasted into the next command or into an expected text. The exit status is not looked at.
std::string shell(const std::string& command) {
  std::string output = testing_support::run_shell_output(command).out;
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

// A file that cannot be opened reads as an empty string instead of failing, which lets a caller
// poll for a file that does not exist yet.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The length is compared first because the subtraction is unsigned: with a tail longer than the
// text it would wrap round, and compare() would throw for a position past the end.
bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Fixture that swaps in a three-folder profile, a memory stick under the test's data folder and a
// stopped clock, then drives the menu by drawing frames and clicking on painted text. Tests read
// results from three places: the painted text, the state in saves_screens() and the files on disk.
class SavesScreensTest : public MenuTest {
 protected:
  void SetUp() override {
    MenuTest::SetUp();
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // Starts from the real profile and changes only the save folders. The copy is a member because
    // its address is registered below and has to stay valid for the whole test.
    profile_ = game_profile();
    profile_.save_folders = kFolders;
    set_game_profile_for_testing(&profile_);
    set_memory_stick_root(root());
    // With the clock stopped, time-stamped folder names are known in advance, and two back-ups in
    // one test fall in the same second.
    set_saves_wall_clock(&fixed_now);
    state_.section = kSectionSystem;
    state_.paused = true;
    // The menu is up: Esc is its back input.
    layer().set_menu_mode(true);
  }

  void TearDown() override {
    // The registered pointer leads into this fixture, so it is cleared before the fixture and its
    // profile_ are destroyed.
    set_game_profile_for_testing(nullptr);
    set_memory_stick_root({});
    ::unsetenv("TZ");
    ::tzset();
    MenuTest::TearDown();
  }

  fs::path root() const { return data_ / "game" / "ms0"; }
  fs::path saves() const { return root() / "PSP" / "SAVEDATA"; }
  // Lies outside root(), so saves made here are not among the current saves until an import copies
  // them.
  fs::path source() const { return data_ / "source"; }

  // A save folder; directory: its SAVEDATA_DIRECTORY (default the folder name).
  void make_save(const fs::path& folder, const std::string& tag, long mtime = 1700000000,
                 const std::string& directory = {}) {
    // The folder's own name and the directory name stored in the save can differ. Passing
    // --directory makes such a save, for example a folder called "first" that holds TQWZ73461.
    std::vector<std::string> arguments{kTool, "save", folder.string(), "--tag", tag, "--mtime", std::to_string(mtime)};
    if (!directory.empty()) {
      arguments.push_back("--directory");
      arguments.push_back(directory);
    }
    // A fatal assertion in a helper returns from the helper only. The calling test carries on,
    // though it is already marked as failed.
    ASSERT_TRUE(run_python(arguments)) << folder;
  }

  // The summary text of a flat save folder as du and stat see it.
  std::string oracle_summary(const fs::path& folder) const {
    const std::string quoted = "'" + folder.string() + "'";
    // With -b du counts the files' lengths and not the disk blocks they take up, and -c adds a
    // grand total as the last line. That line's first tab-separated field is the number wanted.
    const std::string bytes = shell("du -cb " + quoted + "/* | tail -n 1 | cut -f 1");
    // The numeric sort puts the latest modification time last, so the save's date is that of its
    // newest file, not of the folder itself.
    const std::string newest = shell("stat -c %Y " + quoted + "/* | sort -n | tail -n 1");
    const std::string when = shell("TZ=UTC date -d @" + newest + " '+%Y-%m-%d %H:%M'");
    return "Saved " + when + ", " + format_size(std::stoull(bytes));
  }

  void draw() { menu_frame(state_); }
  // The draw callback lets the click helper produce the frames it needs. What is painted
  // afterwards comes from those frames, so some tests call draw() again before they look for the
  // page that follows.
  void click_row(const std::string& text) {
    click_in_page(text, [this] { draw(); });
  }

  // The value painted under the info row labelled label.
  std::string value_of(const std::string& label) const {
    const Painted* row = find(label);
    if (row == nullptr) return "<no row " + label + ">";
    const Painted* best = nullptr;
    for (const Painted& entry : painted()) {
      // For a label at y 100 with texts in its column at y 150 and 120, 150 is taken first and
      // then gives way to 120. Text in another column is passed over, even if it is nearer.
      if (entry.position.y > row->position.y && entry.position.x == row->position.x &&
          (best == nullptr || entry.position.y < best->position.y)) {
        best = &entry;
      }
    }
    return best != nullptr ? best->text : "<no value>";
  }

  // Opens the chooser from the System page in the folder, and chooses it.
  void choose_through(const std::string& entry, const fs::path& folder, const std::string& choose_label) {
    // The chooser opens in the last folder used, so setting it here saves clicking through the
    // directory tree. It has to be set before the entry row is clicked.
    saves_screens().last_folder = folder;
    draw();
    click_row(entry);
    ASSERT_TRUE(shows(choose_label));
    click_row(choose_label);
  }

  // Moves the focus down until the focused row's description begins with prefix.
  std::string description_from(const std::string& prefix) {
    for (int i = 0; i < 30; ++i) {
      if (layer().description.rfind(prefix, 0) == 0) return layer().description;
      tap(ImGuiKey_DownArrow, [this] { draw(); });
    }
    return "<no row described " + prefix + ">";
  }

  // For texts whose tail is long or varies; the match must start at the first character.
  bool shows_prefix(const std::string& prefix) const {
    for (const Painted& entry : painted()) {
      if (entry.text.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

  GameProfile profile_{};
  MenuState state_;
};

// A plain TEST without the fixture: no profile is swapped in, so the labels come from the profile
// in force by default.
TEST(SavesTexts, JoinsPluralsSummariesAndTheFlatpakNote) {
  EXPECT_EQ(joined_labels({}), "");
  EXPECT_EQ(joined_labels({"TQWZ73461"}), "Game data");
  EXPECT_EQ(joined_labels({"TQWZ73461", "TQWZ73461INS"}), "Game data and Install data");
  // ULJS00001 has no label in the profile, so its folder name stands in for one and keeps its
  // place in the order given.
  EXPECT_EQ(joined_labels({"TQWZ73461", "ULJS00001", "TQWZ73461INS"}), "Game data, ULJS00001 and Install data");

  EXPECT_EQ(other_games_note(1), "1 save belongs to other games and is left out.");
  EXPECT_EQ(other_games_note(3), "3 saves belong to other games and are left out.");

  // importable counts the saves that will be copied, and replacing counts those among them that
  // push out a current save.
  struct Case {
    std::size_t importable, replacing;
    const char* label;
    const char* description;
  };
  const Case cases[] = {
      {1, 0, "Import this save", "Copies the save into Farrow."},
      {3, 0, "Import these saves", "Copies the saves into Farrow."},
      {1, 1, "Replace and import",
       "Copies the save into Farrow. The save it replaces is not deleted: it moves to the saves folder's .backup "
       "folder."},
      {3, 2, "Replace and import",
       "Copies the saves into Farrow. The saves they replace are not deleted: they move to the saves folder's "
       ".backup folder."},
  };
  // The row label turns to "Replace and import" as soon as something is replaced, even for one
  // save; otherwise it follows the singular or plural of the saves to import.
  for (const Case& c : cases) {
    EXPECT_EQ(import_row_label(c.importable, c.replacing), c.label);
    EXPECT_EQ(import_row_description(c.importable, c.replacing, "Farrow"), c.description);
  }

  // A folder that does not exist gives a summary that reads "None", which is also how the import
  // page shows a missing current save.
  EXPECT_EQ(summary_text(folder_summary("/nonexistent/farrow/saves")), "None");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  FolderSummary summary;
  summary.exists = true;
  // 2400 bytes is about 2.3 KB counted in 1024s and 2.4 KB counted in 1000s, so the whole number
  // shown is 2 either way. The 33 seconds of the time are dropped too.
  summary.total_bytes = 2400;
  summary.newest = std::chrono::system_clock::from_time_t(1772874333);
  EXPECT_EQ(summary_text(summary), "Saved 2026-03-07 09:05, 2 KB");

  ::unsetenv("FLATPAK_ID");
  EXPECT_EQ(flatpak_note(), "");
  ::setenv("FLATPAK_ID", "", 1);
  EXPECT_EQ(flatpak_note().rfind("The Flatpak can read your folders", 0), 0u);
}

// The way a foreign save is reached decides what is shown. Chosen directly, it is listed with the
// reason it cannot be imported; found while searching a folder, it is only counted in a note.
TEST_F(SavesScreensTest, AnotherGamesSaveIsListedWhenChosenAndLeftOutWhenFoundInside) {
  const fs::path foreign = source() / "PSP" / "SAVEDATA" / "ULJS00001";
  make_save(foreign, "foreign");
  choose_through("Import save" + kEllipsis, foreign, "Import from this folder");
  EXPECT_EQ(saves_screens().stage, Stage::import_choice);
  EXPECT_TRUE(shows("Cannot be imported: This save belongs to another game (ULJS00001)."));
  EXPECT_TRUE(shows("ULJS00001 (ULJS00001)"));
  for (const char* label : {"Import this save", "Import these saves", "Replace and import"}) {
    EXPECT_FALSE(shows(label)) << label;
  }

  // The same save inside a chosen PSP/SAVEDATA folder: left out and counted.
  click_row("Choose another folder");
  ASSERT_EQ(saves_screens().stage, Stage::import_browse);
  // Moves the browser straight to the folder. The draw() after it is needed so that the next click
  // meets a frame painted for the new place.
  saves_screens().browser->open(source() / "PSP" / "SAVEDATA");
  draw();
  ::testing::internal::CaptureStdout();
  click_row("Import from this folder");
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The console count covers this game's saves only, so the foreign folder gives 0 here while the
  // page still mentions it.
  EXPECT_EQ(out, "[saves] 0 save folder(s) found in " + (source() / "PSP" / "SAVEDATA").string() + "\n");
  EXPECT_TRUE(shows("1 save belongs to other games and is left out."));
  EXPECT_TRUE(shows_prefix("No saves of Moskel World Farrow were found in this folder."));
  EXPECT_FALSE(shows("ULJS00001 (ULJS00001)"));
  EXPECT_TRUE(shows("Choose another folder"));
  EXPECT_TRUE(shows("Cancel"));
  for (const char* label : {"Import this save", "Import these saves", "Replace and import", "Save to import"}) {
    EXPECT_FALSE(shows(label)) << label;
  }
  click_row("Cancel");
  EXPECT_FALSE(saves_screens_active());
  // The click closed the screens; a further frame paints the System page, recognised by its
  // "About" row.
  draw();
  EXPECT_TRUE(shows("About"));
}

TEST_F(SavesScreensTest, OneSaveReplacingTheCurrentOneIsImportedAndOffersTheRestart) {
  make_save(saves() / "TQWZ73461", "current", 1700000000);
  // The two saves get different times, 2023-11-14 for the current one and 2026-03-06 for the
  // imported one, so that swapped summaries would be noticed.
  make_save(source() / "TQWZ73461", "imported", 1772800000);
  choose_through("Import save" + kEllipsis, source() / "TQWZ73461", "Import from this folder");
  ASSERT_EQ(saves_screens().stage, Stage::import_choice);
  EXPECT_TRUE(shows("From " + (source() / "TQWZ73461").string()));
  EXPECT_TRUE(shows("Game data (TQWZ73461)"));
  EXPECT_EQ(value_of("Save to import"), oracle_summary(source() / "TQWZ73461"));
  EXPECT_EQ(value_of("Current save"), oracle_summary(saves() / "TQWZ73461"));
  const Painted* import_row = find("Replace and import");
  ASSERT_NE(import_row, nullptr);
  // An import that replaces something is painted in a colour of its own; the test with nothing to
  // replace expects colour::text on the same row.
  EXPECT_EQ(import_row->colour, IM_COL32(251, 230, 166, 255));
  EXPECT_TRUE(ends_with(description_from("Copies the save"),
                        " The save it replaces is not deleted: it moves to the saves folder's .backup folder."));

  ::testing::internal::CaptureStdout();
  click_row("Replace and import");
  const std::string out = ::testing::internal::GetCapturedStdout();
  // A replaced save moves into .backup under the time of the import and keeps its folder name, so
  // several saves replaced together can share one stamped folder.
  const fs::path kept = saves() / ".backup" / kStamp / "TQWZ73461";
  EXPECT_EQ(out, "[saves] import TQWZ73461 from " + (source() / "TQWZ73461").string() +
                     ": done; the replaced save is in " + kept.string() + "\n");
  EXPECT_EQ(read_file(saves() / "TQWZ73461" / "DATA.BIN"), read_file(source() / "TQWZ73461" / "DATA.BIN"));
  // The old content is recognised by the tag it was made with, which shows that the folder in
  // .backup is the replaced save and not a copy of the new one.
  EXPECT_NE(read_file(kept / "DATA.BIN").find("data of current"), std::string::npos);
  EXPECT_EQ(value_of("Game data"), "Imported; the old save was kept");
  EXPECT_TRUE(shows("The replaced saves are in " + (saves() / ".backup" / kStamp).string() + "."));
  EXPECT_TRUE(shows_prefix("The game reads its saves at the title screen."));
  EXPECT_TRUE(shows("Later"));

  click_row("Restart now");
  EXPECT_FALSE(saves_screens_active());
  // The restart is asked for, not carried out: the menu closes, the state is marked as quitting,
  // and the service holds the request that tells this apart from a plain quit.
  EXPECT_TRUE(state_.close);
  EXPECT_TRUE(state_.quitting);
  EXPECT_TRUE(menu_services().restart_for_save_requested());
}

TEST_F(SavesScreensTest, ThreeSavesReplacingNoneAndAnImportInWhichEverySaveFailed) {
  // The three saves lie at the three places a search covers: directly in the chosen folder, under
  // SAVEDATA and under PSP/SAVEDATA. Their folder names say nothing, so each must be recognised by
  // its stored directory name.
  make_save(source() / "first", "one", 1700000000, "TQWZ73461");
  make_save(source() / "SAVEDATA" / "second", "two", 1700000000, "TQWZ73461INS");
  make_save(source() / "PSP" / "SAVEDATA" / "third", "three", 1700000000, "TQWZ73461EXT");
  ::testing::internal::CaptureStdout();
  choose_through("Import save" + kEllipsis, source(), "Import from this folder");
  const std::string scan = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(scan, "[saves] 3 save folder(s) found in " + source().string() +
                      "\n[saves]   TQWZ73461: ok\n[saves]   TQWZ73461INS: ok\n[saves]   TQWZ73461EXT: ok\n");
  EXPECT_TRUE(shows("Import these saves"));
  EXPECT_EQ(find("Import these saves")->colour, colour::text);
  EXPECT_EQ(value_of("Current save"), "None");
  EXPECT_EQ(description_from("Copies the save"), "Copies the saves into Farrow.");

  // The saves vanish before the import runs: every one fails.
  fs::remove_all(source());
  ::testing::internal::CaptureStdout();
  click_row("Import these saves");
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Only the start is compared because the rest is the reason for the failure. The path shows that
  // the source keeps its odd folder name while the save goes by its stored one.
  EXPECT_EQ(out.rfind("[saves] import TQWZ73461 from " + (source() / "first").string() + ": cannot ", 0), 0u) << out;
  EXPECT_EQ(saves_screens().stage, Stage::import_result);
  ASSERT_EQ(saves_screens().import_rows.size(), 3u);
  EXPECT_EQ(value_of("Install data").rfind("Not imported: cannot ", 0), 0u) << value_of("Install data");
  // Nothing was imported, so there is nothing for the game to reload: the title screen hint and
  // the restart choice give way to a plain "Done".
  EXPECT_FALSE(shows_prefix("The game reads its saves"));
  EXPECT_FALSE(shows("Restart now"));
  EXPECT_FALSE(shows("Later"));
  EXPECT_TRUE(shows("Done"));
  EXPECT_FALSE(fs::exists(saves() / "TQWZ73461"));
  click_row("Done");
  EXPECT_FALSE(saves_screens_active());
}

TEST_F(SavesScreensTest, BackUpsAskBeforeReplacingOnlyWithoutTimeStamps) {
  make_save(saves() / "TQWZ73461", "game");
  make_save(saves() / "TQWZ73461INS", "install");
  make_save(saves() / "TQWZ73461EXT", "extra");
  const fs::path backups = data_ / "save-backups";
  set_setting_bool("saves.backup_timestamp", false);
  // One earlier back-up, and only as an empty folder: its existence is enough to bring up the
  // question, which must then name Install data alone and not the other two.
  fs::create_directories(backups / "TQWZ73461INS");

  draw();
  click_row("Back up saves" + kEllipsis);
  ASSERT_EQ(saves_screens().stage, Stage::backup_page);
  EXPECT_TRUE(shows("Copies Game data, Install data and Extra data to a folder. To restore a backup, import it."));
  EXPECT_EQ(switch_word("Add a timestamp to the backup name")->text, "Off");
  click_row("Back up to the backups folder");
  ASSERT_EQ(saves_screens().stage, Stage::replace_confirm);
  EXPECT_TRUE(shows("Replace the earlier backup?"));
  EXPECT_TRUE(shows(backups.string() + " already holds a backup of Install data. Backing up again replaces it with "
                                       "your saves as they are now."));
  // Cancel steps back to the back-up page and keeps the screens open, so the same row can be
  // clicked again.
  click_row("Cancel");
  EXPECT_EQ(saves_screens().stage, Stage::backup_page);
  click_row("Back up to the backups folder");
  ::testing::internal::CaptureStdout();
  click_row("Replace the backup");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[saves] back up to " + backups.string() + ": done\n");
  EXPECT_EQ(value_of("Backed up"), "Game data, Install data and Extra data");
  EXPECT_EQ(value_of("To"), backups.string());
  // The folder was empty before, so a PARAM.SFO in it proves that the back-up took its place.
  EXPECT_TRUE(fs::exists(backups / "TQWZ73461INS" / "PARAM.SFO"));
  click_row("Done");

  // With time stamps each back-up is a new folder, numbered when taken.
  draw();
  click_row("Back up saves" + kEllipsis);
  draw();
  const Painted* word = switch_word("Add a timestamp to the backup name");
  ASSERT_NE(word, nullptr);
  // Aims at the switch word itself, 2 pixels in from its left edge and halfway down its height, so
  // that the click lands inside the text.
  click_at(ImVec2(word->position.x + 2.0f, word->position.y + word->size * 0.5f), [this] { draw(); });
  draw();
  EXPECT_EQ(switch_word("Add a timestamp to the backup name")->text, "On");
  EXPECT_NE(settings_file().find("saves.backup_timestamp=1"), std::string::npos);
  // The clock does not move, so the second back-up meets a folder with its own name and takes the
  // suffix -2. Both must succeed without the replace question, which belongs to back-ups without
  // time stamps.
  for (const std::string& name : {kStamp, kStamp + "-2"}) {
    ::testing::internal::CaptureStdout();
    click_row("Back up to the backups folder");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[saves] back up to " + (backups / name).string() + ": done\n");
    EXPECT_EQ(saves_screens().stage, Stage::backup_result);
    EXPECT_EQ(value_of("To"), (backups / name).string());
    EXPECT_TRUE(fs::exists(backups / name / "TQWZ73461EXT" / "DATA.BIN"));
    click_row("Done");
    draw();
    click_row("Back up saves" + kEllipsis);
  }
}

TEST_F(SavesScreensTest, AFailedBackUpShowsTheServiceTextAndTheFlatpakNote) {
  make_save(saves() / "TQWZ73461", "game");
  const fs::path backups = data_ / "save-backups";
  // A regular file where the back-ups folder should be makes it impossible to create anything
  // below that path, whatever rights the test runs with.
  std::ofstream(backups) << "a file in the way";
  ::setenv("FLATPAK_ID", "org.example.Farrow", 1);
  draw();
  click_row("Back up saves" + kEllipsis);
  ::testing::internal::CaptureStdout();
  click_row("Back up to the backups folder");
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The same error text must turn up in three places: the screen's state, the console line and the
  // row under "Not backed up".
  const std::string error = saves_screens().backup_error;
  EXPECT_EQ(error.rfind("cannot ", 0), 0u) << error;
  EXPECT_EQ(out, "[saves] back up to " + (backups / kStamp).string() + ": " + error + "\n");
  EXPECT_EQ(value_of("Not backed up"), error);
  EXPECT_TRUE(shows_prefix("The Flatpak can read your folders"));
  // The failed back-up must leave the file that blocked it as it was.
  EXPECT_EQ(read_file(backups), "a file in the way");
}

TEST_F(SavesScreensTest, ExportJoinsWithCommasAndShowsTheNewFolder) {
  make_save(saves() / "TQWZ73461", "game");
  make_save(saves() / "TQWZ73461INS", "install");
  make_save(saves() / "TQWZ73461EXT", "extra");
  // The space in the name checks that paths pass through the screens and the console line whole.
  const fs::path target = data_ / "export target";
  fs::create_directories(target);
  ::testing::internal::CaptureStdout();
  choose_through("Export save" + kEllipsis, target, "Export to this folder");
  const std::string out = ::testing::internal::GetCapturedStdout();
  const fs::path made = target / ("Farrow saves " + kStamp);
  EXPECT_EQ(out, "[saves] export to " + target.string() + ": done, " + made.string() + "\n");
  EXPECT_EQ(value_of("Exported"), "Game data, Install data, Extra data");
  EXPECT_EQ(value_of("To"), made.string());
  EXPECT_TRUE(fs::exists(made / "PSP" / "SAVEDATA" / "TQWZ73461INS" / "PARAM.SFO"));
  // The chosen folder is remembered, not the new one made inside it, so the next chooser would not
  // open within an export.
  EXPECT_EQ(saves_screens().last_folder, target);
  click_row("Done");
  EXPECT_FALSE(saves_screens_active());
}

TEST_F(SavesScreensTest, BackAtTheTopFolderLeavesEachChooser) {
  make_save(saves() / "TQWZ73461", "game");
  const fs::path top = fs::path("/");
  struct Case {
    std::string entry;
    Stage chooser;
  };
  for (const Case& c :
       {Case{"Import save" + kEllipsis, Stage::import_browse}, Case{"Export save" + kEllipsis, Stage::export_browse}}) {
    // The root has no parent to go up to, so the back input has to leave the chooser instead. It
    // is set anew for each entry.
    saves_screens().last_folder = top;
    draw();
    click_row(c.entry);
    ASSERT_EQ(saves_screens().stage, c.chooser) << c.entry;
    // The key press is acted on while a frame is drawn, so the state is checked only after the
    // draw() that follows.
    press_esc();
    draw();
    // Closed, and the System page drawn in that same frame; the menu stays.
    EXPECT_FALSE(saves_screens_active()) << c.entry;
    EXPECT_TRUE(shows("About")) << c.entry;
    EXPECT_FALSE(state_.close) << c.entry;
  }
  // Back in a folder with a parent only goes up.
  saves_screens().last_folder = data_;
  draw();
  click_row("Back up saves" + kEllipsis);
  click_row("Back up to another folder" + kEllipsis);
  ASSERT_EQ(saves_screens().stage, Stage::backup_browse);
  EXPECT_TRUE(shows("Back up: choose the folder the backup goes to."));
  press_esc();
  draw();
  EXPECT_EQ(saves_screens().stage, Stage::backup_browse);
  // Back moved up one level, from data_ to its parent, and the chooser stayed open.
  EXPECT_EQ(saves_screens().browser->current, data_.parent_path());
  saves_screens().browser->open(top);
  press_esc();
  draw();
  // This chooser was opened from the back-up page, so leaving it returns there; the import and
  // export choosers lead straight back to the System page. It takes one more Esc to close the
  // back-up page.
  EXPECT_EQ(saves_screens().stage, Stage::backup_page);
  EXPECT_EQ(saves_screens().last_folder, top);
  draw();
  EXPECT_TRUE(shows("Add a timestamp to the backup name"));
  press_esc();
  draw();
  EXPECT_FALSE(saves_screens_active());
  EXPECT_FALSE(state_.close);
}

TEST_F(SavesScreensTest, WithoutAMemoryStickOnlyTheBackupsFolderRowIsOpen) {
  set_memory_stick_root({});
  draw();
  for (const std::string& label : {"Import save" + kEllipsis, "Export save" + kEllipsis, "Back up saves" + kEllipsis,
                                   std::string("Open the saves folder")}) {
    ASSERT_NE(find(label), nullptr) << label;
    // The rows stay visible but locked, and a click on one must open nothing.
    EXPECT_EQ(find(label)->colour, colour::locked) << label;
    click_row(label);
    EXPECT_FALSE(saves_screens_active()) << label;
  }
  // The back-ups live in the data folder and not on the memory stick, so this row does not depend
  // on the stick.
  EXPECT_EQ(find("Open the backups folder")->colour, colour::text);
}

TEST_F(SavesScreensTest, OpenTheSavesFolderHandsItsFileUrlToTheSystem) {
  const fs::path bin = data_ / "bin";
  fs::create_directories(bin);
  const fs::path record = data_ / "opened.txt";
  {
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/sh\nprintf '%s' \"$1\" > '" << record.string() << "'\n";
  }
  // The file needs the execute permission, or the search through PATH would not run it.
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  // The old value is copied before PATH is changed, to be put in front of nothing but restored
  // later. A null result has to be replaced, since a std::string must not be built from a null
  // pointer.
  const std::string path = ::getenv("PATH") != nullptr ? ::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
  draw();
  click_row("Open the saves folder");
  EXPECT_TRUE(fs::is_directory(saves()));
  // The opener may still be running when the click returns, so its record is polled: at most 400
  // waits of 50 ms, about 20 seconds. A missing or empty file both mean not yet.
  for (int i = 0; i < 400 && read_file(record).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(read_file(record), "file://" + saves().string());

  // Without an opener the failure is only a console line.
  const fs::path empty = data_ / "empty";
  // With PATH reduced to an empty folder no opener can be found. The old PATH is put back before
  // the checks, so a failed one does not leave it changed.
  fs::create_directories(empty);
  ::setenv("PATH", empty.c_str(), 1);
  ::testing::internal::CaptureStdout();
  click_row("Open the backups folder");
  const std::string out = ::testing::internal::GetCapturedStdout();
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(out.rfind("[menu] cannot open " + (data_ / "save-backups").string() + ": ", 0), 0u) << out;
  EXPECT_FALSE(saves_screens_active());
}

// The disk fails the sync that confirms a backup or an import once it is in
// place (an I/O error): the result page shows it made, and says that it could
// not be confirmed on the disk and what to do.
TEST_F(SavesScreensTest, ABackupAndAnImportTheDiskDidNotConfirmShowMadeWithWhatToDo) {
  make_save(saves() / "TQWZ73461", "game");
  const fs::path backups = data_ / "save-backups";
  set_setting_bool("saves.backup_timestamp", false);
  draw();
  click_row("Back up saves" + kEllipsis);
  ASSERT_EQ(saves_screens().stage, Stage::backup_page);
  std::string backed_up;
  {
    // The fault is tied to this block's scope, so the import further down starts with a fault of
    // its own on a different partial name.
    const testing_support::FailingSyncAfterRename failing(".TQWZ73461.partial", 1);
    ::testing::internal::CaptureStdout();
    click_row("Back up to the backups folder");
    backed_up = ::testing::internal::GetCapturedStdout();
    // Proves that the sync really failed; without this, a path that never reached the fault could
    // not be told from one that handled it.
    EXPECT_TRUE(failing.failed());
  }
  // The reason in brackets is the system's text for EIO. The same sentence is expected on the
  // console after "done; " and on the result page, so it is written once.
  const std::string words = "The backup " + (backups / "TQWZ73461").string() +
                            " is in place, but could not be confirmed on the disk (Input/output error). Check the "
                            "disk for errors; the next backup into that folder finishes it if a power cut undid part "
                            "of it.";
  EXPECT_EQ(backed_up, "[saves] back up to " + backups.string() + ": done; " + words + "\n");
  ASSERT_EQ(saves_screens().stage, Stage::backup_result);
  EXPECT_EQ(value_of("Backed up"), "Game data");
  EXPECT_TRUE(shows(words));
  click_row("Done");

  make_save(source() / "TQWZ73461", "imported", 1772800000);
  choose_through("Import save" + kEllipsis, source() / "TQWZ73461", "Import from this folder");
  ASSERT_EQ(saves_screens().stage, Stage::import_choice);
  {
    const testing_support::FailingSyncAfterRename failing(".import-TQWZ73461", 1);
    ::testing::internal::CaptureStdout();
    click_row("Replace and import");
    (void)::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(failing.failed());
  }
  // An unconfirmed sync does not count as a failed import: the row reads as it does after a clean
  // one, the warning is added beside it, and the restart is still offered because the new save is
  // in place.
  EXPECT_EQ(value_of("Game data"), "Imported; the old save was kept");
  EXPECT_TRUE(
      shows("The imported save is in place, but could not be confirmed on the disk (Input/output error). "
            "Check the disk for errors; the next load of the save finishes the import if a power cut undid "
            "part of it."));
  EXPECT_TRUE(shows("Restart now"));
  EXPECT_EQ(read_file(saves() / "TQWZ73461" / "DATA.BIN"), read_file(source() / "TQWZ73461" / "DATA.BIN"));
}

}  // namespace
}  // namespace velmora::ui::testing
