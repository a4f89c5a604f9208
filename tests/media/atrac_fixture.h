#pragma once

// Set-up of the sceAtrac3plus tests: a kernel over a fresh runtime with the
// ATRAC family registered, AT3 files placed in guest memory, and a stand-in
// decoder in place of FFmpeg's. The stand-in reads the frame index from the
// first word of each frame (At3Writer::numbered_frames) and decodes every
// frame into samples whose left value is that index and whose right value is
// the sample's place in the frame, so positions, offsets, loops and warm-up
// frames show exactly; it records every open, decode and flush.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "at3_file.h"
#include "kernel/services_fixture.h"
#include "media/atrac_context.h"
#include "media/atrac_functions.h"
#include "media/register_media.h"

namespace velmora::test {

using tandril::u32;

struct FakeOpen {
  bool plus = false;
  unsigned channels = 0;
  std::uint32_t block_align = 0;
  Bytes extradata;
};

struct FakeDecoderLog {
  std::vector<FakeOpen> opens;
  // "decode <frame index>" and "flush", in order.
  std::vector<std::string> events;
  bool accept_open = true;
  // The stereo pair of sample i of the frame with the given index.
  std::function<std::pair<std::int16_t, std::int16_t>(std::uint32_t frame, std::uint32_t i)> sample =
      [](std::uint32_t frame, std::uint32_t i) {
        return std::pair{static_cast<std::int16_t>(frame), static_cast<std::int16_t>(i)};
      };

  int decodes_of(std::uint32_t frame) const {
    int n = 0;
    for (const std::string& event : events) n += event == "decode " + std::to_string(frame) ? 1 : 0;
    return n;
  }
};

inline FakeDecoderLog& fake_log() {
  static FakeDecoderLog log;
  return log;
}

inline AtracDecoder fake_decoder() {
  auto samples_per_frame = std::make_shared<std::uint32_t>(0);
  AtracDecoder decoder;
  decoder.open = [samples_per_frame](bool plus, unsigned channels, std::uint32_t block_align,
                                     std::span<const std::uint8_t> extradata) {
    fake_log().opens.push_back({plus, channels, block_align, Bytes(extradata.begin(), extradata.end())});
    *samples_per_frame = plus ? 2048 : 1024;
    return fake_log().accept_open;
  };
  decoder.decode = [samples_per_frame](std::span<const std::uint8_t> frame, std::span<std::int16_t> output) {
    if (frame.size() < 4 || *samples_per_frame == 0) return std::uint64_t{0};
    const std::uint32_t index = frame[0] | (frame[1] << 8) | (frame[2] << 16) | (std::uint32_t{frame[3]} << 24);
    fake_log().events.push_back("decode " + std::to_string(index));
    const std::uint32_t n = std::min<std::uint32_t>(*samples_per_frame, static_cast<std::uint32_t>(output.size() / 2));
    for (std::uint32_t i = 0; i < n; ++i) {
      const auto [left, right] = fake_log().sample(index, i);
      output[2 * i] = left;
      output[2 * i + 1] = right;
    }
    return std::uint64_t{n};
  };
  decoder.flush = [] { fake_log().events.push_back("flush"); };
  return decoder;
}

// Guest addresses of the tests.
inline constexpr u32 kFile = 0x09000000;    // the game's buffer
inline constexpr u32 kOutput = 0x09800000;  // decoded samples
inline constexpr u32 kVars = 0x09F00000;    // words the handlers write
inline constexpr u32 kCountAt = kVars;
inline constexpr u32 kFinishedAt = kVars + 4;
inline constexpr u32 kRemainAt = kVars + 8;
inline constexpr u32 kWordAt = kVars + 12;

inline constexpr std::uint32_t kPlusAlign = 744;

class AtracTest : public tandril::test::ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    fake_log() = FakeDecoderLog{};
    set_atrac_decoder_factory(&fake_decoder);
    register_atrac(*registrar);
  }

  u32 atrac(const std::string& name, std::initializer_list<u32> args = {}) { return call("sceAtrac3plus", name, args); }

  // The file at kFile (or at); answers its address.
  u32 place(const Bytes& file, u32 at = kFile) {
    memory().copy_in(at, file);
    return at;
  }

  // A whole track given with SetDataAndGetID; answers the id.
  u32 set_whole(const Bytes& file) {
    place(file);
    return atrac("sceAtracSetDataAndGetID", {kFile, static_cast<u32>(file.size())});
  }

  AtracContext& context(u32 id) { return *atrac_contexts().at(id); }

  struct Decoded {
    u32 result = 0;
    u32 at = 0;  // the position before the call
    u32 count = 0;
    u32 finished = 0;
    std::int32_t remain = 0;
    std::int16_t first_left = 0, first_right = 0;  // the first stereo sample written
    std::int16_t last_left = 0, last_right = 0;    // the last one
  };

  Decoded decode(u32 id, u32 output = kOutput) {
    Decoded d;
    d.at = static_cast<u32>(context(id).next_sample);
    memory().store32(kCountAt, 0xFFFFFFFF);
    d.result = atrac("sceAtracDecodeData", {id, output, kCountAt, kFinishedAt, kRemainAt});
    d.count = memory().read32(kCountAt);
    d.finished = memory().read32(kFinishedAt);
    d.remain = static_cast<std::int32_t>(memory().read32(kRemainAt));
    if (output == kOutput && d.count > 0 && d.count != 0xFFFFFFFF) {
      d.first_left = static_cast<std::int16_t>(memory().read16(output));
      d.first_right = static_cast<std::int16_t>(memory().read16(output + 2));
      d.last_left = static_cast<std::int16_t>(memory().read16(output + 4 * (d.count - 1)));
      d.last_right = static_cast<std::int16_t>(memory().read16(output + 4 * (d.count - 1) + 2));
    }
    return d;
  }

  // One word a query writes at kWordAt.
  u32 word_of(const std::string& name, u32 id) {
    memory().store32(kWordAt, 0xDEADBEEF);
    EXPECT_EQ(atrac(name, {id, kWordAt}), 0u) << name;
    return memory().read32(kWordAt);
  }
};

// An ATRAC3plus stereo file of frames numbered frames (block align 744),
// with a loop of start..end when start is given.
inline Bytes plus_track(std::uint32_t frames, std::optional<std::pair<std::uint32_t, std::uint32_t>> loop = {}) {
  At3Writer writer;
  writer.fmt(0xFFFE, 2, kPlusAlign);
  if (loop) writer.smpl(loop->first, loop->second);
  return writer.numbered_frames(frames, kPlusAlign).finish();
}

}  // namespace velmora::test
