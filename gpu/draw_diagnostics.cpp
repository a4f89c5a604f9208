// The draw statistics and developer diagnostics of the renderer: switches,
// scene counters, frame dumps, dropped draws, the camera probe, the
// frame-rate cycle and the scheduling of replay checks.

#include "gpu/draw_diagnostics.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <ios>

#include "base/env.h"
#include "base/switches.h"

namespace velmora::gpu {

namespace {

constexpr float kDegrees = 57.29578f;

// Empty when the number cannot be parsed, so that an explicit 0 stays distinct from a switch that
// is not set.
std::optional<std::uint64_t> decimal_switch(const char* name) {
  std::uint64_t value = 0;
  if (!parse_switch_number(env_value(name), value, 10)) return std::nullopt;
  return value;
}

// Presence is enough: a value of "0" switches the flag on too.
bool flag_switch(const char* name) { return env_value(name) != nullptr; }

DiagnosticSwitches read_switches() {
  DiagnosticSwitches s;
  s.dump_frame = decimal_switch("DUMP_FRAME");
  s.dump_frame_after = decimal_switch("DUMP_FRAME_AFTER");
  if (const auto range = parse_draw_range(env_value("SKIP_DRAWS"))) {
    s.skip = true;
    s.skip_first = range->first;
    s.skip_last = range->second;
  }
  if (const auto range = parse_draw_range(env_value("ONLY_DRAWS"))) {
    s.only = true;
    s.only_first = range->first;
    s.only_last = range->second;
  }
  s.trace_ge = flag_switch("TRACE_GE");
  s.trace_sprites = decimal_switch("TRACE_SPRITES");
  s.trace_3d = flag_switch("TRACE_3D");
  s.trace_camera = flag_switch("TRACE_CAMERA");
  // TRACE_CAMERA takes precedence, so the two camera modes are not on together.
  s.find_camera = !s.trace_camera && flag_switch("FIND_CAMERA");
  s.check_direct = flag_switch("CHECK_DIRECT_VERTICES");
  s.check_replay = flag_switch("CHECK_REPLAY");
  s.check_replay_after = decimal_switch("CHECK_REPLAY_AFTER");
  if (const char* folder = env_value("SCREENSHOT_DIR")) s.screenshot_dir = folder;
  // Sums up the switches that need per-draw work. The optional numbers count when they hold any
  // value, even 0; the direct-vertex and replay checks and the screenshot folder do not set it.
  s.draws = s.dump_frame || s.dump_frame_after || s.skip || s.only || s.trace_ge || s.trace_sprites || s.trace_3d ||
            s.cameras();
  return s;
}

// The parsed switches with the switch generation they were read at; empty until the first use and
// after a reset.
struct CachedDiagnostics {
  std::optional<DiagnosticSwitches> switches;
  std::uint32_t generation = 0;
};
CachedDiagnostics& cached_diagnostics() {
  static CachedDiagnostics cached;
  return cached;
}

// Clip coordinates of a point through world, view and projection.
std::array<float, 4> to_clip(const DrawCall& draw, float x, float y, float z) {
  std::array<float, 4> p{x, y, z, 1.0f};
  for (const float* m : {draw.world, draw.view, draw.projection}) {
    std::array<float, 4> q{};
    for (int j = 0; j < 4; ++j) {
      // Row vector times matrix, with the translation in elements 12 to 14: an identity matrix
      // with m[12] = 5 moves x = 1 to 6. The loop order therefore applies world first and
      // projection last.
      q[j] = p[0] * m[j] + p[1] * m[4 + j] + p[2] * m[8 + j] + p[3] * m[12 + j];
    }
    p = q;
  }
  return p;
}

std::uint32_t rgb24(std::uint32_t colour) { return colour & 0xFFFFFFu; }

}  // namespace

// Both numbers are required: "12-40" gives {12, 40}, while "12" gives nothing. Their order is not
// checked, and drop_draw treats both ends as included.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_draw_range(const char* text) {
  if (text == nullptr) return std::nullopt;
  unsigned a = 0;
  unsigned b = 0;
  if (std::sscanf(text, "%u-%u", &a, &b) != 2) return std::nullopt;
  return std::pair<std::uint32_t, std::uint32_t>{a, b};
}

