// The execution core's developer diagnostics: the HLE histogram report, the
// pc list, the ring of recent dispatches, the trace lines and the game-data
// probes of the diagnostic loop.

#include "core/diagnostics.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "base/error.h"
#include "core/nid_names.h"
#include "core/runtime.h"
#include "tests/core/fake_code.h"

namespace tandril {
namespace {

using testing::jump_to;
using testing::register_fake;
using testing::ScopedEnv;

// Guest RAM starts at 0x08000000, so this size ends it at 0x0A000000, the address the heap test
// uses as its first one outside RAM.
constexpr u32 kDiagnostics32MiB = 0x02000000;

// Gives each test a new Runtime and a reset core. The dispatch state, the pc list and the current
// guest thread are reached through free functions, not through the Runtime, so a new Runtime alone
// would not separate the tests; hence the reset on both sides.
class Diagnostics : public ::testing::Test {
 protected:
  void SetUp() override { testing::reset_execution_core(); }
  void TearDown() override { testing::reset_execution_core(); }

  // Runs from pc with stderr captured; answers what was printed.
  std::string run_captured(Runtime& rt, u32 pc, u64 limit) {
    ::testing::internal::CaptureStderr();
    // Google Test allows one stderr capture at a time. If run throws, the capture must be ended
    // before the exception goes on, or the next CaptureStderr would abort. The captured text is
    // lost in that case.
    try {
      rt.run(pc, limit);
    } catch (...) {
      ::testing::internal::GetCapturedStderr();
      throw;
    }
    return ::testing::internal::GetCapturedStderr();
  }

