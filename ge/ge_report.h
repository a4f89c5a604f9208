#pragma once

namespace velmora {

// The exit report of GE commands the display-list walker ignored: nothing
// when there were none. Called once by main after the run.
void print_ignored_ge_commands();

}  // namespace velmora
