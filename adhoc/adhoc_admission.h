#pragma once

// Who the ad hoc server lets in. Every connection is counted at each prefix
// width one holder can get more of than one address: for IPv6 its /32 (a
// provider), /40 (a hosting provider or a small network), /48 (a site, one
// customer), /56 (a home), /64 (a network) and the address; for IPv4 its
// /16, /24 and the address. One table holds every count, keyed by width and
// prefix, so a width is one more entry in the list below.
//
// Three rules use the counts:
// - shares: no prefix holds more than its width's share of connections or
//   of players (wider prefixes larger shares);
// - making room: at the total, a newcomer may take the place of another
//   connection. Some connections are kept out of reach first, as public
//   peer-to-peer nodes keep some of their inbound connections when they are
//   full (keep_from_room): a few of a few widest prefixes picked by a keyed
//   hash no one outside can work out, those that did useful work most
//   recently, and the longest-connected half of the rest (of relay
//   connections, of each widest prefix's rest). Of the others,
//   each prefix weighs what it holds but its players kept for their work,
//   and two connections are weighed at the widest width at which their
//   prefixes differ (where they are separate holders): a prefix makes way
//   only when it holds at least kRoomMargin more than the newcomer's there,
//   so spreading over many narrower prefixes weighs as much as holding one,
//   and two holders never trade places. For logins (choose_room):
//   * a prefix holding more than a network's share of players there (more
//     than a LAN party or a provider's players come to) gives way first,
//     the heaviest first, its youngest connection;
//   * a newcomer from an empty widest prefix takes the place of the newest
//     player alone in its widest prefix that is on trial (came in when only
//     the reserved places were free, into one of them or taking another's
//     place): a holder's fresh logins take each other's places, never
//     those of players who came before them, whatever the holder's counts;
//     so does a player that left on its own and comes back, when someone
//     came in on trial after it left (one that leaves and comes back at
//     once takes no one's place);
//   * else a group (a prefix that outweighs the newcomer's) that came before
//     the newcomer's prefix there gives way, the one in longest first, its
//     youngest connection: a holder's logins from prefixes it held before a
//     group of players came never reach that group, and its logins from
//     prefixes it took after take its older groups' places first;
//   * else a newcomer from an empty widest prefix takes the place of the
//     newest connection alone in its widest prefix.
//   Of relay connections, the heaviest prefix that outweighs the newcomer's
//   gives way, else the newest alone in its widest prefix for a newcomer
//   from an empty one;
// - reserved places: the last kReservedPlaces matchmaking places go only to
//   a newcomer whose widest prefix holds nothing, or to one taking the
//   place of a connection whose widest prefix outweighs its own. A
//   connection that has not stayed kStayedNs counts there only when it was
//   its widest prefix's first (it came when that prefix counted as holding
//   nothing), and for newcomers of its own next narrower prefix (an IPv6
//   /40, an IPv4 /24): so connections that come and go do not keep the
//   other networks of their /32 or /16 out, while a holder's burst from
//   many networks still gets one place, and one network's churn none.
//
// Everything here is a plain function of the table, the connections'
// prefixes and what the server tells of each connection; the server keeps
// the table (adhoc_server.cpp).

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <unordered_map>
#include <vector>

#include "net/inet_state.h"

