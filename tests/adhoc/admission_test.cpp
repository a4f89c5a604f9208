// The server's admission rules as plain functions, over generated shapes: a
// model server of 256 places takes newcomers the way the server's accept
// does (shares, reserved places, making room) and keeps who holds each
// place, so a shape shows who got in and who was closed.

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "adhoc/adhoc_admission.h"

namespace velmora::adhoc::testing {
namespace {

constexpr std::size_t kModelPlaces = 256;

// 2001:pppp:bbss:hhnn::aaaa: p picks the /32, b the /40 within it, s the
// /48 within that, h the /56, n the /64, a the address.
Prefixes model_v6(std::uint16_t p32, std::uint8_t b40, std::uint8_t s48, std::uint8_t h56 = 0, std::uint8_t n64 = 0,
                  std::uint16_t address = 1) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[0] = 0x20;
  bytes[1] = 0x01;
  bytes[2] = static_cast<std::uint8_t>(p32 >> 8);
  bytes[3] = static_cast<std::uint8_t>(p32);
  bytes[4] = b40;
  bytes[5] = s48;
  bytes[6] = h56;
  bytes[7] = n64;
  bytes[14] = static_cast<std::uint8_t>(address >> 8);
  bytes[15] = static_cast<std::uint8_t>(address);
  return ipv6_prefixes(bytes);
}

// The /16 numbered p16 (from 1.0.0.0/16 on), its /24 c and address d.
Prefixes model_v4(std::uint16_t p16, std::uint8_t c24, std::uint8_t d = 1) {
  const std::uint32_t a = 1u + p16 / 256u;
  const std::uint32_t b = p16 % 256u;
  return ipv4_prefixes(a << 24 | b << 16 | std::uint32_t{c24} << 8 | d);
}

enum Who { kHolder, kLan, kAlone, kFresh };

struct ModelConnection {
  Prefixes prefixes;
  Who who = kHolder;
  int holder = 0;
  int rank = 1;              // as RoomCandidate::rank
  std::uint64_t worked = 0;  // when it last did useful work (play)
  bool on_trial = false;     // it came in at the total, taking another's place
};

// The accept step of the server for matchmaking places, with the clock
// standing: every connection a player outside any group, unless a test
// says otherwise. Without keeping, only the weighing of choose_room picks
// who makes way; with it, keep_from_room first keeps connections out of
// reach, as the server does. Like the server, it marks who comes in when
// only the reserved places are free (on trial) and remembers players who
// left on their own.
struct ModelServer {
  PrefixTable table;
  std::map<std::int32_t, ModelConnection> places;
  std::int32_t next_id = 1;
  std::vector<RoomCandidate> candidates;
  std::vector<ModelConnection> closed;
  bool keeping = false;
  AdmissionKey key{0x0123456789abcdefull, 0xfedcba9876543210ull};
  std::uint64_t work_clock = 0;
  // The addresses of players that left on their own, in the order they
  // left, each with the id the next connection was to get then.
  std::vector<std::pair<PrefixKey, std::int32_t>> departures;

  // True when the newcomer got a place (closing one to make room, if need
  // be).
  bool arrive(const Prefixes& prefixes, Who who, int holder = 0) {
    if (crowded_prefix(table, prefixes, kMatchmakingPlace) != nullptr) return false;
    const std::size_t live = places.size();
    const PlaceRule rule = place_rule(table, kMatchmakingPlace, prefixes, live, kModelPlaces, kReservedPlaces);
    // The latest from the address, as the server looks it up.
    auto departure = std::find_if(departures.rbegin(), departures.rend(), [&](const auto& departed) {
                       return departed.first == prefixes.tier[kPrefixTiers - 1];
                     }).base();
    departure = departure == departures.begin() ? departures.end() : std::prev(departure);
    if (rule != PlaceRule::kTake) {
      candidates.clear();
      for (const auto& [id, connection] : places) {
        RoomCandidate candidate{
            id, &connection.prefixes, connection.rank,
            id, connection.worked,    keeping ? keyed_group_hash(key, connection.prefixes.tier[0]) : 0};
        candidate.on_trial = connection.on_trial;
        candidates.push_back(candidate);
      }
      if (keeping) keep_from_room(candidates);
      const std::int32_t chosen = choose_room(table, kMatchmakingPlace, prefixes, candidates, rule,
                                              departure != departures.end() ? departure->second : 0);
      if (chosen == 0) return false;
      count_out(table, places[chosen].prefixes, kMatchmakingPlace);
      closed.push_back(places[chosen]);
      places.erase(chosen);
    }
    if (departure != departures.end()) departures.erase(departure);
    const std::int32_t id = next_id++;
    count_in(table, prefixes, kMatchmakingPlace, id);
    places[id] = ModelConnection{prefixes, who, holder};
    places[id].on_trial = live + kReservedPlaces >= kModelPlaces;
    return true;
  }

  std::size_t held_by(Who who) const {
    std::size_t count = 0;
    for (const auto& [id, connection] : places) count += connection.who == who ? 1 : 0;
    return count;
  }
  std::size_t closed_of(Who who) const {
    std::size_t count = 0;
    for (const ModelConnection& connection : closed) count += connection.who == who ? 1 : 0;
    return count;
  }

