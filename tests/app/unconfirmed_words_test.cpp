// The disk fails a sync once the new files are in place (an I/O error at the
// sync of the folders right after the renames, at the sync of the note's done
// mark, or at the folder sync after that): the setup, the save import and the
// save backup each say that what they made is in place but could not be
// confirmed on the disk, and what to do, and what they made is used: the new
// installation plays, the imported save loads, the backup is listed.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "app/folders.h"
#include "app/installer.h"
#include "app/program.h"
#include "base/part_file.h"
#include "base/paths.h"
#include "install_fixture.h"
#include "required_tools.h"
#include "system/save_management.h"
#include "system/save_store.h"
#include "test_environment.h"
#include "test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// The n-th sync (of a folder or of a file) after the rename of a file or
// folder named after fails with an I/O error, once.
struct SyncFault {
  std::string after;
  int nth = 0;
  bool renamed = false;
  int syncs = 0;
};

SyncFault& sync_fault() {
  static SyncFault fault;
  return fault;
}

std::error_code io_error_at_sync_after_rename(FileStep step, const fs::path& path) {
  SyncFault& fault = sync_fault();
  if (step == FileStep::rename && path.filename() == fault.after) {
    fault.renamed = true;
    fault.syncs = 0;
  } else if (step == FileStep::sync && fault.renamed && ++fault.syncs == fault.nth) {
    return std::make_error_code(std::errc::io_error);
  }
  return {};
}

struct FailingSync {
  FailingSync(std::string after, int nth) {
    sync_fault() = SyncFault{std::move(after), nth};
    set_file_fault(&io_error_at_sync_after_rename);
  }
  ~FailingSync() { set_file_fault(nullptr); }
  bool failed() const { return sync_fault().syncs >= sync_fault().nth; }
};

// Which sync after the last rename fails.
struct SyncCase {
  const char* name;
  int nth;
};
constexpr SyncCase kSyncsAfterTheRenames[] = {
    {"the sync of the folders right after the renames", 1},
    {"the sync of the note's done mark", 2},
    {"the folder sync after the done mark", 3},
};

// The child: the console setup as the program runs it, under the test
// profile, with the sync UNCONFIRMED_SYNC names ("<rename>:<n>") failing.
TEST(UnconfirmedWordsChild, Run) {
  const char* at = std::getenv("UNCONFIRMED_SYNC");
  if (at == nullptr) GTEST_SKIP() << "runs only as a child of the unconfirmed-words cases";
  testing_support::TestProfile profile;
  const std::string text = at;
  const std::size_t colon = text.rfind(':');
  FailingSync failing(text.substr(0, colon), std::atoi(text.c_str() + colon + 1));
  std::string words[] = {"FarrowNative", "--install", std::getenv("UNCONFIRMED_IMAGE")};
  char* argv[] = {words[0].data(), words[1].data(), words[2].data(), nullptr};
  const int code = program_main(3, argv);
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(failing.failed() ? code : 99);
}

