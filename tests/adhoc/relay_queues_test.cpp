// The relay's queues, cycle by cycle: what the kernel holds for relay
// connections, the queue of a datagram socket that never reads (every
// datagram charged its header, every copy of a broadcast charged to its
// receiver) and of one that reads a burst slowly, the stream requests
// queued for a listening socket that never reads, and which queues give way
// when a third network needs room in a full budget. The server's cycles run
// on the test's thread with its clock standing still, so every verdict is a
// count of bytes or datagrams; loopback delivery is at once, and the loops
// are bounded in cycles.

#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "adhoc/adhoc_log.h"
#include "server_fixture.h"

namespace velmora::adhoc::testing {
namespace {

// The bounds the relay keeps, in bytes: what a datagram socket that reads
// may queue (a burst), what one that does not read may queue, and what the
// kernel may hold for one relay connection unsent and unread (its fixed
// buffers, which the kernel doubles for itself).
constexpr std::size_t kReaderQueue = 512 * 1024;
constexpr std::size_t kNonReaderQueue = 64 * 1024;
constexpr std::size_t kKernelUnsent = 128 * 1024;
constexpr std::size_t kKernelUnread = 256 * 1024;
// What a peer that never reads leaves unsent in the kernel: 16 KiB and one
// loopback segment.
constexpr std::size_t kKernelUnsentToANonReader = 16 * 1024 + 64 * 1024;

Mac queue_mac(int n) { return Mac{0x02, 0x60, 0, 0, 0, static_cast<std::uint8_t>(n)}; }

std::string queue_datagram(const Mac& to, std::uint16_t port, std::uint32_t size, int seed) {
  std::string bytes;
  append_datagram_header(bytes, DatagramHeader{to, port, size});
  for (std::uint32_t i = 0; i < size; ++i) bytes += static_cast<char>(seed * 13 + i * 5);
  return bytes;
}

// The whole datagram frames at the front of bytes, taken off it.
int queue_frames(std::string& bytes) {
  int frames = 0;
  std::size_t position = 0;
  while (bytes.size() - position >= kDatagramHeaderLength) {
    const DatagramHeader header =
        parse_datagram_header(reinterpret_cast<const std::uint8_t*>(bytes.data()) + position);
    if (bytes.size() - position - kDatagramHeaderLength < header.length) break;
    position += kDatagramHeaderLength + header.length;
    ++frames;
  }
  bytes.erase(0, position);
  return frames;
}

// What the kernel holds for the server's relay connections: bytes sent and
// not yet taken by the peer (SIOCOUTQ), bytes received and not yet read by
// the server (SIOCINQ).
struct KernelHeld {
  std::size_t unsent = 0;
  std::size_t unread = 0;
  std::size_t most_unsent = 0;  // on one connection
  std::size_t most_unread = 0;

  void look(const AdhocServer::Impl& impl) {
    std::size_t all_unsent = 0;
    std::size_t all_unread = 0;
    for (const auto& [id, connection] : impl.relay) {
      int out = 0;
      int in = 0;
      ::ioctl(connection.link.socket, SIOCOUTQ, &out);
      ::ioctl(connection.link.socket, SIOCINQ, &in);
      all_unsent += static_cast<std::size_t>(out);
      all_unread += static_cast<std::size_t>(in);
      most_unsent = std::max(most_unsent, static_cast<std::size_t>(out));
      most_unread = std::max(most_unread, static_cast<std::size_t>(in));
    }
    unsent = std::max(unsent, all_unsent);
    unread = std::max(unread, all_unread);
  }
};

class RelayQueues : public DrivenServerTest {
 protected:
  // Every relay connection's kernel buffers fixed small, so that what a
  // peer does not read queues in the server, whose queues are counted here.
  void SetUp() override {
    DrivenServerTest::SetUp();
    impl.relay_kernel_own_budget = 0;
  }

  // A logged-in player in group Q; its matchmaking connection is kept open.
  void player(const Mac& mac, const char* from) { ASSERT_GE(player_in_group(mac, from, "Q"), 0) << from; }

