#pragma once

namespace velmora {

// Whether the in-game UI asked for a restart into the setup, or for a
// restart that loads an imported save. main acts on them after the run, the
// setup restart first.
bool restart_for_setup_requested();
bool restart_for_save_requested();

// Start the program anew in place of this process. They return only when
// that fails, with 1, after saying so on standard error.
int restart_for_setup(const char* program);
int restart_for_save(char** argv);

}  // namespace velmora
