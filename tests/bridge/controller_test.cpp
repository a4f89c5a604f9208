// The sceCtrl functions with a scripted pad: sample records and count clamps,
// the vblank-paced buffered read, the latch, the game layer's stick rules,
// the look input of the flip and the pacing at the pad read.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bridge_fixture.h"
#include "core/game_profile.h"
#include "ge/bridge/controller.h"
#include "gpu/look_input.h"

namespace velmora::test {
namespace {

using tandril::u64;

constexpr u32 kControllerEntry = 0x08A00000;
constexpr u32 kControllerBuffer = 0x08920000;
// In microseconds of the kernel's clock, so the same value serves as a sceKernelDelayThread
// argument and in the expected return times below.
constexpr u64 kVblank = tandril::kVblankInterval;
constexpr u32 kCross = 0x4000;
constexpr u32 kCircle = 0x2000;

// The scripted renderer's pad and what else it was asked.
struct ScriptedPad {
  gpu::PadState pad;
  int samples = 0;
  int pumps = 0;
};

// The table's lambdas capture nothing, so they reach the test's pad through this one static
// object; SetUp puts it back to its defaults for each test.
ScriptedPad& scripted() {
  static ScriptedPad value;
  return value;
}

// Starts as a copy of the recording table, so draws and presented frames still land in
// renderer_record(). The replaced pump_events counts in scripted().pumps instead, which leaves the
// record's own pump fields untouched, and it reports the window as open.
const gpu::RendererTestTable& pad_table() {
  static const gpu::RendererTestTable table = [] {
    gpu::RendererTestTable t = recording_table();
    t.sample_input = [] { ++scripted().samples; };
    t.pad_state = [] { return scripted().pad; };
    t.pump_events = [] {
      ++scripted().pumps;
      return true;
    };
    return t;
  }();
  return table;
}

// The frame hooks a test profile holds, answering what the case sets.
struct HookAnswers {
  bool camera_active = false;
  bool direction = false;
  bool fallback = false;
  float fallback_x = 0.0f;
  float fallback_y = 0.0f;
  int turn = 0;
  float rate = 0.0f;                  // 0: no look_rate hook
  // Appended by the camera step hook, so the size counts the steps and each entry is what had
  // piled up since the look input was last taken.
  std::vector<gpu::LookDelta> steps;  // what each camera step took
  std::vector<float> aspects;         // what the wide-screen hook was given
};

HookAnswers& answers() {
  static HookAnswers value;
  return value;
}

float hook_rate() { return answers().rate; }

// Filled by position, so the entries must keep the member order of FrameHooks. The first one, the
// camera step, empties the look channels with take_look_input: a second step with no input in
// between records zero.
const FrameHooks kHooks = {
    [](tandril::Runtime&) { answers().steps.push_back(gpu::take_look_input()); },
    [] { return answers().camera_active; },
    nullptr,
    [] { return answers().direction; },
    [](float& x, float& y) {
      x = answers().fallback_x;
      y = answers().fallback_y;
      return answers().fallback;
    },
    [] { return answers().turn; },
    hook_rate,
};

// Looks at answers().rate at the moment of the call. A test sets the rate first and then calls
// use_hooks, and calls it again when the rate goes from zero to another value, or the hook stays
// null.
FrameHooks hooks_with_rate() {
  FrameHooks hooks = kHooks;
  if (answers().rate == 0.0f) hooks.look_rate = nullptr;
  return hooks;
}

class ControllerTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    // Both objects are static and outlive a test, so counts and answers of the test before must be
    // cleared here.
    scripted() = ScriptedPad{};
    answers() = HookAnswers{};
    // A copy, so that use_hooks can change its hooks without touching the profile in use.
    profile_ = game_profile();
  }

  void TearDown() override {
    // The profile set by use_hooks is a member of this fixture and points to another member,
    // hooks_, so it must be withdrawn before the fixture object goes away.
    set_game_profile_for_testing(nullptr);
    tandril::set_steady_clock(nullptr);
    BridgeTest::TearDown();
  }

  void use_pad() {
    gpu::set_renderer_test_table(&pad_table());
    state().renderer = std::make_unique<gpu::VulkanRenderer>();
  }

