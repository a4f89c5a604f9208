#pragma once

// System memory and its neighbours: partition memory and memory blocks, the
// guest's console printf, the volatile-memory lock and the DMA copy.

#include "core/context.h"

namespace tandril {

// The volatile area handed out by the volatile-memory lock.
inline constexpr u32 kVolatileMemoryAddress = 0x08400000;
inline constexpr u32 kVolatileMemorySize = 0x00400000;
// sceKernelVolatileMemTryLock while the lock is held.
inline constexpr u32 kErrorVolatileMemoryLocked = 0x802B0200;

// Where the DMA copy reports copies out of VRAM while FARROW_TRACE_FB_TEXTURES
// is set (destination, source, byte count). GE processing installs it; while
// it is null such copies are only traced.
using FbTextureRangeRecorder = void (*)(u32 destination, u32 source, u32 size);
void set_fb_texture_range_recorder(FbTextureRangeRecorder recorder);

// Releases the volatile-memory lock and restarts the DMA-copy trace's line
// count.
void reset_sysmem_state();

// Whether the volatile-memory lock is held.
bool volatile_memory_locked();

}  // namespace tandril
