// The draw statistics and diagnostics: the camera roll, dropped draws, the
// dump window, the draw dump, the camera probe, the frame-rate cycle and the
// replay-check scheduling.

#include "gpu/draw_diagnostics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "test_environment.h"

namespace velmora::gpu {
namespace {

using testing_support::set_environment;

// Builds a fresh matrix of sixteen floats by value: zero everywhere, then ones at 0, 5, 10 and 15.
// The tests overwrite single elements; the dump test below puts a translation in 12 to 14, which
// fixes the element order assumed throughout.
std::array<float, 16> identity() {
  std::array<float, 16> m{};
  m[0] = m[5] = m[10] = m[15] = 1.0f;
  return m;
}

TEST(DrawDiagnostics, RollOfTheLargest3dDraw) {
  // 57.29578 is degrees per radian, so c and s belong to a 10 degree turn. With s in element 1 and
  // -s in element 4 the roll must come out as +10; swapping the signs would give -10.
  const float c = std::cos(10.0f / 57.29578f);
  const float s = std::sin(10.0f / 57.29578f);
  std::array<float, 16> rolled = identity();
  rolled[0] = c;
  rolled[1] = s;
  rolled[4] = -s;
  rolled[5] = c;
  std::array<float, 16> flat{};  // elements 0 and 4 both 0

  SceneProbe probe;
  // The count of 600 is larger than any later one here. If through-mode draws competed for the
  // roll, the draws of 30 and 60 below could not replace it.
  count_draw_for_roll(probe, true, 600, identity().data());
  EXPECT_EQ(probe.roll_count, 0u);  // through-mode draws alone leave the roll unknown
  EXPECT_EQ(probe.through_draws, 1u);
  // Elements 0 and 4 give no direction to measure, and the roll is then 0. The count still becomes
  // 30, which tells a known roll of 0 from an unknown one.
  count_draw_for_roll(probe, false, 30, flat.data());
  EXPECT_EQ(probe.roll_count, 30u);
  EXPECT_EQ(probe.roll, 0.0f);
  count_draw_for_roll(probe, false, 60, rolled.data());
  EXPECT_NEAR(probe.roll, 10.0f, 1e-4f);
  // A tie at 60 must not replace the record: the flat matrix would pull the roll from 10 back to
  // 0. The draw is still counted, hence three transformed draws below.
  count_draw_for_roll(probe, false, 60, flat.data());  // not larger: the roll stays
  EXPECT_NEAR(probe.roll, 10.0f, 1e-4f);
  EXPECT_EQ(probe.transformed_draws, 3u);
  probe.reset_counters();
  EXPECT_EQ(probe.roll_count, 0u);
  EXPECT_EQ(probe.transformed_draws, 0u);
  // The minimum restarts at a huge value so that the first ordinary coordinate of the next frame
  // replaces it.
  EXPECT_EQ(probe.min[0], 1e30f);
}

TEST(DrawDiagnostics, SkipAndOnlyRangesNumberTheFramesOwnDraws) {
  set_environment("FARROW_SKIP_DRAWS", "3-5");
  set_environment("FARROW_ONLY_DRAWS", "7");
  // The switches keep what they read from the environment, so the variables have to be set before
  // this call; the same order is repeated for the second half of the test.
  reset_diagnostic_switches();
  const DiagnosticSwitches& s = diagnostic_switches();
  EXPECT_TRUE(s.skip);
  EXPECT_FALSE(s.only);  // no dash: ignored
  EXPECT_TRUE(s.draws);
  DrawDropper dropper;
  // One dropper serves both frames. The same pattern in frame 2 shows that the numbering starts
  // again at 0 when the frame number changes.
  for (std::uint64_t frame : {1u, 2u}) {
    std::vector<bool> dropped;
    for (int i = 0; i < 9; ++i) {
      // With the last argument true the draw is kept and takes no number. If it took one, the
      // range 3-5 would hit other positions in the list of nine.
      EXPECT_FALSE(drop_draw(dropper, s, frame, true));  // a clear or through-mode draw in between
      dropped.push_back(drop_draw(dropper, s, frame, false));
    }
    // Numbers start at 0 and both ends of the range belong to it: draws 3, 4 and 5 are dropped.
    EXPECT_EQ(dropped, (std::vector<bool>{false, false, false, true, true, true, false, false, false})) << frame;
  }
  set_environment("FARROW_SKIP_DRAWS", nullptr);
  set_environment("FARROW_ONLY_DRAWS", "2-3");
  reset_diagnostic_switches();
  DrawDropper only;
  std::vector<bool> kept;
  // An "only" range is the reverse of a skip range: of draws 0 to 4, numbers 2 and 3 stay and the
  // rest are dropped.
  for (int i = 0; i < 5; ++i) kept.push_back(!drop_draw(only, diagnostic_switches(), 7, false));
  EXPECT_EQ(kept, (std::vector<bool>{false, false, true, true, false}));
  EXPECT_FALSE(parse_draw_range("x-3"));
  EXPECT_FALSE(parse_draw_range(nullptr));
}

TEST(DrawDiagnostics, SwitchesUnsetCostNothingPerDraw) {
  reset_diagnostic_switches();
  EXPECT_FALSE(diagnostic_switches().draws);
  DrawDropper dropper;
  EXPECT_FALSE(drop_draw(dropper, diagnostic_switches(), 1, false));
  // The number has not moved, so the call returned before any counting. The draws flag is what
  // lets it leave early.
  EXPECT_EQ(dropper.next, 0u);
}

TEST(DrawDiagnostics, DumpWindowOpensAfterAFrameOfFewDraws) {
  // Draws per frame; frames without draws never reach the window.
  const std::vector<std::pair<std::uint64_t, int>> frames = {
      {1, 20}, {2, 5}, {3, 20}, {4, 20}, {6, 20}, {7, 20}, {8, 20}, {9, 3}, {10, 20}, {11, 4}, {12, 20}};
  // The window carries its state from draw to draw and has to see the frames in order. A frame
  // counts as short against the limit of 10 passed below: frames 2, 9 and 11 with 5, 3 and 4
  // draws.
  DumpWindow window;
  std::ostringstream out;
  std::vector<std::uint64_t> dumped;
  for (const auto& [frame, draws] : frames) {
    int n = 0;
    for (int i = 0; i < draws; ++i) n += dump_window_draw(window, 10, frame, out) ? 1 : 0;
    // A frame is dumped whole or not at all. Frame 2 itself stays out, because its small number of
    // draws is known only once a draw of a later frame arrives.
    EXPECT_TRUE(n == 0 || n == draws) << frame;
    if (n != 0) dumped.push_back(frame);
  }
  // After frame 2: 3, 4, 6, 7 (5 had no draws). After 9: 10, 11; 11 reopens: 12.
  EXPECT_EQ(dumped, (std::vector<std::uint64_t>{3, 4, 6, 7, 10, 11, 12}));
  // The heading appears once per dumped frame, although the call returns true for each of its
  // draws.
  EXPECT_EQ(out.str(),
            "[draw] frame 3\n[draw] frame 4\n[draw] frame 6\n[draw] frame 7\n"
            "[draw] frame 10\n[draw] frame 11\n[draw] frame 12\n");
}

TEST(DrawDiagnostics, DumpOfAKnownDraw) {
  DrawCall draw;
  draw.fb_address = 0x04088000;
  draw.prim = 3;
  draw.count = 3;
  draw.vertex_type = 0x0080011F;
  draw.texture.enabled = 1;
  draw.texture.address = 0x04100000;
  draw.texture.width = 64;
  draw.texture.height = 32;
  draw.texture.format = 5;
  draw.blend_enabled = 1;
  draw.blend_src = 4;
  draw.blend_dst = 5;
  draw.blend_fix_a = 0x123456;
  draw.depth_test = 1;
  draw.depth_func = 7;
  draw.alpha_test = 1;
  draw.alpha_func = 6;
  draw.alpha_ref = 16;
  draw.material_ambient = 0xFF808080u;
  const auto id = identity();
  std::copy(id.begin(), id.end(), draw.world);
  std::copy(id.begin(), id.end(), draw.view);
  std::copy(id.begin(), id.end(), draw.projection);
  // The heading line prints this translation in whole numbers, so 10.4, -2 and 3.6 become "at 10
  // -2 4".
  draw.world[12] = 10.4f;
  draw.world[13] = -2.0f;
  draw.world[14] = 3.6f;
  draw.vertex_address = 0x08900000;
  // The colours fill one channel each, red, blue and green in turn, so every channel averages 255
  // / 3 = 85. The top bytes FF, 80 and FF give the alpha range 128..255.
  draw.vertices = {{0.5f, 0.25f, 0.0f, 1, 0, 0, 0, 0.125f, 1.0f, 0xFF0000FFu},
                   {-0.5f, 0.75f, 0.5f, 1, 0, 0, 0, 0.0f, 0.0f, 0x80FF0000u},
                   {0.0f, -0.5f, 2.0f, 1, 0, 0, 0, 1.0f, 0.5f, 0xFF00FF00u}};
  std::ostringstream out;
  dump_draw(draw, false, false, out);
  std::istringstream lines(out.str());
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line,
            "[draw] fb 04088000 3d prim 3 n 3 type 0080011f tex 04100000 64x32 fmt 5 blend 1 4/5 eq 0 fix "
            "123456/000000 depth 11 f7 alpha 1 f6 ref 16 cull 0 light 0 mat ff808080 at 10 -2 4 verts 08900000");
  std::getline(lines, line);
  // 0.25 lies exactly between two one-digit results and prints as 0.2, since the tie goes to the
  // even digit. The 0.125 in the last line prints as 0.12 for the same reason.
  EXPECT_EQ(line, "[draw]   v 0.5 0.2 0.0 uv 0.125 1.000 colour ff0000ff");
  // Two reads pass over the lines of vertices 1 and 2; the third fetches the [diag2] line.
  std::getline(lines, line);
  std::getline(lines, line);
  std::getline(lines, line);
  // The world matrix moves every vertex by (10.4, -2, 3.6): y in front -2.50..-1.25.
  EXPECT_EQ(line, "[diag2]   yndc(front) -2.50..-1.25 avgrgb 85 85 85 alpha 128..255");
  std::getline(lines, line);
  // Finding the text at position 0 makes this a prefix test. With identity view and projection w
  // stays 1, z runs from 0 + 3.6 to 2 + 3.6 and x from -0.5 + 10.4 to 0.5 + 10.4, so all three
  // vertices lie outside.
  EXPECT_EQ(line.rfind("[diag]   verts 3 w 1.00..1.00 behind 0 zndc 3.600..5.600 outside 3 xndc 9.90..10.90 | v0 col "
                       "ff0000ff uv 0.12 1.00 pos 0.5 0.2 0.0 |",
                       0),
            0u)
      << line;
  EXPECT_NE(line.find("clip fb 0"), std::string::npos);
  EXPECT_FALSE(std::getline(lines, line));

