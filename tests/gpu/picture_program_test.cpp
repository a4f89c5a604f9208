// Pictures whose pixels are worked out by hand, end to end: the guest test
// kit's gepicture program run through the built program in a window on
// lavapipe with the validation layer, its two frames captured as BMP files
// and checked at named pixels. Frame 1 is drawn by the GE with the reversed
// depth range most PSP games use (a depth clear to 0, test "greater or
// equal"), six texture functions, two alpha tests and two fixed-colour
// blends; frame 2 is a picture the CPU wrote into main memory, shown without
// any sceDisplaySetMode call.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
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

const fs::path kPictureProgramProgram = fs::path(FARROW_GUEST_DIR) / "gepicture.elf";

// The program's colours, RGBA with red in the low byte.
constexpr std::uint32_t kClear = 0xFF302010u;
constexpr std::uint32_t kFront = 0xFF20C0E0u;
constexpr std::uint32_t kSprite = 0xFF10F0F0u;
constexpr std::uint32_t kMasked = 0xFFFF8000u;  // drawn with alpha 0x35; the capture drops alpha
// Fixed-colour blending of OVER = (0xFF, 0x80, 0x00, alpha 0) onto UNDER =
// (0x00, 0x80, 0xFF): OVER x A + UNDER x B.
// A = 0x404040, B = 0xBFBFBF: red 0xFF x 64/255 = 64, green 0x80 x 64/255 +
// 0x80 x 191/255 = 128, blue 0xFF x 191/255 = 191.
constexpr std::uint32_t kBlendQuarter = 0xFFBF8040u;
// A = 0 and B = 0xFFFFFF: UNDER unchanged.
constexpr std::uint32_t kBlendUnder = 0xFFFF8000u;
constexpr std::uint32_t kLeft = 0xFF4080C0u;
constexpr std::uint32_t kRight = 0xFFC08040u;

// Vertex colour C = (0x60, 0xA0, 0xFF, 0xFF), environment colour E = (0x00,
// 0xFF, 0x80), texels t0 = (0xFF, 0x00, 0x80, 0xFF), t1 = (0x00, 0xFF, 0x40,
// 0x80), t2 = (0x80, 0x80, 0x80, 0x00), t3 = (0x20, 0x60, 0xC0, 0xFF); each
// channel rounded to the nearest level.
struct FunctionCase {
  const char* name;
  std::uint32_t texels[4];  // t0 t1 / t2 t3
};
constexpr FunctionCase kFunctions[6] = {
    // C x t: t2 red 0x60 x 0x80 / 255 = 48.2.
    {"modulate", {0xFF800060u, 0xFF40A000u, 0xFF805030u, 0xFFC03C0Cu}},
    // C (1 - t.a) + t t.a: t1 green 0xA0 x 127/255 + 0xFF x 128/255 = 207.7.
    {"decal", {0xFF8000FFu, 0xFF9FD030u, 0xFFFFA060u, 0xFFC06020u}},
    // C (1 - t) + E t: t0 blue 0xFF x 127/255 + 0x80 x 128/255 = 191.3.
    {"blend", {0xFFBFA000u, 0xFFDFFF60u, 0xFFBFD030u, 0xFF9FC454u}},
    {"replace", {0xFF8000FFu, 0xFF40FF00u, 0xFF808080u, 0xFFC06020u}},
    // min(C + t, 1).
    {"add", {0xFFFFA0FFu, 0xFFFFFF60u, 0xFFFFFFE0u, 0xFFFFFF80u}},
    // min(2 C t, 1): t2 green 2 x 0xA0 x 0x80 / 255 = 160.6.
    {"modulate doubled", {0xFFFF00C0u, 0xFF80FF00u, 0xFFFFA160u, 0xFFFF7818u}},
};

// Each channel within one level: the GPU rounds its own float sums.
bool near_colour(std::uint32_t a, std::uint32_t b) {
  for (int shift = 0; shift < 32; shift += 8) {
    if (std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)) > 1) return false;
  }
  return true;
}

std::string hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

