// The draws' graphics pipelines: made from their key, found again through a
// one-entry cache and an ordered map, carried across runs in the driver's
// pipeline cache file and the keys file, and made ahead on a background
// thread from the keys of earlier runs. The shader modules are made here too.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <system_error>

#include "base/clock.h"
#include "base/env.h"
#include "base/part_file.h"
#include "base/paths.h"
#include "ge/perf_stats.h"
#include "gpu/renderer_impl.h"
#include "gpu/renderer_settings.h"
#include "gpu/shader_modules.h"

namespace velmora::gpu {

namespace fs = std::filesystem;

namespace {

// How long no new pipeline may have been made before an unforced save goes ahead, so a burst of
// them ends in one write instead of many.
constexpr auto kSaveQuietTime = std::chrono::seconds(3);

// The whole file, or nothing when it is missing, unreadable or larger than
// limit.
std::vector<std::uint8_t> read_file_capped(const fs::path& path, std::uintmax_t limit) {
  // Each failure gives the same empty result, which callers take as no file. The size is checked
  // before the buffer is allocated, so an oversized file costs no memory.
  if (path.empty()) return {};
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec || size == 0 || size > limit) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A file that shrank after its size was taken gives fewer bytes and is dropped whole, not passed
  // on with a tail of zeros.
  if (in.gcount() != static_cast<std::streamsize>(bytes.size())) return {};
  return bytes;
}

// Writes the bytes under the path plus ".partial" and moves that over the
// path (never through a link at either name); a failure leaves the old file as
// it was and removes the partial one, without a message.
void replace_cache_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  // The data folder may not exist yet (a fresh FARROW_DATA_DIR).
  if (path.has_parent_path()) (void)make_folders(path.parent_path());
  (void)replace_file(path, bytes, ".partial");
}

