/*
 * Runs a copy of the built program as a child process for each player and watches it through
 * files. The constructor lays out a temporary folder and spawns the child with its output
 * redirected there. err() and guest() reread the error file on each call, so they work while the
 * child is still running. The usual order is construct, wait_then_let_go, then wait_exit; the
 * destructor kills a child that has not been reaped and deletes the folder.
 */
#include "guest_player.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "server_fixture.h"
#include "test_environment.h"

namespace velmora::adhoc::testing {

namespace fs = std::filesystem;

namespace {

std::string guest_player_read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

GuestPlayer::GuestPlayer(const std::string& program, const std::string& nickname, const Mac& mac,
                         std::uint16_t server_port) {
  // A writable array, because mkdtemp replaces the X's in place.
  char pattern[] = "/tmp/farrow-adhoc-guest-XXXXXX";
  // On failure folder stays empty and pid stays -1, so the destructor does nothing and wait_exit
  // answers -1 at once.
  if (::mkdtemp(pattern) == nullptr) return;
  folder = pattern;
  fs::create_directories(folder / "ms0");
  fs::create_directories(folder / "data");
  fs::copy_file(guest_program(program), folder / "EBOOT.ELF");
  std::ofstream(folder / "ms0" / "mac", std::ios::binary).write(reinterpret_cast<const char*>(mac.data()), 6);
  std::vector<std::string> environment = testing_support::child_environment(
      {"FARROW_STARVATION_INTERVAL=0", "FARROW_STALL_WATCHDOG=off", "FARROW_DATA_DIR=" + (folder / "data").string(),
       "FARROW_ADHOC=1", "FARROW_ADHOC_SERVER=127.0.0.1:" + std::to_string(server_port),
       "FARROW_ADHOC_NICKNAME=" + nickname, "FARROW_ADHOC_MAC=" + format_mac(mac)});
  std::vector<char*> envp;
  // These pointers lead into environment's strings, so environment must stay alive and unchanged
  // until posix_spawn returns.
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string binary = (fs::path(FARROW_TEST_BINARY_DIR) / "FarrowNative").string();
  std::string game = folder.string();
  char* argv[] = {binary.data(), game.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, (folder / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, (folder / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t child = -1;
  // pid is set only when the spawn succeeds; above 0 it means a child still to be reaped.
  if (::posix_spawn(&child, argv[0], &actions, nullptr, argv, envp.data()) == 0) pid = child;
  posix_spawn_file_actions_destroy(&actions);
}

GuestPlayer::~GuestPlayer() {
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  if (!folder.empty()) {
    // The error_code overload reports failure without throwing, which would end the process from a
    // destructor.
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
}

std::string GuestPlayer::err() const { return guest_player_read_file(folder / "err.txt"); }

std::string GuestPlayer::guest() const { return testing_support::guest_lines(err()); }

void GuestPlayer::let_go() const { std::ofstream(folder / "ms0" / "done").put('1'); }

int GuestPlayer::wait_exit(std::chrono::steady_clock::time_point deadline) {
  while (pid > 0 && std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // WNOHANG returns at once while the child runs, so the deadline is checked about every 10 ms.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      // Once reaped, the number may be reused by another process; clearing it keeps the destructor
      // from killing that one.
      pid = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

fs::path guest_program(const std::string& name) { return fs::path(FARROW_GUEST_DIR) / (name + ".elf"); }

std::uint16_t start_guest_server(AdhocServer& server) { return start_on_free_ports(server); }

void wait_then_let_go(std::initializer_list<GuestPlayer*> players, std::initializer_list<std::string> texts,
                      std::chrono::steady_clock::time_point deadline) {
  while (std::chrono::steady_clock::now() < deadline) {
    bool all = true;
    auto text = texts.begin();
    for (const GuestPlayer* player : players) {
      // With fewer texts than players, all stays false and the loop runs until the deadline.
      if (text == texts.end() || player->guest().find(*text) == std::string::npos) all = false;
      if (text != texts.end()) ++text;
    }
    if (all) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (const GuestPlayer* player : players) player->let_go();
}

}  // namespace velmora::adhoc::testing
