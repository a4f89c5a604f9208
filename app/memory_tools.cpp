/*
 * Inspects and overwrites guest RAM as environment switches ask. One run hands the same RAM view
 * to word tracing, dumps, fixed float writes and value searches, then, given a valid camera probe,
 * to the searches for words that follow the camera. A tool parses its switches on its first call
 * and keeps settings and progress in one process-wide state, so most switch changes wait for
 * reset_memory_tools. The searches begin with a scan of the whole RAM and keep the places found as
 * a list; the camera-driven ones then narrow it call by call.
 */
#include "app/memory_tools.h"

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/note_once.h"
#include "base/part_file.h"
#include "ge/bridge/display_ge_audio.h"

namespace velmora {

namespace {

using tandril::GuestMemory;
using tandril::Runtime;

// Guest address of offset 0 in the RAM view. Search lists hold offsets or full guest addresses;
// offset 0x100 is printed as 0x8000100.
constexpr std::uint32_t kRamStart = 0x08000000;
// The value searches scan on calls 0, 900, 1800 and so on; the calls between reuse the last hit
// list.
constexpr std::uint64_t kScanEvery = 900;

// ---- Reading switches ----

const char* switch_text(const char* name) {
  // A switch set to an empty text counts as unset, so callers only test for null.
  const char* value = env_value(name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

std::string hex_address(std::uint32_t address) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%" PRIx32, address);
  return text;
}

// The digits are significant digits, not decimals: with the default 6, 1234567 becomes
// 1.23457e+06.
std::string general(double value, int digits = 6) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*g", digits, value);
  return text;
}

// Copying the bytes reinterprets the bits without breaking the aliasing rules: 0x3F800000 becomes
// 1.0.
float as_float(std::uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, 4);
  return value;
}

std::uint32_t float_bits(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, 4);
  return bits;
}

// The copy works at any alignment and takes the bytes in host order. Nothing is checked here: the
// caller must keep offset + 4 within the RAM size.
std::uint32_t load32(const std::uint8_t* ram, std::uint64_t offset) {
  std::uint32_t value;
  std::memcpy(&value, ram + offset, 4);
  return value;
}

// The result is signed, so the bytes FF FF read as -1.
std::int16_t load16(const std::uint8_t* ram, std::uint64_t offset) {
  std::int16_t value;
  std::memcpy(&value, ram + offset, 2);
  return value;
}

// ---- The state of every tool, process-wide ----

struct TraceWords {
  // Set before parsing, so an absent switch is not looked up again on each call.
  bool read = false;
  bool enabled = false;
  bool through_pointer = false;
  std::uint32_t address = 0;
  std::uint32_t count = 1;
  std::uint64_t frame = 0;
  // The words printed last. It starts empty, so the first successful read of one or more words is
  // printed.
  std::vector<std::uint32_t> last;
};

struct DumpRam {
  bool read = false;
  bool enabled = false;
  std::string folder;
  std::uint32_t every = 30;
  // Counts calls, not files written, and gives each dump its file name.
  std::uint64_t calls = 0;
};

struct FloatPokes {
  bool read = false;
  std::vector<std::pair<std::uint32_t, float>> pairs;
};

// Used once for whole numbers and once for floats, with separate counters and hits; each search
// uses only the fields of its own type.
struct ValueSearch {
  bool read = false;
  bool enabled = false;
  bool halfwords = false;
  std::int32_t int_value = 0;
  float float_value = 0.0f;
  // Without a value here the search only reports and writes nothing.
  std::optional<std::int32_t> poke_int;
  std::optional<float> poke_float;
  std::uint64_t calls = 0;
  std::uint64_t scans = 0;
  // Kept from the last scan and not checked again before a poke. A poked place drops out at the
  // next scan if it then holds something other than the wanted value.
  std::vector<std::uint32_t> hits;  // guest addresses
};

struct StepField {
  std::uint32_t offset;
  std::int16_t last;
};

struct StepSearch {
  bool read = false;
  bool enabled = false;
  std::int32_t step = 0;
  std::vector<std::uint8_t> snapshot;
  bool have_snapshot = false;
  bool have_list = false;
  std::vector<StepField> fields;
  std::uint32_t passes = 0;
};

// One word that seems to follow the camera. The same offset can be listed more than once, as
// another kind or as both angle and rate.
struct CameraCandidate {
  std::uint32_t offset = 0;
  std::uint8_t kind = 0;  // 0 float, 1 int32, 2 int16
  // An angle changes by an amount proportional to the turn; a rate has a value that is itself
  // proportional to the turn.
  bool is_rate = false;
  // Raw units for one degree: an int16 angle going from 1000 to 1364 during a 2 degree turn gives
  // 182.
  double per_degree = 0.0;
  double value = 0.0;
  std::uint8_t misses = 0;
};

