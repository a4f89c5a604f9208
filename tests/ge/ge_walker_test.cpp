// The display-list walker on hand-assembled lists in guest memory: flow
// commands, stalls, signals, the command cap and the list trace. Each case
// runs in its own process, so the run counter and the read-once switches
// start fresh.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/env.h"
#include "ge/ge_report.h"
#include "ge_test_support.h"

namespace velmora::gpu {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using testing_support::ge;
using testing_support::GeFixture;
using testing_support::kList;
using testing_support::write_words;

class GeWalker : public ::testing::Test, public GeFixture {};

TEST_F(GeWalker, EndFirstReturnsTheWordAfterIt) {
  write_words(memory, kList, {ge(0x0C), ge(0x04, 3)});
  bool ended = false;
  EXPECT_EQ(run(kList, 0, &ended), kList + 4);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(primitives.empty());
}

TEST_F(GeWalker, StallAtTheStartRunsNothing) {
  write_words(memory, kList, {ge(0x9C, 0x123456), ge(0x0C)});
  bool ended = true;
  EXPECT_EQ(run(kList, kList, &ended), kList);
  EXPECT_FALSE(ended);
  EXPECT_EQ(processor.registers[0x9C], 0u);
  EXPECT_EQ(processor.fb_address, 0u);

  // Moving the stall address on resumes from there.
  EXPECT_EQ(run(kList, kList + 4, &ended), kList + 4);
  EXPECT_FALSE(ended);
  EXPECT_EQ(processor.registers[0x9C], 0x123456u);
}

TEST_F(GeWalker, FirstRunSetsTheMatricesToIdentity) {
  write_words(memory, kList, {ge(0x0C)});
  run(kList);
  for (const float* m : {processor.world, processor.view, processor.projection, processor.texgen}) {
    for (int i = 0; i < 16; ++i) EXPECT_EQ(m[i], i % 5 == 0 ? 1.0f : 0.0f) << i;
  }
}

TEST_F(GeWalker, BaseAndJump) {
  write_words(memory, kList, {ge(0x10, 0x080000), ge(0x08, 0x000100)});
  write_words(memory, 0x08000100, {ge(0x0C)});
  bool ended = false;
  EXPECT_EQ(run(kList, 0, &ended), 0x08000104u);
  EXPECT_TRUE(ended);
  // The walker's own commands are not recorded; BASE is a state command.
  EXPECT_EQ(processor.registers[0x10], 0x080000u);
  EXPECT_EQ(processor.registers[0x08], 0u);
}

TEST_F(GeWalker, JumpAddsTheOffsetAndMasksTheAddress) {
  // Origin makes the offset this command's address; a jump then counts from it.
  write_words(memory, kList, {ge(0x14), ge(0x08, 0x00000B)});
  write_words(memory, kList + 8, {ge(0x0C)});
  EXPECT_EQ(run(kList), kList + 12);
  EXPECT_EQ(processor.offset, kList);
  EXPECT_EQ(processor.registers[0x14], 0u);

  // Offset command: data shifted left by 8.
  write_words(memory, 0x08A00000, {ge(0x10, 0x080000), ge(0x13, 0x009000), ge(0x08, 0x000010)});
  write_words(memory, 0x08900010, {ge(0x0C)});
  EXPECT_EQ(run(0x08A00000), 0x08900014u);
}

TEST_F(GeWalker, CallAndReturn) {
  constexpr std::uint32_t kSub = 0x08910000;
  write_words(memory, kList, {ge(0x10, 0x080000), ge(0x0A, kSub & 0xFFFFFF), ge(0x0C)});
  write_words(memory, kSub, {ge(0x9C, 0x000040), ge(0x0B), ge(0x9C, 0x000080)});
  bool ended = false;
  EXPECT_EQ(run(kList, 0, &ended), kList + 12);
  EXPECT_TRUE(ended);
  EXPECT_EQ(processor.registers[0x9C], 0x40u);
  EXPECT_TRUE(processor.call_stack.empty());
}

TEST_F(GeWalker, ReturnWithAnEmptyStackContinuesWithTheNextWord) {
  write_words(memory, kList, {ge(0x0B), ge(0x9C, 7), ge(0x0C)});
  bool ended = false;
  EXPECT_EQ(run(kList, 0, &ended), kList + 12);
  EXPECT_TRUE(ended);
  EXPECT_EQ(processor.registers[0x9C], 7u);
}

TEST_F(GeWalker, ACallThatNeverReturnsLeavesItsAddressForALaterReturn) {
  constexpr std::uint32_t kCallee = 0x08910000;
  constexpr std::uint32_t kOther = 0x08920000;
  write_words(memory, kList, {ge(0x10, 0x080000), ge(0x0A, kCallee & 0xFFFFFF), ge(0x0C)});
  write_words(memory, kCallee, {ge(0x08, kOther & 0xFFFFFF)});
  write_words(memory, kOther, {ge(0x0C)});
  EXPECT_EQ(run(kList), kOther + 4);
  EXPECT_EQ(processor.call_stack.size(), 1u);

  // A later list's return pops it.
  write_words(memory, 0x08930000, {ge(0x0B)});
  EXPECT_EQ(run(0x08930000), kList + 12);
  EXPECT_TRUE(processor.call_stack.empty());
}

TEST(GeCallStack, KeepsTheNewestAddressesWhenFull) {
  GeCallStack stack;
  for (std::uint32_t i = 0; i < kGeCallStackDepth + 6; ++i) stack.push(i * 4);
  EXPECT_EQ(stack.size(), kGeCallStackDepth);
  std::uint32_t address = 0;
  for (std::uint32_t i = kGeCallStackDepth + 6; i-- > 6;) {
    ASSERT_TRUE(stack.pop(address));
    EXPECT_EQ(address, i * 4);
  }
  address = 123;
  EXPECT_FALSE(stack.pop(address));
  EXPECT_EQ(address, 123u);
}

TEST_F(GeWalker, EndlessCallsStayBounded) {
  // A call to itself forever: the stack never holds more than its depth.
  write_words(memory, kList, {ge(0x10, 0x080000), ge(0x0A, (kList + 4) & 0xFFFFFF)});
  run(kList);
  EXPECT_EQ(processor.call_stack.size(), kGeCallStackDepth);
}

TEST_F(GeWalker, SignalBelowPairBehavioursCallsBack) {
  write_words(memory, kList, {ge(0x0E, 0x01ABCD), ge(0x0C)});
  run(kList);
  EXPECT_THAT(signals, ElementsAre(Pair(0xABCDu, kList + 4)));
}

TEST_F(GeWalker, FinishCallsBackWithItsArgumentAndTheNextAddress) {
  write_words(memory, kList, {ge(0x9C, 1), ge(0x0F, 0x001234), ge(0x0C)});
  bool ended = false;
  EXPECT_EQ(run(kList, 0, &ended), kList + 12);
  EXPECT_TRUE(ended);
  EXPECT_THAT(signals, ElementsAre(Pair(0x11234u, kList + 8)));
}

TEST_F(GeWalker, CallSignalPairGoesToItsAbsoluteTarget) {
  constexpr std::uint32_t kTarget = 0x08954320;
  // base and offset must not take part in the target.
  write_words(memory, kList,
              {ge(0x10, 0x020000), ge(0x13, 0x000100), ge(0x0E, 0x110000 | (kTarget >> 16)), ge(0x0C, kTarget & 0xFFFF),
               ge(0x9C, 0x55), ge(0x0C)});
  write_words(memory, kTarget, {ge(0x9E, 0x66), ge(0x0B)});
  bool ended = false;
  EXPECT_EQ(run(kList, 0, &ended), kList + 24);
  EXPECT_TRUE(ended);
  EXPECT_EQ(processor.registers[0x9E], 0x66u);
  EXPECT_EQ(processor.registers[0x9C], 0x55u);
  EXPECT_TRUE(signals.empty());
}

TEST_F(GeWalker, JumpAndReturnSignalPairs) {
  constexpr std::uint32_t kTarget = 0x08960000;
  write_words(memory, kList, {ge(0x0E, 0x100000 | (kTarget >> 16)), ge(0x0C, kTarget & 0xFFFF), ge(0x9C, 1)});
  write_words(memory, kTarget, {ge(0x0E, 0x120000), ge(0x0C), ge(0x0C)});
  // The return pair with an empty stack continues after the pair.
  bool ended = false;
  EXPECT_EQ(run(kList, 0, &ended), kTarget + 12);
  EXPECT_TRUE(ended);
  EXPECT_EQ(processor.registers[0x9C], 0u);
}

TEST_F(GeWalker, MalformedSignalPairIsCountedAndSkippedWordByWord) {
  write_words(memory, kList, {ge(0x0E, 0x100009), ge(0x9C, 3), ge(0x0E, 0x130001), ge(0x0C)});
  bool ended = false;
  EXPECT_EQ(run(kList, 0, &ended), kList + 16);
  EXPECT_TRUE(ended);
  EXPECT_EQ(processor.registers[0x9C], 3u);
  ::testing::internal::CaptureStdout();
  print_ignored_ge_commands();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "GE commands ignored: 2 distinct\n  0xe10 x1 first=0x100009\n  0xe13 x1 first=0x130001\n");
}

