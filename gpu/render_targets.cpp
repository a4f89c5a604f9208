// The render targets: the map from guest framebuffer addresses to the images
// standing for them, the pass into a target, its first layouts, the copy of
// its picture into its samples, the private copy a draw samples, the guest
// signature, the rebuild at a new internal resolution, the trace of textures
// that come from framebuffers, and the end of the open pass.

#include <cstdio>
#include <iostream>
#include <utility>

#include "ge/draw_call.h"
#include "ge/ge_report.h"
#include "ge/perf_stats.h"
#include "gpu/renderer_impl.h"
#include "texpack/texture_key.h"

namespace velmora::gpu {

namespace {

// Reads the clock only while the render trace is on. The caller has to pass the result to
// end_timed_scope on every way out, early returns included.
TimedScope start_stage(std::uint8_t stage) {
  TimedScope scope;
  scope.stage = stage;
  scope.on = trace_render_enabled();
  if (scope.on) scope.start = perf_now();
  return scope;
}

// On failure the set is left null, which callers take as not yet allocated, so a later call can
// try again.
bool allocate_sampler_set(VkDevice device, VkDescriptorPool pool, VkDescriptorSetLayout layout, VkDescriptorSet& set) {
  VkDescriptorSetAllocateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
  info.descriptorPool = pool;
  info.descriptorSetCount = 1;
  info.pSetLayouts = &layout;
  if (vkAllocateDescriptorSets(device, &info, &set) == VK_SUCCESS) return true;
  set = VK_NULL_HANDLE;
  return false;
}

// Bounds each framebuffer trace to 400 distinct lines, however long the game runs.
constexpr std::size_t kTraceKeyLimit = 400;

}  // namespace

// The pointer returned stays good while other targets are added, because the map does not move its
// elements; resize_targets relies on this. It dies when the target is erased or the map is
// rebuilt. On failure the result is null, error says why, and no entry is left in the map.
RenderTarget* VulkanRenderer::Impl::find_or_create_target(std::uint32_t address, std::string& error) {
  if (auto found = targets.find(address); found != targets.end()) return &found->second;
  RenderTarget made;
  if (!create_target_images(made, error)) {
    // Creation may have stopped halfway, so whatever was made is released here.
    destroy_target(made);
    return nullptr;
  }
  RenderTarget* target = &targets.emplace(address, std::move(made)).first->second;
  if (fb_trace_on) {
    std::cout << "[fbtex] frame " << frame_number << " new render target 0x" << std::hex << address << std::dec << '\n';
  }
  return target;
}

// Opens a pass into the target for this address, ending any open one first. Layout changes and the
// copy into the samples come before vkCmdBeginRenderPass because they cannot be recorded inside
// this pass. If the frame cannot be opened or the target cannot be made, it returns with
// render_pass_open false, which callers have to check before drawing.
void VulkanRenderer::Impl::begin_target_pass(std::uint32_t address, std::uint32_t clear_bits) {
  if (!frame_open) begin_frame();
  if (!frame_open) return;
  if (render_pass_open) end_pass();
  std::string error;
  RenderTarget* target = find_or_create_target(address, error);
  if (target == nullptr) return;
  prepare_target_layouts(command_buffer, *target);
  // With bit 0 of clear_bits set, the colour is cleared anyway and the copy would be wasted. The
  // flag is dropped in both cases, since the samples hold the current picture from here on.
  if (target->needs_sample_copy && (clear_bits & 1u) == 0) copy_into_samples(command_buffer, *target);
  target->needs_sample_copy = false;

  const std::uint32_t variant = pass_variant(clear_bits, no_load_passes);
  VkRenderPassBeginInfo info{};
  info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
  // Variant 0 stands for the ordinary pass; the other indices pick an entry of no_load_passes.
  info.renderPass = variant != 0 ? no_load_passes[variant] : render_pass;
  info.framebuffer = target->framebuffer;
  info.renderArea = {{0, 0}, render_size};
  const bool cleared = (clear_bits & 3u) != 0;
  if (write_buffer_marker != nullptr) {
    char label[64];
    std::snprintf(label, sizeof label, "render pass into 0x%08x%s", address, cleared ? " (cleared)" : "");
    mark_breadcrumb(command_buffer, label);
  }
  vkCmdBeginRenderPass(command_buffer, &info, VK_SUBPASS_CONTENTS_INLINE);
  PerfStats::count_pass();
  if (cleared) PerfStats::count_cleared_pass();
  // The copy into the samples binds its own pipeline and descriptor set in the same command
  // buffer, so what was bound before is forgotten and the first draw binds everything anew.
  bound_pipeline = VK_NULL_HANDLE;
  draw_state_valid = false;
  uniform_set_bound = false;
  pass_target = address;
  last_written_target = address;
  render_pass_open = true;
}

// Runs once for each target. A transition from the undefined layout lets the driver discard the
// contents, so doing it again would lose the picture.
void VulkanRenderer::Impl::prepare_target_layouts(VkCommandBuffer cb, RenderTarget& target) {
  if (target.initialised) return;
  transition_image(cb, target.colour_image, VK_IMAGE_LAYOUT_UNDEFINED, kColour, kColourAspect);
  set_depth_layouts(cb, target);
  target.initialised = true;
}

// Gives the depth image and, with multisampling, the sample image their first layouts, discarding
// what they held. It also clears needs_sample_copy, so a caller that wants the copy must set the
// flag after this call, as resize_targets does.
void VulkanRenderer::Impl::set_depth_layouts(VkCommandBuffer cb, RenderTarget& target) {
  transition_image(cb, target.depth_image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
                   depth_aspect(depth_format));
  if (target.multisample_image != VK_NULL_HANDLE) {
    transition_image(cb, target.multisample_image, VK_IMAGE_LAYOUT_UNDEFINED, kColour, kColourAspect);
  }
  target.needs_sample_copy = false;
}

// Fills the multisampled image from the target's single-sample picture by drawing it over the
// whole area, so that a pass that loads its samples starts from the right picture. It opens a pass
// of its own and must therefore be called with none open.
void VulkanRenderer::Impl::copy_into_samples(VkCommandBuffer cb, RenderTarget& target) {
  // Cleared before the checks, so a copy that cannot be made is given up rather than tried again
  // at each pass.
  target.needs_sample_copy = false;
  if (target.sample_framebuffer == VK_NULL_HANDLE || upright.pipeline == VK_NULL_HANDLE) return;
  // The descriptor set is made at the first copy and kept with the target. When the pool is full
  // the copy is skipped, and the message is printed only once.
  if (target.upright_set == VK_NULL_HANDLE) {
    if (!allocate_sampler_set(device, upright.pool, upright.set_layout, target.upright_set)) {
      if (!upright_exhausted_reported) {
        upright_exhausted_reported = true;
        std::cout << "[render] multisampling: no room to copy a target into its samples\n";
      }
      return;
    }
    write_image_set(device, target.upright_set, nearest_clamp, target.colour_view);
  }
  // The shader reads the colour image during the copy, so it leaves the attachment layout here and
  // returns to it after the pass, where the next pass expects it.
  transition_image(cb, target.colour_image, kColour, kShaderRead, kColourAspect);
  VkRenderPassBeginInfo info{};
  info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
  info.renderPass = upright.render_pass;
  info.framebuffer = target.sample_framebuffer;
  info.renderArea = {{0, 0}, render_size};
  vkCmdBeginRenderPass(cb, &info, VK_SUBPASS_CONTENTS_INLINE);
  const VkViewport viewport{0.0f, 0.0f, static_cast<float>(render_size.width), static_cast<float>(render_size.height),
                            0.0f, 1.0f};
  const VkRect2D scissor{{0, 0}, render_size};
  vkCmdSetViewport(cb, 0, 1, &viewport);
  vkCmdSetScissor(cb, 0, 1, &scissor);
  vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, upright.pipeline);
  vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, upright.pipeline_layout, 0, 1, &target.upright_set, 0,
                          nullptr);
  // The pipeline takes a rotation as a push constant; zero turns copies the picture as it stands.
  const std::int32_t quarter_turns = 0;
  vkCmdPushConstants(cb, upright.pipeline_layout, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof quarter_turns, &quarter_turns);
  // One triangle without a vertex buffer covers the whole area.
  vkCmdDraw(cb, 3, 1, 0, 0);
  vkCmdEndRenderPass(cb);
  transition_image(cb, target.colour_image, kShaderRead, kColour, kColourAspect);
}

