// The last places of the server, kept for newcomers from /16s that hold
// nothing, on the server's own accept path: a driven server whose clock
// moves only when the test moves it, clients on 127.0.0.0/8 (127.A is a /16,
// 127.A.B a /24).

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>

#include "adhoc/adhoc_server_impl.h"
#include "server_fixture.h"

namespace velmora::adhoc::testing {
namespace reserved_places {

// True once the server has closed the connection; never waits.
bool closed_by_server(int socket) {
  pollfd p{socket, POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

class ReservedPlaces : public DrivenServerTest {
 protected:
  // The server's live matchmaking connection from address, if any.
  bool served(const std::string& address) const {
    return std::any_of(impl.matchmaking.begin(), impl.matchmaking.end(), [&](const auto& item) {
      return item.second.link.address_text == address && !item.second.link.closing;
    });
  }
  // Connects from address and runs the server until it has served or
  // closed the connection: the socket when served, else -1.
  int arrive(const std::string& address) {
    const int s = connect_driven(port, address.c_str());
    EXPECT_GE(s, 0) << "cannot connect from " << address;
    if (s < 0) return -1;
    const bool decided = cycle_until([&] { return served(address) || closed_by_server(s); }, 2000);
    EXPECT_TRUE(decided) << "the server neither served nor closed the connection from " << address;
    if (decided && served(address)) return s;
    leave(s, address);
    return -1;
  }
  // Closes the client's end and runs the server until it has let go of
  // the connection from address.
  void leave(int s, const std::string& address) {
    ::close(s);
    client_sockets.erase(std::find(client_sockets.begin(), client_sockets.end(), s));
    EXPECT_TRUE(cycle_until([&] { return !served(address); }, 2000))
        << "the server kept the connection from " << address << " after its client closed it";
  }
};

// 240 connections, each from a /16 of its own; then a churner opens a
// connection every 50 ms from 127.250.1.x and closes each after 500 ms
// (20 a second): it holds 8 places, the server 248 of 256, so every
// newcomer meets the 8 reserved places. From 1 s on, every 250 ms, a
// newcomer arrives (after the churner's connection of that moment) and
// leaves again, in turn from another /24 of the churner's /16 (127.250.k)
// and from an empty /16: a connection of the churner never stays 5 s, so
// both get in every time. The churner's own next connections do not: its
// /24 holds its others.
TEST_F(ReservedPlaces, AChurnersConnectionsKeepNoOtherNetworkOfItsSlash16Out) {
  constexpr int kOthers = 240;
  for (int k = 1; k <= kOthers; ++k) {
    const std::string address = "127." + std::to_string(k) + ".0.1";
    ASSERT_GE(arrive(address), 0) << address;
  }
  constexpr std::int64_t kStepMs = 50;
  constexpr std::int64_t kChurnLifeMs = 500;
  std::deque<std::pair<std::int64_t, std::pair<int, std::string>>> churn;  // (opened at, (socket, address))
  int churned_in = 0;
  int churned_out = 0;
  int probes[2] = {0, 0};  // from the churner's /16, from an empty one
  int probes_in[2] = {0, 0};
  int probe_count = 0;
  for (std::int64_t ms = 0; ms < 4800; ms += kStepMs) {
    advance_ms(kStepMs);
    while (!churn.empty() && churn.front().first + kChurnLifeMs <= ms) {
      leave(churn.front().second.first, churn.front().second.second);
      churn.pop_front();
    }
    const std::string churner = "127.250.1." + std::to_string(ms / kStepMs % 200 + 1);
    const int s = arrive(churner);
    if (s >= 0) {
      churn.emplace_back(ms, std::make_pair(s, churner));
      ++churned_in;
    } else {
      ++churned_out;
    }
    if (ms >= 1000 && ms % 250 == 0) {
      const int kind = probe_count % 2;
      const int n = probe_count++ / 2;
      const std::string newcomer =
          kind == 0 ? "127.250." + std::to_string(n + 2) + ".1" : "127." + std::to_string(kOthers + 1 + n) + ".0.1";
      ++probes[kind];
      const int probe = arrive(newcomer);
      if (probe >= 0) {
        ++probes_in[kind];
        leave(probe, newcomer);
      }
    }
  }
  EXPECT_EQ(probes_in[1], probes[1]) << "newcomers from empty /16s got in " << probes_in[1] << " of " << probes[1]
                                     << " times";
  EXPECT_EQ(probes_in[0], probes[0]) << "newcomers from other /24s of the churner's /16 got in " << probes_in[0]
                                     << " of " << probes[0] << " times";
  EXPECT_EQ(probes[0], 8);
  EXPECT_LE(churn.size(), kReservedPlaces) << "the churner holds no more than the places before the reserved ones";
  EXPECT_GT(churned_out, 0) << "the churner's own connections met the reserved places";
  EXPECT_GT(churned_in, 0);
}

}  // namespace reserved_places
}  // namespace velmora::adhoc::testing
