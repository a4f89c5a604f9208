/*
 * Keeps two process-wide records: guest ranges copied from elsewhere, so that a texture address
 * can be followed back to its source, and counts of GE commands nothing handled. Ranges are added
 * directly or through the recorder installed with tandril, and looked up by address. Ignored
 * commands are counted while lists run and printed on request. Neither record takes a lock, so
 * calls from several threads must be serialised by the caller.
 */
#include "ge/ge_report.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <map>
#include <vector>

#include "base/env.h"
#include "base/switches.h"
#include "kernel/memory/hle_sysmem.h"

namespace velmora {

namespace {

// Drops the top three bits, so addresses that differ only there compare equal: 0x44000000 becomes
// 0x04000000.
constexpr std::uint32_t kAddressMask = 0x1FFFFFFF;
constexpr std::size_t kMaxFbTextureRanges = 64;
constexpr std::uint64_t kIgnoredTraceLines = 4;

// Both addresses are stored masked. The range covers start up to, but not including, start + size.
struct FbTextureRange {
  std::uint32_t start;
  std::uint32_t source;
  std::uint32_t size;
};

// Oldest first.
std::vector<FbTextureRange>& fb_texture_ranges() {
  static std::vector<FbTextureRange> ranges;
  return ranges;
}

// A count of zero marks an entry not used yet, in which case first_data means nothing.
struct IgnoredCommand {
  std::uint64_t count = 0;
  std::uint32_t first_data = 0;
};

// Command numbers and signal keys (0xE00 OR behaviour) all lie below 0x1000:
// they are counted in a flat table, so an ignored command in a busy list costs
// no look-up. Any other key goes to the map.
constexpr std::uint32_t kFlatKeys = 0x1000;

struct IgnoredCommands {
  IgnoredCommand flat[kFlatKeys];
  std::map<std::uint32_t, IgnoredCommand> other;
};

IgnoredCommands& ignored_commands() {
  static IgnoredCommands commands;
  return commands;
}

void record_fb_texture_range(std::uint32_t destination, std::uint32_t source, std::uint32_t size) {
  register_fb_texture_range(destination, source, size);
}

}  // namespace

bool trace_fb_textures() {
  static CachedFlag enabled("TRACE_FB_TEXTURES");
  return enabled.get();
}

void register_fb_texture_range(unsigned copy_address, unsigned source_address, unsigned size) {
  std::vector<FbTextureRange>& ranges = fb_texture_ranges();
  const std::uint32_t start = copy_address & kAddressMask;
  // Removing an entry with the same start keeps starts unique and makes a repeated copy the
  // newest. Doing it before the size check means that renewing a range in a full list pushes out
  // no other.
  std::erase_if(ranges, [start](const FbTextureRange& range) { return range.start == start; });
  if (ranges.size() >= kMaxFbTextureRanges) ranges.erase(ranges.begin());
  ranges.push_back({start, source_address & kAddressMask, size});
}

bool find_fb_texture_range(unsigned address, unsigned* source_out, unsigned* start_out) {
  const std::vector<FbTextureRange>& ranges = fb_texture_ranges();
  const std::uint32_t masked = address & kAddressMask;
  // Searches from the newest, so where ranges overlap the latest copy wins.
  for (auto it = ranges.rbegin(); it != ranges.rend(); ++it) {
    // The first test keeps the unsigned subtraction from wrapping. A range at 0x04100000 of size
    // 0x1000 matches 0x04100FFF but not 0x04101000, and size 0 matches nothing.
    if (it->start <= masked && masked - it->start < it->size) {
      *source_out = it->source;
      *start_out = it->start;
      // The source returned belongs to the start of the range, not to the address asked for; the
      // caller adds the distance from start_out. On a miss both outputs stay untouched.
      return true;
    }
  }
  return false;
}

void install_fb_texture_range_recorder() { tandril::set_fb_texture_range_recorder(&record_fb_texture_range); }

void count_ignored_ge_command(unsigned key, unsigned data) {
  IgnoredCommands& commands = ignored_commands();
  // Indexing the map creates a zeroed entry for a new key, so both tables behave alike below.
  IgnoredCommand& entry = key < kFlatKeys ? commands.flat[key] : commands.other[key];
  if (entry.count == 0) entry.first_data = data;
  ++entry.count;
  // Only the first four of each key are printed, while the count goes on.
  if (trace_fb_textures() && entry.count <= kIgnoredTraceLines) [[unlikely]] {
    char line[96];
    std::snprintf(line, sizeof line, "[fbtex] unhandled GE command 0x%x data=0x%x\n", key, data);
    std::cout << line;
  }
}

void print_ignored_ge_commands() {
  const IgnoredCommands& commands = ignored_commands();
  // Map entries are created just before they are counted, so the map's size needs no check for
  // zeros, unlike the flat table.
  std::size_t distinct = commands.other.size();
  for (const IgnoredCommand& entry : commands.flat) {
    if (entry.count != 0) ++distinct;
  }
  if (distinct == 0) return;

  char line[96];
  std::snprintf(line, sizeof line, "GE commands ignored: %zu distinct\n", distinct);
  std::cout << line;
  auto print_entry = [&line](std::uint32_t key, const IgnoredCommand& entry) {
    std::snprintf(line, sizeof line, "  0x%x x%llu first=0x%x\n", key, static_cast<unsigned long long>(entry.count),
                  entry.first_data);
    std::cout << line;
  };
  // Flat keys all lie below the map's keys, so this is ascending order.
  for (std::uint32_t key = 0; key < kFlatKeys; ++key) {
    if (commands.flat[key].count != 0) print_entry(key, commands.flat[key]);
  }
  for (const auto& [key, entry] : commands.other) print_entry(key, entry);
  std::cout.flush();
}

void reset_ge_report() {
  fb_texture_ranges().clear();
  IgnoredCommands& commands = ignored_commands();
  // Zeroed entries count as unused again. The installed recorder stays in place and keeps adding
  // ranges after a reset.
  std::fill(std::begin(commands.flat), std::end(commands.flat), IgnoredCommand{});
  commands.other.clear();
}
}  // namespace velmora
