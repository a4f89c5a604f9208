// The load trace: one "[loadtrace]" line per window of at least 250 ms of
// real time, with where the time went and what was read, drawn and heard.

#include "kernel/diagnostics/load_trace.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/switches.h"
#include "kernel/threads/kernel.h"

namespace tandril {

namespace {

double elapsed_ms(TimePoint from, TimePoint to) { return std::chrono::duration<double, std::milli>(to - from).count(); }

// Holds the totals of the current window and the phase now running. A printed line restarts the
// totals, while trace_start stays, so that t= counts from the first use.
struct LoadTrace {
  TimePoint window_start;
  TimePoint phase_start;
  TimePoint trace_start;
  u64 window_virtual_start = 0;
  bool started = false;
  std::string phase = "idle";
  std::map<std::string, double> phase_ms;
  u64 disc_bytes = 0;
  u64 disc_reads = 0;
  u64 ms0_bytes = 0;
  u64 frames = 0;
  double pace_ms = 0;
  i32 audio_peak = 0;
  u64 audio_outputs = 0;

  LoadTrace() {
    const TimePoint now = steady_now();
    window_start = phase_start = trace_start = now;
  }

  // Charges the time since phase_start to the old phase before the new one begins. Repeated phases
  // add up: 30 ms and later 20 ms under one name give 50 ms.
  void switch_phase(const std::string& name) {
    const TimePoint now = steady_now();
    phase_ms[phase] += elapsed_ms(phase_start, now);
    phase_start = now;
    phase = name;
  }
};

// Built at the first use after the start or a reset, so that its windows
// start then.
std::optional<LoadTrace>& trace_storage() {
  static std::optional<LoadTrace> instance;
  return instance;
}

LoadTrace& load_trace_state() {
  std::optional<LoadTrace>& instance = trace_storage();
  if (!instance) instance.emplace();
  return *instance;
}

}  // namespace

bool load_trace_enabled() {
  static velmora::CachedFlag enabled("TRACE_LOAD");
  return enabled.get();
}

void loadtrace_note_audio(i32 level) {
  if (!load_trace_enabled()) return;
  LoadTrace& t = load_trace_state();
  // The peak starts at 0 in every window, so a negative level leaves it unchanged.
  t.audio_peak = std::max(t.audio_peak, level);
  ++t.audio_outputs;
}

void loadtrace_note_disc(u64 bytes) {
  if (!load_trace_enabled()) return;
  LoadTrace& t = load_trace_state();
  t.disc_bytes += bytes;
  ++t.disc_reads;
}

void loadtrace_note_ms0(u64 bytes) {
  if (!load_trace_enabled()) return;
  load_trace_state().ms0_bytes += bytes;
}

void loadtrace_note_flip() {
  if (!load_trace_enabled()) return;
  ++load_trace_state().frames;
}

void loadtrace_note_pace(double ms) {
  if (!load_trace_enabled()) return;
  load_trace_state().pace_ms += ms;
}

void loadtrace_phase(const std::string& name) {
  if (!load_trace_enabled()) return;
  load_trace_state().switch_phase(name);
}

void loadtrace_vblank(u64 now_us) {
  if (!load_trace_enabled()) return;
  LoadTrace& t = load_trace_state();
  // The constructor has no access to the virtual clock, so the first vblank supplies the base for
  // the emulated time.
  if (!t.started) {
    t.started = true;
    t.window_virtual_start = now_us;
  }
  const TimePoint now = steady_now();
  const double real_ms = elapsed_ms(t.window_start, now);
  // The window is tested only at a vblank, so it can run longer than 250 ms: with vblanks at 240
  // and 257 ms it closes at 257.
  if (real_ms < 250) return;

  // Switching to the phase already running charges its time up to now. Without this the running
  // phase would be missing from the line, and its time would fall into the next window.
  t.switch_phase(t.phase);
  std::vector<std::pair<std::string, double>> phases(t.phase_ms.begin(), t.phase_ms.end());
  // Longest first; phases of equal length keep the map's order by name.
  std::stable_sort(phases.begin(), phases.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string phase_text;
  for (std::size_t i = 0; i < phases.size() && i < 5; ++i) {
    // The list is sorted, so all later phases are below 1 ms too.
    if (phases[i].second < 1) break;
    char entry[160];
    std::snprintf(entry, sizeof(entry), " %s=%.0f", phases[i].first.c_str(), phases[i].second);
    phase_text += entry;
  }
  const double emulated_ms = (static_cast<double>(now_us) - static_cast<double>(t.window_virtual_start)) / 1000.0;
  // Byte counts are divided as integers, so 1535 bytes print as 1KiB.
  std::printf(
      "[loadtrace] t=%.2fs real=%.0fms emu=%.0fms flips=%zu disc=%zuKiB/%zu ms0=%zuKiB pace=%.0fms audio=%d/%zu |%s\n",
      elapsed_ms(t.trace_start, now) / 1000.0, real_ms, emulated_ms, static_cast<std::size_t>(t.frames),
      static_cast<std::size_t>(t.disc_bytes / 1024), static_cast<std::size_t>(t.disc_reads),
      static_cast<std::size_t>(t.ms0_bytes / 1024), t.pace_ms, static_cast<int>(t.audio_peak),
      static_cast<std::size_t>(t.audio_outputs), phase_text.c_str());
  // Makes the line appear at once when standard output is a pipe or a file.
  std::fflush(stdout);

  // The new window starts at the time taken before printing, so the cost of printing counts
  // towards it and no real time is lost between windows.
  t.window_start = now;
  t.window_virtual_start = now_us;
  t.phase_ms.clear();
  t.disc_bytes = 0;
  t.disc_reads = 0;
  t.ms0_bytes = 0;
  t.frames = 0;
  t.pace_ms = 0;
  t.audio_peak = 0;
  t.audio_outputs = 0;
}

void reset_load_trace() { trace_storage().reset(); }
}  // namespace tandril
