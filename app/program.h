#pragma once

namespace velmora {

// The whole program: start-up, the run and the exit reports. Returns the
// process exit code (0 normal end, 1 no game data or a failure, 2 command-line
// error, 3 nothing to run, 4 the run stopped with a message).
int program_main(int argc, char** argv);

}  // namespace velmora