// One axis of the search. It goes from idle to a snapshot, then to a candidate list that later
// movements thin out; an empty list leads through a cooldown back to idle.
struct CameraSearch {
  std::string name;
  bool searching = false;
  bool have_snapshot = false;
  // The turn when the snapshot was taken, needed to compare a rate's ratio then with its ratio
  // now.
  float snapshot_turn = 0.0f;
  std::vector<std::uint8_t> snapshot;
  std::int32_t cooldown = 0;
  std::int32_t attempts = 0;
  // Stays set when a search starts over, so each axis arms at most one write watch until the tools
  // are reset.
  bool watching = false;
  std::uint64_t frames = 0;
  std::vector<CameraCandidate> candidates;
};

CameraSearch named_search(const char* name) {
  CameraSearch search;
  search.name = name;
  return search;
}

struct BasisEntry {
  std::uint32_t offset;
  // Index into the nine numbers update_basis picks, not into the view matrix: 3 stands for
  // view[4].
  std::uint8_t element;
  std::uint8_t misses;
};

struct CameraTools {
  bool read = false;
  bool enabled = false;
  std::string out_path;
  bool announced = false;
  bool have_pitch = false;
  float last_pitch = 0.0f;
  std::vector<BasisEntry> basis;
  std::uint64_t basis_frames = 0;
  bool basis_built = false;
  bool basis_watching = false;
  CameraSearch yaw = named_search("yaw");
  CameraSearch pitch = named_search("pitch");
};

struct MemoryTools {
  TraceWords words;
  DumpRam dump;
  FloatPokes pokes;
  ValueSearch ints;
  ValueSearch floats;
  StepSearch step;
  CameraTools camera;
};

// Built on first use. The fields have no lock, so runs of the tools must not overlap.
MemoryTools& tools() {
  static MemoryTools state;
  return state;
}

const char* kind_word(std::uint8_t kind) { return kind == 0 ? "float" : kind == 1 ? "int32" : "int16"; }

// The value of a candidate's word now: floats that are not finite read as 0,
// integers as signed numbers.
double read_kind(const std::uint8_t* ram, std::uint64_t offset, std::uint8_t kind) {
  if (kind == 0) {
    const float value = as_float(load32(ram, offset));
    return std::isfinite(value) ? value : 0.0;
  }
  // A double holds each 32-bit integer exactly, so later differences neither round nor overflow.
  // An int16 angle that wraps from 32767 to -32768 shows as a jump of -65535, which costs the
  // candidate one miss.
  if (kind == 1) return static_cast<std::int32_t>(load32(ram, offset));
  return load16(ram, offset);
}

// ---- Words that change ----

void trace_words(GuestMemory& memory) {
  TraceWords& t = tools().words;
  if (!t.read) {
    t.read = true;
    // The form is address:count with an optional leading @. For example, @0x8001000:4 reads a
    // pointer at that address and traces the four words it points to.
    if (const char* text = switch_text("TRACE_WORDS")) {
      t.enabled = true;
      if (*text == '@') {
        t.through_pointer = true;
        ++text;
      }
      const char* end = nullptr;
      t.address = read_switch_u32(text, &end);
      if (*end == ':') t.count = read_switch_u32(end + 1);
    }
  }
  if (!t.enabled) return;
  ++t.frame;
  std::uint32_t address = t.address;
  // The pointer is read again on each call, so the trace follows data that moves. While it is zero
  // or out of range nothing is printed, and the last words stay for the next comparison.
  if (t.through_pointer) {
    if (!memory.valid(address, 4)) return;
    address = memory.read32(address);
    if (address == 0) return;
  }
  // The product needs 64 bits: in 32 bits a count of 0x40000001 would wrap to 4 bytes and pass the
  // range check.
  const std::uint64_t bytes = std::uint64_t{t.count} * 4;
  if (bytes > 0 && !memory.valid(address, bytes)) return;
  std::vector<std::uint32_t> words(t.count);
  for (std::uint32_t i = 0; i < t.count; ++i) words[i] = memory.read32(address + 4 * i);
  if (words == t.last) return;
  std::string line = "[words] frame " + std::to_string(t.frame);
  for (std::uint32_t word : words) {
    char text[12];
    std::snprintf(text, sizeof text, " %08" PRIx32, word);
    line += text;
  }
  std::printf("%s\n", line.c_str());
  t.last = std::move(words);
}

