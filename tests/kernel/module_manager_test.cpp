// The module manager: the guest test kit's modtest PRX loaded through
// sceKernelLoadModule from a temporary memory stick, its exports called and
// its start function run under the interpreter, overlay libraries attached to
// its code and detached when the code changes; stock modules; the code layout.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "../core/overlay_library/overlay_build.h"
#include "base/env.h"
#include "base/hex.h"
#include "core/interpreter.h"
#include "core/overlays.h"
#include "io_test_support.h"
#include "kernel/io/io_state.h"
#include "kernel/system/module_manager.h"
#include "required_tools.h"
#include "services_fixture.h"

namespace tandril::test {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

// PSP programs link by these numeric ids, not by name. The first three are exports of ModTestLib,
// while the fourth is something modtest imports from ModTestMissing, a library nobody provides.
constexpr u32 kNidAdd = 0xD28A2FB9;          // modtest_add
constexpr u32 kNidMix = 0xAC7AF79D;          // modtest_mix
constexpr u32 kNidCallMissing = 0xFE7D0C00;  // modtest_call_missing
constexpr u32 kNidMissing = 0x2EDB2B32;      // modtest_missing_function
constexpr u32 kMainEntry = 0x08A00000;
// The return address given to guest code. A step registered here notes v0 and stops the run, which
// is how a test gets control back.
constexpr u32 kReturn = 0x08A00100;
constexpr u32 kPath = 0x09000000;
constexpr u32 kStatus = 0x09000200;
constexpr u32 kFirstBase = kImageEnd;  // the first user-memory block

// Exports are tested in two stages: the library handler only points pc at the guest function, and
// a separate run then executes it until it reaches kReturn. Tests can therefore look at the
// registers or the address between the two.
class ModuleTest : public ServicesTest {
 protected:
  void SetUp() override {
    prx_ = fs::path(FARROW_GUEST_DIR) / "modtest.prx";
    FARROW_REQUIRE_GUEST_PROGRAM(prx_);
    // Values left in the environment by the shell or by an earlier test would change what is
    // printed, and the expected lines are compared word for word.
    for (const char* name : {"DUMP_MODULES", "TRACE_MODULES", "DUMP_OVERLAYS"}) {
      unsetenv(velmora::env_name(name).c_str());
    }
    // Names a folder that is not created, so no library from outside can attach itself to the test
    // module.
    setenv(velmora::env_name("OVERLAY_DIR").c_str(), (folder_.path / "no-overlays").c_str(), 1);
    ServicesTest::SetUp();
    // The I/O state is shared by the whole process, so descriptors from an earlier test must be
    // dropped.
    io_state() = IoState{};
    ms0_ = folder_.path / "ms0";
    fs::create_directories(ms0_);
    // The guest loads this copy through ms0:, so the folder has to be filled before the I/O
    // handlers are given it as the memory stick.
    fs::copy_file(prx_, ms0_ / "modtest.prx");
    register_io(*registrar, fs::path(), ms0_);
    register_system_services(*registrar);
    // Keeps whatever the installation writes to stderr out of the test output.
    CaptureStderr();
    install_overlay_hooks(*runtime);
    GetCapturedStderr();
    start_main(kMainEntry);
    on(kReturn, [this](AllegrexContext& c) {
      returned_.push_back(c.gpr[reg::v0]);
      runtime->stop("returned");
    });
  }

  // Goes through the guest call with the path in guest memory, as a game would. The answer is a
  // uid on success but can also be an error code, so a test should check it before calling
  // module().
  u32 load(const std::string& path = "ms0:/modtest.prx") {
    put_string(kPath, path);
    return call("ModuleMgrForUser", "sceKernelLoadModule", {kPath, 0, 0});
  }
  // Uses at(), so asking for a uid that is not registered fails instead of adding an empty entry.
  const LoadedModule& module(u32 uid) { return module_registry().at(static_cast<i32>(uid)); }

