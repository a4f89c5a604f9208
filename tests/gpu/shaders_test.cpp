// The draw shaders and the two small passes drawn for real on lavapipe with
// the validation layer on: each case brings the renderer up once, draws into
// a 480x272 target and reads the pixels back.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <unistd.h>

#include "app/settings.h"
#include "core/guest_memory.h"
#include "draw_bench.h"
#include "ge/vertex_decode.h"
#include "ge/vertex_layout.h"
#include "gpu/renderer_settings.h"
#include "gpu/shader_modules.h"
#include "test_environment.h"

namespace velmora::gpu {
namespace {

namespace fs = std::filesystem;
using Impl = VulkanRenderer::Impl;
using testing::channel;
using testing::Draw;
using testing::DrawBench;
using testing::quad;
using testing::rgba;

constexpr std::uint32_t kW = DrawBench::kWidth;

// Pixels lie row by row, so (479, 271) is element 271 x 480 + 479 = 130559, the last one. The
// checked at() throws on the empty vector that a failed draw returns, instead of reading past its
// end.
std::uint32_t shaders_at(const std::vector<std::uint32_t>& pixels, std::uint32_t x, std::uint32_t y) {
  return pixels.at(y * kW + x);
}

::testing::AssertionResult near_pixel(std::uint32_t got, std::uint32_t want, int tolerance) {
  // The channels are compared one by one, since a difference of the packed values would weigh the
  // high channels more. The tolerance is inclusive: a difference equal to it still passes.
  for (int i = 0; i < 4; ++i) {
    const int a = static_cast<int>(channel(got, i));
    const int b = static_cast<int>(channel(want, i));
    if (std::abs(a - b) > tolerance) {
      return ::testing::AssertionFailure() << std::hex << "got 0x" << got << ", want 0x" << want << " within "
                                           << std::dec << tolerance;
    }
  }
  return ::testing::AssertionSuccess();
}

// Mask 15 writes all four colour channels. Tests turn on depth or alpha testing in their own copy
// of the key.
PipelineKey opaque_key() {
  PipelineKey key;
  key.color_mask = 15;
  key.depth_func = 1;
  return key;
}

// A through-mode draw over the whole target.
Draw through_draw(std::uint32_t colour) {
  Draw d;
  d.key = opaque_key();
  // The third viewport component is the through-mode mark, so the quad below is given in pixels of
  // the 480x272 target.
  d.push.viewport[2] = 1.0f;
  d.vertices = quad(0, 0, 480, 272, 0, colour);
  for (testing::Vertex& v : d.vertices) {
    // The clamp rectangle: (0, 0) to (1, 1).
    v.nx = 0, v.ny = 0, v.nz = 1, v.w = 1;
  }
  return d;
}

// A transformed draw over the whole target (identity transform).
Draw transformed_draw(std::uint32_t colour) {
  // With no through mark the corners are clip coordinates: -1 to 1 covers the target, at a depth
  // of 0.5.
  Draw d;
  d.key = opaque_key();
  d.vertices = quad(-1, -1, 1, 1, 0.5f, colour);
  return d;
}

TEST(ShadersOnLavapipe, ModulesAndTheDrawnEdgeCases) {
  FARROW_REQUIRE_WINDOW();
  Impl impl;
  std::string error;
  ASSERT_TRUE(impl.init("Farrow shaders", error)) << error;
  EXPECT_NE(impl.vertex_shader, VK_NULL_HANDLE);
  EXPECT_NE(impl.decode_shader, VK_NULL_HANDLE);
  EXPECT_NE(impl.fragment_shader, VK_NULL_HANDLE);
  for (std::uint32_t i = 0; i < kShaderCount; ++i) {
    // A SPIR-V module opens with a header of five words, so more than five means that at least one
    // instruction follows.
    const auto code = shader_code(static_cast<ShaderId>(i));
    ASSERT_GT(code.size(), 5u) << shader_name(static_cast<ShaderId>(i));
    EXPECT_EQ(code[0], 0x07230203u);  // SPIR-V
    EXPECT_EQ(code[1], 0x00010000u);  // version 1.0
  }

  // The level-horizon pass: its pipeline and one picture per swapchain image.
  ASSERT_TRUE(impl.prepare_level_pass());
  EXPECT_NE(impl.level.pipeline, VK_NULL_HANDLE);
  EXPECT_NE(impl.level.vertex_shader, VK_NULL_HANDLE);
  EXPECT_EQ(impl.level.pictures.size(), 3u);
  EXPECT_EQ(impl.upright.pipeline, VK_NULL_HANDLE);  // no multisampling

  {
    // The bench works on impl, so it lives in an inner block and is gone before impl.shutdown()
    // runs.
    DrawBench bench(impl);
    ASSERT_TRUE(bench.ready(error)) << error;
    const std::uint32_t red = rgba(255, 0, 0, 255);

    // Through mode: a quad from x 479 to 480 covers the last column only;
    // z 65535 gives depth 1 (an EQUAL test against a depth of 1 passes), and
    // z 65534 does not.
    Draw edge = through_draw(red);
    edge.vertices = quad(479, 0, 480, 272, 65535, red);
    edge.key.depth_test = 1;
    // Depth function 2 is EQUAL, which makes the test sensitive to the smallest step in z.
    edge.key.depth_func = 2;
    std::vector<std::uint32_t> pixels = bench.draw(edge, error);
    ASSERT_FALSE(pixels.empty()) << error;
    EXPECT_EQ(shaders_at(pixels, 479, 0), red);
    EXPECT_EQ(shaders_at(pixels, 479, 271), red);
    // An untouched pixel reads as 0 in all four channels, so 0 stands for "nothing drawn"
    // throughout this test.
    EXPECT_EQ(shaders_at(pixels, 478, 100), 0u);
    // 65534 / 65535 is about 0.99998, just short of the depth of 1 in the target, so the EQUAL
    // test fails and nothing is drawn.
    edge.vertices = quad(479, 0, 480, 272, 65534, red);
    pixels = bench.draw(edge, error);
    EXPECT_EQ(shaders_at(pixels, 479, 100), 0u);

    // Alpha test: function 1 keeps every fragment, even of alpha 0 against a
    // reference of 255; function 0 (never) and 6 (greater) drop them;
    // without kAlphaTest nothing is dropped.
    const std::uint32_t clear_blue = rgba(0, 0, 255, 0);
    for (const int function : {0, 1, 6}) {
      Draw d = through_draw(clear_blue);
      d.key.alpha_test = 1;
      d.push.viewport[1] = 255;  // mask
      d.push.texture_params[2] = 255;
      // The alpha test reads its mask from viewport[1], its reference from texture_params[2] and
      // its function from texture_params[3], the same places make_push fills.
      d.push.texture_params[3] = static_cast<float>(function);
      pixels = bench.draw(d, error);
      ASSERT_FALSE(pixels.empty()) << error;
      EXPECT_EQ(shaders_at(pixels, 10, 10), function == 1 ? clear_blue : 0u) << function;
      // This pixel and (10, 10) lie on opposite sides of either diagonal of the quad, so both of
      // its triangles are checked.
      EXPECT_EQ(shaders_at(pixels, 400, 200), function == 1 ? clear_blue : 0u) << function;
      // Only the pipeline key changes here. The push constants still name a function that may drop
      // the fragment, so the key alone must turn the test off.
      d.key.alpha_test = 0;
      pixels = bench.draw(d, error);
      EXPECT_EQ(shaders_at(pixels, 10, 10), clear_blue) << function;
    }
    // Function 4 (less): alpha 100/255 passes against 101, fails against 100.
    for (const float reference : {101.0f, 100.0f}) {
      Draw d = through_draw(rgba(0, 255, 0, 100));
      d.key.alpha_test = 1;
      d.push.viewport[1] = 255;  // mask
      d.push.texture_params[2] = reference;
      d.push.texture_params[3] = 4;
      pixels = bench.draw(d, error);
      EXPECT_EQ(shaders_at(pixels, 50, 50), reference == 101.0f ? rgba(0, 255, 0, 100) : 0u) << reference;
    }
    // Function 2 (equal) compares under the mask: alpha 0x35 equals 0x15
    // in the low four bits only.
    for (const float mask : {15.0f, 255.0f}) {
      // Under mask 15 both values become 5 (0x35 & 0x0F and 0x15 & 0x0F) and the fragment stays.
      // Under mask 255 they remain 0x35 and 0x15, and it is dropped.
      Draw d = through_draw(rgba(0, 255, 0, 0x35));
      d.key.alpha_test = 1;
      d.push.viewport[1] = mask;
      d.push.texture_params[2] = 0x15;
      d.push.texture_params[3] = 2;
      pixels = bench.draw(d, error);
      EXPECT_EQ(shaders_at(pixels, 50, 50), mask == 15.0f ? rgba(0, 255, 0, 0x35) : 0u) << mask;
    }

    // A palette read of an RGBA8888 framebuffer texel whose red is 102:
    // shift 0, mask 0xFF, offset 0 take palette entry 102.
    std::vector<std::uint32_t> palette(256);
    // Each entry carries its own index in red and the inverse in green, so the drawn colour tells
    // which entry was read: (102, 153, 7) is entry 102.
    for (std::uint32_t i = 0; i < 256; ++i) palette[i] = rgba(i, 255 - i, 7, 255);
    const TextureEntry palette_texture = bench.texture(256, 1, palette, error);
    ASSERT_NE(palette_texture.descriptor_set, VK_NULL_HANDLE) << error;
    const TextureEntry frame_texel = bench.texture(1, 1, {rgba(102, 0, 0, 255)}, error);
    ASSERT_NE(frame_texel.descriptor_set, VK_NULL_HANDLE) << error;
    {
      Draw d = through_draw(0xFFFFFFFFu);
      d.texture = frame_texel.descriptor_set;
      d.palette = palette_texture.descriptor_set;
      // The word packs 8 for a palette read, the format from bit 4, the shift from bit 6, the mask
      // from bit 11 and the offset from bit 19. It travels as a float, which holds whole numbers
      // exactly up to 2^24; the larger of the two words used here, 1046840, is well below that.
      d.push.texture_params[0] = static_cast<float>(8 | (3 << 4) | (0 << 6) | (0xFF << 11) | (0 << 19));
      d.push.texture_params[1] = 3;  // replace
      pixels = bench.draw(d, error);
      ASSERT_FALSE(pixels.empty()) << error;
      EXPECT_EQ(shaders_at(pixels, 240, 136), rgba(102, 153, 7, 255));
      // Shift 4 and offset 1: (102 >> 4) & 0xFF | 16 = 22.
      d.push.texture_params[0] = static_cast<float>(8 | (3 << 4) | (4 << 6) | (0xFF << 11) | (1 << 19));
      pixels = bench.draw(d, error);
      // 102 >> 4 is 6, and offset 1 sets the bit worth 16, so entry 22 is read: red 22 and green
      // 255 - 22 = 233.
      EXPECT_EQ(shaders_at(pixels, 240, 136), rgba(22, 233, 7, 255));
    }

    // Colour only with function 3: the texel's colour with the fragment's
    // alpha; without the colour-only bit, the texel whole.
    const TextureEntry texel = bench.texture(1, 1, {rgba(10, 20, 30, 40)}, error);
    {
      Draw d = through_draw(rgba(255, 255, 255, 200));
      d.texture = texel.descriptor_set;
      d.push.texture_params[0] = 1;
      // Adding 512 to the function sets the colour-only bit, so the fragment's alpha of 200
      // survives in place of the texel's 40.
      d.push.texture_params[1] = 3 + 512;
      pixels = bench.draw(d, error);
      EXPECT_EQ(shaders_at(pixels, 100, 100), rgba(10, 20, 30, 200));
      d.push.texture_params[1] = 3;
      pixels = bench.draw(d, error);
      EXPECT_EQ(shaders_at(pixels, 100, 100), rgba(10, 20, 30, 40));
      // Modulate: colour x texel.
      d.vertices = quad(0, 0, 480, 272, 0, rgba(255, 255, 255, 255));
      // The new quad replaces the vertices through_draw prepared, so the clamp rectangle has to be
      // written into them again, or the texture lookup would be clamped to something else.
      for (testing::Vertex& v : d.vertices) v.nx = 0, v.ny = 0, v.nz = 1;
      d.push.texture_params[1] = 0;
      pixels = bench.draw(d, error);
      // White times the texel is the texel itself; the tolerance of 1 leaves room for rounding in
      // the multiplication.
      EXPECT_TRUE(near_pixel(shaders_at(pixels, 100, 100), rgba(10, 20, 30, 40), 1));
    }

    // A point light shaders_at distance 2 with factors (1, 0, 0.25) lights shaders_at scale
    // 0.5: the quad's corners lie shaders_at distance 2 from a light above its
    // centre, and only the light's ambient part (1, 1, 1) reaches them.
    {
      Draw d = transformed_draw(0xFFFFFFFFu);
      d.push.viewport[3] = 2;  // lighting
      d.environment.ambient[3] = 1;
      // The corners lie at (±1, ±1, 0.5), so the squared distance to the light is 1 + 1 + 2 = 4
      // and the distance is 2. The scale is then 1 / (1 + 0 x 2 + 0.25 x 4) = 0.5.
      const float height = 0.5f + std::sqrt(2.0f);
      const float position[4] = {0, 0, height, 1};
      std::memcpy(d.environment.light_position[0], position, sizeof position);
      d.environment.light_direction[0][3] = 1;  // point
      const float attenuation[4] = {1, 0, 0.25f, 0};
      std::memcpy(d.environment.light_attenuation[0], attenuation, sizeof attenuation);
      const float white[4] = {1, 1, 1, 1};
      std::memcpy(d.environment.light_ambient[0], white, sizeof white);
      // The light's ambient colour is multiplied by the material's, so both are white to leave the
      // attenuation as the one factor in the result.
      std::memcpy(d.object.material_ambient, white, sizeof white);
      pixels = bench.draw(d, error);
      ASSERT_FALSE(pixels.empty()) << error;
      // The centre gets the same grey as the corners because lighting is worked out per vertex and
      // interpolated. Worked out per pixel, the centre, at a distance of √2, would have a scale of
      // 1 / 1.5 and come out near 170.
      EXPECT_TRUE(near_pixel(shaders_at(pixels, 240, 136), rgba(128, 128, 128, 255), 1));
      EXPECT_TRUE(near_pixel(shaders_at(pixels, 5, 5), rgba(128, 128, 128, 255), 1));
      // The same light as a directional one: scale 1.
      d.environment.light_direction[0][3] = 0;
      pixels = bench.draw(d, error);
      EXPECT_TRUE(near_pixel(shaders_at(pixels, 240, 136), rgba(255, 255, 255, 255), 1));
    }

    // Fog mixes towards the fog colour: fog factor (0 + 0.25) x 1 keeps a
    // quarter of the blue vertex colour.
    {
      Draw d = transformed_draw(rgba(0, 0, 255, 255));
      d.push.viewport[3] = 1;  // fog
      d.environment.fog[0] = 0.25f;
      d.environment.fog[1] = 1.0f;
      d.environment.fog_color[0] = 1.0f;
      pixels = bench.draw(d, error);
      ASSERT_FALSE(pixels.empty()) << error;
      // Three quarters of the red fog and one quarter of the blue vertex colour: 0.75 x 255 = 191
      // and 0.25 x 255 = 64.
      EXPECT_TRUE(near_pixel(shaders_at(pixels, 240, 136), rgba(191, 0, 64, 255), 1));
      // Without the fog bit the colour is left alone.
      d.push.viewport[3] = 0;
      pixels = bench.draw(d, error);
      EXPECT_EQ(shaders_at(pixels, 240, 136), rgba(0, 0, 255, 255));
    }
  }
  impl.shutdown();
}

// ---------------------------------------------------------------------------
// The checking form of the decode shader against the CPU decoder.

struct TypeCase {
  // The vertex type packs one format per attribute: texture coordinates from bit 0, colour from
  // bit 2, normal from bit 5, position from bit 7, weights from bit 9, and the number of weights
  // less one from bit 14. Format 0 means that the attribute is absent.
  std::uint32_t type;
  bool zero_weights = false;
};

// The table holds 56 types: 3 x 5 x 2 = 30 without weights, 3 x 8 = 24 with them, and two whose
// weights are all zero. It samples the combinations and does not list them all.
std::vector<TypeCase> vertex_type_table() {
  std::vector<TypeCase> types;
  int n = 0;
  for (std::uint32_t position = 1; position <= 3; ++position) {
    for (std::uint32_t colour : {0u, 4u, 5u, 6u, 7u}) {
      for (std::uint32_t normal : {0u, position}) {
        // The running number cycles the texture coordinate format through 0 to 3 independently of
        // the loops, so it varies without multiplying the number of cases.
        const std::uint32_t texcoord = static_cast<std::uint32_t>(n++ % 4);
        types.push_back({texcoord | colour << 2 | normal << 5 | position << 7});
      }
    }
  }
  for (std::uint32_t weight = 1; weight <= 3; ++weight) {
    for (std::uint32_t count = 1; count <= 8; ++count) {
      // The formats are mixed from count and weight so that each skinned type pairs them
      // differently. The 1 + keeps a position in every type, while the normal may be 0, or absent.
      // Weight 1 with count 1 gives position 3, normal 3, colour 5 and texture coordinate 1, which
      // is type 0x3F5.
      const std::uint32_t position = 1 + (count + weight) % 3;
      const std::uint32_t normal = (count + 2 * weight) % 4;
      const std::uint32_t colour = count % 2 == 0 ? 7u : 4u + count % 3;
      types.push_back(
          {(count % 4) | colour << 2 | normal << 5 | position << 7 | weight << 9 | (count - 1) << 14});
    }
  }
  // Four weights of format 3 and eight of format 1, all zero, for the case where no bone
  // contributes anything.
  types.push_back({3u | 7u << 2 | 3u << 5 | 3u << 7 | 3u << 9 | 3u << 14, true});
  types.push_back({1u | 4u << 2 | 1u << 5 | 2u << 7 | 1u << 9 | 7u << 14, true});
  return types;
}

// Vertex bytes: random, with the float components set to tame values (and
// every weight 0 when asked).
std::vector<std::uint8_t> make_vertices(std::uint32_t type, std::uint32_t count, bool zero_weights,
                                        std::mt19937& random) {
  const VertexLayout layout = vertex_layout(type);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(layout.stride) * count);
  // All bytes are filled first, padding included, so a decoder that reads from a wrong offset gets
  // noise and not a harmless zero. Integer components keep these bytes, as any pattern is a valid
  // integer.
  for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(random());
  // Random bits read as a float can be NaN, infinite or enormous, which would make the comparison
  // meaningless, so the float components are overwritten with values from this small range.
  std::uniform_real_distribution<float> tame(-4.0f, 4.0f);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  // The copy goes through memcpy, since the byte buffer holds no float objects and need not be
  // aligned for them.
  auto put = [&](std::size_t shaders_at, float value) { std::memcpy(bytes.data() + shaders_at, &value, 4); };
  const std::uint32_t weight_count = vertex_weight_count(type);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t v = static_cast<std::size_t>(i) * layout.stride;
    if (vertex_weight_format(type) != 0) {
      const std::uint32_t size = vertex_component_size(vertex_weight_format(type));
      for (std::uint32_t k = 0; k < weight_count; ++k) {
        const std::size_t w = v + layout.weights + k * size;
        if (zero_weights) {
          std::memset(bytes.data() + w, 0, size);
        } else if (size == 4) {
          put(w, unit(random));
        }
      }
    }
    if (vertex_texcoord_format(type) == 3) put(v + layout.texcoord, tame(random)), put(v + layout.texcoord + 4, tame(random));
    if (vertex_normal_format(type) == 3) {
      for (int j = 0; j < 3; ++j) put(v + layout.normal + 4 * j, tame(random));
    }
    if (vertex_position_format(type) == 3) {
      for (int j = 0; j < 3; ++j) put(v + layout.position + 4 * j, tame(random));
    }
  }
  return bytes;
}

