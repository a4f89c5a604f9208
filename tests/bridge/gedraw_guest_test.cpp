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

#include "test_environment.h"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

const fs::path kProgram = fs::path(FARROW_GUEST_DIR) / "gedraw.elf";

// The program's colours, RGBA with red in the low byte.
constexpr std::uint32_t kC0 = 0xFF403020u;
constexpr std::uint32_t kC1 = 0xFF2080F0u;

std::uint32_t texel(std::uint32_t i) { return 0xFF000000u | (i * 0x00100F07u); }

struct TempFolder {
  TempFolder() : path(fs::temp_directory_path() / ("farrow-gedraw-" + std::to_string(::getpid()))) {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempFolder() { fs::remove_all(path); }
  fs::path path;
};

// A 24-bit bottom-up BMP as RGBA words (alpha 0xFF); empty when it is not one.
struct Bitmap {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint32_t> pixels;
  std::uint32_t at(std::uint32_t x, std::uint32_t y) const { return pixels.at(std::size_t{y} * width + x); }
};

std::uint32_t word_at(const std::vector<unsigned char>& bytes, std::size_t at) {
  return bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (std::uint32_t{bytes[at + 3]} << 24);
}

Bitmap read_bmp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Bitmap out;
  if (bytes.size() < 54 || bytes[0] != 'B' || bytes[1] != 'M') return out;
  out.width = word_at(bytes, 18);
  out.height = word_at(bytes, 22);
  const std::size_t row = (3 * std::size_t{out.width} + 3) & ~std::size_t{3};
  if (bytes.size() < 54 + row * out.height) return Bitmap{};
  out.pixels.resize(std::size_t{out.width} * out.height);
  for (std::uint32_t y = 0; y < out.height; ++y) {
    const unsigned char* p = bytes.data() + 54 + (out.height - 1 - y) * row;
    for (std::uint32_t x = 0; x < out.width; ++x) {
      out.pixels[std::size_t{y} * out.width + x] =
          0xFF000000u | p[3 * x + 2] | (std::uint32_t{p[3 * x + 1]} << 8) | (std::uint32_t{p[3 * x]} << 16);
    }
  }
  return out;
}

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
