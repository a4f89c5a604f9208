// The relay's input memory under stream ends that each send part of a
// stream block and stop: spread over many addresses, each holding less than
// its share, the parts held stay within the input budget and its allowance,
// whatever their number, and honest players beside them go on moving.
// Every client is on 127.0.0.0/8; the server's clock stands still unless a
// test moves it, and every verdict rests on the server's own counts.

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "adhoc/adhoc_server_impl.h"
#include "server_fixture.h"

namespace velmora::adhoc::testing {
namespace {

constexpr int kPartialHolders = 40;
// Cycles to wait for a stream to move through small windows over loopback
// (on a busy machine the kernel's own timers pace it; the fixture's
// wall-clock cap still ends the wait).
constexpr int kLongWait = 2'000'000;

Mac partial_mac(int h) { return Mac{0x02, 0x61, 0, 0, 0, static_cast<std::uint8_t>(h + 1)}; }
Mac steady_mac(int n) { return Mac{0x02, 0x62, 0, 0, 0, static_cast<std::uint8_t>(n + 1)}; }

// One stream of a player to itself, both ends open; the sockets of the
// connecting and the accepting end.
struct SelfStream {
  int connecting = -1;
  int accepting = -1;
};

class RelayInput : public DrivenServerTest {
 protected:
  // A player logged in from `from` with a listening socket on port 1 and
  // count streams to itself (ports 100 up), each end past its peer record.
  std::vector<SelfStream> self_streams(const Mac& mac, const std::string& name, const char* from, int count) {
    std::vector<SelfStream> streams;
    if (log_in_driven(mac, name, from) < 0) {
      ADD_FAILURE() << name << " could not log in";
      return streams;
    }
    const std::vector<int> listener = open_driven({RelayInit{kRelayListen, mac, 1, Mac{}, 0}}, from);
    if (listener.size() != 1) return streams;
    for (int k = 0; k < count; ++k) {
      const auto own = static_cast<std::uint16_t>(100 + k);
      const std::vector<int> connecting = open_driven({RelayInit{kRelayConnect, mac, own, mac, 1}}, from);
      const std::vector<int> accepting = open_driven({RelayInit{kRelayAccept, mac, 1, mac, own}}, from);
      if (connecting.size() != 1 || accepting.size() != 1) return streams;
      streams.push_back(SelfStream{connecting[0], accepting[0]});
    }
    // Each end has its peer record before anything else.
    for (const SelfStream& stream : streams) {
      if (!past_peer_records({stream.connecting, stream.accepting})) {
        ADD_FAILURE() << name << "'s stream end got no peer record";
      }
    }
    return streams;
  }

  // Whether each of ends has been sent its peer record (read and dropped).
  bool past_peer_records(const std::vector<int>& ends) {
    for (const int s : ends) {
      std::string record;
      if (!cycle_until([&] {
            budget_take(s, record);
            return record.size() >= kPeerRecordLength;
          })) {
        return false;
      }
    }
    return true;
  }

