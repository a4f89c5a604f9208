#pragma once

// The decisions of the draw recorder as pure functions: the state a draw
// binds and its equality, the pipeline key of a draw, the clear bits of a
// full-screen clear sprite, whether an indexed draw joins the pending merged
// draw, the palette code of a texture read from a render target and the
// search for the render target holding a texture. The recorder itself is
// VulkanRenderer::Impl::record_draw (draw_recorder.cpp).

#include <vulkan/vulkan.h>

#include <cstdint>
#include <map>

#include "ge/draw_call.h"
#include "gpu/pipeline_key.h"
#include "gpu/shader_constants.h"

namespace tandril {
class GuestMemory;
}

namespace velmora::gpu {

struct RenderTarget;

// Everything bound for one draw.
struct DrawState {
  VkPipeline pipeline = VK_NULL_HANDLE;
  VkDescriptorSet texture_set = VK_NULL_HANDLE;  // set 0
  VkDescriptorSet palette_set = VK_NULL_HANDLE;  // set 2
  std::uint32_t offsets[3] = {};                 // set 1: Environment, Object, Raw
  VkViewport viewport{};
  VkRect2D scissor{};
  float blend_constants[4] = {};
  Push push{};
};

// Pipeline, sets and offsets equal; viewport and scissor equal bit for bit;
// blend constants equal as floats (a NaN never is); push bytes equal.
bool draw_states_equal(const DrawState& a, const DrawState& b);

// The switches that change a key.
struct KeySwitches {
  bool no_alpha_variants = false;  // FARROW_NO_ALPHA_VARIANTS or the "alpha" alternate
  bool no_cull = false;            // FARROW_NO_CULL
  bool no_depth = false;           // FARROW_NO_DEPTH
};

// A fixed-colour factor (10) becomes 16 (one) for 0xFFFFFF, 17 (zero) for 0.
std::uint32_t map_fixed_factor(std::uint32_t factor, std::uint32_t fixed);
PipelineKey make_pipeline_key(const DrawCall& draw, const KeySwitches& switches);

// Bit 0: colour and alpha need not be loaded; bit 1: depth need not be. Only
// a through-mode clear of one sprite pair covering 480x272 under a full
// scissor has any; clear_load_allowed is false with FARROW_NO_CLEAR_LOAD or
// the "clearload" alternate.
std::uint32_t clear_bits(const DrawCall& draw, bool clear_load_allowed);

// The pending merged draw.
struct MergedDraw {
  bool pending = false;
  std::uint64_t base_offset = 0;  // vertices of its first draw; the vertex buffer binds here
  std::uint64_t vertex_end = 0;
  std::uint64_t index_offset = 0;  // in the index arena
  std::uint32_t index_count = 0;
  std::uint32_t draw_count = 0;
  bool raw = false;  // raw guest vertices: first instance carries the offset
  std::uint32_t raw_stride = 0;
  bool recorded = false;
};

inline constexpr std::uint32_t kMergedVertexLimit = 65536;

// What the merge test needs of the draw.
struct MergeCandidate {
  std::uint64_t vertex_offset = 0;
  std::uint32_t vertex_count = 0;  // the DrawCall's, before compaction
  bool raw = false;
  std::uint32_t raw_stride = 0;
  bool recorded = false;
  bool state_equal = false;  // the last bound state is valid and equal
  bool gpu_decode_checked = false;
  bool interpolation_recording = false;
};

// The base index the draw's indices get when it joins, or -1 when a new
// merged draw must begin.
std::int64_t merge_base_index(const MergedDraw& merged, const MergeCandidate& draw);

// Texture formats 0-3 are colours, 4-7 CLUT indices of 4, 8, 16, 32 bits.
// 0: no usable read; 1: a direct read; else the palette code (9, the target
// format << 4, CLUT shift << 6, mask << 11, start << 19).
std::uint32_t palette_code(const TextureState& texture, std::uint32_t target_format);

struct FramebufferTexture {
  RenderTarget* target = nullptr;
  std::uint32_t address = 0;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
};

// The render target holding the texture, when its memory still holds what the
// target's signature saw.
FramebufferTexture find_framebuffer_texture(std::map<std::uint32_t, RenderTarget>& targets,
                                            const TextureState& texture, const tandril::GuestMemory& memory,
                                            bool no_fb_palettes);

// uv_transform from texture space to the target's 480x272 picture.
void rescale_uv_to_target(Push& push, const TextureState& texture, std::uint32_t x, std::uint32_t y);

}  // namespace velmora::gpu
