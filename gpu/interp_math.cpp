/*
 * Does the matrix arithmetic for pictures that lie between two recorded frames. A camera motion is
 * split into one screw by decompose_screw, which keeps the inverse as well, and screw_at rebuilds
 * the part of it that belongs to a fraction t. blend_matrix joins the two: it takes the camera's
 * motion out of the second matrix, blends what is left and puts part of the motion back. The
 * functions share no state, and t may lie outside 0 to 1 to extrapolate.
 */
#include "gpu/interp_math.h"

#include <algorithm>
#include <cmath>

namespace velmora::gpu {
namespace {

float& at(Mat4& m, int r, int c) { return m[r * 4 + c]; }
float at(const Mat4& m, int r, int c) { return m[r * 4 + c]; }

// Length of the first three elements of a row, which is the scale the matrix gives to that model
// axis.
float row_length(const Mat4& m, int r) {
  return std::sqrt(at(m, r, 0) * at(m, r, 0) + at(m, r, 1) * at(m, r, 1) + at(m, r, 2) * at(m, r, 2));
}

}  // namespace

Mat4 identity_matrix() {
  Mat4 m{};
  m[0] = m[5] = m[10] = m[15] = 1.0f;
  return m;
}

Mat4 to_mat4(const float* m) {
  Mat4 out;
  std::copy(m, m + 16, out.begin());
  return out;
}

bool invert_affine(const Mat4& m, Mat4& out) {
  const double a = at(m, 0, 0), b = at(m, 0, 1), c = at(m, 0, 2);
  const double d = at(m, 1, 0), e = at(m, 1, 1), f = at(m, 1, 2);
  const double g = at(m, 2, 0), h = at(m, 2, 1), i = at(m, 2, 2);
  const double c00 = e * i - f * h, c01 = f * g - d * i, c02 = d * h - e * g;
  const double det = a * c00 + b * c01 + c * c02;
  // The limit is absolute, so a very small uniform scale is refused too: 0.00005 on each axis
  // gives a determinant of 1.25e-13.
  if (std::fabs(det) <= 1e-12) return false;
  const double inv_det = 1.0 / det;
  double r[3][3] = {
      {c00 * inv_det, (c * h - b * i) * inv_det, (b * f - c * e) * inv_det},
      {c01 * inv_det, (a * i - c * g) * inv_det, (c * d - a * f) * inv_det},
      {c02 * inv_det, (b * g - a * h) * inv_det, (a * e - b * d) * inv_det},
  };
  Mat4 result{};
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) at(result, row, col) = static_cast<float>(r[row][col]);
  }
  // The inverse's translation is the negated old translation taken through the inverse 3x3 part; a
  // pure shift by (5, 0, 0) gives (-5, 0, 0).
  for (int col = 0; col < 3; ++col) {
    double sum = 0.0;
    for (int k = 0; k < 3; ++k) sum += at(m, 3, k) * r[k][col];
    at(result, 3, col) = static_cast<float>(-sum);
  }
  at(result, 3, 3) = 1.0f;
  out = result;
  return true;
}

Mat4 multiply(const Mat4& a, const Mat4& b) {
  Mat4 out{};
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      float sum = 0.0f;
      for (int k = 0; k < 4; ++k) sum += at(a, r, k) * at(b, k, c);
      at(out, r, c) = sum;
    }
  }
  return out;
}

// The dot products of the normalised rows add up to the trace of the relative rotation, which is 1
// + 2 cos(angle). A quarter turn about y gives 0 + 1 + 0, so the cosine is 0 and the result 90.
float rotation_angle(const Mat4& a, const Mat4& b) {
  float sum = 0.0f;
  for (int r = 0; r < 3; ++r) {
    const float lengths = row_length(a, r) * row_length(b, r);
    if (lengths < 1e-12f) return 180.0f;
    const float dot = at(a, r, 0) * at(b, r, 0) + at(a, r, 1) * at(b, r, 1) + at(a, r, 2) * at(b, r, 2);
    sum += dot / lengths;
  }
  // Rounding can push the cosine just past 1, where acos would return NaN.
  const float cosine = std::clamp((sum - 1.0f) / 2.0f, -1.0f, 1.0f);
  return std::acos(cosine) * 180.0f / 3.1415927f;
}