  std::ostringstream through;
  // The last argument, not a field of the draw, selects the through-mode form: the same draw now
  // loses its [diag] lines.
  dump_draw(draw, false, true, through);
  EXPECT_EQ(through.str().find("[diag"), std::string::npos);
  EXPECT_NE(through.str().find(" through prim 3"), std::string::npos);
}

TEST(DrawDiagnostics, PrintMatrixWritesColumns) {
  std::array<float, 16> m{};
  // Each element has its own value, so a misplaced one shows. Bracket i holds elements i, i + 4, i
  // + 8 and i + 12.
  for (int i = 0; i < 16; ++i) m[i] = static_cast<float>(i) + 0.5f;
  std::ostringstream out;
  print_matrix(out, "proj ", m.data());
  EXPECT_EQ(out.str(),
            "  proj  = [0.5 4.5 8.5 12.5] [1.5 5.5 9.5 13.5] [2.5 6.5 10.5 14.5] [3.5 7.5 11.5 15.5]\n");
}

TEST(DrawDiagnostics, CameraProbeTakesTheFirstOfEqualRecordsAndWrapsTheTurn) {
  auto yawed = [](float degrees) {
    std::array<float, 16> m = identity();
    const float r = degrees / 57.29578f;
    m[0] = std::cos(r);
    m[2] = std::sin(r);
    m[8] = -std::sin(r);
    m[10] = std::cos(r);
    return m;
  };
  std::vector<ViewRecord> views;
  add_view_record(views, yawed(179.0f).data(), 10);
  add_view_record(views, yawed(20.0f).data(), 4);
  // 4 + 6 = 10 ties with the 179 degree record. The probe keeps the earlier one, so the yaw must
  // be 179 and not 20.
  add_view_record(views, yawed(20.0f).data(), 6);  // the same matrix: one record of 10
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[1].count, 10u);
  float previous = 0.0f;
  // The probe writes the yaw it found into previous, which the next call uses as the start of the
  // turn.
  const CameraProbe first = probe_camera(views, previous);
  EXPECT_EQ(first.valid, 1);
  EXPECT_NEAR(first.yaw, 179.0f, 1e-3f);
  EXPECT_EQ(previous, first.yaw);

