// The host's IPv4 interface list: which enumeration entries count and their
// order, on a hand-made enumeration; the machine's own list only for what
// must hold on any host.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "adhoc/net_interfaces.h"

namespace velmora::adhoc {
namespace {

// An enumeration built entry by entry, linked in the order added.
class Enumeration {
 public:
  // A prefix of -1 leaves ifa_netmask null, and a family other than the two handled leaves
  // ifa_addr null, so the address text is then ignored.
  void add(const char* name, const char* address, unsigned flags, int family = AF_INET, int prefix = -1) {
    // The entry is filled in place because its node points into its own name, in4, mask and in6. A
    // copy of a finished entry would still point at the original's fields.
    Entry& entry = entries_.emplace_back();
    entry.name = name;
    if (family == AF_INET) {
      entry.in4.sin_family = AF_INET;
      EXPECT_EQ(::inet_pton(AF_INET, address, &entry.in4.sin_addr), 1) << address;
      entry.node.ifa_addr = reinterpret_cast<sockaddr*>(&entry.in4);
      if (prefix >= 0) {
        entry.mask.sin_family = AF_INET;
        // Shifting a 32-bit value by 32 is undefined, so a prefix of 0 is handled apart. A prefix
        // of 24 shifts by 8 and gives 255.255.255.0.
        entry.mask.sin_addr.s_addr = htonl(prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix));
        entry.node.ifa_netmask = reinterpret_cast<sockaddr*>(&entry.mask);
      }
    } else if (family == AF_INET6) {
      entry.in6.sin6_family = AF_INET6;
      EXPECT_EQ(::inet_pton(AF_INET6, address, &entry.in6.sin6_addr), 1) << address;
      entry.node.ifa_addr = reinterpret_cast<sockaddr*>(&entry.in6);
    }
    entry.node.ifa_name = entry.name.data();
    entry.node.ifa_flags = flags;
    // Only the previous node is touched; the newest keeps its null ifa_next and so ends the list.
    if (entries_.size() > 1) entries_[entries_.size() - 2].node.ifa_next = &entry.node;
  }
  // Null for an empty enumeration. The pointer is good only as long as this object lives.
  const ifaddrs* head() const { return entries_.empty() ? nullptr : &entries_.front().node; }

