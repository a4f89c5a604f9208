// Local discovery: the datagram codec, and announcers and listeners talking
// over loopback through the seams (free ports, 127.0.0.1 as the broadcast
// target, a hand-made interface list, a clock the test moves).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capped_wait.h"

#include "adhoc/adhoc_discovery.h"

namespace velmora::adhoc {
namespace {

constexpr std::uint32_t kLoopback = 0x7F000001;
constexpr std::int64_t kSecond = 1'000'000'000;

// A UDP socket bound to address:port (port 0: any free one).
struct UdpSocket {
  explicit UdpSocket(std::uint32_t address = kLoopback, std::uint16_t port = 0) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    a.sin_port = htons(port);
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    this->port = ntohs(a.sin_port);
  }
  ~UdpSocket() { ::close(fd); }
  void send(std::span<const std::uint8_t> bytes, std::uint16_t to_port) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(kLoopback);
    to.sin_port = htons(to_port);
    ASSERT_EQ(::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(bytes.size()));
  }
  // Datagrams that arrive within the wait.
  std::vector<std::vector<std::uint8_t>> receive(int wait_ms) const {
    std::vector<std::vector<std::uint8_t>> got;
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, wait_ms) > 0) {
      std::uint8_t buffer[512];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n < 0) break;
      got.emplace_back(buffer, buffer + n);
      wait_ms = 200;
    }
    return got;
  }
  int fd = -1;
  bool bound = false;
  std::uint16_t port = 0;
};

// A port nobody holds right now.
std::uint16_t free_port() { return UdpSocket(INADDR_ANY).port; }

// The clock the test moves.
struct FakeClock {
  std::atomic<std::int64_t> ns{1000 * kSecond};
  void advance(std::int64_t by) { ns += by; }
  std::function<std::int64_t()> function() {
    return [this] { return ns.load(); };
  }
};

// Waits (bounded generously) until the condition holds.
bool eventually(const std::function<bool()>& condition) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// Waits for two more passes of the thread: everything sent before has been
// read by then.
void settle(const AdhocDiscovery& discovery) {
  const std::uint64_t start = discovery.passes();
  ASSERT_TRUE(eventually([&] { return discovery.passes() >= start + 2; }));
}

NetInterfaceInfo loopback_interface(const char* name = "lo-test") {
  NetInterfaceInfo info;
  info.address = "127.0.0.1";
  info.name = name;
  info.kind = "Internet";
  info.ipv4 = htonl(kLoopback);
  return info;
}

// Seams for loopback: announcements to 127.0.0.1 on the given port.
DiscoverySeams loopback_seams(std::uint16_t discovery_port, FakeClock* clock = nullptr,
                              std::vector<NetInterfaceInfo> interfaces = {loopback_interface()}) {
  DiscoverySeams seams;
  seams.discovery_port = discovery_port;
  seams.limited_broadcast = kLoopback;
  seams.interfaces = [interfaces] { return interfaces; };
  if (clock != nullptr) seams.now_ns = clock->function();
  return seams;
}

std::function<Announcement()> game(std::string name, std::int32_t players = 2) {
  return [name, players] { return Announcement{name, "ULUS01234", 0, 0, players, 0}; };
}

TEST(DiscoveryCodec, NamesProductCodesAndCountsAreCutAsTheDatagramHoldsThem) {
  struct Case {
    std::string name;
    std::string sent_name;
    std::string code;
    std::string sent_code;
    std::int32_t players;
    std::int32_t sent_players;
  };
  const std::string forty(40, 'n');
  const std::string two_byte_at_31 = std::string(30, 'a') + "\xC3\xA9" + "tail";  // bytes 30 and 31
  const std::vector<Case> cases = {
      {forty, std::string(31, 'n'), "ULUS01234", "ULUS01234", 4, 4},
      {two_byte_at_31, std::string(30, 'a'), "ULUS012345AB", "ULUS01234", 300, 255},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9", "", "", -1, 255},
  };
  for (const Case& c : cases) {
    const auto bytes = write_announcement({c.name, c.code, 27312, 27313, c.players, 0x12345679});
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 6), std::string("YKAH\x01\x01", 6));
    EXPECT_EQ(bytes[6] | bytes[7] << 8, 27312);
    EXPECT_EQ(bytes[8] | bytes[9] << 8, 27313);
    EXPECT_EQ(bytes[11], 0);
    EXPECT_EQ(bytes[25], 0) << "the product code ends in a zero";
    const Announcement back = parse_announcement(bytes);
    EXPECT_EQ(back.name, c.sent_name);
    EXPECT_EQ(back.product_code, c.sent_code);
    EXPECT_EQ(back.players, c.sent_players);
    EXPECT_EQ(back.instance_id, 0x12345679u);
    EXPECT_EQ(back.port, 27312);
    EXPECT_EQ(back.relay_port, 27313);
  }
  const auto query = write_query();
  EXPECT_EQ(std::string(query.begin(), query.end()), std::string("YKAH\x01\x02", 6));
}

TEST(DiscoveryCodec, AHostsAddressTextCarriesThePortUnlessItIsTheDefault) {
  HeardHost host;
  host.address = "127.0.0.1";
  for (const auto& [port, text] : std::vector<std::pair<std::uint16_t, std::string>>{
           {27312, "127.0.0.1"}, {0, "127.0.0.1"}, {27400, "127.0.0.1:27400"}}) {
    host.port = port;
    EXPECT_EQ(host.address_text(), text);
  }
}

TEST(Discovery, AListenerHearsAnAnnouncerAndForgetsItFiveSecondsAfterItStops) {
  FakeClock clock;
  const std::uint16_t port = free_port();
  AdhocDiscovery listener(loopback_seams(port, &clock));
  AdhocDiscovery announcer(loopback_seams(port, &clock));
  listener.start_listening();
  ASSERT_TRUE(eventually([&] { return listener.status().listening; }));
  const std::uint16_t matchmaking = free_port();
  announcer.start_announcing(matchmaking, game("Moss Hollow", 3));
  ASSERT_TRUE(eventually([&] { return listener.heard_hosts().size() == 1; }));
  HeardHost host = listener.heard_hosts()[0];
  EXPECT_EQ(host.name, "Moss Hollow");
  EXPECT_EQ(host.product_code, "ULUS01234");
  EXPECT_EQ(host.players, 3);
  EXPECT_EQ(host.port, matchmaking);
  EXPECT_EQ(host.relay_port, matchmaking + 1);
  EXPECT_EQ(host.instance_id, announcer.instance_id());
  EXPECT_EQ(host.address, "127.0.0.1");
  EXPECT_EQ(host.address_text(), "127.0.0.1:" + std::to_string(matchmaking));
  // The announcer counts an announcement once it has sent it: the listener
  // may hear it first.
  ASSERT_TRUE(eventually([&] { return announcer.status().announcements_sent >= 1; }));
  const DiscoveryStatus status = announcer.status();
  EXPECT_TRUE(status.announcing);
  EXPECT_EQ(status.announce_text, "on 1 interface");
  EXPECT_GE(status.announcements_sent, 1u);

  // The id stays odd and is drawn afresh when announcing stops: the next
  // session's id does not follow from this one's (over eight sessions the
  // steps between them differ).
  const std::uint32_t id = announcer.instance_id();
  EXPECT_EQ(id % 2, 1u);
  announcer.stop_announcing();
  clock.advance(4 * kSecond);
  settle(listener);
  EXPECT_EQ(listener.heard_hosts().size(), 1u) << "still within 5 s";
  clock.advance(1 * kSecond + 1);
  EXPECT_TRUE(eventually([&] { return listener.heard_hosts().empty(); }));
  std::vector<std::uint32_t> ids = {id, announcer.instance_id()};
  for (int session = 0; session < 7; ++session) {
    announcer.start_announcing(matchmaking, game("Moss Hollow", 3));
    announcer.stop_announcing();
    ids.push_back(announcer.instance_id());
  }
  std::set<std::uint32_t> steps;
  for (std::size_t k = 1; k < ids.size(); ++k) {
    EXPECT_EQ(ids[k] % 2, 1u);
    EXPECT_NE(ids[k], ids[k - 1]);
    steps.insert(ids[k] - ids[k - 1]);
  }
  EXPECT_GT(steps.size(), 1u) << "each session's id follows from the one before";
}

TEST(Discovery, OwnAnnouncementsCountAsHeardButAreNotListed) {
  FakeClock clock;
  const std::uint16_t port = free_port();
  AdhocDiscovery host(loopback_seams(port, &clock));
  host.start_listening();
  host.start_announcing(free_port(), game("Own"));
  ASSERT_TRUE(eventually([&] { return host.status().announcements_heard >= 1; }));
  settle(host);
  EXPECT_TRUE(host.heard_hosts().empty());
  EXPECT_EQ(host.status().hosts_heard, 0u) << "never entered in the table";
}