  // Calls the export as the game would and runs until it returns; answers v0.
  u32 call_export(u32 nid, std::vector<u32> args) {
    unsigned r = reg::a0;
    for (const u32 value : args) ctx().gpr[r++] = value;
    ctx().gpr[reg::ra] = kReturn;
    runtime->call_hle("ModTestLib", nid, ctx());
    // The handler has to leave pc at the guest function. If it still pointed at kReturn, the run
    // below would stop at once and return a stale v0.
    EXPECT_NE(ctx().pc, kReturn);
    returned_.clear();
    runtime->run(ctx().pc, 10000);
    EXPECT_EQ(runtime->stop_message(), "returned");
    // The marker stands for a run that never reached kReturn, so the comparison in the test fails
    // visibly.
    return returned_.empty() ? 0xDEADBEEF : returned_.back();
  }
  // The guest address an export jumps to.
  u32 export_address(u32 nid) {
    // Runs no guest code: the address is simply where the handler left pc. The context's ra and pc
    // stay changed, so a caller must set them again before running anything.
    ctx().gpr[reg::ra] = kReturn;
    runtime->call_hle("ModTestLib", nid, ctx());
    return ctx().pc;
  }
  u32 invalidate(u32 begin, u32 size) { return call("UtilsForUser", "sceKernelIcacheInvalidateRange", {begin, size}); }

  TempFolder folder_;
  fs::path prx_;
  fs::path ms0_;
  std::vector<u32> returned_;
};

// The number of relocations is matched by a pattern because it depends on how the guest program
// was built; the address and the other counts are fixed.
TEST_F(ModuleTest, UserModuleLoadsWithExportsAndUnresolvedImports) {
  CaptureStdout();
  const u32 uid = load();
  const std::string out = GetCapturedStdout();
  ASSERT_TRUE(module_registry().contains(static_cast<i32>(uid))) << out;
  const std::regex line(
      "\\[module\\] loaded user module modtest from ms0:/modtest.prx at 0x08900000 \\([1-9][0-9]* relocations, "
      "3 exports, 1 unresolved imports\\)\n");
  EXPECT_TRUE(std::regex_match(out, line)) << out;

  const LoadedModule& m = module(uid);
  EXPECT_EQ(m.name, "modtest");
  EXPECT_EQ(m.base, kFirstBase);
  EXPECT_FALSE(m.started);
  EXPECT_NE(m.start_function, 0u);
  // Two imports are recorded although the load line reports one as unresolved: the list holds
  // resolved ones as well.
  EXPECT_EQ(m.imports.size(), 2u);
  // Only stubs lying among the code need ranges. Here they all follow it, so shortening
  // code_length is enough.
  EXPECT_TRUE(m.stub_ranges.empty());
  // The stubs follow the code: the code ends where they begin.
  for (const PspImport& import : m.imports) EXPECT_GE(import.stub_address, m.base + m.code_length);
  const MemoryBlock* block = kernel().find_memory_block(m.block_uid);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->name, "module:ms0:/modtest.prx");
  EXPECT_EQ(block->address, m.base);
  for (const u32 nid : {kNidAdd, kNidMix, kNidCallMissing}) EXPECT_TRUE(runtime->has_hle_handler("ModTestLib", nid));
  // Even the import nobody provides has a handler, so calling it is reported and answered rather
  // than jumping nowhere.
  EXPECT_TRUE(runtime->has_hle_handler("ModTestMissing", kNidMissing));
  for (const PspImport& import : m.imports) EXPECT_NE(runtime->lookup(import.stub_address), nullptr);
}

