// The game layer's wiring: the built-in profile's title init installs the
// camera hook and then the modifications, and its per-frame hook table leads
// to the analog camera.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/builtin_profile.h"
#include "core/game_profile.h"
#include "core/psp_executable.h"
#include "core/runtime.h"
#include "game/analog_camera.h"
#include "game/mods.h"
#include "game_layer_fixture.h"
#include "gpu/look_input.h"
#include "required_tools.h"
#include "system/save_test_support.h"

namespace farrow::test {
namespace {

namespace fs = std::filesystem;
using tandril::AllegrexContext;
using tandril::Runtime;

const fs::path kTitleInitProgram = fs::path(FARROW_GUEST_DIR) / "padtest.elf";

// SetUp resets this namespace-level counter, because a count left by one test would otherwise
// carry over into the next.
int title_init_fake_calls = 0;
void fake_game_function(Runtime*, AllegrexContext*) { ++title_init_fake_calls; }

// The nine guest functions that title init hooks in these tests. The call count checked below
// depends on the length of this table.
constexpr u32 kHookAddresses[] = {
    kCameraInputAddress,  kBattleAiUpdate,      kActionWaitUpdate,   kEvalTimerWaitReset, kBattleSteeringUpdate,
    kGetGlobalKeepHandle, kGetResourceDataPtr, kPartnerAdvanceTime, kPlayerMoveUpdate,
};

class TitleInitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FARROW_REQUIRE_GUEST_PROGRAM(kTitleInitProgram);
    ::setenv("FARROW_DATA_DIR", (scratch.path / "data").c_str(), 1);
    ::setenv("FARROW_STRINGS_DIR", (scratch.path / "strings").c_str(), 1);
    title_init_fake_calls = 0;
  }

  // Runs title init while capturing both output streams. Functions have to be registered in the
  // runtime before this call, since a hook is placed over an existing registration and a missing
  // one only yields a warning.
  Streams run_title_init(Runtime& runtime) {
    const tandril::PspExecutable executable = tandril::read_psp_executable(kTitleInitProgram);
    return streams_of([&] { velmora::title_init(runtime, executable); });
  }

  velmora::testing_support::ScratchDir scratch;
};

TEST_F(TitleInitTest, InstallsTheCameraHookAndTheModifications) {
  Runtime runtime(0x02000000);
  for (u32 address : kHookAddresses) runtime.register_function(address, &fake_game_function, "recomp_fake");
  const Streams s = run_title_init(runtime);
  // The match is exact, so it also proves that no hook target was reported as unregistered. The
  // bare runtime still draws the text speed table warning.
  EXPECT_EQ(s.err, "[mods] warning: unexpected text speed table at 0x8b46f20\n");
  EXPECT_NE(s.out.find("[mods] active: smart-ai, stage-lifespan, analog-run\n"), std::string::npos) << s.out;
  EXPECT_EQ(runtime.find_registration(kCameraInputAddress)->name, "farrow_SceneWardlingCamera_input");
  EXPECT_EQ(runtime.find_registration(kPlayerMoveUpdate)->name, "farrow_PlayerMove_update");
  EXPECT_EQ(runtime.find_registration(kPartnerAdvanceTime)->name, "farrow_Partner_advance_time");
  // The game's functions still run behind the hooks.
  for (u32 address : kHookAddresses) runtime.lookup(address)(&runtime, &runtime.context());
  // Each of the nine addresses is called once, and each call must reach the fake exactly once. A
  // hook that swallowed its original would leave the count at 8.
  EXPECT_EQ(title_init_fake_calls, 9);
}

TEST_F(TitleInitTest, TheCameraComesBeforeTheModifications) {
  Runtime runtime(0x02000000);
  const Streams s = run_title_init(runtime);
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // that the error text begins with these two lines, camera first. Later warnings are left open.
  EXPECT_EQ(s.err.rfind("[camera] warning: SceneWardlingCamera hook target not registered\n"
                        "[mods] warning: 0x88293a4 not registered\n",
                        0),
            0u)
      << s.err;
  // With no function registered, no modification can attach itself, so the list of active ones is
  // empty.
  EXPECT_NE(s.out.find("[mods] active: none\n"), std::string::npos) << s.out;
}

TEST(GameProfileFrameHooks, LeadToTheAnalogCamera) {
  const velmora::FrameHooks* hooks = velmora::game_profile().frame_hooks;
  ASSERT_NE(hooks, nullptr);
  EXPECT_EQ(hooks, hook_table());
  EXPECT_EQ(hooks->analog_camera_step, &analog_camera_step);
  EXPECT_EQ(hooks->analog_camera_active, &analog_camera_active);
  // Without a camera the step keeps the analog camera off and throws the
  // look input away, as the flip expects of it.
  Runtime runtime(0x02000000);
  velmora::gpu::add_look_delta(2, 4.0f, 1.0f);
  // The delta queued above has a nonzero x, so the check on moved_x below shows that the step
  // consumed it.
  hooks->analog_camera_step(runtime);
  EXPECT_FALSE(hooks->analog_camera_active());
  EXPECT_FALSE(velmora::gpu::take_look_input().moved_x);
}

}  // namespace
}  // namespace farrow::test
