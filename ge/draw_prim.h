#pragma once

// Primitive drawing (command 0x04): refills the GE processor's one DrawCall
// from its state, reads the indices, decodes the vertices (or hands the raw
// guest vertices to the renderer), advances the list's addresses and passes
// the record to the processor's draw callback, the renderer's seam.

#include <cstdint>

#include "ge/draw_call.h"
#include "ge/ge_processor.h"

namespace tandril {
class GuestMemory;
}

namespace velmora::gpu {

// Copies the processor's current state into draw. Leaves prim, vertices,
// indices, index_address, count and the raw fields alone.
void snapshot_draw_state(const GeProcessor& ge, DrawCall& draw);

// A guest range a primitive or patch asked for that does not fit: the first
// one is noted on standard output, later ones are skipped silently.
void note_skipped_range(const char* what, std::uint32_t address, std::uint64_t length);
// Reports skipped primitives again and forgets the lit draws traced.
void reset_draw_traces();

// Indices that span more vertices than this, counted from the smallest, are
// not decoded as one range (a few indices far apart would cost millions of
// vertices): only the vertices they reference are, each once per index.
inline constexpr std::uint64_t kDenseIndexRange = 65536;

// Notes the first primitive or patch decoded that way (note_once).
void note_sparse_indices(const char* what, std::uint64_t range, std::uint32_t count);

// Command 0x04 with its data: count in bits 0-15, primitive type in 16-18.
void draw_primitive(GeProcessor& ge, DrawCall& draw, tandril::GuestMemory& memory, unsigned data);

}  // namespace velmora::gpu
