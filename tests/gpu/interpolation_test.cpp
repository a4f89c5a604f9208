// Frame interpolation: the weights of a picture, the keys of through-mode
// sprites, what a draw writes into the recording frame, and on lavapipe
// (validation layer on) the recording at the flip with its cut reasons and
// traces, and blended pictures replayed from two synthetic game frames and
// read back from the present target.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <unistd.h>

#include "base/clock.h"
#include "base/switches.h"
#include "core/game_profile.h"
#include "core/guest_memory.h"
#include "ge/perf_stats.h"
#include "gpu/interpolation.h"
#include "gpu/renderer_impl.h"
#include "gpu/renderer_settings.h"
#include "bmp_file.h"
#include "lit_draws.h"
#include "pixel_check.h"
#include "test_environment.h"

namespace velmora::gpu {
namespace {

using Impl = VulkanRenderer::Impl;
using testing_support::check_pixels;
using testing_support::PixelExpectation;

constexpr std::uint32_t kInterpolationScreen = 0x04000000;
constexpr float kInterpolationPi = 3.14159265f;

std::uint32_t interpolation_rgba(std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a = 255) {
  return r | (g << 8) | (b << 16) | (a << 24);
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

void interpolation_set_matrix(float* out, const Mat4& m) { std::copy(m.begin(), m.end(), out); }

Mat4 interpolation_translation(float x, float y, float z) {
  Mat4 m = identity_matrix();
  m[12] = x;
  m[13] = y;
  m[14] = z;
  return m;
}

// The camera one unit back, turned about its own y axis: points at z 0 end
// near view z -1.
Mat4 camera(float degrees) {
  const float a = degrees * kInterpolationPi / 180.0f;
  Mat4 r = identity_matrix();
  r[0] = std::cos(a);
  r[2] = -std::sin(a);
  r[8] = std::sin(a);
  r[10] = std::cos(a);
  return multiply(interpolation_translation(0.0f, 0.0f, -1.0f), r);
}

// Clip x = x, y = y, w = -z, depth 0.5 / w: a point at view z -1 lands on
// its own x, y in normalised coordinates.
Mat4 perspective() {
  Mat4 p{};
  p[0] = 1.0f;
  p[5] = 1.0f;
  p[11] = -1.0f;
  p[14] = 0.5f;
  return p;
}

// Screen x (480 wide) of a normalised x, and back.
float ndc_of_screen(float x) { return x / 240.0f - 1.0f; }

DecodedVertex interpolation_vertex(float x, float y, float z, std::uint32_t colour, float u = 0.0f) {
  DecodedVertex v;
  v.x = x;
  v.y = y;
  v.z = z;
  v.u = u;
  v.colour = colour;
  return v;
}

DrawCall through_sprite(float x0, float y0, float x1, float y1, std::uint32_t colour, float u = 0.0f) {
  DrawCall d;
  d.prim = kPrimSprites;
  d.through = 1;
  d.fb_address = kInterpolationScreen;
  d.fb_width = 512;
  d.fb_format = 3;
  d.has_colour = 1;
  d.vertex_address = 0x08A00000u + static_cast<std::uint32_t>(u) * 0x40u;
  d.vertex_type = 0x0080011Eu;
  d.vertices = {interpolation_vertex(x0, y0, 0.0f, colour, u), interpolation_vertex(x1, y1, 0.0f, colour, u)};
  d.count = 2;
  return d;
}

DrawCall clear_draw(std::uint32_t colour) {
  DrawCall d = through_sprite(0, 0, 480, 272, colour);
  d.vertex_address = 0x08B00000u;
  d.clear_mode = 1;
  d.clear_flags = 7;
  return d;
}

// A square of half size s (normalised units at the camera's distance)
// around the world position, drawn as a strip of four vertices.
DrawCall interpolation_quad(std::uint32_t address, float x, float y, float s, std::uint32_t colour, const Mat4& view,
              float height = 1.0f) {
  DrawCall d;
  d.prim = kPrimStrip;
  d.fb_address = kInterpolationScreen;
  d.fb_width = 512;
  d.fb_format = 3;
  d.has_colour = 1;
  d.vertex_address = address;
  d.vertex_type = 0x0000011Cu;
  for (const auto& [vx, vy] : {std::pair{-s, -s}, {s, -s}, {-s, s}, {s, s}})
    d.vertices.push_back(interpolation_vertex(vx, vy * height, 0.0f, colour));
  d.count = 4;
  interpolation_set_matrix(d.world, interpolation_translation(x, y, 0.0f));
  interpolation_set_matrix(d.view, view);
  interpolation_set_matrix(d.projection, perspective());
  return d;
}

DrawCall lit_quad(std::uint32_t address, float x, float y, float s, const Mat4& view) {
  DrawCall d = interpolation_quad(address, x, y, s, 0xFFFFFFFFu, view);
  testing::light_by_one_light(d);
  return d;
}

// An opaque square: depth test (always) and depth write on, no blending.
DrawCall opaque_quad(std::uint32_t address, float x, float s, std::uint32_t colour, const Mat4& view) {
  DrawCall d = interpolation_quad(address, x, 0.0f, s, colour, view);
  d.depth_test = 1;
  d.depth_write = 1;
  d.depth_func = 1;
  return d;
}

// A skinned square low on the screen with its own index list; extra adds an
// unused interpolation_vertex.
DrawCall skinned_quad(std::uint32_t address, float x, float s, std::uint32_t colour, const Mat4& view, float height,
                      bool extra) {
  DrawCall d = interpolation_quad(address, x, -0.5f, s, colour, view, height);
  d.vertex_type = 0x0000031Cu;  // with weights
  d.index_address = address + 0x1000u;
  d.indices = {0, 1, 2, 3};
  if (extra) d.vertices.push_back(interpolation_vertex(0.0f, 0.0f, 0.0f, colour));
  return d;
}

// ---- Without a device ----

TEST(InterpolationWeights, MatrixAndPoseWeights) {
  // 1.8 with flips 33,366 us apart: the matrices go 0.8 of a frame past the
  // newer frame, poses only the lead of 16,683 us (half a frame).
  const BlendWeights far = blend_weights(1.8f, 1000000, 1033366, 16683.0);
  EXPECT_TRUE(far.carry);
  EXPECT_NEAR(far.matrix, -0.8f, 1e-6f);
  EXPECT_NEAR(far.pose, -0.5f, 1e-6f);
  const BlendWeights near = blend_weights(1.2f, 1000000, 1033366, 16683.0);
  EXPECT_NEAR(near.matrix, -0.2f, 1e-6f);
  EXPECT_NEAR(near.pose, -0.2f, 1e-6f);
  const BlendWeights blended = blend_weights(0.25f, 1000000, 1033366, 16683.0);
  EXPECT_FALSE(blended.carry);
  EXPECT_EQ(blended.matrix, 0.25f);
  EXPECT_EQ(blended.pose, 0.25f);
  // Flips at the same moment count as 1 us apart.
  EXPECT_EQ(blend_weights(1.5f, 5, 5, 16683.0).pose, -0.5f);

  struct Case {
    const char* value;
    double us;
  };
  for (const Case c :
       {Case{nullptr, 16683.0}, {"8", 8000.0}, {"2.5", 2500.0}, {"500", 100000.0}, {"-3", 0.0}, {"x", 0.0}}) {
    if (c.value != nullptr) testing_support::set_environment("FARROW_INTERPOLATION_POSE_LEAD_MS", c.value);
    reset_cached_switches();
    EXPECT_EQ(pose_lead_us(), c.us) << (c.value != nullptr ? c.value : "unset");
  }
}

// A recorded through-mode sprite: one draw, one mesh, two vertices.
void add_sprite(InterpolationFrame& f, float u, float x, bool through = true) {
  RecordedDraw d;
  d.target = kInterpolationScreen;
  d.first_mesh = static_cast<std::uint32_t>(f.meshes.size());
  d.mesh_count = 1;
  d.first_vertex = static_cast<std::int32_t>(f.vertices.size());
  d.vertex_count = 2;
  d.index_count = 2;
  f.draws.push_back(d);
  RecordedMesh m;
  m.target = static_cast<std::int32_t>(kInterpolationScreen);
  m.through_2d = through ? 1 : 0;
  f.meshes.push_back(m);
  f.mesh_draw.push_back(static_cast<std::uint32_t>(f.draws.size() - 1));
  f.mesh_first_vertex.push_back(static_cast<std::uint32_t>(d.first_vertex));
  for (int i = 0; i < 2; ++i) {
    GpuVertex v;
    v.x = x + static_cast<float>(i) * 10.0f;
    v.u = u;
    f.vertices.push_back(v);
  }
}

TEST(InterpolationKeys, ThroughSpritesPairByContent) {
  InterpolationFrame base, other;
  base.displayed_fb = other.displayed_fb = kInterpolationScreen;
  add_sprite(base, 1.0f, 0.0f);         // 0: key A
  add_sprite(base, 1.0f, 50.0f);        // 1: key A
  add_sprite(base, 2.0f, 0.0f);         // 2: key B, once here
  add_sprite(base, 3.0f, 0.0f);         // 3: key C, only here
  add_sprite(base, 4.0f, 0.0f, false);  // 4: not a through sprite
  add_sprite(other, 2.0f, 5.0f);        // 0: B
  add_sprite(other, 1.0f, 9.0f);        // 1: A
  add_sprite(other, 2.0f, 7.0f);        // 2: B, twice here
  add_sprite(other, 1.0f, 60.0f);       // 3: A
  std::vector<std::pair<std::uint64_t, std::uint32_t>> base_keys, other_keys;
  through_mode_keys(base, base_keys);
  through_mode_keys(other, other_keys);
  EXPECT_EQ(base_keys.size(), 4u);  // the 3D draw has no key
  EXPECT_EQ(other_keys.size(), 4u);
  std::vector<std::int32_t> partner;
  pair_through_keys(base_keys, other_keys, base.draws.size(), partner);
  EXPECT_EQ(partner, (std::vector<std::int32_t>{1, 3, -1, -1, -1}));

  // Positions are not part of the key; texture coordinates are.
  InterpolationFrame moved = base;
  moved.vertices[0].x += 100.0f;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> moved_keys;
  through_mode_keys(moved, moved_keys);
  EXPECT_EQ(moved_keys, base_keys);
  moved.vertices[0].u = 7.0f;
  through_mode_keys(moved, moved_keys);
  EXPECT_NE(moved_keys, base_keys);
}

TEST(InterpolationKeys, FramesBeginningWithAClear) {
  InterpolationFrame f;
  f.displayed_fb = kInterpolationScreen;
  EXPECT_FALSE(begins_with_clear(f));
  RecordedMesh elsewhere;
  elsewhere.target = static_cast<std::int32_t>(kInterpolationScreen + 0x88000u);
  elsewhere.through_2d = 1;
  RecordedMesh clear;
  clear.target = static_cast<std::int32_t>(kInterpolationScreen);
  RecordedMesh sprite = clear;
  sprite.through_2d = 1;
  f.meshes = {elsewhere, clear, sprite};
  EXPECT_TRUE(begins_with_clear(f));
  f.meshes = {sprite, clear};
  EXPECT_FALSE(begins_with_clear(f));
}

// A renderer record without a device: the recording steps need none.
struct Recording {
  Impl impl;
  Recording() {
    impl.interpolating = true;
    impl.recording_frame.complete = true;
    impl.render_size = {960, 544};
  }
  void record(const DrawCall& d, bool lit, std::int32_t first_vertex, std::uint32_t vertices, bool append) {
    DrawState state;
    impl.record_draw_for_interpolation(d, lit, first_vertex, state, 4096, VK_NULL_HANDLE, 0, vertices, vertices, append,
                                       false);
  }
};

TEST(InterpolationRecording, LightStatesMergesAnchorsAndCentres) {
  Recording r;
  InterpolationFrame& f = r.impl.recording_frame;
  const DrawCall lit = lit_quad(0x08900000u, 0.25f, 0.0f, 0.1f, camera(0.0f));

  // Lit draws with the same Object offset share one light state.
  r.impl.constant_cache.object_offset = 256;
  r.impl.constant_cache.object.world[12] = 0.25f;
  r.record(lit, true, -1, 4, false);
  r.record(lit, true, -1, 4, false);
  r.impl.constant_cache.object_offset = 512;
  r.record(lit, true, -1, 4, false);
  ASSERT_EQ(f.draws.size(), 3u);
  EXPECT_EQ(f.light_states.size(), 2u);
  EXPECT_EQ(f.draws[0].light_state, 0);
  EXPECT_EQ(f.draws[1].light_state, 0);
  EXPECT_EQ(f.draws[2].light_state, 1);
  EXPECT_EQ(f.light_states[0].world[12], 0.25f);
  EXPECT_EQ(f.light_generation, 512);

  // A non-skinned 3D draw records no vertices and gets a model centre from
  // its decoded positions; the anchor is the model origin in view space.
  EXPECT_EQ(f.mesh_first_vertex[0], kNoRecordedVertex);
  EXPECT_EQ(f.meshes[0].model_centre, (Vec3{0.0f, 0.0f, 0.0f}));
  DrawCall off_centre = lit;
  for (DecodedVertex& v : off_centre.vertices) v.x += 1.0f;
  r.record(off_centre, false, -1, 4, false);
  EXPECT_NEAR(f.meshes.back().model_centre[0], 1.0f, 1e-6f);
  EXPECT_EQ(f.meshes.back().model_centre[1], 0.0f);
  EXPECT_EQ(f.meshes.back().view_origin, (Vec3{0.25f, 0.0f, -1.0f}));
  EXPECT_EQ(f.draws.back().light_state, -1);

  // Merged draws: counts add up, both meshes point at one draw; a second
  // draw whose vertices do not follow the first's clears its first interpolation_vertex.
  f.vertices.resize(20);
  f.vertices[8].x = 0.5f;
  const std::size_t before = f.draws.size();
  r.record(interpolation_quad(0x08910000u, 0.0f, 0.0f, 0.1f, 0, camera(0.0f)), false, 4, 4, false);
  r.record(interpolation_quad(0x08911000u, 0.0f, 0.0f, 0.1f, 0, camera(0.0f)), false, 8, 4, true);
  ASSERT_EQ(f.draws.size(), before + 1);
  EXPECT_EQ(f.draws.back().first_vertex, 4);
  EXPECT_EQ(f.draws.back().vertex_count, 8u);
  EXPECT_EQ(f.draws.back().index_count, 8u);
  EXPECT_EQ(f.draws.back().mesh_count, 2u);
  EXPECT_EQ(f.mesh_draw[f.meshes.size() - 1], f.mesh_draw[f.meshes.size() - 2]);
  EXPECT_EQ(f.mesh_first_vertex.back(), 8u);
  // The anchor of a mesh with recorded vertices is its first interpolation_vertex in view
  // space.
  EXPECT_EQ(f.meshes.back().view_origin, (Vec3{0.5f, 0.0f, -1.0f}));
  r.record(interpolation_quad(0x08912000u, 0.0f, 0.0f, 0.1f, 0, camera(0.0f)), false, 16, 4, true);
  EXPECT_EQ(f.draws.back().first_vertex, -1);
  EXPECT_EQ(f.draws.back().mesh_count, 3u);
  EXPECT_EQ(f.draws.back().vertex_count, 12u);

  // Nothing is recorded while interpolation is inactive or the frame was cut
  // short.
  const std::size_t meshes = f.meshes.size();
  r.impl.interpolating = false;
  r.record(lit, true, -1, 4, false);
  r.impl.interpolating = true;
  f.complete = false;
  r.record(lit, true, -1, 4, false);
  EXPECT_EQ(f.meshes.size(), meshes);
}

TEST(InterpolationRecording, RecordedProjectionsGetTheFillAspect) {
  GameProfile profile = game_profile();
  profile.wide_screen_fill = 1;
  set_game_profile_for_testing(&profile);
  Recording r;
  r.impl.aspect_mode = kAspectModeFill;
  r.impl.render_size = {1088, 544};  // 2:1 against the PSP's 480:272
  const DrawCall d = interpolation_quad(0x08900000u, 0.0f, 0.0f, 0.1f, 0, camera(0.0f));
  DrawCall through = d;
  through.through = 1;
  DrawCall ortho = d;
  ortho.projection[11] = 0.0f;
  ortho.projection[15] = 1.0f;
  for (const DrawCall& draw : {d, through, ortho}) r.record(draw, false, -1, 4, false);
  const float s = (480.0f / 272.0f) / 2.0f;
  const InterpolationFrame& f = r.impl.recording_frame;
  EXPECT_FLOAT_EQ(f.meshes[0].projection[0], s);
  EXPECT_EQ(f.meshes[1].projection[0], 1.0f);
  EXPECT_EQ(f.meshes[2].projection[0], 1.0f);
  // Not in the original aspect mode.
  r.impl.aspect_mode = 0;
  r.record(d, false, -1, 4, false);
  EXPECT_EQ(f.meshes[3].projection[0], 1.0f);
  set_game_profile_for_testing(nullptr);
}

// ---- Statistics windows and frame-rate steps ----

TEST(InterpolationStatistics, WindowsLinesAndCuts) {
  testing_support::set_environment("FARROW_TRACE_INTERPOLATION", "1");
  reset_cached_switches();
  Impl impl;
  InterpolationStats& s = impl.interpolation_stats;
  EXPECT_EQ(cuts_text(s), "none");
  s.cuts["few draws match"] = 1;
  s.cuts["camera moved"] = 2;
  EXPECT_EQ(cuts_text(s), "camera moved 2, few draws match 1");

  // A window closes once a full second has passed since it began.
  s.window_start = 5000000000;
  s.frames = 2;
  s.draws = 8;
  s.matched = 6;
  s.presents = 5;
  s.blended = 4;
  s.carried = 1;
  s.blended_ns = 8000000;
  s.plain_ns = 3000000;
  s.plain_newest = 1;
  s.draws_replayed = 40;
  s.through_moved = 2;
  PerfSummary summary;  // not valid: the ladder is not asked
  ::testing::internal::CaptureStdout();
  impl.update_interpolation_stats(5999999999, summary);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(s.frames, 2u);
  ::testing::internal::CaptureStdout();
  impl.update_interpolation_stats(6000000000, summary);
  const std::string lines = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(count(lines, "[interp] "), 3u) << lines;
  EXPECT_NE(lines.find("2 frames: matched 75.0% of 4 draws per frame; camera up to 0.00 deg 0.00 units, 0 continued; "
                       "cuts camera moved 2, few draws match 1; presents 5, 4 blended (2.00 ms each, 0.00 recording "
                       "10 draw calls, gpu 0.00 ms), 1 plain (3.00 ms each), 0 skipped, late up to 0.0 ms; delay "),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("[interp] 1 of the blended carried past the newest frame (lead 0%, 0.0 ms); plain: 1 at the "
                       "newest frame, 0 at the older, 0 not blended (cut), 0 textures dropped, 0 other; not made: 0 "
                       "display busy, 0 over budget\n"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("[interp] guards: 0 pairs moved too far on their own (0 with the same mesh drawn more than "
                       "once), own motion kept up to 0.0 units; 0 draw calls a blend followed the camera only; 0 "
                       "brought back from the newer frame; 0 texture offsets a blend held (flipbook steps); 0.5 "
                       "through-mode draw calls a blend moved, 0.0 without a partner, 0.0 held\n"),
            std::string::npos)
      << lines;
  EXPECT_EQ(s.frames, 0u);
  EXPECT_TRUE(s.cuts.empty());
  EXPECT_EQ(s.window_start, 6000000000);
  EXPECT_EQ(impl.blended_ms_each, 2.0);
  EXPECT_EQ(impl.plain_ms_each, 3.0);
}

TEST(InterpolationStatistics, TheLadderStepsOncePerNewSummary) {
  const std::uint32_t vblanks = static_cast<std::uint32_t>(std::lround(60.0 / game_frame_rate()));
  set_vblanks_per_game_frame(2);  // the game at 30, the ladder at 30, 45 and 60
  Impl impl;
  impl.ladder = FrameRateLadder{};
  impl.ladder.set_target(60.0);
  ASSERT_EQ(impl.ladder.current_rate(), 60.0);
  PerfSummary summary;
  summary.valid = 1;
  summary.count = 7;
  summary.speed = 0.9;
  summary.pacing_wait_ms = 0.5;
  std::int64_t now = 1000000000;
  const auto window = [&] {
    InterpolationStats& s = impl.interpolation_stats;
    s.window_start = now;
    s.frames = 1;
    s.presents = 2;
    s.blended = 1;
    s.blended_ns = 2000000;
    s.plain_ns = 20000000;
    now += 1000000000;
    impl.update_interpolation_stats(now, summary);
  };
  // Tracing off: no window lines, but the ladder decides; a summary it has
  // seen already does not count again.
  ::testing::internal::CaptureStdout();
  window();
  EXPECT_EQ(impl.ladder.behind_reviews, 1);
  window();
  EXPECT_EQ(impl.ladder.behind_reviews, 1);
  EXPECT_EQ(impl.ladder.current_rate(), 60.0);
  summary.count = 8;
  window();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(impl.ladder.current_rate(), 45.0);
  EXPECT_EQ(out,
            "[interp] frame rate 60 -> 45: the game fell behind real time (speed 90%, spare 0.5 ms a frame, 2.00 ms "
            "a blended present)\n");
  EXPECT_EQ(PerfStats::interpolation_rates(), (std::pair<double, double>{45.0, 60.0}));
  set_vblanks_per_game_frame(vblanks);
}

// ---- On lavapipe ----

struct Renderer {
  Impl impl;
  tandril::GuestMemory memory{0x02000000};
  bool up = false;
  std::int64_t moment_us = 1000000;
  const std::uint32_t vblanks = static_cast<std::uint32_t>(std::lround(60.0 / game_frame_rate()));

  ~Renderer() {
    if (up) impl.shutdown();
    set_vblanks_per_game_frame(vblanks);
  }

  // Interpolation forced on: the game draws 30 frames a second, the ladder
  // presents 60; through-mode sprites are blended.
  bool bring_up() {
    RendererSettings settings;  // 960x544
    renderer_queries().settings = [settings] { return settings; };
    std::string error;
    ::testing::internal::CaptureStdout();
    up = impl.init("Farrow interpolation test", error);
    std::cout << ::testing::internal::GetCapturedStdout();
    renderer_queries().settings = nullptr;
    EXPECT_TRUE(up) << error;
    if (!up) return false;
    set_vblanks_per_game_frame(2);
    impl.frame_rate_mode = 2;
    impl.ladder = FrameRateLadder{};
    impl.ladder.set_target(60.0);
    impl.params.blend_through = 1;
    EXPECT_TRUE(impl.interpolation_active());
    return true;
  }

  void draw(const std::vector<DrawCall>& draws) {
    for (const DrawCall& d : draws) impl.record_draw(d, memory);
  }
  // Ends the frame with flips 33,366 us apart.
  void flip() {
    moment_us += 33366;
    impl.end_frame(kInterpolationScreen, tandril::TimePoint(std::chrono::microseconds(moment_us)));
  }
  void frame(const std::vector<DrawCall>& draws) {
    draw(draws);
    flip();
  }
  const char* reason() const { return impl.matcher.result.reason; }

  std::vector<std::uint32_t> blended(float t) {
    std::string error;
    EXPECT_TRUE(impl.submit_and_wait([&](VkCommandBuffer cb) { impl.draw_interpolated(cb, 0, t); }, error)) << error;
    return impl.read_image(impl.present_targets[0].colour_image);
  }
  std::vector<std::uint32_t> newer_picture() {
    return impl.read_image(impl.pictures[impl.newest_picture].colour_image);
  }
  std::vector<std::uint32_t> older_picture() {
    return impl.read_image(impl.pictures[1 - impl.newest_picture].colour_image);
  }
};

#define BRING_UP(r)          \
  FARROW_REQUIRE_WINDOW();   \
  Renderer r;                \
  if (!r.bring_up()) return; \
  (void)0

std::size_t differing(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  if (a.size() != b.size()) return SIZE_MAX;
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.size(); ++i) n += a[i] != b[i] ? 1 : 0;
  return n;
}

struct Box {
  int x0 = INT_MAX, y0 = INT_MAX, x1 = -1, y1 = -1;
  std::size_t pixels = 0;
  float centre_x() const { return (static_cast<float>(x0) + static_cast<float>(x1) + 1.0f) / 2.0f; }
  int width() const { return x1 - x0 + 1; }
  int height() const { return y1 - y0 + 1; }
  bool operator==(const Box&) const = default;
};

// Where the colour shows in a 960-wide picture.
Box box_of(const std::vector<std::uint32_t>& pixels, std::uint32_t colour) {
  Box b;
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    if (pixels[i] != colour) continue;
    const int x = static_cast<int>(i % 960), y = static_cast<int>(i / 960);
    b.x0 = std::min(b.x0, x);
    b.y0 = std::min(b.y0, y);
    b.x1 = std::max(b.x1, x);
    b.y1 = std::max(b.y1, y);
    ++b.pixels;
  }
  return b;
}

TEST(InterpolationOnLavapipe, RecordingCutsAndTraces) {
  testing_support::set_environment("FARROW_TRACE_INTERPOLATION", "frames");
  reset_cached_switches();
  BRING_UP(r);
  r.impl.interpolation_stats.window_start = INT64_MAX / 2;  // no window closes during the case
  const std::uint32_t black = interpolation_rgba(0, 0, 0);
  const std::uint32_t grey = interpolation_rgba(128, 128, 128);

  // Two indexed draws of equal state merge into one recorded draw.
  ::testing::internal::CaptureStdout();
  r.draw({clear_draw(black), interpolation_quad(0x08900000u, -0.5f, 0.0f, 0.1f, grey, camera(0.0f)),
          interpolation_quad(0x08900100u, -0.5f, 0.0f, 0.1f, grey, camera(0.0f))});
  {
    const InterpolationFrame& f = r.impl.recording_frame;
    ASSERT_EQ(f.meshes.size(), 3u);
    ASSERT_EQ(f.draws.size(), 2u);
    EXPECT_EQ(f.draws[1].mesh_count, 2u);
    EXPECT_EQ(f.draws[1].index_count, 12u);
    EXPECT_EQ(f.draws[1].vertex_count, 8u);
    EXPECT_EQ(f.draws[1].index_buffer, r.impl.index_buffer.buffer);
    EXPECT_EQ(f.mesh_draw, (std::vector<std::uint32_t>{0, 1, 1}));
    EXPECT_EQ(f.draws[1].first_vertex, -1);  // not skinned: no vertices
    EXPECT_EQ(f.draws[0].opaque, 0);
  }
  r.flip();
  EXPECT_STREQ(r.reason(), "no frame before");
  EXPECT_TRUE(r.impl.newer_frame.has_frame);
  EXPECT_EQ(r.impl.newer_frame.meshes[1].eligible, 1);

  // An uploaded frame cannot be blended.
  std::vector<std::uint32_t> pixels(512 * 272, grey);
  r.draw({clear_draw(black)});
  r.impl.upload_frame(kInterpolationScreen, reinterpret_cast<const std::uint8_t*>(pixels.data()), 480, 272, 512);
  r.flip();
  EXPECT_STREQ(r.reason(), "not recorded");
  EXPECT_FALSE(r.impl.newer_frame.complete);

  // Through-mode sprites alone: no matcher cut, but "not cleared" unless
  // both frames begin with a clear.
  const DrawCall sprite = through_sprite(10, 10, 40, 40, grey);
  r.frame({sprite});
  EXPECT_STREQ(r.reason(), "not recorded");
  r.frame({sprite});
  EXPECT_STREQ(r.reason(), "not cleared");
  r.frame({clear_draw(black), sprite});
  EXPECT_STREQ(r.reason(), "not cleared");
  r.frame({clear_draw(black), sprite});
  EXPECT_EQ(r.reason(), nullptr);
  const std::string frames = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(count(frames, "[interp] flip "), 6u) << frames;
  EXPECT_EQ(count(frames, "[interp] frame "), 6u) << frames;
  EXPECT_NE(frames.find("(+33.4 ms after the one before)"), std::string::npos) << frames;
  EXPECT_NE(frames.find(": eligible 0/0 matched 0 (0% with the camera) camera 0.00 deg 0.00 units, rejected 0 "
                        "(0 shared, up to 0 units, kept up to 0) cut: not cleared\n"),
            std::string::npos)
      << frames;

  // Any other value: the frame line only for frames cut while the newer
  // frame had eligible meshes.
  testing_support::set_environment("FARROW_TRACE_INTERPOLATION", "1");
  reset_cached_switches();
  const auto scene = [&](float turn) {
    std::vector<DrawCall> draws{clear_draw(black)};
    for (std::uint32_t i = 0; i < 3; ++i)
      draws.push_back(interpolation_quad(0x08900000u + 0x100u * i, -0.5f + 0.5f * static_cast<float>(i), 0.0f, 0.1f, grey,
                           camera(turn), 1.0f + static_cast<float>(i)));
    return draws;
  };
  ::testing::internal::CaptureStdout();
  r.frame(scene(0.0f));
  EXPECT_STREQ(r.reason(), "nothing to blend");  // the frame before had no eligible mesh
  r.frame(scene(0.0f));
  EXPECT_EQ(r.reason(), nullptr);
  r.frame(scene(40.0f));
  EXPECT_STREQ(r.reason(), "camera turned");
  const std::string cuts = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(count(cuts, "[interp] flip "), 0u) << cuts;
  EXPECT_EQ(count(cuts, "[interp] frame "), 2u) << cuts;
  EXPECT_NE(cuts.find(": eligible 0/3 matched 0 "), std::string::npos) << cuts;
  EXPECT_NE(cuts.find(" cut: camera turned\n"), std::string::npos) << cuts;
  EXPECT_EQ(r.impl.interpolation_stats.frames, 9u);
  EXPECT_EQ(r.impl.interpolation_stats.cuts["not cleared"], 2u);

  // With interpolation off nothing is recorded, and the direct flip drops
  // the recorded frames.
  r.impl.frame_rate_mode = 0;
  r.draw(scene(0.0f));
  EXPECT_TRUE(r.impl.recording_frame.meshes.empty());
  r.flip();
  EXPECT_FALSE(r.impl.newer_frame.has_frame);
  EXPECT_FALSE(r.impl.older_frame.has_frame);
  EXPECT_EQ(r.impl.picture_valid, (std::array<bool, 2>{false, false}));
}

// A clear, lit meshes under a turning camera, other meshes and through-mode
// sprites.
std::vector<DrawCall> turning_scene(float turn) {
  std::vector<DrawCall> draws{clear_draw(interpolation_rgba(20, 30, 40))};
  const Mat4 view = camera(turn);
  draws.push_back(lit_quad(0x08900000u, -0.4f, 0.2f, 0.15f, view));
  draws.push_back(lit_quad(0x08900100u, 0.1f, -0.3f, 0.2f, view));
  draws.push_back(interpolation_quad(0x08900200u, 0.5f, 0.4f, 0.1f, interpolation_rgba(200, 60, 60), view));
  draws.push_back(interpolation_quad(0x08900300u, -0.1f, 0.1f, 0.12f, interpolation_rgba(60, 200, 60), view, 1.5f));
  draws.push_back(through_sprite(20, 20, 60, 50, interpolation_rgba(250, 250, 0), 1.0f));
  draws.push_back(through_sprite(400, 200, 460, 260, interpolation_rgba(0, 250, 250), 2.0f));
  return draws;
}

// The turning scene in the 960x544 picture, twice the 480x272 screen: the
// clear colour (20,30,40) in the corners and beside the sprites, well away
// from the quads (normalised x and y within about 0.65 of the middle, i.e.
// screen x 84-396); the through-mode sprites, the same in every frame, at
// (20,20)-(60,50) yellow (250,250,0) and (400,200)-(460,260) cyan (0,250,250),
// i.e. (40,40)-(120,100) and (800,400)-(920,520) in the picture.
constexpr std::uint32_t kTurningClear = 0x141E28;
const PixelExpectation kTurningScene[] = {
    {2, 2, kTurningClear, 2, "clear colour, top left"},
    {957, 541, kTurningClear, 2, "clear colour, bottom right"},
    {80, 70, 0xFAFA00, 2, "the yellow sprite's middle"},
    {36, 70, kTurningClear, 2, "left of the yellow sprite"},
    {80, 104, kTurningClear, 2, "below the yellow sprite"},
    {860, 460, 0x00FAFA, 2, "the cyan sprite's middle"},
    {924, 460, kTurningClear, 2, "right of the cyan sprite"},
};

TEST(InterpolationOnLavapipe, TheTurningSceneCheckRefusesABlankFrame) {
  EXPECT_TRUE(testing_support::refuses_blank_frames(kTurningScene, 960, 544, kTurningClear));
}

TEST(InterpolationOnLavapipe, TheEndsReproduceTheRecordedPictures) {
  BRING_UP(r);
  r.frame(turning_scene(0.0f));
  r.frame(turning_scene(3.0f));
  ASSERT_EQ(r.reason(), nullptr);
  EXPECT_EQ(r.impl.matcher.result.matched, 4u);
  EXPECT_GT(r.impl.matcher.result.camera_angle, 2.9f);
  ASSERT_TRUE(r.impl.picture_valid[0] && r.impl.picture_valid[1]);

  const std::vector<std::uint32_t> older = r.older_picture();
  const std::vector<std::uint32_t> newer = r.newer_picture();
  ASSERT_EQ(older.size(), 960u * 544u);
  EXPECT_EQ(check_pixels(older, 960, 544, kTurningScene), "");
  EXPECT_EQ(check_pixels(newer, 960, 544, kTurningScene), "");
  EXPECT_GT(differing(older, newer), 1000u);
  EXPECT_EQ(differing(r.blended(0.0f), older), 0u);
  EXPECT_EQ(differing(r.blended(std::nextafter(1.0f, 2.0f)), newer), 0u);
  // In between it is neither.
  const std::vector<std::uint32_t> half = r.blended(0.5f);
  EXPECT_GT(differing(half, older), 100u);
  EXPECT_GT(differing(half, newer), 100u);
  EXPECT_GT(r.impl.interpolation_stats.draws_replayed, 0u);
}

// FARROW_CHECK_REPLAY_AFTER: the rise above 3 draws starts the checks; the
// first has no pair of frames to compare, the next prints both lines and
// writes the pictures.
TEST(InterpolationOnLavapipe, ReplayChecksAfterTheDrawCountRises) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("farrow-replay-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  testing_support::set_environment("FARROW_CHECK_REPLAY_AFTER", "3");
  testing_support::set_environment("FARROW_SCREENSHOT_DIR", folder.string().c_str());
  BRING_UP(r);
  r.frame({clear_draw(interpolation_rgba(20, 30, 40)), through_sprite(20, 20, 60, 50, interpolation_rgba(250, 250, 0), 1.0f)});
  ::testing::internal::CaptureStdout();
  r.frame(turning_scene(0.0f));
  r.frame(turning_scene(3.0f));
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string n = std::to_string(r.impl.frame_number);
  EXPECT_EQ(r.reason(), nullptr);
  EXPECT_NE(out.find("[interp] replay check at frame " + n +
                     ": 0 of 522240 pixels differ from the frame drawn again (" +
                     std::to_string(r.impl.older_frame.draws.size()) + " draw calls)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[interp] carry check at frame " + n +
                     ": 0 of 522240 pixels differ from the newer frame drawn again past itself ("),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("replay check at frame " + std::to_string(r.impl.frame_number - 1)), std::string::npos);
  for (const char* name : {"older", "again", "half", "newer", "ahead"}) {
    const std::filesystem::path file = folder / ("replay_" + n + "_" + name + ".bmp");
    EXPECT_TRUE(std::filesystem::exists(file)) << file;
    EXPECT_EQ(std::filesystem::file_size(file), 54u + 960u * 544u * 3u) << file;
    // Each picture is the turning scene itself, not just a match of another.
    EXPECT_EQ(check_pixels(testing_support::read_bmp(file), kTurningScene), "") << file;
  }
  std::filesystem::remove_all(folder);
}

TEST(InterpolationOnLavapipe, BlendsMatricesVerticesAndSprites) {
  BRING_UP(r);
  const std::uint32_t red = interpolation_rgba(255, 0, 0), green = interpolation_rgba(0, 255, 0), blue = interpolation_rgba(0, 0, 255);
  const std::uint32_t yellow = interpolation_rgba(255, 255, 0), cyan = interpolation_rgba(0, 255, 255), grey = interpolation_rgba(90, 90, 90);
  const Mat4 view = camera(0.0f);
  // A square moving from x 100 to x 200; skinned squares with equal and
  // with different interpolation_vertex counts, growing; a sprite moving 40 and one
  // jumping 60.
  const auto scene = [&](float moving_x, float height, float offset, float sprite_x, float jumper_x, bool extra) {
    return std::vector<DrawCall>{clear_draw(interpolation_rgba(0, 0, 0)),
                                 interpolation_quad(0x08900000u, -0.6f, 0.6f, 0.08f, grey, view),
                                 interpolation_quad(0x08900100u, 0.6f, 0.6f, 0.08f, grey, view),
                                 interpolation_quad(0x08900200u, ndc_of_screen(moving_x), 0.0f, 0.05f, red, view),
                                 skinned_quad(0x08910000u, -0.5f + offset, 0.05f, green, view, height, false),
                                 skinned_quad(0x08920000u, 0.4f + offset, 0.05f, blue, view, height, extra),
                                 through_sprite(sprite_x, 220, sprite_x + 20, 240, yellow, 1.0f),
                                 through_sprite(jumper_x, 220, jumper_x + 20, 240, cyan, 2.0f)};
  };
  r.frame(scene(100.0f, 1.0f, 0.0f, 100.0f, 300.0f, false));
  r.frame(scene(200.0f, 2.0f, 0.2f, 140.0f, 360.0f, true));
  ASSERT_EQ(r.reason(), nullptr);
  const std::vector<std::uint32_t> older = r.older_picture();
  const std::vector<std::uint32_t> newer = r.newer_picture();
  const std::vector<std::uint32_t> half = r.blended(0.5f);

  // The square shows at x 150 (300 in the 960-wide picture).
  const Box square = box_of(half, red);
  EXPECT_NEAR(box_of(older, red).centre_x(), 200.0f, 1.0f);
  EXPECT_NEAR(box_of(newer, red).centre_x(), 400.0f, 1.0f);
  EXPECT_NEAR(square.centre_x(), 300.0f, 1.0f);
  EXPECT_EQ(square.width(), box_of(older, red).width());

  // Equal interpolation_vertex counts: matrices and vertices blend (half way in height);
  // different counts: blended matrices, the older frame's vertices.
  const Box grown = box_of(half, green);
  EXPECT_NEAR(grown.centre_x(), (box_of(older, green).centre_x() + box_of(newer, green).centre_x()) / 2.0f, 1.0f);
  EXPECT_NEAR(grown.height(), (box_of(older, green).height() + box_of(newer, green).height()) / 2.0f, 2.0f);
  const Box kept = box_of(half, blue);
  EXPECT_NEAR(kept.centre_x(), (box_of(older, blue).centre_x() + box_of(newer, blue).centre_x()) / 2.0f, 1.0f);
  EXPECT_EQ(kept.height(), box_of(older, blue).height());
  EXPECT_NE(kept.height(), box_of(newer, blue).height());

  // The sprite that moved 40 shows half way; the one that jumped 60 is held.
  EXPECT_EQ(box_of(half, yellow).x0, 240);
  EXPECT_EQ(box_of(half, cyan).x0, 600);
  EXPECT_EQ(r.impl.interpolation_stats.through_moved, 1u);
  EXPECT_EQ(r.impl.interpolation_stats.through_held, 1u);

  // Carried past the newer frame: the square keeps moving.
  EXPECT_NEAR(box_of(r.blended(1.5f), red).centre_x(), 500.0f, 1.0f);
}

TEST(InterpolationOnLavapipe, UnpairedDrawsFollowTheCameraOrComeFromTheNewerFrame) {
  testing_support::set_environment("FARROW_TRACE_INTERPOLATION", "unpaired");
  reset_cached_switches();
  BRING_UP(r);
  const std::uint32_t grey = interpolation_rgba(90, 90, 90), magenta = interpolation_rgba(255, 0, 255);
  const std::uint32_t inside = interpolation_rgba(255, 128, 0), beyond = interpolation_rgba(0, 128, 255);
  const auto scene = [&](float turn, bool older_only, bool newer_only) {
    const Mat4 view = camera(turn);
    std::vector<DrawCall> draws{clear_draw(interpolation_rgba(0, 0, 0))};
    for (std::uint32_t i = 0; i < 3; ++i)
      draws.push_back(interpolation_quad(0x08900000u + 0x100u * i, -0.4f + 0.4f * static_cast<float>(i), 0.5f, 0.06f, grey, view));
    if (older_only) draws.push_back(interpolation_quad(0x08950000u, -0.2f, -0.4f, 0.08f, magenta, view));
    if (newer_only) {
      draws.push_back(opaque_quad(0x08960000u, 0.0f, 0.08f, inside, view));
      draws.push_back(opaque_quad(0x08970000u, 0.85f, 0.06f, beyond, view));
    }
    return draws;
  };
  r.frame(scene(0.0f, true, false));
  r.frame(scene(4.0f, false, true));
  ASSERT_EQ(r.reason(), nullptr);
  ASSERT_EQ(r.impl.matcher.result.matched, 3u);
  const std::vector<std::uint32_t> older = r.older_picture();

  ::testing::internal::CaptureStdout();
  const std::vector<std::uint32_t> guarded = r.blended(0.5f);
  const std::string trace = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(trace.find("[interp] older only: vertices 08950000 texture 00000000 count 4 indices 00000000 type "
                       "0000011c\n"),
            std::string::npos)
      << trace;
  EXPECT_NE(trace.find("[interp] newer only left out: vertices 08960000 "), std::string::npos) << trace;
  EXPECT_NE(trace.find("[interp] newer only brought: vertices 08970000 "), std::string::npos) << trace;
  EXPECT_EQ(box_of(guarded, inside).pixels, 0u);
  EXPECT_GT(box_of(guarded, beyond).pixels, 0u);
  const Box recorded = box_of(older, magenta);
  ASSERT_GT(recorded.pixels, 0u);
  EXPECT_NE(box_of(guarded, magenta), recorded);  // it followed the camera
  EXPECT_EQ(r.impl.interpolation_stats.camera_only, 1u);
  EXPECT_EQ(r.impl.interpolation_stats.brought_back, 1u);

  // Without the motion guard unpaired draws stay as recorded and nothing
  // comes from the newer frame.
  testing_support::set_environment("FARROW_INTERPOLATION_NO_MOTION_GUARD", "1");
  testing_support::set_environment("FARROW_TRACE_INTERPOLATION", "unpaired");
  reset_cached_switches();
  ::testing::internal::CaptureStdout();
  const std::vector<std::uint32_t> unguarded = r.blended(0.5f);
  const std::string quiet = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(quiet.find("only"), std::string::npos) << quiet;
  EXPECT_EQ(box_of(unguarded, magenta), recorded);
  EXPECT_EQ(box_of(unguarded, beyond).pixels, 0u);
}

// ---- Presents between game frames, on lavapipe ----

// One present at t; what it counted.
InterpolationStats present_at_t(Renderer& r, float t, bool expect_made = true) {
  r.impl.interpolation_stats = InterpolationStats{};
  PresentDue due;
  due.moment = r.impl.newer_frame.flip_moment;
  due.position = t;
  EXPECT_EQ(r.impl.present_interpolated(due, false), expect_made) << t;
  return r.impl.interpolation_stats;
}

TEST(InterpolationOnLavapipe, PresentsChooseThePicture) {
  testing_support::set_environment("FARROW_TRACE_INTERPOLATION", "presents");
  reset_cached_switches();
  BRING_UP(r);
  r.impl.interpolation_stats.window_start = INT64_MAX / 2;

  // Without an older picture every present shows the newest one.
  r.frame(turning_scene(0.0f));
  for (const float t : {0.0f, 0.5f, 1.5f}) {
    const InterpolationStats s = present_at_t(r, t);
    EXPECT_EQ(s.plain_newest, 1u) << t;
    EXPECT_EQ(s.presents, 1u);
    EXPECT_EQ(s.blended, 0u);
  }

  r.frame(turning_scene(2.0f));
  ASSERT_EQ(r.reason(), nullptr);
  r.impl.older_frame.texture_serial = 5;
  r.impl.newer_frame.texture_serial = 10;
  r.impl.eviction_mark = 5;
  struct Case {
    float t;
    std::uint32_t InterpolationStats::*counter;
    bool blended;
  };
  // Near 1 the newest picture, near 0 the older one, both without drawing;
  // in between a blend, and past 1.001 a carried one.
  for (const Case c : {Case{1.0f, &InterpolationStats::plain_newest, false},
                       {0.9995f, &InterpolationStats::plain_newest, false},
                       {1.0009f, &InterpolationStats::plain_newest, false},
                       {0.0005f, &InterpolationStats::plain_older, false},
                       {0.5f, &InterpolationStats::blended, true},
                       {1.5f, &InterpolationStats::carried, true}}) {
    ::testing::internal::CaptureStdout();
    const InterpolationStats s = present_at_t(r, c.t);
    const std::string trace = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(s.*c.counter, 1u) << c.t;
    EXPECT_EQ(s.presents, 1u) << c.t;
    EXPECT_EQ(s.blended, c.blended ? 1u : 0u) << c.t;
    EXPECT_EQ(s.draws_replayed > 0, c.blended) << c.t;
    EXPECT_EQ(s.blended_ns > 0, c.blended) << c.t;
    EXPECT_NE(trace.find("[interp] present at moment +0.0 ms, t "), std::string::npos) << trace;
    if (c.t == 0.5f) {
      EXPECT_NE(trace.find(", t 0.500, blended, late "), std::string::npos) << trace;
    }
    if (c.t == 1.5f) {
      EXPECT_NE(trace.find(", t 1.500, carried, late "), std::string::npos) << trace;
    }
    if (c.t == 0.0005f) {
      EXPECT_NE(trace.find(", t 0.001, older, late "), std::string::npos) << trace;
    }
    if (c.t == 1.0f) {
      EXPECT_NE(trace.find(", t 1.000, newer, late "), std::string::npos) << trace;
    }
  }

  // Textures evicted since the older frame: it is shown unblended, while a
  // carried picture built on the newer frame still blends.
  r.impl.eviction_mark = 7;
  EXPECT_EQ(present_at_t(r, 0.5f).textures_dropped, 1u);
  EXPECT_EQ(present_at_t(r, 1.5f).carried, 1u);
  r.impl.eviction_mark = 0;

  // Cut frames are not blended.
  r.impl.matcher.result.reason = "camera moved";
  const InterpolationStats cut = present_at_t(r, 0.5f);
  EXPECT_EQ(cut.not_blended_cut, 1u);
  EXPECT_EQ(cut.blended, 0u);
  r.impl.matcher.result.reason = nullptr;

  // A display that gives no image: nothing is presented. Out of date asks
  // for a new swapchain, which the next present builds.
  r.impl.acquire_fault = [] { return VK_ERROR_OUT_OF_DATE_KHR; };
  InterpolationStats busy = present_at_t(r, 0.5f, false);
  EXPECT_EQ(busy.display_busy, 1u);
  EXPECT_EQ(busy.presents, 0u);
  EXPECT_TRUE(r.impl.rebuild_swapchain);
  r.impl.acquire_fault = [] { return VK_TIMEOUT; };
  busy = present_at_t(r, 0.5f, false);
  EXPECT_EQ(busy.display_busy, 1u);
  r.impl.acquire_fault = nullptr;
  EXPECT_EQ(present_at_t(r, 0.5f).blended, 1u);
  EXPECT_FALSE(r.impl.rebuild_swapchain);

  // The GPU time of a slot's blended picture is read when the slot comes
  // round again.
  if (r.impl.present_timestamp_pool != VK_NULL_HANDLE) {
    r.impl.interpolation_stats = InterpolationStats{};
    PresentDue due;
    due.position = 0.5f;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(r.impl.present_interpolated(due, false));
    vkDeviceWaitIdle(r.impl.device);
    ASSERT_TRUE(r.impl.present_interpolated(due, false));
    EXPECT_GE(r.impl.interpolation_stats.gpu_samples, 1u);
  }
  vkDeviceWaitIdle(r.impl.device);
}

TEST(InterpolationOnLavapipe, FlipsHandPresentsToTheSchedule) {
  BRING_UP(r);
  // The first recorded frame makes a present pending; the game's flips
  // submit their frames without presenting them.
  r.frame(turning_scene(0.0f));
  EXPECT_TRUE(r.impl.present_pending);
  EXPECT_TRUE(r.impl.schedule.next_present().has_value());
  r.impl.present_pending = false;
  r.frame(turning_scene(1.0f));
  EXPECT_TRUE(r.impl.present_pending);

  // Every 16th draw presents what is due (the clock an hour on, so a
  // present is due).
  static int polled = 0;
  static tandril::TimePoint later;
  polled = 0;
  later = tandril::steady_now() + std::chrono::hours(1);
  tandril::set_steady_clock([] { return later; });
  r.impl.present_stand_in = [](Impl&, const PresentDue&, bool) { return ++polled > 0; };
  r.impl.pacing_poll_count = 0;
  r.impl.tick_budget_ns = 0;  // the flip's own present may have spent it
  const DrawCall d = interpolation_quad(0x08900000u, 0.0f, 0.0f, 0.1f, interpolation_rgba(9, 9, 9), camera(1.0f));
  for (int i = 0; i < 15; ++i) r.draw({d});
  EXPECT_EQ(polled, 0);
  r.draw({d});
  EXPECT_EQ(polled, 1);
  tandril::set_steady_clock(nullptr);
  r.impl.present_stand_in = nullptr;
  r.flip();
  // Clearing it disarms the schedule; a direct flip drops the recorded frames.
  r.impl.clear_pending_present();
  EXPECT_FALSE(r.impl.present_pending);
  EXPECT_FALSE(r.impl.schedule.next_present().has_value());
  r.impl.present_pending = true;
  r.impl.frame_rate_mode = 0;
  r.frame(turning_scene(1.0f));
  EXPECT_FALSE(r.impl.present_pending);
  EXPECT_FALSE(r.impl.newer_frame.has_frame);
  vkDeviceWaitIdle(r.impl.device);
}

}  // namespace
}  // namespace velmora::gpu