  // The profile with the frame-hook table (or none).
  void use_hooks(bool with_table) {
    // Kept in a member because the profile stores only its address. The wide-screen hook below is
    // set with or without the table, which lets a test see that it runs on its own.
    hooks_ = hooks_with_rate();
    profile_.frame_hooks = with_table ? &hooks_ : nullptr;
    profile_.wide_screen_hook = [](tandril::Runtime&, float aspect) { answers().aspects.push_back(aspect); };
    set_game_profile_for_testing(&profile_);
  }

  u32 ctrl(const std::string& name, std::initializer_list<u32> args = {}) { return call("sceCtrl", name, args); }

  // One sample record as text: stamp, buttons, sticks, last word.
  std::string sample(u32 index) {
    // A record takes 16 bytes: the stamp at 0, the buttons at 4, four stick bytes from 8 to 11 and
    // a last word at 12. Record 63, the last one a full read fills, thus starts 0x3F0 bytes into
    // the buffer.
    const u32 at = kControllerBuffer + 16 * index;
    char text[80];
    std::snprintf(text, sizeof text, "%08X %04X %02X %02X %02X %02X %08X", memory().read32(at), memory().read32(at + 4),
                  memory().read8(at + 8), memory().read8(at + 9), memory().read8(at + 10), memory().read8(at + 11),
                  memory().read32(at + 12));
    return text;
  }

  void vblank() {
    // Jumps straight to the moment the next vblank is due; process_timers then finds it due and
    // handles it, without any guest thread running.
    kernel().clock = kernel().next_vblank;
    kernel().process_timers();
  }

  // Runs the calls one after another on a fake main thread; answers
  // "<v0> at <clock>" for each.
  struct Call {
    const char* module;
    const char* name;
    std::vector<u32> args;
  };
  // Lays the calls out 0x20 bytes apart. The first sits at 0x08A00000 and returns to 0x08A00010,
  // where a step notes v0 and the clock and moves on to the second at 0x08A00020. A call that
  // blocks is noted only once its thread runs again, so the noted clock shows how long it waited.
  // The step after the last call stops the run.
  std::vector<std::string> run_calls(const std::vector<Call>& calls) {
    tandril::test::events().clear();
    start_main(kControllerEntry);
    u32 pc = kControllerEntry;
    for (std::size_t i = 0; i < calls.size(); ++i, pc += 0x20) {
      call_at(pc, calls[i].module, calls[i].name, calls[i].args, pc + 0x10);
      const bool last = i + 1 == calls.size();
      // The next address is captured by value because pc has moved on by the time the step runs.
      on(pc + 0x10, [this, last, next = pc + 0x20](tandril::AllegrexContext& c) {
        tandril::test::events().push_back(std::to_string(c.gpr[tandril::reg::v0]) + " at " +
                                          std::to_string(kernel().clock));
        if (last) runtime->stop("test done");
        c.pc = next;
      });
    }
    run(10000);
    return tandril::test::events();
  }

  static Call read(u32 count) { return {"sceCtrl", "sceCtrlReadBufferPositive", {kControllerBuffer, count}}; }
  static Call delay(u64 us) { return {"ThreadManForUser", "sceKernelDelayThread", {static_cast<u32>(us)}}; }

  GameProfile profile_{};
  FrameHooks hooks_{};
};

