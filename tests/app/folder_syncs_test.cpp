// A power-loss trace of every folder the program makes for the player: a new
// folder is on the disk only once the folder it stands in has been synced
// after it was made. The file-fault seam watches each folder sync and notes
// which folders stood in the synced folder at that moment; every folder that
// stands after the maker ran and did not before must be among them.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "adhoc/adhoc_report.h"
#include "app/program.h"
#include "app/settings_ini.h"
#include "base/part_file.h"
#include "base/paths.h"
#include "game/gamedata_install.h"
#include "install_fixture.h"
#include "required_tools.h"
#include "system/save_management.h"
#include "system/save_registry.h"
#include "system/save_store.h"
#include "system/save_test_support.h"
#include "test_environment.h"
#include "test_support.h"
#include "texpack/texture_dumper.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

fs::path plain_path(const fs::path& path) {
  std::error_code error;
  const fs::path resolved = fs::weakly_canonical(path, error);
  return error ? fs::absolute(path).lexically_normal() : resolved;
}

// The folders that stood in a folder when it was synced.
struct SyncTrace {
  std::mutex mutex;
  std::set<fs::path> synced;
};

SyncTrace& sync_trace() {
  static SyncTrace trace;
  return trace;
}

std::error_code note_folder_sync(FileStep step, const fs::path& path) {
  if (step != FileStep::sync || path.empty()) return {};
  const fs::path folder = plain_path(path);
  std::set<fs::path> standing;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code kind_error;
    if (it->symlink_status(kind_error).type() == fs::file_type::directory)
      standing.insert(folder / it->path().filename());
  }
  std::lock_guard<std::mutex> guard(sync_trace().mutex);
  sync_trace().synced.insert(standing.begin(), standing.end());
  return {};
}

// Every folder below root (links not followed).
std::set<fs::path> folders_below(const fs::path& root) {
  std::set<fs::path> folders;
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::none, error), end; !error && it != end;
       it.increment(error)) {
    std::error_code kind_error;
    if (it->symlink_status(kind_error).type() == fs::file_type::directory) folders.insert(plain_path(it->path()));
  }
  return folders;
}

// Watches the folder syncs from its start; unsynced() names, below root, the
// folders made since that no sync of their parent has seen.
struct FolderSyncRecording {
  explicit FolderSyncRecording(const fs::path& folder) : root(plain_path(folder)), before(folders_below(root)) {
    {
      std::lock_guard<std::mutex> guard(sync_trace().mutex);
      sync_trace().synced.clear();
    }
    set_file_fault(&note_folder_sync);
  }
  ~FolderSyncRecording() { set_file_fault(nullptr); }
  std::vector<std::string> unsynced() {
    set_file_fault(nullptr);
    std::vector<std::string> names;
    std::lock_guard<std::mutex> guard(sync_trace().mutex);
    for (const fs::path& folder : folders_below(root)) {
      if (!before.contains(folder) && !sync_trace().synced.contains(folder)) {
        names.push_back(folder.lexically_relative(root).string());
      }
    }
    return names;
  }
  fs::path root;
  std::set<fs::path> before;
};

struct FolderMaker {
  const char* name;
  std::function<void(const fs::path& root)> prepare;  // before the trace
  std::function<void(const fs::path& root)> make;
  std::vector<std::string> made;  // what it makes below root, by hand
};

