// The relay's defences at their edges: windows earned by movement age on
// their own clock (a direction that keeps moving keeps its window; one gone
// quiet halves once per two seconds, no faster), "no limit" in either
// cgroup version is no limit, and a server started under a memory limit
// gives its queued output, its input and the kernel's relay memory their
// parts of that limit. The server's cycles run on the test's thread with
// its clock standing still unless a case moves it; every verdict is a
// window or budget the server keeps, a kernel reading or a count, and every
// loop is bounded in cycles.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "server_fixture.h"
#include "support/capped_wait.h"

namespace velmora::adhoc::testing {
namespace {

Mac defence_mac(int n) { return Mac{0x02, 0x73, 0, 0, 0, static_cast<std::uint8_t>(n)}; }

// The kernel's send or receive buffer of one of the server's sockets, as it
// keeps it (twice what was set).
std::size_t defence_buffer(int socket, int option) {
  int bytes = 0;
  socklen_t length = sizeof bytes;
  if (::getsockopt(socket, SOL_SOCKET, option, &bytes, &length) != 0) return 0;
  return static_cast<std::size_t>(bytes);
}

class RelayDefences : public DrivenServerTest {
 protected:
  void SetUp() override {
    DrivenServerTest::SetUp();
    // The fallback budget: 64 MiB, half of it for windows earned by
    // movement, room for both ends' full windows many times over.
    impl.relay_kernel_budget = std::size_t{64} << 20;
    impl.relay_kernel_own_budget = std::size_t{32} << 20;
  }

  // Ben (127.0.171.1) connects to Ann's (127.0.170.1) listening socket,
  // Ann accepts; both have their peer records.
  void open_stream() {
    ASSERT_GE(player_in_group(ann, "127.0.170.1", "D"), 0);
    ASSERT_GE(player_in_group(ben, "127.0.171.1", "D"), 0);
    ASSERT_EQ(open_driven({RelayInit{kRelayListen, ann, 20, Mac{}, 0}}, "127.0.170.1").size(), 1u);
    const std::vector<int> sender = open_driven({RelayInit{kRelayConnect, ben, 10, ann, 20}}, "127.0.171.1");
    ASSERT_EQ(sender.size(), 1u);
    const std::vector<int> reader = open_driven({RelayInit{kRelayAccept, ann, 20, ben, 10}}, "127.0.170.1");
    ASSERT_EQ(reader.size(), 1u);
    ben_socket = sender[0];
    ann_socket = reader[0];
    ASSERT_EQ(read_bounded(ben_socket, kPeerRecordLength).size(), kPeerRecordLength);
    ASSERT_EQ(read_bounded(ann_socket, kPeerRecordLength).size(), kPeerRecordLength);
  }

