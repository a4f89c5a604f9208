// The guest test kit's game layer program run by the built program on a game
// folder with a generated disc image: it saves and reads back with the data
// modes, asks for the battery level and installs the game data through the
// install dialog.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "capped_wait.h"
#include "required_tools.h"
#include "system/save_test_support.h"
#include "test_environment.h"

namespace farrow::test {
namespace {

namespace fs = std::filesystem;

// The guest directory arrives as a macro, so the path to the program is fixed when this test is
// compiled.
const fs::path kProgram = fs::path(FARROW_GUEST_DIR) / "gamelayer.elf";

TEST(GameLayerGuest, SavesReadsBackAndInstallsTheGameData) {
  FARROW_REQUIRE_GUEST_PROGRAM(kProgram);
  velmora::testing_support::ScratchDir scratch;
  const fs::path game = scratch.path / "game";
  const fs::path disc = scratch.path / "disc";
  fs::create_directories(disc / "PSP_GAME/INSDIR");
  // The three sizes sit at the edges of a copy: nothing at all, exactly 2048 bytes (one ISO9660
  // sector), and one byte past 1 MiB.
  velmora::testing_support::write_bytes(disc / "PSP_GAME/INSDIR/A0.BIN", {});
  velmora::testing_support::write_bytes(disc / "PSP_GAME/INSDIR/B2K.BIN", std::vector<std::uint8_t>(2048, 0x42));
  std::vector<std::uint8_t> big((1u << 20) + 1);
  // i * 31 alone repeats every 256 bytes; adding i / 999 breaks that, so data landing at a wrong
  // offset differs. Byte 0 is 0, byte 1024 is 1 and the last byte, at 1048576, is 25.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31 + i / 999);
  velmora::testing_support::write_bytes(disc / "PSP_GAME/INSDIR/C1M.BIN", big);
  fs::create_directories(game);
  const std::string make = "genisoimage -quiet -o '" + (game / "disc.iso").string() + "' '" + disc.string() +
                           "' >/dev/null 2>&1";
  ASSERT_EQ(velmora::testing_support::run_shell(make), 0) << "genisoimage failed (is it installed?)";
  fs::copy_file(kProgram, game / "EBOOT.ELF");

  const velmora::testing_support::ProgramRun run = velmora::testing_support::run_built_program(
      game, {"FARROW_STARVATION_INTERVAL=0", "FARROW_STALL_WATCHDOG=off",
             "FARROW_DATA_DIR=" + (game / "data").string()});
  EXPECT_EQ(run.code, 4) << run.out << run.err;
  // The read-back asks for less than was saved: "Seven pebbl" is the first 11 bytes of the 26
  // checked in DATA.BIN below. The install's 12340 is the same order of statuses the dialog test
  // walks by hand.
  EXPECT_EQ(velmora::testing_support::guest_lines(run.err),
            "makedata start 0 result 0x00000000\n"
            "makedata statuses 2340\n"
            "readdata start 0 result 0x00000000\n"
            "readdata statuses 2340\n"
            "readdata size 11 text Seven pebbl\n"
            "battery 100\n"
            "install start 0 shutdown 0 result 0x00000000\n"
            "install statuses 12340\n")
      << run.out << run.err;
  EXPECT_NE(run.out.find("savedata MAKEDATA (14) game=\"TQWZ73461\" save=\"KIT\" file=\"DATA.BIN\" -> 0x0\n"),
            std::string::npos)
      << run.out;
  // The match stops before the duration, which differs from run to run. 2048 + 1048577 bytes show
  // as whole MiB, hence 1.
  EXPECT_NE(run.out.find("[farrow] game data installed into " +
                         (game / "ms0/PSP/SAVEDATA/TQWZ73461INS").string() +
                         ": 3 files copied (1 MiB), 0 already there, "),
            std::string::npos)
      << run.out;

  // The save holds the text's terminating zero too, so it has to be added to the expected string.
  const auto data = velmora::testing_support::read_bytes(game / "ms0/PSP/SAVEDATA/TQWZ73461KIT/DATA.BIN");
  EXPECT_EQ(std::string(data.begin(), data.end()), std::string("Seven pebbles by the mill") + '\0');
  for (const char* name : {"A0.BIN", "B2K.BIN", "C1M.BIN"}) {
    // cmp -s prints nothing and exits with 0 only when both files exist and are identical, so a
    // file that was not installed fails here as well.
    const std::string cmp = "cmp -s '" + (disc / "PSP_GAME/INSDIR" / name).string() + "' '" +
                            (game / "ms0/PSP/SAVEDATA/TQWZ73461INS" / name).string() + "'";
    EXPECT_EQ(velmora::testing_support::run_shell(cmp), 0) << name;
  }
}

}  // namespace
}  // namespace farrow::test
