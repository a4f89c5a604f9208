// The saves screens' back end: listing, folder copies, time stamps, backup,
// export, the import check and the import. python3 builds the trees and lists
// them (sizes and modification times) as a second opinion.

#include "system/save_management.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "base/paths.h"
#include "system/save_test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing_support::read_bytes;
using testing_support::run_python;
using testing_support::ScratchDir;
using testing_support::write_text;

// The macro comes from the build and must be a string literal. Wrapping it in std::string lets the
// script path be joined at run time.
const std::string kTool = std::string(FARROW_TEST_SOURCE_DIR) + "/tests/system/save_tree.py";

using Strings = std::vector<std::string>;

// Changes the zone for the whole process, not just for one test, and tzset makes the C library
// take up the new TZ value. It stays in force until the next call.
void set_time_zone(const char* zone) {
  ::setenv("TZ", zone, 1);
  ::tzset();
}

// A wall-clock time given in local calendar time.
WallClockTime local_time(int year, int month, int day, int hour, int minute, int second) {
  std::tm fields{};
  // std::tm counts years from 1900 and months from 0, so 2026 and 3 become 126 and 2.
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  // A negative value leaves it to mktime to work out whether daylight saving applies on that date
  // in the current zone.
  fields.tm_isdst = -1;
  // mktime reads the fields in the zone now in force, so set_time_zone has to run first.
  // 2026-03-07 09:05:33 gives 1772874333 under UTC and 32400 less under Asia/Tokyo.
  return std::chrono::system_clock::from_time_t(std::mktime(&fields));
}

// Each test gets its own fixture object and so its own scratch folder. The path helpers only build
// names: neither ms0 nor the save folder exists until a test creates something there, and some
// tests rely on that to show that a refused call made nothing.
class SaveManagement : public ::testing::Test {
 protected:
  // TZ outlives a test, so one that switched to Asia/Tokyo would otherwise pass its zone on to the
  // next test in the same process.
  void SetUp() override { set_time_zone("UTC"); }

  fs::path root() const { return scratch.path / "ms0"; }
  fs::path saves() const { return root() / "PSP" / "SAVEDATA"; }
  fs::path at(const std::string& relative) const { return scratch.path / relative; }

  // save_tree.py save <folder> <options>
  void make_save(const fs::path& folder, Strings options = {}) {
    Strings arguments{kTool, "save", folder.string()};
    // The options follow the folder, so a test can add any flags the script knows without a new
    // helper.
    arguments.insert(arguments.end(), options.begin(), options.end());
    // ASSERT_TRUE needs a function returning void, and it ends only this helper, not the calling
    // test. The folder in the message tells which of several saves could not be made.
    ASSERT_TRUE(run_python(arguments)) << folder;
  }
  void make_file(const fs::path& path, const std::string& text) {
    ASSERT_TRUE(run_python({kTool, "file", path.string(), text})) << path;
  }
  // A listing serves as a fingerprint of a folder: two folders are compared by comparing their
  // text, which covers names, sizes and modification times. Hidden entries appear too, so leftover
  // work folders show up. A failed run gives a text that stands out in the mismatch.
  std::string listing(const fs::path& folder) const {
    return run_python({kTool, "list", folder.string()}).value_or("(list failed)");
  }
  // The listing without the lines of subfolders.
  std::string file_listing(const fs::path& folder) const {
    // Used for the expected side when a source has a subfolder, because the copies hold just the
    // files directly inside.
    std::string all = listing(folder);
    std::string files;
    std::size_t start = 0;
    while (start < all.size()) {
      const std::size_t end = all.find('\n', start);
      // The + 1 takes the newline along, so the kept lines join into the same form that listing()
      // returns and can be compared with ==.
      const std::string line = all.substr(start, end - start + 1);
      if (line.find("\tfolder") == std::string::npos) files += line;
      // After the last newline, or when there is none left, start reaches the end of the text and
      // the loop stops.
      start = end == std::string::npos ? all.size() : end + 1;
    }
    return files;
  }
  // symlink_status looks at the link itself, so a dangling link counts as existing. With the
  // error_code overload a failed lookup yields false instead of throwing.
  bool exists(const fs::path& path) const {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
  }

  ScratchDir scratch;
};

// ---- listing and folder operations ----

TEST_F(SaveManagement, ListsTheGameSavesInTableOrder) {
  // Nothing has been created yet, so this also covers a root folder that does not exist: the
  // answer is an empty list, not an error.
  EXPECT_EQ(list_game_saves(root()), Strings{});
  // The install data is created first, so the order expected further down cannot be the order of
  // creation.
  make_save(saves() / "TQWZ73461INS");
  EXPECT_EQ(list_game_saves(root()), Strings{"TQWZ73461INS"});
  make_save(saves() / "TQWZ73461");
  EXPECT_EQ(list_game_saves(root()), (Strings{"TQWZ73461", "TQWZ73461INS"}));
  EXPECT_TRUE(has_param_sfo(saves() / "TQWZ73461"));
  // Another game's folder is none of ours.
  make_save(saves() / "ULJS00001");
  EXPECT_EQ(list_game_saves(root()), (Strings{"TQWZ73461", "TQWZ73461INS"}));
}

