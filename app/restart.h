#pragma once

namespace velmora {

// Requests of the in-game UI to start the program again after the run: into
// the setup, or to load a save it has just imported. Process-wide flags, false
// at start; only reset_restart_requests clears them.
void request_restart_for_setup();
void request_restart_for_save();
bool restart_for_setup_requested();
bool restart_for_save_requested();
void reset_restart_requests();

// Start this program anew in place of the current process, from its own
// file (never a name looked up on the search path), with the log file closed
// and no descriptor but the three standard ones passed on. The setup restart
// runs "<program> --install" without FARROW_GAME_DIR; the save restart keeps
// the arguments of this run except the setup options. They return only when
// that fails, with 1, after saying so on standard error.
int restart_for_setup(const char* program);
int restart_for_save(char** argv);

}  // namespace velmora
