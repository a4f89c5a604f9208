// The family's registration and the renderer it makes: every sceDisplay and
// sceGe_user row bound with the sceAudio rows after the audio output opened, strict rows refused when the table lacks them,
// FARROW_NO_RENDER, a renderer that cannot come up (headless without a
// display, a kept failure with one), and the pacing hooks ensure_renderer
// installs.

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "base/error.h"
#include "bridge_fixture.h"
#include "core/nid_names.h"
#include "gpu/frame_rate_ladder.h"
#include "kernel/boot/hle_registrar.h"
#include "media/audio_output.h"
#include "test_environment.h"

namespace velmora::test {
namespace {

using RegistrationTest = BridgeTest;

TEST_F(RegistrationTest, EveryDisplayAndGeRowIsBoundAndNoRenderIsSaidOnce) {
  setenv("FARROW_NO_RENDER", "1", 1);
  tandril::HleRegistrar fresh(*runtime);
  ::testing::internal::CaptureStdout();
  register_display_ge_audio(fresh);
  EXPECT_EQ(ensure_renderer(), nullptr);
  EXPECT_EQ(ensure_renderer(), nullptr);
  // The audio output opens on SDL's silent driver, before the sceAudio rows.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Renderer: disabled by FARROW_NO_RENDER\nAudio: 44100 Hz stereo playback open\n");
  EXPECT_TRUE(audio_output().is_open());

  int rows = 0;
  for (const tandril::NidListRow& row : tandril::generated_nid_rows()) {
    if (row.module != "sceDisplay" && row.module != "sceGe_user" && row.module != "sceCtrl" &&
        row.module != "sceAudio") {
      continue;
    }
    ++rows;
    EXPECT_TRUE(fresh.has(row.module, row.nid)) << row.module << "::" << row.name;
  }
  EXPECT_EQ(rows, 31 + 13);
}

TEST_F(RegistrationTest, AStrictRowMissingFromTheNidTableEndsTheRegistration) {
  struct Case {
    const char* module;
    const char* name;
    void (*register_family)(tandril::HleRegistrar&);
  };
  const Case cases[] = {{"sceGe_user", "sceGeBreak", register_ge},
                        {"sceGe_user", "sceGeListEnQueueHead", register_ge},
                        {"sceDisplay", "sceDisplayIsVblank", register_vblank_waits},
                        {"sceDisplay", "sceDisplaySetFrameBuf", register_display_ctrl},
                        {"sceAudio", "sceAudioOutput2OutputBlocking", register_audio}};
  for (const Case& c : cases) {
    tandril::Runtime partial(tandril::test::kRamSize);
    for (const tandril::NidListRow& row : tandril::generated_nid_rows()) {
      if (row.module != c.module || row.name != c.name) partial.nid_names().add(row.module, row.nid, row.name);
    }
    tandril::HleRegistrar registrar_without_row(partial);
    try {
      c.register_family(registrar_without_row);
      ADD_FAILURE() << c.name << " was not refused";
    } catch (const tandril::Error& error) {
      EXPECT_EQ(std::string(error.what()),
                std::string("Unknown HLE function ") + c.module + "::" + c.name + " (missing from configs/nids.csv)");
    }
  }
}

TEST_F(RegistrationTest, TheNonBlockingPannedOutputIsLenientAndSharesTheBlockingHandler) {
  setenv("FARROW_NO_AUDIO", "1", 1);
  tandril::Runtime partial(tandril::test::kRamSize);
  for (const tandril::NidListRow& row : tandril::generated_nid_rows()) {
    if (row.name != "sceAudioOutputPanned") partial.nid_names().add(row.module, row.nid, row.name);
  }
  tandril::HleRegistrar without_panned(partial);
  ::testing::internal::CaptureStdout();
  register_audio(without_panned);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Audio: disabled by FARROW_NO_AUDIO\n");

  EXPECT_TRUE(without_panned.has("sceAudio", nid_of("sceAudio", "sceAudioOutputPannedBlocking")));
  EXPECT_FALSE(without_panned.has("sceAudio", nid_of("sceAudio", "sceAudioOutputPanned"))) << "dropped silently";

  // With the whole table, the non-blocking name paces like the blocking one.
  register_audio(*registrar);
  ASSERT_EQ(call("sceAudio", "sceAudioChReserve", {0, 1024, 0}), 0u);
  EXPECT_EQ(call("sceAudio", "sceAudioOutputPanned", {0, 0x8000, 0x8000, 0x08900000}), 1024u);
  EXPECT_EQ(DisplayGeAudioState::instance().channels[0].busy_until, kernel().clock + 23219);
}

int attached = 0;
std::uint64_t fake_now_ns = 0;
tandril::TimePoint stepping_clock() {
  fake_now_ns += 250;
  return tandril::TimePoint{} + std::chrono::nanoseconds(fake_now_ns);
}

TEST_F(RegistrationTest, EnsureRendererMakesOneRendererAndItsPacingHooks) {
  unsetenv("FARROW_NO_RENDER");
  gpu::set_renderer_test_table(&recording_table());
  attached = 0;
  ui_layer().attach_layer = [](gpu::VulkanRenderer&) {
    ++attached;
    return true;
  };
  ::testing::internal::CaptureStdout();
  gpu::VulkanRenderer* renderer = ensure_renderer();
  ASSERT_NE(renderer, nullptr);
  EXPECT_EQ(ensure_renderer(), renderer) << "made once";
  EXPECT_EQ(active_renderer(), renderer);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(attached, 1);

  tandril::Kernel& k = kernel();
  ASSERT_TRUE(k.pacing_hook);
  ASSERT_TRUE(k.idle_hook);
  const tandril::TimePoint moment = tandril::TimePoint{} + std::chrono::milliseconds(5);
  k.pacing_hook(moment);
  EXPECT_EQ(renderer_record().present_moments, std::vector<tandril::TimePoint>{moment});
  fake_now_ns = 0;
  tandril::set_steady_clock(stepping_clock);
  k.idle_hook(ctx());
  k.idle_hook(ctx());
  EXPECT_EQ(renderer_record().pacing_ticks, 2);
  EXPECT_EQ(flip_state().between_frames_ns, 500u) << "the time around each tick";

  // After a reset the hooks find no renderer.
  reset_display_ge_audio();
  k.pacing_hook(moment);
  k.idle_hook(ctx());
  EXPECT_EQ(renderer_record().present_moments.size(), 1u);
  EXPECT_EQ(renderer_record().pacing_ticks, 2);
}

// Without a display the renderer cannot come up: ensure_renderer says why,
// keeps none, installs no pacing hooks, and the run goes on headless.
TEST_F(RegistrationTest, WithoutADisplayNoRendererIsKeptAndTheRunGoesOnHeadless) {
  for (const char* name : {"FARROW_NO_RENDER", "DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEO_DRIVER"}) {
    testing_support::set_environment(name, nullptr);
  }
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ensure_renderer(), nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Renderer: unavailable (SDL_Init failed: No available video device); running headless\n");
  EXPECT_EQ(ensure_renderer(), nullptr) << "tried once";
  EXPECT_EQ(active_renderer(), nullptr);
  EXPECT_EQ(state().renderer, nullptr);
  EXPECT_FALSE(kernel().pacing_hook);
  EXPECT_EQ(SDL_WasInit(0), 0u) << "the failed renderer took SDL down with it";
}

// With a display but no Vulkan driver no game window comes up: the reason is
// kept for the start-up, which stops on it, and no run goes on headless; each
// boot tries afresh (the setup's message boxes come before the game's
// boot). SDL's dummy and offscreen drivers show nothing: there the run goes
// on headless as without a display.
TEST_F(RegistrationTest, WithADisplayAndNoVulkanTheWindowFailureIsKept) {
  FARROW_REQUIRE_WINDOW();
  testing_support::set_environment("VK_ICD_FILENAMES", "/nonexistent/icd.json");
  for (int boot = 0; boot < 2; ++boot) {
    SCOPED_TRACE("boot " + std::to_string(boot));
    reset_display_ge_audio();
    EXPECT_EQ(renderer_window_failure(), "");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ensure_renderer(), nullptr);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(renderer_window_failure(), "");
    EXPECT_EQ(err, "Renderer: unavailable (" + renderer_window_failure() + ")\n");
    EXPECT_EQ(state().renderer, nullptr);
  }
  for (const char* driver : {"dummy", "offscreen"}) {
    SCOPED_TRACE(driver);
    testing_support::set_environment("SDL_VIDEO_DRIVER", driver);
    reset_display_ge_audio();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ensure_renderer(), nullptr);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(renderer_window_failure(), "");
    EXPECT_TRUE(err.starts_with("Renderer: unavailable (") && err.ends_with("); running headless\n")) << err;
  }
}

