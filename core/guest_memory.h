#pragma once

// The PSP's address space as the game sees it: main RAM (32 or 64 MiB at
// 0x08000000), VRAM (2 MiB at 0x04000000, seen four times up to 0x047FFFFF)
// and the 16 KiB scratchpad at 0x00010000. Every accessor masks the guest
// address with 0x1FFFFFFF first, so the cached, uncached and kernel views of
// an address are one byte. Anything else throws Error.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"

namespace tandril {

inline constexpr u32 kGuestAddressMask = 0x1FFFFFFF;
inline constexpr u32 kRamStart = 0x08000000;
inline constexpr u32 kVramStart = 0x04000000;
inline constexpr u32 kVramSize = 0x00200000;
inline constexpr u32 kVramWindowSize = 0x00800000;  // four mirrors
inline constexpr u32 kScratchpadStart = 0x00010000;
inline constexpr u32 kScratchpadSize = 0x00004000;
inline constexpr u32 kEdramSize = kVramSize + kScratchpadSize;  // VRAM, then the scratchpad

class GuestMemory;

// The six guest-memory entry points of recompiled code, in this fixed order.
struct MemoryOps {
  u8 (*read8)(GuestMemory*, u32);
  u16 (*read16)(GuestMemory*, u32);
  u32 (*read32)(GuestMemory*, u32);
  void (*store8)(GuestMemory*, u32, u8);
  void (*store16)(GuestMemory*, u32, u16);
  void (*store32)(GuestMemory*, u32, u32);
};

static_assert(offsetof(MemoryOps, read8) == 0);
static_assert(offsetof(MemoryOps, read16) == 8);
static_assert(offsetof(MemoryOps, read32) == 16);
static_assert(offsetof(MemoryOps, store8) == 24);
static_assert(offsetof(MemoryOps, store16) == 32);
static_assert(offsetof(MemoryOps, store32) == 40);
static_assert(sizeof(MemoryOps) == 48);

// The one table recompiled code receives through the runtime head.
extern const MemoryOps kMemoryOps;

// Which storage a guest address lives in.
enum class GuestBuffer : u8 { edram, ram };

struct GuestLocation {
  GuestBuffer buffer;
  u32 offset;
};

class GuestMemory {
 public:
  // Accepts only 0x02000000 and 0x04000000; anything else throws
  // "PSP RAM size must be 32 MiB or 64 MiB".
  explicit GuestMemory(u32 ram_size);
  GuestMemory(const GuestMemory&) = delete;
  GuestMemory& operator=(const GuestMemory&) = delete;

  // Bounds-tested single accesses; little-endian, no alignment required.
  u8 read8(u32 address) const;
  u16 read16(u32 address) const;
  u32 read32(u32 address) const;
  void store8(u32 address, u8 value);
  void store16(u32 address, u16 value);
  void store32(u32 address, u32 value);

  // Spans.
  bool valid(u32 address, u64 length) const;
  void copy_in(u32 address, std::span<const u8> bytes);
  void copy_out(u32 address, std::span<u8> bytes) const;
  void zero(u32 address, u64 length);
  std::string read_string(u32 address, u64 max_length) const;
  // The host address of the span's first byte when the whole span lies in one
  // region's storage (one VRAM mirror, the scratchpad, RAM), else null.
  u8* host_pointer(u32 address, u64 length);
  const u8* host_pointer_const(u32 address, u64 length) const;
  GuestLocation locate(u32 address, u64 length) const;

  // The MIPS unaligned word instructions (LWL, LWR, SWL, SWR).
  u32 read_unaligned_left(u32 address, u32 rt);
  u32 read_unaligned_right(u32 address, u32 rt);
  void store_unaligned_left(u32 address, u32 rt);
  void store_unaligned_right(u32 address, u32 rt);

