#pragma once

// The renderer's state: one plain record that owns the window, every Vulkan
// object, the frame slots, the render targets and textures, and the state of
// interpolation and input, with the operations that bring it up, take it
// down and build its long-lived objects. The public VulkanRenderer holds a
// pointer to it. Everything here runs on the emulation thread.

#include <SDL3/SDL.h>
#include <vulkan/vulkan.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "ge/perf_stats.h"
#include "ge/texture_decode.h"
#include "gpu/decode_pool.h"
#include "gpu/draw_arena.h"
#include "gpu/draw_diagnostics.h"
#include "gpu/draw_geometry.h"
#include "gpu/draw_matching.h"
#include "gpu/draw_recorder.h"
#include "gpu/frame_rate_ladder.h"
#include "gpu/frame_rules.h"
#include "gpu/interpolation.h"
#include "gpu/pack_residency.h"
#include "gpu/pipeline_key.h"
#include "gpu/present_schedule.h"
#include "gpu/renderer_decisions.h"
#include "gpu/renderer_profile.h"
#include "gpu/renderer_settings.h"
#include "gpu/shader_constants.h"
#include "gpu/texture_cache.h"
#include "gpu/touch_controls.h"
#include "gpu/vulkan_renderer.h"
#include "gpu/write_back.h"
#include "texpack/textures_ini.h"

struct ImDrawData;

namespace tandril {
class GuestMemory;
}

namespace velmora::gpu {

// Sizes of the long-lived buffers.
inline constexpr VkDeviceSize kVertexBufferBytes = 113246208;  // 108 MiB
inline constexpr VkDeviceSize kIndexBufferBytes = 12582912;    // 12 MiB
inline constexpr VkDeviceSize kCheckBufferBytes = 12582912;
inline constexpr VkDeviceSize kBreadcrumbBufferBytes = 256;
// The uniform blocks of the draw set: environment, object, raw vertices.
inline constexpr VkDeviceSize kEnvironmentBlockBytes = 496;
inline constexpr VkDeviceSize kObjectBlockBytes = 144;
inline constexpr VkDeviceSize kRawBlockBytes = 544;
// The performance overlay picture.
inline constexpr std::uint32_t kOverlayWidth = 196;
inline constexpr std::uint32_t kOverlayHeight = 72;
inline constexpr VkDeviceSize kOverlayBytes = kOverlayWidth * kOverlayHeight * 4;
// Timestamp queries: 32 per frame slot, and 4 for the presents between frames.
inline constexpr std::uint32_t kTimestampQueries = 64;
inline constexpr std::uint32_t kPresentTimestampQueries = 4;
// Timestamp queries each frame slot owns in the pool.
inline constexpr std::uint32_t kQueriesPerSlot = 32;
// How long a present between game frames waits for a swapchain image; the
// renderer's own ticks never wait.
inline constexpr std::uint64_t kPresentAcquireTimeoutNs = 3000000;

// Monotonic nanoseconds for the renderer's stall and stage timings, and the
// time since one of them (never negative).
inline std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(tandril::steady_now().time_since_epoch()).count();
}
inline std::uint64_t elapsed_ns(std::int64_t since) {
  const std::int64_t now = steady_ns();
  return now > since ? static_cast<std::uint64_t>(now - since) : 0u;
}
// Sets of the draw descriptor pool: one per texture, the draw set and room.
inline constexpr std::uint32_t kDescriptorPoolSets = 2114;
inline constexpr std::uint32_t kDescriptorPoolImageSamplers = 2113;

// A buffer in host-visible, host-coherent memory, mapped whole while it
// exists.
struct HostBuffer {
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  void* mapped = nullptr;
  VkDeviceSize size = 0;
  std::uint32_t memory_type = 0;
};

// A sampled texture: image, memory, view and its descriptor set, the
// texture pack's replacement for it (empty without one) and the height the
// pack was asked with (0: the texture's own).
struct TextureEntry {
  VkImage image = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;
  VkDescriptorSet descriptor_set = VK_NULL_HANDLE;
  std::uint64_t last_use = 0;  // the texture serial at creation or last use
  std::shared_ptr<Replacement> replacement;
  std::uint16_t hash_height = 0;
  VkDescriptorPool set_pool = VK_NULL_HANDLE;  // the draw pool the set came from
};

// A descriptor pool that texture sets come from, with the sets it holds and
// the number it can hold.
struct TextureSetPool {
  VkDescriptorPool pool = VK_NULL_HANDLE;
  std::uint32_t used = 0;
  std::uint32_t capacity = 0;
};

// The GPU images standing for one guest framebuffer.
struct RenderTarget {
  VkImage colour_image = VK_NULL_HANDLE;
  VkDeviceMemory colour_memory = VK_NULL_HANDLE;
  VkImageView colour_view = VK_NULL_HANDLE;
  VkImage depth_image = VK_NULL_HANDLE;
  VkDeviceMemory depth_memory = VK_NULL_HANDLE;
  VkImageView depth_view = VK_NULL_HANDLE;
  VkFramebuffer framebuffer = VK_NULL_HANDLE;
  bool initialised = false;
  std::uint32_t stride = 512;
  std::uint32_t format = 3;
  std::uint64_t last_drawn_frame = 0;
  std::uint64_t draw_serial = 0;
  std::vector<std::uint32_t> guest_signature;
  VkImage copy_image = VK_NULL_HANDLE;
  VkDeviceMemory copy_memory = VK_NULL_HANDLE;
  VkImageView copy_view = VK_NULL_HANDLE;
  VkImageView copy_opaque_view = VK_NULL_HANDLE;
  std::array<VkDescriptorSet, 2> copy_sets{};
  std::array<VkDescriptorPool, 2> copy_set_pools{};
  std::uint64_t copy_serial = 0;
  bool copy_valid = false;
  VkImage multisample_image = VK_NULL_HANDLE;
  VkDeviceMemory multisample_memory = VK_NULL_HANDLE;
  VkImageView multisample_view = VK_NULL_HANDLE;
  VkFramebuffer sample_framebuffer = VK_NULL_HANDLE;
  VkDescriptorSet upright_set = VK_NULL_HANDLE;
  bool needs_sample_copy = false;
};

