#include "app/process_state.h"

#include "app/builtin_profile.h"
#include "base/clock.h"
#include "base/note_once.h"
#include "base/switches.h"
#include "core/game_profile.h"
#include "gpu/frame_rate_ladder.h"
#include "gpu/renderer_settings.h"

namespace velmora {

void reset_process_state() {
  install_game_profile(builtin_game_profile());
  reset_game_profile_state();
  reset_cached_switches();
  tandril::reset_note_once();
  tandril::set_steady_clock(nullptr);
  gpu::reset_renderer_queries();
  gpu::set_vblanks_per_game_frame(2);
}

}  // namespace velmora