TEST(Discovery, AHostHeardOnTwoAddressesKeepsTheFirstWhileItKeepsAnnouncing) {
  FakeClock clock;
  const std::uint16_t port = free_port();
  AdhocDiscovery listener(loopback_seams(port, &clock));
  listener.start_listening();
  ASSERT_TRUE(eventually([&] { return listener.status().listening; }));
  UdpSocket first(kLoopback);
  UdpSocket second(0x7F000002);
  ASSERT_TRUE(second.bound) << "127.0.0.2 is loopback on Linux";
  const auto bytes = write_announcement({"Twice", "ULUS01234", 27312, 27313, 1, 0x77});
  const auto heard_address = [&] {
    const std::vector<HeardHost> hosts = listener.heard_hosts();
    return hosts.size() == 1 ? hosts[0].address : std::string();
  };
  first.send(bytes, port);
  ASSERT_TRUE(eventually([&] { return heard_address() == "127.0.0.1"; }));
  clock.advance(2 * kSecond);
  second.send(bytes, port);
  settle(listener);
  EXPECT_EQ(heard_address(), "127.0.0.1") << "heard again within 3 s";
  clock.advance(3 * kSecond + 1);
  second.send(bytes, port);
  EXPECT_TRUE(eventually([&] { return heard_address() == "127.0.0.2"; })) << "silent for more than 3 s";

  // Short and foreign datagrams are ignored.
  const std::uint64_t heard = listener.status().announcements_heard;
  first.send(std::span<const std::uint8_t>(bytes.data(), 57), port);
  std::vector<std::uint8_t> other(bytes.begin(), bytes.end());
  other[4] = 2;
  first.send(other, port);
  settle(listener);
  EXPECT_EQ(listener.status().announcements_heard, heard);
}

TEST(Discovery, TypedAddressesAreQueriedOnTheirPortsForTenSeconds) {
  FakeClock clock;
  DiscoverySeams seams = loopback_seams(free_port(), &clock);
  std::mutex mutex;
  std::vector<std::pair<std::uint32_t, std::uint16_t>> queried;
  seams.send_query = [&](std::uint32_t address, std::uint16_t port) {
    std::lock_guard lock(mutex);
    queried.emplace_back(address, port);
  };
  AdhocDiscovery discovery(std::move(seams));
  discovery.set_typed_addresses({"10.0.0.5:70000", "10.0.0.5", "10.0.0.5:27400", "", ":27400"});
  const auto count = [&] {
    std::lock_guard lock(mutex);
    return queried.size();
  };
  ASSERT_TRUE(eventually([&] { return count() >= 3; }));
  {
    std::lock_guard lock(mutex);
    std::sort(queried.begin(), queried.end());
    EXPECT_EQ(queried, (std::vector<std::pair<std::uint32_t, std::uint16_t>>{
                           {0x0A000005, 27312}, {0x0A000005, 27312}, {0x0A000005, 27400}}));
    queried.clear();
  }
  clock.advance(2 * kSecond);
  ASSERT_TRUE(eventually([&] { return count() >= 3; })) << "again after 2 s";
  clock.advance(9 * kSecond);  // past the 10 s since they were set
  settle(discovery);
  const std::size_t after = count();
  clock.advance(2 * kSecond);
  settle(discovery);
  EXPECT_EQ(count(), after) << "no longer queried";
}

TEST(Discovery, StatusTextsTellTheInterfacesAndThePortsThatAreTaken) {
  {
    const std::uint16_t port = free_port();
    AdhocDiscovery discovery(loopback_seams(port, nullptr, {loopback_interface("a"), loopback_interface("b")}));
    discovery.start_announcing(free_port(), game("Two"));
    EXPECT_TRUE(eventually([&] { return discovery.status().announce_text == "on 2 interfaces"; }));
  }
  {
    UdpSocket taken(INADDR_ANY);
    AdhocDiscovery discovery(loopback_seams(free_port()));
    discovery.start_announcing(taken.port, game("Taken"));
    EXPECT_TRUE(eventually([&] {
      return discovery.status().announce_text ==
             "UDP " + std::to_string(taken.port) + " is taken; typed addresses cannot be checked";
    }));
    EXPECT_TRUE(eventually([&] { return discovery.status().announcements_sent >= 1; })) << "still announces";
  }
  {
    UdpSocket taken(INADDR_ANY);
    AdhocDiscovery discovery(loopback_seams(taken.port));
    discovery.start_listening();
    EXPECT_TRUE(eventually(
        [&] { return discovery.status().listen_text == "cannot listen on UDP " + std::to_string(taken.port); }));
    EXPECT_FALSE(discovery.status().listening);
  }
}

TEST(Discovery, QueriesAreAnsweredOncePerSenderAndSecond) {
  FakeClock clock;  // frozen: every query below falls within one second
  AdhocDiscovery host(loopback_seams(free_port(), &clock));
  const std::uint16_t matchmaking = free_port();
  host.start_announcing(matchmaking, game("Answering"));
  ASSERT_TRUE(eventually([&] { return host.status().announcements_sent >= 1; }));
  UdpSocket one(kLoopback);
  UdpSocket two(0x7F000002);
  const auto query = write_query();
  for (int i = 0; i < 10; ++i) one.send(query, matchmaking);
  two.send(query, matchmaking);
  const auto answers_one = one.receive(2000);
  const auto answers_two = two.receive(2000);
  settle(host);
  ASSERT_EQ(answers_one.size(), 1u);
  ASSERT_EQ(answers_two.size(), 1u);
  EXPECT_EQ(answers_one[0].size(), kAnnouncementBytes);
  EXPECT_EQ(parse_announcement(answers_one[0]).name, "Answering");
  EXPECT_EQ(host.status().queries_answered, 2u);
  // A second later the same sender is answered again.
  clock.advance(kSecond);
  one.send(query, matchmaking);
  EXPECT_EQ(one.receive(2000).size(), 1u);
}

// Queries from 100 senders within one second: the first 64 are answered,
// the rest not, so the table of senders and the answers stay bounded; a
// second later there is room again.
TEST(Discovery, QueriesFromManySendersGetAtMost64AnswersASecond) {
  FakeClock clock;  // frozen: every query below falls within one second
  AdhocDiscovery host(loopback_seams(free_port(), &clock));
  const std::uint16_t matchmaking = free_port();
  host.start_announcing(matchmaking, game("Answering"));
  ASSERT_TRUE(eventually([&] { return host.status().announcements_sent >= 1; }));
  const auto query = write_query();
  std::vector<std::unique_ptr<UdpSocket>> senders;
  for (std::uint32_t a = 0; a < 100; ++a) {
    senders.push_back(std::make_unique<UdpSocket>(0x7F001401 + a));  // 127.0.20.1 and on
    ASSERT_TRUE(senders.back()->bound);
  }
  // The host's socket takes them in the order they were sent: the first 64
  // are answered.
  for (const auto& sender : senders) sender->send(query, matchmaking);
  ASSERT_TRUE(eventually([&] { return host.status().queries_answered >= kMaxQueryAnswersPerSecond; }));
  settle(host);
  settle(host);
  EXPECT_EQ(host.status().queries_answered, kMaxQueryAnswersPerSecond);
  EXPECT_EQ(senders[63]->receive(2000).size(), 1u);
  EXPECT_TRUE(senders[64]->receive(0).empty());
  EXPECT_TRUE(senders[99]->receive(0).empty());
  clock.advance(kSecond);
  senders[99]->send(query, matchmaking);
  EXPECT_EQ(senders[99]->receive(2000).size(), 1u);
  settle(host);  // the answer is counted after it is sent
  EXPECT_EQ(host.status().queries_answered, kMaxQueryAnswersPerSecond + 1);
}

TEST(Discovery, TheHighestMatchmakingPortAnnouncesRelayPort27313) {
  const std::uint16_t port = free_port();
  AdhocDiscovery listener(loopback_seams(port));
  listener.start_listening();
  ASSERT_TRUE(eventually([&] { return listener.status().listening; }));
  AdhocDiscovery announcer(loopback_seams(port));
  announcer.start_announcing(65535, game("Top"));
  ASSERT_TRUE(eventually([&] { return listener.heard_hosts().size() == 1; }));
  EXPECT_EQ(listener.heard_hosts()[0].relay_port, 27313);
  EXPECT_EQ(listener.heard_hosts()[0].port, 65535);
}

