// The draw recorder over a replayed frame of 3,000 DrawCalls on the real
// renderer: CPU time per recorded draw, Vulkan draw commands per draw (how
// much merging saves) and the arena bytes a frame uses. The frame mixes runs
// of small indexed meshes with equal state, through-mode textured sprites,
// lit transformed strips and blend changes. Mix 0 draws the meshes in
// through mode (user-interface art: expanded, never merged); mix 1 draws
// them transformed, as a 3D scene does (indexed, merged while the state
// holds). The third argument sets diagnostic switches that print nothing and
// drop nothing (a draw range past the frame's end, the camera finder): the
// difference to 0 is what the diagnostics cost a draw once switched on; with
// them unset a draw pays one flag test. The submit and the wait for the GPU
// are outside the timing. It needs a window: run it under an X server
// with a Vulkan driver (Xvfb and lavapipe); without one it is skipped.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/guest_memory.h"
#include "gpu/renderer_impl.h"
#include "gpu/renderer_settings.h"

namespace {

using namespace velmora::gpu;
using Impl = VulkanRenderer::Impl;

constexpr std::uint32_t kScreen = 0x04000000;
constexpr std::uint32_t kTextures = 0x08800000;

DrawCall base_draw() {
  DrawCall d;
  d.fb_address = kScreen;
  d.fb_width = 512;
  d.fb_format = 3;
  for (float* m : {d.world, d.view, d.projection}) {
    for (int i = 0; i < 16; ++i) m[i] = i % 5 == 0 ? 1.0f : 0.0f;
  }
  return d;
}

std::vector<DrawCall> make_stream(std::uint32_t count, bool transformed_meshes) {
  std::vector<DrawCall> stream;
  stream.reserve(count + 1);
  DrawCall clear = base_draw();
  clear.prim = 6;
  clear.through = 1;
  clear.clear_mode = 1;
  clear.clear_flags = 7;
  clear.vertices.resize(2);
  clear.vertices[1].x = 480;
  clear.vertices[1].y = 272;
  stream.push_back(clear);
  for (std::uint32_t i = 0; i < count; ++i) {
    DrawCall d = base_draw();
    const std::uint32_t kind = i % 10;
    const float x = static_cast<float>((i * 7) % 440);
    const float y = static_cast<float>((i * 13) % 240);
    if (kind < 6) {
      // A mesh of a 4x4 vertex grid as an indexed triangle list.
      d.prim = 3;
      d.through = transformed_meshes ? 0 : 1;
      d.has_colour = 1;
      for (int v = 0; v < 16; ++v) {
        DecodedVertex vertex;
        vertex.x = x + static_cast<float>(v % 4) * 8;
        vertex.y = y + static_cast<float>(v / 4) * 8;
        if (transformed_meshes) {
          vertex.x = vertex.x / 240.0f - 1.0f;
          vertex.y = vertex.y / 136.0f - 1.0f;
        }
        vertex.colour = 0xFF000000u | (i * 2654435761u >> 8);
        d.vertices.push_back(vertex);
      }
      for (int row = 0; row < 3; ++row) {
        for (int col = 0; col < 3; ++col) {
          const auto a = static_cast<std::uint16_t>(row * 4 + col);
          for (std::uint16_t index : {a, std::uint16_t(a + 1), std::uint16_t(a + 4), std::uint16_t(a + 1),
                                      std::uint16_t(a + 5), std::uint16_t(a + 4)}) {
            d.indices.push_back(index);
          }
        }
      }
    } else if (kind < 8) {
      d.prim = 6;
      d.through = 1;
      d.texture.enabled = 1;
      d.texture.address = kTextures + 0x4000 * (i % 4);
      d.texture.width = d.texture.height = 64;
      d.texture.buffer_width = 64;
      d.texture.format = 3;
      DecodedVertex a;
      a.x = x;
      a.y = y;
      DecodedVertex b;
      b.x = x + 32;
      b.y = y + 32;
      b.u = b.v = 64;
      d.vertices = {a, b};
    } else if (kind == 8) {
      d.prim = 4;
      d.lighting_enabled = 1;
      d.lighting.lights[0].enabled = 1;
      d.lighting.lights[0].position[2] = 1;
      d.lighting.lights[0].diffuse = 0xFFFFFF;
      d.lighting.material_diffuse = 0x808080;
      d.lighting_revision = 1;
      d.material_revision = 1;
      for (int v = 0; v < 8; ++v) {
        DecodedVertex vertex;
        vertex.x = -0.9f + 0.2f * static_cast<float>(v / 2) + x / 2000;
        vertex.y = (v % 2 == 0 ? -0.2f : 0.2f) + y / 2000;
        vertex.nz = 1;
        d.vertices.push_back(vertex);
      }
    } else {
      d.prim = 4;
      d.through = 1;
      d.blend_enabled = 1;
      d.blend_src = 2;
      d.blend_dst = 3;
      for (int v = 0; v < 4; ++v) {
        DecodedVertex vertex;
        vertex.x = x + static_cast<float>(v % 2) * 20;
        vertex.y = y + static_cast<float>(v / 2) * 20;
        vertex.colour = 0x80FFFFFFu;
        d.vertices.push_back(vertex);
      }
    }
    d.count = static_cast<std::uint32_t>(d.indices.empty() ? d.vertices.size() : d.indices.size());
    stream.push_back(std::move(d));
  }
  return stream;
}

void BM_DrawRecording(benchmark::State& state) {
  if (std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("no DISPLAY: run under Xvfb with a Vulkan driver");
    return;
  }
  if (state.range(2) != 0) {
    setenv("FARROW_SKIP_DRAWS", "100000-100001", 1);
    setenv("FARROW_FIND_CAMERA", "1", 1);
  } else {
    unsetenv("FARROW_SKIP_DRAWS");
    unsetenv("FARROW_FIND_CAMERA");
  }
  RendererSettings settings;
  settings.internal_scale = 1;
  settings.window_scale = 1;
  renderer_queries().settings = [settings] { return settings; };
  Impl impl;
  std::string error;
  if (!impl.init("Farrow draw bench", error)) {
    state.SkipWithError(error.c_str());
    reset_renderer_queries();
    return;
  }
  static tandril::GuestMemory memory(0x02000000);
  for (std::uint32_t i = 0; i < 4 * 0x1000; ++i) memory.store32(kTextures + 4 * i, 0xFF000000u | i * 40503u);
  const auto draws = static_cast<std::uint32_t>(state.range(0));
  const std::vector<DrawCall> stream = make_stream(draws, state.range(1) != 0);

  // One frame first: textures and pipelines are made there.
  for (const DrawCall& d : stream) impl.record_draw(d, memory);
  impl.submit_frame();
  vkDeviceWaitIdle(impl.device);

  std::uint64_t frames = 0;
  std::uint64_t host_draws = 0;
  std::uint64_t recorded = 0;
  std::uint64_t arena_bytes = 0;
  for (auto _ : state) {
    const std::uint64_t host_before = impl.host_draw_count;
    const std::uint64_t recorded_before = impl.frame_draw_count;
    for (const DrawCall& d : stream) impl.record_draw(d, memory);
    impl.flush_merged_draw();
    state.PauseTiming();
    host_draws += impl.host_draw_count - host_before;
    recorded += impl.frame_draw_count - recorded_before;
    arena_bytes += arena_data_used(impl.arena) + arena_index_used(impl.arena);
    ++frames;
    impl.submit_frame();
    vkDeviceWaitIdle(impl.device);
    state.ResumeTiming();
  }
  state.counters["draws_per_frame"] = static_cast<double>(stream.size());
  state.counters["ns_per_draw"] = benchmark::Counter(static_cast<double>(recorded),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["host_draws_per_draw"] =
      recorded != 0 ? static_cast<double>(host_draws) / static_cast<double>(recorded) : 0.0;
  state.counters["arena_bytes_per_frame"] = frames != 0 ? static_cast<double>(arena_bytes) / frames : 0.0;
  impl.shutdown();
  reset_renderer_queries();
  unsetenv("FARROW_SKIP_DRAWS");
  unsetenv("FARROW_FIND_CAMERA");
}
BENCHMARK(BM_DrawRecording)
    ->Args({3000, 0, 0})
    ->Args({3000, 1, 0})
    ->Args({3000, 1, 1})
    ->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
