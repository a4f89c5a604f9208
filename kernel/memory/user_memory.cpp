/*
 * Hands out and takes back guest user memory from a free list kept in rising address order.
 * user_memory_take cuts a block out of one free range, and user_memory_give_back puts a range back
 * in order and joins it to the neighbours it touches. The Kernel methods wrap these two and record
 * blocks under uids, so the free list and the block table must change together.
 */
#include "kernel/memory/user_memory.h"

#include <algorithm>
#include <iostream>

#include "base/hex.h"
#include "kernel/threads/kernel.h"

namespace tandril {

namespace {

constexpr u64 kUnit = 256;

u64 round_up(u64 value, u64 alignment) { return (value + alignment - 1) / alignment * alignment; }
u64 round_down(u64 value, u64 alignment) { return value / alignment * alignment; }

}  // namespace

void user_memory_reset(UserMemory& memory, u32 begin, u32 end) {
  memory.blocks.clear();
  memory.free_list.clear();
  // An empty or reversed range leaves no free memory, so later requests find no room.
  if (end > begin) memory.free_list.push_back({begin, end - begin});
}

Placement user_memory_take(UserMemory& memory, u32 type, u32 size, u32 arg) {
  if (size == 0) return {false, kErrorIllegalMemorySize, 0};
  u64 alignment = kUnit;
  if ((type == kAllocLowAligned || type == kAllocHighAligned) && arg != 0) {
    if ((arg & (arg - 1)) != 0) return {false, kErrorIllegalMemorySize, 0};
    // Alignments below the unit are raised to it: 16 becomes 256, while 0x1000 stays.
    alignment = std::max<u64>(arg, kUnit);
  }
  // Computed in 64 bits: a size near 4 GiB must not wrap to a tiny block.
  const u64 rounded = round_up(size, kUnit);
  if (type > kAllocHighAligned) return {false, kErrorIllegalMemoryType, 0};

  auto& list = memory.free_list;
  std::size_t found = list.size();
  u64 candidate = 0;
  if (type == kAllocLow || type == kAllocLowAligned) {
    // First fit from the lowest address. With alignment 0x1000, a range starting at 0x08800100
    // offers 0x08801000.
    for (std::size_t i = 0; i < list.size(); ++i) {
      const u64 start = list[i].address;
      const u64 end = start + list[i].size;
      const u64 c = round_up(start, alignment);
      if (c + rounded <= end) {
        found = i;
        candidate = c;
        break;
      }
    }
  } else if (type == kAllocHigh || type == kAllocHighAligned) {
    for (std::size_t i = list.size(); i-- > 0;) {
      const u64 start = list[i].address;
      const u64 end = start + list[i].size;
      // Without this test the unsigned subtraction below could wrap to a huge address.
      if (end < rounded) continue;
      // For a range ending at 0x08900000, size 0x1234 and alignment 0x1000, the size rounds to
      // 0x1300 and 0x088FED00 rounds down to 0x088FE000, leaving 0xD00 bytes free above the block.
      const u64 c = round_down(end - rounded, alignment);
      if (c >= start) {
        found = i;
        candidate = c;
        break;
      }
    }
  } else {  // at an address
    // The wanted address is rounded down to the unit, so 0x08801234 becomes 0x08801200; the block
    // must then fit whole inside one free range.
    const u64 c = arg & ~u32{0xFF};
    for (std::size_t i = 0; i < list.size(); ++i) {
      const u64 start = list[i].address;
      const u64 end = start + list[i].size;
      if (start <= c && c + rounded <= end) {
        found = i;
        candidate = c;
        break;
      }
    }
  }
  if (found == list.size()) return {false, kErrorNoMemory, 0};

  const FreeRange range = list[found];
  const u64 range_end = u64{range.address} + range.size;
  const u64 block_end = candidate + rounded;
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(found));
  auto at = list.begin() + static_cast<std::ptrdiff_t>(found);
  // The piece above the block goes in first and the piece below is then inserted in front of it,
  // which keeps the list in address order.
  if (block_end < range_end) {
    at = list.insert(at, FreeRange{static_cast<u32>(block_end), static_cast<u32>(range_end - block_end)});
  }
  if (candidate > range.address) {
    list.insert(at, FreeRange{range.address, static_cast<u32>(candidate - range.address)});
  }
  return {true, static_cast<u32>(candidate), static_cast<u32>(rounded)};
}

void user_memory_give_back(UserMemory& memory, u32 address, u32 size) {
  auto& list = memory.free_list;
  auto it = std::find_if(list.begin(), list.end(), [&](const FreeRange& r) { return r.address >= address; });
  it = list.insert(it, FreeRange{address, size});
  auto next = it + 1;
  // Joining the following range first lets the join with the previous one carry the combined size.
  // The sums are 64-bit, so a range ending at 4 GiB does not wrap.
  if (next != list.end() && u64{it->address} + it->size == next->address) {
    it->size += next->size;
    list.erase(next);
  }
  if (it != list.begin()) {
    auto prev = it - 1;
    if (u64{prev->address} + prev->size == it->address) {
      prev->size += it->size;
      list.erase(it);
    }
  }
}

u32 Kernel::allocate_memory(const std::string& name, u32 type, u32 size, u32 address_or_alignment) {
  const Placement placed = user_memory_take(user_memory, type, size, address_or_alignment);
  if (!placed.ok) return placed.address_or_error;
  // A uid is drawn after placement succeeds, so a failed request uses none up.
  const i32 uid = next_uid++;
  user_memory.blocks[uid] = MemoryBlock{name, placed.address_or_error, placed.rounded};
  if (trace_kernel) {
    std::cerr << "[kernel] alloc " << name << " size=" << velmora::hex_u32(size) << " -> "
              << velmora::hex_u32(placed.address_or_error) << " uid=" << uid << '\n';
  }
  return static_cast<u32>(uid);
}

u32 Kernel::free_memory(i32 uid) {
  auto it = user_memory.blocks.find(uid);
  if (it == user_memory.blocks.end()) return kErrorUnknownMemoryBlock;
  // Copied because erasing the entry destroys it before its range is given back.
  const MemoryBlock block = it->second;
  user_memory.blocks.erase(it);
  user_memory_give_back(user_memory, block.address, block.size);
  return 0;
}

const MemoryBlock* Kernel::find_memory_block(i32 uid) const {
  auto it = user_memory.blocks.find(uid);
  return it == user_memory.blocks.end() ? nullptr : &it->second;
}

u32 Kernel::total_free_memory() const {
  u64 total = 0;
  for (const FreeRange& r : user_memory.free_list) total += r.size;
  return static_cast<u32>(total);
}

// This is the largest single range, so a request of that size can still fail under a stricter
// alignment.
u32 Kernel::max_free_block() const {
  u32 best = 0;
  for (const FreeRange& r : user_memory.free_list) best = std::max(best, r.size);
  return best;
}

}  // namespace tandril
