/*
 * Collects timings and counts of emulated frames and turns them into a summary about once a
 * second. Most costs gather in a per-frame record that tick folds into the running interval;
 * passes, copies, buffer peaks and presented frames go straight to the interval. When the interval
 * has lasted a second, summarise fills the summary, prints the lines switched on and starts the
 * next interval. Stage times for the render split are kept apart in their own record, in perf_now
 * ticks. The switch for alternating features flips at each summary, so neighbouring intervals can
 * be compared.
 */
#include "ge/perf_stats.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>

#include "base/clock.h"
#include "base/env.h"
#include "base/switches.h"
#include "kernel/threads/kernel.h"

namespace velmora::gpu {

namespace {

PerfTimePoint clock_now() { return tandril::steady_now(); }

// video.performance through the settings' query; 0 (off) without one.
std::int32_t performance_setting() {
  const auto query = perf_stats_queries().performance;
  return query != nullptr ? query() : 0;
}

double to_ms(PerfClock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

// Indexed by the StallKind value, so the order must follow that enum.
constexpr const char* kStallKindNames[kStallKindCount] = {
    "fence", "acquire", "submit", "present", "upload",   "evict",  "readback",
    "idle",  "pacing",  "copy",   "store",   "pipeline", "decode",
};

// A name's position is its bit in the mask and the number perf_alternate takes; reordering the
// names changes which feature a bit selects.
constexpr const char* kAlternateNames[] = {"direct", "lookup",  "reuse",     "merge",     "store",        "decode",
                                           "alpha",  "uploads", "clearload", "gpudecode", "texturedecode"};

unsigned parse_alternate_mask() {
  const char* value = env_value("PERF_ALTERNATE");
  return value != nullptr ? parse_perf_alternate(value) : 0;
}

// The mask holds the chosen features; active tells whether the current interval is one in which
// perf_alternate reports them.
struct AlternateState {
  bool read = false;  // the switch has been read
  unsigned mask = 0;
  bool active = false;
};

AlternateState& alternate_state() {
  static AlternateState state;
  // Reads the switch at first use. Assigning a fresh AlternateState, as reset_perf_stats does,
  // makes the next call read it again.
  if (!state.read) {
    state.read = true;
    state.mask = parse_alternate_mask();
  }
  return state;
}

// FARROW_TRACE_STALLS, with FARROW_TRACE_STALLS_MS replacing the slow-frame
// threshold when above 0.
struct StallTrace {
  bool enabled = false;
  double threshold_ms = 40.0;
};

StallTrace read_stall_trace() {
  StallTrace trace;
  trace.enabled = env_is_set("TRACE_STALLS");
  if (const char* value = env_value("TRACE_STALLS_MS"); value != nullptr) {
    const double ms = std::strtod(value, nullptr);
    // Text that is not a number parses as 0 and so leaves the 40 ms default.
    if (ms > 0) trace.threshold_ms = ms;
  }
  return trace;
}

StallTrace stall_trace() {
  static CachedSwitch<StallTrace> trace(&read_stall_trace);
  return trace.get();
}

// The render split: stage sums in perf_now ticks and the tick rate, measured
// once against the clock.
struct RenderSplit {
  std::uint64_t stages[kRenderStageCount] = {};
  // 0 until print_render_split has measured the rate; a start_ticks of 0 likewise means that no
  // starting point has been taken.
  double ticks_per_ms = 0;
  std::uint64_t start_ticks = 0;
  PerfTimePoint start_time{};
};

RenderSplit& render_split() {
  static RenderSplit split;
  return split;
}

// Appends printf-style text while the buffer has room.
struct LineBuilder {
  char text[512];
  std::size_t length = 0;

  LineBuilder() { text[0] = '\0'; }

  // The format attribute counts the hidden this pointer as argument 1, hence 2 and 3.
  [[gnu::format(printf, 2, 3)]] void append(const char* format, ...) {
    if (length >= sizeof text - 1) return;
    va_list args;
    va_start(args, format);
    const int written = std::vsnprintf(text + length, sizeof text - length, format, args);
    va_end(args);
    // vsnprintf returns the length it wanted, not the length it wrote. With 500 characters held
    // and 30 more wanted, 11 fit and it returns 30; the minimum sets length to 511, and later
    // appends do nothing.
    if (written > 0) length = std::min(length + static_cast<std::size_t>(written), sizeof text - 1);
  }
  bool has_room() const { return length < sizeof text - 1; }
};

}  // namespace

const char* stall_kind_name(StallKind kind) {
  const auto index = static_cast<unsigned>(kind);
  return index < kStallKindCount ? kStallKindNames[index] : "?";
}

namespace {

// Built at the first use after the start or a reset, so that its intervals
// start then.
std::optional<PerfStats>& perf_stats_storage() {
  static std::optional<PerfStats> stats;
  return stats;
}

}  // namespace

// Creates the object on demand, also after reset_perf_stats has destroyed it. References and
// pointers obtained before such a reset, including those from summary and frame_history, must not
// be used after it.
PerfStats& PerfStats::instance() {
  std::optional<PerfStats>& stats = perf_stats_storage();
  if (!stats) stats.emplace(PerfStats());
  return *stats;
}

// All time marks start at one instant, so the first frame and interval are measured from
// construction.
PerfStats::PerfStats() {
  const PerfTimePoint now = clock_now();
  last_flip_ = now;
  previous_flip_ = now;
  last_presented_ = now;
  interval_start_ = now;
}

// Adds one event to the kind's count, total and longest time; a kind outside the table is dropped.
void PerfStats::add_kind(KindRecord* kinds, StallKind kind, std::uint64_t ns) {
  const auto index = static_cast<unsigned>(kind);
  if (index >= kStallKindCount) return;
  KindRecord& record = kinds[index];
  ++record.count;
  record.total_ns += ns;
  record.max_ns = std::max(record.max_ns, ns);
}

void PerfStats::add_render_time(std::uint64_t ns) { instance().frame_.render_ns += ns; }

// Stall time is taken to lie inside the render time: the reports subtract it from render and add
// it to wait. Time that should appear in the per-kind list without shifting that split goes
// through add_kind_time.
void PerfStats::add_stall(std::uint64_t ns, StallKind kind) {
  PerfStats& s = instance();
  s.frame_.stall_ns += ns;
  add_kind(s.frame_.kinds, kind, ns);
}

void PerfStats::add_kind_time(StallKind kind, std::uint64_t ns) { add_kind(instance().frame_.kinds, kind, ns); }

// Kept apart from stall_ns, so pacing counts as waiting but is not subtracted from render time.
void PerfStats::add_pacing_wait(std::uint64_t ns) {
  PerfStats& s = instance();
  s.frame_.pacing_wait_ns += ns;
  add_kind(s.frame_.kinds, StallKind::pacing, ns);
}

void PerfStats::add_overlay_time(std::uint64_t ns) { instance().frame_.overlay_ns += ns; }

// A frame may receive several samples; they are summed, and tick counts the frame once.
void PerfStats::add_gpu_time(double ms) {
  PerfStats& s = instance();
  ++s.frame_.gpu_samples;
  s.frame_.gpu_ms += ms;
}

void PerfStats::count_list() { ++instance().frame_.lists; }
void PerfStats::count_draw() { ++instance().frame_.draws; }
void PerfStats::add_host_draws(std::int32_t count) {
  instance().frame_.host_draws += static_cast<std::uint32_t>(count);
}
void PerfStats::count_pass() { ++instance().interval_.passes; }
void PerfStats::count_cleared_pass() { ++instance().interval_.cleared_passes; }
void PerfStats::count_copy() { ++instance().interval_.copies; }

// Keeps the interval's peaks rather than sums.
void PerfStats::note_buffer_space(std::uint64_t vertex_bytes, std::uint64_t index_bytes) {
  Interval& interval = instance().interval_;
  interval.vertex_bytes_max = std::max(interval.vertex_bytes_max, vertex_bytes);
  interval.index_bytes_max = std::max(interval.index_bytes_max, index_bytes);
}

void PerfStats::set_display_info(const std::string& present_mode, std::uint32_t width, std::uint32_t height,
                                 float refresh_hz) {
  PerfStats& s = instance();
  s.present_mode_ = present_mode;
  s.width_ = width;
  s.height_ = height;
  s.refresh_hz_ = refresh_hz;
}

void PerfStats::set_interpolation(double rate, double target_rate) {
  PerfStats& s = instance();
  s.interpolation_rate_ = rate;
  s.interpolation_target_rate_ = target_rate;
}

std::pair<double, double> PerfStats::interpolation_rates() {
  const PerfStats& s = instance();
  return {s.interpolation_rate_, s.interpolation_target_rate_};
}

// Stays set through restart; reset_perf_stats clears it by discarding the object.
void PerfStats::mark_no_gpu_time() { instance().no_gpu_time_ = 1; }

void PerfStats::add_presented_frame() {
  PerfStats& s = instance();
  s.record_presented(clock_now());
}

// Measures from the previous presented frame and stores the time in a ring. The index then names
// the slot to be written next, which holds the oldest entry once the ring is full; history_head
// hands out this index.
void PerfStats::record_presented(PerfTimePoint now) {
  const double dt = to_ms(now - last_presented_);
  last_presented_ = now;
  history_[history_index_ % kFrameHistorySize] = static_cast<float>(dt);
  history_index_ = (history_index_ + 1) % kFrameHistorySize;
  ++interval_.presented;
  interval_.presented_ms_sum += dt;
  interval_.presented_ms_max = std::max(interval_.presented_ms_max, dt);
}

// The ticks must come from perf_now, as print_render_split converts them with the rate measured on
// that clock.
void PerfStats::add_stage_time(std::uint8_t stage, std::uint64_t ticks) {
  if (stage < kRenderStageCount) render_split().stages[stage] += ticks;
}

void PerfStats::frame_tick(std::uint64_t clock_us, bool presented) { instance().tick(clock_us, presented); }

void PerfStats::reset() { instance().restart(clock_now()); }

const PerfSummary& PerfStats::summary() { return instance().summary_; }
const float* PerfStats::frame_history() { return instance().history_; }
std::uint64_t PerfStats::history_head() { return instance().history_index_; }

// Lists the kinds that occurred. The long form averages the total per frame but shows the longest
// event undivided: 12,000,000 ns over 60 frames reads 0.20. It divides by frames, which must not
// be 0; the short form ignores it.
std::string PerfStats::format_stall_kinds(const KindRecord* kinds, bool long_form, std::uint32_t frames) {
  std::string list;
  char part[96];
  for (unsigned i = 0; i < kStallKindCount; ++i) {
    const KindRecord& record = kinds[i];
    if (record.count == 0) continue;
    const char* name = kStallKindNames[i];
    if (long_form) {
      std::snprintf(part, sizeof part, " %s %.2f max %.2f x%u", name,
                    static_cast<double>(record.total_ns) / 1e6 / frames, static_cast<double>(record.max_ns) / 1e6,
                    record.count);
    } else {
      std::snprintf(part, sizeof part, " %s %.2f x%u", name, static_cast<double>(record.total_ns) / 1e6, record.count);
    }
    list += part;
  }
  return list.empty() ? " none" : list;
}

// Ends one emulated frame. The presented flag says whether it also counts as a presented frame;
// add_presented_frame records one without ending an emulated frame.
void PerfStats::tick(std::uint64_t clock_us, bool presented) {
  const PerfTimePoint now = clock_now();
  if (presented) record_presented(now);
  previous_flip_ = last_flip_;
  last_flip_ = now;
  // The guest clock need not start at 0, so the first tick after the start or a restart takes its
  // value as the interval's beginning.
  if (started_ == 0) {
    interval_virtual_start_ = clock_us;
    started_ = 1;
  }

  ++interval_.game_frames;
  const double e = to_ms(now - previous_flip_);
  interval_.flip_ms += e;

  interval_.render_ns += frame_.render_ns;
  interval_.stall_ns += frame_.stall_ns;
  interval_.pacing_wait_ns += frame_.pacing_wait_ns;
  interval_.overlay_ns += frame_.overlay_ns;
  interval_.lists += frame_.lists;
  interval_.draws += frame_.draws;
  interval_.host_draws += frame_.host_draws;
  for (unsigned i = 0; i < kStallKindCount; ++i) {
    KindRecord& into = interval_.kinds[i];
    into.count += frame_.kinds[i].count;
    into.total_ns += frame_.kinds[i].total_ns;
    into.max_ns = std::max(into.max_ns, frame_.kinds[i].max_ns);
  }
  // Frames without a GPU sample stay out of the average instead of pulling it towards 0.
  if (frame_.gpu_samples != 0) {
    interval_.gpu_ms_sum += frame_.gpu_ms;
    interval_.gpu_ms_max = std::max(interval_.gpu_ms_max, frame_.gpu_ms);
    ++interval_.gpu_frames;
  }
  ++frame_number_;

  const StallTrace& trace = stall_trace();
  if (trace.enabled && e > trace.threshold_ms) {
    // Splits the frame so that its parts do not overlap. For a 50 ms frame with 20 ms render, of
    // which 5 ms stalled, and 10 ms pacing: render is 15, wait 15, and the remaining 20 is guest
    // time. The maxima keep overlapping measurements from giving negative parts.
    const double stall = static_cast<double>(frame_.stall_ns) / 1e6;
    const double wait = static_cast<double>(frame_.pacing_wait_ns) / 1e6 + stall;
    const double render = std::max(0.0, static_cast<double>(frame_.render_ns) / 1e6 - stall);
    const double guest = std::max(0.0, e - render - wait);
    char line[160];
    std::snprintf(line, sizeof line, "[slow-frame] %llu %.1f ms | guest %.1f render %.1f wait %.1f ms | gpu(prev) ",
                  static_cast<unsigned long long>(frame_number_), e, guest, render, wait);
    std::string text = line;
    if (frame_.gpu_samples != 0) {
      std::snprintf(line, sizeof line, "%.1f ms", frame_.gpu_ms);
      text += line;
    } else {
      text += "n/a";
    }
    text += " |";
    text += format_stall_kinds(frame_.kinds, false, 0);
    std::cout << text << '\n';
  }

  // Cleared after the slow-frame line, which still reads the frame's own sums.
  frame_ = Frame{};

  const double t = to_ms(now - interval_start_);
  // Intervals end on a tick, so they last at least a second and usually a little longer; the rates
  // divide by the real length t.
  if (t < 1000.0) return;
  summarise(now, t, clock_us);
}

// Here n is presented frames, w emulated frames, t real and v guest milliseconds. The caller has
// just counted a frame, so w is at least 1. If the guest clock advances 500 ms in 1000 real ms
// over 30 frames, speed is 0.5 and game_fps 60: the game's rate in its own time.
void PerfStats::summarise(PerfTimePoint now, double t, std::uint64_t clock_us) {
  PerfSummary& s = summary_;
  const double n = interval_.presented;
  const double w = interval_.game_frames;
  // Converted before subtracting, so a guest clock that went back gives a negative v and a
  // game_fps of 0 instead of an unsigned wrap.
  const double v = (static_cast<double>(clock_us) - static_cast<double>(interval_virtual_start_)) / 1000.0;

  s.valid = 1;
  ++s.count;
  s.fps = n * 1000.0 / t;
  s.game_fps = v > 0 ? w * 1000.0 / v : 0.0;
  s.speed = v / t;
  s.lists_per_second = interval_.lists * 1000.0 / t;
  s.draws_per_frame = static_cast<double>(interval_.draws) / w;
  s.host_draws_per_frame = static_cast<double>(interval_.host_draws) / w;
  s.passes_per_frame = static_cast<double>(interval_.passes) / w;
  s.cleared_passes_per_frame = static_cast<double>(interval_.cleared_passes) / w;
  s.copies_per_frame = static_cast<double>(interval_.copies) / w;
  s.frame_avg_ms = n > 0 ? interval_.presented_ms_sum / n : 0.0;
  s.frame_max_ms = interval_.presented_ms_max;
  const double pacing = static_cast<double>(interval_.pacing_wait_ns) / 1e6 / w;
  const double stall = static_cast<double>(interval_.stall_ns) / 1e6 / w;
  s.pacing_wait_ms = pacing;
  s.wait_ms = pacing + stall;
  // The same split as in the slow-frame line, averaged per emulated frame.
  s.render_ms = std::max(0.0, static_cast<double>(interval_.render_ns) / 1e6 / w - stall);
  s.guest_ms = std::max(0.0, interval_.flip_ms / w - s.render_ms - s.wait_ms);
  s.overlay_ms = static_cast<double>(interval_.overlay_ns) / 1e6 / w;
  // One missing sample source is enough to hide the GPU figures: either no_gpu_time_ is set or no
  // frame of the interval had a sample.
  s.gpu_valid = (no_gpu_time_ == 0 && interval_.gpu_frames > 0) ? 1 : 0;
  s.gpu_avg_ms = interval_.gpu_frames > 0 ? interval_.gpu_ms_sum / interval_.gpu_frames : 0.0;
  s.gpu_max_ms = interval_.gpu_ms_max;
  s.vertex_mib = static_cast<double>(interval_.vertex_bytes_max) / (1024.0 * 1024.0);
  s.index_mib = static_cast<double>(interval_.index_bytes_max) / (1024.0 * 1024.0);
  s.present_mode = present_mode_;
  s.width = width_;
  s.height = height_;
  s.refresh_hz = refresh_hz_;
  s.interpolation_rate = interpolation_rate_;
  s.interpolation_target_rate = interpolation_target_rate_;

  const std::int32_t mode = performance_setting();
  if (mode == 2 || mode == 3) print_line();
  const auto frames = static_cast<std::uint32_t>(interval_.game_frames);
  if (trace_render_enabled()) print_render_split(frames);
  if (stall_trace().enabled) {
    std::cout << "[stalls] ms per frame over " << frames
              << " frames:" << format_stall_kinds(interval_.kinds, true, frames) << '\n';
  }

  interval_start_ = now;
  AlternateState& alternate = alternate_state();
  // Flipped after printing, so the printed line names the state under which the measured interval
  // ran.
  if (alternate.mask != 0) alternate.active = !alternate.active;

  interval_virtual_start_ = clock_us;
  // Must come last, since the printing above still reads the interval's sums.
  interval_ = Interval{};
}

void PerfStats::print_line() const {
  const PerfSummary& s = summary_;
  LineBuilder line;
  line.append(
      "[perf] fps %.1f game %.1f speed %.0f%% | frame avg %.1f max %.1f ms | guest %.1f render %.1f wait %.1f ms | "
      "lists %.0f/s draws %.0f/%.0f | %s %ux%u",
      s.fps, s.game_fps, s.speed * 100.0, s.frame_avg_ms, s.frame_max_ms, s.guest_ms, s.render_ms, s.wait_ms,
      s.lists_per_second, s.draws_per_frame, s.host_draws_per_frame, s.present_mode.c_str(),
      static_cast<unsigned>(s.width), static_cast<unsigned>(s.height));
  if (s.refresh_hz > 0) line.append(" %.0fHz", s.refresh_hz);
  if (s.gpu_valid != 0) {
    line.append(" | gpu %.1f max %.1f ms", s.gpu_avg_ms, s.gpu_max_ms);
  } else {
    line.append(" | gpu n/a");
  }
  if (s.interpolation_rate > 0) {
    // The target is shown when the rate misses it by more than 0.5: 45 against 60 prints both,
    // 59.8 against 60 prints one number.
    if (s.interpolation_target_rate > s.interpolation_rate + 0.5) {
      line.append(" | interpolation %.0f of %.0f", s.interpolation_rate, s.interpolation_target_rate);
    } else {
      line.append(" | interpolation %.0f", s.interpolation_rate);
    }
  }
  if (s.vertex_mib > 0) line.append(" | space vertex %.1f index %.1f MiB", s.vertex_mib, s.index_mib);
  if (s.passes_per_frame > 0) {
    line.append(" | passes %.1f (%.1f cleared) copies %.1f", s.passes_per_frame, s.cleared_passes_per_frame,
                s.copies_per_frame);
  }
  if (s.overlay_ms > 0) line.append(" | overlay %.2f ms", s.overlay_ms);
  const AlternateState& alternate = alternate_state();
  // Prints off for an interval in which perf_alternate returned true for the chosen bits.
  if (alternate.mask != 0) line.append(" | alt %s", alternate.active ? "off" : "on");
  std::cout << line.text << '\n';
}

// The first call takes a starting point and discards the sums so far. The next one measures the
// tick rate over the time since then, keeps it for later calls and prints the first line.
void PerfStats::print_render_split(std::uint32_t frames) {
  RenderSplit& split = render_split();
  const PerfTimePoint now = clock_now();
  if (split.start_ticks == 0) {
    split.start_ticks = perf_now();
    split.start_time = now;
    std::fill(std::begin(split.stages), std::end(split.stages), 0);
    return;
  }
  if (split.ticks_per_ms == 0) {
    const double elapsed_ms = to_ms(now - split.start_time);
    if (elapsed_ms > 0) split.ticks_per_ms = static_cast<double>(perf_now() - split.start_ticks) / elapsed_ms;
  }
  // Returns without clearing the stage sums, so they carry over into the next call.
  if (split.ticks_per_ms <= 0 || frames == 0) return;

  double ms[kRenderStageCount];
  for (unsigned i = 0; i < kRenderStageCount; ++i) {
    ms[i] = static_cast<double>(split.stages[i]) / split.ticks_per_ms / frames;
  }
  const double lists = ms[kStageLists];
  const double decode = ms[kStageDecode];
  const double draw = ms[kStageDraw];
  // Decode and draw are measured inside lists, so parse is what remains: lists 8, decode 2 and
  // draw 5 leave 1. Host is likewise draw without its three inner stages, and present excludes
  // replay.
  const double parse = std::max(0.0, lists - decode - draw);
  const double host = std::max(0.0, draw - ms[kStageTexture] - ms[kStageRecord] - ms[kStageSummary]);
  const double present = std::max(0.0, ms[kStagePresent] - ms[kStageReplay]);
  char line[400];
  std::snprintf(line, sizeof line,
                "[render-split] ms per game frame: lists %.2f = parse %.2f + decode %.2f + draw %.2f (host %.2f, "
                "texture %.2f, record %.2f, summary %.2f) | interp %.2f replay %.2f present %.2f writeback %.2f\n",
                lists, parse, decode, draw, host, ms[kStageTexture], ms[kStageRecord], ms[kStageSummary],
                ms[kStageInterp], ms[kStageReplay], present, ms[kStageWriteback]);
  std::cout << line;
  std::cout.flush();
  std::fill(std::begin(split.stages), std::end(split.stages), 0);
}

// Restarts the measurement but keeps the last summary, the frame history, the display details and
// the interpolation rates. reset_perf_stats drops those as well.
void PerfStats::restart(PerfTimePoint now) {
  last_flip_ = now;
  previous_flip_ = now;
  last_presented_ = now;
  interval_start_ = now;
  started_ = 0;
  interval_virtual_start_ = 0;
  frame_ = Frame{};
  interval_ = Interval{};
}

// Ticks are nanoseconds of the steady clock, so a difference of two calls can be passed straight
// to the add functions that take ns.
std::uint64_t perf_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_now().time_since_epoch()).count());
}

