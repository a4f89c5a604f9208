#include "ui/menu_state.h"

namespace velmora::ui {

// The in-game menu does not exist yet, so it is never open.
bool menu_is_open() { return false; }

}  // namespace velmora::ui