// A renderer that never came up answers every operation with its default.
TEST_F(RegistrationTest, ARendererThatNeverCameUpAnswersDefaults) {
  {
    gpu::VulkanRenderer renderer;
    EXPECT_FALSE(renderer.ready());
    EXPECT_EQ(renderer.pad_state().buttons, 0u);
    EXPECT_EQ(renderer.pad_state().right_x, 0x80);
    EXPECT_EQ(renderer.camera_probe().valid, 0);
    EXPECT_FALSE(renderer.pump_events());
    EXPECT_FALSE(renderer.end_frame(0x04000000, std::nullopt));
    EXPECT_FLOAT_EQ(renderer.display_aspect(), 480.0f / 272.0f);
    EXPECT_EQ(renderer.window(), nullptr);
    EXPECT_EQ(renderer.gamepad(), nullptr);
    EXPECT_EQ(renderer.device_name(), "");
    EXPECT_EQ(renderer.render_size(), (std::pair<std::uint32_t, std::uint32_t>{480, 272}));
    EXPECT_EQ(renderer.display_refresh_rate(), 0.0f);
    EXPECT_EQ(renderer.present_rate(), gpu::game_frame_rate());
    EXPECT_EQ(renderer.max_msaa_samples(), 1u);
    EXPECT_EQ(renderer.max_anisotropy(), 1.0f);
    for (std::int32_t mode : {0, 1, 2}) EXPECT_FALSE(renderer.present_mode_available(mode)) << mode;
    EXPECT_FALSE(renderer.gpu_decode_enabled());
    EXPECT_FALSE(renderer.direct_vertices_enabled());
    EXPECT_EQ(renderer.frame_number(), 0u);
    std::string error;
    EXPECT_FALSE(renderer.init_ui_backend(error));
    EXPECT_EQ(error, "no renderer");
    renderer.shutdown();
    renderer.shutdown();
  }
  EXPECT_EQ(SDL_WasInit(0), 0u) << "made and destroyed without init: SDL never started";
}

}  // namespace
}  // namespace velmora::test