namespace velmora::adhoc {

// The widths, one level each. IPv4 has fewer, so its levels repeat across
// the tiers below.
enum PrefixLevel : std::uint8_t {
  kV6Slash32,
  kV6Slash40,
  kV6Slash48,
  kV6Slash56,
  kV6Slash64,
  kV6Address,
  kV4Slash16,
  kV4Slash24,
  kV4Address,
  kPrefixLevels,
};

// A prefix: its level and the address masked to its width (the 16 bytes of
// an IPv6 address, big-endian; an IPv4 address in the low 32 bits of low).
struct PrefixKey {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  std::uint8_t level = 0;
  bool operator==(const PrefixKey&) const = default;
};

struct PrefixKeyHash {
  std::size_t operator()(const PrefixKey& key) const noexcept;
};

// A connection's prefixes, widest first: IPv6 /32, /40, /48, /56, /64 and
// the address; IPv4 /16, /16, /24, /24, /24 and the address (an IPv4-mapped
// IPv6 address is IPv4). Worked out once, when the connection is accepted,
// with the time it came (the program's steady clock, in nanoseconds), so
// that the counts can tell a connection that has stayed from one that has
// just come; prefixes worked out from an address alone have no time
// (kUntimed) and count as having stayed.
inline constexpr int kPrefixTiers = 6;
inline constexpr std::int64_t kUntimed = std::numeric_limits<std::int64_t>::min();
struct Prefixes {
  std::array<PrefixKey, kPrefixTiers> tier{};
  std::int64_t came_ns = kUntimed;
};

// The prefixes of a connection accepted now.
Prefixes prefixes_of(const HostSockAddr& address);
Prefixes ipv6_prefixes(const std::array<std::uint8_t, 16>& address);
Prefixes ipv4_prefixes(std::uint32_t address);  // host byte order

// True when tier t is a level of its own (not a repeat of the tier before).
inline bool tier_counts(const Prefixes& prefixes, int t) {
  return t == 0 || !(prefixes.tier[t] == prefixes.tier[t - 1]);
}

// The two kinds of place: matchmaking connections (logged in or not) and
// relay connections.
enum AdmissionKind : int { kMatchmakingPlace = 0, kRelayPlace = 1 };

// What one address may hold. A LAN party behind one NAT address fits (16
// players, each with room to reconnect and to open its sockets); one host
// cannot take the whole server from everyone else.
inline constexpr std::size_t kMaxConnectionsPerAddress = 32;  // matchmaking, logged in or not
inline constexpr std::size_t kMaxLoginsPerAddress = 16;
inline constexpr std::size_t kMaxRelayConnectionsPerAddress = 512;
// What one network (an IPv4 /24, an IPv6 /64: one host may hold every
// address of it) may hold: two addresses' worth, so a LAN party on one
// subnet fits.
inline constexpr std::size_t kMaxConnectionsPerNetwork = 64;
inline constexpr std::size_t kMaxLoginsPerNetwork = 32;
inline constexpr std::size_t kMaxRelayConnectionsPerNetwork = 1024;
// A home (an IPv6 /56, often one connection's whole allocation): a network's
// worth and a quarter of players and connections, so a home holding its
// share leaves its site room for others.
inline constexpr std::size_t kMaxConnectionsPerHome = kMaxConnectionsPerNetwork + kMaxConnectionsPerNetwork / 4;
inline constexpr std::size_t kMaxLoginsPerHome = kMaxLoginsPerNetwork + kMaxLoginsPerNetwork / 4;
inline constexpr std::size_t kMaxRelayConnectionsPerHome = kMaxRelayConnectionsPerNetwork;
// A site (an IPv6 /48: one customer, 256 homes): a quarter of the server's
// players and connections, and a network's worth of relay connections.
inline constexpr std::size_t kMaxConnectionsPerSite = 2 * kMaxConnectionsPerNetwork;
inline constexpr std::size_t kMaxLoginsPerSite = 2 * kMaxLoginsPerNetwork;
inline constexpr std::size_t kMaxRelayConnectionsPerSite = kMaxRelayConnectionsPerNetwork;
// A provider's block (an IPv6 /40: 256 sites, what a hosting provider or a
// small network holds): three quarters of the server.
inline constexpr std::size_t kMaxConnectionsPerBlock = 192;
inline constexpr std::size_t kMaxLoginsPerBlock = 96;
inline constexpr std::size_t kMaxRelayConnectionsPerBlock = 1536;
// A provider (an IPv6 /32, an IPv4 /16) may hold the whole server: the
// customers of one provider may well be most of a server's players. Its
// weight is kept down by making room and the reserved places instead.
inline constexpr std::size_t kMaxConnectionsPerProvider = 256;
inline constexpr std::size_t kMaxLoginsPerProvider = 256;
inline constexpr std::size_t kMaxRelayConnectionsPerProvider = 2048;

// The share of one prefix of a level, and the word the refusal lines use
// for it ("too many connections from that <name>").
struct PrefixShare {
  std::size_t connections = 0;  // matchmaking, logged in or not
  std::size_t logins = 0;
  std::size_t relay = 0;
  const char* name = "";
};
const PrefixShare& prefix_share(std::uint8_t level);
inline std::size_t share_of(std::uint8_t level, AdmissionKind kind) {
  const PrefixShare& share = prefix_share(level);
  return kind == kMatchmakingPlace ? share.connections : share.relay;
}

// The counts of one prefix: connections of each kind, and the id of the
// last connection counted in (whether or not it is still there: the prefix
// that brought a connection last gives way first among equals).
struct PrefixUse {
  std::uint32_t held[2] = {0, 0};
  std::int32_t newest[2] = {0, 0};
  // Scratch of choose_room: how many of its connections are kept for their
  // work, as of the call numbered work_call, and its oldest connection among
  // the candidates left open, as of the call numbered oldest_call.
  mutable std::uint64_t work_call = 0;
  mutable std::uint32_t at_work = 0;
  mutable std::uint64_t oldest_call = 0;
  mutable std::int32_t oldest = 0;
  // And its oldest candidate whether left open or not (first_call).
  mutable std::uint64_t first_call = 0;
  mutable std::int32_t first = 0;
  // Of a widest prefix: when the connections of each kind came that do not
  // count for the reserved places until they have stayed kStayedNs (oldest
  // first; those that have stayed may linger until the next count_in).
  std::vector<std::int64_t> passing[2];
};
using PrefixTable = std::unordered_map<PrefixKey, PrefixUse, PrefixKeyHash>;

// Counts a connection in at each of its levels, or out again. A timed
// connection that comes when its widest prefix counts as holding something
// for the reserved places (holds_for_reserved) is passing until it has
// stayed kStayedNs.
void count_in(PrefixTable& table, const Prefixes& prefixes, AdmissionKind kind, std::int32_t id);
void count_out(PrefixTable& table, const Prefixes& prefixes, AdmissionKind kind);
std::size_t prefix_held(const PrefixTable& table, const PrefixKey& key, AdmissionKind kind);

// What a connection's holder holds, for the relay's budgets: for each level
// it counts at, widest first, the prefix, the connections of the kind the
// prefix holds and its share of them. Returns the number of levels filled.
struct PrefixHolding {
  PrefixKey key;
  std::size_t held = 0;
  std::size_t share = 0;
};
int prefix_holdings(const PrefixTable& table, const Prefixes& prefixes, AdmissionKind kind,
                    std::array<PrefixHolding, kPrefixTiers>& out);

// The narrowest prefix of a newcomer whose share of the kind is spent: its
// name, or null when every prefix has room.
const char* crowded_prefix(const PrefixTable& table, const Prefixes& newcomer, AdmissionKind kind);

// Players by prefix, for a login: add every other player that counts, then
// ask for the narrowest prefix whose share of players is spent (its name,
// or null).
struct LoginCount {
  std::array<std::size_t, kPrefixTiers> held{};
};
void count_login(LoginCount& count, const Prefixes& newcomer, const Prefixes& other);
const char* crowded_logins(const LoginCount& count, const Prefixes& newcomer);

// Making room. kRoomMargin: how many more a prefix must hold than the
// newcomer's at the width where they part. kReservedPlaces: matchmaking
// places kept for newcomers whose widest prefix holds nothing.
// kLargestGroup: the most a prefix may hold at the width where it parts from
// the newcomer's and still be weighed as a group of players (a LAN party, a
// provider's players) rather than as a holder whose heaviest make way first:
// a network's share of players.
inline constexpr std::size_t kRoomMargin = 2;
inline constexpr std::size_t kReservedPlaces = 8;
inline constexpr std::size_t kLargestGroup = kMaxLoginsPerNetwork;
// How long a connection stays before it counts for the reserved places: as
// long as one may stay without logging in.
inline constexpr std::int64_t kStayedNs = 5'000'000'000;

// Whether a newcomer's widest prefix counts as holding something for the
// reserved places, as of the newcomer's time: it holds a connection that has
// stayed kStayedNs or was the prefix's first, or the newcomer's next
// narrower prefix (an IPv6 /40, an IPv4 /24) holds any connection.
bool holds_for_reserved(const PrefixTable& table, AdmissionKind kind, const Prefixes& newcomer);

// Whether a newcomer may take a free place, live places of total being
// held, reserved of them kept as above: kTake when it may (in the reserved
// places, when its widest prefix does not count as holding anything:
// holds_for_reserved); kMakeRoom at the total, where it may take the place
// of anyone choose_room picks; kOutweigh in the reserved places, where it
// may take only the place of a connection whose widest prefix outweighs its
// own (the reserved places are kept for other widest prefixes, not traded
// within one).
enum class PlaceRule { kTake, kMakeRoom, kOutweigh };
PlaceRule place_rule(const PrefixTable& table, AdmissionKind kind, const Prefixes& newcomer, std::size_t live,
                     std::size_t total, std::size_t reserved);

// A connection that may make way, in the order the connections came (a
// higher id came later). rank: 0 has not said who it is (no login, no
// init), 1 a player outside any group (or a relay connection in use), 2 a
// player in a group; since_ns: its accept (of connections of rank 0, the
// one that has waited longest goes first); worked: when it last did useful
// work for players (relayed data to another, or took part in a group with
// others), on a count that only grows, 0 never; group_hash: the keyed hash
// of its widest prefix (keyed_group_hash); on_trial: it came in at the
// total by taking another connection's place; kept: why keep_from_room
// kept it out of reach, or kNothing when it looked and did not (kUnsorted:
// it has not looked).
enum class KeptFor : std::uint8_t { kUnsorted, kNothing, kHash, kWork, kTime };
struct RoomCandidate {
  std::int32_t id = 0;
  const Prefixes* prefixes = nullptr;
  int rank = 0;
  std::int64_t since_ns = 0;
  std::uint64_t worked = 0;
  std::uint64_t group_hash = 0;
  KeptFor kept = KeptFor::kUnsorted;
  bool on_trial = false;
};

// What keep_from_room keeps: the kKeptHashedPerGroup longest-connected
// connections of each of the kKeptHashedGroups widest prefixes whose keyed
// hash is lowest; then the 1/kKeptWorkedPart of the connections that did
// useful work most recently (among equals, the widest prefixes take turns,
// the longest-connected of each first); then the longest-connected half of
// the rest (of relay connections, the longest-connected half of each widest
// prefix's rest, rounded up: a holder's young connections stay within
// reach, so they make way before another player's). Connections of rank 0
// are never kept. The others are left open (kNothing): the young.
inline constexpr std::size_t kKeptHashedGroups = 4;
inline constexpr std::size_t kKeptHashedPerGroup = 4;
inline constexpr std::size_t kKeptWorkedPart = 4;

// Marks the candidates kept out of reach, as above. The candidates are in
// id order (the oldest first).
void keep_from_room(std::span<RoomCandidate> candidates, AdmissionKind kind = kMatchmakingPlace);

// The key of the widest prefixes' hash: drawn from the system's random
// source when the server starts, so no one outside can tell which networks
// the hash favours.
struct AdmissionKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};
AdmissionKey random_admission_key();
// SipHash-2-4 of bytes under key.
std::uint64_t siphash24(const AdmissionKey& key, const std::uint8_t* bytes, std::size_t length);
// The keyed hash of a prefix (of any width).
std::uint64_t keyed_group_hash(const AdmissionKey& key, const PrefixKey& prefix);