// Reads the environment again only after the generation has changed, so it is cheap enough to call
// often. The reference points into the cache: a later call may overwrite what it refers to, and
// reset_diagnostic_switches destroys it, so do not keep it.
const DiagnosticSwitches& diagnostic_switches() {
  CachedDiagnostics& cached = cached_diagnostics();
  const std::uint32_t generation = cached_switch_generation();
  if (!cached.switches || cached.generation != generation) {
    cached.switches = read_switches();
    cached.generation = generation;
  }
  return *cached.switches;
}

void reset_diagnostic_switches() {
  cached_diagnostics().switches.reset();
  reset_render_trace_counts();
}

void SceneProbe::reset_counters() {
  through_draws = 0;
  transformed_draws = 0;
  roll_count = 0;
  roll = 0.0f;
  vertices = 0;
  onscreen = 0;
  behind = 0;
  // Inverted limits, so that the first value compared replaces both. If none is, print_scene_lines
  // shows these numbers.
  min = {1e30f, 1e30f, 1e30f};
  max = {-1e30f, -1e30f, -1e30f};
  targets.clear();
}

// Angle in degrees by which the projection turns the picture. Dividing by the lengths a and b
// removes the separate x and y scales, so the aspect ratio does not skew it: m[0] = 0, m[1] = 1.8,
// m[4] = -1, m[5] = 0 gives atan2(1, 0), 90 degrees.
float projection_roll(const float* m) {
  const float a = std::hypot(m[0], m[4]);
  const float b = std::hypot(m[1], m[5]);
  // Written as a negated comparison so that a NaN length also returns 0 instead of reaching the
  // division.
  if (!(a > 0.0f) || !(b > 0.0f)) return 0.0f;
  return std::atan2(m[1] / b, m[0] / a) * kDegrees;
}

void count_draw_for_roll(SceneProbe& probe, bool through, std::uint32_t elements, const float* projection) {
  if (through) {
    ++probe.through_draws;
    return;
  }
  ++probe.transformed_draws;
  // The roll comes from the largest transformed draw since the last reset. A tie keeps the earlier
  // draw, and a draw with no elements never sets it.
  if (elements > probe.roll_count) {
    probe.roll_count = elements;
    probe.roll = projection_roll(projection);
  }
}

void add_view_record(std::vector<ViewRecord>& views, const float* view, std::uint32_t elements) {
  for (ViewRecord& r : views) {
    // Exact comparison of all 16 floats: views that differ in the last bit get records of their
    // own, while repeated ones add up their elements for probe_camera.
    if (std::equal(r.view.begin(), r.view.end(), view)) {
      r.count += elements;
      return;
    }
  }
  ViewRecord r;
  std::copy_n(view, 16, r.view.begin());
  r.count = elements;
  views.push_back(r);
}

// Must be called once for each draw, because the call itself hands out the draw's number. Numbers
// start again at 0 when the frame changes.
bool drop_draw(DrawDropper& dropper, const DiagnosticSwitches& switches, std::uint64_t frame, bool clear_or_through) {
  // Clears and through draws leave before they are numbered, so the ranges count the remaining
  // draws only.
  if ((!switches.skip && !switches.only) || clear_or_through) return false;
  if (frame != dropper.frame) {
    dropper.frame = frame;
    dropper.next = 0;
  }
  const std::uint32_t n = dropper.next++;
  // Both ends are included, and with both switches a draw must pass each test: ONLY_DRAWS 3-5 with
  // SKIP_DRAWS 4-4 keeps draws 3 and 5.
  if (switches.skip && n >= switches.skip_first && n <= switches.skip_last) return true;
  if (switches.only && (n < switches.only_first || n > switches.only_last)) return true;
  return false;
}

// Decides on a frame's first draw whether that frame is dumped, from the draw count of the frame
// before it. A frame at or under the threshold opens a window of four frames. With threshold 10, a
// frame of 8 draws followed by busy ones dumps the next four, as open runs 4, 3, 2, 1 and then 0.
bool dump_window_draw(DumpWindow& window, std::uint64_t threshold, std::uint64_t frame, std::ostream& out) {
  if (!window.seen || frame != window.frame) {
    char line[48];
    std::snprintf(line, sizeof line, "[draw] frame %llu\n", static_cast<unsigned long long>(frame));
    // The first frame seen has no predecessor to judge by, so it cannot open the window. Another
    // small frame while the window is open sets it back to 4.
    if (window.seen && window.draws <= threshold) {
      window.open = 4;
      out << line;
    } else if (window.open > 0) {
      --window.open;
      if (window.open > 0) out << line;
    }
    window.seen = true;
    window.frame = frame;
    window.draws = 0;
  }
  ++window.draws;
  return window.open > 0;
}

