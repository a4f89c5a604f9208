/*
 * Turns runs of guest vertices into DecodedVertex records along two roads that must give the same
 * bits. decode_vertices works out the layout and asks for a host pointer to the whole run; with
 * one, a single morph copy and a position, it picks a decoder from a 64-slot table, and otherwise
 * falls back to run_generic. Both roads share the load helpers, the scale constants and
 * blend_bone, so their float arithmetic follows one order. With the check switched on, both run
 * over the same vertices and compare_runs counts the differences in one static DecodeCheck.
 */
#include "ge/vertex_decode.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <iostream>
#include <utility>

#include "base/env.h"
#include "base/switches.h"
#include "core/guest_memory.h"
#include "ge/color16.h"
#include "ge/perf_stats.h"
#include "ge/vertex_layout.h"

// Guest vertices are little-endian and read straight from host memory.
static_assert(std::endian::native == std::endian::little);

namespace velmora::gpu {

namespace {

// Written as bit patterns so the factors are exact powers of two: scaling an 8-bit or 16-bit
// integer by them only moves the exponent and never rounds.
constexpr float kScale8 = std::bit_cast<float>(0x3C000000u);   // 1/128
constexpr float kScale16 = std::bit_cast<float>(0x38000000u);  // 1/32768
static_assert(kScale8 == 1.0f / 128.0f && kScale16 == 1.0f / 32768.0f);

// ---------------------------------------------------------------------------
// Host-memory value readers, shared by both paths.

inline std::uint16_t load16(const std::uint8_t* p) {
  // Copied with memcpy because a vertex component may sit at an odd host address, where reading
  // through a cast pointer would be undefined behaviour.
  std::uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline std::uint32_t load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline float loadf(const std::uint8_t* p) { return std::bit_cast<float>(load32(p)); }

// One bone's contribution, in exactly this grouping and order.
inline void blend_bone(const float* m, float weight, const float p[3], const float n[3], float sums[6]) {
  // The matrix holds three axis columns, then the translation in m[9] to m[11]. With an identity
  // matrix but m[9] = 10, weight 0.5 and p = (1, 2, 3), sums[0] grows by (1 + 10) * 0.5 = 5.5.
  // Float addition is not associative, so regrouping the terms could change the last bits.
  sums[0] += (((m[0] * p[0] + m[3] * p[1]) + m[6] * p[2]) + m[9]) * weight;
  sums[1] += (((m[1] * p[0] + m[4] * p[1]) + m[7] * p[2]) + m[10]) * weight;
  sums[2] += (((m[2] * p[0] + m[5] * p[1]) + m[8] * p[2]) + m[11]) * weight;
  // Normals are directions, so they take the three columns but not the translation. The sums are
  // not renormalised afterwards.
  sums[3] += ((m[0] * n[0] + m[3] * n[1]) + m[6] * n[2]) * weight;
  sums[4] += ((m[1] * n[0] + m[4] * n[1]) + m[7] * n[2]) * weight;
  sums[5] += ((m[2] * n[0] + m[5] * n[1]) + m[8] * n[2]) * weight;
}

// Texture coordinates and colour, decoded from run-time formats (both paths
// of a vertex in host memory use these).
inline void host_texcoord(const std::uint8_t* p, std::uint32_t format, bool through, DecodedVertex& d) {
  switch (format) {
    case 1:
      // 8-bit coordinates are unsigned and scaled even in through mode; only the 16-bit format has
      // a raw through form. A byte of 64 gives 0.5 in both modes.
      d.u = static_cast<float>(p[0]) * kScale8;
      d.v = static_cast<float>(p[1]) * kScale8;
      break;
    case 2:
      d.u = static_cast<float>(load16(p));
      d.v = static_cast<float>(load16(p + 2));
      // Through mode keeps the raw number: 16384 stays 16384.0, while transform mode makes it 0.5.
      if (!through) {
        d.u *= kScale16;
        d.v *= kScale16;
      }
      break;
    case 3:
      d.u = loadf(p);
      d.v = loadf(p + 4);
      break;
    // Format 0 leaves u and v at the defaults of DecodedVertex.
    default:
      break;
  }
}

// ---------------------------------------------------------------------------
// The generic path: every value goes through a format switch, and through
// host memory or per-value guest reads.

struct Source {
  // Used only when host is null; each value is then its own guest read, at an offset counted from
  // the start of the vertex.
  const tandril::GuestMemory* memory;
  const std::uint8_t* host;  // this vertex in host memory, or null
  std::uint32_t address;     // this vertex in guest memory
  std::uint8_t u8(std::uint32_t off) const { return host ? host[off] : memory->read8(address + off); }
  std::uint16_t u16(std::uint32_t off) const { return host ? load16(host + off) : memory->read16(address + off); }
  std::uint32_t u32(std::uint32_t off) const { return host ? load32(host + off) : memory->read32(address + off); }
  float f32(std::uint32_t off) const { return std::bit_cast<float>(u32(off)); }
};

// Must match host_texcoord case by case, since the decode check compares the two bit for bit. The
// default branch means floats; callers rule out format 0 first.
float generic_texcoord(const Source& s, std::uint32_t format, std::uint32_t off, bool through) {
  switch (format) {
    case 1:
      return static_cast<float>(s.u8(off)) * kScale8;
    case 2: {
      const float value = static_cast<float>(s.u16(off));
      return through ? value : value * kScale16;
    }
    default:
      return s.f32(off);
  }
}

// Signed in both integer formats and scaled in through mode too. The range is lopsided: byte 0x80
// gives -1.0, but 0x7F gives 127/128.
float generic_normal(const Source& s, std::uint32_t format, std::uint32_t off) {
  switch (format) {
    case 1:
      return static_cast<float>(static_cast<std::int8_t>(s.u8(off))) * kScale8;
    case 2:
      return static_cast<float>(static_cast<std::int16_t>(s.u16(off))) * kScale16;
    default:
      return s.f32(off);
  }
}

float generic_position(const Source& s, std::uint32_t format, std::uint32_t off, bool through, bool is_z) {
  switch (format) {
    case 1: {
      const float value = static_cast<float>(static_cast<std::int8_t>(s.u8(off)));
      return through ? value : value * kScale8;
    }
    case 2: {
      const std::uint16_t raw = s.u16(off);
      if (through) {
        // In through mode a 16-bit z is unsigned while x and y stay signed: 0xFFFF reads as 65535
        // for z and -1 for x. An 8-bit z has no such exception and stays signed.
        return is_z ? static_cast<float>(raw) : static_cast<float>(static_cast<std::int16_t>(raw));
      }
      return static_cast<float>(static_cast<std::int16_t>(raw)) * kScale16;
    }
    default:
      return s.f32(off);
  }
}

// Weights are unsigned, unlike normals and positions, so full weight is 0x80 or 0x8000 and larger
// values go above 1: byte 0xFF gives 255/128.
float generic_weight(const Source& s, std::uint32_t format, std::uint32_t off) {
  switch (format) {
    case 1:
      return static_cast<float>(s.u8(off)) * kScale8;
    case 2:
      return static_cast<float>(s.u16(off)) * kScale16;
    default:
      return s.f32(off);
  }
}

// Steps 4 to 7 of a run: decode count vertices into vertices.
void run_generic(const tandril::GuestMemory& memory, const std::uint8_t* host, std::uint32_t address,
                 std::uint32_t type, const VertexLayout& layout, std::uint32_t size, std::uint32_t count,
                 std::vector<DecodedVertex>& vertices, const float* bones) {
  // Cleared before any read, so if a guest read throws midway, the vector holds just the vertices
  // finished so far.
  vertices.clear();
  // Reserve only for a range that exists: a caller that skipped its check
  // meets the failing read, never a giant allocation.
  if (host != nullptr || memory.valid(address, static_cast<std::uint64_t>(count) * size)) vertices.reserve(count);

  const std::uint32_t tc_format = vertex_texcoord_format(type);
  const std::uint32_t colour_format = vertex_colour_format(type);
  const std::uint32_t normal_format = vertex_normal_format(type);
  const std::uint32_t position_format = vertex_position_format(type);
  const std::uint32_t weight_format = vertex_weight_format(type);
  const bool through = vertex_through(type);
  // Through vertices ignore the bones even when the type carries weights. decode_vertices applies
  // the same test for the specialised decoders, and the two must stay alike or the check reports
  // differences.
  const bool skinning = weight_format != 0 && bones != nullptr && !through;
  const std::uint32_t tc_size = vertex_component_size(tc_format);
  const std::uint32_t normal_size = vertex_component_size(normal_format);
  const std::uint32_t position_size = vertex_component_size(position_format);
  const std::uint32_t weight_size = vertex_component_size(weight_format);
  std::uint32_t weight_count = vertex_weight_count(type);
  // The bones array holds eight matrices of 12 floats; a larger count would read past its end.
  if (weight_count > 8) weight_count = 8;

  for (std::uint32_t i = 0; i < count; ++i) {
    const Source s{&memory, host ? host + static_cast<std::uint64_t>(i) * size : nullptr, address + i * size};
    DecodedVertex d;
    if (tc_format != 0) {
      d.u = generic_texcoord(s, tc_format, layout.texcoord, through);
      d.v = generic_texcoord(s, tc_format, layout.texcoord + tc_size, through);
    }
    if (colour_format >= 4) {
      // Format 7 is a full 32-bit colour; the other colour formats fit in 16 bits. Below 4 the
      // default colour stays.
      const std::uint32_t raw = colour_format == 7 ? s.u32(layout.colour) : s.u16(layout.colour);
      d.colour = expand_colour16(raw, colour_format);
    }
    if (normal_format != 0) {
      d.nx = generic_normal(s, normal_format, layout.normal);
      d.ny = generic_normal(s, normal_format, layout.normal + normal_size);
      d.nz = generic_normal(s, normal_format, layout.normal + 2 * normal_size);
    }
    if (position_format != 0) {
      d.x = generic_position(s, position_format, layout.position, through, false);
      d.y = generic_position(s, position_format, layout.position + position_size, through, false);
      d.z = generic_position(s, position_format, layout.position + 2 * position_size, through, true);
    }
    if (skinning) {
      // Copies of the unskinned values: every bone must transform the same input, so results
      // gather in sums and reach d only after the loop.
      const float p[3] = {d.x, d.y, d.z};
      const float n[3] = {d.nx, d.ny, d.nz};
      float sums[6] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
      for (std::uint32_t k = 0; k < weight_count; ++k) {
        const float weight = generic_weight(s, weight_format, layout.weights + k * weight_size);
        // Besides saving work, the skip keeps an infinity or NaN in an unused bone matrix out of
        // the sums, because 0 times either is NaN. If all weights are 0, position and normal
        // become 0.
        if (weight == 0.0f) continue;
        blend_bone(bones + 12 * k, weight, p, n, sums);
      }
      d.x = sums[0];
      d.y = sums[1];
      d.z = sums[2];
      d.nx = sums[3];
      d.ny = sums[4];
      d.nz = sums[5];
    }
    vertices.push_back(d);
  }
}

// ---------------------------------------------------------------------------
// The specialised decoders: weight, normal and position formats are fixed
// when compiled; texture coordinates and colour stay run-time choices.

template <std::uint32_t Format>
inline float fixed_normal(const std::uint8_t* p, std::uint32_t j) {
  // Format 0 would land in the float branch, so decode_fixed must not call this for a type without
  // normals.
  if constexpr (Format == 1) {
    return static_cast<float>(static_cast<std::int8_t>(p[j])) * kScale8;
  } else if constexpr (Format == 2) {
    return static_cast<float>(static_cast<std::int16_t>(load16(p + 2 * j))) * kScale16;
  } else {
    return loadf(p + 4 * j);
  }
}

template <std::uint32_t Format>
inline void fixed_position(const std::uint8_t* p, bool through, DecodedVertex& d) {
  if constexpr (Format == 1) {
    const float x = static_cast<float>(static_cast<std::int8_t>(p[0]));
    const float y = static_cast<float>(static_cast<std::int8_t>(p[1]));
    const float z = static_cast<float>(static_cast<std::int8_t>(p[2]));
    if (through) {
      d.x = x, d.y = y, d.z = z;
    } else {
      d.x = x * kScale8, d.y = y * kScale8, d.z = z * kScale8;
    }
  } else if constexpr (Format == 2) {
    const float x = static_cast<float>(static_cast<std::int16_t>(load16(p)));
    const float y = static_cast<float>(static_cast<std::int16_t>(load16(p + 2)));
    if (through) {
      // Here z is loaded again as unsigned, the same exception generic_position makes through
      // is_z.
      d.x = x, d.y = y, d.z = static_cast<float>(load16(p + 4));
    } else {
      const float z = static_cast<float>(static_cast<std::int16_t>(load16(p + 4)));
      d.x = x * kScale16, d.y = y * kScale16, d.z = z * kScale16;
    }
  } else {
    d.x = loadf(p), d.y = loadf(p + 4), d.z = loadf(p + 8);
  }
}

// Scales like generic_weight, with k counting weights rather than bytes: in format 2, weight 3 is
// read at byte 6.
template <std::uint32_t Format>
inline float fixed_weight(const std::uint8_t* p, std::uint32_t k) {
  if constexpr (Format == 1) {
    return static_cast<float>(p[k]) * kScale8;
  } else if constexpr (Format == 2) {
    return static_cast<float>(load16(p + 2 * k)) * kScale16;
  } else {
    return loadf(p + 4 * k);
  }
}

// Reads straight from host memory with no range check, so the caller must have a pointer covering
// count * stride bytes and room for count records in out. bones is read only when f.skinning is
// set.
template <std::uint32_t W, std::uint32_t N, std::uint32_t P>
void decode_fixed(const std::uint8_t* first, std::uint32_t count, const VertexFormat& f, DecodedVertex* out,
                  const float* bones) {
  const std::uint32_t weight_count = f.weight_count > 8 ? 8 : f.weight_count;
  // Presence is judged by the offset here but by the format in run_generic, so the layout must
  // mark the colour absent exactly when the format is below 4.
  const bool has_colour = f.colour_offset != kAbsentOffset;
  const bool wide_colour = f.colour_format == 7;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* v = first + static_cast<std::size_t>(i) * f.stride;
    DecodedVertex d;
    if (f.texcoord_format != 0) host_texcoord(v + f.texcoord_offset, f.texcoord_format, f.through, d);
    if (has_colour) {
      const std::uint32_t raw = wide_colour ? load32(v + f.colour_offset) : load16(v + f.colour_offset);
      d.colour = expand_colour16(raw, f.colour_format);
    }
    // Decided at compile time; without normals the defaults stay, and with skinning on they still
    // pass through the bones, as in run_generic.
    if constexpr (N != 0) {
      const std::uint8_t* n = v + f.normal_offset;
      d.nx = fixed_normal<N>(n, 0);
      d.ny = fixed_normal<N>(n, 1);
      d.nz = fixed_normal<N>(n, 2);
    }
    fixed_position<P>(v + f.position_offset, f.through, d);
    if constexpr (W != 0) {
      if (f.skinning) {
        const float p[3] = {d.x, d.y, d.z};
        const float n[3] = {d.nx, d.ny, d.nz};
        float sums[6] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
        const std::uint8_t* w = v + f.weights_offset;
        for (std::uint32_t k = 0; k < weight_count; ++k) {
          const float weight = fixed_weight<W>(w, k);
          if (weight == 0.0f) continue;
          blend_bone(bones + 12 * k, weight, p, n, sums);
        }
        d.x = sums[0], d.y = sums[1], d.z = sums[2];
        d.nx = sums[3], d.ny = sums[4], d.nz = sums[5];
      }
    }
    out[i] = d;
  }
}

template <std::size_t Slot>
constexpr FastVertexDecoder decoder_for_slot() {
  // Undoes the slot formula: slot 27 gives w = 1, n = 2, p = 3, meaning 8-bit weights, 16-bit
  // normals and float positions.
  constexpr std::uint32_t w = Slot / 16, n = (Slot / 4) % 4, p = Slot % 4;
  // Without this case, fixed_position would treat format 0 as floats and read 12 bytes that are
  // not a position.
  if constexpr (p == 0) {
    return nullptr;
  } else {
    return &decode_fixed<w, n, p>;
  }
}

template <std::size_t... Slots>
constexpr auto make_table(std::index_sequence<Slots...>) {
  // A function cannot return a bare array, so the entries travel inside a struct.
  struct Table {
    FastVertexDecoder entries[64];
  };
  return Table{{decoder_for_slot<Slots>()...}};
}

constexpr auto kTable = make_table(std::make_index_sequence<64>());

// ---------------------------------------------------------------------------
// The decode check.

struct DecodeCheck {
  std::vector<DecodedVertex> reference;
  std::uint64_t compared = 0;
  std::uint64_t differed = 0;
};

// The single instance behind the comparison, the counts and the reset, built on first use.
DecodeCheck& decode_check() {
  static DecodeCheck check;
  return check;
}

// Expects check.reference to be filled already. Only the first 20 differing runs are printed, so a
// broken format cannot flood the log, but all are counted.
void compare_runs(std::uint32_t type, const std::vector<DecodedVertex>& output) {
  DecodeCheck& check = decode_check();
  ++check.compared;
  const bool differs = !same_decoded_vertices(check.reference, output);
  if (differs) {
    ++check.differed;
    if (check.differed <= 20) {
      std::cout << "[decode-check] vertex type 0x" << std::hex << type << std::dec << " differs over " << output.size()
                << " vertices\n";
    }
  }
  if (check.compared % 100000 == 0) {
    std::cout << "[decode-check] " << check.compared << " runs compared, " << check.differed << " differed"
              << std::endl;
  }
}

}  // namespace

// Comparing bits is stricter than ==: 0.0 and -0.0 count as different, though they compare equal
// as floats.
static bool same_float(float a, float b) {
  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b) || (std::isnan(a) && std::isnan(b));
}