// Two near misses: a PARAM.SFO that is present but is not a file, and a folder that has none at
// all. A missing folder must give false as well.
TEST_F(SaveManagement, FoldersWithoutAFileParamSfoAreNotListed) {
  make_save(saves() / "TQWZ73461", {"--sfo-folder"});
  fs::create_directories(saves() / "TQWZ73461INS");
  EXPECT_EQ(list_game_saves(root()), Strings{});
  EXPECT_FALSE(has_param_sfo(saves() / "TQWZ73461"));
  EXPECT_FALSE(has_param_sfo(saves() / "TQWZ73461INS"));
  EXPECT_FALSE(has_param_sfo(saves() / "missing"));
}

// An empty root never stands for the working folder.
TEST_F(SaveManagement, AnEmptyRootHasNoSaves) {
  // This save sits where a relative PSP/SAVEDATA would lead once the scratch folder is the working
  // folder. If an empty root were simply joined with that path, each call below would find it.
  make_save(scratch.path / "PSP" / "SAVEDATA" / "TQWZ73461");
  const fs::path before = fs::current_path();
  // The working folder belongs to the whole process. The results are therefore collected first,
  // and the checks come after the old folder is restored.
  fs::current_path(scratch.path);
  const Strings listed = list_game_saves({});
  const BackupResult backup = back_up_saves({}, scratch.path / "backup", false);
  const ExportResult exported = export_saves({}, scratch.path, std::chrono::system_clock::now());
  // The candidate has an empty problem and a valid name, which leaves the empty root as the reason
  // for the refusal.
  ImportCandidate candidate{scratch.path / "PSP" / "SAVEDATA" / "TQWZ73461", "TQWZ73461", "", false};
  const ImportResult imported = import_save(candidate, {}, scratch.path / "replaced");
  const std::vector<ImportCandidate> found = find_importable_saves({});
  fs::current_path(before);
  EXPECT_EQ(listed, Strings{});
  EXPECT_EQ(backup.message, "There is no save to back up yet.");
  EXPECT_EQ(exported.message, "There is no save to export yet.");
  EXPECT_FALSE(imported.ok);
  EXPECT_EQ(imported.message, "The memory stick folder is not known yet.");
  EXPECT_TRUE(found.empty());
  // A refused call must not leave its destination behind, not even as an empty folder.
  EXPECT_FALSE(exists(scratch.path / "backup"));
  EXPECT_FALSE(exists(scratch.path / "replaced"));
}

// A name outside the profile is shown unchanged. The match is case-sensitive, so the lower-case
// spelling is treated as unknown.
TEST_F(SaveManagement, LabelsComeFromTheProfile) {
  EXPECT_EQ(save_folder_label("TQWZ73461"), "Game data");
  EXPECT_EQ(save_folder_label("TQWZ73461INS"), "Install data");
  EXPECT_EQ(save_folder_label("ULJS00001"), "ULJS00001");
  EXPECT_EQ(save_folder_label("tqwz73461"), "tqwz73461");
}

TEST_F(SaveManagement, FolderSummaryCountsTheFilesDirectlyInside) {
  make_file(at("file.bin"), "12345");
  fs::create_directories(at("empty"));
  // A plain file and a missing path are answered alike: exists is false, the size is zero and the
  // time is the clock's epoch.
  for (const fs::path& path : {at("file.bin"), at("missing")}) {
    const FolderSummary summary = folder_summary(path);
    EXPECT_FALSE(summary.exists) << path;
    EXPECT_EQ(summary.total_bytes, 0u);
    EXPECT_EQ(summary.newest, WallClockTime{});
  }
  const FolderSummary empty = folder_summary(at("empty"));
  EXPECT_TRUE(empty.exists);
  EXPECT_EQ(empty.total_bytes, 0u);
  // An empty folder does exist, but has no file to take a time from, so newest keeps its default.
  // Callers have to tell the two cases apart by the exists flag.
  EXPECT_EQ(empty.newest, WallClockTime{});

  make_save(at("save"), {"--subfolder", "--mtime", "1772874333"});
  // PARAM.SFO, DATA.BIN and ICON0.PNG as python sees them; extra/INNER.BIN
  // does not count.
  std::uint64_t bytes = 0;
  // Holds the latest time in nanoseconds since 1970. Every file in the fixture is later than zero,
  // so the first line parsed replaces it.
  std::int64_t newest_ns = 0;
  std::string text = file_listing(at("save"));
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    // The fields are separated by tabs, with the size third and the time fourth. The inner find
    // gives the first tab, the outer one the second, and + 1 steps onto the first digit of the
    // size.
    const std::size_t size_at = line.find('\t', line.find('\t') + 1) + 1;
    const std::size_t time_at = line.find('\t', size_at) + 1;
    // time_at is one past the third tab, so taking off one more leaves the tab out of the number.
    bytes += std::stoull(line.substr(size_at, time_at - size_at - 1));
    newest_ns = std::max<std::int64_t>(newest_ns, std::stoll(line.substr(time_at)));
    // Relies on each line ending in a newline, which file_listing keeps.
    start = end + 1;
  }
  const FolderSummary summary = folder_summary(at("save"));
  EXPECT_TRUE(summary.exists);
  EXPECT_EQ(summary.total_bytes, bytes);
  // Pins down the script's own times: the newest file lies 2.25 seconds after --mtime, at
  // 1772874335.25. The fraction matters, because a summary cut to whole seconds would fail the
  // next check.
  EXPECT_EQ(newest_ns, (1772874333LL + 2) * 1000000000 + 250000000);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(summary.newest.time_since_epoch()).count(), newest_ns);
}