  // The connection leaves the server on its own.
  void leave(std::int32_t id) {
    departures.emplace_back(places.at(id).prefixes.tier[kPrefixTiers - 1], next_id);
    count_out(table, places.at(id).prefixes, kMatchmakingPlace);
    places.erase(id);
  }
  // The connections of who play together: a group, and data between them
  // (all of them at once, one count of the work clock: players of two kinds
  // that play as often as each other).
  void play(Who who, Who also = Who(-1)) {
    ++work_clock;
    for (auto& [id, connection] : places) {
      if (connection.who != who && connection.who != also) continue;
      connection.rank = 2;
      connection.worked = work_clock;
    }
  }
  std::int32_t newest_id() const { return places.empty() ? 0 : places.rbegin()->first; }
};

// One holder: an IPv6 /32 spread over `spread` of its /48s (taken across
// its /40s first), or an IPv4 /16 over `spread` of its /24s.
struct Holder {
  bool ipv6 = true;
  std::uint16_t prefix = 0;
  std::uint32_t spread = 1;
};

// The holder's attempt number k: its sub-prefixes in a scattered order,
// each attempt from an address of its own.
Prefixes holder_address(const Holder& holder, std::uint32_t k) {
  const std::uint32_t sub = (k * 40503u) % holder.spread;  // odd: every sub-prefix before any twice
  if (holder.ipv6) {
    return model_v6(holder.prefix, static_cast<std::uint8_t>(sub), static_cast<std::uint8_t>(sub >> 8), 0, 0,
                    static_cast<std::uint16_t>(k + 1));
  }
  return model_v4(holder.prefix, static_cast<std::uint8_t>(sub), static_cast<std::uint8_t>(1 + k % 250));
}

// The lobby first: players alone on their networks (IPv6 /64s and IPv4 /24s
// of prefixes no one else holds), and a LAN party of 20 on one IPv4 /24;
// then the holders take turns coming in, attempts in all.
void fill(ModelServer& server, const std::vector<Holder>& holders, bool lan, std::uint32_t attempts) {
  for (std::uint16_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(server.arrive(model_v6(static_cast<std::uint16_t>(3000 + i), 7, 7, 7, 7), kAlone));
    ASSERT_TRUE(server.arrive(model_v4(static_cast<std::uint16_t>(3000 + i), 7), kAlone));
  }
  if (lan) {
    for (std::uint8_t d = 1; d <= 20; ++d) ASSERT_TRUE(server.arrive(model_v4(2000, 9, d), kLan));
  }
  for (std::uint32_t k = 0; k < attempts; ++k) {
    const int h = static_cast<int>(k % holders.size());
    server.arrive(holder_address(holders[h], static_cast<std::uint32_t>(k / holders.size())), kHolder, h);
  }
}

struct HolderShape {
  const char* name;
  std::vector<Holder> holders;
};

std::vector<HolderShape> holder_shapes() {
  std::vector<HolderShape> shapes;
  for (const std::uint32_t spread : {1u, 2u, 16u, 256u, 4096u, 65536u}) {
    shapes.push_back(HolderShape{"an IPv6 /32 over its /48s", {Holder{true, 1, spread}}});
  }
  for (const std::uint32_t spread : {1u, 16u, 256u}) {
    shapes.push_back(HolderShape{"an IPv4 /16 over its /24s", {Holder{false, 1, spread}}});
  }
  shapes.push_back(HolderShape{
      "several holders", {Holder{true, 1, 65536}, Holder{true, 2, 16}, Holder{false, 1, 256}, Holder{false, 2, 1}}});
  return shapes;
}

// However one holder (or several) spreads over the prefixes of its /32 or
// /16, a newcomer from an empty /32 or /16 gets in, and no player alone on
// its network, nor one of the LAN party, is closed for the holder.
TEST(AdmissionModel, AHolderSpreadOverItsPrefixesNeitherLocksOutNewcomersNorClosesPlayersAloneOnTheirNetworks) {
  for (const HolderShape& shape : holder_shapes()) {
    for (const bool lan : {false, true}) {
      {
        const std::string name = std::string(shape.name) + " (spread " + std::to_string(shape.holders[0].spread) +
                                 (lan ? ", with a LAN)" : ")");
        ModelServer server;
        fill(server, shape.holders, lan, kModelPlaces + 64);
        ASSERT_FALSE(::testing::Test::HasFatalFailure()) << name;
        EXPECT_EQ(server.held_by(kAlone), 10u) << name;
        EXPECT_EQ(server.held_by(kLan), lan ? 20u : 0u) << name;
        EXPECT_EQ(server.closed_of(kAlone), 0u) << name;
        EXPECT_EQ(server.closed_of(kLan), 0u) << name;
        // Fresh newcomers, one after the other, from /32s and /16s that hold
        // nothing.
        for (std::uint16_t f = 0; f < 4; ++f) {
          EXPECT_TRUE(server.arrive(model_v6(static_cast<std::uint16_t>(5000 + f), 0, 0), kFresh)) << name << " " << f;
          EXPECT_TRUE(server.arrive(model_v4(static_cast<std::uint16_t>(5000 + f), 0), kFresh)) << name << " " << f;
        }
        EXPECT_EQ(server.closed_of(kAlone), 0u) << name;
        EXPECT_EQ(server.closed_of(kLan), 0u) << name;
        EXPECT_EQ(server.closed_of(kFresh), 0u) << name;
      }
    }
  }
}

// Two holders that part at one width, one of them spread one connection per
// prefix of the next narrower width, the other all on one address (and in
// first: a group makes way only for newcomers from prefixes that came after
// it): a newcomer of the spread one is weighed where they part, so it does
// not push out one holding only one more there (nor anyone else: the rest of
// the server is players alone on their /32s or /16s). The margin is two:
// one holding two more makes way.
TEST(AdmissionModel, AHolderSpreadOverNarrowerPrefixesDoesNotPushOutOneHoldingOneMore) {
  struct Case {
    const char* width;
    // Connection k of the holder that spreads (one per prefix of the next
    // width), and the address of the one that does not.
    Prefixes (*spread)(std::uint8_t k);
    Prefixes packed;
  };
  const Case cases[] = {
      {"/32", [](std::uint8_t k) { return model_v6(1, k, 0); }, model_v6(2, 0, 0)},
      {"/40", [](std::uint8_t k) { return model_v6(1, 1, k); }, model_v6(1, 2, 0)},
      {"/48", [](std::uint8_t k) { return model_v6(1, 1, 1, k); }, model_v6(1, 1, 2)},
      {"/56", [](std::uint8_t k) { return model_v6(1, 1, 1, 1, k); }, model_v6(1, 1, 1, 2)},
      {"/64", [](std::uint8_t k) { return model_v6(1, 1, 1, 1, 1, k); }, model_v6(1, 1, 1, 1, 2)},
      {"IPv4 /16", [](std::uint8_t k) { return model_v4(1, k); }, model_v4(2, 0)},
      {"IPv4 /24", [](std::uint8_t k) { return model_v4(1, 1, k); }, model_v4(1, 2)},
  };
  constexpr std::uint8_t kHeld = 10;
  for (const std::uint8_t more : {std::uint8_t{1}, std::uint8_t{2}}) {
    for (const Case& c : cases) {
      const std::string name = std::string(c.width) + ", holding " + std::to_string(more) + " more";
      ModelServer server;
      for (int k = 0; k < kHeld + more; ++k) ASSERT_TRUE(server.arrive(c.packed, kHolder, 2)) << name;
      for (std::uint8_t k = 1; k <= kHeld; ++k) ASSERT_TRUE(server.arrive(c.spread(k), kHolder, 1)) << name;
      for (std::uint16_t i = 0; server.places.size() < kModelPlaces; ++i) {
        ASSERT_TRUE(server.arrive(i % 2 == 0 ? model_v6(static_cast<std::uint16_t>(1000 + i), 0, 0)
                                             : model_v4(static_cast<std::uint16_t>(1000 + i), 0),
                                  kAlone))
            << name;
      }
      const bool in = server.arrive(c.spread(kHeld + 1), kHolder, 1);
      if (more == 1) {
        EXPECT_FALSE(in) << name;
        EXPECT_TRUE(server.closed.empty())
            << name << ": a connection of holder " << server.closed.front().holder << " made room";
      } else {
        EXPECT_TRUE(in) << name;
        ASSERT_EQ(server.closed.size(), 1u) << name;
        EXPECT_EQ(server.closed.front().holder, 2) << name;
      }
    }
  }
}

// The last places go only to a newcomer whose /32 or /16 holds nothing: a
// newcomer from one that holds a place is refused there (no one outweighs
// it), whichever narrower prefix of it it comes from, and the fresh newcomer
// then takes a place without anyone making way. With and without keeping
// (the players who came first are kept by time, the others left open).
TEST(AdmissionModel, TheReservedPlacesGoOnlyToNewcomersFromEmptyPrefixes) {
  struct Row {
    const char* name;
    Prefixes (*first)(std::uint16_t i);   // the player alone on widest prefix i
    Prefixes (*second)(std::uint16_t i);  // another of that prefix, on a narrower prefix of its own
    Prefixes (*fresh)(std::uint16_t f);   // a newcomer from an empty widest prefix
  };
  const Row rows[] = {
      {"IPv4: second players from held /16s on other /24s", [](std::uint16_t i) { return model_v4(i, 0); },
       [](std::uint16_t i) { return model_v4(i, 1); }, [](std::uint16_t f) { return model_v6(f, 0, 0); }},
      {"IPv6: second players from held /32s on other /40s", [](std::uint16_t i) { return model_v6(i, 0, 0); },
       [](std::uint16_t i) { return model_v6(i, 1, 0); }, [](std::uint16_t f) { return model_v4(f, 0); }},
  };
  for (const Row& row : rows) {
    for (const bool keeping : {false, true}) {
      const std::string name = std::string(row.name) + (keeping ? ", keeping" : "");
      ModelServer server;
      server.keeping = keeping;
      for (std::uint16_t i = 0; server.places.size() + kReservedPlaces < kModelPlaces; ++i) {
        ASSERT_TRUE(server.arrive(row.first(static_cast<std::uint16_t>(100 + i)), kAlone)) << name;
      }
      std::size_t let_in = 0;
      for (std::uint16_t i = 0; i < kReservedPlaces; ++i) {
        let_in += server.arrive(row.second(static_cast<std::uint16_t>(100 + i)), kHolder) ? 1 : 0;
      }
      EXPECT_EQ(let_in, 0u) << name;
      EXPECT_EQ(server.places.size(), kModelPlaces - kReservedPlaces) << name;
      for (std::uint16_t f = 0; f < kReservedPlaces; ++f) {
        EXPECT_TRUE(server.arrive(row.fresh(static_cast<std::uint16_t>(f + 1)), kFresh)) << name << " " << f;
      }
      EXPECT_TRUE(server.closed.empty()) << name;
      EXPECT_EQ(server.places.size(), kModelPlaces) << name;
    }
  }
}

// In the reserved places, a newcomer from a /16 that holds a place comes in
// only by taking the place of a /16 that outweighs its own; not that of a
// /24 of its own /16.
TEST(AdmissionModel, InTheReservedPlacesOnlyAWiderPrefixThatOutweighsTheNewcomersMakesWay) {
  ModelServer server;
  for (std::uint8_t c = 0; c < 11; ++c) ASSERT_TRUE(server.arrive(model_v4(50, c), kHolder, 1));
  for (std::uint8_t d = 1; d <= 10; ++d) ASSERT_TRUE(server.arrive(model_v4(60, 0, d), kHolder, 2));
  for (std::uint16_t i = 0; server.places.size() + kReservedPlaces < kModelPlaces; ++i) {
    ASSERT_TRUE(server.arrive(model_v4(static_cast<std::uint16_t>(100 + i), 0), kAlone));
  }
  // From a /24 of a /16 holding ten, whose other /24 outweighs its own: not
  // here (and the /16 holding eleven is not two more).
  EXPECT_FALSE(server.arrive(model_v4(60, 1), kHolder, 2));
  EXPECT_TRUE(server.closed.empty());
  // From a /16 holding one: the /16 holding the most makes way.
  EXPECT_TRUE(server.arrive(model_v4(100, 1), kAlone));
  ASSERT_EQ(server.closed.size(), 1u);
  EXPECT_EQ(server.closed.front().holder, 1);
  EXPECT_EQ(server.places.size(), kModelPlaces - kReservedPlaces);
}

// Each width holds its share, however its holder spreads over the next
// narrower width: the next connection is refused naming that width, as are
// the logins past its share of players.
TEST(AdmissionModel, EveryWidthHoldsItsShareOfConnectionsAndPlayers) {
  struct Case {
    const char* name;
    std::size_t connections;
    std::size_t logins;
    Prefixes (*at)(std::uint32_t k);  // connection k of the prefix, each on a narrower prefix of its own
  };
  const Case cases[] = {
      {"provider", kMaxConnectionsPerProvider, kMaxLoginsPerProvider,
       [](std::uint32_t k) { return model_v6(1, static_cast<std::uint8_t>(k), 0); }},
      {"provider block", kMaxConnectionsPerBlock, kMaxLoginsPerBlock,
       [](std::uint32_t k) { return model_v6(1, 1, static_cast<std::uint8_t>(k)); }},
      {"site", kMaxConnectionsPerSite, kMaxLoginsPerSite,
       [](std::uint32_t k) { return model_v6(1, 1, 1, static_cast<std::uint8_t>(k)); }},
      {"home network", kMaxConnectionsPerHome, kMaxLoginsPerHome,
       [](std::uint32_t k) { return model_v6(1, 1, 1, 1, static_cast<std::uint8_t>(k)); }},
      {"network", kMaxConnectionsPerNetwork, kMaxLoginsPerNetwork,
       [](std::uint32_t k) { return model_v6(1, 1, 1, 1, 1, static_cast<std::uint16_t>(k + 1)); }},
      {"address", kMaxConnectionsPerAddress, kMaxLoginsPerAddress, [](std::uint32_t) { return model_v6(1, 1, 1); }},
      {"provider", kMaxConnectionsPerProvider, kMaxLoginsPerProvider,
       [](std::uint32_t k) { return model_v4(1, static_cast<std::uint8_t>(k)); }},
      {"network", kMaxConnectionsPerNetwork, kMaxLoginsPerNetwork,
       [](std::uint32_t k) { return model_v4(1, 1, static_cast<std::uint8_t>(k + 1)); }},
      {"address", kMaxConnectionsPerAddress, kMaxLoginsPerAddress, [](std::uint32_t) { return model_v4(1, 1); }},
  };
  for (const Case& c : cases) {
    PrefixTable table;
    for (std::uint32_t k = 0; k < c.connections; ++k) {
      ASSERT_EQ(crowded_prefix(table, c.at(k), kMatchmakingPlace), nullptr) << c.name << " " << k;
      count_in(table, c.at(k), kMatchmakingPlace, static_cast<std::int32_t>(k + 1));
    }
    const char* refused = crowded_prefix(table, c.at(c.connections), kMatchmakingPlace);
    EXPECT_STREQ(refused == nullptr ? "nothing" : refused, c.name);
    // Players: one short of the share leaves room; the share does not.
    LoginCount players;
    for (std::uint32_t k = 0; k + 1 < c.logins; ++k) count_login(players, c.at(c.logins), c.at(k));
    EXPECT_EQ(crowded_logins(players, c.at(c.logins)), nullptr) << c.name;
    count_login(players, c.at(c.logins), c.at(c.logins - 1));
    const char* refused_login = crowded_logins(players, c.at(c.logins));
    EXPECT_STREQ(refused_login == nullptr ? "nothing" : refused_login, c.name);
  }
}

// The prefixes of an address: IPv6 at six widths, IPv4 (a mapped address
// included) at three, each masked to its width.
TEST(AdmissionModel, AnAddressIsCountedAtEveryWidth) {
  const Prefixes a = model_v6(0x0db8, 0x12, 0x34, 0x56, 0x78, 0x9abc);
  const Prefixes b = model_v6(0x0db8, 0x12, 0x34, 0x56, 0x79, 0x9abc);
  int shared = 0;
  while (shared < kPrefixTiers && a.tier[shared] == b.tier[shared]) ++shared;
  EXPECT_EQ(shared, 4);  // /32, /40, /48 and /56; not the /64
  for (int t = 0; t < kPrefixTiers; ++t) EXPECT_TRUE(tier_counts(a, t)) << t;
  const Prefixes v4 = model_v4(7, 8, 9);
  EXPECT_TRUE(tier_counts(v4, 0));
  EXPECT_FALSE(tier_counts(v4, 1));
  EXPECT_TRUE(tier_counts(v4, 2));
  EXPECT_FALSE(tier_counts(v4, 4));
  EXPECT_TRUE(tier_counts(v4, 5));
  EXPECT_EQ(v4.tier[0].low, 0x01070000u);
  EXPECT_EQ(v4.tier[2].low, 0x01070800u);
  EXPECT_EQ(v4.tier[5].low, 0x01070809u);
  HostSockAddr mapped;
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_addr.s6_addr[10] = 0xff;
  v6.sin6_addr.s6_addr[11] = 0xff;
  v6.sin6_addr.s6_addr[12] = 1;
  v6.sin6_addr.s6_addr[13] = 7;
  v6.sin6_addr.s6_addr[14] = 8;
  v6.sin6_addr.s6_addr[15] = 9;
  std::memcpy(&mapped.storage, &v6, sizeof v6);
  mapped.length = sizeof v6;
  EXPECT_EQ(prefixes_of(mapped).tier, v4.tier);
}

}  // namespace
}  // namespace velmora::adhoc::testing

