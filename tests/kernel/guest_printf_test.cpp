/*
 * Pins down how guest printf formats become text, first by calling the formatter on a made-up
 * register set, then through the guest's kernel printf call and a real guest program. Arguments
 * are taken from registers a1 upwards, one per conversion other than %%, and string arguments are
 * guest addresses read from memory. The expected texts differ from C's printf in hexadecimal,
 * widths and unsupported conversions.
 */
#include "kernel/memory/guest_printf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/env.h"
#include "core/game_profile.h"
#include "core/psp_executable.h"
#include "guest_run.h"
#include "kernel/boot/hle_boot.h"
#include "required_tools.h"
#include "services_fixture.h"

namespace tandril::test {
namespace {

constexpr u32 kText = 0x08A00000;

struct PrintfCase {
  const char* format;
  std::vector<u32> args;  // a1 onwards
  const char* expected;
};

class GuestPrintfTest : public ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    const char* words[] = {"ab", "A", "B", "C", "D", "E", "F", "G", "H"};
    for (u32 i = 0; i < 9; ++i) put_string(text(i), words[i]);
  }
  static u32 text(u32 i) { return kText + 0x10 * i; }

  std::string format(const PrintfCase& c) {
    AllegrexContext regs{};
    // Register a0 is left for the format's own address, so values start at a1. The expected text
    // is not looked at here, which is why a caller may leave it empty.
    unsigned r = reg::a1;
    for (const u32 value : c.args) regs.gpr[r++] = value;
    return format_guest_printf(memory(), c.format, regs);
  }
};

TEST_F(GuestPrintfTest, FormatsLikeTheConsole) {
  // Hexadecimal and %p come out as 0x with eight digits whatever the flags: 255 gives 0x000000FF.
  // Flags, widths and length letters have no effect on the decimal cases either. Unsupported %5.2f
  // and %n are copied as written yet use up an argument, so the %d after %n prints 2. %c keeps the
  // low byte, 0x141 giving A, and string address 0 prints nothing. A lone % at the end stays, but
  // an unfinished %-0 is dropped.
  const std::vector<PrintfCase> cases = {
      {"%d %s %%", {static_cast<u32>(-7), text(0)}, "-7 ab %"},
      {"%08x", {255}, "0x000000FF"},
      {"%X|%p|%#x", {0xABCDEF, 0x08804000, 1}, "0x00ABCDEF|0x08804000|0x00000001"},
      {"%5.2f %d", {1, 5}, "%5.2f 5"},
      {"%n%d", {1, 2}, "%n2"},
      {"%d %d %d %d %d %d %d %d %d", {1, 2, 3, 4, 5, 6, 7}, "1 2 3 4 5 6 7 0 0"},
      {"%s%s%s%s%s%s%s%s%s", {text(1), text(2), text(3), text(4), text(5), text(6), text(7)}, "ABCDEFG"},
      {"100%", {}, "100%"},
      {"x%-0", {}, "x"},
      {"%d", {0x80000000}, "-2147483648"},
      {"%i %u", {0xFFFFFFFF, 0xFFFFFFFF}, "-1 4294967295"},
      {"%ld %-+5lu %zd %hd", {3, 4, 5, 6}, "3 4 5 6"},
      {"[%c]", {0x141}, "[A]"},
      {"[%s]", {0}, "[]"},
      {"50%% of %d", {8}, "50% of 8"},
      {"plain text", {}, "plain text"},
      {"", {}, ""},
  };
  for (const PrintfCase& c : cases) EXPECT_EQ(format(c), c.expected) << c.format;
}

TEST_F(GuestPrintfTest, StringArgumentsStopAt256Bytes) {
  put_string(kText + 0x1000, std::string(300, 'q'));
  EXPECT_EQ(format({"%s", {kText + 0x1000}, ""}), std::string(256, 'q'));
}

TEST_F(GuestPrintfTest, KernelPrintfWritesTheGuestLineToStandardError) {
  register_sysmem(*registrar);
  // %n uses up the first zero argument and leaves the second for %s, so nothing follows the copied
  // %n but the newline.
  put_string(kText + 0x100, "score %d of %s: %n%s\n");
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  const u32 v0 = call("SysMemUserForUser", "sceKernelPrintf", {kText + 0x100, 42, text(0), 0, 0});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[guest] score 42 of ab: %n\n");
  EXPECT_EQ(v0, 0u);
}

TEST_F(GuestPrintfTest, KernelPrintfReadsAtMost1024FormatBytes) {
  register_sysmem(*registrar);
  put_string(kText + 0x1000, std::string(1100, 'z'));
  ::testing::internal::CaptureStderr();
  call("SysMemUserForUser", "sceKernelPrintf", {kText + 0x1000});
  // No newline is added: the output ends with the 1024th z.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[guest] " + std::string(1024, 'z'));
}

// The guest test kit's hello program prints through sceKernelPrintf and its
// start code ends the run through sceKernelExitGame.
TEST(GuestPrintfProgram, HelloPrintsAndExitsTheGame) {
  const std::filesystem::path path = std::filesystem::path(FARROW_GUEST_DIR) / "hello.elf";
  FARROW_REQUIRE_GUEST_PROGRAM(path);
  for (const char* name : {"STRICT_HLE", "LIST_STUBS", "NO_HLE_EXTENSIONS"}) {
    unsetenv(velmora::env_name(name).c_str());
  }
  const velmora::testing_support::GuestRun outcome =
      velmora::testing_support::run_guest_program(path, {}, ms0_root_path(FARROW_TEST_BINARY_DIR), 200000);
  const std::string& err = outcome.err;
  const std::size_t line = err.find("[guest] Hello from the guest through sceKernelPrintf (");
  // Fatal, because substr below throws when line is npos.
  ASSERT_NE(line, std::string::npos) << err;
  const std::size_t end = err.find('\n', line);
  ASSERT_NE(end, std::string::npos);
  EXPECT_TRUE(err.substr(line, end - line).ends_with(" bytes of arguments)")) << err;
  EXPECT_EQ(outcome.stop_message, "guest called sceKernelExitGame");
}

}  // namespace
}  // namespace tandril::test