// Writes one line of state for each draw, the single vertices if there are fewer than five, and
// for 3D draws two lines of statistics over the transformed vertices.
void dump_draw(const DrawCall& draw, bool clear, bool through, std::ostream& out) {
  char line[1024];
  const TextureState& t = draw.texture;
  // Clears and untextured draws print texture address 0, though the size and format fields still
  // show the stored state.
  const bool textured = t.enabled != 0 && !clear;
  std::snprintf(line, sizeof line,
                "[draw] fb %08x %s prim %d n %zu type %08x tex %08x %ux%u fmt %d blend %d %u/%u eq %u fix %06x/%06x "
                "depth %d%d f%u alpha %d f%u ref %u cull %d light %d mat %08x at %.0f %.0f %.0f verts %08x\n",
                draw.fb_address, clear ? "clear" : through ? "through" : "3d", draw.prim,
                static_cast<std::size_t>(draw.indices.empty() ? draw.count : draw.indices.size()), draw.vertex_type,
                textured ? t.address : 0u, static_cast<unsigned>(t.width), static_cast<unsigned>(t.height),
                static_cast<int>(t.format), draw.blend_enabled, draw.blend_src, draw.blend_dst, draw.blend_op,
                draw.blend_fix_a, draw.blend_fix_b, draw.depth_test, draw.depth_write, draw.depth_func,
                draw.alpha_test, draw.alpha_func, draw.alpha_ref, draw.cull_enabled, draw.lighting_enabled,
                draw.material_ambient, static_cast<double>(draw.world[12]), static_cast<double>(draw.world[13]),
                static_cast<double>(draw.world[14]), draw.vertex_address);
  out << line;
  const std::vector<DecodedVertex>& vs = draw.vertices;
  if (vs.size() < 5) {
    for (const DecodedVertex& v : vs) {
      std::snprintf(line, sizeof line, "[draw]   v %.1f %.1f %.1f uv %.3f %.3f colour %08x\n", v.x, v.y, v.z, v.u,
                    v.v, v.colour);
      out << line;
    }
  }
  // Through and clear draws have no use for the transform, and the averages below divide by the
  // vertex count.
  if (through || clear || vs.empty()) return;
  float wmin = 1e30f, wmax = -1e30f, ymin = 1e30f, ymax = -1e30f, zmin = 1e30f, zmax = -1e30f, xmin = 1e30f,
        xmax = -1e30f;
  std::size_t behind = 0, outside = 0;
  double sum[3] = {};
  unsigned amin = 255, amax = 0;
  for (const DecodedVertex& v : vs) {
    const std::array<float, 4> c = to_clip(draw, v.x, v.y, v.z);
    wmin = std::min(wmin, c[3]);
    wmax = std::max(wmax, c[3]);
    for (int k = 0; k < 3; ++k) sum[k] += static_cast<double>((v.colour >> (8 * k)) & 0xFFu);
    amin = std::min(amin, v.colour >> 24);
    amax = std::max(amax, v.colour >> 24);
    // Only points with positive w can be divided into screen space; the negated test catches NaN
    // as well. The w range, colour sums and alpha range above still include the vertices skipped
    // here. If all are skipped, the x, y and z ranges print their inverted start values.
    if (!(c[3] > 0.0f)) {
      ++behind;
      continue;
    }
    const float x = c[0] / c[3], y = c[1] / c[3], z = c[2] / c[3];
    xmin = std::min(xmin, x);
    xmax = std::max(xmax, x);
    ymin = std::min(ymin, y);
    ymax = std::max(ymax, y);
    zmin = std::min(zmin, z);
    zmax = std::max(zmax, z);
    // Counts depth only; a vertex beyond the left or right edge shows up in the x range instead.
    if (z < -1.0f || z > 1.0f) ++outside;
  }
  const double n = static_cast<double>(vs.size());
  std::snprintf(line, sizeof line, "[diag2]   yndc(front) %.2f..%.2f avgrgb %.0f %.0f %.0f alpha %u..%u\n", ymin, ymax,
                sum[0] / n, sum[1] / n, sum[2] / n, amin, amax);
  out << line;
  const DecodedVertex& v0 = vs.front();
  const LightingState& l = draw.lighting;
  std::snprintf(line, sizeof line,
                "[diag]   verts %zu w %.2f..%.2f behind %zu zndc %.3f..%.3f outside %zu xndc %.2f..%.2f | v0 col %08x "
                "uv %.2f %.2f pos %.1f %.1f %.1f | light en %d upd %u emis %06x amb %06x/%02x matdiff %06x mode %u "
                "lights %d%d%d%d | tex en %d fn %u tcc %d clutfmt %u clut %08x shift %u mask %02x off %u wrap %u%u "
                "filt %u%u uvscale %.3f %.3f | vp zs %.0f zo %.0f minz %u maxz %u clip fb %d\n",
                vs.size(), wmin, wmax, behind, zmin, zmax, outside, xmin, xmax, v0.colour, v0.u, v0.v, v0.x, v0.y,
                v0.z, draw.lighting_enabled, l.material_update, rgb24(l.material_emissive), rgb24(l.ambient_colour),
                l.ambient_alpha, rgb24(l.material_diffuse), l.light_mode, l.lights[0].enabled, l.lights[1].enabled,
                l.lights[2].enabled, l.lights[3].enabled, t.enabled, t.function, t.function_alpha, t.clut_format,
                t.clut_address, t.clut_shift, t.clut_mask, t.clut_start, t.wrap_u, t.wrap_v, t.min_filter,
                t.mag_filter, t.scale_u, t.scale_v, draw.viewport_scale_z, draw.viewport_center_z,
                static_cast<unsigned>(draw.min_z), static_cast<unsigned>(draw.max_z), 0);
  out << line;
}