void expect_pixel(const Bitmap& bmp, std::uint32_t x, std::uint32_t y, std::uint32_t colour, const std::string& what) {
  const std::uint32_t seen = bmp.at(x, y);
  EXPECT_TRUE(near_colour(seen, colour)) << what << " at (" << x << ", " << y << "): " << hex(seen) << ", expected "
                                         << hex(colour);
}

TEST(PictureProgram, DepthTextureFunctionsAlphaTestsAndAMainMemoryFrameShowAsWorkedOut) {
  FARROW_REQUIRE_GUEST_PROGRAM(kPictureProgramProgram);
  FARROW_REQUIRE_WINDOW();
  tandril::test::TempFolder folder;
  fs::copy_file(kPictureProgramProgram, folder.path / "EBOOT.ELF");
  const fs::path shots = folder.path / "shots";
  fs::create_directories(shots);
  std::vector<std::string> changes = testing_support::window_child_environment();
  changes.insert(changes.end(), {"FARROW_INTERNAL_SCALE=1", "FARROW_SCREENSHOT_DIR=" + shots.string(),
                                 "FARROW_SCREENSHOT_EVERY=1", "FARROW_STARVATION_INTERVAL=0",
                                 "FARROW_STALL_WATCHDOG=off", "FARROW_DATA_DIR=" + (folder.path / "data").string()});
  const testing_support::ProgramRun child = testing_support::run_built_program(folder.path, changes);
  std::cout << child.out;  // the validation layer's reports reach CTest's check
  EXPECT_EQ(child.code, 4) << child.out << child.err;
  EXPECT_EQ(testing_support::guest_lines(child.err), "frames 2\n") << child.err;

  const Bitmap frame = read_bmp(shots / "frame_1.bmp");
  ASSERT_EQ(frame.width, 480u) << child.out;
  ASSERT_EQ(frame.height, 272u);
  // Depth: the cube's front face, drawn first, hides its other faces; the
  // clear colour around it; the through-mode sprite at z 1000.
  expect_pixel(frame, 240, 136, kFront, "cube front face");
  expect_pixel(frame, 225, 120, kFront, "cube front face");
  expect_pixel(frame, 240, 60, kClear, "clear colour above the cube");
  expect_pixel(frame, 150, 136, kClear, "clear colour left of the cube");
  expect_pixel(frame, 30, 30, kSprite, "through-mode sprite");
  // Texture functions: each texel covers 21x21 pixels, so pixels 10 and 31
  // of a sprite sample its texels' centres, whatever the texture filter.
  for (int i = 0; i < 6; ++i) {
    const std::uint32_t x = 20 + 75 * i;
    const FunctionCase& c = kFunctions[i];
    expect_pixel(frame, x + 10, 190, c.texels[0], std::string(c.name) + " t0");
    expect_pixel(frame, x + 31, 190, c.texels[1], std::string(c.name) + " t1");
    expect_pixel(frame, x + 10, 211, c.texels[2], std::string(c.name) + " t2");
    expect_pixel(frame, x + 31, 211, c.texels[3], std::string(c.name) + " t3");
  }
  // Alpha test function 0 keeps nothing; "equal" compares under the mask.
  expect_pixel(frame, 320, 40, kClear, "alpha test never");
  expect_pixel(frame, 380, 40, kMasked, "alpha test equal under mask 0x0F");
  expect_pixel(frame, 440, 40, kBlendQuarter, "blend with fixed colours 0x404040 and 0xBFBFBF");
  expect_pixel(frame, 440, 100, kBlendUnder, "blend with fixed colours 0 and 0xFFFFFF");

  // The main-memory frame at the PSP's starting 480x272.
  const Bitmap memory_frame = read_bmp(shots / "frame_2.bmp");
  ASSERT_EQ(memory_frame.width, 480u) << child.out;
  expect_pixel(memory_frame, 100, 100, kLeft, "main-memory frame, left half");
  expect_pixel(memory_frame, 400, 200, kRight, "main-memory frame, right half");
}

}  // namespace
}  // namespace velmora::test
