#pragma once

// Bezier (command 0x05) and B-spline (command 0x06) patches: the grid of
// control points is tessellated on the CPU into DecodedVertex samples with
// triangle, line or point indices and handed to the draw callback like any
// primitive.

#include <cstdint>
#include <vector>

#include "ge/draw_call.h"
#include "ge/ge_processor.h"

namespace tandril {
class GuestMemory;
}

namespace velmora::gpu {

// The first of four consecutive control points and their weights.
struct PatchBasis {
  std::uint32_t first = 0;
  float weights[4] = {};
};

// count + 4 knots: i - 3, the first three 0 with clamp_start, the last three
// count - 3 with clamp_end.
std::vector<float> make_knots(std::uint32_t count, bool clamp_start, bool clamp_end);

// The cubic B-spline basis at t over count control points.
PatchBasis spline_basis(const std::vector<float>& knots, std::uint32_t count, float t);

// Command 0x05 or 0x06 with its data.
void draw_patch_command(GeProcessor& ge, DrawCall& draw, tandril::GuestMemory& memory, unsigned command, unsigned data);

// Traces every patch again (FARROW_TRACE_PATCHES).
void reset_patch_trace();

}  // namespace velmora::gpu