// ---- RAM dumps ----

void dump_ram_frames(const std::uint8_t* ram, std::uint64_t ram_size) {
  DumpRam& d = tools().dump;
  if (!d.read) {
    d.read = true;
    if (const char* text = switch_text("DUMP_RAM")) {
      d.enabled = true;
      const std::string value = text;
      // The first colon splits folder from interval: dumps:60 writes into dumps on calls 0, 60 and
      // 120. Without a colon the whole text is the folder and the interval stays 30.
      const std::size_t colon = value.find(':');
      d.folder = value.substr(0, colon);
      if (colon != std::string::npos) {
        const std::string count = value.substr(colon + 1);
        char* end = nullptr;
        errno = 0;
        const unsigned long long every = std::strtoull(count.c_str(), &end, 10);
        // strtoull skips leading white space and accepts a sign, negating in unsigned arithmetic,
        // so the first character is checked as well. Refusing 0 here also keeps the modulo below
        // from dividing by zero.
        if (count.empty() || *end != '\0' || errno != 0 || every == 0 || every > 0xFFFFFFFFull ||
            count[0] == '-' || count[0] == '+' || count[0] == ' ') {
          std::fprintf(stderr, "[dump-ram] every-count %s is not a whole number from 1 up; dumping every 30 frames\n",
                       count.c_str());
        } else {
          d.every = static_cast<std::uint32_t>(every);
        }
      }
    }
  }
  if (!d.enabled) return;
  // The number advances even when there is no RAM view, so file names keep matching the call
  // count.
  const std::uint64_t n = d.calls++;
  if (ram == nullptr || n % d.every != 0) return;
  const std::string path = d.folder + "/" + std::to_string(n) + ".bin";
  // Under the name plus ".part", then moved over the file: never through a
  // link, never half-written under the final name.
  if (replace_file(path, std::span<const unsigned char>(ram, static_cast<std::size_t>(ram_size)))) {
    // A failed write leaves the tool enabled: the note has a fixed key, and the next due call
    // tries again.
    tandril::note_once("dump-ram-write", "[dump-ram] cannot write " + path);
    return;
  }
  std::printf("[dump-ram] frame %" PRIu64 "\n", n);
}

// ---- Fixed floats ----

void poke_floats(GuestMemory& memory) {
  FloatPokes& p = tools().pokes;
  if (!p.read) {
    p.read = true;
    const char* text = switch_text("POKE_FLOAT");
    // Reads pairs such as 0x8001000:1.5,0x8002000:0. The first malformed pair ends the list, and
    // the pairs before it still apply.
    while (text != nullptr && *text != '\0') {
      const char* end = nullptr;
      const std::uint32_t address = read_switch_u32(text, &end);
      if (end == text || *end != ':') break;
      char* after = nullptr;
      const float value = std::strtof(end + 1, &after);
      if (after == end + 1) break;
      // The range is checked once, here; the write loop below relies on it.
      if (memory.valid(address, 4)) {
        std::printf("[poke] %s <- %s every frame\n", hex_address(address).c_str(), general(value).c_str());
        p.pairs.emplace_back(address, value);
      } else {
        tandril::note_once("poke-outside-" + hex_address(address),
                           "[poke] " + hex_address(address) + " is outside guest memory; it is not written");
      }
      // A blank between pairs also works, because read_switch_u32 skips leading white space.
      // strtof has consumed at least one character by now, so the loop always moves on.
      text = *after == ',' ? after + 1 : after;
    }
  }
  // Written again on each call, so a value the guest has changed since is overwritten.
  for (const auto& [address, value] : p.pairs) memory.store32(address, float_bits(value));
}

// ---- Searches for a value and pokes at the places found ----

std::vector<std::uint32_t> poke_selected(const std::vector<std::uint32_t>& hits, const std::string& description) {
  // Chooses which hits may be written. A single hit needs no choice; with several, nothing is
  // written until POKE_WHICH names one or all, since a common value can sit in unrelated data.
  if (hits.size() <= 1) return hits;
  // Looked up on each poke with several hits, unlike the switches that are parsed once.
  const char* which = env_value("POKE_WHICH");
  const std::string count = std::to_string(hits.size());
  if (which == nullptr || *which == '\0') {
    // The description is part of the key, so the whole-number and float searches each get their
    // own note.
    tandril::note_once("poke-which-" + description,
                       "[poke] " + description + " matches " + count + " places; set " + env_name("POKE_WHICH") +
                           " to an index (0-based) to write one of them, or to 'all' to write every one, which will "
                           "also write whatever else holds that value");
    return {};
  }
  if (std::strcmp(which, "all") == 0) {
    tandril::note_once("poke-all-" + description, "[poke] writing all " + count + " places that match " + description +
                                                      "; anything else holding that value is being overwritten too");
    return hits;
  }
  // The index counts hits in ascending address order from the latest scan, so the same index can
  // mean another place after a rescan.
  const std::uint32_t index = read_switch_u32(which);
  if (index < hits.size()) return {hits[index]};
  tandril::note_once("poke-range-" + description, "[poke] " + env_name("POKE_WHICH") + "=" + which + " is past the " +
                                                      count + " places that match " + description);
  return {};
}

