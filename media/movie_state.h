#pragma once

namespace velmora {

// Whether any MPEG context of the movie functions exists now.
bool movie_active();

}  // namespace velmora