  views.clear();
  add_view_record(views, yawed(-179.0f).data(), 3);
  const CameraProbe second = probe_camera(views, previous);
  // From 179 to -179 the plain difference is -358; wrapped by 360 it is a turn of 2 degrees.
  EXPECT_NEAR(second.turn, 2.0f, 1e-3f);
  EXPECT_EQ(second.view[2], views[0].view[2]);

  PadState pad;
  // The stick is printed relative to 0x80: 0x90 gives 16 and 0x70 gives -16.
  pad.right_x = 0x90;
  pad.right_y = 0x70;
  std::ostringstream out;
  // An unusual precision set beforehand lets the last two checks show that print_camera_line
  // restores the stream's format after printing four decimals.
  out.precision(3);
  print_camera_line(out, 42, pad, second, 1);
  EXPECT_EQ(out.str().rfind("[camera] frame 42 stick=16,-16 yaw=-179.0000 pitch=0.0000 turn=2.0000 pos=-0.0,-0.0,-0.0",
                            0),
            0u)
      << out.str();
  EXPECT_EQ(out.precision(), 3);
  EXPECT_FALSE(out.flags() & std::ios_base::fixed);
}

TEST(DrawDiagnostics, FrameRateCycleOnAnInjectedClock) {
  struct Period {
    const char* text;
    std::int64_t seconds;
  };
  // "0" is raised to the smallest period of 1 second, while a missing or unreadable text gives 10.
  for (const Period p : {Period{"0", 1}, Period{"1", 1}, Period{"2", 2}, Period{nullptr, 10}, Period{"x", 10}}) {
    EXPECT_EQ(cycle_period_seconds(p.text), p.seconds) << (p.text ? p.text : "unset");
  }
  // The entry "foo" is left out, and the cycle has the two modes 30 and 120.
  set_environment("FARROW_FRAME_RATE_CYCLE", "30,foo,120");
  FrameRateCycle cycle;
  cycle.modes = parse_frame_rate_cycle();
  cycle.period_seconds = 2;
  const std::int64_t s = 1'000'000'000;
  std::vector<std::optional<FrameRateMode>> steps;
  // Times are in nanoseconds. The first call sets a mode at once and starts the period there, so
  // with 2 seconds the changes fall at 5, 7 and 9 seconds, the last wrapping round to 30.
  for (const std::int64_t t : {5 * s, 6 * s, 7 * s, 8 * s, 9 * s, 10 * s}) steps.push_back(frame_rate_cycle_step(cycle, t));
  EXPECT_EQ(steps, (std::vector<std::optional<FrameRateMode>>{FrameRateMode::k30, std::nullopt, FrameRateMode::k120,
                                                              std::nullopt, FrameRateMode::k30, std::nullopt}));
  FrameRateCycle none;
  EXPECT_FALSE(frame_rate_cycle_step(none, 0));
}

