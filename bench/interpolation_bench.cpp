// Frame interpolation's per-frame and per-picture CPU cost: the match of two
// recorded frames of n meshes under a turning camera (once per game frame),
// the recording of one blended picture of such frames into a command buffer
// (once per present; the command buffer is never submitted), a tick's
// decision whether and what to present, and whole presents between game
// frames (plain and blended, submitted and shown). The pictures need a
// window: run it under an X server with a Vulkan driver
// (Xvfb and lavapipe: DISPLAY, VK_ICD_FILENAMES); without one it is skipped.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/guest_memory.h"
#include "gpu/draw_matching.h"
#include "gpu/frame_rate_ladder.h"
#include "gpu/renderer_impl.h"
#include "gpu/renderer_settings.h"

namespace {

using velmora::gpu::DecodedVertex;
using velmora::gpu::DrawCall;
using velmora::gpu::Mat4;
using Impl = velmora::gpu::VulkanRenderer::Impl;

constexpr std::uint32_t kFrameAt = 0x04000000;

Mat4 camera(float degrees) {
  const float a = degrees * 3.14159265f / 180.0f;
  Mat4 r = velmora::gpu::identity_matrix();
  r[0] = std::cos(a);
  r[2] = -std::sin(a);
  r[8] = std::sin(a);
  r[10] = std::cos(a);
  Mat4 back = velmora::gpu::identity_matrix();
  back[14] = -4.0f;
  return velmora::gpu::multiply(back, r);
}

// Mesh i of a scene of n: a small square on a grid, every fourth one lit,
// every tenth key drawn twice (the same vertices at two places).
DrawCall mesh(std::uint32_t i, std::uint32_t n, float turn) {
  DrawCall d;
  d.prim = 4;
  d.fb_address = kFrameAt;
  d.fb_width = 512;
  d.fb_format = 3;
  d.has_colour = 1;
  const std::uint32_t key = i % 10 == 9 ? i - 1 : i;
  d.vertex_address = 0x08900000u + 0x100u * key;
  d.vertex_type = 0x11Cu;
  for (const auto& [x, y] : {std::pair{-0.02f, -0.02f}, {0.02f, -0.02f}, {-0.02f, 0.02f}, {0.02f, 0.02f}}) {
    DecodedVertex v;
    v.x = x;
    v.y = y;
    v.nz = 1.0f;
    v.colour = 0xFF000000u | (i * 2654435761u >> 8);
    d.vertices.push_back(v);
  }
  d.count = 4;
  const auto side = static_cast<std::uint32_t>(std::ceil(std::sqrt(static_cast<double>(n))));
  Mat4 world = velmora::gpu::identity_matrix();
  world[12] = -1.5f + 3.0f * static_cast<float>(i % side) / static_cast<float>(side);
  world[13] = -1.5f + 3.0f * static_cast<float>(i / side) / static_cast<float>(side);
  const Mat4 view = camera(turn);
  Mat4 projection{};
  projection[0] = 1.0f;
  projection[5] = 1.0f;
  projection[11] = -1.0f;
  projection[14] = 0.5f;
  std::copy(world.begin(), world.end(), d.world);
  std::copy(view.begin(), view.end(), d.view);
  std::copy(projection.begin(), projection.end(), d.projection);
  if (i % 4 == 0) {
    d.lighting_enabled = 1;
    d.lighting.ambient_colour = 0x404040;
    d.lighting.ambient_alpha = 255;
    d.lighting.lights[0].enabled = 1;
    d.lighting.lights[0].position[2] = 1.0f;
    d.lighting.lights[0].diffuse = 0xFFFFFF;
    d.lighting_revision = 1;
    d.material_revision = 1;
  }
  return d;
}

velmora::gpu::InterpolationFrame recorded_frame(std::uint32_t n, float turn) {
  velmora::gpu::InterpolationFrame f;
  for (std::uint32_t i = 0; i < n; ++i) f.meshes.push_back(velmora::gpu::make_recorded_mesh(mesh(i, n, turn)));
  velmora::gpu::mark_eligible(f, kFrameAt, false);
  return f;
}

void match_frames(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  const velmora::gpu::InterpolationFrame older = recorded_frame(n, 0.0f);
  const velmora::gpu::InterpolationFrame newer = recorded_frame(n, 1.5f);
  const velmora::gpu::InterpolationParams params;
  velmora::gpu::FrameMatcher matcher;
  for (auto _ : state) {
    matcher.previous_accepted = 0;
    benchmark::DoNotOptimize(matcher.match(older, newer, params).matched);
  }
  state.counters["matched"] = matcher.result.matched;
  if (matcher.result.reason != nullptr) state.SkipWithError(matcher.result.reason);
}

// Opens the renderer on the window with interpolation on (a game rate of 30
// under a ladder at 60) and records two frames of n meshes, the second turned;
// false, with the run skipped, without a Vulkan device.
bool start_interpolating(benchmark::State& state, Impl& impl, std::uint32_t n) {
  std::string error;
  if (!impl.init("Farrow interpolation bench", error)) {
    state.SkipWithError(error.c_str());
    velmora::gpu::reset_renderer_queries();
    return false;
  }
  velmora::gpu::set_vblanks_per_game_frame(2);
  impl.frame_rate_mode = 2;
  impl.ladder = velmora::gpu::FrameRateLadder{};
  impl.ladder.set_target(60.0);
  tandril::GuestMemory memory{0x02000000};
  std::int64_t moment_us = 1000000;
  for (const float turn : {0.0f, 1.5f}) {
    for (std::uint32_t i = 0; i < n; ++i) impl.record_draw(mesh(i, n, turn), memory);
    moment_us += 33366;
    impl.end_frame(kFrameAt, tandril::TimePoint(std::chrono::microseconds(moment_us)));
  }
  vkDeviceWaitIdle(impl.device);
  return true;
}

void draw_interpolated(benchmark::State& state) {
  if (std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("no DISPLAY: run under Xvfb with a Vulkan driver");
    return;
  }
  const auto n = static_cast<std::uint32_t>(state.range(0));
  velmora::gpu::RendererSettings settings;
  velmora::gpu::renderer_queries().settings = [settings] { return settings; };
  const auto vblanks = static_cast<std::uint32_t>(std::lround(60.0 / velmora::gpu::game_frame_rate()));
  Impl impl;
  if (!start_interpolating(state, impl, n)) return;
  const VkCommandBuffer cb = impl.present_command_buffers[0];
  VkCommandBufferBeginInfo begin{};
  begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  float t = 0.25f;
  for (auto _ : state) {
    vkResetCommandBuffer(cb, 0);
    vkBeginCommandBuffer(cb, &begin);
    benchmark::DoNotOptimize(impl.draw_interpolated(cb, 0, t));
    vkEndCommandBuffer(cb);
    t = t < 0.7f ? t + 0.25f : 0.25f;
  }
  state.counters["matched"] = impl.matcher.result.matched;
  if (impl.matcher.result.reason != nullptr) state.SkipWithError(impl.matcher.result.reason);
  vkResetCommandBuffer(cb, 0);
  impl.shutdown();
  velmora::gpu::set_vblanks_per_game_frame(vblanks);
  velmora::gpu::reset_renderer_queries();
}

// One tick's decision: is a present due, is the budget spent, which one is
// it (the present itself stands in as nothing).
void present_tick(benchmark::State& state) {
  const auto vblanks = static_cast<std::uint32_t>(std::lround(60.0 / velmora::gpu::game_frame_rate()));
  velmora::gpu::set_vblanks_per_game_frame(3);  // 20 game frames a second, presented at 60
  Impl impl;
  impl.present_stand_in = [](Impl&, const velmora::gpu::PresentDue&, bool) { return true; };
  std::int64_t now = 1000000000000;
  impl.schedule.set_ratio(3.0);
  impl.schedule.on_flip(now / 1000, now / 1000);
  impl.present_pending = true;
  const std::int64_t interval = velmora::gpu::game_frame_period() * 1000 / 3;
  now = *impl.schedule.next_present() * 1000;
  std::uint64_t made = 0;
  for (auto _ : state) {
    impl.tick_budget_ns = 0;
    made += impl.present_tick(now, false) ? 1 : 0;
    now += interval;
  }
  state.counters["made"] = static_cast<double>(made) / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
  velmora::gpu::set_vblanks_per_game_frame(vblanks);
}

// One present between game frames on the window: blended at t 0.5, or the
// newest picture as it is (t 1), including the wait for the slot's last
// present.
void present_between(benchmark::State& state) {
  if (std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("no DISPLAY: run under Xvfb with a Vulkan driver");
    return;
  }
  const auto n = static_cast<std::uint32_t>(state.range(0));
  const bool blend = state.range(1) != 0;
  velmora::gpu::RendererSettings settings;
  settings.present_mode = velmora::gpu::kPresentImmediate;
  velmora::gpu::renderer_queries().settings = [settings] { return settings; };
  const auto vblanks = static_cast<std::uint32_t>(std::lround(60.0 / velmora::gpu::game_frame_rate()));
  Impl impl;
  if (!start_interpolating(state, impl, n)) return;
  velmora::gpu::PresentDue due;
  due.position = blend ? 0.5f : 1.0f;
  for (auto _ : state) benchmark::DoNotOptimize(impl.present_interpolated(due, false));
  vkDeviceWaitIdle(impl.device);
  state.counters["blended"] = impl.interpolation_stats.blended;
  if (impl.matcher.result.reason != nullptr) state.SkipWithError(impl.matcher.result.reason);
  impl.shutdown();
  velmora::gpu::set_vblanks_per_game_frame(vblanks);
  velmora::gpu::reset_renderer_queries();
}

}  // namespace

BENCHMARK(present_tick)->Name("InterpolationPresentTick")->Unit(benchmark::kNanosecond);
BENCHMARK(present_between)
    ->Name("InterpolationPresent")
    ->ArgNames({"meshes", "blended"})
    ->Args({500, 0})
    ->Args({500, 1})
    ->Args({3000, 1})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(match_frames)->Name("InterpolationMatch")->ArgName("meshes")->Arg(500)->Arg(1000)->Arg(3000)->Unit(
    benchmark::kMicrosecond);
BENCHMARK(draw_interpolated)
    ->Name("InterpolationDrawPicture")
    ->ArgName("meshes")
    ->Arg(500)
    ->Arg(1000)
    ->Arg(3000)
    ->Unit(benchmark::kMicrosecond);