// unique_path only proposes a name and does not reserve it, so the test creates each one before
// asking again. A file blocks a name just as a folder does.
TEST_F(SaveManagement, UniquePathCountsUpFromTwo) {
  EXPECT_EQ(unique_path(scratch.path, "name"), scratch.path / "name");
  fs::create_directories(at("name"));
  EXPECT_EQ(unique_path(scratch.path, "name"), scratch.path / "name-2");
  make_file(at("name-2"), "taken");
  EXPECT_EQ(unique_path(scratch.path, "name"), scratch.path / "name-3");
  // A dangling link takes its name too.
  fs::create_symlink(at("nowhere"), at("name-3"));
  // A check that follows links would call name-3 free, since the link's target does not exist.
  EXPECT_EQ(unique_path(scratch.path, "name"), scratch.path / "name-4");
}

// stamp is the text expected from backup_timestamp, which goes into folder names. shown is the one
// from display_time, which stops at the minute.
struct TimeCase {
  const char* zone;
  std::int64_t epoch_seconds;
  const char* stamp;
  const char* shown;
};

// Tokyo is nine hours ahead of UTC, so 09:05:33 UTC reads 18:05:33 there, and an instant 9 * 3600
// seconds earlier reads 09:05:33 again.
TEST_F(SaveManagement, TimeStampsAreLocalTime) {
  // 2026-03-07 09:05:33 UTC is 1772874333; fractions of a second are cut.
  const TimeCase cases[] = {
      {"UTC", 1772874333, "2026-03-07_09-05-33", "2026-03-07 09:05"},
      {"Asia/Tokyo", 1772874333, "2026-03-07_18-05-33", "2026-03-07 18:05"},
      {"Asia/Tokyo", 1772874333 - 9 * 3600, "2026-03-07_09-05-33", "2026-03-07 09:05"},
      {"UTC", 0, "1970-01-01_00-00-00", "1970-01-01 00:00"},
  };
  for (const TimeCase& c : cases) {
    set_time_zone(c.zone);
    // With 999 milliseconds added, rounding to the nearest second would turn :33 into :34, so the
    // expected stamps hold only if the fraction is cut.
    const WallClockTime time = std::chrono::system_clock::from_time_t(c.epoch_seconds) + std::chrono::milliseconds(999);
    EXPECT_EQ(backup_timestamp(time), c.stamp) << c.zone << " " << c.epoch_seconds;
    EXPECT_EQ(display_time(time), c.shown) << c.zone << " " << c.epoch_seconds;
  }
  // The round trip: calendar fields turned into an instant and back must come out the same in
  // either zone, although the two instants are nine hours apart.
  for (const char* zone : {"UTC", "Asia/Tokyo"}) {
    set_time_zone(zone);
    const WallClockTime time = local_time(2026, 3, 7, 9, 5, 33);
    EXPECT_EQ(backup_timestamp(time), "2026-03-07_09-05-33") << zone;
    EXPECT_EQ(display_time(time), "2026-03-07 09:05") << zone;
  }
}

TEST_F(SaveManagement, CopyFolderCopiesFilesFlatWithTheirTimes) {
  make_save(at("source"), {"--subfolder"});
  // The target already exists, with one file that the source also has and one that it lacks.
  // copy_folder overwrites the first and leaves the second, so it merges and does not replace the
  // folder.
  make_file(at("copy/DATA.BIN"), "an older file");
  make_file(at("copy/KEEP.TXT"), "kept");
  std::string error;
  ASSERT_TRUE(copy_folder(at("source"), at("copy"), error)) << error;
  EXPECT_EQ(read_bytes(at("copy/DATA.BIN")), read_bytes(at("source/DATA.BIN")));
  EXPECT_FALSE(exists(at("copy/extra")));
  EXPECT_EQ(read_bytes(at("copy/KEEP.TXT")), (std::vector<std::uint8_t>{'k', 'e', 'p', 't'}));
  // With the extra file gone the two listings can be compared as a whole, which also checks that
  // the modification times were carried over.
  fs::remove(at("copy/KEEP.TXT"));
  EXPECT_EQ(listing(at("copy")), file_listing(at("source")));
}

TEST_F(SaveManagement, CopyFolderReportsWhatFailed) {
  std::string error;
  EXPECT_FALSE(copy_folder(at("missing"), at("copy"), error));
  EXPECT_EQ(error, "cannot read " + path_to_utf8(at("missing")) + ": No such file or directory");
  make_file(at("blocker"), "a file");
  // Both ends are bad here, and the message names the destination, so trouble there is reported
  // ahead of a missing source.
  EXPECT_FALSE(copy_folder(at("missing"), at("blocker/copy"), error));
  // rfind with position 0 asks whether the text starts with the prefix. The system's own wording
  // after it is left open.
  EXPECT_EQ(error.rfind("cannot create " + path_to_utf8(at("blocker/copy")) + ": ", 0), 0u) << error;
  // A folder where a file should go.
  make_save(at("source"));
  // A folder named DATA.BIN blocks the file of that name. Creating the target and reading the
  // source both work, so the error names the single file.
  fs::create_directories(at("copy2/DATA.BIN"));
  EXPECT_FALSE(copy_folder(at("source"), at("copy2"), error));
  EXPECT_EQ(error.rfind("cannot copy DATA.BIN: ", 0), 0u) << error;
}