namespace velmora::adhoc::testing {
namespace {

// ---- Keeping places: the server's whole rule -------------------------------

// Honest player n of a LAN party on one IPv4 /24, or of 20 customers of one
// provider, each on a /24 of its /16.
enum class Honest { kLan, kProvider };
Prefixes honest_player(Honest honest, int n) {
  return honest == Honest::kLan ? model_v4(2000, 9, static_cast<std::uint8_t>(n + 1))
                                : model_v4(2100, static_cast<std::uint8_t>(n), 1);
}
// Address d of widest prefix k of a holder of many: an IPv4 /16 or an IPv6
// /32, one /24 or /64 of it.
Prefixes many_widest(bool ipv6, int k, int d) {
  return ipv6 ? model_v6(static_cast<std::uint16_t>(100 + k), 0, 0, 0, 0, static_cast<std::uint16_t>(d))
              : model_v4(static_cast<std::uint16_t>(100 + k), 0, static_cast<std::uint8_t>(d));
}
// A widest prefix of its own, number f.
Prefixes fresh_widest(bool ipv6, int f) {
  return ipv6 ? model_v6(static_cast<std::uint16_t>(1000 + f), 0, 0)
              : model_v4(static_cast<std::uint16_t>(1000 + f), 0);
}

// The IPv4 rounds, and the same over IPv6 /32s: 20 honest players (a LAN on
// one /24, or customers on /24s of one provider's /16) come first; a holder
// of 12 widest prefixes fills the server with 19 logins in each; then
// logins from widest prefixes of their own, 25 to 200. No honest player is
// closed, however many come. Then five honest players leave, the holder
// takes their places from fresh prefixes, and the five log in again: all
// five come back, whether the honest players play or idle. A newcomer from
// an empty /16 still gets in.
TEST(AdmissionModel, FreshLoginsFromManyWidestPrefixesCloseNoPlayerWhoCameBefore) {
  for (const bool ipv6 : {false, true}) {
    for (const Honest honest : {Honest::kLan, Honest::kProvider}) {
      for (const bool playing : {false, true}) {
        for (const int fresh : {25, 60, 120, 200}) {
          const std::string name = std::string(ipv6 ? "IPv6 /32s" : "IPv4 /16s") +
                                   (honest == Honest::kLan ? ", a LAN" : ", a provider's players") +
                                   (playing ? " playing" : " idle") + ", " + std::to_string(fresh) + " fresh";
          ModelServer server;
          server.keeping = true;
          for (int n = 0; n < 20; ++n) ASSERT_TRUE(server.arrive(honest_player(honest, n), kLan)) << name;
          if (playing) server.play(kLan);
          for (int k = 0; k < 12; ++k) {
            for (int d = 1; d <= 19; ++d) ASSERT_TRUE(server.arrive(many_widest(ipv6, k, d), kHolder, k)) << name;
          }
          std::size_t fresh_in = 0;
          for (int f = 0; f < fresh; ++f) fresh_in += server.arrive(fresh_widest(ipv6, f), kHolder, 100) ? 1 : 0;
          EXPECT_EQ(server.closed_of(kLan), 0u) << name;

          // Five leave; the holder takes their places; they come back.
          std::vector<std::int32_t> leaving;
          for (const auto& [id, connection] : server.places) {
            if (connection.who == kLan && leaving.size() < 5) leaving.push_back(id);
          }
          std::vector<Prefixes> gone;
          for (const std::int32_t id : leaving) {
            gone.push_back(server.places.at(id).prefixes);
            server.leave(id);
          }
          for (int f = 0; f < 5; ++f) server.arrive(fresh_widest(ipv6, 500 + f), kHolder, 100);
          std::size_t back = 0;
          for (const Prefixes& prefixes : gone) {
            back += server.arrive(prefixes, kLan) ? 1 : 0;
            if (playing) server.play(kLan);
          }
          EXPECT_EQ(back, 5u) << name;
          EXPECT_EQ(server.closed_of(kLan), 0u) << name;
          EXPECT_TRUE(server.arrive(model_v4(4000, 0), kFresh)) << name;
          EXPECT_EQ(server.closed_of(kLan), 0u) << name;
          std::printf("[admission] %s: %zu of %d fresh in, %zu honest closed, %zu of 5 back\n", name.c_str(), fresh_in,
                      fresh, server.closed_of(kLan), back);
        }
      }
    }
  }
}

// Groups that come after a holder filled the server (it leaves them the
// last places before the reserved ones): a LAN on one /24, or 20 customers on
// /24s of one provider's /16. Then the holder's logins from widest prefixes
// of their own, 25 or 120 of them, and logins from the /16s or /32s those
// took. Whatever the size of the holder's groups (smaller than the honest
// group, as large, larger, up to a network's share of players), whether the
// honest group idles or plays and the holder fakes play as often (all of
// its connections, its fresh logins as they come), no honest player is
// closed: the holder's fresh logins take each other's places, and its
// logins from the prefixes it held before the group came never reach it.
// Five honest players that leave while the holder takes their places (with
// logins that do not play) all come back, and a newcomer from an empty /16
// still gets in.
TEST(AdmissionModel, GroupsThatCameAfterTheHolderFilledTheServerAreNotClosedForItsFreshLogins) {
  enum class Play { kIdle, kAlike, kHolderOnly };
  for (const bool ipv6 : {false, true}) {
    for (const Honest honest : {Honest::kLan, Honest::kProvider}) {
      for (const int size : {5, 19, 20, 21, 32}) {
        for (const Play play : {Play::kIdle, Play::kAlike, Play::kHolderOnly}) {
          for (const int fresh : {25, 60, 120}) {
            const std::string name = std::string(ipv6 ? "IPv6 /32s" : "IPv4 /16s") + " of " + std::to_string(size) +
                                     (honest == Honest::kLan ? ", a LAN" : ", a provider's players") +
                                     (play == Play::kIdle    ? " idle"
                                      : play == Play::kAlike ? " playing as the holder does"
                                                             : " idle, the holder playing") +
                                     ", " + std::to_string(fresh) + " fresh";
            ModelServer server;
            server.keeping = true;
            for (int k = 0; server.places.size() + 20 + kReservedPlaces < kModelPlaces; ++k) {
              ASSERT_TRUE(server.arrive(many_widest(ipv6, k / size, 1 + k % size), kHolder)) << name;
            }
            for (int n = 0; n < 20; ++n) ASSERT_TRUE(server.arrive(honest_player(honest, n), kLan)) << name;
            const auto plays = [&] {
              if (play == Play::kAlike) server.play(kLan, kHolder);
              if (play == Play::kHolderOnly) server.play(kHolder);
            };
            plays();
            for (int f = 0; f < fresh; ++f) {
              server.arrive(fresh_widest(ipv6, f), kHolder);
              plays();
            }
            EXPECT_EQ(server.closed_of(kLan), 0u) << name;
            const std::size_t closed_by_fresh = server.closed_of(kLan);
            // Logins from the prefixes it holds: those of its groups that
            // came before the honest group, then those its fresh logins took
            // (holding one each).
            for (int k = 0; k < 40; ++k) {
              server.arrive(many_widest(ipv6, k % (228 / size), 100 + k), kHolder);
              plays();
            }
            EXPECT_EQ(server.closed_of(kLan), 0u) << name;
            const std::size_t closed_by_logins = server.closed_of(kLan);
            // Five leave; the holder takes their places; they come back.
            std::vector<Prefixes> gone;
            for (auto it = server.places.begin(); it != server.places.end() && gone.size() < 5;) {
              const std::int32_t id = (it++)->first;
              if (server.places.at(id).who != kLan) continue;
              gone.push_back(server.places.at(id).prefixes);
              server.leave(id);
            }
            for (int f = 0; f < 5; ++f) server.arrive(fresh_widest(ipv6, 500 + f), kHolder);
            std::size_t back = 0;
            for (const Prefixes& prefixes : gone) back += server.arrive(prefixes, kLan) ? 1 : 0;
            // (Of the places the holder took while they were out, those of
            // its logins at play are kept for their work.)
            if (play == Play::kIdle) {
              EXPECT_EQ(back, 5u) << name;
            }
            EXPECT_EQ(server.closed_of(kLan), 0u) << name;
            EXPECT_TRUE(server.arrive(model_v4(4000, 0), kFresh)) << name;
            EXPECT_EQ(server.closed_of(kLan), 0u) << name;
            // Left open: logins from the prefixes its fresh logins took
            // after the honest group came (each holding one) take the
            // places of its older groups first, the honest group's once
            // those have none left open (as honest players who come after a
            // holder take its older places).
            std::vector<PrefixKey> lone;
            for (const auto& [id, connection] : server.places) {
              if (connection.who == kHolder &&
                  prefix_held(server.table, connection.prefixes.tier[0], kMatchmakingPlace) == 1) {
                lone.push_back(connection.prefixes.tier[0]);
              }
            }
            for (const PrefixKey& widest : lone) {
              server.arrive(ipv6 ? ipv6_prefixes({0x20, 0x01, static_cast<std::uint8_t>(widest.high >> 40),
                                                  static_cast<std::uint8_t>(widest.high >> 32), 1})
                                 : ipv4_prefixes(static_cast<std::uint32_t>(widest.low) | 0x100u),
                            kHolder);
              plays();
            }
            const std::size_t closed_by_second_logins = server.closed_of(kLan);
            std::printf(
                "[admission] %s: %zu honest closed by the fresh logins, %zu by 40 logins from its groups' prefixes, "
                "%zu of 5 back; left open: %zu by %zu logins from its fresh logins' prefixes\n",
                name.c_str(), closed_by_fresh, closed_by_logins - closed_by_fresh, back, closed_by_second_logins,
                lone.size());
          }
        }
      }
    }
  }
}

// Twelve honest players behind one address (a NAT), six of whom came after
// the other six, then a holder's logins from widest prefixes of their own
// into the reserved places and at the total: none of the players behind the
// address is closed, nor anyone alone on its /16, however many come (the
// server cannot tell them from a holder's logins behind a shared address
// with players who came before them: the newest there make way for
// newcomers from prefixes that hold players, never for fresh logins while
// those take each other's places).
TEST(AdmissionModel, PlayersBehindOneAddressKeepTheirPlacesWhenAHoldersFreshLoginsCome) {
  for (const int fresh : {6, 60, 200}) {
    ModelServer server;
    server.keeping = true;
    for (std::uint16_t i = 0; server.places.size() + 12 + kReservedPlaces < kModelPlaces; ++i) {
      ASSERT_TRUE(server.arrive(model_v4(static_cast<std::uint16_t>(100 + i), 0), kAlone));
    }
    for (int n = 0; n < 12; ++n) ASSERT_TRUE(server.arrive(model_v4(50, 1, 1), kLan));
    for (int f = 0; f < static_cast<int>(kReservedPlaces) + fresh; ++f) {
      server.arrive(fresh_widest(f % 2 == 1, f), kHolder);
    }
    EXPECT_EQ(server.closed_of(kLan), 0u) << fresh;
    EXPECT_EQ(server.closed_of(kAlone), 0u) << fresh;
    EXPECT_TRUE(server.arrive(model_v4(4000, 0), kFresh)) << fresh;
  }
}

// Who makes way for newcomers from prefixes that came after everyone else
// (second players from the /16s of the players who took the reserved
// places), the players who came first being kept for their time: a holder
// holding more than a network's share of players on its /16 gives way
// first, though a group of honest players came before it; without one, of
// a holder's groups of ten and the honest group of twenty that came after
// them, the holder's, which have been in longer.
TEST(AdmissionModel, AHolderAboveANetworksShareGoesFirstThenTheGroupInLongest) {
  for (const bool large : {true, false}) {
    const std::string name = large ? "a holder of 60 on one /16" : "holders of ten on /16s of their own";
    ModelServer server;
    server.keeping = true;
    for (std::uint16_t i = 0; i < (large ? 140 : 100); ++i) {
      ASSERT_TRUE(server.arrive(model_v4(static_cast<std::uint16_t>(3000 + i), 0), kAlone)) << name;
    }
    if (large) {
      for (int n = 0; n < 20; ++n) ASSERT_TRUE(server.arrive(honest_player(Honest::kLan, n), kLan)) << name;
      for (int k = 0; k < 60; ++k) {
        ASSERT_TRUE(server.arrive(model_v4(1, static_cast<std::uint8_t>(k), 1), kHolder)) << name;
      }
    } else {
      for (int k = 0; k < 100; ++k) ASSERT_TRUE(server.arrive(many_widest(false, k / 10, 1 + k % 10), kHolder)) << name;
      for (int n = 0; n < 20; ++n) ASSERT_TRUE(server.arrive(honest_player(Honest::kLan, n), kLan)) << name;
    }
    std::vector<std::uint16_t> last;  // the /16s of the players who came last
    for (std::uint16_t i = 0; server.places.size() < kModelPlaces; ++i) {
      ASSERT_TRUE(server.arrive(model_v4(static_cast<std::uint16_t>(3200 + i), 0), kAlone)) << name;
      last.push_back(static_cast<std::uint16_t>(3200 + i));
    }
    for (std::size_t i = 1; i <= kReservedPlaces; ++i) {
      EXPECT_TRUE(server.arrive(model_v4(last[last.size() - i], 1), kFresh)) << name << " " << i;
    }
    EXPECT_EQ(server.closed_of(kLan), 0u) << name;
    EXPECT_EQ(server.closed_of(kAlone), 0u) << name;
    EXPECT_EQ(server.closed_of(kHolder), kReservedPlaces) << name;
  }
}

// A holder whose players play among themselves (every one of them kept for
// its work) logs in again and again from its /16s: it is no newcomer from an
// empty prefix for that, and takes the place of no player alone on its /16,
// not even of the newest who came into the reserved places.
TEST(AdmissionModel, AHolderWhosePlayersAllPlayIsNoNewcomerFromNowhere) {
  ModelServer server;
  server.keeping = true;
  for (int k = 0; k < 48; ++k) ASSERT_TRUE(server.arrive(many_widest(false, k / 16, 1 + k % 16), kHolder));
  for (std::uint16_t i = 0; server.places.size() < kModelPlaces; ++i) {
    ASSERT_TRUE(server.arrive(model_v4(static_cast<std::uint16_t>(3000 + i), 0), kAlone));
  }
  server.play(kHolder);
  for (int r = 0; r < 30; ++r) {
    server.arrive(many_widest(false, r % 3, 17 + r / 3), kHolder);
    server.play(kHolder);
  }
  EXPECT_EQ(server.closed_of(kAlone), 0u);
}

// Players who come after a holder filled the server, into the full server,
// and play together (a LAN, a provider's customers, players alone on their
// /16s in one group): the holder's logins from widest prefixes of their own
// and from its own close none of them, whatever the holder's shape.
TEST(AdmissionModel, PlayersWhoCameAfterTheHolderAndPlayAreNotClosed) {
  struct Shape {
    const char* name;
    Prefixes (*holder)(std::uint32_t k);  // the holder's login k
  };
  const Shape shapes[] = {
      {"one IPv4 /16 over its /24s",
       [](std::uint32_t k) {
         return model_v4(1, static_cast<std::uint8_t>(k % 256), static_cast<std::uint8_t>(1 + k / 256));
       }},
      {"12 IPv4 /16s of 19",
       [](std::uint32_t k) { return many_widest(false, static_cast<int>(k / 19 % 12), 1 + static_cast<int>(k % 19)); }},
      {"an IPv6 /32 over its /48s",
       [](std::uint32_t k) {
         return model_v6(1, static_cast<std::uint8_t>(k % 256), static_cast<std::uint8_t>(k / 256 % 256), 0, 0,
                         static_cast<std::uint16_t>(k + 1));
       }},
  };
  enum class Late { kLan, kProvider, kAlone };
  for (const Shape& shape : shapes) {
    for (const Late late : {Late::kLan, Late::kProvider, Late::kAlone}) {
      const std::string name = std::string(shape.name) + (late == Late::kLan        ? ", a LAN"
                                                          : late == Late::kProvider ? ", a provider's players"
                                                                                    : ", players alone");
      ModelServer server;
      server.keeping = true;
      std::uint32_t k = 0;
      for (; server.places.size() + kReservedPlaces < kModelPlaces; ++k) server.arrive(shape.holder(k), kHolder);
      for (int f = 0; f < static_cast<int>(kReservedPlaces); ++f)
        ASSERT_TRUE(server.arrive(fresh_widest(false, f), kHolder)) << name;
      for (int n = 0; n < 16; ++n) {
        const Prefixes player = late == Late::kLan        ? honest_player(Honest::kLan, n)
                                : late == Late::kProvider ? honest_player(Honest::kProvider, n)
                                                          : model_v4(static_cast<std::uint16_t>(3000 + n), 0);
        EXPECT_TRUE(server.arrive(player, kLan)) << name << " " << n;
        server.play(kLan);
      }
      for (int f = 0; f < 200; ++f) {
        server.arrive(fresh_widest(f % 2 == 1, 100 + f), kHolder);
        server.arrive(shape.holder(k++), kHolder);
      }
      EXPECT_EQ(server.held_by(kLan), 16u) << name;
      EXPECT_EQ(server.closed_of(kLan), 0u) << name;
    }
  }
}

// A holder that connects again and again at the total, each time leaving
// with one of its connections (its oldest, or its newest), from its own
// widest prefixes or from fresh ones: only its own connections are closed to
// make room for it. The players who came before it, those alone who came
// after it and idle, and those who came after it and play all stay.
TEST(AdmissionModel, ChurnOnlyTakesThePlacesOfTheChurnersOwnConnections) {
  for (const bool from_fresh : {false, true}) {
    for (const bool leaves_oldest : {false, true}) {
      const std::string name = std::string(from_fresh ? "from fresh /16s" : "from its /16s") +
                               (leaves_oldest ? ", leaving with its oldest" : ", leaving with its newest");
      ModelServer server;
      server.keeping = true;
      for (std::uint16_t i = 0; i < 5; ++i) {
        ASSERT_TRUE(server.arrive(model_v6(static_cast<std::uint16_t>(3000 + i), 7, 7, 7, 7), kAlone));
        ASSERT_TRUE(server.arrive(model_v4(static_cast<std::uint16_t>(3000 + i), 7), kAlone));
      }
      for (int n = 0; n < 20; ++n) ASSERT_TRUE(server.arrive(honest_player(Honest::kLan, n), kLan));
      int k = 0;
      for (; server.places.size() + 13 < kModelPlaces; ++k)
        server.arrive(many_widest(false, k % 12, 1 + k / 12), kHolder);
      // Late: five alone (idle) on /16s of their own, and a group of eight
      // who play.
      for (int n = 0; n < 5; ++n) ASSERT_TRUE(server.arrive(model_v4(static_cast<std::uint16_t>(3100 + n), 0), kFresh));
      for (int n = 0; n < 8; ++n) {
        ASSERT_TRUE(server.arrive(honest_player(Honest::kProvider, n), kAlone));
        server.play(kAlone);
      }
      std::size_t made_room = 0;
      for (int round = 0; round < 1000; ++round) {
        // It comes in twice (the second time into the full server) and
        // leaves with one of its own.
        const std::size_t closed_before = server.closed.size();
        for (int twice = 0; twice < 2; ++twice) {
          const int n = 2 * round + twice;
          server.arrive(from_fresh ? fresh_widest(n % 3 == 0, n) : many_widest(false, n % 12, 1 + (k++ % 19)), kHolder);
        }
        made_room += server.closed.size() - closed_before;
        std::int32_t leaving = 0;
        for (const auto& [id, connection] : server.places) {
          if (connection.who != kHolder) continue;
          if (leaving == 0 || !leaves_oldest) leaving = id;
          if (leaves_oldest) break;
        }
        server.leave(leaving);
      }
      if (from_fresh) {
        EXPECT_GT(made_room, 0u) << name;
      }
      EXPECT_EQ(server.closed.size(), server.closed_of(kHolder)) << name;
      EXPECT_EQ(server.held_by(kAlone), 18u) << name;
      EXPECT_EQ(server.held_by(kLan), 20u) << name;
      EXPECT_EQ(server.held_by(kFresh), 5u) << name;
    }
  }
}

// However one holder fills the server (spread over the prefixes of its /32
// or /16, over many /16s, its connections playing in groups of their own,
// or having taken every place it could with logins from /16s of their
// own), a newcomer from an empty /32 or /16 gets in, and no lone or LAN
// player is closed.
TEST(AdmissionModel, ANewcomerFromAnEmptyPrefixGetsInWhenOneHolderFillsTheServer) {
  for (const HolderShape& shape : holder_shapes()) {
    for (const bool playing : {false, true}) {
      const std::string name = std::string(shape.name) + " (spread " + std::to_string(shape.holders[0].spread) +
                               (playing ? ", playing)" : ")");
      ModelServer server;
      server.keeping = true;
      fill(server, shape.holders, true, kModelPlaces + 64);
      ASSERT_FALSE(::testing::Test::HasFatalFailure()) << name;
      if (playing) server.play(kHolder);
      for (std::uint16_t f = 0; f < 4; ++f) {
        EXPECT_TRUE(server.arrive(model_v6(static_cast<std::uint16_t>(5000 + f), 0, 0), kFresh)) << name << " " << f;
        EXPECT_TRUE(server.arrive(model_v4(static_cast<std::uint16_t>(5000 + f), 0), kFresh)) << name << " " << f;
      }
      EXPECT_EQ(server.closed_of(kAlone), 0u) << name;
      EXPECT_EQ(server.closed_of(kLan), 0u) << name;
      EXPECT_EQ(server.closed_of(kFresh), 0u) << name;
    }
  }
  // Over 12 /16s of 19, then as many logins from /16s of their own as it
  // likes, until nothing but its lone logins can make way: a newcomer takes
  // the place of the last of those, and once it plays with another, the
  // holder's further logins leave both alone.
  ModelServer server;
  server.keeping = true;
  for (int k = 0; k < 12; ++k) {
    for (int d = 1; d <= 19; ++d) ASSERT_TRUE(server.arrive(many_widest(false, k, d), kHolder, k));
  }
  for (int f = 0; f < 300; ++f) server.arrive(fresh_widest(false, f), kHolder, 100);
  const std::size_t closed_before = server.closed.size();
  EXPECT_TRUE(server.arrive(model_v4(4000, 0), kFresh));
  ASSERT_EQ(server.closed.size(), closed_before + 1);
  EXPECT_EQ(server.closed.back().holder, 100);  // a lone login of the holder
  server.play(kFresh);                          // it joins a game
  EXPECT_TRUE(server.arrive(model_v6(4000, 0, 0), kFresh));
  server.play(kFresh);
  for (int f = 300; f < 400; ++f) server.arrive(fresh_widest(f % 2 == 0, f), kHolder, 100);
  EXPECT_EQ(server.held_by(kFresh), 2u);
  EXPECT_EQ(server.closed_of(kFresh), 0u);
}

// Players behind one address with a holder (a shared NAT), who came before
// the holder's logins there: when that address is the one to make way (for
// newcomers from /32s whose one player came after the address's, which may
// not take the place of a player alone on its prefix), the holder's newest
// login goes, not a player who came before it.
TEST(AdmissionModel, BehindOneAddressTheNewestMakesWayFirst) {
  ModelServer server;
  server.keeping = true;
  for (std::uint16_t i = 0; server.places.size() + 12 + kReservedPlaces < kModelPlaces; ++i) {
    ASSERT_TRUE(server.arrive(model_v4(static_cast<std::uint16_t>(100 + i), 0), kAlone));
  }
  for (int n = 0; n < 6; ++n) ASSERT_TRUE(server.arrive(model_v4(50, 1, 1), kLan));
  for (int n = 0; n < 6; ++n) ASSERT_TRUE(server.arrive(model_v4(50, 1, 1), kHolder));
  for (int f = 0; f < static_cast<int>(kReservedPlaces); ++f) {
    ASSERT_TRUE(server.arrive(model_v6(static_cast<std::uint16_t>(100 + f), 0, 0), kAlone));
  }
  for (int f = 0; f < 6; ++f) {
    EXPECT_TRUE(server.arrive(model_v6(static_cast<std::uint16_t>(100 + f), 1, 0), kFresh)) << f;
  }
  EXPECT_EQ(server.closed_of(kHolder), 6u);
  EXPECT_EQ(server.closed_of(kLan), 0u);
}

// A newcomer from the /16 of a LAN party, on a /24 of its own, into a
// server that a holder of another /16, the LAN and players from empty /16s
// fill: the holder's connection is closed, not a LAN player's, whether the
// LAN came first or after the holder (when its players are open to making
// room: the weighing picks the prefix parting widest from the newcomer's),
// and whether the holder holds the rest of the server or only 30, no more
// than a group of players may (the players alone on /16s of their own who
// came before them fill the rest): of the groups that may make way, the one
// parting widest goes.
TEST(AdmissionModel, ANewcomerFromALansProviderTakesTheOtherHoldersPlace) {
  for (const std::size_t held : {std::size_t{0}, std::size_t{30}}) {
    for (const bool lan_first : {true, false}) {
      if (held != 0 && lan_first) continue;
      const std::string name = std::string(lan_first ? "LAN first" : "LAN last") +
                               (held == 0 ? ", the holder filling the server" : ", a holder of 30");
      ModelServer server;
      server.keeping = true;
      const auto lan = [&] {
        for (int n = 0; n < 20; ++n) ASSERT_TRUE(server.arrive(honest_player(Honest::kLan, n), kLan)) << name;
      };
      for (std::uint16_t i = 0; held != 0 && server.places.size() + kReservedPlaces + held + 20 < kModelPlaces; ++i) {
        ASSERT_TRUE(server.arrive(model_v4(static_cast<std::uint16_t>(3000 + i), 0), kAlone)) << name;
      }
      if (lan_first) lan();
      ASSERT_FALSE(::testing::Test::HasFatalFailure());
      for (std::uint32_t k = 0; server.places.size() + kReservedPlaces + (lan_first ? 0 : 20) < kModelPlaces &&
                                (held == 0 || k < held);
           ++k) {
        ASSERT_TRUE(server.arrive(
            model_v4(1, static_cast<std::uint8_t>(k % 200), static_cast<std::uint8_t>(1 + k / 200)), kHolder))
            << name;
      }
      if (!lan_first) lan();
      ASSERT_FALSE(::testing::Test::HasFatalFailure());
      for (int f = 0; f < static_cast<int>(kReservedPlaces); ++f)
        ASSERT_TRUE(server.arrive(fresh_widest(false, f), kAlone)) << name;
      ASSERT_EQ(server.places.size(), kModelPlaces);
      EXPECT_TRUE(server.arrive(model_v4(2000, 10, 1), kFresh)) << name;
      ASSERT_EQ(server.closed.size(), 1u) << name;
      EXPECT_EQ(server.closed.front().who, kHolder) << name;
    }
  }
}

// What keep_from_room keeps, over 64 /16s of four young players each:
// the oldest four of each of four /16s the keyed hash picks (other ones
// under another key), then a quarter by their work with the /16s taking
// turns among equals (one holder's busy connections cannot take every
// place), then the older half of the rest.
TEST(AdmissionModel, KeepingTakesTheHashedGroupsTheBusiestInTurnsAndTheOlderHalf) {
  std::vector<Prefixes> prefixes;
  for (int g = 0; g < 64; ++g) {
    for (int d = 1; d <= 4; ++d)
      prefixes.push_back(model_v4(static_cast<std::uint16_t>(g), 0, static_cast<std::uint8_t>(d)));
  }
  const auto kept_groups = [&](const AdmissionKey& key) {
    std::vector<RoomCandidate> candidates;
    for (std::size_t i = 0; i < prefixes.size(); ++i) {
      candidates.push_back(RoomCandidate{static_cast<std::int32_t>(i + 1), &prefixes[i], 1, 0, 0,
                                         keyed_group_hash(key, prefixes[i].tier[0])});
    }
    keep_from_room(candidates);
    std::map<int, int> groups;  // /16 -> kept by hash
    std::size_t by_time = 0;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (candidates[i].kept == KeptFor::kHash) ++groups[static_cast<int>(i / 4)];
      by_time += candidates[i].kept == KeptFor::kTime ? 1 : 0;
      EXPECT_NE(candidates[i].kept, KeptFor::kUnsorted);
    }
    EXPECT_EQ(by_time, (prefixes.size() - kKeptHashedGroups * kKeptHashedPerGroup) / 2);
    return groups;
  };
  const std::map<int, int> one = kept_groups(AdmissionKey{1, 2});
  const std::map<int, int> other = kept_groups(AdmissionKey{3, 4});
  EXPECT_EQ(one.size(), kKeptHashedGroups);
  for (const auto& [group, count] : one) EXPECT_EQ(count, static_cast<int>(kKeptHashedPerGroup)) << group;
  EXPECT_NE(one, other);

