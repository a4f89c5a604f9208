#include "adhoc/register_adhoc.h"

namespace velmora::adhoc {

// No handlers of these families are bound yet, so the game never starts ad
// hoc play.
void register_adhoc(tandril::HleRegistrar&) {}
bool adhoc_in_use() { return false; }
bool adhoc_session_active() { return false; }

}  // namespace velmora::adhoc