void find_int_value(GuestMemory& memory, const std::uint8_t* ram, std::uint64_t ram_size) {
  ValueSearch& s = tools().ints;
  if (!s.read) {
    s.read = true;
    if (const char* text = switch_text("FIND_INT32")) {
      s.enabled = true;
      s.int_value = read_switch_i32(text);
      s.halfwords = env_is_set("FIND_INT16_WIDE");
      if (const char* poke = switch_text("POKE_INT32")) s.poke_int = read_switch_i32(poke);
    }
  }
  if (!s.enabled || ram == nullptr) return;
  // The counter is tested before it is raised, so the first call scans at once.
  if (s.calls++ % kScanEvery == 0) {
    s.hits.clear();
    if (s.halfwords) {
      // Adding to the position rather than subtracting from the size avoids an unsigned wrap when
      // the RAM size is below 2.
      for (std::uint64_t at = 0; at + 2 <= ram_size; at += 2) {
        // The halfword is compared as a signed number: -1 finds the bytes FF FF, while 40000 can
        // match nothing.
        if (load16(ram, at) == s.int_value) s.hits.push_back(kRamStart + static_cast<std::uint32_t>(at));
      }
    } else {
      const auto wanted = static_cast<std::uint32_t>(s.int_value);
      for (std::uint64_t at = 0; at + 4 <= ram_size; at += 4) {
        if (load32(ram, at) == wanted) s.hits.push_back(kRamStart + static_cast<std::uint32_t>(at));
      }
    }
    std::string line = "[find-int32] scan " + std::to_string(s.scans++) + ": " + std::to_string(s.int_value) + " at " +
                       std::to_string(s.hits.size()) + " places";
    // Only the line is cut at 24 addresses; the whole hit list remains available for poking.
    for (std::size_t i = 0; i < s.hits.size() && i < 24; ++i) line += " " + hex_address(s.hits[i]);
    std::printf("%s\n", line.c_str());
  }
  if (!s.poke_int || s.hits.empty()) return;
  // Runs on each call, not only after a scan, so the poked value is held between scans.
  for (std::uint32_t address : poke_selected(s.hits, "that whole number")) {
    if (s.halfwords) {
      // Only the low 16 bits are stored: 70000 becomes 4464.
      memory.store16(address, static_cast<std::uint16_t>(*s.poke_int));
    } else {
      memory.store32(address, static_cast<std::uint32_t>(*s.poke_int));
    }
  }
}

void find_float_value(GuestMemory& memory, const std::uint8_t* ram, std::uint64_t ram_size) {
  ValueSearch& s = tools().floats;
  if (!s.read) {
    s.read = true;
    if (const char* text = switch_text("FIND_FLOAT")) {
      s.enabled = true;
      s.float_value = std::strtof(text, nullptr);
      if (const char* poke = switch_text("POKE_FOUND")) s.poke_float = std::strtof(poke, nullptr);
    }
  }
  if (!s.enabled || ram == nullptr) return;
  if (s.calls++ % kScanEvery == 0) {
    s.hits.clear();
    // Comparing bits asks for exactly this float, with no tolerance; a search for 0 does not find
    // -0.
    const std::uint32_t wanted = float_bits(s.float_value);
    for (std::uint64_t at = 0; at + 4 <= ram_size; at += 4) {
      if (load32(ram, at) == wanted) s.hits.push_back(kRamStart + static_cast<std::uint32_t>(at));
    }
    std::string line = "[find-float] scan " + std::to_string(s.scans++) + ": " + general(s.float_value) +
                       " appears at " + std::to_string(s.hits.size()) + " places";
    for (std::uint32_t hit : s.hits) line += " " + hex_address(hit);
    std::printf("%s\n", line.c_str());
  }
  if (!s.poke_float || s.hits.empty()) return;
  for (std::uint32_t address : poke_selected(s.hits, "that float")) memory.store32(address, float_bits(*s.poke_float));
}

