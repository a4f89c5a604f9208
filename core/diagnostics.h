#pragma once

// Developer diagnostics of the execution core, switched on by TANDRIL_
// environment variables: the HLE call histogram report, the pc list of
// TANDRIL_COUNT_PC, the ring of recent dispatches, the trace lines of the
// diagnostic loop and the game-data probes of the supported executable.
// Everything here runs on the emulation thread and writes single lines.

#include <cstddef>
#include <iosfwd>
#include <string>
#include <unordered_map>

#include "core/context.h"

namespace tandril {

class Runtime;

// The name of the function registered at pc, or "unknown", for reports.
std::string registered_name(const Runtime& runtime, u32 pc);

// True when the environment variable is set, read under its name as given
// (no game profile prefix).
bool env_exists(const char* name);

// ---- HLE histogram ----

// The histogram report to standard error: a "[hle-histogram] unique=... calls=..."
// header, then the `limit` most-called (module, NID) keys with their names.
// Prints nothing when TANDRIL_HLE_HISTOGRAM was off at construction.
void print_hle_histogram(const Runtime& runtime, u64 limit);
void write_hle_histogram(std::ostream& out, const Runtime& runtime, u64 limit);

// ---- TANDRIL_COUNT_PC ----

// Up to eight pcs.
struct CountPcList {
  u32 pcs[8] = {};
  u32 count = 0;
};

// Splits text at commas and keeps up to eight pieces that parse whole as
// 32-bit numbers (base prefixes allowed).
CountPcList parse_count_pc_text(const char* text);
// The process-wide list; parsed from TANDRIL_COUNT_PC once (a cached
// switch). When it holds a pc, the dispatch state's pc-count flag becomes 1.
CountPcList count_pc_list();

// ---- Ring of recent dispatches (TANDRIL_TRACE_ON_ERROR) ----

struct RecentDispatch {
  u32 pc = 0;
  u32 a0 = 0;
  u32 a1 = 0;
  u32 a2 = 0;
  u32 a3 = 0;
  u32 sp = 0;
  u32 ra = 0;
  i32 uid = -1;
  char name[64] = {};
};

inline constexpr std::size_t kRecentDispatchCount = 64;

struct RecentDispatchRing {
  RecentDispatch entries[kRecentDispatchCount];
  std::size_t next = 0;
  std::size_t fill = 0;
};

// Records one dispatch with the current guest thread.
void record_dispatch(RecentDispatchRing& ring, u32 pc, const AllegrexContext& context);
// The header line (with "dispatch-limit " in it when at_limit) and the
// entries oldest first.
void write_recent_dispatches(std::ostream& out, const RecentDispatchRing& ring, bool at_limit);

// ---- Trace lines ----

// "[trace-pc] ..." with the guest strings at a0/a1 and, with memory, the
// 32 bytes there.
void write_trace_pc_line(std::ostream& out, const Runtime& runtime, u32 pc, bool with_memory);
// "[unchanged-pc] ...".
void write_unchanged_pc_line(std::ostream& out, const Runtime& runtime, u32 pc);

// ---- Game-data probes ----

struct ProbeSwitches {
  bool heap = false;               // TANDRIL_HEAP_DIAG
  bool request = false;            // TANDRIL_REQUEST_ALLOC_DIAG
  bool world_stream = false;       // TANDRIL_WORLD_STREAM_DIAG
  bool world_stop = false;         // TANDRIL_WORLD_STREAM_STOP_AT_CALLBACK
  bool file_object = false;        // TANDRIL_FILE_OBJECT_DIAG
  bool file_stop_on_null = false;  // TANDRIL_FILE_OBJECT_STOP_ON_NULL
  u32 world_manager = 0x08E91200;  // TANDRIL_WORLD_STREAM_MANAGER
  bool any() const { return heap || request || world_stream || world_stop || file_object || file_stop_on_null; }
};

// Reads the probe switches (at run start).
ProbeSwitches read_probe_switches();

// Per-run memory of the world-stream after-probe.
struct WorldStreamMemory {
  bool seen = false;
  u32 active = 0;
};

// Runs the probes due at pc before the function is called; false when a probe
// stopped the run (the function must then not be called).
bool run_probes_before(std::ostream& out, Runtime& runtime, const ProbeSwitches& switches, u32 pc);
// The world-stream after-probe, after the function returned.
void run_probes_after(std::ostream& out, Runtime& runtime, const ProbeSwitches& switches, WorldStreamMemory& memory,
                      u32 dispatch_pc, i32 uid_before);

// Forgets what the file-object probe remembered between dispatches.
void reset_diagnostics_state();

}  // namespace tandril
