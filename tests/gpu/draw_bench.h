#pragma once

// A small test bench for the draw shaders on lavapipe: the byte images of the
// shader blocks (filled by the tests themselves), a 480x272 target made with
// create_target_images, one draw recorded into a one-time command buffer and
// the target read back.

#include <vulkan/vulkan.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "gpu/renderer_impl.h"

namespace velmora::gpu::testing {

// std140 images of the blocks, member for member.
struct PushBlock {
  float transform[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  float viewport[4] = {480, 272, 0, 0};
  float texture_params[4] = {0, 0, 0, 0};
  float uv_transform[4] = {1, 1, 0, 0};
  float view_z[4] = {0, 0, 0, 0};
};
static_assert(sizeof(PushBlock) == 128);

struct EnvironmentBlock {
  float ambient[4] = {0, 0, 0, 1};
  float fog[4] = {0, 0, 0, 0};
  float fog_color[4] = {0, 0, 0, 1};
  float light_position[4][4] = {};
  float light_direction[4][4] = {};
  float light_attenuation[4][4] = {};
  float light_spot[4][4] = {};
  float light_ambient[4][4] = {};
  float light_diffuse[4][4] = {};
  float light_specular[4][4] = {};
};
static_assert(sizeof(EnvironmentBlock) == 496);
static_assert(offsetof(EnvironmentBlock, light_direction) == 112);
static_assert(offsetof(EnvironmentBlock, light_specular) == 432);

struct ObjectBlock {
  float world[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  float flags[4] = {1, 0, 0, 0};
  float emissive[4] = {0, 0, 0, 0};
  float material_ambient[4] = {0, 0, 0, 0};
  float material_diffuse[4] = {0, 0, 0, 0};
  float material_specular[4] = {0, 0, 0, 0};
};
static_assert(sizeof(ObjectBlock) == 144);

struct RawBlock {
  std::uint32_t format[4] = {};
  std::uint32_t extra[4] = {};
  float bones[32][4] = {};
};
static_assert(sizeof(RawBlock) == 544);

// The 40-byte vertex of CPU-decoded draws.
struct Vertex {
  float x = 0, y = 0, z = 0, w = 1;
  float u = 0, v = 0;
  std::uint32_t colour = 0xFFFFFFFFu;
  float nx = 0, ny = 0, nz = 0;
};
static_assert(sizeof(Vertex) == 40);

// Where a draw's data lies in the vertex buffer.
inline constexpr VkDeviceSize kEnvironmentAt = 0;
inline constexpr VkDeviceSize kObjectAt = 1024;
inline constexpr VkDeviceSize kRawAt = 2048;
inline constexpr VkDeviceSize kVerticesAt = 4096;

struct Draw {
  PipelineKey key;
  PushBlock push;
  EnvironmentBlock environment;
  ObjectBlock object;
  RawBlock raw;
  std::vector<Vertex> vertices;         // CPU-decoded vertices
  std::vector<std::uint8_t> raw_bytes;  // raw guest vertices (key.raw_vertices)
  std::uint32_t raw_count = 0;
  VkDescriptorSet texture = VK_NULL_HANDLE;  // null: the white texture
  VkDescriptorSet palette = VK_NULL_HANDLE;
  float clear_colour[4] = {0, 0, 0, 0};
  float clear_depth = 1.0f;
};

// Two triangles from (x0, y0) to (x1, y1) at depth z with one colour and
// texture coordinates 0..1 (through-mode pixels or clip coordinates).
std::vector<Vertex> quad(float x0, float y0, float x1, float y1, float z, std::uint32_t colour);

class DrawBench {
 public:
  explicit DrawBench(VulkanRenderer::Impl& impl);
  ~DrawBench();

  // False with the error when the target could not be made.
  bool ready(std::string& error);
  // Draws into the cleared target and returns its 480 x 272 RGBA8 pixels;
  // empty when a step failed (error says which).
  std::vector<std::uint32_t> draw(const Draw& d, std::string& error);
  // Records d into cb: its blocks and vertices go into the vertex buffer at
  // data_at (the blocks) and data_at + 4096 (the vertices). first clears the
  // target and takes its images from undefined; later draws add to it. The
  // target stays in COLOR_ATTACHMENT_OPTIMAL. False when no pipeline fits.
  bool record_draw(VkCommandBuffer cb, const Draw& d, VkDeviceSize data_at, bool first, std::string& error);
  // A texture of the given RGBA8 pixels (red lowest), ready for sampling.
  TextureEntry texture(std::uint32_t width, std::uint32_t height, const std::vector<std::uint32_t>& pixels,
                       std::string& error);
  // Writes pixels into the target's colour image and leaves it readable by
  // shaders.
  bool fill_colour(const std::vector<std::uint32_t>& pixels, std::string& error);
  // Reads the colour image (in COLOR_ATTACHMENT_OPTIMAL) back.
  std::vector<std::uint32_t> read_colour(std::string& error);

  VulkanRenderer::Impl& impl;
  RenderTarget target;
  HostBuffer readback;
  std::vector<TextureEntry> textures;
  static constexpr std::uint32_t kWidth = 480;
  static constexpr std::uint32_t kHeight = 272;

  // Records the copy of the colour image (in the given layout) into the
  // readback buffer.
  void record_readback(VkCommandBuffer cb, VkImageLayout layout);
  std::vector<std::uint32_t> pixels() const;
};

inline std::uint32_t rgba(std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a) {
  return r | (g << 8) | (b << 16) | (a << 24);
}
inline std::uint32_t channel(std::uint32_t pixel, int i) { return (pixel >> (8 * i)) & 0xFFu; }

}  // namespace velmora::gpu::testing