// Each bracket takes elements four apart, so the translation, elements 12 to 14, stands last in
// the first three brackets.
void print_matrix(std::ostream& out, const char* label, const float* m) {
  out << "  " << label << " =";
  for (int i = 0; i < 4; ++i) {
    out << " [" << m[i] << ' ' << m[i + 4] << ' ' << m[i + 8] << ' ' << m[i + 12] << ']';
  }
  out << '\n';
}

// Takes the view that drew the most elements as the camera and derives angles and position from
// its matrix. Without views the result stays invalid and previous_yaw is untouched, so the next
// turn is measured from the last frame that had a view.
CameraProbe probe_camera(const std::vector<ViewRecord>& views, float& previous_yaw) {
  CameraProbe probe;
  if (views.empty()) return probe;
  const ViewRecord* best = &views.front();
  for (const ViewRecord& r : views) {
    // Strictly greater, so the earliest view wins a tie.
    if (r.count > best->count) best = &r;
  }
  const float* e = best->view.data();
  probe.valid = 1;
  probe.yaw = std::atan2(e[2], e[10]) * kDegrees;
  // Rounding can push the element slightly past 1, where asin would return NaN.
  probe.pitch = std::asin(std::clamp(e[6], -1.0f, 1.0f)) * kDegrees;
  // Undoes the view transform by multiplying the negated translation by the transposed rotation.
  // This holds for a view without scaling; with no rotation and e[12] = 5 the camera stands at x =
  // -5.
  probe.position[0] = -(e[0] * e[12] + e[1] * e[13] + e[2] * e[14]);
  probe.position[1] = -(e[4] * e[12] + e[5] * e[13] + e[6] * e[14]);
  probe.position[2] = -(e[8] * e[12] + e[9] * e[13] + e[10] * e[14]);
  // Brought into -180 to 180 so that crossing the seam does not look like a full turn: from 170 to
  // -170 is -340, which becomes 20.
  float turn = probe.yaw - previous_yaw;
  while (turn > 180.0f) turn -= 360.0f;
  while (turn < -180.0f) turn += 360.0f;
  probe.turn = turn;
  previous_yaw = probe.yaw;
  std::copy_n(e, 16, probe.view);
  return probe;
}

