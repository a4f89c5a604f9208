/*
 * Splits the reset of GE processing in two: one call restarts counters and trace records, the
 * other replaces the renderer hooks and the settings query with empty ones, so neither implies the
 * other.
 */
#include "ge/process_state.h"

#include "ge/block_transfer.h"
#include "ge/draw_prim.h"
#include "ge/ge_processor.h"
#include "ge/ge_report.h"
#include "ge/ge_state.h"
#include "ge/patches.h"
#include "ge/perf_stats.h"
#include "ge/texture_decode.h"
#include "ge/vertex_decode.h"

namespace velmora::gpu {

void reset_ge_state() {
  reset_ge_run_counter();
  reset_draw_traces();
  reset_patch_trace();
  reset_ge_state_traces();
  reset_decode_check();
  reset_texture_check();
  reset_ge_report();
  reset_perf_stats();
}

void reset_ge_services() {
  set_transfer_renderer(TransferRenderer{});
  perf_stats_queries() = PerfStatsQueries{};
}

}  // namespace velmora::gpu
