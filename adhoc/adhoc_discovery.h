#pragma once

// Local discovery: players on one local network or VPN find each other's
// hosted games without typing addresses. A host announces its game once a
// second by UDP datagrams to the limited broadcast address, each interface's
// broadcast address and a multicast group, all on port 27314; players who
// look listen there and keep a table of what they hear. Addresses typed
// before are also queried directly every 2 s, for networks that carry no
// broadcast; the host answers with its announcement.
//
// Datagrams ("YKAH", version 1, little-endian): a 6-byte query (type 2) or a
// 58-byte announcement (type 1) with the matchmaking and relay ports, the
// player count, the announcing program's instance id, the product code (at
// most 9 bytes) and the game's name (at most 31 bytes, never splitting a
// UTF-8 sequence).

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "adhoc/adhoc_protocol.h"
#include "adhoc/net_interfaces.h"

namespace velmora::adhoc {

inline constexpr std::uint16_t kDiscoveryPort = 27314;
inline constexpr std::size_t kQueryBytes = 6;
inline constexpr std::size_t kAnnouncementBytes = 58;
// What the heard-host table keeps: anyone on the network can send
// announcements under made-up ids and sender addresses, and at any pace. A
// host is confirmed once heard again at least kConfirmedAfterNs after it was
// first heard (one announcement arrives several times at once, once per
// broadcast route). A new host past a limit (kMaxHeardHostsPerSender for its
// sender address, else kMaxHeardHosts) takes the place of a host there that
// was first heard more than kProbationNs ago: the unconfirmed one heard
// longest ago, else a confirmed one drawn with the listener's secret from
// the sender networks (IPv4 /24s) holding the most places, and within them
// the sender addresses holding the most. Kept from the draw are the
// kProtectedHeardHosts hosts standing longest, one per sender address. A
// newcomer finding no such place is not kept. So a flood of one-shot hosts
// turns over only the places of unconfirmed hosts; made-up hosts that keep
// announcing, however many and from however many addresses of a network,
// turn over places only among themselves and the newest hosts, each place at
// most once a probation, and cannot foresee whose; a new host keeps its
// place long enough to be heard again; a host alone on its network gives
// way only while no network holds more; and the hosts that were there first
// stay.
inline constexpr std::size_t kMaxHeardHosts = 64;
inline constexpr std::size_t kMaxHeardHostsPerSender = 4;
inline constexpr std::size_t kProtectedHeardHosts = kMaxHeardHosts / 2;
inline constexpr std::int64_t kConfirmedAfterNs = 500'000'000;
inline constexpr std::int64_t kProbationNs = 1'500'000'000;
// A newcomer turned away waits for a place: turned away again within
// kWaitKeptNs of the last time (and at least kConfirmedAfterNs after the
// last time counted, as the copies of one announcement come at once), it
// has been turned away again and again, and from then on a newcomer that
// would take another host's place gives way to it wherever it could take
// that place itself, unless that newcomer has been turned away again and
// again too and comes first: the one whose sender network, then sender
// address, holds fewer places, then the one turned away first. So places
// that a flood turns over wait for a host that keeps announcing, which takes
// one at its next announcement, however fast the flood refills the rest.
// At most kWaitingHosts are remembered: a new one takes the memory of one
// from the sender network, then the address, with the most remembered (the
// newest of those turned away the fewest times), so one sender's made-up
// hosts cannot push another sender's out of it.
inline constexpr std::size_t kWaitingHosts = 64;
inline constexpr std::int64_t kWaitKeptNs = kProbationNs;
// Queries answered in any one second, over all senders: senders are
// remembered for a second each, in a table of this many places, so neither
// many senders nor made-up sender addresses grow it or turn the announce
// socket into an amplifier.
inline constexpr std::size_t kMaxQueryAnswersPerSecond = 64;

// What an announcement says.
struct Announcement {
  std::string name;
  std::string product_code;
  std::uint16_t port = 0;  // matchmaking (TCP)
  std::uint16_t relay_port = 0;
  std::int32_t players = 0;
  std::uint32_t instance_id = 0;
};

// One host heard announcing.
struct HeardHost {
  std::string name;
  std::string product_code;
  std::uint16_t port = 0;
  std::uint16_t relay_port = 0;
  std::int32_t players = 0;
  std::uint32_t instance_id = 0;
  std::string address;      // the sender's IPv4 address, dotted decimal
  std::int64_t age_ms = 0;  // since it was last heard

