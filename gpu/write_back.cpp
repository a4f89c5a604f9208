// Write-back and read-back of rendered frames. At the flip the displayed
// target is copied on the GPU into the frame slot's host-readable buffer and
// stored into guest memory a flip later, once the slot's fence has signalled;
// before a block transfer that reads a target, the frame is split, finished
// and the target stored at once. The stores convert into the framebuffer's
// own pixel format.

#include "gpu/write_back.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>

#include "base/switches.h"
#include "core/guest_memory.h"
#include "ge/perf_stats.h"
#include "gpu/renderer_impl.h"

namespace velmora::gpu {

namespace {

// When set, store_frame_pixels takes the pixel-by-pixel path; both paths write the same bytes, so
// only speed changes.
CachedFlag no_fast_store{"NO_FAST_STORE"};
// When set, create_write_back_resources does not look for host-cached memory and stays with the
// plain visible and coherent type.
CachedFlag no_cached_readback{"NO_CACHED_READBACK"};

// Format 3 takes four bytes a pixel. Any other value counts as 16-bit, which matches the default
// branches below that pack it as four bits a channel.
std::uint32_t bytes_per_pixel(std::uint32_t format) { return format == 3 ? 4 : 2; }

// The first row of the framebuffer as a host pointer covering all 272 rows,
// or null when the stores must not happen.
std::uint8_t* frame_rows(tandril::GuestMemory& memory, const WriteBackRecord& record) {
  // The stride counts pixels. With a stride below the picture's width, the end of one row would
  // land on the start of the next.
  if (record.stride < kWriteBackWidth) return nullptr;
  // The length includes the padding after the last row, so a framebuffer whose final padding is
  // unmapped is refused as well.
  const std::uint64_t length = framebuffer_bytes(record.stride, record.format);
  if (!memory.valid(record.address, length)) return nullptr;
  return memory.host_pointer(record.address, length);
}

// Writes the low byte first, one byte at a time, so the address needs no alignment.
void store_pixel16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}

// Eight pixels of one 16-bit format; the loop bodies are what the compiler
// turns into vector code.
template <std::uint32_t kFormat>
void convert_row(const std::uint32_t* source, std::uint16_t* row) {
  // Steps by eight, so kWriteBackWidth must be a multiple of eight; otherwise the last group would
  // run past the end of both rows.
  for (std::uint32_t x = 0; x < kWriteBackWidth; x += 8) {
    for (std::uint32_t i = 0; i < 8; ++i) {
      const std::uint32_t p = source[x + i];
      const std::uint32_t r = p & 0xFF;
      const std::uint32_t g = (p >> 8) & 0xFF;
      const std::uint32_t b = (p >> 16) & 0xFF;
      const std::uint32_t a = p >> 24;
      std::uint32_t v;
      if constexpr (kFormat == 0) {
        // Green keeps six bits, red and blue five. For r=0xFF, g=0x80, b=0x40 the parts are 0x1F,
        // 0x400 and 0x4000, giving 0x441F; alpha is dropped.
        v = (r >> 3) | ((g >> 2) << 5) | ((b >> 3) << 11);
      } else if constexpr (kFormat == 1) {
        // Alpha shrinks to one bit: 0x80 and above set bit 15, anything lower leaves it clear.
        v = (r >> 3) | ((g >> 3) << 5) | ((b >> 3) << 10) | ((a >> 7) << 15);
      } else {
        // The top four bits of each channel survive: r=0x12, g=0x34, b=0x56, a=0x78 become 0x7531.
        v = (r >> 4) | ((g >> 4) << 4) | ((b >> 4) << 8) | ((a >> 4) << 12);
      }
      row[x + i] = static_cast<std::uint16_t>(v);
    }
  }
}

// Converts each row into a local buffer and copies it out with memcpy, so the guest address needs
// no 16-bit alignment. Only kWriteBackWidth pixels are copied, so the guest bytes between the
// picture's edge and the stride keep their contents.
template <std::uint32_t kFormat>
void store_rows16(std::uint8_t* base, std::uint32_t stride, const std::uint32_t* pixels) {
  std::uint16_t row[kWriteBackWidth];
  const std::size_t pitch = std::size_t{stride} * 2;
  for (std::uint32_t y = 0; y < kWriteBackHeight; ++y) {
    convert_row<kFormat>(pixels + std::size_t{y} * kWriteBackWidth, row);
    // Guest memory is little-endian, as is the host.
    std::memcpy(base + y * pitch, row, sizeof row);
  }
}

}  // namespace