  // One cycle: Ben sends what the kernel takes of blocks of 64 KiB (when
  // sending), the server cycles, Ann reads all there is.
  void pump(bool sending) {
    if (sending && pending.size() < 65540) {
      put_u32(pending, 65536);
      pending.append(65536, 'd');
    }
    while (sending && !pending.empty()) {
      const ssize_t n = ::send(ben_socket, pending.data(), pending.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n <= 0) break;
      pending.erase(0, static_cast<std::size_t>(n));
    }
    impl.cycle(0);
    char buffer[65536];
    while (::recv(ann_socket, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
  }

  // The server's end Ben sends into (its receive window grows) and the one
  // that sends to Ann (its send window grows).
  RelayConnection* into() { return driven_relay(3, ben, 10); }
  RelayConnection* out_of() { return driven_relay(4, ann, 20); }

  bool full_windows() {
    const RelayConnection* in = into();
    const RelayConnection* out = out_of();
    return in != nullptr && out != nullptr && in->receive_window == std::size_t{kRelayFullReceiveBytes} &&
           out->send_window == std::size_t{kRelayFullSendBytes};
  }

  const Mac ann = defence_mac(1);
  const Mac ben = defence_mac(2);
  int ben_socket = -1;
  int ann_socket = -1;
  std::string pending;
};

// Ben streams to Ann until both ends have full windows (1 MiB), then goes
// on streaming while 3 s pass on the server's clock, 100 ms a cycle: every
// window comes due for its look at least once meanwhile. Each look finds
// the direction used within the last cycle, and no window shrinks: after
// every cycle both ends keep 1 MiB, and the kernel keeps full buffers
// (2 MiB as it counts them).
TEST_F(RelayDefences, AStreamThatKeepsMovingKeepsItsFullWindowsWhenTheyComeDue) {
  ASSERT_NO_FATAL_FAILURE(open_stream());
  for (int i = 0; i < 2000 && !full_windows(); ++i) pump(true);
  ASSERT_TRUE(full_windows()) << "the stream never earned full windows";
  for (int step = 1; step <= 30; ++step) {
    advance_ms(100);
    pump(true);
    const RelayConnection* in = into();
    const RelayConnection* out = out_of();
    ASSERT_NE(in, nullptr);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(in->receive_window, std::size_t{1} << 20) << "the receive window of Ben's end shrank after "
                                                        << step * 100 << " ms of streaming";
    ASSERT_EQ(out->send_window, std::size_t{1} << 20) << "the send window of the end to Ann shrank after "
                                                      << step * 100 << " ms of streaming";
    ASSERT_GE(defence_buffer(in->link.socket, SO_RCVBUF), std::size_t{2} << 20) << "at " << step * 100 << " ms";
    ASSERT_GE(defence_buffer(out->link.socket, SO_SNDBUF), std::size_t{2} << 20) << "at " << step * 100 << " ms";
  }
}

// Ben streams until both ends have full windows, stops, and Ann reads all.
// Each window is looked at once every 2 s, and halves once for each 2 s it
// has been unused:
//   2.1 s unused: 1 MiB -> 512 KiB (one halving);
//   2.2 s, 2.3 s, 2.4 s: no look is due: 512 KiB, and no kernel reading.
TEST_F(RelayDefences, AQuietStreamsWindowIsLookedAtOnceInTwoSeconds) {
  ASSERT_NO_FATAL_FAILURE(open_stream());
  for (int i = 0; i < 2000 && !full_windows(); ++i) pump(true);
  ASSERT_TRUE(full_windows()) << "the stream never earned full windows";
  for (int i = 0; i < 64; ++i) pump(false);
  ASSERT_TRUE(full_windows()) << "the windows shrank while the clock stood still";
  const RelayConnection* in = into();
  const RelayConnection* out = out_of();
  ASSERT_NE(in, nullptr);
  ASSERT_NE(out, nullptr);

  advance_ms(2100);
  pump(false);
  EXPECT_EQ(in->receive_window, std::size_t{512} << 10) << "after 2.1 s unused";
  EXPECT_EQ(out->send_window, std::size_t{512} << 10) << "after 2.1 s unused";

  const std::uint64_t readings = impl.relay_kernel_reads;
  for (int step = 0; step < 3; ++step) {
    advance_ms(100);
    for (int i = 0; i < 4; ++i) pump(false);
  }
  EXPECT_EQ(in->receive_window, std::size_t{512} << 10) << "after 2.4 s unused, before its next look";
  EXPECT_EQ(out->send_window, std::size_t{512} << 10) << "after 2.4 s unused, before its next look";
  EXPECT_EQ(impl.relay_kernel_reads, readings) << "the windows were looked at again before 2 s had passed";

}

// Ann sends Ben four datagrams of 1 KiB a cycle, 10 ms of the server's
// clock apart (about 410 KiB a second), and Ben reads them as they come, for
// 2 s. Each direction fills its small window (4 KiB) and earns more once
// twice what it moved over the last rate window reaches the least bigger
// window: 64 KiB, after 8 cycles. From then on a cycle moves about 4 KiB,
// far from half of 64 KiB: no more is earned. Both directions keep 64 KiB
// to the end.
TEST_F(RelayDefences, ASteadyTrickleKeepsTheLeastBiggerWindow) {
  ASSERT_GE(player_in_group(ann, "127.0.170.1", "D"), 0);
  ASSERT_GE(player_in_group(ben, "127.0.171.1", "D"), 0);
  const std::vector<int> sender = open_driven({RelayInit{kRelayDatagram, ann, 5, Mac{}, 0}}, "127.0.170.1");
  const std::vector<int> reader = open_driven({RelayInit{kRelayDatagram, ben, 5, Mac{}, 0}}, "127.0.171.1");
  ASSERT_EQ(sender.size(), 1u);
  ASSERT_EQ(reader.size(), 1u);
  const RelayConnection* from = driven_relay(1, ann, 5);
  const RelayConnection* to = driven_relay(1, ben, 5);
  ASSERT_NE(from, nullptr);
  ASSERT_NE(to, nullptr);
  std::string cycle_datagrams;
  for (int d = 0; d < 4; ++d) {
    append_datagram_header(cycle_datagrams, DatagramHeader{ben, 5, 1024});
    cycle_datagrams.append(1024, 't');
  }
  std::string unsent;
  std::size_t received = 0;
  std::size_t most_receive = 0;
  std::size_t most_send = 0;
  char buffer[65536];
  constexpr int kCycles = 200;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    // Only what went out: the trickle never piles up behind a small window.
    if (unsent.empty()) unsent = cycle_datagrams;
    const ssize_t n = ::send(sender[0], unsent.data(), unsent.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) unsent.erase(0, static_cast<std::size_t>(n));
    advance_ms(10);
    impl.cycle(0);
    for (;;) {
      const ssize_t got = ::recv(reader[0], buffer, sizeof buffer, MSG_DONTWAIT);
      if (got <= 0) break;
      received += static_cast<std::size_t>(got);
    }
    most_receive = std::max(most_receive, from->receive_window);
    most_send = std::max(most_send, to->send_window);
  }
  std::printf("[relay] a trickle of 4 KiB a cycle: %zu bytes arrived; windows at most %zu to receive, %zu to send\n",
              received, most_receive, most_send);
  EXPECT_GE(received, (kCycles - 8) * cycle_datagrams.size()) << "the trickle did not flow";
  EXPECT_EQ(most_receive, std::size_t{65536}) << "the window Ann sends into grew past what she fills";
  EXPECT_EQ(most_send, std::size_t{65536}) << "the window Ben is sent from grew past what it moves";
}

// The relay input's budget lowered to 1 MiB: an address's share is a
// quarter of it (256 KiB), a network's half (512 KiB). Eight players of one
// network (127.0.80.1 to .8), eight datagram sockets each, send on every
// socket a header for a datagram of 20,480 bytes and 20,000 bytes of it,
// and never the rest: 1.28 MB in all, 160 KB from each address (within its
// share). Past its share the network's connections read only what
// completes an item, and once it holds half its share more (768 KiB) none
// reads at all: what is counted for the network never passes 768 KiB by
// more than one connection's last receive and the room it took (32 KiB).
// Meanwhile Cal, of another network, sends Ben a datagram, and it arrives.
TEST_F(RelayDefences, ANetworkPastHalfItsInputShareMoreCompletesNothingMore) {
  constexpr std::size_t kBudget = std::size_t{1} << 20;
  constexpr std::size_t kFarOver = kBudget / 2 + kBudget / 4;
  impl.relay_input_budget = kBudget;
  constexpr int kPlayers = 8;
  constexpr int kSockets = 8;
  constexpr std::uint32_t kLength = 20480;
  constexpr std::size_t kSent = 20000;
  std::vector<int> holders;
  for (int p = 0; p < kPlayers; ++p) {
    const Mac mac = defence_mac(10 + p);
    const std::string from = "127.0.80." + std::to_string(1 + p);
    ASSERT_GE(player_in_group(mac, from.c_str(), "D"), 0) << from;
    std::vector<RelayInit> inits;
    for (int k = 0; k < kSockets; ++k) {
      inits.push_back(RelayInit{kRelayDatagram, mac, static_cast<std::uint16_t>(1 + k), Mac{}, 0});
    }
    const std::vector<int> opened = open_driven(inits, from.c_str());
    ASSERT_EQ(opened.size(), inits.size()) << from;
    holders.insert(holders.end(), opened.begin(), opened.end());
  }
  const RelayConnection* held = driven_relay(1, defence_mac(10), 1);
  ASSERT_NE(held, nullptr);
  const std::string network = held->link.network_text;
  const Mac cal = defence_mac(30);
  ASSERT_GE(player_in_group(cal, "127.0.90.1", "D"), 0);
  ASSERT_GE(player_in_group(ben, "127.0.91.1", "D"), 0);
  const std::vector<int> cal_socket = open_driven({RelayInit{kRelayDatagram, cal, 5, Mac{}, 0}}, "127.0.90.1");
  const std::vector<int> ben_socket = open_driven({RelayInit{kRelayDatagram, ben, 5, Mac{}, 0}}, "127.0.91.1");
  ASSERT_EQ(cal_socket.size(), 1u);
  ASSERT_EQ(ben_socket.size(), 1u);

  std::string part;
  append_datagram_header(part, DatagramHeader{ben, 5, kLength});
  part.append(kSent, 'p');
  std::vector<std::string> pending(holders.size(), part);
  std::size_t most = 0;
  const auto counted = [&] {
    const auto found = impl.input_by_network.find(network);
    return found == impl.input_by_network.end() ? std::size_t{0} : found->second;
  };
  for (int cycle = 0; cycle < 400; ++cycle) {
    for (std::size_t h = 0; h < holders.size(); ++h) {
      if (pending[h].empty()) continue;
      const ssize_t n = ::send(holders[h], pending[h].data(), pending[h].size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) pending[h].erase(0, static_cast<std::size_t>(n));
    }
    impl.cycle(0);
    most = std::max(most, counted());
  }
  std::printf("[relay] a network's partial datagrams: at most %zu bytes of input counted for it\n", most);
  EXPECT_GE(most, kFarOver) << "the network never reached half its share more";
  EXPECT_LE(most, kFarOver + 32768) << "the network's connections went on reading past half its share more";

  std::string datagram;
  append_datagram_header(datagram, DatagramHeader{ben, 5, 5});
  datagram.append("hello");
  ASSERT_EQ(::send(cal_socket[0], datagram.data(), datagram.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(datagram.size()));
  for (int i = 0; i < 4; ++i) impl.cycle(0);
  const std::string arrived = read_bounded(ben_socket[0], kDatagramHeaderLength + 5);
  ASSERT_EQ(arrived.size(), kDatagramHeaderLength + 5) << "Cal's datagram beside the stalled network";
  EXPECT_EQ(arrived.substr(kDatagramHeaderLength), "hello");
}

// cgroup v1 says "no limit" with a number near 2^63 (the largest multiple of
// the page size below it): a hierarchy that says so at every level limits
// nothing, beside v2's "max" too; a real limit anywhere still holds.
TEST(RelayMemoryLimitText, VersionOnesNoLimitIsNoLimitAtEveryLevel) {
  const std::string mounts =
      "35 31 0:32 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
      "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
  const std::string no_limit = "9223372036854771712\n";
  struct Row {
    const char* what;
    std::string proc_cgroup;
    std::map<std::string, std::string> files;
    std::string limit;
  } rows[] = {
      {"v1 without a limit at the leaf, its parent and the root", "4:memory:/process_api/77\n",
       {{"/sys/fs/cgroup/memory/process_api/77/memory.limit_in_bytes", no_limit},
        {"/sys/fs/cgroup/memory/process_api/memory.limit_in_bytes", no_limit},
        {"/sys/fs/cgroup/memory/memory.limit_in_bytes", no_limit}},
       "max"},
      {"v1 without a limit beside v2's max", "4:memory:/a\n0::/b\n",
       {{"/sys/fs/cgroup/memory/a/memory.limit_in_bytes", no_limit},
        {"/sys/fs/cgroup/memory/memory.limit_in_bytes", no_limit},
        {"/sys/fs/cgroup/unified/b/memory.max", "max\n"},
        {"/sys/fs/cgroup/unified/memory.max", "max\n"}},
       "max"},
      {"v1 of 2^62 and more is none too", "4:memory:/a\n",
       {{"/sys/fs/cgroup/memory/a/memory.limit_in_bytes", "4611686018427387904\n"}}, "max"},
      {"v1 without a limit beside v2's 128 MiB", "4:memory:/a\n0::/b\n",
       {{"/sys/fs/cgroup/memory/a/memory.limit_in_bytes", no_limit},
        {"/sys/fs/cgroup/unified/b/memory.max", "134217728\n"}},
       "134217728"},
  };
  for (const Row& row : rows) {
    const auto read = [&row](const std::string& path) {
      const auto found = row.files.find(path);
      return found == row.files.end() ? std::string() : found->second;
    };
    const std::string limit = tightest_memory_limit(row.proc_cgroup, mounts, read);
    EXPECT_EQ(limit, row.limit) << row.what;
    // Without a limit the budgets are the unlimited ones: the fallback for
    // the kernel (no tcp_mem here) and 32 MiB for the queues.
    if (row.limit == "max") {
      EXPECT_EQ(relay_kernel_budget_for("", limit, 4096), std::size_t{64} << 20) << row.what;
      EXPECT_EQ(relay_queue_budget_for(limit), std::size_t{32} << 20) << row.what;
    }
  }
}

// The budgets a server in a child process starts with, the child seeing
// the files given in place of /proc/self/cgroup, /proc/self/mountinfo and
// tcp_mem (bind mounts in a mount namespace of its own) and a memory.max
// in a folder of the test's: "<queued output> <input> <kernel>", or
// "skip <why>" where the namespace cannot be made.
std::string budgets_in_child(const std::string& folder, const std::string& memory_max) {
  const std::filesystem::path root(folder);
  std::filesystem::create_directories(root / "cg");
  const auto write = [](const std::filesystem::path& path, const std::string& text) {
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    return std::fclose(file) == 0 && written;
  };
  if (!write(root / "cgroup", "0::/\n") ||
      !write(root / "mountinfo", "30 23 0:26 / " + (root / "cg").string() + " rw - cgroup2 cgroup2 rw\n") ||
      !write(root / "cg" / "memory.max", memory_max) ||
      // A host whose pressure line is far above the cgroup's quarter.
      !write(root / "tcp_mem", "287844 383795 575688\n")) {
    return "could not write the files";
  }
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child < 0) return "no fork";
  if (child == 0) {
    ::close(pipe_ends[0]);
    std::string answer;
    const std::string self = "/proc/" + std::to_string(::getpid());
    const auto bind = [](const std::string& from, const std::string& to) {
      return ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0;
    };
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      answer = std::string("skip no mount namespace: ") + std::strerror(errno);
    } else if (!bind((root / "cgroup").string(), self + "/cgroup") ||
               !bind((root / "mountinfo").string(), self + "/mountinfo") ||
               !bind((root / "tcp_mem").string(), "/proc/sys/net/ipv4/tcp_mem")) {
      answer = std::string("skip no bind mount over /proc: ") + std::strerror(errno);
    } else {
      AdhocServer::Impl impl;
      std::string error;
      bool opened = false;
      for (int attempt = 0; attempt < 20 && !opened; ++attempt) {
        const std::uint16_t candidate = free_port_pair();
        opened = candidate != 0 && impl.open(AdhocServerOptions{candidate, false}, error);
      }
      answer = opened ? std::to_string(impl.relay_budget) + " " + std::to_string(impl.relay_input_budget) + " " +
                            std::to_string(impl.relay_kernel_budget)
                      : "could not open: " + error;
      if (opened) impl.close_everything();
    }
    answer += "\n";
    const ssize_t written = ::write(pipe_ends[1], answer.data(), answer.size());
    ::_exit(written == static_cast<ssize_t>(answer.size()) ? 0 : 1);
  }
  ::close(pipe_ends[1]);
  const std::string line = testing_support::read_line_within(pipe_ends[0], "the child's budgets");
  ::close(pipe_ends[0]);
  const int status = testing_support::wait_child(child, "the child that started a server under a limit");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child failed: " + line;
  return line;
}

// A server started under a memory limit of 64 MiB (the tightest up its
// cgroup path) on a host whose TCP memory is plenty: its queued output and
// its input 8 MiB each (an eighth), the kernel's relay memory 16 MiB (a
// quarter): 32 MiB in all, half the limit. Under 1 GiB: the queues' most,
// 32 MiB each, and the kernel's 256 MiB.
TEST(RelayMemoryLimitStart, AServerStartedUnderALimitSizesItsBudgetsFromIt) {
  struct Row {
    const char* memory_max;
    std::string expected;
  } rows[] = {
      {"67108864\n", "8388608 8388608 16777216"},
      {"1073741824\n", "33554432 33554432 268435456"},
  };
  const std::string folder = ::testing::TempDir() + "relay_limit_" + std::to_string(::getpid());
  for (const Row& row : rows) {
    const std::string got = budgets_in_child(folder, row.memory_max);
    if (got.rfind("skip ", 0) == 0) {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
      GTEST_SKIP() << got.substr(5);
    }
    EXPECT_EQ(got, row.expected) << "memory.max " << row.memory_max;
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

}  // namespace
}  // namespace velmora::adhoc::testing
