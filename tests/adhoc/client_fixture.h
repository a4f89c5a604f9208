#pragma once

// What the client link tests share: a clock the tests move by hand, a
// scripted server (a listening socket on 127.0.0.1 that the test drives
// message by message), and bounded waits on the link thread's passes and on
// the ad hoc log. Nothing here asserts on elapsed time: every wait is for a
// condition, bounded at 10 s.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "adhoc/adhoc_client.h"
#include "adhoc/adhoc_protocol.h"

namespace velmora::adhoc::testing {

// A clock that stands still until advanced; shared by copies.
struct ManualClock {
  ManualClock();
  ClientClock source() const;
  void advance_ms(std::int64_t ms) const;
  std::int64_t now() const;

  std::shared_ptr<std::atomic<std::int64_t>> ns;
};

// One accepted connection of the scripted server.
struct ScriptedConnection {
  ScriptedConnection() = default;
  explicit ScriptedConnection(int s) : socket(s) {}
  ~ScriptedConnection();
  ScriptedConnection(ScriptedConnection&& other) noexcept;
  ScriptedConnection& operator=(ScriptedConnection&& other) noexcept;

  void send(const std::string& bytes);
  // Exactly count bytes, or what came before the peer closed or 10 s passed.
  std::string read(std::size_t count);
  // One client message framed by its opcode; empty when none came.
  std::string read_message();
  // Reads client messages until one begins with opcode (pings and others are
  // skipped); empty when none came.
  std::string read_until(std::uint8_t opcode);
  // True when the client closes the connection within 10 s.
  bool wait_closed();
  // Ends the connection with a reset.
  void reset();
  void close();

  int socket = -1;
};

// A listening socket on 127.0.0.1 and a free port.
struct ScriptedServer {
  ScriptedServer();
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // The next connection, waiting at most 10 s; socket -1 when none came.
  ScriptedConnection accept();
  std::string address() const;  // "127.0.0.1:<port>"

  int listener = -1;
  std::uint16_t port = 0;
};

// A port on 127.0.0.1 that refuses connections: a socket bound to it that
// does not listen, kept for the life of the object.
struct ClosedPort {
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  int socket = -1;
  std::uint16_t port = 0;
};

// A scripted matchmaking server on port P and a scripted relay on P + 1.
struct ScriptedPair {
  ScriptedPair();
  // True when a relay connection waits to be accepted now.
  bool relay_pending() const;

  std::unique_ptr<ScriptedServer> ctl;
  std::unique_ptr<ScriptedServer> relay;
};

inline constexpr const char* kTestProduct = "TQWZ73461";

Mac client_mac(std::uint8_t n);
LinkConfig link_config(const std::string& server, const std::string& nickname, std::uint8_t mac);

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Waits (at most 10 s) until check holds.
  static bool wait_until(const std::function<bool()>& check);
  // Waits until the client has finished `count` more passes, so that it has
  // seen whatever the test changed before.
  static bool wait_passes(const AdhocClient& client, std::uint64_t count = 3);
  // Moves the clock on by 250 ms at a time, so that the client publishes,
  // until check holds of its status (at most 10 s); answers the last status.
  AdhocClientStatus published_status(const AdhocClient& client,
                                     const std::function<bool(const AdhocClientStatus&)>& check);

  static std::vector<std::string> log_lines();
  // Log lines that contain text, without their time stamps.
  static std::vector<std::string> lines_with(const std::string& text);
  static std::size_t count_lines(const std::string& text) { return lines_with(text).size(); }
  static bool wait_for_lines(const std::string& text, std::size_t count = 1);
  // The delays of the "reconnecting in N ms" traces, in order.
  static std::vector<std::int64_t> delays();

  ManualClock clock;
};

}  // namespace velmora::adhoc::testing
