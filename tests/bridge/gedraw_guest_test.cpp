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
#include "pixel_check.h"
#include "required_tools.h"
#include "test_environment.h"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

const fs::path kGedrawGuestProgram = fs::path(FARROW_GUEST_DIR) / "gedraw.elf";

// The sprite's colour C1 as the program writes it, RGBA with red in the low
// byte.
constexpr std::uint32_t kC1 = 0xFF2080F0u;

using tandril::test::TempFolder;
using testing_support::Bitmap;
using testing_support::PixelExpectation;
using testing_support::read_bmp;

// The program's colours as 0xRRGGBB: the clear colour C0 = (0x20,0x30,0x40)
// and the sprite C1 = (0xF0,0x80,0x20) at (100,50)-(200,150).
constexpr std::uint32_t kClear = 0x203040;
constexpr std::uint32_t kSprite = 0xF08020;

// Texel i of the 4x4 texture at (300,100) is i x (7,15,16): its RGBA word is
// i x 0x00100F07 with red in the low byte; no channel carries for i <= 15.
constexpr std::uint32_t texel_rgb(std::uint32_t i) { return (7 * i) << 16 | (15 * i) << 8 | 16 * i; }

// The first frame at 480x272, exact: the renderer draws at scale 1 and the
// capture keeps 8 bits a channel.
std::vector<PixelExpectation> first_frame() {
  std::vector<PixelExpectation> table = {
      {10, 10, kClear, 0, "clear colour"},
      {150, 100, kSprite, 0, "the sprite's middle"},
      {99, 100, kClear, 0, "left of the sprite"},
      {200, 100, kClear, 0, "right of the sprite"},
      {304, 100, kClear, 0, "right of the texture"},
  };
  for (std::uint32_t y = 0; y < 4; ++y) {
    for (std::uint32_t x = 0; x < 4; ++x) table.push_back({300 + x, 100 + y, texel_rgb(y * 4 + x), 0, "a texel"});
  }
  return table;
}

TEST(GeDrawGuest, TheFirstFrameCheckRefusesABlankFrame) {
  EXPECT_TRUE(testing_support::refuses_blank_frames(first_frame(), 480, 272, kClear));
}

TEST(GeDrawGuest, TheBuiltProgramShowsWritesBackAndCapturesItsFrame) {
  FARROW_REQUIRE_GUEST_PROGRAM(kGedrawGuestProgram);
  FARROW_REQUIRE_WINDOW();
  TempFolder folder;
  fs::copy_file(kGedrawGuestProgram, folder.path / "EBOOT.ELF");
  const fs::path shots = folder.path / "shots";
  fs::create_directories(shots);
  std::vector<std::string> changes = testing_support::window_child_environment();
  changes.insert(changes.end(), {"FARROW_INTERNAL_SCALE=1", "FARROW_SCREENSHOT_DIR=" + shots.string(),
                                 "FARROW_SCREENSHOT_EVERY=1", "FARROW_STARVATION_INTERVAL=0",
                                 "FARROW_STALL_WATCHDOG=off", "FARROW_DATA_DIR=" + (folder.path / "data").string(),
                                 "FARROW_TRACE_AUDIO=1"});
  const testing_support::ProgramRun child = testing_support::run_built_program(folder.path, changes);
  std::cout << child.out;  // the validation layer's reports reach CTest's check
  EXPECT_EQ(child.code, 4) << child.out << child.err;

  const std::string frame1 = (shots / "frame_1.bmp").string();
  EXPECT_NE(child.out.find("[render] frame 1 (3 draws) -> " + frame1 + "\n"), std::string::npos) << child.out;
  EXPECT_NE(child.out.find("[render] frame write-back in memory type "), std::string::npos) << child.out;
  EXPECT_NE(child.out.find("\nRuntime stopped: guest called sceKernelExitGame\n"), std::string::npos) << child.out;

  // The window, Vulkan and the audio device are shut down on the main thread
  // between the end of the run and the final reports, not by exit handlers
  // after main (where the driver's own statics may already be gone): the
  // audio output's closing totals come between the two, and the pipeline
  // cache reached the data folder, which the program made.
  const std::size_t stopped = child.out.find("\nRuntime stopped: ");
  const std::size_t closed = child.out.find("\n[audio] total frames=", stopped);
  const std::size_t threads = child.out.find("\nthreads (virtual time ");
  ASSERT_NE(closed, std::string::npos) << child.out;
  ASSERT_NE(threads, std::string::npos) << child.out;
  EXPECT_LT(closed, threads) << child.out;
  EXPECT_TRUE(fs::exists(folder.path / "data" / "pipeline_cache.bin"));

  // The picture of the first frame.
  const Bitmap bmp = read_bmp(frame1);
  ASSERT_EQ(bmp.width, 480u);
  ASSERT_EQ(bmp.height, 272u);
  EXPECT_EQ(testing_support::check_pixels(bmp, first_frame()), "");

  // What the program read from VRAM after its second flip: C1 as an 8888 word.
  char expected[32];
  std::snprintf(expected, sizeof expected, "vram 0x%08X\n", kC1);
  EXPECT_EQ(testing_support::guest_lines(child.err), expected) << child.err;
}

}  // namespace
}  // namespace velmora::test