 private:
  struct Entry {
    std::string name;
    sockaddr_in in4{};
    sockaddr_in mask{};
    sockaddr_in6 in6{};
    ifaddrs node{};
  };
  std::deque<Entry> entries_;  // stable addresses
};

constexpr unsigned kUp = IFF_UP | IFF_RUNNING;

// Address and name go into one string, so a single vector comparison checks both, along with the
// order.
std::vector<std::string> interface_texts(const std::vector<NetInterface>& list) {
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
  // This one lacks IFF_LOOPBACK, so the flag alone is not enough to leave it out: the 127 address
  // has to count too.
  e.add("dummy0", "127.0.0.2", kUp);
  e.add("eth1", "10.0.0.5", IFF_UP);       // not running
  e.add("eth2", "10.0.0.6", IFF_RUNNING);  // not up
  e.add("nowhere", "", kUp, AF_UNSPEC);    // no address at all
  e.add("tun0", "100.101.102.103", kUp);
  e.add("eth3", "169.254.0.9", kUp);
  EXPECT_EQ(interface_texts(interfaces_from_list(e.head())),
            (std::vector<std::string>{"192.168.1.20 eth0", "100.101.102.103 tun0", "169.254.10.1 wlan0",
                                      "169.254.0.9 eth3"}));
  EXPECT_TRUE(interfaces_from_list(nullptr).empty());
}

TEST(NetInterfaces, KindsFollowNamesThenAddresses) {
  struct Case {
    const char* names;
    const char* address;
    const char* kind;
  };
  const std::vector<Case> cases = {
      {"tailscale0 tailscale0", "100.101.102.103", "Tailscale"},
      {"eth0 eth0", "100.70.1.1", "Tailscale"},
      {"my tailscale link", "8.8.8.8", "Tailscale"},
      {"zt5u4y zt5u4y", "8.8.8.8", "ZeroTier"},
      {"the zerotier one", "10.1.1.1", "ZeroTier"},
      {"ham0 ham0", "25.1.2.3", "Hamachi"},
      {"my hamachi", "25.1.2.3", "Hamachi"},
      {"wg0 wg0", "192.168.1.20", "VPN"},
      {"tun0 tun0", "10.8.0.2", "VPN"},
      {"ppp0 ppp0", "8.8.4.4", "VPN"},
      {"corp vpn", "10.0.0.9", "VPN"},
      {"eth0 eth0", "192.168.1.20", "Local network"},
      {"eth0 eth0", "172.31.0.1", "Local network"},
      {"eth0 eth0", "10.255.255.255", "Local network"},
      {"eth0 eth0", "172.32.0.1", "Internet"},
      {"eth0 eth0", "169.254.10.1", "Link-local"},
      {"eth0 eth0", "100.128.0.1", "Internet"},
  };
  for (const Case& c : cases) {
    in_addr address{};
    ASSERT_EQ(::inet_pton(AF_INET, c.address, &address), 1);
    // The kind is asked for with the address in host byte order, unlike the ipv4 and broadcast
    // fields of the records, which hold network order.
    EXPECT_STREQ(interface_kind(c.names, ntohl(address.s_addr)), c.kind) << c.names << " " << c.address;
  }
}

TEST(NetInterfaces, RecordsCarryKindBroadcastAndMulticast) {
  Enumeration e;
  e.add("Wlan0", "169.254.10.1", kUp | IFF_MULTICAST, AF_INET, 16);
  e.add("eth0", "192.168.1.20", kUp | IFF_MULTICAST, AF_INET, 24);
  e.add("WG0", "10.9.0.2", kUp, AF_INET, 32);
  e.add("eth1", "10.0.0.7", kUp, AF_INET, 31);
  e.add("eth2", "10.0.0.8", kUp, AF_INET, 0);
  e.add("eth3", "10.1.0.8", kUp);  // no netmask
  const std::vector<NetInterfaceInfo> infos = interface_info_from_list(e.head());
  // Stops the test here on a wrong count, since the checks below index up to infos[5].
  ASSERT_EQ(infos.size(), 6u);
  // A broadcast of 0 stands for none and becomes an empty string.
  const auto broadcast = [](const NetInterfaceInfo& info) {
    if (info.broadcast == 0) return std::string();
    char text[INET_ADDRSTRLEN];
    in_addr a{info.broadcast};
    return std::string(::inet_ntop(AF_INET, &a, text, sizeof text));
  };
  // The records keep the enumeration order, so the link-local Wlan0 is still first here.
  EXPECT_EQ(infos[0].kind, "Link-local");
  EXPECT_EQ(broadcast(infos[0]), "169.254.255.255");
  EXPECT_TRUE(infos[0].multicast);
  EXPECT_EQ(infos[1].kind, "Local network");
  EXPECT_EQ(broadcast(infos[1]), "192.168.1.255");
  EXPECT_EQ(infos[2].kind, "VPN") << "names are lowered";
  EXPECT_EQ(broadcast(infos[2]), "") << "a /32 has none";
  EXPECT_FALSE(infos[2].multicast);
  EXPECT_EQ(broadcast(infos[3]), "") << "a /31 has none";
  EXPECT_EQ(broadcast(infos[4]), "") << "a prefix of 0 has none";
  EXPECT_EQ(broadcast(infos[5]), "");
  in_addr address{};
  ::inet_pton(AF_INET, "192.168.1.20", &address);
  EXPECT_EQ(infos[1].ipv4, address.s_addr);
  // The user's list puts link-local last.
  EXPECT_EQ(interface_texts(interfaces_from_list(e.head())).front(), "192.168.1.20 eth0");
  // The name keeps its capital; lowering serves only the choice of kind.
  EXPECT_EQ(interface_texts(interfaces_from_list(e.head())).back(), "169.254.10.1 Wlan0");
}

TEST(NetInterfaces, TheHostNameIsCutAtItsFirstDot) {
  EXPECT_EQ(short_host_name("a.b.c"), "a");
  // A leading dot does not cut, as that would leave an empty name.
  EXPECT_EQ(short_host_name(".x"), ".x");
  EXPECT_EQ(short_host_name("plain"), "plain");
  EXPECT_EQ(short_host_name(""), "");
  const std::string host = local_host_name();
  // An empty name or one with a leading dot proves nothing about the cut, so such hosts skip the
  // check.
  if (!host.empty() && host[0] != '.') {
    EXPECT_EQ(host.find('.'), std::string::npos) << host;
  }
}

TEST(NetInterfaces, TheHostsListHoldsNoLoopbackAndPutsLinkLocalLast) {
  bool link_local_seen = false;
  for (const NetInterface& entry : list_network_interfaces()) {
    in_addr address{};
    ASSERT_EQ(::inet_pton(AF_INET, entry.address.c_str(), &address), 1) << entry.address;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_NE(entry.address.rfind("127.", 0), 0u) << entry.address;
    const bool link_local = entry.address.rfind("169.254.", 0) == 0;
    EXPECT_TRUE(link_local || !link_local_seen) << entry.address;
    link_local_seen = link_local_seen || link_local;
  }
}

}  // namespace
}  // namespace velmora::adhoc
