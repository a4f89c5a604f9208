#pragma once

// The host computer's own IPv4 addresses: one entry per address of an
// interface that is up and running, loopback left out.

#include <ifaddrs.h>

#include <string>
#include <vector>

namespace velmora::adhoc {

// One IPv4 address of a host interface.
struct NetInterface {
  std::string address;  // dotted decimal
  std::string name;     // the interface's name
  std::string kind;     // what kind of network it belongs to; not told yet (empty)
};

// The entries of an interface enumeration (as getifaddrs gives it): IPv4
// addresses of interfaces that are up and running, not loopback and not in
// 127.0.0.0/8, in enumeration order except that link-local ones
// (169.254.0.0/16) come last.
std::vector<NetInterface> interfaces_from_list(const ifaddrs* list);

// The host's interfaces as above; empty when the system cannot tell.
std::vector<NetInterface> list_network_interfaces();

}  // namespace velmora::adhoc
