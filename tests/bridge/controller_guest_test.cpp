// The guest test kit's pad program in process, booted as main boots the game:
// with a scripted pad that holds CROSS for two frames, and without a
// renderer.

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "app/start_up.h"
#include "bridge_fixture.h"
#include "core/game_profile.h"
#include "core/nid_names.h"
#include "core/psp_executable.h"
#include "guest_run.h"
#include "kernel/boot/hle_boot.h"
#include "required_tools.h"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

const fs::path kControllerGuestProgram = fs::path(FARROW_GUEST_DIR) / "padtest.elf";

// CROSS is held while the kernel counts vblanks 1 and 2.
const gpu::RendererTestTable& scripted_pad() {
  static const gpu::RendererTestTable table = [] {
    gpu::RendererTestTable t = recording_table();
    t.pad_state = [] {
      const tandril::u64 vblank = tandril::Kernel::instance().vblank_count;
      gpu::PadState pad;
      pad.buttons = vblank == 1 || vblank == 2 ? 0x4000 : 0;
      pad.left_x = 0x10;
      return pad;
    };
    return t;
  }();
  return table;
}

// The program's printed lines: each print begins with the tag, also those
// that go on a line.
std::string controller_guest_lines(const std::string& err) {
  const std::string tag = "[guest] ";
  std::string guest;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(tag)) continue;
    for (std::size_t at = 0; (at = line.find(tag, at)) != std::string::npos;) line.erase(at, tag.size());
    guest += line + '\n';
  }
  return guest;
}

class ControllerGuestTest : public BridgeTest {
 protected:
  void SetUp() override {
    FARROW_REQUIRE_GUEST_PROGRAM(kControllerGuestProgram);
    BridgeTest::SetUp();
  }

  // Boots the program with FARROW_NO_RENDER, gives it the scripted pad when
  // asked, runs it to its end and answers its printed lines.
  std::string run_program(bool with_pad) {
    install_boot_services();
    const fs::path folder = fs::temp_directory_path() / ("farrow-padtest-" + std::to_string(::getpid()));
    const velmora::testing_support::GuestRun outcome = velmora::testing_support::run_guest_program(
        kControllerGuestProgram, {}, tandril::ms0_root_path(folder), 20000000, [&](tandril::Runtime&) {
          if (with_pad) {
            gpu::set_renderer_test_table(&scripted_pad());
            DisplayGeAudioState::instance().renderer = std::make_unique<gpu::VulkanRenderer>();
          }
        });
    const std::string& out = outcome.out;
    const std::string& err = outcome.err;
    fs::remove_all(folder);
    EXPECT_EQ(outcome.stop_message, "guest called sceKernelExitGame") << out << err;
    return controller_guest_lines(err);
  }
};

// What the program prints: per frame the buttons read, the left stick x and
// the latch's make, break and press.
std::string expected(const char* left_x, const char* const buttons[5], const char* const make[5],
                     const char* const releases[5]) {
  std::string text =
      "cycle 0\nmode 0\n"
      "latch 0 make 0x00000000 break 0x00000000 press 0x00000000 release 0xFFFFFFFF\n";
  for (int frame = 0; frame < 5; ++frame) {
    const std::string held = buttons[frame];
    text += "frame " + std::to_string(frame) + " read 1 buttons " + held + " sticks " + left_x +
            " 0x00000080 0x00000080 0x00000080 reserved 0x00000000\n";
    text += std::string("latch 1 make ") + make[frame] + " break " + releases[frame] + " press " + held + " release " +
            (held == "0x00004000" ? "0xFFFFBFFF" : "0xFFFFFFFF") + "\n";
  }
  return text;
}

TEST_F(ControllerGuestTest, TheProgramSeesCrossOnTwoFrames) {
  const char* const buttons[5] = {"0x00000000", "0x00004000", "0x00004000", "0x00000000", "0x00000000"};
  const char* const make[5] = {"0x00000000", "0x00004000", "0x00000000", "0x00000000", "0x00000000"};
  const char* const releases[5] = {"0x00000000", "0x00000000", "0x00000000", "0x00004000", "0x00000000"};
  EXPECT_EQ(run_program(true), expected("0x00000010", buttons, make, releases));
}

TEST_F(ControllerGuestTest, WithoutARendererEverySampleIsNeutral) {
  const char* const zeros[5] = {"0x00000000", "0x00000000", "0x00000000", "0x00000000", "0x00000000"};
  EXPECT_EQ(run_program(false), expected("0x00000080", zeros, zeros, zeros));
}

}  // namespace
}  // namespace velmora::test
