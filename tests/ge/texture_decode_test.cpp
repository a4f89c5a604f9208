/*
 * Checks the decoding of guest textures into 32-bit pixels with red in the low byte and alpha in
 * the high byte. The fixture writes texture and colour-table bytes into a small guest memory and
 * describes them in a TextureState. decode_both then sends that state through the checked
 * synchronous decode, the job that copies its input first, the reference decode and own_decode,
 * and demands identical pixels from all four. Compressed formats are tested apart, on single
 * hand-made blocks and on pictures with known pixels. The remaining tests cover refused textures,
 * content keys and the comparison counter.
 */
#include "ge/texture_decode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "core/guest_memory.h"
#include "ge/color16.h"

namespace velmora::gpu {
namespace {

// The texture and the colour table lie 1 MiB apart, so even the 64 KiB of random texture bytes
// written below cannot reach the table.
constexpr std::uint32_t kTex = 0x08400000;
constexpr std::uint32_t kClut = 0x08500000;
// Opaque black, the value expected wherever a pixel's source bytes or its colour-table entry are
// unavailable.
constexpr std::uint32_t kBlack = 0xFF000000u;

// The test's own reading of a texture: every pixel from guest memory's
// bytes, with its own layout, colour and colour-table arithmetic and none of
// the decoder's helpers, so that a fault in those shows although the
// decoder's reference shares them.
struct OwnChannel {
  unsigned shift, bits;
};
struct OwnLayout {
  OwnChannel red, green, blue, alpha;  // alpha bits 0: opaque
};
// Indexed directly by texture formats 0 to 2 and by the 16-bit colour-table formats, which share
// the numbering. Red sits in the lowest bits in all three rows.
constexpr OwnLayout kOwnLayouts[3] = {
    {{0, 5}, {5, 6}, {11, 5}, {0, 0}},   // 5650
    {{0, 5}, {5, 5}, {10, 5}, {15, 1}},  // 5551
    {{0, 4}, {4, 4}, {8, 4}, {12, 4}},   // 4444
};

// Widens a channel to 8 bits by scaling and truncating: a 5-bit 16 gives 16 * 255 / 31 = 131. A
// channel without bits returns 255 before the division, since its top would be 0.
std::uint32_t own_channel(std::uint32_t value, OwnChannel c) {
  if (c.bits == 0) return 255;
  const std::uint32_t top = (1u << c.bits) - 1;
  return ((value >> c.shift) & top) * 255 / top;
}

// The format must be 0, 1 or 2, because it indexes the layout table unchecked.
std::uint32_t own_colour16(std::uint32_t value, unsigned format) {
  const OwnLayout& l = kOwnLayouts[format];
  return own_channel(value, l.red) | own_channel(value, l.green) << 8 | own_channel(value, l.blue) << 16 |
         own_channel(value, l.alpha) << 24;
}

// Builds a little-endian value one byte at a time, so the address needs no alignment: bytes 0x34,
// 0x12 read as 0x1234.
std::uint32_t own_read(const tandril::GuestMemory& memory, std::uint32_t address, unsigned bytes) {
  std::uint32_t value = 0;
  for (unsigned k = 0; k < bytes; ++k) value |= std::uint32_t(memory.read8(address + k)) << (8 * k);
  return value;
}

std::vector<std::uint32_t> own_decode(const tandril::GuestMemory& memory, const TextureState& t) {
  // Bits per stored pixel by format. For formats 4 to 7 this is the size of the index, not of the
  // colour it selects.
  static constexpr unsigned kBits[8] = {16, 16, 16, 32, 4, 8, 16, 32};
  // Filling with opaque black first lets the loop simply skip pixels that lie past the end of the
  // data.
  std::vector<std::uint32_t> pixels(std::size_t(t.width) * t.height, 0xFF000000u);
  // Stops before a format above 7 can index past kBits, and fails the test rather than passing
  // with a black picture.
  if (t.format > 7) {
    ADD_FAILURE() << "no own reading of format " << unsigned(t.format);
    return pixels;
  }
  const unsigned bits = kBits[t.format];
  // A buffer width of 0 means the rows are as wide as the texture. The division truncates: 33
  // pixels of 4 bits give 132 / 8 = 16 bytes, so the last pixel of such a row reads the first byte
  // of the next one.
  const std::uint32_t row_bytes = (t.buffer_width != 0 ? t.buffer_width : t.width) * bits / 8;
  const std::uint32_t size = row_bytes * t.height;
  // The swizzle flag counts only when the rows divide into whole 16-byte pieces and the height
  // into whole groups of 8 rows. Otherwise the bytes are read as linear.
  const bool swizzled = t.swizzled && row_bytes != 0 && row_bytes % 16 == 0 && t.height % 8 == 0;
  // Where byte n of the texture's rows lies: in a swizzled texture, 16-byte
  // pieces of 8 rows follow each other by block row, block column, row.
  const auto byte_at = [&](std::uint32_t n) {
    // Maps a linear offset to its swizzled place. With 32-byte rows, n = 16 is row 0, column 16:
    // piece (0 * 2 + 1) * 8 + 0 = 8, so place 128. n = 32 is row 1, column 0: piece 1, so place
    // 16.
    std::uint32_t place = n;
    if (swizzled) {
      const std::uint32_t row = n / row_bytes, column = n % row_bytes;
      const std::uint32_t piece = ((row / 8) * (row_bytes / 16) + column / 16) * 8 + row % 8;
      place = piece * 16 + column % 16;
    }
    return std::uint32_t(memory.read8(t.address + place));
  };
  for (unsigned y = 0; y < t.height; ++y) {
    for (unsigned x = 0; x < t.width; ++x) {
      const std::uint32_t first = y * row_bytes + x * bits / 8;
      // The limit is taken on the linear offset, before swizzling. In a 4-bit texture 33 wide and
      // 24 high, size is 384, and pixel 32 of the last row starts at byte 23 * 16 + 16 = 384, so
      // it is skipped.
      if (first + (bits < 8 ? 1 : bits / 8) > size) continue;  // stays opaque black
      std::uint32_t raw = 0;
      if (bits == 4) {
        // Two pixels share a byte, the even one in the low nibble: 0x21 yields 1, then 2.
        raw = (x % 2 == 0 ? byte_at(first) : byte_at(first) >> 4) & 0xF;
      } else {
        for (unsigned k = 0; k < bits / 8; ++k) raw |= byte_at(first + k) << (8 * k);
      }
      std::uint32_t& out = pixels[std::size_t(y) * t.width + x];
      if (t.format <= 2) {
        out = own_colour16(raw, t.format);
      } else if (t.format == 3) {
        // Format 3 is already stored in the output's channel order, so the value passes through
        // unchanged.
        out = raw;
      } else {
        // Shift, then mask, then OR in the start, which counts in steps of 16 entries. Raw 0x0AB0
        // with shift 4 and mask 0x0F gives 0xB. Masking the shift with 31 keeps it defined for a
        // 32-bit value, and the clamp holds the index within 512 entries.
        const std::uint32_t index =
            std::min<std::uint32_t>(((raw >> (t.clut_shift & 31)) & t.clut_mask) | (t.clut_start * 16), 511);
        // Table format 3 has 4-byte entries and the others 2-byte ones, so the same index lands at
        // a different address depending on the table format.
        out = t.clut_format == 3 ? own_read(memory, t.clut_address + 4 * index, 4)
                                 : own_colour16(own_read(memory, t.clut_address + 2 * index, 2), t.clut_format);
      }
    }
  }
  return pixels;
}

// GoogleTest builds a new fixture for each test, so no test sees the guest memory another has
// written. The 0x02000000 bytes are 32 MiB, and the tests below treat 0x0A000000 as the first
// address past them.
struct TextureFixture : ::testing::Test {
  tandril::GuestMemory memory{0x02000000};