TEST_F(GeWalker, PrimitivesAndPatchesReachTheRecorder) {
  write_words(memory, kList, {ge(0x04, 0x030006), ge(0x05, 0x000404), ge(0x06, 0x010505), ge(0x0C)});
  run(kList);
  EXPECT_THAT(primitives, ElementsAre(Pair(0x04u, 0x030006u), Pair(0x05u, 0x000404u), Pair(0x06u, 0x010505u)));
  EXPECT_EQ(processor.registers[0x04], 0u);
}

TEST_F(GeWalker, CommandLimitCutsTheRun) {
  // Base, then a bone upload and a jump back forever. Command 1 is the base,
  // even commands are uploads, odd ones jumps: the 2,000,000th is an upload,
  // and the 2,000,001st (a jump) must not run, so the run returns the jump's
  // own address.
  write_words(memory, kList, {ge(0x10, 0x080000), ge(0x2B), ge(0x08, (kList + 4) & 0xFFFFFF)});
  bool ended = true;
  EXPECT_EQ(run(kList, 0, &ended), kList + 8);
  EXPECT_FALSE(ended);
  EXPECT_EQ(processor.bone_index, kGeCommandLimit / 2);

  // The list resumes from there.
  EXPECT_EQ(run(kList + 8, 0, &ended), kList + 8);
  EXPECT_EQ(processor.bone_index, kGeCommandLimit);
}