// Thousands of announcements under made-up ids: the table stays capped, a
// host heard once keeps its place for its probation (1.5 s) and only then
// gives it to a newcomer; one sender holds at most 4 places, so its flood
// cannot push out a host that keeps announcing.
TEST(DiscoveryTable, ThousandsOfAnnouncementsKeepTheTableCapped) {
  HeardTable table;
  const std::int64_t start = 1000 * kSecond;
  std::int64_t now = start;
  const auto announce = [&](std::uint32_t id, const std::string& address) {
    now += 1'000'000;  // a millisecond apart
    return record_heard_host(table, Announcement{"Host " + std::to_string(id), "ULUS01234", 27312, 27313, 1, id},
                             address, now);
  };
  const auto address_of = [](std::uint32_t k) {
    return "10.0." + std::to_string(k / 250) + "." + std::to_string(k % 250);
  };
  const auto per_sender_at_most = [&](std::size_t limit) {
    std::map<std::string, std::size_t> counts;
    for (const auto& [id, entry] : table.entries) ++counts[entry.host.address];
    for (const auto& [address, count] : counts) {
      if (count > limit) return false;
    }
    return true;
  };

  // 10000 hosts from 500 senders, in turn: the first 64 fill the table (at
  // 1 to 64 ms); the next are turned away until the first is more than
  // 1.5 s old (host 1502, at 1502 ms), and so on.
  std::vector<std::uint32_t> filed;
  for (std::uint32_t k = 0; k < 10000; ++k) {
    if (announce(k + 1, address_of(k % 500))) filed.push_back(k + 1);
    ASSERT_LE(table.entries.size(), kMaxHeardHosts);
  }
  ASSERT_EQ(table.entries.size(), kMaxHeardHosts);
  ASSERT_GT(filed.size(), kMaxHeardHosts);
  EXPECT_EQ(filed[kMaxHeardHosts - 1], kMaxHeardHosts);
  EXPECT_EQ(filed[kMaxHeardHosts], 1502u) << "the first newcomer let in after the probation";
  for (const auto& [id, entry] : table.entries) {
    EXPECT_LE(now - entry.first_heard_ns, kProbationNs + 64'000'000) << id << ": places keep turning over";
  }
  EXPECT_TRUE(per_sender_at_most(1));

  // A host that keeps announcing (every 50 announcements) while one sender
  // sends 5000 more under new ids: the sender holds 4 places, turned over
  // as they pass their probation.
  table = HeardTable{};
  for (std::uint32_t k = 0; k < 40; ++k) announce(k + 1, address_of(k));
  for (std::uint32_t k = 0; k < 5000; ++k) {
    if (k % 50 == 0) {
      EXPECT_FALSE(announce(7, address_of(6)));
    }
    announce(100000 + k, "10.9.9.9");
  }
  EXPECT_EQ(table.entries.size(), 44u);
  EXPECT_TRUE(per_sender_at_most(kMaxHeardHostsPerSender));
  std::vector<std::uint32_t> from_sender;
  for (const auto& [id, entry] : table.entries) {
    if (entry.host.address != "10.9.9.9") continue;
    from_sender.push_back(id);
    EXPECT_LE(now - entry.first_heard_ns, kProbationNs + 4'000'000) << id;
  }
  ASSERT_EQ(from_sender.size(), kMaxHeardHostsPerSender);
  ASSERT_EQ(table.entries.count(7), 1u);
  EXPECT_EQ(table.entries.at(7).host.address, address_of(6));

  // A known host that moves to a sender at its limit pushes out that
  // sender's host heard longest ago among those heard only once.
  const std::uint32_t sender_oldest = *std::min_element(from_sender.begin(), from_sender.end());
  now += 4 * kSecond;
  announce(7, "10.9.9.9");
  EXPECT_EQ(table.entries.at(7).host.address, "10.9.9.9");
  EXPECT_EQ(table.entries.count(sender_oldest), 0u);
  EXPECT_TRUE(per_sender_at_most(kMaxHeardHostsPerSender));

  // Standing within one sender: host 1 is confirmed (heard again 0.6 s
  // later), hosts 2 to 4 are heard once after that. Host 7, confirmed
  // elsewhere, moves in and pushes out host 2, not host 1 though it was
  // heard longest ago; newcomers then take the places of hosts 3 and 4 (past
  // their probation), the next that of host 1 (host 7 stands longest on
  // the address, first heard before host 1), and the next finds none.
  table = HeardTable{};
  const auto at = [&](std::int64_t ms, std::uint32_t id, const std::string& address) {
    now = start + ms * 1'000'000;
    return record_heard_host(table, Announcement{"Host " + std::to_string(id), "ULUS01234", 27312, 27313, 1, id},
                             address, now);
  };
  at(0, 7, "10.0.0.7");
  at(600, 7, "10.0.0.7");
  at(1000, 1, "10.8.8.8");
  at(1600, 1, "10.8.8.8");
  for (std::uint32_t id = 2; id <= 4; ++id) EXPECT_TRUE(at(1700, id, "10.8.8.8"));
  EXPECT_FALSE(at(1800, 5, "10.8.8.8")) << "hosts 2 to 4 are within their probation";
  EXPECT_FALSE(at(4000, 7, "10.8.8.8"));
  EXPECT_EQ(table.entries.count(1), 1u);
  EXPECT_EQ(table.entries.count(2), 0u);
  EXPECT_TRUE(at(4000, 5, "10.8.8.8"));
  EXPECT_TRUE(at(4000, 6, "10.8.8.8"));
  EXPECT_TRUE(at(4000, 8, "10.8.8.8"));
  EXPECT_EQ(table.entries.count(1), 0u);
  EXPECT_FALSE(at(4000, 9, "10.8.8.8")) << "host 7 stands longest, hosts 5, 6 and 8 are within their probation";
  for (std::uint32_t id : {7u, 5u, 6u, 8u}) EXPECT_EQ(table.entries.count(id), 1u) << id;
  EXPECT_EQ(table.entries.size(), kMaxHeardHostsPerSender);
}

// Which place a newcomer takes in a full table of 62 confirmed hosts (each
// heard twice, a second apart, hosts 61 and 62 from one address and every
// other from an address of its own) and two heard only within half a
// second: host A at 0.1 s and again at 0.3 s, host B at 0.2 s. Past their
// probation, the next newcomer takes the place of B, heard longest ago, and
// A is still listed; the one after takes A's. With every host confirmed, a
// newcomer takes the place of host 61 or 62, whose address holds the most.
TEST(DiscoveryTable, ANewcomerTakesThePlaceOfTheUnconfirmedHostHeardLongestAgo) {
  HeardTable table;
  const std::int64_t start = 1000 * kSecond;
  const auto at = [&](std::int64_t ms, std::uint32_t id, const std::string& address) {
    return record_heard_host(table, Announcement{"Host " + std::to_string(id), "ULUS01234", 27312, 27313, 1, id},
                             address, start + ms * 1'000'000);
  };
  constexpr std::uint32_t kA = 1001;
  constexpr std::uint32_t kB = 1002;
  const auto address_of = [](std::uint32_t id) { return "10.0.0." + std::to_string(std::min(id, 61u)); };
  for (std::uint32_t id = 1; id <= 62; ++id) at(0, id, address_of(id));
  EXPECT_TRUE(at(100, kA, "10.0.1.1"));
  EXPECT_TRUE(at(200, kB, "10.0.1.2"));
  EXPECT_FALSE(at(300, kA, "10.0.1.1"));
  for (std::uint32_t id = 1; id <= 62; ++id) at(1000, id, address_of(id));
  ASSERT_EQ(table.entries.size(), kMaxHeardHosts);
  EXPECT_FALSE(at(1500, 2001, "10.0.2.1")) << "A and B are within their probation";
  EXPECT_TRUE(at(3000, 2002, "10.0.2.2"));
  EXPECT_EQ(table.entries.count(kB), 0u) << "B was heard longest ago";
  EXPECT_EQ(table.entries.count(kA), 1u);
  EXPECT_TRUE(at(3000, 2003, "10.0.2.3"));
  EXPECT_EQ(table.entries.count(kA), 0u);
  for (std::uint32_t id : {2002u, 2003u}) at(4000, id, "10.0.2." + std::to_string(id - 2000));
  EXPECT_TRUE(at(5600, 2004, "10.0.2.4"));
  EXPECT_EQ(table.entries.count(61) + table.entries.count(62), 1u);
  EXPECT_EQ(table.entries.size(), kMaxHeardHosts);
}

// The hosts that made way for one newcomer (heard at 3 s from newcomer) in
// a table of 64 hosts, each heard at 0 and 1 s from the address that
// address_of gives, over listeners with secrets 1 to `secrets`.
std::set<std::uint32_t> made_way_for_a_newcomer(std::string (*address_of)(std::uint32_t), const char* newcomer,
                                                 std::uint64_t secrets) {
  const std::int64_t start = 1000 * kSecond;
  std::set<std::uint32_t> gone;
  for (std::uint64_t secret = 1; secret <= secrets; ++secret) {
    HeardTable table;
    table.secret = secret * 0x9E3779B97F4A7C15ull;
    const auto at = [&](std::int64_t ms, std::uint32_t id, const std::string& address) {
      return record_heard_host(table, Announcement{"Host " + std::to_string(id), "ULUS01234", 27312, 27313, 1, id},
                               address, start + ms * 1'000'000);
    };
    for (const std::int64_t ms : {0, 1000}) {
      for (std::uint32_t id = 1; id <= 64; ++id) at(ms, id, address_of(id));
    }
    EXPECT_EQ(table.entries.size(), kMaxHeardHosts);
    EXPECT_TRUE(at(3000, 100, newcomer));
    for (std::uint32_t id = 1; id <= 64; ++id) {
      if (table.entries.count(id) == 0) gone.insert(id);
    }
  }
  return gone;
}