  void put(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) memory.store8(address + std::uint32_t(i), bytes[i]);
  }
  // Describes a linear texture at kTex with its table at kClut. The mask of 0xFF lets 8-bit
  // indices through whole; the table format, shift, start and swizzle flag are left for a test to
  // set.
  static TextureState texture(unsigned format, unsigned width, unsigned height, unsigned buffer_width = 0) {
    TextureState t;
    t.address = kTex;
    t.format = std::uint8_t(format);
    t.width = std::uint16_t(width);
    t.height = std::uint16_t(height);
    t.buffer_width = buffer_width;
    t.clut_address = kClut;
    t.clut_mask = 0xFF;
    return t;
  }
  // Both roads must agree; returns the pixels.
  std::vector<std::uint32_t> decode_both(const TextureState& t) {
    // The synchronous result is the yardstick for the other three. The checks are EXPECTs, so a
    // mismatch on one road still lets the later comparisons run and show which roads disagree.
    std::vector<std::uint32_t> sync;
    EXPECT_TRUE(check_texture_decode(memory, t, sync));
    DecodeJob job;
    EXPECT_TRUE(prepare_decode_job(memory, t, job));
    EXPECT_TRUE(decode_texture(job, job.pixels));
    EXPECT_EQ(job.pixels, sync);
    // The reference decode is handed a buffer already sized and filled with black, unlike the
    // synchronous road, which gets an empty vector.
    std::vector<std::uint32_t> reference(std::size_t(t.width) * t.height, kBlack);
    EXPECT_TRUE(reference_texture_decode(memory, t, reference));
    EXPECT_EQ(reference, sync);
    const std::vector<std::uint32_t> own = own_decode(memory, t);
    EXPECT_EQ(own.size(), sync.size());
    // Reports the first differing pixel by column and row, then stops, so one fault does not flood
    // the log with thousands of lines. Testing both sizes keeps the loop in bounds when the
    // lengths differ.
    for (std::size_t i = 0; i < own.size() && i < sync.size(); ++i) {
      if (own[i] == sync[i]) continue;
      ADD_FAILURE() << "pixel " << i % t.width << ", " << i / t.width << ": decoded " << std::hex << sync[i]
                    << ", the test's own reading " << own[i];
      break;
    }
    return sync;
  }
};

TEST(Colour16, ExpandsEachFormat) {
  struct Case {
    std::uint32_t value, format, expected;
  };
  // Shows the truncating scale at single steps: 0x0010 in format 0 is red 16, 16 * 255 / 31 = 131
  // = 0x83, and 0x0020 is green 1, 255 / 63 = 4. For 0x8000 in format 1 only the alpha bit is set,
  // hence opaque black.
  const Case cases[] = {
      {0x1234, 2, 0x11223344}, {0x8000, 1, 0xFF000000}, {0x7FFF, 1, 0x00FFFFFF},
      {0xF800, 0, 0xFFFF0000}, {0x07E0, 0, 0xFF00FF00}, {0x001F, 0, 0xFF0000FF},
      {0x0010, 0, 0xFF000083}, {0x0020, 0, 0xFF000400}, {0x12345678, 3, 0x12345678},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(expand_texture_colour16(c.value, c.format), c.expected) << std::hex << c.value;
    // Vertex colour formats 4, 5, 6 are texture formats 0, 1, 2; 7 passes through.
    EXPECT_EQ(expand_colour16(c.value, c.format + 4), c.expected) << std::hex << c.value;
  }
}

// Formats 8 to 11 must give 0: they have no bits-per-pixel value here, whether they are compressed
// or do not exist.
TEST(TextureDecode, BitsPerPixel) {
  const unsigned expected[] = {16, 16, 16, 32, 4, 8, 16, 32, 0, 0, 0, 0};
  for (unsigned f = 0; f < 12; ++f) EXPECT_EQ(texture_bits_per_pixel(f), expected[f]) << f;
}

TEST_F(TextureFixture, DirectColourFormats) {
  // The same 8 bytes serve every format: as 16-bit pixels they are 0x1234, 0x8000, 0x7FFF and
  // 0x001F, as 32-bit pixels 0x80001234 and 0x001F7FFF. The last 16-bit value is red either way,
  // but transparent in format 1 and opaque in format 0.
  put(kTex, {0x34, 0x12, 0x00, 0x80, 0xFF, 0x7F, 0x1F, 0x00});
  EXPECT_EQ(decode_both(texture(2, 2, 1))[0], 0x11223344u);
  const auto p5551 = decode_both(texture(1, 4, 1));
  EXPECT_EQ(p5551[1], 0xFF000000u);
  EXPECT_EQ(p5551[2], 0x00FFFFFFu);
  EXPECT_EQ(p5551[3], 0x000000FFu);
  EXPECT_EQ(decode_both(texture(0, 4, 1))[3], 0xFF0000FFu);
  const auto p8888 = decode_both(texture(3, 2, 1));
  EXPECT_EQ(p8888[0], 0x80001234u);
  EXPECT_EQ(p8888[1], 0x001F7FFFu);
}

// Pixel i holds i in its low and high bytes. With a stride of 4, the second row starts at pixel 4,
// and pixels 2 and 3 must not appear.
TEST_F(TextureFixture, BufferWidthSetsTheRowStride) {
  // 2 x 2 of 8888 with rows 4 pixels apart.
  for (std::uint32_t i = 0; i < 8; ++i) memory.store32(kTex + 4 * i, 0x01000000u * i + i);
  const auto pixels = decode_both(texture(3, 2, 2, 4));
  EXPECT_EQ(pixels, (std::vector<std::uint32_t>{0x00000000, 0x01000001, 0x04000004, 0x05000005}));
}

TEST_F(TextureFixture, Clut4ReadsTheLowNibbleFirst) {
  put(kTex, {0x21, 0x43});
  // Each entry carries its own index in the low byte, so the decoded pixels spell out which
  // entries were read.
  for (std::uint32_t i = 0; i < 16; ++i) memory.store32(kClut + 4 * i, 0xAB000000u | i);
  TextureState t = texture(4, 4, 1);
  t.clut_format = 3;
  EXPECT_EQ(decode_both(t), (std::vector<std::uint32_t>{0xAB000001, 0xAB000002, 0xAB000003, 0xAB000004}));
}

TEST_F(TextureFixture, Clut8StartOffsetsTheIndex) {
  put(kTex, {0, 1, 2, 0xFF});
  for (std::uint32_t i = 0; i < 512; ++i) memory.store16(kClut + 2 * i, std::uint16_t(0x1000 | (i & 0xFFF)));
  TextureState t = texture(5, 4, 1);
  t.clut_format = 2;
  t.clut_start = 1;
  // Entries 0x1010, 0x1011, 0x1012 and 0x10FF as 4444 (each nibble times 17,
  // red in the low byte): 0xFF | 16 = 0xFF, the start ORs into the index
  // rather than adding.
  EXPECT_EQ(decode_both(t), (std::vector<std::uint32_t>{0x11001100, 0x11001111, 0x11001122, 0x1100FFFF}));
}

TEST_F(TextureFixture, Clut16And32ApplyShiftAndMask) {
  // Entry i holds i in its low bits, so the result reveals the index. First 0x0AB0 >> 4 = 0xAB,
  // masked to 0xB; then 0x12345678 >> 24 = 0x12, joined with 31 * 16 = 0x1F0 to make 0x1F2.
  for (std::uint32_t i = 0; i < 512; ++i) memory.store32(kClut + 4 * i, 0x5A000000u | i);
  memory.store16(kTex, 0x0AB0);
  TextureState t = texture(6, 1, 1);
  t.clut_format = 3;
  t.clut_shift = 4;
  t.clut_mask = 0x0F;
  EXPECT_EQ(decode_both(t)[0], 0x5A00000Bu);
  memory.store32(kTex, 0x12345678);
  t = texture(7, 1, 1);
  t.clut_format = 3;
  t.clut_shift = 24;
  t.clut_mask = 0xFF;
  t.clut_start = 31;  // 0x12 | 0x1F0
  EXPECT_EQ(decode_both(t)[0], 0x5A0001F2u);
}

TEST_F(TextureFixture, FastAndReferenceAgreeOnRandomTextures) {
  // The seed is fixed, so every run decodes the same bytes and a failure can be repeated.
  std::mt19937 random(7);
  std::vector<std::uint8_t> bytes(64 * 1024);
  for (auto& b : bytes) b = std::uint8_t(random());
  put(kTex, bytes);
  std::vector<std::uint8_t> clut(2048);
  for (auto& b : clut) b = std::uint8_t(random());
  put(kClut, clut);
  for (unsigned format = 0; format < 8; ++format) {
    for (unsigned swizzled = 0; swizzled < 2; ++swizzled) {
      // The three buffer widths mix swizzled and linear reading. At 40 pixels, 16-bit and 32-bit
      // rows take 80 and 160 bytes and are swizzled, while 4-bit and 8-bit rows take 20 and 40 and
      // stay linear. At 64 pixels every format's rows are a multiple of 16 bytes.
      for (unsigned buffer_width : {0u, 40u, 64u}) {
        // The odd width ends 4-bit rows in the middle of a byte, and the height of 24 is a
        // multiple of 8, so the row size alone decides whether swizzling applies.
        TextureState t = texture(format, 33, 24, buffer_width);
        t.swizzled = std::uint8_t(swizzled);
        t.clut_format = format % 4;
        t.clut_shift = format;
        t.clut_mask = 0xFF;
        t.clut_start = format * 3;
        SCOPED_TRACE(std::to_string(format) + "/" + std::to_string(swizzled) + "/" + std::to_string(buffer_width));
        decode_both(t);
      }
    }
  }
}

// The GE's layout of a linear texture: 16-byte pieces, block row, block column, row.
std::vector<std::uint8_t> swizzle(const std::vector<std::uint8_t>& linear, unsigned row_bytes, unsigned rows) {
  // Visits the pieces in stored order and appends each from its linear place. With 32-byte rows,
  // the ninth piece appended comes from linear offset 16. The row size must be a multiple of 16
  // and the row count of 8, or the remainder is dropped.
  std::vector<std::uint8_t> out;
  for (unsigned br = 0; br < rows / 8; ++br)
    for (unsigned bc = 0; bc < row_bytes / 16; ++bc)
      for (unsigned r = 0; r < 8; ++r) {
        const std::size_t at = bc * 16 + std::size_t(row_bytes) * (br * 8 + r);
        out.insert(out.end(), linear.begin() + at, linear.begin() + at + 16);
      }
  return out;
}

TEST(TextureSwizzle, PiecesGoToTheirRows) {
  // Sixteen pieces, each filled with its own number, so a byte of the converted rows tells which
  // stored piece landed there.
  std::vector<std::uint8_t> bytes(32 * 8);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::uint8_t(i / 16);  // piece number
  unswizzle_texture(bytes, 32, 8);
  EXPECT_EQ(bytes[0], 0);
  EXPECT_EQ(bytes[32], 1);  // piece 1: row 1 of block column 0
  EXPECT_EQ(bytes[16], 8);  // piece 8: row 0 of block column 1
  EXPECT_EQ(bytes[255], 15);
  std::vector<std::uint8_t> odd(24 * 8, 9);
  odd[16] = 1;
  unswizzle_texture(odd, 24, 8);  // not a multiple of 16: untouched
  EXPECT_EQ(odd[16], 1);
}

TEST_F(TextureFixture, SwizzledTextureMatchesItsLinearForm) {
  // Rows of 64 bytes and 16 rows give four block columns and two block rows, so a mistake in
  // either step of the piece order can show.
  std::vector<std::uint8_t> linear(64 * 16);
  for (std::size_t i = 0; i < linear.size(); ++i) linear[i] = std::uint8_t(i * 13 + 5);
  for (std::uint32_t i = 0; i < 256; ++i) memory.store32(kClut + 4 * i, 0xC0000000u | (i * 0x010101u));
  put(kTex, linear);
  TextureState t = texture(5, 64, 16);
  t.clut_format = 3;
  const auto expected = decode_both(t);
  // Overwrites the same address with the swizzled bytes, so only the byte order and the flag
  // differ between the two decodes.
  put(kTex, swizzle(linear, 64, 16));
  t.swizzled = 1;
  EXPECT_EQ(decode_both(t), expected);
}

TEST_F(TextureFixture, SwizzleWithOddRowBytesIsConvertedLinear) {
  std::vector<std::uint8_t> linear(6 * 2 * 8);
  for (std::size_t i = 0; i < linear.size(); ++i) linear[i] = std::uint8_t(i);
  put(kTex, linear);
  // The height of 8 would permit swizzling, so the 12-byte rows alone turn it off. The flag must
  // then change nothing.
  TextureState t = texture(0, 6, 8);  // 12 bytes per row
  const auto expected = decode_both(t);
  t.swizzled = 1;
  EXPECT_EQ(decode_both(t), expected);
}

TEST_F(TextureFixture, RefusedTextures) {
  struct Case {
    unsigned format, width, height;
    std::uint32_t address;
  };
  // Both roads must refuse these: a side of 2048, a side of 0, data beyond memory and an unknown
  // format. The 16 x 16 case needs 1024 bytes from 0x09FFFF00 and so would end at 0x0A000300.
  const Case cases[] = {
      {3, 2048, 1, kTex}, {3, 1, 2048, kTex},      {3, 0, 4, kTex},
      {3, 4, 0, kTex},    {3, 16, 16, 0x09FFFF00},  // runs past the end of RAM
      {11, 4, 4, kTex},                             // no such format
  };
  for (const Case& c : cases) {
    TextureState t = texture(c.format, c.width, c.height);
    t.address = c.address;
    std::vector<std::uint32_t> pixels;
    EXPECT_FALSE(check_texture_decode(memory, t, pixels)) << c.width << "x" << c.height;
    DecodeJob job;
    EXPECT_FALSE(prepare_decode_job(memory, t, job)) << c.width << "x" << c.height;
  }
  // Compressed formats always take the synchronous road.
  DecodeJob job;
  EXPECT_FALSE(prepare_decode_job(memory, texture(8, 4, 4), job));
  // A colour table outside guest memory is refused asynchronously.
  TextureState t = texture(5, 4, 4);
  t.clut_address = 0x0A000000;
  EXPECT_FALSE(prepare_decode_job(memory, t, job));
}

// The same table address makes prepare_decode_job return false but check_texture_decode throw, so
// a caller of the synchronous road has to expect an exception as well as a false result.
TEST_F(TextureFixture, ClutOutsideMemoryThrowsOnTheSynchronousRoad) {
  TextureState t = texture(5, 4, 4);
  t.clut_address = 0x0A000000;
  std::vector<std::uint32_t> pixels;
  EXPECT_THROW(check_texture_decode(memory, t, pixels), tandril::Error);
}

TEST(TextureDecodeJob, ClutEntryPastTheCopyIsOpaqueBlack) {
  DecodeJob job;
  job.texture.format = 5;
  job.texture.width = 2;
  job.texture.height = 1;
  job.texture.clut_mask = 0xFF;
  // The job is filled by hand, without guest memory. Index 0 finds the only entry, while index 1
  // would need bytes 2 and 3 of a 2-byte copy. That pixel turns black, yet the decode still counts
  // as successful.
  job.row_bytes = 2;
  job.bytes = {0, 1};
  job.clut = {0xFF, 0xFF};  // one 16-bit entry
  std::vector<std::uint32_t> pixels;
  EXPECT_TRUE(decode_texture(job, pixels));
  EXPECT_EQ(pixels, (std::vector<std::uint32_t>{0xFFFFFFFF, kBlack}));
}

TEST_F(TextureFixture, ShortBufferLeavesRowsOpaqueBlack) {
  DecodeJob job;
  job.texture = texture(3, 2, 3);
  job.row_bytes = 8;
  // The data ends after the first pixel of row 1, and that pixel must still be decoded: the cut is
  // made per pixel, not per row.
  job.bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};  // a row and a half
  std::vector<std::uint32_t> pixels;
  decode_texture(job, pixels);
  EXPECT_EQ(pixels, (std::vector<std::uint32_t>{0x04030201, 0x08070605, 0x0C0B0A09, kBlack, kBlack, kBlack}));
}

