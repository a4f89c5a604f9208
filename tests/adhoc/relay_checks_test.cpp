// Checks of the relay at its rules' edges: whom a stream request and an
// accept may reach, and how fast windows unused for a while shrink. The
// server's cycles run on the test's thread with its clock standing still
// unless a case moves it; every verdict is a record the server keeps, a log
// line or what a client socket holds, and every loop is bounded in cycles.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "server_fixture.h"

namespace velmora::adhoc::testing {
namespace {

Mac check_mac(int n) { return Mac{0x02, 0x74, 0, 0, 0, static_cast<std::uint8_t>(n)}; }

// Sends the whole of bytes on a connected test socket.
bool check_send(int socket, const std::string& bytes) {
  return ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// True when nothing has come on the socket (it is not waited for: the
// server's cycle ran on this thread and loopback delivers at once).
bool check_heard_nothing(int socket) {
  char byte = 0;
  return ::recv(socket, &byte, 1, MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// True when the server has closed the socket, with nothing before the
// close; waits at most kServerWaitMs for it.
bool check_closed(int socket) {
  pollfd entry{socket, POLLIN, 0};
  if (::poll(&entry, 1, kServerWaitMs) <= 0) return false;
  char byte = 0;
  return ::recv(socket, &byte, 1, MSG_DONTWAIT) == 0;
}

class RelayChecks : public DrivenServerTest {
 protected:
  void SetUp() override {
    DrivenServerTest::SetUp();
    // Room for full windows (64 MiB, half of it for windows earned).
    impl.relay_kernel_budget = std::size_t{64} << 20;
    impl.relay_kernel_own_budget = std::size_t{32} << 20;
  }

  // Cycles with the sender keeping blocks of 64 KiB coming and the reader
  // reading all, until both ends have full windows (1 MiB).
  void earn_full_windows(const DrivenStream& stream) {
    std::string pending;
    const auto full = [&stream] {
      return stream.into->receive_window == std::size_t{1} << 20 && stream.out_of->send_window == std::size_t{1} << 20;
    };
    for (int i = 0; i < 2000 && !full(); ++i) {
      if (pending.size() < 65540) {
        put_u32(pending, 65536);
        pending.append(65536, 's');
      }
      const ssize_t sent = ::send(stream.sender, pending.data(), pending.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent > 0) pending.erase(0, static_cast<std::size_t>(sent));
      impl.cycle(0);
      drain_now(stream.reader);
    }
    ASSERT_TRUE(full()) << "the stream never earned full windows";
  }
};

// Hal plays this game (TQWZ73461) in group D and listens on port 1; Sam
// connects from port 55. Then the other way round: Sam listens on port 2
// and Hal connects to it from port 66. A stream, like a unicast datagram,
// stays among players of one game: Sam of another game is no one to Hal.
// His request reaches no listener (Hal hears nothing, as if no one listened
// there) and times out after 5 s as one that found no listening socket,
// closing his connection as a client expects of a connect no one takes; an
// accept naming a connect of the other game is refused as one naming none.
// A player of the same game connects and is accepted, in any group.
TEST_F(RelayChecks, AStreamStaysAmongPlayersOfOneGame) {
  struct Row {
    const char* what;
    const char* product;
    const char* group;
    bool reaches;
  } rows[] = {
      {"a player of the same game and group", "TQWZ73461", "D", true},
      {"a player of the same game in another group", "TQWZ73461", "E", true},
      {"a stranger of another game in another group", "ULUS99999", "E", false},
      {"a stranger of another game in a group of the same name", "ULUS99999", "D", false},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Mac hal = check_mac(2 * n + 1);
    const Mac sam = check_mac(2 * n + 2);
    const std::string hal_from = "127.0.90." + std::to_string(n + 1);
    const std::string sam_from = "127.0.91." + std::to_string(n + 1);
    ++n;
    ASSERT_GE(player_in_group(hal, hal_from.c_str(), "D"), 0);
    ASSERT_GE(player_in_group(sam, sam_from.c_str(), row.group, row.product), 0);
    const std::vector<int> listeners = {
        open_driven({RelayInit{kRelayListen, hal, 1, Mac{}, 0}}, hal_from.c_str()).at(0),
        open_driven({RelayInit{kRelayListen, sam, 2, Mac{}, 0}}, sam_from.c_str()).at(0)};
    // Sam to Hal's port 1, and Hal to Sam's port 2.
    struct Way {
      Mac from;
      std::uint16_t from_port;
      const std::string& from_address;
      Mac to;
      std::uint16_t to_port;
      const std::string& to_address;
      int listener;
    } ways[] = {{sam, 55, sam_from, hal, 1, hal_from, listeners[0]},
                {hal, 66, hal_from, sam, 2, sam_from, listeners[1]}};
    for (const Way& way : ways) {
      const std::string connect_label = format_mac(way.from) + " port " + std::to_string(way.from_port);
      SCOPED_TRACE("connect from " + connect_label);
      const int connect =
          open_driven({RelayInit{kRelayConnect, way.from, way.from_port, way.to, way.to_port}}, way.from_address.c_str())
              .at(0);
      for (int i = 0; i < 4; ++i) impl.cycle(0);
      RelayConnection* waiting = driven_relay(3, way.from, way.from_port);
      ASSERT_NE(waiting, nullptr);
      if (row.reaches) {
        // 6 bytes of MAC, 2 unused, the port little-endian.
        const std::string record = read_bounded(way.listener, kPeerRecordLength);
        ASSERT_EQ(record.size(), kPeerRecordLength) << "the listener heard no request";
        Mac mac{};
        std::uint16_t heard_port = 0;
        parse_peer_record(reinterpret_cast<const std::uint8_t*>(record.data()), mac, heard_port);
        EXPECT_EQ(mac, way.from);
        EXPECT_EQ(heard_port, way.from_port);
        EXPECT_TRUE(waiting->request_delivered);
      } else {
        EXPECT_TRUE(check_heard_nothing(way.listener)) << "the listener heard a request from another game";
        EXPECT_FALSE(waiting->request_delivered);
      }

      // The listener's player accepts the connect.
      const std::string accept_label = format_mac(way.to) + " port " + std::to_string(way.to_port);
      const int accept = connect_driven(relay_port_for(port), way.to_address.c_str());
      ASSERT_TRUE(check_send(accept, build_relay_init(RelayInit{kRelayAccept, way.to, way.to_port, way.from,
                                                              way.from_port})));
      const std::string refused = "refusing an accept from " + accept_label + ": no such connection is waiting";
      ASSERT_TRUE(cycle_until([&] {
        const RelayConnection* connect_end = driven_relay(3, way.from, way.from_port);
        return (connect_end != nullptr && connect_end->partner != 0) || log_contains(refused);
      }, 1000)) << "the server neither paired nor refused the accept";
      if (row.reaches) {
        EXPECT_FALSE(log_contains(refused));
        // Each end hears the other's peer record.
        EXPECT_EQ(read_bounded(connect, kPeerRecordLength).size(), kPeerRecordLength);
        EXPECT_EQ(read_bounded(accept, kPeerRecordLength).size(), kPeerRecordLength);
        continue;
      }
      EXPECT_TRUE(check_closed(accept)) << "the refused accept was left open";
      EXPECT_TRUE(check_heard_nothing(connect)) << "the connect was paired across games";
      // Five seconds on, the connect ends as one that found no listener.
      advance_ms(5001);
      impl.cycle(0);
      EXPECT_TRUE(log_contains("stream request " + connect_label + " found no listening socket"));
      EXPECT_TRUE(check_closed(connect)) << "the connect was not closed at its time-out";
      EXPECT_TRUE(check_heard_nothing(way.listener)) << "the listener heard of the connect after all";
    }
  }
}

// Ben streams to Ann until both directions have full windows (1 MiB), at
// the server's time 0, and stops; Ann reads all. Each window is looked at
// once in 2 s and halves once for each 2 s it has been unused, whenever the
// look comes: 1 MiB before 2 s, 512 KiB after 2 s, 256 KiB after 4 s, 128
// KiB after 6 s, 64 KiB (the least bigger window) after 8 s, then small (4
// KiB); never one between small and 64 KiB. A look that comes late, after
// 6 s without a cycle, finds three halvings due: 128 KiB, and 64 KiB 2 s on.
// Ben's segments are those of a link of the Internet (1,460 bytes; over
// loopback they are larger, see the next case).
TEST_F(RelayChecks, AnUnusedWindowHalvesOnceForEachTwoSecondsUnused) {
  constexpr std::size_t kKiB = 1024;
  struct Look {
    std::int64_t at_ms;  // since the stream stopped
    std::size_t window;
  };
  const std::vector<Look> on_time = {{0, 1024 * kKiB},    {1900, 1024 * kKiB}, {2100, 512 * kKiB},
                                     {3900, 512 * kKiB},  {4100, 256 * kKiB},  {6100, 128 * kKiB},
                                     {8100, 64 * kKiB},   {10100, 4 * kKiB},   {12100, 4 * kKiB}};
  const std::vector<Look> late = {{0, 1024 * kKiB}, {6100, 128 * kKiB}, {8100, 64 * kKiB}};
  const struct {
    const char* what;
    const std::vector<Look>& looks;
  } schedules[] = {{"looks on time", on_time}, {"a late look", late}};
  int n = 0;
  for (const auto& schedule : schedules) {
    SCOPED_TRACE(schedule.what);
    const std::string ann_from = "127.0.92." + std::to_string(n + 1);
    const std::string ben_from = "127.0.93." + std::to_string(n + 1);
    const DrivenStream stream =
        open_driven_stream(check_mac(40 + 2 * n), ann_from.c_str(), check_mac(41 + 2 * n), ben_from.c_str());
    ++n;
    ASSERT_NE(stream.into, nullptr);
    ASSERT_NE(stream.out_of, nullptr);
    stream.into->segment = 1460;
    ASSERT_NO_FATAL_FAILURE(earn_full_windows(stream));
    for (int i = 0; i < 64; ++i) {
      impl.cycle(0);
      drain_now(stream.reader);
    }
    std::int64_t elapsed = 0;
    for (const Look& look : schedule.looks) {
      advance_ms(look.at_ms - elapsed);
      elapsed = look.at_ms;
      for (int i = 0; i < 2; ++i) impl.cycle(0);
      EXPECT_EQ(drain_now(stream.reader), 0u) << "the stream moved at " << look.at_ms << " ms";
      EXPECT_EQ(stream.into->receive_window, look.window) << "the window Ben sends into, " << look.at_ms << " ms unused";
      EXPECT_EQ(stream.out_of->send_window, look.window) << "the window Ann is sent from, " << look.at_ms << " ms unused";
    }
  }
}

// Ben streams to Ann until both directions have full windows, stops, and
// sends nothing for 12 s of the server's clock. Over loopback his segments
// are up to 64 KiB, and TCP sends nothing into a window smaller than a
// segment but probes, the next further and further apart, and a window
// raised again opens only as segments come: so the window he sends into
// goes back no further than the least bigger one (64 KiB), and the 1 MiB he
// sends then arrives whole. (Old: the window went back to 4 KiB, and after
// a pause of 15 s or more the real program's stream moved tens of KB a
// second for minutes.)
TEST_F(RelayChecks, AStreamWhoseSegmentsAreLargerThanASmallWindowKeepsTheLeastBiggerOne) {
  const DrivenStream stream = open_driven_stream(check_mac(60), "127.0.96.1", check_mac(61), "127.0.97.1");
  ASSERT_NE(stream.into, nullptr);
  ASSERT_NE(stream.out_of, nullptr);
  int segment = 0;
  socklen_t length = sizeof segment;
  ASSERT_EQ(::getsockopt(stream.sender, IPPROTO_TCP, TCP_MAXSEG, &segment, &length), 0);
  ASSERT_GT(segment, 4096) << "the largest segment over loopback";
  ASSERT_NO_FATAL_FAILURE(earn_full_windows(stream));
  for (int i = 0; i < 64; ++i) {
    impl.cycle(0);
    drain_now(stream.reader);
  }
  for (int t = 1; t <= 6; ++t) {
    advance_ms(2000);
    for (int i = 0; i < 2; ++i) impl.cycle(0);
  }
  EXPECT_EQ(stream.into->receive_window, std::size_t{65536}) << "the window Ben sends into after 12 s unused";
  EXPECT_EQ(stream.out_of->send_window, std::size_t{4096}) << "the window Ann is sent from after 12 s unused";
  std::string pending;
  for (int b = 0; b < 16; ++b) {
    put_u32(pending, 65536);
    pending.append(65536, 'r');
  }
  const std::size_t whole = pending.size();
  std::size_t arrived = 0;
  const auto push = [&] {
    const ssize_t sent = ::send(stream.sender, pending.data(), pending.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) pending.erase(0, static_cast<std::size_t>(sent));
  };
  ASSERT_TRUE(cycle_until([&] {
    push();
    arrived += drain_now(stream.reader);
    return arrived >= whole;
  })) << arrived << " of " << whole << " bytes came after the pause";
}

}  // namespace
}  // namespace velmora::adhoc::testing
