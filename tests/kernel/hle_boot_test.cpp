#include "kernel/boot/hle_boot.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/builtin_profile.h"
#include "app/start_up.h"
#include "base/env.h"
#include "base/error.h"
#include "base/note_once.h"
#include "core/dispatcher.h"
#include "core/game_profile.h"
#include "core/hle_registry.h"
#include "core/nid_names.h"
#include "core/psp_executable.h"
#include "core/runtime.h"
#include "ge/ge_report.h"
#include "kernel/boot/hle_registrar.h"
#include "kernel/io/io_state.h"
#include "kernel/sync/sync.h"
#include "kernel/system/module_manager.h"
#include "kernel/threads/kernel.h"
#include "required_tools.h"

namespace tandril {
namespace {

constexpr u32 kRamSize = 0x02000000;
constexpr u32 kBase = 0x08804000;
constexpr u32 kGp = 0x0880C000;
constexpr u32 kEntry = kBase + 0x200;
constexpr u32 kTestStubs = kBase + 0x100;  // bootTestServed, bootTestMissing
constexpr u32 kUnknownStub = kBase + 0x110;
constexpr u32 kReturnAddress = kBase + 0x208;
// A library of the test's own, so that no family of the program serves it.
constexpr u32 kServedNid = 0x0B007001;
constexpr u32 kHleBootMissingNid = 0x0B007002;

void put16(std::vector<u8>& b, std::size_t at, u32 v) {
  b[at] = static_cast<u8>(v);
  b[at + 1] = static_cast<u8>(v >> 8);
}
void put32(std::vector<u8>& b, std::size_t at, u32 v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<u8>(v >> (8 * i));
}
void put_text(std::vector<u8>& b, std::size_t at, const char* text) {
  for (std::size_t i = 0; text[i] != 0; ++i) b[at + i] = static_cast<u8>(text[i]);
}

struct ImageOptions {
  bool module_info = true;
  bool imports = true;
};

// A small executable: one loadable segment at kBase whose first bytes are the
// module info, followed by two import entries (BootTestLib: bootTestServed
// and bootTestMissing; UnknownLib: 0xDEADBEEF), their names, NIDs and stubs,
// and the entry point.
PspExecutable make_image(ImageOptions options = {}) {
  constexpr std::size_t kData = 0x100;
  std::vector<u8> file(kData + 0x300, 0);
  // ELF header with one program header.
  file[0] = 0x7F, file[1] = 'E', file[2] = 'L', file[3] = 'F';
  file[4] = 1, file[5] = 1, file[6] = 1;
  put16(file, 16, 2);
  put16(file, 18, 8);
  put32(file, 20, 1);
  put32(file, 24, kEntry);
  put32(file, 28, 52);
  put16(file, 40, 52);
  put16(file, 42, 32);
  put16(file, 44, 1);
  put16(file, 46, 40);
  // PT_LOAD; its physical address holds the module info's file offset.
  put32(file, 52, 1);
  put32(file, 56, kData);
  put32(file, 60, kBase);
  put32(file, 64, options.module_info ? kData : 0);
  put32(file, 68, 0x300);
  put32(file, 72, 0x2000);
  put32(file, 76, 7);
  put32(file, 80, 16);

  std::vector<u8> seg(0x300, 0);
  put_text(seg, 4, "bootkit");
  put32(seg, 32, kGp);
  if (options.imports) {
    put32(seg, 44, kBase + 0x40);
    put32(seg, 48, kBase + 0x68);
  }
  // Import entries: name, version and attributes, entry length in words,
  // variable count, function count, NID table, stub table.
  const u32 io[] = {kBase + 0x80, 0x00011, 5, 2, kBase + 0xC0, kTestStubs};
  const u32 unknown[] = {kBase + 0xA0, 0x00011, 5, 1, kBase + 0xC8, kUnknownStub};
  for (const auto* entry : {io, unknown}) {
    const std::size_t at = entry == io ? 0x40 : 0x54;
    put32(seg, at, entry[0]);
    put32(seg, at + 4, entry[1]);
    seg[at + 8] = static_cast<u8>(entry[2]);
    put16(seg, at + 10, entry[3]);
    put32(seg, at + 12, entry[4]);
    put32(seg, at + 16, entry[5]);
  }
  put_text(seg, 0x80, "BootTestLib");
  put_text(seg, 0xA0, "UnknownLib");
  put32(seg, 0xC0, kServedNid);
  put32(seg, 0xC4, kHleBootMissingNid);
  put32(seg, 0xC8, 0xDEADBEEF);
  for (u32 stub = 0x100; stub < 0x118; stub += 8) put32(seg, stub, 0x03E00008);  // jr ra; nop
  // Entry: call the three imports in turn, keeping the first one's result in
  // s0, then spin.
  const u32 code[] = {
      0x0C000000 | ((kTestStubs >> 2) & 0x03FFFFFF),        // jal bootTestServed
      0x00000000,                                           // nop
      0x00408021,                                           // move s0, v0
      0x0C000000 | (((kTestStubs + 8) >> 2) & 0x03FFFFFF),  // jal bootTestMissing
      0x00000000,                                           // nop
      0x0C000000 | ((kUnknownStub >> 2) & 0x03FFFFFF),      // jal 0xDEADBEEF
      0x00000000,                                           // nop
      0x1000FFFF,                                           // b .
      0x00000000,                                           // nop
  };
  for (std::size_t i = 0; i < std::size(code); ++i) put32(seg, 0x200 + 4 * i, code[i]);
  std::copy(seg.begin(), seg.end(), file.begin() + kData);
  return PspExecutable(std::move(file), "bootkit.elf");
}

// The profile's hooks, as a title would install them.
bool title_init_called = false;
u32 title_init_a0 = 0;
std::size_t implemented_after_hook = 0;

void register_test_family(HleRegistrar& registrar) {
  registrar.bind("BootTestLib", "bootTestServed",
                 [](Runtime&, AllegrexContext& ctx) { Kernel::instance().set_return(ctx, 0x77); });
  implemented_after_hook = registrar.handler_count();
}

void record_title_init(Runtime& runtime, const PspExecutable&) {
  title_init_called = true;
  title_init_a0 = runtime.context().gpr[reg::a0];
}

class HleBootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"STRICT_HLE", "LIST_STUBS"}) unsetenv(velmora::env_name(name).c_str());
    // The game layer's entries are not part of these tests.
    setenv(velmora::env_name("NO_HLE_EXTENSIONS").c_str(), "1", 1);
    // Headless: the display family makes no renderer and installs no pacing
    // hooks of its own.
    setenv(velmora::env_name("NO_RENDER").c_str(), "1", 1);
    profile = velmora::builtin_game_profile();
    profile.registration_hook = &register_test_family;
    profile.title_init_hook = &record_title_init;
    velmora::set_game_profile_for_testing(&profile);
    velmora::install_boot_services();  // the program's families and extensions
    add_generated_nid_rows(runtime.nid_names());
    runtime.nid_names().add("BootTestLib", kServedNid, "bootTestServed");
    runtime.nid_names().add("BootTestLib", kHleBootMissingNid, "bootTestMissing");
  }
  void TearDown() override { velmora::set_game_profile_for_testing(nullptr); }

  // Loads and boots the image; returns what went to standard output.
  std::string boot(ImageOptions options = {}) {
    executable = std::make_unique<PspExecutable>(make_image(options));
    executable->load(runtime.memory(), kBase);
    ::testing::internal::CaptureStdout();
    try {
      boot_hle(runtime, *executable, {}, ms0_root_path("/tmp/farrow-boot-test"));
    } catch (...) {
      ::testing::internal::GetCapturedStdout();
      throw;
    }
    return ::testing::internal::GetCapturedStdout();
  }

  // Calls the import whose stub is at stub as the guest would; returns v0.
  u32 call_stub(u32 stub) {
    AllegrexContext& ctx = runtime.context();
    ctx.pc = stub;
    ctx.gpr[reg::ra] = kReturnAddress;
    ctx.gpr[reg::v0] = 0xFFFFFFFF;
    for (u32 i = 0; i < 4; ++i) ctx.gpr[reg::a0 + i] = i + 1;
    runtime.lookup(stub)(&runtime, &ctx);
    EXPECT_EQ(ctx.pc, kReturnAddress);
    return ctx.gpr[reg::v0];
  }

  // The summary line as the boot prints it, with the families' count.
  static std::string summary(u64 total, u64 stubs, const char* tail = "") {
    return "HLE imports: " + std::to_string(total) + " total, " + std::to_string(implemented_after_hook) +
           " implemented, " + std::to_string(stubs) + " logging stubs" + tail + "\n";
  }

  velmora::GameProfile profile{};
  Runtime runtime{kRamSize};
  std::unique_ptr<PspExecutable> executable;
};