// Who makes way for the newcomer, of the candidates left open; "may" below:
// at the widest width where its prefix parts from the newcomer's, its
// prefix holds at least kRoomMargin more than the newcomer's there, neither
// counting its players kept for their work. In this order:
// - holders: of those that may whose prefix there holds more than
//   kLargestGroup (for relay connections: all that may), the one parting
//   widest; then the prefix holding the most (the one that brought a
//   connection last among equals), and the same again at each narrower
//   width; then the lowest rank; then, of rank 0, the one accepted first,
//   else the youngest;
// - logins, when the newcomer's widest prefix holds no connection at all
//   (its players at work count here): the youngest logged-in candidate on
//   trial alone in its widest prefix (weighing 1 there); for a player
//   coming back (one that left on its own from the newcomer's address;
//   back_after: the id the next connection was to get when it left, 0 for
//   a newcomer that is not coming back), when a logged-in candidate on
//   trial came in after it left (its id at least back_after): the same of
//   those that came in after it left, else, when those are kept, of any;
// - logins, groups: of those that may whose prefix there has a candidate
//   older than any of the newcomer's prefix there (when that holds any),
//   the one parting widest; then the prefix there whose oldest candidate
//   left open came first; then as for holders;
// - when the newcomer's widest prefix holds no connection: the youngest of
//   those keep_from_room left open that are alone in their widest prefix.
// 0 when no one may. Under kOutweigh only candidates parting at the widest
// width are weighed. The candidates are in id order (the oldest first).
std::int32_t choose_room(const PrefixTable& table, AdmissionKind kind, const Prefixes& newcomer,
                         std::span<const RoomCandidate> candidates, PlaceRule rule = PlaceRule::kMakeRoom,
                         std::int32_t back_after = 0);

}  // namespace velmora::adhoc