// Commas around both the text and each name make whole names match, so gpudecode does not also
// select decode. The text merge,decode sets bits 3 and 5, giving 0x28. Unknown names are ignored,
// and a space beside a name keeps it from matching.
unsigned parse_perf_alternate(const char* value) {
  const std::string text = "," + std::string(value) + ",";
  unsigned mask = 0;
  for (unsigned bit = 0; bit < std::size(kAlternateNames); ++bit) {
    const std::string name = "," + std::string(kAlternateNames[bit]) + ",";
    if (text.find(name) != std::string::npos) mask |= 1u << bit;
  }
  return mask;
}

bool trace_render_enabled() {
  static CachedFlag enabled("TRACE_RENDER");
  return enabled.get();
}

// A scope that was switched off is skipped, so its start time is not used.
void end_timed_scope(const TimedScope& scope) {
  if (scope.on) PerfStats::add_stage_time(scope.stage, perf_now() - scope.start);
}

bool perf_alternate(unsigned bit) {
  const AlternateState& alternate = alternate_state();
  // The bound comes before the shift, as shifting a 32-bit value by 32 or more is undefined.
  return alternate.active && bit < 32 && ((alternate.mask >> bit) & 1u) != 0;
}

// Bit 0 is set for modes 2 and 3, the same modes in which summarise prints the performance line.
unsigned perf_mode_flags() {
  switch (performance_setting()) {
    case 1:
    case 4:
      return 0x100;
    case 2:
      return 0x101;
    case 3:
      return 0x001;
    default:
      return 0;
  }
}

// Holds the query that performance_setting calls at each use, so a changed setting takes effect
// without a restart. While it is null the mode reads as 0.
PerfStatsQueries& perf_stats_queries() {
  static PerfStatsQueries queries;
  return queries;
}

// Lets the kernel report its pacing waits through a hook; until this runs, this code receives none
// from there.
void install_perf_stats_services() {
  tandril::kernel_services().add_pacing_wait = [](tandril::u64 ns) { PerfStats::add_pacing_wait(ns); };
}

// Discards the statistics, the alternate switch and the render split together, so the next use
// starts anew and measures the tick rate again. The installed queries and the kernel hook stay in
// place.
void reset_perf_stats() {
  perf_stats_storage().reset();
  alternate_state() = AlternateState{};
  render_split() = RenderSplit{};
}

}  // namespace velmora::gpu
