// The guest test kit's movie program in process, booted as main boots the
// game on a disc image holding a PSMF movie made from the test stream: the
// program fills its ring through a guest callback that reads the file,
// decodes every picture into VRAM and every ATRAC3plus frame, and prints a
// checksum of the last picture, which must be that of the reference
// conversion of FFmpeg's reference YUV. A recording renderer sees every
// picture through its upload seam.

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "app/start_up.h"
#include "base/hex.h"
#include "base/switches.h"
#include "core/game_profile.h"
#include "core/nid_names.h"
#include "core/psp_executable.h"
#include "ge/block_transfer.h"
#include "guest_run.h"
#include "kernel/boot/hle_boot.h"
#include "kernel/io_test_support.h"
#include "media/movie_state.h"
#include "mpeg_test_support.h"
#include "required_tools.h"
#include "test_environment.h"

namespace velmora::movie::test {
namespace {

namespace fs = std::filesystem;

using testing_support::guest_lines;


TEST(MpegGuest, TheMoviePlaysFromTheDiscIntoVram) {
  const fs::path program = fs::path(FARROW_GUEST_DIR) / "movietest.elf";
  FARROW_REQUIRE_GUEST_PROGRAM(program);
  FARROW_REQUIRE_TOOL("genisoimage", "genisoimage");
  setenv("FARROW_NO_AUDIO", "1", 1);
  reset_cached_switches();

  tandril::test::TempFolder folder;
  const fs::path disc = make_movie_disc(folder.path);
  const auto stream_size = fs::file_size(folder.path / "disc/movie.pmf") - 2048;  // after the header

  install_boot_services();
  std::vector<Upload> uploads;
  const gpu::TransferRenderer recorder = upload_recorder(uploads);
  const velmora::testing_support::GuestRun outcome =
      velmora::testing_support::run_guest_program(program, disc, tandril::ms0_root_path(folder.path), 100000000,
                                                  [&](tandril::Runtime&) { gpu::set_transfer_renderer(recorder); });
  const std::string& out = outcome.out;
  const std::string& err = outcome.err;
  gpu::set_transfer_renderer({});
  ASSERT_EQ(outcome.stop_message, "guest called sceKernelExitGame") << out << err;

  // The checksum the program computes over the last picture's 480 × 272
  // pixels in VRAM, from the reference conversion.
  const Bytes last = reference_rows(11, 3);
  ASSERT_EQ(last.size(), std::size_t{kWidth} * kHeight * 4);
  u32 checksum = 0;
  for (std::size_t i = 0; i < last.size(); i += 4) {
    checksum = checksum * 31 + (u32{last[i]} | u32{last[i + 1]} << 8 | u32{last[i + 2]} << 16 | u32{last[i + 3]} << 24);
  }
  std::string expected = "mem size 0x00010000\nring size 8608\nconstruct 0\ncreate 0\noffset 0 2048\nsize 0 " +
                         std::to_string(stream_size) + "\nstreams 0x00000100 0x00000110\nmode 0\n";
  for (int i = 1; i <= 12; ++i) expected += "picture " + std::to_string(i) + "\n";
  expected += "units 12 pictures 12 audio 12\nchecksum " + hex_u32(checksum) + "\ndelete 0\ndone\n";
  EXPECT_EQ(guest_lines(err), expected) << err;

  ASSERT_EQ(uploads.size(), 12u);
  for (const Upload& upload : uploads) {
    EXPECT_EQ(upload.address, 0x04000000u);
    EXPECT_EQ(upload.width, kWidth);
    EXPECT_EQ(upload.height, kHeight);
    EXPECT_EQ(upload.buffer_width, 512u);
    EXPECT_TRUE(upload.pixels);
  }
  EXPECT_FALSE(movie_active()) << "the program deleted its context";
}

}  // namespace
}  // namespace velmora::movie::test
