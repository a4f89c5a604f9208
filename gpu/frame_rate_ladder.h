#pragma once

// Game timing and the frame-rate ladder: the rates at which pictures may be
// presented, stepped down when the game falls behind or presents run late and
// up again when there is time to spare.

#include <cstdint>
#include <vector>

namespace velmora::gpu {

inline constexpr std::int64_t kVblankMicros = 16683;

// Game frame period in vblanks, 1 to 4 (process-wide; initially 2).
void set_vblanks_per_game_frame(std::uint32_t n);
std::uint32_t vblanks_per_game_frame();
std::int64_t game_frame_period();  // microseconds
double game_frame_rate();
// Presents per game frame at the given rate, snapped to a whole number when
// within 0.03 of one.
double presents_per_game_frame(double rate);

// What a ladder review is given, measured by the renderer.
struct PacingStats {
  double speed = 1.0;  // game time over real time
  double spare_ms = 0.0;
  double blended_present_ms = 0.0;
  double plain_present_ms = 0.0;
  double present_ms_per_frame = 0.0;
  std::uint32_t presents = 0;
  std::uint32_t missed = 0;
  std::uint32_t display_busy = 0;
};

// Milliseconds of presenting per game frame at that rate.
double rate_cost(double rate, const PacingStats& stats);

struct FrameRateLadder {
  double top_rate = game_frame_rate();
  std::uint8_t auto_step = 1;
  std::vector<double> rates{game_frame_rate()};
  std::uint64_t current = 0;
  std::int32_t behind_reviews = 0;
  std::int32_t late_reviews = 0;
  std::int32_t spare_reviews = 0;
  std::int32_t hold = 0;
  std::vector<std::int32_t> barred;
  std::vector<std::int32_t> bar_length;
  const char* last_reason = "";

  void set_target(double rate);
  void set_auto(bool on);
  double current_rate() const { return rates[current]; }
  // True when the rate in use changed; last_reason then says why.
  bool review(const PacingStats& stats);

 private:
  void rebuild();
  void bar_current();
};

}  // namespace velmora::gpu
