// Lighting, material, fog and matrix commands, their revision counters and
// the material and lighting traces.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "base/env.h"
#include "ge_test_support.h"

namespace velmora::gpu {
namespace {

using ::testing::ElementsAreArray;
using testing_support::float_data;
using testing_support::GeFixture;

class GeLighting : public ::testing::Test, public GeFixture {};

// The command stream sends twelve values, three for each of four rows. The fourth column is not
// sent and keeps 0, 0, 0, 1.
TEST_F(GeLighting, WorldMatrixUpload) {
  state(0x3A, 0);
  for (int i = 1; i <= 12; ++i) state(0x3B, float_data(static_cast<float>(i)));
  const float expected[16] = {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0, 10, 11, 12, 1};
  EXPECT_THAT(processor.world, ElementsAreArray(expected));
  EXPECT_EQ(processor.world_index, 12u);

  // A thirteenth value is dropped; the index keeps counting.
  state(0x3B, float_data(99.0f));
  EXPECT_THAT(processor.world, ElementsAreArray(expected));
  EXPECT_EQ(processor.world_index, 13u);

  // The select command starts again.
  state(0x3A, 0x000004);
  state(0x3B, float_data(-1.0f));
  // Upload index 4 is row 1, column 1, which is element 1 * 4 + 1 = 5 of the 16-element array.
  EXPECT_EQ(processor.world[5], -1.0f);
  EXPECT_EQ(processor.world_index, 5u);
}

TEST_F(GeLighting, ViewTexgenAndProjectionUploads) {
  state(0x3C, 0x000009);
  state(0x3D, float_data(7.0f));
  // Upload index 9 is row 3, column 0, hence element 12. Element 15 belongs to the column that is
  // not sent and keeps its 1.
  EXPECT_EQ(processor.view[12], 7.0f);
  EXPECT_EQ(processor.view[15], 1.0f);
  state(0x40, 0x000002);
  state(0x41, float_data(3.0f));
  EXPECT_EQ(processor.texgen[2], 3.0f);

  state(0x3E, 0);
  // The projection matrix is sent in full, so there is no padding and index and element agree. The
  // seventeenth value is dropped, though the index still counts it.
  for (int i = 0; i < 17; ++i) state(0x3F, float_data(static_cast<float>(i + 1)));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(processor.projection[i], static_cast<float>(i + 1)) << i;
  EXPECT_EQ(processor.projection_index, 17u);
}

TEST_F(GeLighting, BoneUploads) {
  // The bone matrices form one flat array of 96 values, eight matrices of twelve. Index 95 takes
  // the last one, and the value after it is dropped while the index goes on to 97.
  state(0x2A, 95);
  state(0x2B, float_data(2.0f));
  state(0x2B, float_data(3.0f));
  EXPECT_EQ(processor.bones[95], 2.0f);
  EXPECT_EQ(processor.bone_index, 97u);

  // An upload that starts past the end stores nothing. The loop below shows that it does not wrap
  // round to lower elements either.
  state(0x2A, 100);
  state(0x2B, float_data(5.0f));
  EXPECT_EQ(processor.bone_index, 101u);
  for (int i = 0; i < 95; ++i) EXPECT_EQ(processor.bones[i], 0.0f) << i;

  // The select command keeps only the low seven bits, so 0x8C selects element 12.
  state(0x2A, 0x80 | 12);  // seven bits
  state(0x2B, float_data(4.0f));
  EXPECT_EQ(processor.bones[12], 4.0f);
}

// One command sets the alpha byte and the other the 24 colour bits. Writing a new colour must
// leave the alpha of 0x80 alone.
TEST_F(GeLighting, MaterialAmbientHalves) {
  state(0x58, 0x000080);
  state(0x55, 0x112233);
  EXPECT_EQ(processor.material_ambient, 0x80112233u);
  state(0x55, 0x445566);
  EXPECT_EQ(processor.material_ambient, 0x80445566u);
}

TEST_F(GeLighting, LightsByCommand) {
  state(0x5F, 0x000201);
  EXPECT_EQ(processor.lighting.lights[0].kind, 1u);
  EXPECT_EQ(processor.lighting.lights[0].type, 2u);
  // Both revision counters start at 1, so a single light command brings this one to 2.
  EXPECT_EQ(processor.lighting_revision, 2u);

  state(0x1A, 1);
  state(0x62, 0x000302);
  // Vector commands run in groups of three per light: 0x63 + 3 * 2 + 1 is the y position of light
  // 2. Spot values take one command per light, and the colours interleave ambient, diffuse and
  // specular for each light in turn.
  state(0x63 + 3 * 2 + 1, float_data(1.5f));
  state(0x6F + 3 * 3 + 2, float_data(-2.0f));
  state(0x7B + 3 * 1 + 0, float_data(0.25f));
  state(0x87 + 2, float_data(8.0f));
  state(0x8B + 3, float_data(0.5f));
  state(0x8F + 3 * 1, 0x010203);
  state(0x90 + 3 * 2, 0x040506);
  state(0x91 + 3 * 3, 0x070809);
  const LightingState& l = processor.lighting;
  EXPECT_EQ(l.lights[2].enabled, 1);
  EXPECT_EQ(l.lights[3].kind, 2u);
  EXPECT_EQ(l.lights[3].type, 3u);
  EXPECT_EQ(l.lights[2].position[1], 1.5f);
  EXPECT_EQ(l.lights[3].direction[2], -2.0f);
  EXPECT_EQ(l.lights[1].attenuation[0], 0.25f);
  EXPECT_EQ(l.lights[2].spot_exponent, 8.0f);
  EXPECT_EQ(l.lights[3].spot_cutoff, 0.5f);
  EXPECT_EQ(l.lights[1].ambient, 0x010203u);
  EXPECT_EQ(l.lights[2].diffuse, 0x040506u);
  EXPECT_EQ(l.lights[3].specular, 0x070809u);
  // Ten more light commands raise the counter from 2 to 12, and none of them touches the material
  // counter.
  EXPECT_EQ(processor.lighting_revision, 12u);
  EXPECT_EQ(processor.material_revision, 1u);
}

TEST_F(GeLighting, MaterialFogAndAmbient) {
  // These arguments carry bits beyond their fields to show the masking: 0x0F is kept as 7 here, 3
  // becomes light mode 1, and 0xFF80 becomes an ambient alpha of 0x80.
  state(0x53, 0x00000F);
  state(0x54, 0x123456);
  state(0x56, 0x654321);
  state(0x57, 0xABCDEF);
  state(0x5B, float_data(16.0f));
  state(0x5E, 0x000003);
  state(0x51, 0x000001);
  state(0x5C, 0x102030);
  state(0x5D, 0x0000FF80);
  state(0xCD, float_data(100.0f));
  state(0xCE, float_data(0.5f));
  state(0xCF, 0x808080);
  state(0x1F, 1);
  state(0x17, 1);
  const LightingState& l = processor.lighting;
  EXPECT_EQ(l.material_update, 7u);
  EXPECT_EQ(l.material_emissive, 0x123456u);
  EXPECT_EQ(l.material_diffuse, 0x654321u);
  EXPECT_EQ(l.material_specular, 0xABCDEFu);
  EXPECT_EQ(l.specular_power, 16.0f);
  EXPECT_EQ(l.light_mode, 1u);
  EXPECT_EQ(l.reverse_normals, 1);
  EXPECT_EQ(l.ambient_colour, 0x102030u);
  EXPECT_EQ(l.ambient_alpha, 0x80u);
  EXPECT_EQ(processor.fog_end, 100.0f);
  EXPECT_EQ(processor.fog_slope, 0.5f);
  EXPECT_EQ(processor.fog_colour, 0x808080u);
  EXPECT_EQ(processor.fog_enabled, 1);
  EXPECT_EQ(processor.lighting_enabled, 1);
}

TEST_F(GeLighting, RevisionsRiseOnlyWhereTheyShould) {
  enum Counter { none, lighting, material };
  struct Case {
    unsigned command;
    Counter counter;
  };
  // For the light parameters the table takes the first and last command of each range, such as
  // 0x63 and 0x6E for positions, to catch a boundary that is off by one. Fog commands count as
  // lighting, whereas the enable switches 0x17 and 0x1F and the matrix uploads raise neither
  // counter.
  const Case cases[] = {
      {0x17, none},     {0x18, lighting}, {0x1B, lighting}, {0x1F, none},     {0x51, material}, {0x53, material},
      {0x54, material}, {0x55, material}, {0x56, material}, {0x57, material}, {0x58, material}, {0x5B, material},
      {0x5C, lighting}, {0x5D, lighting}, {0x5E, material}, {0x5F, lighting}, {0x62, lighting}, {0x63, lighting},
      {0x6E, lighting}, {0x6F, lighting}, {0x7A, lighting}, {0x7B, lighting}, {0x86, lighting}, {0x87, lighting},
      {0x8A, lighting}, {0x8B, lighting}, {0x8E, lighting}, {0x8F, lighting}, {0x9A, lighting}, {0xCD, lighting},
      {0xCE, lighting}, {0xCF, lighting}, {0x3A, none},     {0x3B, none},     {0x2B, none},     {0x3F, none},
      {0x9C, none},     {0xD8, none},     {0x52, none},     {0x59, none},
  };
  for (const Case& c : cases) {
    // Both counters are read again before each command, so a case depends only on its own command
    // and not on those before it.
    const std::uint64_t l = processor.lighting_revision;
    const std::uint64_t m = processor.material_revision;
    state(c.command, 0x000001);
    EXPECT_EQ(processor.lighting_revision, l + (c.counter == lighting ? 1 : 0)) << std::hex << c.command;
    EXPECT_EQ(processor.material_revision, m + (c.counter == material ? 1 : 0)) << std::hex << c.command;
  }
}

// The switch is read once per process, at the first processor: no fixture.
TEST(GeStateTrace, MaterialTracePrintsTheFirst24Values) {
  ::setenv(env_name("TRACE_MATERIAL").c_str(), "1", 1);
  tandril::GuestMemory memory(0x02000000);
  GeProcessor traced;
  ::testing::internal::CaptureStdout();
  // Twenty-five distinct values are sent, and the last one, 24, must no longer be printed.
  for (unsigned value = 0; value < 25; ++value) traced.set_state(memory, 0x54, value);
  traced.set_state(memory, 0x54, 3);     // not new
  traced.set_state(memory, 0x5D, 0x10);  // not a material command
  const std::string out = ::testing::internal::GetCapturedStdout();
  ::unsetenv(env_name("TRACE_MATERIAL").c_str());
  std::string expected;
  for (unsigned value = 0; value < 24; ++value) {
    // A new stream for each line starts in decimal again, and only the value is switched to
    // hexadecimal, so 16 is expected as 0x10.
    std::ostringstream line;
    line << "[material] cmd=0x54 value=0x" << std::hex << value << '\n';
    expected += line.str();
  }
  EXPECT_EQ(out, expected);
}

// The switch is read once per process, at the first processor: no fixture.
TEST(GeStateTrace, LightingTracePrintsValueAndFloat) {
  ::setenv(env_name("TRACE_LIGHTING").c_str(), "1", 1);
  tandril::GuestMemory memory(0x02000000);
  GeProcessor traced;
  ::testing::internal::CaptureStdout();
  // The command carries the upper 24 bits of the float: 1.5 is 0x3FC00000, so the value is printed
  // as 0x3fc000. Sending it again adds no line.
  traced.set_state(memory, 0x63, float_data(1.5f));
  traced.set_state(memory, 0x63, float_data(1.5f));
  traced.set_state(memory, 0x54, 1);  // material only
  traced.set_state(memory, 0xD0, 0);
  // The values 0 to 16 probe the limit of 16 for one command. Lines already printed for other
  // commands do not count towards it, since 0xf must still appear while 0x10 must not.
  for (unsigned value = 0; value < 17; ++value) traced.set_state(memory, 0x18, value);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ::unsetenv(env_name("TRACE_LIGHTING").c_str());
  // Only the text before the first 0x18 line is compared exactly, which also shows that the
  // material command left no trace.
  EXPECT_EQ(out.substr(0, out.find("[lighting] cmd=0x18")),
            "[lighting] cmd=0x63 value=0x3fc000 float=1.5\n[lighting] cmd=0xd0 value=0x0 float=0\n");
  EXPECT_NE(out.find("[lighting] cmd=0x18 value=0xf float="), std::string::npos);
  EXPECT_EQ(out.find("value=0x10 float"), std::string::npos);
}

}  // namespace
}  // namespace velmora::gpu
