#pragma once

namespace velmora::ui {

// Whether the in-game menu is open over the running game.
bool menu_is_open();

}  // namespace velmora::ui