// ---- Fields that move by a step while turning ----

std::string field_addresses(const std::vector<StepField>& fields) {
  // With more than 24 fields the text is empty and the message gives only the count.
  std::string text;
  if (fields.size() > 24) return text;
  for (const StepField& f : fields) text += " " + hex_address(kRamStart + f.offset);
  return text;
}

void find_changing_fields(float turn, const std::uint8_t* ram, std::uint64_t ram_size) {
  StepSearch& s = tools().step;
  if (!s.read) {
    s.read = true;
    if (const char* text = switch_text("FIND_STEP")) {
      s.enabled = true;
      s.step = read_switch_i32(text);
    }
  }
  if (!s.enabled) return;
  const bool turning = std::fabs(turn) >= 1.5f;
  // Widened so that negating the step cannot overflow, even for the smallest 32-bit value.
  const std::int64_t step = s.step;
  const auto moved_by_step = [&](std::int16_t now, std::int16_t before) {
    // The difference is cut to 16 bits, so a wrapping angle still counts: from 32760 to -32766 is
    // a step of 10.
    const std::int64_t difference = static_cast<std::int16_t>(static_cast<std::uint16_t>(now - before));
    return difference == step || difference == -step;
  };
  if (!s.have_list) {
    if (!turning) return;
    // The first turning call only takes the snapshot and the next turning call compares with it.
    // Calls without turning in between leave the snapshot in place.
    if (!s.have_snapshot) {
      s.snapshot.assign(ram, ram + ram_size);
      s.have_snapshot = true;
      return;
    }
    for (std::uint64_t at = 0; at + 2 <= ram_size; at += 2) {
      const std::int16_t now = load16(ram, at);
      if (moved_by_step(now, load16(s.snapshot.data(), at))) s.fields.push_back({static_cast<std::uint32_t>(at), now});
    }
    // Swapping with an empty vector releases the RAM-sized buffer; clear would keep its capacity.
    std::vector<std::uint8_t>().swap(s.snapshot);
    s.have_snapshot = false;
    s.have_list = true;
    s.passes = 1;
    std::printf("[find-step] %zu fields moved by exactly %" PRId32 "%s\n", s.fields.size(), s.step,
                field_addresses(s.fields).c_str());
    return;
  }
  const std::size_t before = s.fields.size();
  std::size_t kept = 0;
  for (const StepField& field : s.fields) {
    const std::int16_t now = load16(ram, field.offset);
    // An unchanged field stays too, so this filter can run whether or not the camera turns. The
    // write position never passes the read position, so the list is compacted in place.
    if (now == field.last || moved_by_step(now, field.last)) s.fields[kept++] = {field.offset, now};
  }
  s.fields.resize(kept);
  if (kept != before) {
    ++s.passes;
    std::printf("[find-step] %zu left after %" PRIu32 " turning frames%s\n", kept, s.passes,
                field_addresses(s.fields).c_str());
  }
}

// ---- The camera search ----

void report_search(std::string& out, const CameraSearch& search) {
  out += "# " + search.name + ": " + std::to_string(search.candidates.size()) + " words still tracking, after " +
         std::to_string(search.frames) + " moving frames\n";
  for (const CameraCandidate& c : search.candidates) {
    out += search.name + " " + kind_word(c.kind) + " " + (c.is_rate ? "rate" : "angle") + " " +
           hex_address(kRamStart + c.offset) + " value=" + general(c.value, 10) +
           " per_degree=" + general(c.per_degree, 10) + "\n";
  }
}

