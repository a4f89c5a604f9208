// The guest test kit's pad program run by the built program with a pad
// script: no window, so every sample the built-in reads write is neutral, and
// the buttons the program sees come from the script alone.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "required_tools.h"
#include "system/save_test_support.h"
#include "test_environment.h"

namespace farrow::test {
namespace {

namespace fs = std::filesystem;

const fs::path kPadScriptGuestProgram = fs::path(FARROW_GUEST_DIR) / "padtest.elf";

// The buttons the program printed for each of its five reads, one per line.
std::string buttons_read(const std::string& err) {
  std::string seen;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    const std::size_t frame = line.find("frame ");
    const std::size_t buttons = line.find(" buttons ");
    if (frame == std::string::npos || buttons == std::string::npos) continue;
    seen += line.substr(frame, line.find(' ', frame + 6) - frame) + line.substr(buttons, 19) + '\n';
  }
  return seen;
}

TEST(PadScriptGuest, TheProgramSeesTheScriptedButtons) {
  FARROW_REQUIRE_GUEST_PROGRAM(kPadScriptGuestProgram);
  velmora::testing_support::ScratchDir scratch;
  const fs::path game = scratch.path / "game";
  fs::create_directories(game);
  fs::copy_file(kPadScriptGuestProgram, game / "EBOOT.ELF");

  const velmora::testing_support::ProgramRun run = velmora::testing_support::run_built_program(
      game, {"FARROW_PAD_SCRIPT=1:cross:2;4:up+jump:1", "FARROW_STARVATION_INTERVAL=0", "FARROW_STALL_WATCHDOG=off",
             "FARROW_DATA_DIR=" + (game / "data").string()});
  EXPECT_EQ(run.code, 4) << run.out << run.err;
  EXPECT_EQ(buttons_read(run.err),
            "frame 0 buttons 0x00000000\n"
            "frame 1 buttons 0x00004000\n"
            "frame 2 buttons 0x00004000\n"
            "frame 3 buttons 0x00000000\n"
            "frame 4 buttons 0x00000010\n")
      << run.err;
  EXPECT_NE(run.out.find("[farrow] pad script: 2 presses\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("ms pad script: buttons 0x4000 at read 2\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("ms pad script: buttons 0x10 at read 5\n"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace farrow::test
