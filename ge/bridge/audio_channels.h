#pragma once

// The sceAudio functions: eight PCM output channels and the one SRC channel
// of the sceAudioOutput2 functions, at 44100 Hz with 16-bit samples. An
// output call copies the game's buffer out of guest memory, mixes it into the
// host output's ring at the channel's own cursor, and paces the calling guest
// thread in virtual time: it is suspended only until the buffer queued before
// this one has played (one buffer of lead). Emulation thread only.

#include <cstdint>
#include <vector>

#include "core/context.h"
#include "ge/bridge/display_ge_audio.h"

namespace tandril {
class HleRegistrar;
class Runtime;
}

namespace velmora {

// The one audio error code: bad channel, no free channel, no SRC channel.
inline constexpr std::uint32_t kAudioBadChannel = 0x80260002;

// A channel's FARROW_TRACE_AUDIO statistics since the last report.
struct AudioChannelTrace {
  std::uint32_t calls = 0;
  std::uint32_t left_volume = 0;
  std::uint32_t right_volume = 0;
  std::uint32_t buffer = 0;
  std::int32_t raw_peak = 0;  // before volume
  std::int32_t peak = 0;      // after volume
};

// The process-wide values of the output path.
struct AudioChannelPath {
  std::vector<std::int16_t> staging;  // interleaved stereo; only grows
  AudioChannelTrace trace[kAudioChannelCount];
  std::uint64_t last_report = 0;  // virtual microseconds
};
AudioChannelPath& audio_channel_path();
void reset_audio_channel_path();

// The one output path of every sceAudio output function: channel, volumes
// and guest buffer address as the game passed them. Ends the call (at once
// or suspended) with the channel's sample count, or 0x80260002.
void audio_channel_output(tandril::Runtime& runtime, tandril::AllegrexContext& ctx, std::uint32_t channel,
                          std::uint32_t left_volume, std::uint32_t right_volume, std::uint32_t buffer);

}  // namespace velmora
