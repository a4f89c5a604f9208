#pragma once

// The renderer's shaders as SPIR-V 1.0 words, compiled from shaders/ when the
// program is built and embedded here; and the one way a module is made from
// them.

#include <vulkan/vulkan.h>

#include <cstdint>
#include <span>
#include <string>

namespace velmora::gpu {

enum class ShaderId : std::uint8_t {
  cpu_vertex,           // vertices decoded on the CPU
  vertex_decode,        // raw guest vertices decoded in the shader
  vertex_decode_check,  // the same, also writing what it decoded into the check buffer
  draw_fragment,
  level_vertex,
  level_fragment,
  upright_vertex,
  upright_fragment,
};
inline constexpr std::uint32_t kShaderCount = 8;

std::span<const std::uint32_t> shader_code(ShaderId id);
// "cpu_vertex", "vertex_decode", ...
const char* shader_name(ShaderId id);

// vkCreateShaderModule over the embedded words; the error through vk_check.
bool create_shader_module(VkDevice device, ShaderId id, VkShaderModule& module, std::string& error);

}  // namespace velmora::gpu
