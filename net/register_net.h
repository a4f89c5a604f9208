#pragma once

namespace tandril {
class HleRegistrar;
}

namespace velmora {

// The no-network answers of the network modules.
void register_net_offline(tandril::HleRegistrar& registrar);
// The host-backed network handlers over the offline answers.
void register_net_infra(tandril::HleRegistrar& registrar);

}  // namespace velmora