// The confirmed host that makes way for a newcomer is drawn with the
// listener's secret: listeners with other secrets push out other hosts, so
// no sender can foresee whose place a newcomer takes.
TEST(DiscoveryTable, TheHostThatMakesWayIsDrawnWithTheListenersSecret) {
  // 16 addresses of 4 hosts each, all confirmed.
  const std::set<std::uint32_t> gone = made_way_for_a_newcomer(
      [](std::uint32_t id) { return "10.0.0." + std::to_string((id - 1) / 4 + 1); }, "10.0.1.1", 8);
  EXPECT_GT(gone.size(), 1u) << "every secret drew the same host";
}

// A listener's table through a flood of announcements on a virtual clock,
// with the discovery thread's forgetting:
// whether the listener's looks (every 10 ms) find a host that keeps
// announcing: as a share of the looks from its first announcement on,
// whether it was ever listed for 2 s in a row, and how often the looks miss
// it after that.
struct FloodShape {
  const char* name;
  std::uint32_t per_second;      // new made-up hosts a second, each from its own address
  bool flood_from_one_address;   // all of them from one address instead
  std::int64_t repeat_after_ns;  // each made-up host announces again this much later (0: once)
  std::int64_t honest_from_ns;   // the honest host's first announcement, from the flood's start
  std::int64_t honest_every_ns;  // and the time between its announcements
  int phases;                    // runs, the honest host's first announcement 123 ms later each time
  double listed_at_least;        // share of the looks, over all runs
};

struct FloodOutcome {
  int looks = 0;
  int listed = 0;
  bool kept = false;  // listed for 2 s in a row
  int missed_once_kept = 0;
};

FloodOutcome honest_host_under(const FloodShape& shape, std::int64_t honest_from) {
  constexpr std::int64_t kFlood = 10 * kSecond;
  constexpr std::int64_t kLook = 10'000'000;  // 10 ms
  constexpr std::uint32_t kHonest = 0x0FFFFFFF;
  const std::int64_t start = 1000 * kSecond;
  HeardTable table;
  const auto announce = [&](std::uint32_t id, const std::string& address, std::int64_t at) {
    record_heard_host(table, Announcement{"Host " + std::to_string(id), "ULUS01234", 27312, 27313, 1, id}, address,
                      start + at);
  };
  const auto made_up_address = [&](std::uint32_t id) {
    if (shape.flood_from_one_address) return std::string("10.9.9.9");
    return "10." + std::to_string(id >> 16 & 255) + "." + std::to_string(id >> 8 & 255) + "." +
           std::to_string(id & 255);
  };
  // The made-up hosts come at random gaps of the right mean (a fixed seed:
  // the same run every time).
  std::minstd_rand random(static_cast<std::uint32_t>(honest_from / 1'000'000 + 5000));
  const std::int64_t flood_gap = kSecond / shape.per_second;
  std::int64_t next_flood = 0;
  std::int64_t next_honest = honest_from;
  std::uint32_t next_id = 1;
  std::vector<std::pair<std::int64_t, std::uint32_t>> repeats;  // (due, id), in order
  std::size_t next_repeat = 0;
  int listed_in_a_row = 0;
  FloodOutcome outcome;
  for (std::int64_t look = -3 * kSecond; look < kFlood; look += kLook) {
    // Everything due by this look, in the order it comes.
    for (;;) {
      const std::int64_t repeat = next_repeat < repeats.size() ? repeats[next_repeat].first : kFlood;
      const std::int64_t due = std::min({next_honest, next_flood, repeat});
      if (due > look) break;
      if (due == next_honest) {
        // One announcement arrives three times: limited broadcast, the
        // network's broadcast address and the multicast group.
        for (int copy = 0; copy < 3; ++copy) announce(kHonest, "192.168.1.20", due);
        next_honest += shape.honest_every_ns;
      } else if (due == next_flood) {
        const std::uint32_t id = next_id++;
        announce(id, made_up_address(id), due);
        if (shape.repeat_after_ns > 0) repeats.emplace_back(due + shape.repeat_after_ns, id);
        next_flood += flood_gap / 2 + static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(flood_gap));
      } else {
        announce(repeats[next_repeat].second, made_up_address(repeats[next_repeat].second), due);
        ++next_repeat;
      }
    }
    forget_silent_hosts(table, start + look);
    EXPECT_LE(table.entries.size(), kMaxHeardHosts) << shape.name;
    if (look < 0 || look < honest_from) continue;
    const bool found = table.entries.count(kHonest) != 0;
    ++outcome.looks;
    outcome.listed += found ? 1 : 0;
    listed_in_a_row = found ? listed_in_a_row + 1 : 0;
    outcome.kept = outcome.kept || listed_in_a_row >= 2 * kSecond / kLook;
    if (!found && outcome.kept) ++outcome.missed_once_kept;
  }
  return outcome;
}

// A host that keeps announcing once a second keeps its place whatever a
// flood of new hosts does. A newcomer during a flood is let in when a place
// passes its probation as it announces, and stays once heard again: at 100
// new hosts a second places pass at about 42 a second, so it gets in within
// a few announcements, whatever the phase. (At 1,000 a second its chance
// is about 4 % per announcement: the one-shot hosts and it look alike.)
TEST(DiscoveryTable, AHostThatKeepsAnnouncingStaysListedThroughAFloodOfNewHosts) {
  constexpr std::int64_t kBefore = -2 * kSecond;  // confirmed before the flood starts
  // A real host announces when a pass finds 1 s gone: every 1 to 1.1 s.
  constexpr std::int64_t kPassLate = 1'030'000'000;
  const std::vector<FloodShape> shapes = {
      {"1,000 one-shot hosts a second", 1000, false, 0, kBefore, kSecond, 1, 0.9},
      {"1,000 hosts a second, each heard again 0.6 s later", 1000, false, 600'000'000, kBefore, kSecond, 1, 0.9},
      {"1,000 hosts a second, each heard again 1 s later", 1000, false, kSecond, kBefore, kSecond, 1, 0.9},
      {"1,000 one-shot hosts a second from one address", 1000, true, 0, kBefore, kSecond, 1, 0.9},
      {"a newcomer among 30 one-shot hosts a second", 30, false, 0, kSecond, kPassLate, 8, 0.9},
      {"a newcomer among 100 one-shot hosts a second", 100, false, 0, kSecond, kPassLate, 8, 0.7},
  };
  for (const FloodShape& shape : shapes) {
    int looks = 0;
    int listed = 0;
    for (int phase = 0; phase < shape.phases; ++phase) {
      const FloodOutcome outcome = honest_host_under(shape, shape.honest_from_ns + phase * 123'000'000);
      EXPECT_TRUE(outcome.kept) << shape.name << ", phase " << phase;
      EXPECT_EQ(outcome.missed_once_kept, 0) << shape.name << ", phase " << phase;
      looks += outcome.looks;
      listed += outcome.listed;
    }
    EXPECT_GE(listed, shape.listed_at_least * looks) << shape.name << ": listed in " << listed << " of " << looks;
  }
}

// A spoofer on the network re-announcing made-up hosts, every one confirmed
// and long in the table before an honest host starts announcing (once every
// 1.03 s, each announcement arriving three times: limited broadcast, the
// network's broadcast address and the multicast group). Looks every 10 ms
// on a virtual clock, with the discovery thread's forgetting; runs with
// several phases and secrets. What is asked of the honest host: when it is
// first listed, and in what share of the looks from then on and from its
// first announcement on.
struct SpoofShape {
  const char* name;
  std::uint32_t fakes;
  std::uint32_t addresses;        // the fakes' sender addresses, in turn; 0: the honest host's own
  std::int64_t every_ns;          // each fake announces again this often
  std::int64_t listed_within_ns;  // the honest host is listed this soon in every run (0: not asked)
  double listed_after;            // share of the looks from its first listing on, over all runs
  double listed_overall;          // share of the looks from its first announcement on, over all runs
};

struct SpoofOutcome {
  std::int64_t first_listed_ns = -1;  // from the honest host's first announcement
  int looks = 0;
  int listed = 0;
  int looks_after = 0;
  int listed_after = 0;
};

constexpr const char* kHonestAddress = "192.168.1.20";

