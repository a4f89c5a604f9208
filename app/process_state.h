#pragma once

namespace velmora {

// Puts the shell's process-wide objects back to their start state: the
// settings and their defaults, the translation strings, the restart requests,
// the console progress line, the unverified-release warning, the message-box
// and free-space seams, the log file (closed) and the game profile's test replacement and
// current edition.
void reset_app_state();

// Puts every process-wide object of the program back to its start state, from
// the base library up to the shell, and installs the built-in game profile
// again: the cached switches, notes and steady clock; the execution core; the
// kernel and the seams it offers; GE processing and its seams; the camera-look
// collector; save data, dialogs and fonts; the shell. The test programs call it
// before every test case.
void reset_process_state();

}  // namespace velmora
