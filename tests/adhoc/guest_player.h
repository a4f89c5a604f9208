#pragma once

// What the end-to-end ad hoc tests share: copies of the built program, each
// running one guest test kit program on its own game and data folders
// against an ad hoc server of the test's process on 127.0.0.1, and a wait
// that lets all copies go once each has printed what the test waits for.
// Every wait is bounded.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>

#include "adhoc/adhoc_protocol.h"
#include "adhoc/adhoc_server.h"

namespace velmora::adhoc::testing {

// One running copy of the built program. The guest program reads the
// player's MAC from ms0:/mac and leaves once ms0:/done exists.
struct GuestPlayer {
  GuestPlayer(const std::string& program, const std::string& nickname, const Mac& mac, std::uint16_t server_port);
  ~GuestPlayer();
  GuestPlayer(const GuestPlayer&) = delete;
  GuestPlayer& operator=(const GuestPlayer&) = delete;

  std::string err() const;
  // The guest's own lines of standard error.
  std::string guest() const;
  // Lets the guest program leave.
  void let_go() const;
  // Waits for the exit; -1 when it did not exit normally in time (then it is
  // killed).
  int wait_exit(std::chrono::steady_clock::time_point deadline);

  std::filesystem::path folder;
  int pid = -1;
};

// The guest test kit program's path in the build.
std::filesystem::path guest_program(const std::string& name);

// Starts the server on a free pair of ports; answers P or 0.
std::uint16_t start_guest_server(AdhocServer& server);

// Waits until every player's guest output holds its text (the players and
// the texts in the same order) or the deadline passes, then lets all go.
void wait_then_let_go(std::initializer_list<GuestPlayer*> players, std::initializer_list<std::string> texts,
                      std::chrono::steady_clock::time_point deadline);

}  // namespace velmora::adhoc::testing
