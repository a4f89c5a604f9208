#pragma once

// Free functions the renderer and its callers share: what the game profile
// offers of the aspect modes, and the default window title.

#include <cstdint>
#include <string>

namespace velmora::gpu {

// True when the game profile has a wide-screen hook or offers the fill mode.
bool fill_aspect_available();

// "fill" becomes "original" when the profile does not offer it; other modes
// stay.
std::int32_t effective_aspect(std::int32_t mode);

// The game profile's product word: the window title when the caller has
// none.
std::string profile_window_title();

}  // namespace velmora::gpu
