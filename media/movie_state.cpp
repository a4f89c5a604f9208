#include "media/movie_state.h"

namespace velmora {

// No MPEG context is ever created yet, so no movie is playing.
bool movie_active() { return false; }

}  // namespace velmora