// The error is divided by the largest expected magnitude, or by 1 if that is larger, so it is
// relative for big vectors and absolute near zero. An error of 0.002 against an expected (4000, 0,
// 1) counts as 0.0000005. One divisor serves the whole vector, so a small component beside a big
// one is not judged too strictly.
double relative(const float* got, const float* want, int n) {
  double largest = 1.0;
  for (int i = 0; i < n; ++i) largest = std::max(largest, static_cast<double>(std::fabs(want[i])));
  double worst = 0.0;
  for (int i = 0; i < n; ++i) {
    // The first component with a NaN decides the result: a match if both sides have one, otherwise
    // an error far beyond any tolerance.
    if (std::isnan(got[i]) || std::isnan(want[i])) return std::isnan(got[i]) && std::isnan(want[i]) ? 0.0 : 1e30;
    worst = std::max(worst, std::fabs(static_cast<double>(got[i]) - want[i]) / largest);
  }
  return worst;
}

TEST(ShadersOnLavapipe, CheckingDecodeShaderMatchesTheCpuDecoder) {
  FARROW_REQUIRE_WINDOW();
  // The switch has to be set before init, after which the test expects the check flag and the
  // mapped buffer to be in place.
  testing_support::set_environment("FARROW_CHECK_GPU_DECODE", "1");
  Impl impl;
  std::string error;
  ASSERT_TRUE(impl.init("Farrow decode check", error)) << error;
  ASSERT_TRUE(impl.gpu_decode_check) << "lavapipe offers vertexPipelineStoresAndAtomics";
  ASSERT_NE(impl.check_buffer.mapped, nullptr);
  {
    DrawBench bench(impl);
    ASSERT_TRUE(bench.ready(error)) << error;
    tandril::GuestMemory memory{0x02000000};
    constexpr std::uint32_t kAddress = 0x08900000;
    // A fixed seed makes each run use the same bones and vertices, so a failing type can be
    // reproduced.
    std::mt19937 random(20261215);
    std::uniform_real_distribution<float> bone_value(-2.0f, 2.0f);
    // Eight bones of 12 floats, each four groups of three.
    float bones[8 * 12];
    for (float& b : bones) b = bone_value(random);

    const std::vector<TypeCase> table = vertex_type_table();
    for (const TypeCase& c : table) {
      SCOPED_TRACE(::testing::Message() << "vertex type 0x" << std::hex << c.type);
      constexpr std::uint32_t kCount = 6;
      const VertexLayout layout = vertex_layout(c.type);
      const std::vector<std::uint8_t> bytes = make_vertices(c.type, kCount, c.zero_weights, random);
      // Both decoders get the same bytes: the CPU decoder reads them from guest memory, and the
      // shader gets them as raw_bytes.
      memory.copy_in(kAddress, bytes);
      std::vector<DecodedVertex> expected;
      decode_vertices_generic(memory, kAddress, c.type, kCount, expected, bones);
      ASSERT_EQ(expected.size(), kCount);

      Draw d;
      d.key = opaque_key();
      // This part of the key selects the pipeline that decodes raw vertices in the shader.
      d.key.raw_vertices = 1;
      d.raw_bytes = bytes;
      d.raw_count = kCount;
      // Four offsets share one 32-bit word at 8 bits each, so the marker for an absent attribute
      // has to fit in a byte. Real offsets stay far below 255: even eight float weights put the
      // next attribute at 32.
      auto offset = [](std::uint32_t o) { return o == kAbsentOffset ? 255u : o; };
      d.raw.format[0] = layout.stride;
      d.raw.format[1] = c.type;
      d.raw.format[2] =
          offset(layout.weights) | offset(layout.texcoord) << 8 | offset(layout.colour) << 16 | offset(layout.normal) << 24;
      d.raw.format[3] = layout.position;
      d.raw.extra[0] = 0xFFFFFFFFu;
      d.raw.extra[1] = 0;
      for (int b = 0; b < 8; ++b) {
        for (int r = 0; r < 4; ++r) {
          // The tight groups of three spread out into rows of four floats, the fourth left unused.
          // Group 2 of bone 1, floats 18 to 20, goes to row 6.
          for (int j = 0; j < 3; ++j) d.raw.bones[4 * b + r][j] = bones[12 * b + 3 * r + j];
        }
      }
      // Each vertex reports three groups of four floats, 48 bytes. All bits set reads as NaN, so a
      // vertex the shader never wrote fails against any ordinary expected value, and results of
      // the previous type cannot pass for new ones.
      std::memset(impl.check_buffer.mapped, 0xFF, 3 * 16 * kCount);
      ASSERT_FALSE(bench.draw(d, error).empty()) << error;

      const bool skinned = vertex_weight_format(c.type) != 0;
      // Skinning sums up to eight weighted bone transforms, and its rounding may differ between
      // CPU and shader, so it gets ten times the tolerance.
      const double tolerance = skinned ? 1e-5 : 1e-6;
      const auto* out = static_cast<const float*>(impl.check_buffer.mapped);
      for (std::uint32_t i = 0; i < kCount; ++i) {
        // A vertex's twelve floats are the position and u, then the normal and v, then the four
        // colour channels.
        const float* got = out + 12 * i;
        const DecodedVertex& e = expected[i];
        const float position[3] = {e.x, e.y, e.z};
        const float normal[3] = {e.nx, e.ny, e.nz};
        const float got_position[3] = {got[0], got[1], got[2]};
        const float got_normal[3] = {got[4], got[5], got[6]};
        EXPECT_LE(relative(got_position, position, 3), tolerance)
            << "vertex " << i << " position (" << got[0] << ", " << got[1] << ", " << got[2] << ") expected ("
            << e.x << ", " << e.y << ", " << e.z << ")";
        EXPECT_LE(relative(got_normal, normal, 3), tolerance) << "vertex " << i << " normal";
        EXPECT_LE(relative(&got[3], &e.u, 1), tolerance) << "vertex " << i << " u";
        EXPECT_LE(relative(&got[7], &e.v, 1), tolerance) << "vertex " << i << " v";
        for (int ch = 0; ch < 4; ++ch) {
          const float want = static_cast<float>(channel(e.colour, ch)) / 255.0f;
          EXPECT_NEAR(got[8 + ch], want, 1e-6) << "vertex " << i << " colour channel " << ch;
        }
        if (c.zero_weights) {
          // With every weight zero the sum over the bones is exactly zero, so this check allows no
          // tolerance. Components 3 and 7 are left out because they hold u and v, which skinning
          // does not touch.
          for (int j : {0, 1, 2, 4, 5, 6}) EXPECT_EQ(got[j], 0.0f) << "vertex " << i << " component " << j;
        }
      }
    }
  }
  impl.shutdown();
}