// Size in bytes with row padding included: a stride of 512 over 272 rows is 557056 bytes in format
// 3 and 278528 in a 16-bit format. Widening the stride first keeps the product from wrapping at 32
// bits.
std::uint64_t framebuffer_bytes(std::uint32_t stride, std::uint32_t format) {
  return std::uint64_t{stride} * kWriteBackHeight * bytes_per_pixel(format);
}

// Packs one pixel whose red is in the lowest byte. The shifts must stay equal to those in
// convert_row, or the plain and the fast store would write different pictures.
std::uint16_t pack_pixel16(std::uint32_t rgba, std::uint32_t format) {
  const std::uint32_t r = rgba & 0xFF;
  const std::uint32_t g = (rgba >> 8) & 0xFF;
  const std::uint32_t b = (rgba >> 16) & 0xFF;
  const std::uint32_t a = rgba >> 24;
  switch (format) {
    case 0:
      return static_cast<std::uint16_t>((r >> 3) | ((g >> 2) << 5) | ((b >> 3) << 11));
    case 1:
      return static_cast<std::uint16_t>((r >> 3) | ((g >> 3) << 5) | ((b >> 3) << 10) | ((a >> 7) << 15));
    default:
      return static_cast<std::uint16_t>((r >> 4) | ((g >> 4) << 4) | ((b >> 4) << 8) | ((a >> 4) << 12));
  }
}

// Expects kWriteBackHeight rows of kWriteBackWidth pixels with no gaps between them. Returns false
// before writing anything when frame_rows refuses the range.
bool store_frame_fast(tandril::GuestMemory& memory, const WriteBackRecord& record, const std::uint32_t* pixels) {
  std::uint8_t* base = frame_rows(memory, record);
  if (base == nullptr) return false;
  switch (record.format) {
    // Format 3 has the byte order of the source pixels, so whole rows are copied unconverted. The
    // two pitches differ: the guest side advances by the stride, the source by the picture's
    // width.
    case 3: {
      const std::size_t pitch = std::size_t{record.stride} * 4;
      for (std::uint32_t y = 0; y < kWriteBackHeight; ++y) {
        std::memcpy(base + y * pitch, pixels + std::size_t{y} * kWriteBackWidth, kWriteBackWidth * 4);
      }
      break;
    }
    case 0:
      store_rows16<0>(base, record.stride, pixels);
      break;
    case 1:
      store_rows16<1>(base, record.stride, pixels);
      break;
    default:
      store_rows16<2>(base, record.stride, pixels);
      break;
  }
  return true;
}

// Same contract and same resulting bytes as store_frame_fast, but worked out pixel by pixel
// through pack_pixel16.
bool store_frame_plain(tandril::GuestMemory& memory, const WriteBackRecord& record, const std::uint32_t* pixels) {
  std::uint8_t* base = frame_rows(memory, record);
  if (base == nullptr) return false;
  const std::uint32_t bpp = bytes_per_pixel(record.format);
  for (std::uint32_t y = 0; y < kWriteBackHeight; ++y) {
    std::uint8_t* row = base + std::size_t{y} * record.stride * bpp;
    const std::uint32_t* source = pixels + std::size_t{y} * kWriteBackWidth;
    for (std::uint32_t x = 0; x < kWriteBackWidth; ++x) {
      const std::uint32_t p = source[x];
      if (bpp == 4) {
        // Lowest byte first: 0x78563412 is stored as 12 34 56 78.
        for (int i = 0; i < 4; ++i) row[4 * x + i] = static_cast<std::uint8_t>(p >> (8 * i));
      } else {
        store_pixel16(row + 2 * x, pack_pixel16(p, record.format));
      }
    }
  }
  return true;
}

