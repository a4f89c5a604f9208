// Frame interpolation end to end: the guest test kit's gespin program (a
// turning 3D scene at 20 game frames a second) run through the built program
// in a window on lavapipe with the validation layer, presenting at 60 a
// second. The statistics lines show blended pictures between the flips, and
// a captured frame shows the cubes at pixels worked out from gespin.c.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "bmp_file.h"
#include "kernel/io_test_support.h"
#include "required_tools.h"
#include "test_environment.h"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

using testing_support::Bitmap;
using testing_support::read_bmp;

const fs::path kProgram = fs::path(FARROW_GUEST_DIR) / "gespin.elf";

// gespin's frame 81 looks straight ahead again (the camera turns 39 steps one
// way, 40 back and one forward), with all six cubes; the captures below take
// it (FARROW_SCREENSHOT_EVERY=81).
constexpr int kStraightFrame = 81;

// Where gespin's cubes lie on the 480x272 screen at frame 81, worked out
// from gespin.c: the view is the world moved down by 1; the projection is 90
// degrees high at 480:272, so a point (x, y, z) of view space lands at
// (240 + 240 x / (-z) / (480/272), 136 - 136 y / (-z)).
// - Cube 2 (unlit, colour 0xFF2040F0) at (0, -1, -6): in view space its
//   front face is z = -5.5, x -0.5..0.5, y -2.5..-1.5, on screen
//   x 227.6..252.4, y 173.1..197.8; nothing stands in front of it.
// - Cube 4 (unlit, colour 0xFFF04020) at (3.5, -1.5, -10): front face
//   z = -9.5, x 3..4, y -3..-2, on screen x 282.9..297.3, y 164.6..178.9.
// - Above the middle of the screen at (240, 40) no cube reaches: the clear
//   colour 0xFF302010.
struct NamedPixel {
  const char* what;
  std::uint32_t x, y;  // on the 480x272 grid
  std::uint32_t colour;
};
constexpr NamedPixel kGespinPixels[] = {
    {"cube 2 front face", 240, 185, 0xFF2040F0u},
    {"cube 4 front face", 290, 172, 0xFFF04020u},
    {"clear colour above the cubes", 240, 40, 0xFF302010u},
};

// What is wrong with a capture of gespin's frame 81 at its named pixels
// (scaled from the 480x272 grid to the picture's size); empty when nothing.
std::string gespin_picture_faults(const Bitmap& bmp) {
  if (bmp.width == 0 || bmp.height == 0) return "no picture";
  std::string faults;
  for (const NamedPixel& p : kGespinPixels) {
    const std::uint32_t x = p.x * bmp.width / 480;
    const std::uint32_t y = p.y * bmp.height / 272;
    const std::uint32_t seen = bmp.at(x, y);
    if (seen != p.colour) {
      char line[160];
      std::snprintf(line, sizeof line, "%s at (%u, %u): 0x%08X, expected 0x%08X\n", p.what, x, y, seen, p.colour);
      faults += line;
    }
  }
  return faults;
}

TEST(InterpolationProgram, ThePixelCheckFailsOnAPictureOfOnlyTheClearColour) {
  Bitmap blank;
  blank.width = 480;
  blank.height = 272;
  blank.pixels.assign(std::size_t{480} * 272, 0xFF302010u);
  EXPECT_NE(gespin_picture_faults(blank), "");
  blank.width = 960;
  blank.height = 544;
  blank.pixels.assign(std::size_t{960} * 544, 0xFF302010u);
  EXPECT_NE(gespin_picture_faults(blank), "");
  EXPECT_EQ(gespin_picture_faults(Bitmap{}), "no picture");
}