SpoofOutcome honest_host_beside(const SpoofShape& shape, int run) {
  constexpr std::int64_t kSpoofing = 12 * kSecond;  // before the honest host starts
  constexpr std::int64_t kWatched = 30 * kSecond;
  constexpr std::int64_t kLook = 10'000'000;
  constexpr std::int64_t kHonestEvery = 1'030'000'000;
  constexpr std::uint32_t kHonest = 0x0FFFFFFF;
  const std::int64_t start = 1000 * kSecond;
  HeardTable table;
  table.secret = 0x5EC7E7 + static_cast<std::uint64_t>(run);
  const auto announce = [&](std::uint32_t id, const std::string& address, std::int64_t at) {
    record_heard_host(table, Announcement{"Host " + std::to_string(id), "ULUS01234", 27312, 27313, 1, id}, address,
                      start + at);
  };
  const auto fake_address = [&](std::uint32_t id) {
    if (shape.addresses == 0) return std::string(kHonestAddress);
    const std::uint32_t a = id % shape.addresses;
    return "10.7." + std::to_string(a / 250) + "." + std::to_string(a % 250 + 1);
  };
  // Each fake at its own phase, with a little jitter (a fixed seed per run).
  std::minstd_rand random(static_cast<std::uint32_t>(run + 77));
  std::vector<std::pair<std::int64_t, std::uint32_t>> due;  // (time, fake), a heap of the earliest
  for (std::uint32_t id = 1; id <= shape.fakes; ++id) {
    due.emplace_back(-kSpoofing + shape.every_ns * id / shape.fakes, id);
  }
  const auto later = [](const auto& a, const auto& b) { return a.first > b.first; };
  std::make_heap(due.begin(), due.end(), later);
  std::int64_t next_honest = run * 137'000'000 % kHonestEvery;
  const std::int64_t honest_from = next_honest;
  SpoofOutcome outcome;
  for (std::int64_t look = -kSpoofing; look < honest_from + kWatched; look += kLook) {
    for (;;) {
      const std::int64_t fake_at = due.front().first;
      if (std::min(fake_at, next_honest) > look) break;
      if (next_honest <= fake_at) {
        for (int copy = 0; copy < 3; ++copy) announce(kHonest, kHonestAddress, next_honest);
        next_honest += kHonestEvery;
      } else {
        std::pop_heap(due.begin(), due.end(), later);
        const std::uint32_t id = due.back().second;
        announce(id, fake_address(id), fake_at);
        due.back().first = fake_at + shape.every_ns - 20'000'000 + static_cast<std::int64_t>(random() % 40) * 1'000'000;
        std::push_heap(due.begin(), due.end(), later);
      }
    }
    forget_silent_hosts(table, start + look);
    EXPECT_LE(table.entries.size(), kMaxHeardHosts);
    if (look < honest_from) continue;
    const bool found = table.entries.count(kHonest) != 0;
    if (found && outcome.first_listed_ns < 0) outcome.first_listed_ns = look - honest_from;
    ++outcome.looks;
    outcome.listed += found ? 1 : 0;
    if (outcome.first_listed_ns >= 0) {
      ++outcome.looks_after;
      outcome.listed_after += found ? 1 : 0;
    }
  }
  return outcome;
}

TEST(DiscoveryTable, AHostThatKeepsAnnouncingIsListedBesideASpoofersHosts) {
  constexpr int kRuns = 8;
  // With 1,000 made-up hosts from as many addresses, re-announced every
  // second, half the table stands for the hosts that were there first and
  // the honest host shares the other half with the rest: 32 places among
  // 969 hosts is its fair share.
  const std::vector<SpoofShape> shapes = {
      {"64 hosts from 16 addresses, each every 4 s", 64, 16, 4 * kSecond, 3 * kSecond, 0.99, 0.95},
      {"64 hosts, each from an address of its own, every 4 s", 64, 64, 4 * kSecond, 3 * kSecond, 0.95, 0.9},
      {"64 hosts, each from an address of its own, every second", 64, 64, kSecond, 3 * kSecond, 0.9, 0.85},
      {"64 hosts from the honest host's own address, every 4 s", 64, 0, 4 * kSecond, 0, 0.99, 0.5},
      {"1,000 hosts from 16 addresses, every 4 s", 1000, 16, 4 * kSecond, 0, 0.99, 0.8},
      {"1,000 hosts, each from an address of its own, every 4 s", 1000, 1000, 4 * kSecond, 0, 0, 0.5},
      {"1,000 hosts, each from an address of its own, every second", 1000, 1000, kSecond, 0, 0, 32.0 / 969},
  };
  for (const SpoofShape& shape : shapes) {
    int looks = 0, listed = 0, looks_after = 0, listed_after = 0;
    std::int64_t slowest = 0;
    for (int run = 0; run < kRuns; ++run) {
      const SpoofOutcome outcome = honest_host_beside(shape, run);
      if (shape.listed_within_ns > 0) {
        EXPECT_GE(outcome.first_listed_ns, 0) << shape.name << ", run " << run << ": never listed";
        EXPECT_LE(outcome.first_listed_ns, shape.listed_within_ns) << shape.name << ", run " << run;
      }
      slowest = std::max(slowest, outcome.first_listed_ns < 0 ? std::int64_t{-1} : outcome.first_listed_ns);
      looks += outcome.looks;
      listed += outcome.listed;
      looks_after += outcome.looks_after;
      listed_after += outcome.listed_after;
    }
    std::cout << shape.name << ": listed in " << listed << " of " << looks << " looks, " << listed_after << " of "
              << looks_after << " from its first listing on, at most " << slowest / 1'000'000 << " ms after it began\n";
    EXPECT_GE(listed, shape.listed_overall * looks) << shape.name;
    EXPECT_GE(listed_after, shape.listed_after * looks_after) << shape.name;
  }
}

// Anyone on the network reads a host's id off its announcements. Announced
// from another address ten times a second, under another name and port, the
// id does not change what is listed for the host while the host keeps
// announcing from its own (every second, three copies each time): in every
// look for 20 s the host is listed with its own name, port and address.
TEST(DiscoveryTable, AnotherAddressAnnouncingAHostsIdDoesNotChangeItsListing) {
  HeardTable table;
  table.secret = 0xC0FFEE;
  constexpr std::uint32_t kId = 0x5EED;
  const std::int64_t start = 1000 * kSecond;
  const Announcement honest{"Honest", "ULUS01234", 27312, 27313, 2, kId};
  const Announcement forged{"Forged", "ULUS01234", 40000, 40001, 2, kId};
  constexpr std::int64_t kLook = 10'000'000;
  int looks = 0, right = 0;
  for (std::int64_t at = 0; at < 20 * kSecond; at += kLook) {
    if (at % kSecond == 0) {
      for (int copy = 0; copy < 3; ++copy) record_heard_host(table, honest, "192.168.1.20", start + at);
    }
    if (at >= kSecond / 2 && at % (kSecond / 10) == 0) record_heard_host(table, forged, "192.168.1.66", start + at);
    forget_silent_hosts(table, start + at);
    const auto found = table.entries.find(kId);
    ++looks;
    if (found == table.entries.end()) continue;
    const HeardHost& host = found->second.host;
    right += host.name == "Honest" && host.port == 27312 && host.relay_port == 27313 && host.address == "192.168.1.20";
  }
  EXPECT_EQ(right, looks) << "the host's own fields in " << right << " of " << looks << " looks";
}

