#pragma once

// Developer tools that watch, search and change guest RAM while the game runs,
// for the people who build the game modifications: words printed when they
// change, RAM dumps, fixed values written every frame, searches for a number
// with pokes at the places found, 16-bit fields that move by a step while the
// camera turns, and the search for the words that hold the camera's angles.
// Each tool is off unless its FARROW_ switch is set; every switch is read once.
// Emulation thread only, once per flip.

#include <cstdint>

#include "core/runtime.h"
#include "gpu/vulkan_renderer.h"

namespace velmora {

// The flip's step: every enabled tool once, the camera tools with the probe
// of the active renderer.
void run_memory_tools(tandril::Runtime& runtime);

// The same with the camera probe given (null: no valid probe this frame).
void run_memory_tools_with_probe(tandril::Runtime& runtime, const gpu::CameraProbe* probe);

// Forgets every switch read and everything the tools kept.
void reset_memory_tools();

// The numbers of the switches: optional blanks and sign, then decimal, "0x"
// hexadecimal or leading-zero octal digits, up to the first character that
// does not fit; end (when not null) receives where reading stopped.
// Unsigned: a minus sign negates modulo 2^32, a value beyond 32 bits is
// 0xFFFFFFFF. Signed: clamped to the 32-bit range.
std::uint32_t read_switch_u32(const char* text, const char** end = nullptr);
std::int32_t read_switch_i32(const char* text, const char** end = nullptr);

}  // namespace velmora