TEST_F(HleBootTest, BindsImportsAndStartsTheMainThread) {
  const std::string out = boot();
  EXPECT_NE(out.find("HLE extension: Farrow HLE 0.1 (MIT)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Import stubs: 3 bound for interpretation\n" + summary(3, 2)), std::string::npos) << out;
  EXPECT_EQ(out.find("Unimplemented imports"), std::string::npos);

  // The boot argument and the first thread.
  EXPECT_EQ(read_guest_string(runtime.memory(), kBootArgumentAddress, 64), "disc0:/PSP_GAME/SYSDIR/EBOOT.BIN");
  EXPECT_EQ(runtime.memory().read8(kBootArgumentAddress + 32), 0);
  const AllegrexContext& ctx = runtime.context();
  EXPECT_EQ(ctx.gpr[reg::a0], 33u);
  EXPECT_EQ(ctx.gpr[reg::a1], kBootArgumentAddress);
  EXPECT_EQ(ctx.pc, kEntry);
  EXPECT_EQ(ctx.gpr[reg::gp], kGp);
  ASSERT_NE(Kernel::instance().current_thread(), nullptr);
  EXPECT_EQ(Kernel::instance().current_thread()->name, "module_start");
  EXPECT_TRUE(title_init_called);
  EXPECT_EQ(title_init_a0, 33u);

  // Every stub reaches the trampoline; the implemented import its handler.
  for (u32 stub : {kTestStubs, kTestStubs + 8, kUnknownStub}) {
    EXPECT_EQ(runtime.lookup(stub), &import_stub_trampoline) << stub;
  }
  EXPECT_EQ(call_stub(kTestStubs), 0x77u);
}

