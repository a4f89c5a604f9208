// The guest test kit's font program run by the built program with DejaVu
// Sans as the game's font: the glyph it prints is the one the library draws
// in process for the same request.

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "core/guest_memory.h"
#include "font_test_support.h"
#include "required_tools.h"
#include "system/font_library.h"
#include "test_environment.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using tandril::u32;

const fs::path kProgram = fs::path(FARROW_GUEST_DIR) / "fonttest.elf";
constexpr u32 kSize = 24;  // the program's buffer: 24 x 24 bytes, the glyph at (2, 2)

// The rows the program prints for its buffer, drawn here in process.
std::vector<std::string> rows_in_process() {
  testing_support::use_fonts(testing_support::kDejaVuSans, 1, fonts::builtin_fallback_candidates());
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(fonts::has_game_font());
  std::cout.flush();
  ::testing::internal::GetCapturedStdout();
  tandril::GuestMemory memory(0x02000000);
  constexpr u32 kImage = 0x08900000;
  constexpr u32 kBuffer = 0x08901000;
  memory.store32(kImage, 2);
  memory.store32(kImage + 4, 2 * 64);
  memory.store32(kImage + 8, 2 * 64);
  memory.store16(kImage + 12, kSize);
  memory.store16(kImage + 14, kSize);
  memory.store16(kImage + 16, kSize);
  memory.store32(kImage + 20, kBuffer);
  memory.zero(kBuffer, kSize * kSize);
  fonts::render_guest_glyph(memory, kImage, 'A', fonts::ClipRect{});
  std::vector<std::string> rows;
  for (u32 y = 0; y < kSize; ++y) {
    std::string row;
    for (u32 x = 0; x < kSize; ++x) row += memory.read8(kBuffer + y * kSize + x) != 0 ? '#' : '.';
    rows.push_back(row);
  }
  return rows;
}

TEST(FontLibraryGuest, TheProgramDrawsTheGlyphTheLibraryDrawsInProcess) {
  FARROW_REQUIRE_GUEST_PROGRAM(kProgram);
  testing_support::ScratchDir game;
  fs::copy_file(kProgram, game.path / "EBOOT.ELF");
  const testing_support::ProgramRun run = testing_support::run_built_program(
      game.path, {"FARROW_STARVATION_INTERVAL=0", "FARROW_STALL_WATCHDOG=off",
                  "FARROW_FONT=" + testing_support::kDejaVuSans, "FARROW_DATA_DIR=" + (game.path / "data").string()});
  EXPECT_EQ(run.code, 4) << run.out << run.err;
  const std::string printed = testing_support::guest_lines(run.err);

  const std::vector<std::string> rows = rows_in_process();
  const fonts::GlyphMetrics a = fonts::glyph_metrics('A');
  std::string expected = "library 0x00F0F000 error 0\nfont 0x00F0F100 error 0\n";
  expected += "A size " + std::to_string(a.width) + "x" + std::to_string(a.height) + "\n";
  expected += "A left " + std::to_string(a.left) + " top " + std::to_string(a.top) + "\n";
  expected += "A advance64 " + std::to_string(static_cast<int>(a.advance * 64.0f)) + "\n";
  std::size_t first_ink = kSize;
  for (std::size_t y = 0; y < rows.size(); ++y) {
    expected += rows[y] + "\n";
    if (first_ink == kSize && rows[y].find('#') != std::string::npos) first_ink = y;
  }
  EXPECT_EQ(printed, expected) << run.err;
  // 'A' stands on the baseline: its ink reaches top rows above it.
  ASSERT_LT(first_ink, kSize) << "the glyph has ink";
  ASSERT_GT(a.top, 4);
  EXPECT_LE(first_ink, 2u + 16u - static_cast<u32>(a.top) + 1u) << "ink well above the baseline";
}

}  // namespace
}  // namespace velmora