TEST_F(ControllerTest, PeekWritesClampedCountsOfOneSampleRecord) {
  // Room for 66 records, two more than the largest read writes, so that a write past record 63
  // shows up as a changed zero.
  memory().zero(kControllerBuffer, 66 * 16);
  // Wider than 32 bits on purpose: the stamp in the record is the low word, 0x23456789.
  kernel().clock = 0x123456789ull;
  EXPECT_EQ(ctrl("sceCtrlPeekBufferPositive", {kControllerBuffer, 1}), 1u);
  EXPECT_EQ(sample(0), "23456789 0000 80 80 80 80 00000000") << "neutral without a renderer";

  use_pad();
  scripted().pad = {kCross | 0x10, 1, 2, 3, 4};
  // Dirties the last word of the record, so the zero expected there proves that the peek writes
  // it.
  memory().store32(kControllerBuffer + 12, 0xFFFFFFFF);
  EXPECT_EQ(ctrl("sceCtrlPeekBufferPositive", {kControllerBuffer, 0}), 1u);
  EXPECT_EQ(sample(0), "23456789 4010 01 02 03 04 00000000");
  // A count of 0 is treated as 1: one record is written and the next stays zero.
  EXPECT_EQ(sample(1), "00000000 0000 00 00 00 00 00000000");
  EXPECT_EQ(scripted().samples, 1);

  // The count is taken as unsigned, so 0xFFFFFFFF is a huge request cut to 64 and not -1.
  EXPECT_EQ(ctrl("sceCtrlPeekBufferPositive", {kControllerBuffer, 0xFFFFFFFF}), 64u);
  EXPECT_EQ(sample(63), "23456789 4010 01 02 03 04 00000000");
  EXPECT_EQ(sample(64), "00000000 0000 00 00 00 00 00000000");

  // A buffer outside guest memory ends the run as every HLE write does.
  EXPECT_THROW(ctrl("sceCtrlPeekBufferPositive", {0x00000010, 1}), tandril::Error);
}

TEST_F(ControllerTest, ReadsArePacedByTheVblanksSinceTheReadBefore) {
  const std::vector<std::string> results = run_calls({
      read(8),               // the first read finds no vblank counted: it waits
      delay(3 * kVblank),    // three vblanks pass
      read(8),               // takes them at once
      read(8),               // none left: waits for the next vblank
      read(8),               // the vblank that woke it was not counted
      delay(100 * kVblank),  // the count stops at 64
      read(100),
  });
  // One entry per call, delays included: indexes 1 and 5 belong to the delays and are not checked.
  ASSERT_EQ(results.size(), 7u);
  EXPECT_EQ(results[0], "8 at " + std::to_string(kVblank));
  // The delay ran from vblank 1 to vblank 4. The read asks for 8 but gets the 3 vblanks counted
  // meanwhile, without waiting; a read that has to wait, like the one after it, answers the full
  // 8.
  EXPECT_EQ(results[2], "3 at " + std::to_string(4 * kVblank));
  EXPECT_EQ(results[3], "8 at " + std::to_string(5 * kVblank));
  EXPECT_EQ(results[4], "8 at " + std::to_string(6 * kVblank));
  // The delay ends at 6 + 100 vblanks. Both the vblanks passed and the count asked for are 100,
  // and the answer is still 64.
  EXPECT_EQ(results[6], "64 at " + std::to_string(106 * kVblank));
}

TEST_F(ControllerTest, WithReadWaitsEveryReadAndLatchReadWaits) {
  setenv("FARROW_CTRL_READ_WAITS", "1", 1);
  const std::vector<std::string> results = run_calls({
      read(4),
      delay(3 * kVblank),
      read(4),
      {"sceCtrl", "sceCtrlReadLatch", {0}},
  });
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0], "4 at " + std::to_string(kVblank));
  // The delay ends at vblank 4 with three vblanks gone by, yet the read waits for vblank 5 and
  // answers all 4. Without the switch it would return at vblank 4 with 3.
  EXPECT_EQ(results[2], "4 at " + std::to_string(5 * kVblank));
  EXPECT_EQ(results[3], "1 at " + std::to_string(6 * kVblank)) << "no sample since the last latch read";
}

