#pragma once

// The per-frame space of the draws: one arena slot of the vertex buffer (the
// data arena: vertices, raw guest vertex bytes, indices of draws issued at
// once and the uniform blocks) and one of the index buffer (the index arena:
// indices of merged draws). Cursors and limits are byte offsets into the
// whole mapped buffers; within a frame they only grow. Every end offset is
// computed in 64 bits and checked against its limit before anything is
// copied.

#include <cstdint>

namespace velmora::gpu {

inline constexpr std::uint64_t kDataArenaBytes = 33554432;  // 32 MiB a slot
inline constexpr std::uint64_t kIndexArenaBytes = 4194304;  // 4 MiB a slot
inline constexpr std::uint32_t kArenaSlots = 3;

struct DrawArena {
  std::uint8_t* data_base = nullptr;   // the mapped vertex buffer, byte 0
  std::uint8_t* index_base = nullptr;  // the mapped index buffer, byte 0
  std::uint64_t data_cursor = 0;
  std::uint64_t data_limit = 0;
  std::uint64_t index_cursor = 0;
  std::uint64_t index_limit = 0;
  std::uint32_t slot = 0;
};

// Puts both cursors at the start of arena slot g and both limits at its end.
void set_arena_slot(DrawArena& arena, std::uint32_t slot);

// The bytes used so far in the current slot: data, index.
std::uint64_t arena_data_used(const DrawArena& arena);
std::uint64_t arena_index_used(const DrawArena& arena);

// value rounded up to a multiple of alignment (a power of two, or any value
// above 0).
inline std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment) {
  return alignment <= 1 ? value : (value + alignment - 1) / alignment * alignment;
}

}  // namespace velmora::gpu
