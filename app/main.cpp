#include <cstring>
#include <iostream>

#include "app/game_profile.h"

int main(int argc, char** argv) {
  const auto& profile = velmora::game_profile();
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::cout << profile.product_id << ' ' << velmora::version_text() << '\n';
    return 0;
  }
  std::cout << profile.product_id << ": nothing to run yet\n";
  return 0;
}
