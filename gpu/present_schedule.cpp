/*
 * Spreads extra presents between the game's flips. Each flip given to on_flip updates the measured
 * period, the delay estimate and the anchor of a grid whose spacing is the period divided by step.
 * present_for is then polled with the current time and hands out the newest grid point that is
 * due. set_ratio and set_lead reshape the grid. The state is plain members without a lock, so
 * calls must not overlap, and nothing is scheduled before a first flip or while step is 1 or less.
 */
#include "gpu/present_schedule.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "base/env.h"

namespace velmora::gpu {
namespace {

constexpr std::size_t kDelaySamples = 60;

}  // namespace

void PresentSchedule::set_ratio(double r) {
  if (r == ratio) return;
  ratio = r;
  recompute();
}

void PresentSchedule::set_lead(double x) {
  // A NaN lead counts as none.
  x = std::isnan(x) ? 0.0 : std::clamp(x, 0.0, 1.0);
  if (x == lead) return;
  lead = x;
  compute_offsets();
}

void PresentSchedule::recompute() {
  step = ratio;
  if (ratio > 1.0) {
    // Step counts presents per measured period, so the present rate holds when the game slows:
    // ratio 4 with 2 nominal vblanks and a measured period of 3 gives 4 * 3 / 2 = 6.
    step = ratio * static_cast<double>(period) / (static_cast<double>(vblanks_per_game_frame()) * kVblankMicros);
  }
  compute_offsets();
  if (have_last) {
    anchor = last_flip;
    anchored = 1;
    next_index = 0;
  } else {
    anchored = 0;
  }
}

// Finds where the first 64 grid points fall inside a period. With period 30000 and step 2.5 they
// repeat at 12000, 24000, 6000, 18000 and 0, so first_offset is 6000. Lead 0.5 then gives a limit
// of 16684: the largest offset below it makes carry_offset 12000, the smallest above it is 18000,
// and lead_shift becomes 12000, which delay() subtracts.
void PresentSchedule::compute_offsets() {
  first_offset = period;
  carry_offset = 0;
  lead_shift = 0;
  if (!(step > 1.0) || period <= 0) return;
  const double interval = static_cast<double>(period) / step;
  auto offset = [&](int i) {
    std::int64_t r = std::llround(i * interval) % period;
    return r;
  };
  for (int i = 1; i <= 64; ++i) {
    const std::int64_t r = offset(i);
    if (r > 0 && r < first_offset) first_offset = r;
  }
  if (lead > 0.0) {
    const std::int64_t limit =
        std::min<std::int64_t>(first_offset + std::llround(static_cast<double>(period - first_offset) * lead), 16684);
    std::int64_t smallest = period;
    for (int i = 1; i <= 64; ++i) {
      const std::int64_t r = offset(i);
      if (r < limit) {
        carry_offset = std::max(carry_offset, r);
      } else {
        smallest = std::min(smallest, r);
      }
    }
    lead_shift = smallest - first_offset;
  }
}

void PresentSchedule::on_flip(std::int64_t flip_moment, std::int64_t now) {
  if (have_last) {
    // A flip that does not move forward, or comes after a gap of over ten periods, starts afresh
    // as if it were the first.
    if (flip_moment <= last_flip || flip_moment - last_flip > 10 * period) {
      have_last = have_previous = anchored = 0;
      next_index = 0;
    } else {
      const std::int64_t n =
          std::clamp<std::int64_t>(std::llround(static_cast<double>(flip_moment - last_flip) / kVblankMicros), 1, 4);
      const std::int64_t candidate = n * kVblankMicros;
      if (candidate == measured) {
        // Three equal gaps in a row are needed to change the period. recompute() anchors at the
        // older flip, so anchored is cleared again and this flip becomes the anchor below.
        if (++measured_count >= 3 && candidate != period) {
          period = candidate;
          recompute();
          anchored = 0;
        }
      } else {
        measured = candidate;
        measured_count = 1;
      }
    }
  }

  const std::int64_t sample = std::clamp<std::int64_t>(now - flip_moment, 0, period) + 1000;
  if (samples.size() < kDelaySamples) {
    samples.push_back(sample);
  } else {
    samples[sample_next] = sample;
    sample_next = (sample_next + 1) % kDelaySamples;
  }
  std::vector<std::int64_t> sorted = samples;
  const std::size_t count = sorted.size();
  // A low rank keeps a few late calls from lengthening the delay: 60 samples pick index 8, 7
  // samples index 0.
  const std::size_t k = std::min(8 * count / kDelaySamples, count - 1);
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(k), sorted.end());
  code_delay = sorted[k];

