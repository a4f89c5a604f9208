// The host's IPv4 interface list: which enumeration entries count and their
// order, on a hand-made enumeration; the machine's own list only for what
// must hold on any host.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>

#include <deque>
#include <string>
#include <vector>

#include "adhoc/net_interfaces.h"

namespace velmora::adhoc {
namespace {

// An enumeration built entry by entry, linked in the order added.
class Enumeration {
 public:
  void add(const char* name, const char* address, unsigned flags, int family = AF_INET) {
    Entry& entry = entries_.emplace_back();
    entry.name = name;
    if (family == AF_INET) {
      entry.in4.sin_family = AF_INET;
      EXPECT_EQ(::inet_pton(AF_INET, address, &entry.in4.sin_addr), 1) << address;
      entry.node.ifa_addr = reinterpret_cast<sockaddr*>(&entry.in4);
    } else if (family == AF_INET6) {
      entry.in6.sin6_family = AF_INET6;
      EXPECT_EQ(::inet_pton(AF_INET6, address, &entry.in6.sin6_addr), 1) << address;
      entry.node.ifa_addr = reinterpret_cast<sockaddr*>(&entry.in6);
    }
    entry.node.ifa_name = entry.name.data();
    entry.node.ifa_flags = flags;
    if (entries_.size() > 1) entries_[entries_.size() - 2].node.ifa_next = &entry.node;
  }
  const ifaddrs* head() const { return entries_.empty() ? nullptr : &entries_.front().node; }

 private:
  struct Entry {
    std::string name;
    sockaddr_in in4{};
    sockaddr_in6 in6{};
    ifaddrs node{};
  };
  std::deque<Entry> entries_;  // stable addresses
};

constexpr unsigned kUp = IFF_UP | IFF_RUNNING;

std::vector<std::string> texts(const std::vector<NetInterface>& list) {
  std::vector<std::string> out;
  for (const NetInterface& entry : list) out.push_back(entry.address + " " + entry.name);
  return out;
}

TEST(NetInterfaces, UpRunningIpv4AddressesWithoutLoopbackAndLinkLocalLast) {
  Enumeration e;
  e.add("lo", "127.0.0.1", kUp | IFF_LOOPBACK);
  e.add("wlan0", "169.254.10.1", kUp);
  e.add("eth0", "192.168.1.20", kUp);
  e.add("eth0", "fe80::1", kUp, AF_INET6);
  e.add("dummy0", "127.0.0.2", kUp);
  e.add("eth1", "10.0.0.5", IFF_UP);       // not running
  e.add("eth2", "10.0.0.6", IFF_RUNNING);  // not up
  e.add("nowhere", "", kUp, AF_UNSPEC);    // no address at all
  e.add("tun0", "100.101.102.103", kUp);
  e.add("eth3", "169.254.0.9", kUp);
  EXPECT_EQ(texts(interfaces_from_list(e.head())),
            (std::vector<std::string>{"192.168.1.20 eth0", "100.101.102.103 tun0", "169.254.10.1 wlan0",
                                      "169.254.0.9 eth3"}));
  EXPECT_TRUE(interfaces_from_list(nullptr).empty());
}

TEST(NetInterfaces, TheHostsListHoldsNoLoopbackAndPutsLinkLocalLast) {
  bool link_local_seen = false;
  for (const NetInterface& entry : list_network_interfaces()) {
    in_addr address{};
    ASSERT_EQ(::inet_pton(AF_INET, entry.address.c_str(), &address), 1) << entry.address;
    EXPECT_NE(entry.address.rfind("127.", 0), 0u) << entry.address;
    const bool link_local = entry.address.rfind("169.254.", 0) == 0;
    EXPECT_TRUE(link_local || !link_local_seen) << entry.address;
    link_local_seen = link_local_seen || link_local;
  }
}

}  // namespace
}  // namespace velmora::adhoc
