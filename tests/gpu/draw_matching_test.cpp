// Draw matching: the recorded draw, eligibility, pairing by key and by
// position, the motion guard, the camera estimate and the verdicts with their
// limits, and the parameter switches.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "base/env.h"
#include "gpu/draw_matching.h"

namespace velmora::gpu {
namespace {

// Every draw built by perspective_draw carries this address, and frame() hands the same one to
// mark_eligible, so a draw counts as eligible unless a test moves it to another target.
constexpr std::uint32_t kTarget = 0x04000000u;
constexpr float kPi = 3.1415927f;

// Sets only the angle, in radians, and evaluates the screw at 1.0, the whole motion, so the result
// is the full turn.
Mat4 rotation_y(float degrees) {
  ScrewMotion s;
  s.valid = 1;
  s.angle = degrees * kPi / 180.0f;
  return screw_at(s, 1.0f);  // default axis is y
}

void set_matrix(float* out, const Mat4& m) {
  for (int i = 0; i < 16; ++i) out[i] = m[i];
}

DrawCall perspective_draw(std::uint32_t vertex_address, const Vec3& position, const Mat4& view) {
  DrawCall d;
  d.prim = 3;
  d.vertex_address = vertex_address;
  d.vertex_type = 0x11Cu;
  d.count = 36;
  d.fb_address = kTarget;
  Mat4 world = identity_matrix();
  world[12] = position[0];
  world[13] = position[1];
  world[14] = position[2];
  set_matrix(d.world, world);
  set_matrix(d.view, view);
  // The braces zero the other entries. Element 11 is what z adds to clip w: with -1 there and 0 in
  // element 15, a point at z = -50 gets w = 50. MarkEligibleByProjectionAndTarget clears this one
  // entry to make the draw orthographic.
  Mat4 projection{};
  projection[0] = 1.0f;
  projection[5] = 1.0f;
  projection[10] = -1.0f;
  projection[11] = -1.0f;
  projection[14] = -0.5f;
  set_matrix(d.projection, projection);
  return d;
}

// A frame of `count` draws with distinct keys starting at `first_address`,
// seen through `view`.
InterpolationFrame frame(std::uint32_t first_address, int count, const Mat4& view = identity_matrix()) {
  InterpolationFrame f;
  for (int i = 0; i < count; ++i) {
    // Draw i sits at x = 10 i and its vertex address is 0x100 i past the first, so draw 2 of a
    // frame at 0x1000 has address 0x1200 and x = 20. Two frames with the same first address
    // therefore pair draw by draw.
    const Vec3 position{static_cast<float>(i) * 10.0f, 0.0f, -50.0f};
    f.meshes.push_back(make_recorded_mesh(perspective_draw(first_address + 0x100u * i, position, view)));
  }
  // Has to run after the loop, because it marks the meshes already in the frame. A mesh that a
  // test adds or replaces later needs its eligible flag set by hand.
  mark_eligible(f, kTarget, false);
  return f;
}

TEST(DrawMatching, RecordDrawFillsTheKeyAndFlags) {
  DrawCall d = perspective_draw(0x08900000u, {1.0f, 2.0f, 3.0f}, identity_matrix());
  d.index_address = 0x08A00000u;
  // The address below is set although texturing is off, to show that the recorded key then takes 0
  // as its texture.
  d.texture.enabled = 0;
  d.texture.address = 0x04100000u;
  d.vertex_type = 0x600u;
  RecordedMesh r = make_recorded_mesh(d);
  EXPECT_EQ(r.texture_address, 0u);
  EXPECT_EQ(r.key_stored, 1);
  EXPECT_EQ(r.perspective, 1);
  EXPECT_EQ(r.depth_draw, 1);
  EXPECT_EQ(r.skinned, 1);
  EXPECT_EQ(r.through_2d, 0);
  // The view is the identity, so the origin in view space equals the world translation.
  EXPECT_EQ(r.view_origin, (Vec3{1.0f, 2.0f, 3.0f}));

  // The expected hash is built here independently: exclusive-or with a word, then multiply, over
  // vertex address, index address, vertex type, texture address, count and primitive. The order
  // matters, and the fourth word is 0 because the texture is disabled.
  std::uint64_t h = 0x14650FB0739D0383ull;
  for (std::uint64_t w : {0x08900000ull, 0x08A00000ull, 0x600ull, 0ull, 36ull, 3ull}) h = (h ^ w) * 0x100000001B3ull;
  EXPECT_EQ(r.key_hash, h);

  d.texture.enabled = 1;
  // Through mode alone switches the perspective, depth and skinned flags off; the matrices and the
  // vertex type are the same as in the first recording.
  d.through = 1;
  r = make_recorded_mesh(d);
  EXPECT_EQ(r.texture_address, 0x04100000u);
  EXPECT_EQ(r.perspective, 0);
  EXPECT_EQ(r.depth_draw, 0);
  EXPECT_EQ(r.skinned, 0);
  EXPECT_EQ(r.through_2d, 1);
}

TEST(DrawMatching, MarkEligibleByProjectionAndTarget) {
  InterpolationFrame f;
  DrawCall perspective = perspective_draw(0x100u, {0, 0, -5}, identity_matrix());
  DrawCall ortho = perspective;
  ortho.projection[11] = 0.0f;
  DrawCall elsewhere = perspective;
  elsewhere.fb_address = kTarget + 0x88000u;
  f.meshes = {make_recorded_mesh(perspective), make_recorded_mesh(ortho), make_recorded_mesh(elsewhere)};
  mark_eligible(f, kTarget, false);
  EXPECT_EQ(f.meshes[0].eligible, 1);
  EXPECT_EQ(f.meshes[1].eligible, 0);
  EXPECT_EQ(f.meshes[2].eligible, 0);
  // With the last argument true a draw no longer needs a perspective projection, so the same
  // orthographic draw that was just refused is accepted.
  mark_eligible(f, kTarget, true);
  EXPECT_EQ(f.meshes[1].eligible, 1);
}

TEST(DrawMatching, SwapExchangesFrames) {
  InterpolationFrame a = frame(0x1000u, 2);
  InterpolationFrame b = frame(0x9000u, 5);
  a.flip_moment = 7;
  InterpolationFrame::swap(a, b);
  EXPECT_EQ(a.meshes.size(), 5u);
  EXPECT_EQ(b.meshes.size(), 2u);
  EXPECT_EQ(b.flip_moment, 7);
}

TEST(DrawMatching, IdenticalFramesMatchCleanly) {
  FrameMatcher matcher;
  const InterpolationParams params;
  const FrameMatch& m = matcher.match(frame(0x1000u, 12), frame(0x1000u, 12), params);
  EXPECT_EQ(m.reason, nullptr);
  EXPECT_EQ(m.matched, 12u);
  EXPECT_EQ(m.eligible_older, 12u);
  EXPECT_EQ(m.eligible_newer, 12u);
  for (int j = 0; j < 12; ++j) EXPECT_EQ(m.partner[j], j);
  EXPECT_EQ(m.camera_valid, 1);
  EXPECT_NEAR(m.camera_angle, 0.0f, 0.05f);
  EXPECT_FLOAT_EQ(m.agreement, 1.0f);
}

// Frames of 20 draws of which `shared` keep their keys.
FrameMatch match_with_shared(int shared, const InterpolationParams& params) {
  InterpolationFrame older = frame(0x1000u, 20);
  InterpolationFrame newer = frame(0x1000u, 20);
  for (int i = shared; i < 20; ++i) {
    // The shift of 0x80000 is far larger than the 0x1400 bytes of addresses the frame spans, so a
    // changed draw cannot land on the key of another draw.
    newer.meshes[i].vertex_address += 0x80000u;
    newer.meshes[i].key_stored = 0;  // key worked out again from the fields
  }
  FrameMatcher matcher;
  // The result is returned by value, so it outlives the local matcher. A new matcher per call also
  // keeps one case's accepted turn from influencing the next.
  return matcher.match(older, newer, params);
}

TEST(DrawMatching, FewMatchedDrawsAreRefusedUnlessTheCameraAgrees) {
  const InterpolationParams params;
  EXPECT_STREQ(match_with_shared(1, params).reason, "few draws match");  // below the floor
  const FrameMatch agreed = match_with_shared(4, params);                // floor < 4 < fraction
  EXPECT_EQ(agreed.reason, nullptr);
  EXPECT_EQ(agreed.matched, 4u);
  // 10 of 20 draws pass by their share alone, as the strict run below confirms; 4 of 20 pass only
  // through the agreement of the camera.
  EXPECT_EQ(match_with_shared(10, params).reason, nullptr);

  const std::string name = env_name("INTERPOLATION_NO_AGREEMENT");
  setenv(name.c_str(), "", 1);
  InterpolationParams strict;
  apply_interpolation_switches(strict);
  // The environment belongs to the whole process, so the variable is removed as soon as the
  // switches have been read.
  unsetenv(name.c_str());
  // Perfect agreement is 1, so a required fraction of 2 cannot be reached and the way round the
  // share of matched draws is closed.
  EXPECT_EQ(strict.agreement_fraction, 2.0f);
  EXPECT_STREQ(match_with_shared(4, strict).reason, "few draws match");
  EXPECT_EQ(match_with_shared(10, strict).reason, nullptr);
}

TEST(DrawMatching, NothingToBlend) {
  FrameMatcher matcher;
  InterpolationParams params;
  InterpolationFrame empty;
  EXPECT_STREQ(matcher.match(frame(0x1000u, 4), empty, params).reason, "nothing to blend");
  // Both frames have eligible draws, but the addresses starting at 0x1000 and 0x9000 have no key
  // in common, so there is no pair to blend.
  EXPECT_STREQ(matcher.match(frame(0x1000u, 4), frame(0x9000u, 4), params).reason, "nothing to blend");
  // Through-mode blending alone accepts a pair without eligible draws.
  EXPECT_STREQ(matcher.match(empty, empty, params).reason, "nothing to blend");
  params.blend_through = 1;
  EXPECT_EQ(matcher.match(empty, empty, params).reason, nullptr);
  params.blend_alone = 0;
  EXPECT_STREQ(matcher.match(empty, empty, params).reason, "nothing to blend");
}

// Five distinct draws fix the camera; two draws share a key and swap places
// (each turned so that the swapped pairing suggests a turn).
void shared_key_frames(InterpolationFrame& older, InterpolationFrame& newer) {
  older = frame(0x1000u, 5);
  newer = frame(0x1000u, 5);
  auto add = [](InterpolationFrame& f, const Vec3& position, float turn) {
    DrawCall d = perspective_draw(0x7000u, position, identity_matrix());
    // The turn replaces the world matrix that perspective_draw filled, so the position is written
    // in again. The mesh must be recorded after this, since it takes its origin from the draw.
    Mat4 world = rotation_y(turn);
    world[12] = position[0];
    world[13] = position[1];
    world[14] = position[2];
    set_matrix(d.world, world);
    RecordedMesh r = make_recorded_mesh(d);
    r.eligible = 1;
    f.meshes.push_back(r);
  };
  // Older 5 is at x = 0 and older 6 at x = 5, while newer 5 is at x = 5 and newer 6 at x = 0.
  // Pairing by order would read a 10 degree turn and a move of 5 into draws that stood still.
  add(older, {0.0f, 0.0f, -10.0f}, 10.0f);
  add(older, {5.0f, 0.0f, -10.0f}, 20.0f);
  add(newer, {5.0f, 0.0f, -10.0f}, 20.0f);
  add(newer, {0.0f, 0.0f, -10.0f}, 10.0f);
}

TEST(DrawMatching, RepeatedKeysPairInOrderThenByPosition) {
  InterpolationFrame older, newer;
  shared_key_frames(older, newer);
  FrameMatcher matcher;
  InterpolationParams params;
  const FrameMatch& by_position = matcher.match(older, newer, params);
  EXPECT_EQ(by_position.reason, nullptr);
  EXPECT_NEAR(by_position.camera_angle, 0.0f, 0.05f);
  EXPECT_EQ(by_position.partner[5], 6);
  EXPECT_EQ(by_position.partner[6], 5);
  // Five draws with keys of their own and the two that share one: the repair exchanges partners
  // and leaves the count as it is.
  EXPECT_EQ(by_position.matched, 7u);

  params.repair_by_position = 0;
  const FrameMatch& in_order = matcher.match(older, newer, params);
  EXPECT_EQ(in_order.partner[5], 5);
  EXPECT_EQ(in_order.partner[6], 6);
  EXPECT_EQ(in_order.matched, 7u);
}

TEST(DrawMatching, MotionGuardRejectsADrawThatMovesAlone) {
  InterpolationFrame older = frame(0x1000u, 6);
  InterpolationFrame newer = frame(0x1000u, 6);
  // Same address as draw 2 of the frame, so the keys still match, but x goes from 20 to 520. The
  // other five draws stand still, which leaves the camera estimate at rest and the 500 units to
  // this draw alone.
  DrawCall moved = perspective_draw(0x1000u + 0x100u * 2, {520.0f, 0.0f, -50.0f}, identity_matrix());
  newer.meshes[2] = make_recorded_mesh(moved);
  newer.meshes[2].eligible = 1;
  FrameMatcher matcher;
  InterpolationParams params;
  const FrameMatch& m = matcher.match(older, newer, params);
  EXPECT_EQ(m.reason, nullptr);
  // -2 marks a pair that was found by key and then rejected by the guard.
  EXPECT_EQ(m.partner[2], -2);
  EXPECT_EQ(m.rejected, 1u);
  EXPECT_EQ(m.rejected_shared, 0u);
  EXPECT_NEAR(m.rejected_distance, 500.0f, 1e-3f);
  EXPECT_EQ(m.matched, 6u);  // not lowered by the guard

  // A guard of 0 turns the check off, and the same pair is kept.
  params.motion_guard = 0.0f;
  EXPECT_EQ(matcher.match(older, newer, params).partner[2], 2);
}

TEST(DrawMatching, TurnLimitIsRaisedAfterAnAcceptedTurn) {
  FrameMatcher matcher;
  const InterpolationParams params;
  // The calls share one matcher, because the limit for a turn depends on the turn accepted before
  // it. Only the view differs between the two frames, so the whole motion belongs to the camera.
  auto turn = [&](float degrees) {
    return matcher.match(frame(0x1000u, 8), frame(0x1000u, 8, rotation_y(degrees)), params);
  };

  FrameMatch m = turn(20.0f);
  EXPECT_EQ(m.reason, nullptr);
  EXPECT_NEAR(m.camera_angle, 20.0f, 0.05f);
  EXPECT_EQ(m.continued, 0);
  m = turn(35.0f);  // limit 1.5 x 20 + 6 = 36
  EXPECT_EQ(m.reason, nullptr);
  EXPECT_EQ(m.continued, 1);
  m = turn(60.0f);  // limit 1.5 x 35 + 6 = 58.5
  EXPECT_STREQ(m.reason, "camera turned");
  m = turn(35.0f);  // the refusal dropped the raised limit
  EXPECT_STREQ(m.reason, "camera turned");

  FrameMatcher fresh;
  // Without an accepted turn before it, 35 degrees is refused, so it was the 20 degree turn that
  // let the same angle through above.
  EXPECT_STREQ(fresh.match(frame(0x1000u, 8), frame(0x1000u, 8, rotation_y(35.0f)), params).reason, "camera turned");
}

TEST(DrawMatching, CameraMovedTooFar) {
  FrameMatcher matcher;
  const InterpolationParams params;
  Mat4 view = identity_matrix();
  // The view shifts all draws by the same 250 units, so they agree on one camera motion and the
  // refusal is about its distance.
  view[12] = 250.0f;
  const FrameMatch& m = matcher.match(frame(0x1000u, 8), frame(0x1000u, 8, view), params);
  EXPECT_STREQ(m.reason, "camera moved");
  EXPECT_NEAR(m.camera_distance, 250.0f, 1e-3f);
}

TEST(DrawMatching, SwitchesChangeSingleFields) {
  const char* switches[] = {"INTERPOLATION_NO_THROUGH", "INTERPOLATION_NO_THROUGH_ALONE",
                            "INTERPOLATION_NO_MOTION_GUARD", "INTERPOLATION_DRAW_ORDER"};
  // The value 0 switches these on as well: what counts is that the variable is set, not what it
  // says.
  for (const char* s : switches) setenv(env_name(s).c_str(), "0", 1);
  InterpolationParams params;
  params.blend_through = 1;
  apply_interpolation_switches(params);
  for (const char* s : switches) unsetenv(env_name(s).c_str());
  EXPECT_EQ(params.blend_through, 0);
  EXPECT_EQ(params.blend_alone, 0);
  EXPECT_EQ(params.motion_guard, 0.0f);
  EXPECT_EQ(params.repair_by_position, 0);
  // The switch for the agreement was not set here, so its field keeps the default.
  EXPECT_EQ(params.agreement_fraction, 0.5f);
}

}  // namespace
}  // namespace velmora::gpu
