// The thread list printed after a run and the state text of stall reports.

#include <sstream>

#include "kernel_fixture.h"

namespace tandril::test {
namespace {

// At namespace scope so that the captureless lambda given to set_steady_clock can read it.
TimePoint dump_fake_now{};

class DumpTest : public KernelTest {
 protected:
  // A thread made waiting by hand, with its saved pc, ra and sp.
  ThreadRecord& waiting(const std::string& name, WaitRecord wait) {
    const i32 uid = static_cast<i32>(kernel().create_thread(name, 0x08900100, 0x20, 0x1000, 0, kMainGp));
    ThreadRecord& t = *kernel().find_thread(uid);
    // Sets the state directly instead of going through a kernel wait call, so the object's own
    // waiter list stays untouched. A test that wants waiters shown there has to fill the list
    // itself.
    t.state = kThreadWaiting;
    t.wait = std::move(wait);
    t.registers.pc = 0x08900200;
    t.registers.gpr[reg::ra] = 0x08900300;
    t.registers.gpr[reg::sp] = 0x09FFF000;
    return t;
  }

  std::string state_text() {
    std::ostringstream out;
    kernel().dump_state(out);
    return out.str();
  }
};

// The value lands in one field that serves as a count for semaphores and mutexes and as a bit
// pattern for event flags. No deadline is set here; tests that need one add it afterwards.
WaitRecord wait_for(u32 kind, i32 object, u32 value = 0, u32 mode = 0) {
  WaitRecord w;
  w.kind = kind;
  w.object = object;
  w.count_or_pattern = value;
  w.mode = mode;
  return w;
}

TEST_F(DumpTest, EmptyKernelGivesOnlyTheHeader) {
  // The header carries no line end, since each thread's line brings its own leading one.
  EXPECT_EQ(kernel().dump_threads(), "threads (virtual time 0 ms, vblanks 0):");
}

TEST_F(DumpTest, DormantThreadHasNoPc) {
  // Microseconds are cut to whole milliseconds, not rounded: 2500999 shows as 2500, where rounding
  // would give 2501.
  kernel().clock = 2500999;
  kernel().vblank_count = 7;
  const u32 uid = kernel().create_thread("worker", 0x08900100, 0x20, 0x1000, 0, kMainGp);
  EXPECT_EQ(kernel().dump_threads(), "threads (virtual time 2500 ms, vblanks 7):\n  uid=" + std::to_string(uid) +
                                         " worker prio=0x00000020 dormant");
}

TEST_F(DumpTest, WaitingThreadsShowTheirWaits) {
  // The third and fourth values are the current count and the maximum; this listing shows the
  // count of 1 but not the 5.
  kernel().semaphores[900] = Semaphore{"gate", 0, 1, 5, {}};
  EventFlag flag;
  flag.name = "flags";
  flag.bits = 0x0000000C;
  kernel().event_flags[901] = flag;
  const i32 a = waiting("sema_waiter", wait_for(kWaitSema, 900, 2)).uid;
  // No semaphore 950 exists, so the line keeps the wait's own object and want but has no count or
  // name.
  const i32 b = waiting("deleted_sema", wait_for(kWaitSema, 950, 3)).uid;
  // The listing shows both sides of this wait: bits=0x3 is what the thread waits for, pattern=0xC
  // what the flag holds now.
  WaitRecord flag_wait = wait_for(kWaitEventFlag, 901, 0x3, 1);
  // Cut to 1234 ms in the listing; the two waits above have no deadline and show none.
  flag_wait.deadline = 1234567;
  const i32 c = waiting("flag_waiter", std::move(flag_wait)).uid;

  EXPECT_EQ(kernel().dump_threads(),
            "threads (virtual time 0 ms, vblanks 0):"
            "\n  uid=" +
                std::to_string(a) +
                " sema_waiter prio=0x00000020 waiting wait=sema object=900 want=2 count=1 name=gate pc=0x08900200"
                "\n  uid=" +
                std::to_string(b) +
                " deleted_sema prio=0x00000020 waiting wait=sema object=950 want=3 pc=0x08900200"
                "\n  uid=" +
                std::to_string(c) +
                " flag_waiter prio=0x00000020 waiting wait=eventflag object=901 bits=0x00000003 "
                "mode=0x00000001 pattern=0x0000000C deadline=1234ms pc=0x08900200");
}

TEST_F(DumpTest, StateOfAnUnpacedRun) {
  // With the clock at 0 the next vblank is one frame away: 1001/60000 of a second is 16683.3 us,
  // cut to 16683.
  EXPECT_EQ(state_text(),
            "[stall] clock 0 us, next vblank 16683 us, vblanks 0, idle vblanks 0, current thread 0, interrupts on "
            "(0 pending), dispatch on\n"
            "[stall] pacing normal, not started (unpaced, or just resynchronised)\n");
}

TEST_F(DumpTest, StateListsThreadsAndTheirObjects) {
  // Deadlines in the state text are relative to this clock: 7000 gives +2000 us, and 4000, already
  // past, gives -1000 us.
  kernel().clock = 5000;
  // Count 0 and maximum 4 print as "count 0/4", and the single hand-written waiter as "1 waiting".
  kernel().semaphores[900] = Semaphore{"gate", 0, 0, 4, {256}};
  // Owner 300 and lock count 2 are printed as they stand; the test creates no thread for that
  // owner.
  kernel().mutexes[902] = Mutex{"lock", 0, 300, 2, {257}};
  Mailbox box;
  box.name = "box";
  box.messages = {0x08A00000, 0x08A00010};
  kernel().mailboxes[903] = box;
  WaitRecord sema = wait_for(kWaitSema, 900, 1);
  sema.deadline = 7000;
  const i32 a = waiting("a", std::move(sema)).uid;
  WaitRecord mutex = wait_for(kWaitMutex, 902, 1);
  mutex.deadline = 4000;
  const i32 b = waiting("b", std::move(mutex)).uid;
  waiting("c", wait_for(kWaitMailbox, 903));
  // Flag 999 is never created. The expected text therefore ends right after the mode, with neither
  // a deadline nor object details in brackets.
  waiting("d", wait_for(kWaitEventFlag, 999, 0x80, 2));
  // This dump prints priorities in decimal, so 0x30 appears as 48, while the thread list prints
  // them in hex.
  const u32 e = kernel().create_thread("e", 0x08900100, 0x30, 0x1000, 0, kMainGp);

  const std::string text = state_text();
  EXPECT_NE(text.find("[stall] thread " + std::to_string(a) +
                      " 'a' waiting prio 32 pc 0x08900200 ra 0x08900300 sp 0x09FFF000 waits sema "
                      "object 900 value 0x00000001 mode 0 deadline +2000 us (sema 'gate' count 0/4, 1 waiting)\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[stall] thread " + std::to_string(b) +
                      " 'b' waiting prio 32 pc 0x08900200 ra 0x08900300 sp 0x09FFF000 waits mutex "
                      "object 902 value 0x00000001 mode 0 deadline -1000 us (mutex 'lock' owner 300 count 2)\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" waits mailbox object 903 value 0x00000000 mode 0 (mailbox 'box' 2 messages)\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" waits eventflag object 999 value 0x00000080 mode 2\n"), std::string::npos) << text;
  // A thread that was never started is listed with pc, ra and sp all zero, not with its entry
  // address.
  EXPECT_NE(text.find("[stall] thread " + std::to_string(e) +
                      " 'e' dormant prio 48 pc 0x00000000 ra 0x00000000 sp 0x00000000\n"),
            std::string::npos)
      << text;
}

TEST_F(DumpTest, StateOfAnAnchoredRun) {
  // Starting well above zero leaves room to put the real base 1250 ms earlier.
  dump_fake_now = TimePoint{} + std::chrono::hours(2);
  set_steady_clock([] { return dump_fake_now; });
  kernel().clock = 3500000;
  // Without an anchor the text would say "not started", as in the unpaced test, and the two bases
  // would not be shown.
  kernel().pacing_anchored = true;
  kernel().pacing_fast_loading = true;
  // The emulated time is the clock less this base: 3500000 - 1000000 us is 2500 ms, set against
  // 1250 ms of real time.
  kernel().pacing_virtual_base = 1000000;
  kernel().pacing_real_base = dump_fake_now - std::chrono::milliseconds(1250);
  kernel().interrupts_enabled = false;
  kernel().in_interrupt = true;
  // One queued call gives "1 pending"; in_interrupt adds "one running" separately.
  kernel().pending_calls.push_back(GuestCall{});
  kernel().dispatch_enabled = false;
  const std::string text = state_text();
  EXPECT_NE(text.find("interrupts off (1 pending, one running), dispatch off\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[stall] pacing fast loading, 2500 ms emulated against 1250 ms real since its base\n"),
            std::string::npos)
      << text;
}

// Compares with the environment as it is, so the test holds with or without the variable. Its
// presence counts, not its value.
TEST_F(DumpTest, TraceKernelSwitch) { EXPECT_EQ(trace_kernel_enabled(), getenv("FARROW_TRACE_KERNEL") != nullptr); }

}  // namespace
}  // namespace tandril::test
