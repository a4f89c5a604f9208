#pragma once

// The game profile built into the program. main installs it as the
// process-wide profile (install_game_profile) before anything else runs.

#include "core/game_profile.h"

namespace velmora {

// The built-in profile; built at the first call, lives for the process.
const GameProfile& builtin_game_profile();

// The profile's title-init hook.
void title_init(tandril::Runtime& runtime, const tandril::PspExecutable& executable);

// The program's version text.
const char* version_text();

}  // namespace velmora
