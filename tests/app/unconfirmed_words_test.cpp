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
#include <functional>
#include <string>
#include <vector>

#include "app/folders.h"
#include "app/installer.h"
#include "app/program.h"
#include "base/paths.h"
#include "install_fixture.h"
#include "required_tools.h"
#include "sync_fault.h"
#include "system/save_management.h"
#include "system/save_store.h"
#include "system/save_test_support.h"
#include "test_environment.h"
#include "test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing_support::FailingSyncAfterRename;
using testing_support::TempDir;

// The child: the console setup as the program runs it, under the test
// profile, with the sync UNCONFIRMED_SYNC names ("<rename>:<n>") failing.
// Exits with the program's code, or 99 when that sync never came.
TEST(UnconfirmedWordsChild, Run) {
  const char* at = std::getenv("UNCONFIRMED_SYNC");
  if (at == nullptr) GTEST_SKIP() << "runs only as a child of the unconfirmed-words cases";
  testing_support::TestProfile profile;
  const std::string text = at;
  const std::size_t colon = text.rfind(':');
  const FailingSyncAfterRename failing(text.substr(0, colon), std::atoi(text.c_str() + colon + 1));
  std::string words[] = {"FarrowNative", "--install", std::getenv("UNCONFIRMED_IMAGE")};
  char* argv[] = {words[0].data(), words[1].data(), words[2].data(), nullptr};
  const int code = program_main(3, argv);
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(failing.failed() ? code : 99);
}

// What the player is told, and what they find made.
struct Outcome {
  bool failed = false;  // the sync came, and failed
  std::string words;
};

struct UnconfirmedRow {
  const char* what;
  std::function<Outcome(const fs::path& dir, int nth)> run;
  std::function<std::string(const fs::path& dir)> words;  // expected, worked out by hand
  std::function<void(const fs::path& dir)> made;          // checks what it made is used
};

TEST(UnconfirmedWords, WhatIsInPlaceButUnconfirmedIsSaidSoAndUsed) {
  FARROW_REQUIRE_TOOL("genisoimage", "genisoimage");
  FARROW_REQUIRE_GUEST_PROGRAM(testing_support::hello_elf());
  const std::string check = "Check the disk for errors; ";
  const UnconfirmedRow rows[] = {
      {"the setup, on the console",
       [](const fs::path& dir, int nth) {
         testing_support::make_game_image(dir / "game.iso");
         const testing_support::ProgramRun run =
             testing_support::run_command({program_path().string(), "--gtest_filter=UnconfirmedWordsChild.Run"}, dir,
                                          {"UNCONFIRMED_SYNC=EBOOT.ELF.part:" + std::to_string(nth),
                                           "UNCONFIRMED_IMAGE=" + (dir / "game.iso").string()});
         EXPECT_EQ(run.code, 0) << "99: the sync never came\n" << run.out << run.err;
         EXPECT_NE(run.out.find("Game data is ready in " + (dir / "data").string() + ". Start FarrowNative to play.\n"),
                   std::string::npos)
             << run.out << run.err;
         EXPECT_EQ(run.err.find("Setup failed"), std::string::npos) << run.err;
         const std::size_t said = run.err.find("Setup: ");
         return Outcome{run.code != 99,
                        said == std::string::npos ? run.err : run.err.substr(said, run.err.find('\n', said) - said)};
       },
       [check](const fs::path&) {
         return "Setup: The game's files are in place, but could not be confirmed on the disk (Input/output error). " +
                check + "the next start finishes the setup if a power cut undid part of it.";
       },
       [](const fs::path& dir) {
         // The next start finishes what is left, and plays the new installation.
         install::finish_interrupted_installation(dir / "data");
         const Installation installation = find_installation(dir / "data");
         EXPECT_TRUE(installation.found);
         EXPECT_TRUE(fs::is_regular_file(installation.disc_image)) << installation.disc_image;
         EXPECT_EQ(testing_support::read_file(dir / "data" / "EBOOT.ELF"), testing_support::hello_elf_bytes());
         EXPECT_FALSE(fs::exists(dir / "data" / replace_note_name(install::kInstallationTag)));
       }},
      {"a save import over a save",
       [](const fs::path& dir, int nth) {
         testing_support::write_game_save(dir / "ms0", "the save before");
         testing_support::write_game_save(dir / "elsewhere", "the imported save");
         const ImportCandidate candidate = check_import(savedata_folder(dir / "elsewhere") / "TQWZ73461");
         EXPECT_EQ(candidate.problem, "");
         const FailingSyncAfterRename failing(".import-TQWZ73461", nth);
         const ImportResult result =
             import_save(candidate, dir / "ms0", savedata_folder(dir / "ms0") / ".backup" / "stamp");
         EXPECT_TRUE(result.ok);
         EXPECT_EQ(result.replaced, savedata_folder(dir / "ms0") / ".backup" / "stamp" / "TQWZ73461");
         return Outcome{failing.failed(), result.message};
       },
       [check](const fs::path&) {
         return "The imported save is in place, but could not be confirmed on the disk (Input/output error). " + check +
                "the next load of the save finishes the import if a power cut undid part of it.";
       },
       [](const fs::path& dir) {
         const SaveResult loaded = load_save_with_fallback(dir / "ms0", testing_support::kGameSave);
         EXPECT_EQ(std::string(loaded.content.data.begin(), loaded.content.data.end()), "the imported save");
         EXPECT_EQ(
             testing_support::read_file(savedata_folder(dir / "ms0") / ".backup" / "stamp" / "TQWZ73461" / "DATA.BIN"),
             "the save before");
       }},
      {"a save backup",
       [](const fs::path& dir, int nth) {
         testing_support::write_game_save(dir / "ms0", "the save");
         const FailingSyncAfterRename failing(".TQWZ73461.partial", nth);
         const BackupResult result = back_up_saves(dir / "ms0", dir / "backups", false);
         EXPECT_TRUE(result.ok);
         EXPECT_EQ(result.copied, std::vector<std::string>{"TQWZ73461"});
         return Outcome{failing.failed(), result.message};
       },
       [check](const fs::path& dir) {
         return "The backup " + (dir / "backups" / "TQWZ73461").string() +
                " is in place, but could not be confirmed on the disk (Input/output error). " + check +
                "the next backup into that folder finishes it if a power cut undid part of it.";
       },
       [](const fs::path& dir) {
         EXPECT_EQ(saves_in_destination(dir / "ms0", dir / "backups"), std::vector<std::string>{"TQWZ73461"});
         EXPECT_EQ(testing_support::read_file(dir / "backups" / "TQWZ73461" / "DATA.BIN"), "the save");
       }},
  };
  // The syncs after the last rename that puts a new file in place: of the
  // folders the renames were made in, of the note's done mark, and of the
  // folder after the mark.
  const char* const syncs[] = {"the sync of the folders right after the renames", "the sync of the note's done mark",
                               "the folder sync after the done mark"};
  for (const UnconfirmedRow& row : rows) {
    for (int nth = 1; nth <= 3; ++nth) {
      SCOPED_TRACE(std::string(row.what) + ", " + syncs[nth - 1]);
      TempDir dir;
      const Outcome outcome = row.run(dir.path, nth);
      EXPECT_TRUE(outcome.failed) << "the sync never came";
      EXPECT_EQ(outcome.words, row.words(dir.path));
      row.made(dir.path);
    }
  }
}

}  // namespace
}  // namespace velmora