TEST(CompressedBlock, Dxt1FourAndThreeColourCases) {
  // The GE's block puts the four index bytes first, then colour 0 in bytes 4-5 and colour 1 in
  // bytes 6-7. 0xE4 is binary 11 10 01 00, so each row picks indices 0, 1, 2, 3 in turn. White
  // above black is the four-colour case, with steps 170 and 85.
  std::uint8_t block[8] = {0xE4, 0xE4, 0xE4, 0xE4, 0xFF, 0xFF, 0x00, 0x00};
  std::uint32_t out[16];
  decode_compressed_block(block, 8, out);
  EXPECT_EQ(out[0], 0xFFFFFFFFu);
  EXPECT_EQ(out[1], 0xFF000000u);
  EXPECT_EQ(out[2], 0xFFAAAAAAu);
  EXPECT_EQ(out[3], 0xFF555555u);
  // Exchanging the two colours makes colour 0 the smaller, which selects the three-colour case:
  // index 2 becomes the halfway grey 127 and index 3 transparent black.
  std::swap(block[4], block[6]);
  std::swap(block[5], block[7]);
  decode_compressed_block(block, 8, out);
  EXPECT_EQ(out[0], 0xFF000000u);
  EXPECT_EQ(out[1], 0xFFFFFFFFu);
  EXPECT_EQ(out[2], 0xFF7F7F7Fu);
  EXPECT_EQ(out[3], 0x00000000u);
  // Red sits in bits 11-15 of a block colour.
  const std::uint8_t red[8] = {0, 0, 0, 0, 0x00, 0xF8, 0x00, 0x00};
  decode_compressed_block(red, 8, out);
  EXPECT_EQ(out[15], 0xFF0000FFu);
}