// ---- backup ----

TEST_F(SaveManagement, BackupWithNothingToCopy) {
  fs::create_directories(saves() / "TQWZ73461");  // no PARAM.SFO
  const BackupResult result = back_up_saves(root(), at("backup"), false);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.message, "There is no save to back up yet.");
  // The destination is filled in on failure too, while the folder itself is not created.
  EXPECT_EQ(result.destination, at("backup"));
  EXPECT_FALSE(exists(at("backup")));
}

TEST_F(SaveManagement, BackupCopiesEverySaveIntoANewFolder) {
  make_save(saves() / "TQWZ73461", {"--subfolder"});
  make_save(saves() / "TQWZ73461INS");
  // Asking about a destination that does not exist yet is no error and gives an empty list. The
  // backup then creates the missing parent folder deep as well.
  EXPECT_EQ(saves_in_destination(root(), at("deep/backup")), Strings{});
  const BackupResult result = back_up_saves(root(), at("deep/backup"), false);
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_EQ(result.message, "");
  EXPECT_EQ(result.copied, (Strings{"TQWZ73461", "TQWZ73461INS"}));
  // This also shows that no .partial work folder remains beside the finished copies.
  EXPECT_EQ(listing(at("deep/backup")), "TQWZ73461\tfolder\nTQWZ73461INS\tfolder\n");
  EXPECT_EQ(listing(at("deep/backup/TQWZ73461")), file_listing(saves() / "TQWZ73461"));
  EXPECT_EQ(listing(at("deep/backup/TQWZ73461INS")), file_listing(saves() / "TQWZ73461INS"));
}

TEST_F(SaveManagement, AnEarlierBackupIsReplacedOnlyWhenAllowed) {
  make_save(saves() / "TQWZ73461", {"--tag", "new"});
  make_save(at("backup/TQWZ73461"), {"--tag", "old", "--mtime", "1600000000"});
  // A file that the current save lacks. It has to disappear on replacement, which a plain
  // copy_folder over the old backup would not achieve.
  make_file(at("backup/TQWZ73461/STRAY.BIN"), "from the old backup");
  EXPECT_EQ(saves_in_destination(root(), at("backup")), Strings{"TQWZ73461"});
  const std::string old_listing = listing(at("backup/TQWZ73461"));

  BackupResult result = back_up_saves(root(), at("backup"), false);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.message, "An earlier backup is in the way.");
  // The refusal comes before anything is changed: the old backup keeps its content and no work
  // folder appears next to it.
  EXPECT_EQ(listing(at("backup/TQWZ73461")), old_listing);
  EXPECT_EQ(listing(at("backup")), "TQWZ73461\tfolder\n");

  result = back_up_saves(root(), at("backup"), true);
  ASSERT_TRUE(result.ok) << result.message;
  // Equal listings mean that STRAY.BIN is gone, so the old backup was replaced as a whole and not
  // merged with the new one.
  EXPECT_EQ(listing(at("backup/TQWZ73461")), listing(saves() / "TQWZ73461"));
  EXPECT_EQ(listing(at("backup")), "TQWZ73461\tfolder\n");
}

TEST_F(SaveManagement, ABackupIntoTheSaveFolderIsRefused) {
  make_save(saves() / "TQWZ73461");
  const std::string before = listing(saves() / "TQWZ73461");
  // Replacing is allowed here on purpose, so the refusal must come from noticing that source and
  // target are the same folder. Otherwise replacing the old copy would remove the save.
  const BackupResult result = back_up_saves(root(), saves(), true);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.message, "The backup would replace the save itself.");
  EXPECT_EQ(listing(saves()), "TQWZ73461\tfolder\n");
  EXPECT_EQ(listing(saves() / "TQWZ73461"), before);
}

TEST_F(SaveManagement, ALeftoverPartialFolderIsRemoved) {
  make_save(saves() / "TQWZ73461");
  // A backup is written to .NAME.partial first. Since copying merges into an existing folder, a
  // leftover file there would end up in the finished backup unless the work folder is cleared
  // before use.
  make_file(at("backup/.TQWZ73461.partial/LEFTOVER.BIN"), "from a broken run");
  const BackupResult result = back_up_saves(root(), at("backup"), false);
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_EQ(listing(at("backup")), "TQWZ73461\tfolder\n");
  EXPECT_EQ(listing(at("backup/TQWZ73461")), listing(saves() / "TQWZ73461"));
}

TEST_F(SaveManagement, TimeStampedBackupsInOneSecondGetTwoFolders) {
  make_save(saves() / "TQWZ73461");
  set_time_zone("Asia/Tokyo");
  const WallClockTime time = local_time(2026, 3, 7, 9, 5, 33);
  // Without a time the chosen folder itself is the destination, with no subfolder for the run.
  EXPECT_EQ(backup_destination(at("backups"), std::nullopt), at("backups"));
  const fs::path first = backup_destination(at("backups"), time);
  EXPECT_EQ(first, at("backups/2026-03-07_09-05-33"));
  // The first backup has to be on disk before the second name is asked for, because the -2 is
  // added only when the stamped folder already exists.
  ASSERT_TRUE(back_up_saves(root(), first, false).ok);
  // Half a second later still falls within second 33, so both runs have the same stamp.
  const fs::path second = backup_destination(at("backups"), time + std::chrono::milliseconds(500));
  EXPECT_EQ(second, at("backups/2026-03-07_09-05-33-2"));
  ASSERT_TRUE(back_up_saves(root(), second, false).ok);
  EXPECT_EQ(listing(at("backups")), "2026-03-07_09-05-33\tfolder\n2026-03-07_09-05-33-2\tfolder\n");
}

