/*
 * Exercises the registrar that maps a module name and numeric function id to a host handler, along
 * with helpers such handlers use. The registrar tests seed the runtime's name table with two
 * functions, bind small lambdas through a registrar built on that runtime, then call through the
 * runtime to see which lambda answered. Binding by name needs the name row to be added first;
 * binding by number does not. The other tests cover one-time notes, the limited sync trace, and
 * moving strings and 64-bit values to and from emulated memory.
 */
#include "kernel/boot/hle_registrar.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "base/env.h"
#include "base/error.h"
#include "core/nid_names.h"
#include "core/psp_executable.h"
#include "core/runtime.h"
#include "kernel/boot/hle_boot.h"

namespace tandril {
namespace {

constexpr u32 kHleRegistrarRamSize = 0x02000000;
constexpr u32 kBuffer = 0x08900000;

class HleRegistrarTest : public ::testing::Test {
 protected:
  // Both rows belong to one module, so a test can bind one function and check that its neighbour
  // stays unbound.
  void SetUp() override {
    runtime.nid_names().add("TestLib", 0x11111111, "testOne");
    runtime.nid_names().add("TestLib", 0x22222222, "testTwo");
  }

  // A handler that leaves its mark in v0.
  static HleHandler answer(u32 value) {
    return [value](Runtime&, AllegrexContext& ctx) { ctx.gpr[reg::v0] = value; };
  }

  // Fills v0 with ones first, so a result left over from an earlier call cannot pass for an
  // answer. The call goes through the runtime, not the registrar, which proves that a binding
  // reaches both.
  u32 call(std::string_view module, u32 nid) {
    runtime.context().gpr[reg::v0] = 0xFFFFFFFF;
    runtime.call_hle(module, nid, runtime.context());
    return runtime.context().gpr[reg::v0];
  }

