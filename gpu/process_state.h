#pragma once

namespace velmora::gpu {

// Puts the renderer's process-wide values back to their start: the game
// frame period (two vblanks until the renderer takes the profile's), the
// counts of dropped draws and of the direct-vertex check, the level
// horizon's angle (0), the input script and the tilt. Every
// boot runs it (through the boot services); the test programs run it before
// every test case.
void reset_gpu_state();

// Empties the seams the layers above fill in at start-up: the renderer's
// settings query and window-size query, and the hardware-thread count the
// decode pool sizes itself by.
void reset_gpu_services();

}  // namespace velmora::gpu
