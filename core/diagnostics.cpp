// The execution core's developer diagnostics: the HLE histogram report, the
// TANDRIL_COUNT_PC list, the ring of recent dispatches, the trace lines and
// the game-data probes that the diagnostic loop runs at fixed code addresses
// of the supported executable.

#include "core/diagnostics.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/hex.h"
#include "base/switches.h"
#include "core/dispatcher.h"
#include "core/guest_memory.h"
#include "core/nid_names.h"
#include "core/runtime.h"

namespace tandril {

using velmora::hex_u32;

// Turns the runtime's registers, guest memory and call counts into text lines on an output stream.
// Switches are read once into a ProbeSwitches record, which the caller passes to run_probes_before
// ahead of a dispatch and to run_probes_after once it has returned. The before-probes choose
// registers by code address and can end the run; the after-probe compares one guest word with the
// value kept in the caller's WorldStreamMemory. The file-object probe instead keeps its last
// snapshot in a process-wide record that reset_diagnostics_state clears. Guest addresses are
// tested with valid() before they are read, because registers may hold any value at a probed
// address.
bool env_exists(const char* name) { return std::getenv(name) != nullptr; }

std::string registered_name(const Runtime& runtime, u32 pc) {
  const FunctionRegistration* registration = runtime.find_registration(pc);
  return registration != nullptr ? registration->name : "unknown";
}

namespace {

// The zero-terminated guest string at address within limit bytes (the
// terminator included), or nothing when it does not end in valid memory.
std::optional<std::string> guest_string(const GuestMemory& memory, u32 address, u32 limit) {
  std::string text;
  for (u32 i = 0; i < limit; ++i) {
    const u32 at = address + i;
    // Checked byte by byte because the length is unknown: a short string close to the end of valid
    // memory can still be read, although address + limit would lie outside it.
    if (!memory.valid(at, 1)) return std::nullopt;
    const u8 byte = memory.read8(at);
    if (byte == 0) return text;
    text.push_back(static_cast<char>(byte));
  }
  // No terminator among the limit bytes. With limit 256, a text of 255 characters and its zero is
  // accepted, while 256 characters without a zero give nothing.
  return std::nullopt;
}

// " <label>=\"text\"" when address is valid; the text and the closing quote
// only when the string ends within limit.
void write_guest_string(std::ostream& out, const GuestMemory& memory, const char* label, u32 address, u32 limit) {
  if (!memory.valid(address, 1)) return;
  out << ' ' << label << "=\"";
  if (const auto text = guest_string(memory, address, limit)) out << *text << '"';
}

// The same index selects the printed name and the register value, so the list order is the column
// order of the line.
void write_registers(std::ostream& out, const AllegrexContext& c, std::initializer_list<unsigned> registers) {
  for (const unsigned r : registers) out << ' ' << kRegisterNames[r] << '=' << hex_u32(c.gpr[r]);
}

}  // namespace

// ---- HLE histogram ----

void write_hle_histogram(std::ostream& out, const Runtime& runtime, u64 limit) {
  if (!runtime.hle_histogram_enabled()) return;
  const auto& histogram = runtime.hle_histogram();
  // Copied into a vector because the report needs an order by count, and the runtime's own table
  // is only read.
  std::vector<std::pair<std::string, u64>> entries(histogram.begin(), histogram.end());
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    // Highest count first. Equal counts fall back to the key in ascending order, so the same
    // counts give the same report order.
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  u64 calls = 0;
  // The total is taken over every entry, before the limit is applied, so the header can show more
  // calls than the printed lines add up to.
  for (const auto& entry : entries) calls += entry.second;
  out << "[hle-histogram] unique=" << entries.size() << " calls=" << calls << '\n';
  // The minimum is taken in 64 bits and never exceeds entries.size(), so the narrowing loses
  // nothing even for a very large limit. A limit of 0 leaves only the header line.
  const std::size_t shown = static_cast<std::size_t>(std::min<u64>(entries.size(), limit));
  for (std::size_t i = 0; i < shown; ++i) {
    const std::string& key = entries[i].first;
    // A key is split at its first colon: the module name before it, the NID as hexadecimal digits
    // after it. A key without a colon is still listed, with the name "unknown".
    const std::size_t colon = key.find(':');
    std::string name = "unknown";
    if (colon != std::string::npos) {
      const std::string nid_text = key.substr(colon + 1);
      char* end = nullptr;
      // strtoul reports overflow through errno and leaves it alone on success, so an old value has
      // to be cleared first.
      errno = 0;
      const unsigned long nid = std::strtoul(nid_text.c_str(), &end, 16);
      // Accepts the number only if it did not overflow, had at least one digit and used up the
      // whole text; "12G" stops at the G and keeps the name "unknown".
      if (errno == 0 && end != nid_text.c_str() && *end == '\0') {
        if (auto found = runtime.nid_names().find(std::string_view(key).substr(0, colon), static_cast<u32>(nid))) {
          name = std::move(*found);
        }
      }
    }
    out << "[hle-histogram] " << key << " count=" << entries[i].second << " name=" << name << '\n';
  }
  out << std::flush;
}

void print_hle_histogram(const Runtime& runtime, u64 limit) { write_hle_histogram(std::cerr, runtime, limit); }

// ---- TANDRIL_COUNT_PC ----

CountPcList parse_count_pc_text(const char* text) {
  CountPcList list;
  if (text == nullptr || *text == '\0') return list;
  const std::string all = text;
  std::size_t start = 0;
  // The limit of eight counts accepted numbers, so a rejected piece takes no slot. The test start
  // <= size lets the loop end after the last piece: for "5", comma becomes 1 and start 2, which is
  // past the size of 1.
  while (list.count < 8 && start <= all.size()) {
    std::size_t comma = all.find(',', start);
    if (comma == std::string::npos) comma = all.size();
    u64 value = 0;
    // The range test comes before the cast below; without it a larger number would be cut to its
    // low 32 bits and count some unrelated pc.
    if (velmora::parse_switch_number(all.substr(start, comma - start).c_str(), value) && value <= 0xFFFFFFFFull) {
      list.pcs[list.count++] = static_cast<u32>(value);
    }
    start = comma + 1;
  }
  return list;
}

CountPcList count_pc_list() {
  static velmora::CachedSwitch<CountPcList> list([] { return parse_count_pc_text(std::getenv("TANDRIL_COUNT_PC")); });
  const CountPcList parsed = list.get();
  // Set on each call and not inside the cached parse, so a later call raises the flag again if the
  // dispatch state has been cleared in between. An empty list leaves the flag as it is.
  if (parsed.count > 0) dispatch_state().pc_count_flag = 1;
  return parsed;
}

// ---- Ring of recent dispatches ----

void record_dispatch(RecentDispatchRing& ring, u32 pc, const AllegrexContext& context) {
  // next is the slot to write. Once the ring is full, that slot holds the oldest entry, which is
  // overwritten here.
  RecentDispatch& entry = ring.entries[ring.next];
  entry.pc = pc;
  entry.a0 = context.gpr[reg::a0];
  entry.a1 = context.gpr[reg::a1];
  entry.a2 = context.gpr[reg::a2];
  entry.a3 = context.gpr[reg::a3];
  entry.sp = context.gpr[reg::sp];
  entry.ra = context.gpr[reg::ra];
  entry.uid = current_guest_thread_uid();
  // At most 63 bytes of the name, the rest of the field zero.
  const char* name = current_guest_thread_name();
  // Clearing the whole field first removes the rest of a longer name from the slot's earlier use
  // and leaves a terminator after the copy, which write_recent_dispatches needs to print the field
  // as a C string.
  std::memset(entry.name, 0, sizeof(entry.name));
  std::memcpy(entry.name, name, ::strnlen(name, sizeof(entry.name) - 1));
  ring.next = (ring.next + 1) % kRecentDispatchCount;
  // fill grows to 64 and stays there, while next keeps wrapping.
  ring.fill = std::min(ring.fill + 1, kRecentDispatchCount);
}

void write_recent_dispatches(std::ostream& out, const RecentDispatchRing& ring, bool at_limit) {
  out << "[recent-dispatches] " << (at_limit ? "dispatch-limit " : "") << "oldest-to-newest count=" << ring.fill
      << '\n';
  // Steps back fill slots from next to reach the oldest entry. With next 3 and fill 3 this is (3 +
  // 64 - 3) % 64 = 0; when full with next 10 it is (10 + 64 - 64) % 64 = 10, the slot due to be
  // overwritten. Adding the ring size first keeps the unsigned subtraction from wrapping below
  // zero.
  std::size_t index = (ring.next + kRecentDispatchCount - ring.fill) % kRecentDispatchCount;
  for (std::size_t i = 0; i < ring.fill; ++i) {
    const RecentDispatch& e = ring.entries[index];
    out << "[recent] uid=" << e.uid << " name=" << e.name << " pc=" << hex_u32(e.pc) << " a0=" << hex_u32(e.a0)
        << " a1=" << hex_u32(e.a1) << " a2=" << hex_u32(e.a2) << " a3=" << hex_u32(e.a3) << " sp=" << hex_u32(e.sp)
        << " ra=" << hex_u32(e.ra) << '\n';
    index = (index + 1) % kRecentDispatchCount;
  }
  out << std::flush;
}

// ---- Trace lines ----

void write_trace_pc_line(std::ostream& out, const Runtime& runtime, u32 pc, bool with_memory) {
  const AllegrexContext& c = runtime.context();
  const GuestMemory& memory = runtime.memory();
  out << "[trace-pc] " << hex_u32(pc) << ' ' << registered_name(runtime, pc);
  write_registers(out, c,
                  {reg::v0, reg::a0, reg::a1, reg::a2, reg::a3, reg::s0, reg::s1, reg::s2, reg::s3, reg::sp, reg::ra});
  write_guest_string(out, memory, "a0str", c.gpr[reg::a0], 256);
  write_guest_string(out, memory, "a1str", c.gpr[reg::a1], 256);
  if (with_memory) {
    for (const unsigned r : {reg::a0, reg::a1}) {
      const u32 address = c.gpr[r];
      // All 32 bytes must be valid, since eight words are read below. Otherwise the dump is left
      // out for this register only, and the other one is still tried.
      if (!memory.valid(address, 32)) continue;
      out << ' ' << kRegisterNames[r] << "mem=";
      for (u32 i = 0; i < 8; ++i) out << (i != 0 ? "," : "") << hex_u32(memory.read32(address + 4 * i));
    }
  }
  out << '\n' << std::flush;
}

void write_unchanged_pc_line(std::ostream& out, const Runtime& runtime, u32 pc) {
  out << "[unchanged-pc] pc=" << hex_u32(pc) << " function=" << registered_name(runtime, pc);
  write_registers(out, runtime.context(),
                  {reg::v0, reg::a0, reg::a1, reg::a2, reg::a3, reg::t0, reg::t1, reg::t2, reg::t3, reg::sp, reg::ra});
  out << '\n' << std::flush;
}

// ---- Game-data probes ----

ProbeSwitches read_probe_switches() {
  ProbeSwitches s;
  // Only the presence of a variable counts for these switches: one set to "0" still turns its
  // probe on.
  s.heap = env_exists("TANDRIL_HEAP_DIAG");
  s.request = env_exists("TANDRIL_REQUEST_ALLOC_DIAG");
  s.world_stream = env_exists("TANDRIL_WORLD_STREAM_DIAG");
  s.world_stop = env_exists("TANDRIL_WORLD_STREAM_STOP_AT_CALLBACK");
  s.file_object = env_exists("TANDRIL_FILE_OBJECT_DIAG");
  s.file_stop_on_null = env_exists("TANDRIL_FILE_OBJECT_STOP_ON_NULL");
  // Unlike the others this is a number, and the fallback has to agree with the default in
  // ProbeSwitches. A value of 0 turns run_probes_after off, as it returns early on a null manager.
  s.world_manager = static_cast<u32>(read_env_number("TANDRIL_WORLD_STREAM_MANAGER", 0x08E91200));
  return s;
}

namespace {

constexpr u32 kHeapProbePc = 0x089345B0;
constexpr u32 kHeapManager = 0x08BC6500;
// Exclusive end: the range is 0x140 bytes, which heap_probe prints as 20 lines of four words.
constexpr u32 kHeapManagerEnd = 0x08BC6640;
constexpr u32 kHeapGlobal = 0x08BADEF8;
// Lies inside the dumped range, at kHeapManager + 8, so the head of the free list also appears in
// the first dump line.
constexpr u32 kHeapFreeHead = 0x08BC6508;

// These lists only decide whether a probe runs. Which register holds the manager or the request is
// decided by the switch statements in the probes, so a new address usually needs a case there too.
// 0x08956258 is also in kWorldPcs, so both probes can write a line for it.
constexpr u32 kRequestPcs[] = {0x089390AC, 0x08939114, 0x08939590, 0x089395D4,
                               0x0893961C, 0x089396D8, 0x089397CC, 0x08956258};
constexpr u32 kWorldPcs[] = {0x08953990, 0x08955134, 0x08955E7C, 0x08956258,
                             0x089563C0, 0x08956408, 0x089569C0, 0x089569E0};
// Each of these is also in kWorldPcs, so a dispatch here gives a line before the call and an
// "after" line once it has returned.
constexpr u32 kWorldAfterPcs[] = {0x08955E7C, 0x08956258, 0x08956408, 0x089563C0};
constexpr u32 kWorldCallbackPc = 0x089563C0;
constexpr u32 kFileObjectPcs[] = {0x08938F04, 0x08938F7C, 0x089394A4, 0x08955DCC, 0x08955DFC, 0x08955E58, 0x08955E7C};
constexpr u32 kFileOpenPc = 0x08938F04;

// N is deduced from the array, so a list can grow or shrink without a separate count to keep in
// step.
template <std::size_t N>
bool one_of(const u32 (&list)[N], u32 pc) {
  return std::find(std::begin(list), std::end(list), pc) != std::end(list);
}

// Remembered between dispatches for the whole process.
struct FileObjectMemory {
  // The probe compares only non-null managers, so 0 makes the first snapshot count as a change
  // whatever the other fields hold.
  u32 manager = 0;
  u32 file_object = 0xFFFFFFFF;
  u32 active = 0xFFFFFFFF;
  u32 mode = 0xFFFFFFFF;
};

FileObjectMemory& file_object_memory() {
  static FileObjectMemory memory;
  return memory;
}

void heap_probe(std::ostream& out, const GuestMemory& memory) {
  // An unreadable word is printed as 0, so a zero in the dump can mean either. For the list head
  // it means that the walk below does not start.
  const auto word = [&](u32 address) { return memory.valid(address, 4) ? memory.read32(address) : 0u; };
  out << "[heapdiag] callback entered manager=" << hex_u32(kHeapManager) << " global=" << hex_u32(word(kHeapGlobal))
      << '\n';
  for (u32 a = kHeapManager; a < kHeapManagerEnd; a += 16) {
    out << "[heapdiag] " << hex_u32(a);
    for (u32 i = 0; i < 4; ++i) out << ' ' << hex_u32(word(a + 4 * i));
    out << '\n';
  }
  u32 block = word(kHeapFreeHead);
  // The walk ends at a null link or after 64 blocks; the bound also ends it when damaged links
  // form a loop.
  for (u32 index = 0; index < 64 && block != 0; ++index) {
    // Covers the four words of the block header: size at +0, previous at +8 and next at +12. A bad
    // link is reported once and ends the walk, because there is no next block to follow.
    if (!memory.valid(block, 16)) {
      out << "[heapdiag-free] invalid=" << hex_u32(block) << '\n';
      break;
    }
    const u32 size = memory.read32(block);
    const u32 prev = memory.read32(block + 8);
    const u32 next = memory.read32(block + 12);
    out << "[heapdiag-free] index=" << index << " block=" << hex_u32(block) << " size=" << size
        << " prev=" << hex_u32(prev) << " next=" << hex_u32(next) << " end=" << hex_u32(block + size) << '\n';
    block = next;
  }
}

void request_probe(std::ostream& out, const Runtime& runtime, u32 pc) {
  const AllegrexContext& c = runtime.context();
  const GuestMemory& memory = runtime.memory();
  u32 manager = 0;
  // The manager sits in a different register at each probed address, so the cases are tied to
  // these exact instructions. An address without a case, such as 0x08956258, keeps 0 and the
  // manager fields are left out.
  switch (pc) {
    case 0x08939590:
    case 0x089397CC:
      manager = c.gpr[reg::a0];
      break;
    case 0x089395D4:
    case 0x0893961C:
    case 0x089396D8:
      manager = c.gpr[reg::s0];
      break;
    case 0x089390AC:
    case 0x08939114: {
      // At these two addresses no register is used for the manager; its pointer is loaded from a
      // guest variable addressed relative to gp.
      const u32 at = c.gpr[reg::gp] + 0x1714;
      manager = memory.valid(at, 4) ? memory.read32(at) : 0;
      break;
    }
    default:
      break;
  }
  out << "[reqalloc] pc=" << hex_u32(pc) << " uid=" << current_guest_thread_uid()
      << " gen=" << dispatch_state().thread_switch_counter;
  write_registers(
      out, c,
      {reg::v0, reg::a0, reg::a1, reg::a2, reg::a3, reg::t0, reg::t1, reg::s0, reg::s1, reg::s2, reg::sp, reg::ra});
  if (manager != 0 && memory.valid(manager + 0x1B00, 4)) {
    out << " manager=" << hex_u32(manager) << " free_head=" << hex_u32(memory.read32(manager + 0x1AF4))
        << " active_head=" << hex_u32(memory.read32(manager + 0x1AFC));
  }
  // A request is known at only four of the probed addresses. At the others it stays 0 and the line
  // ends after the registers and any manager fields.
  u32 request = 0;
  switch (pc) {
    case 0x08939114:
    case 0x08956258:
      request = c.gpr[reg::v0];
      break;
    case 0x089396D8:
      request = c.gpr[reg::s2];
      break;
    case 0x089397CC:
      request = c.gpr[reg::a1];
      break;
    default:
      break;
  }
  // 52 bytes reach just past the last field read, the callback word at +48.
  if (request != 0 && memory.valid(request, 52)) {
    out << " req=" << hex_u32(request) << " prev=" << hex_u32(memory.read32(request))
        << " next=" << hex_u32(memory.read32(request + 4)) << " size=" << memory.read32(request + 8)
        << " source=" << hex_u32(memory.read32(request + 16)) << " offset=" << memory.read32(request + 20)
        << " remaining=" << memory.read32(request + 24) << " progressed=" << memory.read32(request + 28)
        << " callback=" << hex_u32(memory.read32(request + 48));
  }
  out << '\n';
}

void world_probe(std::ostream& out, const Runtime& runtime, const ProbeSwitches& switches, u32 pc) {
  const AllegrexContext& c = runtime.context();
  const GuestMemory& memory = runtime.memory();
  out << "[worlddiag] pc=" << hex_u32(pc) << " uid=" << current_guest_thread_uid();
  write_registers(out, c, {reg::a0, reg::a1, reg::ra});
  // The configured manager is the fallback for addresses whose registers are not known to hold
  // one; the cases below replace it with the live register.
  u32 manager = switches.world_manager;
  switch (pc) {
    case 0x08955E7C:
    case 0x08956258:
      manager = c.gpr[reg::s1];
      break;
    case 0x08956408:
      manager = c.gpr[reg::s0];
      break;
    case kWorldCallbackPc:
      manager = c.gpr[reg::a0];
      break;
    default:
      break;
  }
  // 0x410 bytes cover the furthest field read, the word at +0x40C. The labels f596 and f600 are
  // decimal offsets: 0x254 is 596 and 0x258 is 600.
  if (pc == kWorldCallbackPc && memory.valid(c.gpr[reg::a0], 0x410)) {
    const u32 m = c.gpr[reg::a0];
    out << " req=" << hex_u32(c.gpr[reg::a1]) << " f596=" << hex_u32(memory.read32(m + 0x254))
        << " f600=" << hex_u32(memory.read32(m + 0x258)) << " event=" << memory.read32(m + 0x268)
        << " active=" << hex_u32(memory.read32(m + 0x274)) << " mode=" << memory.read32(m + 0x27C)
        << " work=" << hex_u32(memory.read32(m + 0x280)) << " limit=" << memory.read32(m + 0x288)
        << " stack=" << memory.read32(m + 0x40C);
  }
  // The active word is read before the probed function runs, hence active_before; the matching
  // active_after comes from run_probes_after. v0 is printed as it stands at this moment.
  if (manager != 0 && memory.valid(manager + 0x274, 4)) {
    out << " manager=" << hex_u32(manager) << " active_before=" << hex_u32(memory.read32(manager + 0x274))
        << " pending_v0=" << hex_u32(c.gpr[reg::v0]);
  }
  out << '\n';
}

// False when the run was stopped before a seek on a null object.
bool file_object_probe(std::ostream& out, Runtime& runtime, const ProbeSwitches& switches, u32 pc) {
  const AllegrexContext& c = runtime.context();
  const GuestMemory& memory = runtime.memory();
  u32 manager = 0;
  switch (pc) {
    case 0x08955DCC:
      manager = c.gpr[reg::a0];
      break;
    case 0x08955DFC:
    case 0x08955E58:
    case 0x08955E7C:
      manager = c.gpr[reg::s1];
      break;
    default:
      break;
  }
  // Separates a null object from an address that has no object at all, since object is 0 in both
  // cases. Only the first may trigger the report and the stop.
  const bool object_expected = pc == 0x08938F7C || pc == 0x089394A4;
  const u32 object = pc == 0x08938F7C ? c.gpr[reg::a0] : pc == 0x089394A4 ? c.gpr[reg::a1] : 0;
  // 0x28C bytes cover every manager field printed below, the last being the word at +0x288, so one
  // check serves them all.
  const bool manager_valid = manager != 0 && memory.valid(manager, 0x28C);
  bool changed = false;
  if (manager_valid) {
    FileObjectMemory& remembered = file_object_memory();
    const FileObjectMemory now{manager, memory.read32(manager + 0x270), memory.read32(manager + 0x274),
                               memory.read32(manager + 0x27C)};
    // Any one differing field counts, the manager included: two managers probed in turn are
    // reported each time, even when neither has changed.
    changed = now.manager != remembered.manager || now.file_object != remembered.file_object ||
              now.active != remembered.active || now.mode != remembered.mode;
    // Stored whenever the manager is readable, so the next probe compares with the latest state.
    // The two object addresses leave manager at 0 and do not touch the record.
    remembered = now;
  }
  const bool null_object = object_expected && object == 0;
  // These addresses can be reached very often, so a line appears only for an open, a null object
  // or a changed manager state.
  if (pc == kFileOpenPc || null_object || changed) {
    out << "[fileobj] pc=" << hex_u32(pc) << " uid=" << current_guest_thread_uid()
        << " name=" << current_guest_thread_name();
    write_registers(out, c, {reg::v0, reg::a0, reg::a1, reg::a2, reg::a3, reg::s0, reg::s1, reg::sp, reg::ra});
    if (pc == kFileOpenPc) write_guest_string(out, memory, "path", c.gpr[reg::a0], 512);
    if (manager_valid) {
      out << " manager=" << hex_u32(manager) << " f596=" << hex_u32(memory.read32(manager + 0x254))
          << " f600=" << hex_u32(memory.read32(manager + 0x258)) << " event=" << memory.read32(manager + 0x268)
          << " fileobj=" << hex_u32(memory.read32(manager + 0x270))
          << " active=" << hex_u32(memory.read32(manager + 0x274)) << " mode=" << memory.read32(manager + 0x27C)
          << " work=" << hex_u32(memory.read32(manager + 0x280)) << " offset=" << memory.read32(manager + 0x284)
          << " length=" << memory.read32(manager + 0x288);
    }
    if (object != 0 && memory.valid(object, 16)) {
      out << " object=" << hex_u32(object) << " words=";
      for (u32 i = 0; i < 4; ++i) out << (i != 0 ? "," : "") << hex_u32(memory.read32(object + 4 * i));
    }
    out << '\n';
  }
  // Comes after the line has been written, so the registers at the moment of the stop are already
  // in the output. Without the switch a null object is only reported and the run goes on.
  if (switches.file_stop_on_null && null_object) {
    runtime.stop("File-object diagnostic stop before null seek at " + hex_u32(pc));
    return false;
  }
  return true;
}

}  // namespace

bool run_probes_before(std::ostream& out, Runtime& runtime, const ProbeSwitches& switches, u32 pc) {
  bool go_on = true;
  if (switches.heap && pc == kHeapProbePc) heap_probe(out, runtime.memory());
  if (switches.request && one_of(kRequestPcs, pc)) request_probe(out, runtime, pc);
  if (switches.world_stream && one_of(kWorldPcs, pc)) world_probe(out, runtime, switches, pc);
  // file_stop_on_null is tested inside this probe, so it has an effect only while file_object is
  // on as well.
  if (switches.file_object && one_of(kFileObjectPcs, pc)) go_on = file_object_probe(out, runtime, switches, pc);
  // Independent of world_stream: the stop works without the world lines. With both on, world_probe
  // has already written its line for this callback.
  if (go_on && switches.world_stop && pc == kWorldCallbackPc) {
    runtime.stop("World-stream diagnostic stop at callback " + hex_u32(pc));
    go_on = false;
  }
  out << std::flush;
  return go_on;
}

void run_probes_after(std::ostream& out, Runtime& runtime, const ProbeSwitches& switches, WorldStreamMemory& memory,
                      u32 dispatch_pc, i32 uid_before) {
  if (!switches.world_stream) return;
  const u32 manager = switches.world_manager;
  const GuestMemory& guest = runtime.memory();
  // Returns before the caller's record is touched, so the first comparison waits until the manager
  // can be read.
  if (manager == 0 || !guest.valid(manager + 0x274, 4)) return;
  const u32 active = guest.read32(manager + 0x274);
  const i32 uid_after = current_guest_thread_uid();
  const u32 next_pc = runtime.context().pc;
  // The first readable value only becomes the baseline. If it is 0 and a later dispatch leaves a
  // request address there, that later dispatch prints the transition from 0 to the address, and
  // the address becomes the new baseline.
  if (!memory.seen) {
    memory.seen = true;
    memory.active = active;
  } else if (active != memory.active) {
    out << "[worlddiag-transition] dispatch_pc=" << hex_u32(dispatch_pc) << " uid_before=" << uid_before
        << " uid_after=" << uid_after << " manager=" << hex_u32(manager) << " active=" << hex_u32(memory.active) << "->"
        << hex_u32(active) << " next_pc=" << hex_u32(next_pc);
    // The new request is described only when there is one; a change to 0 prints just the
    // transition. The offsets are the same as in request_probe.
    if (active != 0 && guest.valid(active, 52)) {
      out << " source=" << hex_u32(guest.read32(active + 16)) << " offset=" << guest.read32(active + 20)
          << " remaining=" << guest.read32(active + 24) << " progressed=" << guest.read32(active + 28)
          << " callback=" << hex_u32(guest.read32(active + 48));
    }
    out << '\n';
    memory.active = active;
  }
  // Printed for these addresses whether or not the active word changed, so a call that left it
  // alone can be seen too. The manager here is the configured one, which may differ from the
  // register value world_probe used.
  if (one_of(kWorldAfterPcs, dispatch_pc)) {
    out << "[worlddiag-after] dispatch_pc=" << hex_u32(dispatch_pc) << " uid_before=" << uid_before
        << " uid_after=" << uid_after << " manager=" << hex_u32(manager) << " active_after=" << hex_u32(active)
        << " next_pc=" << hex_u32(next_pc) << '\n';
  }
  out << std::flush;
}

// Back to the start values, so the next readable manager is reported as a change again. The
// world-stream record belongs to the caller and is not affected.
void reset_diagnostics_state() { file_object_memory() = FileObjectMemory{}; }
}  // namespace tandril
