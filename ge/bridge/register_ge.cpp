#include "ge/bridge/register_ge.h"

#include "ge/bridge/display_ge_audio.h"

namespace velmora {

void register_display_ge_audio(tandril::HleRegistrar& registrar) {
  ensure_renderer();
  register_display_ctrl(registrar);
  register_vblank_waits(registrar);
  register_ge(registrar);
  register_audio(registrar);
}

}  // namespace velmora
