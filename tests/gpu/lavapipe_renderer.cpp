/*
 * Keeps one renderer for the whole test process and copies its targets back to memory. The first
 * call to lavapipe_renderer() initialises it and registers its teardown; every successful call
 * also discards the targets left over. A case therefore has to read its target before anyone asks
 * for the renderer again.
 */
#include "lavapipe_renderer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "gpu/renderer_settings.h"

namespace velmora::gpu::test {

using Impl = VulkanRenderer::Impl;

Impl* lavapipe_renderer() {
  static std::unique_ptr<Impl> impl;
  static bool tried = false;
  if (!tried) {
    // Set before the attempt, so a failed start isn't repeated and later calls return null.
    tried = true;
    RendererSettings settings;
    settings.internal_scale = 1;
    settings.window_scale = 1;
    // init gets its settings through this hook, which is removed again once init has returned.
    renderer_queries().settings = [settings] { return settings; };
    auto made = std::make_unique<Impl>();
    std::string error;
    ::testing::internal::CaptureStdout();
    const bool ok = made->init("Farrow draw recording test", error);
    std::cout << ::testing::internal::GetCapturedStdout();
    renderer_queries().settings = nullptr;
    EXPECT_TRUE(ok) << error;
    if (ok) impl = std::move(made);
    struct Down : ::testing::Environment {
      std::unique_ptr<Impl>* held;
      explicit Down(std::unique_ptr<Impl>* h) : held(h) {}
      void TearDown() override {
        if (*held) (*held)->shutdown();
        held->reset();
      }
    };
    ::testing::AddGlobalTestEnvironment(new Down(&impl));
  }
  if (impl) {
    // Every case starts without a frame and without targets.
    if (impl->frame_open) impl->submit_frame();
    // Targets may still be in use by submitted work, so the device must be idle before they are
    // destroyed.
    vkDeviceWaitIdle(impl->device);
    for (auto& [address, target] : impl->targets) impl->destroy_target(target);
    impl->targets.clear();
  }
  return impl.get();
}

std::vector<std::uint32_t> read_lavapipe_target(Impl& impl, std::uint32_t address) {
  if (impl.frame_open) impl.submit_frame();
  vkDeviceWaitIdle(impl.device);
  std::vector<std::uint32_t> out;
  auto found = impl.targets.find(address);
  EXPECT_NE(found, impl.targets.end());
  if (found == impl.targets.end()) return out;
  const VkImage image = found->second.colour_image;
  HostBuffer buffer;
  std::string error;
  EXPECT_TRUE(impl.create_host_buffer(480 * 272 * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT, buffer, error)) << error;
  EXPECT_TRUE(impl.submit_and_wait(
      [&](VkCommandBuffer cb) {
        transition_image(cb, image, kColour, kSource, kColourAspect);
        VkBufferImageCopy copy{};
        copy.imageSubresource = {kColourAspect, 0, 0, 1};
        copy.imageExtent = {480, 272, 1};
        vkCmdCopyImageToBuffer(cb, image, kSource, buffer.buffer, 1, &copy);
        // Returns the image to its former layout, so the renderer can go on using the target.
        transition_image(cb, image, kSource, kColour, kColourAspect);
      },
      error))
      << error;
  out.resize(480 * 272);
  std::memcpy(out.data(), buffer.mapped, out.size() * 4);
  impl.destroy_host_buffer(buffer);
  return out;
}

}  // namespace velmora::gpu::test
