// The server's admission rules as plain functions, over generated shapes: a
// model server of 256 places takes newcomers the way the server's accept
// does (shares, reserved places, making room) and keeps who holds each
// place, so a shape shows who got in and who was closed.

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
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
};

// The accept step of the server for matchmaking places, with the clock
// standing: every connection a player outside any group.
struct ModelServer {
  PrefixTable table;
  std::map<std::int32_t, ModelConnection> places;
  std::int32_t next_id = 1;
  std::vector<RoomCandidate> candidates;
  std::vector<ModelConnection> closed;

  // True when the newcomer got a place (closing one to make room, if need
  // be).
  bool arrive(const Prefixes& prefixes, Who who, int holder = 0) {
    if (crowded_prefix(table, prefixes, kMatchmakingPlace) != nullptr) return false;
    const PlaceRule rule = place_rule(table, kMatchmakingPlace, prefixes, places.size(), kModelPlaces, kReservedPlaces);
    if (rule != PlaceRule::kTake) {
      candidates.clear();
      for (const auto& [id, connection] : places) candidates.push_back(RoomCandidate{id, &connection.prefixes, 1, id});
      const std::int32_t chosen = choose_room(table, kMatchmakingPlace, prefixes, candidates, rule);
      if (chosen == 0) return false;
      count_out(table, places[chosen].prefixes, kMatchmakingPlace);
      closed.push_back(places[chosen]);
      places.erase(chosen);
    }
    const std::int32_t id = next_id++;
    count_in(table, prefixes, kMatchmakingPlace, id);
    places[id] = ModelConnection{prefixes, who, holder};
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
// prefix of the next narrower width, the other all on one address: a
// newcomer of the spread one is weighed where they part, so it does not
// push out one holding only one more there (nor anyone else: the rest of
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
      for (std::uint8_t k = 1; k <= kHeld; ++k) ASSERT_TRUE(server.arrive(c.spread(k), kHolder, 1)) << name;
      for (int k = 0; k < kHeld + more; ++k) ASSERT_TRUE(server.arrive(c.packed, kHolder, 2)) << name;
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
// it), and the fresh newcomer then takes a place without anyone making way.
TEST(AdmissionModel, TheReservedPlacesGoOnlyToNewcomersFromEmptyPrefixes) {
  ModelServer server;
  for (std::uint16_t i = 0; server.places.size() + kReservedPlaces < kModelPlaces; ++i) {
    ASSERT_TRUE(server.arrive(model_v4(static_cast<std::uint16_t>(100 + i), 0), kAlone));
  }
  // A second player from each of the first /16s: each is alone on its /24.
  for (std::uint16_t i = 0; i < kReservedPlaces; ++i) {
    EXPECT_FALSE(server.arrive(model_v4(static_cast<std::uint16_t>(100 + i), 1), kHolder)) << i;
  }
  EXPECT_EQ(server.places.size(), kModelPlaces - kReservedPlaces);
  for (std::uint16_t f = 0; f < kReservedPlaces; ++f) {
    EXPECT_TRUE(server.arrive(model_v6(static_cast<std::uint16_t>(f + 1), 0, 0), kFresh)) << f;
  }
  EXPECT_TRUE(server.closed.empty());
  EXPECT_EQ(server.places.size(), kModelPlaces);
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