void print_camera_line(std::ostream& out, std::uint64_t frame, const PadState& pad, const CameraProbe& probe,
                       std::size_t views) {
  // fixed and setprecision stay in force on a stream, so the caller's formatting is saved here and
  // put back at the end.
  const std::ios_base::fmtflags flags = out.flags();
  const std::streamsize precision = out.precision();
  out << std::fixed << std::setprecision(4);
  // 128 is subtracted from the stick bytes, so a byte of 128 prints as 0.
  out << "[camera] frame " << frame << " stick=" << static_cast<int>(pad.right_x) - 128 << ","
      << static_cast<int>(pad.right_y) - 128 << " yaw=" << probe.yaw << " pitch=" << probe.pitch
      << " turn=" << probe.turn << " pos=" << std::setprecision(1) << probe.position[0] << "," << probe.position[1]
      << "," << probe.position[2] << " views=" << views << '\n';
  out.flags(flags);
  out.precision(precision);
}

void print_scene_lines(std::ostream& out, std::uint64_t frame, std::uint32_t showing, const SceneProbe& probe) {
  out << "[3d] frame " << frame << " through=" << probe.through_draws << " transformed=" << probe.transformed_draws
      << " showing=0x" << std::hex << showing << std::dec << " transformed targets:";
  // Addresses are hexadecimal and counts decimal; std::dec has to come back before each count
  // because std::hex persists.
  for (const auto& [address, count] : probe.targets) out << " 0x" << std::hex << address << std::dec << "x" << count;
  out << '\n';
  out << "     verts=" << probe.vertices << " onscreen=" << probe.onscreen << " behind=" << probe.behind << " ndc x["
      << probe.min[0] << "," << probe.max[0] << "] y[" << probe.min[1] << "," << probe.max[1] << "] z[" << probe.min[2]
      << "," << probe.max[2] << "]\n";
}

// Null, empty or non-numeric text gives 10 seconds. Text after the number is ignored, so "15s"
// gives 15, and anything below 2, negative numbers included, gives 1, which keeps the period
// positive.
std::int64_t cycle_period_seconds(const char* text) {
  if (text == nullptr || *text == '\0') return 10;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  if (end == text) return 10;
  return value < 2 ? 1 : value;
}

// Returns a mode only when a switch is due, so it can be called as often as convenient. The empty
// check also protects the modulo below.
std::optional<FrameRateMode> frame_rate_cycle_step(FrameRateCycle& cycle, std::int64_t now_ns) {
  if (cycle.modes.empty()) return std::nullopt;
  if (!cycle.started) {
    cycle.started = true;
    // Makes the first call due at once, without waiting for a period to pass.
    cycle.next_ns = now_ns;
  }
  if (now_ns < cycle.next_ns) return std::nullopt;
  const FrameRateMode mode = cycle.modes[cycle.index];
  cycle.index = (cycle.index + 1) % cycle.modes.size();
  // Counted from now and not from the planned time, so a late call causes no burst of catching up:
  // with a 10-second period, a switch made at 12 s puts the next at 22 s.
  cycle.next_ns = now_ns + cycle.period_seconds * 1'000'000'000;
  return mode;
}

// Expects the running draw total once a frame and works on the difference since the last call. A
// rise from at most threshold to above it starts twelve checks, this call's included: with
// threshold 100, a frame of 80 draws followed by a total going from 160 to 400 gives 80 and then
// 240, so checking starts.
bool replay_check_due(ReplayCheckSchedule& schedule, std::uint64_t threshold, std::uint64_t draw_count) {
  const std::uint64_t d = draw_count - schedule.previous_count;
  schedule.previous_count = draw_count;
  if (schedule.previous_draws <= threshold && threshold < d) schedule.remaining = 12;
  schedule.previous_draws = d;
  if (schedule.remaining == 0) return false;
  // Counts down even when later frames are small; another crossing sets it back to 12.
  --schedule.remaining;
  return true;
}

