/*
 * Walks a display list through guest memory one word at a time, splitting each into a command byte
 * and 24 data bits. Flow commands change the next address here, drawing goes to the draw methods,
 * and the rest goes to set_state. Registers, base, offset and call stack are members, so a list
 * cut short can go on in a later run from the returned address. Runs are numbered across the whole
 * process, which is how TRACE_GE_LIST picks the ones to print.
 */
#include "ge/ge_processor.h"

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>

#include "base/env.h"
#include "base/hex.h"
#include "base/switches.h"
#include "core/guest_memory.h"
#include "ge/ge_report.h"

namespace velmora::gpu {

namespace {

// Which runs TRACE_GE_LIST traces: count runs from start ("3:2" traces runs
// 3 and 4; "5" traces run 5 alone).
struct ListTrace {
  // These defaults match no run, so a missing or unreadable switch traces nothing.
  std::uint64_t start = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t count = 0;
};

ListTrace read_list_trace() {
  ListTrace trace;
  const char* value = env_value("TRACE_GE_LIST");
  if (value == nullptr) return trace;
  std::uint64_t start = 0;
  const char* end = parse_switch_number_prefix(value, start);
  if (end == nullptr) return trace;
  trace.start = start;
  trace.count = 1;
  if (*end == ':') {
    std::uint64_t count = 0;
    // A count that does not parse becomes 0, which traces nothing, rather than falling back to a
    // single run.
    trace.count = parse_switch_number_prefix(end + 1, count) != nullptr ? count : 0;
  }
  return trace;
}

ListTrace list_trace() {
  static CachedSwitch<ListTrace> trace(&read_list_trace);
  return trace.get();
}

// Runs of the whole process, numbered from 0.
std::uint64_t next_run_number = 0;

void set_identity(float* matrix) {
  // Slots 0, 5, 10 and 15 form the diagonal of a 4x4 matrix.
  for (int i = 0; i < 16; ++i) matrix[i] = (i % 5 == 0) ? 1.0f : 0.0f;
}

// Keeps jump targets within 28 bits and on a word boundary: 0x08001203 becomes 0x08001200.
constexpr std::uint32_t kJumpMask = 0x0FFFFFFC;

}  // namespace

GeProcessor::GeProcessor() : state_traces_(ge_state_traces()) {}

unsigned GeProcessor::run(tandril::GuestMemory& memory, unsigned pc, unsigned stall, bool* ended) {
  *ended = false;
  // Matrices start as all zeros, and both the identity and a world upload put 1.0 in slot 15, so a
  // zero there marks a processor whose matrices are not set up yet.
  if (world[15] == 0.0f) {
    set_identity(world);
    set_identity(view);
    set_identity(projection);
    set_identity(texgen);
  }

  const ListTrace& trace = list_trace();
  const std::uint64_t run_number = next_run_number++;
  // Subtracting after the first test avoids overflow in start + count. With "3:2", run 4 gives 1 <
  // 2 and is traced, while run 5 gives 2 and is not.
  const bool traced = run_number >= trace.start && run_number - trace.start < trace.count;
  if (traced) std::cerr << "[ge-list] run " << run_number << " from " << hex_u32(pc) << '\n';

  // Words in RAM are read straight from its storage; anything else (VRAM,
  // the scratchpad, invalid addresses) takes the checked path.
  const std::uint8_t* const ram = memory.ram_base();
  const std::uint32_t ram_limit = memory.ram_limit4();

  std::uint32_t executed = 0;
  for (;;) {
    // Tested before the fetch, so the word at the stall address is not executed. Only an exact
    // match stops the run.
    if (stall != 0 && pc == stall) return pc;
    std::uint32_t word;
    // An address below the start of RAM wraps to a huge unsigned offset, so the single comparison
    // below rejects both sides. The limit must be the last offset at which four bytes still fit.
    const std::uint32_t ram_offset = (pc & tandril::kGuestAddressMask) - tandril::kRamStart;
    if (ram_offset <= ram_limit) {
      std::memcpy(&word, ram + ram_offset, sizeof word);
    } else {
      // An unreadable address ends the run with *ended still false.
      if (!memory.valid(pc, 4)) return pc;
      word = memory.read32(pc);
    }
    if (traced && executed < kGeListTraceLimit) [[unlikely]] {
      std::cerr << "[ge-list] " << hex_u32(pc) << ' ' << hex_u32(word) << '\n';
    }

    const std::uint32_t command = word >> 24;
    const std::uint32_t data = word & 0x00FFFFFF;
    std::uint32_t next = pc + 4;
    switch (command) {
      case 0x04:
        draw_prim(memory, data);
        break;
      case 0x05:
      case 0x06:
        draw_patch(memory, command, data);
        break;
      case 0x08:
        next = ((data | base) + offset) & kJumpMask;
        break;
      case 0x09:  // conditional jump: never taken
        break;
      case 0x0A:
        call_stack.push(pc + 4);
        next = ((data | base) + offset) & kJumpMask;
        break;
      case 0x0B:
        // With an empty stack, next keeps pc + 4 and the return has no effect.
        call_stack.pop(next);
        break;
      case 0x0C:
        *ended = true;
        return pc + 4;
      case 0x0E:
        next = signal(memory, pc, data);
        break;
      case 0x0F:
        // Bit 16 tells a finish from a signal, whose value stays within 16 bits: 0x1234 arrives as
        // 0x11234.
        if (signal_callback) signal_callback(0x10000 | (data & 0xFFFF), pc + 4);
        break;
      case 0x14:
        // Takes the address of this command itself, so later relative addresses count from here.
        offset = pc;
        break;
      default:
        set_state(memory, command, data);
        break;
    }
    // Returns next, not pc, so that resuming does not execute the last command twice. The cap also
    // gets out of lists that jump in a circle.
    if (++executed == kGeCommandLimit) return next;
    pc = next;
  }
}

// Behaviours below 0x10 report to the callback and continue. 0x10, 0x11 and 0x12 jump, call and
// return, provided an end word follows; anything else is counted as ignored.
std::uint32_t GeProcessor::signal(tandril::GuestMemory& memory, std::uint32_t pc, std::uint32_t data) {
  const std::uint32_t behaviour = (data >> 16) & 0xFF;
  if (behaviour < 0x10) {
    if (signal_callback) signal_callback(data & 0xFFFF, pc + 4);
    return pc + 4;
  }
  if (behaviour <= 0x12) {
    // A pair with the following end word; the target is absolute.
    const std::uint32_t end_address = pc + 4;
    if (memory.valid(end_address, 4)) {
      const std::uint32_t end_word = memory.read32(end_address);
      if ((end_word >> 24) == 0x0C) {
        // Each word supplies half the address: data 0x100880 with end word 0x0C001234 gives
        // 0x08801234. The end word is used up here, so it does not end the list.
        const std::uint32_t target = ((data & 0xFFF) << 16) | (end_word & 0xFFFC);
        std::uint32_t next = pc + 8;
        switch (behaviour) {
          case 0x10:
            next = target;
            break;
          case 0x11:
            call_stack.push(pc + 8);
            next = target;
            break;
          default:
            call_stack.pop(next);
            break;
        }
        return next;
      }
    }
  }
  // The 0xE00 prefix keeps these keys apart from the eight-bit command numbers. A behaviour of
  // 0x10 to 0x12 without its end word arrives here too.
  count_ignored_ge_command(0xE00 | behaviour, data);
  return pc + 4;
}

void reset_ge_run_counter() { next_run_number = 0; }
}  // namespace velmora::gpu