TEST_F(SaveManagement, AFileOfASaveNameCountsAsInTheDestination) {
  make_save(saves() / "TQWZ73461");
  make_save(saves() / "TQWZ73461INS");
  make_file(at("backup/TQWZ73461"), "not a folder");
  // Just the name counts, not the kind of entry. With permission to replace, the file gives way to
  // a proper save folder.
  EXPECT_EQ(saves_in_destination(root(), at("backup")), Strings{"TQWZ73461"});
  EXPECT_EQ(back_up_saves(root(), at("backup"), false).message, "An earlier backup is in the way.");
  const BackupResult replaced = back_up_saves(root(), at("backup"), true);
  ASSERT_TRUE(replaced.ok) << replaced.message;
  EXPECT_EQ(listing(at("backup/TQWZ73461")), listing(saves() / "TQWZ73461"));
}

TEST_F(SaveManagement, AFailedBackupSaysWhichFolderItCouldNotWrite) {
  make_save(saves() / "TQWZ73461");
  // The destination lies below a file.
  make_file(at("blocker"), "a file");
  const BackupResult result = back_up_saves(root(), at("blocker/backup"), false);
  EXPECT_FALSE(result.ok);
  // The message names the work folder and not the final one, because that is the first path the
  // backup tries to create.
  EXPECT_EQ(result.message.rfind("cannot create " + path_to_utf8(at("blocker/backup/.TQWZ73461.partial")) + ": ", 0),
            0u)
      << result.message;
  EXPECT_TRUE(result.copied.empty());
}

// ---- export ----

TEST_F(SaveManagement, OnlyInstallDataIsNothingToExport) {
  // Install data is listed and backed up like a save but is left out of exports, so on its own it
  // amounts to nothing to export.
  make_save(saves() / "TQWZ73461INS");
  const ExportResult result = export_saves(root(), scratch.path, std::chrono::system_clock::now());
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.message, "There is no save to export yet.");
  EXPECT_EQ(result.folder, fs::path());
  EXPECT_EQ(listing(scratch.path), "ms0\tfolder\n");
}

TEST_F(SaveManagement, ExportNeedsAnExistingFolder) {
  make_save(saves() / "TQWZ73461");
  make_file(at("file"), "a file");
  // A plain file is refused with the same words as a missing folder. An export does not create its
  // destination, unlike a backup.
  for (const fs::path& destination : {at("missing"), at("file")}) {
    const ExportResult result = export_saves(root(), destination, std::chrono::system_clock::now());
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, "The folder " + path_to_utf8(destination) + " does not exist.");
    EXPECT_EQ(result.folder, fs::path());
  }
  Strings names;
  for (const fs::directory_entry& entry : fs::directory_iterator(scratch.path)) {
    names.push_back(entry.path().filename().string());
  }
  // directory_iterator returns entries in no fixed order, so the names are sorted before the
  // comparison.
  std::ranges::sort(names);
  EXPECT_EQ(names, (Strings{"file", "ms0"}));
}

TEST_F(SaveManagement, ExportsLayOutAMemoryStick) {
  make_save(saves() / "TQWZ73461", {"--subfolder"});
  make_save(saves() / "TQWZ73461INS");
  fs::create_directories(at("out"));
  set_time_zone("Asia/Tokyo");
  const WallClockTime time = local_time(2026, 3, 7, 9, 5, 33);
  const ExportResult first = export_saves(root(), at("out"), time);
  ASSERT_TRUE(first.ok) << first.message;
  EXPECT_EQ(first.folder, at("out/Farrow saves 2026-03-07_09-05-33"));
  EXPECT_EQ(first.exported, Strings{"TQWZ73461"});
  // 900 milliseconds later the stamp is unchanged, so the second export gets its own folder with
  // -2 and the first one stays as it was.
  const ExportResult second = export_saves(root(), at("out"), time + std::chrono::milliseconds(900));
  ASSERT_TRUE(second.ok) << second.message;
  EXPECT_EQ(second.folder, at("out/Farrow saves 2026-03-07_09-05-33-2"));
  EXPECT_EQ(listing(at("out")),
            "Farrow saves 2026-03-07_09-05-33\tfolder\nFarrow saves 2026-03-07_09-05-33-2\tfolder\n");
  EXPECT_EQ(listing(first.folder / "PSP" / "SAVEDATA"), "TQWZ73461\tfolder\n");
  EXPECT_EQ(listing(first.folder / "PSP" / "SAVEDATA" / "TQWZ73461"), file_listing(saves() / "TQWZ73461"));
  // What an export made, an import finds again.
  const std::vector<ImportCandidate> found = find_importable_saves(first.folder);
  // ASSERT and not EXPECT, because found[0] below would be out of range on an empty result.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, "TQWZ73461");
  EXPECT_EQ(found[0].problem, "");
}

