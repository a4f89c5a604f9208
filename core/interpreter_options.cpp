/*
 * Keeps the interpreter's switches and run statistics in two process-wide objects and prints from
 * them. The switches come from the environment and are read once; a reset restores the defaults
 * and permits another read. An interpret call is first recorded under its entry pc, and its
 * instruction count is added to that entry's counter afterwards; the counter lookup goes through a
 * small cache of pointers into the entry table. The watch functions work from the sorted address
 * list, the closing report from the entry table.
 */
#include "core/interpreter_options.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/hex.h"
#include "base/switches.h"
#include "core/guest_memory.h"
#include "core/runtime.h"

namespace tandril {

using velmora::hex_u32;

namespace {

constexpr std::size_t kMaxEntryAddresses = 4096;
constexpr u32 kMaxWatchWords = 64;

// The entry table's counters of recently used entry addresses, so that the
// per-call accounting seldom searches the table (its nodes never move).
struct RecentEntry {
  u32 pc = 0;
  u64* instructions = nullptr;
};
constexpr u32 kRecentEntries = 256;

struct InterpreterStatistics {
  u64 total_instructions = 0;
  u64 entries = 0;
  u64 new_entry_count = 0;
  std::unordered_map<u32, u64> entry_table;
  std::unordered_map<u32, u64> watch_hits;
  RecentEntry recent[kRecentEntries];
};

InterpreterOptions g_options;
InterpreterStatistics g_statistics;

InterpreterOptions& options_storage() { return g_options; }
InterpreterStatistics& statistics() { return g_statistics; }

// Direct-mapped by word address: 0x08804000 and 0x08804004 take slots 0 and 1, while 0x08804400
// falls on slot 0 again and displaces the first. The mask works only while kRecentEntries is a
// power of two.
inline RecentEntry& recent_entry(InterpreterStatistics& s, u32 pc) {
  return s.recent[(pc >> 2) & (kRecentEntries - 1)];
}

// The entry table's counter for pc, or null when pc has no entry.
u64* entry_counter(InterpreterStatistics& s, u32 pc) {
  RecentEntry& recent = recent_entry(s, pc);
  // An empty slot has pc 0, so the null test keeps a lookup of address 0 from matching it.
  if (recent.instructions != nullptr && recent.pc == pc) return recent.instructions;
  const auto it = s.entry_table.find(pc);
  if (it == s.entry_table.end()) return nullptr;
  recent = RecentEntry{pc, &it->second};
  return &it->second;
}

void parse_watch_list(const char* text, std::vector<u32>& list) {
  const char* p = text;
  while (p != nullptr && *p != '\0') {
    u64 value = 0;
    p = velmora::parse_switch_number_prefix(p, value);
    // Text that does not parse ends the list; addresses read before it are kept.
    if (p == nullptr) break;
    list.push_back(static_cast<u32>(value));
    while (*p == ' ' || *p == '\t' || *p == ',') ++p;
  }
  // is_watched uses a binary search, so the list must be in ascending order.
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

}  // namespace

void read_interpreter_options() {
  InterpreterOptions& o = options_storage();
  if (o.read) return;
  o.read = true;
  // Only presence counts for these three switches: a variable set to 0 has the same effect as one
  // set to 1.
  o.enabled = std::getenv("TANDRIL_NO_INTERPRETER") == nullptr;
  o.verbose = std::getenv("TANDRIL_INTERPRETER_VERBOSE") != nullptr;
  o.blocks = std::getenv("TANDRIL_INTERPRETER_STEPPER") == nullptr;
  u64 value = 0;
  if (velmora::parse_switch_number(std::getenv("TANDRIL_INTERPRETER_BUDGET"), value) && value != 0) o.budget = value;
  if (const char* watch = std::getenv("TANDRIL_INTERPRETER_WATCH"); watch != nullptr && *watch != '\0') {
    parse_watch_list(watch, o.watch);
  }
  if (velmora::parse_switch_number_prefix(std::getenv("TANDRIL_INTERPRETER_WATCH_LIMIT"), value) != nullptr)
    o.watch_limit = value;
  if (velmora::parse_switch_number_prefix(std::getenv("TANDRIL_INTERPRETER_WATCH_WORDS"), value) != nullptr) {
    // Clamped before narrowing: 0x100000001 gives 64, where a plain cast would give 1.
    o.watch_words = static_cast<u32>(std::min<u64>(value, kMaxWatchWords));
  }
}

const InterpreterOptions& interpreter_options() { return options_storage(); }

bool interpreter_enabled() {
  read_interpreter_options();
  return options_storage().enabled;
}

void record_interpreter_entry(u32 pc) {
  InterpreterStatistics& s = statistics();
  ++s.entries;
  if (entry_counter(s, pc) != nullptr) return;
  // With the table full, a new address still counts in entries and in the instruction total, but
  // gets no counter and no message.
  if (s.entry_table.size() >= kMaxEntryAddresses) return;
  const auto it = s.entry_table.emplace(pc, 0).first;
  recent_entry(s, pc) = RecentEntry{pc, &it->second};
  if (s.new_entry_count == 0 || options_storage().verbose) {
    std::fprintf(stderr, "[interpreter] no recompiled function at %s; interpreting guest code instead\n",
                 hex_u32(pc).c_str());
  }
  ++s.new_entry_count;
}

void account_interpreted(u64 count, u32 entry) {
  InterpreterStatistics& s = statistics();
  s.total_instructions += count;
  if (u64* counter = entry_counter(s, entry)) *counter += count;
}

bool is_watched(u32 pc) {
  const std::vector<u32>& watch = options_storage().watch;
  return !watch.empty() && std::binary_search(watch.begin(), watch.end(), pc);
}

void print_watch_report(Runtime& runtime, AllegrexContext& context, u32 pc) {
  const InterpreterOptions& o = options_storage();
  // A first visit starts from 0 and becomes #1. Counting goes on past the limit: with 40, visit 41
  // is counted but not printed.
  const u64 hits = ++statistics().watch_hits[pc];
  if (o.watch_limit != 0 && hits > o.watch_limit) return;
  std::string line = "[watch] " + hex_u32(pc) + " #" + std::to_string(hits);
  static constexpr std::pair<const char*, unsigned> kShown[] = {{" v0=", 2},  {" a0=", 4},  {" a1=", 5},
                                                                {" a2=", 6},  {" a3=", 7},  {" s0=", 16},
                                                                {" s1=", 17}, {" s2=", 18}, {" ra=", 31}};
  for (const auto& [label, index] : kShown) {
    line += label;
    line += hex_u32(context.gpr[index]);
  }
  const u32 a0 = context.gpr[reg::a0];
  GuestMemory& memory = runtime.memory();
  // The whole range is checked before the first read; 64 words need 256 valid bytes from a0.
  if (o.watch_words != 0 && memory.valid(a0, 4ull * o.watch_words)) {
    line += "\n         [a0]";
    char offset[16];
    for (u32 i = 0; i < o.watch_words; ++i) {
      if (i != 0 && i % 8 == 0) line += "\n              ";
      std::snprintf(offset, sizeof offset, " +%x=", 4 * i);
      line += offset;
      line += hex_u32(memory.read32(a0 + 4 * i));
    }
  }
  line += '\n';
  std::fputs(line.c_str(), stderr);
}

void print_interpreter_report(u64 top) {
  const InterpreterStatistics& s = statistics();
  if (s.total_instructions == 0) return;
  std::fprintf(stderr, "[interpreter] instructions=%llu entries=%llu unique_addresses=%llu\n",
               static_cast<unsigned long long>(s.total_instructions), static_cast<unsigned long long>(s.entries),
               static_cast<unsigned long long>(s.entry_table.size()));
  std::vector<std::pair<u32, u64>> pairs(s.entry_table.begin(), s.entry_table.end());
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    // Equal counts are ordered by address, since the hash table's own order is not fixed.
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  const std::size_t shown = static_cast<std::size_t>(std::min<u64>(top, pairs.size()));
  for (std::size_t i = 0; i < shown; ++i) {
    std::fprintf(stderr, "[interpreter] %s instructions=%llu\n", hex_u32(pairs[i].first).c_str(),
                 static_cast<unsigned long long>(pairs[i].second));
  }
}

u64 interpreted_instruction_total() { return statistics().total_instructions; }
u64 interpreter_entry_count() { return statistics().entries; }

void reset_interpreter_state() {
  options_storage() = InterpreterOptions{};
  // The cached pointers in recent lead into entry_table, so both have to be dropped together.
  statistics() = InterpreterStatistics{};
}

}  // namespace tandril
