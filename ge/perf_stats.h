#pragma once

// The process-wide performance counters. The kernel (pacing), GE processing
// (list runs, the flip) and the renderer (draws, passes, copies, stalls, GPU
// time, presents, buffer space, display facts) feed them through small adding
// operations; once per flip frame_tick closes the frame, and at least every
// 1000 ms of real time it computes a summary for the overlay and the
// "[perf] " log line. Developer traces: slow frames and stall kinds
// (FARROW_TRACE_STALLS), the render split by stage (FARROW_TRACE_RENDER).
// FARROW_PERF_ALTERNATE turns chosen optimisations off in every other summary
// interval. Everything runs on the emulation thread; nothing is locked.

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

namespace velmora::gpu {

enum class StallKind : std::uint8_t {
  fence,
  acquire,
  submit,
  present,
  upload,
  evict,
  readback,
  idle,
  pacing,
  copy,
  store,
  pipeline,
  decode,
};
inline constexpr unsigned kStallKindCount = 13;

// "fence", "acquire", ...; "?" for any other value.
const char* stall_kind_name(StallKind kind);

// Render-split stages, summed in perf_now ticks.
enum RenderStage : std::uint8_t {
  kStageLists = 0,
  kStageDecode = 1,
  kStageDraw = 2,
  kStageTexture = 3,
  kStageRecord = 4,
  kStageSummary = 5,
  kStageInterp = 6,
  kStageReplay = 7,
  kStagePresent = 8,
  kStageWriteback = 9,
};
inline constexpr unsigned kRenderStageCount = 10;

// Bits of FARROW_PERF_ALTERNATE, by name: "direct", "lookup", "reuse",
// "merge", "store", "decode", "alpha", "uploads", "clearload", "gpudecode",
// "texturedecode".
enum PerfAlternate : unsigned {
  kAltDirect = 0,
  kAltLookup = 1,
  kAltReuse = 2,
  kAltMerge = 3,
  kAltStore = 4,
  kAltDecode = 5,
  kAltAlpha = 6,
  kAltUploads = 7,
  kAltClearLoad = 8,
  kAltGpuDecode = 9,
  kAltTextureDecode = 10,
};

// The once-a-second summary the overlay and the log line show.
struct PerfSummary {
  std::uint8_t valid = 0;
  std::uint64_t count = 0;
  double fps = 0;
  double game_fps = 0;
  double speed = 0;  // virtual ms per real ms
  double lists_per_second = 0;
  double draws_per_frame = 0;
  double host_draws_per_frame = 0;
  double passes_per_frame = 0;
  double cleared_passes_per_frame = 0;
  double copies_per_frame = 0;
  double frame_avg_ms = 0;
  double frame_max_ms = 0;
  double guest_ms = 0;
  double render_ms = 0;
  double wait_ms = 0;
  double pacing_wait_ms = 0;
  double overlay_ms = 0;
  double interpolation_rate = 0;
  double interpolation_target_rate = 0;
  std::uint8_t gpu_valid = 0;
  double gpu_avg_ms = 0;
  double gpu_max_ms = 0;
  std::string present_mode;
  double width = 0;
  double height = 0;
  double refresh_hz = 0;
  double vertex_mib = 0;
  double index_mib = 0;
};

using PerfClock = std::chrono::steady_clock;
using PerfTimePoint = PerfClock::time_point;

inline constexpr unsigned kFrameHistorySize = 192;

class PerfStats {
 public:
  // The process-wide counters, built on first use.
  static PerfStats& instance();

  // Adding operations.
  static void add_render_time(std::uint64_t ns);
  static void add_stall(std::uint64_t ns, StallKind kind);
  static void add_kind_time(StallKind kind, std::uint64_t ns);  // the time stays in render time
  static void add_pacing_wait(std::uint64_t ns);
  static void add_overlay_time(std::uint64_t ns);
  static void add_gpu_time(double ms);
  static void count_list();
  static void count_draw();
  static void add_host_draws(std::int32_t count);
  static void count_pass();
  static void count_cleared_pass();
  static void count_copy();
  static void note_buffer_space(std::uint64_t vertex_bytes, std::uint64_t index_bytes);
  static void set_display_info(const std::string& present_mode, std::uint32_t width, std::uint32_t height,
                               float refresh_hz);
  static void set_interpolation(double rate, double target_rate);
  // The two rates last given to set_interpolation (current, target).
  static std::pair<double, double> interpolation_rates();
  static void mark_no_gpu_time();
  static void add_presented_frame();
  static void add_stage_time(std::uint8_t stage, std::uint64_t ticks);

