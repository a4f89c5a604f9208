#include "adhoc/register_adhoc.h"

#include "adhoc/adhoc_ctl.h"
#include "adhoc/adhoc_pdp.h"

namespace velmora::adhoc {

// The families in the order they are registered; each binds its functions
// strictly, so a name missing from the NID table stops the boot.
void register_adhoc(tandril::HleRegistrar& registrar) {
  register_adhocctl(registrar);
  register_pdp(registrar);
}

}  // namespace velmora::adhoc
