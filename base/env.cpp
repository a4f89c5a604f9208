#include "base/env.h"

#include <cstdlib>

#include "core/game_profile.h"

namespace velmora {

std::string env_name(const char* name) {
  std::string full = game_profile().env_prefix;
  full += '_';
  full += name;
  return full;
}

const char* env_value(const char* name) { return std::getenv(env_name(name).c_str()); }

bool env_is_set(const char* name) { return env_value(name) != nullptr; }

}  // namespace velmora
