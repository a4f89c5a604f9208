#include "adhoc/adhoc_shutdown.h"

namespace velmora::adhoc {

// Nothing of ad hoc play runs in the background yet: discovery, hosting and
// the client link are not part of this build, so there is nothing to stop.
void adhoc_shutdown() {}

}  // namespace velmora::adhoc