  // Constructed before the test body sets its environment variables, so it cannot pick them up in
  // its constructor.
  Runtime runtime{kDiagnostics32MiB};
};

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // Steps on by one character, not by the length of part, so overlapping matches count separately.
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(Diagnostics, HistogramReportOrderAndNames) {
  ScopedEnv on("TANDRIL_HLE_HISTOGRAM", "");
  // A Runtime of its own, built after the variable is set, since the fixture's was built before.
  Runtime counted(kDiagnostics32MiB);
  // Names the pair of module and number. Mo also has a handler numbered 2, and its row must still
  // say unknown, so the lookup cannot go by the number alone.
  counted.nid_names().add("Mod", 0x00000002, "secondCall");
  const auto noop = [](Runtime&, AllegrexContext&) {};
  for (const u32 nid : {1u, 2u, 3u}) counted.register_hle_handler("Mod", nid, noop);
  counted.register_hle_handler("Mo", 2, noop);
  // Gives 3 + 2 + 2 + 2 = 9 calls over 4 handlers. The three ties test the order of rows: Mo comes
  // before Mod, and within Mod the lower number comes first, although number 2 was called before
  // number 1.
  for (int i = 0; i < 3; ++i) counted.call_hle("Mod", 3, counted.context());
  for (int i = 0; i < 2; ++i) counted.call_hle("Mod", 2, counted.context());
  for (int i = 0; i < 2; ++i) counted.call_hle("Mod", 1, counted.context());
  for (int i = 0; i < 2; ++i) counted.call_hle("Mo", 2, counted.context());

  std::ostringstream out;
  // The limit cuts rows, not totals: the heading still says unique=4 with three rows below it, and
  // Mod 2 is the row that falls off.
  write_hle_histogram(out, counted, 3);
  EXPECT_EQ(out.str(),
            "[hle-histogram] unique=4 calls=9\n"
            "[hle-histogram] Mod:0x00000003 count=3 name=unknown\n"
            "[hle-histogram] Mo:0x00000002 count=2 name=unknown\n"
            "[hle-histogram] Mod:0x00000001 count=2 name=unknown\n");

  std::ostringstream all;
  write_hle_histogram(all, counted, 25);
  EXPECT_NE(all.str().find("[hle-histogram] Mod:0x00000002 count=2 name=secondCall\n"), std::string::npos);

  ::testing::internal::CaptureStderr();
  // With a limit of 0 the heading is still printed, without rows.
  print_hle_histogram(counted, 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[hle-histogram] unique=4 calls=9\n");
}

TEST_F(Diagnostics, HistogramOffPrintsNothing) {
  std::ostringstream out;
  write_hle_histogram(out, runtime, 25);
  EXPECT_EQ(out.str(), "");
}

TEST_F(Diagnostics, CountPcParsing) {
  // Nine items for a list that holds eight: 0x08804000 is the eighth and lands at index 7, and the
  // final 9 is dropped.
  const CountPcList nine = parse_count_pc_text("1,2,3,4,5,6,7,0x08804000,9");
  ASSERT_EQ(nine.count, 8u);
  EXPECT_EQ(nine.pcs[7], 0x08804000u);
  EXPECT_EQ(parse_count_pc_text("abc").count, 0u);
  EXPECT_EQ(parse_count_pc_text("").count, 0u);
  // A bad item is skipped without ending the parse, so 010 after zz still counts. 0x100000000
  // needs 33 bits and is left out, not cut down to 0.
  const CountPcList mixed = parse_count_pc_text("0x10,zz,010,0x100000000");
  ASSERT_EQ(mixed.count, 2u);
  EXPECT_EQ(mixed.pcs[0], 0x10u);
  EXPECT_EQ(mixed.pcs[1], 8u);  // octal
}

TEST_F(Diagnostics, CountPcListSetsTheFlagAtTheFirstRun) {
  ScopedEnv list("TANDRIL_COUNT_PC", "0x08804000,junk");
  register_fake(runtime, 0x08804000, [](Runtime& rt, AllegrexContext&) { rt.stop("done"); });
  // The variable was set after the Runtime was built and still takes effect. The flag turns to 1
  // and only the valid item of the list is kept.
  runtime.run(0x08804000, 10);
  EXPECT_EQ(dispatch_state().pc_count_flag, 1);
  EXPECT_EQ(count_pc_list().count, 1u);
}

TEST_F(Diagnostics, RingPrintsTheLatest64OnAnError) {
  ScopedEnv ring("TANDRIL_TRACE_ON_ERROR", "");
  set_current_guest_thread(5, "worker");
  constexpr u32 kBase = 0x08804000;
  // A chain of 70 functions, each leaving its index in a0 and moving pc on by 4. With 64 places
  // the ring loses the first 70 - 64 = 6, so the oldest entry is index 6 at 0x08804000 + 24 =
  // 0x08804018 and the newest is index 69 at 0x08804114.
  for (u32 i = 0; i < 70; ++i) {
    register_fake(runtime, kBase + 4 * i, [i](Runtime&, AllegrexContext& c) {
      if (i == 69) throw Error("boom");
      c.gpr[reg::a0] = i;
      c.pc += 4;
    });
  }
  ::testing::internal::CaptureStderr();
  // Captures by hand, because run_captured throws the text away when run throws. The failing
  // dispatch is in the ring too, so an entry is recorded before its function runs.
  EXPECT_THROW(runtime.run(kBase, 1000), Error);
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.rfind("[recent-dispatches] oldest-to-newest count=64\n", 0), 0u) << out;
  EXPECT_EQ(count_of(out, "[recent] "), 64u);
  // Dispatch 7 (index 6) is the oldest kept; a0 holds what the dispatch before it left.
  EXPECT_NE(out.find("\n[recent] uid=5 name=worker pc=0x08804018 a0=0x00000005 a1=0x00000000"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("pc=0x08804014"), std::string::npos);
  EXPECT_LT(out.find("pc=0x08804018"), out.find("pc=0x08804114"));  // oldest first, newest last
}

TEST_F(Diagnostics, RingAtTheDispatchLimit) {
  ScopedEnv ring("TANDRIL_TRACE_ON_ERROR", "");
  register_fake(runtime, 0x08804000, jump_to(0x08804004));
  register_fake(runtime, 0x08804004, jump_to(0x08804000));
  // Two functions jump to each other, so only the limit ends the run. The three dispatches are at
  // 4000, 4004 and 4000; the stop message names the pc that would have come fourth, 0x08804004.
  const std::string out = run_captured(runtime, 0x08804000, 3);
  EXPECT_EQ(out,
            "[recent-dispatches] dispatch-limit oldest-to-newest count=3\n"
            "[recent] uid=-1 name= pc=0x08804000 a0=0x00000000 a1=0x00000000 a2=0x00000000 a3=0x00000000 "
            "sp=0x00000000 ra=0x00000000\n"
            "[recent] uid=-1 name= pc=0x08804004 a0=0x00000000 a1=0x00000000 a2=0x00000000 a3=0x00000000 "
            "sp=0x00000000 ra=0x00000000\n"
            "[recent] uid=-1 name= pc=0x08804000 a0=0x00000000 a1=0x00000000 a2=0x00000000 a3=0x00000000 "
            "sp=0x00000000 ra=0x00000000\n");
  EXPECT_EQ(runtime.stop_message(), "Dispatch limit reached at 0x08804004");
}

TEST_F(Diagnostics, UnchangedPcLineComesBeforeTheStrictStop) {
  ScopedEnv ring("TANDRIL_TRACE_ON_ERROR", "");
  ScopedEnv strict("TANDRIL_STRICT_PC_PROGRESS", "");
  // Leaves pc alone but sets t3, so the 0x33 in the line shows that registers are printed after
  // the function has run. The ring variable is on as well, yet the expected text has no ring dump
  // for this kind of stop.
  register_fake(
      runtime, 0x08804000, [](Runtime&, AllegrexContext& c) { c.gpr[reg::t3] = 0x33; }, "spin");
  const std::string out = run_captured(runtime, 0x08804000, 10);
  EXPECT_EQ(out,
            "[unchanged-pc] pc=0x08804000 function=spin v0=0x00000000 a0=0x00000000 a1=0x00000000 a2=0x00000000 "
            "a3=0x00000000 t0=0x00000000 t1=0x00000000 t2=0x00000000 t3=0x00000033 sp=0x00000000 ra=0x00000000\n");
  EXPECT_EQ(runtime.stop_message(), "Recompiled function returned without changing PC: spin at 0x08804000");
}

TEST_F(Diagnostics, TracePcLineWithStringsAndMemory) {
  // Traces the second function, not the entry point, so that the first one can load a0 and a1
  // before the line is printed.
  ScopedEnv pc("TANDRIL_TRACE_PC", "0x08804004");
  ScopedEnv mem("TANDRIL_TRACE_MEM", "");
  GuestMemory& m = runtime.memory();
  const std::string text = "disc0:/data";
  // Runs one step past the text to write its terminator. The 12 bytes then fill three words of the
  // a0mem dump, read as little-endian: "disc" is 64 69 73 63 and prints as 0x63736964.
  for (std::size_t i = 0; i <= text.size(); ++i)
    m.store8(0x08A00000 + static_cast<u32>(i), i < text.size() ? text[i] : 0);
  for (u32 i = 0; i < 300; ++i) m.store8(0x08A01000 + i, 'x');  // no terminator within 256 bytes
  register_fake(runtime, 0x08804000, [](Runtime&, AllegrexContext& c) {
    c.gpr[reg::a0] = 0x08A00000;
    c.gpr[reg::a1] = 0x08A01000;
    c.pc = 0x08804004;
  });
  register_fake(
      runtime, 0x08804004, [](Runtime& rt, AllegrexContext&) { rt.stop("end"); }, "target");
  const std::string out = run_captured(runtime, 0x08804000, 10);
  const std::string x4 = "0x78787878";
  EXPECT_EQ(out,
            "[trace-pc] 0x08804004 target v0=0x00000000 a0=0x08A00000 a1=0x08A01000 a2=0x00000000 a3=0x00000000 "
            "s0=0x00000000 s1=0x00000000 s2=0x00000000 s3=0x00000000 sp=0x00000000 ra=0x00000000 "
            "a0str=\"disc0:/data\" a1str=\" a0mem=0x63736964,0x642F3A30,0x00617461,0x00000000,0x00000000,"
            "0x00000000,0x00000000,0x00000000 a1mem=" +
                x4 + "," + x4 + "," + x4 + "," + x4 + "," + x4 + "," + x4 + "," + x4 + "," + x4 + "\n");
}

TEST_F(Diagnostics, TracePcWithATrailingLetterIsIgnored) {
  // The number before the g is the very pc that runs, so a parser that stopped at the first bad
  // character would trace it.
  ScopedEnv pc("TANDRIL_TRACE_PC", "0x08804000g");
  register_fake(runtime, 0x08804000, [](Runtime& rt, AllegrexContext&) { rt.stop("end"); });
  EXPECT_EQ(run_captured(runtime, 0x08804000, 10), "");
}

TEST_F(Diagnostics, HeapProbeDumpsTheManagerAndWalksTheFreeList) {
  ScopedEnv heap("TANDRIL_HEAP_DIAG", "");
  GuestMemory& m = runtime.memory();
  m.store32(0x08BADEF8, 0x12345678);
  // The list head is 8 bytes into the manager at 0x08BC6500, so it is the third word of the first
  // dump row. A block keeps its size at +0, prev at +8 and next at +12.
  m.store32(0x08BC6508, 0x08C00000);  // free-list head
  m.store32(0x08C00000, 0x100);       // size
  m.store32(0x08C00008, 0);           // prev
  m.store32(0x08C0000C, 0x0A000000);  // next: outside RAM
  register_fake(runtime, 0x089345B0, [](Runtime& rt, AllegrexContext&) { rt.stop("end"); });
  const std::string out = run_captured(runtime, 0x089345B0, 10);
  EXPECT_EQ(out.rfind("[heapdiag] callback entered manager=0x08BC6500 global=0x12345678\n", 0), 0u) << out;
  // 20 rows of four words cover 320 bytes of the manager.
  EXPECT_EQ(count_of(out, "[heapdiag] 0x08BC6"), 20u);
  EXPECT_NE(out.find("[heapdiag] 0x08BC6500 0x00000000 0x00000000 0x08C00000 0x00000000\n"), std::string::npos);
  // The end is block plus size, 0x08C00000 + 0x100. The walk reports the next pointer outside RAM
  // and does not follow it.
  EXPECT_NE(out.find("[heapdiag-free] index=0 block=0x08C00000 size=256 prev=0x00000000 next=0x0A000000 "
                     "end=0x08C00100\n[heapdiag-free] invalid=0x0A000000\n"),
            std::string::npos)
      << out;
}

TEST_F(Diagnostics, FileObjectProbeStopsBeforeANullSeek) {
  ScopedEnv probe("TANDRIL_FILE_OBJECT_DIAG", "");
  ScopedEnv stop("TANDRIL_FILE_OBJECT_STOP_ON_NULL", "");
  set_current_guest_thread(7, "loader");
  bool called = false;
  register_fake(runtime, 0x08938F7C, [&](Runtime&, AllegrexContext&) { called = true; });
  const std::string out = run_captured(runtime, 0x08938F7C, 10);
  // The function at the probed address must not have run: the line is printed and the stop is
  // taken ahead of the call.
  EXPECT_FALSE(called);
  EXPECT_EQ(out,
            "[fileobj] pc=0x08938F7C uid=7 name=loader v0=0x00000000 a0=0x00000000 a1=0x00000000 a2=0x00000000 "
            "a3=0x00000000 s0=0x00000000 s1=0x00000000 sp=0x00000000 ra=0x00000000\n");
  EXPECT_EQ(runtime.stop_message(), "File-object diagnostic stop before null seek at 0x08938F7C");
}

TEST_F(Diagnostics, FileObjectProbePrintsOnlyChanges) {
  ScopedEnv probe("TANDRIL_FILE_OBJECT_DIAG", "");
  constexpr u32 kManager = 0x08B00000;
  runtime.memory().store32(kManager + 0x270, 0x08B10000);
  int calls = 0;
  // pc never changes, so the same address is dispatched until the fourth call stops the run. The
  // second call changes the manager, which the probe sees at the third dispatch; the second and
  // fourth dispatches find nothing new. That makes two lines, at dispatches 1 and 3.
  register_fake(runtime, 0x08955DFC, [&](Runtime& rt, AllegrexContext& c) {
    if (++calls == 2) rt.memory().store32(kManager + 0x274, 0x08B20000);
    if (calls == 4) rt.stop("end");
    c.gpr[reg::s1] = kManager;
  });
  // The probe finds the manager through s1 and looks before the first call, so the register has to
  // be set here and not only in the function.
  runtime.context().gpr[reg::s1] = kManager;
  const std::string out = run_captured(runtime, 0x08955DFC, 10);
  // The first sight and the change after the second call.
  EXPECT_EQ(count_of(out, "[fileobj] pc=0x08955DFC"), 2u) << out;
  EXPECT_NE(out.find(" manager=0x08B00000 f596=0x00000000 f600=0x00000000 event=0 fileobj=0x08B10000 "
                     "active=0x08B20000 mode=0 work=0x00000000 offset=0 length=0\n"),
            std::string::npos)
      << out;
}

TEST_F(Diagnostics, WorldStreamTransitionsAndTheCallbackStop) {
  ScopedEnv probe("TANDRIL_WORLD_STREAM_DIAG", "");
  ScopedEnv stop("TANDRIL_WORLD_STREAM_STOP_AT_CALLBACK", "");
  ScopedEnv manager("TANDRIL_WORLD_STREAM_MANAGER", "0x08B00000");
  constexpr u32 kRequest = 0x08B40000;
  runtime.memory().store32(kRequest + 16, 0xAB);
  runtime.memory().store32(kRequest + 20, 2048);
  register_fake(runtime, 0x08804000, [](Runtime& rt, AllegrexContext& c) {
    rt.memory().store32(0x08B00000 + 0x274, kRequest);
    c.pc = 0x08804004;
  });
  register_fake(runtime, 0x08804004, jump_to(0x089563C0));
  bool called = false;
  register_fake(runtime, 0x089563C0, [&](Runtime&, AllegrexContext&) { called = true; });
  const std::string out = run_captured(runtime, 0x08804000, 10);
  // The stop at the callback address comes before its function is called.
  EXPECT_FALSE(called);
  EXPECT_EQ(runtime.stop_message(), "World-stream diagnostic stop at callback 0x089563C0");
  // The first after-probe only remembers; the value it saw was already set by then.
  EXPECT_EQ(count_of(out, "[worlddiag-transition]"), 0u) << out;
  EXPECT_NE(out.find("[worlddiag] pc=0x089563C0 uid=-1 a0=0x00000000 a1=0x00000000 ra=0x00000000\n"), std::string::npos)
      << out;
}

TEST_F(Diagnostics, WorldStreamTransitionLine) {
  ScopedEnv probe("TANDRIL_WORLD_STREAM_DIAG", "");
  ScopedEnv manager("TANDRIL_WORLD_STREAM_MANAGER", "0x08B00000");
  constexpr u32 kRequest = 0x08B40000;
  // Field places in the request: source at +16, offset at +20 and callback at +48.
  runtime.memory().store32(kRequest + 16, 0xAB);
  runtime.memory().store32(kRequest + 20, 2048);
  runtime.memory().store32(kRequest + 48, 0x08956000);
  // Changes nothing, so that the probe's first look remembers active as 0. The store in the second
  // dispatch is then a change and gives a line. In the test above the store falls in the first
  // dispatch, which is why no transition is printed there.
  register_fake(runtime, 0x08804000, jump_to(0x08804004));
  register_fake(runtime, 0x08804004, [](Runtime& rt, AllegrexContext& c) {
    rt.memory().store32(0x08B00000 + 0x274, kRequest);
    c.pc = 0x08804008;
  });
  register_fake(runtime, 0x08804008, [](Runtime& rt, AllegrexContext&) { rt.stop("end"); });
  const std::string out = run_captured(runtime, 0x08804000, 10);
  EXPECT_EQ(out,
            "[worlddiag-transition] dispatch_pc=0x08804004 uid_before=-1 uid_after=-1 manager=0x08B00000 "
            "active=0x00000000->0x08B40000 next_pc=0x08804008 source=0x000000AB offset=2048 remaining=0 "
            "progressed=0 callback=0x08956000\n");
}

TEST_F(Diagnostics, RequestProbeLine) {
  ScopedEnv probe("TANDRIL_REQUEST_ALLOC_DIAG", "");
  constexpr u32 kManager = 0x08B00000;
  constexpr u32 kRequest = 0x08B40000;
  // The free-list head is read at manager + 0x1AF4 and the size at request + 8, with the manager
  // in a0 and the request in a1. Fields not stored here are expected as 0.
  runtime.memory().store32(kManager + 0x1AF4, 0x08B50000);
  runtime.memory().store32(kRequest + 8, 4096);
  runtime.context().gpr[reg::a0] = kManager;
  runtime.context().gpr[reg::a1] = kRequest;
  register_fake(runtime, 0x089397CC, [](Runtime& rt, AllegrexContext&) { rt.stop("end"); });
  const std::string out = run_captured(runtime, 0x089397CC, 10);
  // gen is read from the live counter, so the expected text does not depend on how many thread
  // switches were counted before.
  EXPECT_EQ(out, "[reqalloc] pc=0x089397CC uid=-1 gen=" + std::to_string(dispatch_state().thread_switch_counter) +
                     " v0=0x00000000 a0=0x08B00000 a1=0x08B40000 a2=0x00000000 a3=0x00000000 t0=0x00000000 "
                     "t1=0x00000000 s0=0x00000000 s1=0x00000000 s2=0x00000000 sp=0x00000000 ra=0x00000000 "
                     "manager=0x08B00000 free_head=0x08B50000 active_head=0x00000000 req=0x08B40000 prev=0x00000000 "
                     "next=0x00000000 size=4096 source=0x00000000 offset=0 remaining=0 progressed=0 "
                     "callback=0x00000000\n");
}

}  // namespace
}  // namespace tandril
