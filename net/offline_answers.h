#pragma once

namespace velmora {

// False when FARROW_NET_OFFLINE is set to a value that is not empty and does
// not begin with '0'; read once per run (reset_cached_switches reads it
// again). Safe from any thread.
bool host_networking_enabled();

}  // namespace velmora