  // The address, with ":" and the port when that is neither 27312 nor 0:
  // what joining writes into the server setting.
  std::string address_text() const;
};

struct DiscoveryStatus {
  bool announcing = false;
  std::string announce_text;  // "on <n> interface(s)", or the announce socket's problem
  std::uint64_t announcements_sent = 0;
  std::uint64_t queries_answered = 0;
  bool listening = false;
  std::string listen_text;  // "cannot listen on UDP <port>" when that failed
  std::uint64_t announcements_heard = 0;
  std::uint64_t hosts_heard = 0;
};

// The hosts heard, by instance id.
struct HeardTable {
  struct Entry {
    HeardHost host;
    std::uint32_t sender = 0;         // host.address as a number
    std::int64_t first_heard_ns = 0;  // when it was added to the table
    std::int64_t last_heard_ns = 0;
    std::uint64_t heard_order = 0;  // grows with every announcement filed
  };
  std::map<std::uint32_t, Entry> entries;
  std::uint64_t next_order = 0;
  // Newcomers turned away, by instance id and sender.
  struct Waiting {
    std::uint32_t instance_id = 0;
    std::uint32_t sender = 0;
    std::uint32_t turns = 0;  // times turned away; 0: the memory is free
    std::int64_t first_turned_ns = 0;
    std::int64_t last_turned_ns = 0;
    std::int64_t counted_ns = 0;  // the last time counted in turns
    // Memories in use with its sender's network, and with its sender,
    // itself included.
    std::uint8_t network_share = 0;
    std::uint8_t sender_share = 0;
  };
  std::array<Waiting, kWaitingHosts> waiting{};
  // The listener's secret (set from the system's random source when the
  // discovery object is made) and the draws made with it so far.
  std::uint64_t secret = 0;
  std::uint64_t draws = 0;
};

// Files an announcement heard from address (dotted decimal) at now: a new
// host is added when there is room for it (see kMaxHeardHosts and
// kWaitingHosts), a known one keeps its address unless it was silent for
// more than 3 s, and takes the fields of announcements from that address
// only (those from any other are ignored until then). A known host that
// moves to a sender address holding its most takes a place there as a
// newcomer would, and is forgotten when it finds none. True when the host is
// new and kept.
bool record_heard_host(HeardTable& table, const Announcement& announcement, const std::string& address,
                       std::int64_t now);
// Forgets the hosts not heard for more than 5 s at now.
void forget_silent_hosts(HeardTable& table, std::int64_t now);

std::array<std::uint8_t, kAnnouncementBytes> write_announcement(const Announcement& announcement);
// The announcement a datagram of at least 58 bytes holds.
Announcement parse_announcement(std::span<const std::uint8_t> datagram);
std::array<std::uint8_t, kQueryBytes> write_query();

// Where discovery sends and listens, the interfaces and the clock; the
// program uses the defaults, tests point them at loopback and free ports.
struct DiscoverySeams {
  std::uint16_t discovery_port = kDiscoveryPort;  // announcements go to it, listening binds it
  std::uint32_t limited_broadcast = 0xFFFFFFFF;   // host byte order
  std::uint32_t multicast_group = 0xEFFF1B0E;     // 239.255.27.14
  // The interfaces; empty: collect_interface_info().
  std::function<std::vector<NetInterfaceInfo>()> interfaces;
  // Steady-clock nanoseconds; empty: the steady clock.
  std::function<std::int64_t()> now_ns;
  // When set, queries are handed here (host-order address, port) instead of
  // being sent.
  std::function<void(std::uint32_t, std::uint16_t)> send_query;
};

class AdhocDiscovery {
 public:
  // The program's one object, built with its thread on first use and never
  // destroyed.
  static AdhocDiscovery& instance();

  // Starts the thread. Tests build their own objects.
  explicit AdhocDiscovery(DiscoverySeams seams = {});
  ~AdhocDiscovery();
  AdhocDiscovery(const AdhocDiscovery&) = delete;
  AdhocDiscovery& operator=(const AdhocDiscovery&) = delete;

  // Announces the game the provider describes (called on the discovery
  // thread, without the discovery's lock) for the matchmaking port.
  void start_announcing(std::uint16_t port, std::function<Announcement()> provider);
  // Stops announcing; the next announcement comes from a new instance.
  void stop_announcing();
  void start_listening();
  // Listens, and queries each address (host or host:port) for 10 s from now.
  void set_typed_addresses(const std::vector<std::string>& addresses);
  // Sorted by name; the own entry is left out while announcing.
  std::vector<HeardHost> heard_hosts() const;
  DiscoveryStatus status() const;
  std::uint32_t instance_id() const;
  // Stops everything and joins the thread (at most one pass). Not from the
  // discovery thread itself.
  void shutdown();

  // Passes of the thread so far (tests wait on it).
  std::uint64_t passes() const { return passes_.load(); }

 private:
  void run();
  std::int64_t now() const;
  void manage_sockets(bool announcing, std::uint16_t port, bool listening);
  void refresh_interfaces(std::int64_t now);
  void send_announcements(const std::vector<std::uint8_t>& datagram);
  void send_queries(const std::vector<std::string>& addresses);
  void read_datagrams(int socket, bool announce_socket, const std::vector<std::uint8_t>& datagram, std::int64_t now);
  void close_sockets();

  const DiscoverySeams seams_;
  mutable std::mutex mutex_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> passes_{0};

  // Under the mutex.
  bool announcing_ = false;
  std::uint16_t announce_port_ = 0;
  std::function<Announcement()> provider_;
  std::uint32_t instance_id_ = 0;
  bool listening_wanted_ = false;
  std::map<std::string, std::int64_t> typed_;  // address text -> expiry
  HeardTable heard_;
  DiscoveryStatus status_;

  // The thread's own.
  int announce_socket_ = -1;
  std::uint16_t announce_socket_port_ = 0;
  int listen_socket_ = -1;
  std::vector<NetInterfaceInfo> interfaces_;
  std::vector<std::uint32_t> joined_;  // interface addresses in the multicast group
  std::int64_t interfaces_at_ = 0;
  std::int64_t announced_at_ = 0;
  std::int64_t queried_at_ = 0;
  // The query senders answered within the last second.
  struct Answered {
    bool used = false;
    std::uint32_t address = 0;  // network byte order
    std::int64_t at = 0;
  };
  std::array<Answered, kMaxQueryAnswersPerSecond> answered_{};
};

// The program's object when something has made it, else null.
AdhocDiscovery* adhoc_discovery_if_made();

}  // namespace velmora::adhoc
