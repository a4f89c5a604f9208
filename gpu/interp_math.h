#pragma once

// Matrix and geometry operations of frame interpolation and of the triangle
// list. Matrices are 4x4 floats stored by rows and applied to row vectors
// (p x M), with the translation in row 3; multiply(A, B) applies A first.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "ge/draw_call.h"

namespace velmora::gpu {

using Mat4 = std::array<float, 16>;
using Vec3 = std::array<float, 3>;

// A rigid motion as a screw: rotation by angle about the axis through point,
// plus slide along the axis.
struct ScrewMotion {
  std::uint8_t valid = 0;
  float angle = 0.0f;  // radians
  Vec3 axis{0.0f, 1.0f, 0.0f};
  Vec3 point{};
  Vec3 slide{};
  Vec3 translation{};
  Mat4 inverse{};  // inverse of the decomposed transform
};

// One vertex of the renderer's triangle list.
struct TriangleVertex {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
  float w = 1.0f;
  float u = 0.0f;
  float v = 0.0f;
  std::uint32_t colour = 0;
  float nx = 0.0f;
  float ny = 0.0f;
  float nz = 0.0f;
};

Mat4 identity_matrix();
Mat4 to_mat4(const float* m);

// Inverse of a matrix whose fourth column is (0, 0, 0, 1); false (out
// untouched) when the 3x3 part is singular.
bool invert_affine(const Mat4& m, Mat4& out);
Mat4 multiply(const Mat4& a, const Mat4& b);
// Rotation in degrees between the 3x3 parts of a and b; 180 for a zero row.
float rotation_angle(const Mat4& a, const Mat4& b);

ScrewMotion decompose_screw(const Mat4& m);
Mat4 screw_at(const ScrewMotion& s, float t);

Mat4 lerp_matrix(const Mat4& a, const Mat4& b, float t);
Mat4 lerp_matrix_keep_scale(const Mat4& a, const Mat4& b, float t);
Mat4 blend_matrix(const Mat4& a, const Mat4& b, const ScrewMotion& camera, float t);

float lerp_unless_jump(float a, float b, float t, float limit);
bool is_orthographic(const Mat4& projection);
bool same_vec4(const float* a, const float* b);

void append_triangle_vertex(std::vector<TriangleVertex>& list, const DecodedVertex& v, bool use_draw_colour,
                            const DrawCall& draw);

// The point of normalised device coordinates (x, y) at view depth z, in the
// coordinates that inverse_model_view maps view space into; none when the
// projection makes it degenerate.
std::optional<Vec3> unproject_to_model(const Mat4& projection, const Mat4& inverse_model_view, float x, float y,
                                       float z);

// p x m for a point p (fourth component 1); the fourth column is not used.
Vec3 transform_point(const Vec3& p, const Mat4& m);

}  // namespace velmora::gpu