// An honest network of fewer hosts than the table, each announcing every 1
// to 1.1 s from an address of its own (three copies each time), for a
// minute of looks every 10 ms: once listed, a host is in every look. Also
// when, 20 s in, a spoofer starts re-announcing 1,000 made-up hosts from as
// many addresses every second, as long as the network has no more hosts
// than the places kept for the hosts standing longest.
TEST(DiscoveryTable, AnHonestNetworkOfFewerHostsThanTheTableNeverFlaps) {
  struct Network {
    std::uint32_t hosts;
    bool spoofer;
  };
  for (const Network network : {Network{20, false}, Network{40, false}, Network{kMaxHeardHosts - 1, false},
                                Network{20, true}, Network{kProtectedHeardHosts, true}}) {
    const std::string name =
        std::to_string(network.hosts) + " hosts" + (network.spoofer ? " and 1,000 made-up ones" : "");
    constexpr std::int64_t kLook = 10'000'000;
    constexpr std::int64_t kEnd = 60 * kSecond;
    constexpr std::int64_t kSpoofFrom = 20 * kSecond;
    const std::int64_t start = 1000 * kSecond;
    HeardTable table;
    table.secret = 0xC0FFEE;
    std::minstd_rand random(network.hosts);
    // (time, id): honest hosts are 1 to hosts, made-up ones from 100,001 on.
    std::vector<std::pair<std::int64_t, std::uint32_t>> due;
    for (std::uint32_t id = 1; id <= network.hosts; ++id) {
      due.emplace_back(static_cast<std::int64_t>(random() % 1000) * 1'000'000, id);
    }
    if (network.spoofer) {
      for (std::uint32_t k = 0; k < 1000; ++k) due.emplace_back(kSpoofFrom + k * 1'000'000, 100'001 + k);
    }
    const auto later = [](const auto& a, const auto& b) { return a.first > b.first; };
    std::make_heap(due.begin(), due.end(), later);
    std::vector<bool> listed_once(network.hosts + 1, false);
    int misses = 0;
    for (std::int64_t look = 0; look < kEnd; look += kLook) {
      while (due.front().first <= look) {
        std::pop_heap(due.begin(), due.end(), later);
        auto& [at, id] = due.back();
        const bool honest = id <= network.hosts;
        const std::string address = honest ? "192.168.1." + std::to_string(id)
                                           : "10.7." + std::to_string(id / 250 % 250) + "." + std::to_string(id % 250);
        for (int copy = 0; copy < (honest ? 3 : 1); ++copy) {
          record_heard_host(table, Announcement{"Host " + std::to_string(id), "ULUS01234", 27312, 27313, 1, id},
                            address, start + at);
        }
        at += honest ? kSecond + static_cast<std::int64_t>(random() % 100) * 1'000'000 : kSecond;
        std::push_heap(due.begin(), due.end(), later);
      }
      forget_silent_hosts(table, start + look);
      for (std::uint32_t id = 1; id <= network.hosts; ++id) {
        const bool found = table.entries.count(id) != 0;
        if (listed_once[id] && !found) ++misses;
        listed_once[id] = listed_once[id] || found;
      }
    }
    EXPECT_EQ(std::count(listed_once.begin() + 1, listed_once.end(), true), static_cast<int>(network.hosts)) << name;
    EXPECT_EQ(misses, 0) << name << ": hosts missing from looks after they were listed";
  }
}

// Who gets the next place in a full table. Hosts 1 to 64 were heard once at
// 0 ms, each from an address of its own in 10.7.0.0/24 unless the case says
// otherwise, so every place is in its probation until 1500 ms and then
// goes, host 1 first (heard longest ago). Each step files one announcement
// and says whether it was kept; the case ends with the hosts it lists and
// those it has pushed out.
struct WaitStep {
  std::int64_t ms;
  std::uint32_t id;
  std::string address;
  bool kept;
};
struct WaitCase {
  const char* name;
  std::string (*filler)(std::uint32_t id);
  std::vector<WaitStep> steps;
  std::vector<std::uint32_t> listed;
  std::vector<std::uint32_t> gone;
};

std::string own_address_in_10_7_0(std::uint32_t id) { return "10.7.0." + std::to_string(id); }
std::string last_four_on_192_168_1_20(std::uint32_t id) {
  return id > 60 ? std::string(kHonestAddress) : own_address_in_10_7_0(id);
}

TEST(DiscoveryTable, AHostTurnedAwayAgainAndAgainGetsTheNextPlaceFirst) {
  constexpr std::uint32_t kH = 500;   // a host that keeps announcing, from 192.168.1.20
  constexpr std::uint32_t kH2 = 501;  // another, from the spoofer's network
  // 200 made-up newcomers from 10.7.0.100 to .199 between 200 and 797 ms,
  // each turned away (every place is in its probation): more than the 64
  // turned-away hosts remembered, all from one network.
  std::vector<WaitStep> flood;
  for (std::uint32_t k = 0; k < 200; ++k) {
    flood.push_back({200 + 3 * k, 1000 + k, "10.7.0." + std::to_string(100 + k % 100), false});
  }
  const auto with_flood = [&](std::vector<WaitStep> before, const std::vector<WaitStep>& after) {
    before.insert(before.end(), flood.begin(), flood.end());
    before.insert(before.end(), after.begin(), after.end());
    return before;
  };
  const std::vector<WaitCase> cases = {
      {"turned away at 100 and 1100 ms, H takes the first place to pass its probation at its next announcement; "
       "newcomers that came meanwhile give way, from any network",
       own_address_in_10_7_0,
       with_flood({{100, kH, kHonestAddress, false}}, {{1100, kH, kHonestAddress, false},
                                                       {1100, kH, kHonestAddress, false},
                                                       {1600, 2000, "10.7.0.250", false},
                                                       {1700, 2001, "10.9.9.9", false},
                                                       {2100, kH, kHonestAddress, true},
                                                       {2150, 2002, "10.7.0.251", true}}),
       {kH, 2002},
       {1, 2}},
      {"a host that stops announcing holds the places back for 1.5 s after it was last turned away, no longer",
       own_address_in_10_7_0,
       {{100, kH, kHonestAddress, false},
        {1100, kH, kHonestAddress, false},
        {2600, 2000, "10.7.0.250", false},
        {2601, 2001, "10.7.0.251", true}},
       {2001},
       {kH, 1}},
      {"turned away once is not yet again and again: a newcomer takes the place that passes first",
       own_address_in_10_7_0,
       {{100, kH, kHonestAddress, false}, {1600, 2000, "10.7.0.250", true}, {1601, kH, kHonestAddress, true}},
       {kH, 2000},
       {1, 2}},
      {"H, held back by its own address holding 4, waits for that address's places only",
       last_four_on_192_168_1_20,
       {{100, kH, kHonestAddress, false},
        {1100, kH, kHonestAddress, false},
        {1600, 2000, "10.7.0.200", true},
        {1650, 2001, kHonestAddress, false},
        {2100, kH, kHonestAddress, true}},
       {kH, 2000, 62, 63, 64},
       {1, 61}},
      {"of two turned away again and again, the one whose network holds fewer places goes first",
       own_address_in_10_7_0,
       {{100, kH2, "10.7.0.200", false},
        {150, kH, kHonestAddress, false},
        {1100, kH2, "10.7.0.200", false},
        {1150, kH, kHonestAddress, false},
        {1600, kH2, "10.7.0.200", false},
        {1650, kH, kHonestAddress, true},
        {1700, kH2, "10.7.0.200", true}},
       {kH, kH2},
       {1, 2}},
      {"of two from one network, the one turned away first goes first",
       own_address_in_10_7_0,
       {{100, kH, kHonestAddress, false},
        {150, kH2, "192.168.1.21", false},
        {1100, kH, kHonestAddress, false},
        {1150, kH2, "192.168.1.21", false},
        {1600, kH2, "192.168.1.21", false},
        {1650, kH, kHonestAddress, true},
        {1700, kH2, "192.168.1.21", true}},
       {kH, kH2},
       {1, 2}},
  };
  const std::int64_t start = 1000 * kSecond;
  for (const WaitCase& c : cases) {
    HeardTable table;
    const auto file = [&](std::int64_t ms, std::uint32_t id, const std::string& address) {
      return record_heard_host(table, Announcement{"Host " + std::to_string(id), "ULUS01234", 27312, 27313, 1, id},
                               address, start + ms * 1'000'000);
    };
    for (std::uint32_t id = 1; id <= kMaxHeardHosts; ++id) ASSERT_TRUE(file(0, id, c.filler(id))) << c.name;
    for (const WaitStep& step : c.steps) {
      EXPECT_EQ(file(step.ms, step.id, step.address), step.kept)
          << c.name << ": host " << step.id << " from " << step.address << " at " << step.ms << " ms";
    }
    for (const std::uint32_t id : c.listed) EXPECT_EQ(table.entries.count(id), 1u) << c.name << ": host " << id;
    for (const std::uint32_t id : c.gone) EXPECT_EQ(table.entries.count(id), 0u) << c.name << ": host " << id;
    EXPECT_EQ(table.entries.size(), kMaxHeardHosts) << c.name;
  }
}

// Senders count by network (/24) as well as by address: of confirmed hosts
// past their probation, those of the network holding the most make way.
// Network A (10.1.1.0/24) has 40 hosts, B (10.2.2.0/24) 24, each on an
// address of its own, A's heard first: the 32 standing longest (A's first
// 32) are kept, and a newcomer takes the place of one of A's other 8, never
// of B's, whatever the listener's secret.
TEST(DiscoveryTable, TheNetworkHoldingTheMostMakesWayFirst) {
  const std::set<std::uint32_t> gone = made_way_for_a_newcomer(
      [](std::uint32_t id) { return (id <= 40 ? "10.1.1." : "10.2.2.") + std::to_string(id); }, "10.3.3.3", 16);
  ASSERT_FALSE(gone.empty());
  for (const std::uint32_t id : gone) {
    EXPECT_GT(id, kProtectedHeardHosts) << "one of the 32 standing longest";
    EXPECT_LE(id, 40u) << "host " << id << " of network B, which holds fewer";
  }
}

// A spoofer on the network refilling the table: 1,000 made-up hosts, 250
// announcements a second in turn (each host every 4 s), from 64 made-up
// addresses or from 16 fresh ones every second or every 2 s, in one network
// (/24), spread over networks or in the honest host's own. 12 s in, a host
// starts announcing every 1 to 1.1 s (three copies each time) and the
// listener looks once a second, with the discovery thread's forgetting
// every pass (100 ms), on a virtual clock; runs with several phases and
// secrets. The spoofer's newcomers take every place the moment it passes
// its probation; the honest host, turned away at its first announcement,
// has been turned away again at its second, so from then on the places wait
// for it: all have passed their probation (1.5 s) by its fourth
// announcement, so it is listed at the look 4 s after its first at the
// latest, and in every look after.
struct RefillShape {
  const char* name;
  std::uint32_t addresses;      // the spoofer's addresses in use at once
  std::int64_t fresh_every_ns;  // fresh ones this often (0: the same throughout)
  enum { kOneNetwork, kNetworks, kHonestsNetwork } where;
  std::int64_t burst_every_ns = 0;  // sent in bursts this often (0: one every 4 ms)
};

struct RefillOutcome {
  std::int64_t first_listed_ns = -1;  // from the honest host's first announcement
  int looks_after = 0;                // looks from its first listing on
  int listed_after = 0;
};

RefillOutcome honest_host_beside_refills(const RefillShape& shape, int run) {
  constexpr std::int64_t kSpoofing = 12 * kSecond;  // before the honest host starts
  constexpr std::int64_t kWatched = 30 * kSecond;
  constexpr std::int64_t kPass = 100'000'000;
  constexpr std::int64_t kGap = kSecond / 250;
  constexpr std::uint32_t kFakes = 1000;
  constexpr std::uint32_t kHonest = 0x0FFFFFFF;
  const std::int64_t start = 1000 * kSecond;
  HeardTable table;
  table.secret = 0xFEED + static_cast<std::uint64_t>(run);
  std::minstd_rand random(static_cast<std::uint32_t>(run + 31));
  const auto announce = [&](std::uint32_t id, const std::string& address, std::int64_t at) {
    record_heard_host(table, Announcement{"Host " + std::to_string(id), "ULUS01234", 27312, 27313, 1, id}, address,
                      start + at);
  };
  const auto fake_address = [&](std::uint32_t id, std::int64_t at) {
    std::uint32_t slot = id % shape.addresses;
    if (shape.fresh_every_ns > 0) {
      slot += static_cast<std::uint32_t>((at + kSpoofing) / shape.fresh_every_ns) * shape.addresses;
    }
    switch (shape.where) {
      case RefillShape::kOneNetwork:
        return "10.7.0." + std::to_string(slot % 254 + 1);
      case RefillShape::kNetworks:  // 16 addresses of a network, then the next network
        return "10.7." + std::to_string(slot / 16 % 250) + "." + std::to_string(slot % 16 + 1);
      case RefillShape::kHonestsNetwork:
        return "192.168.1." + std::to_string(100 + slot % 150);
    }
    return std::string();
  };
  const std::int64_t honest_from = run * 137'000'000 % kSecond;
  std::int64_t next_honest = honest_from;
  std::int64_t next_fake = -kSpoofing;
  std::uint32_t fake = 0;
  std::int64_t next_look = honest_from;
  RefillOutcome outcome;
  for (std::int64_t pass = -kSpoofing; pass < honest_from + kWatched; pass += kPass) {
    const std::int64_t pass_end = pass + kPass;
    while (std::min(next_honest, next_fake) < pass_end) {
      if (next_honest <= next_fake) {
        for (int copy = 0; copy < 3; ++copy) announce(kHonest, kHonestAddress, next_honest);
        next_honest += kSecond + static_cast<std::int64_t>(random() % 100'000) * 1000;
      } else {
        const std::uint32_t id = 1 + fake++ % kFakes;
        // A burst is heard at once: the listener reads it in one go.
        const std::int64_t heard =
            shape.burst_every_ns > 0 ? next_fake - (next_fake + kSpoofing) % shape.burst_every_ns : next_fake;
        announce(id, fake_address(id, heard), heard);
        next_fake += kGap - 1'000'000 + static_cast<std::int64_t>(random() % 2000) * 1000;
      }
      if (next_look <= std::min(next_honest, next_fake) && next_look < pass_end) {
        const bool found = table.entries.count(kHonest) != 0;
        if (found && outcome.first_listed_ns < 0) outcome.first_listed_ns = next_look - honest_from;
        if (outcome.first_listed_ns >= 0) {
          ++outcome.looks_after;
          outcome.listed_after += found ? 1 : 0;
        }
        next_look += kSecond;
      }
    }
    forget_silent_hosts(table, start + pass_end);
    EXPECT_LE(table.entries.size(), kMaxHeardHosts);
  }
  return outcome;
}

TEST(DiscoveryTable, ASpoofersRefillsDoNotKeepAHostThatKeepsAnnouncingOffTheList) {
  constexpr int kRuns = 8;
  const std::vector<RefillShape> shapes = {
      {"64 addresses of one network", 64, 0, RefillShape::kOneNetwork},
      {"16 fresh addresses of one network every second", 16, kSecond, RefillShape::kOneNetwork},
      {"16 fresh addresses of one network every 2 s", 16, 2 * kSecond, RefillShape::kOneNetwork},
      {"64 addresses of 4 networks", 64, 0, RefillShape::kNetworks},
      {"16 fresh addresses of a fresh network every second", 16, kSecond, RefillShape::kNetworks},
      {"16 fresh addresses of a fresh network every 2 s", 16, 2 * kSecond, RefillShape::kNetworks},
      {"64 addresses of the honest host's network", 64, 0, RefillShape::kHonestsNetwork},
      {"16 fresh addresses of the honest host's network every second", 16, kSecond, RefillShape::kHonestsNetwork},
      {"64 addresses of one network, in bursts every 100 ms", 64, 0, RefillShape::kOneNetwork, kSecond / 10},
      {"16 fresh addresses of one network every second, in bursts every 100 ms", 16, kSecond, RefillShape::kOneNetwork,
       kSecond / 10},
      {"64 addresses of one network, in bursts every second", 64, 0, RefillShape::kOneNetwork, kSecond},
  };
  for (const RefillShape& shape : shapes) {
    int looks_after = 0, listed_after = 0, never = 0;
    std::int64_t slowest = 0;
    for (int run = 0; run < kRuns; ++run) {
      const RefillOutcome outcome = honest_host_beside_refills(shape, run);
      EXPECT_GE(outcome.first_listed_ns, 0) << shape.name << ", run " << run << ": never listed";
      EXPECT_LE(outcome.first_listed_ns, 4 * kSecond) << shape.name << ", run " << run << ": listed late";
      never += outcome.first_listed_ns < 0 ? 1 : 0;
      slowest = std::max(slowest, outcome.first_listed_ns);
      looks_after += outcome.looks_after;
      listed_after += outcome.listed_after;
    }
    std::cout << shape.name << ": never listed in " << never << " of " << kRuns << " runs, else at the latest "
              << slowest / 1'000'000 << " ms after it began, then in " << listed_after << " of " << looks_after
              << " looks\n";
    EXPECT_EQ(listed_after, looks_after) << shape.name;
  }
}

// The same through the socket: announcements from 40 loopback addresses,
// each under 25 ids, heard in batches that the test waits out on the
// listener's count of announcements heard.
TEST(Discovery, AFloodOfAnnouncementsFromManySendersListsAtMost64Hosts) {
  FakeClock clock;
  const std::uint16_t port = free_port();
  AdhocDiscovery listener(loopback_seams(port, &clock));
  listener.start_listening();
  ASSERT_TRUE(eventually([&] { return listener.status().listening; }));
  std::vector<std::unique_ptr<UdpSocket>> senders;
  for (std::uint32_t a = 0; a < 40; ++a) {
    senders.push_back(std::make_unique<UdpSocket>(0x7F000A01 + a));  // 127.0.10.1 and on
    ASSERT_TRUE(senders.back()->bound);
  }
  std::uint64_t sent = 0;
  for (std::uint32_t round = 0; round < 25; ++round) {
    for (std::uint32_t a = 0; a < senders.size(); ++a) {
      const std::uint32_t id = 1 + round * 40 + a;
      senders[a]->send(write_announcement({"Spoof " + std::to_string(id), "ULUS01234", 27312, 27313, 1, id}), port);
      ++sent;
    }
    ASSERT_TRUE(eventually([&] { return listener.status().announcements_heard == sent; })) << round;
  }
  const std::vector<HeardHost> hosts = listener.heard_hosts();
  ASSERT_EQ(hosts.size(), kMaxHeardHosts);
  std::map<std::string, int> per_sender;
  for (const HeardHost& host : hosts) {
    ++per_sender[host.address];
    // The clock stands still: every host is within its probation, so the
    // first 64 keep their places.
    EXPECT_LE(host.instance_id, kMaxHeardHosts) << "one of the first heard";
  }
  for (const auto& [address, count] : per_sender) EXPECT_LE(count, static_cast<int>(kMaxHeardHostsPerSender));
  EXPECT_TRUE(std::is_sorted(hosts.begin(), hosts.end(),
                             [](const HeardHost& a, const HeardHost& b) { return a.name < b.name; }));
  EXPECT_TRUE(eventually([&] { return listener.status().hosts_heard == kMaxHeardHosts; }));
}

// The flood through the socket: a host that announces once a second, then
// 1,000 new hosts a second, each announcing once from an address of its
// own (127.1.x.y), heard in batches of 100 a tenth of a second apart on the
// listener's clock. The listener's list, looked at after every batch, has
// the host that keeps announcing.
TEST(Discovery, AHostThatKeepsAnnouncingIsListedThroughAFloodOfNewHosts) {
  FakeClock clock;
  const std::uint16_t port = free_port();
  AdhocDiscovery listener(loopback_seams(port, &clock));
  listener.start_listening();
  ASSERT_TRUE(eventually([&] { return listener.status().listening; }));
  constexpr std::uint32_t kHonest = 0x7FFFFFFF;
  const auto honest_bytes = write_announcement({"Honest", "ULUS01234", 27312, 27313, 2, kHonest});
  UdpSocket honest(0x7F001E01);  // 127.0.30.1
  ASSERT_TRUE(honest.bound);
  std::uint64_t sent = 0;
  const auto heard_all = [&] { return eventually([&] { return listener.status().announcements_heard == sent; }); };
  // Heard twice a second apart before the flood starts.
  honest.send(honest_bytes, port);
  ++sent;
  ASSERT_TRUE(heard_all());
  clock.advance(kSecond);
  honest.send(honest_bytes, port);
  ++sent;
  ASSERT_TRUE(heard_all());

  constexpr std::uint32_t kSeconds = 5;
  constexpr std::uint32_t kBatches = 10;
  constexpr std::uint32_t kPerBatch = 100;
  std::uint32_t next = 0;
  int looks = 0;
  int listed = 0;
  for (std::uint32_t second = 0; second < kSeconds; ++second) {
    clock.advance(kSecond / kBatches);
    honest.send(honest_bytes, port);
    ++sent;
    for (std::uint32_t batch = 0; batch < kBatches; ++batch) {
      if (batch > 0) clock.advance(kSecond / kBatches);
      for (std::uint32_t k = 0; k < kPerBatch; ++k, ++next) {
        UdpSocket spoofed(0x7F010001 + (next / 250 << 8) + next % 250);  // 127.1.0.1 and on
        ASSERT_TRUE(spoofed.bound) << next;
        spoofed.send(write_announcement({"Spoof " + std::to_string(next), "ULUS01234", 27312, 27313, 1, 1 + next}),
                     port);
        ++sent;
      }
      ASSERT_TRUE(heard_all()) << second << " " << batch;
      const std::vector<HeardHost> hosts = listener.heard_hosts();
      ASSERT_LE(hosts.size(), kMaxHeardHosts);
      ++looks;
      listed += std::any_of(hosts.begin(), hosts.end(), [](const HeardHost& h) { return h.instance_id == kHonest; });
    }
  }
  EXPECT_GE(listed * 10, looks * 9) << "listed in " << listed << " of " << looks << " looks";
}

// The spoofer through the socket: 64 made-up hosts from 16 loopback
// addresses, four each, heard twice a second apart and then re-announced 16
// a second (each every 4 s of the listener's clock); 3 s in, a host starts
// announcing once a second. The listener lists it at its first
// announcement and in every look after, each look taken once the listener
// has heard everything sent before it.
TEST(Discovery, ASpoofersHostsDoNotKeepAHostThatKeepsAnnouncingOffTheList) {
  FakeClock clock;
  const std::uint16_t port = free_port();
  AdhocDiscovery listener(loopback_seams(port, &clock));
  listener.start_listening();
  ASSERT_TRUE(eventually([&] { return listener.status().listening; }));
  std::vector<std::unique_ptr<UdpSocket>> spoofers;
  for (std::uint32_t a = 0; a < 16; ++a) {
    spoofers.push_back(std::make_unique<UdpSocket>(0x7F002801 + a));  // 127.0.40.1 and on
    ASSERT_TRUE(spoofers.back()->bound);
  }
  constexpr std::uint32_t kHonest = 0x7FFFFFFF;
  const auto honest_bytes = write_announcement({"Honest", "ULUS01234", 27312, 27313, 2, kHonest});
  UdpSocket honest(0x7F001E02);  // 127.0.30.2
  ASSERT_TRUE(honest.bound);
  std::uint64_t sent = 0;
  const auto heard_all = [&] { return eventually([&] { return listener.status().announcements_heard == sent; }); };
  const auto spoof = [&](std::uint32_t fake) {
    spoofers[fake % 16]->send(
        write_announcement({"Spoof " + std::to_string(fake), "ULUS01234", 27312, 27313, 1, 1 + fake}), port);
    ++sent;
  };
  for (int round = 0; round < 2; ++round) {
    for (std::uint32_t fake = 0; fake < 64; ++fake) spoof(fake);
    ASSERT_TRUE(heard_all());
    clock.advance(kSecond);
  }
  clock.advance(kSecond);
  ASSERT_EQ(listener.heard_hosts().size(), kMaxHeardHosts);

  int looks = 0;
  int listed = 0;
  std::uint32_t next_fake = 0;
  for (int second = 0; second < 10; ++second) {
    honest.send(honest_bytes, port);
    ++sent;
    for (int tenth = 0; tenth < 10; ++tenth) {
      if (tenth > 0) clock.advance(kSecond / 10);
      if (tenth % 5 == 0) {
        for (int n = 0; n < 8; ++n) spoof(next_fake++ % 64);
      }
      ASSERT_TRUE(heard_all()) << second << " " << tenth;
      const std::vector<HeardHost> hosts = listener.heard_hosts();
      ASSERT_LE(hosts.size(), kMaxHeardHosts);
      ++looks;
      listed += std::any_of(hosts.begin(), hosts.end(), [](const HeardHost& h) { return h.instance_id == kHonest; });
    }
    clock.advance(kSecond / 10);
  }
  EXPECT_EQ(listed, looks) << "listed in " << listed << " of " << looks << " looks";
}

}  // namespace
}  // namespace velmora::adhoc