// Returns a descriptor set for reading the target as a texture. A draw may be reading the very
// target it writes, so it samples a private copy, refreshed only when the target has been drawn to
// since the last one. A refresh ends the open pass, and the caller must begin it again before
// drawing. The result is null when the images, views or sets cannot be made.
VkDescriptorSet VulkanRenderer::Impl::sample_render_target(RenderTarget& target, bool opaque) {
  const TimedScope stage = start_stage(kStageTexture);
  if (target.copy_image == VK_NULL_HANDLE) {
    std::string error;
    if (!create_image(render_size.width, render_size.height, VK_FORMAT_R8G8B8A8_UNORM,
                      VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, target.copy_image,
                      target.copy_memory, target.copy_view, kColourAspect, error)) {
      std::cout << "[render] cannot sample a render target: " << error << '\n';
      // Made again at the next call.
      if (target.copy_view != VK_NULL_HANDLE) vkDestroyImageView(device, target.copy_view, nullptr);
      if (target.copy_image != VK_NULL_HANDLE) vkDestroyImage(device, target.copy_image, nullptr);
      if (target.copy_memory != VK_NULL_HANDLE) vkFreeMemory(device, target.copy_memory, nullptr);
      target.copy_view = VK_NULL_HANDLE;
      target.copy_image = VK_NULL_HANDLE;
      target.copy_memory = VK_NULL_HANDLE;
      end_timed_scope(stage);
      return VK_NULL_HANDLE;
    }
    VkImageViewCreateInfo view{};
    view.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    view.image = target.copy_image;
    view.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view.format = VK_FORMAT_R8G8B8A8_UNORM;
    // Both views share the same copy; this one reads alpha as 1 whatever the target holds there.
    view.components = {VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                       VK_COMPONENT_SWIZZLE_ONE};
    view.subresourceRange = {kColourAspect, 0, 1, 0, 1};
    if (vkCreateImageView(device, &view, nullptr, &target.copy_opaque_view) != VK_SUCCESS) {
      target.copy_opaque_view = VK_NULL_HANDLE;
      end_timed_scope(stage);
      return VK_NULL_HANDLE;
    }
    const VkSampler sampler = sharp_textures ? nearest_clamp : linear_clamp;
    // The order matters: index 0 keeps the alpha and index 1 is opaque, matching the choice at the
    // return.
    const VkImageView views[2] = {target.copy_view, target.copy_opaque_view};
    bool all = true;
    for (int i = 0; i < 2; ++i) {
      if (allocate_texture_set(target.copy_sets[i], target.copy_set_pools[i])) {
        write_image_set(device, target.copy_sets[i], sampler, views[i]);
      } else {
        all = false;
      }
    }
    target.copy_valid = false;
    if (!all) {
      end_timed_scope(stage);
      return VK_NULL_HANDLE;
    }
  }
  // When only the opaque view failed, the copy image stays, so later calls pass over the creation
  // above and stop here.
  if (target.copy_opaque_view == VK_NULL_HANDLE) {
    end_timed_scope(stage);
    return VK_NULL_HANDLE;
  }
  // With draw_serial 7 and copy_serial 5 the target was drawn to since the copy, so it is taken
  // again; with equal numbers the copy is reused and the pass stays open.
  if (!target.copy_valid || target.copy_serial != target.draw_serial) {
    if (!frame_open) begin_frame();
    // Image copies are not allowed inside a render pass. Ending it also records the pending merged
    // draw, which would otherwise be missing from the copy.
    end_pass();
    const VkCommandBuffer cb = command_buffer;
    // A target that has not been drawn to yet still has undefined layouts; this makes the
    // transition from kColour below hold.
    prepare_target_layouts(cb, target);
    transition_image(cb, target.colour_image, kColour, kSource, kColourAspect);
    // The first copy has nothing to keep and starts from the undefined layout; later ones start
    // from the layout the last copy left.
    transition_image(cb, target.copy_image, target.copy_valid ? kShaderRead : VK_IMAGE_LAYOUT_UNDEFINED, kDestination,
                     kColourAspect);
    VkImageCopy region{};
    region.srcSubresource = {kColourAspect, 0, 0, 1};
    region.dstSubresource = {kColourAspect, 0, 0, 1};
    region.extent = {render_size.width, render_size.height, 1};
    vkCmdCopyImage(cb, target.colour_image, kSource, target.copy_image, kDestination, 1, &region);
    PerfStats::count_copy();
    transition_image(cb, target.copy_image, kDestination, kShaderRead, kColourAspect);
    transition_image(cb, target.colour_image, kSource, kColour, kColourAspect);
    target.copy_serial = target.draw_serial;
    target.copy_valid = true;
  }
  end_timed_scope(stage);
  return target.copy_sets[opaque ? 1 : 0];
}

