/*
 * Exercises the guest kernel's mailbox calls: sending, polling, receiving with and without a
 * timeout, and deleting. Cases that need no waiting call the handlers directly. Where a receiver
 * has to park, each thread gets a script of calls, and run_all lets the scheduler interleave them.
 * Every labelled step records its result and then an optional probe's text in one shared event
 * list, so the expected lists fix the order in which threads run as well as what they get.
 */
#include "pools_fixture.h"

namespace tandril::test {
namespace {

constexpr u32 kMailboxName = kData;
// Each receiver has its own out word, so a message delivered to the wrong thread shows up. The
// words start 0x100 bytes in, clear of the name at kData.
constexpr u32 kMailboxOutA = kData + 0x100;
constexpr u32 kMailboxOutB = kData + 0x104;
constexpr u32 kMailboxOutMain = kData + 0x108;
constexpr u32 kMailboxWordA = kData + 0x10C;

constexpr u32 kMailboxUnknown = 0x8002019B;
// What a poll answers when nothing is queued; a receive parks its thread instead.
constexpr u32 kEmpty = 0x800201B2;
constexpr u32 kDeleted = 0x800201B5;
constexpr u32 kMailboxTimeout = 0x800201A8;

class MailboxTest : public PoolsTest {
 protected:
  // Uses EXPECT because the ASSERT macros cannot be used in a function that returns a value.
  u32 create(u32 attributes = 0) {
    const u32 uid = call("sceKernelCreateMbx", {0, attributes, 0});
    EXPECT_GE(static_cast<i32>(uid), 256);
    return uid;
  }
  // "messages=<n> receivers=<n>" of the mailbox, or "gone".
  std::function<std::string()> state(u32 uid) {
    // The mailbox is looked up when the step runs, not when the script is written, so the text
    // shows the queues as that step's call left them.
    return [uid] {
      auto& map = Kernel::instance().mailboxes;
      auto it = map.find(static_cast<i32>(uid));
      if (it == map.end()) return std::string("gone");
      return "messages=" + std::to_string(it->second.messages.size()) +
             " receivers=" + std::to_string(it->second.receivers.size());
    };
  }
};

// A lower priority number is more urgent, so A parks before B. The first two messages go straight
// to the waiting threads, 0x1111 printing as 4369 and 0x2222 as 8738. The third finds nobody
// waiting, is queued, and is left for the main thread's poll.
TEST_F(MailboxTest, TwoParkedReceiversGetTheFirstTwoMessagesInOrder) {
  const u32 m = create();
  script(kScriptA, {{"sceKernelReceiveMbxCB", {m, kMailboxOutA, 0}, "A", word("A got", kMailboxOutA)}});
  script(kScriptB, {{"sceKernelReceiveMbxCB", {m, kMailboxOutB, 0}, "B", word("B got", kMailboxOutB)}});
  script(kMainScript, {{"sceKernelSendMbx", {m, 0x1111}, "send1", state(m)},
                       {"sceKernelSendMbx", {m, 0x2222}, "send2"},
                       {"sceKernelSendMbx", {m, 0x3333}, "send3", state(m)},
                       {"sceKernelPollMbx", {m, kMailboxOutMain}, "poll", word("main got", kMailboxOutMain)}});
  spawn("A", kScriptA, 20);
  spawn("B", kScriptB, 21);
  run_all();
  // A, woken by the first send and more urgent than the main thread, has run
  // when that send returns; so has B at the second send.
  EXPECT_EQ(events(),
            (std::vector<std::string>{"A=0x00000000", "A got=4369", "send1=0x00000000", "messages=0 receivers=1",
                                      "B=0x00000000", "B got=8738", "send2=0x00000000", "send3=0x00000000",
                                      "messages=1 receivers=0", "poll=0x00000000", "main got=13107"}));
}

TEST_F(MailboxTest, PollAndUnknownUids) {
  const u32 m = create();
  EXPECT_EQ(call("sceKernelPollMbx", {m, kMailboxOutMain}), kEmpty);
  EXPECT_EQ(call("sceKernelSendMbx", {m, 0x08801234}), 0u);
  // Without an out address the message is still taken.
  EXPECT_EQ(call("sceKernelPollMbx", {m, 0}), 0u);
  EXPECT_EQ(call("sceKernelPollMbx", {m, kMailboxOutMain}), kEmpty);
  // A receive with a message queued and nobody waiting answers at once.
  EXPECT_EQ(call("sceKernelSendMbx", {m, 0x08805678}), 0u);
  // A direct call is possible here only because the queued message lets the receive answer without
  // parking.
  EXPECT_EQ(call("sceKernelReceiveMbxCB", {m, kMailboxOutMain, 0}), 0u);
  EXPECT_EQ(memory().read32(kMailboxOutMain), 0x08805678u);
  for (const char* f : {"sceKernelDeleteMbx", "sceKernelSendMbx", "sceKernelPollMbx", "sceKernelReceiveMbxCB"}) {
    EXPECT_EQ(call(f, {12345, kMailboxOutMain, 0}), kMailboxUnknown) << f;
  }
  EXPECT_EQ(call("sceKernelDeleteMbx", {m}), 0u);
  EXPECT_EQ(call("sceKernelSendMbx", {m, 1}), kMailboxUnknown);
}

// Two boxes of the same name ask for priority order, but one note is printed. The messages 3, 1, 2
// are in neither rising nor falling order, so sorting by value would show.
TEST_F(MailboxTest, PriorityAttributeIsNotedOnceAndMessagesStayInSendOrder) {
  write_guest_string(memory(), kMailboxName, "box", 16);
  ::testing::internal::CaptureStderr();
  const u32 m = call("sceKernelCreateMbx", {kMailboxName, 0x400, 0});
  call("sceKernelCreateMbx", {kMailboxName, 0x400, 0});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "[kernel] mailbox \"box\" asks for messages in priority order; they are delivered in the order they were "
            "sent\n");
  for (u32 message : {3u, 1u, 2u}) call("sceKernelSendMbx", {m, message});
  for (u32 message : {3u, 1u, 2u}) {
    EXPECT_EQ(call("sceKernelPollMbx", {m, kMailboxOutMain}), 0u);
    EXPECT_EQ(memory().read32(kMailboxOutMain), message);
  }
}

TEST_F(MailboxTest, ATimedOutReceiverIsNotHandedALaterMessage) {
  const u32 m = create();
  // A marker that must still be there at the end: the message sent after the timeout may not be
  // written here.
  memory().store32(kMailboxOutA, 0xAAAA);
  memory().store32(kMailboxWordA, 1000);
  script(kScriptA, {{"sceKernelReceiveMbxCB", {m, kMailboxOutA, kMailboxWordA}, "A", word("A word", kMailboxWordA)}});
  // The delay of 2,000 us outlasts A's timeout of 1,000, so the send finds no receiver and queues
  // 0x77, which the poll prints as 119. The empty label records only the probe's text.
  script(kMainScript, {{"delay", {2000}, "", state(m)},
                       {"sceKernelSendMbx", {m, 0x77}, "send", state(m)},
                       {"sceKernelPollMbx", {m, kMailboxOutMain}, "poll", word("main got", kMailboxOutMain)}});
  spawn("A", kScriptA, 20);
  run_all();
  EXPECT_EQ(events(),
            (std::vector<std::string>{"A=" + hex(kMailboxTimeout), "A word=0", "messages=0 receivers=0", "send=0x00000000",
                                      "messages=1 receivers=0", "poll=0x00000000", "main got=119"}));
  EXPECT_EQ(memory().read32(kMailboxOutA), 0xAAAAu);
}

// Both receivers are more urgent than the main thread, so their error results are recorded before
// the delete returns.
TEST_F(MailboxTest, DeleteWakesEveryReceiver) {
  const u32 m = create();
  script(kScriptA, {{"sceKernelReceiveMbxCB", {m, kMailboxOutA, 0}, "A"}});
  script(kScriptB, {{"sceKernelReceiveMbxCB", {m, kMailboxOutB, 0}, "B"}});
  script(kMainScript, {{"sceKernelDeleteMbx", {m}, "delete", state(m)}});
  spawn("A", kScriptA, 20);
  spawn("B", kScriptB, 21);
  run_all();
  EXPECT_EQ(events(),
            (std::vector<std::string>{"A=" + hex(kDeleted), "B=" + hex(kDeleted), "delete=0x00000000", "gone"}));
}

TEST_F(MailboxTest, ATerminatedReceiverLeavesTheQueue) {
  const u32 m = create();
  script(kScriptA, {{"sceKernelReceiveMbxCB", {m, kMailboxOutA, 0}, "A"}});
  const u32 a = static_cast<u32>(spawn("A", kScriptA, 20));
  // Written after the spawn because the script needs A's uid. A never records a result:
  // termination takes it off the receiver list, and the next message is queued instead of being
  // handed to a dead thread.
  script(kMainScript,
         {{"sceKernelTerminateThread", {a}, "terminate", state(m)}, {"sceKernelSendMbx", {m, 0x55}, "send", state(m)}});
  run_all();
  EXPECT_EQ(events(), (std::vector<std::string>{"terminate=0x00000000", "messages=0 receivers=0", "send=0x00000000",
                                                "messages=1 receivers=0"}));
}

}  // namespace
}  // namespace tandril::test
