#pragma once

namespace velmora {

// Whether any MPEG context of the movie functions exists now: true from the
// first sceMpegCreate to the last sceMpegDelete (media/mpeg_context.cpp).
bool movie_active();

}  // namespace velmora
