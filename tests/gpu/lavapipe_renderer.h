// One renderer for the draw-recording cases of a test process: brought up on
// lavapipe at 480x272 on first use, emptied of its frame and targets before
// each case, taken down when the cases are over.
#pragma once

#include <cstdint>
#include <vector>

#include "gpu/renderer_impl.h"
#include "test_environment.h"

namespace velmora::gpu::test {

// The shared renderer, or null when it could not be brought up (the case has
// then failed).
VulkanRenderer::Impl* lavapipe_renderer();

// Submits the open frame, waits, and reads the target at address back as
// 480x272 RGBA words (empty, with a failure, when there is no such target).
std::vector<std::uint32_t> read_lavapipe_target(VulkanRenderer::Impl& impl, std::uint32_t address);

}  // namespace velmora::gpu::test

// Declares impl, the shared renderer, or ends the case (skipped without a
// window, failed without a renderer).
#define REQUIRE_LAVAPIPE_RENDERER(impl)                                         \
  FARROW_REQUIRE_WINDOW();                                                      \
  ::velmora::gpu::VulkanRenderer::Impl* impl##_pointer =                        \
      ::velmora::gpu::test::lavapipe_renderer();                                \
  ASSERT_NE(impl##_pointer, nullptr);                                           \
  ::velmora::gpu::VulkanRenderer::Impl& impl = *impl##_pointer;                 \
  ASSERT_EQ(impl.render_size.width, 480u);                                      \
  ASSERT_EQ(impl.render_size.height, 272u)
