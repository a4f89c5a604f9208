// The draw and flip diagnostics inside the renderer, on lavapipe with the
// validation layer on: dumped and dropped draws, the 3D and camera traces,
// the direct-diagnostics_vertex line, the roll handed to the tilt and the camera probe.

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <sstream>
#include <string>

#include "core/guest_memory.h"
#include "gpu/renderer_impl.h"
#include "gpu/renderer_settings.h"
#include "gpu/tilt.h"
#include "test_environment.h"

namespace velmora::gpu {
namespace {

using Impl = VulkanRenderer::Impl;
using testing_support::set_environment;

// Records two frames of hand-made draws on a real Vulkan device and checks what the diagnostics
// print and which state they leave behind. The environment switches and the settings query are in
// place before init, draws go in through record_draw, and end_frame prints the frame's summary,
// hands on the roll and resets the per-frame scene. Standard output is captured around each step,
// so the checks compare exact text. This address is used both as the target of the draws and as
// the screen shown at the flip.
constexpr std::uint32_t kRenderDiagnosticsScreen = 0x04000000;

DecodedVertex diagnostics_vertex(float x, float y) {
  DecodedVertex v;
  v.x = x;
  v.y = y;
  v.colour = 0xFF00FF00u;
  return v;
}

DrawCall base(bool through) {
  DrawCall d;
  d.prim = 4;  // a strip of four vertices
  d.through = through ? 1 : 0;
  d.fb_address = kRenderDiagnosticsScreen;
  d.fb_width = 512;
  d.fb_format = 3;
  d.has_colour = 1;
  for (float* m : {d.world, d.view, d.projection}) {
    // Indices 0, 5, 10 and 15 are the diagonal, so all three matrices are identities and vertex
    // positions reach clip space unchanged.
    for (int i = 0; i < 16; ++i) m[i] = i % 5 == 0 ? 1.0f : 0.0f;
  }
  if (through) {
    d.vertices = {diagnostics_vertex(0, 0), diagnostics_vertex(40, 0), diagnostics_vertex(0, 40), diagnostics_vertex(40, 40)};
  } else {
    // Without through mode the corners are in clip space, inside -1 to 1; the branch above gives
    // pixels.
    d.vertices = {diagnostics_vertex(-0.5f, -0.5f), diagnostics_vertex(0.5f, -0.5f), diagnostics_vertex(-0.5f, 0.5f), diagnostics_vertex(0.5f, 0.5f)};
  }
  d.count = 4;
  return d;
}

DrawCall diagnostics_clear_draw() {
  DrawCall d = base(true);
  d.prim = 6;
  d.clear_mode = 1;
  d.clear_flags = 7;
  // Two opposite corners span the whole 480x272 screen.
  d.vertices = {diagnostics_vertex(0, 0), diagnostics_vertex(480, 272)};
  d.count = 2;
  return d;
}

int count_of(const std::string& text, const std::string& piece) {
  int n = 0;
  // Each search resumes one character after the last match, so overlapping matches would count
  // too.
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

TEST(RenderDiagnosticsOnLavapipe, DrawAndFlipDiagnostics) {
  FARROW_REQUIRE_WINDOW();
  set_environment("FARROW_DUMP_FRAME", "0");
  // A range from 1 to 1, counted from 0 over the 3D draws: the clear recorded first takes no
  // number, so the second 3D draw is dropped.
  set_environment("FARROW_SKIP_DRAWS", "1-1");
  set_environment("FARROW_TRACE_3D", "1");
  set_environment("FARROW_TRACE_CAMERA", "1");
  set_environment("FARROW_CHECK_DIRECT_VERTICES", "1");
  RendererSettings settings;
  settings.internal_scale = 1;
  settings.window_scale = 1;
  renderer_queries().settings = [settings] { return settings; };
  Impl impl;
  std::string error;
  ::testing::internal::CaptureStdout();
  const bool ok = impl.init("Farrow diagnostics test", error);
  // The captured text is printed again so that init's messages stay in the test log.
  std::cout << ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ok) << error;
  ASSERT_TRUE(impl.draw_diagnostics);
  tandril::GuestMemory memory{0x02000000};

  // Frame 0: a clear, three 3D draws (the second dropped) and a through-mode
  // draw. The largest kept 3D draw is rolled by 10 degrees.
  const float c = std::cos(10.0f / 57.29578f);
  const float s = std::sin(10.0f / 57.29578f);
  DrawCall rolled = base(false);
  rolled.projection[0] = c;
  rolled.projection[1] = s;
  rolled.projection[4] = -s;
  rolled.projection[5] = c;
  // A strip of n vertices becomes 3 x (n - 2) elements: 9 for these five, against 6 for the plain
  // square.
  rolled.vertices.push_back(diagnostics_vertex(0.0f, 0.9f));  // five vertices: more elements
  rolled.count = 5;
  DrawCall dropped = base(false);
  dropped.vertices.push_back(diagnostics_vertex(0.0f, 0.9f));
  dropped.vertices.push_back(diagnostics_vertex(0.1f, 0.9f));
  // Six vertices make 12 elements, more than the rolled draw. If a dropped draw still counted, its
  // unrolled projection would win and the roll would be 0, not 10.
  dropped.count = 6;
  dropped.view[12] = 3.0f;  // its view is never recorded

  ::testing::internal::CaptureStdout();
  impl.record_draw(diagnostics_clear_draw(), memory);
  impl.record_draw(base(false), memory);
  impl.record_draw(dropped, memory);
  impl.record_draw(rolled, memory);
  impl.record_draw(base(true), memory);
  impl.end_frame(kRenderDiagnosticsScreen, std::nullopt);
  const std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(count_of(out, "[draw] fb 04000000 "), 5) << out;
  EXPECT_EQ(count_of(out, "[draw] fb 04000000 clear "), 1);
  EXPECT_EQ(count_of(out, "[diag2]"), 3);
  EXPECT_EQ(count_of(out, "[3d] clear#1 flags=7 (colour=1 alpha=1 depth=1) through=1"), 1) << out;
  EXPECT_EQ(count_of(out, "[3d] draw#"), 2);  // the dropped draw is not traced
  EXPECT_EQ(count_of(out, "  wvp   = ["), 2);
  // The 15 vertices are 6 + 9 elements from the two kept 3D draws. The leftmost corner is (-0.5,
  // 0.5) turned by 10 degrees: -0.5 x 0.9848 - 0.5 x 0.1736 = -0.579.
  EXPECT_NE(out.find("[3d] frame 0 through=2 transformed=2 showing=0x4000000 transformed targets: 0x4000000x2\n"
                     "     verts=15 onscreen=15 behind=0 ndc x[-0.579"),
            std::string::npos)
      << out;
  // Both kept draws share the identity view, so one view is counted; the dropped draw's shifted
  // view would have made it two.
  EXPECT_NE(out.find("[camera] frame 0 stick=0,0 yaw=0.0000 pitch=0.0000 turn=0.0000 pos=-0.0,-0.0,-0.0 views=1\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[direct-check] "), std::string::npos);
  EXPECT_TRUE(tilt_state().game_roll_known);
  EXPECT_NEAR(tilt_state().game_roll, 10.0f, 1e-3f);
  EXPECT_EQ(impl.camera.valid, 1);
  EXPECT_EQ(impl.scene.transformed_draws, 0u);  // reset at the flip
  EXPECT_TRUE(impl.scene.views.empty());

  // Frame 1: through-mode draws alone leave the roll unknown; nothing is dumped.
  ::testing::internal::CaptureStdout();
  impl.record_draw(base(true), memory);
  impl.end_frame(kRenderDiagnosticsScreen, std::nullopt);
  const std::string second = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(second.find("[draw]"), std::string::npos) << second;
  EXPECT_EQ(second.find("[3d] frame"), std::string::npos);
  EXPECT_FALSE(tilt_state().game_roll_known);

  // Vulkan objects must not be destroyed while the GPU still uses them, so the device is idled
  // before shutdown.
  vkDeviceWaitIdle(impl.device);
  ::testing::internal::CaptureStdout();
  impl.shutdown();
  ::testing::internal::GetCapturedStdout();
  // The query lives outside this test and would otherwise keep serving these settings to later
  // ones.
  renderer_queries().settings = nullptr;
}

}  // namespace
}  // namespace velmora::gpu