TEST_F(ControllerTest, TheLatchKeepsPressesAndReleasesBetweenReads) {
  use_pad();
  scripted().pad.buttons = kCross;
  // Non-zero words, so the zeros read back for make and break prove that they were written.
  write_words(kControllerBuffer, {1, 2, 3, 4});
  EXPECT_EQ(ctrl("sceCtrlPeekLatch", {kControllerBuffer}), 0u);
  EXPECT_EQ(memory().read32(kControllerBuffer), 0u);
  EXPECT_EQ(memory().read32(kControllerBuffer + 4), 0u);
  // CROSS was already down when the latch was first looked at, so it counts as pressed but not as
  // newly made.
  EXPECT_EQ(memory().read32(kControllerBuffer + 8), kCross);
  EXPECT_EQ(memory().read32(kControllerBuffer + 12), ~kCross);

  // Each vblank takes one sample and compares it with the one before. The first adds CIRCLE to the
  // held CROSS, which makes CIRCLE; the second drops both, which breaks both. The read therefore
  // answers 2 samples, with CROSS missing from make.
  scripted().pad.buttons = kCross | kCircle;  // circle pressed
  vblank();
  scripted().pad.buttons = 0;  // both released
  vblank();
  EXPECT_EQ(ctrl("sceCtrlReadLatch", {kControllerBuffer}), 2u);
  EXPECT_EQ(memory().read32(kControllerBuffer), kCircle) << "make";
  EXPECT_EQ(memory().read32(kControllerBuffer + 4), kCross | kCircle) << "break";
  EXPECT_EQ(memory().read32(kControllerBuffer + 8), 0u);
  EXPECT_EQ(memory().read32(kControllerBuffer + 12), 0xFFFFFFFFu);
  // The read started the latch afresh, so no samples are counted; this peek is given address 0 and
  // just its answer matters.
  EXPECT_EQ(ctrl("sceCtrlPeekLatch", {0}), 0u) << "a new latch";
}

TEST_F(ControllerTest, SamplingCycleAndModeAnswerThePreviousValue) {
  setenv("FARROW_TRACE_PAD", "1", 1);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(ctrl("sceCtrlSetSamplingCycle", {5}), 0u);
  EXPECT_EQ(ctrl("sceCtrlSetSamplingCycle", {0}), 5u);
  EXPECT_EQ(ctrl("sceCtrlSetSamplingMode", {1}), 0u);
  EXPECT_EQ(ctrl("sceCtrlSetSamplingMode", {1}), 1u);
  EXPECT_EQ(ctrl("sceCtrlSetIdleCancelThreshold", {10, 10}), 0u);
  // Setting mode 1 a second time changes nothing and prints nothing, and neither the cycle nor the
  // idle threshold calls leave a line.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[pad] sceCtrlSetSamplingMode 1\n");
}

TEST_F(ControllerTest, TheGameLayersStickRules) {
  struct Case {
    const char* what;
    bool camera_active;
    bool direction;
    bool fallback;
    int turn;
    std::int32_t right_stick;
    std::uint8_t x, y;
    std::uint8_t want_x, want_y;
  };
  // Bytes are 128 plus 127 times the direction, rounded. The stick at 131, 132 is off centre by 3
  // and 4, length 5, so its direction is 0.6, 0.8 and gives 204.2 and 229.6: 204 and 230. The
  // fallback 0.6, -0.8 gives 204 and 26. For a turn the sign alone counts: 1 gives 255 and -3
  // gives 1.
  const Case cases[] = {
      {"the analog camera uses the stick", true, true, false, 1, 0, 10, 250, 0x80, 0x80},
      {"full deflection in the stick's direction", false, true, false, 1, 0, 131, 132, 204, 230},
      {"the fallback direction of a centred stick", false, true, true, 0, 0, 0x80, 0x80, 204, 26},
      {"a centred stick without a fallback", false, true, false, 1, 0, 0x80, 0x80, 0x80, 0x80},
      {"a turn to the right", false, false, false, 1, 0, 0x80, 0x80, 255, 0x80},
      {"a turn to the left", false, false, false, -3, 0, 0x80, 0x80, 1, 0x80},
      {"no turn while the stick presses the D-pad", false, false, false, 1, 1, 0x80, 0x80, 0x80, 0x80},
      {"no turn for a deflected stick", false, false, false, 1, 0, 0x90, 0x80, 0x90, 0x80},
  };
  use_pad();
  use_hooks(true);
  // Static because the settings lambda captures nothing; the loop changes it before each sample.
  static std::int32_t right_stick = 0;
  bridge_services().input_settings = [] {
    InputSettings settings;
    settings.right_stick = right_stick;
    return settings;
  };
  for (const Case& c : cases) {
    answers().camera_active = c.camera_active;
    answers().direction = c.direction;
    answers().fallback = c.fallback;
    answers().fallback_x = 0.6f;
    answers().fallback_y = -0.8f;
    answers().turn = c.turn;
    right_stick = c.right_stick;
    scripted().pad = {0, 0x80, 0x80, c.x, c.y};
    const gpu::PadState pad = sample_pad_at_flip();
    EXPECT_EQ(pad.right_x, c.want_x) << c.what;
    EXPECT_EQ(pad.right_y, c.want_y) << c.what;
  }
}