TEST(InterpolationProgram, TheBuiltProgramBlendsPicturesBetweenFlips) {
  FARROW_REQUIRE_GUEST_PROGRAM(kProgram);
  FARROW_REQUIRE_WINDOW();
  tandril::test::TempFolder folder;
  fs::copy_file(kProgram, folder.path / "EBOOT.ELF");
  const fs::path shots = folder.path / "shots";
  fs::create_directories(shots);
  std::vector<std::string> changes = testing_support::window_child_environment();
  // The in-between pictures on the virtual schedule: every one is presented
  // right after its flip whatever the machine's speed, so the verdict does
  // not rest on meeting the real-time budget.
  changes.insert(changes.end(), {"FARROW_FRAME_RATE=60", "FARROW_FRAME_RATE_AUTO=0", "FARROW_TRACE_INTERPOLATION=1",
                                 "FARROW_INTERPOLATION_VIRTUAL_PRESENTS=1", "FARROW_INTERNAL_SCALE=1", "FARROW_STARVATION_INTERVAL=0",
                                 "FARROW_STALL_WATCHDOG=off", "FARROW_SCREENSHOT_DIR=" + shots.string(),
                                 "FARROW_SCREENSHOT_EVERY=" + std::to_string(kStraightFrame),
                                 "FARROW_DATA_DIR=" + (folder.path / "data").string()});
  const testing_support::ProgramRun child = testing_support::run_built_program(folder.path, changes);
  std::cout << child.out;  // the validation layer's reports reach CTest's check
  EXPECT_EQ(child.code, 4) << child.out << child.err;
  EXPECT_NE(child.out.find("\nRuntime stopped: guest called sceKernelExitGame\n"), std::string::npos) << child.out;
  EXPECT_EQ(testing_support::guest_lines(child.err), "frames 150\n") << child.err;

  // Each statistics window prints its three lines; at least one window saw
  // blended presents.
  std::istringstream lines(child.out);
  std::string line;
  int windows = 0, guards = 0, blended = 0;
  while (std::getline(lines, line)) {
    if (line.starts_with("[interp] guards: ")) ++guards;
    if (!line.starts_with("[interp] 60 of 60 fps, ")) continue;
    ++windows;
    const std::size_t at = line.find("; presents ");
    ASSERT_NE(at, std::string::npos) << line;
    unsigned presents = 0, count = 0;
    ASSERT_EQ(std::sscanf(line.c_str() + at, "; presents %u, %u blended", &presents, &count), 2) << line;
    if (count > 0) ++blended;
  }
  EXPECT_GT(windows, 0) << child.out;
  EXPECT_EQ(guards, windows) << child.out;
  EXPECT_GT(blended, 0) << child.out;

  const Bitmap frame = read_bmp(shots / ("frame_" + std::to_string(kStraightFrame) + ".bmp"));
  EXPECT_EQ(gespin_picture_faults(frame), "") << child.out;
}

// The replay check end to end: gespin draws four cubes a frame, then six from
// its tenth frame; a threshold between the two starts checks at the rise.
// Each checked frame, drawn again, and the carried picture match what was
// presented to the pixel, and the five pictures of the first check are
// written.
TEST(InterpolationProgram, TheRiseInDrawsStartsReplayChecksThatFindNoDifference) {
  FARROW_REQUIRE_GUEST_PROGRAM(kProgram);
  FARROW_REQUIRE_WINDOW();
  tandril::test::TempFolder folder;
  fs::copy_file(kProgram, folder.path / "EBOOT.ELF");
  const fs::path shots = folder.path / "shots";
  fs::create_directories(shots);
  std::vector<std::string> changes = testing_support::window_child_environment();
  changes.insert(changes.end(), {"FARROW_FRAME_RATE=60", "FARROW_FRAME_RATE_AUTO=0", "FARROW_CHECK_REPLAY_AFTER=5",
                                 "FARROW_SCREENSHOT_DIR=" + shots.string(),
                                 "FARROW_SCREENSHOT_EVERY=" + std::to_string(kStraightFrame),
                                 "FARROW_STARVATION_INTERVAL=0",
                                 "FARROW_STALL_WATCHDOG=off", "FARROW_DATA_DIR=" + (folder.path / "data").string()});
  const testing_support::ProgramRun child = testing_support::run_built_program(folder.path, changes);
  std::cout << child.out;  // the validation layer's reports reach CTest's check
  EXPECT_EQ(child.code, 4) << child.out << child.err;
  EXPECT_EQ(testing_support::guest_lines(child.err), "frames 150\n") << child.err;

  std::istringstream lines(child.out);
  std::string line;
  std::vector<unsigned> checked;
  int carries = 0;
  while (std::getline(lines, line)) {
    unsigned frame = 0, differ = 0, pixels = 0, draws = 0;
    if (std::sscanf(
            line.c_str(),
            "[interp] replay check at frame %u: %u of %u pixels differ from the frame drawn again (%u draw calls)",
            &frame, &differ, &pixels, &draws) == 4) {
      EXPECT_EQ(differ, 0u) << line;
      EXPECT_EQ(pixels, 522240u) << line;
      checked.push_back(frame);
    } else if (line.starts_with("[interp] carry check")) {
      ++carries;
      EXPECT_NE(line.find(": 0 of 522240 pixels differ"), std::string::npos) << line;
    }
  }
  ASSERT_FALSE(checked.empty()) << child.out;
  EXPECT_EQ(carries, static_cast<int>(checked.size())) << child.out;
  for (const char* part : {"older", "again", "half", "newer", "ahead"}) {
    const fs::path picture = shots / ("replay_" + std::to_string(checked.front()) + "_" + part + ".bmp");
    EXPECT_TRUE(fs::exists(picture)) << picture;
  }
  const Bitmap frame = read_bmp(shots / ("frame_" + std::to_string(kStraightFrame) + ".bmp"));
  EXPECT_EQ(gespin_picture_faults(frame), "") << child.out;
}

}  // namespace
}  // namespace velmora::test
