#include "ge/bridge/register_ge.h"

namespace velmora {

// No handlers of this family are bound yet.
void register_display_ge_audio(tandril::HleRegistrar&) {}

}  // namespace velmora
