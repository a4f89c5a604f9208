/*
 * Drives the emulated system services by module and function name and checks the answer together
 * with its effect on guest memory, the kernel or the runtime. The registration in SetUp makes the
 * functions reachable, and call() then runs one with up to four arguments. Vblank effects are
 * observed by moving virtual time and reading the queue of pending guest calls, which stays full
 * because no thread runs to empty it. The last test works differently: it runs two guest threads
 * whose steps are host lambdas placed at guest addresses.
 */
#include "kernel/system/hle_system_services.h"

#include <bit>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/builtin_profile.h"
#include "base/hex.h"
#include "core/game_profile.h"
#include "services_fixture.h"

namespace tandril::test {
namespace {

constexpr u32 kSystemServicesMain = 0x08A00000;
constexpr u32 kSystemServicesOther = 0x08A01000;
constexpr u32 kHandler = 0x08A02000;
// Host functions are bound to the two stub addresses. A guest step calls one by putting its
// address in pc, with ra holding the address where the thread goes on.
constexpr u32 kStopSelfStub = 0x08A80000;
constexpr u32 kWaitEndStub = 0x08A80010;  // a0 thread uid
constexpr u32 kSystemServicesWord = 0x08A41000;
constexpr u32 kSystemServicesBuffer = 0x08A42000;

class SystemServicesTest : public ServicesTest {
 protected:
  void SetUp() override {
    // Set before the base SetUp, so that code reading the variable during that setup already finds
    // 0. The last argument makes setenv replace a value inherited from the shell.
    setenv("FARROW_STARVATION_INTERVAL", "0", 1);
    ServicesTest::SetUp();
    // Needs the registrar, so it has to follow the base SetUp.
    register_system_services(*registrar);
  }
  // Both settings outlive a test body. The recheck hook captures locals of its test by reference
  // and the profile override is given the address of a local, so leaving either in place would let
  // a later test reach dead stack memory.
  void TearDown() override {
    icache_recheck_hook() = nullptr;
    velmora::set_game_profile_for_testing(nullptr);
  }