TEST(CompressedBlock, Dxt3NibbleAlpha) {
  // The colour half comes first and the alpha half after it, low nibble first, each nibble times
  // 17. Byte 8, 0x21, gives pixels 0 and 1 alpha 0x11 and 0x22; byte 15, 0xF0, gives pixels 14 and
  // 15 alpha 0 and 0xFF.
  std::uint8_t block[16] = {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x21, 0, 0, 0, 0, 0, 0, 0xF0};
  std::uint32_t out[16];
  decode_compressed_block(block, 9, out);
  EXPECT_EQ(out[0], 0x11FFFFFFu);
  EXPECT_EQ(out[1], 0x22FFFFFFu);
  EXPECT_EQ(out[14], 0x00FFFFFFu);
  EXPECT_EQ(out[15], 0xFFFFFFFFu);
}

TEST(CompressedBlock, Dxt5InterpolatedAlpha) {
  // Bytes 8-13 hold 3-bit alpha indices and bytes 14 and 15 the two end values. 0x88, 0x0E unpack
  // to 0, 1, 2, 7. As 200 is above 100, the steps are sevenths: (6 * 200 + 100) / 7 = 185 and (200
  // + 6 * 100) / 7 = 114.
  std::uint8_t block[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0x88, 0x0E, 0, 0, 0, 0, 200, 100};
  std::uint32_t out[16];
  decode_compressed_block(block, 10, out);
  // Colours equal (0 and 0) take the four-colour case: all black.
  EXPECT_EQ(out[0] >> 24, 200u);
  EXPECT_EQ(out[1] >> 24, 100u);
  EXPECT_EQ(out[2] >> 24, 185u);
  EXPECT_EQ(out[3] >> 24, 114u);
  EXPECT_EQ(out[0] & 0xFFFFFF, 0u);
  // With the first end value the smaller, the steps are fifths and indices 6 and 7 mean 0 and 255.
  // 0xAA, 0x0F unpack to 2, 5, 6, 7: (4 * 100 + 200) / 5 = 120, (100 + 4 * 200) / 5 = 180, then 0
  // and 255.
  const std::uint8_t six[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0xAA, 0x0F, 0, 0, 0, 0, 100, 200};
  decode_compressed_block(six, 10, out);
  EXPECT_EQ(out[0] >> 24, 120u);
  EXPECT_EQ(out[1] >> 24, 180u);
  EXPECT_EQ(out[2] >> 24, 0u);
  EXPECT_EQ(out[3] >> 24, 255u);
  EXPECT_EQ(out[4] >> 24, 100u);
}