// Keeps the fraction: 1,500,000 ns give 1.5.
double milliseconds_between(tandril::TimePoint from, tandril::TimePoint to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace

// Makes a pipeline for a pass that overwrites its target: no culling, no blending, all four
// channels written. It reads no vertex buffer, so the vertex shader has to work out its positions
// itself. Viewport and scissor are dynamic and must be set before the draw. On failure the handle
// is null.
bool create_full_target_pipeline(VkDevice device, VkPipelineLayout layout, VkRenderPass pass,
                                 VkShaderModule vertex_shader, VkShaderModule fragment_shader,
                                 VkSampleCountFlagBits samples, VkPipeline& pipeline, std::string& error) {
  VkPipelineShaderStageCreateInfo stages[2]{};
  stages[0].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  stages[0].module = vertex_shader;
  stages[0].pName = "main";
  // Copies the structure type and entry point name; stage and module are then replaced.
  stages[1] = stages[0];
  stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  stages[1].module = fragment_shader;
  VkPipelineVertexInputStateCreateInfo vertex_input{};
  vertex_input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
  VkPipelineInputAssemblyStateCreateInfo assembly{};
  assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
  assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  VkPipelineViewportStateCreateInfo viewport{};
  viewport.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
  viewport.viewportCount = 1;
  viewport.scissorCount = 1;
  VkPipelineRasterizationStateCreateInfo raster{};
  raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
  raster.polygonMode = VK_POLYGON_MODE_FILL;
  raster.cullMode = VK_CULL_MODE_NONE;
  raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
  raster.lineWidth = 1.0f;
  VkPipelineMultisampleStateCreateInfo multisample{};
  multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
  multisample.rasterizationSamples = samples;
  VkPipelineColorBlendAttachmentState attachment{};
  attachment.colorWriteMask =
      VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
  VkPipelineColorBlendStateCreateInfo blend{};
  blend.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
  blend.attachmentCount = 1;
  blend.pAttachments = &attachment;
  const VkDynamicState dynamic_states[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
  VkPipelineDynamicStateCreateInfo dynamic{};
  dynamic.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
  dynamic.dynamicStateCount = 2;
  dynamic.pDynamicStates = dynamic_states;
  // No depth state is given, which Vulkan allows only for a subpass without a depth attachment.
  VkGraphicsPipelineCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
  info.stageCount = 2;
  info.pStages = stages;
  info.pVertexInputState = &vertex_input;
  info.pInputAssemblyState = &assembly;
  info.pViewportState = &viewport;
  info.pRasterizationState = &raster;
  info.pMultisampleState = &multisample;
  info.pColorBlendState = &blend;
  info.pDynamicState = &dynamic;
  info.layout = layout;
  info.renderPass = pass;
  info.subpass = 0;
  // Made without the driver's pipeline cache, so it neither depends on load_pipeline_cache nor
  // marks the cache as changed.
  const VkResult result = vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline);
  if (result != VK_SUCCESS) pipeline = VK_NULL_HANDLE;
  return vk_check(result, "vkCreateGraphicsPipelines", error);
}

// Stops at the first failure, leaving the modules made before it in their fields. It has to run
// before create_pipeline, which returns null while a module it needs is missing. gpu_decode_check
// swaps in another decode shader, and the pipelines built from raw vertices then use it.
bool VulkanRenderer::Impl::create_shader_modules(std::string& error) {
  return create_shader_module(device, ShaderId::cpu_vertex, vertex_shader, error) &&
         create_shader_module(device, gpu_decode_check ? ShaderId::vertex_decode_check : ShaderId::vertex_decode,
                              decode_shader, error) &&
         create_shader_module(device, ShaderId::draw_fragment, fragment_shader, error);
}

// Turns a key into a pipeline using just the key and the renderer's handles; it updates no map or
// counter. Both find_pipeline and the prewarm thread call it, so the shader modules, layout,
// render pass and sample count must stay unchanged while that thread runs. Null means a handle was
// missing or Vulkan refused.
VkPipeline VulkanRenderer::Impl::create_pipeline(const PipelineKey& key) {
  const VkShaderModule vertex_module = key.raw_vertices != 0 ? decode_shader : vertex_shader;
  if (vertex_module == VK_NULL_HANDLE || fragment_shader == VK_NULL_HANDLE || pipeline_layout == VK_NULL_HANDLE ||
      render_pass == VK_NULL_HANDLE) {
    return VK_NULL_HANDLE;
  }
  // Specialisation constant 0 of the fragment shader. It is fixed when the pipeline is made, so
  // draws with and without the alpha test need separate pipelines. The local value has to live
  // until the create call below returns.
  const VkBool32 alpha_test = key.alpha_test != 0 ? VK_TRUE : VK_FALSE;
  const VkSpecializationMapEntry entry{0, 0, sizeof(VkBool32)};
  VkSpecializationInfo specialisation{};
  specialisation.mapEntryCount = 1;
  specialisation.pMapEntries = &entry;
  specialisation.dataSize = sizeof alpha_test;
  specialisation.pData = &alpha_test;
  VkPipelineShaderStageCreateInfo stages[2]{};
  stages[0].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  stages[0].module = vertex_module;
  stages[0].pName = "main";
  stages[1] = stages[0];
  stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  stages[1].module = fragment_shader;
  stages[1].pSpecializationInfo = &specialisation;

  // The 40-byte vertices of the CPU decoder: position, texture coordinates,
  // colour, normal.
  const VkVertexInputBindingDescription binding{0, 40, VK_VERTEX_INPUT_RATE_VERTEX};
  // The offsets follow from the sizes: four floats take 16 bytes, two floats 8, the packed colour
  // 4 and three floats 12, which adds up to the stride of 40. They must change together with the
  // decoder's vertex layout.
  const VkVertexInputAttributeDescription attributes[4] = {
      {0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0},
      {1, 0, VK_FORMAT_R32G32_SFLOAT, 16},
      {2, 0, VK_FORMAT_R8G8B8A8_UNORM, 24},
      {3, 0, VK_FORMAT_R32G32B32_SFLOAT, 28}};
  VkPipelineVertexInputStateCreateInfo vertex_input{};
  vertex_input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
  // With raw vertices the input state stays empty: the decode shader gets no vertex attributes and
  // fetches its data itself.
  if (key.raw_vertices == 0) {
    vertex_input.vertexBindingDescriptionCount = 1;
    vertex_input.pVertexBindingDescriptions = &binding;
    vertex_input.vertexAttributeDescriptionCount = 4;
    vertex_input.pVertexAttributeDescriptions = attributes;
  }
  VkPipelineInputAssemblyStateCreateInfo assembly{};
  assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
  assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  VkPipelineViewportStateCreateInfo viewport{};
  viewport.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
  viewport.viewportCount = 1;
  viewport.scissorCount = 1;
  VkPipelineRasterizationStateCreateInfo raster{};
  raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
  raster.polygonMode = VK_POLYGON_MODE_FILL;
  raster.cullMode = key.cull != 0 ? VK_CULL_MODE_BACK_BIT : VK_CULL_MODE_NONE;
  raster.frontFace = key.front_clockwise != 0 ? VK_FRONT_FACE_CLOCKWISE : VK_FRONT_FACE_COUNTER_CLOCKWISE;
  raster.lineWidth = 1.0f;
  VkPipelineMultisampleStateCreateInfo multisample{};
  multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
  // Must equal the sample count of the render pass attachments, or the pipeline does not fit the
  // pass.
  multisample.rasterizationSamples = msaa_samples;
  VkPipelineDepthStencilStateCreateInfo depth{};
  depth.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
  depth.depthTestEnable = key.depth_test != 0 ? VK_TRUE : VK_FALSE;
  // Vulkan writes no depth while the depth test is off, so this flag matters only together with
  // depth_test.
  depth.depthWriteEnable = key.depth_write != 0 ? VK_TRUE : VK_FALSE;
  depth.depthCompareOp = vk_depth_compare(key.depth_func);
  VkPipelineColorBlendAttachmentState attachment{};
  attachment.blendEnable = key.blend != 0 ? VK_TRUE : VK_FALSE;
  attachment.srcColorBlendFactor = vk_blend_factor(key.src_factor, true);
  attachment.dstColorBlendFactor = vk_blend_factor(key.dst_factor, false);
  attachment.colorBlendOp = vk_blend_op(key.blend_op);
  // The key's factors and equation apply to colour alone. Alpha takes the source value unchanged,
  // provided color_mask lets the alpha channel through.
  attachment.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
  attachment.dstAlphaBlendFactor = VK_BLEND_FACTOR_ZERO;
  attachment.alphaBlendOp = VK_BLEND_OP_ADD;
  attachment.colorWriteMask = key.color_mask & 0xFu;
  VkPipelineColorBlendStateCreateInfo blend{};
  blend.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
  blend.attachmentCount = 1;
  blend.pAttachments = &attachment;
  // These three are left out of the key, so draws that differ just in them share a pipeline. They
  // must be set in the command buffer before drawing. The blend constants supply the colour for
  // factor codes 10 and 18.
  const VkDynamicState dynamic_states[3] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR,
                                            VK_DYNAMIC_STATE_BLEND_CONSTANTS};
  VkPipelineDynamicStateCreateInfo dynamic{};
  dynamic.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
  dynamic.dynamicStateCount = 3;
  dynamic.pDynamicStates = dynamic_states;
  VkGraphicsPipelineCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
  info.stageCount = 2;
  info.pStages = stages;
  info.pVertexInputState = &vertex_input;
  info.pInputAssemblyState = &assembly;
  info.pViewportState = &viewport;
  info.pRasterizationState = &raster;
  info.pMultisampleState = &multisample;
  info.pDepthStencilState = &depth;
  info.pColorBlendState = &blend;
  info.pDynamicState = &dynamic;
  info.layout = pipeline_layout;
  info.renderPass = render_pass;
  info.subpass = 0;
  VkPipeline pipeline = VK_NULL_HANDLE;
  // The cache handle may be null, which Vulkan accepts. With a cache, the drawing thread and the
  // prewarm thread may both be in this call, as the driver synchronises access to it.
  if (vkCreateGraphicsPipelines(device, pipeline_cache, 1, &info, nullptr, &pipeline) != VK_SUCCESS) {
    return VK_NULL_HANDLE;
  }
  return pipeline;
}

