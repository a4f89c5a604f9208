/*
 * Draws into an offscreen 480 x 272 target and hands its pixels back to the shader tests. ready()
 * makes the target and the readback buffer and must succeed before anything else is used. draw()
 * then records one draw and the copy to the readback buffer in the same submission, waits for it
 * and returns the pixels. record_draw() and read_colour() are the separate halves, for tests that
 * put several draws in one command buffer. Layouts are tracked by hand, so each step relies on the
 * one the step before it left.
 */
#include "draw_bench.h"

#include <algorithm>

namespace velmora::gpu::testing {

std::vector<Vertex> quad(float x0, float y0, float x1, float y1, float z, std::uint32_t colour) {
  auto at = [&](float x, float y, float u, float v) {
    Vertex p;
    p.x = x;
    p.y = y;
    p.z = z;
    p.u = u;
    p.v = v;
    p.colour = colour;
    p.nz = 1.0f;
    return p;
  };
  const Vertex a = at(x0, y0, 0, 0), b = at(x1, y0, 1, 0), c = at(x1, y1, 1, 1), d = at(x0, y1, 0, 1);
  // Both triangles share the diagonal from a to c and have the same winding, so culling treats
  // them alike.
  return {a, b, c, a, c, d};
}

// Only a reference is kept, so the renderer must outlive the bench.
DrawBench::DrawBench(VulkanRenderer::Impl& owner) : impl(owner) {}

DrawBench::~DrawBench() {
  if (impl.device == VK_NULL_HANDLE) return;
  // Vulkan forbids destroying objects that pending commands still use, so the device has to go
  // idle first.
  vkDeviceWaitIdle(impl.device);
  for (TextureEntry& t : textures) impl.destroy_texture(t);
  impl.destroy_target(target);
  impl.destroy_host_buffer(readback);
}

bool DrawBench::ready(std::string& error) {
  // create_target_images is given no size, so render_size is set before the call. The && stops at
  // the first failure, leaving that step's message in error.
  impl.render_size = {kWidth, kHeight};
  return impl.create_target_images(target, error) &&
         impl.create_host_buffer(VkDeviceSize{kWidth} * kHeight * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT, readback, error);
}

void DrawBench::record_readback(VkCommandBuffer cb, VkImageLayout layout) {
  // The image is left in TRANSFER_SRC_OPTIMAL. A following record_draw must therefore pass first =
  // true, or the caller must move the image back to the attachment layout.
  transition_image(cb, target.colour_image, layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_ASPECT_COLOR_BIT);
  VkBufferImageCopy copy{};
  // The row length stays 0, which means tightly packed rows: pixel (x, y) lands at index y * 480 +
  // x.
  copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  copy.imageExtent = {kWidth, kHeight, 1};
  vkCmdCopyImageToBuffer(cb, target.colour_image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback.buffer, 1, &copy);
}

std::vector<std::uint32_t> DrawBench::pixels() const {
  std::vector<std::uint32_t> out(kWidth * kHeight);
  // Meaningful only once the submission that recorded the copy has finished; otherwise the buffer
  // holds older contents.
  std::memcpy(out.data(), readback.mapped, out.size() * 4);
  return out;
}

std::vector<std::uint32_t> DrawBench::read_colour(std::string& error) {
  if (!impl.submit_and_wait([&](VkCommandBuffer cb) { record_readback(cb, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL); },
                            error)) {
    return {};
  }
  return pixels();
}

TextureEntry DrawBench::texture(std::uint32_t width, std::uint32_t height, const std::vector<std::uint32_t>& pixels_in,
                                std::string& error) {
  TextureEntry t = impl.create_texture(width, height);
  if (t.image == VK_NULL_HANDLE) {
    error = "create_texture failed";
    return t;
  }
  // Stored before the upload, so the destructor frees the texture even when a later step fails.
  // The caller gets a copy of the entry and must not destroy it.
  textures.push_back(t);
  HostBuffer staging;
  if (!impl.create_host_buffer(pixels_in.size() * 4, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, staging, error)) return {};
  std::memcpy(staging.mapped, pixels_in.data(), pixels_in.size() * 4);
  const bool ok = impl.submit_and_wait(
      [&](VkCommandBuffer cb) {
        // An old layout of UNDEFINED lets the driver discard the contents, which is fine because
        // the copy covers the whole image. pixels_in must hold width * height entries for that
        // copy.
        transition_image(cb, t.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                         VK_IMAGE_ASPECT_COLOR_BIT);
        VkBufferImageCopy copy{};
        copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        copy.imageExtent = {width, height, 1};
        vkCmdCopyBufferToImage(cb, staging.buffer, t.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
        transition_image(cb, t.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                         VK_IMAGE_ASPECT_COLOR_BIT);
      },
      error);
  impl.destroy_host_buffer(staging);
  return ok ? t : TextureEntry{};
}

// Needs 480 * 272 = 130560 pixels, since the copy always covers the whole target. Earlier drawing
// is discarded, and the image ends in the shader-read layout, not the attachment layout that
// read_colour expects.
bool DrawBench::fill_colour(const std::vector<std::uint32_t>& pixels_in, std::string& error) {
  HostBuffer staging;
  if (!impl.create_host_buffer(pixels_in.size() * 4, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, staging, error)) return false;
  std::memcpy(staging.mapped, pixels_in.data(), pixels_in.size() * 4);
  const bool ok = impl.submit_and_wait(
      [&](VkCommandBuffer cb) {
        transition_image(cb, target.colour_image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                         VK_IMAGE_ASPECT_COLOR_BIT);
        VkBufferImageCopy copy{};
        copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        copy.imageExtent = {kWidth, kHeight, 1};
        vkCmdCopyBufferToImage(cb, staging.buffer, target.colour_image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
        transition_image(cb, target.colour_image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                         VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_ASPECT_COLOR_BIT);
      },
      error);
  impl.destroy_host_buffer(staging);
  return ok;
}

bool DrawBench::record_draw(VkCommandBuffer cb, const Draw& d, VkDeviceSize data_at, bool first, std::string& error) {
  // Looked up before any command is recorded, so a false return leaves cb unchanged.
  const VkPipeline pipeline = impl.find_pipeline(d.key);
  if (pipeline == VK_NULL_HANDLE) {
    error = "no pipeline for the key";
    return false;
  }
  // These copies happen while recording, but the GPU reads the data when the commands run. Draws
  // sharing a command buffer therefore need ranges that do not overlap, each 4096 bytes plus its
  // vertices.
  auto* base = static_cast<std::uint8_t*>(impl.vertex_buffer.mapped) + data_at;
  std::memcpy(base + kEnvironmentAt, &d.environment, sizeof d.environment);
  std::memcpy(base + kObjectAt, &d.object, sizeof d.object);
  std::memcpy(base + kRawAt, &d.raw, sizeof d.raw);
  std::uint32_t count = 0;
  if (d.key.raw_vertices != 0) {
    std::memcpy(base + kVerticesAt, d.raw_bytes.data(), d.raw_bytes.size());
    count = d.raw_count;
  } else {
    std::memcpy(base + kVerticesAt, d.vertices.data(), d.vertices.size() * sizeof(Vertex));
    count = static_cast<std::uint32_t>(d.vertices.size());
  }
  // A draw without a texture or palette still gets a valid set, because all three sets are bound
  // below.
  const VkDescriptorSet texture_set = d.texture != VK_NULL_HANDLE ? d.texture : impl.white_texture.descriptor_set;
  const VkDescriptorSet palette_set = d.palette != VK_NULL_HANDLE ? d.palette : impl.white_texture.descriptor_set;

  if (first) {
    transition_image(cb, target.colour_image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                     VK_IMAGE_ASPECT_COLOR_BIT);
    transition_image(cb, target.depth_image, VK_IMAGE_LAYOUT_UNDEFINED,
                     VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL, depth_aspect(impl.depth_format));
  }
  VkRenderPassBeginInfo begin{};
  begin.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
  begin.renderPass = impl.render_pass;
  begin.framebuffer = target.framebuffer;
  begin.renderArea = {{0, 0}, {kWidth, kHeight}};
  vkCmdBeginRenderPass(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
  const VkClearRect rect{{{0, 0}, {kWidth, kHeight}}, 0, 1};
  // vkCmdClearAttachments is only allowed inside a render pass, so the clear comes after the
  // begin. Later draws skip it and add to what is there.
  if (first) {
    VkClearAttachment clears[2]{};
    clears[0].aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    clears[0].colorAttachment = 0;
    std::memcpy(clears[0].clearValue.color.float32, d.clear_colour, sizeof d.clear_colour);
    clears[1].aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT;
    clears[1].clearValue.depthStencil = {d.clear_depth, 0};
    vkCmdClearAttachments(cb, 2, clears, 1, &rect);
  }
  vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
  const VkViewport viewport{0, 0, float(kWidth), float(kHeight), 0, 1};
  vkCmdSetViewport(cb, 0, 1, &viewport);
  vkCmdSetScissor(cb, 0, 1, &rect.rect);
  const float constants[4] = {0, 0, 0, 1};
  vkCmdSetBlendConstants(cb, constants);
  const VkDescriptorSet sets[3] = {texture_set, impl.draw_set, palette_set};
  // Dynamic offsets are consumed in set and binding order, so these three must keep this order.
  // Each must also be a multiple of the device's offset alignment, so data_at has to be one too.
  // With data_at = 8192 they are 8192, 9216 and 10240, and the vertices start at 12288.
  const std::uint32_t offsets[3] = {std::uint32_t(data_at + kEnvironmentAt), std::uint32_t(data_at + kObjectAt),
                                    std::uint32_t(data_at + kRawAt)};
  vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, impl.pipeline_layout, 0, 3, sets, 3, offsets);
  // The push block is 128 bytes, the smallest limit Vulkan guarantees, so it cannot grow without
  // checking the device.
  vkCmdPushConstants(cb, impl.pipeline_layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                     sizeof d.push, &d.push);
  if (d.key.raw_vertices != 0) {
    // The raw vertices' byte offset rides in the first instance.
    vkCmdDraw(cb, count, 1, 0, std::uint32_t(data_at + kVerticesAt));
  } else {
    const VkDeviceSize at = data_at + kVerticesAt;
    vkCmdBindVertexBuffers(cb, 0, 1, &impl.vertex_buffer.buffer, &at);
    vkCmdDraw(cb, count, 1, 0, 0);
  }
  vkCmdEndRenderPass(cb);
  return true;
}

std::vector<std::uint32_t> DrawBench::draw(const Draw& d, std::string& error) {
  bool recorded = false;
  const bool ok = impl.submit_and_wait(
      [&](VkCommandBuffer cb) {
        recorded = record_draw(cb, d, 0, true, error);
        if (recorded) record_readback(cb, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
      },
      error);
  // The recording lambda cannot stop the submission, so a missing pipeline may still give ok =
  // true. Without the second flag the pixels of an earlier draw could be returned.
  if (!ok || !recorded) return {};
  return pixels();
}

}  // namespace velmora::gpu::testing
