// How long a connection has stayed decides whether it keeps its /16 (or
// IPv6 /32) from the reserved places: connections come and go at given
// times on a virtual clock, then a newcomer asks for a place with 250 of the
// 256 places held, so only the 8 reserved ones are free.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "adhoc/adhoc_admission.h"

namespace velmora::adhoc::testing {
namespace stay {

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kStart = 1'000'000 * kMs;  // the clock's reading at 0 ms

// 10.p.c.d: p picks the /16, c the /24, d the address.
Prefixes v4(std::uint8_t p, std::uint8_t c, std::uint8_t d) {
  return ipv4_prefixes(std::uint32_t{10} << 24 | std::uint32_t{p} << 16 | std::uint32_t{c} << 8 | d);
}
// 2001:db8:bb ss::d: bb picks the /40 within 2001:db8::/32, ss the /48.
Prefixes v6(std::uint8_t b40, std::uint8_t s48, std::uint8_t d) {
  std::array<std::uint8_t, 16> bytes{0x20, 0x01, 0x0d, 0xb8, b40, s48};
  bytes[15] = d;
  return ipv6_prefixes(bytes);
}

Prefixes at(Prefixes prefixes, std::int64_t ms) {
  prefixes.came_ns = kStart + ms * kMs;
  return prefixes;
}

// Connection `who` of the case comes (in) or leaves (out) at ms.
struct Event {
  std::int64_t ms;
  bool in;
  int who;
};

struct StayCase {
  const char* name;
  std::vector<Prefixes> who;
  std::vector<Event> events;
  Prefixes newcomer;
  std::int64_t newcomer_ms;  // -1: a newcomer without a time
  PlaceRule expected;
};

constexpr bool kIn = true;
constexpr bool kOut = false;

TEST(AdmissionStay, OnlyConnectionsThatStayedOrCameFirstKeepTheirSlash16FromTheReservedPlaces) {
  const Prefixes c1a = v4(50, 1, 1);  // the churner's /24 is 10.50.1
  const Prefixes c1b = v4(50, 1, 2);
  const Prefixes c1c = v4(50, 1, 3);
  const Prefixes c2 = v4(50, 2, 1);  // another /24 of its /16
  const Prefixes h1 = v4(60, 1, 1);  // a holder of 10.60/16 spread over its /24s
  const Prefixes h2 = v4(60, 2, 1);
  const std::vector<StayCase> cases = {
      {"the churner's first has left; its others have not stayed 5 s: a newcomer from another /24 of the /16 "
       "takes a reserved place",
       {c1a, c1b, c1c},
       {{0, kIn, 0}, {100, kIn, 1}, {200, kIn, 2}, {500, kOut, 0}},
       c2,
       1000,
       PlaceRule::kTake},
      {"the same newcomer from the churner's own /24 does not",
       {c1a, c1b, c1c},
       {{0, kIn, 0}, {100, kIn, 1}, {200, kIn, 2}, {500, kOut, 0}},
       v4(50, 1, 9),
       1000,
       PlaceRule::kOutweigh},
      {"the churner's first is still there: it counted when it came",
       {c1a, c1b},
       {{0, kIn, 0}, {100, kIn, 1}, {150, kOut, 1}},
       c2,
       1000,
       PlaceRule::kOutweigh},
      {"one that came 4999 ms before the newcomer has not stayed",
       {c1a, c1b},
       {{0, kIn, 0}, {100, kIn, 1}, {500, kOut, 0}},
       c2,
       5099,
       PlaceRule::kTake},
      {"one that came 5 s before the newcomer has stayed",
       {c1a, c1b},
       {{0, kIn, 0}, {100, kIn, 1}, {500, kOut, 0}},
       c2,
       5100,
       PlaceRule::kOutweigh},
      {"a holder's burst from another /24 of its /16 a millisecond after its first: one reserved place",
       {h1},
       {{0, kIn, 0}},
       h2,
       1,
       PlaceRule::kOutweigh},
      {"a newcomer from an empty /16", {c1a, h1}, {{0, kIn, 0}, {0, kIn, 1}}, v4(70, 1, 1), 1, PlaceRule::kTake},
      {"the one that left is the one forgotten: of two that did not count, the one that came at 100 ms left at "
       "4 s; at 5200 ms the other, come at 3 s, has not stayed",
       {c1a, c1b, c1c},
       {{0, kIn, 0}, {100, kIn, 1}, {500, kOut, 0}, {3000, kIn, 2}, {4000, kOut, 1}},
       c2,
       5200,
       PlaceRule::kTake},
      {"the same with the one come at 3 s gone and the one come at 100 ms left: it has stayed",
       {c1a, c1b, c1c},
       {{0, kIn, 0}, {100, kIn, 1}, {500, kOut, 0}, {3000, kIn, 2}, {4000, kOut, 2}},
       c2,
       5200,
       PlaceRule::kOutweigh},
      {"a newcomer without a time counts every connection, as before",
       {v4(50, 1, 1), v4(50, 1, 2)},
       {{0, kIn, 0}, {100, kIn, 1}, {500, kOut, 0}},
       c2,
       -1,
       PlaceRule::kOutweigh},
      {"IPv6: a churner in 2001:db8:100::/40 does not keep another /40 of its /32 out",
       {v6(1, 0, 1), v6(1, 0, 2)},
       {{0, kIn, 0}, {100, kIn, 1}, {500, kOut, 0}},
       v6(2, 0, 1),
       1000,
       PlaceRule::kTake},
      {"IPv6: nor does it open the /48s of its own /40",
       {v6(1, 0, 1), v6(1, 0, 2)},
       {{0, kIn, 0}, {100, kIn, 1}, {500, kOut, 0}},
       v6(1, 7, 1),
       1000,
       PlaceRule::kOutweigh},
  };
  for (const StayCase& c : cases) {
    PrefixTable table;
    std::vector<Prefixes> counted(c.who.size());
    std::int32_t id = 0;
    for (const Event& event : c.events) {
      if (event.in) {
        counted[event.who] = at(c.who[event.who], event.ms);
        count_in(table, counted[event.who], kMatchmakingPlace, ++id);
      } else {
        count_out(table, counted[event.who], kMatchmakingPlace);
      }
    }
    const Prefixes newcomer = c.newcomer_ms < 0 ? c.newcomer : at(c.newcomer, c.newcomer_ms);
    EXPECT_EQ(place_rule(table, kMatchmakingPlace, newcomer, 250, 256, kReservedPlaces), c.expected) << c.name;
    // Below the reserved places anyone comes in, at the total no one without
    // making room.
    EXPECT_EQ(place_rule(table, kMatchmakingPlace, newcomer, 200, 256, kReservedPlaces), PlaceRule::kTake) << c.name;
    EXPECT_EQ(place_rule(table, kMatchmakingPlace, newcomer, 256, 256, kReservedPlaces), PlaceRule::kMakeRoom)
        << c.name;
  }
}

// Counting in and out leaves nothing behind, whatever came when: a churner
// of 20 connections a second, each leaving after 500 ms, for a minute.
TEST(AdmissionStay, ChurnLeavesTheTableAsItFoundIt) {
  PrefixTable table;
  std::vector<Prefixes> live;
  std::int32_t id = 0;
  for (std::int64_t ms = 0; ms < 60'000; ms += 50) {
    while (!live.empty() && live.front().came_ns + 500 * kMs <= kStart + ms * kMs) {
      count_out(table, live.front(), kMatchmakingPlace);
      live.erase(live.begin());
    }
    live.push_back(at(v4(50, 1, static_cast<std::uint8_t>(ms / 50 % 200 + 1)), ms));
    count_in(table, live.back(), kMatchmakingPlace, ++id);
    ASSERT_LE(live.size(), 10u);
    const auto widest = table.find(live.back().tier[0]);
    ASSERT_NE(widest, table.end());
    ASSERT_LE(widest->second.passing[kMatchmakingPlace].size(), live.size()) << "at " << ms << " ms";
  }
  for (const Prefixes& prefixes : live) count_out(table, prefixes, kMatchmakingPlace);
  EXPECT_TRUE(table.empty());
}

}  // namespace stay
}  // namespace velmora::adhoc::testing
