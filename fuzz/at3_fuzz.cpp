// libFuzzer target for AT3 files as the game hands them over: the RIFF/WAVE
// header is read from guest memory as sceAtracSetData reads it, and a header
// that is accepted opens the FFmpeg decoder with its parameters and decodes
// the first frames of the data chunk. Nothing may crash or read outside what
// was loaded, whatever the chunk sizes, format fields and setup bytes say.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/guest_memory.h"
#include "media/at3_header.h"
#include "media/atrac_context.h"
#include "media/audio_decoder.h"

namespace {

constexpr std::uint32_t kLoadAddress = 0x08800000;
constexpr std::size_t kMaxInput = 65536;
constexpr int kFramesDecoded = 3;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static tandril::GuestMemory memory(0x02000000);
  size = std::min(size, kMaxInput);
  memory.copy_in(kLoadAddress, std::span(data, size));

  velmora::AtracContext context;
  const velmora::At3HeaderResult result =
      velmora::parse_at3_header(memory, kLoadAddress, static_cast<std::uint32_t>(size), context);
  if (result.failed) return 0;
  check(context.data_offset <= std::max<std::size_t>(size, velmora::kAt3HeaderReadLimit));

  std::unique_ptr<velmora::AudioDecoder> decoder = velmora::AudioDecoder::create();
  if (decoder->open(context.atrac3plus != 0, context.channels, context.block_align, context.extradata)) {
    std::vector<std::int16_t> output(2 * velmora::kAtrac3PlusSamplesPerFrame);
    std::uint64_t at = context.data_offset;
    for (int i = 0; i < kFramesDecoded && context.block_align != 0 && at + context.block_align <= size; ++i) {
      const std::uint64_t frames = decoder->decode(std::span(data + at, context.block_align), output);
      check(frames <= velmora::kAtrac3PlusSamplesPerFrame);
      at += context.block_align;
    }
  }
  velmora::AudioDecoder::destroy(std::move(decoder));
  return 0;
}
