// The renderer's side of the draw and flip diagnostics: what a draw adds to
// the scene counters and prints, and what the flip does with them.

#include <cstdio>
#include <iostream>

#include "base/env.h"
#include "ge/perf_stats.h"
#include "gpu/draw_diagnostics.h"
#include "gpu/renderer_impl.h"
#include "gpu/tilt.h"

namespace velmora::gpu {

namespace {

// Clip coordinates of a point through world, view and projection.
std::array<float, 4> clip_position(const DrawCall& draw, float x, float y, float z) {
  // The point is a row vector multiplied from the left, so the translation sits in elements 12 to
  // 14 of each matrix. Each pass builds q apart from p because all four outputs need the old
  // components.
  std::array<float, 4> p{x, y, z, 1.0f};
  for (const float* m : {draw.world, draw.view, draw.projection}) {
    std::array<float, 4> q{};
    for (int j = 0; j < 4; ++j) q[j] = p[0] * m[j] + p[1] * m[4 + j] + p[2] * m[8 + j] + p[3] * m[12 + j];
    p = q;
  }
  return p;
}

// a x b for row-vector matrices (a applied first).
std::array<float, 16> product(const float* a, const float* b) {
  std::array<float, 16> r{};
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      float s = 0.0f;
      for (int k = 0; k < 4; ++k) s += a[i * 4 + k] * b[k * 4 + j];
      r[i * 4 + j] = s;
    }
  }
  return r;
}

// The process-wide caps of the traces.
struct TraceCounts {
  // Lines printed so far, not draws seen: diagnose_draw_after stops at 4 clears and 12 draws, and
  // only reset_render_trace_counts() lets them print again.
  std::uint32_t clears = 0;
  std::uint32_t draws = 0;
};
TraceCounts& trace_counts() {
  static TraceCounts counts;
  return counts;
}

// Gathers results over all frames, so the periodic summary covers everything since the last
// reset_render_trace_counts().
GpuDecodeTally& decode_tally() {
  static GpuDecodeTally tally;
  return tally;
}

}  // namespace

void reset_render_trace_counts() {
  trace_counts() = TraceCounts{};
  decode_tally() = GpuDecodeTally{};
}

// Compares what the GPU wrote into the check buffer with the records kept in this slot. The buffer
// is read straight through its mapping, so the GPU must have finished the slot's work before this
// runs.
void VulkanRenderer::Impl::report_gpu_decode_check(FrameSlot& slot) {
  if (!gpu_decode_check || check_buffer.mapped == nullptr) return;
  GpuDecodeCheck& check = slot.decode_check;
  GpuDecodeTally& tally = decode_tally();
  const std::span<const float> written(static_cast<const float*>(check_buffer.mapped), kCheckBufferBytes / 4);
  tally_gpu_decode(tally, check.records, check.vertices, check.referenced, written, std::cout);
  // Emptied once tallied, so the next use of the slot does not count the same records again.
  check.clear();
  if (tally.draws != 0 && frame_number % 300 == 0) print_gpu_decode_summary(tally, std::cout);
}

// The switches are reset before anything is derived from them. flip_diagnostics is wider than
// draw_diagnostics because the direct and replay checks need work at the flip even when no draw is
// traced. The frame-rate cycle is rebuilt from nothing, which drops any progress through an
// earlier list.
void VulkanRenderer::Impl::read_diagnostic_switches() {
  reset_diagnostic_switches();
  draw_diagnostics = diagnostic_switches().draws;
  flip_diagnostics = draw_diagnostics || diagnostic_switches().check_direct ||
                     diagnostic_switches().check_replay || diagnostic_switches().check_replay_after.has_value();
  frame_rate_cycle = FrameRateCycle{};
  frame_rate_cycle.modes = parse_frame_rate_cycle();
  frame_rate_cycle.period_seconds = cycle_period_seconds(env_value("FRAME_RATE_CYCLE_SECONDS"));
}

// The switch holds a frame number, not a flag, so sprites are traced in that single frame, and
// only while draw diagnostics are on.
bool VulkanRenderer::Impl::sprite_trace_frame() const {
  const auto& frame = diagnostic_switches().trace_sprites;
  return draw_diagnostics && frame && *frame == frame_number;
}