  // Resets a connection the fixture opened (and forgets it there): a reset
  // leaves no TIME_WAIT behind to hold a port.
  void reset_client(int s) {
    std::erase(client_sockets, s);
    const linger abort{1, 0};
    ::setsockopt(s, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(s);
  }

  // The server's queued output of a network.
  std::size_t network_held(const std::string& network) const {
    const auto found = impl.queued_by_network.find(network);
    return found == impl.queued_by_network.end() ? 0 : found->second;
  }

  // Two logged-in players, from (at from_address) and to (at to_address),
  // each with a datagram socket on port 5, to's taking 4 KiB into its kernel
  // buffer: their client sockets.
  struct ReadingPair {
    Mac from = queue_mac(1);
    Mac to = queue_mac(2);
    int sender = -1;
    int reader = -1;
  };
  void reading_pair(const char* from_address, const char* to_address, ReadingPair& pair) {
    ASSERT_NO_FATAL_FAILURE(player(pair.from, from_address));
    ASSERT_NO_FATAL_FAILURE(player(pair.to, to_address));
    const std::vector<int> sent = open_driven({RelayInit{kRelayDatagram, pair.from, 5, Mac{}, 0}}, from_address);
    const std::vector<int> read = open_driven({RelayInit{kRelayDatagram, pair.to, 5, Mac{}, 0}}, to_address, 4096);
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(read.size(), 1u);
    pair.sender = sent[0];
    pair.reader = read[0];
  }

  // Two datagram sockets on port 7, of from (at from_address) and to (at
  // to_address), and ten datagrams of the largest size for from to send to:
  // what its socket is to push, and what to's reader is to get.
  struct TenDatagrams {
    int sender = -1;
    int reader = -1;
    std::string pending;
    std::string expected;
  };
  void ten_datagrams(const Mac& from, const char* from_address, const Mac& to, const char* to_address,
                     TenDatagrams& pair) {
    const std::vector<int> sender = open_driven({RelayInit{kRelayDatagram, from, 7, Mac{}, 0}}, from_address);
    const std::vector<int> reader = open_driven({RelayInit{kRelayDatagram, to, 7, Mac{}, 0}}, to_address);
    ASSERT_EQ(sender.size(), 1u);
    ASSERT_EQ(reader.size(), 1u);
    pair.sender = sender[0];
    pair.reader = reader[0];
    for (int d = 0; d < 10; ++d) {
      pair.pending += queue_datagram(to, 7, kMaxDatagramLength, d);
      pair.expected += queue_datagram(from, 7, kMaxDatagramLength, d);
    }
  }
};

// ---- What the kernel holds ---------------------------------------------------

// The shapes that made the kernel hold megabytes for relay connections: its
// send buffer grew for a peer that never reads, its receive buffer for a
// sender the relay had paused.
enum class KernelShape { kSinksThatNeverRead, kStreamToAReaderThatNeverReads, kSendersTheRelayPauses };

struct KernelCase {
  const char* name;
  KernelShape shape;
};

class RelayKernelQueues : public RelayQueues, public ::testing::WithParamInterface<KernelCase> {};

// However long the flood goes on, no relay connection holds more in the
// kernel than its fixed buffers, and less still for a peer that never reads.
TEST_P(RelayKernelQueues, StayWithinTheRelaySocketsFixedBuffers) {
  const Mac ann = queue_mac(1);
  const Mac ben = queue_mac(2);
  KernelHeld held;
  std::size_t never_read = 0;  // connections whose peer never reads
  switch (GetParam().shape) {
    case KernelShape::kSinksThatNeverRead: {
      // Ann sends four sinks of hers that never read 48 datagrams of 20 KiB
      // each: 3.9 MB, all of it taken off her socket.
      ASSERT_NO_FATAL_FAILURE(player(ann, "127.0.80.1"));
      const std::vector<int> sinks = open_driven({RelayInit{kRelayDatagram, ann, 1, Mac{}, 0},
                                                  RelayInit{kRelayDatagram, ann, 2, Mac{}, 0},
                                                  RelayInit{kRelayDatagram, ann, 3, Mac{}, 0},
                                                  RelayInit{kRelayDatagram, ann, 4, Mac{}, 0}},
                                                 "127.0.80.1", 4096);
      const std::vector<int> sender = open_driven({RelayInit{kRelayDatagram, ann, 100, Mac{}, 0}}, "127.0.80.1");
      ASSERT_EQ(sinks.size(), 4u);
      ASSERT_EQ(sender.size(), 1u);
      never_read = sinks.size();
      std::string pending;
      constexpr std::uint64_t kDatagrams = 4 * 48;
      for (std::uint64_t d = 0; d < kDatagrams; ++d) {
        pending += queue_datagram(ann, static_cast<std::uint16_t>(1 + d % 4), kMaxDatagramLength, 0);
      }
      ASSERT_TRUE(cycle_until([&] {
        held.look(impl);
        budget_push(sender[0], pending);
        return impl.relayed_messages + impl.dropped_datagrams == kDatagrams;
      })) << impl.relayed_messages + impl.dropped_datagrams << " of " << kDatagrams << " datagrams handled";
      break;
    }
    case KernelShape::kStreamToAReaderThatNeverReads: {
      // Ben streams 4 MiB to Ann, who never reads, until the server has
      // read nothing of it for 200 cycles.
      ASSERT_NO_FATAL_FAILURE(player(ann, "127.0.81.1"));
      ASSERT_NO_FATAL_FAILURE(player(ben, "127.0.82.1"));
      ASSERT_EQ(open_driven({RelayInit{kRelayListen, ann, 20, Mac{}, 0}}, "127.0.81.1").size(), 1u);
      const std::vector<int> connecting = open_driven({RelayInit{kRelayConnect, ben, 10, ann, 20}}, "127.0.82.1");
      const std::vector<int> accepting =
          open_driven({RelayInit{kRelayAccept, ann, 20, ben, 10}}, "127.0.81.1", 4096);
      ASSERT_EQ(connecting.size(), 1u);
      ASSERT_EQ(accepting.size(), 1u);
      never_read = 1;
      std::string pending;
      for (int b = 0; b < 64; ++b) {
        put_u32(pending, 65536);
        pending.append(65536, static_cast<char>(b));
      }
      std::uint64_t last_read = impl.received_bytes;
      int still = 0;
      ASSERT_TRUE(cycle_until([&] {
        held.look(impl);
        budget_push(connecting[0], pending);
        still = impl.received_bytes == last_read ? still + 1 : 0;
        last_read = impl.received_bytes;
        return still >= 200;
      })) << "the server went on reading the stream";
      break;
    }
    case KernelShape::kSendersTheRelayPauses: {
      // Four sockets of Ann's flood datagrams for no one far faster than
      // their share of a cycle handles, for 2000 cycles: the relay pauses
      // reading them.
      ASSERT_NO_FATAL_FAILURE(player(ann, "127.0.83.1"));
      const std::vector<int> flooders = open_driven({RelayInit{kRelayDatagram, ann, 1, Mac{}, 0},
                                                     RelayInit{kRelayDatagram, ann, 2, Mac{}, 0},
                                                     RelayInit{kRelayDatagram, ann, 3, Mac{}, 0},
                                                     RelayInit{kRelayDatagram, ann, 4, Mac{}, 0}},
                                                    "127.0.83.1");
      ASSERT_EQ(flooders.size(), 4u);
      std::string flood;
      for (int i = 0; i < 8192; ++i) append_datagram_header(flood, DatagramHeader{queue_mac(99), 5, 0});
      std::vector<std::string> pending(flooders.size());
      int cycles = 0;
      ASSERT_TRUE(cycle_until([&] {
        held.look(impl);
        for (std::size_t f = 0; f < flooders.size(); ++f) {
          if (pending[f].size() < flood.size()) pending[f] += flood;
          budget_push(flooders[f], pending[f]);
        }
        return ++cycles > 2000;
      }));
      break;
    }
  }
  held.look(impl);
  const std::size_t connections = impl.relay.size();
  std::printf("[relay] %s: %zu relay connections held at most %zu bytes unsent and %zu unread in the kernel (%zu and "
              "%zu on one)\n",
              GetParam().name, connections, held.unsent, held.unread, held.most_unsent, held.most_unread);
  EXPECT_LE(held.most_unsent, kKernelUnsent);
  EXPECT_LE(held.most_unread, kKernelUnread);
  EXPECT_LE(held.unsent + held.unread, connections * (kKernelUnsent + kKernelUnread));
  if (never_read > 0) {
    EXPECT_LE(held.unsent, never_read * kKernelUnsentToANonReader);
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, RelayKernelQueues,
                         ::testing::Values(KernelCase{"SinksThatNeverRead", KernelShape::kSinksThatNeverRead},
                                           KernelCase{"StreamToAReaderThatNeverReads",
                                                      KernelShape::kStreamToAReaderThatNeverReads},
                                           KernelCase{"SendersTheRelayPauses", KernelShape::kSendersTheRelayPauses}),
                         [](const ::testing::TestParamInfo<KernelCase>& info) { return info.param.name; });

// ---- The kernel's memory of relay connections ------------------------------------

// The budget from a host's /proc/sys/net/ipv4/tcp_mem (pages of 4 KiB: low,
// pressure, high): a quarter of the pressure line, within 8 and 256 MiB;
// 64 MiB when it cannot be read.
TEST(RelayKernelBudget, IsAQuarterOfTheHostsPressureLineWithinItsBounds) {
  struct Row {
    const char* tcp_mem;
    std::size_t budget;
  } rows[] = {
      {"22500 30000 45000\n", 30000 * std::size_t{4096} / 4},  // a 512 MiB host: 29 MiB
      {"47019 62692 94038", 62692 * std::size_t{4096} / 4},    // a 1 GiB host: 61 MiB
      {"287844 383795 575688\n", std::size_t{256} << 20},     // 24 GiB: the most
      {"1000 2000 3000", std::size_t{8} << 20},                 // the least
      {"", std::size_t{64} << 20},                              // unreadable
      {"pressure", std::size_t{64} << 20},
      {"1 2", std::size_t{64} << 20},
      {"1 0 3", std::size_t{64} << 20},
      {"18446744073709551615 18446744073709551615 18446744073709551615", std::size_t{256} << 20},
  };
  for (const Row& row : rows) EXPECT_EQ(relay_kernel_budget_for(row.tcp_mem, 4096), row.budget) << row.tcp_mem;
}

// In a container (its own network namespace, so no tcp_mem) the budget is a
// quarter of what its memory cgroup lets the server use (cgroup v2
// memory.max), within the same bounds; where both can be read, the smaller;
// "max" (no limit) or nothing readable leaves the fallback.
TEST(RelayKernelBudget, IsAQuarterOfTheCgroupsMemoryLimitInAContainer) {
  struct Row {
    const char* tcp_mem;
    const char* memory_max;
    std::size_t budget;
  } rows[] = {
      {"", "536870912\n", std::size_t{128} << 20},                        // a 512 MiB container
      {"", "268435456", std::size_t{64} << 20},                            // 256 MiB
      {"", "8589934592\n", std::size_t{256} << 20},                       // 8 GiB: the most
      {"", "16777216\n", std::size_t{8} << 20},                           // 16 MiB: the least
      {"", "max\n", std::size_t{64} << 20},                               // no limit: the fallback
      {"", "", std::size_t{64} << 20},                                     // nothing to read
      {"", "12x", std::size_t{64} << 20},
      {"47019 62692 94038", "536870912\n", 62692 * std::size_t{4096} / 4},  // the host's is smaller
      {"287844 383795 575688", "268435456", std::size_t{64} << 20},       // the cgroup's is smaller
      {"287844 383795 575688", "max", std::size_t{256} << 20},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(relay_kernel_budget_for(row.tcp_mem, row.memory_max, 4096), row.budget)
        << "tcp_mem \"" << row.tcp_mem << "\", memory.max \"" << row.memory_max << "\"";
  }
}

// The memory limit over the server, from /proc/self/cgroup and
// /proc/self/mountinfo as a table of files: the tightest of cgroup v2's
// memory.max up the process's cgroup path (a slice or pod above a leaf
// that says "max") and of cgroup v1's memory.limit_in_bytes under the
// memory controller's mount; "max" where none limits.
TEST(RelayMemoryLimit, IsTheTightestUpTheCgroupPathInEitherVersion) {
  const std::string v2_mount = "30 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
  const std::string v1_mounts =
      "31 22 0:28 / /sys/fs/cgroup rw - tmpfs tmpfs rw,mode=755\n"
      "32 31 0:29 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
      "35 31 0:32 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
      "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
  struct Row {
    const char* what;
    std::string proc_cgroup;
    std::string mountinfo;
    std::map<std::string, std::string> files;
    std::string limit;
  } rows[] = {
      {"a v2 leaf that says max under a slice of 256 MiB", "0::/user.slice/game.slice/server.scope\n", v2_mount,
       {{"/sys/fs/cgroup/user.slice/game.slice/server.scope/memory.max", "max\n"},
        {"/sys/fs/cgroup/user.slice/game.slice/memory.max", "268435456\n"},
        {"/sys/fs/cgroup/user.slice/memory.max", "1073741824\n"}},
       "268435456"},
      {"a v2 leaf tighter than its parents", "0::/pod/box\n", v2_mount,
       {{"/sys/fs/cgroup/pod/box/memory.max", "134217728\n"}, {"/sys/fs/cgroup/pod/memory.max", "268435456\n"}},
       "134217728"},
      {"a container's own cgroup namespace", "0::/\n", v2_mount, {{"/sys/fs/cgroup/memory.max", "536870912\n"}},
       "536870912"},
      {"a mount whose root is the container's cgroup", "0::/docker/abc/inner\n",
       "30 23 0:26 /docker/abc /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
       {{"/sys/fs/cgroup/inner/memory.max", "max"}, {"/sys/fs/cgroup/memory.max", "402653184"}}, "402653184"},
      {"v1: a limit on the parent, none on the leaf (no limit is near 2^63)",
       "9:name=systemd:/\n4:memory:/process_api/8582\n1:cpu:/\n0::/\n", v1_mounts,
       {{"/sys/fs/cgroup/memory/process_api/8582/memory.limit_in_bytes", "9223372036854771712\n"},
        {"/sys/fs/cgroup/memory/process_api/memory.limit_in_bytes", "536870912\n"},
        {"/sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"}},
       "536870912"},
      {"hybrid: v2's tighter than v1's", "4:memory:/a\n0::/b\n", v1_mounts,
       {{"/sys/fs/cgroup/memory/a/memory.limit_in_bytes", "1073741824"},
        {"/sys/fs/cgroup/unified/b/memory.max", "268435456"}},
       "268435456"},
      {"a mount point with a space", "0::/x\n", "30 23 0:26 / /mnt/cg\\040root rw - cgroup2 cgroup2 rw\n",
       {{"/mnt/cg root/x/memory.max", "300000000\n"}}, "300000000"},
      {"no limit anywhere", "0::/a/b\n", v2_mount,
       {{"/sys/fs/cgroup/a/b/memory.max", "max\n"}, {"/sys/fs/cgroup/a/memory.max", "max\n"}}, "max"},
      {"nothing readable", "", "", {}, "max"},
      {"a memory controller mounted nowhere", "4:memory:/a\n", v2_mount,
       {{"/sys/fs/cgroup/a/memory.max", "1000"}}, "max"},
  };
  for (const Row& row : rows) {
    const auto read = [&row](const std::string& path) {
      const auto found = row.files.find(path);
      return found == row.files.end() ? std::string() : found->second;
    };
    EXPECT_EQ(tightest_memory_limit(row.proc_cgroup, row.mountinfo, read), row.limit) << row.what;
  }
}

// Under a limit the relay's memory, the kernel's for its connections and
// its own queued output and input together, stays within half of it: the
// kernel a quarter, the output and the input an eighth each (at least
// 2 MiB each); without a limit the queues keep 32 MiB each.
TEST(RelayMemoryLimit, TheRelaysMemoryStaysWithinHalfTheLimit) {
  struct Row {
    const char* limit;
    std::size_t kernel;
    std::size_t queue;
  } rows[] = {
      {"268435456", std::size_t{64} << 20, std::size_t{32} << 20},   // 256 MiB
      {"134217728", std::size_t{32} << 20, std::size_t{16} << 20},   // 128 MiB
      {"67108864", std::size_t{16} << 20, std::size_t{8} << 20},     // 64 MiB
      {"1073741824", std::size_t{256} << 20, std::size_t{32} << 20},  // 1 GiB
      {"max", std::size_t{64} << 20, std::size_t{32} << 20},
  };
  for (const Row& row : rows) {
    const std::size_t kernel = relay_kernel_budget_for("", row.limit, 4096);
    const std::size_t queue = relay_queue_budget_for(row.limit);
    EXPECT_EQ(kernel, row.kernel) << row.limit;
    EXPECT_EQ(queue, row.queue) << row.limit;
    if (std::string(row.limit) != "max") {
      EXPECT_LE(kernel + 2 * queue, std::stoull(row.limit) / 2) << row.limit;
    }
  }
}

// The relay input's budget and what it may pass it by (its allowance, an
// eighth of the budget and at least 272 KiB) fill the input's eighth of a
// limit together: eight ninths and a ninth (20 MiB: 2621440 / 9 = 291271,
// times 8 = 2330168), or the eighth less 272 KiB where a ninth is less
// (16 MiB: 2097152 - 278528 = 1818624; 4 MiB: the least eighth, 2 MiB,
// likewise). From 288 MiB up (36 MiB: 4 MiB and 32 MiB), and without a
// limit, the budget is 32 MiB and its allowance 4 MiB.
TEST(RelayMemoryLimit, TheInputWithItsAllowanceStaysWithinItsEighth) {
  struct Row {
    const char* limit;
    std::size_t eighth;
    std::size_t budget;
    std::size_t allowance;
  } rows[] = {
      {"4194304", 2097152, 1818624, 278528},                // 4 MiB
      {"16777216", 2097152, 1818624, 278528},               // 16 MiB
      {"20971520", 2621440, 2330168, 291271},               // 20 MiB
      {"67108864", 8388608, 7456536, 932067},               // 64 MiB
      {"134217728", 16777216, 14913080, 1864135},           // 128 MiB
      {"268435456", 33554432, 29826160, 3728270},           // 256 MiB
      {"301989888", 37748736, 33554432, 4194304},           // 288 MiB
      {"1073741824", 134217728, 33554432, 4194304},         // 1 GiB
      {"max", 0, 33554432, 4194304},
  };
  for (const Row& row : rows) {
    const std::size_t budget = relay_input_budget_for(row.limit);
    EXPECT_EQ(budget, row.budget) << row.limit;
    EXPECT_EQ(relay_input_allowance_for(budget), row.allowance) << row.limit;
    if (row.eighth != 0) {
      EXPECT_LE(budget + relay_input_allowance_for(budget), row.eighth) << row.limit;
    }
  }
}

// What the kernel holds for the server's relay connections, as `ss -tm`
// gives it: received and not read (skmem r) and queued to send (skmem w).
std::size_t kernel_memory_of(const AdhocServer::Impl& impl) {
  std::size_t held = 0;
  for (const auto& [id, connection] : impl.relay) {
    std::uint32_t info[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof info;
    if (::getsockopt(connection.link.socket, SOL_SOCKET, SO_MEMINFO, info, &length) != 0) continue;
    held += info[SK_MEMINFO_RMEM_ALLOC] + std::size_t{info[SK_MEMINFO_WMEM_QUEUED]};
  }
  return held;
}

// With a budget of 20 MiB (10 MiB for full buffers, 10 MiB of small
// places), Ben streams to Ann 40 times from one /24 and Ann never reads:
// the streams to the first connections, whose buffers are full, fill them.
// What the kernel holds for the server's sockets of that /24 never passes
// its share of the budget (10 MiB; the old fixed buffers held 13), nor what
// the server counts for it; and what is counted for its full buffers and
// its places stays within its shares of them.
TEST_F(RelayQueues, TheKernelHoldsNoMoreForOneNetworkThanItsShare) {
  impl.relay_kernel_budget = std::size_t{20} << 20;
  impl.relay_kernel_own_budget = std::size_t{10} << 20;
  constexpr int kStreams = 40;
  const Mac ann = queue_mac(1);
  const Mac ben = queue_mac(2);
  ASSERT_NO_FATAL_FAILURE(player(ann, "127.0.120.1"));
  ASSERT_NO_FATAL_FAILURE(player(ben, "127.0.120.2"));
  ASSERT_EQ(open_driven({RelayInit{kRelayListen, ann, 20, Mac{}, 0}}, "127.0.120.1").size(), 1u);
  std::vector<RelayInit> connects;
  std::vector<RelayInit> accepts;
  for (int i = 0; i < kStreams; ++i) {
    const auto from_port = static_cast<std::uint16_t>(100 + i);
    connects.push_back(RelayInit{kRelayConnect, ben, from_port, ann, 20});
    accepts.push_back(RelayInit{kRelayAccept, ann, 20, ben, from_port});
  }
  const std::vector<int> senders = open_driven(connects, "127.0.120.2");
  ASSERT_EQ(senders.size(), static_cast<std::size_t>(kStreams));
  ASSERT_EQ(open_driven(accepts, "127.0.120.1", 4096).size(), static_cast<std::size_t>(kStreams));
  const PrefixKey holder = driven_relay(2, ann, 20)->link.prefixes.tier[2];  // its /24
  // Each sender sends 64 KiB blocks until the kernel takes no more.
  std::string block;
  put_u32(block, 65536);
  block.append(65536, 'k');
  std::vector<std::size_t> offsets(senders.size(), 0);
  std::size_t most_held = 0;
  std::uint64_t last_read = impl.received_bytes;
  int still = 0;
  ASSERT_TRUE(cycle_until([&] {
    for (std::size_t k = 0; k < senders.size(); ++k) {
      for (;;) {
        const std::size_t at = offsets[k] % block.size();
        const ssize_t n = ::send(senders[k], block.data() + at, block.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) break;
        offsets[k] += static_cast<std::size_t>(n);
      }
    }
    most_held = std::max(most_held, kernel_memory_of(impl));
    still = impl.received_bytes == last_read ? still + 1 : 0;
    last_read = impl.received_bytes;
    return still >= 100;
  })) << "the server went on reading the streams";
  most_held = std::max(most_held, kernel_memory_of(impl));
  const AdhocServer::Impl::KernelUse use = impl.kernel_by_holder[holder];
  std::size_t full = 0;
  for (const auto& [id, connection] : impl.relay) full += connection.kernel_counted > 0 ? 1 : 0;
  std::printf("[relay] %d streams from one /24 to a reader that never reads: the kernel held %zu bytes at most; "
              "%zu counted for %zu full buffers, %zu for small places\n",
              kStreams, most_held, use.own, full, use.small);
  const std::size_t share = impl.relay_kernel_budget / 2;
  EXPECT_LE(most_held, share) << "held in the kernel for one /24";
  EXPECT_LE(most_held, use.own + use.small + (2 * kStreams + 1) * std::size_t{65536})
      << "the kernel held more than counted (and a segment a connection)";
  EXPECT_GE(full, 1u) << "no connection had full buffers";
  EXPECT_LE(use.own, impl.relay_kernel_own_budget / 2) << "counted for full buffers of one /24";
  EXPECT_LE(use.small, (impl.relay_kernel_budget - impl.relay_kernel_own_budget) / 2) << "small places of one /24";
  EXPECT_LE(impl.build_status(impl.cycle_ns).relay_kernel_bytes, impl.relay_kernel_budget);
}

// Relay connections just accepted (no init yet, so small places only) whose
// peers send all the kernel takes while the server reads nothing: the
// server's end of each announced a window scale that lets its window open
// to full buffers later, yet holds no more than its small place (the first
// window its SYN-ACK offered and the small window after it).
TEST_F(RelayQueues, AnAcceptedConnectionHasAWindowScaleForFullBuffersAndHoldsNoMoreThanItsPlace) {
  constexpr int kConnections = 4;
  std::vector<int> peers;
  for (int i = 0; i < kConnections; ++i) peers.push_back(connect_driven(relay_port_for(port), "127.0.123.1"));
  ASSERT_TRUE(cycle_until([&] { return impl.relay.size() == static_cast<std::size_t>(kConnections); }));
  const std::string data(std::size_t{1} << 20, 'w');
  for (const int s : peers) {
    // Until the kernel takes no more (its windows are shut): bounded, as
    // no more than a few MiB could ever be taken.
    for (int round = 0; round < 16; ++round) {
      if (::send(s, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL) <= 0) break;
    }
  }
  int least_scale = 15;
  std::size_t most_held = 0;
  for (const auto& [id, connection] : impl.relay) {
    tcp_info info = {};
    socklen_t length = sizeof info;
    ASSERT_EQ(::getsockopt(connection.link.socket, IPPROTO_TCP, TCP_INFO, &info, &length), 0);
    least_scale = std::min(least_scale, static_cast<int>(info.tcpi_rcv_wscale));
    std::uint32_t memory[SK_MEMINFO_VARS] = {};
    length = sizeof memory;
    ASSERT_EQ(::getsockopt(connection.link.socket, SOL_SOCKET, SO_MEMINFO, memory, &length), 0);
    most_held = std::max(most_held, memory[SK_MEMINFO_RMEM_ALLOC] + std::size_t{memory[SK_MEMINFO_WMEM_QUEUED]});
  }
  std::printf("[relay] accepted connections: window scale %d at least, %zu bytes held in the kernel on one at most\n",
              least_scale, most_held);
  // A window of full buffers (1 MiB) needs a scale of 5 at least.
  EXPECT_GE(least_scale, 5) << "the window scale holds full buffers back";
  // Beside the bytes of the first window's segment, the kernel counts a
  // few KiB of its bookkeeping.
  EXPECT_LE(most_held, kRelaySmallKernelBytes + 4096) << "held in the kernel for a small place";
}

// With 64 small places (1 MiB, none for full buffers), one /24 may hold 32
// relay connections: the next are refused, while another /24 still gets
// in; and once the first /24 closes some, as many may take their places.
TEST_F(RelayQueues, AHolderHasNoMoreRelayConnectionsThanItsShareOfThePlaces) {
  impl.relay_kernel_budget = 64 * kRelaySmallKernelBytes;
  impl.relay_kernel_own_budget = 0;
  const auto open = [&](const char* from, int count) {
    std::vector<int> opened;
    for (int i = 0; i < count; ++i) opened.push_back(connect_driven(relay_port_for(port), from));
    for (int i = 0; i < 4; ++i) impl.cycle(0);
    return opened;
  };
  const auto open_ones = [&](const std::vector<int>& sockets) {
    impl.cycle(0);
    int open_count = 0;
    for (const int s : sockets) {
      char byte = 0;
      const ssize_t got = ::recv(s, &byte, 1, MSG_DONTWAIT);
      open_count += got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 1 : 0;
    }
    return open_count;
  };
  const std::vector<int> first = open("127.0.121.1", 40);
  EXPECT_EQ(open_ones(first), 32) << "relay connections of one /24 kept";
  EXPECT_TRUE(log_contains("its network's share of the kernel's memory is spent"));
  const std::vector<int> other = open("127.0.122.1", 8);
  EXPECT_EQ(open_ones(other), 8) << "relay connections of another /24 kept";
  // Eight of the first /24's connections close; eight more take their
  // places.
  int closed = 0;
  for (const int s : first) {
    char byte = 0;
    if (closed < 8 && ::recv(s, &byte, 1, MSG_DONTWAIT) < 0) {
      reset_client(s);
      ++closed;
    }
  }
  for (int i = 0; i < 4; ++i) impl.cycle(0);
  const std::vector<int> again = open("127.0.121.2", 8);
  EXPECT_EQ(open_ones(again), 8) << "relay connections of the first /24 after eight closed";
}

// ---- A matchmaking peer that never reads ---------------------------------------

// A player asks for scan after scan and reads none of the answers. The
// kernel holds no more for its connection than the fixed buffers (doubled
// by the kernel for itself); the server holds one answer at a time for it
// (each scan waits until the socket took the last answer), and gives up on
// it once the scans waiting behind that answer fill its input to the
// pause: all the player made the host hold is bounded.
TEST_F(RelayQueues, AMatchmakingPeerThatNeverReadsHoldsLittleInTheKernel) {
  constexpr std::size_t kKernelHeld = 2 * 32 * 1024 + 2 * 64 * 1024;
  const Mac eve = queue_mac(40);
  const int s = connect_driven(port, "127.0.95.1", 4096);
  ASSERT_GE(s, 0);
  std::string pending = build_login(eve, "Eve", "TQWZ73461") + build_connect("SCANS");
  // A few answers' worth a cycle, so that the kernel has the chance to take
  // what it will between the server's passes.
  std::string scans;
  for (int i = 0; i < 256; ++i) scans += build_scan();
  std::size_t most_held = 0;
  std::size_t most_output = 0;
  std::size_t most_input = 0;
  bool seen = false;
  ASSERT_TRUE(cycle_until([&] {
    if (pending.empty()) pending = scans;
    budget_push(s, pending);
    bool there = false;
    for (const auto& [id, connection] : impl.matchmaking) {
      if (connection.mac != eve || connection.link.closing) continue;
      there = true;
      int out = 0;
      ::ioctl(connection.link.socket, SIOCOUTQ, &out);
      most_held = std::max(most_held, static_cast<std::size_t>(out));
      most_output = std::max(most_output, connection.link.output.size());
      most_input = std::max(most_input, connection.link.input.size());
    }
    seen = seen || there;
    return seen && !there;  // given up
  })) << "the server went on answering a player that reads nothing (" << most_output << " bytes queued)";
  // The answer to a scan: Eve's group, then the end.
  EXPECT_LE(most_output, kScanResultLength + 1) << "more than one answer was queued for a player that reads nothing";
  // Seen before each cycle: the last one read at most a cycle's receives.
  EXPECT_GE(most_input, kInputPauseBytes - kReceivesPerCycle * kReceiveBytes)
      << "the server gave up before the waiting scans filled the input";
  EXPECT_TRUE(log_contains("] Eve is not reading; disconnecting"));
  EXPECT_LE(most_held, kKernelHeld) << "held in the kernel for the player";
}

// ---- A datagram socket that never reads ---------------------------------------

struct SinkCase {
  const char* name;
  std::uint32_t size;  // of each datagram
  int sinks;           // that never read; more than one: the datagrams are broadcasts
  int datagrams;       // sent (to each sink)
};

class RelaySinkQueues : public RelayQueues, public ::testing::WithParamInterface<SinkCase> {};

// At the default budget, Ann sends sinks of other players in her group that
// never read more than a reader's limit of datagrams: each sink's queue may
// take a reader's burst (its queue never passes the stream limit and one
// datagram), but once it has been offered that much more than the kernel
// took, its queue is cut to the small limit and never passes it and
// one datagram again; the rest is dropped, and every datagram is counted
// once, relayed or dropped. A zero-length datagram costs its header, and a
// broadcast costs each receiver its copy.
TEST_P(RelaySinkQueues, ANeverReadingSinkKeepsTheSmallLimitOnceItHasTakenNothing) {
  const SinkCase& c = GetParam();
  const Mac ann = queue_mac(1);
  ASSERT_NO_FATAL_FAILURE(player(ann, "127.0.90.1"));
  const std::vector<int> sender = open_driven({RelayInit{kRelayDatagram, ann, 5, Mac{}, 0}}, "127.0.90.1");
  ASSERT_EQ(sender.size(), 1u);
  std::vector<Mac> sinks;
  for (int k = 0; k < c.sinks; ++k) {
    sinks.push_back(queue_mac(10 + k));
    const std::string from = "127.0." + std::to_string(91 + k) + ".1";
    ASSERT_NO_FATAL_FAILURE(player(sinks.back(), from.c_str()));
    ASSERT_EQ(open_driven({RelayInit{kRelayDatagram, sinks.back(), 5, Mac{}, 0}}, from.c_str(), 4096).size(), 1u);
  }
  const Mac to = c.sinks == 1 ? sinks[0] : kBroadcastMac;
  std::string pending;
  for (int d = 0; d < c.datagrams; ++d) pending += queue_datagram(to, 5, c.size, d);
  const std::uint64_t copies = static_cast<std::uint64_t>(c.datagrams) * sinks.size();
  const std::size_t frame = kDatagramHeaderLength + c.size;
  std::size_t most = 0;
  std::size_t most_after_cut = 0;
  bool cut = false;
  ASSERT_TRUE(cycle_until([&] {
    for (const Mac& sink : sinks) {
      const RelayConnection* filed = driven_relay(1, sink, 5);
      if (filed == nullptr) return true;  // closed: found below
      const std::size_t queued = queued_for(*filed);
      most = std::max(most, queued);
      if (filed->not_reading) {
        cut = true;
        most_after_cut = std::max(most_after_cut, queued);
      }
    }
    budget_push(sender[0], pending);
    return impl.relayed_messages + impl.dropped_datagrams == copies;
  })) << impl.relayed_messages + impl.dropped_datagrams << " of " << copies << " datagrams handled";
  for (const Mac& sink : sinks) ASSERT_NE(driven_relay(1, sink, 5), nullptr) << "a sink was closed";
  std::printf("[relay] %s: a sink queued %zu bytes at most, %zu once it did not read; %llu of %llu dropped\n", c.name,
              most, most_after_cut, static_cast<unsigned long long>(impl.dropped_datagrams),
              static_cast<unsigned long long>(copies));
  EXPECT_LE(most, kReaderQueue + frame);
  EXPECT_TRUE(cut) << "no sink was found not reading";
  EXPECT_LE(most_after_cut, kNonReaderQueue + frame);
  for (const Mac& sink : sinks) EXPECT_LE(queued_for(*driven_relay(1, sink, 5)), kNonReaderQueue + frame);
  EXPECT_GT(impl.dropped_datagrams, 0u);
  EXPECT_EQ(impl.relayed_messages + impl.dropped_datagrams, copies);
  EXPECT_LE(impl.build_status(impl.cycle_ns).relay_queued_bytes, sinks.size() * (kNonReaderQueue + frame));
}

INSTANTIATE_TEST_SUITE_P(Datagrams, RelaySinkQueues,
                         ::testing::Values(SinkCase{"EightKibUnicasts", 8192, 1, 100},
                                           SinkCase{"ZeroLengthUnicasts", 0, 1, 45000},
                                           SinkCase{"ZeroLengthBroadcastsToThree", 0, 3, 45000}),
                         [](const ::testing::TestParamInfo<SinkCase>& info) { return info.param.name; });

// Ann floods Sid, whose socket has the system's buffers and never reads:
// his kernel takes a window's worth first, as a reader's would, so his
// queue may take a burst (2 MiB at most). Once the server's clock has
// passed two rate windows in which his kernel took nothing, he is found
// not reading: his queue is cut to the small limit and holds no more.
TEST_F(RelayQueues, ASinkWithTheSystemsBuffersKeepsABurstsRoomOnlyWhileItsKernelTakesSome) {
  const Mac ann = queue_mac(1);
  const Mac sid = queue_mac(2);
  impl.start_relay_kernel_budget();
  ASSERT_NO_FATAL_FAILURE(player(ann, "127.0.103.1"));
  ASSERT_NO_FATAL_FAILURE(player(sid, "127.0.104.1"));
  const std::vector<int> sender = open_driven({RelayInit{kRelayDatagram, ann, 5, Mac{}, 0}}, "127.0.103.1");
  ASSERT_EQ(sender.size(), 1u);
  ASSERT_EQ(open_driven({RelayInit{kRelayDatagram, sid, 5, Mac{}, 0}}, "127.0.104.1").size(), 1u);
  const RelayConnection* filed = driven_relay(1, sid, 5);
  ASSERT_NE(filed, nullptr);
  constexpr std::uint32_t kSize = 1024;
  const std::size_t frame = kDatagramHeaderLength + kSize;
  const std::string one = queue_datagram(sid, 5, kSize, 3);
  std::string pending;
  const auto flood_on = [&] {
    while (pending.size() < 65536) pending += one;
    budget_push(sender[0], pending);
  };
  std::size_t most = 0;
  ASSERT_TRUE(cycle_until([&] {
    flood_on();
    most = std::max(most, queued_for(*filed));
    return impl.dropped_datagrams > 0;
  }, 20000)) << "Sid's queue never filled";
  std::printf("[relay] Sid's queue held %zu bytes at most while his kernel had taken some of late\n", most);
  EXPECT_GT(most, kReaderQueue) << "Sid, whose kernel had taken a window's worth, was held to a reader's limit";
  EXPECT_LE(most, 2 * 1024 * 1024 + frame);
  advance_ms(600);
  std::size_t most_after = 0;
  for (int cycle = 0; cycle < 200; ++cycle) {
    flood_on();
    impl.cycle(0);
    if (filed->not_reading) most_after = std::max(most_after, queued_for(*filed));
  }
  EXPECT_TRUE(filed->not_reading) << "Sid was not found not reading after two rate windows in which he took nothing";
  EXPECT_LE(most_after, kNonReaderQueue + frame);
}

// ---- What dropping costs -------------------------------------------------------

struct DropCostCase {
  const char* name;
  std::uint32_t size;  // of each datagram
  int datagrams;
};

class RelayDropCost : public RelayQueues, public ::testing::WithParamInterface<DropCostCase> {
 protected:
  // The log lines that give the drops of Sid's socket on port 5.
  int drop_lines(const Mac& sid) const {
    int lines = 0;
    const std::string text = "datagram socket " + format_mac(sid) + " port 5 is not taking its datagrams; ";
    for (const std::string& line : AdhocLog::instance().lines()) lines += line.find(text) != std::string::npos ? 1 : 0;
    return lines;
  }
};

// Ann floods Sid, whose socket never reads, with datagrams of one size while
// the server's clock stands still. However full Sid's queue, each datagram
// costs the server a bounded number of frame headers read again (old: the
// queue's first 64 KiB walked again for every one, 4,681 headers for an
// empty datagram); and the drops are given by one log line per second.
TEST_P(RelayDropCost, EachDatagramForASinkThatNeverReadsCostsABoundedWork) {
  const DropCostCase& c = GetParam();
  const Mac ann = queue_mac(1);
  const Mac sid = queue_mac(2);
  ASSERT_NO_FATAL_FAILURE(player(ann, "127.0.96.1"));
  ASSERT_NO_FATAL_FAILURE(player(sid, "127.0.97.1"));
  const std::vector<int> sender = open_driven({RelayInit{kRelayDatagram, ann, 5, Mac{}, 0}}, "127.0.96.1");
  ASSERT_EQ(sender.size(), 1u);
  ASSERT_EQ(open_driven({RelayInit{kRelayDatagram, sid, 5, Mac{}, 0}}, "127.0.97.1", 4096).size(), 1u);
  const std::string one = queue_datagram(sid, 5, c.size, 0);
  std::string pending;
  pending.reserve(one.size() * static_cast<std::size_t>(c.datagrams));
  for (int d = 0; d < c.datagrams; ++d) pending += one;
  const auto handled = [&] { return impl.relayed_messages + impl.dropped_datagrams; };
  const std::uint64_t before = handled();
  const std::uint64_t examined_before = impl.relay_frames_examined;
  const auto total = static_cast<std::uint64_t>(c.datagrams);
  ASSERT_TRUE(cycle_until([&] {
    budget_push(sender[0], pending);
    return handled() - before == total;
  })) << handled() - before << " of " << total << " datagrams handled";
  const std::uint64_t examined = impl.build_status(impl.cycle_ns).relay_frames_examined - examined_before;
  std::printf("[relay] %s: %llu frame headers read again for %llu datagrams, %llu dropped\n", c.name,
              static_cast<unsigned long long>(examined), static_cast<unsigned long long>(total),
              static_cast<unsigned long long>(impl.dropped_datagrams));
  EXPECT_GT(impl.dropped_datagrams, 0u) << "Sid's socket was never found not reading";
  EXPECT_LE(examined, 2 * total) << "frame headers read again for " << total << " datagrams";
  // The clock stood still: one line so far; a second later the next drop
  // gives the count of those since.
  EXPECT_EQ(drop_lines(sid), 1);
  advance_ms(1000);
  std::string more = one;
  ASSERT_TRUE(cycle_until([&] {
    budget_push(sender[0], more);
    return handled() - before == total + 1;
  }));
  EXPECT_EQ(drop_lines(sid), 2);
}

INSTANTIATE_TEST_SUITE_P(Sizes, RelayDropCost,
                         ::testing::Values(DropCostCase{"Empty", 0, 100000}, DropCostCase{"SixtyFourBytes", 64, 20000},
                                           DropCostCase{"OneKib", 1024, 2000}),
                         [](const ::testing::TestParamInfo<DropCostCase>& info) { return info.param.name; });

// Ann floods Sid, whose socket never reads, in five rounds a second apart
// on the server's clock. The counts the drop lines give, and those no line
// has given yet, add up to every datagram dropped for him: each line counts
// the drops since the line before.
TEST_F(RelayQueues, TheDropLinesAddUpToTheDatagramsDropped) {
  const Mac ann = queue_mac(1);
  const Mac sid = queue_mac(2);
  ASSERT_NO_FATAL_FAILURE(player(ann, "127.0.126.1"));
  ASSERT_NO_FATAL_FAILURE(player(sid, "127.0.127.1"));
  const std::vector<int> sender = open_driven({RelayInit{kRelayDatagram, ann, 5, Mac{}, 0}}, "127.0.126.1");
  ASSERT_EQ(sender.size(), 1u);
  ASSERT_EQ(open_driven({RelayInit{kRelayDatagram, sid, 5, Mac{}, 0}}, "127.0.127.1", 4096).size(), 1u);
  constexpr int kRounds = 5;
  constexpr std::uint64_t kPerRound = 800;
  const std::string one = queue_datagram(sid, 5, 1024, 0);
  const auto handled = [&] { return impl.relayed_messages + impl.dropped_datagrams; };
  for (int round = 0; round < kRounds; ++round) {
    std::string pending;
    for (std::uint64_t d = 0; d < kPerRound; ++d) pending += one;
    const std::uint64_t target = handled() + kPerRound;
    ASSERT_TRUE(cycle_until([&] {
      budget_push(sender[0], pending);
      return handled() == target;
    })) << "round " << round;
    advance_ms(1000);
  }
  const std::regex drops("datagram socket " + format_mac(sid) + " port 5 is not taking its datagrams; ([0-9]+) dropped");
  std::uint64_t logged = 0;
  int lines = 0;
  for (const std::string& line : AdhocLog::instance().lines()) {
    std::smatch match;
    if (!std::regex_search(line, match, drops)) continue;
    logged += std::stoull(match[1].str());
    ++lines;
  }
  const RelayConnection* filed = driven_relay(1, sid, 5);
  ASSERT_NE(filed, nullptr);
  std::printf("[relay] %d drop lines gave %llu dropped, %llu not yet given, of %llu\n", lines,
              static_cast<unsigned long long>(logged), static_cast<unsigned long long>(filed->drops_unlogged),
              static_cast<unsigned long long>(impl.dropped_datagrams));
  EXPECT_GE(lines, 2) << "drops in several seconds gave fewer lines";
  EXPECT_GT(impl.dropped_datagrams, 0u);
  EXPECT_EQ(logged + filed->drops_unlogged, impl.dropped_datagrams)
      << "the drop lines do not add up to the datagrams dropped";
}

// Ann sends Sid 2,000 datagrams of 1 KiB; Sid reads 1 KiB a cycle, a
// trickle the kernel passes on a little at a time. He is found not reading,
// and from the cut on his queue never passes the small limit and one
// datagram, though the kernel takes a little of it every cycle.
TEST_F(RelayQueues, ATrickleReaderIsFoundNotReadingAndKeepsTheSmallLimit) {
  ReadingPair pair;
  ASSERT_NO_FATAL_FAILURE(reading_pair("127.0.124.1", "127.0.125.1", pair));
  constexpr std::uint64_t kDatagrams = 2000;
  constexpr std::uint32_t kSize = 1024;
  const std::size_t frame = kDatagramHeaderLength + kSize;
  std::string pending;
  for (std::uint64_t d = 0; d < kDatagrams; ++d) pending += queue_datagram(pair.to, 5, kSize, static_cast<int>(d));
  const RelayConnection* filed = driven_relay(1, pair.to, 5);
  ASSERT_NE(filed, nullptr);
  bool cut = false;
  std::size_t most_after_cut = 0;
  std::size_t taken = 0;
  ASSERT_TRUE(cycle_until([&] {
    cut = cut || filed->not_reading;
    if (cut) most_after_cut = std::max(most_after_cut, queued_for(*filed));
    budget_push(pair.sender, pending);
    char buffer[1024];
    const ssize_t n = ::recv(pair.reader, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) taken += static_cast<std::size_t>(n);
    return impl.relayed_messages + impl.dropped_datagrams == kDatagrams;
  })) << impl.relayed_messages + impl.dropped_datagrams << " of " << kDatagrams << " datagrams handled";
  std::printf("[relay] a trickle reader took %zu bytes; its queue held %zu at most after the cut\n", taken,
              most_after_cut);
  EXPECT_TRUE(cut) << "the trickle reader was never found not reading";
  EXPECT_GT(taken, 0u);
  EXPECT_LE(most_after_cut, kNonReaderQueue + frame) << "the trickle reader's queue grew past the small limit";
}

// A burst of 600 KiB from Ann reaches the relay in one cycle, before Ben's
// socket has been offered any of it (the relay read it at once). Ben is not
// found not reading: he keeps a reader's limit queued, and once he reads,
// all of it reaches him; and so again for the next burst.
TEST_F(RelayQueues, AReaderOfferedABurstBeforeAnySendIsNotFoundNotReading) {
  ReadingPair pair;
  ASSERT_NO_FATAL_FAILURE(reading_pair("127.0.126.1", "127.0.127.1", pair));
  const RelayConnection* from = driven_relay(1, pair.from, 5);
  RelayConnection* to = const_cast<RelayConnection*>(driven_relay(1, pair.to, 5));
  ASSERT_NE(from, nullptr);
  ASSERT_NE(to, nullptr);
  const std::string data(4096, 'b');
  // Twice: the second burst comes once Ben has taken all of the first.
  for (const char* burst : {"first", "second"}) {
    SCOPED_TRACE(std::string("the ") + burst + " burst");
    for (int d = 0; d < 150; ++d) impl.forward_datagram(*from, *to, data.data(), data.size());
    EXPECT_FALSE(to->not_reading) << "a burst queued before any send marked Ben not reading";
    // Each datagram is charged its record too; the bytes it will send are
    // its frames.
    EXPECT_GE(to->queued + kDatagramHeaderLength + data.size() + kRelayDatagramOverheadBytes, kRelayOutputLimitBytes)
        << "Ben's queue was cut";
    const std::size_t queued = to->queued - to->datagrams.count * kRelayDatagramOverheadBytes;
    std::string got;
    EXPECT_TRUE(cycle_until([&] {
      budget_take(pair.reader, got);
      return to->queued == 0;
    })) << "Ben's queue never emptied";
    got += read_bounded(pair.reader, queued - std::min(queued, got.size()));
    EXPECT_EQ(got.size(), queued) << "not all that was queued for Ben reached him";
  }
}

// Ann sends Sid numbered datagrams of 1 KiB while Sid's socket reads
// nothing; once Sid has been offered a reader's limit more than the kernel
// took, he is found not reading and his queue is cut. Only what lies
// past its first 64 KiB goes: the whole datagrams queued within them when
// the cut came all reach him, in order, once he reads.
TEST_F(RelayQueues, ASinkFoundNotReadingKeepsTheFirstSixtyFourKibOfItsQueue) {
  const Mac ann = queue_mac(1);
  const Mac sid = queue_mac(2);
  ASSERT_NO_FATAL_FAILURE(player(ann, "127.0.98.1"));
  ASSERT_NO_FATAL_FAILURE(player(sid, "127.0.99.1"));
  const std::vector<int> sender = open_driven({RelayInit{kRelayDatagram, ann, 5, Mac{}, 0}}, "127.0.98.1");
  const std::vector<int> sink = open_driven({RelayInit{kRelayDatagram, sid, 5, Mac{}, 0}}, "127.0.99.1", 4096);
  ASSERT_EQ(sender.size(), 1u);
  ASSERT_EQ(sink.size(), 1u);
  constexpr int kDatagrams = 1000;
  constexpr std::uint32_t kSize = 1024;
  const auto numbered = [](const Mac& to, int n) {
    std::string bytes;
    append_datagram_header(bytes, DatagramHeader{to, 5, kSize});
    put_u32(bytes, static_cast<std::uint32_t>(n));
    bytes.append(kSize - 4, static_cast<char>(n));
    return bytes;
  };
  std::string pending;
  for (int d = 0; d < kDatagrams; ++d) pending += numbered(sid, d);
  // Sid's queue, as it was before each cycle, until he is found not reading:
  // the whole frames taken for the kernel, then those waiting their turn
  // (Ann's alone, in order).
  std::string before_cut;
  const RelayConnection* filed = driven_relay(1, sid, 5);
  ASSERT_NE(filed, nullptr);
  ASSERT_TRUE(cycle_until([&] {
    if (!filed->not_reading) {
      before_cut = filed->link.output.substr(filed->frame_rest);
      for (const auto& [key, holder] : filed->datagrams.holders) {
        for (const std::string& frame : holder.frames) before_cut += frame;
      }
    }
    budget_push(sender[0], pending);
    return impl.relayed_messages + impl.dropped_datagrams == kDatagrams;
  }));
  ASSERT_TRUE(filed->not_reading) << "Sid was never found not reading";
  // The numbers of the whole datagrams that ended within 64 KiB of his
  // queue when the cut came, each charged its frame and its record: the
  // front of the queue did not move in that cycle before the cut.
  std::vector<std::uint32_t> kept;
  std::size_t charged = 0;
  for (std::size_t at = 0; at + kDatagramHeaderLength + 4 <= before_cut.size();) {
    const DatagramHeader header = parse_datagram_header(reinterpret_cast<const std::uint8_t*>(before_cut.data()) + at);
    charged += kDatagramHeaderLength + header.length + kRelayDatagramOverheadBytes;
    if (charged > kNonReaderQueue || at + kDatagramHeaderLength + header.length > before_cut.size()) break;
    kept.push_back(get_u32(reinterpret_cast<const std::uint8_t*>(before_cut.data()) + at + kDatagramHeaderLength));
    at += kDatagramHeaderLength + header.length;
  }
  ASSERT_GE(kept.size(), 32u) << "the queue held too little when the cut came";
  // Sid reads everything: until the server's queue is empty and the last
  // datagram kept at the cut has reached him whole (what the server's kernel
  // still held when its queue emptied comes later).
  std::string got;
  std::vector<std::uint32_t> received;
  std::size_t parsed = 0;
  const auto take_whole = [&] {
    budget_take(sink[0], got);
    while (parsed + kDatagramHeaderLength + 4 <= got.size()) {
      const DatagramHeader header =
          parse_datagram_header(reinterpret_cast<const std::uint8_t*>(got.data()) + parsed);
      if (parsed + kDatagramHeaderLength + header.length > got.size()) break;
      received.push_back(get_u32(reinterpret_cast<const std::uint8_t*>(got.data()) + parsed + kDatagramHeaderLength));
      parsed += kDatagramHeaderLength + header.length;
    }
    return filed->queued == 0 && std::find(received.begin(), received.end(), kept.back()) != received.end();
  };
  EXPECT_TRUE(cycle_until(take_whole)) << "the datagrams kept at the cut did not all reach Sid";
  const auto first = std::find(received.begin(), received.end(), kept.front());
  ASSERT_NE(first, received.end()) << "datagram " << kept.front() << ", first of the " << kept.size()
                                   << " within 64 KiB of the queue at the cut, never reached Sid";
  ASSERT_GE(static_cast<std::size_t>(received.end() - first), kept.size());
  EXPECT_TRUE(std::equal(kept.begin(), kept.end(), first))
      << "not every datagram within the first 64 KiB at the cut reached Sid in order";
}

// ---- A slow receiver's queue is shared by sender ---------------------------------

struct FairCase {
  const char* name;
  int flooders;
};

class RelayFairQueues : public RelayQueues, public ::testing::WithParamInterface<FairCase> {};

// Rae's socket takes 5,000 bytes a cycle (a slow link). Flooders, each on an
// IPv4 /16 of its own, send her datagrams of 1 KiB as fast as the server
// takes them; Hal sends her a numbered datagram of 256 bytes every 10
// cycles, 50 in all. Her queue is shared by sender: every one of Hal's
// datagrams reaches her, and what reaches her between Hal's send and his
// datagram's arrival (what was queued ahead of it, the kernels' buffers
// included) stays within about one round of the senders and what the
// kernels hold. (Old: one first-in first-out queue per receiver
// dropped whatever arrived when it was full, Hal's datagrams too, and his
// datagrams waited behind the whole queue.)
TEST_P(RelayFairQueues, AQuietSendersDatagramsAllArriveAboutOneRoundLate) {
  const FairCase& c = GetParam();
  const Mac rae = queue_mac(20);
  const Mac hal = queue_mac(21);
  ASSERT_NO_FATAL_FAILURE(player(rae, "127.13.0.1"));
  ASSERT_NO_FATAL_FAILURE(player(hal, "127.14.0.1"));
  const std::vector<int> reader = open_driven({RelayInit{kRelayDatagram, rae, 5, Mac{}, 0}}, "127.13.0.1", 4096);
  ASSERT_EQ(reader.size(), 1u);
  // The flooders' sockets come first, so a cycle hands their datagrams to
  // Rae's queue before Hal's.
  std::vector<int> flooders;
  for (int f = 0; f < c.flooders; ++f) {
    const Mac mac = queue_mac(30 + f);
    const std::string from = "127." + std::to_string(60 + f) + ".0.1";
    ASSERT_NO_FATAL_FAILURE(player(mac, from.c_str()));
    const std::vector<int> opened = open_driven({RelayInit{kRelayDatagram, mac, 5, Mac{}, 0}}, from.c_str());
    ASSERT_EQ(opened.size(), 1u);
    flooders.push_back(opened[0]);
  }
  const std::vector<int> honest = open_driven({RelayInit{kRelayDatagram, hal, 5, Mac{}, 0}}, "127.14.0.1");
  ASSERT_EQ(honest.size(), 1u);
  const std::string flood = queue_datagram(rae, 5, 1024, 7);
  std::vector<std::string> pending(flooders.size());
  constexpr int kHonest = 50;
  std::vector<std::size_t> sent_at(kHonest, 0);  // Rae's bytes received when each was sent
  std::vector<std::size_t> ahead(kHonest, 0);
  std::vector<bool> arrived(kHonest, false);
  std::size_t received = 0;
  std::string got;
  const auto take = [&] {
    receive_frames(reader[0], 5000, got, received, [&](const DatagramHeader& header, const std::uint8_t* data) {
      if (header.mac == hal && header.length == 256) {
        const std::uint32_t n = get_u32(data);
        if (n < kHonest && !arrived[n]) {
          arrived[n] = true;
          ahead[n] = received - sent_at[n];
        }
      }
    });
  };
  for (int cycle = 0; cycle < 10 * kHonest + 200; ++cycle) {
    for (std::size_t f = 0; f < flooders.size(); ++f) {
      while (pending[f].size() < 65536) pending[f] += flood;
      budget_push(flooders[f], pending[f]);
    }
    if (cycle % 10 == 0 && cycle / 10 < kHonest) {
      const int n = cycle / 10;
      std::string datagram;
      append_datagram_header(datagram, DatagramHeader{rae, 5, 256});
      put_u32(datagram, static_cast<std::uint32_t>(n));
      datagram.append(252, 'h');
      sent_at[static_cast<std::size_t>(n)] = received;
      ASSERT_EQ(::send(honest[0], datagram.data(), datagram.size(), MSG_NOSIGNAL), static_cast<ssize_t>(datagram.size()));
    }
    impl.cycle(0);
    take();
  }
  int count = 0;
  std::size_t most = 0;
  for (int n = 0; n < kHonest; ++n) {
    count += arrived[static_cast<std::size_t>(n)] ? 1 : 0;
    if (arrived[static_cast<std::size_t>(n)]) most = std::max(most, ahead[static_cast<std::size_t>(n)]);
  }
  std::printf("[relay] %s: %d of %d of Hal's datagrams arrived, at most %zu bytes ahead of one\n", c.name, count,
              kHonest, most);
  EXPECT_EQ(count, kHonest) << "Hal's datagrams lost beside the flood";
  // Rae's kernel buffer and the server's (8 KiB each), a batch taken for the
  // kernel (16 KiB), and a round of the senders, each a quantum and a frame.
  const std::size_t round = static_cast<std::size_t>(c.flooders + 1) * (kRelayFairQuantumBytes + kDatagramHeaderLength + 1024);
  EXPECT_LE(most, 2 * 8192 + kRelayDatagramBatchBytes + round) << "Hal's datagram waited behind more than a round";
  EXPECT_GT(impl.dropped_datagrams, 0u) << "the flood was never cut";
}

INSTANTIATE_TEST_SUITE_P(Flooders, RelayFairQueues,
                         ::testing::Values(FairCase{"OneFlooder", 1}, FairCase{"TwoFlooders", 2},
                                           FairCase{"FourFlooders", 4}),
                         [](const ::testing::TestParamInfo<FairCase>& info) { return info.param.name; });

// ---- A datagram socket that reads ------------------------------------------------

struct BurstCase {
  const char* name;
  std::uint32_t size;          // of each of the 256 datagrams
  int receive_buffer;          // of Ben's socket; 0: the system's
  bool earned_windows;         // the relay's sockets earn bigger windows as they move data (else they stay small)
  std::size_t read_per_cycle;  // the most Ben reads in a cycle; 0: all there is
  bool after_the_burst;        // Ben reads only once the server has handled every datagram
};

class RelayBurstQueues : public RelayQueues, public ::testing::WithParamInterface<BurstCase> {};

// Ann sends Ben a burst of 256 datagrams at once (what a game may have in
// flight; of 4 KiB, 1 MiB); Ben's socket takes little and he reads slowly,
// or only once the burst has been handled. Every datagram reaches him, in
// order. (Old: a burst of 1 MiB to a reader whose window was still opening
// passed the queue's 512 KiB, and the relay, offered more than the kernel
// took, found him not reading and cut the queue: 82 of 256 arrived.)
TEST_P(RelayBurstQueues, AReaderLosesNothingOfABurst) {
  const BurstCase& c = GetParam();
  const Mac ann = queue_mac(1);
  const Mac ben = queue_mac(2);
  if (c.earned_windows) impl.start_relay_kernel_budget();
  ASSERT_NO_FATAL_FAILURE(player(ann, "127.0.92.1"));
  ASSERT_NO_FATAL_FAILURE(player(ben, "127.0.93.1"));
  const std::vector<int> sender = open_driven({RelayInit{kRelayDatagram, ann, 5, Mac{}, 0}}, "127.0.92.1");
  const std::vector<int> reader =
      open_driven({RelayInit{kRelayDatagram, ben, 5, Mac{}, 0}}, "127.0.93.1", c.receive_buffer);
  ASSERT_EQ(sender.size(), 1u);
  ASSERT_EQ(reader.size(), 1u);
  constexpr int kBurst = 256;
  std::string pending;
  std::string expected;
  for (int d = 0; d < kBurst; ++d) {
    pending += queue_datagram(ben, 5, c.size, d);
    expected += queue_datagram(ann, 5, c.size, d);
  }
  const RelayConnection* filed = driven_relay(1, ben, 5);
  ASSERT_NE(filed, nullptr);
  std::string got;
  const auto read_some = [&] {
    char buffer[16384];
    std::size_t room = c.read_per_cycle == 0 ? expected.size() : c.read_per_cycle;
    while (room > 0) {
      const ssize_t n = ::recv(reader[0], buffer, std::min(room, sizeof buffer), MSG_DONTWAIT);
      if (n <= 0) return;
      got.append(buffer, static_cast<std::size_t>(n));
      room -= static_cast<std::size_t>(n);
    }
  };
  ASSERT_TRUE(cycle_until([&] {
    budget_push(sender[0], pending);
    const bool handled = impl.relayed_messages + impl.dropped_datagrams == kBurst;
    if (!c.after_the_burst || handled) read_some();
    return handled && queued_for(*filed) == 0;
  })) << impl.relayed_messages + impl.dropped_datagrams << " of " << kBurst << " datagrams handled";
  got += read_bounded(reader[0], expected.size() - std::min(expected.size(), got.size()));
  std::string frames = got;
  const int arrived = queue_frames(frames);
  std::printf("[relay] %s: %d of %d datagrams arrived, %llu dropped\n", c.name, arrived, kBurst,
              static_cast<unsigned long long>(impl.dropped_datagrams));
  EXPECT_EQ(impl.dropped_datagrams, 0u);
  EXPECT_EQ(impl.relayed_messages, static_cast<std::uint64_t>(kBurst));
  EXPECT_EQ(arrived, kBurst);
  EXPECT_TRUE(got == expected) << got.size() << " of " << expected.size() << " bytes came, or not in order";
}

INSTANTIATE_TEST_SUITE_P(
    Readers, RelayBurstQueues,
    ::testing::Values(BurstCase{"ReadsEightKibACycle", 1024, 4096, false, 8192, false},
                      BurstCase{"ReadsOnceTheBurstIsHandled", 1024, 4096, false, 0, true},
                      BurstCase{"AMibReadSixteenKibACycleAsItsWindowOpens", 4096, 0, true, 16384, false},
                      BurstCase{"AMibReadOnceItIsHandled", 4096, 0, true, 0, true}),
    [](const ::testing::TestParamInfo<BurstCase>& info) { return info.param.name; });

// Ann floods Ben's socket with datagrams of 1 KiB as fast as the server
// takes them. Ben reads nothing, and is found not reading; then he reads
// 64 KiB a cycle while the flood goes on, so his queue never empties. Cal
// then sends him a burst of 200 numbered datagrams of 1 KiB: every one
// reaches him, in order. (Old: a socket found not reading kept the small
// limit until its queue had emptied, which a flood never lets it do; Cal
// could hold no more than the flood in 64 KiB, and most of his burst was
// dropped.)
TEST_F(RelayQueues, ASocketFoundNotReadingThatReadsAgainTakesABurstBesideAFlood) {
  const Mac ann = queue_mac(1);
  const Mac ben = queue_mac(2);
  const Mac cal = queue_mac(3);
  impl.start_relay_kernel_budget();
  ASSERT_NO_FATAL_FAILURE(player(ann, "127.0.100.1"));
  ASSERT_NO_FATAL_FAILURE(player(ben, "127.0.101.1"));
  ASSERT_NO_FATAL_FAILURE(player(cal, "127.0.102.1"));
  const std::vector<int> flooder = open_driven({RelayInit{kRelayDatagram, ann, 5, Mac{}, 0}}, "127.0.100.1");
  const std::vector<int> reader = open_driven({RelayInit{kRelayDatagram, ben, 5, Mac{}, 0}}, "127.0.101.1", 4096);
  const std::vector<int> quiet = open_driven({RelayInit{kRelayDatagram, cal, 5, Mac{}, 0}}, "127.0.102.1");
  ASSERT_EQ(flooder.size(), 1u);
  ASSERT_EQ(reader.size(), 1u);
  ASSERT_EQ(quiet.size(), 1u);
  const RelayConnection* filed = driven_relay(1, ben, 5);
  ASSERT_NE(filed, nullptr);
  const std::string flood = queue_datagram(ben, 5, 1024, 7);
  std::string flooding;
  const auto flood_on = [&] {
    while (flooding.size() < 65536) flooding += flood;
    budget_push(flooder[0], flooding);
  };
  ASSERT_TRUE(cycle_until([&] {
    flood_on();
    return filed->not_reading;
  }, 5000)) << "Ben, who reads nothing, was never found not reading";
  // Cal's datagrams as Ben reads them: their numbers, in order; and all
  // that Ben has read.
  std::vector<std::uint32_t> from_cal;
  std::string got;
  std::size_t read = 0;
  const auto read_some = [&] {
    char buffer[16384];
    for (std::size_t room = 65536; room > 0;) {
      const ssize_t n = ::recv(reader[0], buffer, std::min(room, sizeof buffer), MSG_DONTWAIT);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
      read += static_cast<std::size_t>(n);
      room -= static_cast<std::size_t>(n);
    }
    std::size_t at = 0;
    while (got.size() - at >= kDatagramHeaderLength) {
      const DatagramHeader header = parse_datagram_header(reinterpret_cast<const std::uint8_t*>(got.data()) + at);
      if (got.size() - at - kDatagramHeaderLength < header.length) break;
      if (header.mac == cal) {
        from_cal.push_back(get_u32(reinterpret_cast<const std::uint8_t*>(got.data()) + at + kDatagramHeaderLength));
      }
      at += kDatagramHeaderLength + header.length;
    }
    got.erase(0, at);
  };
  // Ben reads 128 KiB while the flood goes on.
  ASSERT_TRUE(cycle_until([&] {
    flood_on();
    read_some();
    return read >= 131072;
  }, 5000)) << "Ben could not read 128 KiB beside the flood";
  constexpr std::uint32_t kBurst = 200;
  std::string burst;
  for (std::uint32_t d = 0; d < kBurst; ++d) {
    append_datagram_header(burst, DatagramHeader{ben, 5, 1024});
    put_u32(burst, d);
    burst.append(1020, 'c');
  }
  cycle_until([&] {
    flood_on();
    budget_push(quiet[0], burst);
    read_some();
    return from_cal.size() >= kBurst;
  }, 5000);
  std::printf("[relay] %zu of %u of Cal's datagrams reached Ben beside the flood\n", from_cal.size(), kBurst);
  std::vector<std::uint32_t> all(kBurst);
  for (std::uint32_t d = 0; d < kBurst; ++d) all[d] = d;
  EXPECT_EQ(from_cal, all) << "Cal's burst did not all reach Ben, in order";
}

// ---- A listening socket that never reads ---------------------------------------

// Cal opens 4,200 stream requests to Lia's listening socket, 60 at a time,
// and resets them again; Lia never reads, and the kernel takes little of
// her socket's output. Her queue of peer records never passes what as many
// connects as the relay takes could have waiting (2048 records of 10
// bytes), the requests beyond it wait; once she reads, the next request
// reaches her.
TEST_F(RelayQueues, AListeningSocketThatNeverReadsIsQueuedNoMoreRequestsThanItsLimit) {
  const Mac lia = queue_mac(1);
  const Mac cal = queue_mac(2);
  ASSERT_NO_FATAL_FAILURE(player(lia, "127.0.94.1"));
  ASSERT_NO_FATAL_FAILURE(player(cal, "127.0.95.1"));
  const std::vector<int> listening =
      open_driven({RelayInit{kRelayListen, lia, 20, Mac{}, 0}}, "127.0.94.1", 4096);
  ASSERT_EQ(listening.size(), 1u);
  RelayConnection* listener = driven_relay(2, lia, 20);
  ASSERT_NE(listener, nullptr);
  const int small = 4096;
  ::setsockopt(listener->link.socket, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  constexpr std::size_t kLimit = 2048 * kPeerRecordLength;
  const auto connects_open = [&] {
    int open = 0;
    for (const auto& [id, connection] : impl.relay) open += connection.kind == 3 ? 1 : 0;
    return open;
  };
  std::size_t most = 0;
  for (int round = 0; round < 70; ++round) {
    std::vector<RelayInit> inits;
    for (int i = 0; i < 60; ++i) {
      inits.push_back(RelayInit{kRelayConnect, cal, static_cast<std::uint16_t>(1000 + i), lia, 20});
    }
    const std::vector<int> connects = open_driven(inits, "127.0.95.1");
    ASSERT_EQ(connects.size(), inits.size()) << "round " << round;
    most = std::max(most, listener->link.output.size());
    for (const int s : connects) reset_client(s);
    ASSERT_TRUE(cycle_until([&] { return connects_open() == 0; })) << "round " << round;
    most = std::max(most, listener->link.output.size());
  }
  std::printf("[relay] a listening socket that never reads: %zu bytes of peer records queued at most\n", most);
  EXPECT_LE(most, kLimit + kPeerRecordLength);
  EXPECT_LE(impl.build_status(impl.cycle_ns).relay_queued_bytes, kLimit + kPeerRecordLength);

  // Lia reads everything; Cal's next request reaches her.
  std::string records;
  ASSERT_TRUE(cycle_until([&] {
    budget_take(listening[0], records);
    return listener->link.output.empty();
  }));
  budget_take(listening[0], records);
  ASSERT_EQ(open_driven({RelayInit{kRelayConnect, cal, 999, lia, 20}}, "127.0.95.1").size(), 1u);
  std::string next;
  ASSERT_TRUE(cycle_until([&] {
    budget_take(listening[0], next);
    return !next.empty();
  }));
  EXPECT_EQ(next, build_peer_record(cal, 999));
}

// ---- Making room at the budget ----------------------------------------------------

// With the budget at 1 MiB, networks A and B each fill their half with whole
// datagrams queued for eight sinks of theirs that never read (four at each
// of two addresses, which hold a quarter each); then C, a third network,
// passes ten datagrams of 20 KiB between two players who read, which needs
// room: queues of A and B are dropped. Every datagram is counted once,
// relayed or dropped, and the drops are exactly what the sinks of A and B
// never received once they read.
TEST_F(RelayQueues, QueuesDroppedForAThirdNetworkCountEveryDatagram) {
  constexpr std::size_t kBudget = std::size_t{1} << 20;
  impl.relay_budget = kBudget;
  // 16 frames of 16 KiB fill an address's quarter exactly.
  constexpr std::uint32_t kSinkSize = 16384 - kDatagramHeaderLength;
  struct Network {
    std::vector<int> sinks;  // four of the first player's, four of the second's
    std::vector<Mac> sink_macs;
    int sender = -1;
    std::string pending;
    std::uint64_t sent = 0;
    std::string text;  // as the server names it
  };
  std::vector<Network> networks(2);
  for (int n = 0; n < 2; ++n) {
    Network& net = networks[n];
    for (int a = 0; a < 2; ++a) {
      const std::string from = "127.0." + std::to_string(100 + n) + "." + std::to_string(1 + a);
      const Mac mac = queue_mac(1 + 2 * n + a);
      ASSERT_NO_FATAL_FAILURE(player(mac, from.c_str()));
      std::vector<RelayInit> inits;
      for (int p = 1; p <= 4; ++p) inits.push_back(RelayInit{kRelayDatagram, mac, static_cast<std::uint16_t>(p), Mac{}, 0});
      const std::vector<int> sinks = open_driven(inits, from.c_str(), 4096);
      ASSERT_EQ(sinks.size(), 4u);
      net.sinks.insert(net.sinks.end(), sinks.begin(), sinks.end());
      for (int p = 0; p < 4; ++p) net.sink_macs.push_back(mac);
      if (a == 0) {
        const std::vector<int> sender = open_driven({RelayInit{kRelayDatagram, mac, 100, Mac{}, 0}}, from.c_str());
        ASSERT_EQ(sender.size(), 1u);
        net.sender = sender[0];
        net.text = driven_relay(1, mac, 100)->link.network_text;
      }
    }
    for (int d = 0; d < 8 * 6; ++d) {
      net.pending += queue_datagram(net.sink_macs[d % 8], static_cast<std::uint16_t>(1 + d % 4), kSinkSize, d);
      ++net.sent;
    }
  }
  const std::uint64_t sent_to_sinks = networks[0].sent + networks[1].sent;
  ASSERT_TRUE(cycle_until([&] {
    for (Network& net : networks) budget_push(net.sender, net.pending);
    return impl.relayed_messages + impl.dropped_datagrams == sent_to_sinks;
  }));
  // Within a datagram of each address (each is charged its record as well
  // as its frame, so a quarter holds one fewer) and the frame the kernel may
  // have begun taking.
  constexpr std::size_t kSlack = 2 * (16384 + kRelayDatagramOverheadBytes) + 16384;
  ASSERT_GE(network_held(networks[0].text), kBudget / 2 - kSlack) << "network A did not fill its half";
  ASSERT_GE(network_held(networks[1].text), kBudget / 2 - kSlack) << "network B did not fill its half";
  const std::uint64_t dropped_before = impl.dropped_datagrams;

  // C's ten datagrams between two players of its own who read.
  const Mac cy = queue_mac(20);
  const Mac cz = queue_mac(21);
  ASSERT_NO_FATAL_FAILURE(player(cy, "127.0.102.1"));
  ASSERT_NO_FATAL_FAILURE(player(cz, "127.0.102.2"));
  TenDatagrams c;
  ASSERT_NO_FATAL_FAILURE(ten_datagrams(cy, "127.0.102.1", cz, "127.0.102.2", c));
  // C's reader reads once the server has taken all ten: they wait in the
  // server together.
  ASSERT_TRUE(cycle_until([&] {
    budget_push(c.sender, c.pending);
    return impl.relayed_messages + impl.dropped_datagrams >= sent_to_sinks + 10;
  }));
  std::string c_got;
  ASSERT_TRUE(cycle_until([&] {
    budget_take(c.reader, c_got);
    return c_got.size() >= c.expected.size();
  })) << c_got.size() << " of " << c.expected.size() << " bytes reached C's reader";
  EXPECT_TRUE(c_got == c.expected);
  EXPECT_GT(impl.dropped_datagrams, dropped_before) << "no queue was dropped";

  // The sinks read what is left for them.
  int received = 0;
  std::vector<std::string> inputs(16);
  ASSERT_TRUE(cycle_until([&] {
    for (int n = 0; n < 2; ++n) {
      for (int k = 0; k < 8; ++k) {
        std::string& input = inputs[n * 8 + k];
        budget_take(networks[n].sinks[k], input);
        received += queue_frames(input);
      }
    }
    for (const auto& [id, connection] : impl.relay) {
      if (queued_for(connection) != 0) return false;
    }
    return true;
  }));
  for (int n = 0; n < 2; ++n) {
    for (int k = 0; k < 8; ++k) {
      std::string& input = inputs[n * 8 + k];
      input += read_bounded(networks[n].sinks[k], 0);
      budget_take(networks[n].sinks[k], input);
      received += queue_frames(input);
      EXPECT_TRUE(input.empty()) << "a sink was left part of a datagram";
    }
  }
  std::printf("[relay] %llu datagrams sent to the sinks, %d received, %llu dropped\n",
              static_cast<unsigned long long>(sent_to_sinks), received,
              static_cast<unsigned long long>(impl.dropped_datagrams));
  EXPECT_EQ(impl.relayed_messages + impl.dropped_datagrams, sent_to_sinks + 10);
  EXPECT_EQ(impl.dropped_datagrams, sent_to_sinks - static_cast<std::uint64_t>(received));
}

// With the budget at 1 MiB: network A holds its half in streams to two
// readers of its own that never read (at two addresses, which hold a
// quarter each), network B a little less in datagrams for two sinks that
// never read, and C, a third network, then needs room for datagrams to a
// player who reads them once they have all been handled. The
// network holding the most gives way, though its queues cannot be dropped:
// one of A's readers is closed, and B keeps every datagram, which its sinks
// receive once they read. The kernel may still take a little of A's streams
// whenever its readers' windows open (a timer's probe, a receive queue
// packed tighter), so B stops short of A by all that their kernel buffers
// could take: A still holds the most when C needs room.
TEST_F(RelayQueues, TheNetworkHoldingTheMostGivesWayThoughItsQueuesAreStreams) {
  constexpr std::size_t kBudget = std::size_t{1} << 20;
  impl.relay_budget = kBudget;
  const Mac abe = queue_mac(1);  // D, streams to A
  const Mac cy = queue_mac(2);   // C
  const Mac cz = queue_mac(3);   // C
  ASSERT_NO_FATAL_FAILURE(player(abe, "127.0.113.1"));
  ASSERT_NO_FATAL_FAILURE(player(cy, "127.0.112.1"));
  ASSERT_NO_FATAL_FAILURE(player(cz, "127.0.112.2"));
  // A's readers; 16 blocks of 16 KiB fill an address's quarter exactly.
  std::vector<Mac> readers;
  std::vector<int> connecting;
  std::vector<int> accepting;
  std::string network_a;
  for (int a = 0; a < 2; ++a) {
    const std::string from = "127.0.110." + std::to_string(1 + a);
    readers.push_back(queue_mac(10 + a));
    ASSERT_NO_FATAL_FAILURE(player(readers[a], from.c_str()));
    ASSERT_EQ(open_driven({RelayInit{kRelayListen, readers[a], 20, Mac{}, 0}}, from.c_str()).size(), 1u);
    const auto port = static_cast<std::uint16_t>(10 + a);
    const std::vector<int> connect = open_driven({RelayInit{kRelayConnect, abe, port, readers[a], 20}}, "127.0.113.1");
    ASSERT_EQ(connect.size(), 1u);
    connecting.push_back(connect[0]);
    const std::vector<int> accept = open_driven({RelayInit{kRelayAccept, readers[a], 20, abe, port}}, from.c_str(), 4096);
    ASSERT_EQ(accept.size(), 1u);
    accepting.push_back(accept[0]);
    network_a = driven_relay(4, readers[a], 20)->link.network_text;
  }
  std::vector<std::string> blocks(2);
  for (std::string& pending : blocks) {
    for (int b = 0; b < 24; ++b) {
      put_u32(pending, 16380);
      pending.append(16380, static_cast<char>(b));
    }
  }
  std::uint64_t last_read = impl.received_bytes;
  int still = 0;
  ASSERT_TRUE(cycle_until([&] {
    for (int a = 0; a < 2; ++a) budget_push(connecting[a], blocks[a]);
    still = impl.received_bytes == last_read ? still + 1 : 0;
    last_read = impl.received_bytes;
    return still >= 100;
  }));
  // All but what the kernel took of the first block of each, once it takes
  // no more.
  std::size_t held_a = network_held(network_a);
  int same = 0;
  ASSERT_TRUE(cycle_until([&] {
    same = network_held(network_a) == held_a ? same + 1 : 0;
    held_a = network_held(network_a);
    return same >= 100;
  }));
  ASSERT_GT(held_a, kBudget / 2 - 2 * 16384) << "A's streams did not fill its half";
  ASSERT_EQ(impl.build_status(impl.cycle_ns).streams, 2u);
  const std::uint64_t blocks_relayed = impl.relayed_messages;
  // What the kernel could still take of A's queues: for each reader, the
  // relay socket's send buffer and the reader's receive buffer, as the
  // kernel counts them.
  std::size_t a_kernel_room = 0;
  for (int a = 0; a < 2; ++a) {
    int send_buffer = 0;
    int receive_buffer = 0;
    socklen_t length = sizeof send_buffer;
    ASSERT_EQ(::getsockopt(driven_relay(4, readers[a], 20)->link.socket, SOL_SOCKET, SO_SNDBUF, &send_buffer, &length),
              0);
    length = sizeof receive_buffer;
    ASSERT_EQ(::getsockopt(accepting[a], SOL_SOCKET, SO_RCVBUF, &receive_buffer, &length), 0);
    a_kernel_room += static_cast<std::size_t>(send_buffer) + static_cast<std::size_t>(receive_buffer);
  }

  // B's datagrams of 2 KiB to its two sinks, one at a time, until one more
  // would leave B within what the kernel could still take of A.
  std::vector<Mac> sinks;
  std::vector<int> sink_sockets;
  for (int b = 0; b < 2; ++b) {
    const std::string from = "127.0.111." + std::to_string(1 + b);
    sinks.push_back(queue_mac(20 + b));
    ASSERT_NO_FATAL_FAILURE(player(sinks[b], from.c_str()));
    const std::vector<int> sink = open_driven({RelayInit{kRelayDatagram, sinks[b], 1, Mac{}, 0}}, from.c_str(), 4096);
    ASSERT_EQ(sink.size(), 1u);
    sink_sockets.push_back(sink[0]);
  }
  const std::vector<int> b_sender = open_driven({RelayInit{kRelayDatagram, sinks[0], 100, Mac{}, 0}}, "127.0.111.1");
  ASSERT_EQ(b_sender.size(), 1u);
  const std::string network_b = driven_relay(1, sinks[0], 1)->link.network_text;
  constexpr std::uint32_t kBSize = 2048 - kDatagramHeaderLength;
  std::vector<std::string> b_expected(2);
  std::uint64_t b_sent = 0;
  while (network_held(network_b) + 2048 + a_kernel_room < network_held(network_a)) {
    ASSERT_LT(b_sent, 1000u);
    const int to = static_cast<int>(b_sent % 2);
    std::string one = queue_datagram(sinks[to], 1, kBSize, static_cast<int>(b_sent));
    b_expected[to] += queue_datagram(sinks[0], 100, kBSize, static_cast<int>(b_sent));
    ++b_sent;
    ASSERT_TRUE(cycle_until([&] {
      budget_push(b_sender[0], one);
      return impl.relayed_messages + impl.dropped_datagrams >= blocks_relayed + b_sent;
    }));
  }
  ASSERT_EQ(impl.dropped_datagrams, 0u);
  const std::uint64_t before_c = impl.relayed_messages;

  // Cy sends Cz ten datagrams of 20 KiB: room is made.
  TenDatagrams c;
  ASSERT_NO_FATAL_FAILURE(ten_datagrams(cy, "127.0.112.1", cz, "127.0.112.2", c));
  ASSERT_TRUE(cycle_until([&] {
    budget_push(c.sender, c.pending);
    return impl.relayed_messages + impl.dropped_datagrams >= before_c + 10;
  }));
  std::string c_got;
  ASSERT_TRUE(cycle_until([&] {
    budget_take(c.reader, c_got);
    return c_got.size() >= c.expected.size() && queued_for(*driven_relay(1, cz, 7)) == 0;
  })) << c_got.size() << " of " << c.expected.size() << " bytes reached C's reader";
  EXPECT_TRUE(c_got == c.expected);
  const int readers_left = (driven_relay(4, readers[0], 20) != nullptr ? 1 : 0) +
                           (driven_relay(4, readers[1], 20) != nullptr ? 1 : 0);
  EXPECT_EQ(readers_left, 1) << "not one of A's readers was closed";
  EXPECT_TRUE(log_contains("its output is not read and another network needs room"));
  EXPECT_EQ(impl.dropped_datagrams, 0u) << "B's datagrams were dropped";

  // B's sinks read: every datagram.
  for (int b = 0; b < 2; ++b) {
    std::string got;
    ASSERT_TRUE(cycle_until([&] {
      budget_take(sink_sockets[b], got);
      return got.size() >= b_expected[b].size() && queued_for(*driven_relay(1, sinks[b], 1)) == 0;
    })) << got.size() << " of " << b_expected[b].size() << " bytes reached B's sink " << b;
    budget_take(sink_sockets[b], got);
    EXPECT_TRUE(got == b_expected[b]) << got.size() << " of " << b_expected[b].size() << " bytes at B's sink " << b;
  }
}

}  // namespace
}  // namespace velmora::adhoc::testing
