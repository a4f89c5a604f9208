#include "app/restart.h"

#include <iostream>

#include "app/folders.h"

namespace velmora {

// Nothing in this build asks for a restart yet (the menu that would is not
// part of it), and starting the program anew is not built either: a restart
// reports that it could not happen.
bool restart_for_setup_requested() { return false; }
bool restart_for_save_requested() { return false; }

int restart_for_setup(const char* program) {
  std::cerr << "Cannot restart " << (program != nullptr ? program : "") << " for the setup; start it with --install"
            << std::endl;
  return 1;
}

int restart_for_save(char** argv) {
  std::string path = program_path().string();
  if (path.empty() && argv != nullptr && argv[0] != nullptr) path = argv[0];
  std::cerr << "Cannot restart " << path << "; start it again to load the imported save" << std::endl;
  return 1;
}

}  // namespace velmora
