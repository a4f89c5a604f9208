#include "adhoc/register_adhoc.h"

#include "adhoc/adhoc_ctl.h"
#include "adhoc/adhoc_net.h"
#include "adhoc/adhoc_pdp.h"
#include "adhoc/adhoc_ptp.h"

namespace velmora::adhoc {

// The families in the order they are registered; each binds its functions
// strictly (but for the one lenient name of the net family), so a name
// missing from the NID table stops the boot.
void register_adhoc(tandril::HleRegistrar& registrar) {
  register_net(registrar);
  register_adhocctl(registrar);
  register_pdp(registrar);
  register_ptp(registrar);
  register_discover(registrar);
  register_netconf(registrar);
}

}  // namespace velmora::adhoc
