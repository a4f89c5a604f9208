/*
 * Points an arena at one slot's share of the mapped buffers and measures use as the cursor's
 * distance from that slot's start.
 */
#include "gpu/draw_arena.h"

namespace velmora::gpu {

void set_arena_slot(DrawArena& arena, std::uint32_t slot) {
  arena.slot = slot;
  // Slot 2 covers data bytes 67108864 up to 100663296, which is its limit.
  arena.data_cursor = static_cast<std::uint64_t>(slot) * kDataArenaBytes;
  arena.data_limit = arena.data_cursor + kDataArenaBytes;
  arena.index_cursor = static_cast<std::uint64_t>(slot) * kIndexArenaBytes;
  arena.index_limit = arena.index_cursor + kIndexArenaBytes;
}

std::uint64_t arena_data_used(const DrawArena& arena) {
  return arena.data_cursor - static_cast<std::uint64_t>(arena.slot) * kDataArenaBytes;
}

std::uint64_t arena_index_used(const DrawArena& arena) {
  return arena.index_cursor - static_cast<std::uint64_t>(arena.slot) * kIndexArenaBytes;
}

}  // namespace velmora::gpu