TEST_F(GeWalker, InvalidAddressEndsTheRunQuietly) {
  bool ended = true;
  EXPECT_EQ(run(0x0A000000, 0, &ended), 0x0A000000u);
  EXPECT_FALSE(ended);
  // Running off the end of RAM stops at the first invalid word.
  write_words(memory, 0x09FFFFFC, {ge(0x9C, 9)});
  EXPECT_EQ(run(0x09FFFFFC, 0, &ended), 0x0A000000u);
  EXPECT_FALSE(ended);
  EXPECT_EQ(processor.registers[0x9C], 9u);
}

TEST_F(GeWalker, ListsInVramRun) {
  write_words(memory, 0x04100000, {ge(0x9C, 0x44), ge(0x0C)});
  bool ended = false;
  EXPECT_EQ(run(0x44100000, 0, &ended), 0x44100008u);
  EXPECT_TRUE(ended);
  EXPECT_EQ(processor.registers[0x9C], 0x44u);
}

TEST_F(GeWalker, ListTraceTracesTheChosenRuns) {
  ::setenv(env_name("TRACE_GE_LIST").c_str(), "3:2", 1);
  write_words(memory, kList, {ge(0x9C, 1), ge(0x0C)});
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 6; ++i) run(kList);
  const std::string traced = ::testing::internal::GetCapturedStderr();
  ::unsetenv(env_name("TRACE_GE_LIST").c_str());
  EXPECT_EQ(traced,
            "[ge-list] run 3 from 0x08900000\n"
            "[ge-list] 0x08900000 0x9C000001\n"
            "[ge-list] 0x08900004 0x0C000000\n"
            "[ge-list] run 4 from 0x08900000\n"
            "[ge-list] 0x08900000 0x9C000001\n"
            "[ge-list] 0x08900004 0x0C000000\n");
}

TEST_F(GeWalker, ListTraceOfOneRunWithoutCount) {
  ::setenv(env_name("TRACE_GE_LIST").c_str(), "0x1", 1);
  write_words(memory, kList, {ge(0x0C)});
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) run(kList);
  const std::string traced = ::testing::internal::GetCapturedStderr();
  ::unsetenv(env_name("TRACE_GE_LIST").c_str());
  EXPECT_EQ(traced, "[ge-list] run 1 from 0x08900000\n[ge-list] 0x08900000 0x0C000000\n");
}

}  // namespace
}  // namespace velmora::gpu