// Dumps the draw if a switch asks for it, then returns drop_draw's answer. Dumping comes first so
// that a draw about to be dropped still shows up in the dump.
bool VulkanRenderer::Impl::diagnose_draw_before(const DrawCall& draw, const DrawFlags& flags) {
  const DiagnosticSwitches& s = diagnostic_switches();
  bool dumped = s.dump_frame && *s.dump_frame == frame_number;
  // Asked even when the frame number has already matched, because the window keeps its own state
  // in dump_window.
  if (s.dump_frame_after && dump_window_draw(dump_window, *s.dump_frame_after, frame_number, std::cout)) dumped = true;
  if (dumped) dump_draw(draw, flags.clear, flags.through, std::cout);
  return drop_draw(draw_dropper, s, frame_number, flags.clear || flags.through);
}

// Reads the vertices from draw_lists.expanded, so it has to run after that list is filled for this
// draw and before the next draw replaces it. It prints the capped traces and feeds the scene
// counters that run_flip_diagnostics reports and resets.
void VulkanRenderer::Impl::diagnose_draw_after(const DrawCall& draw, const DrawFlags& flags) {
  const DiagnosticSwitches& s = diagnostic_switches();
  const std::vector<GpuVertex>& ex = draw_lists.expanded;
  std::ostream& out = std::cout;
  if (s.trace_ge && frame_draw_count < 400 && !ex.empty()) {
    const GpuVertex& a = ex.front();
    // The sixth vertex, or the last one of a shorter list: 3 vertices give index 2. The test for
    // an empty list above keeps size() - 1 from wrapping.
    const GpuVertex& b = ex[std::min<std::size_t>(5, ex.size() - 1)];
    const TextureState& t = draw.texture;
    out << "[ge] prim=" << static_cast<int>(draw.prim) << (flags.through ? " through" : " transform")
        << " verts=" << ex.size() << " p0=(" << a.x << "," << a.y << "," << a.z << ") p1=(" << b.x << "," << b.y
        << ") uv0=(" << a.u << "," << a.v << ") uv1=(" << b.u << "," << b.v << ") tex=" << (flags.textured ? 1 : 0)
        << " fmt=" << static_cast<int>(t.format) << " size=" << t.width << "x" << t.height
        << " bufw=" << t.buffer_width << " swizzled=" << (t.swizzled ? 1 : 0) << " addr=0x" << std::hex << t.address
        << " target=0x" << draw.fb_address << std::dec << " stride=" << draw.fb_width
        << " blend=" << (draw.blend_enabled ? 1 : 0) << '\n';
  }
  if (sprite_trace_frame()) trace_sprites(draw, flags);
  if (s.trace_3d) {
    TraceCounts& counts = trace_counts();
    if (flags.clear && counts.clears < 4) {
      ++counts.clears;
      // Bit 0 is colour, bit 1 alpha and bit 2 depth, so flags 5 print colour=1 alpha=0 depth=1.
      // The z range is that of the first and last vertex, not a minimum and maximum.
      out << "[3d] clear#" << counts.clears << " flags=" << draw.clear_flags << " (colour=" << (draw.clear_flags & 1)
          << " alpha=" << ((draw.clear_flags >> 1) & 1) << " depth=" << ((draw.clear_flags >> 2) & 1)
          << ") through=" << (flags.through ? 1 : 0) << " verts=" << ex.size() << " z="
          << (ex.empty() ? 0.0f : ex.front().z) << ".." << (ex.empty() ? 0.0f : ex.back().z) << '\n';
    }
    if (!flags.through) {
      if (counts.draws < 12) {
        ++counts.draws;
        out << "[3d] draw#" << counts.draws << " prim=" << static_cast<int>(draw.prim) << " vtype=0x" << std::hex
            << draw.vertex_type << std::dec << " verts=" << ex.size() << " clear=" << (flags.clear ? 1 : 0) << "/"
            << draw.clear_flags << " ztest=" << (draw.depth_test ? 1 : 0) << " zfunc=" << draw.depth_func
            << " zwrite=" << (draw.depth_write ? 1 : 0) << " zrange=[" << draw.min_z << "," << draw.max_z
            << "] cull=" << (draw.cull_enabled ? 1 : 0) << " cw=" << (draw.cull_face ? 1 : 0)
            << " blend=" << (draw.blend_enabled ? 1 : 0) << " tex=" << (flags.textured ? 1 : 0) << '\n';
        out << "  viewport scale=(" << draw.viewport_scale_x << "," << draw.viewport_scale_y << ","
            << draw.viewport_scale_z << ") offset=(" << draw.viewport_center_x << "," << draw.viewport_center_y << ","
            << draw.viewport_center_z << ") region=(" << draw.offset_x << "," << draw.offset_y << ") scissor=("
            << draw.scissor_x1 << "," << draw.scissor_y1 << ")-(" << draw.scissor_x2 << "," << draw.scissor_y2
            << ")\n";
        print_matrix(out, "world", draw.world);
        print_matrix(out, "view ", draw.view);
        print_matrix(out, "proj ", draw.projection);
        // World is applied first, then view, then projection, in the same order as clip_position,
        // so the printed matrix and the clip coordinates below agree.
        const std::array<float, 16> wv = product(draw.world, draw.view);
        const std::array<float, 16> wvp = product(wv.data(), draw.projection);
        print_matrix(out, "wvp  ", wvp.data());
        for (std::size_t i = 0; i < std::min<std::size_t>(3, ex.size()); ++i) {
          const std::array<float, 4> c = clip_position(draw, ex[i].x, ex[i].y, ex[i].z);
          out << "  v" << i << " obj=(" << ex[i].x << "," << ex[i].y << "," << ex[i].z << ") clip=(" << c[0] << ","
              << c[1] << "," << c[2] << "," << c[3] << ")";
          // With w at zero the division has no usable result, so only the clip coordinates are
          // printed.
          if (c[3] != 0.0f) out << " ndc=(" << c[0] / c[3] << "," << c[1] / c[3] << "," << c[2] / c[3] << ")";
          out << '\n';
        }
      }
      // From here on the 12-draw cap does not apply: the scene counters take in every transformed
      // draw while the 3D trace is on.
      ++scene.targets[draw.fb_address];
      for (const GpuVertex& v : ex) {
        const std::array<float, 4> c = clip_position(draw, v.x, v.y, v.z);
        ++scene.vertices;
        // Written as a negation so that a NaN w also counts as behind. Such vertices are left out
        // of the extents, because dividing by a zero or negative w would give meaningless bounds.
        if (!(c[3] > 0.0f)) {
          ++scene.behind;
          continue;
        }
        const float n[3] = {c[0] / c[3], c[1] / c[3], c[2] / c[3]};
        bool inside = true;
        for (int k = 0; k < 3; ++k) {
          scene.min[k] = std::min(scene.min[k], n[k]);
          scene.max[k] = std::max(scene.max[k], n[k]);
          // All three axes must lie in -1 to 1. Clip (1, -3, 0, 2) becomes (0.5, -1.5, 0): it
          // widens the y minimum but is not counted as on screen.
          inside = inside && n[k] >= -1.0f && n[k] <= 1.0f;
        }
        if (inside) ++scene.onscreen;
      }
    }
  }
  // Stands outside the 3D trace because the camera probe at the flip needs these views even when
  // that trace is off.
  if (s.cameras() && !flags.through) add_view_record(scene.views, draw.view, flags.element_count);
}

