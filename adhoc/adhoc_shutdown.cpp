#include "adhoc/adhoc_shutdown.h"

#include <mutex>

#include "adhoc/adhoc_client.h"
#include "adhoc/adhoc_discovery.h"
#include "adhoc/adhoc_host.h"

namespace velmora::adhoc {

// Local discovery and a hosted server end under the hosting lock, then the
// client link. A discovery or client that was never made has no thread to
// end and is not made here.
void adhoc_shutdown() {
  AdhocHostState& state = adhoc_host_state();
  {
    const std::lock_guard lock(state.mutex);
    if (AdhocDiscovery* handed_in = adhoc_host_services().discovery) handed_in->shutdown();
    if (AdhocDiscovery* discovery = adhoc_discovery_if_made()) discovery->shutdown();
    state.server.stop();
    state.port = 0;
  }
  if (AdhocClient* client = adhoc_client_if_made()) client->shutdown();
}

}  // namespace velmora::adhoc
