#pragma once

// Fixed-size and variable-size memory pools. Each pool owns one block of user
// memory; which parts of it are handed out, and who waits for them, is kept
// here and never in guest memory.

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"

namespace tandril {

// A pool of equal blocks; block k lies at base + k * stride. Waiting
// allocations are threads served strictly in queue order: arrival order, or
// by priority with attribute 0x100. Each waiter's out address is in its
// wait's result address.
struct Fpl {
  std::string name;
  u32 attributes = 0;  // 0x4000: memory high in user memory; 0x100: waiters by priority
  i32 memory_block = 0;
  u32 base = 0;
  u32 block_size = 0;
  u32 stride = 0;
  u32 block_count = 0;
  std::vector<bool> in_use;
  std::deque<i32> waiters;
  u32 next = 0;  // where the search for a free block starts

  // Next fit: marks the first free block from the one after the block last
  // handed out (wrapping around) and answers its address.
  std::optional<u32> take_block();
  // 0, or 0x800201B6 for an address that is not the start of one of this
  // pool's blocks in use.
  u32 free_block(u32 address);
  u32 free_block_count() const;
};

// A pool handing out extents from the top down. The pool keeps its own
// bookkeeping in its memory: of the size asked for at creation (rounded up to
// 8), 0x20 bytes at the bottom are the pool's, the rest is the pool proper.
// An extent is an 8-byte header and the caller's bytes rounded up to 8; the
// game gets the address after the header. Waiting allocations are served in
// queue order as for a fixed pool; each waiter's size is in its wait's count.
struct Vpl {
  std::string name;
  u32 attributes = 0;  // 0x4000: memory high in user memory; 0x100: waiters by priority
  i32 memory_block = 0;
  u32 base = 0;  // the pool proper: [base, base + size)
  u32 size = 0;
  std::map<u32, u32> extents;  // address -> length, header included
  std::deque<i32> waiters;
};

inline constexpr u32 kVplHeaderSize = 8;
inline constexpr u32 kVplBookkeepingSize = 0x20;

// The layout of a fixed pool: fails when the block size or count is 0, the
// alignment (0 = 4) is not a power of two, or the total exceeds 32 bits.
struct FplLayout {
  u32 alignment = 0;
  u32 stride = 0;
  u32 total = 0;
};
std::optional<FplLayout> fpl_layout(u32 block_size, u32 count, u32 alignment);

// Finds the highest gap that holds size bytes and their header, records the
// extent at the top of that gap and answers the address handed to the game.
std::optional<u32> vpl_allocate(Vpl& pool, u32 size);
// The largest gap between extents (and the pool's ends), header included.
u32 vpl_largest_gap(const Vpl& pool);

// The process-wide pools by uid.
std::map<i32, Fpl>& fpl_registry();
std::map<i32, Vpl>& vpl_registry();

}  // namespace tandril
