// The main function of every test program. Each test case starts from the
// process-wide state a fresh process has, so that the cases of one program
// pass alone, together and in any order.

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/process_state.h"
#include "test_environment.h"

namespace {

class ProcessStateReset : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { velmora::reset_process_state(); }
  void OnTestEnd(const ::testing::TestInfo&) override { velmora::testing_support::restore_environment(); }
};

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// What the third-party libraries (Mesa's drivers, LLVM, the Vulkan loader,
// the X libraries) keep until the end is theirs, not a leak of the program.
extern "C" const char* __lsan_default_suppressions() {
  return velmora::testing_support::third_party_leak_suppressions();
}
#endif

int main(int argc, char** argv) {
  // SDL's silent audio driver, as in every child process the tests start
  // (test_environment.h).
  ::setenv("SDL_AUDIO_DRIVER", "dummy", 0);
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new ProcessStateReset);
  return RUN_ALL_TESTS();
}
