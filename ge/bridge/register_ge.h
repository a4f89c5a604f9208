#pragma once

namespace tandril {
class HleRegistrar;
}

namespace velmora {

// Display, controller, vblank-wait, GE and audio-channel handlers; creates the
// renderer first.
void register_display_ge_audio(tandril::HleRegistrar& registrar);

}  // namespace velmora
