#include "app/process_state.h"

#include "app/builtin_profile.h"
#include "core/game_profile.h"

namespace velmora {

void reset_process_state() {
  install_game_profile(builtin_game_profile());
  reset_game_profile_state();
}

}  // namespace velmora