ScrewMotion decompose_screw(const Mat4& m) {
  ScrewMotion s;
  if (!invert_affine(m, s.inverse)) return s;
  float r[3][3];
  for (int row = 0; row < 3; ++row) {
    const float length = row_length(m, row);
    if (length < 1e-12f) return s;
    for (int col = 0; col < 3; ++col) r[row][col] = at(m, row, col) / length;
  }
  float x, y, z, w;
  const float trace = r[0][0] + r[1][1] + r[2][2];
  // Each branch divides by a quaternion component that is large in its case, so k stays well away
  // from zero. A half turn about y has the diagonal (-1, 1, -1) and trace -1: the third branch
  // gives k = 4 and y = 1.
  if (trace > 0.0f) {
    const float k = std::sqrt(trace + 1.0f) * 2.0f;  // 4w
    w = 0.25f * k;
    x = (r[1][2] - r[2][1]) / k;
    y = (r[2][0] - r[0][2]) / k;
    z = (r[0][1] - r[1][0]) / k;
  } else if (r[0][0] > r[1][1] && r[0][0] > r[2][2]) {
    const float k = std::sqrt(1.0f + r[0][0] - r[1][1] - r[2][2]) * 2.0f;  // 4x
    w = (r[1][2] - r[2][1]) / k;
    x = 0.25f * k;
    y = (r[0][1] + r[1][0]) / k;
    z = (r[0][2] + r[2][0]) / k;
  } else if (r[1][1] > r[2][2]) {
    const float k = std::sqrt(1.0f + r[1][1] - r[0][0] - r[2][2]) * 2.0f;  // 4y
    w = (r[2][0] - r[0][2]) / k;
    x = (r[0][1] + r[1][0]) / k;
    y = 0.25f * k;
    z = (r[1][2] + r[2][1]) / k;
  } else {
    const float k = std::sqrt(1.0f + r[2][2] - r[0][0] - r[1][1]) * 2.0f;  // 4z
    w = (r[0][1] - r[1][0]) / k;
    x = (r[0][2] + r[2][0]) / k;
    y = (r[1][2] + r[2][1]) / k;
    z = 0.25f * k;
  }
  // A quaternion and its negative are the same rotation; w >= 0 keeps the angle between 0 and pi,
  // the shorter way round.
  if (w < 0.0f) {
    x = -x;
    y = -y;
    z = -z;
    w = -w;
  }
  s.valid = 1;
  const float sine = std::sqrt(x * x + y * y + z * z);
  s.angle = 2.0f * std::atan2(sine, w);
  s.translation = {at(m, 3, 0), at(m, 3, 1), at(m, 3, 2)};
  // With almost no rotation the axis can't be found by division, so the whole translation becomes
  // the slide.
  if (sine < 1e-6f) {
    s.angle = 0.0f;
    s.slide = s.translation;
    return s;
  }
  const Vec3 a{x / sine, y / sine, z / sine};
  s.axis = a;
  const Vec3& tr = s.translation;
  const float along = a[0] * tr[0] + a[1] * tr[1] + a[2] * tr[2];
  s.slide = {a[0] * along, a[1] * along, a[2] * along};
  const Vec3 t{tr[0] - s.slide[0], tr[1] - s.slide[1], tr[2] - s.slide[2]};
  const Vec3 cross{a[1] * t[2] - a[2] * t[1], a[2] * t[0] - a[0] * t[2], a[0] * t[1] - a[1] * t[0]};
  const float tan_half = std::tan(s.angle / 2.0f);
  // Solves for the point the rotation leaves in place, given the translation t across the axis. A
  // quarter turn about y with t = (2, 0, 0) gives cross (0, 0, -2) and the point (1, 0, -1).
  for (int i = 0; i < 3; ++i) s.point[i] = (t[i] + cross[i] / tan_half) / 2.0f;
  return s;
}

Mat4 screw_at(const ScrewMotion& s, float t) {
  Mat4 m = identity_matrix();
  if (!s.valid) return m;
  const float c = std::cos(t * s.angle);
  const float sn = std::sin(t * s.angle);
  const float k = 1.0f - c;
  const float ax = s.axis[0], ay = s.axis[1], az = s.axis[2];
  at(m, 0, 0) = ax * ax * k + c;
  at(m, 0, 1) = ax * ay * k + az * sn;
  at(m, 0, 2) = ax * az * k - ay * sn;
  at(m, 1, 0) = ax * ay * k - az * sn;
  at(m, 1, 1) = ay * ay * k + c;
  at(m, 1, 2) = ay * az * k + ax * sn;
  at(m, 2, 0) = ax * az * k + ay * sn;
  at(m, 2, 1) = ay * az * k - ax * sn;
  at(m, 2, 2) = az * az * k + c;
  for (int col = 0; col < 3; ++col) {
    float rotated = 0.0f;
    for (int row = 0; row < 3; ++row) rotated += s.point[row] * at(m, row, col);
    at(m, 3, col) = s.point[col] - rotated + t * s.slide[col];
  }
  return m;
}

