#pragma once

namespace velmora::gpu {

// Puts every process-wide object of GE processing back to its start state:
// the run counter of display lists, the trace records (patches, lit draws,
// material and lighting values, the skipped-primitive note), the counts of the
// vertex and texture decode checks, the framebuffer-texture ranges, the
// ignored-command counts and the performance counters. Every boot runs it
// (through the boot services); the test programs run it before every test
// case.
void reset_ge_state();

// Empties the seams the layers above fill in at start-up: the renderer's
// block-transfer hooks and the performance counters' settings query.
void reset_ge_services();

}  // namespace velmora::gpu