// ---- import check ----

TEST_F(SaveManagement, ASaveFolderItselfIsOneCandidate) {
  make_save(at("chosen"), {"--directory", "TQWZ73461", "--subfolder"});
  // A save inside the chosen save. Once the chosen folder counts as a save itself, the search does
  // not go on below it.
  make_save(at("chosen/TQWZ73461INS"));
  const std::vector<ImportCandidate> found = find_importable_saves(at("chosen"));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].path, at("chosen"));
  // The name comes from PARAM.SFO, not from the folder, which is called chosen.
  EXPECT_EQ(found[0].name, "TQWZ73461");
  EXPECT_EQ(found[0].problem, "");
  EXPECT_FALSE(found[0].other_game);
  // Also when named with a trailing separator.
  const std::vector<ImportCandidate> again = find_importable_saves(path_to_utf8(at("chosen")) + "/");
  // filename() of a path that ends in a separator is empty, so this form is checked separately.
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].name, "TQWZ73461");
}

TEST_F(SaveManagement, CandidatesComeInFolderThenPathOrder) {
  make_save(at("stick/PSP/SAVEDATA/TQWZ73461"));
  // This folder and the two after it carry valid saves but lie under names starting with a dot.
  // The import's own work folder and the saves it set aside have such names, and they must not be
  // offered again.
  make_save(at("stick/PSP/SAVEDATA/.previous"), {"--directory", "TQWZ73461"});
  make_save(at("stick/PSP/SAVEDATA/.import-TQWZ73461"), {"--directory", "TQWZ73461"});
  make_save(at("stick/PSP/SAVEDATA/.backup/2026-03-07_09-05-33/TQWZ73461"));
  make_save(at("stick/SAVEDATA/TQWZ73461INS"));
  make_save(at("stick/SAVEDATA/B"), {"--directory", "TQWZ73461"});
  make_save(at("stick/direct"), {"--directory", "TQWZ73461"});
  // A folder without a PARAM.SFO and a plain file are passed over silently and do not become
  // candidates with a problem.
  fs::create_directories(at("stick/SAVEDATA/no-save"));
  make_file(at("stick/SAVEDATA/a-file"), "x");
  const std::vector<ImportCandidate> found = find_importable_saves(at("stick"));
  Strings paths;
  for (const ImportCandidate& candidate : found) paths.push_back(fs::relative(candidate.path, scratch.path).string());
  // Saves directly in the chosen folder come first, then those in SAVEDATA, then those in
  // PSP/SAVEDATA. Within one folder the path decides, so B precedes TQWZ73461INS.
  EXPECT_EQ(paths, (Strings{"stick/direct", "stick/SAVEDATA/B", "stick/SAVEDATA/TQWZ73461INS",
                            "stick/PSP/SAVEDATA/TQWZ73461"}));
  // Hidden folders are not offered even when chosen themselves.
  EXPECT_TRUE(find_importable_saves(at("stick/PSP/SAVEDATA/.previous")).empty());
  EXPECT_TRUE(find_importable_saves(at("stick/PSP/SAVEDATA/.import-TQWZ73461")).empty());
  EXPECT_TRUE(find_importable_saves(at("nothing-here")).empty());
}

TEST_F(SaveManagement, ParamSfoSizeIsCheckedBeforeReading) {
  // The limit is 65536 bytes inclusive, so one byte more is refused. The file size is checked
  // below to be sure that --pad sets the total size.
  make_save(at("big"), {"--directory", "TQWZ73461", "--pad", "65537"});
  make_save(at("limit"), {"--directory", "TQWZ73461", "--pad", "65536"});
  EXPECT_EQ(fs::file_size(at("big/PARAM.SFO")), 65537u);
  EXPECT_EQ(check_import(at("big")).problem, "PARAM.SFO is damaged.");
  // The oversized file is not used, so the name falls back to that of the folder, although
  // PARAM.SFO was given another one.
  EXPECT_EQ(check_import(at("big")).name, "big");
  const ImportCandidate limit = check_import(at("limit"));
  EXPECT_EQ(limit.problem, "");
  EXPECT_EQ(limit.name, "TQWZ73461");
  const std::optional<std::vector<std::uint8_t>> bytes = read_whole_file(at("limit/PARAM.SFO"));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 65536u);
  EXPECT_EQ(*bytes, read_bytes(at("limit/PARAM.SFO")));
  EXPECT_FALSE(read_whole_file(at("missing")));
  // A folder opened as a file must give no value, just like a missing path.
  EXPECT_FALSE(read_whole_file(at("limit")));
}

struct CheckCase {
  const char* label;
  Strings options;
  const char* name;
  const char* problem;
  bool other_game;
};

