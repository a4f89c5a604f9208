/*
 * Backs the PSP address space with two host mappings, RAM and a block holding VRAM followed by the
 * scratchpad, and routes guest accesses to them. What the inline accessors can't serve comes to
 * the slow functions here, which try EDRAM directly and leave the rest to the bounds-tested
 * methods built on map_index(). Writes can also feed two observers: the write watch, which prints
 * a line, and the translated-code marks, where a hit raises a change counter. The diagnostic
 * switches are read from the environment once and kept until reset_memory_diagnostics().
 */
#include "core/guest_memory.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include <sys/mman.h>

#include "base/clock.h"
#include "base/error.h"
#include "base/hex.h"
#include "base/switches.h"
#include "core/runtime.h"

namespace tandril {

using velmora::hex_u32;

const MemoryOps kMemoryOps = {memory_op_read8,  memory_op_read16,  memory_op_read32,
                              memory_op_store8, memory_op_store16, memory_op_store32};

namespace {

struct WatchSettings {
  bool read = false;  // the switches have been read
  bool armed = false;
  u32 address = 0;
  u32 size = 4;
};

WatchSettings watch_state;

// Reads the environment on the first call only. The watch is armed only if the address parses as a
// number; a size that is missing, malformed or 0 leaves the default of 4 bytes.
WatchSettings& watch_settings() {
  WatchSettings& s = watch_state;
  if (s.read) return s;
  s.read = true;
  u64 value = 0;
  if (velmora::parse_switch_number(std::getenv("TANDRIL_WATCH_WRITE"), value)) {
    s.armed = true;
    s.address = static_cast<u32>(value);
    u64 size = 0;
    if (velmora::parse_switch_number(std::getenv("TANDRIL_WATCH_WRITE_SIZE"), size) && size != 0) {
      s.size = static_cast<u32>(size);
    }
  }
  return s;
}

std::string lower_hex(u64 value) {
  char text[24];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
  return text;
}

// VRAM read counter (TANDRIL_TRACE_VRAM_READS): -1 not yet read, 0 off, 1 on.
int vram_trace_state = -1;

struct VramCounters {
  std::array<u64, 32> count{};
  std::array<i64, 32> last_report{};
};

VramCounters vram_counters;

void note_vram_read(u32 index) {
  if (vram_trace_state < 0) vram_trace_state = std::getenv("TANDRIL_TRACE_VRAM_READS") != nullptr ? 1 : 0;
  if (vram_trace_state == 0) return;
  VramCounters& counters = vram_counters;
  // Counts per 64 KiB block with the four mirrors folded together: index 0x04230000 gives 0x423 &
  // 31 = 3, reported as the block at 0x04030000.
  const u32 block = (index >> 16) & 31;
  ++counters.count[block];
  const i64 now = std::chrono::duration_cast<std::chrono::nanoseconds>(steady_now().time_since_epoch()).count();
  // The first load of a block is reported at once, since its last report is still 0; later ones at
  // most once a second, with the loads counted since the previous line.
  if (counters.last_report[block] == 0 || now - counters.last_report[block] >= 1000000000) {
    const u32 first = kVramStart + block * 0x10000;
    std::cout << "[vram] guest reads 0x" << lower_hex(first) << "-0x" << lower_hex(first + 0x10000) << ": "
              << counters.count[block] << " loads\n"
              << std::flush;
    counters.last_report[block] = now;
    counters.count[block] = 0;
  }
}

// Unsigned subtraction makes one compare enough: an index below the start wraps to a huge value
// and fails the test.
inline bool in_vram_window(u32 index) { return index - kVramStart < kVramWindowSize; }
inline bool in_scratchpad(u32 index) { return index - kScratchpadStart < kScratchpadSize; }

template <typename T>
T load_le(const u8* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

template <typename T>
void store_le(u8* p, T value) {
  std::memcpy(p, &value, sizeof value);
}

// A fast-path EDRAM access at index that fits its region: its host pointer,
// else null (RAM and everything else are not handled here).
inline u8* edram_fit(GuestMemory* memory, u32 index, u32 width) {
  if (in_vram_window(index)) {
    const u32 offset = index & (kVramSize - 1);
    // A 4-byte access at 0x041FFFFE has offset 0x1FFFFE and would run 2 bytes past VRAM's storage
    // into the scratchpad's. It gets null, and the caller's bounds-tested path then goes byte by
    // byte, wrapping to the start of the next mirror.
    if (offset + width <= kVramSize) return memory->edram_base() + offset;
    return nullptr;
  }
  if (in_scratchpad(index)) {
    const u32 offset = index - kScratchpadStart + kVramSize;
    if (offset + width <= kEdramSize) return memory->edram_base() + offset;
  }
  return nullptr;
}

// RAM and EDRAM are mapped from the system directly: their pages cost nothing
// until the game touches them, and the sanitizer build's leak check does not
// scan 34 MiB that never hold a host pointer at every exit. An inaccessible
// guard on each side stops a host access that runs past either end.
constexpr u32 kGuardBytes = 0x10000;  // whole pages on every host this runs on

}  // namespace

GuestMemory::MappedBytes GuestMemory::map_zeroed(u32 size) {
  // Reserves the guards and the body together with no access, then opens only the body. Anonymous
  // pages start as zeros, so no clearing is needed.
  const std::size_t whole = std::size_t{size} + 2 * kGuardBytes;
  void* p = ::mmap(nullptr, whole, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  u8* bytes = static_cast<u8*>(p) + kGuardBytes;
  if (::mprotect(bytes, size, PROT_READ | PROT_WRITE) != 0) {
    ::munmap(p, whole);
    throw std::bad_alloc();
  }
  return MappedBytes(bytes, UnmapDeleter{size});
}

// The owner holds the address after the front guard, so the deleter steps back to the real start
// of the mapping and releases both guards with the body.
void GuestMemory::UnmapDeleter::operator()(u8* p) const {
  ::munmap(p - kGuardBytes, std::size_t{size} + 2 * kGuardBytes);
}

GuestMemory::GuestMemory(u32 ram_size) {
  if (ram_size != 0x02000000 && ram_size != 0x04000000) throw Error("PSP RAM size must be 32 MiB or 64 MiB");
  ram_ = map_zeroed(ram_size);
  edram_ = map_zeroed(kEdramSize);
  ram_size_ = ram_size;
  ram_base_ = ram_.get();
  edram_base_ = edram_.get();
  // The fast paths compare an offset with these using one test. With 32 MiB a 4-byte access fits
  // up to offset 0x01FFFFFC, and an address below RAM wraps to a large offset and fails too.
  ram_limit1_ = ram_size - 1;
  ram_limit2_ = ram_size - 2;
  ram_limit4_ = ram_size - 4;
  // The mere presence of the variable sends the fast accessors' stores down the slow path for this
  // object's lifetime; whether anything is printed depends on watch_settings().
  watch_ = std::getenv("TANDRIL_WATCH_WRITE") != nullptr;
  code_pages_ = std::make_unique<u8[]>(ram_size >> kCodePageShift);
}

// Sets room to the contiguous storage bytes left from index on, which for VRAM end at the current
// mirror and not at the window's end. On null, room is left untouched.
u8* GuestMemory::map_index(u32 index, u32* room) const {
  if (in_scratchpad(index)) {
    const u32 offset = index - kScratchpadStart + kVramSize;
    *room = kEdramSize - offset;
    return edram_base_ + offset;
  }
  if (in_vram_window(index)) {
    const u32 offset = index & (kVramSize - 1);
    *room = kVramSize - offset;
    return edram_base_ + offset;
  }
  const u32 offset = index - kRamStart;
  if (index >= kRamStart && offset < ram_size_) {
    *room = ram_size_ - offset;
    return ram_base_ + offset;
  }
  return nullptr;
}

void GuestMemory::throw_outside(u32 address) const {
  throw Error("Guest memory access outside PSP RAM/EDRAM at " + hex_u32(address));
}

u8 GuestMemory::read8(u32 address) const {
  u32 room = 0;
  const u8* p = map_index(address & kGuestAddressMask, &room);
  if (p == nullptr) throw_outside(address);
  return *p;
}

u16 GuestMemory::read16(u32 address) const {
  u32 room = 0;
  const u8* p = map_index(address & kGuestAddressMask, &room);
  if (p != nullptr && room >= 2) return load_le<u16>(p);
  // Each byte is masked and mapped on its own, so a value split across two VRAM mirrors is put
  // together correctly: at 0x041FFFFF the high byte comes from VRAM offset 0. Past the end of a
  // region, read8 throws with the address of the failing byte.
  return static_cast<u16>(read8(address) | (read8(address + 1) << 8));
}

u32 GuestMemory::read32(u32 address) const {
  u32 room = 0;
  const u8* p = map_index(address & kGuestAddressMask, &room);
  if (p != nullptr && room >= 4) return load_le<u32>(p);
  u32 value = 0;
  for (u32 i = 0; i < 4; ++i) value |= static_cast<u32>(read8(address + i)) << (8 * i);
  return value;
}

void GuestMemory::store8(u32 address, u8 value) {
  u32 room = 0;
  u8* p = map_index(address & kGuestAddressMask, &room);
  if (p == nullptr) throw_outside(address);
  report_watched_write(address, 1, "store8", *p, value);
  *p = value;
  note_store(address, 1);
}

void GuestMemory::store16(u32 address, u16 value) {
  // This read also serves as the bounds test: it throws if either byte is unmapped, before
  // anything is reported, counted or written. The pointers mapped below are therefore not null.
  const u16 old = read16(address);
  report_watched_write(address, 2, "store16", old, value);
  note_store(address, 2);
  u32 room = 0;
  u8* p = map_index(address & kGuestAddressMask, &room);
  if (room >= 2) {
    store_le<u16>(p, value);
    return;
  }
  for (u32 i = 0; i < 2; ++i) {
    u8* b = map_index((address + i) & kGuestAddressMask, &room);
    *b = static_cast<u8>(value >> (8 * i));
  }
}

void GuestMemory::store32(u32 address, u32 value) {
  // As in store16, reading the old value first proves all four bytes mapped, so a store that fails
  // leaves memory unchanged.
  const u32 old = read32(address);
  report_watched_write(address, 4, "store32", old, value);
  note_store(address, 4);
  u32 room = 0;
  u8* p = map_index(address & kGuestAddressMask, &room);
  if (room >= 4) {
    store_le<u32>(p, value);
    return;
  }
  for (u32 i = 0; i < 4; ++i) {
    u8* b = map_index((address + i) & kGuestAddressMask, &room);
    *b = static_cast<u8>(value >> (8 * i));
  }
}

// Judges the span by the region its first byte lies in. A VRAM span may cross mirrors up to the
// end of the window, so a span accepted here need not be contiguous in host memory.
bool GuestMemory::valid(u32 address, u64 length) const {
  if (length > 0x100000000ull) return false;  // keeps index + length from wrapping
  const u64 index = address & kGuestAddressMask;
  const u64 end = index + length;
  if (in_scratchpad(static_cast<u32>(index))) return end <= kScratchpadStart + kScratchpadSize;
  if (in_vram_window(static_cast<u32>(index))) return end <= kVramStart + kVramWindowSize;
  if (index >= kRamStart) return end <= static_cast<u64>(kRamStart) + ram_size_;
  return false;
}

// Mirrors fold to one offset: 0x04200010 and 0x04000010 both give edram offset 0x10. The
// scratchpad follows VRAM, so 0x00010000 gives edram offset 0x200000.
GuestLocation GuestMemory::locate(u32 address, u64 length) const {
  if (!valid(address, length)) throw_outside(address);
  u32 room = 0;
  const u8* p = map_index(address & kGuestAddressMask, &room);
  if (p >= ram_base_ && p < ram_base_ + ram_size_) {
    return {GuestBuffer::ram, static_cast<u32>(p - ram_base_)};
  }
  return {GuestBuffer::edram, static_cast<u32>(p - edram_base_)};
}

template <typename Fn>
void GuestMemory::for_each_chunk(u32 address, u64 length, Fn&& fn) const {
  // Testing the whole span first means fn never runs on part of a bad one. Only VRAM spans that
  // cross a mirror are split: 0x20 bytes at 0x041FFFF0 come as 0x10 bytes at offset 0x1FFFF0, then
  // 0x10 at offset 0.
  if (!valid(address, length)) throw_outside(address);
  u64 done = 0;
  while (done < length) {
    u32 room = 0;
    u8* p = map_index(static_cast<u32>(address + done) & kGuestAddressMask, &room);
    const u64 chunk = std::min<u64>(length - done, room);
    fn(p, done, chunk);
    done += chunk;
  }
}

void GuestMemory::copy_in(u32 address, std::span<const u8> bytes) {
  // Tested before the report and the code check, so a rejected copy is neither printed nor
  // counted. The watch line of a bulk write shows 0 for both old and new, whatever the bytes are.
  if (!valid(address, bytes.size())) throw_outside(address);
  report_watched_write(address, bytes.size(), "copy_in", 0, 0);
  note_write(address, bytes.size());
  for_each_chunk(address, bytes.size(),
                 [&](u8* p, u64 done, u64 chunk) { std::memcpy(p, bytes.data() + done, chunk); });
}

void GuestMemory::copy_out(u32 address, std::span<u8> bytes) const {
  for_each_chunk(address, bytes.size(),
                 [&](const u8* p, u64 done, u64 chunk) { std::memcpy(bytes.data() + done, p, chunk); });
}

void GuestMemory::zero(u32 address, u64 length) {
  if (!valid(address, length)) throw_outside(address);
  report_watched_write(address, length, "zero", 0, 0);
  note_write(address, length);
  for_each_chunk(address, length, [](u8* p, u64, u64 chunk) { std::memset(p, 0, chunk); });
}

// The limit includes the terminator: a three-character string needs max_length of at least 4, and
// a limit of 0 throws at once.
std::string GuestMemory::read_string(u32 address, u64 max_length) const {
  std::string text;
  for (u64 i = 0; i < max_length; ++i) {
    const u8 byte = read8(static_cast<u32>(address + i));
    if (byte == 0) return text;
    text.push_back(static_cast<char>(byte));
  }
  throw Error("Unterminated guest string at " + hex_u32(address));
}

// Whoever asks for a mutable pointer is taken to write through it.
u8* GuestMemory::host_pointer(u32 address, u64 length) {
  u8* p = const_cast<u8*>(host_pointer_const(address, length));
  // The marks are checked when the pointer is handed out, not when bytes are written, so ask for a
  // new pointer before each write instead of keeping one.
  if (p != nullptr) note_write(address, length);
  return p;
}

// ---- Translated code ----

void GuestMemory::mark_translated(u32 address, u32 length) {
  if (length == 0) return;
  const u32 offset = (address & kGuestAddressMask) - kRamStart;
  if (offset >= ram_size_) return;
  const u32 end = static_cast<u32>(std::min<u64>(u64{offset} + length, ram_size_));
  if (!code_words_) {
    // Zero pages from the system: only the pages that hold code get touched.
    code_words_.reset(static_cast<u64*>(std::calloc(ram_size_ / 4 / 64, sizeof(u64))));
    if (!code_words_) throw std::bad_alloc();
  }
  u64* const words = code_words_.get();
  // Rounds outward to whole words: offset 0x102 with length 4 ends at 0x106 and marks words 0x40
  // and 0x41.
  for (u32 word = offset >> 2; word < (end + 3) >> 2; ++word) {
    words[word >> 6] |= u64{1} << (word & 63);
    const u32 page = word >> (kCodePageShift - 2);
    // note_store tests only the page where a store starts. A 4-byte store at offset 0xFE starts in
    // page 0 but touches word 0x40, the first of page 1, which is why page 0 needs its flag as
    // well.
    code_pages_[page] = 1;
    // A store that starts in the previous page may reach this page's first word.
    if ((word & ((1u << (kCodePageShift - 2)) - 1)) == 0 && page != 0) code_pages_[page - 1] = 1;
  }
  any_translated_ = true;
}

// Leaves the change counter as it is, so it never goes backwards for whoever compares it with an
// earlier value.
void GuestMemory::clear_translated() {
  if (!any_translated_) return;
  const u32 pages = ram_size_ >> kCodePageShift;
  // Comes to 1: a 256-byte page has 64 words, whose bits fill one u64. Pages with a zero byte hold
  // no marks and can be skipped.
  constexpr u32 kWordsPerPage = (1u << kCodePageShift) / 4 / 64;
  for (u32 page = 0; page < pages; ++page) {
    if (code_pages_[page] == 0) continue;
    code_pages_[page] = 0;
    std::fill_n(code_words_.get() + page * kWordsPerPage, kWordsPerPage, 0);
  }
  any_translated_ = false;
}

void GuestMemory::note_code_write(u32 offset, u64 length) {
  if (length == 0 || !code_words_) return;
  const u64* const words = code_words_.get();
  const u64 end = std::min<u64>(u64{offset} + length, ram_size_);
  // Any overlap with a marked word counts, even a single byte. It stops at the first hit, so one
  // call adds at most one change.
  for (u64 word = offset >> 2; word < (end + 3) >> 2; ++word) {
    if ((words[word >> 6] >> (word & 63)) & 1) {
      ++code_changes_;
      return;
    }
  }
}

void GuestMemory::note_write(u32 address, u64 length) {
  if (!any_translated_ || length == 0) return;
  // The part of [address, address + length) that lies in RAM.
  const u64 begin = address & kGuestAddressMask;
  // Clips to RAM, the only region with marks. A range of 0x200 bytes from 0x07FFFF00 is checked
  // for RAM offsets 0 to 0xFF.
  const u64 from_ram = std::max<u64>(begin, kRamStart);
  const u64 end_ram = std::min<u64>(begin + length, u64{kRamStart} + ram_size_);
  if (from_ram >= end_ram) return;
  const u32 offset = static_cast<u32>(from_ram - kRamStart);
  const u64 end = end_ram - kRamStart;
  for (u64 page = offset >> kCodePageShift; page <= (end - 1) >> kCodePageShift; ++page) {
    if (code_pages_[page] == 0) continue;
    const u64 from = std::max<u64>(page << kCodePageShift, offset);
    const u64 to = std::min<u64>((page + 1) << kCodePageShift, end);
    const u64 before = code_changes_;
    note_code_write(static_cast<u32>(from), to - from);
    // One write counts as one change even if it touches marked words in several pages.
    if (code_changes_ != before) return;
  }
}

void GuestMemory::invalidate_all_code() {
  // The marks themselves stay until clear_translated().
  if (any_translated_) ++code_changes_;
}

const u8* GuestMemory::host_pointer_const(u32 address, u64 length) const {
  u32 room = 0;
  const u8* p = map_index(address & kGuestAddressMask, &room);
  // Refuses a span that leaves its VRAM mirror, even where valid() accepts it, because its bytes
  // are not contiguous in host memory.
  if (p == nullptr || length > room) return nullptr;
  return p;
}

namespace {

// The aligned word holding address, read directly when it lies in RAM.
inline u32 aligned_word(GuestMemory* memory, u32 address) {
  // This mask drops the two low bits as well as the segment bits, giving the aligned RAM offset in
  // one step.
  const u32 offset = (address & 0x1FFFFFFC) - kRamStart;
  if (offset <= memory->ram_limit4()) return load_le<u32>(memory->ram_base() + offset);
  return memory_op_read32(memory, address & ~3u);
}

inline void store_aligned_word(GuestMemory* memory, u32 address, u32 value) {
  const u32 offset = (address & 0x1FFFFFFC) - kRamStart;
  // The direct store must check the code marks itself. With the watch on, the store goes through
  // store32 instead, which reports it and checks the marks.
  if (offset <= memory->ram_limit4() && !memory->watch_flag()) {
    store_le<u32>(memory->ram_base() + offset, value);
    memory->note_store(address & ~3u, 4);
    return;
  }
  memory_op_store32(memory, address & ~3u, value);
}

}  // namespace

// Fills the register's high bytes from the aligned word's low ones and keeps the rest of rt. With
// address & 3 = 1, word 0x44332211 and rt 0xAABBCCDD, b is 8 and the result is 0x22110000 | 0xCCDD
// = 0x2211CCDD.
u32 GuestMemory::read_unaligned_left(u32 address, u32 rt) {
  const u32 w = aligned_word(this, address);
  const u32 b = (address & 3) * 8;
  return (w << (24 - b)) | (rt & (0x00FFFFFFu >> b));
}

// The counterpart for the low bytes: the same values give 0xAA000000 | 0x00443322 = 0xAA443322. At
// an aligned address the mask is 0 and the whole word is loaded.
u32 GuestMemory::read_unaligned_right(u32 address, u32 rt) {
  const u32 w = aligned_word(this, address);
  const u32 b = (address & 3) * 8;
  return static_cast<u32>(rt & static_cast<u32>(static_cast<u64>(0xFFFFFF00u) << (24 - b))) | (w >> b);
}

// Merges rt's high bytes into the low end of the word and writes the whole word back: the same
// values store 0x4433AABB. The watch therefore reports a 4-byte write at the aligned address, even
// if fewer bytes change.
void GuestMemory::store_unaligned_left(u32 address, u32 rt) {
  const u32 w = aligned_word(this, address);
  const u32 b = (address & 3) * 8;
  const u32 value = (rt >> (24 - b)) | (w & static_cast<u32>(static_cast<u64>(0xFFFFFF00u) << b));
  store_aligned_word(this, address, value);
}

// Places rt's low bytes at the addressed byte and above, keeping the word's bytes below it: the
// same values store 0xBBCCDD11.
void GuestMemory::store_unaligned_right(u32 address, u32 rt) {
  const u32 w = aligned_word(this, address);
  const u32 b = (address & 3) * 8;
  const u32 value = (rt << b) | (w & (0x00FFFFFFu >> (24 - b)));
  store_aligned_word(this, address, value);
}

// ---- Slow paths of the fast accessors ----

u8 memory_op_read8_slow(GuestMemory* memory, u32 address) {
  const u32 index = address & kGuestAddressMask;
  // The state is -1 before the switch has been read, so testing for not 0 lets the first VRAM read
  // settle it; with tracing off, later reads skip the call.
  if (in_vram_window(index) && vram_trace_state != 0) note_vram_read(index);
  if (const u8* p = edram_fit(memory, index, 1)) return *p;
  return memory->read8(address);
}

u16 memory_op_read16_slow(GuestMemory* memory, u32 address) {
  const u32 index = address & kGuestAddressMask;
  if (in_vram_window(index) && vram_trace_state != 0) note_vram_read(index);
  if (const u8* p = edram_fit(memory, index, 2)) return load_le<u16>(p);
  return memory->read16(address);
}

u32 memory_op_read32_slow(GuestMemory* memory, u32 address) {
  const u32 index = address & kGuestAddressMask;
  if (in_vram_window(index) && vram_trace_state != 0) note_vram_read(index);
  if (const u8* p = edram_fit(memory, index, 4)) return load_le<u32>(p);
  return memory->read32(address);
}

void memory_op_store8_slow(GuestMemory* memory, u32 address, u8 value) {
  // With the watch on, the EDRAM shortcut is skipped so that the write reaches store8 and its
  // report. The shortcut needs no code check, because marks exist only for RAM.
  if (!memory->watch_flag()) {
    if (u8* p = edram_fit(memory, address & kGuestAddressMask, 1)) {
      *p = value;
      return;
    }
  }
  memory->store8(address, value);
}

void memory_op_store16_slow(GuestMemory* memory, u32 address, u16 value) {
  if (!memory->watch_flag()) {
    if (u8* p = edram_fit(memory, address & kGuestAddressMask, 2)) {
      store_le<u16>(p, value);
      return;
    }
  }
  memory->store16(address, value);
}

void memory_op_store32_slow(GuestMemory* memory, u32 address, u32 value) {
  if (!memory->watch_flag()) {
    if (u8* p = edram_fit(memory, address & kGuestAddressMask, 4)) {
      store_le<u32>(p, value);
      return;
    }
  }
  memory->store32(address, value);
}

void fence() { std::atomic_thread_fence(std::memory_order_seq_cst); }

std::vector<u8> copy_guest_bytes(const GuestMemory& memory, u32 address, u32 count) {
  std::vector<u8> bytes;
  bytes.reserve(count);
  // Mapping each byte separately lets the range cross VRAM mirrors; the first unmapped byte
  // throws.
  for (u32 i = 0; i < count; ++i) bytes.push_back(memory.read8(address + i));
  return bytes;
}

// ---- Write watch ----

void report_watched_write(u32 address, u64 length, std::string_view label, u64 old_value, u64 new_value) {
  const WatchSettings& watch = watch_settings();
  if (!watch.armed || length == 0) return;
  // Both sides are masked, so a write through the uncached view matches a watch set on the cached
  // one. VRAM mirrors are not folded: a watch at 0x04000000 does not match a write at 0x04200000.
  const u64 begin = address & kGuestAddressMask;
  const u64 watch_begin = watch.address & kGuestAddressMask;
  // Half-open overlap test. With 4 bytes watched at 0x08001000, a 4-byte write at 0x08000FFE is
  // reported, but a 2-byte write there ends exactly at the start and is not.
  if (begin >= watch_begin + watch.size || watch_begin >= begin + length) return;
  std::ostringstream line;
  line << "[watch-write] uid=" << current_guest_thread_uid() << " name=" << current_guest_thread_name()
       << " pc=" << hex_u32(last_dispatch_pc()) << " op=" << label << " address=" << hex_u32(address)
       << " size=" << length << " old=0x" << lower_hex(old_value) << " new=0x" << lower_hex(new_value) << '\n';
  std::cerr << line.str() << std::flush;
}

void arm_write_watch(u32 address, u32 size) {
  WatchSettings& watch = watch_settings();
  // Arming this late could not work: each GuestMemory fixed its watch flag when it was built, and
  // with the flag off the fast stores never reach the report.
  if (!watch.armed) {
    std::cerr << "[watch-write] not armed at start-up, so 0x" << lower_hex(address)
              << " cannot be watched; set TANDRIL_WATCH_WRITE to any address to arm it\n"
              << std::flush;
    return;
  }
  watch.address = address;
  watch.size = size == 0 ? 4 : size;
  std::cerr << "[watch-write] now watching 0x" << lower_hex(address) << " for " << watch.size << " bytes\n"
            << std::flush;
}

void reset_memory_diagnostics() {
  // Takes effect at the next report or VRAM read, which consults the environment again. Existing
  // GuestMemory objects keep the watch flag they were built with.
  watch_state = WatchSettings{};
  vram_trace_state = -1;
  vram_counters = VramCounters{};
}

}  // namespace tandril
