// The guest test kit's ad hoc datagram program run by two copies of the built
// program at once against an ad hoc server of this process on 127.0.0.1.
// Both make the group, find each other, open a datagram socket and exchange
// a 10240-byte datagram; each prints the length, the sender and a checksum of
// what it got. Every wait is bounded.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "adhoc/adhoc_protocol.h"
#include "adhoc/adhoc_server.h"
#include "server_fixture.h"
#include "test_environment.h"

namespace velmora::adhoc::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kProgram = fs::path(FARROW_GUEST_DIR) / "adhocpdp.elf";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One running copy of the built program on its own game and data folders.
struct Player {
  Player(const std::string& nickname, const Mac& mac_bytes, std::uint16_t port) {
    const std::string mac = format_mac(mac_bytes);
    char pattern[] = "/tmp/farrow-adhocpdp-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) folder = pattern;
    fs::create_directories(folder / "ms0");
    fs::create_directories(folder / "data");
    fs::copy_file(kProgram, folder / "EBOOT.ELF");
    // The program reads its own MAC from the memory stick.
    std::ofstream(folder / "ms0" / "mac", std::ios::binary).write(reinterpret_cast<const char*>(mac_bytes.data()), 6);
    std::vector<std::string> environment = testing_support::child_environment(
        {"FARROW_STARVATION_INTERVAL=0", "FARROW_STALL_WATCHDOG=off", "FARROW_DATA_DIR=" + (folder / "data").string(),
         "FARROW_ADHOC=1", "FARROW_ADHOC_SERVER=127.0.0.1:" + std::to_string(port),
         "FARROW_ADHOC_NICKNAME=" + nickname, "FARROW_ADHOC_MAC=" + mac});
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = (fs::path(FARROW_TEST_BINARY_DIR) / "FarrowNative").string();
    std::string game = folder.string();
    char* argv[] = {program.data(), game.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (folder / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (folder / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }

  ~Player() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }

  std::string err() const { return read_file(folder / "err.txt"); }
  std::string guest() const { return testing_support::guest_lines(err()); }

  // Waits for the exit; -1 when it did not exit normally in time (then it is
  // killed).
  int wait_exit(std::chrono::steady_clock::time_point deadline) {
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  fs::path folder;
  pid_t pid = -1;
};

// What the program sends: 10240 bytes made from the sender's last MAC byte,
// and the FNV-1a checksum it prints.
std::string checksum_of(std::uint8_t last_mac_byte) {
  std::uint32_t hash = 2166136261u;
  for (std::uint32_t i = 0; i < 10240; ++i) {
    hash ^= static_cast<std::uint8_t>(i * 31 + last_mac_byte);
    hash *= 16777619u;
  }
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", hash);
  return text;
}

TEST(AdhocpdpGuest, TwoCopiesExchangeTheLargestDatagram) {
  if (!fs::exists(kProgram)) GTEST_SKIP() << kProgram << " is not built";
  AdhocServer server;
  std::uint16_t port = 0;
  for (int attempt = 0; attempt < 20 && port == 0; ++attempt) {
    const std::uint16_t candidate = free_port_pair();
    if (candidate != 0 && server.start(AdhocServerOptions{candidate, false})) port = candidate;
  }
  ASSERT_NE(port, 0);

  const Mac ann_mac{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
  const Mac bea_mac{0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
  Player ann("Ann", ann_mac, port);
  Player bea("Bea", bea_mac, port);
  ASSERT_GT(ann.pid, 0);
  ASSERT_GT(bea.pid, 0);

  // Both have received before either may leave.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ann.guest().find("received ") != std::string::npos && bea.guest().find("received ") != std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::ofstream(ann.folder / "ms0" / "done").put('1');
  std::ofstream(bea.folder / "ms0" / "done").put('1');
  const int ann_code = ann.wait_exit(deadline + std::chrono::seconds(30));
  const int bea_code = bea.wait_exit(deadline + std::chrono::seconds(30));

  const auto expected = [](const std::string& other, const Mac& other_mac) {
    return "ctl init 0x00000000\n"
           "create 0x00000000\n"
           "peer " + other + "\n"
           "init 0x00000000\n"
           "socket open\n"
           "received 10240 from " + format_mac(other_mac) + "\n"
           "port 777 checksum " + checksum_of(other_mac[5]) + "\n"
           "delete 0x00000000\n"
           "term 0x00000000\n"
           "disconnect 0x00000000\n"
           "ctl term 0x00000000\n";
  };
  EXPECT_EQ(ann_code, 4) << ann.err();
  EXPECT_EQ(bea_code, 4) << bea.err();
  EXPECT_EQ(ann.guest(), expected("Bea", bea_mac)) << ann.err();
  EXPECT_EQ(bea.guest(), expected("Ann", ann_mac)) << bea.err();
  server.stop();
}

}  // namespace
}  // namespace velmora::adhoc::testing