void VulkanRenderer::Impl::trace_sprites(const DrawCall& draw, const DrawFlags& flags) {
  const TextureState& t = draw.texture;
  const std::vector<DecodedVertex>& vs = draw.vertices;
  std::ostream& out = std::cout;
  if (draw.prim != 6) {
    // The bounds start inside out so that the first vertex sets both ends. A draw without vertices
    // prints these starting values.
    float lo[4] = {1e9f, 1e9f, 1e9f, 1e9f};
    float hi[4] = {-1e9f, -1e9f, -1e9f, -1e9f};
    for (const DecodedVertex& v : vs) {
      const float f[4] = {v.x, v.y, v.u, v.v};
      for (int k = 0; k < 4; ++k) {
        lo[k] = std::min(lo[k], f[k]);
        hi[k] = std::max(hi[k], f[k]);
      }
    }
    out << "[sprite] other prim=" << static_cast<int>(draw.prim) << (flags.through ? " through" : " transform")
        << " n=" << flags.element_count << " pos=(" << lo[0] << "," << lo[1] << ")-(" << hi[0] << "," << hi[1]
        << ") uv=(" << lo[2] << "," << lo[3] << ")-(" << hi[2] << "," << hi[3] << ") tex=" << (flags.textured ? 1 : 0)
        << " 0x" << std::hex << t.address << std::dec << " " << t.width << "x" << t.height
        << " fmt=" << static_cast<int>(t.format) << " filter=" << t.min_filter << "/" << t.mag_filter << '\n';
    return;
  }
  // Transformed sprites are skipped.
  if (!flags.through) return;
  // Each sprite is a pair of opposite corners. A leftover vertex is ignored, so 5 vertices give 2
  // lines. The printed colour is that of the second corner.
  for (std::size_t i = 0; i + 1 < vs.size(); i += 2) {
    const DecodedVertex& a = vs[i];
    const DecodedVertex& b = vs[i + 1];
    out << "[sprite] pos=(" << a.x << "," << a.y << ")-(" << b.x << "," << b.y << ") uv=(" << a.u << "," << a.v
        << ")-(" << b.u << "," << b.v << ") tex=" << (flags.textured ? 1 : 0) << " 0x" << std::hex << t.address
        << std::dec << " " << t.width << "x" << t.height << " fmt=" << static_cast<int>(t.format)
        << " filter=" << t.min_filter << "/" << t.mag_filter << " wrap=" << t.wrap_u << "/" << t.wrap_v
        << " blend=" << (draw.blend_enabled ? 1 : 0) << " color=0x" << std::hex << b.colour << std::dec << '\n';
  }
}