// Looks from cheapest to dearest: the last pipeline, the map, the prewarmed ones, then a new one,
// whose creation holds up the calling thread. Each success updates last_pipeline and its key as a
// pair, which the first step relies on. Null means that creation failed.
VkPipeline VulkanRenderer::Impl::find_pipeline(const PipelineKey& key) {
  // 1. Runs of draws with the same state.
  if (lookup_cache_on && last_pipeline != VK_NULL_HANDLE && pipeline_keys_equal(key, last_pipeline_key) &&
      !perf_alternate(kAltLookup)) {
    return last_pipeline;
  }
  // 2. Made before.
  if (const auto found = pipelines.find(key); found != pipelines.end()) {
    last_pipeline_key = key;
    last_pipeline = found->second;
    return found->second;
  }
  // 3. Made by the prewarm thread.
  if (prewarm->thread.joinable()) {
    const std::lock_guard lock(prewarm->mutex);
    if (const auto found = prewarm->pipelines.find(key); found != prewarm->pipelines.end()) {
      const VkPipeline pipeline = found->second;
      // Ownership moves to the main map, so destroy_pipelines meets the handle once.
      // pipeline_keys_changed stays as it is, because the key came from the keys file.
      prewarm->pipelines.erase(found);
      pipelines.emplace(key, pipeline);
      last_pipeline_key = key;
      last_pipeline = pipeline;
      ++prewarm_used;
      return pipeline;
    }
  }
  // 4-6. Made now.
  const tandril::TimePoint start = tandril::steady_now();
  const VkPipeline pipeline = create_pipeline(key);
  const tandril::TimePoint end = tandril::steady_now();
  // The time spent is also reported as a pipeline stall, so the performance figures can tell it
  // from other work.
  PerfStats::add_kind_time(StallKind::pipeline,
                           static_cast<std::uint64_t>(std::chrono::nanoseconds(end - start).count()));
  ++new_pipelines;
  new_pipeline_ms += milliseconds_between(start, end);
  if (pipeline_cache != VK_NULL_HANDLE) {
    pipeline_cache_changed = true;
    // Restarts the quiet time that save_pipeline_cache waits for.
    last_new_pipeline = end;
  }
  // A failed key is not stored, so the next draw with it tries again, and it does not get into the
  // keys file.
  if (pipeline == VK_NULL_HANDLE) return VK_NULL_HANDLE;
  pipelines.emplace(key, pipeline);
  pipeline_keys_changed = true;
  last_pipeline_key = key;
  last_pipeline = pipeline;
  return pipeline;
}

