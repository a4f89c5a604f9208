// The guest test kit's HTTP program run by the built program: it reads its
// URL from the memory stick, sends a request with its own user agent to a
// python3 http.server on 127.0.0.1 (started and stopped here) and prints the
// status and the body; with host networking switched off the send fails.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "capped_wait.h"
#include "required_tools.h"
#include "system/save_test_support.h"
#include "test_environment.h"

extern char** environ;

namespace velmora {
namespace {

namespace fs = std::filesystem;

const fs::path kProgram = fs::path(FARROW_GUEST_DIR) / "httptest.elf";
const fs::path kServer = fs::path(FARROW_TEST_SOURCE_DIR) / "tests" / "net" / "agent_server.py";
// How long the server may take to start, or to end once asked.
constexpr auto kServerCap = std::chrono::seconds(120);

// The loopback server: started with a pipe for the port it prints, stopped
// (terminated and waited for) when it goes out of scope.
struct AgentServer {
  pid_t pid = -1;
  int port = 0;

  AgentServer() {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    const std::string script = kServer.string();
    char* const argv[] = {const_cast<char*>(python.c_str()), const_cast<char*>(script.c_str()), nullptr};
    if (posix_spawnp(&pid, python.c_str(), &actions, nullptr, argv, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    const std::string line = testing_support::read_line_within(out[0], "the agent server's port", kServerCap);
    ::close(out[0]);
    if (std::sscanf(line.c_str(), "%d", &port) != 1) port = 0;
  }
  ~AgentServer() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      testing_support::wait_child(pid, "the agent server, asked to end,", kServerCap);
    }
  }
};

testing_support::ProgramRun run_with_url(const std::string& url, std::vector<std::string> changes) {
  testing_support::ScratchDir game;
  fs::copy_file(kProgram, game.path / "EBOOT.ELF");
  fs::create_directories(game.path / "ms0");
  testing_support::write_text(game.path / "ms0" / "url.txt", url + "\n");
  changes.insert(changes.end(), {"FARROW_STARVATION_INTERVAL=0", "FARROW_STALL_WATCHDOG=off",
                                 "FARROW_DATA_DIR=" + (game.path / "data").string()});
  return testing_support::run_built_program(game.path, changes);
}

TEST(HttpGuest, TheProgramGetsItsOwnUserAgentBackThroughTheHost) {
  FARROW_REQUIRE_GUEST_PROGRAM(kProgram);
  AgentServer server;
  ASSERT_GT(server.port, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/agent";
  const testing_support::ProgramRun child = run_with_url(url, {});
  EXPECT_EQ(testing_support::guest_lines(child.err),
            "init 0x00000000\n"
            "ids 1 2 3\n"
            "send 0x00000000\n"
            "status 0x00000000 200\n"
            "body 19 agent=FarrowKit/1.0\n"
            "delete 0x00000000\n")
      << child.err;
  EXPECT_NE(child.err.find("[net] infrastructure networking through the host (FARROW_NET_OFFLINE=1 turns it off)\n"),
            std::string::npos)
      << child.err;
  EXPECT_NE(child.err.find("[net] GET " + url + "\n"), std::string::npos) << child.err;
  EXPECT_EQ(child.err.find("Unknown HLE function"), std::string::npos) << child.err;
}

TEST(HttpGuest, WithHostNetworkingOffTheSendFails) {
  FARROW_REQUIRE_GUEST_PROGRAM(kProgram);
  const testing_support::ProgramRun child = run_with_url("http://127.0.0.1:1/agent", {"FARROW_NET_OFFLINE=1"});
  const std::string guest = testing_support::guest_lines(child.err);
  EXPECT_NE(guest.find("send 0x80431100\n"), std::string::npos) << child.err;
  EXPECT_EQ(child.err.find("infrastructure networking through the host"), std::string::npos) << child.err;
  EXPECT_EQ(child.err.find("Unknown HLE function"), std::string::npos) << child.err;
}

}  // namespace
}  // namespace velmora
