/*
 * Collects look input from sticks and ready-made deltas in one process-wide collector and hands it
 * over as a single sum. Stick deflections are kept as state and become angles only when
 * integrate_look_sticks runs, while deltas add up per channel. take_look_input merges both and
 * clears the sums but not the deflections, so integration has to run before the take for a held
 * stick to count in it.
 */
#include "gpu/look_input.h"

#include <array>
#include <cmath>

namespace velmora::gpu {
namespace {

constexpr float kLongestLookStep = 0.1f;  // a longer frame (a stall, the paused menu) counts as this

struct LookCollector {
  std::array<std::array<float, 2>, kLookChannelCount> sticks{};
  LookDelta stick_sum;
  std::array<LookDelta, kLookChannelCount> deltas{};
};

LookCollector& collector() {
  static LookCollector instance;
  return instance;
}

float clamp_axis(float v) {
  // Comparisons with NaN are false, so without this test a NaN would pass both clamps and spoil
  // the sums.
  if (std::isnan(v)) return 0.0f;
  if (v > 1.0f) return 1.0f;
  if (v < -1.0f) return -1.0f;
  return v;
}

void clear_collected(LookCollector& c) {
  c.stick_sum = LookDelta{};
  c.deltas.fill(LookDelta{});
}

}  // namespace

void set_look_stick(std::uint8_t channel, float x, float y) {
  if (channel >= kLookChannelCount) return;
  collector().sticks[channel] = {clamp_axis(x), clamp_axis(y)};
}

void integrate_look_sticks(float dt, float rate) {
  if (!std::isfinite(dt) || !(dt > 0.0f)) return;
  // A 0.5 s stall at rate 90 counts as 0.1 s, so full deflection adds 9 degrees, not 45.
  const float step = std::fmin(dt, kLongestLookStep) * rate;
  LookCollector& c = collector();
  for (const auto& stick : c.sticks) {
    c.stick_sum.x += stick[0] * step;
    c.stick_sum.y += stick[1] * step;
    if (stick[0] != 0.0f) c.stick_sum.moved_x = true;
    if (stick[1] != 0.0f) c.stick_sum.moved_y = true;
  }
}

void add_look_delta(std::uint8_t channel, float dx, float dy) {
  if (channel >= kLookChannelCount || !std::isfinite(dx) || !std::isfinite(dy)) return;
  LookDelta& d = collector().deltas[channel];
  d.x += dx;
  d.y += dy;
  if (dx != 0.0f) d.moved_x = true;
  if (dy != 0.0f) d.moved_y = true;
}

LookDelta take_look_input() {
  LookCollector& c = collector();
  LookDelta sum = c.stick_sum;
  for (const LookDelta& d : c.deltas) {
    sum.x += d.x;
    sum.y += d.y;
    sum.moved_x = sum.moved_x || d.moved_x;
    sum.moved_y = sum.moved_y || d.moved_y;
  }
  clear_collected(c);
  return sum;
}

void reset_look_input() { clear_collected(collector()); }

std::pair<float, float> scale_look_delta(float dx, float dy, float speed, bool invert_x, bool invert_y, float scale) {
  const float k = speed * scale;
  const float x = k * dx;
  const float y = k * dy;
  return {invert_x ? -x : x, invert_y ? -y : y};
}

void reset_look_collector() { collector() = LookCollector{}; }

}  // namespace velmora::gpu
