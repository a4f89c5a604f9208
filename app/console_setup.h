#pragma once

#include "app/command_line.h"

namespace velmora {

// The setup on the console: `--install image.iso [--in-place] [--patch
// key|none]`. Installs into the data folder with progress lines on standard
// output and returns the exit code: 0 done, 1 the setup failed, 2 an unknown
// patch key (nothing written).
int install_from_command_line(const CommandLineOptions& options);

}  // namespace velmora
