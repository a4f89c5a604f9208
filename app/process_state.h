#pragma once

namespace velmora {

// Puts every process-wide object of the program back to its start state, from
// the base library up to the shell, and installs the built-in game profile
// again. The test programs call it before every test case.
void reset_process_state();

}  // namespace velmora
