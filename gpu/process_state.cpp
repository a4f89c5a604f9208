/*
 * Returns the GPU layer's process-wide values and hooks to their starting state by calling each
 * module's own reset or setter in turn; it keeps no state of its own.
 */
#include "gpu/process_state.h"

#include "gpu/decode_pool.h"
#include "gpu/draw_diagnostics.h"
#include "gpu/draw_geometry.h"
#include "gpu/frame_rate_ladder.h"
#include "gpu/input_script.h"
#include "gpu/level_horizon.h"
#include "gpu/renderer_settings.h"
#include "gpu/tilt.h"

namespace velmora::gpu {

void reset_gpu_state() {
  set_vblanks_per_game_frame(2);
  reset_draw_geometry_counts();
  reset_diagnostic_switches();
  set_level_horizon_angle(0.0f);
  reset_input_script();
  reset_tilt_state();
}

void reset_gpu_services() {
  reset_renderer_queries();
  set_hardware_thread_source(nullptr);
}

}  // namespace velmora::gpu
