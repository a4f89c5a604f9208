// The guest test kit's dialog program run by the built program with a fixed
// player name: the keyboard dialog answers with it, then a message dialog
// answers yes.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "required_tools.h"
#include "save_test_support.h"
#include "test_environment.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

const fs::path kUtilityDialogsGuestProgram = fs::path(FARROW_GUEST_DIR) / "osktest.elf";

TEST(UtilityDialogsGuest, TheKeyboardAnswersWithTheConfiguredNameAndTheMessageWithYes) {
  FARROW_REQUIRE_GUEST_PROGRAM(kUtilityDialogsGuestProgram);
  testing_support::ScratchDir game;
  fs::copy_file(kUtilityDialogsGuestProgram, game.path / "EBOOT.ELF");
  const testing_support::ProgramRun run = testing_support::run_built_program(
      game.path, {"FARROW_STARVATION_INTERVAL=0", "FARROW_STALL_WATCHDOG=off", "FARROW_OSK_TEXT=Ann",
                  "FARROW_DATA_DIR=" + (game.path / "data").string()});
  EXPECT_EQ(run.code, 4) << run.out << run.err;
  EXPECT_EQ(testing_support::guest_lines(run.err),
            "osk start 0 finished 3 shutdown 0\n"
            "osk text Ann result 2\n"
            "message button 1 result 0\n")
      << run.err;
  EXPECT_NE(run.out.find("[osk] entered \"Ann\"\n"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("[msgdialog] \"Save?\" [yes/no] -> yes\n"), std::string::npos) << run.err;
  EXPECT_EQ(run.out.find("Unknown HLE function"), std::string::npos) << run.out;
  EXPECT_EQ(run.err.find("Unknown HLE function"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace velmora
