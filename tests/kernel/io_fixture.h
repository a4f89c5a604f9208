#pragma once

// A kernel over a fresh runtime with the I/O family registered on a disc
// image made by genisoimage and an empty memory-stick folder; handlers are
// called by function name with the argument registers set.

#include <initializer_list>
#include <string>

#include "core/nid_names.h"
#include "io_test_support.h"
#include "kernel/boot/hle_registrar.h"
#include "kernel/io/io.h"
#include "kernel/io/io_state.h"
#include "kernel/memory/memory.h"
#include "kernel/system/system.h"
#include "kernel/threads/threads.h"
#include "kernel_fixture.h"
#include "required_tools.h"

namespace tandril::test {

inline constexpr u32 kScratch = 0x09000000;  // guest work area of the tests
inline constexpr u32 kMainEntry = 0x08A00000;

inline u32 nid_of(std::string_view module, std::string_view name) {
  for (const NidListRow& row : generated_nid_rows())
    if (row.module == module && row.name == name) return row.nid;
  ADD_FAILURE() << "no NID for " << name;
  return 0;
}

class IoHleTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    io_state() = IoState{};
    add_generated_nid_rows(runtime->nid_names());
    disc_path = folder.path / "disc.iso";
    ms0 = folder.path / "ms0";
    fs::create_directories(ms0);
    if (with_disc) {
      FARROW_REQUIRE_TOOL("genisoimage", "genisoimage");
      make_game_disc(folder.path / "src", disc_path);
    }
    HleRegistrar registrar(*runtime);
    register_io(registrar, with_disc ? disc_path : fs::path(), ms0);
  }

  // Calls a handler of IoFileMgrForUser (or of module) with a0.. then t0..;
  // answers v0.
  u32 call(std::string_view name, std::initializer_list<u32> arguments, std::string_view module = "IoFileMgrForUser") {
    static constexpr unsigned kRegs[] = {reg::a0, reg::a1, reg::a2, reg::a3, reg::t0, reg::t1, reg::t2, reg::t3};
    unsigned i = 0;
    for (const u32 a : arguments) ctx().gpr[kRegs[i++]] = a;
    ctx().gpr[reg::ra] = 0x08A01000;
    runtime->call_hle(module, nid_of(module, name), ctx());
    return ctx().gpr[reg::v0];
  }
  u32 umd(std::string_view name, std::initializer_list<u32> arguments = {}) {
    return call(name, arguments, "sceUmdUser");
  }
  // Writes text and a zero byte into guest memory at address; answers address.
  u32 text(u32 address, const std::string& value) {
    write_guest_string(memory(), address, value, static_cast<u32>(value.size() + 1));
    return address;
  }
  u32 open(const std::string& path, u32 flags = kIoFlagRead) {
    return call("sceIoOpen", {text(kScratch, path), flags, 0});
  }
  std::vector<u8> guest_bytes(u32 address, std::size_t n) {
    std::vector<u8> out(n);
    memory().copy_out(address, out);
    return out;
  }

  bool with_disc = true;
  TempFolder folder;
  fs::path disc_path;
  fs::path ms0;
};

}  // namespace tandril::test