// The same types drawn through the renderer with FARROW_CHECK_GPU_DECODE:
// the report shaders_at the frame begin that reuses the slot compares every vertex
// and prints its lines on frame 300.
TEST(ShadersOnLavapipe, GpuDecodeCheckReportsNoDifferences) {
  FARROW_REQUIRE_WINDOW();
  testing_support::set_environment("FARROW_CHECK_GPU_DECODE", "1");
  Impl impl;
  std::string error;
  ::testing::internal::CaptureStdout();
  const bool ok = impl.init("Farrow decode check report", error);
  // The captured text is printed again before the check, so the start-up messages are still in the
  // log if init fails.
  std::cout << ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ok) << error;
  ASSERT_TRUE(impl.gpu_decode_check);
  tandril::GuestMemory memory{0x02000000};
  constexpr std::uint32_t kScreen = 0x04000000;
  std::mt19937 random(20261216);
  std::uniform_real_distribution<float> bone_value(-2.0f, 2.0f);
  float bones[8 * 12];
  for (float& b : bones) b = bone_value(random);
  const std::vector<TypeCase> table = vertex_type_table();
  std::size_t skinned = 0;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const TypeCase& c = table[i];
    constexpr std::uint32_t kCount = 6;
    // Each draw has its own 0x1000 bytes, from 0x08900000 up to 0x08937000 for the last of the 56.
    // The draws keep pointers to their raw bytes, so a shared address would let a later case
    // overwrite an earlier one.
    const std::uint32_t address = 0x08900000u + 0x1000u * static_cast<std::uint32_t>(i);
    const std::vector<std::uint8_t> bytes = make_vertices(c.type, kCount, c.zero_weights, random);
    memory.copy_in(address, bytes);
    DrawCall d;
    d.prim = 3;
    d.fb_address = kScreen;
    d.fb_format = 3;
    d.vertex_type = c.type;
    d.vertex_address = address;
    d.count = kCount;
    d.has_colour = vertex_colour_format(c.type) != 0 ? 1 : 0;
    for (float* m : {d.world, d.view, d.projection}) {
      for (int k = 0; k < 16; ++k) m[k] = k % 5 == 0 ? 1.0f : 0.0f;
    }
    // The draw carries both forms: the vertices decoded here and, just below, a pointer to the raw
    // bytes. The check needs the first as its reference for what the shader makes of the second.
    decode_vertices_generic(memory, address, c.type, kCount, d.vertices, bones);
    // This points into the guest memory object and does not copy, so memory has to outlive the
    // recording of the draw.
    d.raw_vertices = memory.host_pointer(address, bytes.size());
    d.raw_count = kCount;
    d.raw_stride = vertex_layout(c.type).stride;
    d.bone_matrices = bones;
    skinned += vertex_weight_format(c.type) != 0 ? 1 : 0;
    impl.record_draw(d, memory);
  }
  // Without a skinned type in the table, the skinned line of the report would prove nothing.
  ASSERT_GT(skinned, 0u);
  ::testing::internal::CaptureStdout();
  // The steps have to run in this order: the checked frame ends, a frame on the other slot passes,
  // and then the first slot comes round again. Its results are read at that point.
  impl.end_frame(kScreen, std::nullopt);
  impl.begin_frame();  // the other slot
  impl.submit_frame();
  // The counter is moved forward by hand so that the next begin_frame falls on a reporting frame
  // without drawing hundreds of frames first.
  impl.frame_number = 300;
  impl.begin_frame();  // the slot of the checked draws: the report
  impl.submit_frame();
  const std::string out = ::testing::internal::GetCapturedStdout();
  // For the 56 types of the table this asks for 56 draws and 6 x 56 = 336 vertices, so a draw that
  // skipped the check fails the test as well.
  const std::string head = "[gpu-decode-check] " + std::to_string(table.size()) + " draws, " +
                           std::to_string(6 * table.size()) + " vertices: ";
  EXPECT_NE(out.find(head), std::string::npos) << out;
  // The leading space matters: without it "10 differed" would match too.
  EXPECT_NE(out.find(" 0 differed\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[gpu-decode-check] inexact unskinned:"), std::string::npos) << out;
  EXPECT_NE(out.find("[gpu-decode-check] inexact skinned:"), std::string::npos) << out;
  EXPECT_EQ(out.find("differs by"), std::string::npos) << out;
  // The last submitted frame may still be running, so the device has to be idle before its objects
  // are destroyed.
  vkDeviceWaitIdle(impl.device);
  ::testing::internal::CaptureStdout();
  impl.shutdown();
  ::testing::internal::GetCapturedStdout();
}

