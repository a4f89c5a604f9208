/*
 * Turns GE register values into block-transfer records and prints distinct values of state
 * commands when tracing is on. A transfer's record is rebuilt from the register table, so the
 * registers must be written before the command that starts it. The traces share two per-command
 * count maps, which live for the process until reset_ge_state_traces clears them.
 */
#include "ge/ge_state.h"

#include <cstdio>
#include <iostream>
#include <map>
#include <sstream>

#include "base/switches.h"

namespace velmora::gpu {

namespace {

constexpr std::size_t kMaterialTraceValues = 24;
constexpr std::size_t kLightingTraceValues = 16;

bool material_traced(unsigned command) { return command >= 0x53 && command <= 0x5C; }

// None of these ranges overlaps 0x53-0x5C, so a command lands in at most one of the two traces.
bool lighting_traced(unsigned command) {
  return (command >= 0x18 && command <= 0x20) || (command >= 0x50 && command <= 0x52) ||
         (command >= 0x5D && command <= 0x9A) || (command >= 0xC8 && command <= 0xD0);
}

// Command -> value -> count.
using ValueCounts = std::map<unsigned, std::map<unsigned, std::uint64_t>>;

// Counts the value; true when it is new and the command still has at most
// limit distinct values.
// The values the material and lighting traces have shown, per command.
ValueCounts material_counts;
ValueCounts lighting_counts;

// The new value is inserted before the size test, so with a limit of 16 the 16th distinct value
// still returns true and the 17th does not. Later values are still counted.
bool count_value(ValueCounts& counts, unsigned command, unsigned data, std::size_t limit) {
  std::map<unsigned, std::uint64_t>& values = counts[command];
  const std::uint64_t count = ++values[data];
  return count == 1 && values.size() <= limit;
}

}  // namespace

BlockTransfer decode_block_transfer(const std::uint32_t* registers, std::uint32_t data) {
  auto address = [registers](unsigned low, unsigned high) {
    // The masks drop whatever stands in a register's other bits. Low 0x001000 with high 0x040200
    // gives 0x04001000, and the high register's lower 16 bits leave a row width of 0x200.
    return ge_vram_default((registers[low] & 0x00FFFFFFu) | ((registers[high] & 0x00FF0000u) << 8));
  };
  BlockTransfer transfer;
  transfer.src_address = address(0xB2, 0xB3);
  transfer.src_buffer_width = registers[0xB3] & 0xFFFF;
  transfer.src_x = registers[0xEB] & 0x3FF;
  transfer.src_y = (registers[0xEB] >> 10) & 0x3FF;
  transfer.dst_address = address(0xB4, 0xB5);
  transfer.dst_buffer_width = registers[0xB5] & 0xFFFF;
  transfer.dst_x = registers[0xEC] & 0x3FF;
  transfer.dst_y = (registers[0xEC] >> 10) & 0x3FF;
  // Sizes are stored less one: a field of 479 means 480 pixels, and 0 means 1.
  transfer.width = (registers[0xEE] & 0x3FF) + 1;
  transfer.height = ((registers[0xEE] >> 10) & 0x3FF) + 1;
  transfer.bytes_per_pixel = (data & 1) != 0 ? 4 : 2;
  return transfer;
}

std::string format_block_transfer(const BlockTransfer& t) {
  char line[256];
  std::snprintf(line, sizeof line, "[fbtex] block transfer 0x%x (%u,%u row %u) -> 0x%x (%u,%u row %u) %ux%u x%u bytes",
                t.src_address, t.src_x, t.src_y, t.src_buffer_width, t.dst_address, t.dst_x, t.dst_y,
                t.dst_buffer_width, t.width, t.height, t.bytes_per_pixel);
  return line;
}

std::uint8_t ge_state_traces() {
  static CachedFlag material("TRACE_MATERIAL");
  static CachedFlag lighting("TRACE_LIGHTING");
  return static_cast<std::uint8_t>((material.get() ? kGeTraceMaterial : 0) | (lighting.get() ? kGeTraceLighting : 0));
}

void trace_ge_state_command(std::uint8_t traces, unsigned command, unsigned data) {
  if ((traces & kGeTraceMaterial) != 0 && material_traced(command)) {
    if (count_value(material_counts, command, data, kMaterialTraceValues)) {
      // Built in a local stream so that std::hex does not stay set on std::cout.
      std::ostringstream line;
      line << std::hex << "[material] cmd=0x" << command << " value=0x" << data << '\n';
      std::cout << line.str();
    }
  }
  if ((traces & kGeTraceLighting) != 0 && lighting_traced(command)) {
    if (count_value(lighting_counts, command, data, kLightingTraceValues)) {
      std::ostringstream line;
      line << std::hex << "[lighting] cmd=0x" << command << " value=0x" << data << std::dec
           << " float=" << ge_float(data) << '\n';
      std::cout << line.str();
    }
  }
}

void reset_ge_state_traces() {
  material_counts.clear();
  lighting_counts.clear();
}
}  // namespace velmora::gpu
