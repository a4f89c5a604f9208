#pragma once

// CPU vertex decoding: a run of guest vertices of one vertex type becomes
// DecodedVertex records, with the GE's scaling for transform and through
// mode, RGBA8 colours and skinning over up to eight bones. Specialised
// decoders take most runs; the generic path is the reference.
// FARROW_CHECK_DECODE runs both and reports runs that differ;
// FARROW_NO_FAST_DECODE (or "decode" among the performance alternates) keeps
// the specialised decoders out.

#include <cstdint>
#include <vector>

#include "ge/draw_call.h"

namespace tandril {
class GuestMemory;
}

namespace velmora::gpu {

// Decodes count vertices from address into vertices (replacing its
// contents) and returns the size of one vertex in guest memory, all morph
// copies included. bones: eight bones of 12 floats, or null (no skinning).
// Returns 0 without touching vertices when the type has no component; with
// count 0 returns the size and leaves vertices empty. The caller checks the
// guest range first; a read outside guest memory throws.
std::uint32_t decode_vertices(const tandril::GuestMemory& memory, std::uint32_t address, std::uint32_t vertex_type,
                              std::uint32_t count, std::vector<DecodedVertex>& vertices, const float* bones);

// What a specialised decoder reads from the vertex type.
struct VertexFormat {
  std::uint32_t texcoord_format = 0;
  std::uint32_t colour_format = 0;
  std::uint32_t weight_count = 1;
  std::uint32_t weights_offset = 0xFFFFFFFFu;
  std::uint32_t texcoord_offset = 0xFFFFFFFFu;
  std::uint32_t colour_offset = 0xFFFFFFFFu;
  std::uint32_t normal_offset = 0xFFFFFFFFu;
  std::uint32_t position_offset = 0;
  std::uint32_t stride = 0;
  bool through = false;
  bool skinning = false;
};

using FastVertexDecoder = void (*)(const std::uint8_t* first, std::uint32_t count, const VertexFormat& format,
                                   DecodedVertex* out, const float* bones);

// Slot = weight format * 16 + normal format * 4 + position format; slots
// with position format 0 are null.
extern const FastVertexDecoder fast_vertex_decoders[64];

// The generic path alone, never the specialised decoders nor the check
// (reference for tests and benchmarks). Same contract as decode_vertices.
std::uint32_t decode_vertices_generic(const tandril::GuestMemory& memory, std::uint32_t address,
                                      std::uint32_t vertex_type, std::uint32_t count,
                                      std::vector<DecodedVertex>& vertices, const float* bones);

// The decode check's counters so far.
// True when two decoded runs agree bit for bit, except that any two NaNs
// count as equal: which NaN payload survives an arithmetic step depends on the
// operand order the compiler picks, and no consumer can tell them apart.
bool same_decoded_vertices(const std::vector<DecodedVertex>& a, const std::vector<DecodedVertex>& b);

struct DecodeCheckCounts {
  std::uint64_t compared = 0;
  std::uint64_t differed = 0;
};
DecodeCheckCounts decode_check_counts();
// Sets the decode check's counts back to 0.
void reset_decode_check();

}  // namespace velmora::gpu
