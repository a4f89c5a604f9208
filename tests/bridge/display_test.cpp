// The sceDisplay functions besides the flip: mode, frame-buffer query, the
// vblank waits on the virtual clock and the scan position.

#include <gtest/gtest.h>

#include <string>

#include "bridge_fixture.h"

namespace velmora::test {
namespace {

constexpr u32 kEntry = 0x08A00000;
constexpr tandril::u64 kDisplayVblank = tandril::kVblankInterval;

// Two ways to drive a call: sce_display checks its result directly, while wait runs it on a guest
// thread, so a call that blocks shows up as a later virtual clock. Tests place the clock with at
// before each wait, since a wait moves it on.
class DisplayTest : public BridgeTest {
 protected:
  // Puts the clock at offset microseconds after vblank number n.
  void at(tandril::u64 n, tandril::u64 offset) {
    // The three fields must agree, with offset below one interval so that the next vblank lies
    // ahead. For n = 1 and offset 815 the clock is 17498, the next vblank 33366 and the count 1.
    kernel().clock = n * kDisplayVblank + offset;
    kernel().next_vblank = (n + 1) * kDisplayVblank;
    kernel().vblank_count = n;
  }
  // Runs one call of name by a fake thread and answers "<v0> at <clock>".
  std::string wait(const std::string& name, std::initializer_list<u32> args = {}) {
    tandril::test::events().clear();
    drop_threads();
    start_main(kEntry);
    call_at(kEntry, "sceDisplay", name, args, kEntry + 0x10);
    // The hook sits at the call's return address, so it fires only once the guest thread resumes,
    // and it stops the run there. If the call never returns within run(1000), no event is recorded
    // and the answer is empty.
    on(kEntry + 0x10, [this](tandril::AllegrexContext& c) {
      tandril::test::events().push_back(hex(c.gpr[tandril::reg::v0]) + " at " + std::to_string(kernel().clock));
      runtime->stop("test done");
    });
    run(1000);
    return tandril::test::events().empty() ? "" : tandril::test::events().front();
  }
};

TEST_F(DisplayTest, ModeAndFrameBufferQuery) {
  EXPECT_EQ(sce_display("sceDisplaySetMode", {0, 480, 272}), 0u);
  EXPECT_EQ(state().display_mode, 0u);
  EXPECT_EQ(state().display_width, 480u);
  EXPECT_EQ(state().display_height, 272u);
  EXPECT_EQ(sce_display("sceDisplaySetFrameBuf", {0x04000000, 512, 3, 1}), 0u);

  constexpr u32 kOut = 0x08920000;
  write_words(kOut, {0xAAAAAAAA, 0xBBBBBBBB, 0xCCCCCCCC});
  // A zero pointer skips that output, so the marker word at kOut must survive while width and
  // format are written.
  EXPECT_EQ(sce_display("sceDisplayGetFrameBuf", {0, kOut + 4, kOut + 8, 0}), 0u);
  EXPECT_EQ(memory().read32(kOut), 0xAAAAAAAAu) << "no top address without a pointer";
  EXPECT_EQ(memory().read32(kOut + 4), 512u);
  EXPECT_EQ(memory().read32(kOut + 8), 3u);
  EXPECT_EQ(sce_display("sceDisplayGetFrameBuf", {kOut, 0, 0, 0}), 0u);
  EXPECT_EQ(memory().read32(kOut), 0x04000000u);
}

TEST_F(DisplayTest, FramesPerSecondInF0) {
  ctx().fpr[0] = 0;
  EXPECT_EQ(sce_display("sceDisplayGetFramePerSec"), 0u);
  // The register is compared as raw bits, which are the single-precision float 59.94.
  EXPECT_EQ(ctx().fpr[0], 0x426FC29Fu);
}

TEST_F(DisplayTest, WaitVblankAnswersAtOnceJustAfterAVblankElseWaits) {
  // 815 us after the vblank still counts as inside it and returns 1 with the clock unmoved. One
  // microsecond later the call sleeps until vblank 2, at 33366, and returns 0.
  at(1, 815);
  EXPECT_EQ(wait("sceDisplayWaitVblank"), "0x00000001 at " + std::to_string(kDisplayVblank + 815));
  at(1, 816);
  EXPECT_EQ(wait("sceDisplayWaitVblank"), "0x00000000 at " + std::to_string(2 * kDisplayVblank));
}

TEST_F(DisplayTest, WaitVblankReturnsAtOnceWithTheSwitch) {
  setenv("FARROW_VBLANK_WAIT_RETURNS", "", 1);
  // 5000 us is far past the 815 us limit, so only the switch explains an immediate return.
  at(1, 5000);
  EXPECT_EQ(wait("sceDisplayWaitVblank"), "0x00000001 at " + std::to_string(kDisplayVblank + 5000));
}

TEST_F(DisplayTest, VblankWaitsResumeAfterTheirCount) {
  struct Case {
    const char* name;
    std::initializer_list<u32> args;
    tandril::u64 vblanks;
  };
  // A count of 0 waits for one vblank, as 1 does; a count of 3 resumes at 3 * 16683 = 50049.
  const Case cases[] = {{"sceDisplayWaitVblankStart", {}, 1},
                        {"sceDisplayWaitVblankStartCB", {}, 1},
                        {"sceDisplayWaitVblankStartMultiCB", {0}, 1},
                        {"sceDisplayWaitVblankStartMultiCB", {1}, 1},
                        {"sceDisplayWaitVblankStartMultiCB", {3}, 3}};
  for (const Case& c : cases) {
    at(0, 100);
    EXPECT_EQ(wait(c.name, c.args), "0x00000000 at " + std::to_string(c.vblanks * kDisplayVblank)) << c.name;
  }
}

TEST_F(DisplayTest, ScanPositionAndItsNotesOnce) {
  ::testing::internal::CaptureStderr();
  at(0, 0);
  EXPECT_EQ(sce_display("sceDisplayGetCurrentHcount"), 0u);
  EXPECT_EQ(sce_display("sceDisplayIsVblank"), 0u);
  at(1, 16682);
  EXPECT_EQ(sce_display("sceDisplayGetCurrentHcount"), 285u);
  EXPECT_EQ(sce_display("sceDisplayIsVblank"), 1u);
  at(1, 15200);  // line 260
  EXPECT_EQ(sce_display("sceDisplayGetCurrentHcount"), 260u);
  EXPECT_EQ(sce_display("sceDisplayIsVblank"), 0u);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Each function was called three times above, yet its note appears once.
  EXPECT_EQ(err,
            "[display] sceDisplayGetCurrentHcount (UNVERIFIED: no game traced yet)\n"
            "[display] sceDisplayIsVblank (UNVERIFIED: no game traced yet)\n");

  kernel().clock = 1000000;
  EXPECT_EQ(sce_display("sceDisplayGetAccumulatedHcount"), 1000000u * 286 / kDisplayVblank);
  // The clock still stands at 1000000, about 59 intervals, so an answer of 7 shows that the count
  // comes from the kernel's counter.
  kernel().vblank_count = 7;
  EXPECT_EQ(sce_display("sceDisplayGetVcount"), 7u);
}

}  // namespace
}  // namespace velmora::test
