// The guest test kit's PSMF player program in process, booted as main boots
// the game on a disc image holding the movie made from the test stream (with
// its sound): the program plays the movie once a vblank until the player
// reports it finished, and prints what it saw.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <cstdint>
#include <vector>

#include "app/start_up.h"
#include "base/switches.h"
#include "core/game_profile.h"
#include "core/nid_names.h"
#include "core/psp_executable.h"
#include "ge/block_transfer.h"
#include "guest_run.h"
#include "kernel/boot/hle_boot.h"
#include "kernel/io_test_support.h"
#include "media/psmf_player.h"
#include "mpeg_test_support.h"
#include "required_tools.h"
#include "support/test_environment.h"

namespace velmora::movie::test {
namespace {

namespace fs = std::filesystem;

using testing_support::guest_lines;

TEST(PsmfPlayerGuest, TheMoviePlaysToItsEnd) {
  const fs::path program = fs::path(FARROW_GUEST_DIR) / "psmfplay.elf";
  FARROW_REQUIRE_GUEST_PROGRAM(program);
  FARROW_REQUIRE_TOOL("genisoimage", "genisoimage");
  setenv("FARROW_NO_AUDIO", "1", 1);
  setenv("FARROW_NO_RENDER", "1", 1);
  reset_cached_switches();
  reset_psmf_players();

  tandril::test::TempFolder folder;
  const fs::path disc = make_movie_disc(folder.path, true);

  install_boot_services();
  // What reaches the renderer: the pictures the player writes into VRAM.
  std::vector<Upload> uploads;
  const gpu::TransferRenderer recorder = upload_recorder(uploads);
  const velmora::testing_support::GuestRun outcome =
      velmora::testing_support::run_guest_program(program, disc, tandril::ms0_root_path(folder.path), 200000000,
                                                  [&](tandril::Runtime&) { gpu::set_transfer_renderer(recorder); });
  gpu::set_transfer_renderer({});
  const std::string& out = outcome.out;
  const std::string& err = outcome.err;
  unsetenv("FARROW_NO_AUDIO");
  unsetenv("FARROW_NO_RENDER");
  reset_cached_switches();
  ASSERT_EQ(outcome.stop_message, "guest called sceKernelExitGame") << out << err;

  // Each vblank's block of 2048 samples moves the sound clock by more than
  // one frame, so some pictures are passed over between two calls: 9 of the
  // 12 time stamps are seen (each picture's own), the last one among them.
  const std::string expected =
      "create 0\nset 0\ninfo 0 1 1\nsize 480 272\nstart 0\npts 9 last 33033\nframes some blocks 12\n"
      "status 0x00000200\nstop 0\nrelease 0\ndelete 0 0\ndone\n";
  EXPECT_EQ(guest_lines(err), expected) << err;
  EXPECT_TRUE(psmf_players().empty()) << "the program deleted its player";
  // Every picture the program took went to the screen: 480x272 at the start
  // of VRAM, rows 512 pixels apart.
  ASSERT_FALSE(uploads.empty());
  for (const Upload& u : uploads) {
    EXPECT_EQ(u.address, 0x04000000u);
    EXPECT_EQ(u.width, 480u);
    EXPECT_EQ(u.height, 272u);
    EXPECT_EQ(u.buffer_width, 512u);
    EXPECT_TRUE(u.pixels);
  }
}

}  // namespace
}  // namespace velmora::movie::test