// ---------------------------------------------------------------------------
// Multisampling and the upright pass.

TEST(ShadersOnLavapipe, MultisampledTargetFilledThroughTheUprightPass) {
  FARROW_REQUIRE_WINDOW();
  // The process id keeps test programs running at the same time out of each other's directory, and
  // the line below clears what an earlier process with the same id may have left.
  const fs::path data = fs::temp_directory_path() / ("farrow-msaa-" + std::to_string(::getpid()));
  fs::remove_all(data);
  fs::create_directories(data);
  testing_support::set_environment("FARROW_DATA_DIR", data.c_str());
  testing_support::set_environment("FARROW_MSAA", "4");
  // The data directory and the sample count are set before this call and before init, so that both
  // find them in place.
  install_settings_services();
  Impl impl;
  std::string error;
  ::testing::internal::CaptureStdout();
  const bool ok = impl.init("Farrow multisampling", error);
  const std::string out = ::testing::internal::GetCapturedStdout();
  std::cout << out;
  ASSERT_TRUE(ok) << error;
  EXPECT_NE(out.find("[render] multisampling x4, anisotropic filtering x1\n"), std::string::npos) << out;
  EXPECT_EQ(impl.msaa_samples, VK_SAMPLE_COUNT_4_BIT);
  EXPECT_NE(impl.upright.render_pass, VK_NULL_HANDLE);
  EXPECT_NE(impl.upright.pipeline, VK_NULL_HANDLE);
  EXPECT_NE(impl.upright.vertex_shader, VK_NULL_HANDLE);
  EXPECT_NE(impl.upright.fragment_shader, VK_NULL_HANDLE);
  {
    DrawBench bench(impl);
    ASSERT_TRUE(bench.ready(error)) << error;
    ASSERT_NE(bench.target.sample_framebuffer, VK_NULL_HANDLE);
    std::vector<std::uint32_t> picture(kW * DrawBench::kHeight);
    for (std::uint32_t y = 0; y < DrawBench::kHeight; ++y) {
      // The pattern changes under a half turn, so a wrong rotation shows: pixel (0, 0) is (0, 0,
      // 0), while the opposite corner (479, 271) is (223, 15, 40).
      for (std::uint32_t x = 0; x < kW; ++x) picture[y * kW + x] = rgba(x & 0xFF, y & 0xFF, (x * 7 + y) & 0xFF, 255);
    }

    // The fill set: the single-sample picture through the nearest clamp
    // sampler.
    VkDescriptorSetAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    allocate.descriptorPool = impl.upright.pool;
    allocate.descriptorSetCount = 1;
    allocate.pSetLayouts = &impl.upright.set_layout;
    ASSERT_EQ(vkAllocateDescriptorSets(impl.device, &allocate, &bench.target.upright_set), VK_SUCCESS);
    // The layout named here has to be the one the image is in when the pass samples it. The colour
    // image is in that layout when the commands below start.
    const VkDescriptorImageInfo image{impl.nearest_clamp, bench.target.colour_view,
                                      VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkWriteDescriptorSet write{};
    write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    write.dstSet = bench.target.upright_set;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    write.pImageInfo = &image;
    vkUpdateDescriptorSets(impl.device, 1, &write, 0, nullptr);

    for (const std::int32_t turns : {0, 2}) {
      // The picture is uploaded again on each round, because the round before wiped the image and
      // resolved its own result into it.
      ASSERT_TRUE(bench.fill_colour(picture, error)) << error;
      const VkRect2D area{{0, 0}, {kW, DrawBench::kHeight}};
      ASSERT_TRUE(impl.submit_and_wait(
          [&](VkCommandBuffer cb) {
            // Fill the samples from the picture.
            transition_image(cb, bench.target.multisample_image, VK_IMAGE_LAYOUT_UNDEFINED,
                             VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_ASPECT_COLOR_BIT);
            VkRenderPassBeginInfo begin{};
            begin.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
            begin.renderPass = impl.upright.render_pass;
            begin.framebuffer = bench.target.sample_framebuffer;
            begin.renderArea = area;
            vkCmdBeginRenderPass(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
            const VkViewport viewport{0, 0, float(kW), float(DrawBench::kHeight), 0, 1};
            vkCmdSetViewport(cb, 0, 1, &viewport);
            vkCmdSetScissor(cb, 0, 1, &area);
            vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, impl.upright.pipeline);
            vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, impl.upright.pipeline_layout, 0, 1,
                                    &bench.target.upright_set, 0, nullptr);
            // The four bytes are the number of quarter turns, read by the vertex stage.
            vkCmdPushConstants(cb, impl.upright.pipeline_layout, VK_SHADER_STAGE_VERTEX_BIT, 0, 4, &turns);
            // Three vertices are drawn with no vertex buffer bound, so the vertex shader has to
            // make their positions from the vertex index.
            vkCmdDraw(cb, 3, 1, 0, 0);
            vkCmdEndRenderPass(cb);

            // Wipe the picture, then resolve the samples into it through the
            // main pass.
            transition_image(cb, bench.target.colour_image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                             VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_ASPECT_COLOR_BIT);
            // The clear value has alpha 0 while every pixel of the picture has alpha 255, so a
            // pixel the resolve does not reach is sure to be counted as wrong.
            const VkClearColorValue black{};
            const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
            vkCmdClearColorImage(cb, bench.target.colour_image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &black, 1,
                                 &range);
            transition_image(cb, bench.target.colour_image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                             VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_ASPECT_COLOR_BIT);
            transition_image(cb, bench.target.depth_image, VK_IMAGE_LAYOUT_UNDEFINED,
                             VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL, depth_aspect(impl.depth_format));
            // The begin structure is used again with the same area. The pass has no draws: it
            // keeps the samples filled above, and ending it resolves them into the colour image.
            begin.renderPass = impl.render_pass;
            begin.framebuffer = bench.target.framebuffer;
            vkCmdBeginRenderPass(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
            vkCmdEndRenderPass(cb);
            bench.record_readback(cb, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
          },
          error))
          << error;
      const std::vector<std::uint32_t> got = bench.pixels();
      std::uint32_t wrong = 0;
      for (std::uint32_t y = 0; y < DrawBench::kHeight; ++y) {
        for (std::uint32_t x = 0; x < kW; ++x) {
          // A half turn mirrors both axes, so the pixel read at x 0 must come from x 479 of the
          // picture.
          const std::uint32_t sx = turns == 2 ? kW - 1 - x : x;
          const std::uint32_t sy = turns == 2 ? DrawBench::kHeight - 1 - y : y;
          // Wrong pixels are counted and checked once, since a check per pixel could print up to
          // 130560 failures.
          if (got[y * kW + x] != picture[sy * kW + sx]) ++wrong;
        }
      }
      EXPECT_EQ(wrong, 0u) << "quarter turns " << turns;
    }
  }
  impl.shutdown();
  // The directory goes last, after the renderer that was started with it has shut down.
  fs::remove_all(data);
}

}  // namespace
}  // namespace velmora::gpu