  // Work: 200 busy connections of one /16 and 16 of another, all at the
  // same count: the second's are all kept by their work.
  std::vector<Prefixes> busy;
  for (int d = 0; d < 200; ++d) busy.push_back(model_v4(1, static_cast<std::uint8_t>(d), 1));
  for (int d = 0; d < 16; ++d) busy.push_back(model_v4(2, static_cast<std::uint8_t>(d), 1));
  std::vector<RoomCandidate> candidates;
  for (std::size_t i = 0; i < busy.size(); ++i) {
    candidates.push_back(RoomCandidate{static_cast<std::int32_t>(i + 1), &busy[i], 2, 0, 7,
                                       keyed_group_hash(AdmissionKey{5, 6}, busy[i].tier[0])});
  }
  keep_from_room(candidates);
  std::size_t second_kept = 0;
  std::size_t at_work = 0;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    at_work += candidates[i].kept == KeptFor::kWork ? 1 : 0;
    if (i >= 200) second_kept += candidates[i].kept == KeptFor::kWork || candidates[i].kept == KeptFor::kHash ? 1 : 0;
  }
  EXPECT_EQ(second_kept, 16u);
  EXPECT_LE(at_work, busy.size() / kKeptWorkedPart);
}

// Relay places: a dual-stack holder's 64 connections from an IPv4 /24
// (inside the players' provider /16) came first, then 64 from its IPv6
// side, then eight players of that /16 with two each. For every newcomer of
// the /16, the holder makes way: keeping takes each widest prefix's older
// half, not the older half of all (which was the holder's IPv4 side whole,
// leaving only its IPv6 side, which the /16 outweighs, and the players).
TEST(AdmissionModel, OfRelayPlacesAHolderNotAnotherPlayerMakesWay) {
  std::vector<Prefixes> prefixes;
  std::vector<bool> holder;
  for (int c = 0; c < 64; ++c) {
    prefixes.push_back(model_v4(7, 160, static_cast<std::uint8_t>(1 + c % 4)));
    holder.push_back(true);
  }
  for (int c = 0; c < 64; ++c) {
    prefixes.push_back(model_v6(0x0db8, 0xa1, 0x61, 0, 0, static_cast<std::uint16_t>(1 + c % 4)));
    holder.push_back(true);
  }
  for (int p = 0; p < 8; ++p) {
    for (int c = 0; c < 2; ++c) {
      prefixes.push_back(model_v4(7, static_cast<std::uint8_t>(170 + p), 1));
      holder.push_back(false);
    }
  }
  PrefixTable table;
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    count_in(table, prefixes[i], kRelayPlace, static_cast<std::int32_t>(i + 1));
  }
  const AdmissionKey key{7, 8};
  for (int n = 0; n < 8; ++n) {
    const Prefixes newcomer = model_v4(7, static_cast<std::uint8_t>(190 + n), 1);
    std::vector<RoomCandidate> candidates;
    for (std::size_t i = 0; i < prefixes.size(); ++i) {
      candidates.push_back(RoomCandidate{static_cast<std::int32_t>(i + 1), &prefixes[i], 1, 0, 0,
                                         keyed_group_hash(key, prefixes[i].tier[0])});
    }
    keep_from_room(candidates, kRelayPlace);
    const std::int32_t chosen = choose_room(table, kRelayPlace, newcomer, candidates);
    ASSERT_NE(chosen, 0) << "newcomer " << n << " was refused";
    EXPECT_TRUE(holder[static_cast<std::size_t>(chosen - 1)]) << "newcomer " << n << " took a player's place";
  }
}

