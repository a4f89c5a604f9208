#include "net/register_net.h"

namespace velmora {

// No handlers of these families are bound yet.
void register_net_offline(tandril::HleRegistrar&) {}
void register_net_infra(tandril::HleRegistrar&) {}

}  // namespace velmora
