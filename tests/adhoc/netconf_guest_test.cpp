// The guest test kit's netconf program run through the built program: the
// player's MAC as text, the wireless switch, the discovery stub, and the
// netconf dialog joining a group, once through an ad hoc server of this
// process on 127.0.0.1 and once with ad hoc play and host networking off.
// The join is bounded by the client link's own join limit.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "adhoc/adhoc_server.h"
#include "server_fixture.h"
#include "test_environment.h"
#include "required_tools.h"

namespace velmora::adhoc::testing {
namespace {

namespace fs = std::filesystem;

// The path is set at build time; both tests hand it to FARROW_REQUIRE_GUEST_PROGRAM before they
// build a GameFolder, because the copy in its constructor throws when the source file is missing.
const fs::path kProgram = fs::path(FARROW_GUEST_DIR) / "netconftest.elf";

// One temporary game folder for one run of the program. It must outlive that run, since the
// destructor deletes the folder with everything the program wrote into it.
struct GameFolder {
  GameFolder() {
    // mkdtemp overwrites the six X's in place, so the pattern has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/farrow-netconf-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) path = pattern;
    fs::create_directories(path / "ms0");
    fs::create_directories(path / "data");
    fs::copy_file(kProgram, path / "EBOOT.ELF");
  }
  ~GameFolder() {
    // The error_code overload keeps a failed removal from throwing out of a destructor, which
    // would end the whole test process.
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

// Both runs must print this same transcript in this order; they differ in the switch state and the
// dialog's result. A failed join therefore still has to pass through status 1, 2, 3, 4 and 0.
std::string expected_lines(const char* switch_state, const char* result) {
  return std::string(
             "init 0x00000000\n"
             "ntostr 0x00000000\n"
             "local 02:00:00:0a:0b:0c\n"
             "wlan 02:00:00:0a:0b:0c\n"
             "ntostr null 0x80410711\n"
             "switch ") +
         switch_state +
         "\n"
         "discover 0\n"
         "discover 2\n"
         "suspend 0x00000000\n"
         "discover 0\n"
         "netconf null 0x80410711\n"
         "netconf 0x00000000\n"
         "netconf again 0x80110001\n"
         "status 1\n"
         "status 2\n"
         "status 3\n"
         "result " +
         result +
         "\n"
         "update 0x00000000\n"
         "shutdown 0x00000000\n"
         "status 4\n"
         "status 0\n"
         "shutdown again 0x80110001\n"
         "term 0x00000000\n";
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  // The search resumes one character after the last match, so overlapping matches count too: "aa"
  // is found twice in "aaa".
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(NetconfGuest, TheDialogJoinsAGroupThroughTheServer) {
  FARROW_REQUIRE_GUEST_PROGRAM(kProgram);
  AdhocServer server;
  // The server has to be listening before the program starts, as its port is written into the
  // program's environment below.
  const std::uint16_t port = start_on_free_ports(server);
  ASSERT_NE(port, 0);
  GameFolder game;
  const testing_support::ProgramRun run = testing_support::run_built_program(
      game.path, {"FARROW_STARVATION_INTERVAL=0", "FARROW_STALL_WATCHDOG=off",
                  "FARROW_DATA_DIR=" + (game.path / "data").string(), "FARROW_ADHOC=1",
                  "FARROW_ADHOC_SERVER=127.0.0.1:" + std::to_string(port), "FARROW_ADHOC_NICKNAME=Ann",
                  "FARROW_ADHOC_MAC=02:00:00:0a:0b:0c"});
  EXPECT_EQ(run.code, 4) << run.err;
  EXPECT_EQ(testing_support::guest_lines(run.err), expected_lines("1", "0x00000000")) << run.err;
  // An exact count, so a notice logged again at a later call would fail the test.
  EXPECT_EQ(count_of(run.err, "[adhoc] sceNetAdhocDiscoverRequestSuspend (UNVERIFIED: no game traced yet)\n"), 1u);
  EXPECT_EQ(count_of(run.err, "[adhoc] sceNetEtherNtostr (UNVERIFIED: no game traced yet)\n"), 1u);
  // The checks above are EXPECTs, so the server is stopped here even when one of them fails.
  server.stop();
}

TEST(NetconfGuest, WithAdhocPlayAndHostNetworkingOffTheDialogFinishesWithNoServer) {
  FARROW_REQUIRE_GUEST_PROGRAM(kProgram);
  GameFolder game;
  // No server address is given here, but the MAC stays the same because the shared transcript
  // expects it in its local and wlan lines.
  const testing_support::ProgramRun run = testing_support::run_built_program(
      game.path, {"FARROW_STARVATION_INTERVAL=0", "FARROW_STALL_WATCHDOG=off",
                  "FARROW_DATA_DIR=" + (game.path / "data").string(), "FARROW_ADHOC=0", "FARROW_NET_OFFLINE=1",
                  "FARROW_ADHOC_MAC=02:00:00:0a:0b:0c"});
  EXPECT_EQ(run.code, 4) << run.err;
  EXPECT_EQ(testing_support::guest_lines(run.err), expected_lines("0", "0x80410B05")) << run.err;
  EXPECT_EQ(
      count_of(run.err, "[adhoc] no session to join and no server is set up (menu: Network); the connection fails\n"),
      1u);
}

}  // namespace
}  // namespace velmora::adhoc::testing
