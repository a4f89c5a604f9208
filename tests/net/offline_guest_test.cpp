// The guest test kit's network program booted as main boots the game and run
// under the interpreter: every network function it imports is bound by the
// boot (a pair missing from the NID table would stop it), and the answers
// are those of a PSP without network.

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "app/start_up.h"
#include "core/game_profile.h"
#include "core/nid_names.h"
#include "core/psp_executable.h"
#include "core/runtime.h"
#include "guest_run.h"
#include "kernel/boot/hle_boot.h"
#include "required_tools.h"
#include "test_environment.h"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

const fs::path kProgram = fs::path(FARROW_GUEST_DIR) / "nettest.elf";

const char* const kExpected =
    "init 0x00000000\n"
    "psp error before 0x00000000\n"
    "socket 1 handler 1\n"
    "socket 2 handler 2\n"
    "socket 3 handler 3\n"
    "connect -1 errno 51 psp error 0x80410033\n"
    "connect -1 errno 51 psp error 0x80410033\n"
    "sockname 0 length 16\n"
    "sockname bytes 16 2 zeros 1\n"
    "addr 0x0100A8C0 bad 0xFFFFFFFF\n"
    "ntop 192.168.0.1 1\n"
    "apctl state 0 0\n"
    "resolver 0 id 1 lookup 0x80410408\n"
    "http 1 2 3\n"
    "http send 0x80431100\n"
    "viewer start 0x00000000\n"
    "viewer status 1\n"
    "viewer status 2\n"
    "viewer status 3\n"
    "viewer status 3\n"
    "viewer start again 0x80110001\n"
    "viewer status 4\n"
    "viewer status 0\n";

using testing_support::guest_lines;

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

struct TempFolder {
  TempFolder() : path(fs::temp_directory_path() / ("farrow-nettest-" + std::to_string(::getpid()))) {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempFolder() { fs::remove_all(path); }
  fs::path path;
};

TEST(OfflineGuest, TheProgramSeesAPspWithoutNetwork) {
  FARROW_REQUIRE_GUEST_PROGRAM(kProgram);
  for (const char* name : {"FARROW_STRICT_HLE", "FARROW_LIST_STUBS", "FARROW_TRACE_NET"}) unsetenv(name);
  setenv("FARROW_NO_RENDER", "1", 1);
  // Host networking would bind the host-backed handlers over these answers.
  setenv("FARROW_NET_OFFLINE", "1", 1);
  install_boot_services();
  TempFolder folder;

  const velmora::testing_support::GuestRun outcome =
      velmora::testing_support::run_guest_program(kProgram, {}, tandril::ms0_root_path(folder.path), 20000000);
  const std::string& out = outcome.out;
  const std::string& err = outcome.err;

  EXPECT_EQ(outcome.stop_message, "guest called sceKernelExitGame") << out << err;
  EXPECT_EQ(guest_lines(err), kExpected) << out << err;
  // Noted once each, however often called; the errno query never.
  EXPECT_EQ(count(err, "[net] sceNetInetConnect (UNVERIFIED: no game traced yet; answered as a PSP with no network)\n"),
            1u);
  EXPECT_EQ(count(err, "[net] sceNetInetSocket (UNVERIFIED"), 1u);
  EXPECT_EQ(count(err, "sceNetInetGetErrno"), 0u);
  EXPECT_EQ(count(err, "sceUtilityHtmlViewerGetStatus"), 0u);
  EXPECT_EQ(count(err + out, "hle-stub"), 0u) << "an import without a handler";
}

}  // namespace
}  // namespace velmora::test
