// Matchmaking connections that never read: the server sends to one only
// when its output is new or its socket said it is writable, holds one
// answer to its own requests at a time for it, and keeps what all of them
// hold queued within the matchmaking budget, while a player that reads has
// every request answered and is never disconnected. The server's cycles
// run on the test's thread with its clock standing still (moved by hand);
// every verdict is a count or a byte total the server keeps, and every loop
// is bounded in cycles.

#include <sys/socket.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "server_fixture.h"

namespace velmora::adhoc::testing {
namespace {

constexpr const char* kBudgetProduct = "TQWZ73461";

Mac budget_mac(int n) { return Mac{0x02, 0x73, 0, 0, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)}; }

class MatchmakingBudget : public DrivenServerTest {
 protected:
  struct Player {
    int socket = -1;
    Mac mac{};
    std::string group;
  };

  // A player from `from` logged in and in group, with a receive buffer of
  // receive_buffer bytes (0: the host's), once the server has it there.
  Player player(int n, const char* from, const std::string& group, int receive_buffer) {
    Player p;
    p.mac = budget_mac(n);
    p.group = group;
    p.socket = connect_driven(port, from, receive_buffer);
    EXPECT_GE(p.socket, 0) << from;
    if (p.socket < 0) return p;
    send_all(p.socket, build_login(p.mac, "P" + std::to_string(n), kBudgetProduct) + build_connect(group));
    const bool joined = cycle_until([&] {
      const MatchmakingConnection* connection = find(p.mac);
      return connection != nullptr && connection->group == group;
    });
    EXPECT_TRUE(joined) << "player " << n << " did not join " << group;
    return p;
  }

  // Players n0 + i (i below count) from from(i), each in a group of its
  // own named prefix + i, that read nothing (4 KiB receive buffers); their
  // groups with their hosts are added to groups.
  std::vector<Player> own_groups(int count, int n0, const std::function<std::string(int)>& from,
                                 const std::string& prefix, std::vector<std::pair<std::string, Mac>>& groups) {
    std::vector<Player> players;
    for (int i = 0; i < count; ++i) {
      players.push_back(player(n0 + i, from(i).c_str(), prefix + std::to_string(i), 4096));
      if (players.back().socket < 0) return {};
      groups.emplace_back(players.back().group, players.back().mac);
    }
    return players;
  }

  // Has players who read nothing scan until output waits for every one of
  // them after a cycle's sends (their sockets refused it); beside runs
  // before each cycle. False when that never came.
  bool scan_until_refused(const std::vector<Player>& players, std::size_t scans,
                          const std::function<void()>& beside) {
    const std::string bytes(scans, static_cast<char>(kOpScan));
    for (const Player& p : players) send_all(p.socket, bytes);
    return cycle_until(
        [&] {
          beside();
          for (const Player& p : players) {
            const MatchmakingConnection* connection = find(p.mac);
            if (connection == nullptr || connection->link.output.empty()) return false;
          }
          return true;
        },
        20000);
  }

  // A player who reads, alone in group READER, with what he was sent on
  // joining read; his group is added to groups.
  Player reader_in(int n, const char* from, std::vector<std::pair<std::string, Mac>>& groups) {
    Player reader = player(n, from, "READER", 0);
    if (reader.socket < 0) return reader;
    groups.emplace_back(reader.group, reader.mac);
    drain(reader.socket);
    return reader;
  }

  MatchmakingConnection* find(const Mac& mac) {
    for (auto& [id, connection] : impl.matchmaking) {
      if (connection.logged_in && connection.mac == mac && !connection.link.closing) return &connection;
    }
    return nullptr;
  }