TEST_F(ModuleTest, ExportsRunWithTheCallersArgumentsAndMissingImportsAnswerZero) {
  const u32 uid = load();
  ASSERT_TRUE(module_registry().contains(static_cast<i32>(uid)));
  CaptureStderr();
  EXPECT_EQ(call_export(kNidAdd, {40, 2}), 42u);
  // The expected value is 85, made of four separate bits, so an argument lost on the way changes
  // the result.
  EXPECT_EQ(call_export(kNidMix, {1, 2, 4, 8}), 1u ^ 4u ^ 16u ^ 64u);
  EXPECT_EQ(call_export(kNidCallMissing, {5}), 0x100u);
  // The result is the same for 5 and 6, so it does not depend on the argument. The second call
  // also serves the checks below, which want the missing import reported for the first call only.
  EXPECT_EQ(call_export(kNidCallMissing, {6}), 0x100u);
  const std::string err = GetCapturedStderr();
  const std::string stub_line = "[hle-stub] ModTestMissing::0x2EDB2B32 a0=0x00000005 ra=";
  ASSERT_NE(err.find(stub_line), std::string::npos) << err;
  EXPECT_EQ(err.find(stub_line, err.find(stub_line) + 1), std::string::npos) << err;
  EXPECT_EQ(err.find("a0=0x00000006"), std::string::npos) << err;
  EXPECT_NE(err.find("[module] modtest at 0x08900000: interpreted (mod08900000_modtest_"), std::string::npos) << err;
  EXPECT_NE(err.find("); FARROW_DUMP_MODULES=<dir> dumps it"), std::string::npos) << err;

  // The export handler leaves the caller's registers as they are.
  ctx().gpr[reg::a3] = 0x1234;
  ctx().gpr[reg::ra] = kReturn;
  // Because ra is left alone, the guest function returns straight to the game's caller, with no
  // step of the handler in between.
  runtime->call_hle("ModTestLib", kNidAdd, ctx());
  EXPECT_EQ(ctx().gpr[reg::a3], 0x1234u);
  EXPECT_EQ(ctx().gpr[reg::ra], kReturn);
  EXPECT_GE(ctx().pc, kFirstBase);
}

// The arguments are the uid, an argument length of 5, the argument's address and the address for
// the status.
TEST_F(ModuleTest, StartModuleRunsTheStartFunctionAndStoresItsResult) {
  const u32 uid = load();
  // Filled with ones first, so that the value found later must have been written by the start.
  memory().store32(kStatus, 0xFFFFFFFF);
  ctx().gpr[reg::ra] = kReturn;
  call("ModuleMgrForUser", "sceKernelStartModule", {uid, 5, kPath, kStatus});
  // The call itself only redirects pc. The start function runs in the run below, and the status is
  // read only after that.
  EXPECT_EQ(ctx().pc, module(uid).start_function);
  returned_.clear();
  runtime->run(ctx().pc, 10000);
  EXPECT_EQ(runtime->stop_message(), "returned");
  ASSERT_EQ(returned_.size(), 1u);
  // The start function's own result, 0x4D05, goes to the status word, while the caller finds the
  // uid in v0. So v0 is replaced between the function's return and the caller.
  EXPECT_EQ(returned_[0], uid);
  EXPECT_EQ(memory().read32(kStatus), 0x4D05u);
  EXPECT_TRUE(module(uid).started);
  // With all arguments zero, only the length passed to the start function is left in the result.
  EXPECT_EQ(call_export(kNidMix, {0, 0, 0, 0}), 5u);  // main kept its argument length
}

TEST_F(ModuleTest, OperationsOnOtherUidsAnswerTheUidWithANoteOnce) {
  CaptureStderr();
  EXPECT_EQ(call("ModuleMgrForUser", "sceKernelStartModule", {0x4321, 0, 0, 0}), 0x4321u);
  // A different uid but no second line: the note is kept per operation, not per uid.
  EXPECT_EQ(call("ModuleMgrForUser", "sceKernelStartModule", {0x4322, 0, 0, 0}), 0x4322u);
  EXPECT_EQ(call("ModuleMgrForUser", "sceKernelStopModule", {0x77}), 0x77u);
  EXPECT_EQ(GetCapturedStderr(), "[module] sceKernelStartModule\n[module] sceKernelStopModule\n");

  const u32 uid = load();
  // Copied before the unload, which removes the registry entry it comes from.
  const i32 block = module(uid).block_uid;
  CaptureStderr();
  EXPECT_EQ(call("ModuleMgrForUser", "sceKernelUnloadModule", {uid}), uid);
  EXPECT_EQ(kernel().find_memory_block(block), nullptr);
  EXPECT_FALSE(module_registry().contains(static_cast<i32>(uid)));
  // The module is already gone, so its uid is now treated like any unknown one. The first such
  // call prints the note and the next is silent; the real unload above printed nothing.
  EXPECT_EQ(call("ModuleMgrForUser", "sceKernelUnloadModule", {uid}), uid);
  EXPECT_EQ(call("ModuleMgrForUser", "sceKernelUnloadModule", {uid}), uid);
  EXPECT_EQ(GetCapturedStderr(), "[module] sceKernelUnloadModule\n");
  // The memory is free again: the next load takes the same place.
  CaptureStdout();
  EXPECT_EQ(module(load()).base, kFirstBase);
  GetCapturedStdout();
}

