/*
 * Decides from NET_OFFLINE whether the host's network is used, and caches the answer; an unset
 * variable means it is.
 */
#include "net/offline_answers.h"

#include "base/env.h"
#include "base/switches.h"

namespace velmora {
namespace {

bool read_host_networking() {
  const char* value = env_value("NET_OFFLINE");
  return value == nullptr || value[0] == '\0' || value[0] == '0';
}

}  // namespace

bool host_networking_enabled() {
  static CachedSwitch<bool> enabled(&read_host_networking);
  return enabled.get();
}

}  // namespace velmora