// An 8 x 8 picture decoded by an outside decoder: ImageMagick encoded it as DDS
// and python3-pil decoded it (generated once); the blocks are reordered into the
// GE's byte order. kDXT1_THREE is kDXT1 with its second block turned into the
// three-colour case; kDXT3 has kDXT5's colour blocks with the picture's alpha
// cut to 4 bits. The outside decoder widens 5- and 6-bit channels by bit
// replication where the GE rule truncates c x 255 / 31, so colours may differ
// by a few steps; alpha must agree within one step.
struct OutsideDecode {
  unsigned format;
  // Four blocks in the order top left, top right, bottom left, bottom right, while the pixels run
  // row by row across the whole picture.
  std::vector<std::uint8_t> blocks;
  std::vector<std::uint32_t> pixels;
};
// The first block's colour 0 is 0xE8A7, whose red is 29. Bit replication gives the 0xEF of the
// third pixel, while the truncating rule gives 29 * 255 / 31 = 238, one step less.
const OutsideDecode kDXT1 = {
    8,
    {0x4E, 0xBC, 0xA8, 0xA8, 0xA7, 0xE8, 0x60, 0x23, 0xFF, 0xFF, 0xFF, 0xFF, 0xAB, 0xFD, 0x00, 0xA8,
     0xBE, 0xC4, 0x16, 0x90, 0xD2, 0xD1, 0xF2, 0x0A, 0x8B, 0xAD, 0xE7, 0xA3, 0x4E, 0xF0, 0xD5, 0x1F},
    {0xFF2631AA, 0xFF134F65, 0xFF3914EF, 0xFF006D21, 0xFF1E3CC8, 0xFF1E3CC8, 0xFF1E3CC8, 0xFF1E3CC8,
     0xFF3914EF, 0xFF134F65, 0xFF134F65, 0xFF2631AA, 0xFF1E3CC8, 0xFF1E3CC8, 0xFF1E3CC8, 0xFF1E3CC8,
     0xFF3914EF, 0xFF2631AA, 0xFF2631AA, 0xFF2631AA, 0xFF1E3CC8, 0xFF1E3CC8, 0xFF1E3CC8, 0xFF1E3CC8,
     0xFF3914EF, 0xFF2631AA, 0xFF2631AA, 0xFF2631AA, 0xFF1E3CC8, 0xFF1E3CC8, 0xFF1E3CC8, 0xFF1E3CC8,
     0xFF944491, 0xFF94504C, 0xFF94504C, 0xFF944491, 0xFF99AA62, 0xFF8659AC, 0xFF7308F7, 0xFF8659AC,
     0xFF9438D6, 0xFF945D08, 0xFF9438D6, 0xFF94504C, 0xFFADFB18, 0xFF99AA62, 0xFF8659AC, 0xFF8659AC,
     0xFF944491, 0xFF945D08, 0xFF945D08, 0xFF9438D6, 0xFF99AA62, 0xFFADFB18, 0xFF8659AC, 0xFF99AA62,
     0xFF9438D6, 0xFF9438D6, 0xFF945D08, 0xFF944491, 0xFF99AA62, 0xFF7308F7, 0xFF8659AC, 0xFF8659AC}};