TEST_F(HleBootTest, LoggingStubAnswersZeroAndSpeaksOnce) {
  boot();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(call_stub(kTestStubs + 8), 0u);
  EXPECT_EQ(call_stub(kTestStubs + 8), 0u);
  EXPECT_EQ(call_stub(kUnknownStub), 0u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[hle-stub] BootTestLib::bootTestMissing a0=0x00000001 a1=0x00000002 a2=0x00000003 a3=0x00000004 "
            "ra=0x08804208\n"
            "[hle-stub] UnknownLib::0xDEADBEEF a0=0x00000001 a1=0x00000002 a2=0x00000003 a3=0x00000004 "
            "ra=0x08804208\n");
}

TEST_F(HleBootTest, InterpretedGuestReachesHandlersAndStubs) {
  boot();
  ::testing::internal::CaptureStderr();
  runtime.run(runtime.context().pc, 200);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(runtime.stop_message().rfind("Dispatch limit reached at ", 0), 0u) << runtime.stop_message() << err;
  EXPECT_EQ(runtime.context().gpr[reg::s0], 0x77u);
  EXPECT_NE(err.find("[hle-stub] BootTestLib::bootTestMissing a0="), std::string::npos) << err;
  EXPECT_NE(err.find("[hle-stub] UnknownLib::0xDEADBEEF a0="), std::string::npos) << err;
}