// Sets pipeline_cache and its path, which start_pipeline_prewarm needs, so it has to run first.
// Without a data folder the path is empty and the cache lives in memory for this run. When the
// cache is switched off the handle stays null, and pipelines are still made, just without it.
void VulkanRenderer::Impl::load_pipeline_cache() {
  if (env_is_set("NO_PIPELINE_CACHE")) {
    std::cout << "[render] pipeline cache off (" << env_name("NO_PIPELINE_CACHE") << ")" << std::endl;
    return;
  }
  const fs::path folder = renderer_data_directory();
  pipeline_cache_path = folder.empty() ? fs::path{} : folder / "pipeline_cache.bin";
  std::vector<std::uint8_t> data = read_file_capped(pipeline_cache_path, kPipelineCacheFileMax);
  VkPhysicalDeviceProperties properties{};
  vkGetPhysicalDeviceProperties(physical_device, &properties);
  const std::string reason =
      pipeline_cache_rejection(data, properties.vendorID, properties.deviceID, properties.pipelineCacheUUID);
  // The reason is kept for the console line, while the data itself must not reach the driver.
  if (!reason.empty()) data.clear();

  VkPipelineCacheCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
  info.initialDataSize = data.size();
  info.pInitialData = data.empty() ? nullptr : data.data();
  // The driver may still refuse data whose header fits, so a second attempt starts with an empty
  // cache.
  if (vkCreatePipelineCache(device, &info, nullptr, &pipeline_cache) != VK_SUCCESS) {
    pipeline_cache = VK_NULL_HANDLE;
    data.clear();
    info.initialDataSize = 0;
    info.pInitialData = nullptr;
    if (vkCreatePipelineCache(device, &info, nullptr, &pipeline_cache) != VK_SUCCESS) {
      pipeline_cache = VK_NULL_HANDLE;
      std::cout << "[render] no pipeline cache: vkCreatePipelineCache failed" << std::endl;
      return;
    }
  }
  if (!data.empty()) {
    std::cout << pipeline_cache_loaded_line(data.size(), path_to_utf8(pipeline_cache_path)) << std::endl;
  } else {
    std::cout << pipeline_cache_new_line(reason) << std::endl;
  }
}

