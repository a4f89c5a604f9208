#pragma once

namespace tandril {
class HleRegistrar;
}

namespace velmora {

// The no-network answers of the network modules.
void register_net_offline(tandril::HleRegistrar& registrar);
// The host-backed network handlers over the offline answers.
void register_net_infra(tandril::HleRegistrar& registrar);

// Puts the network families' process-wide state back to its start: the
// offline answers' counters, errno, viewer status and noted names, and the
// host-backed state with its capture file and the resolver's lookup service.
void reset_net_state();

}  // namespace velmora