TEST_F(HleBootTest, StrictModeBindsNoLoggingStubs) {
  setenv(velmora::env_name("STRICT_HLE").c_str(), "", 1);
  const std::string out = boot();
  EXPECT_NE(out.find("Import stubs: 3 bound for interpretation\n" + summary(3, 0, " (strict mode)")), std::string::npos)
      << out;
  EXPECT_FALSE(runtime.has_hle_handler("BootTestLib", kHleBootMissingNid));
  // Calling one stops the run instead of answering.
  AllegrexContext& ctx = runtime.context();
  ctx.pc = kTestStubs + 8;
  runtime.lookup(kTestStubs + 8)(&runtime, &ctx);
  EXPECT_TRUE(runtime.stopped());
  EXPECT_EQ(runtime.stop_message(), "Missing HLE import BootTestLib::bootTestMissing");
}

TEST_F(HleBootTest, ListStubsPrintsTheUnimplementedImports) {
  setenv(velmora::env_name("LIST_STUBS").c_str(), "1", 1);
  const std::string out = boot();
  EXPECT_NE(out.find("Unimplemented imports: 2 of 3\n"
                     "  BootTestLib (1)\n"
                     "    bootTestMissing\n"
                     "  UnknownLib (1)\n"
                     "    0xDEADBEEF\n"
                     "Import stubs: 3 bound"),
            std::string::npos)
      << out;
}

TEST_F(HleBootTest, ExecutableWithoutImports) {
  const std::string out = boot({.module_info = true, .imports = false});
  EXPECT_NE(out.find(summary(0, 0)), std::string::npos) << out;
  EXPECT_EQ(out.find("Import stubs:"), std::string::npos) << out;
}

TEST_F(HleBootTest, ExecutableWithoutModuleInfoIsRefused) {
  try {
    boot({.module_info = false, .imports = true});
    FAIL() << "no exception";
  } catch (const Error& error) {
    EXPECT_STREQ(error.what(), "PSP module info not found in executable");
  }
  EXPECT_EQ(Kernel::instance().current_thread(), nullptr);
}