// Compares the snapshot with RAM now for one kind of word and appends what fits as an angle or a
// rate. The turn x must not be zero, which search_step ensures by its minimum of 1.5 degrees.
void scan_kind(CameraSearch& search, float x, std::uint8_t kind, std::uint64_t step, std::uint64_t size,
               const std::uint8_t* ram, std::uint64_t ram_size) {
  constexpr std::size_t kLimit = 400000;
  // Marks where this kind's candidates begin, so the limit below can remove them without touching
  // the kinds scanned before.
  const std::size_t first = search.candidates.size();
  const bool is_float = kind == 0;
  for (std::uint64_t at = 0; at + size <= ram_size; at += step) {
    const double old_value = read_kind(search.snapshot.data(), at, kind);
    const double new_value = read_kind(ram, at, kind);
    if (new_value != old_value) {
      const double d = (new_value - old_value) / x;
      // Integers need at least 3 units per degree, because rounding to whole units would swamp a
      // smaller slope; floats may go down to 0.001.
      if (std::isfinite(d) && std::fabs(d) >= 0.001 && std::fabs(d) <= 1000000.0 && (is_float || std::fabs(d) >= 3)) {
        search.candidates.push_back({static_cast<std::uint32_t>(at), kind, false, d, new_value, 0});
      }
    }
    // A rate must keep the same ratio to the turn in both samples, within 5 percent. With 10 at 2
    // degrees and 15.2 at 3 degrees the ratios are 5 and about 5.07, which passes.
    if (new_value != 0 && old_value != 0) {
      const double r = new_value / x;
      if (std::isfinite(r) && std::fabs(r) >= 0.001 && std::fabs(r) <= 1000000.0 && (is_float || std::fabs(r) >= 3) &&
          std::fabs(r - old_value / search.snapshot_turn) <= std::fabs(r) * 0.05) {
        search.candidates.push_back({static_cast<std::uint32_t>(at), kind, true, r, new_value, 0});
      }
    }
    if (search.candidates.size() - first >= kLimit) {
      search.candidates.resize(first);
      std::printf("[find-camera] %s: too many %s words matched to mean anything; that kind is dropped for this "
                  "attempt\n",
                  search.name.c_str(), kind_word(kind));
      return;
    }
  }
}

void search_step(CameraSearch& s, float x, const std::uint8_t* ram, std::uint64_t ram_size) {
  if (s.cooldown > 0) {
    --s.cooldown;
    return;
  }
  const float size = std::fabs(x);
  // Starting takes a clear turn of 1.5 degrees; a running search also accepts 0.3. Above 40
  // degrees the call is ignored in both states.
  const bool moving = size >= (s.searching ? 0.3f : 1.5f) && size <= 40.0f;
  if (!moving) {
    // A call without usable movement discards the snapshot, so the two samples of a first scan
    // come from consecutive calls, apart from the cooldown.
    if (!s.searching) {
      std::vector<std::uint8_t>().swap(s.snapshot);
      s.have_snapshot = false;
    }
    return;
  }
  if (!s.searching && !s.have_snapshot) {
    s.snapshot.assign(ram, ram + ram_size);
    s.have_snapshot = true;
    s.snapshot_turn = x;
    return;
  }
  if (!s.searching) {
    s.candidates.clear();
    scan_kind(s, x, 0, 4, 4, ram, ram_size);
    scan_kind(s, x, 1, 4, 4, ram, ram_size);
    scan_kind(s, x, 2, 2, 2, ram, ram_size);
    s.searching = true;
    s.frames = 1;
    std::vector<std::uint8_t>().swap(s.snapshot);
    s.have_snapshot = false;
    std::printf("[find-camera] %s attempt %" PRId32 " (%s deg): %zu candidates\n", s.name.c_str(), s.attempts,
                general(x).c_str(), s.candidates.size());
    return;
  }
  const std::size_t before = s.candidates.size();
  std::size_t kept = 0;
  for (const CameraCandidate& candidate : s.candidates) {
    CameraCandidate c = candidate;
    const double current = read_kind(ram, c.offset, c.kind);
    bool keep = true;
    // Turns from 0.3 to 1.5 degrees judge nobody, but the value is still refreshed below, so they
    // do not add to the next difference.
    if (size >= 1.5f) {
      const double expected = x * c.per_degree;
      // The fixed part absorbs integer rounding, the rest is 3 percent of the expected amount. At
      // 182 units per degree a 2 degree turn expects 364 and allows about 12.4 either way.
      const double tolerance = (c.kind == 0 ? 0.00001 : 1.5) + std::fabs(expected) * 0.03;
      // A rate may match with its value from the previous judged or refreshed call as well, which
      // covers a probe that reports the turn later than the word held it.
      const bool match = c.is_rate
                             ? std::fabs(current - expected) <= tolerance || std::fabs(c.value - expected) <= tolerance
                             : std::fabs(current - c.value - expected) <= tolerance;
      if (match) {
        // A match pays back one miss, and a candidate goes when its balance reaches three, so one
        // odd frame or a wrap does not remove it.
        if (c.misses > 0) --c.misses;
      } else if (++c.misses > 2) {
        keep = false;
      }
    }
    if (!keep) continue;
    c.value = current;
    s.candidates[kept++] = c;
  }
  s.candidates.resize(kept);
  ++s.frames;
  // The scan itself counts as frame 1, so this applies from the third filtering pass on. Clearing
  // the list lets the restart at the end of the method take over.
  if (s.frames > 3 && s.candidates.size() > 20000) {
    std::printf("[find-camera] %s: %zu still standing after %" PRIu64
                " frames, so that movement could not tell them apart; starting over\n",
                s.name.c_str(), s.candidates.size(), s.frames);
    s.candidates.clear();
  }
  if (!s.watching && !s.candidates.empty() && s.candidates.size() <= 6) {
    s.watching = true;
    // The list is in scan order, floats before int32 before int16, so the watch goes to the first
    // survivor rather than to a best match.
    const CameraCandidate& c = s.candidates.front();
    std::printf("[find-camera] %s: watching guest writes to %s (%s %s)\n", s.name.c_str(),
                hex_address(kRamStart + c.offset).c_str(), kind_word(c.kind), c.is_rate ? "rate" : "angle");
    std::fflush(stdout);
    tandril::arm_write_watch(kRamStart + c.offset, c.kind == 2 ? 2 : 4);
  }
  if (s.candidates.size() != before) {
    std::printf("[find-camera] %s after %" PRIu64 " moving frames (%s deg): %zu left\n", s.name.c_str(), s.frames,
                general(x).c_str(), s.candidates.size());
    if (s.candidates.size() <= 64) {
      for (const CameraCandidate& c : s.candidates) {
        std::printf("[find-camera]   %s %s %s at %s value=%s per-degree=%s\n", s.name.c_str(), kind_word(c.kind),
                    c.is_rate ? "rate" : "angle", hex_address(kRamStart + c.offset).c_str(),
                    general(c.value, 8).c_str(), general(c.per_degree, 8).c_str());
      }
    }
  }
  // Waits 180 calls before a new snapshot. After 200 restarts an empty search stays in its
  // searching state and takes no further snapshot.
  if (s.candidates.empty() && s.attempts < 200) {
    s.searching = false;
    s.have_snapshot = false;
    s.cooldown = 180;
    ++s.attempts;
    std::printf("[find-camera] %s: that one said nothing; waiting for another\n", s.name.c_str());
  }
}