// Uses the target's stride and format, so both must be set for the current framebuffer before this
// is called.
void VulkanRenderer::Impl::take_guest_signature(const tandril::GuestMemory& memory, std::uint32_t address,
                                                RenderTarget& target) {
  take_signature(memory, address, target.stride, target.format, target.guest_signature);
}

// Rebuilds every target at a new size and scales the old colour pictures into the new ones. Depth
// is not carried over. It does nothing while a frame is open, because the commands already
// recorded refer to the old images.
void VulkanRenderer::Impl::resize_targets(VkExtent2D extent) {
  if (!ready || frame_open || (extent.width == render_size.width && extent.height == render_size.height)) return;
  // Earlier frames may still be using the images destroyed below.
  vkDeviceWaitIdle(device);
  if (held_frame.colour_image != VK_NULL_HANDLE) destroy_target(held_frame);

  // With the old targets moved out, find_or_create_target finds nothing and makes each one anew.
  // The clear() that follows is needed because a moved-from map is not guaranteed to be empty.
  std::map<std::uint32_t, RenderTarget> old = std::move(targets);
  targets.clear();
  const VkExtent2D old_size = render_size;
  // Set before the loop, since find_or_create_target is given no extent.
  render_size = extent;

  std::vector<std::pair<RenderTarget*, RenderTarget*>> pairs;
  for (auto& [address, previous] : old) {
    std::string error;
    RenderTarget* target = find_or_create_target(address, error);
    if (target == nullptr) {
      std::cout << "[render] cannot resize a render target: " << error << '\n';
      // The address is dropped with its picture; its next pass makes a fresh target.
      continue;
    }
    target->stride = previous.stride;
    target->format = previous.format;
    target->last_drawn_frame = previous.last_drawn_frame;
    target->draw_serial = previous.draw_serial;
    target->guest_signature = previous.guest_signature;
    // Only an initialised target has a picture and the kColour layout the copy starts from. The
    // others get their layouts at their first pass.
    if (previous.initialised) pairs.emplace_back(target, &previous);
  }
  if (!pairs.empty()) {
    const bool multisampled = msaa_samples != VK_SAMPLE_COUNT_1_BIT;
    std::string error;
    const bool ok = submit_and_wait(
        [&](VkCommandBuffer cb) {
          for (auto& [made, previous] : pairs) {
            transition_image(cb, previous->colour_image, kColour, kSource, kColourAspect);
            transition_image(cb, made->colour_image, VK_IMAGE_LAYOUT_UNDEFINED, kDestination, kColourAspect);
            VkImageBlit blit{};
            // Offset 0 of both regions stays zero, so the full old picture is stretched over the
            // full new one, for example 480x272 to 960x544.
            blit.srcSubresource = {kColourAspect, 0, 0, 1};
            blit.srcOffsets[1] = {static_cast<std::int32_t>(old_size.width), static_cast<std::int32_t>(old_size.height),
                                  1};
            blit.dstSubresource = {kColourAspect, 0, 0, 1};
            blit.dstOffsets[1] = {static_cast<std::int32_t>(extent.width), static_cast<std::int32_t>(extent.height), 1};
            vkCmdBlitImage(cb, previous->colour_image, kSource, made->colour_image, kDestination, 1, &blit,
                           VK_FILTER_LINEAR);
            transition_image(cb, made->colour_image, kDestination, kColour, kColourAspect);
            set_depth_layouts(cb, *made);
            // Only the single-sample image was filled, so with multisampling the next pass must
            // copy it into the samples. This has to follow set_depth_layouts, which clears the
            // flag.
            made->needs_sample_copy = multisampled;
            made->initialised = true;
          }
        },
        error);
    if (!ok) std::cout << "[render] cannot resize a render target: " << error << '\n';
  }
  for (auto& [address, previous] : old) destroy_target(previous);
  // Frame interpolation starts afresh at the new size.
  destroy_interpolation_targets();
  reset_interpolation();
  last_presented = VK_NULL_HANDLE;
  std::cout << "[render] internal resolution " << extent.width << 'x' << extent.height << '\n';
}