TEST_F(ControllerTest, TheFlipFeedsTheRightStickIntoTheLookChannels) {
  static tandril::TimePoint now{};
  tandril::set_steady_clock([] { return now; });
  // Must come before use_hooks, which leaves the look_rate hook out while the rate is 0.
  answers().rate = 100.0f;
  use_pad();
  use_hooks(true);
  scripted().pad.right_x = 255;  // full right: 1.0 on channel 0
  scripted().pad.right_y = 0;    // full up: -128 / 127, held at -1
  gpu::VulkanRenderer& renderer = *state().renderer;

  poll_input_at_flip(*runtime, renderer, true);  // the first poll integrates nothing
  now += std::chrono::milliseconds(50);
  poll_input_at_flip(*runtime, renderer, true);
  // When the flip pumps, the stick is integrated before the camera step, so the 50 ms are already
  // in the second step.
  ASSERT_EQ(answers().steps.size(), 2u);
  EXPECT_FLOAT_EQ(answers().steps[0].x, 0.0f);
  EXPECT_FLOAT_EQ(answers().steps[1].x, 5.0f) << "50 ms at 100 degrees a second";
  EXPECT_FLOAT_EQ(answers().steps[1].y, -5.0f);
  EXPECT_EQ(scripted().pumps, 2);
  EXPECT_EQ(scripted().samples, 2);
  ASSERT_EQ(answers().aspects.size(), 2u);
  EXPECT_FLOAT_EQ(answers().aspects[0], 480.0f / 272.0f);

  // Without pumping, the stick is integrated after the camera step: it
  // reaches the next step.
  now += std::chrono::milliseconds(20);
  poll_input_at_flip(*runtime, renderer, false);
  now += std::chrono::milliseconds(20);
  poll_input_at_flip(*runtime, renderer, false);
  ASSERT_EQ(answers().steps.size(), 4u);
  // The step before emptied the channels, and this poll adds its 20 ms only after its own step.
  // Those 20 ms at 100 degrees a second make the 2.0 that the next step takes.
  EXPECT_FLOAT_EQ(answers().steps[2].x, 0.0f);
  EXPECT_FLOAT_EQ(answers().steps[3].x, 2.0f);
  EXPECT_EQ(scripted().pumps, 2);

  // A closed window stops the run; the step goes on.
  gpu::RendererTestTable closed = pad_table();
  closed.pump_events = [] { return false; };
  gpu::set_renderer_test_table(&closed);
  poll_input_at_flip(*runtime, renderer, true);
  EXPECT_EQ(runtime->stop_message(), "window closed");
  EXPECT_EQ(answers().steps.size(), 5u);
  // The table above is a local that was installed by address, so the static one goes back in
  // before it leaves scope.
  gpu::set_renderer_test_table(&pad_table());
}

TEST_F(ControllerTest, WithoutAFrameHookTableTheLookInputIsThrownAway) {
  use_pad();
  use_hooks(false);
  // Something must be waiting in a channel, or the zero after the poll would prove nothing.
  gpu::add_look_delta(2, 3.0f, 4.0f);
  poll_input_at_flip(*runtime, *state().renderer, false);
  const gpu::LookDelta left = gpu::take_look_input();
  EXPECT_FLOAT_EQ(left.x, 0.0f);
  EXPECT_FALSE(left.moved_x);
  EXPECT_EQ(answers().aspects.size(), 1u) << "the wide-screen hook runs all the same";
}

