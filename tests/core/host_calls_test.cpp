/*
 * Checks the host-call table, the interface through which separately built code reaches the
 * runtime. The first tests pin its layout and call its entries directly, comparing results with
 * the state of the Runtime behind them. The last one compiles a small library, loads it and lets
 * it register itself through the table, then runs its functions from the dispatcher. That library
 * finds the table through the pointer at the start of the Runtime object, so the layout of both is
 * part of what is tested.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/error.h"
#include "capped_wait.h"
#include "core/dispatcher.h"
#include "core/host_calls.h"
#include "core/runtime.h"
#include "tests/core/fake_code.h"

namespace tandril {
namespace {

using testing::register_fake;

constexpr u32 kHostCalls32MiB = 0x02000000;

class HostCalls : public ::testing::Test {
 protected:
  void SetUp() override { testing::reset_execution_core(); }
  void TearDown() override { testing::reset_execution_core(); }
  Runtime runtime{kHostCalls32MiB};
};

// Compiled libraries call entries by position, so moving one would make them call the wrong
// function. Read as 64-bit words, the table is the version in word 0 followed by 16 entries in
// words 1 to 16.
TEST_F(HostCalls, VersionAndEntryOrder) {
  const auto* words = reinterpret_cast<const u64*>(&kHostCallTable);
  EXPECT_EQ(words[0], 1u);
  // A nullptr here means that the entry is checked only for being set, not for which function it
  // is.
  const void* expected[] = {
      reinterpret_cast<const void*>(&chain_dispatch),
      reinterpret_cast<const void*>(&chain_dispatch_page),
      reinterpret_cast<const void*>(&run_periodic_hook),
      nullptr,
      reinterpret_cast<const void*>(&arithmetic_overflow),
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      reinterpret_cast<const void*>(&host_register_page_unit),
  };
  for (int k = 0; k < 16; ++k) {
    const void* entry = reinterpret_cast<const void*>(words[1 + k]);
    EXPECT_NE(entry, nullptr) << k;
    if (expected[k] != nullptr) {
      EXPECT_EQ(entry, expected[k]) << k;
    }
  }
  // Library code starts from this pointer and has no other way to the table.
  EXPECT_EQ(runtime.head.host_calls, &kHostCallTable);
}

TEST_F(HostCalls, StopRequestedFollowsTheRun) {
  // Starts as true so that the check fails if the body never runs.
  bool during = true;
  register_fake(runtime, 0x08804000, [&](Runtime& rt, AllegrexContext& c) {
    during = kHostCallTable.stop_requested(&rt);
    rt.stop("x");
    EXPECT_TRUE(kHostCallTable.stop_requested(&rt));
    c.pc = 0x08804004;
  });
  // A stop made before the run must not carry into it: run clears the flag, and the body sees
  // false until it stops the runtime itself. That second stop is still visible after run returns.
  runtime.stop("before");
  runtime.run(0x08804000, 10);
  EXPECT_FALSE(during);
  EXPECT_TRUE(kHostCallTable.stop_requested(&runtime));
}

TEST_F(HostCalls, ThreadSnapshots) {
  set_current_guest_thread(260, "a");
  const ThreadSnapshot snapshot = kHostCallTable.thread_snapshot();
  EXPECT_EQ(snapshot.uid, 260);
  EXPECT_TRUE(kHostCallTable.same_thread(&snapshot));
  // Only the uid identifies a thread, so a new name for 260 still matches the snapshot.
  set_current_guest_thread(260, "renamed");
  EXPECT_TRUE(kHostCallTable.same_thread(&snapshot));
  runtime.register_hle_handler("ThreadManForUser", 1,
                               [](Runtime&, AllegrexContext&) { set_current_guest_thread(261, "b"); });
  // The handler switches to thread 261 during the call. Generated code compares snapshots around a
  // call to notice exactly this.
  kHostCallTable.call_hle(&runtime, 0, "ThreadManForUser", 1, &runtime.context());
  EXPECT_FALSE(kHostCallTable.same_thread(&snapshot));
}

// In memory the word is the bytes 11 22 33 44. At offset 1, the left load puts bytes 0 and 1 in
// the upper half and keeps CCDD; the right load puts bytes 1 to 3 in the lower three bytes and
// keeps AA.
TEST_F(HostCalls, UnalignedWordEntries) {
  runtime.memory().store32(0x08000100, 0x44332211);
  EXPECT_EQ(kHostCallTable.load_word_left(&runtime, 0x08000101, 0xAABBCCDD), 0x2211CCDDu);
  EXPECT_EQ(kHostCallTable.load_word_right(&runtime, 0x08000101, 0xAABBCCDD), 0xAA443322u);
  // At offset 3 the left store writes the whole register.
  kHostCallTable.store_word_left(&runtime, 0x08000103, 0xAABBCCDD);
  EXPECT_EQ(runtime.memory().read32(0x08000100), 0xAABBCCDDu);
  // At offset 2 the right store puts the low half, 1122, into bytes 2 and 3 and leaves CCDD in the
  // lower bytes.
  kHostCallTable.store_word_right(&runtime, 0x08000102, 0x00001122);
  EXPECT_EQ(runtime.memory().read32(0x08000100), 0x1122CCDDu);
  EXPECT_THROW(kHostCallTable.load_word_left(&runtime, 0x00000001, 0), Error);
}

TEST_F(HostCalls, RegistrationEntries) {
  // A null function is an error and must leave nothing registered.
  EXPECT_THROW(kHostCallTable.register_function(&runtime, 0x08804000, nullptr, "null"), Error);
  EXPECT_EQ(runtime.registered_function_count(), 0u);
  kHostCallTable.register_function(&runtime, 0x08804000, testing::fake_function, "recomp_unit_08804000");
  ASSERT_NE(runtime.find_registration(0x08804000), nullptr);
  EXPECT_EQ(runtime.find_registration(0x08804000)->name, "recomp_unit_08804000");
  // A page unit without a function is ignored instead of throwing, and it must not fix the page
  // size either.
  kHostCallTable.register_page_unit(&runtime, 0, 0x08804000, 0x4000, nullptr,
                                    [](Runtime*, AllegrexContext*, u32, void*) {});
  EXPECT_EQ(runtime.unit_page_count(), 0u);
  EXPECT_EQ(runtime.page_size(), 0u);
}

TEST_F(HostCalls, UnsupportedInstructionEntryCopiesTheText) {
  // The fixture has set the handler for unsupported instructions to null, so the report ends up in
  // the stop message.
  kHostCallTable.unsupported_instruction(&runtime, 0x08804000, 0xFFFFFFFF, "vfpu?");
  EXPECT_EQ(runtime.stop_message(), "Unsupported Allegrex instruction 0xFFFFFFFF at 0x08804000: vfpu?");
}

TEST_F(HostCalls, MissingHleHandlerStopsWithoutCaching) {
  kHostCallTable.call_hle(&runtime, 7, "sceCtrl", 0x1F803938, &runtime.context());
  EXPECT_EQ(runtime.stop_message(), "Missing HLE import sceCtrl::sceCtrlReadBufferPositive");
  int calls = 0;
  runtime.register_hle_handler("sceCtrl", 0x1F803938, [&](Runtime&, AllegrexContext&) { ++calls; });
  // Same site number as the miss. Had the miss been cached for site 7, the new handler would not
  // be found.
  kHostCallTable.call_hle(&runtime, 7, "sceCtrl", 0x1F803938, &runtime.context());
  EXPECT_EQ(calls, 1);
}

// A library built on its own with g++ -shared registers through the table.
TEST_F(HostCalls, SeparatelyBuiltLibraryRegistersThroughTheTable) {
  const std::string source = std::string(FARROW_TEST_SOURCE_DIR) + "/tests/core/host_call_library/library.cpp";
  const std::string library = std::string(FARROW_TEST_BINARY_DIR) + "/core_host_call_library.so";
  // The paths are in single quotes so that spaces in them survive the shell.
  const std::string command = "g++ -std=c++20 -O1 -shared -fPIC -I'" + std::string(FARROW_TEST_SOURCE_DIR) + "' '" +
                              source + "' -o '" + library + "'";
  ASSERT_EQ(velmora::testing_support::run_shell(command), 0) << command;
  // RTLD_NOW resolves every symbol at load, so a missing one fails here and not in the middle of a
  // run. The library must stay loaded as long as the runtime may call the functions it registered.
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  using Register = void (*)(Runtime*);
  auto register_all = reinterpret_cast<Register>(dlsym(handle, "velmora_corpus_register"));
  auto register_null = reinterpret_cast<Register>(dlsym(handle, "velmora_register_null"));
  ASSERT_NE(register_all, nullptr);
  ASSERT_NE(register_null, nullptr);

  register_all(&runtime);
  // Page units are not part of this count; the library registers one function and one page unit.
  EXPECT_EQ(runtime.registered_function_count(), 1u);
  EXPECT_NE(runtime.lookup_unit(0x08804000), nullptr);
  // The library registers page 1 at 0x08808000 with size 0x4000, which puts page 0 at 0x08808000 -
  // 0x4000 = 0x08804000.
  EXPECT_EQ(runtime.page_base(), 0x08804000u);
  EXPECT_EQ(runtime.unit_page_count(), 1u);
  // The Error is thrown in the host, passes through the library's frame and is caught here.
  EXPECT_THROW(register_null(&runtime), Error);

  int handler_calls = 0;
  runtime.register_hle_handler("LibraryTestModule", 0x12345678, [&](Runtime&, AllegrexContext& c) {
    ++handler_calls;
    c.gpr[reg::v0] = 0x77;
  });
  register_fake(runtime, 0x08900000, [](Runtime& rt, AllegrexContext&) { rt.stop("returned"); });
  AllegrexContext& c = runtime.context();
  c.gpr[reg::a0] = 0xCAFEF00D;
  // The library masks the address with 0x1FFFFFFF and subtracts 0x08000000, giving RAM offset
  // 0x200. It stores a0 there, reads it back through the memory table with the unmasked address,
  // and writes the value plus 1 one word further on.
  c.gpr[reg::a1] = 0x88000200;
  c.gpr[reg::ra] = 0x08900000;
  runtime.run(0x08804000, 10);
  EXPECT_EQ(runtime.stop_message(), "returned");
  EXPECT_EQ(runtime.memory().read32(0x08000200), 0xCAFEF00Du);
  EXPECT_EQ(runtime.memory().read32(0x08000204), 0xCAFEF00Eu);
  EXPECT_EQ(handler_calls, 1);
  EXPECT_EQ(c.gpr[reg::v0], 0x77u);
  // v1 is the library's same_thread result: the handler did not switch threads.
  EXPECT_EQ(c.gpr[reg::v1], 1u);
  // The library calls from site 3, which fits in the initial 256 entries.
  EXPECT_EQ(runtime.call_site_cache_size(), 256u);

  // The page unit at 0x08808000 runs through the plain loop and reports.
  runtime.run(0x08808010, 10);
  EXPECT_EQ(runtime.stop_message(), "Allegrex arithmetic overflow for 0xDEADBEEF at 0x08808010");
}

}  // namespace
}  // namespace tandril
