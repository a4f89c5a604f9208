#include "pools_fixture.h"

namespace tandril::test {
namespace {

constexpr u32 kName = kData;
constexpr u32 kOutA = kData + 0x100;
constexpr u32 kOutB = kData + 0x104;
constexpr u32 kOutMain = kData + 0x108;
constexpr u32 kWordA = kData + 0x10C;

constexpr u32 kUnknown = 0x8002019B;
constexpr u32 kEmpty = 0x800201B2;
constexpr u32 kDeleted = 0x800201B5;
constexpr u32 kTimeout = 0x800201A8;

class MailboxTest : public PoolsTest {
 protected:
  u32 create(u32 attributes = 0) {
    const u32 uid = call("sceKernelCreateMbx", {0, attributes, 0});
    EXPECT_GE(static_cast<i32>(uid), 256);
    return uid;
  }
  // "messages=<n> receivers=<n>" of the mailbox, or "gone".
  std::function<std::string()> state(u32 uid) {
    return [uid] {
      auto& map = Kernel::instance().mailboxes;
      auto it = map.find(static_cast<i32>(uid));
      if (it == map.end()) return std::string("gone");
      return "messages=" + std::to_string(it->second.messages.size()) +
             " receivers=" + std::to_string(it->second.receivers.size());
    };
  }
};

TEST_F(MailboxTest, TwoParkedReceiversGetTheFirstTwoMessagesInOrder) {
  const u32 m = create();
  script(kScriptA, {{"sceKernelReceiveMbxCB", {m, kOutA, 0}, "A", word("A got", kOutA)}});
  script(kScriptB, {{"sceKernelReceiveMbxCB", {m, kOutB, 0}, "B", word("B got", kOutB)}});
  script(kMainScript, {{"sceKernelSendMbx", {m, 0x1111}, "send1", state(m)},
                       {"sceKernelSendMbx", {m, 0x2222}, "send2"},
                       {"sceKernelSendMbx", {m, 0x3333}, "send3", state(m)},
                       {"sceKernelPollMbx", {m, kOutMain}, "poll", word("main got", kOutMain)}});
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
  EXPECT_EQ(call("sceKernelPollMbx", {m, kOutMain}), kEmpty);
  EXPECT_EQ(call("sceKernelSendMbx", {m, 0x08801234}), 0u);
  // Without an out address the message is still taken.
  EXPECT_EQ(call("sceKernelPollMbx", {m, 0}), 0u);
  EXPECT_EQ(call("sceKernelPollMbx", {m, kOutMain}), kEmpty);
  // A receive with a message queued and nobody waiting answers at once.
  EXPECT_EQ(call("sceKernelSendMbx", {m, 0x08805678}), 0u);
  EXPECT_EQ(call("sceKernelReceiveMbxCB", {m, kOutMain, 0}), 0u);
  EXPECT_EQ(memory().read32(kOutMain), 0x08805678u);
  for (const char* f : {"sceKernelDeleteMbx", "sceKernelSendMbx", "sceKernelPollMbx", "sceKernelReceiveMbxCB"}) {
    EXPECT_EQ(call(f, {12345, kOutMain, 0}), kUnknown) << f;
  }
  EXPECT_EQ(call("sceKernelDeleteMbx", {m}), 0u);
  EXPECT_EQ(call("sceKernelSendMbx", {m, 1}), kUnknown);
}

TEST_F(MailboxTest, PriorityAttributeIsNotedOnceAndMessagesStayInSendOrder) {
  write_guest_string(memory(), kName, "box", 16);
  testing::internal::CaptureStderr();
  const u32 m = call("sceKernelCreateMbx", {kName, 0x400, 0});
  call("sceKernelCreateMbx", {kName, 0x400, 0});
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "[kernel] mailbox \"box\" asks for messages in priority order; they are delivered in the order they were "
            "sent\n");
  for (u32 message : {3u, 1u, 2u}) call("sceKernelSendMbx", {m, message});
  for (u32 message : {3u, 1u, 2u}) {
    EXPECT_EQ(call("sceKernelPollMbx", {m, kOutMain}), 0u);
    EXPECT_EQ(memory().read32(kOutMain), message);
  }
}

TEST_F(MailboxTest, ATimedOutReceiverIsNotHandedALaterMessage) {
  const u32 m = create();
  memory().store32(kOutA, 0xAAAA);
  memory().store32(kWordA, 1000);
  script(kScriptA, {{"sceKernelReceiveMbxCB", {m, kOutA, kWordA}, "A", word("A word", kWordA)}});
  script(kMainScript, {{"delay", {2000}, "", state(m)},
                       {"sceKernelSendMbx", {m, 0x77}, "send", state(m)},
                       {"sceKernelPollMbx", {m, kOutMain}, "poll", word("main got", kOutMain)}});
  spawn("A", kScriptA, 20);
  run_all();
  EXPECT_EQ(events(),
            (std::vector<std::string>{"A=" + hex(kTimeout), "A word=0", "messages=0 receivers=0", "send=0x00000000",
                                      "messages=1 receivers=0", "poll=0x00000000", "main got=119"}));
  EXPECT_EQ(memory().read32(kOutA), 0xAAAAu);
}

TEST_F(MailboxTest, DeleteWakesEveryReceiver) {
  const u32 m = create();
  script(kScriptA, {{"sceKernelReceiveMbxCB", {m, kOutA, 0}, "A"}});
  script(kScriptB, {{"sceKernelReceiveMbxCB", {m, kOutB, 0}, "B"}});
  script(kMainScript, {{"sceKernelDeleteMbx", {m}, "delete", state(m)}});
  spawn("A", kScriptA, 20);
  spawn("B", kScriptB, 21);
  run_all();
  EXPECT_EQ(events(),
            (std::vector<std::string>{"A=" + hex(kDeleted), "B=" + hex(kDeleted), "delete=0x00000000", "gone"}));
}

TEST_F(MailboxTest, ATerminatedReceiverLeavesTheQueue) {
  const u32 m = create();
  script(kScriptA, {{"sceKernelReceiveMbxCB", {m, kOutA, 0}, "A"}});
  const u32 a = static_cast<u32>(spawn("A", kScriptA, 20));
  script(kMainScript,
         {{"sceKernelTerminateThread", {a}, "terminate", state(m)}, {"sceKernelSendMbx", {m, 0x55}, "send", state(m)}});
  run_all();
  EXPECT_EQ(events(), (std::vector<std::string>{"terminate=0x00000000", "messages=0 receivers=0", "send=0x00000000",
                                                "messages=1 receivers=0"}));
}

}  // namespace
}  // namespace tandril::test
