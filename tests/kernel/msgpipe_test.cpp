/*
 * Tests message pipes at two levels: the PipeBuffer transfer engine called directly, then the
 * guest sceKernel calls built on it. Engine tests queue a send or receive, keep the returned id
 * and later take its result, which stays empty until that request is complete. Guest tests give
 * threads a script of calls, run them and compare the event log. A labelled step logs its return
 * value and then the text of its probe, while an empty label leaves just the probe. Lower priority
 * numbers are more urgent, so the order of log entries shows which thread ran first.
 */
#include "kernel/sync/hle_msgpipes.h"

#include <numeric>

#include "pools_fixture.h"

namespace tandril::test {
namespace {

constexpr u32 kMsgpipeName = kData;
constexpr u32 kSource = kData + 0x1000;  // 256 bytes 0, 1, 2, ...
// Both destination buffers read as zero at the start. Two tests depend on that to show that a
// failed receive copied nothing to the guest.
constexpr u32 kBufferA = kData + 0x2000;
constexpr u32 kBufferMain = kData + 0x3000;
constexpr u32 kResultA = kData + 0x100;
constexpr u32 kResultB = kData + 0x104;
constexpr u32 kResultMain = kData + 0x108;
// Holds A's timeout. The call is given this address, and a wait that times out leaves 0 here as
// the time remaining.
constexpr u32 kMsgpipeWordA = kData + 0x10C;
constexpr u32 kSenders = kData + 0x110;
constexpr u32 kReceivers = kData + 0x114;
constexpr u32 kMsgpipeRecord = kData + 0x200;

// Result codes have the top bit set, so they turn negative when cast to i32. That is how create()
// tells a failure from a uid.
constexpr u32 kMsgpipeUnknown = 0x8002019E;
constexpr u32 kMsgpipeIllegalSize = 0x800201BC;
constexpr u32 kMsgpipeIllegalMode = 0x80020195;
constexpr u32 kIllegalAddress = 0x800200D3;
constexpr u32 kMsgpipeNoMemory = 0x80020190;
constexpr u32 kFull = 0x800201B3;
constexpr u32 kMsgpipeEmpty = 0x800201B4;
constexpr u32 kMsgpipeCanceled = 0x800201A9;
constexpr u32 kMsgpipeDeleted = 0x800201B5;
constexpr u32 kMsgpipeTimeout = 0x800201A8;
constexpr u32 kReleased = 0x800201AA;

// An all-or-nothing request completes when its whole size has moved. A partial one completes with
// whatever can move at once, provided that is more than nothing. Modes 2 and 5 are tested as
// illegal.
constexpr u32 kAll = 0;
constexpr u32 kPartial = 1;

// Consecutive byte values make a position in the stream visible: bytes(4, 20) is 20, 21, 22, 23,
// the four bytes that follow bytes(20). Values wrap after 255 because the elements are u8.
std::vector<u8> bytes(u32 count, u8 first = 0) {
  std::vector<u8> v(count);
  std::iota(v.begin(), v.end(), first);
  return v;
}

// ---- The transfer engine on its own ----

TEST(PipeBufferTest, AllOrNothingSendWaitsUntilReceiversDrainTheRest) {
  PipeBuffer b;
  b.capacity = 16;
  // With 16 bytes of room, a partial send of 40 is finished after moving 16. The other 24 bytes
  // are not queued, so the result can be taken at once.
  const u64 partial = b.enqueue_send(bytes(40), false);
  EXPECT_EQ(b.take_send(partial), 16u);
  EXPECT_EQ(b.buffered.size(), 16u);
  // Emptying the buffer by hand gives the next send the same 16 bytes of room without involving a
  // receive.
  b.buffered.clear();

  const u64 whole = b.enqueue_send(bytes(40), true);
  EXPECT_EQ(b.buffered.size(), 16u);
  EXPECT_FALSE(b.take_send(whole));
  // The receive takes the 16 buffered bytes plus 4 from the queued send, and the freed room is
  // then refilled with 16 more. That makes 36 of 40 sent, so the sender still waits.
  const u64 r1 = b.enqueue_receive(20, true);
  EXPECT_EQ(b.take_receive(r1), bytes(20));
  EXPECT_FALSE(b.take_send(whole));  // 20 drained, 36 moved
  // Draining 4 more bytes lets the last 4 of the send into the buffer. The sender is therefore
  // done with 40 moved although receivers have taken just 24, which leaves 16 buffered.
  const u64 r2 = b.enqueue_receive(4, true);
  EXPECT_EQ(b.take_receive(r2), bytes(4, 20));
  EXPECT_EQ(b.take_send(whole), 40u);
  EXPECT_EQ(b.buffered.size(), 16u);
  // Taking a finished result also removes its record, so neither of the two sends remains.
  EXPECT_TRUE(b.sends.empty());
}

TEST(PipeBufferTest, WithoutCapacityBytesPassOnlyToQueuedReceives) {
  PipeBuffer b;
  // The default capacity is 0. With no receive queued there is nowhere to put a byte, so even a
  // partial send is refused.
  EXPECT_FALSE(b.try_send(bytes(8), false));
  const u64 send = b.enqueue_send(bytes(30), true);
  EXPECT_EQ(b.send_room(), 0u);
  EXPECT_FALSE(b.take_send(send));
  // Bytes go straight from the queued send to the receive, and the buffer stays empty. The send
  // has then moved 10 of its 30 bytes and keeps waiting.
  const u64 r1 = b.enqueue_receive(10, true);
  EXPECT_EQ(b.take_receive(r1), bytes(10));
  EXPECT_TRUE(b.buffered.empty());
  EXPECT_FALSE(b.take_send(send));
  const u64 r2 = b.enqueue_receive(50, false);  // partial: done with what there is
  EXPECT_EQ(b.take_receive(r2), bytes(20, 10));
  EXPECT_EQ(b.take_send(send), 30u);
  // A non-blocking send may fill every queued receive.
  const u64 r3 = b.enqueue_receive(5, true);
  const u64 r4 = b.enqueue_receive(5, true);
  // The two queued receives offer 5 + 5 = 10 bytes of room. An all-or-nothing send of 11 is
  // refused without moving anything, so the following send of 10 can still fill both in queue
  // order.
  EXPECT_FALSE(b.try_send(bytes(11), true));
  EXPECT_EQ(b.try_send(bytes(10), true), 10u);
  EXPECT_EQ(b.take_receive(r3), bytes(5));
  EXPECT_EQ(b.take_receive(r4), bytes(5, 5));
}

TEST(PipeBufferTest, AbortAndCancel) {
  PipeBuffer b;
  b.capacity = 64;
  // The receive wants more than the pipe can ever buffer. It still makes progress, because
  // arriving bytes collect in the request itself and not in the buffer.
  const u64 r = b.enqueue_receive(100, true);
  b.enqueue_send(bytes(60), false);
  EXPECT_EQ(b.receives.at(r).received.size(), 60u);
  EXPECT_EQ(b.abort(r), 60u);  // the bytes go back to the front, in order
  EXPECT_EQ(std::vector<u8>(b.buffered.begin(), b.buffered.end()), bytes(60));
  // Aborting an id that is not known is harmless and reports 0 bytes returned.
  EXPECT_EQ(b.abort(12345), 0u);

  // The buffer holds 60 of 64 bytes, so 4 of these 10 fit and 6 stay queued. The receive below
  // empties the buffer and takes those 6 too, which completes the send and leaves 60 + 10 = 70 of
  // its 200 bytes collected.
  const u64 s = b.enqueue_send(bytes(10, 100), true);
  b.enqueue_receive(200, true);  // takes all 70 bytes and waits for more
  EXPECT_EQ(b.send_queue.size(), 0u);
  EXPECT_EQ(b.receive_queue.size(), 1u);
  // One request was still queued, the receive, and the return value counts it. The generation
  // number goes up by one with the cancel.
  EXPECT_EQ(b.cancel_all(), 1u);
  EXPECT_EQ(b.generation, 1u);
  EXPECT_TRUE(b.receive_queue.empty());
  EXPECT_EQ(b.take_send(s), 10u);  // finished before the cancel: not dropped
}

TEST(PipeBufferTest, TryReceiveCountsQueuedSends) {
  PipeBuffer b;
  b.capacity = 16;
  const u64 s = b.enqueue_send(bytes(40), true);
  // What can be received at once is the 16 buffered bytes plus the 24 still held by the queued
  // send, 40 in all. Asking for 41 therefore fails in all-or-nothing mode and yields 40 in partial
  // mode.
  EXPECT_FALSE(b.try_receive(41, true));
  EXPECT_EQ(b.try_receive(41, false), bytes(40));
  EXPECT_EQ(b.take_send(s), 40u);
  // A partial receive needs at least one byte to succeed, whereas a request for zero bytes
  // succeeds even on an empty pipe and yields an empty vector, not a refusal.
  EXPECT_FALSE(b.try_receive(1, false));
  EXPECT_EQ(b.try_receive(0, true), std::vector<u8>{});
}

// ---- The guest functions ----

class MsgPipeTest : public PoolsTest {
 protected:
  void SetUp() override {
    PoolsTest::SetUp();
    // A byte's value equals its offset from kSource, so a receive buffer shows which part of the
    // source reached it. Tests that store words at kSource + 200 overwrite that part of the
    // pattern.
    for (u32 i = 0; i < 256; ++i) memory().store8(kSource + i, static_cast<u8>(i));
  }
  // Creates the pipe in partition 2 and returns its uid. The signed comparison also catches error
  // codes, which are negative as i32.
  u32 create(u32 capacity, u32 attributes = 0) {
    const u32 uid = call("sceKernelCreateMsgPipe", {kObjectName, 2, attributes, capacity, 0});
    EXPECT_GE(static_cast<i32>(uid), 256);
    return uid;
  }
  // Looks the uid up with at(), which throws once the pipe has been deleted. Use state() where the
  // pipe may be gone.
  MsgPipe& pipe(u32 uid) { return msg_pipe_registry().at(static_cast<i32>(uid)); }
  // "buffered=<n> sends=<n> receives=<n>", or "gone".
  std::function<std::string()> state(u32 uid) {
    // The lookup happens when the probe runs, not when the script is built, so the text shows the
    // pipe as it is right after that step. Capturing the uid and not a reference keeps the probe
    // valid after a delete.
    return [uid] {
      auto it = msg_pipe_registry().find(static_cast<i32>(uid));
      if (it == msg_pipe_registry().end()) return std::string("gone");
      const PipeBuffer& b = it->second.buffer;
      return "buffered=" + std::to_string(b.buffered.size()) + " sends=" + std::to_string(b.send_queue.size()) +
             " receives=" + std::to_string(b.receive_queue.size());
    };
  }
  // The helper is a free function that two tests share. It needs friendship to reach the fixture's
  // protected members through its reference.
  friend std::vector<std::string> serve_two_receivers(MsgPipeTest& t, u32 attributes);