  u32 ram_size() const { return ram_size_; }
  u8* ram_base() const { return ram_base_; }
  u8* edram_base() const { return edram_base_; }
  // The highest RAM offsets at which a 1-, 2- or 4-byte access still fits.
  u32 ram_limit1() const { return ram_limit1_; }
  u32 ram_limit2() const { return ram_limit2_; }
  u32 ram_limit4() const { return ram_limit4_; }
  // True when TANDRIL_WATCH_WRITE existed when the object was built.
  bool watch_flag() const { return watch_; }

  // ---- Translated code ----
  // The block interpreter marks the RAM words it has translated. Every write
  // that this object sees (single stores, bulk copies and fills, mutable host
  // pointers, the interpreter's stores) and every instruction-cache
  // invalidation is checked against the marks; touching a marked word counts
  // one code change, after which the translations must be dropped.
  // Pages here are 256 bytes, small enough that the data next to a small
  // program's code seldom shares a page with it.
  static constexpr u32 kCodePageShift = 8;
  // One byte per page of RAM: not 0 when a store that starts in the page may
  // touch a marked word (the page holds one, or the next page's first word
  // is marked).
  const u8* code_pages() const { return code_pages_.get(); }
  // Grows whenever a write or an invalidation touches a marked word.
  u64 code_changes() const { return code_changes_; }
  // Marks the words of [address, address + length) in RAM as translated.
  void mark_translated(u32 address, u32 length);
  // Forgets every mark.
  void clear_translated();
  // A store of width bytes (1 to 4) at address: one page test, and the word
  // test only on a page that holds translated code.
  void note_store(u32 address, u32 width) {
    const u32 offset = (address & kGuestAddressMask) - kRamStart;
    if (offset < ram_size_ && code_pages_[offset >> kCodePageShift] != 0) note_code_write(offset, width);
  }
  // A write of any length at address (out of line: it walks the pages).
  void note_write(u32 address, u64 length);
  // The instruction cache was invalidated over [address, address + length),
  // or over everything.
  void invalidate_code(u32 address, u64 length) { note_write(address, length); }
  void invalidate_all_code();

 private:
  friend u8 memory_op_read8(GuestMemory*, u32);
  friend u16 memory_op_read16(GuestMemory*, u32);
  friend u32 memory_op_read32(GuestMemory*, u32);
  friend void memory_op_store8(GuestMemory*, u32, u8);
  friend void memory_op_store16(GuestMemory*, u32, u16);
  friend void memory_op_store32(GuestMemory*, u32, u32);

  // Maps one masked index; null when it is unmapped. end is the storage end
  // of the region the index lies in.
  u8* map_index(u32 index, u32* room) const;
  [[noreturn]] void throw_outside(u32 address) const;
  // The word test of a write at RAM offset offset.
  void note_code_write(u32 offset, u64 length);
  template <typename Fn>
  void for_each_chunk(u32 address, u64 length, Fn&& fn) const;

  struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
  };
  struct UnmapDeleter {
    u32 size;
    void operator()(u8* p) const;
  };
  using MappedBytes = std::unique_ptr<u8, UnmapDeleter>;
  static MappedBytes map_zeroed(u32 size);

  // Hot fields first: the fast paths touch only these.
  u8* ram_base_ = nullptr;
  u8* edram_base_ = nullptr;
  u32 ram_limit1_ = 0;
  u32 ram_limit2_ = 0;
  u32 ram_limit4_ = 0;
  bool watch_ = false;
  u32 ram_size_ = 0;
  MappedBytes ram_;
  MappedBytes edram_;
  // Translated code: the page bytes, one bit per RAM word (made on the first
  // mark), and the change counter.
  std::unique_ptr<u8[]> code_pages_;
  std::unique_ptr<u64, FreeDeleter> code_words_;
  bool any_translated_ = false;
  u64 code_changes_ = 0;
};

