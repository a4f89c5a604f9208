// A save that another run of the program has in use (it holds the save-data
// folder's lock past the wait: a long backup, an import) is only busy: the
// guest kit's program asks about it in every way a game can, through the
// savedata utility and the game layer's data modes, and no answer calls it
// broken or missing; nothing of it is read, written or removed. Once the
// other run lets go, the same program's requests succeed.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "app/start_up.h"
#include "guest_run.h"
#include "required_tools.h"
#include "save_test_support.h"
#include "system/save_store.h"
#include "test_environment.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

const fs::path kSaveBusyProgram = fs::path(FARROW_GUEST_DIR) / "savebusy.elf";

// Every file below folder with its bytes.
std::map<std::string, std::string> files_below(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    const std::vector<std::uint8_t> bytes = testing_support::read_bytes(entry.path());
    files[entry.path().lexically_relative(folder).string()] = std::string(bytes.begin(), bytes.end());
  }
  return files;
}

testing_support::GuestRun run_save_requests(const fs::path& ms0) {
  install_boot_services();
  return testing_support::run_guest_program(kSaveBusyProgram, {}, ms0, 20000000, [](tandril::Runtime&) {
    // The other run is not waited for: its lock is held throughout.
    set_save_data_lock_wait(std::chrono::milliseconds(0));
  });
}

// The answers while another run holds the save-data folder: the access
// error of each family ("cannot reach the memory stick now": load
// 0x80110305, save 0x80110385, delete 0x80110345, sizes 0x801103C5, the data
// modes 0x80110325), never broken (0x80110306, 0x80110326) nor missing
// (0x80110307, 0x80110347, 0x801103C7, 0x80110327, 0x80110329). LIST only
// reads the folder names as they stand: count is what it lists.
std::string answers_while_in_use(int count) {
  return "load result 0x80110305\n"
         "listload result 0x80110305\n"
         "sizes result 0x801103C5\n"
         "list result 0x00000000\n"
         "list count " +
         std::to_string(count) +
         "\n"
         "readdata result 0x80110325\n"
         "save result 0x80110385\n"
         "listsave result 0x80110385\n"
         "writedata result 0x80110325\n"
         "makedata result 0x80110325\n"
         "erase result 0x80110325\n"
         "listdelete result 0x80110345\n"
         "delete result 0x80110345\n";
}

TEST(SaveBusyGuest, ASaveAnotherRunHasInUseIsNeverAnsweredBrokenOrMissing) {
  FARROW_REQUIRE_GUEST_PROGRAM(kSaveBusyProgram);
  testing_support::ScratchDir scratch;
  const fs::path ms0 = scratch.path / "ms0";
  const SaveRequest request{"TQWZ73461", "KIT", "DATA.BIN"};
  SaveContent content;
  const std::string data = "Four hares in the hedge";
  content.data.assign(data.begin(), data.end());
  content.title = "Farrow";
  content.savedata_title = "Moskel World";
  content.detail = "Chapter 3";
  std::string error;
  ASSERT_TRUE(write_save(ms0, request, content, error)) << error;
  const std::map<std::string, std::string> before = files_below(ms0);

  // The save where it is; and its folder away from its name, as another
  // run's delete or import has it between two of its steps (moved to a
  // hidden name, not yet moved back or replaced).
  const fs::path folder = save_folder_path(ms0, request);
  const fs::path away = folder.parent_path() / ".TQWZ73461KIT.moving";
  for (const bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "the save's folder moved away by the other run" : "the save in place");
    testing_support::SaveDataHeldElsewhere other(savedata_folder(ms0));
    ASSERT_TRUE(other.holds()) << "the other run never took the save-data lock";
    if (moved) fs::rename(folder, away);
    const std::map<std::string, std::string> held = files_below(ms0);
    const testing_support::GuestRun run = run_save_requests(ms0);
    EXPECT_EQ(run.failure, "");
    EXPECT_EQ(run.stop_message, "guest called sceKernelExitGame") << run.out << run.err;
    EXPECT_EQ(testing_support::guest_lines(run.err), answers_while_in_use(moved ? 0 : 1)) << run.out << run.err;
    EXPECT_EQ(run.err.find("broken save"), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("broken save"), std::string::npos) << run.out;
    EXPECT_EQ(files_below(ms0), held) << "a request changed the saves while another run had them";
    if (moved) fs::rename(away, folder);
    other.let_go();
  }
  EXPECT_EQ(files_below(ms0), before);

  // Free: each request succeeds in turn, and the last delete finds nothing.
  const testing_support::GuestRun run = run_save_requests(ms0);
  EXPECT_EQ(run.stop_message, "guest called sceKernelExitGame") << run.out << run.err;
  EXPECT_EQ(testing_support::guest_lines(run.err),
            "load result 0x00000000\n"
            "listload result 0x00000000\n"
            "sizes result 0x00000000\n"
            "list result 0x00000000\n"
            "list count 1\n"
            "readdata result 0x00000000\n"
            "save result 0x00000000\n"
            "listsave result 0x00000000\n"
            "writedata result 0x00000000\n"
            "makedata result 0x00000000\n"
            "erase result 0x00000000\n"
            "listdelete result 0x00000000\n"
            "delete result 0x80110347\n")
      << run.out << run.err;
  EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
}  // namespace velmora
