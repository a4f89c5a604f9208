#pragma once

// The stand-alone ad hoc server: `FarrowNative --adhoc-server [port]` runs
// only the matchmaking and relay server, announces it on the local network,
// prints the addresses players can join and runs until SIGINT or SIGTERM. It
// needs no game files, window, log file or settings.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "adhoc/adhoc_discovery.h"
#include "adhoc/adhoc_server.h"
#include "adhoc/net_interfaces.h"

namespace velmora {

// What the mode reaches of the host; the program uses the defaults, tests a
// fake interface list, a fixed host name, a discovery on loopback and
// string streams.
struct AdhocServerModeSeams {
  std::ostream* out = nullptr;  // null: standard output
  std::ostream* err = nullptr;  // null: standard error
  std::function<std::vector<adhoc::NetInterface>()> interfaces;  // empty: list_network_interfaces
  std::function<std::string()> host_name;                        // empty: local_host_name
  adhoc::AdhocDiscovery* discovery = nullptr;                    // null: AdhocDiscovery::instance
  // Called once the mode waits for the stop signal.
  std::function<void()> ready;
};

// The port of argv[2] (its leading decimal digits; none give 0), 27312
// without one; empty when it is outside 1024 to 65534.
std::optional<std::uint16_t> adhoc_server_port(int argc, char** argv);

// The announced name: the host's name, else the title word and " server".
std::string adhoc_server_name(const std::string& host_name);

// The mode's announcement provider: the name, the product code of the first
// player logged in (the game's own while no one is), the player count.
std::function<adhoc::Announcement()> adhoc_server_provider(const adhoc::AdhocServer& server, std::string name);

// What the mode prints once it runs: the ports and the name, one join address
// per interface, and how to stop it.
std::string adhoc_server_banner(std::uint16_t port, const std::string& name,
                                 const std::vector<adhoc::NetInterface>& interfaces);

// The handler of SIGINT and SIGTERM: sets the stop flag, nothing else.
void handle_stop_signal(int signal_number);

// The mode: 0 after a stop signal, 1 when the server cannot start, 2 for a
// bad port.
int run_adhoc_server(int argc, char** argv, const AdhocServerModeSeams& seams = {});

}  // namespace velmora
