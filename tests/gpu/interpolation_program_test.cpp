// Frame interpolation end to end: the guest test kit's gespin program (a
// turning 3D scene at 20 game frames a second) run through the built program
// in a window on lavapipe with the validation layer, presenting at 60 a
// second. The statistics lines show blended pictures between the flips.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/io_test_support.h"
#include "test_environment.h"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

const fs::path kProgram = fs::path(FARROW_GUEST_DIR) / "gespin.elf";

TEST(InterpolationProgram, TheBuiltProgramBlendsPicturesBetweenFlips) {
  if (!fs::exists(kProgram)) GTEST_SKIP() << kProgram << " is not built";
  FARROW_REQUIRE_WINDOW();
  tandril::test::TempFolder folder;
  fs::copy_file(kProgram, folder.path / "EBOOT.ELF");
  std::vector<std::string> changes = testing_support::window_child_environment();
  changes.insert(changes.end(), {"FARROW_FRAME_RATE=60", "FARROW_FRAME_RATE_AUTO=0", "FARROW_TRACE_INTERPOLATION=1",
                                 "FARROW_STARVATION_INTERVAL=0", "FARROW_STALL_WATCHDOG=off",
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
}

// The replay check end to end: gespin draws four cubes a frame, then six from
// its tenth frame; a threshold between the two starts checks at the rise.
// Each checked frame, drawn again, and the carried picture match what was
// presented to the pixel, and the five pictures of the first check are
// written.
TEST(InterpolationProgram, TheRiseInDrawsStartsReplayChecksThatFindNoDifference) {
  if (!fs::exists(kProgram)) GTEST_SKIP() << kProgram << " is not built";
  FARROW_REQUIRE_WINDOW();
  tandril::test::TempFolder folder;
  fs::copy_file(kProgram, folder.path / "EBOOT.ELF");
  const fs::path shots = folder.path / "shots";
  fs::create_directories(shots);
  std::vector<std::string> changes = testing_support::window_child_environment();
  changes.insert(changes.end(), {"FARROW_FRAME_RATE=60", "FARROW_FRAME_RATE_AUTO=0", "FARROW_CHECK_REPLAY_AFTER=5",
                                 "FARROW_SCREENSHOT_DIR=" + shots.string(), "FARROW_STARVATION_INTERVAL=0",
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
}

}  // namespace
}  // namespace velmora::test
