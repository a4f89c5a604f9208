/*
 * Checks the memory stick root kept for the whole process: a direct set or the utility
 * registration stores it, a later set replaces it, and a process-state reset empties it.
 */
#include "system/save_registry.h"

#include <gtest/gtest.h>

#include "app/process_state.h"
#include "core/nid_names.h"
#include "core/runtime.h"
#include "kernel/boot/hle_registrar.h"
#include "system/register_system.h"

namespace velmora {
namespace {

TEST(SaveRegistry, RootIsEmptyUntilSetAndTheLaterSetWins) {
  // Holds only if nothing earlier in the same process has left a root set.
  EXPECT_TRUE(memory_stick_root().empty());
  set_memory_stick_root("/games/farrow/ms0");
  const std::filesystem::path earlier = memory_stick_root();
  set_memory_stick_root("/other/ms0");
  EXPECT_EQ(memory_stick_root(), std::filesystem::path("/other/ms0"));
  EXPECT_EQ(earlier, std::filesystem::path("/games/farrow/ms0"));
  // Both calls must give one address, so callers share a single registry, not copies.
  EXPECT_EQ(&save_registry(), &save_registry());
}

TEST(SaveRegistry, UtilityRegistrationStoresTheRootAndResetEmptiesIt) {
  tandril::Runtime runtime(0x02000000);
  tandril::add_generated_nid_rows(runtime.nid_names());
  tandril::HleRegistrar registrar(runtime);
  register_utility(registrar, "/games/farrow/ms0");
  EXPECT_EQ(memory_stick_root(), std::filesystem::path("/games/farrow/ms0"));
  reset_process_state();
  EXPECT_TRUE(memory_stick_root().empty());
}

}  // namespace
}  // namespace velmora