// Real interfaces and real broadcasts, inside a user and network namespace
// of our own with three virtual interfaces, so nothing reaches the
// machine's networks. The outer case starts this test program again inside
// the namespace, where the inner case runs.
namespace velmora::adhoc {
namespace {

constexpr const char* kInsideNamespace = "FARROW_TEST_DISCOVERY_NAMESPACE";

// What `ip -4 -o addr show` listed: "<address> <name>" per line, loopback left out.
std::vector<std::string> listed_addresses(const std::string& listing) {
  std::vector<std::string> entries;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string index, name, family, address;
    words >> index >> name >> family >> address;
    if (name == "lo") continue;
    entries.push_back(address.substr(0, address.find('/')) + " " + name);
  }
  return entries;
}

TEST(DiscoveryNamespace, Inside) {
  const char* listing_file = std::getenv(kInsideNamespace);
  if (listing_file == nullptr) GTEST_SKIP() << "runs only inside the namespace the outer case makes";
  std::ifstream in(listing_file);
  const std::string listing((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> got;
  std::vector<std::string> kinds;
  for (const NetInterface& entry : list_network_interfaces()) {
    got.push_back(entry.address + " " + entry.name);
    kinds.push_back(entry.kind);
  }
  EXPECT_EQ(got, listed_addresses(listing)) << listing;
  EXPECT_EQ(kinds, (std::vector<std::string>{"Tailscale", "Local network", "Link-local"}));

  AdhocDiscovery listener;
  listener.start_listening();
  AdhocDiscovery announcer;
  announcer.start_announcing(27312, game("Namespace Game"));
  ASSERT_TRUE(eventually([&] { return listener.heard_hosts().size() == 1; }));
  EXPECT_EQ(listener.heard_hosts()[0].name, "Namespace Game");
  // The status is published once the round of sends is over, which can be
  // after the listener heard the first of them.
  EXPECT_TRUE(eventually([&] { return announcer.status().announce_text == "on 3 interfaces"; }))
      << announcer.status().announce_text;
}

TEST(DiscoveryNamespace, RealInterfacesAndBroadcastsFindEachOther) {
  if (std::getenv(kInsideNamespace) != nullptr) GTEST_SKIP() << "the inner run";
  if (std::system("unshare -rn true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no user and network namespaces here (unshare -rn failed)";
  }
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const std::string folder = ::testing::TempDir();
  const std::string listing = folder + "/namespace-addresses-" + std::to_string(::getpid());
  const std::string output = listing + ".out";
  const std::string script =
      "set -e; ip link set lo up; "
      "ip link add tailscale0 type veth peer name tsp0; ip addr add 100.64.1.2/10 dev tailscale0; "
      "ip link add eth1 type veth peer name e1p; ip addr add 192.168.7.2/24 dev eth1; "
      "ip link add ll0 type veth peer name llp; ip addr add 169.254.3.4/16 dev ll0; "
      "for i in tailscale0 tsp0 eth1 e1p ll0 llp; do ip link set \\$i up; done; "
      "ip -4 -o addr show > '" + listing + "'; " +
      kInsideNamespace + "='" + listing + "' exec '" + self + "' --gtest_filter=DiscoveryNamespace.Inside";
  const std::string command = "unshare -rn sh -c \"" + script + "\" > '" + output + "' 2>&1";
  const int status = testing_support::run_shell(command);
  std::ifstream in(output);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (status != 0 && text.find("Unknown device type") != std::string::npos) {
    GTEST_SKIP() << "no virtual interfaces in the namespace: " << text;
  }
  EXPECT_EQ(status, 0) << text;
  EXPECT_NE(text.find("[  PASSED  ] 1 test"), std::string::npos) << text;
  EXPECT_EQ(text.find("SKIPPED"), std::string::npos) << text;
  std::remove(listing.c_str());
  std::remove(output.c_str());
}

}  // namespace
}  // namespace velmora::adhoc
