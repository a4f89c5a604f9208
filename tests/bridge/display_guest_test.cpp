// The guest test kit's display program end to end: in process, booted as main
// boots the game with a recording renderer, and through the built program
// with FARROW_NO_RENDER.

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "app/start_up.h"
#include "bridge_fixture.h"
#include "capped_wait.h"
#include "core/game_profile.h"
#include "core/nid_names.h"
#include "core/psp_executable.h"
#include "guest_run.h"
#include "kernel/boot/hle_boot.h"
#include "required_tools.h"
#include "test_environment.h"

extern char** environ;

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

const fs::path kProgram = fs::path(FARROW_GUEST_DIR) / "display.elf";

const char* const kExpected =
    "edram 0x04000000 size 0x00200000\n"
    "mode 0\n"
    "frame 1 fb 0x04000000 checksum 0xC6060000\n"
    "sync 0 0 vcount 1\n"
    "frame 2 fb 0x04000000 checksum 0x8C0C0000\n"
    "sync 0 0 vcount 2\n"
    "frame 3 fb 0x04000000 checksum 0x52120000\n"
    "sync 0 0 vcount 3\n"
    "finish callbacks 3\n";

using testing_support::guest_lines;

struct DisplayTempFolder {
  DisplayTempFolder() : path(fs::temp_directory_path() / ("farrow-display-" + std::to_string(::getpid()))) {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~DisplayTempFolder() { fs::remove_all(path); }
  fs::path path;
};

class DisplayGuestTest : public BridgeTest {
 protected:
  void SetUp() override {
    FARROW_REQUIRE_GUEST_PROGRAM(kProgram);
    BridgeTest::SetUp();
  }
};

TEST_F(DisplayGuestTest, TheProgramDrawsAndFlipsThreeFramesInProcess) {
  for (const char* name : {"FARROW_NO_RENDER", "FARROW_STRICT_HLE", "FARROW_LIST_STUBS"}) unsetenv(name);
  install_boot_services();
  gpu::set_renderer_test_table(&recording_table());
  DisplayTempFolder folder;

  const velmora::testing_support::GuestRun outcome =
      velmora::testing_support::run_guest_program(kProgram, {}, tandril::ms0_root_path(folder.path), 20000000);
  const std::string& out = outcome.out;
  const std::string& err = outcome.err;

  EXPECT_EQ(outcome.stop_message, "guest called sceKernelExitGame");
  EXPECT_EQ(guest_lines(err), kExpected) << out << err;
  const RendererRecord& record = renderer_record();
  ASSERT_EQ(record.draws.size(), 3u);
  ASSERT_EQ(record.frames.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(record.draws[i].prim, 6u) << "a sprite";
    EXPECT_EQ(record.draws[i].fb_address, 0x04000000u);
    EXPECT_EQ(record.frames[i].address, 0x04000000u);
  }
}

TEST_F(DisplayGuestTest, TheBuiltProgramRunsItHeadless) {
  DisplayTempFolder folder;
  fs::copy_file(kProgram, folder.path / "EBOOT.ELF");
  const testing_support::ProgramRun child = testing_support::run_built_program(
      folder.path,
      {"FARROW_NO_RENDER=1", "FARROW_NO_LOG_FILE=1", "FARROW_NO_BUSY_CLOCK=1", "FARROW_STARVATION_INTERVAL=0",
       "FARROW_LIST_STUBS=1", "FARROW_STALL_WATCHDOG=off", "FARROW_DATA_DIR=" + (folder.path / "data").string()});
  EXPECT_EQ(child.code, 4) << child.out << child.err;
  EXPECT_EQ(guest_lines(child.err), kExpected) << child.err;
  const std::string disabled = "Renderer: disabled by FARROW_NO_RENDER\n";
  const std::size_t at = child.out.find(disabled);
  ASSERT_NE(at, std::string::npos) << child.out;
  EXPECT_EQ(child.out.find(disabled, at + 1), std::string::npos) << "said once";
  // Every sceDisplay and sceGe_user import has its handler.
  EXPECT_NE(child.out.find("Unimplemented imports: 0 of 12\n"), std::string::npos) << child.out;
  EXPECT_NE(child.out.find("\nRuntime stopped: guest called sceKernelExitGame\n"), std::string::npos) << child.out;
}

// The address of a symbol of the program, as the kit's readelf shows it.
std::uint32_t symbol_address(const fs::path& elf, const std::string& name) {
  const std::string command = "mipsel-linux-gnu-readelf -Ws '" + elf.string() + "'";
  std::istringstream lines(testing_support::run_shell_output(command).out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string number, value, size, type, bind, visibility, section, symbol;
    if (fields >> number >> value >> size >> type >> bind >> visibility >> section >> symbol && symbol == name) {
      return static_cast<std::uint32_t>(std::stoul(value, nullptr, 16));
    }
  }
  return 0;
}

// The memory tools run at every flip of the built program: the word trace
// follows the program's own frame counter.
TEST_F(DisplayGuestTest, TheWordTraceFollowsTheFrameCounterAtEveryFlip) {
  FARROW_REQUIRE_WINDOW();
  const std::uint32_t counter = symbol_address(kProgram, "frames_done");
  ASSERT_NE(counter, 0u) << "frames_done is not in the program's symbols";
  DisplayTempFolder folder;
  fs::copy_file(kProgram, folder.path / "EBOOT.ELF");
  char address[16];
  std::snprintf(address, sizeof address, "0x%08x", counter);
  // The tools run after the frame reached the renderer: a window is needed.
  std::vector<std::string> changes = testing_support::window_child_environment();
  changes.insert(changes.end(),
                 {"FARROW_STARVATION_INTERVAL=0", "FARROW_STALL_WATCHDOG=off",
                  std::string("FARROW_TRACE_WORDS=") + address, "FARROW_DATA_DIR=" + (folder.path / "data").string()});
  const testing_support::ProgramRun child = testing_support::run_built_program(folder.path, changes);
  std::cout << child.out;  // the validation layer's reports reach CTest's check
  EXPECT_EQ(child.code, 4) << child.out << child.err;
  std::vector<std::string> words;
  std::istringstream lines(child.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("[words] frame ", 0) == 0) words.push_back(line);
  }
  // The counter is read at each flip: 0 at the first, one more at each next.
  ASSERT_EQ(words.size(), 3u) << child.out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    char expected[64];
    std::snprintf(expected, sizeof expected, "[words] frame %zu %08zx", i + 1, i);
    EXPECT_EQ(words[i], expected) << child.out;
  }
}

}  // namespace
}  // namespace velmora::test
