/*
 * Looks switches up in the environment under a prefixed name: env_is_set calls env_value, which
 * calls env_name, so a missing prefix throws from all three.
 */
#include "base/env.h"

#include <atomic>
#include <cstdlib>

#include "base/error.h"

namespace velmora {
namespace {

std::atomic<const char*> env_prefix{nullptr};

}  // namespace

void set_env_prefix(const char* prefix) { env_prefix.store(prefix, std::memory_order_release); }

std::string env_name(const char* name) {
  const char* prefix = env_prefix.load(std::memory_order_acquire);
  if (prefix == nullptr) {
    throw tandril::Error(std::string("The switch ") + name + " was read before the game profile was installed");
  }
  std::string full = prefix;
  full += '_';
  full += name;
  return full;
}

// The temporary name lives until getenv returns, and the result does not point into it.
const char* env_value(const char* name) { return std::getenv(env_name(name).c_str()); }

bool env_is_set(const char* name) { return env_value(name) != nullptr; }

}  // namespace velmora
