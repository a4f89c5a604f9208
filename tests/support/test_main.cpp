// The main function of every test program. Each test case starts from the
// process-wide state a fresh process has, so that the cases of one program
// pass alone, together and in any order.

#include <gtest/gtest.h>

#include "app/process_state.h"

namespace {

class ProcessStateReset : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { velmora::reset_process_state(); }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new ProcessStateReset);
  return RUN_ALL_TESTS();
}