  static void send_all(int s, const std::string& bytes) {
    ASSERT_EQ(::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }

  // Everything queued to send on matchmaking connections, in bytes.
  std::size_t queued() const {
    std::size_t total = 0;
    for (const auto& [id, connection] : impl.matchmaking) total += connection.link.output.size();
    return total;
  }

  // Reads what came for a player that reads, without waiting; the bytes.
  static std::string drain(int s) {
    std::string got;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(s, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }

  // Scan answers in what a reader received: how many scan-complete
  // messages, each answer checked against expected (the results and the
  // end). Other messages are skipped by their length.
  static int count_answers(std::string& stream, const std::string& expected) {
    int answers = 0;
    while (!stream.empty()) {
      if (static_cast<std::uint8_t>(stream[0]) == kOpScanResult) {
        if (stream.size() < expected.size()) break;
        if (stream.compare(0, expected.size(), expected) != 0) {
          ADD_FAILURE() << "a scan's answer did not list the " << expected.size() / kScanResultLength
                        << " groups in order";
          stream.clear();
          break;
        }
        stream.erase(0, expected.size());
        ++answers;
        continue;
      }
      const std::size_t length = server_message_length(static_cast<std::uint8_t>(stream[0]));
      if (length == 0) {
        ADD_FAILURE() << "unknown message " << static_cast<int>(stream[0]);
        stream.clear();
        break;
      }
      if (stream.size() < length) break;
      stream.erase(0, length);
    }
    return answers;
  }
};

// The answer to a scan that lists groups (names, in the key order the
// server keeps: sorted), each hosted by the MAC of the player of the same
// index in hosts.
std::string budget_scan_answer(std::vector<std::pair<std::string, Mac>> groups) {
  std::sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string answer;
  for (const auto& [name, host] : groups) answer += build_scan_result(name, host);
  return answer + build_scan_complete();
}

// Twelve players ask for scans and read none of the answers, until the
// kernel holds what it will for each and the server has output waiting
// for all of them. Then, for 50 cycles, a player who reads scans once a
// cycle: every one of his scans is answered in full, and no send is tried
// on the sockets that refused their output (the refused-sends count stays
// where it was). (Old: every connection with output was sent to in every
// cycle, so each of the twelve cost a refused send each cycle: 600.)
TEST_F(MatchmakingBudget, StuckPlayersCostNoSendsWhileAReaderScans) {
  std::vector<std::pair<std::string, Mac>> groups;
  const std::vector<Player> stuck =
      own_groups(12, 1, [](int i) { return "127.0." + std::to_string(50 + i) + ".1"; }, "S", groups);
  ASSERT_EQ(stuck.size(), 12u);
  const Player reader = reader_in(100, "127.0.49.1", groups);
  ASSERT_GE(reader.socket, 0);
  // 13 groups: 13 results of 15 bytes and the end, 196 bytes an answer.
  const std::string answer = budget_scan_answer(groups);
  ASSERT_EQ(answer.size(), 13u * 15u + 1u);

  // The stuck players scan until their sockets refuse their output: 68 KiB
  // of kernel buffers take about 360 answers.
  ASSERT_TRUE(scan_until_refused(stuck, 1000, [] {})) << "the stuck players' sockets never refused their output";
  for (int i = 0; i < 4; ++i) impl.cycle(0);

  const std::uint64_t refused_before = impl.matchmaking_sends_refused;
  std::string received;
  int answered = 0;
  constexpr int kCycles = 50;
  for (int i = 0; i < kCycles; ++i) {
    send_all(reader.socket, build_scan());
    impl.cycle(0);
    received += drain(reader.socket);
    answered += count_answers(received, answer);
  }
  // The last scan's answer may still be on its way through loopback.
  ASSERT_TRUE(cycle_until([&] {
    received += drain(reader.socket);
    answered += count_answers(received, answer);
    return answered >= kCycles;
  }, 2000));
  const std::uint64_t refused = impl.matchmaking_sends_refused - refused_before;
  EXPECT_EQ(refused, 0u) << "sends were tried in " << kCycles << " cycles on sockets that had refused them";
  EXPECT_EQ(answered, kCycles) << "the reader's scans were not all answered";
  for (const Player& p : stuck) EXPECT_NE(find(p.mac), nullptr) << "a stuck player was disconnected";
  EXPECT_FALSE(log_contains("is not reading"));
}

// The matchmaking budget lowered to 256 KiB (128 KiB for output), 48
// players from six networks scan 2,000 times each and read nothing, while a
// player who reads scans now and then. What the server holds queued for
// all of them never passes the output's half: each non-reader holds one
// answer of 49 results (736 bytes) at most. None of them is disconnected
// (each holds less than its limit), the reader's scans are all answered.
// (Old: every scan was answered at once, and each non-reader held up to
// 512 KiB before it was disconnected: megabytes in all.)
TEST_F(MatchmakingBudget, NonReadingScannersStayWithinTheBudgetWhileAReaderIsAnswered) {
  impl.matchmaking_budget = std::size_t{256} << 10;
  std::vector<std::pair<std::string, Mac>> groups;
  const std::vector<Player> scanners = own_groups(
      48, 1, [](int i) { return "127.0." + std::to_string(70 + i / 8) + "." + std::to_string(1 + i % 8); }, "N",
      groups);
  ASSERT_EQ(scanners.size(), 48u);
  const Player reader = reader_in(200, "127.0.69.1", groups);
  ASSERT_GE(reader.socket, 0);
  const std::string answer = budget_scan_answer(groups);
  ASSERT_EQ(answer.size(), 49u * 15u + 1u);

  const std::string scans(2000, static_cast<char>(kOpScan));
  for (const Player& p : scanners) send_all(p.socket, scans);
  std::size_t most = 0;
  std::string received;
  int asked = 0;
  int answered = 0;
  for (int i = 0; i < 3000; ++i) {
    if (i % 10 == 0) {
      send_all(reader.socket, build_scan());
      ++asked;
    }
    impl.cycle(0);
    most = std::max(most, queued());
    received += drain(reader.socket);
    answered += count_answers(received, answer);
  }
  EXPECT_LE(most, impl.matchmaking_budget / 2) << "queued matchmaking output passed the output's half of the budget";
  EXPECT_LE(impl.matchmaking_peak, impl.matchmaking_budget) << "matchmaking memory passed the budget";
  ASSERT_TRUE(cycle_until([&] {
    received += drain(reader.socket);
    answered += count_answers(received, answer);
    return answered >= asked;
  }, 2000)) << "the reader's scans were not all answered";
  EXPECT_EQ(answered, asked) << "the reader's scans were not all answered";
  for (const Player& p : scanners) {
    const MatchmakingConnection* connection = find(p.mac);
    ASSERT_NE(connection, nullptr) << "a scanner was disconnected";
    EXPECT_LE(connection->link.output.size(), 49u * 15u + 1u) << "more than one answer queued for a scanner";
  }
}

// What others send a player cannot wait for it: six players who read
// nothing (their kernel buffers filled by their own scans' answers) share a
// group with two who read, and a third who reads leaves and joins it again,
// twice a second. Each round queues 144 bytes (his disconnect and connect
// peers) for every member. With the budget at 64 KiB (32 KiB for output),
// once the non-readers hold more than that, the one holding the most is
// disconnected as not reading, then the next, until the rest fit: queued
// output stays within 32 KiB after every cycle, while the readers are never
// disconnected and get every round. (Old: each non-reader was kept until
// it alone held 512 KiB.)
TEST_F(MatchmakingBudget, AtTheBudgetTheNonReaderHoldingTheMostIsDisconnected) {
  impl.matchmaking_budget = std::size_t{64} << 10;
  constexpr int kStuck = 6;
  std::vector<Player> stuck;
  for (int i = 0; i < kStuck; ++i) {
    const std::string from = "127.0." + std::to_string(80 + i) + ".1";
    stuck.push_back(player(i + 1, from.c_str(), "BIG", 4096));
    ASSERT_GE(stuck.back().socket, 0);
  }
  std::vector<Player> readers;
  for (int i = 0; i < 2; ++i) {
    const std::string from = "127.0." + std::to_string(90 + i) + ".1";
    readers.push_back(player(50 + i, from.c_str(), "BIG", 0));
    ASSERT_GE(readers.back().socket, 0);
  }
  Player joiner = player(60, "127.0.92.1", "BIG", 0);
  ASSERT_GE(joiner.socket, 0);
  for (const Player& p : readers) drain(p.socket);
  drain(joiner.socket);

  // The non-readers' kernel buffers fill with scan answers.
  ASSERT_TRUE(scan_until_refused(stuck, 20000, [&] {
    for (const Player& p : readers) drain(p.socket);
  })) << "the non-readers' sockets never refused their output";

  // Rounds of leave and join again, half a second apart on the server's
  // clock; everyone pings so that no one times out.
  std::size_t most = 0;
  std::vector<std::string> heard(readers.size());
  constexpr int kRounds = 120;
  for (int round = 0; round < kRounds; ++round) {
    advance_ms(500);
    send_all(joiner.socket, build_connect("BIG"));
    for (const Player& p : readers) send_all(p.socket, build_ping());
    // Those disconnected refuse it.
    for (const Player& p : stuck) ::send(p.socket, "\0", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    for (int c = 0; c < 3; ++c) {
      impl.cycle(0);
      most = std::max(most, queued());
      for (std::size_t r = 0; r < readers.size(); ++r) heard[r] += drain(readers[r].socket);
      drain(joiner.socket);
    }
  }
  for (int c = 0; c < 4; ++c) {
    impl.cycle(0);
    for (std::size_t r = 0; r < readers.size(); ++r) heard[r] += drain(readers[r].socket);
  }
  EXPECT_LE(most, impl.matchmaking_budget / 2) << "queued matchmaking output passed the output's half after a cycle";
  int gone = 0;
  for (const Player& p : stuck) gone += find(p.mac) == nullptr ? 1 : 0;
  EXPECT_GT(gone, 0) << "no non-reader was disconnected";
  for (const Player& p : readers) EXPECT_NE(find(p.mac), nullptr) << "a reader was disconnected";
  EXPECT_NE(find(joiner.mac), nullptr) << "the joiner was disconnected";
  // Each reader heard every round: the joiner's disconnect peer (5 bytes)
  // and connect peer (139 bytes), besides the non-readers' leaves.
  for (std::size_t r = 0; r < readers.size(); ++r) {
    int rejoins = 0;
    for (std::size_t at = 0; at < heard[r].size();) {
      const auto opcode = static_cast<std::uint8_t>(heard[r][at]);
      const std::size_t length = server_message_length(opcode);
      ASSERT_NE(length, 0u) << "reader " << r;
      if (opcode == kOpConnectPeer && parse_connect_peer(reinterpret_cast<const std::uint8_t*>(heard[r].data() + at)).mac == joiner.mac) {
        ++rejoins;
      }
      at += length;
    }
    EXPECT_EQ(rejoins, kRounds) << "reader " << r;
  }
}

}  // namespace
}  // namespace velmora::adhoc::testing
