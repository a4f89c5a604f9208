// Matrix and geometry operations: inversion, screw decomposition and
// evaluation on random rigid motions, blending and the small helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "gpu/interp_math.h"

namespace velmora::gpu {
namespace {

// Checks the matrix helpers mainly through properties that must hold, such as a matrix times its
// inverse giving the identity. Inputs come from two builders, and rigid takes its rotation from
// screw_at, which is itself under test, so a change there reaches nearly every case. The round
// trips therefore show that decompose_screw and screw_at agree with each other; the quarter-turn
// case is what pins the direction of rotation. Cases share no state, and the random ones use fixed
// seeds, so a failure repeats on the same standard library.
Mat4 translation(float x, float y, float z) {
  Mat4 m = identity_matrix();
  m[12] = x;
  m[13] = y;
  m[14] = z;
  return m;
}

// A rigid motion: rotation by angle about a unit axis (row-vector form), then
// a translation.
Mat4 rigid(const Vec3& axis, float angle, const Vec3& t) {
  ScrewMotion s;
  s.valid = 1;
  s.axis = axis;
  s.angle = angle;
  // At 1 the screw has turned by the whole angle. Only its rotation is kept, since the translation
  // row is overwritten below.
  Mat4 m = screw_at(s, 1.0f);
  m[12] = t[0];
  m[13] = t[1];
  m[14] = t[2];
  return m;
}

void expect_near(const Mat4& a, const Mat4& b, float tolerance) {
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(a[i], b[i], tolerance) << "element " << i;
}

TEST(InterpMath, InvertAffineGivesTheInverse) {
  Mat4 m = rigid({0.0f, 0.6f, 0.8f}, 0.7f, {3.0f, -2.0f, 5.0f});
  // Doubling elements 0 to 2 makes the determinant 2, so transposing the rotation part would not
  // pass as an inverse.
  for (int c = 0; c < 3; ++c) m[c] *= 2.0f;  // scaled row
  Mat4 inverse;
  ASSERT_TRUE(invert_affine(m, inverse));
  expect_near(multiply(m, inverse), identity_matrix(), 1e-5f);
  EXPECT_EQ(inverse[3], 0.0f);
  EXPECT_EQ(inverse[15], 1.0f);
}

TEST(InterpMath, InvertAffineRefusesNearSingular) {
  Mat4 m = identity_matrix();
  m[0] = 1e-13f;  // determinant 1e-13
  // The output starts with recognisable values, so the comparison below proves that a refusal
  // leaves it untouched.
  Mat4 out = translation(7.0f, 7.0f, 7.0f);
  const Mat4 before = out;
  EXPECT_FALSE(invert_affine(m, out));
  EXPECT_EQ(out, before);
}

TEST(InterpMath, MultiplyAppliesTheFirstMatrixFirst) {
  const Mat4 r = rigid({0.0f, 0.0f, 1.0f}, 3.1415927f / 2.0f, {0.0f, 0.0f, 0.0f});
  const Mat4 t = translation(10.0f, 0.0f, 0.0f);
  // (1, 0, 0) rotated a quarter turn about z goes to (0, 1, 0), then moves.
  const Vec3 p = transform_point({1.0f, 0.0f, 0.0f}, multiply(r, t));
  // The opposite order would move the point to (11, 0, 0) first and then turn it to (0, 11, 0).
  EXPECT_NEAR(p[0], 10.0f, 1e-5f);
  EXPECT_NEAR(p[1], 1.0f, 1e-5f);
}

TEST(InterpMath, ScrewOfRandomRigidMotionsRoundTrips) {
  std::mt19937 rng(1234);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  // The range stays clear of 0, where a rotation has no definite axis, and of pi, where the axis
  // and its opposite give the same rotation.
  std::uniform_real_distribution<float> angle(0.01f, 3.0f);
  for (int n = 0; n < 200; ++n) {
    Vec3 axis{unit(rng), unit(rng), unit(rng)};
    const float length = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
    // Very short vectors are skipped before the division, so slightly fewer than 200 motions may
    // be tested.
    if (length < 0.1f) continue;
    for (float& a : axis) a /= length;
    const Mat4 m = rigid(axis, angle(rng), {unit(rng) * 50.0f, unit(rng) * 50.0f, unit(rng) * 50.0f});
    const ScrewMotion s = decompose_screw(m);
    ASSERT_TRUE(s.valid);
    expect_near(screw_at(s, 1.0f), m, 1e-3f);  // translations up to 50: 1e-5 relative
    expect_near(screw_at(s, 0.0f), identity_matrix(), 1e-5f);
    expect_near(multiply(m, s.inverse), identity_matrix(), 1e-4f);
  }
}

TEST(InterpMath, ScrewRoundTripsWithinOneHundredThousandth) {
  std::mt19937 rng(99);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  for (int n = 0; n < 100; ++n) {
    Vec3 axis{unit(rng), unit(rng), unit(rng)};
    const float length = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
    if (length < 0.1f) continue;
    for (float& a : axis) a /= length;
    // Angles run from 0.05 to 2.55 and offsets stay within 1, which allows a tolerance a hundred
    // times tighter than for offsets up to 50.
    const Mat4 m = rigid(axis, 0.05f + std::fabs(unit(rng)) * 2.5f, {unit(rng), unit(rng), unit(rng)});
    expect_near(screw_at(decompose_screw(m), 1.0f), m, 1e-5f);
  }
}

TEST(InterpMath, PureTranslationSlidesHalfWay) {
  const ScrewMotion s = decompose_screw(translation(4.0f, -6.0f, 10.0f));
  ASSERT_TRUE(s.valid);
  EXPECT_EQ(s.angle, 0.0f);
  // With no rotation the slide is the whole translation, so half way is simply half of each
  // component.
  EXPECT_EQ(s.slide, (Vec3{4.0f, -6.0f, 10.0f}));
  expect_near(screw_at(s, 0.5f), translation(2.0f, -3.0f, 5.0f), 1e-6f);
}

TEST(InterpMath, SingularOrDegenerateScrewIsNotValid) {
  Mat4 flat = identity_matrix();
  // Clearing the middle diagonal element flattens y and makes the determinant 0.
  flat[5] = 0.0f;
  const ScrewMotion s = decompose_screw(flat);
  EXPECT_FALSE(s.valid);
  // The zero tolerance demands an exact identity: an invalid screw contributes no motion at any
  // position tried here.
  expect_near(screw_at(s, 0.5f), identity_matrix(), 0.0f);
}

TEST(InterpMath, BlendMatrixEndsAndEqualInputs) {
  const Mat4 a = rigid({0.0f, 1.0f, 0.0f}, 0.3f, {1.0f, 2.0f, 3.0f});
  const Mat4 b = rigid({1.0f, 0.0f, 0.0f}, 0.5f, {-4.0f, 0.0f, 8.0f});
  const ScrewMotion none;
  const ScrewMotion camera = decompose_screw(rigid({0.0f, 0.0f, 1.0f}, 0.4f, {5.0f, 1.0f, 0.0f}));
  for (const ScrewMotion* c : {&none, &camera}) {
    expect_near(blend_matrix(a, b, *c, 0.0f), a, 1e-5f);
    expect_near(blend_matrix(a, b, *c, 1.0f), b, 1e-4f);
    // Equal inputs must come back bit for bit, even when the camera moves, so rounding cannot make
    // a still object tremble.
    EXPECT_EQ(blend_matrix(a, a, *c, 0.37f), a);
  }
}

TEST(InterpMath, LerpKeepScaleKeepsRowLengths) {
  const Mat4 a = rigid({0.0f, 1.0f, 0.0f}, 0.0f, {0.0f, 0.0f, 0.0f});
  const Mat4 b = rigid({0.0f, 1.0f, 0.0f}, 1.5f, {0.0f, 0.0f, 0.0f});
  // A plain average of these rotations, 1.5 radians apart, would shrink rows 0 and 2 to cos(0.75),
  // about 0.73.
  const Mat4 m = lerp_matrix_keep_scale(a, b, 0.5f);
  for (int r = 0; r < 3; ++r) {
    EXPECT_NEAR(std::sqrt(m[r * 4] * m[r * 4] + m[r * 4 + 1] * m[r * 4 + 1] + m[r * 4 + 2] * m[r * 4 + 2]), 1.0f,
                1e-5f);
  }
}

TEST(InterpMath, RotationAngleEdges) {
  const Mat4 a = rigid({0.0f, 1.0f, 0.0f}, 0.4f, {0.0f, 0.0f, 0.0f});
  EXPECT_NEAR(rotation_angle(a, a), 0.0f, 0.05f);
  Mat4 zero_row = identity_matrix();
  zero_row[4] = zero_row[5] = zero_row[6] = 0.0f;
  // A row of zero length has no direction to compare; the answer is then the largest angle, in
  // degrees, and not NaN.
  EXPECT_EQ(rotation_angle(identity_matrix(), zero_row), 180.0f);
  EXPECT_NEAR(rotation_angle(identity_matrix(), a), 0.4f * 180.0f / 3.1415927f, 1e-3f);
}

TEST(InterpMath, LerpUnlessJump) {
  // The change of 10 is below the limit of 11, so half of it is applied.
  EXPECT_FLOAT_EQ(lerp_unless_jump(0.0f, 10.0f, 0.5f, 11.0f), 5.0f);
  EXPECT_FLOAT_EQ(lerp_unless_jump(0.0f, 10.0f, 0.5f, 10.0f), 0.0f);  // exactly the limit: no move
  // The change is 23 against a limit of 5, so the first value stays; the size of the jump counts,
  // not its sign.
  EXPECT_FLOAT_EQ(lerp_unless_jump(3.0f, -20.0f, 0.5f, 5.0f), 3.0f);
}

TEST(InterpMath, OrthographicAndSameVec4) {
  Mat4 p = identity_matrix();
  EXPECT_TRUE(is_orthographic(p));
  // A non-zero element 11 makes clip w depend on z, which is what a perspective projection does.
  p[11] = -1.0f;
  EXPECT_FALSE(is_orthographic(p));
  const float a[4] = {1, 2, 3, 4};
  const float b[4] = {1, 2, 3, 4};
  const float n[4] = {1, 2, 3, std::numeric_limits<float>::quiet_NaN()};
  EXPECT_TRUE(same_vec4(a, b));
  // NaN differs from itself, so values must be compared as floats; comparing bytes would call
  // these equal.
  EXPECT_FALSE(same_vec4(n, n));
}

TEST(InterpMath, AppendTriangleVertexTakesColourFromDrawOrVertex) {
  DrawCall draw;
  draw.material_ambient = 0x11223344u;
  DecodedVertex v;
  v.x = 1;
  v.y = 2;
  v.z = 3;
  v.w = 9;
  v.u = 0.25f;
  v.v = 0.5f;
  v.nx = 0.0f;
  v.ny = 1.0f;
  v.colour = 0xAABBCCDDu;
  std::vector<TriangleVertex> list;
  append_triangle_vertex(list, v, false, draw);
  append_triangle_vertex(list, v, true, draw);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].colour, 0xAABBCCDDu);
  EXPECT_EQ(list[1].colour, 0x11223344u);
  // The input w was 9, so this shows that w is set to 1 and not copied from the vertex.
  EXPECT_EQ(list[0].w, 1.0f);
  EXPECT_EQ(list[0].z, 3.0f);
  EXPECT_EQ(list[0].v, 0.5f);
  EXPECT_EQ(list[0].ny, 1.0f);
}