// Out-of-line slow paths of the fast accessors (anything that is not a RAM
// access that fits, or a store while the watch is on).
u8 memory_op_read8_slow(GuestMemory* memory, u32 address);
u16 memory_op_read16_slow(GuestMemory* memory, u32 address);
u32 memory_op_read32_slow(GuestMemory* memory, u32 address);
void memory_op_store8_slow(GuestMemory* memory, u32 address, u8 value);
void memory_op_store16_slow(GuestMemory* memory, u32 address, u16 value);
void memory_op_store32_slow(GuestMemory* memory, u32 address, u32 value);

// The fast accessors: the MemoryOps entries, also called by the interpreter.
// RAM that fits: one mask, one subtraction, one compare, one load or store.
inline u8 memory_op_read8(GuestMemory* memory, u32 address) {
  const u32 offset = (address & kGuestAddressMask) - kRamStart;
  if (offset <= memory->ram_limit1_) return memory->ram_base_[offset];
  return memory_op_read8_slow(memory, address);
}

inline u16 memory_op_read16(GuestMemory* memory, u32 address) {
  const u32 offset = (address & kGuestAddressMask) - kRamStart;
  if (offset <= memory->ram_limit2_) {
    u16 value;
    std::memcpy(&value, memory->ram_base_ + offset, sizeof value);
    return value;
  }
  return memory_op_read16_slow(memory, address);
}

inline u32 memory_op_read32(GuestMemory* memory, u32 address) {
  const u32 offset = (address & kGuestAddressMask) - kRamStart;
  if (offset <= memory->ram_limit4_) {
    u32 value;
    std::memcpy(&value, memory->ram_base_ + offset, sizeof value);
    return value;
  }
  return memory_op_read32_slow(memory, address);
}

inline void memory_op_store8(GuestMemory* memory, u32 address, u8 value) {
  const u32 offset = (address & kGuestAddressMask) - kRamStart;
  if (offset <= memory->ram_limit1_ && !memory->watch_) {
    memory->ram_base_[offset] = value;
    return;
  }
  memory_op_store8_slow(memory, address, value);
}

inline void memory_op_store16(GuestMemory* memory, u32 address, u16 value) {
  const u32 offset = (address & kGuestAddressMask) - kRamStart;
  if (offset <= memory->ram_limit2_ && !memory->watch_) {
    std::memcpy(memory->ram_base_ + offset, &value, sizeof value);
    return;
  }
  memory_op_store16_slow(memory, address, value);
}

inline void memory_op_store32(GuestMemory* memory, u32 address, u32 value) {
  const u32 offset = (address & kGuestAddressMask) - kRamStart;
  if (offset <= memory->ram_limit4_ && !memory->watch_) {
    std::memcpy(memory->ram_base_ + offset, &value, sizeof value);
    return;
  }
  memory_op_store32_slow(memory, address, value);
}

// The interpreter's stores: the fast accessors, then the translated-code test.
inline void interpreter_store8(GuestMemory* memory, u32 address, u8 value) {
  memory_op_store8(memory, address, value);
  memory->note_store(address, 1);
}
inline void interpreter_store16(GuestMemory* memory, u32 address, u16 value) {
  memory_op_store16(memory, address, value);
  memory->note_store(address, 2);
}
inline void interpreter_store32(GuestMemory* memory, u32 address, u32 value) {
  memory_op_store32(memory, address, value);
  memory->note_store(address, 4);
}

// A full sequentially consistent fence (the guest's SYNC).
void fence();

// count bytes read one at a time with read8 from address upward.
std::vector<u8> copy_guest_bytes(const GuestMemory& memory, u32 address, u32 count);

// Write watch (TANDRIL_WATCH_WRITE, TANDRIL_WATCH_WRITE_SIZE): reports a guest
// write that overlaps the watched range as one "[watch-write] " line.
void report_watched_write(u32 address, u64 length, std::string_view label, u64 old_value, u64 new_value);
// Re-targets an armed watch at run time (the developer memory tools).
void arm_write_watch(u32 address, u32 size);

// Forgets the watch settings (read again at the next report) and the VRAM
// read counters.
void reset_memory_diagnostics();

}  // namespace tandril