// An encrypted module cannot be run, so only its name is used: loading it hands out a fresh uid
// and leaves the registry empty.
TEST_F(ModuleTest, StockModuleGetsAUidAndOneNotePerName) {
  std::vector<unsigned char> encrypted(600, 0xA5);
  const char magic[] = "~PSP";
  // The magic sits 16 bytes into the filler, so the loader has to search for it. The name follows
  // 10 bytes after the magic, at 26, and is copied with its ending zero.
  std::memcpy(encrypted.data() + 16, magic, 4);
  const char name[] = "sceStockModule";
  std::memcpy(encrypted.data() + 26, name, sizeof name);
  write_file(ms0_ / "stock.prx", encrypted);
  const i32 next = kernel().next_uid;
  CaptureStderr();
  const u32 first = load("ms0:/stock.prx");
  const u32 second = load("ms0:/stock.prx");
  EXPECT_EQ(GetCapturedStderr(), "[module] loaded stock module sceStockModule from ms0:/stock.prx (HLE)\n");
  // The uid comes from the kernel's common counter. The second load takes the next number but adds
  // no second note.
  EXPECT_EQ(first, static_cast<u32>(next));
  EXPECT_EQ(second, first + 1);
  EXPECT_TRUE(module_registry().empty());
  CaptureStderr();
  EXPECT_EQ(call("ModuleMgrForUser", "sceKernelStartModule", {first, 0, 0, 0}), first);
  EXPECT_EQ(GetCapturedStderr(), "[module] sceKernelStartModule\n");

  // Without the magic the name is unknown.
  write_file(ms0_ / "plain.bin", std::vector<unsigned char>(100, 1));
  CaptureStderr();
  load("ms0:/plain.bin");
  EXPECT_EQ(GetCapturedStderr(), "[module] loaded stock module unknown from ms0:/plain.bin (HLE)\n");
}

// The file error is passed on unchanged as the result of the load, and no uid is handed out.
TEST_F(ModuleTest, UnreadablePathAnswersTheIoError) {
  CaptureStderr();
  EXPECT_EQ(load("ms0:/absent.prx"), kIoErrorNoFile);
  EXPECT_EQ(GetCapturedStderr(), "[module] cannot load ms0:/absent.prx: 0x80010002\n");
}


TEST_F(ModuleTest, FilesLargerThanUserMemoryAreNotReadWhole) {
  // A sparse file above user memory: refused with the no-memory code once
  // more than user memory has been read, by path and by descriptor alike.
  const u64 limit = u64{kRamStart} + runtime->memory().ram_size() - kUserMemoryStart;
  { std::ofstream(ms0_ / "big.prx", std::ios::binary) << "\x7F" "ELF"; }
  // One byte more than fits. Resizing makes the file long without writing its content, and the ELF
  // magic at the start keeps it from looking like a stock module.
  fs::resize_file(ms0_ / "big.prx", limit + 1);
  CaptureStderr();
  EXPECT_EQ(load("ms0:/big.prx"), kErrorNoMemory);
  EXPECT_EQ(GetCapturedStderr(), "[module] cannot load ms0:/big.prx: 0x80020190 (larger than the " +
                                     std::to_string(limit) + " bytes of user memory)\n");
  put_string(kPath, "ms0:/big.prx");
  const u32 fd = call("IoFileMgrForUser", "sceIoOpen", {kPath, kIoFlagRead, 0});
  ASSERT_GE(static_cast<i32>(fd), 0) << fd;
  // Loading by descriptor has no path to show, so the message names the file by its number.
  CaptureStderr();
  EXPECT_EQ(call("ModuleMgrForUser", "sceKernelLoadModuleByID", {fd}), kErrorNoMemory);
  EXPECT_EQ(GetCapturedStderr(), "[module] cannot load file " + std::to_string(fd) +
                                     ": 0x80020190 (larger than the " + std::to_string(limit) +
                                     " bytes of user memory)\n");
}