// Meant to be called again and again: it returns at once when nothing is new or when the last
// pipeline is less than three seconds old. Force skips the wait but not the first test.
void VulkanRenderer::Impl::save_pipeline_cache(bool force) {
  if (new_pipelines == 0 && !pipeline_cache_changed) return;
  if (!force && tandril::steady_now() - last_new_pipeline < kSaveQuietTime) return;
  if (new_pipelines != 0) {
    // pipelines_made holds the total of the run, while the count and the time start again from 0
    // for the next report.
    pipelines_made += new_pipelines;
    std::cout << new_pipelines_line(new_pipelines, new_pipeline_ms, pipelines_made,
                                    pipeline_cache != VK_NULL_HANDLE)
              << std::endl;
    new_pipelines = 0;
    new_pipeline_ms = 0.0;
  }
  write_pipeline_cache_file();
  write_pipeline_keys_file();
}

// The usual two calls: the first asks for the size, the second fills the buffer.
void VulkanRenderer::Impl::write_pipeline_cache_file() {
  if (pipeline_cache == VK_NULL_HANDLE || !pipeline_cache_changed) return;
  // Cleared ahead of the steps that can fail, so after a failure the next attempt waits for
  // another new pipeline.
  pipeline_cache_changed = false;
  if (pipeline_cache_path.empty()) return;
  std::size_t size = 0;
  if (vkGetPipelineCacheData(device, pipeline_cache, &size, nullptr) != VK_SUCCESS || size == 0) return;
  std::vector<std::uint8_t> data(size);
  // Anything short of the whole cache (VK_INCOMPLETE when it grew meanwhile)
  // would be a damaged file: keep the old one.
  if (vkGetPipelineCacheData(device, pipeline_cache, &size, data.data()) != VK_SUCCESS) return;
  // The second call may report fewer bytes than the first, and the unused tail must not go into
  // the file.
  data.resize(size);
  replace_cache_file(pipeline_cache_path, data);
}

// Collects the keys of this run's pipelines first, so these have priority when the limit of 4,096
// is reached.
void VulkanRenderer::Impl::write_pipeline_keys_file() {
  if (!pipeline_keys_changed || pipeline_keys_path.empty()) return;
  pipeline_keys_changed = false;
  std::vector<PipelineKey> keys;
  for (const auto& [key, pipeline] : pipelines) {
    if (keys.size() == kPipelineKeysMax) break;
    keys.push_back(key);
  }
  {
    // The prewarm thread may be adding to this map. Its pipelines that no draw has taken are
    // listed too, so their keys carry over to a later run.
    const std::lock_guard lock(prewarm->mutex);
    for (const auto& [key, pipeline] : prewarm->pipelines) {
      if (keys.size() == kPipelineKeysMax) break;
      keys.push_back(key);
    }
  }
  replace_cache_file(pipeline_keys_path, pipeline_keys_file(keys));
}

