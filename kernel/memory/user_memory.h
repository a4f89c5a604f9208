#pragma once

// The guest's user memory: the RAM above the loaded executable, handed out as
// named blocks in 256-byte units from a sorted free list.

#include <map>
#include <string>
#include <vector>

#include "core/context.h"

namespace tandril {

// One free stretch of user memory.
struct FreeRange {
  u32 address = 0;
  u32 size = 0;
};

// One allocated block; its size is a multiple of 256.
struct MemoryBlock {
  std::string name;
  u32 address = 0;
  u32 size = 0;
};

// Allocation types (the PSP's partition-memory types).
inline constexpr u32 kAllocLow = 0;
inline constexpr u32 kAllocHigh = 1;
inline constexpr u32 kAllocAddress = 2;
inline constexpr u32 kAllocLowAligned = 3;
inline constexpr u32 kAllocHighAligned = 4;

// Result codes of the allocator.
inline constexpr u32 kErrorIllegalMemorySize = 0x800200D2;  // zero size or bad alignment
inline constexpr u32 kErrorIllegalMemoryType = 0x800200D8;
inline constexpr u32 kErrorNoMemory = 0x80020190;
inline constexpr u32 kErrorUnknownMemoryBlock = 0x800201B6;

// The allocator's state: blocks by uid and the free list sorted by address.
struct UserMemory {
  std::map<i32, MemoryBlock> blocks;
  std::vector<FreeRange> free_list;
};

// Discards everything and makes [begin, end) the one free range.
void user_memory_reset(UserMemory& memory, u32 begin, u32 end);

// Finds room for size bytes (rounded up to 256) by the type's rule and takes
// it out of the free list. Answers the block's address, or an error code with
// ok false; a failure changes nothing.
struct Placement {
  bool ok = false;
  u32 address_or_error = 0;
  u32 rounded = 0;
};
Placement user_memory_take(UserMemory& memory, u32 type, u32 size, u32 address_or_alignment);

// Gives [address, address + size) back to the free list, merging neighbours.
void user_memory_give_back(UserMemory& memory, u32 address, u32 size);

}  // namespace tandril