// Prints two traces, each combination once: textures that are large or were copied from video
// memory, and textures whose memory overlaps a known framebuffer. The sets of keys remember what
// has been printed, so a texture drawn each frame gives one line.
void VulkanRenderer::Impl::trace_fb_texture(const DrawCall& draw) {
  if (!fb_trace_on) return;
  const TextureState& t = draw.texture;
  // Formats without a size of their own count as 16 bits a texel.
  const std::uint32_t texel_bits = bits_per_texel(static_cast<std::uint8_t>(t.format));
  const std::uint32_t bits = texel_bits != 0 ? texel_bits : 16;
  unsigned source = 0;
  unsigned destination = 0;
  const bool copied = find_fb_texture_range(t.address, &source, &destination);
  const char* mode = draw.through != 0 ? " through" : " transform";

  if ((copied || (t.width >= 256 && t.height >= 128)) && fb_trace_large_keys.size() < kTraceKeyLimit) {
    // Width and height share one word: 480x272 becomes 0x01E00110.
    const std::array<std::uint32_t, 4> key{t.address, t.format, (std::uint32_t{t.width} << 16) | t.height,
                                           t.buffer_width};
    if (fb_trace_large_keys.insert(key).second) {
      std::cout << "[fbtex] frame " << std::dec << frame_number << " large or copied texture 0x" << std::hex
                << t.address << std::dec << " fmt=" << unsigned{t.format} << ' ' << t.width << 'x' << t.height
                << " bufw=" << t.buffer_width << " swizzled=" << (t.swizzled != 0 ? 1 : 0) << " drawn to 0x" << std::hex
                << draw.fb_address << std::dec << mode;
      if (copied) {
        std::cout << " copied from VRAM 0x" << std::hex << source << " to 0x" << destination << std::dec;
      }
      std::cout << '\n';
    }
  }

  // One past the last byte, counting the wider of width and buffer width for each row: 272 rows of
  // 512 texels at 16 bits are 278528 bytes. The 64-bit sum cannot wrap for high addresses.
  const std::uint64_t texture_end =
      t.address + std::uint64_t{t.height} * std::max<std::uint32_t>(t.width, t.buffer_width) * bits / 8;
  for (const auto& [address, target] : targets) {
    // A framebuffer counts as 272 rows, with 4 bytes a pixel in format 3 and 2 in the others.
    const std::uint64_t end = address + std::uint64_t{target.stride} * 272 * (target.format == 3 ? 4 : 2);
    // Both ranges exclude their end, so a texture that starts right where a framebuffer ends is
    // not reported.
    if (!(t.address < end && address < texture_end)) continue;
    const std::array<std::uint32_t, 7> key{t.address,      t.format, t.width,        t.height,
                                           t.buffer_width, address,  draw.fb_address};
    // The key goes in before the limit is tested, so keys after the 400th are still stored but no
    // longer printed.
    if (!fb_trace_keys.insert(key).second || fb_trace_keys.size() > kTraceKeyLimit) continue;
    const bool has = !draw.vertices.empty();
    const DecodedVertex first = has ? draw.vertices.front() : DecodedVertex{};
    const DecodedVertex last = has ? draw.vertices.back() : DecodedVertex{};
    std::cout << "[fbtex] frame " << frame_number << " texture 0x" << std::hex << t.address << std::dec
              << " fmt=" << unsigned{t.format} << ' ' << t.width << 'x' << t.height << " bufw=" << t.buffer_width
              << " swizzled=" << (t.swizzled != 0 ? 1 : 0) << " filter=" << t.min_filter << '/' << t.mag_filter
              << " wrap=" << t.wrap_u << '/' << t.wrap_v << " in framebuffer 0x" << std::hex << address << std::dec
              << " (stride=" << target.stride << " fmt=" << target.format << " last drawn frame "
              << target.last_drawn_frame << ", offset "
              << static_cast<std::int64_t>(t.address) - static_cast<std::int64_t>(address) << ") drawn to 0x"
              << std::hex << draw.fb_address << std::dec << " fmt=" << draw.fb_format << mode
              << " prim=" << unsigned{draw.prim} << " verts=" << draw.vertices.size() << " pos=(" << first.x << ','
              << first.y << ")-(" << last.x << ',' << last.y << ") uv=(" << first.u << ',' << first.v << ")-(" << last.u
              << ',' << last.v << ") uvscale=(" << t.scale_u << ',' << t.scale_v << ',' << t.offset_u << ','
              << t.offset_v << ") blend=" << (draw.blend_enabled != 0 ? 1 : 0) << " tfx=" << t.function << '\n';
  }
}