// The widest prefixes kept by the keyed hash are those whose hashes are the
// lowest, whatever order the connections come in; of the logins left after
// them, the longest-connected half is kept, rounded down (an odd count
// included).
TEST(AdmissionModel, TheKeyedHashKeepsTheLowestHashedGroupsAndTimeTheOlderHalf) {
  const AdmissionKey key{9, 10};
  for (const int extra : {0, 1}) {
    std::vector<Prefixes> prefixes;
    std::vector<int> group_of;
    for (int g = 0; g < 64; ++g) {
      const int members = g == 0 ? 4 + extra : 4;
      for (int d = 1; d <= members; ++d) {
        prefixes.push_back(model_v4(static_cast<std::uint16_t>(g), 0, static_cast<std::uint8_t>(d)));
        group_of.push_back(g);
      }
    }
    std::vector<std::pair<std::uint64_t, int>> hashes;  // (hash, /16), one per /16
    for (int g = 0; g < 64; ++g) {
      hashes.emplace_back(keyed_group_hash(key, model_v4(static_cast<std::uint16_t>(g), 0, 1).tier[0]), g);
    }
    std::sort(hashes.begin(), hashes.end());
    std::set<int> lowest;
    for (std::size_t k = 0; k < kKeptHashedGroups; ++k) lowest.insert(hashes[k].second);
    for (const bool reversed : {false, true}) {
      std::vector<RoomCandidate> candidates;
      for (std::size_t i = 0; i < prefixes.size(); ++i) {
        candidates.push_back(RoomCandidate{static_cast<std::int32_t>(i + 1), &prefixes[i], 1, 0, 0,
                                           keyed_group_hash(key, prefixes[i].tier[0])});
      }
      if (reversed) std::reverse(candidates.begin(), candidates.end());
      keep_from_room(candidates);
      std::set<int> kept_groups;
      std::size_t by_time = 0;
      for (const RoomCandidate& candidate : candidates) {
        if (candidate.kept == KeptFor::kHash) {
          kept_groups.insert(group_of[static_cast<std::size_t>(candidate.prefixes - prefixes.data())]);
        }
        by_time += candidate.kept == KeptFor::kTime ? 1 : 0;
      }
      const std::string shape =
          std::to_string(prefixes.size()) + (reversed ? " connections, newest first" : " connections");
      EXPECT_EQ(kept_groups, lowest) << shape << ": the /16s kept by the keyed hash";
      EXPECT_EQ(by_time, (prefixes.size() - kKeptHashedGroups * kKeptHashedPerGroup) / 2)
          << shape << ": the longest-connected half kept";
    }
  }
}