TEST(DrawDiagnostics, ReplayChecksFollowTheRiseAboveTheThreshold) {
  ReplayCheckSchedule schedule;
  std::uint64_t total = 0;
  std::vector<int> checked;
  const std::vector<std::uint64_t> draws = {300, 600, 700, 200, 800, 900, 900, 900, 900, 900, 900,
                                            900, 900, 900, 900, 900, 900, 900};
  for (std::size_t i = 0; i < draws.size(); ++i) {
    // The schedule receives the running total and works out each frame's draws from the previous
    // total.
    total += draws[i];
    if (replay_check_due(schedule, 500, total)) checked.push_back(static_cast<int>(i));
  }
  // From the second frame on, and the rise to 800 (frame 4) restarts the count at 12: frames 1-15.
  std::vector<int> expected;
  // Frame 1 rises from 300 to 600 and frame 4 from 200 to 800, each past 500. Twelve checks from
  // frame 4 end at frame 15; the step from 800 to 900 is no new rise, and frames 16 and 17 stay
  // unchecked.
  for (int i = 1; i <= 15; ++i) expected.push_back(i);
  EXPECT_EQ(checked, expected);

  struct Case {
    std::uint64_t first, second;
    bool starts;
  };
  // Exactly 400 is not above the threshold, so 401 after it is a rise. After 450 the count is
  // already above, and 500 starts nothing.
  for (const Case c : {Case{400, 401, true}, Case{450, 500, false}}) {
    ReplayCheckSchedule s;
    EXPECT_FALSE(replay_check_due(s, 400, c.first));
    EXPECT_EQ(replay_check_due(s, 400, c.first + c.second), c.starts) << c.first << " " << c.second;
  }
}

TEST(DrawDiagnostics, SceneLines) {
  SceneProbe probe;
  probe.through_draws = 2;
  probe.transformed_draws = 3;
  // Each target prints as address, "x" and number of draws; 1 + 2 matches the three transformed
  // draws.
  probe.targets = {{0x44000, 1}, {0x4088000, 2}};
  probe.vertices = 9;
  probe.onscreen = 7;
  probe.behind = 1;
  probe.min = {-1.5f, -1, 0.25f};
  probe.max = {1, 1, 0.5f};
  std::ostringstream out;
  print_scene_lines(out, 17, 0x88000, probe);
  EXPECT_EQ(out.str(),
            "[3d] frame 17 through=2 transformed=3 showing=0x88000 transformed targets: 0x44000x1 0x4088000x2\n"
            "     verts=9 onscreen=7 behind=1 ndc x[-1.5,1] y[-1,1] z[0.25,0.5]\n");
}