// Takes the same way as loading by path once the bytes are read, down to the same base address;
// only the origin in the printed line differs.
TEST_F(ModuleTest, LoadByIdReadsTheOpenFile) {
  put_string(kPath, "ms0:/modtest.prx");
  const u32 fd = call("IoFileMgrForUser", "sceIoOpen", {kPath, kIoFlagRead, 0});
  ASSERT_LT(static_cast<i32>(fd), 0x100) << fd;
  CaptureStdout();
  const u32 uid = call("ModuleMgrForUser", "sceKernelLoadModuleByID", {fd});
  const std::string out = GetCapturedStdout();
  EXPECT_NE(out.find("[module] loaded user module modtest from file " + std::to_string(fd) + " at 0x08900000 ("),
            std::string::npos)
      << out;
  EXPECT_TRUE(module_registry().contains(static_cast<i32>(uid)));
}

TEST_F(ModuleTest, OverlayLibraryIsAttachedAtFirstRunAndDetachedWhenTheCodeChanges) {
  CaptureStdout();
  const u32 uid = load();
  GetCapturedStdout();
  const LoadedModule& m = module(uid);
  std::vector<u8> code(m.code_length);
  // Taken before anything changes the code. The library's hash is computed from these bytes, and
  // the same copy later puts the original code back.
  memory().copy_out(m.base, code);
  const u32 add = export_address(kNidAdd);
  const u32 mix = export_address(kNidMix);
  OverlaySettings s;
  s.address = m.base;
  s.size = m.code_length;
  s.image_size = m.code_length;
  s.hash = fnv1a64(code.data(), code.size());
  s.name = "\"modtest code\"";
  s.function = add;
  // The real export would answer 1 + 2 = 3, so 0x777 tells that the library's function ran and not
  // the module's own code.
  s.result = 0x777;
  OverlayBuildFolder libs;
  // Loading the library attaches nothing yet; it only becomes available for code with a matching
  // address and hash.
  ASSERT_TRUE(load_overlay_library(libs.build("modtest.so", s)));

  // The start function is the first code to run: the translation is attached
  // then, and the add export answers through it.
  ctx().gpr[reg::ra] = kReturn;
  CaptureStdout();
  call("ModuleMgrForUser", "sceKernelStartModule", {uid, 0, 0, 0});
  runtime->run(ctx().pc, 10000);
  const std::string out = GetCapturedStdout();
  EXPECT_EQ(out, "[module] modtest at 0x08900000: recompiled code (first run at " + velmora::hex_u32(m.start_function) +
                     ")\n");
  EXPECT_EQ(call_export(kNidAdd, {1, 2}), 0x777u);

  // Code that ran before its module was started counts as changed.
  invalidate(m.base, 4);
  EXPECT_EQ(runtime->lookup(add), nullptr);
  CaptureStdout();
  // The bytes did not change, so the hash still matches and the library is attached again. This
  // time the first run is reported at the add export, since the start function is not involved.
  EXPECT_EQ(call_export(kNidAdd, {1, 2}), 0x777u);
  EXPECT_NE(GetCapturedStdout().find("recompiled code (first run at " + velmora::hex_u32(add) + ")"),
            std::string::npos);

  // Unchanged bytes, an empty range and a range elsewhere keep it.
  invalidate(m.base, m.code_length);
  invalidate(m.base, 0);
  invalidate(0x08A00000, 0x1000);
  EXPECT_NE(runtime->lookup(add), nullptr);

  // A write into the code and the CACHE instruction's hook over it detach
  // the translation; the stubs stay bound and the code runs interpreted.
  memory().store32(mix, 0);
  ASSERT_NE(icache_hook(), nullptr);
  icache_hook()(runtime.get(), m.base + m.code_length);  // just past the code
  settle_icache(*runtime);
  EXPECT_NE(runtime->lookup(add), nullptr);
  // The hook only marks the module; the check runs at the settle.
  icache_hook()(runtime.get(), mix);
  EXPECT_NE(runtime->lookup(add), nullptr);
  settle_icache(*runtime);
  EXPECT_EQ(runtime->lookup(add), nullptr);
  for (const PspImport& import : m.imports) EXPECT_NE(runtime->lookup(import.stub_address), nullptr);
  CaptureStderr();
  // The write hit mix, not add, so the module's own add still works when interpreted. The hash
  // covers the whole code, though, so the library no longer fits any part of it.
  EXPECT_EQ(call_export(kNidAdd, {1, 2}), 3u);
  EXPECT_NE(GetCapturedStderr().find("[module] modtest at 0x08900000: interpreted"), std::string::npos);

  // Unloading removes what is registered in the image.
  memory().copy_in(m.base, code);
  // With the original bytes back the hash matches again. The invalidation makes the module's code
  // be looked at afresh, and the next run attaches the library once more.
  invalidate(m.base, m.code_length);
  EXPECT_EQ(call_export(kNidAdd, {1, 2}), 0x777u);
  call("ModuleMgrForUser", "sceKernelUnloadModule", {uid});
  EXPECT_EQ(runtime->lookup(add), nullptr);
}

