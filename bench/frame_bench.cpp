// One flip with a present: end_frame of a frame whose picture changed (the
// 480x272 picture of a frame upload in its render target), scaled into the
// window and presented. It needs a window: run it under an X server with a
// Vulkan driver (Xvfb and lavapipe: DISPLAY, VK_ICD_FILENAMES); without one
// it is skipped.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "gpu/renderer_impl.h"
#include "gpu/renderer_settings.h"

namespace {

using Impl = velmora::gpu::VulkanRenderer::Impl;

// state.range(0): present mode setting (0 vsync, 2 immediate); range(1): 1
// uploads a new picture before each flip.
void end_frame_with_present(benchmark::State& state) {
  if (std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("no DISPLAY: run under Xvfb with a Vulkan driver");
    return;
  }
  velmora::gpu::RendererSettings settings;
  settings.present_mode = static_cast<std::int32_t>(state.range(0));
  velmora::gpu::renderer_queries().settings = [settings] { return settings; };
  Impl impl;
  std::string error;
  if (!impl.init("Farrow frame bench", error)) {
    state.SkipWithError(error.c_str());
    velmora::gpu::reset_renderer_queries();
    return;
  }
  std::vector<std::uint32_t> picture(512 * 272, 0xFF336699u);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(picture.data());
  constexpr std::uint32_t kAddress = 0x09000000;
  impl.upload_frame(kAddress, bytes, 480, 272, 512);
  impl.end_frame(kAddress, std::nullopt);
  const bool upload = state.range(1) != 0;
  for (auto _ : state) {
    if (upload) {
      impl.upload_frame(kAddress, bytes, 480, 272, 512);
    } else {
      impl.content_changed = true;
    }
    benchmark::DoNotOptimize(impl.end_frame(kAddress, std::nullopt));
  }
  impl.shutdown();
  velmora::gpu::reset_renderer_queries();
}

}  // namespace

BENCHMARK(end_frame_with_present)
    ->Name("EndFrameWithPresent")
    ->ArgNames({"present_mode", "upload"})
    ->ArgsProduct({{0, 2}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);