// One frame's command buffers, fence and the lists kept until its fence
// signals: the texture uploads' staging ring (8 MiB, made on first use) and
// the buffers of uploads that did not fit it, the textures evicted while the
// frame was recorded.
struct FrameSlot {
  VkCommandBuffer command_buffer = VK_NULL_HANDLE;
  VkFence fence = VK_NULL_HANDLE;
  VkCommandBuffer upload_command_buffer = VK_NULL_HANDLE;
  HostBuffer staging_ring;
  std::vector<HostBuffer> overflow_buffers;
  std::vector<TextureEntry> retired_textures;
  std::vector<HostBuffer> retired_buffers;
  HostBuffer upload_staging;
  HostBuffer readback;
  VkDescriptorSet readback_set = VK_NULL_HANDLE;
  std::uint32_t query_count = 0;
  std::uint64_t vertex_bytes_used = 0;
  std::uint64_t index_bytes_used = 0;
  std::int32_t image_index = -1;  // the swapchain image acquired for it, -1 none
  GpuDecodeCheck decode_check;    // the raw draws checked in this slot's frame
  // The read-back of the slot's frame: pending until collected, with its
  // 12-byte descriptor.
  bool readback_pending = false;
  std::array<std::uint32_t, 3> readback_descriptor{};
  std::uint32_t arena_slot = 0;  // the arena slot the frame's draws used
};

// The indexed draw the draw recorder keeps open while draws can be merged
// into it.

// Constructs n slots in place (n is 2 everywhere).
void make_frame_slots(FrameSlot* slots, std::size_t n);

// Compares two word lists lexicographically: -1, 0 or 1; a shorter list that
// is a prefix of the other sorts first.
std::int8_t compare_word_lists(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b);

// The background pipeline builder: its thread, the pipelines it made (under
// its mutex) and its stop flag.
struct PipelinePrewarm {
  std::thread thread;
  std::mutex mutex;
  std::map<PipelineKey, VkPipeline, PipelineKeyLess> pipelines;
  std::atomic<bool> stop{false};
};

// What the touch layout was last made for.
struct TouchLayoutKey {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t rect[4] = {};  // the presentable rectangle
  float touch_size = 0.0f;
  bool dpad = false;
  bool operator==(const TouchLayoutKey&) const = default;
};

// A pipeline of one full-target triangle without vertex input: no culling,
// depth or blending, write mask RGBA, dynamic viewport and scissor; the
// level-horizon and upright passes use it.
bool create_full_target_pipeline(VkDevice device, VkPipelineLayout layout, VkRenderPass pass,
                                 VkShaderModule vertex_shader, VkShaderModule fragment_shader,
                                 VkSampleCountFlagBits samples, VkPipeline& pipeline, std::string& error);

// A picture of the level-horizon pass, one per swapchain image.
struct LevelPicture {
  VkImage image = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;
  VkDescriptorSet descriptor_set = VK_NULL_HANDLE;
  VkFramebuffer framebuffer = VK_NULL_HANDLE;
};

// The pass that turns the final picture for the level horizon, made on first
// use.
struct LevelPass {
  VkRenderPass render_pass = VK_NULL_HANDLE;
  VkSampler sampler = VK_NULL_HANDLE;
  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
  VkShaderModule vertex_shader = VK_NULL_HANDLE;
  VkShaderModule fragment_shader = VK_NULL_HANDLE;
  VkPipeline pipeline = VK_NULL_HANDLE;
  std::vector<LevelPicture> pictures;
  bool failed = false;
};

// The pass that fills a multisampled target from its single-sample picture;
// only with multisampling.
struct UprightPass {
  VkRenderPass render_pass = VK_NULL_HANDLE;
  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
  VkShaderModule vertex_shader = VK_NULL_HANDLE;
  VkShaderModule fragment_shader = VK_NULL_HANDLE;
  VkPipeline pipeline = VK_NULL_HANDLE;
};

// An image with its memory and view, without a descriptor.
struct PlainImage {
  VkImage image = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;
};

// The image layouts and the aspect the frame's passes and copies use.
inline constexpr VkImageLayout kColour = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
inline constexpr VkImageLayout kSource = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
inline constexpr VkImageLayout kDestination = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
inline constexpr VkImageLayout kShaderRead = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
inline constexpr VkImageAspectFlags kColourAspect = VK_IMAGE_ASPECT_COLOR_BIT;

// Records one image memory barrier from old to new layout over the given
// levels of layer 0.
void transition_image(VkCommandBuffer command_buffer, VkImage image, VkImageLayout old_layout, VkImageLayout new_layout,
                      VkImageAspectFlags aspect, std::uint32_t first_level = 0, std::uint32_t level_count = 1);

// Points binding 0 of a descriptor set at an image view sampled in the
// shader-read layout.
void write_image_set(VkDevice device, VkDescriptorSet set, VkSampler sampler, VkImageView view);

