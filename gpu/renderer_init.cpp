// Bringing the renderer up and taking it down: SDL, the window, the Vulkan
// instance and device and every long-lived object, in a fixed order; the
// release in the reverse order; and the report when the device is lost.

#include <SDL3/SDL_vulkan.h>
#include <imgui.h>
#include <imgui_impl_vulkan.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>

#include "base/env.h"
#include "core/game_profile.h"
#include "ge/perf_stats.h"
#include "gpu/renderer_impl.h"
#include "gpu/renderer_settings.h"

namespace velmora::gpu {

namespace {

// Bring-up is a chain in which later steps use what earlier ones left in the members: the surface
// needs the window and the instance, the device choice needs the surface, and the queue family
// found there serves the device, the command pool and the timestamps. A step the run depends on
// returns false with its reason in error; the gamepad, breadcrumbs, timestamps and overlay are
// switched off with a printed line instead. A failed init leaves its partial state behind, and the
// release chooses its path by whether the device exists. The device-lost report reads the
// breadcrumb words from mapped memory and ends the process.
bool has_extension(const std::vector<VkExtensionProperties>& list, const char* name) {
  for (const VkExtensionProperties& e : list) {
    if (std::strcmp(e.extensionName, name) == 0) return true;
  }
  return false;
}

}  // namespace

// std::endl flushes every line, so what was printed is already out if the process ends abruptly
// later.
void print_line(const std::string& line) { std::cout << line << std::endl; }

// Runs also for the temporary that shutdown assigns over the object, so what make_frame_slots sets
// up is part of the defaults a released renderer returns to.
VulkanRenderer::Impl::Impl() { make_frame_slots(frames.data(), frames.size()); }

// Only the thread is handled in this body. The Vulkan and SDL objects are released by shutdown,
// which therefore has to run before the object goes away.
VulkanRenderer::Impl::~Impl() {
  // A prewarm thread still running would end the process when its record is
  // freed: stop it first.
  if (prewarm && prewarm->thread.joinable()) {
    // The join blocks until the thread returns, so the request to stop has to come first.
    prewarm->stop.store(true);
    prewarm->thread.join();
  }
}

// Returns true only after the last step, with ready set. On false, error holds the reason and the
// objects made so far stay in the members, where shutdown finds them.
bool VulkanRenderer::Impl::init(const std::string& window_title, std::string& error) {
  // 1-2. Title and the display settings.
  title = window_title;
  // A copy taken once, so the steps in this function agree with each other. create_device fetches
  // its own copy for the multisampling and anisotropy settings.
  const RendererSettings settings = renderer_settings();
  internal_scale = clamp_internal_scale(settings.internal_scale);
  // A first value from the scale alone; it is computed again once the swapchain exists.
  render_size = initial_render_size(internal_scale);
  present_mode = settings.present_mode;
  aspect_mode = effective_aspect(settings.aspect);
  sharp_screen = settings.sharp_screen;
  sharp_textures = settings.sharp_textures;

  // 3. Interpolation: the profile's tuning and the switches that change it,
  // the game's frame period, a fresh present schedule and ladder.
  trace_interpolation = env_is_set("TRACE_INTERPOLATION");
  set_vblanks_per_game_frame(game_profile().vblanks_per_game_frame);
  params = initial_interpolation_params();
  schedule = PresentSchedule{};
  ladder = FrameRateLadder{};
  frame_rate_mode = settings.frame_rate;
  // Has to follow the assignment of a fresh ladder above, which would otherwise wipe the setting.
  ladder.set_auto(settings.frame_rate_auto);

  // 4-7. SDL and the window.
  if (!SDL_Init(SDL_INIT_VIDEO)) {
    error = std::string("SDL_Init failed: ") + SDL_GetError();
    return false;
  }
  // Records that the subsystem is up, so that shutdown gives back only what was really started,
  // even when a later step fails.
  sdl_video_started = true;
  const char* driver = SDL_GetCurrentVideoDriver();
  // SDL's dummy and offscreen drivers start successfully without showing anything, so a successful
  // SDL_Init alone does not prove there is a display.
  display_found = driver != nullptr && std::strcmp(driver, "dummy") != 0 && std::strcmp(driver, "offscreen") != 0;
  // Started apart from video so that its failure costs only the gamepad: the error is printed and
  // init goes on.
  if (SDL_InitSubSystem(SDL_INIT_GAMEPAD)) {
    sdl_gamepad_started = true;
    open_first_gamepad();
  } else {
    print_line(std::string("[pad] no gamepad support: ") + SDL_GetError());
  }
  // The stored step, or the largest below it that fits the screen's usable
  // area: a window larger than the screen would be cut by the desktop. The
  // setting stays as the player chose it.
  std::uint32_t room_width = 0, room_height = 0;
  // The room stays 0 by 0 when there is no primary display or its usable bounds are missing or
  // empty, so fitting_window_scale has to cope with an unknown size.
  SDL_Rect room{};
  if (const SDL_DisplayID display = SDL_GetPrimaryDisplay();
      display != 0 && SDL_GetDisplayUsableBounds(display, &room) && room.w > 0 && room.h > 0) {
    room_width = static_cast<std::uint32_t>(room.w);
    room_height = static_cast<std::uint32_t>(room.h);
  }
  const std::uint32_t window_scale = fitting_window_scale(settings.window_scale, room_width, room_height);
  // Compared with the clamped setting, so a stored value that was merely out of range is not
  // reported as too large for the screen. If a stored 4 passes the clamp unchanged and 3 is the
  // step that fits, the line starts with "window at x3: x4 does not fit". Full screen prints
  // nothing, as the step does not decide the visible size there.
  if (window_scale != clamp_window_scale(settings.window_scale) && !settings.fullscreen) {
    print_line("[render] window at x" + std::to_string(window_scale) + ": x" +
               std::to_string(clamp_window_scale(settings.window_scale)) + " does not fit the screen's " +
               std::to_string(room_width) + "x" + std::to_string(room_height));
  }
  const VkExtent2D window_size = window_size_for_scale(window_scale);
  // SDL_Vulkan_CreateSurface needs a window made with the Vulkan flag, so it cannot be added
  // later.
  SDL_WindowFlags flags = SDL_WINDOW_RESIZABLE | SDL_WINDOW_VULKAN;
  if (settings.fullscreen) flags |= SDL_WINDOW_FULLSCREEN;
  window = SDL_CreateWindow(title.c_str(), static_cast<int>(window_size.width), static_cast<int>(window_size.height),
                            flags);
  if (window == nullptr) {
    error = std::string("SDL_CreateWindow failed: ") + SDL_GetError();
    return false;
  }
  // Stored in full screen too, where the window's actual size is a different one.
  windowed_size = window_size;
  // No smaller than the PSP's screen: the pages are laid out for at least
  // that much.
  SDL_SetWindowMinimumSize(window, 480, 272);

  // 8-16. Instance, surface, device and breadcrumbs.
  if (!create_instance(error)) return false;
  // Made before the device is picked, because pick_device asks the queue families whether they can
  // present to this very surface.
  if (!SDL_Vulkan_CreateSurface(window, instance, nullptr, &surface)) {
    // shutdown decides by this handle whether there is a surface to destroy, so a failed call must
    // leave it null.
    surface = VK_NULL_HANDLE;
    error = std::string("SDL_Vulkan_CreateSurface failed: ") + SDL_GetError();
    return false;
  }
  // The order matters: create_device works on the physical_device and queue_family that
  // pick_device stores, and is not run when that fails.
  if (!pick_device(error) || !create_device(error)) return false;
  // create_device sets the flag only when the marker extension is among those it enables; the
  // buffer and the function pointer then need the finished device.
  if (breadcrumbs_on) set_up_breadcrumbs();

  // 17. The pipeline cache.
  lookup_cache_on = !env_is_set("NO_LOOKUP_CACHE");
  load_pipeline_cache();

  // 18. Surface format, present modes and the swapchain.
  std::uint32_t count = 0;
  // The usual Vulkan pair of calls: the first, with a null array, yields the number of entries,
  // and the second fills the array. The present modes below are fetched the same way.
  if (!vk_check(vkGetPhysicalDeviceSurfaceFormatsKHR(physical_device, surface, &count, nullptr),
                "vkGetPhysicalDeviceSurfaceFormatsKHR", error)) {
    return false;
  }
  std::vector<VkSurfaceFormatKHR> formats(count);
  if (!vk_check(vkGetPhysicalDeviceSurfaceFormatsKHR(physical_device, surface, &count, formats.data()),
                "vkGetPhysicalDeviceSurfaceFormatsKHR", error)) {
    return false;
  }
  // The second call writes back how many entries it filled, which may be fewer than the first
  // announced. Without the trim, choose_surface_format could see zeroed entries the surface never
  // offered.
  formats.resize(count);
  surface_format = choose_surface_format(formats);
  if (!vk_check(vkGetPhysicalDeviceSurfacePresentModesKHR(physical_device, surface, &count, nullptr),
                "vkGetPhysicalDeviceSurfacePresentModesKHR", error)) {
    return false;
  }
  present_modes.resize(count);
  if (!vk_check(vkGetPhysicalDeviceSurfacePresentModesKHR(physical_device, surface, &count, present_modes.data()),
                "vkGetPhysicalDeviceSurfacePresentModesKHR", error)) {
    return false;
  }
  present_modes.resize(count);
  if (!build_swapchain(error)) return false;
  // Replaces the value set at the start of init, now that there is a swapchain to go by.
  render_size = compute_render_size();

  // 19. Depth format and render passes.
  depth_format = choose_depth_format([&](VkFormat format) {
    VkFormatProperties properties{};
    vkGetPhysicalDeviceFormatProperties(physical_device, format, &properties);
    return (properties.optimalTilingFeatures & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT) != 0;
  });
  // VK_FORMAT_UNDEFINED means that no candidate passed the test above.
  if (depth_format == VK_FORMAT_UNDEFINED) {
    error = "the device offers no depth buffer format";
    return false;
  }
  if (depth_format != VK_FORMAT_D32_SFLOAT) {
    // The number printed is the VkFormat value, for example 129 for VK_FORMAT_D24_UNORM_S8_UINT.
    print_line("[render] no 32-bit float depth buffer; using format " +
               std::to_string(static_cast<std::int32_t>(depth_format)));
  }
  // A Vulkan render pass fixes the formats and sample counts of its attachments, so this has to
  // wait for the surface format, the depth format and the sample count chosen in create_device.
  if (!create_render_passes(error)) return false;

  // 20. The shader modules.
  if (!create_shader_modules(error)) return false;

  // 21-22. Draw layouts, pool, samplers, command pool.
  if (!create_draw_layouts(error)) return false;
  VkCommandPoolCreateInfo pool_info{};
  pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  // Lets one command buffer be reset by itself. Without the flag only the whole pool could be
  // reset, which would also hit the buffers of a frame still in flight, since the slots and the
  // presents share this pool.
  pool_info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pool_info.queueFamilyIndex = queue_family;
  if (!vk_check(vkCreateCommandPool(device, &pool_info, nullptr, &command_pool), "vkCreateCommandPool", error)) {
    return false;
  }

  // 23-25. Frames in flight, the frame slots, the present command buffers.
  frames_in_flight = frames_in_flight_from_switch(env_value("FRAMES_IN_FLIGHT"));
  print_line(frames_in_flight_line(frames_in_flight));
  if (!create_frame_slots(error)) return false;

  // 26. GPU timestamps.
  set_up_timestamps();

  // 27-28. Vertex and index buffers, the draw set. The draws' arenas are
  // the mapped buffers.
  if (!create_draw_buffers(error) || !write_draw_set(error)) return false;
  // The bases point straight into mapped memory, so they are valid only as long as these two
  // buffers exist; anything that recreates a buffer must set its base again.
  arena.data_base = static_cast<std::uint8_t*>(vertex_buffer.mapped);
  arena.index_base = static_cast<std::uint8_t*>(index_buffer.mapped);
  // Slot 0 matches current_frame, which create_frame_slots has just set to 0.
  set_arena_slot(arena, 0);

  // 29. The white texture.
  white_texture = create_texture(1, 1);
  // create_texture gives no error text; a null image is the sign that it failed.
  if (white_texture.image == VK_NULL_HANDLE) {
    error = "the white texture could not be made";
    return false;
  }
  if (!upload_white_pixel(error)) return false;

  // 30-31. The texture pack's residency, switches and pack; the dumper.
  start_texture_pack(settings);

  // 32. Performance overlay.
  std::string overlay_error;
  // Uses an error string of its own, because a missing overlay must not look like a failed init to
  // the caller.
  overlay_available = create_overlay_resources(overlay_error);
  if (!overlay_available) print_line("[perf] overlay unavailable: " + overlay_error);
  // Shown from the start only if its resources exist and bit 0x100 is set: flags of 0x101 show it,
  // flags of 0x0ff do not.
  overlay_visible = overlay_available && (perf_mode_flags() & 0x100u) != 0;

  // 33-36. Device name, the prewarm, the summary.
  VkPhysicalDeviceProperties properties{};
  vkGetPhysicalDeviceProperties(physical_device, &properties);
  device_name = properties.deviceName;
  max_image_dimension = properties.limits.maxImageDimension2D;
  fb_trace_on = env_is_set("TRACE_FB_TEXTURES");
  no_fb_textures = env_is_set("NO_FB_TEXTURES");
  read_diagnostic_switches();
  // No step from here on can make init return false, so a failed init never leaves this thread
  // running.
  start_pipeline_prewarm();
  print_summary();
  ready = true;
  return true;
}

// Asks for the extensions SDL needs for its surfaces, plus portability enumeration where the
// loader offers it. SDL's video part and the window must be up before this is called.
bool VulkanRenderer::Impl::create_instance(std::string& error) {
  Uint32 sdl_count = 0;
  const char* const* sdl_extensions = SDL_Vulkan_GetInstanceExtensions(&sdl_count);
  if (sdl_extensions == nullptr) {
    error = std::string("SDL_Vulkan_GetInstanceExtensions failed: ") + SDL_GetError();
    return false;
  }
  // SDL owns the returned array, so the names are copied into a list that can grow.
  std::vector<const char*> extensions(sdl_extensions, sdl_extensions + sdl_count);
  std::uint32_t count = 0;
  std::vector<VkExtensionProperties> available;
  if (vkEnumerateInstanceExtensionProperties(nullptr, &count, nullptr) == VK_SUCCESS) {
    available.resize(count);
    // A failed query ends in an empty list. That only means the optional extension is not
    // requested; creating the instance is still tried.
    if (vkEnumerateInstanceExtensionProperties(nullptr, &count, available.data()) != VK_SUCCESS) count = 0;
    available.resize(count);
  }
  VkInstanceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  if (has_extension(available, VK_KHR_PORTABILITY_ENUMERATION_EXTENSION_NAME)) {
    extensions.push_back(VK_KHR_PORTABILITY_ENUMERATION_EXTENSION_NAME);
    // The flag and the extension belong together. Without them the loader leaves out drivers that
    // are not fully conformant, such as those layered on Metal, and pick_device might find
    // nothing.
    info.flags |= VK_INSTANCE_CREATE_ENUMERATE_PORTABILITY_BIT_KHR;
  }
  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.pApplicationName = game_profile().product_id;
  app.apiVersion = VK_API_VERSION_1_1;
  info.pApplicationInfo = &app;
  info.enabledExtensionCount = static_cast<std::uint32_t>(extensions.size());
  info.ppEnabledExtensionNames = extensions.data();
  const VkResult result = vkCreateInstance(&info, nullptr, &instance);
  // The handle is not meaningful after a failure, and shutdown tests it against null to know
  // whether there is an instance to destroy.
  if (result != VK_SUCCESS) instance = VK_NULL_HANDLE;
  return vk_check(result, "vkCreateInstance", error);
}

// Chooses a device by its type and then looks on that one device for a queue family that can both
// draw and present.
bool VulkanRenderer::Impl::pick_device(std::string& error) {
  std::uint32_t count = 0;
  if (!vk_check(vkEnumeratePhysicalDevices(instance, &count, nullptr), "vkEnumeratePhysicalDevices", error)) {
    return false;
  }
  std::vector<VkPhysicalDevice> devices(count);
  // With no devices the second call is skipped, so the caller gets the plain message below.
  if (count != 0 &&
      !vk_check(vkEnumeratePhysicalDevices(instance, &count, devices.data()), "vkEnumeratePhysicalDevices", error)) {
    return false;
  }
  devices.resize(count);
  if (devices.empty()) {
    error = "no Vulkan device found";
    return false;
  }
  // Kept parallel to devices, one entry for each in the same order, because the index
  // choose_physical_device returns is applied to devices. Leaving out an entry here would select
  // the wrong device.
  std::vector<VkPhysicalDeviceType> types;
  for (VkPhysicalDevice d : devices) {
    VkPhysicalDeviceProperties properties{};
    vkGetPhysicalDeviceProperties(d, &properties);
    types.push_back(properties.deviceType);
  }
  physical_device = devices[choose_physical_device(types)];

  std::uint32_t family_count = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(physical_device, &family_count, nullptr);
  std::vector<VkQueueFamilyProperties> families(family_count);
  vkGetPhysicalDeviceQueueFamilyProperties(physical_device, &family_count, families.data());
  // Takes the first family that does both, so one queue serves drawing and presenting and images
  // need no transfer between families. If family 0 only copies, family 1 draws but cannot present
  // and family 2 does both, queue_family becomes 2.
  for (std::uint32_t i = 0; i < family_count; ++i) {
    if ((families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) == 0) continue;
    VkBool32 supported = VK_FALSE;
    if (vkGetPhysicalDeviceSurfaceSupportKHR(physical_device, i, surface, &supported) == VK_SUCCESS && supported) {
      queue_family = i;
      return true;
    }
  }
  error = "no graphics queue with presentation support";
  return false;
}

// Settles the optional features before the device exists, since extensions and features cannot be
// switched on afterwards. What was decided stays in members for the later steps: breadcrumbs_on,
// gpu_decode_check, msaa_samples and max_anisotropy.
bool VulkanRenderer::Impl::create_device(std::string& error) {
  const RendererSettings settings = renderer_settings();
  std::uint32_t count = 0;
  std::vector<VkExtensionProperties> available;
  if (vkEnumerateDeviceExtensionProperties(physical_device, nullptr, &count, nullptr) == VK_SUCCESS) {
    available.resize(count);
    if (vkEnumerateDeviceExtensionProperties(physical_device, nullptr, &count, available.data()) != VK_SUCCESS) {
      count = 0;
    }
    available.resize(count);
  }
  // The swapchain extension is asked for without looking it up; on a device that lacks it
  // vkCreateDevice fails and the error is reported there.
  std::vector<const char*> extensions{VK_KHR_SWAPCHAIN_EXTENSION_NAME};
  // Vulkan requires this extension to be enabled on every device that lists it.
  if (has_extension(available, "VK_KHR_portability_subset")) extensions.push_back("VK_KHR_portability_subset");
  if (env_is_set("GPU_BREADCRUMBS")) {
    if (has_extension(available, VK_AMD_BUFFER_MARKER_EXTENSION_NAME)) {
      extensions.push_back(VK_AMD_BUFFER_MARKER_EXTENSION_NAME);
      breadcrumbs_on = true;
    } else {
      print_line("[render] " + env_name("GPU_BREADCRUMBS") + " needs VK_AMD_buffer_marker, which this device lacks");
    }
  }

  VkPhysicalDeviceFeatures offered{};
  vkGetPhysicalDeviceFeatures(physical_device, &offered);
  // Starts with everything off and turns on only what is wanted and offered. Requesting a feature
  // the device does not offer would make vkCreateDevice fail.
  VkPhysicalDeviceFeatures features{};
  if (env_is_set("CHECK_GPU_DECODE")) {
    if (offered.vertexPipelineStoresAndAtomics) {
      // Storage buffer writes from the vertex stage need this feature. The flag next to it makes
      // write_draw_set add the check buffer.
      features.vertexPipelineStoresAndAtomics = VK_TRUE;
      gpu_decode_check = true;
    } else {
      print_line("[render] " + env_name("CHECK_GPU_DECODE") +
                 " needs vertexPipelineStoresAndAtomics, which this device lacks");
    }
  }
  // With this feature on, accesses outside a bound buffer's range are kept from touching memory
  // beyond the buffer. The switch turns it off, and the printed line tells which case holds.
  if (offered.robustBufferAccess && !env_is_set("NO_ROBUST_BUFFERS")) features.robustBufferAccess = VK_TRUE;
  print_line(robust_buffer_line(features.robustBufferAccess == VK_TRUE));

  VkPhysicalDeviceProperties properties{};
  vkGetPhysicalDeviceProperties(physical_device, &properties);
  // Both limits are passed because the colour and depth attachments used together need the same
  // sample count, which must therefore be supported for both.
  msaa_samples = choose_msaa_samples(settings.msaa, properties.limits.framebufferColorSampleCounts,
                                     properties.limits.framebufferDepthSampleCounts);
  const AnisotropyChoice anisotropy =
      choose_anisotropy(settings.anisotropy, offered.samplerAnisotropy == VK_TRUE, properties.limits.maxSamplerAnisotropy);
  // The feature has to be enabled here for a sampler to be allowed to use anisotropy later.
  if (anisotropy.enable) features.samplerAnisotropy = VK_TRUE;
  max_anisotropy = anisotropy.maximum;
  print_line(multisampling_line(msaa_samples, max_anisotropy));

  // The create infos hold pointers to this value, to features and to the extension list, so all of
  // these must stay alive until vkCreateDevice returns.
  const float priority = 1.0f;
  VkDeviceQueueCreateInfo queue_info{};
  queue_info.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
  queue_info.queueFamilyIndex = queue_family;
  queue_info.queueCount = 1;
  queue_info.pQueuePriorities = &priority;
  VkDeviceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
  info.queueCreateInfoCount = 1;
  info.pQueueCreateInfos = &queue_info;
  info.enabledExtensionCount = static_cast<std::uint32_t>(extensions.size());
  info.ppEnabledExtensionNames = extensions.data();
  info.pEnabledFeatures = &features;
  const VkResult result = vkCreateDevice(physical_device, &info, nullptr, &device);
  if (result != VK_SUCCESS) {
    // The null handle sends shutdown down its short path without a device, and the two flags are
    // cleared because nothing they stand for was enabled.
    device = VK_NULL_HANDLE;
    breadcrumbs_on = false;
    gpu_decode_check = false;
  }
  if (!vk_check(result, "vkCreateDevice", error)) return false;
  // Index 0 is the one queue requested above. The queue belongs to the device and is not destroyed
  // separately.
  vkGetDeviceQueue(device, queue_family, 0, &queue);
  return true;
}

void VulkanRenderer::Impl::set_up_breadcrumbs() {
  // Without them the run goes on, only the report of a lost device is
  // shorter.
  std::string ignored;
  if (create_host_buffer(kBreadcrumbBufferBytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, breadcrumb_buffer, ignored)) {
    auto* words = static_cast<std::uint32_t*>(breadcrumb_buffer.mapped);
    // Word 0 is read back as the marker reached and word 1 as the marker finished. Both start at
    // 0, so a device lost before any marker was written does not report leftover memory.
    words[0] = 0;
    words[1] = 0;
    // The command belongs to an extension, so its address is asked of the device; the answer is
    // null when the device does not provide it.
    write_buffer_marker =
        reinterpret_cast<PFN_vkCmdWriteBufferMarkerAMD>(vkGetDeviceProcAddr(device, "vkCmdWriteBufferMarkerAMD"));
  }
  // One test for both failures: without the buffer the pointer was never looked up, and without
  // the command the buffer has no use. Clearing the flag keeps the report from counting on
  // markers.
  if (write_buffer_marker == nullptr) {
    destroy_host_buffer(breadcrumb_buffer);
    breadcrumbs_on = false;
  }
  print_line(std::string("[render] GPU breadcrumbs ") + (write_buffer_marker != nullptr ? "on" : "unavailable"));
}

// Makes the command buffers and fences for every slot in frames, whatever number of frames in
// flight was chosen, then the objects for the presents. The command pool must exist.
bool VulkanRenderer::Impl::create_frame_slots(std::string& error) {
  auto allocate = [&](VkCommandBuffer* out, std::uint32_t n) {
    VkCommandBufferAllocateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    info.commandPool = command_pool;
    info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    info.commandBufferCount = n;
    return vk_check(vkAllocateCommandBuffers(device, &info, out), "vkAllocateCommandBuffers", error);
  };
  VkFenceCreateInfo fence_info{};
  fence_info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
  // The fences start signalled so that the first wait on one returns at once; nothing has been
  // submitted yet that could signal it.
  fence_info.flags = VK_FENCE_CREATE_SIGNALED_BIT;
  for (FrameSlot& slot : frames) {
    if (!allocate(&slot.command_buffer, 1) || !allocate(&slot.upload_command_buffer, 1) ||
        !vk_check(vkCreateFence(device, &fence_info, nullptr, &slot.fence), "vkCreateFence", error)) {
      return false;
    }
  }
  // These are second names for the handles of slot 0, not objects of their own. The slots own
  // them, and shutdown destroys each fence through its slot only.
  command_buffer = frames[0].command_buffer;
  fence = frames[0].fence;
  upload_command_buffer = frames[0].upload_command_buffer;
  current_frame = 0;

  // The presents between game frames; their fences and the acquire
  // semaphores are checked like every other object, since a frame would
  // otherwise wait on a handle that does not exist.
  if (!allocate(present_command_buffers.data(), 2)) return false;
  for (VkFence& f : present_fences) {
    if (!vk_check(vkCreateFence(device, &fence_info, nullptr, &f), "vkCreateFence", error)) return false;
  }
  VkSemaphoreCreateInfo semaphore_info{};
  semaphore_info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
  for (VkSemaphore& s : acquire_semaphores) {
    if (!vk_check(vkCreateSemaphore(device, &semaphore_info, nullptr, &s), "vkCreateSemaphore", error)) return false;
  }
  return true;
}

// Sets up GPU timing if the switch, the queue family and the device allow it. The reason string
// steers the function: empty means all is well so far, and any text ends in the line that says why
// there is no GPU time.
void VulkanRenderer::Impl::set_up_timestamps() {
  std::uint32_t family_count = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(physical_device, &family_count, nullptr);
  std::vector<VkQueueFamilyProperties> families(family_count);
  vkGetPhysicalDeviceQueueFamilyProperties(physical_device, &family_count, families.data());
  // Zero valid bits is how Vulkan says that a queue family cannot write timestamps, so an index
  // outside the list is treated the same way.
  const std::uint32_t bits = queue_family < family_count ? families[queue_family].timestampValidBits : 0;
  VkPhysicalDeviceProperties properties{};
  vkGetPhysicalDeviceProperties(physical_device, &properties);
  // Nanoseconds per tick: with a period of 10, a difference of 500 ticks is 5000 ns.
  const float period = properties.limits.timestampPeriod;
  std::string reason =
      timestamp_unavailable_reason(env_is_set("NO_GPU_TIMESTAMPS"), env_name("NO_GPU_TIMESTAMPS"), bits, period);
  if (reason.empty()) {
    VkQueryPoolCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
    info.queryType = VK_QUERY_TYPE_TIMESTAMP;
    info.queryCount = kTimestampQueries;
    if (vkCreateQueryPool(device, &info, nullptr, &timestamp_pool) != VK_SUCCESS) {
      timestamp_pool = VK_NULL_HANDLE;
      reason = "vkCreateQueryPool failed";
    }
    // The same description is used again with another size. If only this pool fails, its handle
    // stays null and the frame timings go on without it.
    info.queryCount = kPresentTimestampQueries;
    if (vkCreateQueryPool(device, &info, nullptr, &present_timestamp_pool) != VK_SUCCESS) {
      present_timestamp_pool = VK_NULL_HANDLE;
    }
    if (reason.empty()) {
      timestamp_period = period;
      // The namespace is spelled out because the member of the same name hides the free function
      // inside this class.
      timestamp_mask = gpu::timestamp_mask(bits);
      print_line(timestamps_line(bits, period));
    }
  }
  if (!reason.empty()) {
    PerfStats::mark_no_gpu_time();
    print_line(no_gpu_time_line(reason));
  }
}

bool VulkanRenderer::Impl::create_draw_buffers(std::string& error) {
  // One buffer carries vertices, indices, uniform blocks and the raw data read as storage, so it
  // needs all four usages; write_draw_set binds it both as uniform and as storage buffer.
  constexpr VkBufferUsageFlags kVertexUsage = VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
                                              VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
  if (!create_host_buffer(kVertexBufferBytes, kVertexUsage, vertex_buffer, error) ||
      !create_host_buffer(kIndexBufferBytes, VK_BUFFER_USAGE_INDEX_BUFFER_BIT, index_buffer, error)) {
    return false;
  }
  VkPhysicalDeviceProperties properties{};
  vkGetPhysicalDeviceProperties(physical_device, &properties);
  // Never below 16, so a limit of 4 becomes 16 while 64 or 256 is kept.
  min_uniform_alignment = std::max<VkDeviceSize>(properties.limits.minUniformBufferOffsetAlignment, 16);
  // True when the whole vertex buffer fits into one storage binding; otherwise write_draw_set
  // binds a shorter range.
  storage_range = properties.limits.maxStorageBufferRange >= kVertexBufferBytes;
  return true;
}

// Fills the one descriptor set the draws share. It has to run after create_draw_buffers, because
// the descriptors name those buffers; if the vertex buffer were ever recreated, the set would have
// to be written again.
bool VulkanRenderer::Impl::write_draw_set(std::string& error) {
  VkDescriptorSetAllocateInfo allocate{};
  allocate.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
  allocate.descriptorPool = descriptor_pool;
  allocate.descriptorSetCount = 1;
  allocate.pSetLayouts = &draw_layout;
  if (!vk_check(vkAllocateDescriptorSets(device, &allocate, &draw_set), "vkAllocateDescriptorSets", error)) {
    return false;
  }
  if (gpu_decode_check) {
    // The check is a diagnostic, so a failure here is not passed on: the handle stays null and the
    // binding is left out below.
    std::string ignored;
    create_host_buffer(kCheckBufferBytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, check_buffer, ignored);
  }
  VkPhysicalDeviceProperties properties{};
  vkGetPhysicalDeviceProperties(physical_device, &properties);
  // A device that cannot bind the whole vertex buffer as one storage buffer
  // gets the part it can bind (GPU vertex decoding stays off there).
  const VkDeviceSize storage_bytes = std::min<VkDeviceSize>(kVertexBufferBytes, properties.limits.maxStorageBufferRange);
  // The position in this array is the binding number. The first three are blocks in the vertex
  // buffer; their offset is 0 here because a dynamic offset given at bind time selects the actual
  // block. Binding 3 is the storage view and binding 4 the check buffer.
  const VkDescriptorBufferInfo buffers[5] = {
      {vertex_buffer.buffer, 0, kEnvironmentBlockBytes},
      {vertex_buffer.buffer, 0, kObjectBlockBytes},
      {vertex_buffer.buffer, 0, kRawBlockBytes},
      {vertex_buffer.buffer, 0, storage_bytes},
      {check_buffer.buffer, 0, VK_WHOLE_SIZE}};
  VkWriteDescriptorSet writes[5]{};
  // Stops at 4 when there is no check buffer, so its null handle never reaches
  // vkUpdateDescriptorSets.
  const std::uint32_t count = check_buffer.buffer != VK_NULL_HANDLE ? 5 : 4;
  for (std::uint32_t i = 0; i < count; ++i) {
    writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    writes[i].dstSet = draw_set;
    writes[i].dstBinding = i;
    writes[i].descriptorCount = 1;
    // Bindings 0 to 2 are dynamic uniform buffers, 3 and 4 storage buffers. The types must match
    // those declared in draw_layout.
    writes[i].descriptorType = i < 3 ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    writes[i].pBufferInfo = &buffers[i];
  }
  vkUpdateDescriptorSets(device, count, writes, 0, nullptr);
  return true;
}

void VulkanRenderer::Impl::print_summary() {
  VkPhysicalDeviceProperties properties{};
  vkGetPhysicalDeviceProperties(physical_device, &properties);
  VkPhysicalDeviceMemoryProperties memory{};
  vkGetPhysicalDeviceMemoryProperties(physical_device, &memory);
  // Guards the array access: an index outside the reported memory types gives flags of 0.
  const VkMemoryPropertyFlags flags = vertex_buffer.memory_type < memory.memoryTypeCount
                                          ? memory.memoryTypes[vertex_buffer.memory_type].propertyFlags
                                          : 0;
  print_line(vulkan_line(properties, vertex_buffer.memory_type, flags, depth_format));
  print_line(renderer_line(device_name, render_size));
}

// Works after a complete init and after one that stopped part way, hence the null tests. Many
// handles are not cleared one by one; the assignment of a fresh Impl at the end resets them, so a
// second call finds no device and nothing left to destroy.
void VulkanRenderer::Impl::shutdown() {
  // 1. The gamepad.
  if (gamepad != nullptr) SDL_CloseGamepad(gamepad);
  // Cleared at once, so that close_gamepad further down does not see a handle that is already
  // closed.
  gamepad = nullptr;

  if (device == VK_NULL_HANDLE) {
    // 2. Init stopped before the device: the window, and the surface and
    // instance when they were made.
    if (surface != VK_NULL_HANDLE) vkDestroySurfaceKHR(instance, surface, nullptr);
    if (instance != VK_NULL_HANDLE) vkDestroyInstance(instance, nullptr);
    if (window != nullptr) SDL_DestroyWindow(window);
  } else {
    // 3-4. Idle device; the UI's backend.
    vkDeviceWaitIdle(device);
    // The backend releases Vulkan objects of its own, so it needs the live device, and it keeps
    // its state in the ImGui context, so it is skipped when that is already gone.
    if (ui_attached && ImGui::GetCurrentContext() != nullptr) ImGui_ImplVulkan_Shutdown();
    ui_attached = false;

    // 5-7. Swapchain views, passes of the present, textures, slot lists.
    destroy_swapchain_views();
    destroy_level_pass();
    if (ui_render_pass != VK_NULL_HANDLE) vkDestroyRenderPass(device, ui_render_pass, nullptr);
    ui_render_pass = VK_NULL_HANDLE;
    invalidate_texture_lookups();
    for (auto& [key, texture] : texture_cache) destroy_texture(texture);
    texture_cache.clear();
    for (FrameSlot& slot : frames) {
      for (TextureEntry& texture : slot.retired_textures) destroy_texture(texture);
      slot.retired_textures.clear();
      for (HostBuffer& buffer : slot.retired_buffers) destroy_host_buffer(buffer);
      slot.retired_buffers.clear();
      for (HostBuffer& buffer : slot.overflow_buffers) destroy_host_buffer(buffer);
      slot.overflow_buffers.clear();
      destroy_host_buffer(slot.staging_ring);
    }

    // 8. The texture pack's residency, the pack's loaders, the dumper.
    pack_residency.stop();
    close_texture_pack();
    replace_texture_dumper(texture_dumper, TextureDumperSlot{});

    // 9. White texture, overlay, uploads, write-back, breadcrumbs.
    destroy_texture(white_texture);
    for (HostBuffer& staging : overlay_staging) destroy_host_buffer(staging);
    if (overlay_view != VK_NULL_HANDLE) vkDestroyImageView(device, overlay_view, nullptr);
    if (overlay_image != VK_NULL_HANDLE) vkDestroyImage(device, overlay_image, nullptr);
    if (overlay_memory != VK_NULL_HANDLE) vkFreeMemory(device, overlay_memory, nullptr);
    overlay_view = VK_NULL_HANDLE;
    overlay_image = VK_NULL_HANDLE;
    overlay_memory = VK_NULL_HANDLE;
    destroy_upload_resources();
    destroy_write_back_resources();
    destroy_capture_buffer();
    destroy_host_buffer(breadcrumb_buffer);

    // 10. The prewarm thread: stopped and joined before pipelines go.
    if (prewarm) {
      prewarm->stop.store(true);
      if (prewarm->thread.joinable()) prewarm->thread.join();
    }
    if (prewarm_used != 0) {
      print_line("[render] " + std::to_string(prewarm_used) + " pipelines came from the background prewarm");
    }

    // 11. The pipeline cache and the keys file, saved at once.
    save_pipeline_cache(true);

    // 12-13. The pending decodes are dropped and the decode pool stops;
    // then the pipelines go.
    pending_decodes.clear();
    decode_pool.reset();
    destroy_pipelines();

    // 14. Draw buffers and samplers.
    destroy_host_buffer(vertex_buffer);
    destroy_host_buffer(index_buffer);
    for (VkSampler* s : {&linear_repeat, &nearest_repeat, &linear_clamp, &nearest_clamp}) {
      if (*s != VK_NULL_HANDLE) vkDestroySampler(device, *s, nullptr);
    }

    // 15. Render targets, the held picture, the interpolation targets.
    for (auto& [address, target] : targets) destroy_target(target);
    targets.clear();
    destroy_target(held_frame);
    destroy_interpolation_targets();

    // 16. Descriptor pool, layouts, shader modules, check buffer.
    if (descriptor_pool != VK_NULL_HANDLE) vkDestroyDescriptorPool(device, descriptor_pool, nullptr);
    // Starts at 1, so entry 0 is not destroyed through this list; with an empty list the loop does
    // nothing.
    for (std::size_t i = 1; i < texture_set_pools.size(); ++i) {
      vkDestroyDescriptorPool(device, texture_set_pools[i].pool, nullptr);
    }
    texture_set_pools.clear();
    for (VkDescriptorSetLayout layout : {texture_layout, draw_layout}) {
      if (layout != VK_NULL_HANDLE) vkDestroyDescriptorSetLayout(device, layout, nullptr);
    }
    if (pipeline_layout != VK_NULL_HANDLE) vkDestroyPipelineLayout(device, pipeline_layout, nullptr);
    for (VkShaderModule module : {vertex_shader, decode_shader}) {
      if (module != VK_NULL_HANDLE) vkDestroyShaderModule(device, module, nullptr);
    }
    destroy_host_buffer(check_buffer);
    if (fragment_shader != VK_NULL_HANDLE) vkDestroyShaderModule(device, fragment_shader, nullptr);

    // 17. Present fences and the presents' timestamp pool.
    for (VkFence f : present_fences) {
      if (f != VK_NULL_HANDLE) vkDestroyFence(device, f, nullptr);
    }
    if (present_timestamp_pool != VK_NULL_HANDLE) vkDestroyQueryPool(device, present_timestamp_pool, nullptr);

    // 18. The upright pass; the main pass and its variants.
    if (upright.pipeline != VK_NULL_HANDLE) vkDestroyPipeline(device, upright.pipeline, nullptr);
    if (upright.pipeline_layout != VK_NULL_HANDLE) vkDestroyPipelineLayout(device, upright.pipeline_layout, nullptr);
    if (upright.pool != VK_NULL_HANDLE) vkDestroyDescriptorPool(device, upright.pool, nullptr);
    if (upright.set_layout != VK_NULL_HANDLE) vkDestroyDescriptorSetLayout(device, upright.set_layout, nullptr);
    for (VkShaderModule module : {upright.vertex_shader, upright.fragment_shader}) {
      if (module != VK_NULL_HANDLE) vkDestroyShaderModule(device, module, nullptr);
    }
    if (upright.render_pass != VK_NULL_HANDLE) vkDestroyRenderPass(device, upright.render_pass, nullptr);
    if (render_pass != VK_NULL_HANDLE) vkDestroyRenderPass(device, render_pass, nullptr);
    for (VkRenderPass pass : no_load_passes) {
      if (pass != VK_NULL_HANDLE) vkDestroyRenderPass(device, pass, nullptr);
    }

    // 19. Semaphores, slot fences, the frame timestamp pool, the texture
    // staging buffer, the command pool.
    for (VkSemaphore s : acquire_semaphores) {
      if (s != VK_NULL_HANDLE) vkDestroySemaphore(device, s, nullptr);
    }
    for (VkSemaphore s : image_semaphores) {
      if (s != VK_NULL_HANDLE) vkDestroySemaphore(device, s, nullptr);
    }
    // Only the fences are released here; the slots' command buffers go with the command pool
    // below.
    for (FrameSlot& slot : frames) {
      if (slot.fence != VK_NULL_HANDLE) vkDestroyFence(device, slot.fence, nullptr);
    }
    if (timestamp_pool != VK_NULL_HANDLE) vkDestroyQueryPool(device, timestamp_pool, nullptr);
    destroy_staging_buffer();
    // Frees every command buffer allocated from the pool, those of the slots as well as those of
    // the presents.
    if (command_pool != VK_NULL_HANDLE) vkDestroyCommandPool(device, command_pool, nullptr);

    // 20. Swapchain, device, surface, instance, window.
    if (swapchain != VK_NULL_HANDLE) vkDestroySwapchainKHR(device, swapchain, nullptr);
    vkDestroyDevice(device, nullptr);
    if (surface != VK_NULL_HANDLE) vkDestroySurfaceKHR(instance, surface, nullptr);
    if (instance != VK_NULL_HANDLE) vkDestroyInstance(instance, nullptr);
    if (window != nullptr) SDL_DestroyWindow(window);
  }
  // SDL's subsystems go back as init took them; the tilt forgets the
  // gamepad first.
  close_gamepad();
  // Tested separately from video, since init carries on without gamepad support. SDL counts the
  // users of a subsystem, so another part of the program that started it keeps it running.
  if (sdl_gamepad_started) SDL_QuitSubSystem(SDL_INIT_GAMEPAD);
  if (sdl_video_started) SDL_QuitSubSystem(SDL_INIT_VIDEO);

  // 21. Back to the defaults.
  *this = Impl();
}

// Prints what is known about the loss and does not return: the process ends with exit code 3. The
// destructor's thread join is not run on this path.
void VulkanRenderer::Impl::report_device_lost(const std::string& where) {
  std::uint32_t finished = 0;
  std::uint32_t reached = 0;
  // Needs the mapped memory as well as the flag; without either, both numbers stay 0 and the
  // report is told that there are no breadcrumbs.
  const bool breadcrumbs = breadcrumbs_on && breadcrumb_buffer.mapped != nullptr;
  if (breadcrumbs) {
    // The GPU writes these words without the compiler knowing, so volatile forces a real read of
    // each.
    const auto* words = static_cast<const volatile std::uint32_t*>(breadcrumb_buffer.mapped);
    reached = words[0];
    finished = words[1];
  }
  for (const std::string& line : device_lost_report(where, breadcrumbs, finished, reached, breadcrumb_count,
                                                    *breadcrumb_labels)) {
    std::cout << line << '\n';
  }
  // The log copier reads both streams: everything written must be in them
  // before the process ends without running destructors.
  std::cout.flush();
  std::cerr.flush();
  // _exit skips the flush of the C streams that a normal exit does, so they are flushed by hand
  // too.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(3);
}

}  // namespace velmora::gpu