bool same_decoded_vertices(const std::vector<DecodedVertex>& a, const std::vector<DecodedVertex>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const DecodedVertex& p = a[i];
    const DecodedVertex& q = b[i];
    if (!same_float(p.x, q.x) || !same_float(p.y, q.y) || !same_float(p.z, q.z) || !same_float(p.w, q.w) ||
        !same_float(p.nx, q.nx) || !same_float(p.ny, q.ny) || !same_float(p.nz, q.nz) || !same_float(p.u, q.u) ||
        !same_float(p.v, q.v) || p.colour != q.colour) {
      return false;
    }
  }
  return true;
}

const FastVertexDecoder fast_vertex_decoders[64] = {
#define FARROW_SLOT_ROW(r) kTable.entries[r], kTable.entries[r + 1], kTable.entries[r + 2], kTable.entries[r + 3]
    FARROW_SLOT_ROW(0),  FARROW_SLOT_ROW(4),  FARROW_SLOT_ROW(8),  FARROW_SLOT_ROW(12),
    FARROW_SLOT_ROW(16), FARROW_SLOT_ROW(20), FARROW_SLOT_ROW(24), FARROW_SLOT_ROW(28),
    FARROW_SLOT_ROW(32), FARROW_SLOT_ROW(36), FARROW_SLOT_ROW(40), FARROW_SLOT_ROW(44),
    FARROW_SLOT_ROW(48), FARROW_SLOT_ROW(52), FARROW_SLOT_ROW(56), FARROW_SLOT_ROW(60),
#undef FARROW_SLOT_ROW
};

