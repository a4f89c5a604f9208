/*
 * Embeds the renderer's SPIR-V modules as constant word arrays and turns them into Vulkan shader
 * modules. Module creation picks an array through the same ShaderId switch that callers can use
 * directly, so a shader's words, its printable name and its enumerator must be kept in step by
 * hand. The arrays have static storage, so a span onto one stays valid for the whole run.
 */
#include "gpu/shader_modules.h"

#include "gpu/renderer_decisions.h"

namespace velmora::gpu {

namespace {

// glslc's C initialiser lists of the modules (generated/shaders/*.inc).
const std::uint32_t kCpuVertex[] =
#include "shaders/cpu_vertex.inc"
    ;
const std::uint32_t kVertexDecode[] =
#include "shaders/vertex_decode.inc"
    ;
const std::uint32_t kVertexDecodeCheck[] =
#include "shaders/vertex_decode_check.inc"
    ;
const std::uint32_t kDrawFragment[] =
#include "shaders/draw_fragment.inc"
    ;
const std::uint32_t kLevelVertex[] =
#include "shaders/level_vertex.inc"
    ;
const std::uint32_t kLevelFragment[] =
#include "shaders/level_fragment.inc"
    ;
const std::uint32_t kUprightVertex[] =
#include "shaders/upright_vertex.inc"
    ;
const std::uint32_t kUprightFragment[] =
#include "shaders/upright_fragment.inc"
    ;

}  // namespace

// Each array converts to a span that takes its length from the array type, so a recompiled shader
// of another size needs no edit here.
std::span<const std::uint32_t> shader_code(ShaderId id) {
  switch (id) {
    case ShaderId::cpu_vertex:
      return kCpuVertex;
    case ShaderId::vertex_decode:
      return kVertexDecode;
    case ShaderId::vertex_decode_check:
      return kVertexDecodeCheck;
    case ShaderId::draw_fragment:
      return kDrawFragment;
    case ShaderId::level_vertex:
      return kLevelVertex;
    case ShaderId::level_fragment:
      return kLevelFragment;
    case ShaderId::upright_vertex:
      return kUprightVertex;
    case ShaderId::upright_fragment:
      return kUprightFragment;
  }
  // Reached only for a value outside the enumerators; the span is then empty.
  return {};
}

const char* shader_name(ShaderId id) {
  switch (id) {
    case ShaderId::cpu_vertex:
      return "cpu_vertex";
    case ShaderId::vertex_decode:
      return "vertex_decode";
    case ShaderId::vertex_decode_check:
      return "vertex_decode_check";
    case ShaderId::draw_fragment:
      return "draw_fragment";
    case ShaderId::level_vertex:
      return "level_vertex";
    case ShaderId::level_fragment:
      return "level_fragment";
    case ShaderId::upright_vertex:
      return "upright_vertex";
    case ShaderId::upright_fragment:
      return "upright_fragment";
  }
  return "?";
}

bool create_shader_module(VkDevice device, ShaderId id, VkShaderModule& module, std::string& error) {
  const std::span<const std::uint32_t> code = shader_code(id);
  VkShaderModuleCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
  // Vulkan wants the size in bytes although pCode points to 32-bit words: 300 words give 1200.
  info.codeSize = code.size_bytes();
  info.pCode = code.data();
  const VkResult result = vkCreateShaderModule(device, &info, nullptr, &module);
  // On failure the caller's handle is set to null, so it never keeps an earlier or undefined
  // value.
  if (result != VK_SUCCESS) module = VK_NULL_HANDLE;
  return vk_check(result, "vkCreateShaderModule", error);
}

}  // namespace velmora::gpu
