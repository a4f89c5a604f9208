// The renderer's long-lived Vulkan objects other than the draw pipelines:
// memory, images, textures and render-target images, the render passes, the
// draw layouts and samplers, the overlay resources, and the operations that
// destroy each kind of object.

#include <algorithm>
#include <cstring>
#include <iostream>
#include <memory>

#include "base/env.h"
#include "gpu/renderer_impl.h"
#include "gpu/shader_modules.h"

namespace velmora::gpu {

namespace {

// Start and end layouts are the same, so an image must already be in `layout` when the pass begins
// and is still in it afterwards. Contents are stored, which lets a later pass load them; stencil
// contents are not kept. The helper also serves the depth attachment.
VkAttachmentDescription colour_attachment(VkFormat format, VkSampleCountFlagBits samples, VkAttachmentLoadOp load,
                                          VkImageLayout layout) {
  VkAttachmentDescription a{};
  a.format = format;
  a.samples = samples;
  a.loadOp = load;
  a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  a.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  a.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
  a.initialLayout = layout;
  a.finalLayout = layout;
  return a;
}

// A pass of one colour attachment and nothing else.
bool single_colour_pass(VkDevice device, VkFormat format, VkSampleCountFlagBits samples, VkAttachmentLoadOp load,
                        VkImageLayout layout, VkRenderPass& pass, std::string& error) {
  const VkAttachmentDescription attachment = colour_attachment(format, samples, load, layout);
  // The subpass draws in the colour attachment layout whatever `layout` is. Where the two differ,
  // as for the level pass with its transfer destination layout, the render pass itself moves the
  // image over before drawing and back at the end.
  const VkAttachmentReference ref{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  VkSubpassDescription subpass{};
  subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  subpass.colorAttachmentCount = 1;
  subpass.pColorAttachments = &ref;
  VkRenderPassCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
  info.attachmentCount = 1;
  info.pAttachments = &attachment;
  info.subpassCount = 1;
  info.pSubpasses = &subpass;
  return vk_check(vkCreateRenderPass(device, &info, nullptr, &pass), "vkCreateRenderPass", error);
}

// A set layout of one combined image sampler for the fragment stage.
bool sampler_set_layout(VkDevice device, VkDescriptorSetLayout& layout, std::string& error) {
  VkDescriptorSetLayoutBinding binding{};
  binding.binding = 0;
  binding.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  binding.descriptorCount = 1;
  binding.stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
  VkDescriptorSetLayoutCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
  info.bindingCount = 1;
  info.pBindings = &binding;
  return vk_check(vkCreateDescriptorSetLayout(device, &info, nullptr, &layout), "vkCreateDescriptorSetLayout", error);
}

// A pool of combined image samplers whose sets are freed one by one.
bool sampler_pool(VkDevice device, std::uint32_t sets, VkDescriptorPool& pool, std::string& error) {
  const VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, sets};
  VkDescriptorPoolCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
  info.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
  info.maxSets = sets;
  info.poolSizeCount = 1;
  info.pPoolSizes = &size;
  return vk_check(vkCreateDescriptorPool(device, &info, nullptr, &pool), "vkCreateDescriptorPool", error);
}

// The single push constant range starts at offset 0, and every stage in `push_stages` sees all of
// it. Vulkan wants `push_bytes` to be a non-zero multiple of 4; the callers here pass 4, 32 and
// 128.
bool make_pipeline_layout(VkDevice device, const VkDescriptorSetLayout* layouts, std::uint32_t layout_count,
                          VkShaderStageFlags push_stages, std::uint32_t push_bytes, VkPipelineLayout& out,
                          std::string& error) {
  const VkPushConstantRange push{push_stages, 0, push_bytes};
  VkPipelineLayoutCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  info.setLayoutCount = layout_count;
  info.pSetLayouts = layouts;
  info.pushConstantRangeCount = 1;
  info.pPushConstantRanges = &push;
  return vk_check(vkCreatePipelineLayout(device, &info, nullptr, &out), "vkCreatePipelineLayout", error);
}

// One filter serves both magnification and minification, and one address mode serves all three
// axes. A `max_lod` of 0 pins sampling to the base level.
bool make_sampler(VkDevice device, VkFilter filter, VkSamplerAddressMode address, VkSamplerMipmapMode mip_mode,
                  float max_lod, float anisotropy, VkSampler& out, std::string& error) {
  VkSamplerCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
  info.magFilter = filter;
  info.minFilter = filter;
  info.mipmapMode = mip_mode;
  info.addressModeU = address;
  info.addressModeV = address;
  info.addressModeW = address;
  // An anisotropy of 1.0 or less turns the feature off and is stored as 1.0, while 8.0 turns it on
  // with a limit of 8. Values above 1.0 need the device to have been created with the sampler
  // anisotropy feature.
  info.anisotropyEnable = anisotropy > 1.0f ? VK_TRUE : VK_FALSE;
  info.maxAnisotropy = anisotropy > 1.0f ? anisotropy : 1.0f;
  info.compareEnable = VK_FALSE;
  info.minLod = 0.0f;
  info.maxLod = max_lod;
  info.borderColor = VK_BORDER_COLOR_INT_OPAQUE_BLACK;
  info.unnormalizedCoordinates = VK_FALSE;
  return vk_check(vkCreateSampler(device, &info, nullptr, &out), "vkCreateSampler", error);
}

// Takes one set from the pool. The set can be returned through free_set only if the pool was
// created with the free bit, as sampler_pool does.
bool allocate_set(VkDevice device, VkDescriptorPool pool, VkDescriptorSetLayout layout, VkDescriptorSet& set,
                  std::string& error) {
  VkDescriptorSetAllocateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
  info.descriptorPool = pool;
  info.descriptorSetCount = 1;
  info.pSetLayouts = &layout;
  return vk_check(vkAllocateDescriptorSets(device, &info, &set), "vkAllocateDescriptorSets", error);
}

// The views must come in the order of the attachments of `pass`, and each image must be at least
// as large as `extent`.
bool make_framebuffer(VkDevice device, VkRenderPass pass, const VkImageView* views, std::uint32_t count,
                      VkExtent2D extent, VkFramebuffer& out, std::string& error) {
  VkFramebufferCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
  info.renderPass = pass;
  info.attachmentCount = count;
  info.pAttachments = views;
  info.width = extent.width;
  info.height = extent.height;
  info.layers = 1;
  return vk_check(vkCreateFramebuffer(device, &info, nullptr, &out), "vkCreateFramebuffer", error);
}

// Setting the handle to null makes a second destroy harmless, so cleanup code can run over
// half-built objects. It does not wait for the GPU: the caller must know that no pending work
// still uses the object.
template <typename Handle, typename Destroy>
void destroy_handle(VkDevice device, Handle& handle, Destroy destroy) {
  if (handle != VK_NULL_HANDLE) destroy(device, handle, nullptr);
  handle = VK_NULL_HANDLE;
}

// A null pool means there is nothing to return the set to, since sets die with their pool. The
// handle is then simply dropped.
void free_set(VkDevice device, VkDescriptorPool pool, VkDescriptorSet& set) {
  if (set != VK_NULL_HANDLE && pool != VK_NULL_HANDLE) vkFreeDescriptorSets(device, pool, 1, &set);
  set = VK_NULL_HANDLE;
}

// The order matters: the view refers to the image and the image is bound to the memory, so each
// goes before what it rests on.
void destroy_plain_image(VkDevice device, VkImageView& view, VkImage& image, VkDeviceMemory& memory) {
  destroy_handle(device, view, vkDestroyImageView);
  destroy_handle(device, image, vkDestroyImage);
  destroy_handle(device, memory, vkFreeMemory);
}

}  // namespace

// Binding 0 matches the layout from sampler_set_layout. The set promises that the image is in the
// shader read-only layout, so it must have been moved there by the time a draw samples it. The set
// must not be in use by pending GPU work while it is rewritten.
void write_image_set(VkDevice device, VkDescriptorSet set, VkSampler sampler, VkImageView view) {
  const VkDescriptorImageInfo image{sampler, view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  VkWriteDescriptorSet write{};
  write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
  write.dstSet = set;
  write.dstBinding = 0;
  write.descriptorCount = 1;
  write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  write.pImageInfo = &image;
  vkUpdateDescriptorSets(device, 1, &write, 0, nullptr);
}

// Returns each slot to its default state in place by ending its life and starting a new one, which
// needs no assignment operator. All `n` slots must hold live objects on entry.
void make_frame_slots(FrameSlot* slots, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    std::destroy_at(slots + i);
    std::construct_at(slots + i);
  }
}

// Three-way lexicographic order by unsigned word: the first difference decides, and if there is
// none the shorter list comes first. {1, 2} against {1, 3} gives -1, {1, 2, 0} against {1, 2}
// gives 1, and two empty lists give 0.
std::int8_t compare_word_lists(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// Records a barrier that makes all earlier commands finish before any later one starts, so callers
// need not name stages, at the price of a full stall. `old_layout` must be the image's real
// layout, or undefined if its contents may be lost. Only array layer 0 is covered, and only the
// mip levels given.
void transition_image(VkCommandBuffer command_buffer, VkImage image, VkImageLayout old_layout, VkImageLayout new_layout,
                      VkImageAspectFlags aspect, std::uint32_t first_level, std::uint32_t level_count) {
  VkImageMemoryBarrier barrier{};
  barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
  // Only earlier writes have to be made visible. Earlier reads are already ordered by the stage
  // masks.
  barrier.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
  barrier.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
  barrier.oldLayout = old_layout;
  barrier.newLayout = new_layout;
  barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.image = image;
  barrier.subresourceRange = {aspect, first_level, level_count, 0, 1};
  vkCmdPipelineBarrier(command_buffer, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0,
                       nullptr, 0, nullptr, 1, &barrier);
}

// Takes the lowest index that the resource allows and that has every wanted flag. With `type_bits`
// 0b1010, type 0 is skipped by its bit; if type 1 lacks a flag and type 3 has them all, the result
// is 3.
std::uint32_t VulkanRenderer::Impl::find_memory_type(std::uint32_t type_bits, VkMemoryPropertyFlags wanted) const {
  VkPhysicalDeviceMemoryProperties properties{};
  vkGetPhysicalDeviceMemoryProperties(physical_device, &properties);
  for (std::uint32_t i = 0; i < properties.memoryTypeCount; ++i) {
    // Comparing the masked flags with `wanted` demands all of them. A plain non-zero test would
    // accept memory that is host visible but not coherent.
    if ((type_bits & (1u << i)) != 0 && (properties.memoryTypes[i].propertyFlags & wanted) == wanted) return i;
  }
  return 0;
}

// The handles are written straight into the caller's references as each step succeeds. On failure
// those already made stay there, and the caller must destroy them, as create_texture does through
// destroy_texture. A new image has undefined contents and layout, so it needs a transition before
// its first use.
bool VulkanRenderer::Impl::create_image(std::uint32_t width, std::uint32_t height, VkFormat format,
                                        VkImageUsageFlags usage, VkImage& image, VkDeviceMemory& memory,
                                        VkImageView& view, VkImageAspectFlags aspect, std::string& error,
                                        VkSampleCountFlagBits samples, std::uint32_t mip_levels) {
  VkImageCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
  info.imageType = VK_IMAGE_TYPE_2D;
  info.format = format;
  info.extent = {width, height, 1};
  info.mipLevels = mip_levels;
  info.arrayLayers = 1;
  info.samples = samples;
  info.tiling = VK_IMAGE_TILING_OPTIMAL;
  info.usage = usage;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  if (!vk_check(vkCreateImage(device, &info, nullptr, &image), "vkCreateImage", error)) return false;
  VkMemoryRequirements requirements{};
  vkGetImageMemoryRequirements(device, image, &requirements);
  VkMemoryAllocateInfo allocate{};
  allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  allocate.allocationSize = requirements.size;
  allocate.memoryTypeIndex = find_memory_type(requirements.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
  if (!vk_check(vkAllocateMemory(device, &allocate, nullptr, &memory), "vkAllocateMemory", error)) return false;
  // Each image has an allocation of its own, so the offset is 0 and destroying the image can free
  // the memory with it.
  if (!vk_check(vkBindImageMemory(device, image, memory, 0), "vkBindImageMemory", error)) return false;
  // Vulkan allows a view only on an image with a usage that can be viewed. An image used for
  // transfers alone, such as the overlay's, gets a null view, and that counts as success.
  constexpr VkImageUsageFlags kViewed = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT |
                                        VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT |
                                        VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
  if ((usage & kViewed) == 0) {
    view = VK_NULL_HANDLE;
    return true;
  }
  VkImageViewCreateInfo view_info{};
  view_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
  view_info.image = image;
  view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
  view_info.format = format;
  view_info.subresourceRange = {aspect, 0, mip_levels, 0, 1};
  return vk_check(vkCreateImageView(device, &view_info, nullptr, &view), "vkCreateImageView", error);
}

// Builds into a local buffer and hands it over only when every step has worked, so `out` is either
// complete and mapped or empty. What `out` held before is overwritten without being destroyed, so
// pass in an empty buffer or one already destroyed.
bool VulkanRenderer::Impl::create_host_buffer(VkDeviceSize size, VkBufferUsageFlags usage, HostBuffer& out,
                                              std::string& error) {
  HostBuffer made;
  made.size = size;
  VkBufferCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  info.size = size;
  info.usage = usage;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  bool ok = vk_check(vkCreateBuffer(device, &info, nullptr, &made.buffer), "vkCreateBuffer", error);
  if (ok) {
    VkMemoryRequirements requirements{};
    vkGetBufferMemoryRequirements(device, made.buffer, &requirements);
    VkMemoryAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    allocate.allocationSize = requirements.size;
    // Coherent memory spares the users of `mapped` explicit flushes and invalidates. The chosen
    // type is kept in the buffer for later inspection.
    made.memory_type = find_memory_type(requirements.memoryTypeBits,
                                        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    allocate.memoryTypeIndex = made.memory_type;
    ok = vk_check(vkAllocateMemory(device, &allocate, nullptr, &made.memory), "vkAllocateMemory", error);
  }
  // A buffer that is not bound or not mapped would crash its first use:
  // binding and mapping are checked like the creation.
  if (ok) ok = vk_check(vkBindBufferMemory(device, made.buffer, made.memory, 0), "vkBindBufferMemory", error);
  // The whole allocation stays mapped for the life of the buffer; destroy_host_buffer unmaps it.
  if (ok) ok = vk_check(vkMapMemory(device, made.memory, 0, VK_WHOLE_SIZE, 0, &made.mapped), "vkMapMemory", error);
  if (ok && made.mapped == nullptr) {
    error = "vkMapMemory gave no address";
    ok = false;
  }
  // The cleanup copes with any stage of failure, because handles not reached are still null and
  // are skipped.
  if (!ok) {
    destroy_host_buffer(made);
    out = HostBuffer{};
    return false;
  }
  out = made;
  return true;
}

// Unmapping comes before the memory is freed. The final reset also clears the size and the mapped
// address, so that no stale pointer survives, and a second call does nothing.
void VulkanRenderer::Impl::destroy_host_buffer(HostBuffer& buffer) {
  if (buffer.mapped != nullptr && buffer.memory != VK_NULL_HANDLE) vkUnmapMemory(device, buffer.memory);
  destroy_handle(device, buffer.buffer, vkDestroyBuffer);
  destroy_handle(device, buffer.memory, vkFreeMemory);
  buffer = HostBuffer{};
}

// Gives an empty entry on failure and drops the error text, so callers must look at the entry
// itself. On success the image has no pixels yet and is still in the undefined layout, although
// its set already promises the shader read-only one: it must be filled and transitioned before a
// draw samples it.
TextureEntry VulkanRenderer::Impl::create_texture(std::uint32_t width, std::uint32_t height) {
  TextureEntry texture;
  const std::uint32_t levels = texture_mip_levels(width, height, max_anisotropy);
  VkImageUsageFlags usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
  // A texture with several mip levels must also be readable by transfer commands; one with a
  // single level is only written by them.
  if (levels > 1) usage |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  std::string ignored;
  // The set is asked for only once the image exists. If either step fails, destroy_texture
  // releases whatever was made.
  if (!create_image(width, height, VK_FORMAT_R8G8B8A8_UNORM, usage, texture.image, texture.memory, texture.view,
                    VK_IMAGE_ASPECT_COLOR_BIT, ignored, VK_SAMPLE_COUNT_1_BIT, levels) ||
      !allocate_texture_set(texture.descriptor_set, texture.set_pool)) {
    destroy_texture(texture);
    return {};
  }
  // The filter is fixed in the set at this point, so a later change of `sharp_textures` reaches
  // this texture only if its set is written again.
  write_image_set(device, texture.descriptor_set, sharp_textures ? nearest_repeat : linear_repeat, texture.view);
  texture.last_use = ++texture_serial;
  return texture;
}

// Without multisampling, draws go straight to the colour image. With it, they go to a separate
// multisample image and are resolved into the colour image, which is single-sampled in both cases.
// On failure the parts already made stay in `target` for destroy_target.
bool VulkanRenderer::Impl::create_target_images(RenderTarget& target, std::string& error) {
  const VkExtent2D size = render_size;
  const bool multisampled = msaa_samples != VK_SAMPLE_COUNT_1_BIT;
  VkImageUsageFlags colour_usage =
      VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  // A shader may read the colour image only when multisampling is on; otherwise the image is
  // limited to transfers and drawing.
  if (multisampled) colour_usage |= VK_IMAGE_USAGE_SAMPLED_BIT;
  if (!create_image(size.width, size.height, VK_FORMAT_R8G8B8A8_UNORM, colour_usage, target.colour_image,
                    target.colour_memory, target.colour_view, VK_IMAGE_ASPECT_COLOR_BIT, error)) {
    return false;
  }
  // Depth has the same sample count as the image drawn into, as the subpass in
  // create_render_passes requires.
  if (!create_image(size.width, size.height, depth_format, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT,
                    target.depth_image, target.depth_memory, target.depth_view, depth_aspect(depth_format), error,
                    msaa_samples)) {
    return false;
  }
  if (multisampled) {
    // This image can be neither copied nor sampled. Its contents are reached only through passes
    // that draw into it or resolve it.
    if (!create_image(size.width, size.height, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                      target.multisample_image, target.multisample_memory, target.multisample_view,
                      VK_IMAGE_ASPECT_COLOR_BIT, error, msaa_samples)) {
      return false;
    }
    // The upright pass draws into the multisample image alone, so it needs a framebuffer without
    // depth or resolve. create_render_passes has to run first, or this framebuffer is left out.
    if (upright.render_pass != VK_NULL_HANDLE &&
        !make_framebuffer(device, upright.render_pass, &target.multisample_view, 1, size, target.sample_framebuffer,
                          error)) {
      return false;
    }
    // The order follows the attachment indices in create_render_passes: 0 is drawn into, 1 is
    // depth and 2 receives the resolve. Swapping entries would break the match with the render
    // pass.
    const VkImageView views[3] = {target.multisample_view, target.depth_view, target.colour_view};
    return make_framebuffer(device, render_pass, views, 3, size, target.framebuffer, error);
  }
  const VkImageView views[2] = {target.colour_view, target.depth_view};
  return make_framebuffer(device, render_pass, views, 2, size, target.framebuffer, error);
}

// The sample count and depth format must be settled before this runs. The main pass is required,
// and so is the upright pass when multisampling; the variants that skip loading are optional.
bool VulkanRenderer::Impl::create_render_passes(std::string& error) {
  const bool multisampled = msaa_samples != VK_SAMPLE_COUNT_1_BIT;
  // The variants differ only in their load operations, which do not count for render pass
  // compatibility in Vulkan. Framebuffers and pipelines made for the main pass therefore work with
  // each of them.
  auto make = [&](bool load_colour, bool load_depth, VkRenderPass& pass, std::string& why) {
    // The third entry is the resolve target. It is never loaded, because the resolve at the end of
    // the subpass overwrites the drawn area.
    VkAttachmentDescription attachments[3] = {
        colour_attachment(VK_FORMAT_R8G8B8A8_UNORM, msaa_samples,
                          load_colour ? VK_ATTACHMENT_LOAD_OP_LOAD : VK_ATTACHMENT_LOAD_OP_DONT_CARE,
                          VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL),
        colour_attachment(depth_format, msaa_samples,
                          load_depth ? VK_ATTACHMENT_LOAD_OP_LOAD : VK_ATTACHMENT_LOAD_OP_DONT_CARE,
                          VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL),
        colour_attachment(VK_FORMAT_R8G8B8A8_UNORM, VK_SAMPLE_COUNT_1_BIT, VK_ATTACHMENT_LOAD_OP_DONT_CARE,
                          VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL)};
    const VkAttachmentReference colour_ref{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    const VkAttachmentReference depth_ref{1, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
    const VkAttachmentReference resolve_ref{2, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkSubpassDescription subpass{};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &colour_ref;
    subpass.pDepthStencilAttachment = &depth_ref;
    if (multisampled) subpass.pResolveAttachments = &resolve_ref;
    VkRenderPassCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
    // With a count of 2 the resolve entry in the array is ignored, so the same array serves both
    // cases.
    info.attachmentCount = multisampled ? 3 : 2;
    info.pAttachments = attachments;
    info.subpassCount = 1;
    info.pSubpasses = &subpass;
    return vk_check(vkCreateRenderPass(device, &info, nullptr, &pass), "vkCreateRenderPass", why);
  };
  // The main pass loads both colour and depth, so drawing can stop and be taken up again in a new
  // pass without losing the picture.
  if (!make(true, true, render_pass, error)) return false;
  if (multisampled && !create_upright_pass(error)) return false;
  if (!env_is_set("NO_CLEAR_LOAD")) {
    // A variant that cannot be made stays null: the main pass serves.
    std::string ignored;
    // Bit 0 of the mask skips loading colour and bit 1 skips loading depth: 1 drops colour only, 2
    // drops depth only and 3 drops both. Mask 0 would equal the main pass, so that slot is not
    // filled. A pass that skips a load leaves undefined contents, so it suits only draws that
    // first clear or cover what was skipped.
    for (std::uint32_t mask = 1; mask < 4; ++mask) {
      if (!make((mask & 1) == 0, (mask & 2) == 0, no_load_passes[mask], ignored)) no_load_passes[mask] = VK_NULL_HANDLE;
    }
  }
  return true;
}

// Made once and then kept, with the surface format of that first call; destroy_swapchain_views
// leaves it alone. Loading the colour keeps the picture already in the swapchain image beneath
// what is drawn.
bool VulkanRenderer::Impl::create_ui_render_pass(std::string& error) {
  if (ui_render_pass != VK_NULL_HANDLE) return true;
  return single_colour_pass(device, surface_format.format, VK_SAMPLE_COUNT_1_BIT, VK_ATTACHMENT_LOAD_OP_LOAD,
                            VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, ui_render_pass, error);
}

// Framebuffer i belongs to swapchain view i. The function appends, so the list must be empty on
// entry, and the render pass and the views must exist. After a failure the framebuffers already
// made remain in the list for destroy_swapchain_views.
bool VulkanRenderer::Impl::create_ui_framebuffers(std::string& error) {
  for (VkImageView view : swapchain_views) {
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    if (!make_framebuffer(device, ui_render_pass, &view, 1, swapchain_extent, framebuffer, error)) return false;
    ui_framebuffers.push_back(framebuffer);
  }
  return true;
}

// The overlay image is only copied to and from, never sampled or drawn into, so create_image
// leaves `overlay_view` null.
bool VulkanRenderer::Impl::create_overlay_resources(std::string& error) {
  if (!create_image(kOverlayWidth, kOverlayHeight, VK_FORMAT_R8G8B8A8_UNORM,
                    VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, overlay_image, overlay_memory,
                    overlay_view, VK_IMAGE_ASPECT_COLOR_BIT, error)) {
    return false;
  }
  // One element per pixel, all zero, which is transparent black in this format.
  overlay_pixels.assign(kOverlayWidth * kOverlayHeight, 0);
  for (HostBuffer& staging : overlay_staging) {
    if (!create_host_buffer(kOverlayBytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, staging, error)) return false;
  }
  return true;
}

// Each step is skipped if its object exists, so a call after a partial failure carries on where
// the last one stopped. The pipeline is made last, which is why a pipeline alone proves that
// everything it needs is there.
bool VulkanRenderer::Impl::create_level_pass(std::string& error) {
  if (level.pipeline != VK_NULL_HANDLE) return true;
  // The swapchain image must be in the transfer destination layout when this pass begins, and it
  // is left in that layout. Its old contents are cleared, so whatever is to be turned must have
  // been copied out first.
  if (level.render_pass == VK_NULL_HANDLE &&
      !single_colour_pass(device, surface_format.format, VK_SAMPLE_COUNT_1_BIT, VK_ATTACHMENT_LOAD_OP_CLEAR,
                          VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, level.render_pass, error)) {
    return false;
  }
  if (level.sampler == VK_NULL_HANDLE &&
      !make_sampler(device, VK_FILTER_LINEAR, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, VK_SAMPLER_MIPMAP_MODE_NEAREST,
                    0.0f, 1.0f, level.sampler, error)) {
    return false;
  }
  if (level.set_layout == VK_NULL_HANDLE && !sampler_set_layout(device, level.set_layout, error)) return false;
  // prepare_level_pass takes one set per swapchain image, so the pool is sized for up to eight
  // images. A rebuild frees the old sets before it takes new ones.
  if (level.pool == VK_NULL_HANDLE && !sampler_pool(device, 8, level.pool, error)) return false;
  // The 32 bytes go to the fragment stage alone, and the push commands must name that same stage.
  if (level.pipeline_layout == VK_NULL_HANDLE &&
      !make_pipeline_layout(device, &level.set_layout, 1, VK_SHADER_STAGE_FRAGMENT_BIT, 32, level.pipeline_layout,
                            error)) {
    return false;
  }
  if (level.vertex_shader == VK_NULL_HANDLE &&
      !create_shader_module(device, ShaderId::level_vertex, level.vertex_shader, error)) {
    return false;
  }
  if (level.fragment_shader == VK_NULL_HANDLE &&
      !create_shader_module(device, ShaderId::level_fragment, level.fragment_shader, error)) {
    return false;
  }
  return create_full_target_pipeline(device, level.pipeline_layout, level.render_pass, level.vertex_shader,
                                     level.fragment_shader, VK_SAMPLE_COUNT_1_BIT, level.pipeline, error);
}

// Cheap to call repeatedly: it returns at once while there is one picture per swapchain image.
// destroy_swapchain_views empties the list, so a new swapchain leads to a rebuild here.
bool VulkanRenderer::Impl::prepare_level_pass() {
  if (level.failed) return false;
  // An empty list never counts as ready. Without that test, zero pictures against zero views would
  // match and create_level_pass would be skipped.
  if (!level.pictures.empty() && level.pictures.size() == swapchain_views.size()) return true;
  std::string error;
  bool ok = create_level_pass(error);
  if (ok) {
    destroy_level_images();
    level.pictures.resize(swapchain_views.size());
    // Testing `ok` in the loop condition stops at the first failure; the cleanup below then covers
    // both finished and untouched entries.
    for (std::size_t i = 0; ok && i < level.pictures.size(); ++i) {
      LevelPicture& picture = level.pictures[i];
      // Picture i receives its pixels by transfer and is then sampled, while its framebuffer
      // points at swapchain image i. Two images are needed because the pass cannot sample the
      // image it is drawing into.
      ok = create_image(swapchain_extent.width, swapchain_extent.height, surface_format.format,
                        VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, picture.image, picture.memory,
                        picture.view, VK_IMAGE_ASPECT_COLOR_BIT, error) &&
           allocate_set(device, level.pool, level.set_layout, picture.descriptor_set, error);
      if (ok) {
        write_image_set(device, picture.descriptor_set, level.sampler, picture.view);
        ok = make_framebuffer(device, level.render_pass, &swapchain_views[i], 1, swapchain_extent, picture.framebuffer,
                              error);
      }
    }
  }
  if (ok) return true;
  std::cout << "[render] cannot turn the picture for the level horizon: " << error << std::endl;
  destroy_level_images();
  // The flag makes later calls give up at once, so the message is not printed every time. Shared
  // objects such as the sampler stay until destroy_level_pass.
  level.failed = true;
  return false;
}

// Built step by step like create_level_pass, so it can be called again after a partial failure.
// The old colour is not loaded, so the draw has to cover the whole target.
bool VulkanRenderer::Impl::create_upright_pass(std::string& error) {
  if (upright.render_pass == VK_NULL_HANDLE &&
      !single_colour_pass(device, VK_FORMAT_R8G8B8A8_UNORM, msaa_samples, VK_ATTACHMENT_LOAD_OP_DONT_CARE,
                          VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, upright.render_pass, error)) {
    return false;
  }
  if (upright.set_layout == VK_NULL_HANDLE && !sampler_set_layout(device, upright.set_layout, error)) return false;
  // At most 256 sets can be live at once. destroy_target returns a target's set to this pool.
  if (upright.pool == VK_NULL_HANDLE && !sampler_pool(device, 256, upright.pool, error)) return false;
  if (upright.pipeline_layout == VK_NULL_HANDLE &&
      !make_pipeline_layout(device, &upright.set_layout, 1, VK_SHADER_STAGE_VERTEX_BIT, 4, upright.pipeline_layout,
                            error)) {
    return false;
  }
  if (upright.vertex_shader == VK_NULL_HANDLE &&
      !create_shader_module(device, ShaderId::upright_vertex, upright.vertex_shader, error)) {
    return false;
  }
  if (upright.fragment_shader == VK_NULL_HANDLE &&
      !create_shader_module(device, ShaderId::upright_fragment, upright.fragment_shader, error)) {
    return false;
  }
  // The pipeline is built with the same sample count as its render pass; a mismatch between the
  // two would be invalid.
  if (upright.pipeline != VK_NULL_HANDLE) return true;
  return create_full_target_pipeline(device, upright.pipeline_layout, upright.render_pass, upright.vertex_shader,
                                     upright.fragment_shader, msaa_samples, upright.pipeline, error);
}

// Has no checks for existing objects, unlike the level and upright passes, so the handles must be
// null on entry: a second call would overwrite live ones. `max_anisotropy` must be known by then,
// since the samplers are made last.
bool VulkanRenderer::Impl::create_draw_layouts(std::string& error) {
  if (!sampler_set_layout(device, texture_layout, error)) return false;

  VkDescriptorSetLayoutBinding bindings[5]{};
  // Bindings 0 to 2 are uniform buffers with dynamic offsets, so one set can serve many draws that
  // read different parts of a buffer. Every bind of this set must supply exactly three offsets, in
  // binding order.
  const VkDescriptorType types[5] = {
      VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC,
      VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER};
  for (std::uint32_t i = 0; i < 5; ++i) {
    bindings[i].binding = i;
    bindings[i].descriptorType = types[i];
    bindings[i].descriptorCount = 1;
    bindings[i].stageFlags = VK_SHADER_STAGE_VERTEX_BIT;
  }
  // Binding 0 is the only one the fragment stage reads as well; the others are for the vertex
  // stage alone.
  bindings[0].stageFlags = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
  VkDescriptorSetLayoutCreateInfo layout_info{};
  layout_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
  layout_info.bindingCount = 5;
  layout_info.pBindings = bindings;
  if (!vk_check(vkCreateDescriptorSetLayout(device, &layout_info, nullptr, &draw_layout), "vkCreateDescriptorSetLayout",
                error)) {
    return false;
  }

  // Three dynamic uniform buffers and two storage buffers are just what one draw set uses, so the
  // pool has room for a single one. The image samplers are for texture sets.
  const VkDescriptorPoolSize sizes[3] = {{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, kDescriptorPoolImageSamplers},
                                         {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 3},
                                         {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 2}};
  VkDescriptorPoolCreateInfo pool_info{};
  pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
  pool_info.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
  pool_info.maxSets = kDescriptorPoolSets;
  pool_info.poolSizeCount = 3;
  pool_info.pPoolSizes = sizes;
  if (!vk_check(vkCreateDescriptorPool(device, &pool_info, nullptr, &descriptor_pool), "vkCreateDescriptorPool",
                error)) {
    return false;
  }

  // Sets 0 and 2 share one layout, so the same texture set can be bound at either index. Set 1
  // holds the buffers.
  const VkDescriptorSetLayout set_layouts[3] = {texture_layout, draw_layout, texture_layout};
  // Vulkan guarantees 128 bytes of push constants on every device, so a larger block would need a
  // check of the device limit. Both stages share the range, so pushes into it must name both.
  if (!make_pipeline_layout(device, set_layouts, 3, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 128,
                            pipeline_layout, error)) {
    return false;
  }
  return create_samplers(error);
}

// The chain stops at the first failure and keeps the samplers already made. Only `linear_repeat`
// depends on anisotropy: with it on, levels are blended and a limit of 1000 leaves the whole mip
// chain open. The other three stay at the base level.
bool VulkanRenderer::Impl::create_samplers(std::string& error) {
  const bool anisotropic = max_anisotropy > 1.0f;
  return make_sampler(device, VK_FILTER_LINEAR, VK_SAMPLER_ADDRESS_MODE_REPEAT,
                      anisotropic ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST,
                      anisotropic ? 1000.0f : 1.0f, max_anisotropy, linear_repeat, error) &&
         make_sampler(device, VK_FILTER_NEAREST, VK_SAMPLER_ADDRESS_MODE_REPEAT, VK_SAMPLER_MIPMAP_MODE_NEAREST, 0.0f,
                      1.0f, nearest_repeat, error) &&
         make_sampler(device, VK_FILTER_LINEAR, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, VK_SAMPLER_MIPMAP_MODE_NEAREST,
                      0.0f, 1.0f, linear_clamp, error) &&
         make_sampler(device, VK_FILTER_NEAREST, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, VK_SAMPLER_MIPMAP_MODE_NEAREST,
                      0.0f, 1.0f, nearest_clamp, error);
}

// Runs a one-off command buffer and returns only when the GPU has finished it, so staging memory
// used by `record` may be reused straight away. `record` is called once, between begin and end,
// and not at all if an earlier step fails.
bool VulkanRenderer::Impl::submit_and_wait(const std::function<void(VkCommandBuffer)>& record, std::string& error) {
  VkCommandBufferAllocateInfo allocate{};
  allocate.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  allocate.commandPool = command_pool;
  allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  allocate.commandBufferCount = 1;
  VkCommandBuffer cb = VK_NULL_HANDLE;
  if (!vk_check(vkAllocateCommandBuffers(device, &allocate, &cb), "vkAllocateCommandBuffers", error)) return false;
  VkCommandBufferBeginInfo begin{};
  begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  bool ok = vk_check(vkBeginCommandBuffer(cb, &begin), "vkBeginCommandBuffer", error);
  if (ok) {
    record(cb);
    ok = vk_check(vkEndCommandBuffer(cb), "vkEndCommandBuffer", error);
  }
  if (ok) {
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cb;
    VkResult result = vkQueueSubmit(queue, 1, &submit, VK_NULL_HANDLE);
    // Waiting for the queue also waits for all other work submitted to it, so this is costly in
    // the middle of a frame. The wait is needed because the command buffer is freed below, which
    // is not allowed while it is pending.
    if (result == VK_SUCCESS) result = vkQueueWaitIdle(queue);
    // Either the submission or the wait can report a lost device, and both end up here. The error
    // text names vkQueueSubmit in both cases.
    if (result == VK_ERROR_DEVICE_LOST) report_device_lost("a one-off submission");
    ok = vk_check(result, "vkQueueSubmit", error);
  }
  // Reached on success and on every failure after the allocation, so the command buffer is not
  // leaked.
  vkFreeCommandBuffers(device, command_pool, 1, &cb);
  return ok;
}

// The set goes back to the pool recorded with it before the view it refers to is destroyed. The
// GPU must have finished with the texture.
void VulkanRenderer::Impl::destroy_texture(TextureEntry& texture) {
  free_texture_set(texture.descriptor_set, texture.set_pool);
  destroy_plain_image(device, texture.view, texture.image, texture.memory);
  texture = TextureEntry{};
}

// Works on a partly built target, as create_target_images may leave one, because null handles are
// skipped. Framebuffers go before the views they were made from, and the reset at the end makes
// the target ready to be created again.
void VulkanRenderer::Impl::destroy_target(RenderTarget& target) {
  // Each copy set returns to the pool stored at the same index, so the two arrays must stay in
  // step.
  for (std::size_t i = 0; i < target.copy_sets.size(); ++i) {
    free_texture_set(target.copy_sets[i], target.copy_set_pools[i]);
  }
  destroy_handle(device, target.copy_opaque_view, vkDestroyImageView);
  destroy_plain_image(device, target.copy_view, target.copy_image, target.copy_memory);
  // This set comes from the upright pool rather than a texture pool, so targets should be
  // destroyed while that pool still exists.
  free_set(device, upright.pool, target.upright_set);
  destroy_handle(device, target.sample_framebuffer, vkDestroyFramebuffer);
  destroy_plain_image(device, target.multisample_view, target.multisample_image, target.multisample_memory);
  destroy_handle(device, target.framebuffer, vkDestroyFramebuffer);
  destroy_plain_image(device, target.depth_view, target.depth_image, target.depth_memory);
  destroy_plain_image(device, target.colour_view, target.colour_image, target.colour_memory);
  target = RenderTarget{};
}

void VulkanRenderer::Impl::destroy_interpolation_targets() {
  for (RenderTarget& picture : pictures) destroy_target(picture);
  for (RenderTarget& target : present_targets) destroy_target(target);
  // Clearing the flags along with the images keeps later code from treating a destroyed picture as
  // usable.
  picture_valid = {};
}

// Must run while the level pool exists, because the sets are returned to it. Emptying the list is
// what makes prepare_level_pass build the pictures again.
void VulkanRenderer::Impl::destroy_level_images() {
  for (LevelPicture& picture : level.pictures) {
    destroy_handle(device, picture.framebuffer, vkDestroyFramebuffer);
    free_set(device, level.pool, picture.descriptor_set);
    destroy_plain_image(device, picture.view, picture.image, picture.memory);
  }
  level.pictures.clear();
}

// The pictures go first, since their sets belong to the pool and their framebuffers were made for
// the render pass. `level.failed` is left as it is, so a pass that failed stays off after this
// call.
void VulkanRenderer::Impl::destroy_level_pass() {
  destroy_level_images();
  destroy_handle(device, level.pipeline, vkDestroyPipeline);
  destroy_handle(device, level.pipeline_layout, vkDestroyPipelineLayout);
  destroy_handle(device, level.pool, vkDestroyDescriptorPool);
  destroy_handle(device, level.set_layout, vkDestroyDescriptorSetLayout);
  destroy_handle(device, level.sampler, vkDestroySampler);
  destroy_handle(device, level.vertex_shader, vkDestroyShaderModule);
  destroy_handle(device, level.fragment_shader, vkDestroyShaderModule);
  destroy_handle(device, level.render_pass, vkDestroyRenderPass);
}

// Both the level pictures and the UI framebuffers hold framebuffers over the swapchain views, so
// they go before the views. The images themselves belong to the swapchain and are not destroyed
// here.
void VulkanRenderer::Impl::destroy_swapchain_views() {
  destroy_level_images();
  for (VkFramebuffer& framebuffer : ui_framebuffers) destroy_handle(device, framebuffer, vkDestroyFramebuffer);
  ui_framebuffers.clear();
  for (VkImageView& view : swapchain_views) destroy_handle(device, view, vkDestroyImageView);
  swapchain_views.clear();
}

void VulkanRenderer::Impl::destroy_upload_resources() {
  for (FrameSlot& slot : frames) destroy_host_buffer(slot.upload_staging);
  destroy_plain_image(device, upload_image.view, upload_image.image, upload_image.memory);
  // A size of zero records that there is no upload image any more.
  upload_size = {0, 0};
}

void VulkanRenderer::Impl::destroy_write_back_resources() {
  for (FrameSlot& slot : frames) {
    destroy_host_buffer(slot.readback);
    // A pending readback would refer to the buffer just destroyed, so the flag is cleared with it.
    slot.readback_pending = false;
  }
  destroy_plain_image(device, write_back_image.view, write_back_image.image, write_back_image.memory);
  readback_available = false;
}

void VulkanRenderer::Impl::destroy_staging_buffer() { destroy_host_buffer(texture_staging); }

}  // namespace velmora::gpu
