// The guest test kit's ATRAC program, booted as main boots the game on a disc
// image made by genisoimage that holds an AT3 file of terminator-only
// ATRAC3plus frames, decoded by FFmpeg's real decoder: played whole and
// streamed through a small buffer, both passes deliver every sample of the
// track and end finished with "all decoded".

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <sstream>
#include <string>

#include "app/start_up.h"
#include "at3_file.h"
#include "base/switches.h"
#include "core/game_profile.h"
#include "core/nid_names.h"
#include "core/psp_executable.h"
#include "core/runtime.h"
#include "guest_run.h"
#include "kernel/boot/hle_boot.h"
#include "kernel/io_test_support.h"
#include "required_tools.h"
#include "test_environment.h"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

const fs::path kProgram = fs::path(FARROW_GUEST_DIR) / "atractest.elf";
constexpr std::uint32_t kFrames = 12;
constexpr std::uint32_t kAlign = 744;

using testing_support::guest_lines;

TEST(AtracGuest, PlaysAWholeAndAStreamedTrackToTheirEnd) {
  FARROW_REQUIRE_GUEST_PROGRAM(kProgram);
  FARROW_REQUIRE_TOOL("genisoimage", "genisoimage");
  setenv("FARROW_NO_AUDIO", "1", 1);
  setenv("FARROW_TRACE_ATRAC", "1", 1);
  reset_cached_switches();
  install_boot_services();

  tandril::test::TempFolder folder;
  const Bytes track = At3Writer().fmt(0xFFFE, 2, kAlign).terminator_frames(kFrames, kAlign).finish();
  tandril::test::write_file(folder.path / "src/MUSIC/TRACK.AT3", track);
  tandril::test::command_output("genisoimage -quiet -o " + tandril::test::quoted(folder.path / "disc.iso") + " " +
                                tandril::test::quoted(folder.path / "src"));

  const velmora::testing_support::GuestRun outcome = velmora::testing_support::run_guest_program(
      kProgram, folder.path / "disc.iso", tandril::ms0_root_path(folder.path), 50000000);
  const std::string& out = outcome.out;
  const std::string& err = outcome.err;
  ASSERT_EQ(outcome.failure, "") << out << err;
  ASSERT_EQ(outcome.stop_message, "guest called sceKernelExitGame") << out << err;

  const int end = static_cast<int>(kFrames) * 2048 - 368 - 1;
  const std::string samples = std::to_string(end) + " samples " + std::to_string(end + 1) + "\n";
  const std::string finished = " finished 1 result 0x80630024\n";
  EXPECT_EQ(guest_lines(err), "whole id 0\nwhole end " + samples + "whole" + finished + "whole release 0\n" +
                                  "streamed id 0\nstreamed end " + samples + "streamed" + finished +
                                  "streamed pieces several refused 0\nstreamed release 0\n")
      << err;
  // FFmpeg decoded every frame: none was silent for want of data or decoding.
  EXPECT_NE(err.find("[atrac] sceAtracDecodeData("), std::string::npos) << err;
  EXPECT_EQ(err.find("(silent)"), std::string::npos) << err;
  EXPECT_EQ(err.find("decoded past the data"), std::string::npos) << err;
  EXPECT_NE(err.find(" streamed, 4096 of it in a buffer of 4096"), std::string::npos) << err;
}

}  // namespace
}  // namespace velmora::test
