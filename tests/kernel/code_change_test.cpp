// Guest code that HLE functions change (a DMA copy over it) or announce as
// changed (the instruction-cache functions) runs in its new form under the
// interpreter, whichever path the interpreter takes.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>

#include "io_fixture.h"
#include "kernel/memory/memory.h"
#include "kernel/system/system.h"
#include "services_fixture.h"

namespace tandril::test {
namespace {

constexpr u32 kRoutine = 0x08A00000;
constexpr u32 kBack = 0x08A01000;
constexpr u32 kCodeChangeBuffer = 0x08A42000;
constexpr u32 kJrRa = 0x03E00008;

constexpr u32 li_v0(u32 value) { return (9u << 26) | (reg::v0 << 16) | (value & 0xFFFF); }

class CodeChangeHleTest : public ServicesTest {
 protected:
  void SetUp() override {
    setenv("FARROW_STARVATION_INTERVAL", "0", 1);
    ServicesTest::SetUp();
    register_system_services(*registrar);
    register_sysmem(*registrar);
    on(kBack, [this](AllegrexContext&) { runtime->stop("back"); });
  }

  void put(u32 address, std::initializer_list<u32> words) {
    for (u32 w : words) {
      memory().store32(address, w);
      address += 4;
    }
  }
  // A write nobody hears of, as recompiled code's own RAM stores are.
  void put_unnoticed(u32 address, u32 word) { std::memcpy(memory().ram_base() + (address - 0x08000000), &word, 4); }

  // Runs the routine (interpreted) until it returns; answers v0.
  u32 call_routine() {
    ctx().gpr[reg::ra] = kBack;
    runtime->run(kRoutine, 1000);
    EXPECT_EQ(runtime->stop_message(), "back");
    return ctx().gpr[reg::v0];
  }
};

TEST_F(CodeChangeHleTest, DmaCopyOverCodeRunsTheNewCode) {
  put(kRoutine, {li_v0(1), kJrRa, 0});
  EXPECT_EQ(call_routine(), 1u);
  put(kCodeChangeBuffer, {li_v0(2), kJrRa, 0});
  EXPECT_EQ(call("sceDmac", "sceDmacMemcpy", {kRoutine, kCodeChangeBuffer, 12}), 0u);
  EXPECT_EQ(call_routine(), 2u);
}

TEST_F(CodeChangeHleTest, InstructionCacheFunctionsRunCodeChangedBehindMemorysBack) {
  put(kRoutine, {li_v0(1), kJrRa, 0});
  EXPECT_EQ(call_routine(), 1u);
  put_unnoticed(kRoutine, li_v0(2));
  EXPECT_EQ(call("UtilsForUser", "sceKernelIcacheInvalidateRange", {kRoutine, 4}), 0u);
  EXPECT_EQ(call_routine(), 2u);
  put_unnoticed(kRoutine, li_v0(3));
  EXPECT_EQ(call("UtilsForUser", "sceKernelIcacheInvalidateAll"), 0u);
  EXPECT_EQ(call_routine(), 3u);
}

// A file read lands over code that ran before: the new code runs.
class CodeChangeIoTest : public IoHleTest {
 protected:
  void SetUp() override {
    with_disc = false;
    IoHleTest::SetUp();
    on(kBack, [this](AllegrexContext&) { runtime->stop("back"); });
  }
  u32 call_routine() {
    ctx().gpr[reg::ra] = kBack;
    runtime->run(kRoutine, 1000);
    EXPECT_EQ(runtime->stop_message(), "back");
    return ctx().gpr[reg::v0];
  }
};

TEST_F(CodeChangeIoTest, FileReadOverCodeRunsTheNewCode) {
  for (const auto& [address, word] : {std::pair{kRoutine, li_v0(1)}, {kRoutine + 4, kJrRa}, {kRoutine + 8, 0u}}) {
    memory().store32(address, word);
  }
  EXPECT_EQ(call_routine(), 1u);
  {
    std::ofstream file(ms0 / "code.bin", std::ios::binary);
    const u32 words[] = {li_v0(5), kJrRa, 0};
    file.write(reinterpret_cast<const char*>(words), sizeof words);
  }
  const u32 fd = open("ms0:/code.bin");
  ASSERT_GE(static_cast<i32>(fd), 0);
  EXPECT_EQ(call("sceIoRead", {fd, kRoutine, 12}), 12u);
  EXPECT_EQ(call_routine(), 5u);
}

}  // namespace
}  // namespace tandril::test
