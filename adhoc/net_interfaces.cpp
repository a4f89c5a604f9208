/*
 * Turns the system's interface enumeration into IPv4 records, labels each with a kind of network
 * and derives a shorter, reordered list for display. The live enumeration and a list handed in by
 * the caller both pass through interface_info_from_list, so filtering and labelling are the same
 * for either. The display list then drops the broadcast, multicast and raw address fields.
 * Addresses are turned to host order for range tests and shifts, and stored in network order.
 */
#include "adhoc/net_interfaces.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace velmora::adhoc {
namespace {

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }
bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// Whether the host-order address lies in prefix/bits.
bool in_network(std::uint32_t address, std::uint32_t prefix, unsigned bits) {
  // Shifting a 32-bit value by 32 is undefined, hence the separate case for 0 bits. For 10 bits
  // the shift is 22 and the mask 0xFFC00000. The prefix must have no bits set below the mask, or
  // nothing matches it.
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (address & mask) == prefix;
}

std::string lowercased(std::string text) {
  for (char& c : text) {
    // Changes ASCII letters only, so the result does not depend on the locale and the bytes of
    // UTF-8 names stay intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The prefix length of a netmask in network byte order, when it is one.
unsigned prefix_length(std::uint32_t netmask) {
  return static_cast<unsigned>(__builtin_popcount(ntohl(netmask)));
}

}  // namespace

const char* interface_kind(const std::string& names, std::uint32_t address) {
  // The order of the tests decides. This address range wins over any interface name.
  if (in_network(address, 0x64400000, 10)) return "Tailscale";  // 100.64.0.0/10
  if (contains(names, "tailscale")) return "Tailscale";
  if (starts_with(names, "zt") || contains(names, "zerotier")) return "ZeroTier";
  if (starts_with(names, "ham") || contains(names, "hamachi")) return "Hamachi";
  for (const char* prefix : {"utun", "tun", "tap", "wg", "ppp", "ipsec"}) {
    if (starts_with(names, prefix)) return "VPN";
  }
  if (contains(names, "wireguard") || contains(names, "vpn")) return "VPN";
  if (in_network(address, 0x0A000000, 8) || in_network(address, 0xAC100000, 12) ||
      in_network(address, 0xC0A80000, 16)) {
    return "Local network";
  }
  if (in_network(address, 0xA9FE0000, 16)) return "Link-local";
  return "Internet";
}

std::vector<NetInterfaceInfo> interface_info_from_list(const ifaddrs* list) {
  std::vector<NetInterfaceInfo> entries;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // The enumeration has entries for other address families too, and ifa_addr may be null for an
    // interface without an address.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    const unsigned flags = entry->ifa_flags;
    if ((flags & IFF_UP) == 0 || (flags & IFF_RUNNING) == 0 || (flags & IFF_LOOPBACK) != 0) continue;
    sockaddr_in in4;
    // Copied rather than cast, which avoids alignment and aliasing trouble with the generic
    // sockaddr.
    std::memcpy(&in4, entry->ifa_addr, sizeof in4);
    const std::uint32_t host_order = ntohl(in4.sin_addr.s_addr);
    // Catches a 127.x.x.x address on an interface that lacks the loopback flag.
    if ((host_order >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &in4.sin_addr, text, sizeof text) == nullptr) continue;
    NetInterfaceInfo info;
    info.address = text;
    // Linux names an interface once: the name is both the friendly and the
    // system name.
    info.name = entry->ifa_name != nullptr ? entry->ifa_name : "";
    info.kind = interface_kind(lowercased(info.name + " " + info.name), host_order);
    info.ipv4 = in4.sin_addr.s_addr;
    if (entry->ifa_netmask != nullptr && entry->ifa_netmask->sa_family == AF_INET) {
      sockaddr_in mask;
      std::memcpy(&mask, entry->ifa_netmask, sizeof mask);
      const unsigned bits = prefix_length(mask.sin_addr.s_addr);
      if (bits >= 1 && bits <= 30) info.broadcast = htonl(host_order | ~(~std::uint32_t{0} << (32 - bits)));
    }
    info.multicast = (flags & IFF_MULTICAST) != 0;
    entries.push_back(std::move(info));
  }
  return entries;
}

std::vector<NetInterfaceInfo> collect_interface_info() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  // The records own copies of their strings, so the list can be freed right after.
  std::vector<NetInterfaceInfo> entries = interface_info_from_list(list);
  ::freeifaddrs(list);
  return entries;
}

namespace {

std::vector<NetInterface> ordered(const std::vector<NetInterfaceInfo>& infos) {
  std::vector<NetInterface> entries;
  for (const NetInterfaceInfo& info : infos) entries.push_back(NetInterface{info.address, info.name, info.kind});
  // The stable form keeps the enumeration order inside both groups.
  std::stable_partition(entries.begin(), entries.end(),
                        [](const NetInterface& e) { return e.kind != std::string("Link-local"); });
  return entries;
}

}  // namespace

std::vector<NetInterface> interfaces_from_list(const ifaddrs* list) { return ordered(interface_info_from_list(list)); }

std::vector<NetInterface> list_network_interfaces() { return ordered(collect_interface_info()); }

std::string short_host_name(const std::string& name) {
  const std::size_t dot = name.find('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

std::string local_host_name() {
  char name[256] = {};
  // The last byte is held back and stays zero, so the name is terminated even if the system cuts
  // it short.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return short_host_name(name);
}

}  // namespace velmora::adhoc