// Call it after load_pipeline_cache and once the shader modules, layout and render pass exist;
// otherwise the thread gets null for its keys. Nothing is prewarmed without a pipeline cache, a
// cache path or a readable keys file.
void VulkanRenderer::Impl::start_pipeline_prewarm() {
  if (pipeline_cache == VK_NULL_HANDLE || env_is_set("NO_PIPELINE_PREWARM") || pipeline_cache_path.empty()) return;
  // Set before the file is read, so a missing or rejected list can still be replaced later. While
  // this path is empty, write_pipeline_keys_file does nothing.
  pipeline_keys_path = pipeline_cache_path.parent_path() / "pipeline_keys.bin";
  const std::vector<std::uint8_t> bytes = read_file_capped(pipeline_keys_path, kPipelineKeysFileMax);
  std::optional<std::vector<PipelineKey>> keys = read_pipeline_keys_file(bytes);
  if (!keys) return;
  prewarm->stop.store(false);
  // The key list moves into the thread's own function object, so it outlives this call. The thread
  // also uses this object, which must not go away before the thread is joined.
  prewarm->thread = std::thread([this, list = std::move(*keys)] { prewarm_loop(list); });
}

// Runs on the prewarm thread and hands its pipelines over through the shared map, from which
// find_pipeline takes them under the same mutex.
void VulkanRenderer::Impl::prewarm_loop(const std::vector<PipelineKey>& keys) {
  const tandril::TimePoint start = tandril::steady_now();
  std::uint32_t count = 0;
  for (const PipelineKey& key : keys) {
    // Checked between keys, so whoever asks it to stop waits for at most the one pipeline being
    // made.
    if (prewarm->stop.load()) break;
    {
      const std::lock_guard lock(prewarm->mutex);
      // Skips a key that the list holds twice, as long as its first pipeline is still waiting in
      // the map.
      if (prewarm->pipelines.contains(key)) continue;
    }
    // Made outside the lock, since this can take long and find_pipeline would have to wait for it
    // on the drawing thread.
    const VkPipeline pipeline = create_pipeline(key);
    if (pipeline == VK_NULL_HANDLE) continue;
    const std::lock_guard lock(prewarm->mutex);
    // If the key is already there, the map keeps its own pipeline and this one has no owner, so it
    // is destroyed here.
    if (!prewarm->pipelines.emplace(key, pipeline).second) vkDestroyPipeline(device, pipeline, nullptr);
    ++count;
  }
  // One write, so that the line stays whole beside the emulation thread's.
  std::cout << (prewarm_done_line(count, milliseconds_between(start, tandril::steady_now())) + "\n") << std::flush;
}

// The prewarm thread must be stopped and joined first, because its map is emptied here without the
// lock and it uses the cache handle. The GPU must also be done with the pipelines. The cache can
// go first, as finished pipelines do not depend on it.
void VulkanRenderer::Impl::destroy_pipelines() {
  if (pipeline_cache != VK_NULL_HANDLE) vkDestroyPipelineCache(device, pipeline_cache, nullptr);
  pipeline_cache = VK_NULL_HANDLE;
  for (auto& [key, pipeline] : pipelines) vkDestroyPipeline(device, pipeline, nullptr);
  pipelines.clear();
  for (auto& [key, pipeline] : prewarm->pipelines) vkDestroyPipeline(device, pipeline, nullptr);
  prewarm->pipelines.clear();
  // Otherwise the first step of find_pipeline could hand out a destroyed handle for a matching
  // key.
  last_pipeline = VK_NULL_HANDLE;
}

}  // namespace velmora::gpu
