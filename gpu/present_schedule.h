#pragma once

// The present schedule: turns the game's flips into the moments at which
// pictures are shown and the blend position of each, on a grid anchored at a
// flip. Times are microseconds of one monotonic clock.

#include <cstdint>
#include <optional>
#include <vector>

#include "gpu/frame_rate_ladder.h"

namespace velmora::gpu {

struct PresentDue {
  std::int64_t moment = 0;  // game-time moment shown (without the delay)
  float position = 1.0f;    // 0 at the older frame, 1 at the newer
  std::int32_t skipped = 0;
};

struct PresentSchedule {
  double ratio = 1.0;
  double lead = 0.0;
  double step = 1.0;
  std::int64_t first_offset = game_frame_period();
  std::int64_t carry_offset = 0;
  std::int64_t lead_shift = 0;
  std::int64_t code_delay = 1000;
  std::vector<std::int64_t> samples;
  std::uint64_t sample_next = 0;
  std::int64_t period = game_frame_period();
  std::int64_t measured = 0;
  std::int32_t measured_count = 0;
  std::uint8_t have_last = 0;
  std::uint8_t have_previous = 0;
  std::int64_t last_flip = 0;
  std::int64_t previous_flip = 0;
  std::uint8_t anchored = 0;
  std::int64_t anchor = 0;
  std::int64_t next_index = 0;

  void set_ratio(double r);
  void set_lead(double x);
  void on_flip(std::int64_t flip_moment, std::int64_t now);
  std::int64_t delay() const { return period + code_delay - lead_shift - first_offset; }
  std::int64_t present_time(std::int64_t i) const;
  std::optional<std::int64_t> next_present() const;
  std::optional<PresentDue> present_for(std::int64_t now);
  void clear_pending();

 private:
  void recompute();
  void compute_offsets();
};

// Frame-rate modes: 0 to 4 for 30, 45, 60, 90 and 120 presents a second, 5
// for the display's rate.
enum class FrameRateMode : std::uint8_t { k30 = 0, k45 = 1, k60 = 2, k90 = 3, k120 = 4, kDisplay = 5 };

// The modes listed in the FRAME_RATE_CYCLE switch, comma separated; empty
// when it is not set.
std::vector<FrameRateMode> parse_frame_rate_cycle();
// "30", "45", "60", "90", "120" or "display".
const char* frame_rate_mode_word(FrameRateMode mode);

}  // namespace velmora::gpu
