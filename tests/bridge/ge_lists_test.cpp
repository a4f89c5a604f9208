// The sceGe_user functions: lists run at once inside the call, stall
// addresses, syncs, callbacks delivered after the call, walk errors and the
// bound on finished lists.

#include <gtest/gtest.h>

#include <string>

#include "bridge_fixture.h"
#include "kernel/threads/kernel.h"

namespace velmora::test {
namespace {

// These tests write display lists as words into guest RAM, start them through the sceGe_user
// calls, and check the call's result, the list's entry in state().lists and the draws a recording
// renderer kept. A list runs inside the call that enqueues it or moves its stall, so all three can
// be read as soon as that call returns. Tests that expect draws must install the recording
// renderer before enqueueing. Signal and finish callbacks take another path: the walk queues them
// as guest calls in the kernel.
constexpr u32 kList = 0x08900000;
constexpr u32 kVertices = 0x08910000;
constexpr u32 kRecord = 0x08920000;
constexpr u32 kSignalFunction = 0x08A01000;
constexpr u32 kFinishFunction = 0x08A02000;
// Zero cannot mean "no callback", because it is the first id sceGeSetCallback hands out.
constexpr u32 kNoCallback = 0xFFFFFFFF;

class GeListTest : public BridgeTest {
 protected:
  u32 set_callback(u32 signal, u32 signal_argument, u32 finish, u32 finish_argument) {
    // Every registration reuses kRecord, so a second call overwrites the words of the first.
    write_words(kRecord, {signal, signal_argument, finish, finish_argument});
    return sce_ge("sceGeSetCallback", {kRecord});
  }
  u32 enqueue(u32 list, u32 stall, u32 callback = kNoCallback) {
    return sce_ge("sceGeListEnQueue", {list, stall, callback, 0});
  }
  u32 list_sync(u32 id) { return sce_ge("sceGeListSync", {id, 0}); }
  std::size_t draws() const { return renderer_record().draws.size(); }
};

TEST_F(GeListTest, EdramAnswersAndTheFirstIdsHandedOut) {
  EXPECT_EQ(sce_ge("sceGeEdramGetAddr"), 0x04000000u);
  EXPECT_EQ(sce_ge("sceGeEdramGetSize"), 0x00200000u);
  EXPECT_EQ(sce_ge("sceGeEdramSetAddrTranslation", {0x400}), 0u);
  EXPECT_EQ(sce_ge("sceGeBreak", {0}), 0u);
  EXPECT_EQ(sce_ge("sceGeContinue"), 0u);

  EXPECT_EQ(set_callback(0, 0, 0, 0), 0u);
  EXPECT_EQ(set_callback(0, 0, 0, 0), 1u);
  EXPECT_EQ(sce_ge("sceGeUnsetCallback", {7}), 0u) << "an id that names no record";
  EXPECT_EQ(sce_ge("sceGeUnsetCallback", {1}), 0u);
  EXPECT_EQ(state().callbacks.count(1), 0u);

  write_words(kList, {ge(0x0C)});
  // List ids count from 1, callback ids from 0.
  EXPECT_EQ(enqueue(kList, 0), 1u);
  EXPECT_EQ(sce_ge("sceGeListEnQueueHead", {kList, 0, kNoCallback, 0}), 2u);
}

TEST_F(GeListTest, AListWithoutStallRunsToItsEndAndSyncsUntilAndAfterDrawSyncDropsIt) {
  use_recording_renderer();
  write_sprite_list(kList, 0x04000000, kVertices);
  const u32 id = enqueue(kList, 0);
  ASSERT_EQ(draws(), 1u);
  EXPECT_EQ(renderer_record().draws[0].prim, 6u);
  EXPECT_EQ(renderer_record().draws[0].fb_address, 0x04000000u);
  EXPECT_EQ(list_sync(id), 0u);
  EXPECT_EQ(state().lists.count(id), 1u);
  EXPECT_EQ(sce_ge("sceGeDrawSync", {0}), 0u);
  EXPECT_EQ(state().lists.count(id), 0u);
  EXPECT_EQ(list_sync(id), 0u) << "an id that names no list";
  // Every run leaves the draw and transfer slots empty.
  EXPECT_FALSE(state().ge.draw_callback);
  EXPECT_FALSE(state().ge.block_transfer_callback);
}

TEST_F(GeListTest, AStalledListSurvivesDrawSyncAndGoesOnWhenTheStallMoves) {
  use_recording_renderer();
  const u32 end = write_sprite_list(kList, 0x04000000, kVertices);
  // The primitive is the sixth word, at 0x08900014. The stall is exclusive: the five words before
  // it are walked, and the pc stops on the primitive without drawing.
  const u32 primitive = kList + 5 * 4;
  const u32 id = enqueue(kList, primitive);
  EXPECT_EQ(draws(), 0u);
  // Sync answers 2 for a stalled list and 0 for a finished one.
  EXPECT_EQ(list_sync(id), 2u);
  EXPECT_EQ(state().lists.at(id).pc, primitive);
  EXPECT_EQ(sce_ge("sceGeDrawSync"), 0u);
  ASSERT_EQ(state().lists.count(id), 1u);

  // The stall address is masked to 28 bits like the list's.
  EXPECT_EQ(sce_ge("sceGeListUpdateStallAddr", {id, end | 0x40000000}), 0u);
  // Moving the stall resumes the walk inside the update call, so the draw is already recorded
  // here.
  EXPECT_EQ(draws(), 1u);
  EXPECT_EQ(list_sync(id), 0u);
  // Ids count up, so id + 1 names no list yet. The update refuses it with a code, whereas sync
  // answers 0 for an unknown id.
  EXPECT_EQ(sce_ge("sceGeListUpdateStallAddr", {id + 1, end}), 0x800200D2u);
}

TEST_F(GeListTest, MovingTheStallOfAFinishedListWalksNothingAfterItsEnd) {
  use_recording_renderer();
  const u32 end = write_sprite_list(kList, 0x04000000, kVertices);
  // Words after the end that would draw again were they walked.
  write_words(end, {ge(0x04, (6 << 16) | 2), ge(0x0C)});
  const u32 id = enqueue(kList, 0);
  ASSERT_EQ(draws(), 1u);
  // This stall lies past both extra words and would not hold them back; only the list's finished
  // state does.
  EXPECT_EQ(sce_ge("sceGeListUpdateStallAddr", {id, end + 8}), 0u);
  EXPECT_EQ(draws(), 1u);
  EXPECT_EQ(state().lists.at(id).pc, end);
}

TEST_F(GeListTest, ListAddressesAreMaskedTo28Bits) {
  use_recording_renderer();
  const u32 end = write_sprite_list(kList, 0x04000000, kVertices);
  // 0x48900000 masks to 0x08900000, and the pc kept for the list is the masked one.
  const u32 id = enqueue(kList | 0x40000000, 0);
  EXPECT_EQ(draws(), 1u);
  EXPECT_EQ(state().lists.at(id).pc, end);
}

TEST_F(GeListTest, WithoutAReadyRendererTheWalkDrawsNothing) {
  write_sprite_list(kList, 0x04000000, kVertices);
  state().renderer = std::make_unique<gpu::VulkanRenderer>();  // no implementation: not ready
  const u32 id = enqueue(kList, 0);
  // The list still reaches its end without a renderer, so a game waiting on it is not held up.
  EXPECT_EQ(list_sync(id), 0u);
  EXPECT_EQ(draws(), 0u);
}

TEST_F(GeListTest, SignalAndFinishReachTheGameAsGuestCallsAfterTheCall) {
  use_recording_renderer();
  start_main(0x08A00000);
  const u32 callback = set_callback(kSignalFunction, 0x11, kFinishFunction, 0x22);
  // The vertex address takes two words: 0x10 carries its top byte as 0x080000, 0x01 the low 24
  // bits. The primitive sits between signal and finish, so its draw can observe the queue with
  // only the signal in it.
  write_words(kList, {ge(0x0E, 0x011234), ge(0x9C, 0), ge(0x9D, 512), ge(0x12, (1 << 23) | (7 << 2) | (2 << 7)),
                      ge(0x10, (kVertices >> 8) & 0x0F0000), ge(0x01, kVertices), ge(0x04, (6 << 16) | 2),
                      ge(0x0F, 0xAB5678), ge(0x0C)});
  // Each vertex is three words: colour, x and y packed as 16-bit halves, then z. The second corner
  // is x 480, y 272, so the sprite covers the whole screen.
  write_words(kVertices, {0xFF000000, 0, 0, 0xFF000000, (272u << 16) | 480, 0});
  const tandril::Kernel& k = kernel();

  enqueue(kList, 0, callback);

  // During the walk the signal was queued, and nothing of the game ran.
  ASSERT_EQ(renderer_record().draws.size(), 1u);
  EXPECT_EQ(renderer_record().draws[0].pending_guest_calls, 1u);
  EXPECT_FALSE(renderer_record().draws[0].in_guest_call);
  // The call's result delivered the signal; the finish waits its turn.
  EXPECT_EQ(k.interrupted_registers.gpr[tandril::reg::v0], 1u) << "the list id";
  EXPECT_EQ(ctx().pc, kSignalFunction);
  // Only the low 16 bits of the command's argument reach the game: 0x011234 arrives as 0x1234.
  EXPECT_EQ(ctx().gpr[tandril::reg::a0], 0x1234u);
  EXPECT_EQ(ctx().gpr[tandril::reg::a1], 0x11u);
  EXPECT_EQ(ctx().gpr[tandril::reg::a2], kList + 4);
  EXPECT_EQ(ctx().gpr[tandril::reg::a3], 0u);
  ASSERT_EQ(k.pending_calls.size(), 1u);
  const tandril::GuestCall& finish = k.pending_calls.front();
  EXPECT_EQ(finish.pc, kFinishFunction);
  EXPECT_EQ(finish.count, 4u);
  EXPECT_EQ(finish.arguments[0], 0x5678u);
  EXPECT_EQ(finish.arguments[1], 0x22u);
  // The address passed is that of the word after the command: finish is word 7, so 0x08900020.
  EXPECT_EQ(finish.arguments[2], kList + 8 * 4);
  EXPECT_EQ(finish.arguments[3], 0u);
}

TEST_F(GeListTest, SignalsNeedARegisteredFunction) {
  write_words(kList, {ge(0x0E, 0x010001), ge(0x0F, 2), ge(0x0C)});
  // No main thread is started in this test, so queued calls stay here and can be counted.
  const std::deque<tandril::GuestCall>& pending = kernel().pending_calls;

  enqueue(kList, 0, 5);  // never registered
  EXPECT_TRUE(pending.empty());

  const u32 callback = set_callback(0, 0, kFinishFunction, 0x22);
  enqueue(kList, 0, callback);
  ASSERT_EQ(pending.size(), 1u) << "only the finish";
  EXPECT_EQ(pending.front().pc, kFinishFunction);
  EXPECT_EQ(pending.front().arguments[0], 2u);

  sce_ge("sceGeUnsetCallback", {callback});
  enqueue(kList, 0, callback);
  // Still the one finish queued earlier: the unset callback added nothing.
  EXPECT_EQ(pending.size(), 1u);
}

TEST_F(GeListTest, AnErrorDuringTheWalkAbortsTheListWithOneNote) {
  use_recording_renderer();
  renderer_record().draw_error = "Guest memory access outside PSP RAM/EDRAM at 0x00000000";
  write_sprite_list(kList, 0x04000000, kVertices);
  ::testing::internal::CaptureStderr();
  const u32 first = enqueue(kList, 0);
  const u32 second = enqueue(kList, 0);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Both lists fail with the same message, yet it is printed once.
  EXPECT_EQ(err, "[ge] display list aborted: Guest memory access outside PSP RAM/EDRAM at 0x00000000\n");
  for (const u32 id : {first, second}) {
    // An aborted list counts as finished, so a sync on it does not report it as stalled.
    EXPECT_EQ(list_sync(id), 0u);
    EXPECT_EQ(state().lists.at(id).pc, kList) << "the pc stays where the run began";
  }
  EXPECT_FALSE(state().ge.draw_callback);
}

TEST_F(GeListTest, FinishedListsAreDroppedOnceTheMapPassesItsBound) {
  write_words(kList, {ge(0x0C)});
  // With the stall on its first word, this list never starts and stays unfinished throughout.
  const u32 stalled = enqueue(kList, kList);
  ASSERT_EQ(list_sync(stalled), 2u);
  u32 first_done = 0;
  for (std::size_t i = 0; i < kGeListLimit + 10; ++i) {
    const u32 id = enqueue(kList, 0);
    if (i == 0) first_done = id;
    // The map may pass the limit by one entry, even though the stalled list occupies a place all
    // along.
    ASSERT_LE(state().lists.size(), kGeListLimit + 1);
  }
  EXPECT_EQ(state().lists.count(first_done), 0u);
  EXPECT_EQ(list_sync(first_done), 0u);
  EXPECT_EQ(list_sync(stalled), 2u) << "a list still running stays";
}

}  // namespace
}  // namespace velmora::test
