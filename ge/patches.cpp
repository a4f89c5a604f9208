/*
 * Evaluates a grid of control points into a grid of samples and emits it as one draw. The control
 * points are range-checked and decoded first, then basis weights are computed per sample column
 * and row, and each sample is blended from 4 by 4 control points. Bezier and spline patches differ
 * in their patch counts and basis functions; the rest of the path is common. A patch that cannot
 * be read returns before the GE addresses or the draw are changed here, and a successful one moves
 * the address on before the callback runs.
 */
#include "ge/patches.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <iostream>
#include <map>

#include "base/env.h"
#include "base/switches.h"
#include "core/guest_memory.h"
#include "ge/draw_prim.h"
#include "ge/vertex_decode.h"
#include "ge/vertex_layout.h"

namespace velmora::gpu {

namespace {

// Sample numbers are stored as 16-bit indices, so the grid may not grow past this.
constexpr std::uint32_t kMaxPatchVertices = 65535;
constexpr unsigned kControlFloats = 13;  // x y z w, nx ny nz, u v, r g b a

using Control = std::array<float, kControlFloats>;

// Weights of sample j along one axis; division and patches must be at least 1. With division 4 and
// 2 patches, j = 5 falls in patch 1 at t = 0.25, starting at control point 3. The last sample, j =
// 8, would fall in patch 2, so the minimum keeps it in patch 1 at t = 1, where the whole weight is
// on control point 6.
PatchBasis bezier_basis(std::uint32_t j, std::uint32_t division, std::uint32_t patches) {
  const std::uint32_t patch = std::min(patches - 1, j / division);
  const float t = static_cast<float>(j - division * patch) / static_cast<float>(division);
  const float s = 1.0f - t;
  PatchBasis basis;
  basis.first = 3 * patch;
  basis.weights[0] = s * s * s;
  basis.weights[1] = 3.0f * t * s * s;
  basis.weights[2] = 3.0f * t * t * s;
  basis.weights[3] = t * t * t;
  return basis;
}

// The patches traced (FARROW_TRACE_PATCHES), each once.
std::map<std::array<std::uint32_t, 6>, std::uint64_t> patches_seen;

void trace_patch(unsigned command, unsigned data, const GeProcessor& ge, std::uint32_t u_samples,
                 std::uint32_t v_samples) {
  static CachedFlag enabled_switch("TRACE_PATCHES");
  const bool enabled = enabled_switch.get();
  if (!enabled) return;
  auto& seen = patches_seen;
  const std::array<std::uint32_t, 6> key{
      command, data, ge.registers[0x36], ge.registers[0x37], ge.registers[0x38], ge.vertex_type};
  // The count is raised before the size test, so the 64th distinct patch is still printed; later
  // ones are counted silently.
  if (++seen[key] != 1 || seen.size() > 64) return;
  std::cout << "[patch] " << (command == 0x06 ? "spline" : "bezier") << std::hex << " data=0x" << data << " div=0x"
            << ge.registers[0x36] << " prim=0x" << (ge.registers[0x37] & 3u) << " facing=0x"
            << (ge.registers[0x38] & 1u) << " vtype=0x" << ge.vertex_type << std::dec << " -> " << u_samples << 'x'
            << v_samples << " samples\n";
}

std::uint32_t read_patch_index(const tandril::GuestMemory& memory, std::uint32_t address, std::uint32_t size,
                               std::uint32_t i) {
  if (size == 1) return memory.read8(address + i);
  if (size == 2) return memory.read16(address + 2 * i);
  return memory.read32(address + 4 * i);
}

// Flattens a vertex so that one loop can blend all its fields. Colour is split into four floats
// because blending the packed word would carry between channels. The order must match the
// positions draw_patch_command reads back.
Control control_record(const DecodedVertex& v) {
  return {v.x,
          v.y,
          v.z,
          v.w,
          v.nx,
          v.ny,
          v.nz,
          v.u,
          v.v,
          static_cast<float>(v.colour & 0xFFu),
          static_cast<float>((v.colour >> 8) & 0xFFu),
          static_cast<float>((v.colour >> 16) & 0xFFu),
          static_cast<float>(v.colour >> 24)};
}

// Adding 0.5 before the cut rounds to nearest: 127.6 becomes 128. The clamp keeps overshoot out of
// the neighbouring channels.
std::uint32_t colour_channel(float value) {
  const float c = std::clamp(value + 0.5f, 0.0f, 255.0f);
  return static_cast<std::uint32_t>(c);  // NaN clamps to NaN: treat as 0 below
}

}  // namespace

// For 5 control points the plain knots run from -3 to 5. With both ends clamped they are 0 0 0 0 1
// 2 2 2 2, which makes the curve start on the first control point and end on the last.
std::vector<float> make_knots(std::uint32_t count, bool clamp_start, bool clamp_end) {
  std::vector<float> knots(static_cast<std::size_t>(count) + 4);
  for (std::uint32_t i = 0; i < count + 4; ++i) knots[i] = static_cast<float>(static_cast<int>(i) - 3);
  if (clamp_start) knots[0] = knots[1] = knots[2] = 0.0f;
  if (clamp_end)
    knots[count + 1] = knots[count + 2] = knots[count + 3] = static_cast<float>(static_cast<int>(count) - 3);
  return knots;
}

// Builds the four nonzero cubic weights by the Cox-de Boor recurrence, raising the degree from 0
// to 3 in place. At t = 0 unclamped knots give 1/6, 4/6, 1/6, 0, while a clamped start gives 1, 0,
// 0, 0. The count must be at least 4.
PatchBasis spline_basis(const std::vector<float>& knots, std::uint32_t count, float t) {
  std::int64_t span = static_cast<std::int64_t>(std::trunc(t)) + 3;
  if (span < 3) span = 3;
  // The end of the curve belongs to the last span. With 5 control points t = 2 would give span 5
  // and reach control point 5, one past the end; held at 4, it uses points 1 to 4.
  if (span > static_cast<std::int64_t>(count) - 1) span = static_cast<std::int64_t>(count) - 1;
  float n[4] = {1.0f, 0.0f, 0.0f, 0.0f};
  float left[4] = {};
  float right[4] = {};
  for (int j = 1; j <= 3; ++j) {
    left[j] = t - knots[span + 1 - j];
    right[j] = knots[span + j] - t;
    float saved = 0.0f;
    for (int r = 0; r < j; ++r) {
      const float denominator = right[r + 1] + left[j - r];
      // Coinciding knots can give a zero denominator; the term then counts as 0 instead of
      // dividing.
      const float temp = denominator == 0.0f ? 0.0f : n[r] / denominator;
      n[r] = saved + right[r + 1] * temp;
      // The part of the old weight that passes to the next one, added there as saved.
      saved = left[j - r] * temp;
    }
    n[j] = saved;
  }
  PatchBasis basis;
  basis.first = static_cast<std::uint32_t>(span - 3);
  for (int k = 0; k < 4; ++k) basis.weights[k] = n[k];
  return basis;
}

void draw_patch_command(GeProcessor& ge, DrawCall& draw, tandril::GuestMemory& memory, unsigned command,
                        unsigned data) {
  const bool spline = command == 0x06;
  const std::uint32_t u_count = data & 0xFFu;
  const std::uint32_t v_count = (data >> 8) & 0xFFu;
  // A cubic needs four control points in each direction.
  if (u_count < 4 || v_count < 4 || ge.vertex_address == 0) return;
  // Neighbouring Bezier patches share an edge point, so the valid counts are 4, 7, 10 and so on; 7
  // points make 2 patches.
  if (!spline && ((u_count - 1) % 3 != 0 || (v_count - 1) % 3 != 0)) return;

  // A division of 0 is taken as 1, as the basis functions divide by it.
  std::uint32_t u_division = std::max(1u, ge.registers[0x36] & 0xFFu);
  std::uint32_t v_division = std::max(1u, (ge.registers[0x36] >> 8) & 0xFFu);
  const std::uint32_t u_patches = spline ? u_count - 3 : (u_count - 1) / 3;
  const std::uint32_t v_patches = spline ? v_count - 3 : (v_count - 1) / 3;
  // Neighbouring patches share their edge sample: 2 patches at division 4 give 9 samples, not 10.
  std::uint32_t u_samples = u_patches * u_division + 1;
  std::uint32_t v_samples = v_patches * v_division + 1;
  // Coarsens the finer direction one step at a time, keeping samples equal to patches * division +
  // 1. The product cannot overflow: at most 252 patches at division 255 give 64261 samples a side,
  // whose square fits 32 bits. At division 1 the largest grid is 253 by 253, or 64009, so the
  // limit can be met.
  while (u_samples * v_samples > kMaxPatchVertices && (u_division > 1 || v_division > 1)) {
    if (u_division >= v_division) {
      --u_division;
      u_samples -= u_patches;
    } else {
      --v_division;
      v_samples -= v_patches;
    }
  }
  const std::uint32_t patch_prim = ge.registers[0x37] & 3u;
  const bool facing = (ge.registers[0x38] & 1u) != 0;
  trace_patch(command, data, ge, u_samples, v_samples);

  // Control points, through the index list when there is one.
  const std::uint32_t n = u_count * v_count;
  const std::uint32_t index_format = vertex_index_format(ge.vertex_type);
  const std::uint32_t index_size = index_format == 3 ? 4u : index_format;
  const bool indexed = index_format != 0 && ge.index_address != 0;
  std::vector<std::uint32_t> indices(n);
  std::uint32_t smallest = 0;
  std::uint32_t largest = n - 1;
  if (indexed) {
    if (!memory.valid(ge.index_address, static_cast<std::uint64_t>(n) * index_size)) {
      note_skipped_range("patch indices", ge.index_address, static_cast<std::uint64_t>(n) * index_size);
      return;
    }
    smallest = 0xFFFFFFFFu;
    largest = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
      indices[i] = read_patch_index(memory, ge.index_address, index_size, i);
      smallest = std::min(smallest, indices[i]);
      largest = std::max(largest, indices[i]);
    }
  } else {
    for (std::uint32_t i = 0; i < n; ++i) indices[i] = i;
  }
  std::vector<DecodedVertex> decoded;
  // A count of 0 asks for the stride alone, which the range checks below need before reading
  // vertices.
  const std::uint32_t stride = decode_vertices(memory, ge.vertex_address, ge.vertex_type, 0, decoded, nullptr);
  if (stride == 0) return;
  // Widened to 64 bits because indices 0 and 0xFFFFFFFF together give a range of 2^32.
  const std::uint64_t range = static_cast<std::uint64_t>(largest) - smallest + 1;
  // Control points far apart are decoded one by one, decoded[i] being
  // control point i; otherwise the whole range is, from the smallest index.
  const bool sparse = range > kDenseIndexRange;
  if (sparse) {
    note_sparse_indices("patch", range, n);
    // All points are checked before the first is decoded. The 64-bit sum catches an address past
    // the 32-bit space, so the 32-bit sum in the decoding loop cannot wrap.
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint64_t at = ge.vertex_address + static_cast<std::uint64_t>(stride) * indices[i];
      if (at > 0xFFFFFFFFu || !memory.valid(static_cast<std::uint32_t>(at), stride)) {
        note_skipped_range("patch control points", static_cast<std::uint32_t>(at), stride);
        return;
      }
    }
    std::vector<DecodedVertex> one;
    decoded.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint32_t at = ge.vertex_address + stride * indices[i];
      if (decode_vertices(memory, at, ge.vertex_type, 1, one, ge.bones) == 0 || one.empty()) return;
      decoded.push_back(one.front());
    }
  } else {
    const std::uint32_t first =
        ge.vertex_address + static_cast<std::uint32_t>(stride * static_cast<std::uint64_t>(smallest));
    if (!memory.valid(first, stride * range)) {
      note_skipped_range("patch control points", first, stride * range);
      return;
    }
    if (decode_vertices(memory, first, ge.vertex_type, static_cast<std::uint32_t>(range), decoded, ge.bones) == 0 ||
        decoded.size() < range) {
      return;
    }
  }
  // Moves past what was consumed, so that a following command without a new address continues
  // behind this patch. An indexed patch advances the index list and leaves the vertex address
  // alone.
  if (indexed) {
    ge.index_address += n * index_size;
  } else {
    ge.vertex_address += stride * n;
  }

  std::vector<float> u_knots;
  std::vector<float> v_knots;
  if (spline) {
    u_knots = make_knots(u_count, (data >> 16) & 1u, (data >> 17) & 1u);
    v_knots = make_knots(v_count, (data >> 18) & 1u, (data >> 19) & 1u);
  }
  // The weights depend on one direction alone, so they are computed once per column and row rather
  // than once per sample.
  std::vector<PatchBasis> u_basis(u_samples);
  std::vector<PatchBasis> v_basis(v_samples);
  for (std::uint32_t j = 0; j < u_samples; ++j) {
    // The spline parameter counts knot spans, running from 0 to count - 3 over the whole curve.
    u_basis[j] = spline ? spline_basis(u_knots, u_count, static_cast<float>(j) / static_cast<float>(u_division))
                        : bezier_basis(j, u_division, u_patches);
  }
  for (std::uint32_t j = 0; j < v_samples; ++j) {
    v_basis[j] = spline ? spline_basis(v_knots, v_count, static_cast<float>(j) / static_cast<float>(v_division))
                        : bezier_basis(j, v_division, v_patches);
  }

  draw.vertices.clear();
  draw.indices.clear();
  snapshot_draw_state(ge, draw);
  // Patch primitive 1 becomes lines (1), 2 points (0), and both 0 and 3 triangles (3).
  draw.prim = patch_prim == 2 ? 0 : (patch_prim == 1 ? 1 : 3);
  draw.index_address = index_format != 0 ? ge.index_address : 0;
  draw.count = n;
  // The samples are already decoded and ge.bones went into that decode, so the draw carries no raw
  // vertices or bone matrices.
  draw.raw_vertices = nullptr;
  draw.bone_matrices = nullptr;
  draw.raw_count = 0;
  draw.raw_stride = 0;
  draw.vertices.reserve(static_cast<std::size_t>(u_samples) * v_samples);

  std::vector<Control> control(n);
  // Dense decoding starts at the smallest index: with smallest 100, index 103 is decoded[3].
  for (std::uint32_t i = 0; i < n; ++i) control[i] = control_record(decoded[sparse ? i : indices[i] - smallest]);

  const bool generated_uv = vertex_texcoord_format(ge.vertex_type) == 0;
  // Blending runs in two passes. For a sample row, the control columns are first blended along v
  // into row, then each sample blends four entries of it along u. That takes 4 blends per sample
  // plus 4 per column, instead of 16 per sample.
  std::vector<Control> row(u_count);
  for (std::uint32_t r = 0; r < v_samples; ++r) {
    const PatchBasis& vb = v_basis[r];
    for (std::uint32_t c = 0; c < u_count; ++c) {
      Control sum{};
      for (std::uint32_t k = 0; k < 4; ++k) {
        const Control& cp = control[(vb.first + k) * u_count + c];
        for (unsigned f = 0; f < kControlFloats; ++f) sum[f] += vb.weights[k] * cp[f];
      }
      row[c] = sum;
    }
    for (std::uint32_t s = 0; s < u_samples; ++s) {
      const PatchBasis& ub = u_basis[s];
      Control p{};
      for (std::uint32_t l = 0; l < 4; ++l) {
        for (unsigned f = 0; f < kControlFloats; ++f) p[f] += ub.weights[l] * row[ub.first + l][f];
      }
      DecodedVertex v;
      v.x = p[0], v.y = p[1], v.z = p[2], v.w = p[3];
      v.nx = p[4], v.ny = p[5], v.nz = p[6];
      // Without texture coordinates in the vertex type, the sample's place in the grid supplies
      // them, from 0 to 1 over the whole patch. Both sample counts are at least 2, so the divisors
      // are not 0.
      if (generated_uv) {
        v.u = static_cast<float>(s) / static_cast<float>(u_samples - 1);
        v.v = static_cast<float>(r) / static_cast<float>(v_samples - 1);
      } else {
        v.u = p[7], v.v = p[8];
      }
      v.colour = 0;
      for (unsigned ch = 0; ch < 4; ++ch) {
        const float value = p[9 + ch];
        // NaN is tested first because converting it to an integer is undefined.
        v.colour |= (std::isnan(value) ? 0u : colour_channel(value)) << (8 * ch);
      }
      draw.vertices.push_back(v);
    }
  }

  const std::uint32_t w = u_samples;
  if (draw.prim == 3) {
    draw.indices.reserve(static_cast<std::size_t>(v_samples - 1) * (w - 1) * 6);
    for (std::uint32_t j = 0; j + 1 < v_samples; ++j) {
      for (std::uint32_t k = 0; k + 1 < w; ++k) {
        const auto a = static_cast<std::uint16_t>(j * w + k);
        const auto c = static_cast<std::uint16_t>((j + 1) * w + k);
        const auto a1 = static_cast<std::uint16_t>(a + 1);
        const auto c1 = static_cast<std::uint16_t>(c + 1);
        // Both orders split the cell along the same diagonal and differ in winding. With 9 samples
        // a row the first cell gives 0 9 1, 9 10 1 when facing is set, and 0 1 9, 1 10 9
        // otherwise.
        if (facing) {
          draw.indices.insert(draw.indices.end(), {a, c, a1, c, c1, a1});
        } else {
          draw.indices.insert(draw.indices.end(), {a, a1, c, a1, c1, c});
        }
      }
    }
  } else if (draw.prim == 1) {
    // Separate segments along the rows first, then along the columns. Points need no indices and
    // leave the list empty.
    for (std::uint32_t j = 0; j < v_samples; ++j) {
      for (std::uint32_t k = 0; k + 1 < w; ++k) {
        draw.indices.push_back(static_cast<std::uint16_t>(j * w + k));
        draw.indices.push_back(static_cast<std::uint16_t>(j * w + k + 1));
      }
    }
    for (std::uint32_t k = 0; k < w; ++k) {
      for (std::uint32_t j = 0; j + 1 < v_samples; ++j) {
        draw.indices.push_back(static_cast<std::uint16_t>(j * w + k));
        draw.indices.push_back(static_cast<std::uint16_t>((j + 1) * w + k));
      }
    }
  }
  // Without a callback nothing is drawn, but the GE addresses have still advanced.
  if (ge.draw_callback) ge.draw_callback(draw);
}

void reset_patch_trace() { patches_seen.clear(); }
}  // namespace velmora::gpu