TEST_F(ModuleTest, InterpretedModuleIsDumpedWhenAsked) {
  // Neither folder exists yet, so the dump has to create both levels.
  const fs::path dumps = folder_.path / "dumps" / "modules";
  setenv(velmora::env_name("DUMP_MODULES").c_str(), dumps.c_str(), 1);
  CaptureStdout();
  const u32 uid = load();
  GetCapturedStdout();
  const LoadedModule& m = module(uid);
  CaptureStdout();
  // The dump is written when the module's code first runs, not when it is loaded.
  EXPECT_EQ(call_export(kNidAdd, {1, 2}), 3u);
  const std::string out = GetCapturedStdout();
  std::vector<u8> code(m.code_length);
  memory().copy_out(m.base, code);
  const std::string stem = module_dump_stem(m, fnv1a64(code.data(), code.size()));
  // The prefix is 12 characters for mod, address and underscore plus 8 for the name and its
  // underscore, which makes 20. The 64-bit hash adds 16 hex digits.
  EXPECT_EQ(stem.substr(0, 20), "mod08900000_modtest_");
  EXPECT_EQ(stem.size(), 20u + 16u);
  EXPECT_EQ(out, "[module] modtest at 0x08900000: interpreted; dumped " + stem + ".bin\n");
  const auto bin = read_file(dumps / (stem + ".bin"));
  EXPECT_TRUE(std::equal(bin.begin(), bin.end(), code.begin(), code.end()));
  const auto entry = read_file(dumps / (stem + ".entry"));
  EXPECT_EQ(std::string(entry.begin(), entry.end()), velmora::hex_u32(m.start_function) + "\n");
  // This module has no stubs among its code, so there are no ranges to write and the file is left
  // out.
  EXPECT_FALSE(fs::exists(dumps / (stem + ".stubs")));
}

// Slash, backslash, space and colon each become an underscore, while dots stay. The colon's
// underscore and the separator before the hash give the double one. With no separator left in the
// stem, the file lands directly in the folder.
TEST(ModuleDumpStem, KeepsOnlySafeCharacters) {
  LoadedModule m;
  m.base = 0x08912300;
  m.name = "../evil/na me\\x:";
  const std::string stem = module_dump_stem(m, 0xABCull);
  EXPECT_EQ(stem, "mod08912300_.._evil_na_me_x__0000000000000ABC");
  const fs::path folder = "/dumps";
  EXPECT_EQ((folder / (stem + ".bin")).parent_path(), folder);
}