bool store_frame_pixels(tandril::GuestMemory& memory, const WriteBackRecord& record, const std::uint32_t* pixels) {
  if (no_fast_store.get() || perf_alternate(kAltStore)) return store_frame_plain(memory, record, pixels);
  return store_frame_fast(memory, record, pixels);
}

// ---- The renderer's side ----

void VulkanRenderer::Impl::store_frame_to_guest(tandril::GuestMemory& memory, const WriteBackRecord& record,
                                                const std::uint32_t* pixels) {
  const std::int64_t start = steady_ns();
  store_frame_pixels(memory, record, pixels);
  // The stored bytes count as known content: lookups keep sampling the target.
  if (auto found = targets.find(record.address); found != targets.end()) {
    // Must come after the store: a signature taken earlier would describe the old bytes, and the
    // renderer's own write would then look like a change made by the guest.
    take_guest_signature(memory, record.address, found->second);
  }
  PerfStats::add_kind_time(StallKind::store, elapsed_ns(start));
}

// Makes one intermediate image shared by the frame slots and one permanently mapped buffer per
// slot. On failure it returns with whatever exists so far, and the caller must release that with
// destroy_write_back_resources.
bool VulkanRenderer::Impl::create_write_back_resources(std::string& error) {
  // The intermediate image is needed because an image-to-buffer copy cannot scale: the blit brings
  // the target down to this fixed size first.
  if (!create_image(kWriteBackWidth, kWriteBackHeight, VK_FORMAT_R8G8B8A8_UNORM,
                    VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, write_back_image.image,
                    write_back_image.memory, write_back_image.view, kColourAspect, error)) {
    return false;
  }
  VkPhysicalDeviceMemoryProperties properties{};
  vkGetPhysicalDeviceMemoryProperties(physical_device, &properties);
  for (std::uint32_t i = 0; i < frames.size(); ++i) {
    HostBuffer& out = frames[i].readback;
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = kWriteBackBytes;
    info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (!vk_check(vkCreateBuffer(device, &info, nullptr, &out.buffer), "vkCreateBuffer", error)) {
      out.buffer = VK_NULL_HANDLE;
      return false;
    }
    VkMemoryRequirements needs{};
    vkGetBufferMemoryRequirements(device, out.buffer, &needs);
    // Returns the lowest memory type that the buffer accepts and that has all the wanted flags, or
    // -1. With memoryTypeBits of binary 1010 only types 1 and 3 are considered.
    const auto first_with = [&](VkMemoryPropertyFlags wanted) -> std::int64_t {
      for (std::uint32_t t = 0; t < properties.memoryTypeCount; ++t) {
        if ((needs.memoryTypeBits & (1u << t)) != 0 && (properties.memoryTypes[t].propertyFlags & wanted) == wanted) {
          return t;
        }
      }
      return -1;
    };
    constexpr VkMemoryPropertyFlags visible = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
    constexpr VkMemoryPropertyFlags coherent = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    constexpr VkMemoryPropertyFlags cached = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
    // Vulkan guarantees ordinary buffers a type that is both host visible and coherent, so this is
    // the fallback when no cached type is found or wanted.
    std::int64_t type = std::max<std::int64_t>(first_with(visible | coherent), 0);
    readback_host_cached = false;
    readback_coherent = true;
    if (!no_cached_readback.get()) {
      // CPU reads from uncached memory are slow, so cached types are preferred. One that is also
      // coherent comes first; a cached type without coherence works too, but must be invalidated
      // before each read, which readback_coherent records.
      std::int64_t found = first_with(visible | coherent | cached);
      if (found < 0) found = first_with(visible | cached);
      if (found >= 0) {
        type = found;
        readback_host_cached = true;
        readback_coherent = (properties.memoryTypes[found].propertyFlags & coherent) != 0;
      }
    }
    if (i == 0) {
      std::cout << "[render] frame write-back in memory type " << type
                << (readback_host_cached ? " (host cached" : " (host uncached")
                << (readback_coherent ? ", coherent)" : ", not coherent)") << '\n';
    }
    VkMemoryAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    allocate.allocationSize = needs.size;
    allocate.memoryTypeIndex = static_cast<std::uint32_t>(type);
    VkResult result = vkAllocateMemory(device, &allocate, nullptr, &out.memory);
    // A hook to force an allocation failure. The memory really obtained is freed first, so the
    // forced failure leaks nothing and then takes the same path as a real one.
    if (write_back_fault != nullptr && write_back_fault()) {
      if (result == VK_SUCCESS) vkFreeMemory(device, out.memory, nullptr);
      result = VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    if (!vk_check(result, "vkAllocateMemory", error)) {
      out.memory = VK_NULL_HANDLE;
      return false;
    }
    if (!vk_check(vkBindBufferMemory(device, out.buffer, out.memory, 0), "vkBindBufferMemory", error)) return false;
    if (!vk_check(vkMapMemory(device, out.memory, 0, VK_WHOLE_SIZE, 0, &out.mapped), "vkMapMemory", error)) {
      out.mapped = nullptr;
      return false;
    }
    out.size = kWriteBackBytes;
    out.memory_type = static_cast<std::uint32_t>(type);
  }
  return true;
}

// Records the copy of a target into the current slot's buffer; nothing reaches guest memory here.
// It must run outside a render pass, since blits and copies are not allowed inside one. The slot's
// readback_pending is set only at the end, so callers can tell from it whether a copy was
// recorded.
void VulkanRenderer::Impl::record_write_back(std::uint32_t address) {
  auto found = targets.find(address);
  if (found == targets.end()) return;
  RenderTarget& target = found->second;
  // The mask drops the top three address bits, so 0x04000000 and its mirror 0x44000000 both pass,
  // while 0x08800000 yields 8 and is left out.
  if (((address >> 24) & 0x1F) != 4 || !target.initialised || target.guest_signature.empty() ||
      target.stride < kWriteBackWidth) {
    return;
  }
  // Resources are made on first use, and the image alone stands for the whole set. It is created
  // before the buffers, so after a failure the partial set must be destroyed, or the next call
  // would find an image and use missing buffers.
  if (write_back_image.image == VK_NULL_HANDLE) {
    std::string error;
    if (!create_write_back_resources(error)) {
      std::cout << "[render] cannot write frames back to guest memory: " << error << '\n';
      destroy_write_back_resources();
      return;
    }
  }
  FrameSlot& slot = frames[current_frame];
  const VkCommandBuffer cb = command_buffer;
  transition_image(cb, target.colour_image, kColour, kSource, kColourAspect);
  // Starting from the undefined layout discards the old contents, which is fine because the blit
  // covers the whole image.
  transition_image(cb, write_back_image.image, VK_IMAGE_LAYOUT_UNDEFINED, kDestination, kColourAspect);
  VkImageBlit blit{};
  blit.srcSubresource = {kColourAspect, 0, 0, 1};
  blit.srcOffsets[1] = {static_cast<std::int32_t>(render_size.width), static_cast<std::int32_t>(render_size.height), 1};
  blit.dstSubresource = {kColourAspect, 0, 0, 1};
  blit.dstOffsets[1] = {static_cast<std::int32_t>(kWriteBackWidth), static_cast<std::int32_t>(kWriteBackHeight), 1};
  vkCmdBlitImage(cb, target.colour_image, kSource, write_back_image.image, kDestination, 1, &blit, VK_FILTER_LINEAR);
  PerfStats::count_copy();
  transition_image(cb, write_back_image.image, kDestination, kSource, kColourAspect);
  VkBufferImageCopy copy{};
  copy.imageSubresource = {kColourAspect, 0, 0, 1};
  copy.imageExtent = {kWriteBackWidth, kWriteBackHeight, 1};
  vkCmdCopyImageToBuffer(cb, write_back_image.image, kSource, slot.readback.buffer, 1, &copy);
  if (readback_host_cached) {
    // Makes the transfer's writes available to host reads once the fence has signalled.
    VkBufferMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.buffer = slot.readback.buffer;
    barrier.size = VK_WHOLE_SIZE;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0, nullptr, 1, &barrier, 0,
                         nullptr);
  }
  // Returns the target to its colour layout so that later passes can go on drawing into it.
  transition_image(cb, target.colour_image, kSource, kColour, kColourAspect);
  // Address, stride and format are kept with the slot, so the later store can describe the picture
  // without consulting the target again.
  slot.readback_descriptor = {address, target.stride, target.format};
  slot.readback_pending = true;
}

