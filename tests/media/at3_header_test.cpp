// AT3 (RIFF/WAVE) headers built here byte by byte, read from guest memory.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "at3_file.h"
#include "base/error.h"
#include "core/guest_memory.h"
#include "media/at3_header.h"

namespace velmora {
namespace {

constexpr std::uint32_t kBuffer = 0x08800000;

// fmt answers a reference to the temporary writer, so its bytes are moved into the value returned
// before the temporary dies.
At3Writer plus_file() { return std::move(At3Writer().fmt(0xFFFE, 2, 744)); }

struct Parsed {
  At3HeaderResult result;
  AtracContext context;
};

// loaded is the number of bytes the parser is told it may read, by default the whole file. The
// file is copied in full either way, so a smaller number tests that the parser keeps to it.
Parsed parse(const Bytes& file, std::optional<std::uint32_t> loaded = {}) {
  tandril::GuestMemory memory(0x02000000);
  memory.copy_in(kBuffer, file);
  Parsed parsed;
  parsed.result =
      parse_at3_header(memory, kBuffer, loaded.value_or(static_cast<std::uint32_t>(file.size())), parsed.context);
  return parsed;
}

TEST(At3Header, Atrac3PlusLayout) {
  const Bytes file = plus_file().data(100 * 744).finish();
  const Parsed p = parse(file);
  ASSERT_FALSE(p.result.failed) << std::hex << p.result.code;
  const AtracContext& c = p.context;
  EXPECT_EQ(c.atrac3plus, 1u);
  EXPECT_EQ(c.channels, 2u);
  EXPECT_EQ(c.block_align, 744u);
  EXPECT_TRUE(c.extradata.empty());
  EXPECT_EQ(c.file_size, file.size());
  EXPECT_EQ(c.data_offset, file.size());  // the data chunk's payload is not in the file written
  EXPECT_EQ(c.data_size, 74400u);
  EXPECT_EQ(c.skip, 368u);
  // 100 frames of 2048 samples make 204800; less the 368 skipped, the last position is 204800 -
  // 368 - 1 = 204431.
  EXPECT_EQ(c.end_sample, 204431);
  EXPECT_EQ(c.loop_start, -1);
  EXPECT_EQ(c.loop_end, -1);
}

TEST(At3Header, FactAndLoops) {
  // The skip is the fact chunk's delay plus 368, so 2048 gives 2416. The same delay is taken off
  // the loop points: 3000 and 5000 become 952 and 2952. A loop that starts before the delay, ends
  // before it starts or has a count of 0 is dropped as -1, while an end past the track is cut to
  // the last sample.
  struct Case {
    At3Writer file;
    std::uint32_t skip;
    std::int32_t end_sample, loop_start, loop_end;
  } cases[] = {
      {plus_file().fact(100000), 368, 99999, -1, -1},
      {plus_file().fact(100000, 0).smpl(3000, 5000), 368, 99999, 3000, 5000},
      {plus_file().fact(100000, 2048).smpl(0, 1000), 2416, 99999, -1, -1},
      {plus_file().fact(100000, 2048).smpl(3000, 5000), 2416, 99999, 952, 2952},
      {plus_file().fact(100000, 2048).smpl(3000, 900000), 2416, 99999, 952, 99999},
      {plus_file().smpl(5000, 3000), 368, 204431, -1, -1},
      {plus_file().smpl(3000, 5000, 0), 368, 204431, -1, -1},
      // A fact total above what the data holds does not lengthen the track.
      {plus_file().fact(900000, 0), 368, 204431, -1, -1},
  };
  // Not const, because data() appends the data chunk to the case's own writer.
  for (Case& c : cases) {
    const Parsed p = parse(c.file.data(100 * 744).finish());
    ASSERT_FALSE(p.result.failed) << std::hex << p.result.code;
    EXPECT_EQ(p.context.skip, c.skip);
    EXPECT_EQ(p.context.end_sample, c.end_sample);
    EXPECT_EQ(p.context.loop_start, c.loop_start);
    EXPECT_EQ(p.context.loop_end, c.loop_end);
  }
}

TEST(At3Header, Atrac3SetupBytesAndPadBytes) {
  // An odd-sized chunk before fmt: its pad byte must be stepped over.
  const Bytes file = At3Writer().chunk("LIST", {1, 2, 3}).fmt(0x0270, 2, 384, 32).data(10 * 384).finish();
  const Parsed p = parse(file);
  ASSERT_FALSE(p.result.failed) << std::hex << p.result.code;
  EXPECT_EQ(p.context.atrac3plus, 0u);
  // The writer fills the fmt payload from offset 14 on with each byte's own offset, so these
  // values show that the setup bytes are the 14 at offsets 18 to 31.
  EXPECT_EQ(p.context.extradata, Bytes({18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31}));
  EXPECT_EQ(p.context.skip, 69u);
  // ATRAC3 frames hold 1024 samples, half of an ATRAC3plus frame, and the fixed skip is 69.
  EXPECT_EQ(p.context.end_sample, 10 * 1024 - 69 - 1);

  // A shorter ATRAC3 fmt chunk carries no setup bytes.
  EXPECT_TRUE(parse(At3Writer().fmt(0x0270, 2, 384, 20).data(3840).finish()).context.extradata.empty());
}

TEST(At3Header, Refusals) {
  // kSize answers a header that goes on past the bytes the parser may read, kHeader one that can
  // be read but makes no usable track.
  constexpr std::uint32_t kSize = kAtracErrorSizeTooSmall;
  constexpr std::uint32_t kHeader = kAtracErrorBadHeader;
  // This file has 80 bytes: 12 of RIFF header, 60 of fmt chunk and 8 of data chunk header. Cutting
  // 30 leaves 50, which ends inside the fmt payload.
  const Bytes good = plus_file().data(74400).finish();
  // The LIST chunk pushes fmt to offset 12 + 8 + 5000 = 5020. All of it is loaded, yet the search
  // has to give up at 4096.
  Bytes padded_to_6000 = At3Writer().chunk("LIST", Bytes(5000, 0)).fmt(0xFFFE, 2, 744).data(7440).finish();
  // In the 4 GiB case, 0xFFFFFFF8 plus the 8-byte chunk header is 0 in 32 bits, so a wrapped sum
  // would leave the search standing at the same chunk. In the delay case, two frames hold 4096
  // samples but 5000 + 368 are to be skipped.
  struct Case {
    const char* what;
    Bytes file;
    std::optional<std::uint32_t> loaded;
    std::uint32_t code;
  } cases[] = {
      {"11 bytes", good, 11, kSize},
      {"not RIFF", At3Writer("RIFX").fmt(0xFFFE, 2, 744).data(7440).finish(), {}, kHeader},
      {"not WAVE", At3Writer("RIFF", "AVI ").fmt(0xFFFE, 2, 744).data(7440).finish(), {}, kHeader},
      {"no fmt", At3Writer().fact(1000).data(7440).finish(), {}, kHeader},
      {"fmt too short", At3Writer().fmt(0xFFFE, 2, 744, 14).data(7440).finish(), {}, kHeader},
      {"no data", plus_file().fact(1000).finish(), {}, kHeader},
      {"header cut by the bytes loaded", good, static_cast<std::uint32_t>(good.size() - 30), kSize},
      {"chunk past 4096 bytes", padded_to_6000, {}, kSize},
      {"chunk size near 4 GiB", At3Writer().chunk("LIST", {}, 0xFFFFFFF8).fmt(0xFFFE, 2, 744).finish(), {}, kSize},
      {"PCM", At3Writer().fmt(0x0001, 2, 4).data(7440).finish(), {}, kAtracErrorUnknownFormat},
      {"3 channels", At3Writer().fmt(0xFFFE, 3, 744).data(7440).finish(), {}, kAtracErrorBadCodecParameters},
      {"0 channels", At3Writer().fmt(0xFFFE, 0, 744).data(7440).finish(), {}, kAtracErrorBadCodecParameters},
      {"block align 0", At3Writer().fmt(0xFFFE, 2, 0).data(7440).finish(), {}, kAtracErrorBadCodecParameters},
      {"less than one frame", plus_file().data(743).finish(), {}, kHeader},
      {"nothing after the delay", plus_file().fact(100000, 5000).data(2 * 744).finish(), {}, kHeader},
      {"fact total 0", plus_file().fact(0).data(7440).finish(), {}, kHeader},
  };
  for (const Case& c : cases) {
    const Parsed p = parse(c.file, c.loaded);
    EXPECT_TRUE(p.result.failed) << c.what;
    EXPECT_EQ(p.result.code, c.code) << c.what;
  }
}

TEST(At3Header, DataChunkMayRunPastTheBytesLoaded) {
  // Only the header is loaded; the data chunk's 4 GiB reaches far past it.
  // The sample count is clamped to the signed 32-bit positions.
  const Parsed p = parse(At3Writer().fmt(0xFFFE, 1, 1).data(0xFFFFFFFF).finish());
  ASSERT_FALSE(p.result.failed) << std::hex << p.result.code;
  EXPECT_EQ(p.context.data_size, 0xFFFFFFFFu);
  // With a block align of 1 every byte counts as a frame of 2048 samples, about 8.8 million
  // million in all. The total is held at INT32_MAX, so the last position is one less.
  EXPECT_EQ(p.context.end_sample, INT32_MAX - 1);
}

TEST(At3Header, BufferOutsideGuestMemoryIsAnError) {
  tandril::GuestMemory memory(0x02000000);
  AtracContext context;
  // An unreadable address is thrown as an exception, unlike a bad file, which comes back as a code
  // in the result.
  EXPECT_THROW(parse_at3_header(memory, 0x0BFFFF00, 4096, context), tandril::Error);
}

}  // namespace
}  // namespace velmora