// Called once a flip, after the frame's draws have added to scene. It prints what the switches ask
// for, then hands on the roll and empties the counters for the next frame.
void VulkanRenderer::Impl::run_flip_diagnostics(std::uint32_t showing) {
  if (flip_diagnostics) {
    const DiagnosticSwitches& s = diagnostic_switches();
    if (s.trace_3d && scene.transformed_draws > 0) print_scene_lines(std::cout, frame_number, showing, scene);
    if (s.cameras() && !scene.views.empty()) {
      camera = probe_camera(scene.views, previous_yaw);
      if (s.trace_camera) print_camera_line(std::cout, frame_number, pad, camera, scene.views.size());
    }
    // Cleared even when no camera was probed, so views do not pile up from one flip to the next.
    scene.views.clear();
    if (s.check_direct && frame_number % 300 == 0) {
      const DirectCheckCounts counts = direct_check_counts();
      std::cout << "[direct-check] " << counts.compared << " draws compared, " << counts.differed << " differed\n";
    }
  }
  // Runs with diagnostics off as well, since the game's roll is used outside the traces. It must
  // come before reset_counters().
  set_game_roll(scene.roll_count != 0, scene.roll);
  scene.reset_counters();
}

void VulkanRenderer::Impl::run_frame_rate_cycle(std::int64_t now_ns) {
  const std::optional<FrameRateMode> mode = frame_rate_cycle_step(frame_rate_cycle, now_ns);
  if (!mode) return;
  const auto wanted = static_cast<std::int32_t>(*mode);
  // Setting the rate is skipped when the mode is already in force, but the line below is still
  // printed for each step of the cycle.
  if (wanted != frame_rate_mode) set_frame_rate(static_cast<std::uint32_t>(wanted));
  std::printf("[interp] cycle: frame rate %s\n", *mode <= FrameRateMode::k120 ? frame_rate_mode_word(*mode) : "display");
  // Standard output may be buffered when it goes to a file or pipe; the flush makes the line
  // appear at the moment of the change.
  std::fflush(stdout);
}

bool VulkanRenderer::Impl::replay_check_now() {
  const DiagnosticSwitches& s = diagnostic_switches();
  bool due = s.check_replay && frame_number % 150 == 0;
  // Asked whether or not the first rule is already due, as it works on its own replay_schedule.
  if (s.check_replay_after && replay_check_due(replay_schedule, *s.check_replay_after, frame_draw_count)) due = true;
  return due;
}

}  // namespace velmora::gpu