void VulkanRenderer::Impl::finish_write_back(tandril::GuestMemory& memory) {
  if (!ready) return;
  TimedScope stage;
  stage.stage = kStageWriteback;
  stage.on = trace_render_enabled();
  if (stage.on) stage.start = perf_now();
  if (frames_in_flight > 1) {
    // The slot before the current one, wrapping round: with two slots and current_frame 0 it is (0
    // + 2 - 1) % 2 = 1. Adding the count first avoids going below zero in unsigned arithmetic.
    const std::uint32_t previous = (current_frame + frames_in_flight - 1) % frames_in_flight;
    if (previous != current_frame) collect_read_back(frames[previous], true);
  }
  if (readback_available) {
    // Cleared so that one collected picture is stored only once.
    readback_available = false;
    const WriteBackRecord record{readback_descriptor[0], readback_descriptor[1], readback_descriptor[2]};
    store_frame_to_guest(memory, record, readback_pixels.data());
  }
  end_timed_scope(stage);
}

// A restarted command buffer has no pipeline or descriptor sets bound. Without this reset the next
// draw could take remembered state for bound state and skip setting it.
void VulkanRenderer::Impl::forget_recorded_draw_state() {
  forget_frame_constants(constant_cache);
  raw_block.valid = false;
  bound_pipeline = VK_NULL_HANDLE;
  draw_state_valid = false;
  uniform_set_bound = false;
  merged = MergedDraw{};
}