// A hashed group of more connections than it keeps by hash keeps its
// longest-connected few, and no more: the rest of it is weighed like
// anyone else's.
TEST(AdmissionModel, AHashedGroupKeepsOnlyItsLongestConnectedFew) {
  constexpr int kPerGroup = 7;
  std::vector<Prefixes> prefixes;
  for (int g = 0; g < 64; ++g) {
    for (int d = 1; d <= kPerGroup; ++d)
      prefixes.push_back(model_v4(static_cast<std::uint16_t>(g), static_cast<std::uint8_t>(d), 1));
  }
  std::vector<RoomCandidate> candidates;
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    candidates.push_back(RoomCandidate{static_cast<std::int32_t>(i + 1), &prefixes[i], 1, 0, 0,
                                       keyed_group_hash(AdmissionKey{1, 2}, prefixes[i].tier[0])});
  }
  keep_from_room(candidates);
  std::map<int, std::vector<int>> kept;  // /16 -> its members kept by hash, oldest first
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (candidates[i].kept == KeptFor::kHash)
      kept[static_cast<int>(i) / kPerGroup].push_back(static_cast<int>(i) % kPerGroup);
  }
  std::vector<int> longest_connected;
  for (std::size_t m = 0; m < kKeptHashedPerGroup; ++m) longest_connected.push_back(static_cast<int>(m));
  EXPECT_EQ(kept.size(), kKeptHashedGroups);
  for (const auto& [group, members] : kept) EXPECT_EQ(members, longest_connected) << "the /16 numbered " << group;
}