  // Closes a frame; once per flip, with the virtual clock in microseconds.
  static void frame_tick(std::uint64_t clock_us, bool presented);
  // Restarts frame and interval (after the paused menu).
  static void reset();

  static const PerfSummary& summary();
  // The last 192 presented-frame intervals in ms, and the next slot.
  static const float* frame_history();
  static std::uint64_t history_head();

 private:
  PerfStats();

  struct KindRecord {
    std::uint32_t count = 0;
    std::uint64_t total_ns = 0;
    std::uint64_t max_ns = 0;
  };
  struct Frame {
    std::uint64_t render_ns = 0;
    std::uint64_t stall_ns = 0;
    std::uint64_t pacing_wait_ns = 0;
    std::uint64_t overlay_ns = 0;
    std::uint32_t lists = 0;
    std::uint32_t draws = 0;
    std::uint32_t host_draws = 0;
    KindRecord kinds[kStallKindCount];
    double gpu_ms = 0;
    std::uint32_t gpu_samples = 0;
  };
  struct Interval {
    std::uint32_t game_frames = 0;
    double flip_ms = 0;
    std::uint32_t presented = 0;
    double presented_ms_sum = 0;
    double presented_ms_max = 0;
    std::uint64_t render_ns = 0;
    std::uint64_t stall_ns = 0;
    std::uint64_t pacing_wait_ns = 0;
    std::uint64_t overlay_ns = 0;
    std::uint32_t lists = 0;
    std::uint64_t draws = 0;
    std::uint64_t host_draws = 0;
    std::uint64_t passes = 0;
    std::uint64_t cleared_passes = 0;
    std::uint64_t copies = 0;
    std::uint64_t vertex_bytes_max = 0;
    std::uint64_t index_bytes_max = 0;
    KindRecord kinds[kStallKindCount];
    double gpu_ms_sum = 0;
    double gpu_ms_max = 0;
    std::uint32_t gpu_frames = 0;
  };

  static void add_kind(KindRecord* kinds, StallKind kind, std::uint64_t ns);
  static std::string format_stall_kinds(const KindRecord* kinds, bool long_form, std::uint32_t frames);
  void record_presented(PerfTimePoint now);
  void tick(std::uint64_t clock_us, bool presented);
  void summarise(PerfTimePoint now, double interval_ms, std::uint64_t clock_us);
  void print_line() const;
  void print_render_split(std::uint32_t frames);
  void restart(PerfTimePoint now);

  PerfTimePoint last_flip_;
  PerfTimePoint previous_flip_;
  Frame frame_;
  PerfTimePoint last_presented_;
  double interpolation_rate_ = 0;
  double interpolation_target_rate_ = 0;
  PerfTimePoint interval_start_;
  std::uint64_t interval_virtual_start_ = 0;
  std::uint8_t started_ = 0;
  Interval interval_;
  std::uint8_t no_gpu_time_ = 0;
  std::uint64_t frame_number_ = 0;
  PerfSummary summary_;
  std::string present_mode_ = "none";
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  float refresh_hz_ = 0;
  float history_[kFrameHistorySize] = {};
  std::uint64_t history_index_ = 0;
};

// Now on the counters' clock, in nanoseconds: the tick of stage timing.
std::uint64_t perf_now();

// Whether FARROW_TRACE_RENDER is set (read once); stages are timed only then.
bool trace_render_enabled();

// A timed stage: when on, end_timed_scope adds perf_now() - start to it.
struct TimedScope {
  std::uint8_t stage = 0;
  bool on = false;
  std::uint64_t start = 0;
};
void end_timed_scope(const TimedScope& scope);

// True in the intervals where FARROW_PERF_ALTERNATE switches the named
// optimisation off (bit: PerfAlternate).
bool perf_alternate(unsigned bit);

// The PerfAlternate bits named in a FARROW_PERF_ALTERNATE value: names joined
// by commas, exact and case-sensitive.
unsigned parse_perf_alternate(const char* value);

// From the video.performance setting: bit 0 log lines, bit 8 the overlay.
unsigned perf_mode_flags();

// What the counters ask of the settings; the settings fill it in at start-up.
struct PerfStatsQueries {
  std::int32_t (*performance)() = nullptr;  // video.performance; null counts as off (0)
};
PerfStatsQueries& perf_stats_queries();

// Points the kernel's pacing report at PerfStats::add_pacing_wait. Called once
// at start-up, before the game runs.
void install_perf_stats_services();

// Puts the counters back to their start: the next use builds them afresh
// (empty frame, interval and history, no display facts, intervals starting
// then); the alternate switch and the render split start afresh too.
void reset_perf_stats();

}  // namespace velmora::gpu
