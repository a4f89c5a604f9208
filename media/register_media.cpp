#include "media/register_media.h"

namespace velmora {

// No handlers of these families are bound yet.
void register_atrac(tandril::HleRegistrar&) {}
void register_mpeg(tandril::HleRegistrar&) {}
void register_psmf_player(tandril::HleRegistrar&) {}
void register_psmf(tandril::HleRegistrar&) {}

}  // namespace velmora