void update_basis(CameraTools& c, const gpu::CameraProbe& probe, const std::uint8_t* ram, std::uint64_t ram_size) {
  const float turn = std::fabs(probe.turn);
  if (turn < 0.3f || turn > 40.0f) return;
  // Three groups of three, leaving out each fourth number of the matrix.
  static constexpr int kElements[9] = {0, 1, 2, 4, 5, 6, 8, 9, 10};
  float element[9];
  for (int k = 0; k < 9; ++k) element[k] = probe.view[kElements[k]];
  const auto holds = [&](std::uint32_t word, int k) {
    const float e = element[k];
    const float value = as_float(word);
    // Numbers near zero are refused because they say little about a word. The tolerance is
    // relative: for 0.5 it is 0.000005.
    return std::fabs(e) >= 0.05f && std::isfinite(value) && std::fabs(value - e) <= std::fabs(e) * 0.00001f;
  };
  if (!c.basis_built) {
    for (std::uint64_t at = 0; at + 4 <= ram_size; at += 4) {
      const std::uint32_t word = load32(ram, at);
      for (int k = 0; k < 9; ++k) {
        if (holds(word, k)) {
          c.basis.push_back({static_cast<std::uint32_t>(at), static_cast<std::uint8_t>(k), 0});
          // A word is listed once, under the first element it equals, even if two elements hold
          // the same number.
          break;
        }
      }
    }
    c.basis_built = true;
    c.basis_frames = 1;
    std::printf("[find-camera] basis: %zu words hold one of the camera's own numbers\n", c.basis.size());
    return;
  }
  const std::size_t before = c.basis.size();
  std::size_t kept = 0;
  for (BasisEntry entry : c.basis) {
    // Works on a copy of the entry, so the changed miss count is stored with it. Matches pay back
    // misses, and the entry goes when the balance reaches four.
    if (holds(load32(ram, entry.offset), entry.element)) {
      if (entry.misses > 0) --entry.misses;
    } else if (++entry.misses > 3) {
      continue;
    }
    c.basis[kept++] = entry;
  }
  c.basis.resize(kept);
  ++c.basis_frames;
  if (kept != before) {
    std::printf("[find-camera] basis after %" PRIu64 " frames: %zu left\n", c.basis_frames, kept);
    if (kept <= 64) {
      for (const BasisEntry& entry : c.basis) {
        std::printf("[find-camera]   basis entry %d at %s\n", entry.element, hex_address(kRamStart + entry.offset).c_str());
      }
    }
  }
  // Armed once, when one to six words remain. Unlike the yaw and pitch searches, an emptied basis
  // list is not built again.
  if (!c.basis_watching && kept >= 1 && kept <= 6) {
    c.basis_watching = true;
    std::printf("[find-camera] basis: watching guest writes to %s\n", hex_address(kRamStart + c.basis[0].offset).c_str());
    std::fflush(stdout);
    tandril::arm_write_watch(kRamStart + c.basis[0].offset, 4);
  }
}