  std::vector<u8> guest(u32 address, u32 count) {
    std::vector<u8> v(count);
    memory().copy_out(address, v);
    return v;
  }
};

TEST_F(MsgPipeTest, APartialSendIntoASmallPipeMovesWhatFits) {
  const u32 p = create(16);
  // A message larger than the pipe's buffer is refused whatever the mode.
  EXPECT_EQ(call("sceKernelSendMsgPipe", {p, kSource, 40, kPartial, kResultMain, 0}), kMsgpipeIllegalSize);
  // Leaves 16 - 12 = 4 bytes free. The partial send that follows asks for 10, moves 4 and still
  // returns 0, so the result word is the one place where the caller learns the short count.
  EXPECT_EQ(call("sceKernelTrySendMsgPipe", {p, kSource, 12, kAll, kResultMain}), 0u);
  EXPECT_EQ(call("sceKernelSendMsgPipe", {p, kSource + 12, 10, kPartial, kResultMain, 0}), 0u);
  EXPECT_EQ(memory().read32(kResultMain), 4u);
  EXPECT_EQ(pipe(p).buffer.buffered.size(), 16u);
  // A full pipe takes nothing more without waiting.
  EXPECT_EQ(call("sceKernelTrySendMsgPipe", {p, kSource, 1, kPartial, kResultMain}), kFull);
  EXPECT_EQ(call("sceKernelTryReceiveMsgPipe", {p, kBufferMain, 10, kAll, kResultMain}), 0u);
  EXPECT_EQ(memory().read32(kResultMain), 10u);
  EXPECT_EQ(guest(kBufferMain, 10), bytes(10));
  // A blocking send that fits answers at once with its whole size.
  EXPECT_EQ(call("sceKernelSendMsgPipe", {p, kSource + 100, 10, kAll, kResultMain, 0}), 0u);
  EXPECT_EQ(memory().read32(kResultMain), 10u);
  EXPECT_EQ(call("sceKernelTryReceiveMsgPipe", {p, kBufferMain, 16, kAll, kResultMain}), 0u);
  // What remained after the first receive is 10 and 11 from the first message and 12 to 15 from
  // the partial send. The later 10 bytes then filled the pipe to exactly 16.
  std::vector<u8> expected = bytes(6, 10);
  for (u8 v : bytes(10, 100)) expected.push_back(v);
  EXPECT_EQ(guest(kBufferMain, 16), expected);
}

TEST_F(MsgPipeTest, NonBlockingCallsThatCannotMoveAreRefused) {
  // A pipe without a buffer can pass bytes just to a waiting receiver. Nobody waits here, so
  // partial mode does not help either call.
  const u32 p = create(0);
  EXPECT_EQ(call("sceKernelTrySendMsgPipe", {p, kSource, 8, kPartial, kResultMain}), kFull);
  EXPECT_EQ(call("sceKernelTryReceiveMsgPipe", {p, kBufferMain, 8, kPartial, kResultMain}), kMsgpipeEmpty);
  const u32 q = create(32);
  EXPECT_EQ(call("sceKernelTrySendMsgPipe", {q, kSource, 20, kAll, kResultMain}), 0u);
  // 20 of 32 bytes are used, so the second 20 does not fit in the remaining 12. The receive of 21
  // fails in the same way, being one byte more than the pipe holds.
  EXPECT_EQ(call("sceKernelTrySendMsgPipe", {q, kSource, 20, kAll, kResultMain}), kFull);
  EXPECT_EQ(call("sceKernelTryReceiveMsgPipe", {q, kBufferMain, 21, kAll, kResultMain}), kMsgpipeEmpty);
  EXPECT_EQ(pipe(q).buffer.buffered.size(), 20u);  // a refused call changes nothing
  // Zero bytes always go through.
  EXPECT_EQ(call("sceKernelTrySendMsgPipe", {p, kSource, 0, kAll, kResultMain}), 0u);
  EXPECT_EQ(call("sceKernelTryReceiveMsgPipe", {p, kBufferMain, 0, kAll, kResultMain}), 0u);
  for (const char* f : {"sceKernelDeleteMsgPipe", "sceKernelSendMsgPipe", "sceKernelSendMsgPipeCB",
                        "sceKernelTrySendMsgPipe", "sceKernelReceiveMsgPipe", "sceKernelReceiveMsgPipeCB",
                        "sceKernelTryReceiveMsgPipe", "sceKernelCancelMsgPipe", "sceKernelReferMsgPipeStatus"}) {
    // Mode 0 and size 0 pass the argument checks that come before the pipe lookup, so the unknown
    // uid is what the transfer calls report.
    EXPECT_EQ(call(f, {12345, 0, 0, 0, 0, 0}), kMsgpipeUnknown) << f;
  }
}

TEST_F(MsgPipeTest, ATimedOutAllOrNothingReceiveKeepsNothingAndReturnsItsBytes) {
  const u32 p = create(128);
  // The sentinel makes the later 0 meaningful: it shows that the timed-out call wrote its result
  // word.
  memory().store32(kResultA, 0xFFFF);
  memory().store32(kMsgpipeWordA, 5000);
  script(kScriptA, {{"sceKernelReceiveMsgPipe", {p, kBufferA, 100, kAll, kResultA, kMsgpipeWordA}, "A", [this] {
                       return "A result=" + std::to_string(memory().read32(kResultA)) +
                              " word=" + std::to_string(memory().read32(kMsgpipeWordA));
                     }}});
  // A takes 64 + 30 = 94 bytes into its request, so the pipe shows none buffered while A waits for
  // the last 6. The delay of 10000 outlasts A's timeout of 5000. The 94 bytes are then back in the
  // pipe, and main receives them in their original order.
  script(
      kMainScript,
      {{"sceKernelTrySendMsgPipe", {p, kSource, 64, kAll, kResultMain}, "send64"},
       {"sceKernelTrySendMsgPipe", {p, kSource + 64, 30, kAll, kResultMain}, "send30", state(p)},
       {"delay", {10000}, "", state(p)},
       {"sceKernelReceiveMsgPipe", {p, kBufferMain, 94, kAll, kResultMain, 0}, "receive", word("got", kResultMain)}});
  spawn("A", kScriptA, 20);
  run_all();
  EXPECT_EQ(events(),
            (std::vector<std::string>{"send64=0x00000000", "send30=0x00000000", "buffered=0 sends=0 receives=1",
                                      "A=" + hex(kMsgpipeTimeout), "A result=0 word=0", "buffered=94 sends=0 receives=0",
                                      "receive=0x00000000", "got=94"}));
  EXPECT_EQ(guest(kBufferMain, 94), bytes(94));
  EXPECT_EQ(guest(kBufferA, 4), std::vector<u8>(4, 0));  // never written
}

TEST_F(MsgPipeTest, CancelWakesEveryWaiterAndEmptiesThePipe) {
  const u32 p = create(64);
  script(kScriptA, {{"sceKernelReceiveMsgPipe", {p, kBufferA, 8, kAll, kResultA, 0}, "A"}});
  script(kScriptB, {{"sceKernelReceiveMsgPipeCB", {p, kBufferA, 8, kAll, kResultB, 0}, "B"}});
  // A and B are parked when this runs, so the two words receive 0 senders and 2 receivers. The
  // send afterwards leaves 3 bytes buffered, which proves that no cancelled receive is still
  // queued to take them.
  script(kMainScript, {{"sceKernelCancelMsgPipe", {p, kSenders, kReceivers}, "cancel", word("senders", kSenders)},
                       {"delay", {2000}, "", word("receivers", kReceivers)},
                       {"sceKernelTrySendMsgPipe", {p, kSource, 3, kAll, 0}, "send", state(p)}});
  spawn("A", kScriptA, 20);
  spawn("B", kScriptB, 21);
  ::testing::internal::CaptureStderr();
  run_all();
  // Ends the capture that was started before the run, so it has to come after run_all().
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The more urgent waiters end inside the cancel and run before it returns.
  EXPECT_EQ(events(),
            (std::vector<std::string>{"A=" + hex(kMsgpipeCanceled), "B=" + hex(kMsgpipeCanceled), "cancel=0x00000000", "senders=0",
                                      "receivers=2", "send=0x00000000", "buffered=3 sends=0 receives=0"}));
  EXPECT_NE(err.find("[kernel] sceKernelCancelMsgPipe (UNVERIFIED: no game traced yet)\n"), std::string::npos);
}

TEST_F(MsgPipeTest, ASendFinishedByAReceiveEndsItsWaitInThatCall) {
  const u32 p = create(16);
  ASSERT_EQ(call("sceKernelTrySendMsgPipe", {p, kSource + 100, 8, kAll, 0}), 0u);
  // 8 bytes are already buffered, so 8 of A's 16 fit and A parks with 8 left. Main's receive of 16
  // empties the pipe, A's remaining 8 move in, and A's wait ends before the receive returns.
  script(kScriptA, {{"sceKernelSendMsgPipe", {p, kSource, 16, kAll, kResultA, 0}, "A", word("A moved", kResultA)}});
  script(kMainScript, {{"sceKernelTryReceiveMsgPipe", {p, kBufferMain, 16, kAll, 0}, "receive", state(p)},
                       {"sceKernelCancelMsgPipe", {p, kSenders, kReceivers}, "cancel", word("senders", kSenders)},
                       {"delay", {2000}, "", state(p)}});
  memory().store32(kResultA, 0xFFFF);
  spawn("A", kScriptA, 20);
  run_all();
  EXPECT_EQ(events(), (std::vector<std::string>{"A=0x00000000", "A moved=16", "receive=0x00000000",
                                                "buffered=8 sends=0 receives=0", "cancel=0x00000000", "senders=0",
                                                "buffered=0 sends=0 receives=0"}));
  EXPECT_TRUE(pipe(p).buffer.sends.empty());
}

TEST_F(MsgPipeTest, AMoreUrgentReceiverHasRunWhenTheSendReturns) {
  const u32 p = create(64);
  script(kScriptA, {{"sceKernelReceiveMsgPipe", {p, kBufferA, 12, kAll, kResultA, 0}, "receiver",
                     word("received", kResultA)}});
  script(kMainScript, {{"sceKernelSendMsgPipe", {p, kSource, 12, kAll, kResultMain, 0}, "send", state(p)}});
  // Priority 0x12 is 18, more urgent than main. The receiver parks first and runs inside the send,
  // and the bytes go straight to it, so the pipe is empty when the send returns.
  spawn("receiver", kScriptA, 0x12);
  run_all();
  EXPECT_EQ(events(), (std::vector<std::string>{"receiver=0x00000000", "received=12", "send=0x00000000",
                                                "buffered=0 sends=0 receives=0"}));
  EXPECT_EQ(guest(kBufferA, 12), bytes(12));
}

// A parks first, then the more urgent B (both less urgent than main); two
// sends of one word each reach them in the pipe's order.
std::vector<std::string> serve_two_receivers(MsgPipeTest& t, u32 attributes);

TEST_F(MsgPipeTest, ReceiversAreServedInArrivalOrder) {
  EXPECT_EQ(serve_two_receivers(*this, 0),
            (std::vector<std::string>{"first=0x00000000", "A=0x00000000", "A got=7", "second=0x00000000",
                                      "B=0x00000000", "B got=9"}));
}

// Same setup as the test above, with attribute 0x100 set. The word 7 from the first send now goes
// to B, although A was waiting before it.
TEST_F(MsgPipeTest, PriorityAttributeServesTheMostUrgentReceiverFirst) {
  EXPECT_EQ(serve_two_receivers(*this, 0x100),
            (std::vector<std::string>{"first=0x00000000", "B=0x00000000", "B got=7", "second=0x00000000",
                                      "A=0x00000000", "A got=9"}));
}

// On a pipe that serves by priority, equal priorities keep their arrival
// order: A and B (50) park in that order, then the more urgent C (40); three
// sends of one word each reach C, A, B.
TEST_F(MsgPipeTest, EqualPrioritiesKeepTheirArrivalOrder) {
  const u32 p = create(64, 0x100);
  const struct {
    const char* name;
    u32 script;
    u32 priority;
  } receivers[] = {{"A", kScriptA, 50}, {"B", kScriptB, 50}, {"C", kScriptC, 40}};
  std::vector<Op> main_calls;
  // The threads are created here but started by main's script. Main is more urgent than all three,
  // so the delay after a start is what lets the new thread run and park before the next one,
  // fixing the arrival order A, B, C.
  for (u32 i = 0; i < 3; ++i) {
    const u32 buffer = kBufferA + 8 * i;
    script(receivers[i].script, {{"sceKernelReceiveMsgPipe", {p, buffer, 4, kAll, 0, 0}, receivers[i].name,
                                  word(std::string(receivers[i].name) + " got", buffer)}});
    const u32 thread = kernel().create_thread(receivers[i].name, receivers[i].script, receivers[i].priority, 0x1000,
                                              0, kMainGp);
    main_calls.push_back({"sceKernelStartThread", {thread, 0, 0}});
    main_calls.push_back({"delay", {100}});
  }
  for (u32 i = 0; i < 3; ++i) {
    // The words 7, 8 and 9 identify the sends. Main's steps have no labels, so the event log
    // contains the receivers' entries alone.
    memory().store32(kSource + 200 + 4 * i, 7 + i);
    main_calls.push_back({"sceKernelSendMsgPipe", {p, kSource + 200 + 4 * i, 4, kAll, 0, 0}});
    main_calls.push_back({"delay", {100}});
  }
  script(kMainScript, main_calls);
  run_all();
  EXPECT_EQ(events(), (std::vector<std::string>{"C=0x00000000", "C got=7", "A=0x00000000", "A got=8", "B=0x00000000",
                                                "B got=9"}));
}

// A is spawned at once, while B is created but not started until main's script has let A park. As
// main is more urgent than both, a send returns and logs before the receiver it woke, and the
// delay after it gives that receiver time to log before the next send.
std::vector<std::string> serve_two_receivers(MsgPipeTest& t, u32 attributes) {
  const u32 p = t.create(64, attributes);
  t.script(kScriptA, {{"sceKernelReceiveMsgPipe", {p, kBufferA, 4, kAll, 0, 0}, "A", t.word("A got", kBufferA)}});
  t.script(kScriptB,
           {{"sceKernelReceiveMsgPipe", {p, kBufferA + 8, 4, kAll, 0, 0}, "B", t.word("B got", kBufferA + 8)}});
  t.memory().store32(kSource + 200, 7);
  t.memory().store32(kSource + 204, 9);
  t.spawn("A", kScriptA, 50);
  const u32 b = t.kernel().create_thread("B", kScriptB, 40, 0x1000, 0, kMainGp);
  t.script(kMainScript, {{"delay", {100}},
                         {"sceKernelStartThread", {b, 0, 0}},
                         {"delay", {100}},
                         {"sceKernelSendMsgPipe", {p, kSource + 200, 4, kAll, 0, 0}, "first"},
                         {"delay", {100}},
                         {"sceKernelSendMsgPipe", {p, kSource + 204, 4, kAll, 0, 0}, "second"},
                         {"delay", {100}}});
  t.run_all();
  return events();
}

TEST_F(MsgPipeTest, StatusRecordIsCutToTheCallersSizeAndNamesItsOwn) {
  write_guest_string(memory(), kMsgpipeName, "pipe", 16);
  const u32 p = call("sceKernelCreateMsgPipe", {kMsgpipeName, 2, 0x4000, 64, 0});
  EXPECT_EQ(call("sceKernelTrySendMsgPipe", {p, kSource, 10, kAll, 0}), 0u);
  memory().zero(kMsgpipeRecord, 64);
  // The caller's size word limits how much is written. A size of 0 means nothing is written, so
  // the 56 bytes checked below stay zero.
  memory().store32(kMsgpipeRecord, 0);
  EXPECT_EQ(call("sceKernelReferMsgPipeStatus", {p, kMsgpipeRecord}), 0u);
  for (u32 i = 0; i < 56; ++i) EXPECT_EQ(memory().read8(kMsgpipeRecord + i), 0u) << i;
  // Six bytes cover the size word and the first two letters of the name. The size word then reads
  // 56, the record's own length, and byte 6 is untouched.
  memory().store32(kMsgpipeRecord, 6);
  EXPECT_EQ(call("sceKernelReferMsgPipeStatus", {p, kMsgpipeRecord}), 0u);
  EXPECT_EQ(memory().read32(kMsgpipeRecord), 56u);
  EXPECT_EQ(memory().read8(kMsgpipeRecord + 5), 'i');
  EXPECT_EQ(memory().read8(kMsgpipeRecord + 6), 0u);
  // The size word must be stored again before this call, because the previous one replaced it.
  // Asking for more than 56 bytes still yields 56 as the record's size.
  memory().store32(kMsgpipeRecord, 200);
  EXPECT_EQ(call("sceKernelReferMsgPipeStatus", {p, kMsgpipeRecord}), 0u);
  EXPECT_EQ(memory().read32(kMsgpipeRecord), 56u);
  EXPECT_EQ(memory().read_string(kMsgpipeRecord + 4, 32), "pipe");
  EXPECT_EQ(memory().read32(kMsgpipeRecord + 36), 0x4000u);
  EXPECT_EQ(memory().read32(kMsgpipeRecord + 40), 64u);
  // The word at offset 44 is the free space: 64 - 10 buffered = 54.
  EXPECT_EQ(memory().read32(kMsgpipeRecord + 44), 54u);
  EXPECT_EQ(memory().read32(kMsgpipeRecord + 48), 0u);
  EXPECT_EQ(memory().read32(kMsgpipeRecord + 52), 0u);
  EXPECT_EQ(call("sceKernelReferMsgPipeStatus", {p, 0}), 0u);
}

// Every transfer checks its mode, size and buffer before the pipe; a message
// larger than the pipe's buffer is refused.
TEST_F(MsgPipeTest, TransferArgumentsAreCheckedFirst) {
  const u32 p = create(0x1000);
  struct Case {
    u32 uid, address, size, mode, result;
  };
  // The bad cases pin down the order of checks. An unknown uid with a bad mode or address reports
  // the mode or address, so the pipe is looked up after those. Size 0xFFFFFFFF on a real pipe
  // reports the address, so the range check also precedes the comparison with the capacity of
  // 0x1000.
  const Case cases[] = {
      {p, kSource, 0x2000, kAll, kMsgpipeIllegalSize},       {p, kSource, 0xFFFFFFFF, kAll, kIllegalAddress},
      {p, kSource, 8, 2, kMsgpipeIllegalMode},               {12345, kSource, 8, 5, kMsgpipeIllegalMode},
      {12345, kSource, 0xFFFFFFFF, kAll, kIllegalAddress}, {p, 0xDEADBEEF, 8, kAll, kIllegalAddress},
      {12345, kSource, 8, kAll, kMsgpipeUnknown},
  };
  for (const char* f : {"sceKernelSendMsgPipe", "sceKernelSendMsgPipeCB", "sceKernelTrySendMsgPipe",
                        "sceKernelReceiveMsgPipe", "sceKernelReceiveMsgPipeCB", "sceKernelTryReceiveMsgPipe"}) {
    for (const Case& c : cases) {
      EXPECT_EQ(hex(call(f, {c.uid, c.address, c.size, c.mode, 0, 0})), hex(c.result))
          << f << " size " << hex(c.size) << " mode " << c.mode;
    }
  }
  EXPECT_TRUE(pipe(p).buffer.buffered.empty());
  // Creation: a name, a user partition and known attribute bits.
  EXPECT_EQ(hex(call("sceKernelCreateMsgPipe", {0, 2, 0, 64, 0})), hex(0x80020190));
  EXPECT_EQ(hex(call("sceKernelCreateMsgPipe", {kObjectName, 1, 0, 64, 0})), hex(0x800200D1));
  EXPECT_EQ(hex(call("sceKernelCreateMsgPipe", {kObjectName, 9, 0, 64, 0})), hex(0x800200D6));
  EXPECT_EQ(hex(call("sceKernelCreateMsgPipe", {kObjectName, 5, 0, 64, 0})), hex(0x800200D2));
  EXPECT_EQ(hex(call("sceKernelCreateMsgPipe", {kObjectName, 2, 0x2000, 64, 0})), hex(0x80020191));
  // 0x51FF combines accepted attribute bits and leaves out 0x2000, which is refused on its own
  // just above. Partition 6 is accepted as well as 2.
  EXPECT_GE(static_cast<i32>(call("sceKernelCreateMsgPipe", {kObjectName, 6, 0x51FF, 64, 0})), 256);
}

TEST_F(MsgPipeTest, TheBufferBlockLivesWithThePipe) {
  // Taken before the first create, so later counts can be compared without knowing what else
  // occupies user memory.
  const std::size_t blocks = kernel().user_memory.blocks.size();
  const u32 p = create(300, 0x4000);
  const i32 block = pipe(p).buffer_block;
  ASSERT_NE(kernel().find_memory_block(block), nullptr);
  EXPECT_EQ(kernel().find_memory_block(block)->name, "MsgPipe");
  // The requested 300 bytes occupy 512, the next multiple of 256.
  EXPECT_EQ(kernel().find_memory_block(block)->size, 512u);
  // A pipe without a buffer owns no block and stores -1, so the two pipes together add one block.
  const u32 q = create(0);
  EXPECT_EQ(pipe(q).buffer_block, -1);
  EXPECT_EQ(kernel().user_memory.blocks.size(), blocks + 1);
  EXPECT_EQ(call("sceKernelDeleteMsgPipe", {p}), 0u);
  EXPECT_EQ(call("sceKernelDeleteMsgPipe", {q}), 0u);
  EXPECT_EQ(kernel().user_memory.blocks.size(), blocks);
  // The buffer cannot be allocated, so no pipe is made. The registry is empty afterwards because
  // the failed create left no entry and both deletes removed theirs.
  EXPECT_EQ(call("sceKernelCreateMsgPipe", {kObjectName, 2, 0, 0x7FFFFFFF, 0}), kMsgpipeNoMemory);
  EXPECT_TRUE(msg_pipe_registry().empty());
}

TEST_F(MsgPipeTest, DeleteEndsTheWaitsAtOnce) {
  // With no capacity and no receiver, A's send cannot move a byte and has to park.
  const u32 p = create(0);
  script(kScriptA, {{"sceKernelSendMsgPipe", {p, kSource, 8, kAll, kResultA, 0}, "A"}});
  script(kMainScript, {{"sceKernelDeleteMsgPipe", {p}, "delete", state(p)}});
  spawn("A", kScriptA, 20);
  run_all();
  EXPECT_EQ(events(), (std::vector<std::string>{"A=" + hex(kMsgpipeDeleted), "delete=0x00000000", "gone"}));
}

// A waiter that is terminated or released takes its request out of the pipe.
TEST_F(MsgPipeTest, ATerminatedReceiverTakesNoBytes) {
  const u32 p = create(16);
  script(kScriptA, {{"sceKernelReceiveMsgPipe", {p, kBufferA, 10, kAll, kResultA, 0}, "A"}});
  // A is spawned before main's script is written because that script needs A's uid as an argument.
  const u32 a = static_cast<u32>(spawn("A", kScriptA, 20));
  script(kMainScript, {{"sceKernelTerminateThread", {a}, "terminate", state(p)},
                       {"sceKernelTrySendMsgPipe", {p, kSource + 100, 10, kAll, 0}, "send", state(p)},
                       {"sceKernelTryReceiveMsgPipe", {p, kBufferMain, 10, kAll, 0}, "receive", state(p)}});
  run_all();
  EXPECT_EQ(events(), (std::vector<std::string>{"terminate=0x00000000", "buffered=0 sends=0 receives=0",
                                                "send=0x00000000", "buffered=10 sends=0 receives=0",
                                                "receive=0x00000000", "buffered=0 sends=0 receives=0"}));
  EXPECT_EQ(guest(kBufferMain, 10), bytes(10, 100));
  EXPECT_TRUE(pipe(p).buffer.receives.empty());
}

TEST_F(MsgPipeTest, ATerminatedSenderLeavesItsMovedBytesAndFreesTheQueue) {
  const u32 p = create(16);
  ASSERT_EQ(call("sceKernelTrySendMsgPipe", {p, kSource, 4, kAll, 0}), 0u);
  // 4 bytes are buffered, so 12 of B's 16 fit and 4 remain with the request when B is terminated.
  // The 12 stay in the pipe. After the drain it holds 0 and not 4, which shows that the rest of
  // B's message was dropped.
  script(kScriptB, {{"sceKernelSendMsgPipe", {p, kSource + 4, 16, kAll, kResultB, 0}, "B"}});
  const u32 b = static_cast<u32>(spawn("B", kScriptB, 20));
  script(kMainScript, {{"sceKernelTerminateDeleteThread", {b}, "terminate", state(p)},
                       {"sceKernelTryReceiveMsgPipe", {p, kBufferMain, 16, kAll, 0}, "drain", state(p)},
                       {"sceKernelTrySendMsgPipe", {p, kSource, 1, kPartial, 0}, "send", state(p)}});
  run_all();
  EXPECT_EQ(events(), (std::vector<std::string>{"terminate=0x00000000", "buffered=16 sends=0 receives=0",
                                                "drain=0x00000000", "buffered=0 sends=0 receives=0", "send=0x00000000",
                                                "buffered=1 sends=0 receives=0"}));
  EXPECT_TRUE(pipe(p).buffer.sends.empty());
}

TEST_F(MsgPipeTest, AReleasedReceiverGivesBackTheBytesItHadNotCollected) {
  const u32 p = create(16);
  script(kScriptC, {{"sceKernelReceiveMsgPipe", {p, kBufferA, 8, kAll, kResultA, 0}, "C"}});
  const u32 c = static_cast<u32>(spawn("C", kScriptC, 20));
  // C wants 8 bytes and has collected 5 when it is released, so the pipe shows 0 buffered before
  // and 5 after. Collected bytes are not copied to the guest buffer until the receive completes,
  // which is why kBufferA is still zero.
  script(kMainScript, {{"sceKernelTrySendMsgPipe", {p, kSource + 50, 5, kAll, 0}, "send", state(p)},
                       {"sceKernelReleaseWaitThread", {c}, "release", state(p)},
                       {"sceKernelTryReceiveMsgPipe", {p, kBufferMain, 5, kAll, 0}, "receive"}});
  run_all();
  EXPECT_EQ(events(),
            (std::vector<std::string>{"send=0x00000000", "buffered=0 sends=0 receives=1", "C=" + hex(kReleased),
                                      "release=0x00000000", "buffered=5 sends=0 receives=0", "receive=0x00000000"}));
  EXPECT_EQ(guest(kBufferMain, 5), bytes(5, 50));
  EXPECT_EQ(guest(kBufferA, 5), std::vector<u8>(5, 0));
  EXPECT_TRUE(pipe(p).buffer.receives.empty());
}

}  // namespace
}  // namespace tandril::test