// Records the draws gathered so far as one indexed draw. It must run inside the pass they belong
// to, which is why end_pass calls it first. With nothing pending it returns at once.
void VulkanRenderer::Impl::flush_merged_draw() {
  if (!merged.pending) return;
  merged.pending = false;
  const TimedScope stage = start_stage(kStageRecord);
  vkCmdBindVertexBuffers(command_buffer, 0, 1, &vertex_buffer.buffer, &merged.base_offset);
  vkCmdBindIndexBuffer(command_buffer, index_buffer.buffer, merged.index_offset, VK_INDEX_TYPE_UINT16);
  // With a single instance, the first instance number reaches the shader as its instance index.
  // Raw batches use it to pass their byte offset; the others pass 0.
  const std::uint32_t first_instance = merged.raw ? static_cast<std::uint32_t>(merged.base_offset) : 0u;
  vkCmdDrawIndexed(command_buffer, merged.index_count, 1, 0, 0, first_instance);
  PerfStats::add_host_draws(1);
  ++host_draw_count;
  end_timed_scope(stage);
}

// May be called with no pass open, as sample_render_target does. The merged draw has to be
// recorded before the pass ends, or it would fall outside it.
void VulkanRenderer::Impl::end_pass() {
  flush_merged_draw();
  if (render_pass_open) vkCmdEndRenderPass(command_buffer);
  render_pass_open = false;
}

}  // namespace velmora::gpu