const OutsideDecode kDXT3 = {
    9,
    {0x4E, 0xBC, 0xA8, 0xA8, 0xA7, 0xE8, 0x60, 0x23, 0x8F, 0xF0, 0x2C, 0x1F, 0x1F, 0x2C, 0xC0, 0xFF,
     0xFF, 0xFF, 0xFF, 0xFF, 0xAB, 0xFD, 0x00, 0xA8, 0xFF, 0xF0, 0x0F, 0xFF, 0xF0, 0x0F, 0xFF, 0xF0,
     0xBE, 0xC4, 0x16, 0x90, 0xD2, 0xD1, 0xF2, 0x0A, 0x2F, 0x84, 0x82, 0x0C, 0x00, 0x82, 0x3C, 0xCF,
     0x8B, 0xAD, 0xE7, 0xA3, 0x4E, 0xF0, 0xD5, 0x1F, 0xB0, 0x00, 0xFC, 0x0F, 0x82, 0xC8, 0x88, 0x0F},
    {0xFF2631AA, 0x88134F65, 0x003914EF, 0xFF006D21, 0xFF1E3CC8, 0xFF1E3CC8, 0x001E3CC8, 0xFF1E3CC8,
     0xCC3914EF, 0x22134F65, 0xFF134F65, 0x112631AA, 0xFF1E3CC8, 0x001E3CC8, 0xFF1E3CC8, 0xFF1E3CC8,
     0xFF3914EF, 0x112631AA, 0xCC2631AA, 0x222631AA, 0x001E3CC8, 0xFF1E3CC8, 0xFF1E3CC8, 0x001E3CC8,
     0x003914EF, 0xCC2631AA, 0xFF2631AA, 0xFF2631AA, 0xFF1E3CC8, 0xFF1E3CC8, 0x001E3CC8, 0xFF1E3CC8,
     0xFF944491, 0x2294504C, 0x4494504C, 0x88944491, 0x0099AA62, 0xBB8659AC, 0x007308F7, 0x008659AC,
     0x229438D6, 0x88945D08, 0xCC9438D6, 0x0094504C, 0xCCADFB18, 0xFF99AA62, 0xFF8659AC, 0x008659AC,
     0x00944491, 0x00945D08, 0x22945D08, 0x889438D6, 0x2299AA62, 0x88ADFB18, 0x888659AC, 0xCC99AA62,
     0xCC9438D6, 0x339438D6, 0xFF945D08, 0xCC944491, 0x8899AA62, 0x887308F7, 0xFF8659AC, 0x008659AC}};
