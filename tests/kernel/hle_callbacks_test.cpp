// System time and clock conversions, callbacks and virtual timers.

#include <string>
#include <vector>

#include "kernel_hle_fixture.h"

namespace tandril::test {
namespace {

// The first four values are guest code addresses that the tests hook with host functions, and the
// last four are guest data. A guest thread is scripted from kHleCallbacksMain upwards, one step
// per four bytes, with each step naming the address that follows it.
constexpr u32 kHleCallbacksMain = 0x08A00000;
constexpr u32 kCallback = 0x08A03000;
constexpr u32 kHleCallbacksHandler = 0x08A04000;
constexpr u32 kIdleHandler = 0x08A05000;
constexpr u32 kHleCallbacksName = 0x08A40000;
constexpr u32 kValue = 0x08A40100;
constexpr u32 kSeconds = 0x08A40110;
constexpr u32 kMicros = 0x08A40120;

using Strings = std::vector<std::string>;

// Shorthand for calls into ThreadManForUser, plus two output words that the clock conversions
// write to.
class CallbackHleTest : public KernelHleTest {
 protected:
  u32 tm(const std::string& name, std::initializer_list<u32> args = {}) { return call("ThreadManForUser", name, args); }
  // The fill value makes an output word that was left alone distinguishable from one that was
  // written as zero.
  void clear_outputs() {
    memory().store32(kSeconds, 0xEEEEEEEE);
    memory().store32(kMicros, 0xEEEEEEEE);
  }
  u32 seconds() { return memory().read32(kSeconds); }
  u32 micros() { return memory().read32(kMicros); }
};

// The 64-bit value is read through a pointer and split by division: 1234567890 gives 1234 seconds
// and a remainder of 567890 microseconds.
TEST_F(CallbackHleTest, SysClock2USecSplitsTheValue) {
  write_guest64(memory(), kValue, 1234567890);
  clear_outputs();
  EXPECT_EQ(tm("sceKernelSysClock2USec", {kValue, kSeconds, kMicros}), 0u);
  EXPECT_EQ(seconds(), 1234u);
  EXPECT_EQ(micros(), 567890u);

  // A null seconds pointer skips that output only. The outputs are refilled first, since the 1234
  // from the previous call would otherwise hide whether the word was written.
  clear_outputs();
  EXPECT_EQ(tm("sceKernelSysClock2USec", {kValue, 0, kMicros}), 0u);
  EXPECT_EQ(seconds(), 0xEEEEEEEEu);
  EXPECT_EQ(micros(), 567890u);
}

// The wide form takes the value itself in two registers, low word first, so the output pointers
// move to the third and fourth arguments.
TEST_F(CallbackHleTest, SysClock2USecWideSplitsTheValue) {
  struct Case {
    u64 value;
  };
  // 5000001 splits into 5 and 1, and 999999 stays below one second. 0x123456789AB is
  // 1250999896491, which needs the high word and gives 1250999 and 896491. The largest value gives
  // more seconds than 32 bits hold.
  const Case cases[] = {{5000001}, {999999}, {0x123456789ABull}, {0xFFFFFFFFFFFFFFFFull}};
  for (const Case& c : cases) {
    clear_outputs();
    EXPECT_EQ(tm("sceKernelSysClock2USecWide",
                 {static_cast<u32>(c.value), static_cast<u32>(c.value >> 32), kSeconds, kMicros}),
              0u);
    // The cast matters for the last case, where the quotient 18446744073709 is stored as its low
    // 32 bits.
    EXPECT_EQ(seconds(), static_cast<u32>(c.value / 1000000)) << c.value;
    EXPECT_EQ(micros(), static_cast<u32>(c.value % 1000000)) << c.value;
  }
  clear_outputs();
  EXPECT_EQ(tm("sceKernelSysClock2USecWide", {5000001, 0, 0, kMicros}), 0u);
  EXPECT_EQ(seconds(), 0xEEEEEEEEu);
  EXPECT_EQ(micros(), 1u);
}

// The clock value has different, non-zero halves, so a swapped or dropped word shows up. The
// pointer form stores the low word first; the wide form returns the low word in v0 and the high
// word in v1.
TEST_F(CallbackHleTest, SystemTimeReadsTheVirtualClock) {
  kernel().clock = 0x123456789ABull;
  EXPECT_EQ(tm("sceKernelGetSystemTime", {kValue}), 0u);
  EXPECT_EQ(memory().read32(kValue), 0x456789ABu);
  EXPECT_EQ(memory().read32(kValue + 4), 0x123u);
  EXPECT_EQ(tm("sceKernelGetSystemTimeWide"), 0x456789ABu);
  EXPECT_EQ(ctx().gpr[reg::v1], 0x123u);
  EXPECT_EQ(tm("sceKernelGetSystemTimeLow"), 0x456789ABu);
  // The highest 32-bit input widens with a zero high word. Sign extension would leave 0xFFFFFFFF
  // in v1.
  EXPECT_EQ(tm("sceKernelUSec2SysClockWide", {0xFFFFFFFF}), 0xFFFFFFFFu);
  EXPECT_EQ(ctx().gpr[reg::v1], 0u);
}

// Notifications are merged until the owning thread checks for them. The callback gets the count in
// a0 (3), the latest argument in a1 (33, or 0x21) and the argument given at creation in a2 (0x55).
TEST_F(CallbackHleTest, ThreeNotificationsDeliverOneCall) {
  start_main(kHleCallbacksMain);
  put_string(kHleCallbacksName, "cb");
  const u32 uid = tm("sceKernelCreateCallback", {kHleCallbacksName, kCallback, 0x55});
  ASSERT_GT(static_cast<i32>(uid), 0);
  // Ownership goes to the thread that is current at creation, which is why start_main has to come
  // first here.
  EXPECT_EQ(kernel().callbacks.at(static_cast<i32>(uid)).owner, kernel().current_uid);
  for (const u32 argument : {11u, 22u, 33u}) kernel().notify_callback(static_cast<i32>(uid), argument);

  // The callback returns by setting pc to ra. It answers 0 and still exists afterwards: the last
  // check of this test looks its uid up again.
  on(kCallback, [](AllegrexContext& c) {
    events().push_back("cb a0=" + velmora::hex_u32(c.gpr[reg::a0]) + " a1=" + velmora::hex_u32(c.gpr[reg::a1]) +
                       " a2=" + velmora::hex_u32(c.gpr[reg::a2]) + " a3=" + velmora::hex_u32(c.gpr[reg::a3]) +
                       " sp=" + velmora::hex_u32(c.gpr[reg::sp]));
    c.gpr[reg::v0] = 0;
    c.pc = c.gpr[reg::ra];
  });
  // The first check delivers the call and answers 1; the second finds nothing left and answers 0.
  // The callback's event comes before the first answer, so it runs before the thread gets control
  // back.
  thread_call(kHleCallbacksMain, "sceKernelCheckCallback", {}, kHleCallbacksMain + 4);
  record_v0(kHleCallbacksMain + 4, "check", kHleCallbacksMain + 8);
  thread_call(kHleCallbacksMain + 8, "sceKernelCheckCallback", {}, kHleCallbacksMain + 12);
  record_v0(kHleCallbacksMain + 12, "check", kHleCallbacksMain + 16);
  stop_at(kHleCallbacksMain + 16, "main");
  run(100);
  EXPECT_EQ(events(), (Strings{"cb a0=0x00000003 a1=0x00000021 a2=0x00000055 a3=0x00000000 sp=0x081FFFC0",
                               "check=0x00000001", "check=0x00000000", "main clock=0"}));
  EXPECT_EQ(kernel().callbacks.at(static_cast<i32>(uid)).notification_count, 0u);
}

TEST_F(CallbackHleTest, CallbacksOfAnotherThreadStayPending) {
  // Made with no current thread: owned by nobody the caller could be.
  const u32 uid = tm("sceKernelCreateCallback", {0, kCallback, 0});
  // The uid is created before start_main, and that order leaves the owner at 0.
  EXPECT_EQ(kernel().callbacks.at(static_cast<i32>(uid)).owner, 0);
  start_main(kHleCallbacksMain);
  kernel().notify_callback(static_cast<i32>(uid), 1);
  // The check answers 0 without using up the notification: the flag stays set and no call is
  // queued.
  EXPECT_EQ(tm("sceKernelCheckCallback"), 0u);
  EXPECT_TRUE(kernel().callbacks.at(static_cast<i32>(uid)).notified);
  EXPECT_TRUE(kernel().pending_calls.empty());
}

// The first delete removes the uid, so the second gets the unknown-callback error and not a silent
// success.
TEST_F(CallbackHleTest, DeleteCallbackTwice) {
  const u32 uid = tm("sceKernelCreateCallback", {0, kCallback, 0});
  EXPECT_EQ(tm("sceKernelDeleteCallback", {uid}), 0u);
  EXPECT_EQ(hex(tm("sceKernelDeleteCallback", {uid})), hex(kErrorUnknownCallback));
}

// Starting a running timer answers 1 and keeps its first start clock: 700 survives the second
// start at 900. Moving it would shift the timer's own time.
TEST_F(CallbackHleTest, StartVTimerTwiceAndUnknownTimers) {
  put_string(kHleCallbacksName, "timer");
  const u32 uid = tm("sceKernelCreateVTimer", {kHleCallbacksName, 0});
  EXPECT_EQ(kernel().timers.at(static_cast<i32>(uid)).name, "timer");
  EXPECT_FALSE(kernel().timers.at(static_cast<i32>(uid)).running);
  kernel().clock = 700;
  EXPECT_EQ(tm("sceKernelStartVTimer", {uid}), 0u);
  EXPECT_EQ(kernel().timers.at(static_cast<i32>(uid)).start_clock, 700u);
  kernel().clock = 900;
  EXPECT_EQ(tm("sceKernelStartVTimer", {uid}), 1u);
  EXPECT_EQ(kernel().timers.at(static_cast<i32>(uid)).start_clock, 700u);
  EXPECT_EQ(hex(tm("sceKernelStartVTimer", {0x7777})), hex(kErrorUnknownVirtualTimer));
  EXPECT_EQ(hex(tm("sceKernelSetVTimerHandlerWide", {0x7777, 0, 1, 0, kHleCallbacksHandler, 0})), hex(kErrorUnknownVirtualTimer));
}

// A non-zero answer from the handler is added to the schedule and zero disarms it. With a schedule
// of 1000 and answers of 100, 100, 100 and 0, it fires at 1000, 1100, 1200 and 1300.
TEST_F(CallbackHleTest, TimerHandlerRearmsUntilItAnswersZero) {
  start_main(kHleCallbacksMain);
  const u32 timer = tm("sceKernelCreateVTimer", {0, 0});
  // a1 is not read: the 64-bit schedule sits in a2/a3.
  EXPECT_EQ(tm("sceKernelSetVTimerHandlerWide", {timer, 0xBAD, 1000, 0, kHleCallbacksHandler, 0x77}), 0u);
  EXPECT_EQ(tm("sceKernelStartVTimer", {timer}), 0u);
  // A handler on a timer that never starts is never called.
  const u32 idle_timer = tm("sceKernelCreateVTimer", {0, 0});
  // The schedule of 10 is earlier than any other here, so if this timer did run, its event would
  // head the list.
  EXPECT_EQ(tm("sceKernelSetVTimerHandlerWide", {idle_timer, 0, 10, 0, kIdleHandler, 0}), 0u);

  // The static counter outlives the test body, so it is reset in case the test is run again in the
  // same process.
  static int calls = 0;
  calls = 0;
  // a1 and a2 point to 64-bit values stored low word first, the schedule and the timer's time,
  // while a3 carries the argument given with the handler.
  on(kHleCallbacksHandler, [this](AllegrexContext& c) {
    ++calls;
    const u64 schedule = u64{memory().read32(c.gpr[reg::a1])} | u64{memory().read32(c.gpr[reg::a1] + 4)} << 32;
    const u64 time = u64{memory().read32(c.gpr[reg::a2])} | u64{memory().read32(c.gpr[reg::a2] + 4)} << 32;
    events().push_back("fire clock=" + std::to_string(kernel().clock) + " schedule=" + std::to_string(schedule) +
                       " time=" + std::to_string(time) + " arg=" + velmora::hex_u32(c.gpr[reg::a3]));
    // The fifth call, made through the second handler setting, also answers 0 and so fires just
    // once.
    c.gpr[reg::v0] = calls < 4 ? 100 : 0;
    c.pc = c.gpr[reg::ra];
  });
  note(kIdleHandler, "never", kInterruptReturnAddress);
  // The delay lets the virtual clock pass the four firings. The thread wakes at 1500 and sets the
  // schedule of 2000, which is due inside the next delay, ending at 2500.
  thread_call(kHleCallbacksMain, "sceKernelDelayThread", {1500}, kHleCallbacksMain + 4);
  record_v0(kHleCallbacksMain + 4, "delay", kHleCallbacksMain + 8);
  // A new handler re-arms the timer with its own schedule.
  thread_call(kHleCallbacksMain + 8, "sceKernelSetVTimerHandlerWide", {timer, 0, 2000, 0, kHleCallbacksHandler, 0x78}, kHleCallbacksMain + 12);
  thread_call(kHleCallbacksMain + 12, "sceKernelDelayThread", {1000}, kHleCallbacksMain + 16);
  stop_at(kHleCallbacksMain + 16, "main");
  run(200);
  EXPECT_EQ(events(), (Strings{"fire clock=1000 schedule=1000 time=1000 arg=0x00000077",
                               "fire clock=1100 schedule=1100 time=1100 arg=0x00000077",
                               "fire clock=1200 schedule=1200 time=1200 arg=0x00000077",
                               "fire clock=1300 schedule=1300 time=1300 arg=0x00000077", "delay=0x00000000",
                               "fire clock=2000 schedule=2000 time=2000 arg=0x00000078", "main clock=2500"}));
}

}  // namespace
}  // namespace tandril::test