std::uint32_t decode_vertices_generic(const tandril::GuestMemory& memory, std::uint32_t address,
                                      std::uint32_t vertex_type, std::uint32_t count,
                                      std::vector<DecodedVertex>& vertices, const float* bones) {
  const VertexLayout layout = vertex_layout(vertex_type);
  const std::uint32_t size = layout.stride * vertex_morph_count(vertex_type);
  if (size == 0) return 0;
  // The product is widened first: 0x10000000 vertices of 32 bytes would wrap to 0 in 32 bits and
  // ask for an empty range.
  const std::uint8_t* host =
      count != 0 ? memory.host_pointer_const(address, static_cast<std::uint64_t>(count) * size) : nullptr;
  run_generic(memory, host, address, vertex_type, layout, size, count, vertices, bones);
  return size;
}

std::uint32_t decode_vertices(const tandril::GuestMemory& memory, std::uint32_t address, std::uint32_t vertex_type,
                              std::uint32_t count, std::vector<DecodedVertex>& vertices, const float* bones) {
  const VertexLayout layout = vertex_layout(vertex_type);
  const std::uint32_t morphs = vertex_morph_count(vertex_type);
  const std::uint32_t size = layout.stride * morphs;
  if (size == 0) return 0;
  static CachedFlag check_switch("CHECK_DECODE");
  const bool check = check_switch.get();

  const std::uint8_t* host =
      count != 0 ? memory.host_pointer_const(address, static_cast<std::uint64_t>(count) * size) : nullptr;
  const std::uint32_t position_format = vertex_position_format(vertex_type);
  // Each condition guards the fast road: the decoders need host memory, morphed types go to
  // run_generic, and position format 0 has a null slot that must not be called.
  if (host != nullptr && morphs == 1 && position_format != 0) {
    static CachedFlag no_fast_switch("NO_FAST_DECODE");
    const bool no_fast = no_fast_switch.get();
    // The check outranks both ways of turning the specialised decoders off, since it needs their
    // output to compare.
    if (check || (!no_fast && !perf_alternate(kAltDecode))) {
      const std::uint32_t weight_format = vertex_weight_format(vertex_type);
      VertexFormat format;
      format.texcoord_format = vertex_texcoord_format(vertex_type);
      format.colour_format = vertex_colour_format(vertex_type);
      format.weight_count = vertex_weight_count(vertex_type);
      format.weights_offset = layout.weights;
      format.texcoord_offset = layout.texcoord;
      format.colour_offset = layout.colour;
      format.normal_offset = layout.normal;
      format.position_offset = layout.position;
      format.stride = size;
      format.through = vertex_through(vertex_type);
      format.skinning = weight_format != 0 && bones != nullptr && !format.through;
      const FastVertexDecoder decoder =
          fast_vertex_decoders[weight_format * 16 + vertex_normal_format(vertex_type) * 4 + position_format];
      // Sized first because the decoder writes through a plain pointer and cannot grow the vector.
      vertices.resize(count);
      decoder(host, count, format, vertices.data(), bones);
      if (!check) return size;
      DecodeCheck& state = decode_check();
      // Despite its name, reference receives the specialised output. It must be copied before
      // run_generic, which clears vertices; the caller then ends up with the generic result.
      state.reference.assign(vertices.begin(), vertices.end());
      run_generic(memory, host, address, vertex_type, layout, size, count, vertices, bones);
      compare_runs(vertex_type, vertices);
      return size;
    }
  }
  // Also clears what an earlier run left in the caller's vector.
  if (count == 0) {
    vertices.clear();
    return size;
  }
  run_generic(memory, host, address, vertex_type, layout, size, count, vertices, bones);
  return size;
}

DecodeCheckCounts decode_check_counts() {
  const DecodeCheck& check = decode_check();
  return {check.compared, check.differed};
}

// Replaces the whole object, so the saved reference run goes along with the counts.
void reset_decode_check() { decode_check() = DecodeCheck{}; }
}  // namespace velmora::gpu
