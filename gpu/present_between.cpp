// The presents between game frames. While the emulation thread would sleep
// in the kernel's pacing (present_at), idles (pacing_tick), or right after a
// flip and every 16th draw (present_tick), the present schedule says which
// in-between picture is due and where it lies between the last two flips.
// present_interpolated then shows it: blended from the two recorded frames,
// carried past the newest one, or one of the two stored pictures unchanged.
// Two present slots alternate, each with its command buffer, fence, GPU
// timestamps and region of the vertex buffer. Everything runs on the
// emulation thread.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "base/env.h"
#include "base/switches.h"
#include "ge/perf_stats.h"
#include "gpu/renderer_impl.h"
#include "kernel/threads/kernel.h"

namespace velmora::gpu {

namespace {

// t this close to 1 shows the newest picture, this close to 0 the older.
constexpr float kPlainSpan = 0.001f;

double read_extra_ms() {
  const char* value = env_value("INTERPOLATION_EXTRA_MS");
  if (value == nullptr) return 0.0;
  const double ms = std::strtod(value, nullptr);
  return std::isnan(ms) ? 0.0 : std::clamp(ms, 0.0, 50.0);
}

// FARROW_INTERPOLATION_EXTRA_MS: time added after each blended present
// (milliseconds, 0..50), to try how the frame-rate steps react to a slower
// machine.
double extra_ms() {
  static CachedSwitch<double> value(read_extra_ms);
  return value.get();
}

bool virtual_presents() {
  static CachedFlag flag("INTERPOLATION_VIRTUAL_PRESENTS");
  return flag.get();
}

// Presents on the virtual schedule after one flip, at most (a bound only;
// a flip's span holds a few).
constexpr int kVirtualPresentsPerFlip = 16;

// Sleeps until the steady-clock time, whole milliseconds at a time, through
// the kernel's sleep (which tests replace along with the clock).
void sleep_until_ns(std::int64_t target) {
  for (std::int64_t now = steady_ns(); now < target; now = steady_ns()) {
    const std::int64_t ms = std::max<std::int64_t>((target - now) / 1000000, 1);
    const tandril::TimePoint until = tandril::steady_now() + std::chrono::milliseconds(ms);
    if (auto sleep = tandril::kernel_services().sleep_until; sleep != nullptr) {
      sleep(until);
    } else {
      std::this_thread::sleep_until(until);
    }
  }
}

}  // namespace

void VulkanRenderer::Impl::present_at(std::int64_t deadline_ns) {
  if (!ready || !present_pending || virtual_presents()) return;
  for (;;) {
    // 1-2. The next moment, slept for when it is still ahead.
    std::optional<std::int64_t> next = schedule.next_present();
    if (!next || *next * 1000 > deadline_ns) return;
    const std::int64_t before = steady_ns();
    if (before < *next * 1000) {
      sleep_until_ns(*next * 1000);
      PerfStats::add_pacing_wait(elapsed_ns(before));
    }
    // 3. What is due now.
    if (!present_pending) return;
    next = schedule.next_present();
    const std::int64_t now_us = steady_ns() / 1000;
    if (!next || now_us < *next) return;
    const std::optional<PresentDue> due = schedule.present_for(now_us);
    if (!due) return;
    // 4.
    acquire_timeout_ns = kPresentAcquireTimeoutNs;
    if (!present_interpolated(*due, true) || !present_pending) return;
  }
}

void VulkanRenderer::Impl::pacing_tick() {
  if (ready && present_pending) present_tick(steady_ns(), true);
}

void VulkanRenderer::Impl::clear_pending_present() {
  schedule.clear_pending();
  present_pending = false;
  interpolated_ui_draw_data = nullptr;
}

void VulkanRenderer::Impl::present_on_virtual_schedule() {
  if (!virtual_presents()) return;
  for (int i = 0; i < kVirtualPresentsPerFlip && present_pending; ++i) {
    const std::optional<std::int64_t> next = schedule.next_present();
    if (!next) return;
    // Exactly the next moment of the grid: nothing skipped.
    const std::optional<PresentDue> due = schedule.present_for(*next);
    if (!due) return;
    acquire_timeout_ns = kPresentAcquireTimeoutNs;
    if (!present_interpolated(*due, false) || due->position >= 1.0f) return;
  }
}

bool VulkanRenderer::Impl::present_tick(std::int64_t now_ns, bool report) {
  if (!present_pending || virtual_presents()) return false;
  const std::optional<std::int64_t> next = schedule.next_present();
  if (!next || now_ns / 1000 < *next) return false;
  // Half a game-frame period may go into the renderer's own presents.
  if (2 * tick_budget_ns > schedule.period * 1000) {
    ++interpolation_stats.over_budget;
    schedule.present_for(now_ns / 1000);
    return false;
  }
  const std::optional<PresentDue> due = schedule.present_for(now_ns / 1000);
  if (!due) return false;
  const std::int64_t start = steady_ns();
  acquire_timeout_ns = 0;
  const bool made = present_interpolated(*due, report);
  acquire_timeout_ns = kPresentAcquireTimeoutNs;
  tick_budget_ns += steady_ns() - start;
  return made;
}

bool VulkanRenderer::Impl::present_interpolated(const PresentDue& due, bool report) {
  if (present_stand_in != nullptr) return present_stand_in(*this, due, report);
  TimedScope stage;
  stage.stage = kStagePresent;
  stage.on = trace_render_enabled();
  if (stage.on) stage.start = perf_now();
  InterpolationStats& s = interpolation_stats;

  // 1. Skipped presents and lateness.
  const std::int64_t t0 = steady_ns();
  s.skipped += static_cast<std::uint32_t>(std::max(due.skipped, 0));
  const std::int64_t late_us = t0 / 1000 - schedule.delay() - due.moment;
  s.max_late_ns = std::max(s.max_late_ns, std::max<std::int64_t>(late_us, 0) * 1000);
  const auto not_made = [&] {
    if (report) PerfStats::add_render_time(elapsed_ns(t0));
    end_timed_scope(stage);
    return false;
  };

  // 2. The slot, once the GPU is done with its last present.
  const std::uint32_t slot = present_toggle;
  present_toggle ^= 1u;
  const VkCommandBuffer cb = present_command_buffers[slot];
  const VkFence f = present_fences[slot];
  wait_fence(f, "the wait for a present slot");

  // 3. GPU time of the slot's last blended picture.
  if (present_timestamps_pending[slot] && present_timestamp_pool != VK_NULL_HANDLE) {
    std::uint64_t results[4] = {};  // value and availability of both queries
    const VkResult result =
        vkGetQueryPoolResults(device, present_timestamp_pool, 2 * slot, 2, sizeof results, results, 16,
                              VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WITH_AVAILABILITY_BIT);
    if ((result == VK_SUCCESS || result == VK_NOT_READY) && results[1] != 0 && results[3] != 0) {
      const double ms = static_cast<double>((results[2] - results[0]) & timestamp_mask) * timestamp_period / 1e6;
      PerfStats::add_gpu_time(ms);
      s.gpu_ms += ms;
      ++s.gpu_samples;
    }
  }
  present_timestamps_pending[slot] = false;

  // 4. The swapchain, rebuilt when asked.
  if (swapchain_suboptimal) {
    swapchain_suboptimal = false;
    if (swapchain != VK_NULL_HANDLE) rebuild_swapchain = true;
  }
  if (rebuild_swapchain || swapchain == VK_NULL_HANDLE) recreate_swapchain();
  if (swapchain == VK_NULL_HANDLE) {
    end_timed_scope(stage);
    return false;
  }

  // 5. An image, without waiting long for one (not at all in ticks).
  std::uint32_t index = 0;
  const std::int64_t acquire_start = steady_ns();
  VkResult acquired = acquire_fault != nullptr ? acquire_fault() : VK_SUCCESS;
  if (acquired == VK_SUCCESS) {
    acquired = vkAcquireNextImageKHR(device, swapchain, acquire_timeout_ns, acquire_semaphores[2 + slot],
                                     VK_NULL_HANDLE, &index);
  }
  PerfStats::add_stall(elapsed_ns(acquire_start), StallKind::acquire);
  if (acquired == VK_ERROR_OUT_OF_DATE_KHR) {
    rebuild_swapchain = true;
    ++s.display_busy;
    return not_made();
  }
  if (acquired == VK_SUBOPTIMAL_KHR) {
    swapchain_suboptimal = true;
  } else if (acquired != VK_SUCCESS) {
    ++s.display_busy;
    return not_made();
  }

  // 6. The slot's command buffer.
  image_pre_acquired = true;
  pre_acquired_index = index;
  vkResetFences(device, 1, &f);
  present_arena_masks[slot] = 0;
  vkResetCommandBuffer(cb, 0);
  VkCommandBufferBeginInfo begin{};
  begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkBeginCommandBuffer(cb, &begin);

  // 7. The picture: the newest one, the older one, or a blend.
  const float t = due.position;
  const std::uint32_t newest = newest_picture;
  const std::uint32_t older = 1 - newest;
  VkImage picture = pictures[newest].colour_image;
  bool newest_shown = true;
  bool blended = false;
  bool carry = false;
  if ((t >= 1.0f - kPlainSpan && t <= 1.0f + kPlainSpan) || !picture_valid[older]) {
    ++s.plain_newest;
  } else {
    carry = t > 1.0f + kPlainSpan;
    if (!carry) {
      picture = pictures[older].colour_image;
      newest_shown = false;
    }
    const bool usable = matcher.result.reason == nullptr && older_frame.has_frame && older_frame.complete &&
                        newer_frame.complete;
    // Textures evicted since the base frame was recorded may be gone.
    const InterpolationFrame& base = carry ? newer_frame : older_frame;
    const bool dropped = base.texture_serial < eviction_mark;
    if (t <= kPlainSpan) {
      ++s.plain_older;
    } else if (!usable) {
      ++s.not_blended_cut;
    } else if (dropped) {
      ++s.textures_dropped;
    } else {
      RenderTarget& target = present_targets[slot];
      bool room = target.colour_image != VK_NULL_HANDLE;
      if (!room) {
        std::string error;
        room = create_target_images(target, error);
        if (!room) {
          std::cout << "[render] frame interpolation has no room to blend: " << error << '\n';
          destroy_target(target);
        }
      }
      if (room) {
        if (present_timestamp_pool != VK_NULL_HANDLE) {
          vkCmdResetQueryPool(cb, present_timestamp_pool, 2 * slot, 2);
          vkCmdWriteTimestamp(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, present_timestamp_pool, 2 * slot);
        }
        const std::int64_t recording = steady_ns();
        present_arena_masks[slot] = draw_interpolated(cb, slot, t);
        s.recording_ns += steady_ns() - recording;
        if (present_timestamp_pool != VK_NULL_HANDLE) {
          vkCmdWriteTimestamp(cb, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, present_timestamp_pool, 2 * slot + 1);
          present_timestamps_pending[slot] = true;
        }
        picture = target.colour_image;
        blended = true;
        if (carry) ++s.carried;
      }
    }
  }

  // 8. The present, with the game frame's menus and overlays over it. Draw
  // data handed over for the next flip stays pending.
  ImDrawData* const pending_ui = ui_draw_data;
  ui_draw_data = interpolated_ui_draw_data;
  present_picture(cb, f, picture, true, false);
  ui_draw_data = pending_ui;

  // 9. Extra time after a blended present.
  if (blended) {
    const double extra = extra_ms();
    if (extra > 0.0) {
      const std::int64_t until = steady_ns() + static_cast<std::int64_t>(extra * 1e6);
      while (steady_ns() < until) {
      }
    }
  }

  // 10. The trace.
  const std::int64_t elapsed = steady_ns() - t0;
  if (interpolation_trace() == InterpolationTrace::presents) {
    const double late_ms = static_cast<double>(t0 / 1000 - schedule.delay() - due.moment) / 1000.0;
    const char* kind = blended ? (carry ? "carried" : "blended") : (newest_shown ? "newer" : "older");
    std::printf("[interp] present at moment %+.1f ms, t %.3f, %s, late %.1f ms, skipped %u, %.2f ms\n",
                static_cast<double>(due.moment - newer_frame.flip_moment) / 1000.0, static_cast<double>(t), kind,
                late_ms, static_cast<unsigned>(std::max(due.skipped, 0)), static_cast<double>(elapsed) / 1e6);
    std::fflush(stdout);
  }

  // 11. The counters.
  ++s.presents;
  if (blended) {
    ++s.blended;
    s.blended_ns += elapsed;
  } else {
    s.plain_ns += elapsed;
  }
  if (report) PerfStats::add_render_time(static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0)));
  PerfStats::add_presented_frame();
  end_timed_scope(stage);
  return true;
}

}  // namespace velmora::gpu
