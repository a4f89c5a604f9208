#include "adhoc/adhoc_shutdown.h"

#include "adhoc/adhoc_client.h"

namespace velmora::adhoc {

// Local discovery and hosting are not part of this build yet; the client link
// is shut down when something has made it (a client that was never made has
// no thread to end).
void adhoc_shutdown() {
  if (AdhocClient* client = adhoc_client_if_made()) client->shutdown();
}

}  // namespace velmora::adhoc
