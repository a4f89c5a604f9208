#include "adhoc/adhoc_shutdown.h"

#include "adhoc/adhoc_client.h"
#include "adhoc/adhoc_discovery.h"

namespace velmora::adhoc {

// Hosting is not part of this build yet. Local discovery, then the client
// link, are shut down when something has made them (one that was never made
// has no thread to end).
void adhoc_shutdown() {
  if (AdhocDiscovery* discovery = adhoc_discovery_if_made()) discovery->shutdown();
  if (AdhocClient* client = adhoc_client_if_made()) client->shutdown();
}

}  // namespace velmora::adhoc