  if (have_last) {
    previous_flip = last_flip;
    have_previous = 1;
  }
  last_flip = flip_moment;
  have_last = 1;

  if (anchored && period > 0) {
    std::int64_t v = (flip_moment - anchor) % period;
    if (v < 0) v += period;
    // Small jitter keeps the grid and next_index: with period 30000, a flip 61500 after the anchor
    // is 1500 off and stays, one at 63000 is 3000 off and re-anchors.
    if (std::min(v, period - v) <= 2000) return;
  }
  anchor = flip_moment;
  anchored = 1;
  next_index = 0;
}

std::int64_t PresentSchedule::present_time(std::int64_t i) const {
  return anchor + std::llround(static_cast<double>(i) * static_cast<double>(period) / step) + delay();
}

std::optional<std::int64_t> PresentSchedule::next_present() const {
  if (!have_last || !(step > 1.0)) return std::nullopt;
  return present_time(next_index);
}

std::optional<PresentDue> PresentSchedule::present_for(std::int64_t now) {
  if (!have_last || !(step > 1.0)) return std::nullopt;
  const std::int64_t first = present_time(next_index);
  if (now < first) return std::nullopt;
  const double interval = static_cast<double>(period) / step;
  // Starts one past the estimate and lets the loops correct rounding. With an interval of 12000,
  // next_index 3 and now 25000 past first, i starts at 6 and settles on 5, so skipped is 2.
  std::int64_t i = next_index + static_cast<std::int64_t>(std::floor(static_cast<double>(now - first) / interval)) + 1;
  while (present_time(i) <= now) ++i;
  --i;
  while (i > next_index && present_time(i) > now) --i;

  PresentDue due;
  due.moment = anchor + std::llround(static_cast<double>(period) * static_cast<double>(i) / step);
  due.position = 1.0f;
  if (have_previous && previous_flip < last_flip) {
    const double span = static_cast<double>(last_flip - previous_flip);
    const double position = static_cast<double>(due.moment - previous_flip) / span;
    // Above 1 the picture runs past the newest flip, by at most carry_offset.
    due.position = static_cast<float>(std::clamp(position, 0.0, 1.0 + static_cast<double>(carry_offset) / span));
  }
  due.skipped = static_cast<std::int32_t>(i - next_index);
  next_index = i + 1;
  return due;
}

void PresentSchedule::clear_pending() {
  anchored = 0;
  have_last = 0;
  have_previous = 0;
  next_index = 0;
}

std::vector<FrameRateMode> parse_frame_rate_cycle() {
  std::vector<FrameRateMode> modes;
  const char* text = env_value("FRAME_RATE_CYCLE");
  if (text == nullptr) return modes;
  static constexpr const char* kWords[6] = {"30", "45", "60", "90", "120", "display"};
  const std::string all(text);
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = all.find(',', start);
    const std::string part = all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    for (int m = 0; m < 6; ++m) {
      // Only exact words match, so " 60" with a space is dropped; order and duplicates are kept.
      // The index in kWords must equal the enum value.
      if (part == kWords[m]) modes.push_back(static_cast<FrameRateMode>(m));
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return modes;
}

const char* frame_rate_mode_word(FrameRateMode mode) {
  switch (mode) {
    case FrameRateMode::k30:
      return "30";
    case FrameRateMode::k45:
      return "45";
    case FrameRateMode::k60:
      return "60";
    case FrameRateMode::k90:
      return "90";
    case FrameRateMode::k120:
      return "120";
    case FrameRateMode::kDisplay:
      return "display";
  }
  return "30";
}

}  // namespace velmora::gpu
