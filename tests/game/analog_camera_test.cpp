// The analog camera: the hook over a fake camera-input function registered
// at its address, the per-frame step on a camera object prepared by hand in
// guest memory, the wrap of the turn angle, and the warning without a hook
// target.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "base/switches.h"
#include "core/runtime.h"
#include "game/analog_camera.h"
#include "game_layer_fixture.h"
#include "gpu/look_input.h"

namespace farrow::test {
namespace {

using tandril::AllegrexContext;
using tandril::Runtime;
namespace reg = tandril::reg;
namespace gpu = velmora::gpu;

// Guest address of the hand-made camera object. With 0x02000000 bytes of RAM the guest range ends
// at 0x0A000000, so the object lies well inside it.
constexpr u32 kCamera = 0x08A00000;
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The game's camera-input function: counts its calls and leaves a mark.
int camera_input_calls = 0;
void fake_camera_input(Runtime* runtime, AllegrexContext* ctx) {
  ++camera_input_calls;
  // Keeps the argument that arrived, so a test can tell that the hook handed a0 on unchanged.
  runtime->memory().store32(0x08B00000, ctx->gpr[reg::a0]);
  // A hook that read a0 after this call would note camera 0 instead of kCamera, so the address has
  // to be taken beforehand.
  ctx->gpr[reg::a0] = 0;  // what the game's function leaves behind
}

class AnalogCameraTest : public ::testing::Test {
 protected:
  // The call counter is a global and outlives the fixture object, so it starts again from zero for
  // each test.
  void SetUp() override {
    camera_input_calls = 0;
    set_float(kCameraTurn, 0.0f);
    set_float(kCameraTilt, 0.0f);
  }

  // Registers the fake and installs the hook; answers standard error.
  std::string install(bool with_target = true) {
    // Registration comes before the hook is installed, because the hook takes over the function it
    // finds at this address. With with_target false the address stays empty, which is the case
    // that warns.
    if (with_target) runtime.register_function(kCameraInputAddress, &fake_camera_input, "recomp_camera_input");
    return streams_of([&] { install_camera_hook(runtime); }).err;
  }

  // The game runs its camera-input function on the object.
  void game_calls_hook(u32 camera = kCamera) {
    runtime.context().gpr[reg::a0] = camera;
    // The lookup is made anew for each call, so it reaches whatever is registered now: the hook
    // after install(), which in turn runs the fake.
    runtime.lookup(kCameraInputAddress)(&runtime, &runtime.context());
  }

  // Look movement adds up until a step or take_look_input() collects it. Two calls before one step
  // therefore count as their sum.
  void look(float x, float y) { gpu::add_look_delta(2, x, y); }

  // The angles are stored in guest memory as the raw bits of a float, hence the bit casts in both
  // directions.
  float get_float(u32 offset) { return std::bit_cast<float>(runtime.memory().read32(kCamera + offset)); }
  void set_float(u32 offset, float value) { runtime.memory().store32(kCamera + offset, std::bit_cast<u32>(value)); }

