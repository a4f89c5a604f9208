#include "adhoc/net_interfaces.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace velmora::adhoc {
namespace {

bool is_link_local(const NetInterface& entry) { return entry.address.rfind("169.254.", 0) == 0; }

}  // namespace

std::vector<NetInterface> interfaces_from_list(const ifaddrs* list) {
  std::vector<NetInterface> entries;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    const unsigned flags = entry->ifa_flags;
    if ((flags & IFF_UP) == 0 || (flags & IFF_RUNNING) == 0 || (flags & IFF_LOOPBACK) != 0) continue;
    sockaddr_in in4;
    std::memcpy(&in4, entry->ifa_addr, sizeof in4);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&in4.sin_addr);
    if (bytes[0] == 127) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &in4.sin_addr, text, sizeof text) == nullptr) continue;
    entries.push_back(NetInterface{text, entry->ifa_name != nullptr ? entry->ifa_name : "", ""});
  }
  std::stable_partition(entries.begin(), entries.end(), [](const NetInterface& e) { return !is_link_local(e); });
  return entries;
}

std::vector<NetInterface> list_network_interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::vector<NetInterface> entries = interfaces_from_list(list);
  ::freeifaddrs(list);
  return entries;
}

}  // namespace velmora::adhoc