TEST(DrawDiagnostics, GpuDecodeCheckCountsExactRoundedAndDifferingVertices) {
  // Two draws: unskinned (type 0x11F) with vertices 0-2, skinned (0x21F)
  // with vertices 3-4; vertex 2 is named by no triangle.
  std::vector<TriangleVertex> cpu(5);
  for (std::size_t i = 0; i < cpu.size(); ++i) {
    cpu[i].x = 100.0f + static_cast<float>(i);
    cpu[i].y = -2.0f;
    cpu[i].z = 0.5f;
    cpu[i].u = 0.25f;
    cpu[i].v = 0.75f;
    cpu[i].nz = 1.0f;
    cpu[i].colour = 0x80FF4000u;
  }
  const std::vector<std::uint8_t> referenced = {1, 1, 0, 1, 1};
  // A record holds the start in the output in groups of four floats, the first vertex, the vertex
  // count and the type. The second draw starts at 9 because three vertices of three groups precede
  // it.
  const std::vector<std::array<std::uint32_t, 4>> records = {{0, 0, 3, 0x11F}, {9, 3, 2, 0x21F}};
  std::vector<float> written(4 * 3 * 5, 0.0f);
  for (std::size_t i = 0; i < cpu.size(); ++i) {
    const TriangleVertex& e = cpu[i];
    // Twelve floats per vertex: position with u, normal with v, then the colour from its low byte
    // upwards. 0x80FF4000 gives 0, 64 / 255, 1 and 128 / 255.
    const float f[12] = {e.x, e.y, e.z, e.u, e.nx, e.ny, e.nz, e.v, 0.0f, 64 / 255.0f, 1.0f, 128 / 255.0f};
    std::copy(f, f + 12, written.begin() + static_cast<std::ptrdiff_t>(12 * i));
  }
  written[12 * 1 + 0] = std::nextafter(cpu[1].x, 1000.0f);  // 101 by one step: ~7e-8 of 101, within rounding
  written[12 * 3 + 1] = -2.5f;                              // 0.5 off: differs
  // A NaN fails ordinary comparisons, so it must be counted explicitly as differing. It also makes
  // the largest difference in the summary read inf.
  written[12 * 4 + 8] = std::numeric_limits<float>::quiet_NaN();
  GpuDecodeTally tally;
  std::ostringstream out;
  tally_gpu_decode(tally, records, cpu, referenced, written, out);
  EXPECT_EQ(tally.draws, 2u);
  EXPECT_EQ(tally.vertices, 4u);
  EXPECT_EQ(tally.exact, 1u);
  EXPECT_EQ(tally.within, 1u);
  EXPECT_EQ(tally.differed, 2u);
  // The first subscript is 0 for unskinned and 1 for skinned draws, the second is the float within
  // the vertex: x of vertex 1, y of vertex 3 and the first colour float of vertex 4.
  EXPECT_EQ(tally.inexact[0][0], 1u);
  EXPECT_EQ(tally.inexact[1][1], 1u);
  EXPECT_EQ(tally.inexact[1][8], 1u);
  // The vertex number is relative to its draw, so vertex 3 is reported as 0. The difference is
  // relative too: 0.5 / 103 = 0.00485437.
  EXPECT_EQ(out.str().rfind("[gpu-decode-check] vertex type 0x21f vertex 0 differs by 0.00485437: got (103, -2.5, 0.5) "
                            "expected (103, -2, 0.5)\n",
                            0),
            0u)
      << out.str();
  std::ostringstream summary;
  print_gpu_decode_summary(tally, summary);
  EXPECT_EQ(summary.str().substr(0, summary.str().find('\n')),
            "[gpu-decode-check] 2 draws, 4 vertices: 1 exact, 1 within rounding (largest inf), 2 differed");
  EXPECT_NE(summary.str().find("[gpu-decode-check] inexact unskinned: 1 0 0 0 0 0 0 0 0 0 0 0\n"), std::string::npos);
  EXPECT_NE(summary.str().find("[gpu-decode-check] inexact skinned: 0 1 0 0 0 0 0 0 1 0 0 0\n"), std::string::npos);
}

}  // namespace
}  // namespace velmora::gpu