TEST(InterpMath, UnprojectInvertsAPerspectiveProjection) {
  // Perspective projection (row-vector form): clip w = -z.
  Mat4 p{};
  p[0] = 1.5f;
  p[5] = 2.0f;
  p[10] = -1.01f;
  p[11] = -1.0f;
  p[14] = -0.2f;
  // The offset of -30 puts the point in front of the camera, with view z negative and clip w
  // positive for the divisions below.
  const Mat4 model_view = rigid({0.0f, 1.0f, 0.0f}, 0.3f, {1.0f, -2.0f, -30.0f});
  Mat4 inverse;
  ASSERT_TRUE(invert_affine(model_view, inverse));
  const Vec3 model{2.0f, 3.0f, -1.0f};
  const Vec3 view = transform_point(model, model_view);
  const float clip_x = view[0] * p[0];
  const float clip_y = view[1] * p[5];
  const float clip_w = -view[2];
  const auto back = unproject_to_model(p, inverse, clip_x / clip_w, clip_y / clip_w, view[2]);
  ASSERT_TRUE(back.has_value());
  for (int i = 0; i < 3; ++i) EXPECT_NEAR((*back)[i], model[i], 1e-4f);
  // An all-zero projection has no x or y scale to divide by, so the result must be empty.
  EXPECT_FALSE(unproject_to_model(Mat4{}, inverse, 0.0f, 0.0f, -1.0f).has_value());
}

}  // namespace
}  // namespace velmora::gpu