  // Stream ends that each send a part of a block (part_of), and the most
  // relay input the server held while they were pushed.
  struct PartEnd {
    int socket = -1;
    std::string pending;
  };
  std::vector<PartEnd> part_ends;
  std::size_t most_held = 0;
  // A block header announcing the largest block, then bytes of its data.
  static std::string part_of(std::size_t bytes, int seed) {
    std::string part;
    put_u32(part, kMaxStreamBlockLength);
    return part + budget_payload(bytes, seed);
  }
  // Both ends of a stream to itself of a player from `from` send part.
  void self_stream_parts(int h, const std::string& name, const std::string& from, const std::string& part) {
    const std::vector<SelfStream> streams = self_streams(partial_mac(h), name, from.c_str(), 1);
    ASSERT_EQ(streams.size(), 1u) << name;
    part_ends.push_back(PartEnd{streams[0].connecting, part});
    part_ends.push_back(PartEnd{streams[0].accepting, part});
  }
  void push_parts() {
    most_held = std::max(most_held, impl.relay_input);
    for (PartEnd& end : part_ends) budget_push(end.socket, end.pending);
  }
  // Whether every end has either sent its whole part and the server holds
  // it whole, or waits, unwatched, for input to be given back.
  bool parts_settled(std::size_t part_length) const {
    std::size_t settled = 0;
    for (const auto& [id, connection] : impl.relay) {
      if (connection.kind < 3 || connection.own_mac[1] != 0x61) continue;
      if (connection.starved || connection.link.input.size() == part_length) ++settled;
    }
    return settled == part_ends.size();
  }
};

// Forty addresses, each in a network of its own, open a stream to
// themselves, and both ends of each send a block header announcing the
// largest block (102,400 bytes) and all of it but its last byte, then stop:
// 80 parts of blocks, 8 MiB, against an input budget lowered to 1 MiB.
// Each address holds two parts at most, 200 KiB, under its share (a quarter
// of the budget) and the half more at which an address stopped completing
// anything. The input the server holds, by its own count, stays within the
// budget and its allowance; meanwhile Rex streams eight blocks of 100 KiB to
// Ivy, from networks of their own, every byte in order: at the cap, once
// the parts of the addresses holding four times their fair part have stood
// 5 s of the server's clock (which moves 100 ms every 50 cycles here).
TEST_F(RelayInput, PartsOfBlocksFromManyHoldersStayWithinTheBudgetAndAnHonestStreamMoves) {
  constexpr std::size_t kBudget = std::size_t{1} << 20;
  impl.relay_input_budget = kBudget;
  // No relay connection gets bigger kernel buffers: what the ends send waits
  // in the kernel as the server reads it.
  impl.relay_kernel_own_budget = 0;
  // The allowance: an eighth of the budget (128 KiB), but at least what one
  // read below the budget may take, two cycles' receives and one more
  // (8 x 16 KiB x 2 + 16 KiB = 272 KiB).
  constexpr std::size_t kAllowance = 2 * 8 * 16384 + 16384;
  constexpr std::size_t kCap = kBudget + kAllowance;

  constexpr std::uint32_t kLargest = 102400;
  const std::string part = part_of(kLargest - 1, 7);
  for (int h = 0; h < kPartialHolders; ++h) {
    ASSERT_NO_FATAL_FAILURE(
        self_stream_parts(h, "Part" + std::to_string(h), "127.0." + std::to_string(130 + h) + ".1", part));
  }
  ASSERT_TRUE(cycle_until([&] {
    push_parts();
    return parts_settled(part.size());
  })) << "the parts of blocks neither arrived nor waited; the server holds "
      << impl.relay_input << " bytes of input";

  // Rex streams to Ivy beside them.
  const Mac ivy = steady_mac(1);
  const Mac rex = steady_mac(2);
  ASSERT_GE(log_in_driven(ivy, "Ivy", "127.0.60.1"), 0);
  ASSERT_GE(log_in_driven(rex, "Rex", "127.0.61.1"), 0);
  ASSERT_EQ(open_driven({RelayInit{kRelayListen, ivy, 20, Mac{}, 0}}, "127.0.60.1").size(), 1u);
  const std::vector<int> rex_connect = open_driven({RelayInit{kRelayConnect, rex, 10, ivy, 20}}, "127.0.61.1");
  ASSERT_EQ(rex_connect.size(), 1u);
  const std::vector<int> ivy_accept = open_driven({RelayInit{kRelayAccept, ivy, 20, rex, 10}}, "127.0.60.1");
  ASSERT_EQ(ivy_accept.size(), 1u);
  std::string ivy_got;
  std::string rex_got;
  ASSERT_TRUE(cycle_until([&] {
    push_parts();
    budget_take(ivy_accept[0], ivy_got);
    budget_take(rex_connect[0], rex_got);
    return ivy_got.size() == kPeerRecordLength && rex_got.size() == kPeerRecordLength;
  }));
  ivy_got.clear();
  std::string blocks;
  for (int b = 0; b < 8; ++b) {
    const std::string data = budget_payload(kLargest, 100 + b);
    put_u32(blocks, kLargest);
    blocks += data;
  }
  std::string rex_pending = blocks;
  // (Each wait is capped in cycles and by the fixture's wall-clock cap; the
  // server's clock moves 10 s at most, well before the logins' 30 s.)
  int looks = 0;
  const bool arrived = cycle_until(
      [&] {
        if (++looks % 50 == 0 && looks <= 5000) advance_ms(100);
        push_parts();
        budget_push(rex_connect[0], rex_pending);
        budget_take(ivy_accept[0], ivy_got);
        return ivy_got.size() >= blocks.size();
      },
      kLongWait);
  most_held = std::max(most_held, impl.relay_input);
  const AdhocServerStatus status = impl.build_status(impl.cycle_ns);
  std::printf("[relay input] %zu parts of blocks: %zu bytes of input held at most (%llu by the status)\n",
              part_ends.size(), most_held, static_cast<unsigned long long>(status.relay_input_peak));
  ASSERT_TRUE(arrived) << ivy_got.size() << " of " << blocks.size() << " stream bytes came to Ivy";
  EXPECT_TRUE(ivy_got == blocks);
  EXPECT_LE(most_held, kCap) << "bytes of relay input held at once";
  EXPECT_LE(status.relay_input_peak, kCap) << "bytes of relay input held at once, by the status";
  // The parts filled the budget (they are not simply unread).
  EXPECT_GE(status.relay_input_peak, kBudget);
}

// Five addresses of one /24 (127.0.70.10 to .14), each in a stream to
// itself, send both ends' parts of blocks (102,399 of 102,404 bytes): 200 KiB
// an address, under its share (a quarter of the 1 MiB budget), 1000 KiB in
// all, past the network's share (half the budget) and half as much again
// (768 KiB). Hal, of the same /24 (127.0.70.1) but holding nothing, then
// opens a stream to Ivy (127.0.71.1): its init is read and its eight blocks
// of 100 KiB arrive whole, while the input stays within the budget and its
// allowance. (Past half its share more the network's every connection read
// nothing, so Hal's init was never read.)
TEST_F(RelayInput, AnAddressHoldingNothingIsReadBesideStrangersOfItsNetworkPastTheirShare) {
  constexpr std::size_t kBudget = std::size_t{1} << 20;
  impl.relay_input_budget = kBudget;
  impl.relay_kernel_own_budget = 0;
  constexpr std::size_t kCap = kBudget + 2 * 8 * 16384 + 16384;
  constexpr std::uint32_t kLargest = 102400;
  const std::string part = part_of(kLargest - 1, 9);
  for (int h = 0; h < 5; ++h) {
    ASSERT_NO_FATAL_FAILURE(
        self_stream_parts(h, "Near" + std::to_string(h), "127.0.70." + std::to_string(10 + h), part));
  }
  const RelayConnection* near = driven_relay(kRelayListen + 1, partial_mac(0), 1);
  ASSERT_NE(near, nullptr);
  const std::string network = near->link.network_text;
  const auto network_held = [&] {
    const auto found = impl.input_by_network.find(network);
    return found == impl.input_by_network.end() ? std::size_t{0} : found->second;
  };
  ASSERT_TRUE(cycle_until([&] {
    push_parts();
    return network_held() >= kBudget / 2 + kBudget / 4;
  })) << "the parts of the /24 held " << network_held() << " bytes";
  // Every end holds its whole part, or waits, unwatched, for input.
  ASSERT_TRUE(cycle_until([&] {
    push_parts();
    return parts_settled(part.size());
  })) << "the parts of the /24 neither arrived nor waited";

  const Mac ivy = steady_mac(3);
  const Mac hal = steady_mac(4);
  ASSERT_GE(log_in_driven(ivy, "Ivy", "127.0.71.1"), 0);
  ASSERT_GE(log_in_driven(hal, "Hal", "127.0.70.1"), 0);
  ASSERT_EQ(open_driven({RelayInit{kRelayListen, ivy, 20, Mac{}, 0}}, "127.0.71.1").size(), 1u);
  // Hal's connect, its init counted by hand.
  const int hal_connect = connect_driven(relay_port_for(port), "127.0.70.1");
  ASSERT_GE(hal_connect, 0);
  std::string hal_init = build_relay_init(RelayInit{kRelayConnect, hal, 10, ivy, 20});
  const bool init_read = cycle_until([&] {
    push_parts();
    budget_push(hal_connect, hal_init);
    return driven_relay(kRelayConnect + 1, hal, 10) != nullptr;
  }, 20000);
  ASSERT_TRUE(init_read) << "Hal's init was never read; the /24 holds " << network_held() << " bytes of input";
  const std::vector<int> ivy_accept = open_driven({RelayInit{kRelayAccept, ivy, 20, hal, 10}}, "127.0.71.1");
  ASSERT_EQ(ivy_accept.size(), 1u);
  std::string ivy_got;
  std::string hal_got;
  ASSERT_TRUE(cycle_until([&] {
    push_parts();
    budget_take(ivy_accept[0], ivy_got);
    budget_take(hal_connect, hal_got);
    return ivy_got.size() == kPeerRecordLength && hal_got.size() == kPeerRecordLength;
  }));
  ivy_got.clear();
  std::string blocks;
  for (int b = 0; b < 8; ++b) {
    put_u32(blocks, kLargest);
    blocks += budget_payload(kLargest, 200 + b);
  }
  std::string hal_pending = blocks;
  cycle_until(
      [&] {
        push_parts();
        budget_push(hal_connect, hal_pending);
        budget_take(ivy_accept[0], ivy_got);
        return ivy_got.size() >= blocks.size();
      },
      kLongWait);
  most_held = std::max(most_held, impl.relay_input);
  std::printf("[relay input] a /24 holding %zu bytes of parts: %zu of %zu bytes of Hal's blocks arrived, "
              "%zu bytes of input held at most\n",
              network_held(), ivy_got.size(), blocks.size(), most_held);
  ASSERT_EQ(ivy_got.size(), blocks.size()) << "bytes of Hal's blocks that came to Ivy";
  EXPECT_TRUE(ivy_got == blocks);
  EXPECT_LE(most_held, kCap) << "bytes of relay input held at once";
}

// Liveness at the cap. Sid (127.0.74.1) listens, and 24 players, each
// from an address and network of its own (127.0.130.1 up), open a stream to
// it and send 100,004 bytes of a 102,404-byte block; the input fills to
// the budget and its allowance (1 MiB + 272 KiB). Hal (127.0.73.1) then
// sends Ivy (127.0.71.1) a whole block, which finds no memory, and Sol
// (127.0.72.1) sends Ivy two blocks of 100 KiB at 12,000 bytes a second;
// every second each of the 24 sends 10 bytes more. For 19 s of the
// server's clock nothing is closed and Hal's block waits. From 20 s after
// the parts began (a trickle does not make them younger), the stream end
// whose part began first is closed, one a cycle while others wait: by 29 s
// (before the logins' 30 s of silence) Hal's block has arrived whole, and
// Sol's two, and Sol, whose blocks each finish within 10 s, is never
// closed. Kai (127.0.75.1), whose stream to Sid holds 1,000 bytes of a
// 2,000-byte block from before the parts began to the end, holds less than
// its fair part (the budget among the networks holding input, about 38 KiB
// each) and is never closed either, though its part has stood longest. Nor
// is Rex (127.0.76.1), whose stream to Uma (127.0.77.1), who reads nothing
// all along, holds whole blocks in its input from before the parts began:
// more than its fair part, but a stream whose reader has paused keeps its
// input for a minute. (Before, nothing was closed and Hal's block waited for
// good.)
TEST_F(RelayInput, AtTheCapThePartThatBeganFirstIsClosedAfterTwentySecondsForOneWaiting) {
  constexpr std::size_t kBudget = std::size_t{1} << 20;
  impl.relay_input_budget = kBudget;
  impl.relay_kernel_own_budget = 0;
  constexpr std::size_t kCap = kBudget + 2 * 8 * 16384 + 16384;
  constexpr std::uint32_t kLargest = 102400;
  constexpr int kHolders = 24;
  const Mac sid = steady_mac(5);
  const Mac ivy = steady_mac(6);
  const Mac hal = steady_mac(7);
  const Mac sol = steady_mac(8);
  const Mac kai = steady_mac(9);
  const Mac rex = steady_mac(10);
  const Mac uma = steady_mac(11);
  ASSERT_GE(log_in_driven(sid, "Sid", "127.0.74.1"), 0);
  ASSERT_GE(log_in_driven(kai, "Kai", "127.0.75.1"), 0);
  ASSERT_GE(log_in_driven(rex, "Rex", "127.0.76.1"), 0);
  ASSERT_GE(log_in_driven(uma, "Uma", "127.0.77.1"), 0);
  ASSERT_GE(log_in_driven(ivy, "Ivy", "127.0.71.1"), 0);
  ASSERT_GE(log_in_driven(hal, "Hal", "127.0.73.1"), 0);
  ASSERT_GE(log_in_driven(sol, "Sol", "127.0.72.1"), 0);
  ASSERT_EQ(open_driven({RelayInit{kRelayListen, sid, 1, Mac{}, 0}}, "127.0.74.1").size(), 1u);
  ASSERT_EQ(open_driven({RelayInit{kRelayListen, ivy, 20, Mac{}, 0}}, "127.0.71.1").size(), 1u);
  const std::vector<int> hal_connect = open_driven({RelayInit{kRelayConnect, hal, 10, ivy, 20}}, "127.0.73.1");
  const std::vector<int> sol_connect = open_driven({RelayInit{kRelayConnect, sol, 11, ivy, 20}}, "127.0.72.1");
  const std::vector<int> ivy_accepts = open_driven(
      {RelayInit{kRelayAccept, ivy, 20, hal, 10}, RelayInit{kRelayAccept, ivy, 20, sol, 11}}, "127.0.71.1");
  ASSERT_EQ(hal_connect.size(), 1u);
  ASSERT_EQ(sol_connect.size(), 1u);
  ASSERT_EQ(ivy_accepts.size(), 2u);
  const std::vector<int> kai_connect = open_driven({RelayInit{kRelayConnect, kai, 12, sid, 1}}, "127.0.75.1");
  ASSERT_EQ(kai_connect.size(), 1u);
  ASSERT_EQ(open_driven({RelayInit{kRelayAccept, sid, 1, kai, 12}}, "127.0.74.1").size(), 1u);
  std::string kai_part;
  put_u32(kai_part, 2000);
  kai_part += budget_payload(1000, 60);
  ASSERT_TRUE(past_peer_records({kai_connect[0]})) << "Kai's stream end got no peer record";
  budget_push(kai_connect[0], kai_part);
  ASSERT_TRUE(kai_part.empty());
  ASSERT_TRUE(cycle_until([&] {
    const RelayConnection* end = driven_relay(kRelayConnect + 1, kai, 12);
    return end != nullptr && end->link.input.size() == kBlockHeaderLength + 1000;
  })) << "Kai's part was not read";
  // Rex's blocks, until his input holds a whole one Uma's output holds back
  // (and more memory than that).
  ASSERT_EQ(open_driven({RelayInit{kRelayListen, uma, 30, Mac{}, 0}}, "127.0.77.1").size(), 1u);
  const std::vector<int> rex_connect = open_driven({RelayInit{kRelayConnect, rex, 13, uma, 30}}, "127.0.76.1");
  ASSERT_EQ(rex_connect.size(), 1u);
  ASSERT_EQ(open_driven({RelayInit{kRelayAccept, uma, 30, rex, 13}}, "127.0.77.1").size(), 1u);
  ASSERT_TRUE(past_peer_records({rex_connect[0]})) << "Rex's stream end got no peer record";
  std::string rex_pending;
  for (int b = 0; b < 12; ++b) {
    put_u32(rex_pending, kLargest);
    rex_pending += budget_payload(kLargest, 70 + b);
  }
  const auto rex_holds_whole = [&] {
    const RelayConnection* end = driven_relay(kRelayConnect + 1, rex, 13);
    return end != nullptr && end->item_at > end->read_total - unhandled(*end) &&
           end->input_counted > kLargest;
  };
  ASSERT_TRUE(cycle_until([&] {
    budget_push(rex_connect[0], rex_pending);
    return rex_holds_whole();
  })) << "Rex's input never held whole blocks";
  advance_ms(1000);

  const std::string part = part_of(100000, 11);
  for (int h = 0; h < kHolders; ++h) {
    const std::string from = "127.0." + std::to_string(130 + h) + ".1";
    const Mac mac = partial_mac(h);
    ASSERT_GE(log_in_driven(mac, "Part" + std::to_string(h), from.c_str()), 0);
    const std::vector<int> connecting = open_driven({RelayInit{kRelayConnect, mac, 100, sid, 1}}, from.c_str());
    ASSERT_EQ(connecting.size(), 1u);
    ASSERT_EQ(open_driven({RelayInit{kRelayAccept, sid, 1, mac, 100}}, "127.0.74.1").size(), 1u);
    part_ends.push_back(PartEnd{connecting[0], part});
  }
  // Every stream end has its peer record before anything else.
  std::vector<int> ends = {hal_connect[0], sol_connect[0], ivy_accepts[0], ivy_accepts[1]};
  for (const PartEnd& end : part_ends) ends.push_back(end.socket);
  ASSERT_TRUE(past_peer_records(ends)) << "a stream end got no peer record";
  const auto parts_alive = [&] {
    int alive = 0;
    for (const auto& [id, connection] : impl.relay) {
      if (connection.kind == kRelayConnect + 1 && connection.own_mac[1] == 0x61 && !connection.link.closing) ++alive;
    }
    return alive;
  };
  ASSERT_TRUE(cycle_until([&] {
    push_parts();
    return parts_settled(part.size());
  })) << "the parts neither arrived nor waited; the server holds " << impl.relay_input << " bytes of input";
  ASSERT_GT(impl.relay_input + kBlockHeaderLength + kLargest, kCap) << "the parts left room for a largest block";

  std::string hal_pending;
  put_u32(hal_pending, kLargest);
  hal_pending += budget_payload(kLargest, 40);
  const std::string hal_block = hal_pending;
  std::string sol_blocks;
  for (int b = 0; b < 2; ++b) {
    put_u32(sol_blocks, kLargest);
    sol_blocks += budget_payload(kLargest, 50 + b);
  }
  std::size_t sol_offered = 0;
  std::string sol_pending;
  std::string hal_got;
  std::string sol_got;
  bool sol_closed = false;
  // A second of the server's clock: the 24 send 10 bytes each and Sol
  // 12,000, then cycles run.
  const auto second = [&] {
    advance_ms(1000);
    for (PartEnd& end : part_ends) end.pending.append(10, 't');
    const std::size_t more = std::min<std::size_t>(12000, sol_blocks.size() - sol_offered);
    sol_pending.append(sol_blocks, sol_offered, more);
    sol_offered += more;
    for (int i = 0; i < 40; ++i) {
      push_parts();
      budget_push(hal_connect[0], hal_pending);
      budget_push(sol_connect[0], sol_pending);
      budget_take(ivy_accepts[0], hal_got);
      budget_take(ivy_accepts[1], sol_got);
      impl.cycle(0);
      if (driven_relay(kRelayConnect + 1, sol, 11) == nullptr) sol_closed = true;
    }
  };
  for (int t = 1; t <= 19; ++t) second();
  EXPECT_EQ(parts_alive(), kHolders) << "parts closed within 19 s of the server's clock";
  EXPECT_EQ(hal_got.size(), 0u) << "bytes of Hal's block that came to Ivy while the input was at its cap";
  for (int t = 20; t <= 29 && (hal_got.size() < hal_block.size() || sol_got.size() < sol_blocks.size()); ++t) {
    second();
  }
  most_held = std::max(most_held, impl.relay_input);
  std::printf("[relay input] at the cap: %d of %d parts left, %zu of %zu bytes of Hal's block and %zu of %zu of "
              "Sol's came to Ivy, %zu bytes of input held at most\n",
              parts_alive(), kHolders, hal_got.size(), hal_block.size(), sol_got.size(), sol_blocks.size(), most_held);
  EXPECT_TRUE(hal_got == hal_block) << hal_got.size() << " of " << hal_block.size() << " bytes of Hal's block came";
  EXPECT_TRUE(sol_got == sol_blocks) << sol_got.size() << " of " << sol_blocks.size() << " bytes of Sol's came";
  EXPECT_FALSE(sol_closed) << "Sol, who finished each block, was closed";
  EXPECT_NE(driven_relay(kRelayConnect + 1, kai, 12), nullptr) << "Kai, within its fair part, was closed";
  EXPECT_NE(driven_relay(kRelayConnect + 1, rex, 13), nullptr) << "Rex, whose reader paused, was closed";
  EXPECT_LT(parts_alive(), kHolders);
  EXPECT_TRUE(log_contains("closed: its input stood unmoved while others waited for its memory"));
  EXPECT_LE(most_held, kCap) << "bytes of relay input held at once";
}

// Six players, each from an address and network of its own (127.0.140.1
// up), open three streams each to Sid (127.0.74.1) and send on each 100,004
// bytes of a 102,404-byte block: two of each player's are given memory
// below its share (a quarter of the 1 MiB budget), 1,228,848 bytes in all,
// the third waits (at most 1 MiB of those below the budget). Sixteen more
// (127.0.160.1 up) each send the header of a 20,000-byte block and 10 bytes
// of it, and stop: past the budget, each holding nothing else, they are
// given memory up to the budget's allowance (272 KiB), and the rest wait.
// Hal (127.0.73.1) then sends Ivy a whole block, which waits too. Each of
// the six holds 204,808 bytes (or 102,404), more than four times its fair
// part (the budget among the 23 networks holding input, 45,590 bytes): from
// 5 s after their parts began, one of theirs is closed a cycle while others
// wait, and Hal's block arrives by 8 s; none of the sixteen, within their
// parts, is closed. Nor is Ned (127.0.78.1), whose stream to Uma, who reads
// nothing, holds whole blocks past his fair part, and whose other stream
// sends a block on a slow link (15,000 bytes a second, 7 s for the block),
// then another whole: what counts for the 5 s is what an address's
// unfinished items hold, one block of his, and his second block, the only
// item of his address begun, is given memory though the blocks waiting for
// Uma put his address past its fair part; both arrive by 10 s. (Before,
// nothing was closed for 20 s.)
TEST_F(RelayInput, PartsOfAnAddressFarPastItsFairPartAreClosedAfterFiveSecondsForOneWaiting) {
  constexpr std::size_t kBudget = std::size_t{1} << 20;
  impl.relay_input_budget = kBudget;
  impl.relay_kernel_own_budget = 0;
  constexpr std::size_t kCap = kBudget + 2 * 8 * 16384 + 16384;
  constexpr std::uint32_t kLargest = 102400;
  constexpr int kFillers = 6;
  constexpr int kSmall = 16;
  const Mac sid = steady_mac(5);
  const Mac ivy = steady_mac(6);
  const Mac hal = steady_mac(7);
  ASSERT_GE(log_in_driven(sid, "Sid", "127.0.74.1"), 0);
  ASSERT_GE(log_in_driven(ivy, "Ivy", "127.0.71.1"), 0);
  ASSERT_GE(log_in_driven(hal, "Hal", "127.0.73.1"), 0);
  ASSERT_EQ(open_driven({RelayInit{kRelayListen, sid, 1, Mac{}, 0}}, "127.0.74.1").size(), 1u);
  ASSERT_EQ(open_driven({RelayInit{kRelayListen, ivy, 20, Mac{}, 0}}, "127.0.71.1").size(), 1u);
  const std::vector<int> hal_connect = open_driven({RelayInit{kRelayConnect, hal, 10, ivy, 20}}, "127.0.73.1");
  const std::vector<int> ivy_accept = open_driven({RelayInit{kRelayAccept, ivy, 20, hal, 10}}, "127.0.71.1");
  ASSERT_EQ(hal_connect.size(), 1u);
  ASSERT_EQ(ivy_accept.size(), 1u);
  ASSERT_TRUE(past_peer_records({hal_connect[0], ivy_accept[0]})) << "a stream end of Hal's got no peer record";
  // A stream from `mac` at `from` to Sid, its connecting end past its peer
  // record.
  const auto stream_to_sid = [&](const Mac& mac, const std::string& from, std::uint16_t port) {
    const std::vector<int> connecting = open_driven({RelayInit{kRelayConnect, mac, port, sid, 1}}, from.c_str());
    const std::vector<int> accepting = open_driven({RelayInit{kRelayAccept, sid, 1, mac, port}}, "127.0.74.1");
    if (connecting.size() != 1 || accepting.size() != 1) return -1;
    return past_peer_records({connecting[0]}) ? connecting[0] : -1;
  };
  // Ned (127.0.78.1): a stream to Uma (127.0.77.1), who reads nothing, until
  // his input holds a whole block Uma's output holds back; and a stream to
  // Ivy on a slow link, whose block has begun (15,000 bytes a second).
  const Mac ned = steady_mac(12);
  const Mac uma = steady_mac(11);
  ASSERT_GE(log_in_driven(ned, "Ned", "127.0.78.1"), 0);
  ASSERT_GE(log_in_driven(uma, "Uma", "127.0.77.1"), 0);
  ASSERT_EQ(open_driven({RelayInit{kRelayListen, uma, 30, Mac{}, 0}}, "127.0.77.1").size(), 1u);
  const std::vector<int> ned_lagging = open_driven({RelayInit{kRelayConnect, ned, 13, uma, 30}}, "127.0.78.1");
  ASSERT_EQ(ned_lagging.size(), 1u);
  ASSERT_EQ(open_driven({RelayInit{kRelayAccept, uma, 30, ned, 13}}, "127.0.77.1").size(), 1u);
  const std::vector<int> ned_slow = open_driven({RelayInit{kRelayConnect, ned, 14, ivy, 20}}, "127.0.78.1");
  const std::vector<int> ivy_from_ned = open_driven({RelayInit{kRelayAccept, ivy, 20, ned, 14}}, "127.0.71.1");
  ASSERT_EQ(ned_slow.size(), 1u);
  ASSERT_EQ(ivy_from_ned.size(), 1u);
  ASSERT_TRUE(past_peer_records({ned_lagging[0], ned_slow[0], ivy_from_ned[0]})) << "a stream end of Ned's got no peer record";
  std::string ned_pending;
  for (int b = 0; b < 12; ++b) {
    put_u32(ned_pending, kLargest);
    ned_pending += budget_payload(kLargest, 80 + b);
  }
  ASSERT_TRUE(cycle_until([&] {
    budget_push(ned_lagging[0], ned_pending);
    const RelayConnection* end = driven_relay(kRelayConnect + 1, ned, 13);
    return end != nullptr && end->item_at > end->read_total - unhandled(*end) && end->input_counted > kLargest;
  })) << "Ned's input never held a whole block";
  // His first block at 15,000 bytes a second, then a second one whole.
  std::string ned_block;
  for (int b = 0; b < 2; ++b) {
    put_u32(ned_block, kLargest);
    ned_block += budget_payload(kLargest, 90 + b);
  }
  std::size_t ned_offered = 15000;
  std::string ned_slow_pending = ned_block.substr(0, ned_offered);
  std::string ned_got;
  ASSERT_TRUE(cycle_until([&] {
    budget_push(ned_slow[0], ned_slow_pending);
    const RelayConnection* end = driven_relay(kRelayConnect + 1, ned, 14);
    return end != nullptr && end->read_total == kRelayInitLength + ned_offered;
  })) << "Ned's slow block did not begin";

  const std::string part = part_of(100000, 21);
  for (int f = 0; f < kFillers; ++f) {
    const std::string from = "127.0." + std::to_string(140 + f) + ".1";
    ASSERT_GE(log_in_driven(partial_mac(f), "Fill" + std::to_string(f), from.c_str()), 0);
    for (int k = 0; k < 3; ++k) {
      const int end = stream_to_sid(partial_mac(f), from, static_cast<std::uint16_t>(100 + k));
      ASSERT_GE(end, 0) << from;
      part_ends.push_back(PartEnd{end, part});
    }
  }
  std::string small;
  put_u32(small, 20000);
  small += budget_payload(10, 22);
  std::vector<int> small_ends;
  for (int k = 0; k < kSmall; ++k) {
    const std::string from = "127.0." + std::to_string(160 + k) + ".1";
    const Mac mac = steady_mac(40 + k);
    ASSERT_GE(log_in_driven(mac, "Small" + std::to_string(k), from.c_str()), 0);
    const int end = stream_to_sid(mac, from, 200);
    ASSERT_GE(end, 0) << from;
    small_ends.push_back(end);
  }
  const auto smalls_alive = [&] {
    int alive = 0;
    for (int k = 0; k < kSmall; ++k) alive += driven_relay(kRelayConnect + 1, steady_mac(40 + k), 200) != nullptr;
    return alive;
  };
  const auto fills_alive = [&] {
    int alive = 0;
    for (const auto& [id, connection] : impl.relay) {
      if (connection.kind == kRelayConnect + 1 && connection.own_mac[1] == 0x61 && !connection.link.closing) ++alive;
    }
    return alive;
  };
  const auto smalls_settled = [&] {
    int settled = 0;
    for (int k = 0; k < kSmall; ++k) {
      const RelayConnection* end = driven_relay(kRelayConnect + 1, steady_mac(40 + k), 200);
      settled += end != nullptr && (end->starved || end->link.input.size() == small.size());
    }
    return settled == kSmall;
  };
  ASSERT_TRUE(cycle_until([&] {
    push_parts();
    return parts_settled(part.size());
  })) << "the parts neither arrived nor waited; the server holds " << impl.relay_input << " bytes of input";
  for (const int end : small_ends) {
    std::string pending = small;
    budget_push(end, pending);
    ASSERT_TRUE(pending.empty());
  }
  ASSERT_TRUE(cycle_until(smalls_settled)) << "the small parts neither arrived nor waited";
  ASSERT_GT(impl.relay_input + kBlockHeaderLength + kLargest, kCap) << "the parts left room for a largest block";

  std::string hal_pending;
  put_u32(hal_pending, kLargest);
  hal_pending += budget_payload(kLargest, 23);
  const std::string hal_block = hal_pending;
  std::string hal_got;
  int second_arrived = 0;
  for (int t = 1; t <= 10 && (hal_got.size() < hal_block.size() || ned_got.size() < ned_block.size()); ++t) {
    const std::size_t first = kBlockHeaderLength + kLargest;
    const std::size_t more =
        ned_offered < first ? std::min<std::size_t>(15000, first - ned_offered) : ned_block.size() - ned_offered;
    ned_slow_pending.append(ned_block, ned_offered, more);
    ned_offered += more;
    advance_ms(1000);
    for (int i = 0; i < 40; ++i) {
      push_parts();
      budget_push(hal_connect[0], hal_pending);
      budget_push(ned_slow[0], ned_slow_pending);
      budget_take(ivy_from_ned[0], ned_got);
      budget_take(ivy_accept[0], hal_got);
      impl.cycle(0);
    }
    most_held = std::max(most_held, impl.relay_input);
    if (t == 4) {
      EXPECT_EQ(fills_alive(), 3 * kFillers) << "parts closed within 4 s of the server's clock";
      EXPECT_EQ(hal_got.size(), 0u) << "bytes of Hal's block that came while the input was at its cap";
    }
    if (hal_got.size() >= hal_block.size() && second_arrived == 0) second_arrived = t;
  }
  std::printf("[relay input] far past their fair parts: %d of %d parts left, %zu of %zu bytes of Hal's block came "
              "(by %d s), %d of %d small ones left, %zu bytes of input held at most\n",
              fills_alive(), 3 * kFillers, hal_got.size(), hal_block.size(), second_arrived, smalls_alive(), kSmall,
              most_held);
  EXPECT_TRUE(hal_got == hal_block) << hal_got.size() << " of " << hal_block.size() << " bytes of Hal's block came";
  EXPECT_EQ(smalls_alive(), kSmall) << "players within their fair parts were closed";
  EXPECT_NE(driven_relay(kRelayConnect + 1, ned, 14), nullptr) << "Ned's slow stream was closed";
  EXPECT_TRUE(ned_got == ned_block) << ned_got.size() << " of " << ned_block.size() << " bytes of Ned's slow block came";
  EXPECT_LT(fills_alive(), 3 * kFillers);
  EXPECT_LE(most_held, kCap) << "bytes of relay input held at once";
}

// Wes (127.0.150.1) opens twelve streams to himself whose accepting ends
// read nothing, with the relay's output budget and the input's lowered to
// 1 MiB (his address's share of the output, 256 KiB, is soon spent).
// One after another, each of his connecting ends sends four blocks of 100
// KiB, which wait in the input for output room. Each end began its first
// with nothing of its own waiting and his address nothing unfinished, but
// whole blocks held back take no more than twice the address's share of
// the input (512 KiB):
// his input stops there, and Hal (127.0.73.1), holding nothing, streams four
// blocks to Ivy at once, without the server's clock moving. (Without the
// bound, Wes's blocks took the budget and its allowance, 1,298,842 bytes,
// and newcomers waited until they had stood 60 s.)
TEST_F(RelayInput, WholeBlocksOfOneAddressHeldForItsReadersTakeNoMoreThanTwiceItsShare) {
  constexpr std::size_t kBudget = std::size_t{1} << 20;
  impl.relay_input_budget = kBudget;
  impl.relay_budget = std::size_t{1} << 20;
  impl.relay_kernel_own_budget = 0;
  constexpr std::size_t kHeldBackMost = 2 * (kBudget / 4);
  constexpr std::uint32_t kLargest = 102400;
  const Mac wes = steady_mac(13);
  const Mac ivy = steady_mac(6);
  const Mac hal = steady_mac(7);
  const std::vector<SelfStream> streams = self_streams(wes, "Wes", "127.0.150.1", 12);
  ASSERT_EQ(streams.size(), 12u);
  for (std::size_t k = 0; k < streams.size(); ++k) {
    std::string block;
    for (int b = 0; b < 4; ++b) {
      put_u32(block, kLargest);
      block += budget_payload(kLargest, 30 + static_cast<int>(k) + b);
    }
    for (int i = 0; i < 200 && !block.empty(); ++i) {
      budget_push(streams[k].connecting, block);
      impl.cycle(0);
    }
    for (int i = 0; i < 20; ++i) impl.cycle(0);
    most_held = std::max(most_held, impl.relay_input);
  }
  const auto wes_held = [&] {
    const auto found = impl.input_by_address.find("127.0.150.1");
    return found == impl.input_by_address.end() ? std::size_t{0} : found->second;
  };
  std::printf("[relay input] twelve whole blocks held back: %zu bytes of Wes's input, %zu in all\n", wes_held(),
              impl.relay_input);
  EXPECT_LE(wes_held(), kHeldBackMost) << "Wes's input past twice his share";

  ASSERT_GE(log_in_driven(ivy, "Ivy", "127.0.71.1"), 0);
  ASSERT_GE(log_in_driven(hal, "Hal", "127.0.73.1"), 0);
  ASSERT_EQ(open_driven({RelayInit{kRelayListen, ivy, 20, Mac{}, 0}}, "127.0.71.1").size(), 1u);
  const std::vector<int> hal_connect = open_driven({RelayInit{kRelayConnect, hal, 10, ivy, 20}}, "127.0.73.1");
  const std::vector<int> ivy_accept = open_driven({RelayInit{kRelayAccept, ivy, 20, hal, 10}}, "127.0.71.1");
  ASSERT_EQ(hal_connect.size(), 1u);
  ASSERT_EQ(ivy_accept.size(), 1u);
  std::string hal_got;
  std::string record;
  ASSERT_TRUE(cycle_until([&] {
    budget_take(ivy_accept[0], hal_got);
    budget_take(hal_connect[0], record);
    return hal_got.size() >= kPeerRecordLength && record.size() >= kPeerRecordLength;
  }));
  hal_got.clear();
  std::string blocks;
  for (int b = 0; b < 4; ++b) {
    put_u32(blocks, kLargest);
    blocks += budget_payload(kLargest, 60 + b);
  }
  std::string pending = blocks;
  const bool arrived = cycle_until([&] {
    budget_push(hal_connect[0], pending);
    budget_take(ivy_accept[0], hal_got);
    most_held = std::max(most_held, impl.relay_input);
    return hal_got.size() >= blocks.size();
  }, kLongWait);
  EXPECT_TRUE(arrived) << hal_got.size() << " of " << blocks.size() << " bytes of Hal's blocks came";
  EXPECT_TRUE(hal_got == blocks);
}

}  // namespace
}  // namespace velmora::adhoc::testing