TEST_F(ControllerTest, MouseAndTouchDragReachTheirLookChannels) {
  setenv("FARROW_TRACE_PAD", "1", 1);
  use_hooks(true);
  ::testing::internal::CaptureStdout();
  apply_look_motion({}, {10.0f, 0.0f});  // sensitivity 0.1 at the camera's own speed
  const std::string trace = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(trace, "[pad] mouse 10,0 -> 1,0 degrees\n");
  gpu::LookDelta taken = gpu::take_look_input();
  EXPECT_FLOAT_EQ(taken.x, 1.0f);
  // A motion of zero on an axis does not mark that axis as moved.
  EXPECT_FALSE(taken.moved_y);

  // A look rate of half the camera speed halves both; the touch drag goes
  // by input.touch_camera_speed, the mouse by its settings.
  answers().rate = 95.0f;
  // Called again so that the hook table now carries look_rate, which the first call left null.
  use_hooks(true);
  bridge_services().input_settings = [] {
    InputSettings settings;
    settings.mouse_sensitivity = 0.2f;
    settings.invert_mouse_y = true;
    settings.touch_camera_speed = 100.0f;
    return settings;
  };
  ::testing::internal::CaptureStdout();
  apply_look_motion({0.5f, 0.0f}, {0.0f, 10.0f});
  ::testing::internal::GetCapturedStdout();
  taken = gpu::take_look_input();
  EXPECT_FLOAT_EQ(taken.x, 25.0f) << "touch: 0.5 x 100 x 0.5";
  EXPECT_FLOAT_EQ(taken.y, -1.0f) << "mouse: 10 x 0.2 x 0.5, inverted";
}

TEST_F(ControllerTest, PacingAtThePadReadPresentsEarlyAndPaces) {
  use_pad();
  bridge_services().present_at_draw_sync = [] { return true; };
  bridge_services().pace_at_pad_read = [] { return true; };
  static tandril::TimePoint now = tandril::TimePoint{} + std::chrono::seconds(10);
  tandril::set_steady_clock([] { return now; });
  static std::vector<tandril::TimePoint> sleeps;
  sleeps.clear();
  // The fixture's answer switches throttling off; without removing it there would be no sleep to
  // observe.
  tandril::kernel_services().unthrottled = nullptr;
  tandril::kernel_services().sleep_until = [](tandril::TimePoint t) { sleeps.push_back(t); };
  tandril::Kernel& k = kernel();
  k.no_render = false;
  k.clock = 5 * kVblank + 100;
  k.next_vblank = 6 * kVblank;
  k.pacing_anchored = true;
  k.pacing_real_base = now;
  k.pacing_virtual_base = k.clock - 20000;  // 20 ms ahead of real time

  // A full stock of counted vblanks lets the read return at once. It is called outside a guest
  // thread here, and the stock is filled again before the second read.
  controller_state().vblank_samples = 64;
  EXPECT_EQ(ctrl("sceCtrlReadBufferPositive", {kControllerBuffer, 1}), 1u);
  EXPECT_TRUE(renderer_record().frames.empty()) << "not armed yet";
  EXPECT_TRUE(sleeps.empty());
  EXPECT_TRUE(k.pacing_hold);
  // The target is the vblank at or before the read: the clock stands 100 us past vblank 5, and 50
  // us past vblank 6 at the second read.
  EXPECT_EQ(flip_state().pad_read_target, 5 * kVblank);

  // The game drew into a buffer it does not show; its next pad read shows it.
  state().ge.fb_address = 0x04000000;
  state().frame_top = 0x04088000;
  flip_state().last_frame_buffer = 0;
  flip_state().list_ran = true;
  k.clock = 6 * kVblank + 50;
  k.next_vblank = 7 * kVblank;
  controller_state().vblank_samples = 64;
  const int samples_before = scripted().samples;
  EXPECT_EQ(ctrl("sceCtrlReadBufferPositive", {kControllerBuffer, 1}), 1u);
  ASSERT_EQ(renderer_record().frames.size(), 1u);
  EXPECT_EQ(renderer_record().frames[0].address, 0x04000000u);
  ASSERT_EQ(sleeps.size(), 1u) << "the hold was cleared for the pace";
  // The clock went from 5 vblanks + 100 to 6 vblanks + 50 and the virtual base lies 20000 behind
  // the first, so the sleep ends one vblank - 50 + 20000 us after the real base.
  EXPECT_EQ(sleeps[0], now + std::chrono::microseconds(k.clock - k.pacing_virtual_base));
  EXPECT_EQ(scripted().pumps, 2) << "the present's and the input poll's";
  EXPECT_GT(scripted().samples, samples_before);
  EXPECT_TRUE(k.pacing_hold);
  EXPECT_EQ(flip_state().pad_read_target, 6 * kVblank);
}

}  // namespace
}  // namespace velmora::test
