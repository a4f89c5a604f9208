// The GE state switch: render target, texture and CLUT, tests, blend,
// viewport, scissor, vertex state and block transfers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/env.h"
#include "ge/ge_report.h"
#include "ge_test_support.h"

namespace velmora::gpu {
namespace {

using testing_support::float_data;
using testing_support::ge;
using testing_support::GeFixture;
using testing_support::kList;
using testing_support::write_words;

// Sends GE state commands to a GeProcessor and checks the fields they are decoded into. Cases pass
// single commands to set_state, through the fixture's state or on a fresh processor, and one block
// transfer case runs a whole list from guest memory. Fields and registers keep their values
// between commands, so order matters wherever an address or a transfer is built from several of
// them. Transfers arrive in the fixture's vector through a callback, while ignored commands go to
// a process-wide count that is read back as printed text.
class GeState : public ::testing::Test, public GeFixture {};

TEST_F(GeState, Defaults) {
  const GeProcessor& p = processor;
  EXPECT_EQ(p.fb_width, 512u);
  EXPECT_EQ(p.depth_width, 512u);
  // The stored form is the whole command word, so the default is command byte 0xC5 with zero data.
  EXPECT_EQ(p.texture.clut_command, 0xC5000000u);
  EXPECT_EQ(p.texture.scale_u, 1.0f);
  EXPECT_EQ(p.texture.scale_v, 1.0f);
  EXPECT_EQ(p.depth_write, 1);
  EXPECT_EQ(p.max_z, 0xFFFF);
  EXPECT_EQ(p.alpha_mask, 255u);
  EXPECT_EQ(p.scissor_x2, 479u);
  EXPECT_EQ(p.scissor_y2, 271u);
  EXPECT_EQ(p.material_ambient, 0xFFFFFFFFu);
  EXPECT_EQ(p.lighting_revision, 1u);
  EXPECT_EQ(p.material_revision, 1u);
  EXPECT_EQ(p.lighting.specular_power, 1.0f);
  EXPECT_EQ(p.lighting.ambient_alpha, 255u);
  EXPECT_EQ(p.lighting.lights[3].attenuation[0], 1.0f);
  // Still zero because no list has run: the first run is what sets the matrices to identity.
  EXPECT_EQ(p.world[15], 0.0f);
}

TEST_F(GeState, FramebufferAddressIsPutTogetherFromTwoCommands) {
  state(0x9C, 0x000000);
  EXPECT_EQ(processor.fb_address, 0x04000000u);
  // 0x9D carries two things: bits 16-23 become the top address byte and the low bits the width, so
  // 0x080200 gives 0x08000000 and 0x200 = 512.
  state(0x9D, 0x080200);
  EXPECT_EQ(processor.fb_address, 0x08000000u);
  EXPECT_EQ(processor.fb_width, 512u);
  state(0x9C, 0x154000);
  // Only the low 24 bits are replaced; the top byte 0x08 from the earlier 0x9D stays.
  EXPECT_EQ(processor.fb_address, 0x08154000u);

  // Without high bits the address stays in VRAM.
  state(0x9D, 0x000200);
  EXPECT_EQ(processor.fb_address, 0x04154000u);

  state(0x9E, 0x088000);
  state(0x9F, 0x000100);
  EXPECT_EQ(processor.depth_address, 0x04088000u);
  EXPECT_EQ(processor.depth_width, 256u);
  state(0xD2, 0x000007);
  // Two bits count: 7 & 3 = 3.
  EXPECT_EQ(processor.fb_format, 3u);
}

TEST_F(GeState, TextureState) {
  state(0xA0, 0x123450);
  state(0xA8, 0x090100);
  EXPECT_EQ(processor.texture.address, 0x09123450u);
  EXPECT_EQ(processor.texture.buffer_width, 256u);
  // Each byte is a power of two, width low and height high: 0x0908 gives 1 << 8 = 256 by 1 << 9 =
  // 512.
  state(0xB8, 0x0908);
  EXPECT_EQ(processor.texture.width, 256);
  EXPECT_EQ(processor.texture.height, 512);
  state(0xB8, 0x0F0F);
  EXPECT_EQ(processor.texture.width, 32768);
  EXPECT_EQ(processor.texture.height, 32768);
  state(0xC2, 0x000003);
  // The format takes the low four bits, so 0xF5 reads as 5.
  state(0xC3, 0x0000F5);
  state(0xC6, 0x000107);
  state(0xC7, 0x000101);
  // Bits 0 and 1 hold function 3, and bit 8 turns on function_alpha.
  state(0xC9, 0x000103);
  state(0x1E, 0x000001);
  EXPECT_EQ(processor.texture.swizzled, 1);
  EXPECT_EQ(processor.texture.format, 5);
  EXPECT_EQ(processor.texture.min_filter, 7u);
  EXPECT_EQ(processor.texture.mag_filter, 1u);
  EXPECT_EQ(processor.texture.wrap_u, 1u);
  EXPECT_EQ(processor.texture.wrap_v, 1u);
  EXPECT_EQ(processor.texture.function, 3u);
  EXPECT_EQ(processor.texture.function_alpha, 1);
  EXPECT_EQ(processor.texture.function_double, 0);
  EXPECT_EQ(processor.texture.enabled, 1);
  // Bit 16 doubles the colour; 0xCA is the blend function's environment colour.
  state(0xC9, 0x010002);
  state(0xCA, 0x80FF00);
  EXPECT_EQ(processor.texture.function, 2u);
  EXPECT_EQ(processor.texture.function_alpha, 0);
  EXPECT_EQ(processor.texture.function_double, 1);
  EXPECT_EQ(processor.texture.env_colour, 0x80FF00u);
  // Both values have zero low mantissa bits, so losing the low 8 bits in float_data leaves them
  // exact and plain equality holds.
  state(0x48, float_data(2.0f));
  state(0x4B, float_data(-0.5f));
  EXPECT_EQ(processor.texture.scale_u, 2.0f);
  EXPECT_EQ(processor.texture.offset_v, -0.5f);
}

// Each texture field comes from its own bits: the wrap of U from bit 0 and of
// V from bit 8 (1 clamps, 0 repeats), the minification filter from bits 0-2
// and the magnification filter from bit 8. Every case starts from fields that
// hold 9, so a field left unwritten shows too.
TEST_F(GeState, WrapAndFilterFieldsAreReadFromTheirOwnBits) {
  struct Case {
    std::uint32_t data;
    std::uint32_t low;   // wrap_u, min_filter
    std::uint32_t high;  // wrap_v, mag_filter
    const char* what;
  };
  const Case wraps[] = {
      {0x000001, 1, 0, "U clamps, V repeats"},
      {0x000100, 0, 1, "U repeats, V clamps"},
      {0x000101, 1, 1, "both clamp"},
      {0x000000, 0, 0, "both repeat"},
      {0xFEFEFE, 0, 0, "only bits 0 and 8 count"},
  };
  for (const Case& c : wraps) {
    // A new processor for each case, so a value left by the previous case cannot make this one
    // pass.
    GeProcessor fresh;
    fresh.texture.wrap_u = fresh.texture.wrap_v = 9;
    fresh.set_state(memory, 0xC7, c.data);
    EXPECT_EQ(fresh.texture.wrap_u, c.low) << c.what;
    EXPECT_EQ(fresh.texture.wrap_v, c.high) << c.what;
  }
  const Case filters[] = {
      {0x000001, 1, 0, "linear minification, nearest magnification"},
      {0x000100, 0, 1, "nearest minification, linear magnification"},
      {0x000007, 7, 0, "a mipmapped minification, nearest magnification"},
      {0x000106, 6, 1, "both from their own bits"},
      {0x0001F8, 0, 1, "bits 3-7 belong to neither"},
      {0xFFFEFF, 7, 0, "bits above 8 belong to neither"},
  };
  for (const Case& c : filters) {
    GeProcessor fresh;
    fresh.texture.min_filter = fresh.texture.mag_filter = 9;
    fresh.set_state(memory, 0xC6, c.data);
    EXPECT_EQ(fresh.texture.min_filter, c.low) << c.what;
    EXPECT_EQ(fresh.texture.mag_filter, c.high) << c.what;
  }

  // One command leaves the other's fields alone.
  state(0xC7, 0x000100);
  // The two data words are mirror images, so a command that also wrote the other's fields would
  // turn a 0 into a 1 or the reverse.
  state(0xC6, 0x000001);
  EXPECT_EQ(processor.texture.wrap_u, 0u);
  EXPECT_EQ(processor.texture.wrap_v, 1u);
  EXPECT_EQ(processor.texture.min_filter, 1u);
  EXPECT_EQ(processor.texture.mag_filter, 0u);
}

TEST_F(GeState, Clut) {
  // With no high byte given yet, the address falls in VRAM at 0x04000000; the following 0xB1
  // replaces that top byte and keeps the low 24 bits.
  state(0xB0, 0x200000);
  EXPECT_EQ(processor.texture.clut_address, 0x04200000u);
  state(0xB1, 0x090000);
  EXPECT_EQ(processor.texture.clut_address, 0x09200000u);

  // Format 8888, shift 4, mask 0xFF, start 3.
  state(0xC5, 0x03FF13);
  EXPECT_EQ(processor.texture.clut_command, 0xC503FF13u);
  // The low byte 0x13 is binary 10011: bits 0-1 give format 3, and the bits above them give shift
  // 4.
  EXPECT_EQ(processor.texture.clut_format, 3u);
  EXPECT_EQ(processor.texture.clut_shift, 4u);
  EXPECT_EQ(processor.texture.clut_mask, 0xFFu);
  EXPECT_EQ(processor.texture.clut_start, 3u);
}

TEST_F(GeState, ClutLoads) {
  struct Case {
    std::uint32_t data;
    std::uint32_t bytes;  // 0: nothing changes
  };
  // The data counts blocks of 32 bytes: 0x3F is 63 * 32 = 2016 and 0x40 is 64 * 32 = 2048. Bit 7
  // does not count, so 0xC0 loads the same as 0x40, and 0x80 loads nothing.
  const Case cases[] = {{0x40, 2048}, {0x3F, 63 * 32}, {0xC0, 2048}, {0x01, 32}, {0x00, 0}, {0x80, 0}};
  for (const Case& c : cases) {
    GeProcessor fresh;
    // A marker that no load size can equal, so a zero-length load that overwrote the field would
    // show.
    fresh.texture.clut_load_bytes = 7;
    fresh.set_state(memory, 0xC4, c.data);
    EXPECT_EQ(fresh.texture.clut_load_bytes, c.bytes == 0 ? 7u : c.bytes) << std::hex << c.data;
    EXPECT_EQ(fresh.texture.clut_load_max, c.bytes) << std::hex << c.data;
  }
  state(0xC4, 0x40);
  state(0xC4, 0x02);
  EXPECT_EQ(processor.texture.clut_load_bytes, 64u);
  // clut_load_bytes follows the latest load, 2 * 32 = 64, while clut_load_max keeps the largest so
  // far.
  EXPECT_EQ(processor.texture.clut_load_max, 2048u);
}

TEST_F(GeState, DepthAlphaBlendAndCull) {
  // The command's sense is inverted: data 1 switches depth writes off, 0 switches them on.
  state(0xE7, 1);
  EXPECT_EQ(processor.depth_write, 0);
  state(0xE7, 0);
  EXPECT_EQ(processor.depth_write, 1);

  state(0x23, 1);
  // Three bits count here: 0x0E & 7 = 6. The depth limits below take 16 bits, so the 0x10 above
  // them is dropped.
  state(0xDE, 0x00000E);
  state(0xD6, 0x101234);
  state(0xD7, 0x10FFF0);
  EXPECT_EQ(processor.depth_test, 1);
  EXPECT_EQ(processor.depth_func, 6u);
  EXPECT_EQ(processor.min_z, 0x1234);
  EXPECT_EQ(processor.max_z, 0xFFF0);

  state(0x22, 1);
  // Function, reference and mask, from the low byte up: 06, 80, FE.
  state(0xDB, 0xFE8006);
  EXPECT_EQ(processor.alpha_test, 1);
  EXPECT_EQ(processor.alpha_func, 6u);
  EXPECT_EQ(processor.alpha_ref, 0x80u);
  EXPECT_EQ(processor.alpha_mask, 0xFEu);

  // Data 3 still has to be stored as 1, since the flag is compared with exactly 1.
  state(0x21, 3);
  // One hex digit each, from the lowest: source 2, destination 3, operation 0xA.
  state(0xDF, 0x000A32);
  state(0xE0, 0x112233);
  state(0xE1, 0x445566);
  EXPECT_EQ(processor.blend_enabled, 1);
  EXPECT_EQ(processor.blend_src, 2u);
  EXPECT_EQ(processor.blend_dst, 3u);
  EXPECT_EQ(processor.blend_op, 0xAu);
  EXPECT_EQ(processor.blend_fix_a, 0x112233u);
  EXPECT_EQ(processor.blend_fix_b, 0x445566u);
  // Each factor has four bits: 8 and 9 are the destination alpha pair, 10
  // the fixed colour, on either side.
  struct BlendCase {
    std::uint32_t data, src, dst, op;
  };
  // The last case sets every bit above the operation's four as well; it must still read as 5.
  for (const BlendCase& c : {BlendCase{0x0000AA, 10, 10, 0}, BlendCase{0x000198, 8, 9, 1},
                             BlendCase{0x0004A9, 9, 10, 4}, BlendCase{0xFFF5FF, 15, 15, 5}}) {
    state(0xDF, c.data);
    EXPECT_EQ(processor.blend_src, c.src) << std::hex << c.data;
    EXPECT_EQ(processor.blend_dst, c.dst) << std::hex << c.data;
    EXPECT_EQ(processor.blend_op, c.op) << std::hex << c.data;
  }

  state(0x1D, 1);
  state(0x9B, 1);
  // Bit 0 switches clear mode on, and the flags start at bit 8: 0x701 >> 8 = 7.
  state(0xD3, 0x000701);
  EXPECT_EQ(processor.cull_enabled, 1);
  EXPECT_EQ(processor.cull_face, 1);
  EXPECT_EQ(processor.clear_mode, 1);
  EXPECT_EQ(processor.clear_flags, 7u);
}

TEST_F(GeState, ViewportScissorAndOffset) {
  state(0x42, float_data(240.0f));
  state(0x43, float_data(-136.0f));
  state(0x44, float_data(32767.5f));
  state(0x45, float_data(2048.0f));
  state(0x46, float_data(2048.0f));
  state(0x47, float_data(0.5f));
  EXPECT_EQ(processor.viewport_scale_x, 240.0f);
  EXPECT_EQ(processor.viewport_scale_y, -136.0f);
  EXPECT_EQ(processor.viewport_scale_z, 32767.5f);
  EXPECT_EQ(processor.viewport_center_x, 2048.0f);
  EXPECT_EQ(processor.viewport_center_z, 0.5f);

  // X sits in the low ten bits and Y in the next ten, for both scissor corners.
  state(0xD4, (20 << 10) | 10);
  state(0xD5, (271 << 10) | 479);
  EXPECT_EQ(processor.scissor_x1, 10u);
  EXPECT_EQ(processor.scissor_y1, 20u);
  EXPECT_EQ(processor.scissor_x2, 479u);
  EXPECT_EQ(processor.scissor_y2, 271u);

  state(0x4C, 0x7788);            // 30600 sixteenths of a pixel
  state(0x4D, 0x10000 | 0x8800);  // bits above 15 do not count
  EXPECT_EQ(processor.offset_x, 1912.5f);
  // 0x8800 is 34816, and 34816 / 16 = 2176.
  EXPECT_EQ(processor.offset_y, 2176.0f);
}

TEST_F(GeState, VertexStateTakesBaseAndOffset) {
  // Base data is shifted left by 8, so 0x090000 becomes 0x09000000, to which the vertex command
  // adds its own data. Base has to come first, because the address is worked out from it.
  state(0x10, 0x090000);
  state(0x01, 0x012340);
  EXPECT_EQ(processor.vertex_address, 0x09012340u);
  state(0x13, 0x000100);  // offset 0x10000
  state(0x02, 0x012340);
  // Base, offset and data add up: 0x09000000 + 0x10000 + 0x012340.
  EXPECT_EQ(processor.index_address, 0x09022340u);
  state(0x10, 0x0F0000);
  state(0x13, 0xF00000);
  state(0x01, 0x000003);
  // The sum 0xFF000003 is cut to 28 bits, leaving 0x0F000003.
  EXPECT_EQ(processor.vertex_address, (0x0F000003u + 0xF0000000u) & 0x0FFFFFFFu);
  state(0x12, 0x80011F);
  EXPECT_EQ(processor.vertex_type, 0x80011Fu);
}

TEST_F(GeState, BlockTransferReadsTheRegisterTable) {
  // The commands before 0xEA describe the transfer; each 0xEA then starts one from the values held
  // at that moment. The second needs no new setup, and bit 0 of its data chooses 4 or 2 bytes per
  // pixel.
  write_words(memory, kList,
              {ge(0xB2, 0x154000), ge(0xB3, 0x090200), ge(0xB4, 0x000000), ge(0xB5, 0x000200), ge(0xEB, (5 << 10) | 3),
               ge(0xEC, (7 << 10) | 9), ge(0xEE, 0x0047FF), ge(0xEA, 1), ge(0xEA, 0), ge(0x0C)});
  run(kList);
  ASSERT_EQ(transfers.size(), 2u);
  const BlockTransfer& t = transfers[0];
  EXPECT_EQ(t.src_address, 0x09154000u);
  EXPECT_EQ(t.src_buffer_width, 512u);
  EXPECT_EQ(t.src_x, 3u);
  EXPECT_EQ(t.src_y, 5u);
  EXPECT_EQ(t.dst_address, 0x04000000u);
  EXPECT_EQ(t.dst_buffer_width, 512u);
  EXPECT_EQ(t.dst_x, 9u);
  EXPECT_EQ(t.dst_y, 7u);
  // The size command holds each dimension minus one: 0x47FF is 17 << 10 | 1023, so the transfer is
  // 1024 by 18.
  EXPECT_EQ(t.width, 1024u);
  EXPECT_EQ(t.height, 18u);
  EXPECT_EQ(t.bytes_per_pixel, 4u);
  EXPECT_EQ(transfers[1].bytes_per_pixel, 2u);
}

TEST_F(GeState, BlockTransferTrace) {
  ::setenv(env_name("TRACE_FB_TEXTURES").c_str(), "1", 1);
  state(0xB2, 0x000000);
  state(0xB3, 0x000200);
  state(0xB4, 0x154000);
  state(0xB5, 0x090100);
  state(0xEB, 0);
  state(0xEC, (2 << 10) | 1);
  state(0xEE, (271 << 10) | 479);
  ::testing::internal::CaptureStdout();
  // Capturing begins just before this command, so the expected text is what the start of the
  // transfer prints, not the setup.
  state(0xEA, 1);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ::unsetenv(env_name("TRACE_FB_TEXTURES").c_str());
  EXPECT_EQ(out, "[fbtex] block transfer 0x4000000 (0,0 row 512) -> 0x9154000 (1,2 row 256) 480x272 x4 bytes\n");
  // Tracing comes on top of the transfer: the callback still receives it once.
  EXPECT_EQ(transfers.size(), 1u);
}

TEST_F(GeState, IgnoredCommandsAreCountedAndStillRecorded) {
  state(0xD8, 0x000001);
  state(0xD8, 0x000002);
  state(0x2C, 0x000005);
  state(0xFF, 0x000007);
  // The register holds the latest data, 2, whereas the report below keeps the first, 1.
  EXPECT_EQ(processor.registers[0xD8], 2u);
  EXPECT_EQ(processor.registers[0xFF], 7u);
  // Commands with an effect or only a register are not counted.
  state(0x00, 1);
  state(0xB2, 1);
  state(0xCB, 1);
  state(0x9C, 1);
  state(0x17, 1);
  ::testing::internal::CaptureStdout();
  print_ignored_ge_commands();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "GE commands ignored: 3 distinct\n  0x2c x1 first=0x5\n  0xd8 x2 first=0x1\n  0xff x1 first=0x7\n");
}

TEST_F(GeState, EveryIgnoredCommandOfTheTableIsCounted) {
  // Both ends of each pair are inclusive. The ranges cover 93 commands in all, and the loop below
  // counts them into expected.
  const std::pair<unsigned, unsigned> ranges[] = {
      {0x03, 0x03}, {0x07, 0x07}, {0x0D, 0x0D}, {0x11, 0x11}, {0x15, 0x16}, {0x1C, 0x1C}, {0x20, 0x20},
      {0x24, 0x29}, {0x2C, 0x39}, {0x4E, 0x50}, {0x52, 0x52}, {0x59, 0x5A}, {0xA1, 0xA7}, {0xA9, 0xAF},
      {0xB6, 0xB7}, {0xB9, 0xC1}, {0xC8, 0xC8}, {0xCC, 0xCC}, {0xD0, 0xD1}, {0xD8, 0xDA},
      {0xDC, 0xDD}, {0xE2, 0xE6}, {0xE8, 0xE9}, {0xED, 0xED}, {0xEF, 0xFF}};
  unsigned expected = 0;
  for (auto [first, last] : ranges) {
    for (unsigned command = first; command <= last; ++command, ++expected) state(command, command);
  }
  // All other commands have an effect (or are the walker's own).
  for (unsigned command = 0; command < 256; ++command) {
    // Flow commands, primitives, signals and the like are handled while a list is walked, so they
    // are not sent to set_state here.
    if (command == 0x04 || command == 0x05 || command == 0x06 || command == 0x08 || command == 0x09 ||
        command == 0x0A || command == 0x0B || command == 0x0C || command == 0x0E || command == 0x0F) {
      continue;
    }
    bool listed = false;
    for (auto [first, last] : ranges) listed = listed || (command >= first && command <= last);
    // If one of these were counted as ignored, the distinct total would rise above expected.
    if (!listed) state(command, 0);
  }
  ::testing::internal::CaptureStdout();
  print_ignored_ge_commands();
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The first line alone is compared, since it carries the distinct total; the lines for single
  // commands follow it.
  EXPECT_EQ(out.substr(0, out.find('\n')), "GE commands ignored: " + std::to_string(expected) + " distinct");
}

}  // namespace
}  // namespace velmora::gpu
