// An input script driving the built program end to end: the guest test
// kit's gedraw program in a window on lavapipe with the validation layer,
// the script pressing a button of its virtual gamepad (the program prints
// the pad when it changes), capturing the window twice and closing it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "bmp_file.h"
#include "kernel/io_test_support.h"
#include "pixel_check.h"
#include "required_tools.h"
#include "test_environment.h"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

const fs::path kProgram = fs::path(FARROW_GUEST_DIR) / "gedraw.elf";

using tandril::test::TempFolder;
using testing_support::Bitmap;
using testing_support::PixelExpectation;
using testing_support::read_bmp;

// gedraw's 480x272 frame shown at twice its size: the clear colour 0x203040
// and the sprite 0xF08020 at (100,50)-(200,150), i.e. (200,100)-(400,300).
constexpr std::uint32_t kInputScriptProgramClear = 0x203040;
const PixelExpectation kGedrawWindow[] = {
    {20, 20, kInputScriptProgramClear, 2, "clear colour"},
    {300, 200, 0xF08020, 2, "the sprite's middle"},
    {190, 200, kInputScriptProgramClear, 2, "left of the sprite"},
    {410, 200, kInputScriptProgramClear, 2, "right of the sprite"},
};

TEST(InputScriptProgram, TheWindowCheckRefusesABlankFrame) {
  EXPECT_TRUE(testing_support::refuses_blank_frames(kGedrawWindow, 960, 544, kInputScriptProgramClear));
}

TEST(InputScriptProgram, AScriptPressesCapturesAndClosesTheWindow) {
  FARROW_REQUIRE_GUEST_PROGRAM(kProgram);
  FARROW_REQUIRE_WINDOW();
  TempFolder folder;
  fs::copy_file(kProgram, folder.path / "EBOOT.ELF");
  const fs::path shots = folder.path / "shots";
  fs::create_directories(shots);
  std::vector<std::string> changes = testing_support::window_child_environment();
  changes.insert(changes.end(), {"FARROW_SCREENSHOT_DIR=" + shots.string(),
                                 "FARROW_INPUT_SCRIPT=10:pad a 3;20:shot s;25:shot x.png;30:shot ../escape;40:quit",
                                 "FARROW_STARVATION_INTERVAL=0", "FARROW_STALL_WATCHDOG=off",
                                 "FARROW_DATA_DIR=" + (folder.path / "data").string()});
  const testing_support::ProgramRun child = testing_support::run_built_program(folder.path, changes);
  std::cout << child.out;  // the validation layer's reports reach CTest's check
  EXPECT_EQ(child.code, 4) << child.out << child.err;

  const std::string& out = child.out;
  EXPECT_NE(out.find("[script] 5 steps\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[pad] Velmora input script connected; confirm (circle) on the east button, right stick as "
                     "camera\n"),
            std::string::npos)
      << out;
  const std::string s_path = shots.string() + "/s.bmp";
  EXPECT_NE(out.find("[render] window 960x544 -> " + s_path + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[render] window 960x544 -> " + shots.string() + "/x.png.bmp\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[script] shot ../escape refused: the name must be a plain file name\n"), std::string::npos)
      << out;
  EXPECT_FALSE(fs::exists(folder.path / "escape.bmp"));
  EXPECT_NE(out.find("\nRuntime stopped: window closed\n"), std::string::npos) << out;

  // South presses cross (the game confirms with circle); three frames later
  // it is let go.
  EXPECT_NE(testing_support::guest_lines(child.err).find("\npad 0x00004000\npad 0x00000000\n"), std::string::npos)
      << child.err;

  const Bitmap bmp = read_bmp(s_path);
  ASSERT_EQ(bmp.width, 960u);
  ASSERT_EQ(bmp.height, 544u);
  EXPECT_EQ(testing_support::check_pixels(bmp, kGedrawWindow), "");
  const Bitmap second = read_bmp(shots / "x.png.bmp");
  EXPECT_EQ(second.width, 960u);
}

}  // namespace
}  // namespace velmora::test