TEST(UnconfirmedWords, TheSetupSaysItsFilesAreInPlaceButUnconfirmedAndTheyPlay) {
  FARROW_REQUIRE_TOOL("genisoimage", "genisoimage");
  FARROW_REQUIRE_GUEST_PROGRAM(testing_support::hello_elf());
  TempDir dir;
  const fs::path image = dir.path / "game.iso";
  testing_support::make_game_image(image);
  for (const SyncCase& sync : kSyncsAfterTheRenames) {
    SCOPED_TRACE(sync.name);
    const fs::path run_folder = dir.path / ("run" + std::to_string(sync.nth));
    fs::create_directories(run_folder);
    const fs::path data = run_folder / "data";
    const testing_support::ProgramRun run = testing_support::run_command(
        {program_path().string(), "--gtest_filter=UnconfirmedWordsChild.Run"}, run_folder,
        {"UNCONFIRMED_SYNC=EBOOT.ELF.part:" + std::to_string(sync.nth), "UNCONFIRMED_IMAGE=" + image.string()});
    EXPECT_EQ(run.code, 0) << "99: the sync never failed\n" << run.out << run.err;
    EXPECT_NE(run.out.find("Game data is ready in " + data.string() + ". Start FarrowNative to play.\n"),
              std::string::npos)
        << run.out << run.err;
    EXPECT_NE(run.err.find("Setup: The game's files are in place, but could not be confirmed on the disk "
                           "(Input/output error). Check the disk for errors; the next start finishes the setup if "
                           "a power cut undid part of it.\n"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("Setup failed"), std::string::npos) << run.err;
    // The next start finishes what is left and plays the new installation.
    install::finish_interrupted_installation(data);
    const Installation installation = find_installation(data);
    EXPECT_TRUE(installation.found);
    EXPECT_TRUE(fs::is_regular_file(installation.disc_image)) << installation.disc_image;
    EXPECT_EQ(testing_support::read_file(data / "EBOOT.ELF"), testing_support::hello_elf_bytes());
    EXPECT_FALSE(fs::exists(data / replace_note_name(install::kInstallationTag)));
  }
}

const SaveRequest kGameSave{"TQWZ73461", "", "DATA.BIN"};

void put_game_save(const fs::path& ms0, const std::string& data) {
  SaveContent content;
  content.data.assign(data.begin(), data.end());
  content.title = "Farrow";
  std::string error;
  ASSERT_TRUE(write_save(ms0, kGameSave, content, error)) << error;
}

TEST(UnconfirmedWords, TheSaveImportSaysTheSaveIsInPlaceButUnconfirmedAndItLoads) {
  for (const SyncCase& sync : kSyncsAfterTheRenames) {
    SCOPED_TRACE(sync.name);
    TempDir dir;
    const fs::path ms0 = dir.path / "ms0";
    put_game_save(ms0, "the save before");
    put_game_save(dir.path / "elsewhere", "the imported save");
    const ImportCandidate candidate = check_import(savedata_folder(dir.path / "elsewhere") / "TQWZ73461");
    ASSERT_EQ(candidate.problem, "");
    const fs::path replaced = backup_path(savedata_folder(ms0), std::chrono::system_clock::now());
    ImportResult result;
    {
      FailingSync failing(".import-TQWZ73461", sync.nth);
      result = import_save(candidate, ms0, replaced);
      EXPECT_TRUE(failing.failed());
    }
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.message,
              "The imported save is in place, but could not be confirmed on the disk (Input/output error). Check the "
              "disk for errors; the next load of the save finishes the import if a power cut undid part of it.");
    EXPECT_EQ(result.replaced, replaced / "TQWZ73461");
    const SaveResult loaded = load_save_with_fallback(ms0, kGameSave);
    EXPECT_EQ(std::string(loaded.content.data.begin(), loaded.content.data.end()), "the imported save");
    EXPECT_EQ(testing_support::read_file(replaced / "TQWZ73461" / "DATA.BIN"), "the save before");
  }
}

TEST(UnconfirmedWords, TheSaveBackupSaysTheBackupIsInPlaceButUnconfirmedAndItIsListed) {
  for (const SyncCase& sync : kSyncsAfterTheRenames) {
    SCOPED_TRACE(sync.name);
    TempDir dir;
    const fs::path ms0 = dir.path / "ms0";
    put_game_save(ms0, "the save");
    const fs::path destination = dir.path / "backups";
    BackupResult result;
    {
      FailingSync failing(".TQWZ73461.partial", sync.nth);
      result = back_up_saves(ms0, destination, false);
      EXPECT_TRUE(failing.failed());
    }
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.message, "The backup " + (destination / "TQWZ73461").string() +
                                  " is in place, but could not be confirmed on the disk (Input/output error). Check "
                                  "the disk for errors; the next backup into that folder finishes it if a power cut "
                                  "undid part of it.");
    EXPECT_EQ(result.copied, std::vector<std::string>{"TQWZ73461"});
    EXPECT_EQ(saves_in_destination(ms0, destination), std::vector<std::string>{"TQWZ73461"});
    EXPECT_EQ(testing_support::read_file(destination / "TQWZ73461" / "DATA.BIN"), "the save");
  }
}

}  // namespace
}  // namespace velmora