// A missing or empty name in PARAM.SFO falls back to the folder's name. A name of another game is
// reported just as it stands, even ../x, and it alone sets other_game. Missing protection is a
// problem of its own, and the candidate keeps the name it was given.
TEST_F(SaveManagement, CheckImportJudgesTheParamSfo) {
  const CheckCase cases[] = {
      {"renamed", {"--directory", "TQWZ73461"}, "TQWZ73461", "", false},
      {"TQWZ73461INS", {}, "TQWZ73461INS", "", false},
      {"other", {"--directory", "ULJS00001"}, "ULJS00001", "This save belongs to another game (ULJS00001).", true},
      {"escape", {"--directory", "../x"}, "../x", "This save belongs to another game (../x).", true},
      {"unnamed", {"--no-directory"}, "unnamed", "PARAM.SFO does not name the save.", false},
      {"empty-name", {"--directory", ""}, "empty-name", "PARAM.SFO does not name the save.", false},
      {"no-params",
       {"--directory", "TQWZ73461", "--params", "none"},
       "TQWZ73461",
       "PARAM.SFO is damaged: its protection is missing.",
       false},
      {"text-params",
       {"--directory", "TQWZ73461", "--params", "text"},
       "TQWZ73461",
       "PARAM.SFO is damaged: its protection is missing.",
       false},
      {"short-params",
       {"--directory", "TQWZ73461", "--params", "short"},
       "TQWZ73461",
       "PARAM.SFO is damaged: its protection is missing.",
       false},
      {"sfo-folder", {"--sfo-folder"}, "sfo-folder", "This folder is not a save: it has no PARAM.SFO.", false},
  };
  for (const CheckCase& c : cases) {
    make_save(at(c.label), c.options);
    const ImportCandidate candidate = check_import(at(c.label));
    EXPECT_EQ(candidate.path, at(c.label)) << c.label;
    EXPECT_EQ(candidate.name, c.name) << c.label;
    EXPECT_EQ(candidate.problem, c.problem) << c.label;
    EXPECT_EQ(candidate.other_game, c.other_game) << c.label;
  }
  fs::create_directories(at("plain-folder"));
  EXPECT_EQ(check_import(at("plain-folder")).problem, "This folder is not a save: it has no PARAM.SFO.");
  // Here the file exists but cannot be parsed, which gives the general damage message and not the
  // one about missing protection.
  make_file(at("garbage/PARAM.SFO"), "not a PARAM.SFO");
  EXPECT_EQ(check_import(at("garbage")).problem, "PARAM.SFO is damaged.");
}

// ---- import ----

TEST_F(SaveManagement, ImportRefusesCandidatesWithProblems) {
  make_save(at("other"), {"--directory", "ULJS00001"});
  const ImportCandidate other = check_import(at("other"));
  ImportResult result = import_save(other, root(), saves() / ".backup" / "x");
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.message, "This save belongs to another game (ULJS00001).");
  // A name outside the game's folders is refused even without a problem.
  for (const char* name : {"../x", "ULJS00001", "", ".import-TQWZ73461"}) {
    // The empty problem gets past the first refusal, so import_save has to judge the name itself.
    // It becomes part of the target path, and ../x would lead out of SAVEDATA.
    result = import_save({at("other"), name, "", false}, root(), saves() / ".backup" / "x");
    EXPECT_FALSE(result.ok) << name;
    EXPECT_EQ(result.message, std::string("This save belongs to another game (") + name + ").");
  }
  // The root did not exist before, so its absence shows that the refusals came ahead of any folder
  // being created.
  EXPECT_FALSE(exists(root()));
  EXPECT_FALSE(exists(at("x")));
}

TEST_F(SaveManagement, ImportingTheCurrentSaveItselfIsRefused) {
  make_save(saves() / "TQWZ73461");
  const std::string before = listing(saves());
  // Choosing the memory stick in use as the source finds the current save through PSP/SAVEDATA, so
  // a user can easily get here.
  const std::vector<ImportCandidate> found = find_importable_saves(root());
  ASSERT_EQ(found.size(), 1u);
  const ImportResult result = import_save(found[0], root(), backup_path(saves(), std::chrono::system_clock::now()));
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.message, "This is the save Farrow already uses.");
  EXPECT_EQ(result.target, saves() / "TQWZ73461");
  // The listing of the parent folder would also show a new .backup or .import- folder, so this
  // covers the side effects too.
  EXPECT_EQ(listing(saves()), before);
}

TEST_F(SaveManagement, ImportWithoutACurrentSaveOnlyCopies) {
  make_save(at("chosen/SAVEDATA/mine"), {"--directory", "TQWZ73461", "--subfolder"});
  fs::create_directories(saves());
  // backup_path only works out a path. The folder is created when a save is really moved there,
  // which does not happen in this test.
  const fs::path replaced_folder = backup_path(saves(), std::chrono::system_clock::now());
  const std::vector<ImportCandidate> found = find_importable_saves(at("chosen"));
  ASSERT_EQ(found.size(), 1u);
  const ImportResult result = import_save(found[0], root(), replaced_folder);
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_EQ(result.message, "");
  EXPECT_EQ(result.target, saves() / "TQWZ73461");
  // An empty path tells the caller that no earlier save was set aside.
  EXPECT_EQ(result.replaced, fs::path());
  EXPECT_EQ(listing(saves()), "TQWZ73461\tfolder\n");
  // The source folder is called mine, but the copy is filed under the name from PARAM.SFO. The
  // subfolder is left out, as in a backup.
  EXPECT_EQ(listing(saves() / "TQWZ73461"), file_listing(at("chosen/SAVEDATA/mine")));
  EXPECT_FALSE(exists(replaced_folder));
  EXPECT_EQ(list_game_saves(root()), Strings{"TQWZ73461"});
}

