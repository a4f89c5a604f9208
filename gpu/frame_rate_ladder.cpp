/*
 * Keeps a rising list of present rates and picks the one in use from measured pacing. Setting a
 * target or switching automatic stepping rebuilds the list and starts at its top; each review then
 * moves down at once several steps for lost time, down one step for late presents, or up when time
 * is left. A rate that failed is barred for a number of reviews. The game's frame length is
 * process-wide, and a change to it reaches the list only at the next rebuild.
 */
#include "gpu/frame_rate_ladder.h"

#include <algorithm>
#include <cmath>

namespace velmora::gpu {
namespace {

std::uint32_t g_vblanks_per_game_frame = 2;

constexpr double kFixedSteps[5] = {30.0, 45.0, 60.0, 90.0, 120.0};

}  // namespace

void set_vblanks_per_game_frame(std::uint32_t n) { g_vblanks_per_game_frame = std::clamp<std::uint32_t>(n, 1, 4); }

std::uint32_t vblanks_per_game_frame() { return g_vblanks_per_game_frame; }

std::int64_t game_frame_period() { return static_cast<std::int64_t>(g_vblanks_per_game_frame) * kVblankMicros; }

double game_frame_rate() { return 60.0 / g_vblanks_per_game_frame; }

// At 30 game frames a second, 59.94 gives 1.998 and snaps to 2, while 45 stays at 1.5.
double presents_per_game_frame(double rate) {
  const double k = rate / game_frame_rate();
  const double nearest = std::round(k);
  return std::fabs(k - nearest) <= 0.03 ? nearest : k;
}

// d is the share of presents that fall exactly on a game frame and need no blending. For n = 1.5,
// twice n is whole, so d is 0.5 and the cost is one blended present plus half a plain one.
double rate_cost(double rate, const PacingStats& stats) {
  const double n = presents_per_game_frame(rate);
  if (n <= 1.0) return 0.0;
  double d = 0.0;
  for (int i = 1; i <= 10; ++i) {
    const double product = i * n;
    if (std::fabs(product - std::round(product)) <= 0.001) {
      d = 1.0 / i;
      break;
    }
  }
  return (n - d) * stats.blended_present_ms + d * stats.plain_present_ms;
}

void FrameRateLadder::rebuild() {
  const double g = game_frame_rate();
  rates.assign(1, g);
  for (double s : kFixedSteps) {
    // The margins of 0.5 keep a fixed step from doubling either end. A game rate of 30 with a top
    // of 60 gives 30, 45, 60.
    if (s > g + 0.5 && s < top_rate - 0.5) rates.push_back(s);
  }
  if (top_rate > g + 0.5) rates.push_back(top_rate);
  current = rates.size() - 1;
  barred.assign(rates.size(), 0);
  bar_length.assign(rates.size(), 30);
  behind_reviews = late_reviews = spare_reviews = hold = 0;
  last_reason = "";
}

void FrameRateLadder::set_target(double rate) {
  top_rate = std::max(game_frame_rate(), rate);
  rebuild();
}

void FrameRateLadder::set_auto(bool on) {
  // An unchanged setting must not rebuild, as that would lift the bars.
  if (static_cast<std::uint8_t>(on) == auto_step) return;
  auto_step = on ? 1 : 0;
  top_rate = std::max(top_rate, game_frame_rate());
  rebuild();
}

void FrameRateLadder::bar_current() {
  if (barred.size() != rates.size()) {
    barred.resize(rates.size(), 0);
    bar_length.resize(rates.size(), 30);
  }
  barred[current] = bar_length[current];
  // Repeated failures bar a rate for 30, 60, 120, 240 and then 300 reviews.
  bar_length[current] = std::min(2 * bar_length[current], 300);
  hold = 10;
}

bool FrameRateLadder::review(const PacingStats& stats) {
  for (std::int32_t& b : barred) b = std::max(b - 1, 0);
  hold = std::max(hold - 1, 0);
  if (!auto_step || (current == 0 && rates.size() == 1)) return false;

  const double cost = rate_cost(rates[current], stats);
  const bool behind = stats.speed < 0.97;
  // Milliseconds missing per game frame: at speed 0.9 a 33.366 ms frame lacks about 3.3 ms, plus
  // whatever spare time falls short of 1 ms.
  const double deficit = static_cast<double>(game_frame_period()) * std::max(1.0 - stats.speed, 0.0) / 1000.0 +
                         std::max(1.0 - stats.spare_ms, 0.0);

  // Stepping down helps only if presenting takes a fair part of the missing time, hence the test
  // against half the deficit.
  if (current > 0 && (behind || stats.spare_ms < 1.0) && stats.present_ms_per_frame >= std::max(deficit * 0.5, 0.5) &&
      stats.present_ms_per_frame > stats.spare_ms) {
    if (++behind_reviews >= 2) {
      const double target = cost - deficit - 3.0;
      std::uint64_t j = current - 1;
      while (j > 0 && rate_cost(rates[j], stats) > target) --j;
      bar_current();
      current = j;
      last_reason = behind ? "the game fell behind real time" : "the game had no time to spare";
      behind_reviews = late_reviews = spare_reviews = 0;
      return true;
    }
  } else {
    behind_reviews = 0;
  }

  const std::uint64_t late = static_cast<std::uint64_t>(stats.missed) + stats.display_busy;
  const std::uint64_t all = stats.presents + late;
  // With 90 presents and 11 late ones, 11 exceeds a tenth of 101 and the review counts as late.
  if (current > 0 && all > 0 && static_cast<double>(late) > static_cast<double>(all) * 0.1) {
    if (++late_reviews >= 2) {
      bar_current();
      current -= 1;
      last_reason = "presents were late";
      behind_reviews = late_reviews = spare_reviews = 0;
      return true;
    }
  } else {
    late_reviews = 0;
  }

  std::uint64_t target_index = current;
  if (hold == 0 && stats.speed >= 0.99) {
    // The climb ends at the first rate that is barred or would leave less than 3 ms spare, so a
    // barred rate also blocks those above it.
    for (std::uint64_t j = current + 1; j < rates.size() && (j >= barred.size() || barred[j] == 0) &&
                                        rate_cost(rates[j], stats) - cost + 3.0 <= stats.spare_ms;
         ++j) {
      target_index = j;
    }
  }
  if (target_index == current) {
    spare_reviews = 0;
    return false;
  }
  if (++spare_reviews < 3) return false;
  current = target_index;
  last_reason = "there was time to spare";
  behind_reviews = late_reviews = spare_reviews = 0;
  return true;
}

}  // namespace velmora::gpu