  Runtime runtime{kHleRegistrarRamSize};
};

TEST_F(HleRegistrarTest, BindRegistersUnderTheTablesNid) {
  HleRegistrar registrar(runtime);
  registrar.bind("TestLib", "testOne", answer(7));
  EXPECT_TRUE(registrar.has("TestLib", 0x11111111));
  EXPECT_FALSE(registrar.has("TestLib", 0x22222222));
  EXPECT_TRUE(runtime.has_hle_handler("TestLib", 0x11111111));
  EXPECT_EQ(call("TestLib", 0x11111111), 7u);
  EXPECT_EQ(registrar.handler_count(), 1u);
}

TEST_F(HleRegistrarTest, BindOfAnUnknownNameThrows) {
  HleRegistrar registrar(runtime);
  try {
    // The name is misspelt on purpose. The message must repeat the module and name exactly as they
    // were passed.
    registrar.bind("TestLib", "testOen", answer(1));
    FAIL() << "no exception";
  } catch (const Error& error) {
    EXPECT_STREQ(error.what(), "Unknown HLE function TestLib::testOen (missing from configs/nids.csv)");
  }
  EXPECT_EQ(registrar.handler_count(), 0u);
}

TEST_F(HleRegistrarTest, TryBindDropsAnUnknownNameSilently) {
  HleRegistrar registrar(runtime);
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(registrar.try_bind("TestLib", "testOen", answer(1)));
  // The function name exists here, but under another module, so the lookup must match both parts.
  EXPECT_FALSE(registrar.try_bind("OtherLib", "testOne", answer(1)));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(registrar.try_bind("TestLib", "testTwo", answer(2)));
  EXPECT_EQ(registrar.handler_count(), 1u);
  EXPECT_FALSE(runtime.has_hle_handler("OtherLib", 0x11111111));
}

TEST_F(HleRegistrarTest, SecondBindingReplacesTheFirstWithoutCountingTwice) {
  HleRegistrar registrar(runtime);
  registrar.bind("TestLib", "testOne", answer(1));
  registrar.bind("TestLib", "testOne", answer(2));
  EXPECT_EQ(registrar.handler_count(), 1u);
  EXPECT_EQ(call("TestLib", 0x11111111), 2u);
  // The handler is also fetched and run directly, because the replacement has to show in the
  // registrar as well as in the runtime.
  HleHandler found = registrar.find("TestLib", 0x11111111);
  ASSERT_TRUE(found);
  found(runtime, runtime.context());
  EXPECT_EQ(runtime.context().gpr[reg::v0], 2u);
}

TEST_F(HleRegistrarTest, BindNidNeedsNoTableRow) {
  HleRegistrar registrar(runtime);
  registrar.bind_nid("Unlisted", 0xABCDEF01, answer(5));
  EXPECT_TRUE(registrar.has("Unlisted", 0xABCDEF01));
  EXPECT_EQ(call("Unlisted", 0xABCDEF01), 5u);
  // An id that was not bound gives an empty handler, which tests as false, instead of an
  // exception.
  EXPECT_FALSE(registrar.find("Unlisted", 0x12345678));
}

// Two ids share one name, so binding by name has to pick one: the row added last.
TEST_F(HleRegistrarTest, LaterRowOfTheSameNameWins) {
  runtime.nid_names().add("TwiceLib", 0x00000001, "twice");
  runtime.nid_names().add("TwiceLib", 0x00000002, "twice");
  HleRegistrar registrar(runtime);
  registrar.bind("TwiceLib", "twice", answer(3));
  EXPECT_TRUE(registrar.has("TwiceLib", 0x00000002));
  EXPECT_FALSE(registrar.has("TwiceLib", 0x00000001));
}

TEST_F(HleRegistrarTest, LoggingStubsAreNotCountedAsImplemented) {
  HleRegistrar registrar(runtime);
  // The stub is bound on the runtime alone, so the runtime can answer the call while the registrar
  // still reports it as missing.
  bind_logging_stub(runtime, PspImport{"TestLib", 0x22222222, 0x08804100});
  EXPECT_TRUE(runtime.has_hle_handler("TestLib", 0x22222222));
  EXPECT_FALSE(registrar.has("TestLib", 0x22222222));
  EXPECT_EQ(registrar.handler_count(), 0u);
}

TEST(HleHelpers, NoteOncePrintsEachKeyOnce) {
  ::testing::internal::CaptureStderr();
  note_once("helper-test:a", "first note");
  // Same key with different text: the key alone decides whether a note is printed.
  note_once("helper-test:a", "first note again");
  note_once("helper-test:b", "second note");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "first note\nsecond note\n");
}

TEST(HleHelpers, SyncTraceStopsAfterItsDefaultBudget) {
  setenv(velmora::env_name("TRACE_SYNC").c_str(), "", 1);
  // Removes any limit inherited from the environment, so the default of 4000 lines applies.
  unsetenv(velmora::env_name("TRACE_SYNC_LIMIT").c_str());
  ASSERT_TRUE(trace_sync_enabled());
  ::testing::internal::CaptureStderr();
  // One call more than the budget. The calls are numbered 0 to 4000, so the last line kept is
  // number 3999.
  for (int i = 0; i < 4001; ++i) trace_sync("sema " + std::to_string(i));
  const std::string text = ::testing::internal::GetCapturedStderr();
  std::istringstream lines(text);
  std::string line;
  std::string first;
  std::string last;
  int count = 0;
  while (std::getline(lines, line)) {
    if (count++ == 0) first = line;
    last = line;
  }
  EXPECT_EQ(count, 4000);
  // Without a kernel thread the trace speaks for the interrupt context.
  EXPECT_EQ(first, "[sync] interrupt sema 0");
  EXPECT_EQ(last, "[sync] interrupt sema 3999");
}

class GuestStringTest : public ::testing::Test {
 protected:
  Runtime runtime{kHleRegistrarRamSize};
  GuestMemory& memory() { return runtime.memory(); }
};

TEST_F(GuestStringTest, WriteRespectsTheCapacity) {
  struct Case {
    u32 capacity;
    const char* expected;
  };
  // The capacity includes the terminator: 4 leaves room for three characters, 7 fits all six
  // exactly, and 1 holds only the terminator.
  for (const Case& c : {Case{4, "abc"}, Case{7, "abcdef"}, Case{10, "abcdef"}, Case{1, ""}}) {
    // The filler byte makes a write past the terminator visible.
    for (u32 i = 0; i < 12; ++i) memory().store8(kBuffer + i, 0xEE);
    write_guest_string(memory(), kBuffer, "abcdef", c.capacity);
    const std::string expected = c.expected;
    EXPECT_EQ(read_guest_string(memory(), kBuffer, 64), expected) << c.capacity;
    EXPECT_EQ(memory().read8(kBuffer + static_cast<u32>(expected.size())), 0) << c.capacity;
    // Nothing is written beyond the terminator.
    EXPECT_EQ(memory().read8(kBuffer + static_cast<u32>(expected.size()) + 1), 0xEE) << c.capacity;
  }
}

TEST_F(GuestStringTest, WriteWithNoCapacityOrAddressWritesNothing) {
  memory().store8(kBuffer, 0xEE);
  write_guest_string(memory(), kBuffer, "abcdef", 0);
  EXPECT_EQ(memory().read8(kBuffer), 0xEE);
  write_guest_string(memory(), 0, "abcdef", 16);  // must not touch memory or throw
}

TEST_F(GuestStringTest, ReadStopsAtTheLimitOrTheTerminator) {
  // No zero byte lies within these 40 bytes, so only the limit can end the first read: 26 letters,
  // then A to F, make 32.
  for (u32 i = 0; i < 40; ++i) memory().store8(kBuffer + i, static_cast<u8>('A' + i % 26));
  EXPECT_EQ(read_guest_string(memory(), kBuffer, 32), "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEF");
  memory().store8(kBuffer + 5, 0);
  EXPECT_EQ(read_guest_string(memory(), kBuffer, 32), "ABCDE");
  EXPECT_EQ(read_guest_string(memory(), 0, 32), "");
  EXPECT_EQ(read_guest_string(memory(), kBuffer, 0), "");
}

TEST_F(GuestStringTest, ReadOutsideGuestMemoryThrows) {
  // Address 0 reads as an empty string, but a nonzero address with no guest memory behind it is an
  // error.
  EXPECT_THROW(read_guest_string(memory(), 0x00001000, 8), Error);
}

TEST_F(GuestStringTest, Write64PutsTheLowWordFirst) {
  write_guest64(memory(), kBuffer, 0x0123456789ABCDEFull);
  EXPECT_EQ(memory().read32(kBuffer), 0x89ABCDEFu);
  EXPECT_EQ(memory().read32(kBuffer + 4), 0x01234567u);
}

}  // namespace
}  // namespace tandril
