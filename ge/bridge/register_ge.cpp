#include "ge/bridge/register_ge.h"

#include "ge/bridge/display_ge_audio.h"
#include "ge/bridge/flip.h"
#include "kernel/boot/hle_registrar.h"

namespace velmora {

void register_display_ge_audio(tandril::HleRegistrar& registrar) {
  // With a window, the idle loop takes its events from the start, before
  // the game's first frame.
  if (ensure_renderer() != nullptr) install_stall_describer(registrar.runtime());
  register_display_ctrl(registrar);
  register_vblank_waits(registrar);
  register_ge(registrar);
  register_audio(registrar);
}

}  // namespace velmora