// Of the connections that did useful work, those that did it most recently
// are kept by it: every one kept for its work worked later than every one
// left to the other rules.
TEST(AdmissionModel, WorkKeepsThoseThatWorkedMostRecently) {
  std::vector<Prefixes> prefixes;
  for (int g = 0; g < 64; ++g) prefixes.push_back(model_v4(static_cast<std::uint16_t>(g), 0, 1));
  std::vector<RoomCandidate> candidates;
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    // Worked at 1 to 64, in an order apart from their ages.
    const std::uint64_t worked = (i * 37) % 64 + 1;
    candidates.push_back(RoomCandidate{static_cast<std::int32_t>(i + 1), &prefixes[i], 1, 0, worked,
                                       keyed_group_hash(AdmissionKey{7, 8}, prefixes[i].tier[0])});
  }
  keep_from_room(candidates);
  std::uint64_t earliest_kept = ~std::uint64_t{0};
  std::uint64_t latest_left = 0;
  std::size_t at_work = 0;
  for (const RoomCandidate& candidate : candidates) {
    if (candidate.kept == KeptFor::kWork) {
      ++at_work;
      earliest_kept = std::min(earliest_kept, candidate.worked);
    } else if (candidate.kept != KeptFor::kHash) {
      latest_left = std::max(latest_left, candidate.worked);
    }
  }
  EXPECT_EQ(at_work, prefixes.size() / kKeptWorkedPart);
  EXPECT_GT(earliest_kept, latest_left);
}