// Compares the vertices the GPU decoded with those the CPU decoded. In a record, r[0] is the
// output position in units of four floats, r[1] the first CPU vertex, r[2] the vertex count and
// r[3] the vertex type. Each compared vertex ends up in one of exact, within or differed.
void tally_gpu_decode(GpuDecodeTally& tally, std::span<const std::array<std::uint32_t, 4>> records,
                      std::span<const TriangleVertex> vertices, std::span<const std::uint8_t> referenced,
                      std::span<const float> written, std::ostream& out) {
  for (const std::array<std::uint32_t, 4>& r : records) {
    ++tally.draws;
    // 0x600 covers bits 9 and 10, the weight format; nonzero means the vertex carries weights.
    const bool skinned = (r[3] & 0x600u) != 0;
    for (std::uint32_t i = 0; i < r[2]; ++i) {
      const std::size_t at = std::size_t{r[1]} + i;
      // Vertices not marked as referenced are left out of the comparison, as are positions past
      // the end of either span.
      if (at >= referenced.size() || at >= vertices.size() || referenced[at] == 0) continue;
      // A vertex takes three groups of four floats: r[0] = 6 and i = 2 give (6 + 6) * 4 = 48, so
      // floats 48 to 59.
      const std::size_t first = (std::size_t{r[0]} + 3 * std::size_t{i}) * 4;
      if (first + 12 > written.size()) continue;
      ++tally.vertices;
      const TriangleVertex& e = vertices[at];
      // In the order of the written floats: u fills the slot after the position, v the one after
      // the normal, and the colour follows from its low byte up, scaled to 0 to 1.
      const float expected[12] = {e.x,
                                  e.y,
                                  e.z,
                                  e.u,
                                  e.nx,
                                  e.ny,
                                  e.nz,
                                  e.v,
                                  static_cast<float>(e.colour & 0xFFu) / 255.0f,
                                  static_cast<float>((e.colour >> 8) & 0xFFu) / 255.0f,
                                  static_cast<float>((e.colour >> 16) & 0xFFu) / 255.0f,
                                  static_cast<float>(e.colour >> 24) / 255.0f};
      const float* got = written.data() + first;
      // Components 0-2 (position) and 4-6 (normal) are measured against the
      // largest of their group; the others alone.
      auto group_scale = [&](int k) {
        // Starting at 1 makes errors on small values absolute, not relative. With an expected
        // position of (200, 0, 0), an error of 0.0001 in y counts as 5e-7.
        float largest = 1.0f;
        if (k <= 2 || (k >= 4 && k <= 6)) {
          const int base = k <= 2 ? 0 : 4;
          for (int j = base; j < base + 3; ++j) largest = std::max(largest, std::fabs(expected[j]));
        } else {
          largest = std::max(largest, std::fabs(expected[k]));
        }
        return largest;
      };
      bool differs = false;
      double worst = 0.0;
      for (int k = 0; k < 12; ++k) {
        if (got[k] == expected[k]) continue;
        differs = true;
        ++tally.inexact[skinned ? 1 : 0][static_cast<std::size_t>(k)];
        const double w = std::fabs(static_cast<double>(got[k]) - expected[k]) / group_scale(k);
        // std::max would silently drop a NaN, because comparisons with it are false; as infinity
        // it fails the limit below.
        worst = std::isnan(w) ? HUGE_VAL : std::max(worst, w);
      }
      if (!differs) {
        ++tally.exact;
        continue;
      }
      // Taken before the limit is applied, so it covers vertices that differed as well as those
      // within rounding.
      tally.largest = std::max(tally.largest, worst);
      // Skinned vertices get ten times the tolerance: 5e-6 is within rounding for them and a
      // difference for the rest.
      if (worst <= (skinned ? 1e-5 : 1e-6)) {
        ++tally.within;
        continue;
      }
      ++tally.differed;
      // Limits the output to 20 lines over the tally's lifetime; the counters keep running.
      if (tally.reported < 20) {
        ++tally.reported;
        out << "[gpu-decode-check] vertex type 0x" << std::hex << r[3] << std::dec << " vertex " << i << " differs by "
            << worst << ": got (" << got[0] << ", " << got[1] << ", " << got[2] << ") expected (" << expected[0]
            << ", " << expected[1] << ", " << expected[2] << ")\n";
      }
    }
  }
}

// The lists of inexact counts follow the component order of tally_gpu_decode, and a vertex can add
// to several of them. They therefore need not add up to the vertex totals in the first line.
void print_gpu_decode_summary(const GpuDecodeTally& tally, std::ostream& out) {
  out << "[gpu-decode-check] " << tally.draws << " draws, " << tally.vertices << " vertices: " << tally.exact
      << " exact, " << tally.within << " within rounding (largest " << tally.largest << "), " << tally.differed
      << " differed\n";
  const char* words[2] = {"unskinned", "skinned"};
  for (int s = 0; s < 2; ++s) {
    out << "[gpu-decode-check] inexact " << words[s] << ":";
    for (const std::uint64_t n : tally.inexact[static_cast<std::size_t>(s)]) out << " " << n;
    out << '\n';
  }
}

}  // namespace velmora::gpu