// Stores the target synchronously, because the transfer reads guest memory right afterwards. This
// costs a full wait for the GPU in the middle of the frame, so it returns early unless the source
// lies inside an initialised target.
void VulkanRenderer::Impl::read_back_for_transfer(std::uint32_t source, tandril::GuestMemory& memory) {
  if (!ready || no_fb_textures) return;
  // Dropping the top three bits makes mirrors compare equal: 0x44088000 becomes 0x04088000.
  const std::uint32_t wanted = source & 0x1FFFFFFF;
  std::uint32_t address = 0;
  bool found = false;
  for (const auto& [at, target] : targets) {
    if (!target.initialised || target.guest_signature.empty()) continue;
    const std::uint32_t start = at & 0x1FFFFFFF;
    // The end is exclusive: a format 3 target at 0x04000000 with stride 512 covers 0x88000 bytes,
    // so 0x04088000 is already outside. Testing the start first keeps the subtraction from
    // wrapping.
    if (wanted >= start && std::uint64_t{wanted - start} < framebuffer_bytes(target.stride, target.format)) {
      // Keeps the map's own key rather than the source, which may point into the middle of the
      // picture; record_write_back looks up the exact key.
      address = at;
      found = true;
      break;
    }
  }
  if (!found) return;

  // The copy needs an open command buffer, so a frame is begun when none is; if that does not open
  // one, the transfer goes ahead without a read-back.
  if (!frame_open) begin_frame();
  if (!frame_open) return;
  end_pass();
  record_write_back(address);
  FrameSlot& slot = frames[current_frame];
  // record_write_back declined, so there is nothing to submit or wait for.
  if (!slot.readback_pending) return;

  // 1. Everything recorded so far goes to the GPU.
  write_end_timestamp();
  vkEndCommandBuffer(command_buffer);
  std::array<VkCommandBuffer, 2> buffers{};
  const std::uint32_t count = collect_command_buffers(buffers, command_buffer);
  VkSubmitInfo submit{};
  submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  submit.commandBufferCount = count;
  submit.pCommandBuffers = buffers.data();
  const VkResult submitted = vkQueueSubmit(queue, 1, &submit, fence);
  if (submitted == VK_ERROR_DEVICE_LOST) report_device_lost("a framebuffer read back");

  // 2. Older pictures of the other slots are collected first.
  for (FrameSlot& other : frames) {
    // The current slot is left out because its picture is taken straight from its buffer in the
    // steps below.
    if (&other != &slot) collect_read_back(other, true);
  }

  // 3. Wait, then go on recording in a fresh command buffer of the slot.
  const std::int64_t start = steady_ns();
  const VkResult waited = vkWaitForFences(device, 1, &fence, VK_TRUE, UINT64_MAX);
  if (waited == VK_ERROR_DEVICE_LOST) report_device_lost("a framebuffer read back");
  PerfStats::add_stall(elapsed_ns(start), StallKind::readback);
  // Only after the wait is the GPU done with this slot. The fence must be unsignalled before it is
  // submitted again, and resources and command buffer may not be released or reset while still in
  // use.
  vkResetFences(device, 1, &fence);
  release_slot_resources(current_frame);
  vkResetCommandBuffer(command_buffer, 0);
  VkCommandBufferBeginInfo begin{};
  begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkBeginCommandBuffer(command_buffer, &begin);
  mark_breadcrumb(command_buffer, "frame goes on after a read-back");
  // Requires room for two queries, so that an opening timestamp is not written without space for a
  // closing one. Each slot owns its own run of kQueriesPerSlot entries in the pool.
  if (timestamp_pool != VK_NULL_HANDLE && queries_written + 2 <= kQueriesPerSlot) {
    vkCmdWriteTimestamp(command_buffer, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, timestamp_pool,
                        current_frame * kQueriesPerSlot + queries_written);
    timestamp_pending = true;
  }

  // 4. The arena slot starts again: what the draw recorder kept of it (the
  // bound state, the Environment, Object and Raw blocks) is gone with it.
  if (!interpolating) select_arena_slot(slot.arena_slot);
  forget_recorded_draw_state();
  // The picture is taken right below, so the slot must no longer count as waiting to be collected.
  slot.readback_pending = false;

  // 5-6. The picture into guest memory.
  const std::int64_t copy_start = steady_ns();
  std::vector<std::uint32_t> local;
  // Normally reuses transfer_pixels to spare an allocation on each read-back; the alternate path
  // allocates a fresh vector.
  std::vector<std::uint32_t>& pixels = perf_alternate(kAltReuse) ? local : transfer_pixels;
  pixels.resize(kWriteBackPixels);
  if (slot.readback.mapped != nullptr) {
    // Without coherence the CPU cache may still hold old bytes of this range, so it is invalidated
    // after the fence wait and before the memcpy.
    if (!readback_coherent) {
      VkMappedMemoryRange range{};
      range.sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE;
      range.memory = slot.readback.memory;
      range.size = VK_WHOLE_SIZE;
      vkInvalidateMappedMemoryRanges(device, 1, &range);
    }
    std::memcpy(pixels.data(), slot.readback.mapped, kWriteBackBytes);
  }
  PerfStats::add_kind_time(StallKind::copy, elapsed_ns(copy_start));
  const WriteBackRecord record{slot.readback_descriptor[0], slot.readback_descriptor[1], slot.readback_descriptor[2]};
  store_frame_to_guest(memory, record, pixels.data());

  // 7. An older picture of the same framebuffer must not overwrite this one.
  if (readback_available && readback_descriptor[0] == address) readback_available = false;
  if (fb_trace_on) {
    std::cout << "[fbtex] frame " << frame_number << " read framebuffer 0x" << std::hex << address << std::dec
              << " back for a block transfer\n";
  }
}

}  // namespace velmora::gpu