void camera_search(const gpu::CameraProbe& probe, const std::uint8_t* ram, std::uint64_t ram_size) {
  CameraTools& c = tools().camera;
  if (!c.read) {
    c.read = true;
    c.enabled = env_is_set("FIND_CAMERA");
    if (const char* out = switch_text("FIND_CAMERA_OUT")) c.out_path = out;
  }
  if (!c.enabled) return;
  if (!c.announced) {
    c.announced = true;
    std::printf("[find-camera] watching %" PRIu64 " MiB of guest RAM from 0x%" PRIx32 ", as float, int32 and int16\n",
                ram_size >> 20, kRamStart);
  }
  // The probe gives the turn directly but pitch only as a position, so its change is taken from
  // the previous call. The first call has none and counts as no movement.
  const float pitch_change = c.have_pitch ? probe.pitch - c.last_pitch : 0.0f;
  c.have_pitch = true;
  c.last_pitch = probe.pitch;
  update_basis(c, probe, ram, ram_size);
  search_step(c.yaw, probe.turn, ram, ram_size);
  search_step(c.pitch, pitch_change, ram, ram_size);
  if (!c.out_path.empty() && (c.yaw.frames % 200 == 0 || c.pitch.frames % 200 == 0)) {
    std::string report;
    report_search(report, c.yaw);
    report_search(report, c.pitch);
    (void)replace_file(c.out_path, report);
  }
}

}  // namespace

// Reads a number in C notation: 0x10 is 16, 010 is 8. Unreadable text returns 0 with end set to
// the start of the text, which is how poke_floats notices it.
std::uint32_t read_switch_u32(const char* text, const char** end) {
  const char* p = text;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f') ++p;
  bool negative = false;
  // The sign is taken off first so that the range check below sees the magnitude.
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  char* stop = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(p, &stop, 0);
  // strtoull would accept a second sign or white space after the first sign, so forms such as +-5
  // are refused here.
  if (stop == p || *p == '+' || *p == '-' || *p == ' ') {
    if (end != nullptr) *end = text;
    return 0;
  }
  if (end != nullptr) *end = stop;
  // Too large a magnitude gives the largest word, whatever its sign.
  if (errno == ERANGE || value > 0xFFFFFFFFull) return 0xFFFFFFFFu;
  const auto word = static_cast<std::uint32_t>(value);
  // Negation wraps in 32 bits, so -1 becomes 0xFFFFFFFF.
  return negative ? 0u - word : word;
}

std::int32_t read_switch_i32(const char* text, const char** end) {
  char* stop = nullptr;
  errno = 0;
  const long long value = std::strtoll(text, &stop, 0);
  if (end != nullptr) *end = stop;
  // strtoll already limits a number beyond 64 bits to its own extremes, so these two tests cover
  // that case too. Text without a number gives 0.
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<std::int32_t>(value);
}

void run_memory_tools_with_probe(Runtime& runtime, const gpu::CameraProbe* probe) {
  GuestMemory& memory = runtime.memory();
  const std::uint64_t ram_size = memory.ram_size();
  // The view spans the whole RAM and may be null; the tools that read it directly check for that,
  // or are skipped below.
  const std::uint8_t* ram = memory.host_pointer(kRamStart, ram_size);
  trace_words(memory);
  dump_ram_frames(ram, ram_size);
  poke_floats(memory);
  find_int_value(memory, ram, ram_size);
  find_float_value(memory, ram, ram_size);
  // The two camera-driven tools index the RAM view without a null test of their own, so this
  // condition must stay in front of them.
  if (probe != nullptr && probe->valid != 0 && ram != nullptr) {
    find_changing_fields(probe->turn, ram, ram_size);
    camera_search(*probe, ram, ram_size);
  }
  std::fflush(stdout);
}

// Without an active renderer the probe stays empty and only the tools that need no camera run.
void run_memory_tools(Runtime& runtime) {
  std::optional<gpu::CameraProbe> probe;
  if (gpu::VulkanRenderer* renderer = active_renderer()) probe = renderer->camera_probe();
  run_memory_tools_with_probe(runtime, probe ? &*probe : nullptr);
}

// Puts all tools back to their initial state, so the next run parses the switches again. It
// replaces only this state and does not disarm a write watch.
void reset_memory_tools() { tools() = MemoryTools{}; }

}  // namespace velmora
