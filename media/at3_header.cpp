/*
 * Walks the RIFF chunks of an AT3 file in guest memory and turns them into the stream layout a
 * decoder needs. The bytes are first copied out, so all parsing works on one bounded buffer. The
 * walk fills the format fields directly but only notes the fact and loop values, because the
 * sample positions depend on format, data size and delay together. They are worked out once the
 * data chunk has ended the walk.
 */
#include "media/at3_header.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "core/guest_memory.h"

namespace velmora {

namespace {

constexpr std::uint16_t kFormatAtrac3 = 0x0270;
constexpr std::uint16_t kFormatAtrac3Plus = 0xFFFE;  // WAVE_FORMAT_EXTENSIBLE
// Decoder delay in samples before the fact chunk's own delay.
constexpr std::uint32_t kAtrac3PlusDelay = 368;
constexpr std::uint32_t kAtrac3Delay = 69;
// The setup bytes follow the 16-byte base format and its 2-byte extension size; 18 + 14 is why the
// fmt chunk must have 32 bytes.
constexpr std::size_t kSetupOffset = 18;
constexpr std::size_t kSetupSize = 14;

// This and the two helpers below do no range check; the caller must have shown that the bytes are
// there.
std::uint16_t read16(const std::vector<std::uint8_t>& bytes, std::uint64_t at) {
  return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

std::uint32_t read32(const std::vector<std::uint8_t>& bytes, std::uint64_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
         (static_cast<std::uint32_t>(bytes[at + 2]) << 16) | (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

bool tag_is(const std::vector<std::uint8_t>& bytes, std::uint64_t at, std::string_view tag) {
  return std::memcmp(bytes.data() + at, tag.data(), 4) == 0;
}

At3HeaderResult fail(std::uint32_t code) { return {code, true}; }

}  // namespace

At3HeaderResult parse_at3_header(const tandril::GuestMemory& memory, std::uint32_t address, std::uint32_t loaded,
                                 AtracContext& context) {
  if (loaded < 12) return fail(kAtracErrorSizeTooSmall);
  const std::uint32_t n = std::min(loaded, kAt3HeaderReadLimit);
  std::vector<std::uint8_t> bytes(n);
  memory.copy_out(address, bytes);
  if (!tag_is(bytes, 0, "RIFF") || !tag_is(bytes, 8, "WAVE")) return fail(kAtracErrorBadHeader);
  // The RIFF size leaves out its own tag and size field: a stored 1000 means a file of 1008 bytes.
  context.file_size = read32(bytes, 4) + 8;

  bool format_seen = false;
  bool data_seen = false;
  bool fact_seen = false;
  std::uint32_t fact_total = 0;
  std::uint32_t fact_delay = 0;
  bool loop_seen = false;
  std::uint32_t smpl_start = 0;
  std::uint32_t smpl_end = 0;

  // Offsets are 64-bit: a chunk size near 4 GiB must end past the bytes read,
  // not wrap around to an earlier chunk.
  std::uint64_t chunk = 12;
  while (chunk + 8 <= n) {
    const std::uint64_t payload = chunk + 8;
    const std::uint32_t size = read32(bytes, chunk + 4);
    // Tested before the range check because the audio usually runs past the bytes read; only its
    // place and size are needed. The walk ends here, so fmt, fact and smpl count only when they
    // come before data.
    if (tag_is(bytes, chunk, "data")) {
      context.data_offset = static_cast<std::uint32_t>(payload);
      context.data_size = size;
      data_seen = true;
      break;
    }
    // Other chunks must be wholly present, which keeps the payload reads below inside the buffer.
    if (payload + size > n) return fail(kAtracErrorSizeTooSmall);
    if (tag_is(bytes, chunk, "fmt ") && size >= 16) {
      const std::uint16_t tag = read16(bytes, payload);
      if (tag == kFormatAtrac3) {
        context.atrac3plus = 0;
        if (size >= 32) {
          const auto setup = std::span(bytes).subspan(payload + kSetupOffset, kSetupSize);
          context.extradata.assign(setup.begin(), setup.end());
        }
      } else if (tag == kFormatAtrac3Plus) {
        context.atrac3plus = 1;
      } else {
        return fail(kAtracErrorUnknownFormat);
      }
      context.channels = read16(bytes, payload + 2);
      context.block_align = read16(bytes, payload + 12);
      format_seen = true;
    } else if (tag_is(bytes, chunk, "fact") && size >= 4) {
      fact_seen = true;
      fact_total = read32(bytes, payload);
      if (size >= 8) fact_delay = read32(bytes, payload + 4);
    } else if (tag_is(bytes, chunk, "smpl") && size >= 60 && read32(bytes, payload + 28) != 0) {
      loop_seen = true;
      smpl_start = read32(bytes, payload + 44);
      smpl_end = read32(bytes, payload + 48);
    }
    // Chunks are padded to even length: a payload at 20 with size 5 puts the next chunk at 26.
    chunk = payload + size + (size & 1);
  }
  if (!format_seen || !data_seen) return fail(kAtracErrorBadHeader);
  // A zero block_align would divide by zero below.
  if ((context.channels != 1 && context.channels != 2) || context.block_align == 0) {
    return fail(kAtracErrorBadCodecParameters);
  }

  // Sample counts are 64-bit and end clamped to the signed 32-bit positions.
  const std::int64_t skip = static_cast<std::int64_t>(context.atrac3plus ? kAtrac3PlusDelay : kAtrac3Delay) + fact_delay;
  context.skip = static_cast<std::uint32_t>(std::min<std::int64_t>(skip, UINT32_MAX));
  const std::int64_t samples_per_frame = context.atrac3plus ? kAtrac3PlusSamplesPerFrame : kAtrac3SamplesPerFrame;
  // Only whole blocks count: 1000 bytes in blocks of 384 give 2 frames. The decoder delay is taken
  // off, and a fact total can only shorten the result.
  std::int64_t samples = static_cast<std::int64_t>(context.data_size / context.block_align) * samples_per_frame - skip;
  samples = std::max<std::int64_t>(samples, 0);
  if (fact_seen) samples = std::min<std::int64_t>(samples, fact_total);
  samples = std::min<std::int64_t>(samples, INT32_MAX);
  if (samples == 0) return fail(kAtracErrorBadHeader);
  context.end_sample = static_cast<std::int32_t>(samples - 1);

  // Loop points include the fact delay, so it is subtracted: with a delay of 1000, 5000 to 9000
  // becomes 4000 to 8000. The end is held to the last sample. Points that fail the test leave the
  // context's loop fields as they were.
  if (loop_seen && smpl_start >= fact_delay && smpl_end >= smpl_start) {
    const std::int64_t start = static_cast<std::int64_t>(smpl_start) - fact_delay;
    const std::int64_t end = static_cast<std::int64_t>(smpl_end) - fact_delay;
    context.loop_start = static_cast<std::int32_t>(std::min<std::int64_t>(start, INT32_MAX));
    context.loop_end = static_cast<std::int32_t>(std::min<std::int64_t>(end, context.end_sample));
  }
  return {};
}

}  // namespace velmora