// A stub is 8 bytes long. In the first row, given unsorted, the ones at 0x100, 0x108 and 0x110
// touch and merge into 0x100 to 0x118, while the one at 0x400 cuts the length from 0x500. Stubs
// beyond the code are ignored, as in the third row. In the last row the stub at 0x2FC would end at
// 0x304, past the code's 0x300, so it is left out as well.
TEST(ModuleCodeLayout, TrailingStubsEndTheCodeAndInnerStubsAreKept) {
  struct Case {
    u32 code_length;
    std::vector<u32> stubs;
    u32 expected_length;
    std::vector<std::pair<u32, u32>> expected_ranges;
  };
  const Case cases[] = {
      {0x500, {0x400, 0x110, 0x100, 0x108}, 0x400, {{0x100, 0x118}}},
      {0x500, {}, 0x500, {}},
      {0x500, {0x600, 0x608}, 0x500, {}},
      {0x300, {0x100, 0x200, 0x2FC, 0x400}, 0x300, {{0x100, 0x108}, {0x200, 0x208}}},
  };
  for (const Case& c : cases) {
    const ModuleCodeLayout layout = module_code_layout(c.code_length, c.stubs);
    EXPECT_EQ(layout.code_length, c.expected_length);
    EXPECT_EQ(layout.stub_ranges, c.expected_ranges);
  }
}

TEST_F(ModuleTest, AnInvalidateLoopOverAModuleChecksItOnce) {
  // A 1 MiB module whose code has been seen: invalidating it line by line, as
  // a game does after writing code, checks it once, at the next boundary.
  LoadedModule big;
  big.uid = 0x7777;
  big.name = "big";
  big.base = 0x08C00000;
  big.code_length = 0x100000;
  // The entry is built by hand, so it needs this flag and the hash below to look like a module
  // whose code has already run.
  big.code_seen = true;
  std::vector<u8> code(big.code_length);
  for (std::size_t i = 0; i < code.size(); ++i) code[i] = static_cast<u8>(i * 7);
  memory().copy_in(big.base, code);
  big.code_hash = fnv1a64(code.data(), code.size());
  module_registry()[big.uid] = big;
  // An empty function that marks the module as translated: whether lookup still finds it shows if
  // the code was detached.
  runtime->register_function(
      big.base + 0x40, [](Runtime*, AllegrexContext*) {}, "translated");

  const u64 before = module_code_check_count();
  // That is 16,384 calls. Each only marks the module; hashing the whole MiB every time would make
  // such a loop very slow.
  for (u32 line = 0; line < big.code_length; line += 64) invalidate_icache_line(*runtime, big.base + line);
  EXPECT_EQ(module_code_check_count(), before);
  // An HLE call is a boundary.
  runtime->register_hle_handler("Probe", 1, [](Runtime&, AllegrexContext&) {});
  runtime->call_hle("Probe", 1, ctx());
  EXPECT_EQ(module_code_check_count(), before + 1);
  // Nothing has been marked since the last check, so this boundary costs nothing.
  runtime->call_hle("Probe", 1, ctx());
  EXPECT_EQ(module_code_check_count(), before + 1);
  EXPECT_NE(runtime->lookup(big.base + 0x40), nullptr);  // unchanged: kept

  // Changed code is detached at the settle after the loop.
  memory().store32(big.base + 0x80000, 0);
  for (u32 line = 0; line < big.code_length; line += 64) invalidate_icache_line(*runtime, big.base + line);
  settle_icache(*runtime);
  EXPECT_EQ(module_code_check_count(), before + 2);
  EXPECT_EQ(runtime->lookup(big.base + 0x40), nullptr);
  // Cleared together with the detach, so the module's next run counts as a first run again.
  EXPECT_FALSE(module_registry().at(big.uid).code_seen);
}

}  // namespace
}  // namespace tandril::test
