// The guest test kit's iotest program, booted as main boots the game on a
// disc image made by genisoimage and a temporary memory stick, and run under
// the interpreter.

#include <gtest/gtest.h>

#include <cstdio>

#include "base/env.h"
#include "core/game_profile.h"
#include "core/nid_names.h"
#include "core/psp_executable.h"
#include "core/runtime.h"
#include "guest_run.h"
#include "io_test_support.h"
#include "kernel/boot/hle_boot.h"
#include "required_tools.h"

namespace tandril::test {
namespace {

std::string hex(u32 value) {
  char text[11];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

u32 guest_sum(const std::vector<unsigned char>& bytes, std::size_t n) {
  u32 s = 0;
  for (std::size_t i = 0; i < n; ++i) s = s * 31 + bytes[i];
  return s;
}

TEST(IoGuest, ReadsListsAndWritesEndToEnd) {
  const fs::path program = fs::path(FARROW_GUEST_DIR) / "iotest.elf";
  FARROW_REQUIRE_GUEST_PROGRAM(program);
  FARROW_REQUIRE_TOOL("genisoimage", "genisoimage");
  setenv("FARROW_NO_RENDER", "1", 0);
  for (const char* name : {"STRICT_HLE", "LIST_STUBS", "TRACE_IO"}) unsetenv(velmora::env_name(name).c_str());
  TempFolder folder;
  make_game_disc(folder.path / "src", folder.path / "disc.iso");
  const fs::path ms0 = ms0_root_path(folder.path);

  const velmora::testing_support::GuestRun outcome =
      velmora::testing_support::run_guest_program(program, folder.path / "disc.iso", ms0, 3000000);
  const std::string& err = outcome.err;

  const auto data = pattern_bytes(70000, 3);
  const std::string expected = "open 0x00000003\nread 0x00000010\nsum " + hex(guest_sum(data, 16)) +
                               "\nsize 0x00011170\nasync 0x00000000\nwait 0x00000000\nasync result 0x00001000\n" +
                               "async sum " + hex(guest_sum(data, 4096)) + "\nclose 0x00000000\n" +
                               "entry PARAM.SFO\nentry SYSDIR\nentry USRDIR\nms0 open 0x00000005\n" +
                               "ms0 write 0x00000015\nms0 close 0x00000000\niotest done\n";
  // Each sceIoWrite of the guest arrives with its own "[guest] " prefix.
  std::string guest = err;
  // The file layer's own notes (the first sceIoMkdir) are not the guest's.
  for (std::size_t at; (at = guest.find("[io] ")) != std::string::npos;) guest.erase(at, guest.find('\n', at) + 1 - at);
  for (std::size_t at; (at = guest.find("[guest] ")) != std::string::npos;) guest.erase(at, 8);
  EXPECT_NE(guest.find(expected), std::string::npos) << err;
  const auto saved = read_file(ms0 / "PSP/SAVEDATA/IOTEST/out.txt");
  EXPECT_EQ(std::string(saved.begin(), saved.end()), "written by the guest\n");
}

}  // namespace
}  // namespace tandril::test
