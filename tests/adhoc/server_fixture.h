#pragma once

// What the server tests share: a server on free ports, a clock the tests move
// forward, and plain TCP clients on 127.0.0.x. Every wait is bounded.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "adhoc/adhoc_protocol.h"
#include "adhoc/adhoc_server.h"
#include "adhoc/adhoc_server_impl.h"

namespace velmora::adhoc::testing {

// A blocking TCP client with bounded reads.
struct TestClient {
  TestClient() = default;
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  // Connects to 127.0.0.1:port from the local address `from`.
  bool connect(std::uint16_t port, const char* from = "127.0.0.1");
  void send(const std::string& bytes);
  // Exactly count bytes, or what came before the peer closed or 3 s passed.
  std::string read(std::size_t count);
  // One server message framed by its opcode; empty when none came.
  std::string read_message();
  // One datagram frame from the relay (14-byte header and data); empty when
  // none came.
  std::string read_frame();
  // One stream block (4-byte length and data); empty when none came.
  std::string read_block();
  // True when the server closes the connection within 3 s.
  bool wait_closed();
  // Ends the connection with a reset instead of an orderly close.
  void reset();
  void close();

  int socket = -1;
  std::string local_address;  // the `from` of the last connect
};

// The longest a test waits for the server or a loopback peer (a cap, never a
// verdict: loopback delivery is at once).
inline constexpr int kServerWaitMs = 3000;

// Exactly count bytes from the socket, or what came before the peer closed or
// 3 s passed.
std::string read_bounded(int socket, std::size_t count);

// Everything there is to read on a socket, without waiting: the bytes.
std::size_t drain_now(int socket);

// A MAC whose last byte is n.
Mac test_mac(std::uint8_t n);

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the server on a free pair of ports; returns P.
  std::uint16_t start_server(bool echo = false);
  // Stops the server's clock: from now on only advance_ms moves it.
  void freeze_clock();
  // Moves the server's clock forward.
  void advance_ms(std::int64_t ms);
  // Waits (at most 3 s) until a log line contains text.
  bool wait_for_log(const std::string& text);
  bool log_contains(const std::string& text) const;
  // Waits (at most 3 s) for a snapshot for which check holds.
  template <typename Check>
  bool wait_for_status(Check check) {
    for (int i = 0; i < 600; ++i) {
      if (check(server.status())) return true;
      pause_briefly();
    }
    return false;
  }
  static void pause_briefly();

  // Connects, logs in and waits for the server to confirm it in the log.
  void log_in(TestClient& client, const Mac& mac, const std::string& nickname,
              const std::string& product = "TQWZ73461", const char* from = "127.0.0.1");
  // Sends connect for group and waits for the joined line.
  void join(TestClient& client, const std::string& nickname, const std::string& group);

  // Connects to the relay port from `from` and sends the 24-byte init.
  void open_relay(TestClient& client, std::uint32_t type, const Mac& own_mac, std::uint16_t own_port,
                  const Mac& peer_mac = Mac{}, std::uint16_t peer_port = 0, const char* from = "127.0.0.1");
  // Opens a datagram (type 0) or listening (type 1) socket and waits for the
  // server to file it.
  void open_socket(TestClient& client, std::uint32_t type, const Mac& own_mac, std::uint16_t own_port,
                   const char* from = "127.0.0.1");

  AdhocServer server;
  std::uint16_t port = 0;
};

// A server whose cycles the test runs on its own thread, its clock standing
// still: nothing happens between two cycles and no time-out fires, so what a
// cycle did can be read from the server's own records.
class DrivenServerTest : public ServerTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs cycles (waiting for nothing) until done holds; false after
  // max_cycles cycles or 60 s.
  bool cycle_until(const std::function<bool()>& done, int max_cycles = 200000);
  // A non-blocking connection from `from` to 127.0.0.1:port; a receive
  // buffer of receive_buffer bytes when it is not 0. Closed at the end.
  int connect_driven(std::uint16_t port, const char* from, int receive_buffer = 0);
  // A logged-in player's matchmaking connection (of this game unless
  // product names another).
  int log_in_driven(const Mac& mac, const std::string& nickname, const char* from,
                    const std::string& product = "TQWZ73461");
  // A logged-in player (nickname: group and its MAC) in group, once the
  // server has it there; its matchmaking connection, -1 (with a failure)
  // when it could not be made so.
  int player_in_group(const Mac& mac, const char* from, const std::string& group,
                      const std::string& product = "TQWZ73461");
  // Relay connections of one player with their inits sent, once the server
  // has taken every init.
  std::vector<int> open_driven(const std::vector<RelayInit>& inits, const char* from, int receive_buffer = 0);
  // The server's relay connection of kind at mac and port that is not
  // closing; null when there is none.
  RelayConnection* driven_relay(std::int32_t kind, const Mac& mac, std::uint16_t port);

  // A stream between two players in group D: the reader listens on port
  // 20, the sender connects from port 10 and the reader accepts, and each
  // client end has read its peer record. The clients' ends, and the
  // server's: the one the sender sends into and the one that sends to the
  // reader; nulls (with a failure) when it could not be made.
  struct DrivenStream {
    int sender = -1;
    int reader = -1;
    RelayConnection* into = nullptr;
    RelayConnection* out_of = nullptr;
  };
  DrivenStream open_driven_stream(const Mac& reader_mac, const char* reader_from, const Mac& sender_mac,
                                  const char* sender_from);

  AdhocServer::Impl impl;
  std::vector<int> client_sockets;
};

// What a relay connection has queued as the relay charges it, worked out
// from its queues: its output, and each datagram waiting in its fair queue
// with its record.
std::size_t queued_for(const RelayConnection& connection);

// One receive of at most most bytes from the socket, without waiting, onto
// bytes, counted in received; each whole datagram frame at their front is
// then handed to each (its header and its data) and taken off.
void receive_frames(int socket, std::size_t most, std::string& bytes, std::size_t& received,
                    const std::function<void(const DatagramHeader&, const std::uint8_t*)>& each);

// Sends what the kernel takes of pending from s, without waiting, removing
// it from pending.
void budget_push(int s, std::string& pending);
// Appends what has come on s to into, without waiting.
void budget_take(int s, std::string& into);
// size bytes of a pattern that seed sets.
std::string budget_payload(std::size_t size, int seed);

// A port P such that P and P + 1 are free now (P below 65535).
std::uint16_t free_port_pair();

// Starts the server on a free port pair (the matchmaking port and the relay
// port after it), trying a few pairs: its port, or 0 when none could be had.
std::uint16_t start_on_free_ports(AdhocServer& server);

}  // namespace velmora::adhoc::testing