// A second boot in one process starts from nothing the first one left: no
// thread, kernel object, timer, pending call, hook, open file, loaded module,
// bound stub, note or GE count of the first run.
TEST_F(HleBootTest, SecondBootSeesNothingOfTheFirst) {
  boot();
  {
    Kernel& first = Kernel::instance();
    ASSERT_NE(first.current_thread(), nullptr);
    EXPECT_EQ(first.current_thread()->name, "module_start");
    // What a running game leaves behind.
    ASSERT_GT(static_cast<i32>(first.create_thread("worker", kEntry, 40, 0x1000, 0, kGp)), 0);
    first.semaphores[900] = Semaphore{"left behind", 0, 1, 1, {}};
    first.event_flags[901] = EventFlag{};
    first.mutexes[902] = Mutex{};
    first.mailboxes[903] = Mailbox{};
    first.callbacks[904] = CallbackRecord{};
    first.timers[905] = VirtualTimer{};
    first.pending_calls.push_back(GuestCall{});
    first.add_vblank_hook([] {});
    first.idle_hook = [](AllegrexContext&) {};
    first.clock = 123456;
  }
  EXPECT_FALSE(Kernel::instance().vblank_hooks.empty());
  dispatch_state().post_hle_hook = [](Runtime*, AllegrexContext*) {};
  set_miss_handler([](Runtime*, AllegrexContext*, u32) { return false; });
  io_state().files.emplace(9, OpenFile{});
  module_registry()[77] = LoadedModule{};
  fpl_registry()[78] = Fpl{};
  msg_pipe_registry()[79] = MsgPipe{};
  import_stub_map()[0x09000000] = ImportStubBinding{"LeftBehind", 1};
  ::testing::internal::CaptureStderr();
  note_once("second-boot", "[test] noted");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[test] noted\n");
  velmora::count_ignored_ge_command(0x99, 1);

  Runtime second(kRamSize);
  add_generated_nid_rows(second.nid_names());
  second.nid_names().add("BootTestLib", kServedNid, "bootTestServed");
  second.nid_names().add("BootTestLib", kHleBootMissingNid, "bootTestMissing");
  const PspExecutable image = make_image();
  image.load(second.memory(), kBase);
  ::testing::internal::CaptureStdout();
  boot_hle(second, image, {}, ms0_root_path("/tmp/farrow-boot-test"));
  ::testing::internal::GetCapturedStdout();

  Kernel& kernel = Kernel::instance();
  EXPECT_EQ(kernel.runtime, &second);
  ASSERT_EQ(kernel.threads.size(), 1u);
  EXPECT_EQ(kernel.threads.begin()->second->name, "module_start");
  EXPECT_EQ(kernel.threads.begin()->first, 256);  // uids count from the start again
  EXPECT_TRUE(kernel.semaphores.empty());
  EXPECT_TRUE(kernel.event_flags.empty());
  EXPECT_TRUE(kernel.mutexes.empty());
  EXPECT_TRUE(kernel.mailboxes.empty());
  EXPECT_TRUE(kernel.callbacks.empty());
  EXPECT_TRUE(kernel.timers.empty());
  EXPECT_TRUE(kernel.pending_calls.empty());
  EXPECT_TRUE(kernel.vblank_hooks.empty());
  EXPECT_FALSE(kernel.idle_hook);
  EXPECT_EQ(kernel.clock, 0u);
  EXPECT_EQ(dispatch_state().post_hle_hook, nullptr);
  EXPECT_TRUE(io_state().files.empty());
  EXPECT_TRUE(module_registry().empty());
  EXPECT_TRUE(fpl_registry().empty());
  EXPECT_TRUE(msg_pipe_registry().empty());
  EXPECT_FALSE(import_stub_map().contains(0x09000000));
  EXPECT_TRUE(import_stub_map().contains(kTestStubs));  // the second boot's own
  ::testing::internal::CaptureStderr();
  note_once("second-boot", "[test] noted");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[test] noted\n");
  ::testing::internal::CaptureStdout();
  velmora::print_ignored_ge_commands();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(HleBootPaths, MemoryStickRootIsTheMs0Folder) {
  EXPECT_EQ(ms0_root_path("/games/farrow"), std::filesystem::path("/games/farrow/ms0"));
}

// The guest test kit's hello program, booted as main boots the game and run
// under the interpreter.
TEST(HleBootGuest, HelloReachesItsHandlers) {
  const std::filesystem::path path = std::filesystem::path(FARROW_GUEST_DIR) / "hello.elf";
  FARROW_REQUIRE_GUEST_PROGRAM(path);
  for (const char* name : {"STRICT_HLE", "LIST_STUBS", "NO_HLE_EXTENSIONS"}) {
    unsetenv(velmora::env_name(name).c_str());
  }
  const PspExecutable executable = read_psp_executable(path);
  const u32 base = velmora::game_profile().load_address;
  Runtime runtime(executable.memory_needed(base));
  add_generated_nid_rows(runtime.nid_names());
  executable.load(runtime.memory(), base);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  boot_hle(runtime, executable, {}, ms0_root_path(FARROW_TEST_BINARY_DIR));
  runtime.run(executable.entry_point(base), 20000);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("HLE imports: "), std::string::npos) << out;
  // sceIoWrite reaches the I/O family, or a logging stub while it has none.
  EXPECT_TRUE(err.find("Hello from the guest\n") != std::string::npos ||
              err.find("[hle-stub] IoFileMgrForUser::sceIoWrite a0=0x00000001 ") != std::string::npos)
      << err;
  // Every import reaches a handler or a logging stub, never a missing import.
  EXPECT_EQ(runtime.stop_message().find("Missing HLE import"), std::string::npos) << runtime.stop_message();
}

}  // namespace
}  // namespace tandril