TEST_F(SaveManagement, ImportMovesTheCurrentSaveAside) {
  // A different tag and an older time make the current save's listing differ from those of the
  // imports, so the checks can tell which one lies where.
  make_save(saves() / "TQWZ73461", {"--tag", "current", "--mtime", "1600000000"});
  make_save(at("new"), {"--directory", "TQWZ73461", "--tag", "imported"});
  make_save(at("newer"), {"--directory", "TQWZ73461", "--tag", "second"});
  const std::string current = listing(saves() / "TQWZ73461");
  const std::vector<std::uint8_t> current_data = read_bytes(saves() / "TQWZ73461" / "DATA.BIN");
  set_time_zone("Asia/Tokyo");
  const WallClockTime time = local_time(2026, 3, 7, 9, 5, 33);
  // Worked out once and passed to both imports, so that all saves replaced in one run land in one
  // folder.
  const fs::path replaced_folder = backup_path(saves(), time);
  EXPECT_EQ(replaced_folder, saves() / ".backup" / "2026-03-07_09-05-33");

  const ImportResult first = import_save(check_import(at("new")), root(), replaced_folder);
  ASSERT_TRUE(first.ok) << first.message;
  EXPECT_EQ(first.replaced, replaced_folder / "TQWZ73461");
  // The old save keeps its sizes and times in the new place, and the next check compares the bytes
  // of DATA.BIN as well.
  EXPECT_EQ(listing(replaced_folder / "TQWZ73461"), current);
  EXPECT_EQ(read_bytes(replaced_folder / "TQWZ73461" / "DATA.BIN"), current_data);
  EXPECT_EQ(listing(saves() / "TQWZ73461"), listing(at("new")));
  EXPECT_EQ(listing(saves()), ".backup\tfolder\nTQWZ73461\tfolder\n");

  // A second import of the same name in the same run finds its place taken.
  const ImportResult second = import_save(check_import(at("newer")), root(), replaced_folder);
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.message,
            "cannot move the current save aside: " + std::make_error_code(std::errc::file_exists).message());
  // The line above takes the wording from the standard library. This one fixes the full English
  // text.
  EXPECT_EQ(second.message, "cannot move the current save aside: File exists");
  EXPECT_EQ(second.replaced, fs::path());
  // After the refusal the first import is still in place and the save set aside earlier is not
  // overwritten, so neither of the two older saves is lost.
  EXPECT_EQ(listing(saves() / "TQWZ73461"), listing(at("new")));
  EXPECT_EQ(listing(replaced_folder / "TQWZ73461"), current);
  EXPECT_EQ(listing(saves()), ".backup\tfolder\nTQWZ73461\tfolder\n");

  // The next run's folder for replaced saves is a new one.
  EXPECT_EQ(backup_path(saves(), time), saves() / ".backup" / "2026-03-07_09-05-33-2");
}

TEST_F(SaveManagement, ALeftoverImportFolderIsRemovedFirst) {
  make_save(at("new"), {"--directory", "TQWZ73461"});
  // An import copies into .import-NAME first. As with backups, files left there would be mixed
  // into the new save if the folder were not removed beforehand.
  make_file(saves() / ".import-TQWZ73461" / "LEFTOVER.BIN", "from an interrupted import");
  const ImportResult result = import_save(check_import(at("new")), root(), saves() / ".backup" / "x");
  ASSERT_TRUE(result.ok) << result.message;
  // Neither the work folder nor a .backup folder remains: nothing was replaced, so nothing had to
  // be set aside.
  EXPECT_EQ(listing(saves()), "TQWZ73461\tfolder\n");
  EXPECT_EQ(listing(saves() / "TQWZ73461"), listing(at("new")));
}

TEST_F(SaveManagement, AFailedCopyLeavesTheCurrentSave) {
  make_save(saves() / "TQWZ73461", {"--tag", "current"});
  make_save(at("new"), {"--directory", "TQWZ73461"});
  const std::string current = listing(saves() / "TQWZ73461");
  // The candidate went away between the check and the import.
  ImportCandidate candidate = check_import(at("new"));
  // Name and problem still hold the results of the check, so import_save goes ahead and fails only
  // when it reads the source.
  candidate.path = at("vanished");
  const ImportResult result = import_save(candidate, root(), saves() / ".backup" / "x");
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.message, "cannot read " + path_to_utf8(at("vanished")) + ": No such file or directory");
  // No .backup folder appears, which shows that the copy has to succeed before the current save is
  // moved. A failure at this point leaves it where it was.
  EXPECT_EQ(listing(saves()), "TQWZ73461\tfolder\n");
  EXPECT_EQ(listing(saves() / "TQWZ73461"), current);
}

// The comparison is by the folder on disk, not by the spelling of the path, so a link and a detour
// through .. both match. A missing folder matches nothing, not even the same path given twice.
TEST_F(SaveManagement, SameFolderNeedsBothToExist) {
  fs::create_directories(at("a"));
  fs::create_directory_symlink(at("a"), at("link"));
  EXPECT_TRUE(same_folder(at("a"), at("a")));
  EXPECT_TRUE(same_folder(at("a"), at("link")));
  EXPECT_TRUE(same_folder(at("a"), at("a/../a")));
  EXPECT_FALSE(same_folder(at("a"), at("b")));
  EXPECT_FALSE(same_folder(at("b"), at("b")));
}

}  // namespace
}  // namespace velmora
