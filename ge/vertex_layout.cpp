/*
 * Finds the byte offset of each vertex component by walking them in stored order, weights, texture
 * coordinate, colour, normal, position, and padding each to its own value size.
 */
#include "ge/vertex_layout.h"

namespace velmora::gpu {

namespace {

// Divides by size, so it must not be 0; place returns early for absent components.
std::uint32_t align_up(std::uint32_t offset, std::uint32_t size) { return (offset + size - 1) / size * size; }

}  // namespace

VertexLayout vertex_layout(std::uint32_t type) {
  VertexLayout layout;
  std::uint32_t offset = 0;
  std::uint32_t alignment = 1;

  if (const std::uint32_t s = vertex_component_size(vertex_weight_format(type)); s != 0) {
    layout.weights = 0;
    offset = s * vertex_weight_count(type);
    alignment = s;
  }
  // One place for the components after the weights: align, record, advance.
  const auto place = [&](std::uint32_t size, std::uint32_t values, std::uint32_t& field) {
    if (size == 0) return;
    offset = align_up(offset, size);
    field = offset;
    offset += values * size;
    if (size > alignment) alignment = size;
  };
  place(vertex_component_size(vertex_texcoord_format(type)), 2, layout.texcoord);
  place(vertex_colour_size(vertex_colour_format(type)), 1, layout.colour);
  place(vertex_component_size(vertex_normal_format(type)), 3, layout.normal);
  place(vertex_component_size(vertex_position_format(type)), 3, layout.position);
  // Padded so that the next vertex starts aligned too: colour format 7 at 0, position format 2 at
  // 4 to 10, stride 12.
  layout.stride = align_up(offset, alignment);
  return layout;
}

}  // namespace velmora::gpu
