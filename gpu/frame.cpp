// The life of a game frame: its lazy begin in the next frame slot, the flip
// that ends it (presenting the displayed picture directly, or dropping it in
// fast mode), its submit, and the per-frame book-keeping around them: the
// arena slot of its vertex and index data, GPU time from timestamps, GPU
// breadcrumbs, the collection of a frame's read-back and the deferred resize
// of the render targets.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ge/perf_stats.h"
#include "gpu/renderer_impl.h"
#include "gpu/renderer_settings.h"
#include "kernel/threads/kernel.h"

namespace velmora::gpu {

// Blocks without a timeout until the fence signals and books the whole time as a fence stall. The
// text in where only names the wait in a device-lost report.
void VulkanRenderer::Impl::wait_fence(VkFence f, const char* where) {
  const std::int64_t start = steady_ns();
  const VkResult result = vkWaitForFences(device, 1, &f, VK_TRUE, UINT64_MAX);
  if (result == VK_ERROR_DEVICE_LOST) report_device_lost(where);
  PerfStats::add_stall(elapsed_ns(start), StallKind::fence);
}

void VulkanRenderer::Impl::begin_frame() {
  // Calling this with a frame already open changes nothing, so end_frame can open one late if no
  // drawing did.
  if (!ready || frame_open) return;
  // The slots are used in a ring, with a count of zero taken as one. With two in flight the order
  // is 0, 1, 0, 1.
  current_frame = (current_frame + 1) % std::max<std::uint32_t>(frames_in_flight, 1);
  FrameSlot& slot = frames[current_frame];
  command_buffer = slot.command_buffer;
  fence = slot.fence;
  upload_command_buffer = slot.upload_command_buffer;

  // This wait must come before everything below: until the fence signals, the GPU may still use
  // the slot's command buffer, resources, queries and read-back memory. Once the fence is reset,
  // the frame has to be submitted with it, or the next wait on this slot would not end.
  wait_fence(fence, "the wait for a frame two back");
  vkResetFences(device, 1, &fence);
  release_slot_resources(current_frame);
  // The timestamps are read here because the query reset further down discards them.
  read_gpu_time(slot, current_frame);
  report_gpu_decode_check(slot);
  // No wait is asked for, since the slot's fence has just been waited on.
  collect_read_back(slot, false);
  save_pipeline_cache(false);
  apply_texture_pack_state();
  pack_residency.trim(frame_number);
  trace_texture_pack_frame();

  vkResetCommandBuffer(command_buffer, 0);
  VkCommandBufferBeginInfo begin{};
  begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkBeginCommandBuffer(command_buffer, &begin);
  mark_breadcrumb(command_buffer, "frame begins");
  if (timestamp_pool != VK_NULL_HANDLE) {
    // Queries must be reset before they are written again, and this is done outside a render pass.
    // Each slot owns its own range, so slot 1 starts at kQueriesPerSlot and leaves the queries of
    // slot 0 alone.
    vkCmdResetQueryPool(command_buffer, timestamp_pool, current_frame * kQueriesPerSlot, kQueriesPerSlot);
    queries_written = 0;
    vkCmdWriteTimestamp(command_buffer, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, timestamp_pool,
                        current_frame * kQueriesPerSlot);
    timestamp_pending = true;
  }

  interpolating = interpolation_active();
  // While interpolating, the arena slot comes from its own sequence and may differ from the frame
  // slot. The loops below therefore look for other users of the same arena slot.
  const std::uint32_t g = interpolating ? next_arena_slot : current_frame;
  for (std::uint32_t i = 0; i < frames.size(); ++i) {
    // The current slot is skipped because its fence has been reset and is not submitted yet;
    // waiting on it here would hang.
    if (i == current_frame || frames[i].arena_slot != g) continue;
    // Polling first keeps a fence that has already signalled from being recorded as a stall.
    if (vkGetFenceStatus(device, frames[i].fence) != VK_SUCCESS)
      wait_fence(frames[i].fence, "the wait for the frame before");
  }
  for (std::uint32_t p = 0; p < present_arena_masks.size(); ++p) {
    // Bit g of a mask says that the present reads arena slot g; slot 2 tests the value 4. After
    // the wait that present is finished with all its slots, so the whole mask is cleared.
    if ((present_arena_masks[p] & (1u << g)) == 0) continue;
    wait_fence(present_fences[p], "the wait for a present");
    present_arena_masks[p] = 0;
  }
  slot.arena_slot = g;
  select_arena_slot(g);
  // The interpolation recording starts afresh when the last one was cut
  // short.
  if (interpolating && !recording_frame.complete) {
    clear_recording(recording_frame);
    recording_frame.complete = true;
    recording_frame.texture_serial = texture_serial;
  }

  // The draw recorder starts afresh: nothing is bound in the new command
  // buffer and the uniform blocks of the last frame are gone.
  forget_recorded_draw_state();
  render_pass_open = false;
  frame_open = true;
}

// Adds up the begin and end pairs that a finished frame left in its slot and returns milliseconds,
// or -1.0 when there is nothing to measure. Four queries give the pairs 0-1 and 2-3.
double VulkanRenderer::Impl::read_gpu_time(FrameSlot& slot, std::uint32_t slot_index) {
  if (timestamp_pool == VK_NULL_HANDLE || slot.query_count == 0) return -1.0;
  const std::uint32_t n = std::min(slot.query_count, kQueriesPerSlot);
  // Cleared before the results are fetched, so a frame's time is not counted twice.
  slot.query_count = 0;
  std::uint64_t results[kQueriesPerSlot * 2] = {};  // 512 bytes: value and availability per query
  const VkResult result =
      vkGetQueryPoolResults(device, timestamp_pool, slot_index * kQueriesPerSlot, n, sizeof results, results, 16,
                            VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WITH_AVAILABILITY_BIT);
  // VK_NOT_READY is accepted because the availability words tell which pairs can still be used.
  // Fewer than two queries cannot form a pair.
  if ((result != VK_SUCCESS && result != VK_NOT_READY) || n < 2) return -1.0;
  std::uint64_t sum = 0;
  bool added = false;
  for (std::uint32_t i = 0; i + 1 < n; i += 2) {
    if (results[2 * i + 1] == 0 || results[2 * (i + 1) + 1] == 0) continue;
    // The mask is applied to the difference, so a counter that wrapped between the two stamps
    // still gives the right length. With an 8-bit mask, 250 to 4 gives 10 ticks.
    sum += (results[2 * (i + 1)] - results[2 * i]) & timestamp_mask;
    added = true;
  }
  if (!added) return -1.0;
  const double ms = static_cast<double>(sum) * timestamp_period / 1000000.0;
  PerfStats::add_gpu_time(ms);
  return ms;
}

// The space used is noted before the switch, so the figures belong to the slot being left.
void VulkanRenderer::Impl::select_arena_slot(std::uint32_t slot) {
  PerfStats::note_buffer_space(arena_data_used(arena), arena_index_used(arena));
  set_arena_slot(arena, slot);
}

// Writes one number at two points of the pipeline: offset 0 when the GPU reaches the marker,
// offset 4 when the commands before it have finished. If the GPU stops, the gap between the two
// words brackets the work under way. Does nothing where the marker function is absent.
void VulkanRenderer::Impl::mark_breadcrumb(VkCommandBuffer cb, const std::string& label) {
  if (write_buffer_marker == nullptr) return;
  const std::uint32_t marker = ++breadcrumb_count;
  (*breadcrumb_labels)[marker % kBreadcrumbLabelCount] = label + " (frame " + std::to_string(frame_number) + ")";
  write_buffer_marker(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, breadcrumb_buffer.buffer, 0, marker);
  write_buffer_marker(cb, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, breadcrumb_buffer.buffer, 4, marker);
}

// Closes the open timestamp pair, if there is one, and stores the count that read_gpu_time will
// use when the slot comes round again. It must run before the command buffer is ended.
void VulkanRenderer::Impl::write_end_timestamp() {
  if (timestamp_pending) {
    // The begin stamp sits at queries_written and its end stamp right after it: the first pair
    // uses queries 0 and 1, and the count then becomes 2.
    vkCmdWriteTimestamp(command_buffer, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, timestamp_pool,
                        current_frame * kQueriesPerSlot + queries_written + 1);
    queries_written += 2;
    timestamp_pending = false;
  }
  frames[current_frame].query_count = queries_written;
}

// Ends and submits the frame without presenting it; end_frame uses it for interpolated, unchanged
// and dropped flips.
void VulkanRenderer::Impl::submit_frame() {
  TimedScope stage;
  stage.stage = kStagePresent;
  stage.on = trace_render_enabled();
  if (stage.on) stage.start = perf_now();
  // Merged draws still waiting have to be recorded while their render pass is open, so the flush
  // comes before the pass is ended.
  flush_merged_draw();
  if (render_pass_open) {
    vkCmdEndRenderPass(command_buffer);
    render_pass_open = false;
  }
  write_end_timestamp();
  vkEndCommandBuffer(command_buffer);
  std::array<VkCommandBuffer, 2> buffers{};
  const std::uint32_t count = collect_command_buffers(buffers, command_buffer);
  VkSubmitInfo submit{};
  submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  submit.commandBufferCount = count;
  submit.pCommandBuffers = buffers.data();
  const std::int64_t start = steady_ns();
  // The fence passed here is the one begin_frame waits on when it returns to this slot.
  const VkResult result = vkQueueSubmit(queue, 1, &submit, fence);
  if (result == VK_ERROR_DEVICE_LOST) report_device_lost("a frame's submit");
  PerfStats::add_stall(elapsed_ns(start), StallKind::submit);
  // apply_pending_resize refuses to work while a frame is open, so callers submit first.
  frame_open = false;
  end_timed_scope(stage);
}

// Returns true only when the picture was presented directly. Interpolated flips return false, as
// do unchanged ones and those dropped in fast mode.
bool VulkanRenderer::Impl::end_frame(std::uint32_t address, std::optional<tandril::TimePoint> moment) {
  if (!ready) return false;
  // A flip without any drawing before it still needs an open command buffer for the steps below.
  if (!frame_open) begin_frame();
  flush_merged_draw();
  if (render_pass_open) {
    vkCmdEndRenderPass(command_buffer);
    render_pass_open = false;
  }
  run_flip_diagnostics(address);
  if (!no_fb_textures) record_write_back(address);

  VkImage picture = VK_NULL_HANDLE;
  std::uint32_t found = 0;
  // Looks for the target at the flipped address, then for the one written last. With neither, the
  // picture stays null and the displayed address becomes 0.
  if (auto shown = targets.find(address); shown != targets.end()) {
    picture = shown->second.colour_image;
    found = address;
  } else if (auto last = targets.find(last_written_target); last != targets.end()) {
    picture = last->second.colour_image;
    found = last_written_target;
  }
  displayed_address = found;
  // A held frame replaces only the picture; displayed_address still names the target found above.
  if (frame_held) picture = held_frame.colour_image;
  const std::int64_t now = steady_ns();
  run_frame_rate_cycle(now);

  if (frame_rate_mode != 0) {
    const double target = present_rate_target();
    // set_target rebuilds the ladder, which lifts its bars and returns to the top rate, so small
    // wobbles must not reach it. A move from 60 to 59.94 is ignored.
    if (std::fabs(target - ladder.top_rate) > 0.5) {
      ladder.set_target(target);
      PerfStats::set_interpolation(ladder.current_rate(), ladder.top_rate);
    }
  }

  // Interpolated flip: the frame is recorded for the blended pictures and
  // the present schedule takes over; the pictures are shown between the
  // flips, the first one right away when it is due.
  if (interpolation_active() && picture != VK_NULL_HANDLE) {
    // The interface's draw data is handed over to the interpolated presents and cleared here, so
    // it does not count as pending for a direct one.
    interpolated_ui_draw_data = ui_draw_data;
    ui_draw_data = nullptr;
    const std::int64_t moment_ns =
        moment ? std::chrono::duration_cast<std::chrono::nanoseconds>(moment->time_since_epoch()).count() : now;
    const std::int64_t moment_us = moment_ns / 1000;
    // A flip that brings no new content is submitted but not recorded as a frame, so neither the
    // schedule nor frame_number moves on. The first frame is recorded even if its content is not
    // marked as changed.
    if (content_changed || !newer_frame.has_frame) {
      content_changed = false;
      record_interpolation_frame(picture, displayed_address, moment_us);
      submit_frame();
      ++frame_number;
      schedule.set_ratio(presents_per_game_frame(ladder.current_rate()));
      schedule.set_lead(interpolation_lead());
      schedule.on_flip(moment_us, now / 1000);
      present_pending = picture_valid[newest_picture];
      if (flip_diagnostics && replay_check_now()) check_replay();
      update_interpolation_stats(now, PerfStats::summary());
      apply_pending_resize();
      tick_budget_ns = 0;
      present_on_virtual_schedule();
    } else {
      submit_frame();
      apply_pending_resize();
    }
    // Runs for repeated flips too, so a picture that has fallen due is still shown.
    present_tick(now, false);
    return false;
  }
  // Interpolation has stopped or there is no picture, so its leftover state is dropped before
  // going on with direct presenting.
  if (present_pending || newer_frame.has_frame) reset_interpolation();

  // Nothing new: the frame's work is submitted and nothing is presented,
  // unless the user interface has something to draw over the picture, or
  // what it drew last (the hint, a notice) is to go.
  const bool ui_pending = ui_draw_data != nullptr;
  if (!content_changed && picture == last_presented && !fast_mode && !ui_pending && !ui_on_screen) {
    submit_frame();
    apply_pending_resize();
    return false;
  }
  content_changed = false;
  last_presented = picture;
  if (fast_mode) {
    // A dropped frame is still submitted, since its fence was reset and must signal again.
    // last_fast_present stays as it was, so the spacing is measured from the last frame let
    // through.
    if (fast_mode_skips(now, last_fast_present)) {
      ui_draw_data = nullptr;
      submit_frame();
      ++frame_number;
      return false;
    }
    last_fast_present = now;
  }
  TimedScope stage;
  stage.stage = kStagePresent;
  stage.on = trace_render_enabled();
  if (stage.on) stage.start = perf_now();
  // submit_frame is not called on this path; the open command buffer and its fence are handed over
  // here instead.
  present_picture(command_buffer, fence, picture, true, true);
  end_timed_scope(stage);
  ++frame_number;
  if (frame_rate_mode != 0) update_interpolation_stats(now, PerfStats::summary());
  apply_pending_resize();
  return true;
}

void VulkanRenderer::Impl::apply_pending_resize() {
  if (!ready || frame_open) return;
  const VkExtent2D wanted = compute_render_size();
  // Each call counts as one flip towards the stability count in resize_due, so it should be made
  // once per flip.
  if (resize_due(resize_watch, wanted, render_size, frame_held)) resize_targets(wanted);
}

bool VulkanRenderer::Impl::interpolation_active() const {
  if (frame_rate_mode == 0) return false;
  const auto unthrottled = tandril::kernel_services().unthrottled;
  // The gpu:: prefix picks the free function, which the member of the same name would otherwise
  // hide. A missing unthrottled hook counts as throttled.
  return gpu::interpolation_active(frame_rate_mode, unthrottled != nullptr && unthrottled(), frame_held, fast_mode,
                                   ladder.current_rate(), game_frame_rate());
}

double VulkanRenderer::Impl::present_rate_target() const {
  // Only FIFO presentation, which is tied to the display's refresh, lets the refresh rate cap the
  // target.
  return gpu::present_rate_target(frame_rate_mode, game_frame_rate(), display_refresh_rate,
                                  present_mode_in_use == VK_PRESENT_MODE_FIFO_KHR);
}

// Copies a frame's written-back pixels to the CPU side. With wait false the caller must already
// know that the slot's fence has signalled, as begin_frame does.
void VulkanRenderer::Impl::collect_read_back(FrameSlot& slot, bool wait) {
  if (!slot.readback_pending) return;
  if (wait) wait_fence(slot.fence, "the write-back of a frame");
  const std::int64_t start = steady_ns();
  readback_pixels.resize(480 * 272);
  if (slot.readback.mapped != nullptr) {
    VkPhysicalDeviceMemoryProperties memory{};
    vkGetPhysicalDeviceMemoryProperties(physical_device, &memory);
    // Memory that is not host coherent must be invalidated before the CPU reads it, or stale cache
    // contents could be copied. A memory type outside the table is treated as not coherent.
    const bool coherent =
        slot.readback.memory_type < memory.memoryTypeCount &&
        (memory.memoryTypes[slot.readback.memory_type].propertyFlags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) != 0;
    if (!coherent) {
      VkMappedMemoryRange range{};
      range.sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE;
      range.memory = slot.readback.memory;
      range.size = VK_WHOLE_SIZE;
      vkInvalidateMappedMemoryRanges(device, 1, &range);
    }
    // Limits the copy to the smaller of the two buffers, at most 480 * 272 * 4 = 522240 bytes, and
    // rounds down to whole pixels; 1003 bytes would become 1000.
    const std::size_t bytes =
        std::min<std::size_t>(readback_pixels.size() * 4, static_cast<std::size_t>(slot.readback.size)) &
        ~std::size_t{3};
    std::memcpy(readback_pixels.data(), slot.readback.mapped, bytes);
  }
  readback_descriptor = slot.readback_descriptor;
  readback_available = true;
  slot.readback_pending = false;
  PerfStats::add_kind_time(StallKind::copy, elapsed_ns(start));
}

}  // namespace velmora::gpu
