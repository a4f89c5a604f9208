#pragma once

// Where each component of a guest vertex lies, from the vertex type word
// alone. The CPU decoders and the renderer's GPU decode place every
// component by these rules.

#include <cstdint>

namespace velmora::gpu {

inline constexpr std::uint32_t kAbsentOffset = 0xFFFFFFFFu;

// Offsets count bytes from the start of the vertex; kAbsentOffset marks an
// absent component. stride covers one morph copy.
struct VertexLayout {
  std::uint32_t stride = 0;
  std::uint32_t weights = kAbsentOffset;
  std::uint32_t texcoord = kAbsentOffset;
  std::uint32_t colour = kAbsentOffset;
  std::uint32_t normal = kAbsentOffset;
  std::uint32_t position = kAbsentOffset;
};

static_assert(sizeof(VertexLayout) == 24);

// Fields of the vertex type word.
inline constexpr std::uint32_t vertex_texcoord_format(std::uint32_t type) { return type & 3u; }
inline constexpr std::uint32_t vertex_colour_format(std::uint32_t type) { return (type >> 2) & 7u; }
inline constexpr std::uint32_t vertex_normal_format(std::uint32_t type) { return (type >> 5) & 3u; }
inline constexpr std::uint32_t vertex_position_format(std::uint32_t type) { return (type >> 7) & 3u; }
inline constexpr std::uint32_t vertex_weight_format(std::uint32_t type) { return (type >> 9) & 3u; }
inline constexpr std::uint32_t vertex_index_format(std::uint32_t type) { return (type >> 11) & 3u; }
inline constexpr std::uint32_t vertex_weight_count(std::uint32_t type) { return ((type >> 14) & 7u) + 1; }
inline constexpr std::uint32_t vertex_morph_count(std::uint32_t type) { return ((type >> 18) & 7u) + 1; }
inline constexpr bool vertex_through(std::uint32_t type) { return (type >> 23) & 1u; }

// Bytes of one value of a texture-coordinate, normal, position or weight
// format (0-3).
inline constexpr std::uint32_t vertex_component_size(std::uint32_t format) { return format == 3 ? 4u : format; }

// Bytes of the colour value of a colour format (0-7); formats 0-3 have none.
inline constexpr std::uint32_t vertex_colour_size(std::uint32_t format) {
  return format == 7 ? 4u : (format >= 4 ? 2u : 0u);
}

VertexLayout vertex_layout(std::uint32_t vertex_type);

}  // namespace velmora::gpu
