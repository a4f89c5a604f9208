#include "ge/bridge/register_ge.h"

#include "ge/bridge/display_ge_audio.h"

namespace velmora {

// The renderer (window and device) comes first; no handler of this family is
// bound yet.
void register_display_ge_audio(tandril::HleRegistrar&) { ensure_renderer(); }

}  // namespace velmora
