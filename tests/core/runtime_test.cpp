/*
 * Exercises a Runtime built over a small guest RAM: functions are registered by guest address and
 * then looked up again. RAM addresses go through dense 16 KiB pages that ignore the view bits at
 * the top of an address, while other addresses are matched exactly against a map of registrations.
 * Further tests pin the head layout, the dispatch state kept outside the Runtime, and the settings
 * the constructor takes from the environment. Those variables must therefore be set before a
 * Runtime is built.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/error.h"
#include "core/host_calls.h"
#include "core/nid_names.h"
#include "core/runtime.h"
#include "tests/core/fake_code.h"

namespace tandril {
namespace {

using testing::ScopedEnv;

// Guest RAM starts at 0x08000000, so with this size its last word is at 0x09FFFFFC and 0x0A000000
// is already outside.
constexpr u32 kRuntime32MiB = 0x02000000;

// Empty bodies suffice, because the tests compare the function addresses and never call them.
void first(Runtime*, AllegrexContext*) {}
void second(Runtime*, AllegrexContext*) {}

class RuntimeTest : public ::testing::Test {
 protected:
  // GoogleTest constructs the fixture first, so this reset runs after the Runtime member's
  // constructor.
  void SetUp() override { testing::reset_execution_core(); }
  Runtime runtime{kRuntime32MiB};
};

TEST_F(RuntimeTest, HeadMirrorsMemoryAndTables) {
  // The cast holds only while the head sits at offset zero of Runtime.
  const auto* head = reinterpret_cast<const RuntimeHead*>(&runtime);
  EXPECT_EQ(head->host_calls, &kHostCallTable);
  EXPECT_EQ(head->dispatch, &dispatch_state());
  EXPECT_EQ(head->memory, &runtime.memory());
  EXPECT_EQ(head->memory_ops, &kMemoryOps);
  EXPECT_EQ(head->ram_base, runtime.memory().ram_base());
  // Largest RAM offsets where a 1, 2 or 4 byte access still fits: 0x01FFFFFF, 0x01FFFFFE and
  // 0x01FFFFFC.
  EXPECT_EQ(head->ram_limit1, kRuntime32MiB - 1);
  EXPECT_EQ(head->ram_limit2, kRuntime32MiB - 2);
  EXPECT_EQ(head->ram_limit4, kRuntime32MiB - 4);
  EXPECT_EQ(head->watch_flag, 0);
  const u8* bytes = reinterpret_cast<const u8*>(&runtime);
  u32 limit4 = 0;
  // Pins ram_limit4 to byte 48 of the object, so adding or reordering fields ahead of it fails
  // here.
  std::memcpy(&limit4, bytes + 48, 4);
  EXPECT_EQ(limit4, kRuntime32MiB - 4);
  EXPECT_EQ(runtime.context().pc, 0u);
  EXPECT_TRUE(runtime.nid_names().find("IoFileMgrForUser", 0x109F50BC).has_value());
  // 48 is the default and holds only while the chain variables are unset.
  EXPECT_EQ(runtime.chain_limit(), 48u);
}

TEST_F(RuntimeTest, NullFunctionIsRefused) {
  try {
    runtime.register_function(0x08804000, nullptr, "x");
    FAIL() << "no error";
  } catch (const Error& error) {
    EXPECT_STREQ(error.what(), "Attempted to register a null recompiled function");
  }
  // A refused registration must leave no trace, neither a map entry nor a page.
  EXPECT_EQ(runtime.registered_function_count(), 0u);
  EXPECT_EQ(runtime.dense_page_count(), 0u);
}

TEST_F(RuntimeTest, DenseTablesMakeOnePagePerSixteenKibibytesOfCode) {
  runtime.register_function(0x08804000, first, "first");
  EXPECT_EQ(runtime.dense_page_count(), 1u);
  // The page of 0x08804000 runs to 0x08807FFF, so this last word shares it.
  runtime.register_function(0x08807FFC, second, "same page");
  EXPECT_EQ(runtime.dense_page_count(), 1u);
  // These two lie 5 MiB apart, a span of 320 pages, yet only the pages actually hit are added.
  runtime.register_function(0x08700000, second, "below");
  runtime.register_function(0x08C00000, second, "above");
  EXPECT_EQ(runtime.dense_page_count(), 3u);
  EXPECT_EQ(runtime.lookup(0x08804000), &first);
  EXPECT_EQ(runtime.lookup(0x08807FFC), &second);
  EXPECT_EQ(runtime.lookup(0x08700000), &second);
  EXPECT_EQ(runtime.lookup(0x08C00000), &second);
  // Anywhere else in RAM: null, from the shared empty page.
  for (const u32 address : {0x08000000u, 0x08804004u, 0x08808000u, 0x09FFFFFCu}) {
    // 0x08804004 is the exception: its page exists, so null comes from its own unfilled slot.
    EXPECT_EQ(runtime.lookup(address), nullptr) << std::hex << address;
    EXPECT_EQ(runtime.lookup_unit(address), nullptr) << std::hex << address;
  }
}

TEST_F(RuntimeTest, ARegistrationAtTheTopOfRamCostsOnePage) {
  Runtime big(0x04000000);
  const std::size_t empty = big.dense_table_bytes();
  big.register_function(0x0BFFFFFC, first, "last RAM word");
  EXPECT_EQ(big.dense_page_count(), 1u);
  // A flat table with an eight-byte pointer for each word of 64 MiB would take 128 MiB.
  EXPECT_LT(big.dense_table_bytes(), std::size_t{1} << 20);
  EXPECT_EQ(big.dense_table_bytes() - empty, sizeof(DensePage));
  EXPECT_EQ(big.lookup(0x8BFFFFFC), &first);
}

TEST_F(RuntimeTest, RegistrationFarAboveRamStaysInTheMap) {
  runtime.register_function(0x1FFFFFFC, first, "high");
  runtime.register_function(0x0A000000, second, "just above 32 MiB");
  EXPECT_EQ(runtime.dense_page_count(), 0u);
  EXPECT_EQ(runtime.lookup(0x1FFFFFFC), &first);
  // Differs from 0x1FFFFFFC only in the top three bits. Outside RAM these are not dropped, so
  // nothing matches.
  EXPECT_EQ(runtime.lookup(0xFFFFFFFC), nullptr);
  EXPECT_EQ(runtime.lookup(0x0A000000), &second);
  runtime.register_function(0x09FFFFFC, first, "last RAM word");
  EXPECT_EQ(runtime.dense_page_count(), 1u);
  EXPECT_EQ(runtime.lookup(0x89FFFFFC), &first);
}

TEST_F(RuntimeTest, ViewsAndExactKeys) {
  runtime.register_function(0x88804000, first, "cached view");
  EXPECT_EQ(runtime.lookup(0x08804000), &first);
  EXPECT_EQ(runtime.lookup(0x48804000), &first);
  // Lookup folds the views of a RAM address together, but registrations stay keyed by the exact
  // address given.
  EXPECT_EQ(runtime.find_registration(0x08804000), nullptr);
  ASSERT_NE(runtime.find_registration(0x88804000), nullptr);
  EXPECT_EQ(runtime.find_registration(0x88804000)->name, "cached view");
  EXPECT_TRUE(runtime.has_function(0x08804000));

  runtime.register_function(0x00010000, second, "scratchpad");
  // An address that is not word aligned has no dense slot, so it is found only under its exact
  // key, as line by line below for the cached view.
  runtime.register_function(0x08804002, second, "unaligned");
  EXPECT_EQ(runtime.lookup(0x00010000), &second);
  EXPECT_EQ(runtime.lookup(0x40010000), nullptr);
  EXPECT_EQ(runtime.lookup(0x08804002), &second);
  EXPECT_EQ(runtime.lookup(0x88804002), nullptr);
}

// Both views share one dense slot. Unregistering the first clears it, and although the cached
// entry stays in the map, lookup takes the null slot as final and does not fall back.
TEST_F(RuntimeTest, NullDenseSlotHidesMapEntries) {
  runtime.register_function(0x08900000, first, "uncached view");
  runtime.register_function(0x88900000, second, "cached view");
  runtime.unregister_range(0x08900000, 0x08900004);
  ASSERT_NE(runtime.find_registration(0x88900000), nullptr);
  EXPECT_EQ(runtime.lookup(0x88900000), nullptr);
  EXPECT_EQ(runtime.lookup(0x08900000), nullptr);
}

TEST_F(RuntimeTest, UnitNames) {
  runtime.register_function(0x08804000, first, "recomp_unit_08804000");
  EXPECT_EQ(runtime.lookup_unit(0x08804000), &first);
  // The prefix with its trailing underscore is enough to mark a unit; nothing has to follow it.
  runtime.register_function(0x08804004, first, "recomp_unit_");
  EXPECT_EQ(runtime.lookup_unit(0x08804004), &first);
  runtime.register_function(0x08804008, first, "recomp_unit");
  EXPECT_EQ(runtime.lookup_unit(0x08804008), nullptr);
  EXPECT_EQ(runtime.lookup(0x08804008), &first);
  // Replacing a unit with an ordinary function must also clear the unit slot, or lookup_unit would
  // return the stale pointer.
  runtime.register_function(0x08804000, second, "replacement");
  EXPECT_EQ(runtime.lookup_unit(0x08804000), nullptr);
  EXPECT_EQ(runtime.lookup(0x08804000), &second);
}

TEST_F(RuntimeTest, UnregisterRange) {
  runtime.register_function(0x08800000, first, "a");
  runtime.register_function(0x088FFFFC, first, "b");
  runtime.register_function(0x08900000, first, "c");
  runtime.register_function(0x88800004, first, "d");
  // The end is exclusive, so "c" survives. Keys are compared unfolded, so "d" survives too, though
  // its RAM address 0x08800004 lies inside the range.
  runtime.unregister_range(0x08800000, 0x08900000);
  EXPECT_EQ(runtime.find_registration(0x08800000), nullptr);
  EXPECT_EQ(runtime.find_registration(0x088FFFFC), nullptr);
  EXPECT_NE(runtime.find_registration(0x08900000), nullptr);
  EXPECT_NE(runtime.find_registration(0x88800004), nullptr);
  EXPECT_EQ(runtime.registered_function_count(), 2u);
  EXPECT_EQ(runtime.lookup(0x08800000), nullptr);
  EXPECT_EQ(runtime.lookup(0x08800004), &first);

  runtime.register_function(0x08800000, first, "a");
  runtime.register_function(0x88800000, second, "a cached");
  // One byte is enough to cover the key 0x08800000. The cached registration loses its lookup as
  // well, since it shares the slot.
  runtime.unregister_range(0x08800000, 0x08800001);
  EXPECT_EQ(runtime.lookup(0x08800000), nullptr);
  EXPECT_EQ(runtime.lookup(0x88800000), nullptr);
}

TEST_F(RuntimeTest, CurrentGuestThread) {
  const u64 before = dispatch_state().thread_switch_counter;
  set_current_guest_thread(300, "worker");
  // The same uid again updates the name without counting as a switch.
  set_current_guest_thread(300, "renamed");
  EXPECT_EQ(dispatch_state().thread_switch_counter, before + 1);
  EXPECT_EQ(current_guest_thread_uid(), 300);
  EXPECT_STREQ(current_guest_thread_name(), "renamed");
  // Names are cut to 63 characters.
  set_current_guest_thread(301, std::string(100, 'n'));
  EXPECT_EQ(dispatch_state().thread_switch_counter, before + 2);
  EXPECT_EQ(std::string(current_guest_thread_name()), std::string(63, 'n'));
  set_last_dispatch_pc(0x08804000);
  EXPECT_EQ(last_dispatch_pc(), 0x08804000u);
}

TEST_F(RuntimeTest, LaterStopReplacesMessage) {
  EXPECT_FALSE(runtime.stopped());
  runtime.stop("first");
  runtime.stop("second");
  EXPECT_TRUE(runtime.stopped());
  EXPECT_EQ(runtime.stop_message(), "second");
}

// TANDRIL_CHAIN_DEPTH and TANDRIL_NO_CHAIN, read at construction.
TEST(RuntimeChainLimit, Parsing) {
  // A null pointer leaves the variable unset, whereas "" sets it to an empty value.
  struct Case {
    const char* depth;
    const char* no_chain;
    u32 limit;
  };
  // Depth accepts C-style prefixes, so "0x10" is 16 and "010" is 8. Values above 4096, negative,
  // empty or with trailing text give the default 48 instead of being clamped. TANDRIL_NO_CHAIN
  // wins by mere presence, so even "" gives 0.
  const Case cases[] = {
      {"4096", nullptr, 4096}, {"4097", nullptr, 48}, {"12abc", nullptr, 48}, {"0", nullptr, 0},
      {"0x10", nullptr, 16},   {"010", nullptr, 8},   {"", nullptr, 48},      {"-1", nullptr, 48},
      {nullptr, "", 0},        {"100", "1", 0},       {nullptr, nullptr, 48},
  };
  for (const Case& c : cases) {
    if (c.depth) setenv("TANDRIL_CHAIN_DEPTH", c.depth, 1);
    if (c.no_chain) setenv("TANDRIL_NO_CHAIN", c.no_chain, 1);
    Runtime runtime(kRuntime32MiB);
    // EXPECT carries on after a failure, so the variables are still unset; an ASSERT would return
    // and leak them into later tests.
    EXPECT_EQ(runtime.chain_limit(), c.limit) << (c.depth ? c.depth : "(unset)") << " " << (c.no_chain != nullptr);
    unsetenv("TANDRIL_CHAIN_DEPTH");
    unsetenv("TANDRIL_NO_CHAIN");
  }
}

TEST(RuntimeSwitches, DispatchCountingAndHistogram) {
  {
    Runtime runtime(kRuntime32MiB);
    EXPECT_FALSE(runtime.dispatch_counting());
    EXPECT_FALSE(runtime.hle_histogram_enabled());
  }
  for (const char* name : {"TANDRIL_REPORT_DISPATCH_COUNT", "TANDRIL_PROFILE_DISPATCH", "TANDRIL_COUNT_PC"}) {
    // An empty value counts as set. The variable must be declared before the Runtime, which reads
    // it while being constructed.
    ScopedEnv env(name, "");
    Runtime runtime(kRuntime32MiB);
    EXPECT_TRUE(runtime.dispatch_counting()) << name;
  }
  ScopedEnv env("TANDRIL_HLE_HISTOGRAM", "");
  Runtime runtime(kRuntime32MiB);
  EXPECT_TRUE(runtime.hle_histogram_enabled());
}

}  // namespace
}  // namespace tandril