// SipHash-2-4 as published (key 00..0f, message 00..0e), and the server's
// key drawn anew.
TEST(AdmissionModel, TheHashIsSipHashUnderAKeyDrawnAtRandom) {
  AdmissionKey key;
  key.k0 = 0x0706050403020100ull;
  key.k1 = 0x0f0e0d0c0b0a0908ull;
  std::uint8_t message[15];
  for (std::uint8_t i = 0; i < 15; ++i) message[i] = i;
  EXPECT_EQ(siphash24(key, message, sizeof message), 0xa129ca6149be45e5ull);
  const AdmissionKey a = random_admission_key();
  const AdmissionKey b = random_admission_key();
  EXPECT_FALSE(a.k0 == b.k0 && a.k1 == b.k1);
}

// Inputs of one block and more: the published vectors for 8, 16, 17, 24 and
// 63 bytes (key 00..0f, message 00 01 02 ...), and the hash of a prefix, the
// 17 bytes of its high word and its low word (most significant byte first)
// and its level, against a reference SipHash-2-4 written apart from the
// program (values worked out once and pasted here).
TEST(AdmissionModel, TheHashOfInputsLongerThanABlockIsSipHash) {
  const AdmissionKey key{0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};  // bytes 00..0f
  std::uint8_t message[63];
  std::iota(std::begin(message), std::end(message), std::uint8_t{0});
  const struct {
    std::size_t length;
    std::uint64_t hash;
  } vectors[] = {{8, 0x93f5f5799a932462ull},
                 {16, 0x3f2acc7f57c29bdbull},
                 {17, 0x699ae9f52cbe4794ull},
                 {24, 0xb8ad50c6f649af94ull},
                 {63, 0x958a324ceb064572ull}};
  for (const auto& vector : vectors) {
    EXPECT_EQ(siphash24(key, message, vector.length), vector.hash) << vector.length << " bytes";
  }

  const struct {
    const char* name;
    AdmissionKey key;
    PrefixKey prefix;
    std::uint64_t hash;
  } prefixes[] = {
      // Its 17 bytes are 00 01 ... 10: the published vector for 17 bytes.
      {"bytes 00..10", key, PrefixKey{0x0001020304050607ull, 0x08090a0b0c0d0e0full, 16}, 0x699ae9f52cbe4794ull},
      {"the high word alone", key, PrefixKey{0x20010db800000000ull, 0, 32}, 0xe7263a70577dc28full},
      {"the low word alone", key, PrefixKey{0, 0x0000ffffc0a80000ull, 16}, 0x6e5fdf4ea1346e17ull},
      {"another key", AdmissionKey{0x0123456789abcdefull, 0xfedcba9876543210ull},
       PrefixKey{0x0001020304050607ull, 0x08090a0b0c0d0e0full, 16}, 0x1d1d9b1c6f3ec2e9ull},
  };
  for (const auto& row : prefixes) {
    EXPECT_EQ(keyed_group_hash(row.key, row.prefix), row.hash) << row.name;
  }
}

}  // namespace
}  // namespace velmora::adhoc::testing

namespace velmora::adhoc::testing {
namespace {

// A holder that fills the server (logins on 12 /16s of its own, its last
// ones from fresh /16s), then, after each player that comes in from an empty
// /16, has one of its logins on its /16s leave and log in again at once from
// its address (a player that left on its own coming back), again and again:
// a player coming back takes only a place taken after it left, so none of
// the players who came in before is closed, whether the holder idles or
// plays, and its logins find no place. A player that left while another
// came into its place still comes back into it.
TEST(AdmissionModel, LeavingAndComingBackAtOnceClosesNoOneWhoCameBefore) {
  for (const bool playing : {false, true}) {
    const std::string name = playing ? "the holder playing" : "idle";
    ModelServer server;
    server.keeping = true;
    for (int k = 0; server.places.size() + kReservedPlaces < kModelPlaces; ++k) {
      ASSERT_TRUE(server.arrive(many_widest(false, k % 12, 1 + k / 12), kHolder)) << name;
    }
    for (int f = 0; server.places.size() < kModelPlaces; ++f) {
      ASSERT_TRUE(server.arrive(fresh_widest(false, f), kHolder)) << name;
    }
    if (playing) server.play(kHolder);
    std::size_t in = 0;
    std::size_t back = 0;
    for (int n = 0; n < 20; ++n) {
      in += server.arrive(model_v4(static_cast<std::uint16_t>(5000 + n), 0), kFresh) ? 1 : 0;
      for (int again = 0; again < 3; ++again) {
        // Its newest login on one of its /16s leaves and comes back at once.
        std::int32_t leaving = 0;
        for (const auto& [id, connection] : server.places) {
          if (connection.who == kHolder &&
              prefix_held(server.table, connection.prefixes.tier[0], kMatchmakingPlace) > 1) {
            leaving = id;
          }
        }
        const Prefixes address = server.places.at(leaving).prefixes;
        server.leave(leaving);
        back += server.arrive(address, kHolder) ? 1 : 0;
        if (playing) server.play(kHolder);
      }
    }
    EXPECT_EQ(in, 20u) << name;
    EXPECT_EQ(server.closed_of(kFresh), 0u) << name;
    EXPECT_EQ(server.held_by(kFresh), 20u) << name;
    std::printf(
        "[admission] leaving and coming back at once, %s: %zu of 20 in, %zu closed, %zu of 60 of the "
        "holder's logins back\n",
        name.c_str(), in, server.closed_of(kFresh), back);

    // One who left and whose place a newcomer took after it left comes back.
    std::int32_t leaving = 0;
    for (const auto& [id, connection] : server.places) leaving = connection.who == kFresh ? id : leaving;
    const Prefixes address = server.places.at(leaving).prefixes;
    server.leave(leaving);
    while (server.places.size() < kModelPlaces) server.arrive(fresh_widest(false, 900 + server.next_id), kHolder);
    EXPECT_TRUE(server.arrive(address, kFresh)) << name;
    EXPECT_EQ(server.closed_of(kFresh), 0u) << name;
  }
}

// A player coming back from a network that still holds a connection takes
// no one's place for having left when those that came in after it left took
// ordinary places: only someone let in on trial after it left gives it one.
TEST(AdmissionModel, ComingBackAfterOrdinaryArrivalsTakesNoPlaceOnTrial) {
  ModelServer server;
  int f = 0;
  while (server.places.size() + kReservedPlaces + 2 < kModelPlaces) {
    ASSERT_TRUE(server.arrive(fresh_widest(false, f++), kAlone));
  }
  const Prefixes leaving = model_v4(5000, 1);
  ASSERT_TRUE(server.arrive(leaving, kFresh));
  ASSERT_TRUE(server.arrive(model_v4(5000, 2), kFresh));
  // Only the reserved places are free: one from an empty /16 comes in on
  // trial (told apart as kLan).
  ASSERT_TRUE(server.arrive(model_v4(6000, 0), kLan));
  ASSERT_TRUE(server.places.at(server.newest_id()).on_trial);
  std::int32_t player = 0;
  for (const auto& [id, connection] : server.places) player = connection.who == kFresh && player == 0 ? id : player;
  server.leave(player);
  server.leave(server.places.begin()->first);
  // One more comes in to an ordinary place, and the player comes back.
  ASSERT_TRUE(server.arrive(model_v4(7000, 0), kAlone));
  ASSERT_FALSE(server.places.at(server.newest_id()).on_trial);
  server.arrive(leaving, kFresh);
  EXPECT_EQ(server.closed_of(kLan), 0u);
  EXPECT_TRUE(server.closed.empty());
}

}  // namespace
}  // namespace velmora::adhoc::testing
