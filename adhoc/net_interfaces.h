#pragma once

// The host computer's own IPv4 addresses: one entry per address of an
// interface that is up and running, loopback left out, each with a word on
// what kind of network it belongs to; and the host computer's name.

#include <ifaddrs.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::adhoc {

// One IPv4 address of a host interface.
struct NetInterface {
  std::string address;  // dotted decimal
  std::string name;     // the interface's name
  std::string kind;     // "Tailscale", "ZeroTier", "Hamachi", "VPN", "Local network", "Link-local" or "Internet"
};

// The fuller record local discovery keeps.
struct NetInterfaceInfo {
  std::string address;
  std::string name;
  std::string kind;
  std::uint32_t ipv4 = 0;       // network byte order
  std::uint32_t broadcast = 0;  // network byte order; 0 when none (prefixes of 0, 31 and 32)
  bool multicast = false;
};

// The records of an interface enumeration (as getifaddrs gives it): IPv4
// addresses of interfaces that are up and running, not loopback and not in
// 127.0.0.0/8, in enumeration order.
std::vector<NetInterfaceInfo> interface_info_from_list(const ifaddrs* list);
// The same of the host's own enumeration; empty when the system cannot tell.
std::vector<NetInterfaceInfo> collect_interface_info();

// The records as the user sees them: enumeration order, except that
// link-local entries come last.
std::vector<NetInterface> interfaces_from_list(const ifaddrs* list);
// The host's interfaces as above; empty when the system cannot tell.
std::vector<NetInterface> list_network_interfaces();

// The kind of network of an interface from its lowercased names and its
// address in host byte order.
const char* interface_kind(const std::string& lowercased_names, std::uint32_t host_order_address);

// The host computer's name up to its first dot (a name that begins with a
// dot stays whole); empty when the system cannot tell.
std::string local_host_name();
// That cut of a given name.
std::string short_host_name(const std::string& name);

}  // namespace velmora::adhoc