struct VulkanRenderer::Impl {
  Impl();
  Impl(Impl&&) = default;
  Impl& operator=(Impl&&) = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl();

  // Title
  std::string title = profile_window_title();

  // Device core
  SDL_Window* window = nullptr;
  // The window's size the last time events were pumped outside fullscreen
  // (at first the size it was made with): the size it returns to when it
  // leaves fullscreen.
  VkExtent2D windowed_size{0, 0};
  bool sdl_video_started = false;
  // SDL's video started on a display the player sees (not its dummy or
  // offscreen driver); kept after a failed init.
  bool display_found = false;
  bool sdl_gamepad_started = false;
  VkInstance instance = VK_NULL_HANDLE;
  VkSurfaceKHR surface = VK_NULL_HANDLE;
  VkPhysicalDevice physical_device = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  std::uint32_t queue_family = 0;
  VkQueue queue = VK_NULL_HANDLE;
  VkSwapchainKHR swapchain = VK_NULL_HANDLE;
  VkExtent2D swapchain_extent{0, 0};
  VkSurfaceFormatKHR surface_format{VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
  VkFormat depth_format = VK_FORMAT_D32_SFLOAT;
  std::vector<VkImage> swapchain_images;
  VkCommandPool command_pool = VK_NULL_HANDLE;
  VkCommandBuffer command_buffer = VK_NULL_HANDLE;  // the current frame's
  VkFence fence = VK_NULL_HANDLE;
  VkCommandBuffer upload_command_buffer = VK_NULL_HANDLE;
  VkQueryPool timestamp_pool = VK_NULL_HANDLE;
  double timestamp_period = 0.0;  // nanoseconds per tick
  std::uint64_t timestamp_mask = 0;
  std::uint32_t timestamp_index = 0;
  bool timestamp_pending = false;
  std::array<VkSemaphore, 4> acquire_semaphores{};
  std::vector<VkSemaphore> image_semaphores;  // one per swapchain image; only grows
  bool breadcrumbs_on = false;
  HostBuffer breadcrumb_buffer;
  PFN_vkCmdWriteBufferMarkerAMD write_buffer_marker = nullptr;
  std::uint32_t breadcrumb_count = 0;  // the last marker recorded
  std::unique_ptr<BreadcrumbLabels> breadcrumb_labels = std::make_unique<BreadcrumbLabels>();

  // Display state
  std::vector<VkPresentModeKHR> present_modes;
  VkPresentModeKHR present_mode_in_use = VK_PRESENT_MODE_FIFO_KHR;
  std::vector<VkImageView> swapchain_views;
  VkImageUsageFlags swapchain_usage = 0;
  VkRect2D present_area{};  // the presentable rectangle in window pixels
  std::uint32_t requested_image_count = 2;
  bool rebuild_swapchain = false;
  bool swapchain_suboptimal = false;
  bool image_pre_acquired = false;  // an interpolated present acquired it
  std::uint32_t pre_acquired_index = 0;
  PlacedRect last_blit{};         // where the last picture went in the window
  std::int32_t present_mode = 0;  // video.present_mode
  std::int32_t aspect_mode = 0;
  std::uint32_t internal_scale = 2;  // 0: automatic
  ResizeWatch resize_watch;          // the pending target resize
  bool sharp_screen = false;
  bool sharp_textures = false;
  std::string device_name;
  float display_refresh_rate = 0.0f;
  VkRenderPass ui_render_pass = VK_NULL_HANDLE;
  std::vector<VkFramebuffer> ui_framebuffers;
  LevelPass level;

  // UI attachment
  bool ui_attached = false;
  ImDrawData* ui_draw_data = nullptr;
  std::function<bool(const SDL_Event&)> event_hook;
  bool ui_capture = false;

  // Input (event_pump.cpp, pad_sampling.cpp). window_closed is the quit
  // request: set by the first close or quit event, never cleared.
  bool game_input_enabled = true;
  bool suppression_armed = false;        // the next sample holds back what is down
  std::uint32_t suppressed_buttons = 0;  // held back until released
  bool script_active = false;
  // The game shows no frame and the idle loop takes the events: the pointer
  // is left free until the next flip.
  bool waiting_for_frame = false;
  // The window was resized or uncovered since the last present: what it
  // shows is to be presented again when no game frame comes to do it.
  bool repaint_wanted = false;
  // The window's last present drew the UI over its picture: while the game
  // shows no frame, a present without it takes that UI away.
  bool ui_on_screen = false;
  bool pointer_captured = false;
  std::uint32_t mouse_buttons = 0;  // bit n: SDL mouse button n, while captured
  LookMotion mouse_motion;
  bool touch_in_use = false;
  LookMotion touch_camera_drag;  // in window heights
  TouchLayoutKey touch_layout_key;
  std::array<bool, 512> script_keys{};  // by SDL scancode
  SDL_Gamepad* gamepad = nullptr;
  std::uint32_t gamepad_id = 0;
  PadState pad;  // the last sample
  TouchControls touch;
  bool window_closed = false;

  // Performance overlay
  bool overlay_available = false;
  bool overlay_visible = false;
  VkImage overlay_image = VK_NULL_HANDLE;
  VkDeviceMemory overlay_memory = VK_NULL_HANDLE;
  VkImageView overlay_view = VK_NULL_HANDLE;
  std::array<HostBuffer, 4> overlay_staging;  // two frame slots, two present command buffers
  std::vector<std::uint32_t> overlay_pixels;

  // Frame slots
  std::array<FrameSlot, 2> frames;
  std::uint32_t frames_in_flight = 2;
  std::uint32_t current_frame = 0;

  // Render targets, write-back, uploads
  std::map<std::uint32_t, RenderTarget> targets;
  RenderTarget held_frame;
  bool frame_held = false;
  PlainImage upload_image;
  VkExtent2D upload_size{0, 0};
  PlainImage write_back_image;
  std::vector<std::uint32_t> readback_pixels;
  std::array<std::uint32_t, 3> readback_descriptor{};
  bool readback_available = false;
  bool readback_host_cached = false;  // the read-back buffers' memory
  bool readback_coherent = true;
  std::vector<std::uint32_t> transfer_pixels;  // reused by the read-backs before block transfers
  // Tests only: answers true when the read-back memory is to fail.
  bool (*write_back_fault)() = nullptr;

  // Screenshots and captures (captures.cpp): the requested window capture
  // (UTF-8, empty when none), the present's copy of the window with its size,
  // the last PNG task and the path it writes.
  std::string capture_path;
  VkBuffer capture_buffer = VK_NULL_HANDLE;
  VkDeviceMemory capture_memory = VK_NULL_HANDLE;
  std::uint32_t capture_width = 0;
  std::uint32_t capture_height = 0;
  std::future<bool> png_task;
  std::string last_screenshot_path;

  // Draw resources
  VkRenderPass render_pass = VK_NULL_HANDLE;
  std::array<VkRenderPass, 4> no_load_passes{};  // by mask: bit 0 colour, bit 1 depth not loaded
  UprightPass upright;
  VkShaderModule vertex_shader = VK_NULL_HANDLE;
  VkShaderModule decode_shader = VK_NULL_HANDLE;
  VkShaderModule fragment_shader = VK_NULL_HANDLE;
  VkDescriptorSetLayout texture_layout = VK_NULL_HANDLE;
  VkDescriptorSetLayout draw_layout = VK_NULL_HANDLE;
  VkDescriptorPool descriptor_pool = VK_NULL_HANDLE;
  VkDescriptorSet draw_set = VK_NULL_HANDLE;
  VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
  VkSampler linear_repeat = VK_NULL_HANDLE;
  VkSampler nearest_repeat = VK_NULL_HANDLE;
  VkSampler linear_clamp = VK_NULL_HANDLE;
  VkSampler nearest_clamp = VK_NULL_HANDLE;
  VkSampleCountFlagBits msaa_samples = VK_SAMPLE_COUNT_1_BIT;
  float max_anisotropy = 1.0f;
  VkExtent2D render_size{0, 0};
  std::uint32_t max_image_dimension = 0;  // the device's 2D image limit

  // Pipelines
  std::map<PipelineKey, VkPipeline, PipelineKeyLess> pipelines;
  PipelineKey last_pipeline_key;
  VkPipeline last_pipeline = VK_NULL_HANDLE;
  bool lookup_cache_on = true;  // FARROW_NO_LOOKUP_CACHE, read at init
  VkPipelineCache pipeline_cache = VK_NULL_HANDLE;
  std::filesystem::path pipeline_cache_path;  // empty without a data folder
  std::filesystem::path pipeline_keys_path;   // empty unless the prewarm was started
  bool pipeline_cache_changed = false;
  bool pipeline_keys_changed = false;
  std::chrono::steady_clock::time_point last_new_pipeline{};
  std::uint32_t new_pipelines = 0;  // since the last report
  double new_pipeline_ms = 0.0;
  std::uint32_t pipelines_made = 0;  // reported so far in the run
  std::unique_ptr<PipelinePrewarm> prewarm = std::make_unique<PipelinePrewarm>();
  std::uint32_t prewarm_used = 0;

  // Draw buffers
  HostBuffer vertex_buffer;
  HostBuffer index_buffer;
  VkDeviceSize min_uniform_alignment = 256;
  bool storage_range = false;  // the whole vertex buffer binds as one storage buffer
  bool gpu_decode_check = false;
  HostBuffer check_buffer;
  // The current arena slot of the vertex and index buffers, the lists every
  // draw reuses, and the uniform blocks kept within a frame.
  DrawArena arena;
  DrawLists draw_lists;
  ConstantCache constant_cache;
  RawBlockCache raw_block;

  // Interpolation
  std::int32_t frame_rate_mode = 0;
  bool trace_interpolation = false;
  InterpolationParams params;
  PresentSchedule schedule;
  FrameRateLadder ladder;
  std::array<RenderTarget, 2> pictures;
  std::array<bool, 2> picture_valid{};
  std::array<RenderTarget, 2> present_targets;
  std::array<VkCommandBuffer, 2> present_command_buffers{};
  std::array<VkFence, 2> present_fences{};
  VkQueryPool present_timestamp_pool = VK_NULL_HANDLE;
  // The recorded frames (interpolation.cpp): the one being recorded, the
  // last finished one and the one before it; the matcher with its last
  // answer; the camera motions from the older to the newer view space and
  // back; which picture holds the newest frame; the window's counters; lists
  // the blended pictures reuse.
  InterpolationFrame recording_frame;
  InterpolationFrame newer_frame;
  InterpolationFrame older_frame;
  FrameMatcher matcher;
  ScrewMotion forward_motion;
  ScrewMotion backward_motion;
  std::uint32_t newest_picture = 0;
  InterpolationStats interpolation_stats;
  // Kept across windows: the last window's milliseconds a blended and a
  // plain present took, and the serial of the last performance summary the
  // ladder saw.
  double blended_ms_each = 0.0;
  double plain_ms_each = 0.0;
  std::uint64_t ladder_summary_serial = 0;
  std::vector<std::int32_t> carried_partner;
  std::vector<std::uint8_t> newer_matched;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> base_through_keys;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> other_through_keys;
  std::vector<std::int32_t> through_partner;
  // The presents between game frames (present_between.cpp): pending while
  // an in-between picture may be due; the present slot used next; per slot
  // whether its GPU timestamps wait to be read; the acquire time-out; the
  // time the renderer's own presents (ticks) took since the flip; the draw
  // counter of the pacing poll; the Dear ImGui draw data of the current game
  // frame, drawn over every in-between picture.
  bool present_pending = false;
  std::uint32_t present_toggle = 0;
  std::array<bool, 2> present_timestamps_pending{};
  std::uint64_t acquire_timeout_ns = kPresentAcquireTimeoutNs;
  std::int64_t tick_budget_ns = 0;
  std::uint32_t pacing_poll_count = 0;
  ImDrawData* interpolated_ui_draw_data = nullptr;
  // Tests only: stands in for present_interpolated (the scheduling cases
  // need no device), and answers the result of a present's acquire in
  // place of the swapchain (VK_SUCCESS: acquire for real).
  bool (*present_stand_in)(Impl& impl, const PresentDue& due, bool report) = nullptr;
  VkResult (*acquire_fault)() = nullptr;

  // Textures (texture_cache.cpp, texture_upload.cpp): the cache by content
  // key, the texture serial, the eviction mark and the cache generation, the
  // lookups of the current display list and the last one, the decodes
  // waiting for the pool, the texture pack's replacement finder and the
  // dumper (both empty while none is open).
  TextureEntry white_texture;
  std::map<std::uint64_t, TextureEntry> texture_cache;
  std::uint64_t texture_serial = 0;
  std::uint64_t eviction_mark = 0;
  std::uint64_t cache_generation = 0;
  std::map<TextureLookupKey, TextureLookup, TextureLookupKeyLess> texture_lookups;
  TextureLookupKey last_lookup_key;
  TextureLookup* last_lookup = nullptr;
  std::vector<PendingDecode> pending_decodes;
  std::vector<std::uint32_t> decode_buffer;
  std::unique_ptr<DecodePool> decode_pool;
  ReplacementFinder find_replacement;
  TextureDumperSlot texture_dumper;
  std::set<std::uint64_t> white_texture_keys;  // traced content keys
  bool pack_enabled = true;
  bool pack_applied = false;
  bool pack_busy = false;
  bool pack_reload_requested = false;
  // The open texture pack (pack_state.cpp): its replacements on the GPU, the
  // pack itself (null while none is open), the folder it was read from with
  // its source (0 default, 1 setting, 2 switch) and the menu's status text.
  TexturePackResidency pack_residency;
  std::unique_ptr<TexturePack> texture_pack;
  std::filesystem::path pack_folder;
  std::uint8_t pack_source = 0;
  std::string pack_status;
  // The pools texture sets come from: the draw pool first, then those added
  // when every pool was full, each with the sets it holds and can hold.
  std::vector<TextureSetPool> texture_set_pools;
  bool descriptor_pool_reported = false;
  // Uploads: the current slot's ring fill and batched uploads, whether its
  // upload command buffer is begun; the reusable staging buffer and command
  // buffer of immediate uploads.
  VkDeviceSize ring_offset = 0;
  std::uint32_t batched_uploads = 0;
  bool upload_begun = false;
  HostBuffer texture_staging;
  VkCommandBuffer immediate_command_buffer = VK_NULL_HANDLE;
  // Tests only: answers true for the step of an immediate upload ("staging",
  // "command buffer", "submit") that is to fail.
  bool (*upload_fault)(const char* step) = nullptr;

  // The frame (see frame.cpp): the open pass and its target, the draw
  // serial, what the flip shows, fast mode, the arena slot of the next
  // frame and the arena slots the presents still read.
  bool render_pass_open = false;
  std::uint32_t pass_target = 0;
  std::uint32_t last_written_target = 0;
  std::uint64_t draw_serial = 0;
  MergedDraw merged;
  VkPipeline bound_pipeline = VK_NULL_HANDLE;
  bool draw_state_valid = false;
  DrawState last_state;  // the state bind_draw_state bound last; valid with draw_state_valid
  DrawState next_state;  // the state of the draw being recorded
  bool uniform_set_bound = false;
  std::uint32_t bound_uniform_offsets[3] = {};
  DrawCall palette_request;  // the CLUT read as a 512x1 texture
  bool content_changed = false;
  VkImage last_presented = VK_NULL_HANDLE;
  std::uint32_t displayed_address = 0;
  bool fast_mode = false;
  std::int64_t last_fast_present = 0;  // steady clock, ns; 0: none
  bool interpolating = false;          // interpolation active for the open frame
  std::uint32_t queries_written = 0;
  std::uint32_t next_arena_slot = 0;  // set by the interpolation recording
  std::array<std::uint32_t, 2> present_arena_masks{};
  bool fb_trace_on = false;     // FARROW_TRACE_FB_TEXTURES, read at init
  bool no_fb_textures = false;  // FARROW_NO_FB_TEXTURES, read at init
  std::set<std::array<std::uint32_t, 4>> fb_trace_large_keys;
  std::set<std::array<std::uint32_t, 7>> fb_trace_keys;
  bool upright_exhausted_reported = false;

  // Counters and flags
  std::uint64_t frame_number = 0;
  std::uint64_t frame_draw_count = 0;
  std::uint64_t host_draw_count = 0;  // Vulkan draw commands of draws, since start
  bool frame_open = false;
  bool ready = false;

  // Draw and flip diagnostics (render_diagnostics.cpp). With no switch set a
  // draw tests draw_diagnostics only and the flip hands over the roll.
  bool draw_diagnostics = false;
  bool flip_diagnostics = false;
  SceneProbe scene;
  DrawDropper draw_dropper;
  DumpWindow dump_window;
  CameraProbe camera;  // of the last flip
  float previous_yaw = 0.0f;
  FrameRateCycle frame_rate_cycle;
  ReplayCheckSchedule replay_schedule;
  void read_diagnostic_switches();
  bool sprite_trace_frame() const;
  // Before the vertex path: dumps the draw when asked; true when it is dropped.
  bool diagnose_draw_before(const DrawCall& draw, const DrawFlags& flags);
  // After the vertex path: the traces and the view records.
  void diagnose_draw_after(const DrawCall& draw, const DrawFlags& flags);
  void trace_sprites(const DrawCall& draw, const DrawFlags& flags);
  // At the flip, with the address the game shows.
  void run_flip_diagnostics(std::uint32_t showing);
  void run_frame_rate_cycle(std::int64_t now_ns);
  // At a flip that records a frame: whether a replay check is due.
  bool replay_check_now();
  // The replay check (replay_check.cpp): the recorded frames drawn again at
  // t = 0 and just past 1 against the pictures the game drew.
  void check_replay();
  // A blended picture at t drawn into present slot 0's target and read back.
  std::vector<std::uint32_t> draw_and_read_back(float t);
  void write_replay_bmp(const std::string& path, const std::vector<std::uint32_t>& pixels);
  // Compares the GPU-decoded vertices of the slot's finished frame.
  void report_gpu_decode_check(FrameSlot& slot);

  // Bring-up and teardown. init runs once; a failure leaves what was made
  // for shutdown. shutdown is safe after a failed init and again after
  // itself; it puts the record back to its defaults.
  bool init(const std::string& window_title, std::string& error);
  void shutdown();
  // Reports a lost device and ends the process with exit code 3.
  [[noreturn]] void report_device_lost(const std::string& where);

  // Builders.
  std::uint32_t find_memory_type(std::uint32_t type_bits, VkMemoryPropertyFlags wanted) const;
  bool create_image(std::uint32_t width, std::uint32_t height, VkFormat format, VkImageUsageFlags usage, VkImage& image,
                    VkDeviceMemory& memory, VkImageView& view, VkImageAspectFlags aspect, std::string& error,
                    VkSampleCountFlagBits samples = VK_SAMPLE_COUNT_1_BIT, std::uint32_t mip_levels = 1);
  bool create_host_buffer(VkDeviceSize size, VkBufferUsageFlags usage, HostBuffer& out, std::string& error);
  void destroy_host_buffer(HostBuffer& buffer);
  TextureEntry create_texture(std::uint32_t width, std::uint32_t height);
  // A set of the texture layout from the draw pools; a pool that has run out
  // gets a further one (reported once). False only when no set can be made.
  bool allocate_texture_set(VkDescriptorSet& set, VkDescriptorPool& pool);
  void free_texture_set(VkDescriptorSet& set, VkDescriptorPool& pool);
  bool create_target_images(RenderTarget& target, std::string& error);
  bool create_render_passes(std::string& error);
  bool create_ui_render_pass(std::string& error);
  bool create_ui_framebuffers(std::string& error);
  bool create_overlay_resources(std::string& error);
  bool create_level_pass(std::string& error);
  bool prepare_level_pass();
  bool create_upright_pass(std::string& error);
  bool create_draw_layouts(std::string& error);
  bool create_samplers(std::string& error);
  bool create_shader_modules(std::string& error);

  // Pipelines of the draws, the driver's pipeline cache and the keys file,
  // the background prewarm.
  VkPipeline find_pipeline(const PipelineKey& key);
  VkPipeline create_pipeline(const PipelineKey& key);
  void load_pipeline_cache();
  void save_pipeline_cache(bool force);
  void write_pipeline_cache_file();
  void write_pipeline_keys_file();
  void start_pipeline_prewarm();
  void prewarm_loop(const std::vector<PipelineKey>& keys);
  void destroy_pipelines();

  // The swapchain.
  bool build_swapchain(std::string& error);
  void recreate_swapchain();
  void refresh_display_info();
  VkExtent2D compute_render_size() const;

  // One-off work: records into a fresh command buffer, submits it and waits
  // for the queue.
  bool submit_and_wait(const std::function<void(VkCommandBuffer)>& record, std::string& error);

  // Render targets (render_targets.cpp).
  RenderTarget* find_or_create_target(std::uint32_t address, std::string& error);
  void begin_target_pass(std::uint32_t address, std::uint32_t clear_bits);
  void prepare_target_layouts(VkCommandBuffer cb, RenderTarget& target);
  void set_depth_layouts(VkCommandBuffer cb, RenderTarget& target);
  void copy_into_samples(VkCommandBuffer cb, RenderTarget& target);
  VkDescriptorSet sample_render_target(RenderTarget& target, bool opaque);
  void take_guest_signature(const tandril::GuestMemory& memory, std::uint32_t address, RenderTarget& target);
  void resize_targets(VkExtent2D extent);
  void trace_fb_texture(const DrawCall& draw);
  void flush_merged_draw();
  void end_pass();

  // Draw recording (draw_recorder.cpp).
  void record_draw(const DrawCall& draw, tandril::GuestMemory& memory);
  void record_draw_steps(const DrawCall& draw, tandril::GuestMemory& memory);
  // Binds what differs from the last bound state, then remembers it.
  void bind_draw_state(const DrawState& state);
  void bind_uniform_set(const std::uint32_t (&offsets)[3]);
  // The texture and palette sets of a draw; a texture read from a render
  // target also changes the push constants' texture_params and uv_transform.
  void choose_draw_sets(tandril::GuestMemory& memory, const DrawCall& draw, const DrawFlags& flags,
                        const FramebufferTexture& fb, Push& push, DrawState& state);

  // Frame interpolation (interpolation.cpp). record_draw_for_interpolation
  // follows every issued draw; append: the draw joined the pending merged
  // draw. draw_interpolated records one blended picture at t into the
  // present slot's target and answers the chunk mask of the frame data it
  // read (bit k: the k-th 32 MiB chunk).
  void record_draw_for_interpolation(const DrawCall& draw, bool lit, std::int32_t first_vertex,
                                     const DrawState& state, std::uint64_t vertex_offset, VkBuffer indices,
                                     std::uint64_t index_offset, std::uint32_t index_count,
                                     std::uint32_t vertex_count, bool append, bool raw);
  void clear_recording(InterpolationFrame& frame);
  void record_interpolation_frame(VkImage source, std::uint32_t displayed_fb, std::int64_t flip_moment);
  void reset_interpolation();
  std::uint32_t draw_interpolated(VkCommandBuffer cb, std::uint32_t slot, float t);
  // The presents between game frames (present_between.cpp), all times on
  // the steady clock in ns. present_at presents what falls due before the
  // deadline, sleeping until each moment; present_tick presents at most one
  // due picture without waiting, within the tick budget of half a game-frame
  // period; present_interpolated makes one present (blended, carried or one
  // of the two stored pictures) and answers whether it was made.
  void present_at(std::int64_t deadline_ns);
  void pacing_tick();
  void clear_pending_present();
  bool present_tick(std::int64_t now_ns, bool report);
  bool present_interpolated(const PresentDue& due, bool report);
  // With FARROW_INTERPOLATION_VIRTUAL_PRESENTS (a developer switch for tests):
  // right after each flip every in-between picture of the schedule up to the
  // newest frame is presented at once, whatever the time and the tick budget,
  // and the real-time paths (present_at, present_tick) present nothing; what
  // is shown then does not depend on the machine's speed.
  void present_on_virtual_schedule();
  // After each flip that went through interpolation (now: steady clock, ns):
  // once a window of at least a second is over, its trace lines and one
  // frame-rate step decision on the performance summary.
  void update_interpolation_stats(std::int64_t now, const PerfSummary& summary);

  // The frame (frame.cpp).
  void begin_frame();
  bool end_frame(std::uint32_t address, std::optional<tandril::TimePoint> moment);
  void submit_frame();
  // What a slot no longer needs once its fence signalled: overflow staging
  // buffers, and retired textures once no interpolated present still runs.
  void release_slot_resources(std::uint32_t index);
  // The command buffers to submit for cb, in order: the frame's texture
  // uploads first when cb is the frame's own. Returns 1 or 2.
  std::uint32_t collect_command_buffers(std::array<VkCommandBuffer, 2>& out, VkCommandBuffer cb);
  // The milliseconds given to PerfStats, or -1 when the slot had none.
  double read_gpu_time(FrameSlot& slot, std::uint32_t slot_index);
  void select_arena_slot(std::uint32_t slot);
  void mark_breadcrumb(VkCommandBuffer cb, const std::string& label);
  void apply_pending_resize();
  bool interpolation_active() const;
  double present_rate_target() const;
  void collect_read_back(FrameSlot& slot, bool wait);
  void write_end_timestamp();
  void wait_fence(VkFence f, const char* where);

  // Write-back and read-back (write_back.cpp).
  bool create_write_back_resources(std::string& error);
  // The copy of the target at exactly address into the current slot's
  // read-back buffer; the render pass must be ended.
  void record_write_back(std::uint32_t address);
  void finish_write_back(tandril::GuestMemory& memory);
  void read_back_for_transfer(std::uint32_t source, tandril::GuestMemory& memory);
  // Stores the picture and takes the target's guest signature again.
  void store_frame_to_guest(tandril::GuestMemory& memory, const WriteBackRecord& record, const std::uint32_t* pixels);
  // What the draw recorder keeps of the command buffer and the arena slot.
  void forget_recorded_draw_state();

  // The held frame, menu presents, image read-back (held_frame.cpp).
  void hold_frame(bool hold);
  void present_menu_frame(bool show_game);
  void present_last_picture(bool always);
  std::vector<std::uint32_t> read_image(VkImage image);

  // Screenshots and captures (captures.cpp).
  void request_window_capture(const std::string& path);
  // The screenshot key: the next free name in the data folder's screenshots.
  void screenshot_key();
  // Copies the acquired window image (in layout) into a new capture buffer;
  // the image is left in the transfer-source layout. False, copying nothing,
  // when the buffer cannot be made.
  bool copy_window_for_capture(VkCommandBuffer cb, VkImage image, VkImageLayout layout);
  // After a present that copied the window into the capture buffer.
  void write_capture(VkFence f);
  std::string take_screenshot_result();
  bool save_frame_bmp(const std::string& path);
  void destroy_capture_buffer();

  // Frame uploads (frame_upload.cpp).
  void upload_frame(std::uint32_t address, const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                    std::uint32_t stride);
  bool create_frame_upload_resources(std::uint32_t width, std::uint32_t height, std::string& error);
  void retire_upload_resources(FrameSlot& slot);

  // The present (present.cpp).
  void present_picture(VkCommandBuffer cb, VkFence f, VkImage picture, bool game_present, bool frame_buffer);
  void blit_picture(VkCommandBuffer cb, VkImage picture, VkImage destination);
  void draw_level_pass(VkCommandBuffer cb, std::uint32_t index, float angle);
  void blit_perf_overlay(VkCommandBuffer cb, VkImage destination, std::uint32_t staging_index);
  bool upload_white_pixel(std::string& error);

  // Texture uploads (texture_upload.cpp). upload_texture fills level 0 with
  // RGBA8 pixels and leaves every level readable by shaders: batched into the
  // slot's upload command buffer during a frame, else at once; false when an
  // immediate upload failed.
  bool upload_texture(VkImage image, std::uint32_t width, std::uint32_t height, const std::uint32_t* pixels);
  // create_texture and, when pixels are given, upload_texture; an empty
  // record when either failed.
  TextureEntry create_uploaded_texture(std::uint32_t width, std::uint32_t height, const std::uint32_t* pixels);
  // Copies bytes into the slot's ring (16-byte aligned) or an overflow
  // buffer; false when there is no upload command buffer or no buffer.
  bool stage_upload(const void* bytes, VkDeviceSize length, VkBuffer& buffer, VkDeviceSize& offset);
  void generate_mipmaps(VkCommandBuffer cb, VkImage image, std::uint32_t width, std::uint32_t height,
                        std::uint32_t levels);
  // Points an entry's set at its view with the sampler sharp_textures picks.
  void rewrite_texture_descriptor(TextureEntry& entry);

  // The texture pack (pack_state.cpp). start_texture_pack is init's step:
  // the residency, the pack's switches, the pack and the dumper.
  // apply_texture_pack_state runs at every frame begin: when the switches
  // differ from what is in force or a reload was asked for, the pack is
  // closed (with every cached texture) and opened again as wanted.
  void start_texture_pack(const RendererSettings& settings);
  void apply_texture_pack_state();
  void close_texture_pack();
  std::string texture_pack_status() const;
  // At every frame begin after the pack's steps: the texture-pack trace line.
  void trace_texture_pack_frame();

  // The event pump (event_pump.cpp): false once the window was asked to
  // close, and without a window.
  bool pump_events();
  void handle_finger(const SDL_Event& event);
  void update_touch_layout();
  void set_game_input_enabled(bool on);

  // Gamepads and pad sampling (pad_sampling.cpp).
  void sample_pad(bool has_focus);
  void read_gamepad(const InputSettings& config, std::uint32_t& buttons, std::int32_t& left_x,
                    std::int32_t& left_y);
  void open_first_gamepad();
  void on_gamepad_added(SDL_JoystickID id);
  void open_gamepad(SDL_JoystickID id);
  void close_gamepad();
  // Tests only: SDL's video and gamepad subsystems and a plain window
  // without Vulkan (SDL's dummy video driver serves), so that the event pump
  // and the pad sampling run without a device. shutdown takes it down.
  bool init_window_for_testing(std::string& error);

  // Settings changed while running (renderer_setters.cpp).
  void set_aspect(std::int32_t mode);
  void set_internal_scale(std::uint32_t scale);
  void set_window_scale(std::uint32_t scale);
  void set_fullscreen(bool on);
  void set_present_mode(std::int32_t mode);
  void set_sharp_textures(bool on);
  void set_frame_rate(std::uint32_t mode);
  void set_frame_rate_auto(bool on);
  bool gpu_decode_enabled() const;
  // For "mailbox" and "immediate" whether the surface offers them; true for
  // "vsync".
  bool present_mode_available(std::int32_t mode) const;
  // The Dear ImGui backend on the UI pass; true when it is attached.
  bool init_ui_backend(std::string& error);

  // The texture cache (texture_cache.cpp). lookup_texture never answers
  // null: the cached entry for the draw's texture, or the white texture.
  TextureEntry* lookup_texture(tandril::GuestMemory& memory, const DrawCall& draw);
  void invalidate_texture_lookups();
  // Waits for (or does) every pending decode and uploads its pixels.
  void finish_pending_decodes();
  // A cache hit: the serial, and the pack's replacement at a new height.
  TextureEntry& touch_texture(tandril::GuestMemory& memory, const DrawCall& draw, TextureEntry& entry);
  // Moves a texture to the current slot's retired list.
  void retire_texture(TextureEntry& texture);

  // Destroy operations: each destroys what exists and leaves null handles.
  void destroy_texture(TextureEntry& texture);
  void destroy_target(RenderTarget& target);
  void destroy_interpolation_targets();
  void destroy_level_images();
  void destroy_level_pass();
  void destroy_swapchain_views();
  void destroy_upload_resources();
  void destroy_write_back_resources();
  void destroy_staging_buffer();

 private:
  bool create_instance(std::string& error);
  bool pick_device(std::string& error);
  bool create_device(std::string& error);
  void set_up_breadcrumbs();
  bool create_frame_slots(std::string& error);
  void set_up_timestamps();
  bool create_draw_buffers(std::string& error);
  bool write_draw_set(std::string& error);
  void print_summary();
};

// One line to standard output, flushed: the renderer's start-up and texture
// pack reports.
void print_line(const std::string& line);

// The blend constants of two draw states bit for bit alike in value (a NaN
// differs).
inline bool blend_constants_equal(const float (&a)[4], const float (&b)[4]) {
  for (int i = 0; i < 4; ++i) {
    if (!(a[i] == b[i])) return false;
  }
  return true;
}

}  // namespace velmora::gpu
