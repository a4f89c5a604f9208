// The demo of scripts/run.sh as a newcomer meets it: scripts/demo.sh with a
// display runs the guest test kit's gespin program in a window (lavapipe,
// the validation layer on) until the program ends by itself, and the window
// shows its cubes.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <iostream>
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

using testing_support::PixelExpectation;

// gespin's 480x272 frame at twice its size, six game frames in (the camera
// turned 2.5 degrees). Its clear is 0xFF302010 (A B G R). The unlit cube at
// (0, -1, -6) of colour 0xFF2040F0 sits 2 below and 6 ahead of the camera:
// its front face (0.5 nearer) spans y from 1.5/5.5 to 2.5/5.5 below the
// centre in the 90-degree view, i.e. rows 173-198 of 272, and about 12
// columns either side of column 246 (the turn moves it 6 columns right).
constexpr std::uint32_t kClear = 0x102030;
const PixelExpectation kDemoWindow[] = {
    {20, 20, kClear, 2, "clear colour, top left"},
    {940, 20, kClear, 2, "clear colour, top right"},
    {492, 372, 0xF04020, 8, "the near unlit cube's front face"},
    {492, 300, kClear, 2, "above the near cube"},
};

TEST(DemoScript, TheWindowCheckRefusesABlankFrame) {
  EXPECT_TRUE(testing_support::refuses_blank_frames(kDemoWindow, 960, 544, kClear));
}

TEST(DemoScript, WithADisplayTheDemoDrawsCubesInTheWindowAndEndsByItself) {
  const fs::path program = fs::path(FARROW_GUEST_DIR) / "gespin.elf";
  FARROW_REQUIRE_GUEST_PROGRAM(program);
  FARROW_REQUIRE_WINDOW();
  tandril::test::TempFolder folder;
  const fs::path shots = folder.path / "shots";
  fs::create_directories(shots);
  // The script's own tools (bash, cp, tee, grep) must not run with the
  // sanitizer runtime preloaded, as the window tests' children otherwise are
  // (a preloaded bash can hang in fork); the program itself loads it as its
  // own dependency, and its leaks are checked by the other window tests.
  std::vector<std::string> changes;
  for (const std::string& change : testing_support::window_child_environment()) {
    if (!change.starts_with("LD_PRELOAD=")) changes.push_back(change);
  }
  changes.push_back("ASAN_OPTIONS=detect_leaks=0");
  changes.insert(changes.end(), {"FARROW_SCREENSHOT_DIR=" + shots.string(), "FARROW_INPUT_SCRIPT=6:shot demo",
                                 "FARROW_DATA_DIR=" + (folder.path / "data").string()});
  const testing_support::ProgramRun run = testing_support::run_command(
      {"/bin/bash", std::string(FARROW_TEST_SOURCE_DIR) + "/scripts/demo.sh", FARROW_TEST_BINARY_DIR}, folder.path,
      changes);
  std::cout << run.out;  // the validation layer's reports reach CTest's check
  EXPECT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("running the guest program gespin in a window"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\nRuntime stopped: guest called sceKernelExitGame\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("demo.sh: the demo guest program ran to its end.\n"), std::string::npos) << run.out;

  const testing_support::Bitmap shot = testing_support::read_bmp(shots / "demo.bmp");
  ASSERT_EQ(shot.width, 960u) << run.out;
  ASSERT_EQ(shot.height, 544u);
  EXPECT_EQ(testing_support::check_pixels(shot, kDemoWindow), "");
}

}  // namespace
}  // namespace velmora::test
