// The guest test kit's save program run by the built program on a temporary
// game folder: it saves a text, loads it back and prints what it saw.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "required_tools.h"
#include "save_test_support.h"
#include "system/param_sfo.h"
#include "test_environment.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing_support::read_bytes;

const fs::path kSavedataGuestProgram = fs::path(FARROW_GUEST_DIR) / "savetest.elf";

// Runs FarrowNative on the game folder, headless and unpaced.
testing_support::ProgramRun run_program(const fs::path& game) {
  // Both runs of the test get the same folder and environment, so the second finds the save the
  // first left under ms0. TZ is pinned to UTC so that local times in the child do not depend on
  // the host.
  return testing_support::run_built_program(game, {"FARROW_STARVATION_INTERVAL=0", "FARROW_STALL_WATCHDOG=off",
                                                   "TZ=UTC", "FARROW_DATA_DIR=" + (game / "data").string()});
}

TEST(SavedataGuest, TheProgramSavesAndLoadsATextThroughTheBuiltProgram) {
  FARROW_REQUIRE_GUEST_PROGRAM(kSavedataGuestProgram);
  testing_support::ScratchDir game;
  fs::copy_file(kSavedataGuestProgram, game.path / "EBOOT.ELF");
  const fs::path save = game.path / "ms0" / "PSP" / "SAVEDATA" / "TQWZ73461KIT";

  // Both runs must print exactly this text, so overwriting a save looks to the game just like
  // creating one. The 29 bytes are the length of the sentence, without a terminating zero.
  const char* const expected =
      "save start 0 shutdown 0\n"
      "save result 0x00000000 statuses 2340\n"
      "load start 0 shutdown 0\n"
      "load result 0x00000000 statuses 2340\n"
      "loaded 29 bytes: Nine acorns under the old oak\n"
      "title Farrow, savedata title Save kit\n";
  testing_support::ProgramRun child = run_program(game.path);
  EXPECT_EQ(child.code, 4) << child.err;
  EXPECT_EQ(testing_support::guest_lines(child.err), expected) << child.err;
  EXPECT_NE(child.err.find("[savedata] SAVE (3) game=\"TQWZ73461\" save=\"KIT\" file=\"DATA.BIN\"\n"),
            std::string::npos)
      << child.err;
  EXPECT_NE(child.err.find("[savedata] saved 29 bytes to " + save.string() + "\n"), std::string::npos) << child.err;
  EXPECT_NE(child.err.find("[savedata] loaded 29 bytes from " + save.string() + "\n"), std::string::npos)
      << child.err;

  // Kept as raw bytes, not only parsed, because after the second run the copy under .previous has
  // to match it byte for byte.
  const std::vector<std::uint8_t> image = read_bytes(save / "PARAM.SFO");
  const auto sfo = parse_param_sfo(image);
  ASSERT_TRUE(sfo.has_value());
  std::vector<std::string> keys;
  for (const auto& [key, entry] : sfo->entries) keys.push_back(key);
  // The comparison is exact: a missing key, an extra one or another iteration order of entries
  // fails it.
  EXPECT_EQ(keys, (std::vector<std::string>{"CATEGORY", "PARENTAL_LEVEL", "SAVEDATA_DETAIL", "SAVEDATA_DIRECTORY",
                                            "SAVEDATA_FILE_LIST", "SAVEDATA_PARAMS", "SAVEDATA_TITLE", "TITLE"}));
  // The folder name is the game name TQWZ73461 and the save name KIT joined with nothing between
  // them.
  EXPECT_EQ(sfo->text("SAVEDATA_DIRECTORY"), "TQWZ73461KIT");
  EXPECT_EQ(sfo->text("SAVEDATA_DETAIL"), "Acorns\nSecond line");
  EXPECT_EQ(sfo->text("TITLE"), "Farrow");
  // A first save has nothing to replace. Checking that here shows that the files found under
  // .previous later were put there by the second run.
  EXPECT_FALSE(fs::exists(game.path / "ms0" / "PSP" / "SAVEDATA" / ".previous" / "TQWZ73461KIT"));

  // The second run overwrites a readable save: its former files are kept.
  child = run_program(game.path);
  EXPECT_EQ(child.code, 4) << child.err;
  EXPECT_EQ(testing_support::guest_lines(child.err), expected) << child.err;
  const fs::path previous = game.path / "ms0" / "PSP" / "SAVEDATA" / ".previous" / "TQWZ73461KIT";
  EXPECT_EQ(read_bytes(previous / "PARAM.SFO"), image);
  // The data file holds the bytes as the program gave them, so they compare directly with the
  // text.
  const std::vector<std::uint8_t> data = read_bytes(previous / "DATA.BIN");
  EXPECT_EQ(std::string(data.begin(), data.end()), "Nine acorns under the old oak");
}

}  // namespace
}  // namespace velmora