// The first block's alpha ends are 0x12 and 0xC8, so its steps are fifths. Its second pixel has
// index 4: (2 * 18 + 3 * 200) / 5 = 127 = 0x7F.
const OutsideDecode kDXT5 = {
    10,
    {0x4E, 0xBC, 0xA8, 0xA8, 0xA7, 0xE8, 0x60, 0x23, 0xA7, 0x1F, 0x1D, 0x47, 0xE4, 0xFC, 0x12, 0xC8,
     0xFF, 0xFF, 0xFF, 0xFF, 0xAB, 0xFD, 0x00, 0xA8, 0x3F, 0x7E, 0xFC, 0xF8, 0xF1, 0xE3, 0x00, 0x05,
     0xBE, 0xC4, 0x16, 0x90, 0xD2, 0xD1, 0xF2, 0x0A, 0x87, 0x08, 0xC6, 0x36, 0x18, 0x3D, 0x24, 0xC8,
     0x8B, 0xAD, 0xE7, 0xA3, 0x4E, 0xF0, 0xD5, 0x1F, 0xAE, 0x9D, 0xDF, 0x20, 0x43, 0xDE, 0x28, 0xC8},
    {0xFF2631AA, 0x7F134F65, 0x003914EF, 0xFF006D21, 0xFF1E3CC8, 0xFF1E3CC8, 0x001E3CC8, 0xFF1E3CC8,
     0xC83914EF, 0x36134F65, 0xFF134F65, 0x122631AA, 0xFF1E3CC8, 0x001E3CC8, 0xFF1E3CC8, 0xFF1E3CC8,
     0xFF3914EF, 0x122631AA, 0xC82631AA, 0x362631AA, 0x001E3CC8, 0xFF1E3CC8, 0xFF1E3CC8, 0x001E3CC8,
     0x003914EF, 0xC82631AA, 0xFF2631AA, 0xFF2631AA, 0xFF1E3CC8, 0xFF1E3CC8, 0x001E3CC8, 0xFF1E3CC8,
     0xFF944491, 0x2494504C, 0x4494504C, 0x86944491, 0x0099AA62, 0xA88659AC, 0x007308F7, 0x008659AC,
     0x249438D6, 0x86945D08, 0xC89438D6, 0x0094504C, 0xC8ADFB18, 0xFF99AA62, 0xFF8659AC, 0x008659AC,
     0x00944491, 0x00945D08, 0x24945D08, 0x869438D6, 0x2899AA62, 0x88ADFB18, 0x888659AC, 0xC899AA62,
     0xC89438D6, 0x449438D6, 0xFF945D08, 0xC8944491, 0x8899AA62, 0x887308F7, 0xFF8659AC, 0x008659AC}};
// The second block's colours are 0xA800 and 0xFDAB, the smaller first. Its first row uses indices
// 0 to 3, so both ends, the midpoint and transparent black all occur.
const OutsideDecode kDXT1_THREE = {
    8,
    {0x4E, 0xBC, 0xA8, 0xA8, 0xA7, 0xE8, 0x60, 0x23, 0xE4, 0x1B, 0xFF, 0x72, 0x00, 0xA8, 0xAB, 0xFD,
     0xBE, 0xC4, 0x16, 0x90, 0xD2, 0xD1, 0xF2, 0x0A, 0x8B, 0xAD, 0xE7, 0xA3, 0x4E, 0xF0, 0xD5, 0x1F},
    {0xFF2631AA, 0xFF134F65, 0xFF3914EF, 0xFF006D21, 0xFF0000AD, 0xFF5AB6FF, 0xFF2D5BD6, 0x00000000,
     0xFF3914EF, 0xFF134F65, 0xFF134F65, 0xFF2631AA, 0x00000000, 0xFF2D5BD6, 0xFF5AB6FF, 0xFF0000AD,
     0xFF3914EF, 0xFF2631AA, 0xFF2631AA, 0xFF2631AA, 0x00000000, 0x00000000, 0x00000000, 0x00000000,
     0xFF3914EF, 0xFF2631AA, 0xFF2631AA, 0xFF2631AA, 0xFF2D5BD6, 0xFF0000AD, 0x00000000, 0xFF5AB6FF,
     0xFF944491, 0xFF94504C, 0xFF94504C, 0xFF944491, 0xFF99AA62, 0xFF8659AC, 0xFF7308F7, 0xFF8659AC,
     0xFF9438D6, 0xFF945D08, 0xFF9438D6, 0xFF94504C, 0xFFADFB18, 0xFF99AA62, 0xFF8659AC, 0xFF8659AC,
     0xFF944491, 0xFF945D08, 0xFF945D08, 0xFF9438D6, 0xFF99AA62, 0xFFADFB18, 0xFF8659AC, 0xFF99AA62,
     0xFF9438D6, 0xFF9438D6, 0xFF945D08, 0xFF944491, 0xFF99AA62, 0xFF7308F7, 0xFF8659AC, 0xFF8659AC}};

TEST_F(TextureFixture, CompressedFormatsAgreeWithAnOutsideDecoder) {
  for (const OutsideDecode* d : {&kDXT1, &kDXT1_THREE, &kDXT3, &kDXT5}) {
    SCOPED_TRACE(d->format);
    put(kTex, d->blocks);
    std::vector<std::uint32_t> pixels;
    ASSERT_TRUE(check_texture_decode(memory, texture(d->format, 8, 8), pixels));
    ASSERT_EQ(pixels.size(), d->pixels.size());
    for (std::size_t i = 0; i < pixels.size(); ++i) {
      for (unsigned shift = 0; shift < 32; shift += 8) {
        const int ours = int((pixels[i] >> shift) & 0xFF);
        const int theirs = int((d->pixels[i] >> shift) & 0xFF);
        // Transparent black is a fixed value, not an interpolated one, so its colour channels must
        // match exactly. Only format 8 is meant: in formats 9 and 10 a pixel with alpha 0 still
        // carries a colour, as in 0x003914EF.
        const bool transparent_black = (d->pixels[i] >> 24) == 0 && d->format == 8;
        const int tolerance = shift == 24 ? 1 : (transparent_black ? 0 : 4);
        EXPECT_LE(std::abs(ours - theirs), tolerance) << "pixel " << i << " channel " << shift / 8 << std::hex
                                                      << " ours " << pixels[i] << " theirs " << d->pixels[i];
      }
    }
  }
}

