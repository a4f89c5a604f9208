// A frame the GE draws, end to end: the guest test kit's gedraw program run
// through the built program in a window on lavapipe with the validation
// layer. Its first frame is captured as a BMP by the flip, and the program
// reads back from VRAM what the renderer wrote there.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "bmp_file.h"
#include "kernel/io_test_support.h"
#include "test_environment.h"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

const fs::path kProgram = fs::path(FARROW_GUEST_DIR) / "gedraw.elf";

// The program's colours, RGBA with red in the low byte.
constexpr std::uint32_t kC0 = 0xFF403020u;
constexpr std::uint32_t kC1 = 0xFF2080F0u;

std::uint32_t texel(std::uint32_t i) { return 0xFF000000u | (i * 0x00100F07u); }

using tandril::test::TempFolder;
using testing_support::Bitmap;
using testing_support::read_bmp;

TEST(GeDrawGuest, TheBuiltProgramShowsWritesBackAndCapturesItsFrame) {
  if (!fs::exists(kProgram)) GTEST_SKIP() << kProgram << " is not built";
  FARROW_REQUIRE_WINDOW();
  TempFolder folder;
  fs::copy_file(kProgram, folder.path / "EBOOT.ELF");
  const fs::path shots = folder.path / "shots";
  fs::create_directories(shots);
  std::vector<std::string> changes = testing_support::window_child_environment();
  changes.insert(changes.end(), {"FARROW_INTERNAL_SCALE=1", "FARROW_SCREENSHOT_DIR=" + shots.string(),
                                 "FARROW_SCREENSHOT_EVERY=1", "FARROW_STARVATION_INTERVAL=0",
                                 "FARROW_STALL_WATCHDOG=off", "FARROW_DATA_DIR=" + (folder.path / "data").string()});
  const testing_support::ProgramRun child = testing_support::run_built_program(folder.path, changes);
  std::cout << child.out;  // the validation layer's reports reach CTest's check
  EXPECT_EQ(child.code, 4) << child.out << child.err;

  const std::string frame1 = (shots / "frame_1.bmp").string();
  EXPECT_NE(child.out.find("[render] frame 1 (3 draws) -> " + frame1 + "\n"), std::string::npos) << child.out;
  EXPECT_NE(child.out.find("[render] frame write-back in memory type "), std::string::npos) << child.out;
  EXPECT_NE(child.out.find("\nRuntime stopped: guest called sceKernelExitGame\n"), std::string::npos) << child.out;

  // The picture of the first frame.
  const Bitmap bmp = read_bmp(frame1);
  ASSERT_EQ(bmp.width, 480u);
  ASSERT_EQ(bmp.height, 272u);
  EXPECT_EQ(bmp.at(10, 10), kC0);
  EXPECT_EQ(bmp.at(150, 100), kC1);
  EXPECT_EQ(bmp.at(99, 100), kC0);
  EXPECT_EQ(bmp.at(200, 100), kC0);
  for (std::uint32_t y = 0; y < 4; ++y) {
    for (std::uint32_t x = 0; x < 4; ++x) EXPECT_EQ(bmp.at(300 + x, 100 + y), texel(y * 4 + x)) << x << ',' << y;
  }
  EXPECT_EQ(bmp.at(304, 100), kC0);

  // What the program read from VRAM after its second flip: C1 as an 8888 word.
  char expected[32];
  std::snprintf(expected, sizeof expected, "vram 0x%08X\n", kC1);
  EXPECT_EQ(testing_support::guest_lines(child.err), expected) << child.err;
}

}  // namespace
}  // namespace velmora::test