  // Lets n vblanks pass with no thread running.
  void pass_vblanks(u32 n) {
    // A step of n whole intervals crosses exactly n vblank times wherever the clock stands between
    // two of them. Advancing only moves the time; process_timers then handles each vblank that was
    // passed.
    kernel().advance_clock(kernel().clock + n * kVblankInterval);
    kernel().process_timers();
  }
};

// Exiting marks the runtime as stopped but still lets call() return, which is why the stop message
// can be read here.
TEST_F(SystemServicesTest, ExitGameStopsTheRunWithoutAResult) {
  EXPECT_FALSE(runtime->stopped());
  EXPECT_EQ(call("LoadExecForUser", "sceKernelExitGame"), 0xDEADBEEFu);
  EXPECT_TRUE(runtime->stopped());
  EXPECT_EQ(runtime->stop_message(), "guest called sceKernelExitGame");
}

TEST_F(SystemServicesTest, FixedAnswers) {
  struct Answer {
    const char* module;
    const char* name;
    u32 value;
  };
  // Both module id lookups give the same id, so the answer does not depend on the address that is
  // passed.
  const Answer answers[] = {
      {"UtilsForUser", "sceKernelDcacheWritebackAll", 0},
      {"UtilsForUser", "sceKernelDcacheWritebackInvalidateRange", 0},
      {"UtilsForUser", "sceKernelGetGPI", 0},
      {"LoadExecForUser", "sceKernelRegisterExitCallback", 0},
      {"StdioForUser", "sceKernelStdin", 0},
      {"StdioForUser", "sceKernelStdout", 1},
      {"StdioForUser", "sceKernelStderr", 2},
      {"ModuleMgrForUser", "sceKernelGetModuleId", 0x01000001},
      {"ModuleMgrForUser", "sceKernelGetModuleIdByAddress", 0x01000001},
      {"scePower", "scePowerUnregisterCallback", 0},
      {"scePower", "scePowerCheckWlanCoexistenceClock", 0},
      {"sceSuspendForUser", "sceKernelPowerLock", 0},
      {"sceSuspendForUser", "sceKernelPowerUnlock", 0},
      {"sceImpose", "sceImposeSetUMDPopup", 0},
      {"sceUtility", "sceUtilityLoadModule", 0},
      {"sceUtility", "sceUtilityUnloadAvModule", 0},
      {"sceRtc", "sceRtcGetTickResolution", 1000000},
  };
  // Every service gets the same two arguments, and 0 or the constant must come back regardless.
  // For the range write-back they mean 7 bytes at 0x08804000, which shows that a size that is no
  // multiple of the 64-byte cache line is accepted.
  for (const Answer& a : answers) EXPECT_EQ(call(a.module, a.name, {0x08804000, 7}), a.value) << a.name;
}

TEST_F(SystemServicesTest, PowerClocksStartAt222And111AndKeepWhatIsSet) {
  EXPECT_EQ(call("scePower", "scePowerGetCpuClockFrequencyInt"), 222u);
  EXPECT_EQ(call("scePower", "scePowerGetBusClockFrequencyInt"), 111u);
  EXPECT_EQ(call("scePower", "scePowerGetPllClockFrequencyInt"), 222u);
  // The arguments are PLL, CPU and bus clock, in that order. Here PLL and CPU are equal; the later
  // 100, 50, 25 tells all three apart.
  EXPECT_EQ(call("scePower", "scePowerSetClockFrequency", {333, 333, 166}), 0u);
  EXPECT_EQ(call("scePower", "scePowerGetCpuClockFrequencyInt"), 333u);
  EXPECT_EQ(call("scePower", "scePowerGetBusClockFrequencyInt"), 166u);
  // The float getter answers in the first float register, not in the integer result. Clearing the
  // register first proves that the call wrote it. It holds raw bits, hence the bit_cast: 333.0f is
  // 0x43A68000.
  ctx().fpr[0] = 0;
  EXPECT_EQ(call("scePower", "scePowerGetPllClockFrequencyFloat"), 0u);
  EXPECT_EQ(std::bit_cast<float>(ctx().fpr[0]), 333.0f);
  for (const char* alias : {"scePowerSetClockFrequency630", "scePower_EBD177D6"}) {
    EXPECT_EQ(call("scePower", alias, {100, 50, 25}), 0u);
    EXPECT_EQ(call("scePower", "scePowerGetPllClockFrequencyInt"), 100u) << alias;
    EXPECT_EQ(call("scePower", "scePowerGetCpuClockFrequencyInt"), 50u) << alias;
    EXPECT_EQ(call("scePower", "scePowerGetBusClockFrequencyInt"), 25u) << alias;
  }
}

TEST_F(SystemServicesTest, PowerCallbackIsNotifiedAtOnce) {
  // The record is put straight into the kernel table. Its uid is drawn from next_uid so that an
  // object created later cannot get the same one.
  const i32 uid = kernel().next_uid++;
  kernel().callbacks[uid] = CallbackRecord{.uid = uid, .name = "power", .function = kHandler};
  EXPECT_EQ(call("scePower", "scePowerRegisterCallback", {0, static_cast<u32>(uid)}), 0u);
  const CallbackRecord& cb = kernel().callbacks[uid];
  // Registration itself raises the first notification; no clock or power change is needed. The
  // count of 1 shows that it happens once.
  EXPECT_TRUE(cb.notified);
  EXPECT_EQ(cb.notification_count, 1u);
  EXPECT_EQ(cb.notification_argument, 0x00001084u);
  EXPECT_EQ(call("scePower", "scePowerRegisterCallback", {0, 12345}), 0u);  // unknown uid: still 0
}

TEST_F(SystemServicesTest, SubInterruptRunsAtEveryVblankOnlyOnceEnabled) {
  const char* im = "InterruptManager";
  // The arguments are interrupt number, sub-interrupt number, handler address and the value handed
  // back to the handler. Registering leaves the slot disabled, so the two vblanks that follow
  // queue nothing.
  EXPECT_EQ(call(im, "sceKernelRegisterSubIntrHandler", {30, 1, kHandler, 0x55}), 0u);
  pass_vblanks(2);
  EXPECT_TRUE(kernel().pending_calls.empty());

  EXPECT_EQ(call(im, "sceKernelEnableSubIntr", {30, 1}), 0u);
  // All three vblanks are handled in one process_timers call, and each queues a call of its own;
  // they are not merged into one.
  pass_vblanks(3);
  ASSERT_EQ(kernel().pending_calls.size(), 3u);
  for (const GuestCall& c : kernel().pending_calls) {
    EXPECT_EQ(c.pc, kHandler);
    // The handler receives its sub-interrupt number first and the registered value second; the
    // other two arguments are zero.
    EXPECT_EQ(c.arguments[0], 1u);
    EXPECT_EQ(c.arguments[1], 0x55u);
    EXPECT_EQ(c.arguments[2], 0u);
    EXPECT_EQ(c.arguments[3], 0u);
  }
  // Without this the next size check would count the three old calls as well and see 4.
  kernel().pending_calls.clear();

  // A slot with a handler takes no other: the first one stays.
  EXPECT_EQ(call(im, "sceKernelRegisterSubIntrHandler", {30, 1, kHandler + 0x40, 0x66}), 0x80020067u);
  // The refused registration must leave the handler, its value and the enabled state alone, so one
  // vblank queues the old handler without another enable call.
  pass_vblanks(1);
  ASSERT_EQ(kernel().pending_calls.size(), 1u);
  EXPECT_EQ(kernel().pending_calls.front().pc, kHandler);
  EXPECT_EQ(kernel().pending_calls.front().arguments[1], 0x55u);
  kernel().pending_calls.clear();

  // Released, then registered again: disabled.
  EXPECT_EQ(call(im, "sceKernelReleaseSubIntrHandler", {30, 1}), 0u);
  // Releasing has to drop the enabled state with the handler. If the flag survived in the slot,
  // the new handler would run at the next vblank without having been enabled.
  EXPECT_EQ(call(im, "sceKernelRegisterSubIntrHandler", {30, 1, kHandler, 0x55}), 0u);
  pass_vblanks(1);
  EXPECT_TRUE(kernel().pending_calls.empty());
}

TEST_F(SystemServicesTest, UnknownSubInterruptsAreRefused) {
  const char* im = "InterruptManager";
  EXPECT_EQ(call(im, "sceKernelReleaseSubIntrHandler", {30, 5}), 0x80020068u);  // an empty slot
  // An empty slot gives a different code for enabling than for releasing. The enable is tried
  // again once slot 1 of interrupt 30 is filled, to show that a neighbour in the same interrupt
  // does not make slot 5 valid.
  EXPECT_EQ(call(im, "sceKernelEnableSubIntr", {30, 5}), 0x800200D2u);
  EXPECT_EQ(call(im, "sceKernelRegisterSubIntrHandler", {30, 1, kHandler, 0}), 0u);
  EXPECT_EQ(call(im, "sceKernelEnableSubIntr", {30, 5}), 0x800200D2u);
  EXPECT_EQ(call(im, "sceKernelEnableSubIntr", {31, 1}), 0x800200D2u);
  EXPECT_EQ(call(im, "sceKernelReleaseSubIntrHandler", {30, 1}), 0u);
  // The first release empties the slot, so a second one is answered like a slot that was never
  // used.
  EXPECT_EQ(call(im, "sceKernelReleaseSubIntrHandler", {30, 1}), 0x80020068u);
  // Interrupt numbers below 67, sub-interrupt numbers below 16.
  for (const char* f : {"sceKernelRegisterSubIntrHandler", "sceKernelReleaseSubIntrHandler", "sceKernelEnableSubIntr"}) {
    // 67 and 16 are the first numbers out of range. The range check has to come before the slot
    // lookup: these slots hold no handler, so otherwise release would answer 0x80020068 and enable
    // 0x800200D2.
    EXPECT_EQ(call(im, f, {67, 1, kHandler, 0}), 0x80020065u) << f;
    EXPECT_EQ(call(im, f, {30, 16, kHandler, 0}), 0x80020065u) << f;
  }
}

TEST_F(SystemServicesTest, CacheRangesAndTimePointersAreChecked) {
  struct Case {
    const char* function;
    u32 address, size, result;
  };
  // Write-back refuses sizes with the top bit set but takes unaligned ranges, such as 12 bytes at
  // 0x08900004. Invalidate wants address and size to be multiples of 64: 0x08900004 leaves 4 and
  // 65 leaves 1, so both fail. The range at 0x7FFFFFC0 is aligned, but 0x7FFFFFC0 + 64 =
  // 0x80000000 reaches the upper half of the address space and gets a code of its own.
  const Case cases[] = {
      {"sceKernelDcacheWritebackRange", 0x08900000, 0x80000000, 0x80000104},
      {"sceKernelDcacheWritebackRange", 0x08900004, 12, 0},
      {"sceKernelDcacheWritebackInvalidateRange", 0x08900000, 0xFFFFFFFF, 0x80000104},
      {"sceKernelDcacheInvalidateRange", 0x08900004, 64, 0x8002044C},
      {"sceKernelDcacheInvalidateRange", 0x08900000, 65, 0x8002044C},
      {"sceKernelDcacheInvalidateRange", 0x7FFFFFC0, 64, 0x800200D3},
      {"sceKernelDcacheInvalidateRange", 0x08900000, 0x40, 0},
  };
  for (const Case& c : cases) {
    // Compared as hex text so that a failure prints the codes in the form used in the table.
    EXPECT_EQ(velmora::hex_u32(call("UtilsForUser", c.function, {c.address, c.size})), velmora::hex_u32(c.result))
        << c.function << ' ' << velmora::hex_u32(c.address) << ' ' << c.size;
  }
  // A result pointer outside guest memory: nothing written, 0 answered.
  EXPECT_EQ(call("UtilsForUser", "sceKernelLibcTime", {0xDEADBEEF}), 0u);
}

TEST_F(SystemServicesTest, SystemParametersFollowTheProfile) {
  velmora::GameProfile profile = velmora::builtin_game_profile();
  profile.system_language = 3;
  profile.confirm_button = 1;
  // The override gets the address of this local, so the profile must stay alive for all the calls
  // below. TearDown removes it.
  velmora::set_game_profile_for_testing(&profile);
  struct Param {
    u32 id;
    u32 value;
  };
  // Ids 8 and 9 carry the two changed profile fields. Id 77 shows that an id without a value of
  // its own still succeeds and stores 0.
  for (const Param p : {Param{2, 1}, Param{8, 3}, Param{9, 1}, Param{4, 0}, Param{1, 0}, Param{77, 0}}) {
    // Filled with ones before each call, so that an expected 0 can only come from a store made by
    // that call.
    memory().store32(kSystemServicesWord, 0xFFFFFFFF);
    EXPECT_EQ(call("sceUtility", "sceUtilityGetSystemParamInt", {p.id, kSystemServicesWord}), 0u);
    EXPECT_EQ(memory().read32(kSystemServicesWord), p.value) << p.id;
  }
  memory().store32(kSystemServicesWord, 0xFFFFFFFF);
  memory().store32(kSystemServicesWord + 4, 0xFFFFFFFF);
  EXPECT_EQ(call("sceImpose", "sceImposeGetLanguageMode", {kSystemServicesWord, kSystemServicesWord + 4}), 0u);
  EXPECT_EQ(memory().read32(kSystemServicesWord), 3u);
  EXPECT_EQ(memory().read32(kSystemServicesWord + 4), 1u);
  // Both result pointers may be null; the call still succeeds.
  EXPECT_EQ(call("sceImpose", "sceImposeGetLanguageMode", {0, 0}), 0u);
}

TEST_F(SystemServicesTest, NicknameIsCutToTheBuffer) {
  // The fill makes a write past the given size visible. With size 4 the result is "Vel" and its
  // terminator in bytes 0 to 3, and byte 4 keeps 0xAA.
  for (u32 i = 0; i < 8; ++i) memory().store8(kSystemServicesBuffer + i, 0xAA);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(call("sceUtility", "sceUtilityGetSystemParamString", {1, kSystemServicesBuffer, 4}), 0u);
  // The notice belongs to the first call only. The second capture spans four more calls, one good
  // and three refused, and must stay empty.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[utility] sceUtilityGetSystemParamString (UNVERIFIED: no game traced yet)\n");
  EXPECT_EQ(memory().read_string(kSystemServicesBuffer, 8), "Vel");
  EXPECT_EQ(memory().read8(kSystemServicesBuffer + 4), 0xAA);

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(call("sceUtility", "sceUtilityGetSystemParamString", {1, kSystemServicesBuffer, 64}), 0u);
  EXPECT_EQ(memory().read_string(kSystemServicesBuffer, 64), "Velmora");
  // Marks the first byte again, since the good call has just overwritten it. The refusals for a
  // wrong id, a null buffer and a zero size must leave it untouched.
  memory().store8(kSystemServicesBuffer, 0xAA);
  EXPECT_EQ(call("sceUtility", "sceUtilityGetSystemParamString", {2, kSystemServicesBuffer, 64}), 0x80110103u);
  EXPECT_EQ(call("sceUtility", "sceUtilityGetSystemParamString", {1, 0, 64}), 0x80110103u);
  EXPECT_EQ(call("sceUtility", "sceUtilityGetSystemParamString", {1, kSystemServicesBuffer, 0}), 0x80110103u);
  EXPECT_EQ(memory().read8(kSystemServicesBuffer), 0xAA);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(SystemServicesTest, TraceKernelReportsSystemParameters) {
  kernel().trace_kernel = true;
  ::testing::internal::CaptureStdout();
  call("sceUtility", "sceUtilityGetSystemParamInt", {2, kSystemServicesWord});
  // The button value is passed as all ones to show that it is printed unsigned, as 4294967295, and
  // not as -1.
  call("sceImpose", "sceImposeSetLanguageMode", {1, 0xFFFFFFFF});
  kernel().trace_kernel = false;
  // The whole captured text is compared, so an extra trace line from either call fails the test
  // too.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[sysparam] sceUtilityGetSystemParamInt id=2 -> 1\n"
            "[sysparam] sceImposeSetLanguageMode language=1 button=4294967295\n");
}

TEST_F(SystemServicesTest, ConsoleIdIsSixteenFixedBytes) {
  EXPECT_EQ(call("sceOpenPSID", "sceOpenPSIDGetOpenPSID", {kSystemServicesBuffer}), 0u);
  // The bytes count up from 0x10 to 0x1F.
  for (u32 i = 0; i < 16; ++i) EXPECT_EQ(memory().read8(kSystemServicesBuffer + i), 0x10 + i);
}

TEST_F(SystemServicesTest, IcacheFunctionsRecheckTheirRange) {
  EXPECT_EQ(call("UtilsForUser", "sceKernelIcacheInvalidateAll"), 0u);  // nothing installed yet
  std::vector<std::pair<u32, u32>> ranges;
  // The hook records what it is asked to recheck and compares the runtime by address, so a copy of
  // the runtime would fail.
  icache_recheck_hook() = [&](Runtime& r, u32 begin, u32 end) {
    EXPECT_EQ(&r, runtime.get());
    ranges.emplace_back(begin, end);
  };
  EXPECT_EQ(call("UtilsForUser", "sceKernelIcacheInvalidateAll"), 0u);
  EXPECT_EQ(call("UtilsForUser", "sceKernelIcacheInvalidateRange", {0x08804000, 0x100}), 0u);
  EXPECT_EQ(call("UtilsForUser", "sceKernelIcacheInvalidateRange", {0xFFFFF000, 0x2000}), 0u);
  EXPECT_EQ(call("UtilsForUser", "sceKernelIcacheInvalidateRange", {0xFFFFF000, 0x1000}), 0u);
  // Ranges are recorded as begin and end, with end = begin + size: 0x08804000 + 0x100 =
  // 0x08804100. In 32 bits 0xFFFFF000 + 0x2000 would wrap to 0x1000 and 0xFFFFF000 + 0x1000 to 0,
  // putting the end below the begin, so both ends are held at 0xFFFFFFFF.
  EXPECT_EQ(ranges,
            (std::vector<std::pair<u32, u32>>{
                {0, 0xFFFFFFFF}, {0x08804000, 0x08804100}, {0xFFFFF000, 0xFFFFFFFF}, {0xFFFFF000, 0xFFFFFFFF}}));
}

TEST_F(SystemServicesTest, LibcTimeFunctionsFollowTheCurrentTime) {
  // The clock counts microseconds, so this is five seconds of virtual time.
  kernel().clock = 5'000'000;
  const u32 t = call("UtilsForUser", "sceKernelLibcTime", {kSystemServicesWord});
  EXPECT_EQ(memory().read32(kSystemServicesWord), t);
  EXPECT_GT(t, 1'600'000'000u);  // after 2020
  EXPECT_EQ(call("UtilsForUser", "sceKernelLibcTime", {0}), t);

  // The second result block is two words that must be zeroed; the ones make that store visible.
  memory().store32(kSystemServicesBuffer + 8, 0xFFFFFFFF);
  memory().store32(kSystemServicesBuffer + 12, 0xFFFFFFFF);
  EXPECT_EQ(call("UtilsForUser", "sceKernelLibcGettimeofday", {kSystemServicesBuffer, kSystemServicesBuffer + 8}), 0u);
  EXPECT_EQ(memory().read32(kSystemServicesBuffer), t);
  EXPECT_LT(memory().read32(kSystemServicesBuffer + 4), 1'000'000u);
  EXPECT_EQ(memory().read32(kSystemServicesBuffer + 8), 0u);
  EXPECT_EQ(memory().read32(kSystemServicesBuffer + 12), 0u);
  // Two seconds of virtual time later.
  kernel().clock += 2'000'000;
  // An exact difference of 2 is possible because the seconds advance with the virtual clock, not
  // with the time the host spends on the test.
  EXPECT_EQ(call("UtilsForUser", "sceKernelLibcTime", {0}), t + 2);
  EXPECT_EQ(call("UtilsForUser", "sceKernelLibcGettimeofday", {0, 0}), 0u);

  kernel().clock = 0x1'2345'6789;
  // Only the low 32 bits of the 64-bit clock are returned, so the leading 1 is lost.
  EXPECT_EQ(call("UtilsForUser", "sceKernelLibcClock"), 0x23456789u);
}

TEST_F(SystemServicesTest, StopUnloadSelfEndsTheCallerWithTheSecondArgument) {
  bind_import(kStopSelfStub, "ModuleMgrForUser", "sceKernelStopUnloadSelfModuleWithStatus");
  // Blocks the calling thread until the thread whose uid is in a0 ends. The ended thread's status
  // then arrives in the waiter's v0.
  bind(kWaitEndStub, [](Runtime&, AllegrexContext& c) {
    WaitRecord w;
    w.kind = kWaitThreadEnd;
    w.object = static_cast<i32>(c.gpr[reg::a0]);
    Kernel::instance().block(c, std::move(w), 0);
  });
  // Static so that lambdas without captures can read it. They read it when they run, so it may be
  // filled after they are placed but must be set before run().
  static i32 other_uid = 0;
  on(kSystemServicesMain, [](AllegrexContext& c) {
    c.gpr[reg::a0] = static_cast<u32>(other_uid);
    c.gpr[reg::ra] = kSystemServicesMain + 4;
    c.pc = kWaitEndStub;
  });
  on(kSystemServicesMain + 4, [](AllegrexContext& c) {
    events().push_back("main resumed v0=" + std::to_string(c.gpr[reg::v0]));
    c.pc = kSystemServicesMain + 8;
  });
  // Runs after the wait has ended and looks the uid up again: stopping and unloading itself must
  // also delete the thread, not just leave it dormant.
  on(kSystemServicesMain + 8, [this](AllegrexContext& c) {
    events().push_back(kernel().find_thread(other_uid) == nullptr ? "other deleted" : "other kept");
    c.gpr[reg::ra] = c.pc;
    c.pc = kThreadExitAddress;
  });
  on(kSystemServicesOther, [](AllegrexContext& c) {
    // The two arguments differ so that the status main sees tells which one was used: 3, the
    // second.
    c.gpr[reg::a0] = 7;
    c.gpr[reg::a1] = 3;
    c.gpr[reg::ra] = kSystemServicesOther + 4;
    c.pc = kStopSelfStub;
  });
  // This step is reached only if the stop call returns to its caller. The expected events have no
  // "other returned", so it must never run.
  note(kSystemServicesOther + 4, "other returned", kSystemServicesOther + 8);
  start_main(kSystemServicesMain);
  other_uid = spawn("other", kSystemServicesOther, 40);
  run(100);
  EXPECT_EQ(events(), (std::vector<std::string>{"main resumed v0=3", "other deleted"}));
}

}  // namespace
}  // namespace tandril::test