  Runtime runtime{0x02000000};
};

TEST_F(AnalogCameraTest, TheHookNotesTheCameraAndRunsTheGameFunction) {
  EXPECT_EQ(install(), "");
  EXPECT_EQ(runtime.lookup(kCameraInputAddress), &farrow_SceneWardlingCamera_input);
  EXPECT_EQ(runtime.find_registration(kCameraInputAddress)->name, "farrow_SceneWardlingCamera_input");
  EXPECT_EQ(analog_camera_state().replaced, &fake_camera_input);
  // Two steps run before the hook call, so the frame it notes is 2 and cannot be confused with an
  // untouched zero.
  analog_camera_step(runtime);
  analog_camera_step(runtime);
  game_calls_hook();
  EXPECT_EQ(camera_input_calls, 1);
  EXPECT_EQ(runtime.memory().read32(0x08B00000), kCamera);
  EXPECT_EQ(analog_camera_state().camera, kCamera);
  EXPECT_EQ(analog_camera_state().hook_frame, 2u);
}

TEST_F(AnalogCameraTest, TurnsAndWrapsTheTurnAngle) {
  install();
  game_calls_hook();
  set_float(kCameraTurn, 3.0f);
  look(-20.0f, 0.0f);
  analog_camera_step(runtime);
  EXPECT_TRUE(analog_camera_active());
  // x is in degrees and the angle in radians: 3.0 + 20 * 0.01745 = 3.349, which is past pi, so one
  // full turn comes off and -2.934 is left. The comparison is exact, so the step has to do the
  // same float operations in the same order.
  EXPECT_EQ(get_float(kCameraTurn), 3.0f + 20.0f * 0.017453292f - 6.2831855f);
  EXPECT_NEAR(get_float(kCameraTurn), -2.934f, 1e-3f);
  EXPECT_EQ(get_float(kCameraTilt), 0.0f);  // y = 0: the tilt stays

  // A positive x lowers the turn angle, a positive y the tilt.
  set_float(kCameraTurn, 1.0f);
  // Here nothing wraps: the turn goes from 1.0 to about 0.825 and the tilt from 0 to about -0.087.
  look(10.0f, 5.0f);
  analog_camera_step(runtime);
  EXPECT_EQ(get_float(kCameraTurn), 1.0f - 10.0f * 0.017453292f);
  EXPECT_EQ(get_float(kCameraTilt), 0.0f - 5.0f * 0.017453292f);
}

TEST_F(AnalogCameraTest, NoLookInputLeavesTheCameraAlone) {
  install();
  game_calls_hook();
  // Had the step written the angle back, 7.0 would have been wrapped to about 0.717, so the
  // unchanged value shows that no write took place.
  set_float(kCameraTurn, 7.0f);  // out of range, but nothing moves it
  analog_camera_step(runtime);
  EXPECT_TRUE(analog_camera_active());
  EXPECT_EQ(get_float(kCameraTurn), 7.0f);
}

TEST_F(AnalogCameraTest, TiltLimitsClampOnlyWhenTheyDiffer) {
  install();
  struct Case {
    float a, b, tilt_before, y, tilt_after;
  };
  const float up = -100.0f;   // tilt += 1.745
  const float down = 100.0f;  // tilt -= 1.745
  // The limits may come in either order: 0.5 and -0.3 cap the upward 1.745 at 0.5 both ways round.
  // Limits that are equal, or as close as 0.2 and 0.20005, do not clamp, and neither does an
  // infinite or NaN limit on the side the tilt moves towards. The fifth row stays between its
  // limits and ends at about 0.013.
  const std::vector<Case> cases = {
      {0.5f, -0.3f, 0.0f, up, 0.5f},
      {-0.3f, 0.5f, 0.0f, up, 0.5f},
      {0.5f, -0.3f, 0.0f, down, -0.3f},
      {-0.3f, 0.5f, 0.0f, down, -0.3f},
      {0.5f, -0.3f, 0.1f, 5.0f, 0.1f - 5.0f * 0.017453292f},
      {0.2f, 0.20005f, 0.0f, up, 0.0f - up * 0.017453292f},
      {0.5f, 0.5f, 0.0f, down, 0.0f - down * 0.017453292f},
      {kInf, -0.3f, 0.0f, up, 0.0f - up * 0.017453292f},
      {0.5f, -kInf, 0.0f, down, 0.0f - down * 0.017453292f},
      {kNaN, -0.3f, 0.0f, up, 0.0f - up * 0.017453292f},
      {0.5f, kNaN, 0.0f, down, 0.0f - down * 0.017453292f},
  };
  for (const Case& c : cases) {
    // Each case renews the hook call, because the third step without one would switch the camera
    // off and the remaining cases would test nothing.
    game_calls_hook();
    set_float(kCameraTiltLimitA, c.a);
    set_float(kCameraTiltLimitB, c.b);
    set_float(kCameraTilt, c.tilt_before);
    look(0.0f, c.y);
    analog_camera_step(runtime);
    EXPECT_EQ(get_float(kCameraTilt), c.tilt_after) << c.a << " " << c.b << " " << c.y;
  }
}

TEST_F(AnalogCameraTest, ALockedCameraDropsTheLookInput) {
  install();
  game_calls_hook();
  runtime.memory().store8(kCamera + kCameraLocked, 1);
  look(30.0f, 10.0f);
  analog_camera_step(runtime);
  // A locked camera still counts as active; the lock drops the movement but does not turn the
  // feature off.
  EXPECT_TRUE(analog_camera_active());
  EXPECT_EQ(get_float(kCameraTurn), 0.0f);
  EXPECT_EQ(get_float(kCameraTilt), 0.0f);
  // The input was taken: the camera does not jump when the byte clears.
  runtime.memory().store8(kCamera + kCameraLocked, 0);
  game_calls_hook();
  analog_camera_step(runtime);
  EXPECT_EQ(get_float(kCameraTurn), 0.0f);
  EXPECT_EQ(get_float(kCameraTilt), 0.0f);
}

TEST_F(AnalogCameraTest, AnUnmappedCameraIsLeftAloneAndItsInputDropped) {
  install();
  game_calls_hook(0x09FFFF00);  // the object would run past the end of RAM
  look(30.0f, 10.0f);
  analog_camera_step(runtime);
  EXPECT_TRUE(analog_camera_active());
  // Whatever the step had left behind would turn up here, so zeros mean it collected the input
  // before giving up on the object.
  const gpu::LookDelta rest = gpu::take_look_input();
  EXPECT_EQ(rest.x, 0.0f);
  EXPECT_EQ(rest.y, 0.0f);
}

TEST_F(AnalogCameraTest, TheThirdStepWithoutTheHookTurnsItOff) {
  install();
  game_calls_hook();
  std::vector<bool> active;
  for (int step = 0; step < 6; ++step) {
    // Fresh input before each step, so that the check below has something to be thrown away.
    look(1.0f, 0.0f);
    analog_camera_step(runtime);
    active.push_back(analog_camera_active());
    if (!analog_camera_active()) {
      // Off: the look input is thrown away on every step.
      EXPECT_FALSE(gpu::take_look_input().moved_x) << step;
    }
  }
  // One hook call covers the two steps after it; the third finds it too old.
  EXPECT_EQ(active, (std::vector<bool>{true, true, false, false, false, false}));
  // A hook call every other frame keeps it current.
  for (int step = 0; step < 6; ++step) {
    // The call at step 0 also brings the camera back after the loop above left it off. From then
    // on there are at most two steps per call, which is just within the allowance.
    if (step % 2 == 0) game_calls_hook();
    analog_camera_step(runtime);
    EXPECT_TRUE(analog_camera_active()) << step;
  }
}

TEST_F(AnalogCameraTest, TheSwitchKeepsItOffWhateverItsValue) {
  // What counts is that the variable is set: "0" and the empty text switch the camera off just as
  // "1" does.
  for (const char* value : {"0", "", "1"}) {
    reset_analog_camera();
    // Switch values are cached, so the cache is cleared before install() and the step can ask for
    // this one again.
    velmora::reset_cached_switches();
    ::setenv("FARROW_NO_ANALOG_CAMERA", value, 1);
    install();
    game_calls_hook();
    look(30.0f, 0.0f);
    analog_camera_step(runtime);
    EXPECT_FALSE(analog_camera_active()) << '"' << value << '"';
    EXPECT_EQ(get_float(kCameraTurn), 0.0f);
    EXPECT_FALSE(gpu::take_look_input().moved_x);
  }
}

TEST_F(AnalogCameraTest, WithoutATargetItWarnsOnceAndStaysOff) {
  EXPECT_EQ(install(false), "[camera] warning: SceneWardlingCamera hook target not registered\n");
  // Without a function to wrap, the hook does not register itself, so the address stays empty.
  EXPECT_EQ(runtime.lookup(kCameraInputAddress), nullptr);
  for (int step = 0; step < 4; ++step) {
    look(5.0f, 5.0f);
    const Streams s = streams_of([&] { analog_camera_step(runtime); });
    EXPECT_EQ(s.err, "");
    EXPECT_FALSE(analog_camera_active());
    EXPECT_FALSE(gpu::take_look_input().moved_x);
  }
}

TEST_F(AnalogCameraTest, GarbageAnglesAndHugeInputEndTheStep) {
  install();
  struct Case {
    float turn, x;
  };
  const std::vector<Case> cases = {
      {1e30f, 1.0f}, {-1e30f, 1.0f}, {kInf, 1.0f}, {-kInf, 1.0f}, {kNaN, 1.0f}, {0.5f, 1e30f}, {0.5f, -1e30f},
  };
  for (const Case& c : cases) {
    game_calls_hook();
    set_float(kCameraTurn, c.turn);
    // With y = 2 a completed step would move this to about 0.215. It has to stay at 0.25, so a
    // turn angle that cannot be wrapped ends the step before the tilt is written.
    set_float(kCameraTilt, 0.25f);
    look(c.x, 2.0f);
    analog_camera_step(runtime);
    EXPECT_TRUE(analog_camera_active());
    const float turn = get_float(kCameraTurn);
    // NaN never equals itself, so an untouched NaN angle needs its own test.
    EXPECT_TRUE(turn == c.turn || (std::isnan(turn) && std::isnan(c.turn))) << c.turn << " " << c.x;
    EXPECT_EQ(get_float(kCameraTilt), 0.25f) << c.turn << " " << c.x;
  }
  // Sums past the float range are not turned either.
  game_calls_hook();
  set_float(kCameraTurn, 0.5f);
  // Each delta fits in a float, but the sum of 6e38 exceeds the largest one (about 3.4e38) and
  // becomes infinite.
  look(3e38f, 0.0f);
  look(3e38f, 0.0f);
  analog_camera_step(runtime);
  EXPECT_EQ(get_float(kCameraTurn), 0.5f);
}

// The wrap gives what the two loops give, step by step, for angles they get
// through, and refuses the rest.
TEST(AnalogCameraWrap, MatchesTheLoopsAndRefusesGarbage) {
  // The reference result lies in [-pi, pi): 3.1415927 itself goes to -3.1415927, which the second
  // loop then leaves alone.
  const auto loops = [](float t) {
    while (t >= 3.1415927f) t += -6.2831855f;
    while (t < -3.1415927f) t += 6.2831855f;
    return t;
  };
  for (float t : {0.0f, 3.0f, 3.1415927f, -3.1415927f, 3.3490658f, -3.2f, 6.2831855f, 7.0f, -7.0f, 100.0f, -100.0f,
                  1000.5f, -2500.25f, 6000.0f}) {
    float wrapped = t;
    ASSERT_TRUE(wrap_turn(wrapped)) << t;
    // Exact equality, because repeated float subtraction rounds at each pass. For 6000 that is
    // some 955 passes, and a single division could end on a slightly different value.
    EXPECT_EQ(wrapped, loops(t)) << t;
    EXPECT_GE(wrapped, -3.1415927f) << t;
    EXPECT_LT(wrapped, 3.1415927f) << t;
  }
  // At 1e30 subtracting 6.28 rounds back to the same number, so the plain loop would never end.
  // NaN would slip through both loops, since comparisons with it are false. Refused values must
  // also be left unchanged.
  for (float t : {1e30f, -1e30f, 1e8f, kInf, -kInf, kNaN}) {
    float wrapped = t;
    EXPECT_FALSE(wrap_turn(wrapped)) << t;
    EXPECT_TRUE(wrapped == t || std::isnan(wrapped)) << t;
  }
}

TEST(AnalogCameraTable, HoldsTheStepAndTheActiveTest) {
  const velmora::FrameHooks* table = hook_table();
  ASSERT_NE(table, nullptr);
  // Both calls give the same address, so the table is one lasting object and not built anew per
  // call.
  EXPECT_EQ(table, hook_table());
  EXPECT_EQ(table->analog_camera_step, &analog_camera_step);
  EXPECT_EQ(table->analog_camera_active, &analog_camera_active);
  // The slots from here on stay null, so code that goes through the table has to test them before
  // a call.
  EXPECT_EQ(table->unused_slot, nullptr);
  EXPECT_EQ(table->right_stick_direction, nullptr);
  EXPECT_EQ(table->stick_fallback, nullptr);
  EXPECT_EQ(table->stick_turn, nullptr);
  EXPECT_EQ(table->look_rate, nullptr);
}

}  // namespace
}  // namespace farrow::test