Mat4 lerp_matrix(const Mat4& a, const Mat4& b, float t) {
  Mat4 out;
  for (int i = 0; i < 16; ++i) out[i] = a[i] + (b[i] - a[i]) * t;
  return out;
}

// A plain blend shortens rows that turn: (1, 0, 0) and (0, 1, 0) meet at (0.5, 0.5, 0), length
// 0.71. Each row is stretched back to the blended length, here 1; rows that cancel out are left
// alone.
Mat4 lerp_matrix_keep_scale(const Mat4& a, const Mat4& b, float t) {
  Mat4 out = lerp_matrix(a, b, t);
  for (int r = 0; r < 3; ++r) {
    const float length = row_length(out, r);
    if (length < 1e-12f) continue;
    const float scale = ((1.0f - t) * row_length(a, r) + t * row_length(b, r)) / length;
    for (int c = 0; c < 3; ++c) at(out, r, c) *= scale;
  }
  return out;
}

Mat4 blend_matrix(const Mat4& a, const Mat4& b, const ScrewMotion& camera, float t) {
  // Equal matrices mean the object keeps its place in the view, so the camera's motion must not be
  // applied to it.
  if (a == b) return a;
  if (camera.valid) {
    const Mat4 c = lerp_matrix_keep_scale(a, multiply(b, camera.inverse), t);
    return multiply(c, screw_at(camera, t));
  }
  return lerp_matrix_keep_scale(a, b, t);
}

// A difference of exactly the limit already counts as a jump and holds a.
float lerp_unless_jump(float a, float b, float t, float limit) {
  return std::fabs(a - b) < limit ? a + (b - a) * t : a;
}

bool is_orthographic(const Mat4& projection) { return std::fabs(at(projection, 2, 3)) < 1e-6f; }

bool same_vec4(const float* a, const float* b) { return a[0] == b[0] && a[1] == b[1] && a[2] == b[2] && a[3] == b[3]; }

void append_triangle_vertex(std::vector<TriangleVertex>& list, const DecodedVertex& v, bool use_draw_colour,
                            const DrawCall& draw) {
  TriangleVertex out;
  out.x = v.x;
  out.y = v.y;
  out.z = v.z;
  out.w = 1.0f;
  out.u = v.u;
  out.v = v.v;
  out.colour = use_draw_colour ? draw.material_ambient : v.colour;
  out.nx = v.nx;
  out.ny = v.ny;
  out.nz = v.nz;
  list.push_back(out);
}

// With z known, x * w = clip x and y * w = clip y are two linear equations in view x and y, solved
// here by Cramer's rule.
std::optional<Vec3> unproject_to_model(const Mat4& p, const Mat4& q, float x, float y, float z) {
  const float a00 = at(p, 0, 0) - x * at(p, 0, 3);
  const float a01 = at(p, 1, 0) - x * at(p, 1, 3);
  const float b0 = x * (z * at(p, 2, 3) + at(p, 3, 3)) - (z * at(p, 2, 0) + at(p, 3, 0));
  const float a10 = at(p, 0, 1) - y * at(p, 0, 3);
  const float a11 = at(p, 1, 1) - y * at(p, 1, 3);
  const float b1 = y * (z * at(p, 2, 3) + at(p, 3, 3)) - (z * at(p, 2, 1) + at(p, 3, 1));
  const float det = a00 * a11 - a01 * a10;
  if (std::fabs(det) < 1e-12f) return std::nullopt;
  const float vx = (b0 * a11 - a01 * b1) / det;
  const float vy = (a00 * b1 - b0 * a10) / det;
  return transform_point({vx, vy, z}, q);
}

Vec3 transform_point(const Vec3& p, const Mat4& m) {
  Vec3 out;
  for (int c = 0; c < 3; ++c) out[c] = p[0] * at(m, 0, c) + p[1] * at(m, 1, c) + p[2] * at(m, 2, c) + at(m, 3, c);
  return out;
}

}  // namespace velmora::gpu