TEST(FolderSyncs, EveryFolderMadeForThePlayerIsSyncedIntoItsParent) {
  const auto now = std::chrono::system_clock::now();
  const std::string stamp = backup_timestamp(now);
  const std::vector<FolderMaker> makers = {
      {"a first save on a fresh memory stick",
       nullptr,
       [](const fs::path& root) { testing_support::write_game_save(root / "ms0", "owl"); },
       {"ms0", "ms0/PSP", "ms0/PSP/SAVEDATA", "ms0/PSP/SAVEDATA/TQWZ73461"}},
      {"a save backup into a new time-stamped folder of a new chosen folder",
       [](const fs::path& root) {
         testing_support::write_game_save(root / "ms0", "owl");
         fs::create_directories(root / "backups");
       },
       [now](const fs::path& root) {
         const BackupResult result =
             back_up_saves(root / "ms0", backup_destination(root / "backups" / "chosen", now), false);
         EXPECT_TRUE(result.ok) << result.message;
       },
       {"backups/chosen", "backups/chosen/" + stamp, "backups/chosen/" + stamp + "/TQWZ73461"}},
      {"a save export",
       [](const fs::path& root) {
         testing_support::write_game_save(root / "ms0", "owl");
         fs::create_directories(root / "exports");
       },
       [now](const fs::path& root) {
         const ExportResult result = export_saves(root / "ms0", root / "exports", now);
         EXPECT_TRUE(result.ok) << result.message;
       },
       {"exports/Farrow saves " + stamp, "exports/Farrow saves " + stamp + "/PSP",
        "exports/Farrow saves " + stamp + "/PSP/SAVEDATA",
        "exports/Farrow saves " + stamp + "/PSP/SAVEDATA/TQWZ73461"}},
      {"a save import over a save, the replaced one kept",
       [](const fs::path& root) {
         testing_support::write_game_save(root / "ms0", "owl");
         testing_support::write_game_save(root / "elsewhere", "owl");
       },
       [now](const fs::path& root) {
         const ImportCandidate candidate = check_import(savedata_folder(root / "elsewhere") / "TQWZ73461");
         ASSERT_EQ(candidate.problem, "");
         const ImportResult result =
             import_save(candidate, root / "ms0", backup_path(savedata_folder(root / "ms0"), now));
         EXPECT_TRUE(result.ok) << result.message;
       },
       {"ms0/PSP/SAVEDATA/.backup", "ms0/PSP/SAVEDATA/.backup/" + stamp,
        "ms0/PSP/SAVEDATA/.backup/" + stamp + "/TQWZ73461"}},
      {"settings.ini in a data folder not there yet",
       nullptr,
       [](const fs::path& root) {
         write_settings_ini_part(root / "data", {{"disc_image", "disc.iso"}}, root / "data" / "settings.ini.part");
       },
       {"data"}},
      {"a texture dump folder",
       nullptr,
       [](const fs::path& root) { (void)TextureDumper::start(root / "data" / "dump", nullptr); },
       {"data", "data/dump"}},
      {"an ad hoc status report's folder",
       nullptr,
       [now](const fs::path& root) {
         (void)adhoc::write_adhoc_report_file(root / "data" / "reports", "report\n",
                                              std::chrono::system_clock::to_time_t(now));
       },
       {"data", "data/reports"}},
      {"the game data install folder",
       [](const fs::path& root) {
         testing_support::make_game_image(root / "disc.iso", {{"PSP_GAME/INSDIR/A.BIN", "acorn"}});
         set_memory_stick_root(root / "ms0");
         farrow::game_layer_queries().installation_disc_image = [root](const fs::path&) { return root / "disc.iso"; };
       },
       [](const fs::path&) {
         const std::atomic<bool> cancel{false};
         const farrow::InstallResult result = farrow::install_game_data(cancel);
         EXPECT_TRUE(result.ok) << result.error;
       },
       {"ms0", "ms0/PSP", "ms0/PSP/SAVEDATA", "ms0/PSP/SAVEDATA/TQWZ73461INS"}},
  };
  FARROW_REQUIRE_TOOL("genisoimage", "genisoimage");
  FARROW_REQUIRE_GUEST_PROGRAM(testing_support::hello_elf());
  for (const FolderMaker& maker : makers) {
    SCOPED_TRACE(maker.name);
    TempDir dir;
    if (maker.prepare) maker.prepare(dir.path);
    FolderSyncRecording recording(dir.path);
    maker.make(dir.path);
    const std::vector<std::string> unsynced = recording.unsynced();
    EXPECT_EQ(unsynced, std::vector<std::string>{}) << "made, and not synced into its parent";
    // The maker made what it was expected to make (else the trace saw
    // nothing of it).
    for (const std::string& made : maker.made) EXPECT_TRUE(fs::is_directory(dir.path / made)) << made;
  }
}

// The start makes the memory stick of a game folder that has none (before it
// takes the stick's lock), and the data folder in the user's data home is
// made on the way to it: the start as the program runs it, in a child
// process that traces its own folder syncs.
TEST(FolderSyncsChild, Run) {
  const char* game = std::getenv("FOLDER_SYNCS_GAME");
  if (game == nullptr) GTEST_SKIP() << "runs only as a child of the folder-sync trace of the start";
  std::vector<std::string> unsynced;
  int code = 0;
  {
    FolderSyncRecording recording(fs::path(game).parent_path());
    std::string words[] = {"FarrowNative", game};
    char* argv[] = {words[0].data(), words[1].data(), nullptr};
    code = program_main(2, argv);
    unsynced = recording.unsynced();
  }
  std::string text;
  for (const std::string& name : unsynced) text += name + "\n";
  testing_support::write_file(std::getenv("FOLDER_SYNCS_OUT"), text);
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

TEST(FolderSyncs, TheFoldersTheStartMakesAreSyncedIntoTheirParents) {
  FARROW_REQUIRE_GUEST_PROGRAM(testing_support::hello_elf());
  TempDir dir;
  const fs::path game = dir.path / "game";
  fs::create_directories(game);
  fs::copy_file(testing_support::hello_elf(), game / "EBOOT.ELF");
  const fs::path traced = dir.path / "unsynced.txt";
  testing_support::write_file(traced, "(the child wrote nothing)\n");
  const testing_support::ProgramRun run = testing_support::run_command(
      {program_path().string(), "--gtest_filter=FolderSyncsChild.Run"}, dir.path,
      {"FOLDER_SYNCS_GAME=" + game.string(), "FOLDER_SYNCS_OUT=" + traced.string(), "FARROW_STARVATION_INTERVAL=0",
       "FARROW_STALL_WATCHDOG=off", "FARROW_DATA_DIR", "XDG_DATA_HOME=" + (dir.path / "home" / "data").string()});
  EXPECT_EQ(run.code, 4) << run.out << run.err;
  EXPECT_TRUE(fs::is_directory(game / "ms0"));
  EXPECT_TRUE(fs::is_directory(dir.path / "home" / "data" / "Farrow" / "MoskelWorldFarrow"));
  EXPECT_EQ(testing_support::read_file(traced), "") << "made, and not synced into its parent";
}

}  // namespace
}  // namespace velmora