TEST_F(TextureFixture, CompressedTextureClipsPartialBlocks) {
  // 6 x 5 DXT1: 2 x 2 blocks; block n is solid colour 0 = 0x0800 * (n + 1) (red).
  for (std::uint32_t n = 0; n < 4; ++n) {
    // Byte 5 is the high byte of colour 0, so block n gets red n + 1. All indices are 0, which
    // makes the whole block that one colour.
    put(kTex + 8 * n, {0, 0, 0, 0, 0x00, std::uint8_t(0x08 * (n + 1)), 0, 0});
  }
  std::vector<std::uint32_t> pixels;
  ASSERT_TRUE(check_texture_decode(memory, texture(8, 6, 5), pixels));
  ASSERT_EQ(pixels.size(), 30u);
  // Repeats the truncating scale from 5 to 8 bits: block 3 has red 4, and 4 * 255 / 31 = 32.
  auto red = [](std::uint32_t n) { return 0xFF000000u | ((n + 1) * 255 / 31); };
  // One pixel from each block: columns 4 and 5 belong to the right-hand blocks and row 4 to the
  // lower ones, of which only the part inside 6 x 5 is kept.
  EXPECT_EQ(pixels[0], red(0));
  EXPECT_EQ(pixels[5], red(1));
  EXPECT_EQ(pixels[4 * 6 + 3], red(2));
  EXPECT_EQ(pixels[4 * 6 + 5], red(3));
  // Blocks past the end of guest memory fail, keeping the blocks before.
  TextureState t = texture(8, 8, 4);
  // Exactly 8 bytes remain from here to the end of memory, enough for the first block only. The
  // byte stored at offset 5 makes its colour 0 equal 0xF800, full red, and the second block's
  // pixels stay black.
  t.address = 0x09FFFFF8;
  memory.store8(0x09FFFFFD, 0xF8);
  EXPECT_FALSE(check_texture_decode(memory, t, pixels));
  EXPECT_EQ(pixels[0], 0xFF0000FFu);
  EXPECT_EQ(pixels[4], kBlack);
}

// Fixed keys catch a change in the hash itself or in what it covers, which the tests below would
// miss because they only compare keys with one another. The second texture is 36 bytes long, so
// its data does not end on an 8-byte boundary.
TEST_F(TextureFixture, ContentKeyPinnedValues) {
  put(kTex, {1, 2, 3, 4, 5, 6, 7, 8});
  memory.store32(kClut, 0x11223344);
  TextureState t = texture(5, 4, 2);
  t.clut_format = 3;
  EXPECT_EQ(texture_content_key(memory, t), 0x2dfa4fa71d4d9d44ull);
  std::vector<std::uint8_t> data(36);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(i * 7);
  put(kTex, data);
  t = texture(3, 9, 1);
  t.swizzled = 1;
  EXPECT_EQ(texture_content_key(memory, t), 0x9a56f984c23cb649ull);
}

TEST_F(TextureFixture, ContentKeyFollowsContents) {
  TextureState t = texture(6, 16, 16);
  const std::uint64_t base = texture_content_key(memory, t);
  // The texture is 16 * 16 * 2 = 512 bytes, so offset 511 shows that the key of a small texture
  // covers its data to the end.
  memory.store8(kTex + 511, 1);  // the last byte
  const std::uint64_t changed = texture_content_key(memory, t);
  EXPECT_NE(changed, base);
  memory.store32(kClut, 5);
  EXPECT_NE(texture_content_key(memory, t), changed);
  // A direct-colour format ignores the colour table.
  t.format = 1;
  const std::uint64_t direct = texture_content_key(memory, t);
  memory.store32(kClut, 6);
  EXPECT_EQ(texture_content_key(memory, t), direct);
}

TEST_F(TextureFixture, LargeTexturesGetSampledKeys) {
  // The texture takes 256 * 256 * 4 = 262144 bytes, and its key reads only some of the words.
  // Equal keys therefore do not prove equal contents at this size: a change between the sampled
  // words goes unnoticed.
  TextureState t = texture(3, 256, 256);
  const std::uint64_t base = texture_content_key(memory, t);
  memory.store8(kTex + 100, 0x55);  // between sampled words
  EXPECT_EQ(texture_content_key(memory, t), base);
  memory.store8(kTex + 257, 0x55);  // inside the word at 256
  EXPECT_NE(texture_content_key(memory, t), base);
}

TEST_F(TextureFixture, DecodeCheckReportsEvery25thComparison) {
  // Turns the comparison on through the environment, where it stays set after this test. The exact
  // output and totals below hold only if no comparison has been counted earlier.
  setenv(env_name("CHECK_TEXTURE_DECODE").c_str(), "1", 1);
  put(kTex, {1, 2, 3, 4});
  std::vector<std::uint32_t> pixels;
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(check_texture_decode(memory, texture(5, 4, 1), pixels));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "[texture-check] 25 textures compared, 0 differed\n"
            "[texture-check] 50 textures compared, 0 differed\n");
  EXPECT_EQ(texture_check_counts().comparisons, 50u);
  EXPECT_EQ(texture_check_counts().differences, 0u);
}

}  // namespace
}  // namespace velmora::gpu
