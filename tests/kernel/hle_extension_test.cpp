/*
 * Checks how HLE extension modules are laid over the built-in system calls. Small install
 * functions add fill-ins, overrides or wrappers to a Registry, and install_hle_extensions applies
 * them to the fixture's runtime and registrar. The tests then compare the values returned by calls
 * through the runtime, the install report, the printed messages and the list of imports. The
 * report is filled by the install, so calls and listings come after it. The last test does the
 * same with the module linked into the program.
 */
#include "kernel/boot/hle_extension.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/start_up.h"
#include "base/env.h"
#include "base/error.h"
#include "core/nid_names.h"
#include "core/psp_executable.h"
#include "core/runtime.h"
#include "game/hle_extensions.h"
#include "kernel/boot/hle_boot.h"
#include "kernel/boot/hle_registrar.h"

namespace tandril {
namespace {

// 32 MiB of guest RAM.
constexpr u32 kHleExtensionRamSize = 0x02000000;
constexpr u32 kBuiltinNid = 0x0000B001;  // "builtinCall", implemented by a family
constexpr u32 kMissingNid = 0x0000F001;  // "missingCall", implemented by nobody
constexpr u32 kUnnamedNid = 0x1234ABCD;  // unknown to the NID table

// The handler puts a fixed number in v0, so the result of a call identifies the handler that ran.
// The built-in answers 1 and the module functions here use 10 and up, apart from one whose install
// is refused.
HleHandler answer(u32 value) {
  return [value](Runtime&, AllegrexContext& ctx) { ctx.gpr[reg::v0] = value; };
}

// Install functions of the test modules (plain functions, like linked ones).
void install_fill_in(hle_extension::Registry& r) { r.fill_in("sceTest", kMissingNid, "missingCall", answer(10)); }
// This targets a function that already has a handler but leaves out the override flag, which makes
// the module's function go unused.
void install_plain_over_builtin(hle_extension::Registry& r) {
  r.fill_in("sceTest", kBuiltinNid, "builtinCall", answer(11));
}
// The final true marks the entry as an override, which lets it replace the built-in.
void install_override(hle_extension::Registry& r) {
  r.fill_in("sceTest", kBuiltinNid, "builtinCall", answer(12), true);
}
// The order matters: the wrapper receives as previous whatever is in place when it is added, here
// the fill-in just above it. The result is 13 + 100 = 113.
void install_fill_in_then_wrap(hle_extension::Registry& r) {
  r.fill_in("sceTest", kMissingNid, "missingCall", answer(13));
  r.wrap("sceTest", kMissingNid, "missingCall", [](Runtime& rt, AllegrexContext& ctx, const HleHandler& previous) {
    previous(rt, ctx);
    ctx.gpr[reg::v0] += 100;
  });
}
// A wrapper that only passes on, added where no handler exists, shows what previous does with
// nothing behind it.
void install_pass_on_wrapper(hle_extension::Registry& r) {
  r.wrap("sceTest", kMissingNid, "missingCall",
         [](Runtime& rt, AllegrexContext& ctx, const HleHandler& previous) { previous(rt, ctx); });
}
// Doubling v0 after previous returns works only if the built-in has already written its result: 1
// becomes 2. The name is left empty, and the messages still show builtinCall, which the NID table
// knows.
void install_wrap_builtin(hle_extension::Registry& r) {
  r.wrap("sceTest", kBuiltinNid, "", [](Runtime& rt, AllegrexContext& ctx, const HleHandler& previous) {
    previous(rt, ctx);
    ctx.gpr[reg::v0] *= 2;
  });
}
// The override flag is set although nothing is there to replace, so the function is still reported
// as a fill-in.
void install_unnamed(hle_extension::Registry& r) { r.fill_in("sceTest", kUnnamedNid, "", answer(14), true); }
// The fixture does not put this NID in the table, so the name can only come from the module.
void install_new_name(hle_extension::Registry& r) { r.fill_in("sceTest", 0x0000C001, "freshCall", answer(15)); }
void install_no_library(hle_extension::Registry& r) { r.fill_in("", kMissingNid, "missingCall", answer(1)); }
// An empty handler object, which must be refused at install and not found out at the first call.
void install_no_handler(hle_extension::Registry& r) { r.fill_in("sceTest", kMissingNid, "missingCall", {}); }

// The fields are name, title, version, licence and install function. Messages print the title, the
// version and the licence in brackets.
const HleExtensionModule kFillIn[] = {{"test", "Test HLE", "1.0", "MIT", install_fill_in}};
// An empty version is left out of the printed line, and so is the null one in the next table.
const HleExtensionModule kPlainOverBuiltin[] = {{"test", "Test HLE", "", "MIT", install_plain_over_builtin}};
const HleExtensionModule kOverride[] = {{"test", "Test HLE", nullptr, "MIT", install_override}};
// Both modules fill in the same function, so the order in this table decides which one is kept.
const HleExtensionModule kTwoFillIns[] = {{"first", "First HLE", "1", "MIT", install_fill_in},
                                          {"second", "Second HLE", "2", "BSD", install_fill_in}};
const HleExtensionModule kFillInThenWrap[] = {{"test", "Test HLE", "1.0", "MIT", install_fill_in_then_wrap}};
const HleExtensionModule kPassOn[] = {{"test", "Test HLE", "1.0", "MIT", install_pass_on_wrapper}};
const HleExtensionModule kWrapBuiltin[] = {{"test", "Test HLE", "1.0", "MIT", install_wrap_builtin}};
const HleExtensionModule kUnnamed[] = {{"test", "Test HLE", "1.0", "MIT", install_unnamed}};
const HleExtensionModule kNewName[] = {{"test", "Test HLE", "1.0", "MIT", install_new_name}};
const HleExtensionModule kNoLibrary[] = {{"test", "Test HLE", "1.0", "MIT", install_no_library}};
const HleExtensionModule kNoHandler[] = {{"test", "Test HLE", "1.0", "MIT", install_no_handler}};

// Gives each test its own runtime with one built-in function and one that has a name but no
// handler.
class HleExtensionTest : public ::testing::Test {
 protected:
  // The switch is cleared before each test because it lives in the process environment and one
  // test sets it. The built-in is bound before any install, so that modules find it in place.
  void SetUp() override {
    unsetenv(velmora::env_name("NO_HLE_EXTENSIONS").c_str());
    runtime.nid_names().add("sceTest", kBuiltinNid, "builtinCall");
    runtime.nid_names().add("sceTest", kMissingNid, "missingCall");
    registrar.emplace(runtime);
    registrar->bind("sceTest", "builtinCall", answer(1));
  }

  // Applies the modules as the boot does; returns what went to standard
  // output.
  std::string install(std::span<const HleExtensionModule> modules) {
    ::testing::internal::CaptureStdout();
    // If the install throws, the capture is still open and the caller has to end it.
    report = install_hle_extensions(runtime, *registrar, modules);
    return ::testing::internal::GetCapturedStdout();
  }

  // v0 is preset to 0xFFFFFFFF, so a result of 0 proves that the handler wrote it.
  u32 call(u32 nid) {
    runtime.context().gpr[reg::v0] = 0xFFFFFFFF;
    runtime.call_hle("sceTest", nid, runtime.context());
    return runtime.context().gpr[reg::v0];
  }

  std::string listing(const std::vector<PspImport>& imports) {
    std::ostringstream out;
    list_extension_imports(out, report, imports);
    return out.str();
  }

  // Declared before the registrar, which is built from it, so it is constructed first and
  // destroyed last.
  Runtime runtime{kHleExtensionRamSize};
  std::optional<HleRegistrar> registrar;  // built once the test rows are in the table
  HleExtensionReport report;
};

// With an empty list not even a summary line is printed, and the built-in keeps answering.
TEST_F(HleExtensionTest, NoModulesChangeNothing) {
  EXPECT_EQ(install({}), "");
  EXPECT_FALSE(report.ignored);
  EXPECT_EQ(report.module_count, 0u);
  EXPECT_TRUE(report.modules.empty());
  EXPECT_TRUE(report.functions.empty());
  EXPECT_EQ(call(kBuiltinNid), 1u);
  EXPECT_EQ(listing({PspImport{"sceTest", kBuiltinNid, 0x08804100}}), "");
}

TEST_F(HleExtensionTest, SwitchTurnsThemOff) {
  // The variable is set to an empty string, which is enough: its presence turns the modules off,
  // not its content.
  setenv(velmora::env_name("NO_HLE_EXTENSIONS").c_str(), "", 1);
  EXPECT_EQ(install(kOverride),
            "HLE extension: Test HLE (MIT)\n"
            "HLE extensions: 1 module linked, ignored (" +
                velmora::env_name("NO_HLE_EXTENSIONS") + ")\n");
  // The module is still announced and counted, but none of its functions reach the report or the
  // runtime.
  EXPECT_TRUE(report.ignored);
  EXPECT_EQ(report.module_count, 1u);
  EXPECT_TRUE(report.functions.empty());
  EXPECT_EQ(call(kBuiltinNid), 1u);
  EXPECT_FALSE(runtime.has_hle_handler("sceTest", kMissingNid));
}

// A fill-in that replaces nothing gets no line of its own, only its place in the summary count.
TEST_F(HleExtensionTest, PlainFillInIsRegisteredQuietly) {
  EXPECT_EQ(install(kFillIn),
            "HLE extension: Test HLE 1.0 (MIT)\n"
            "HLE extensions: 1 function (0 overriding built-ins) from Test HLE\n");
  EXPECT_EQ(call(kMissingNid), 10u);
  EXPECT_TRUE(registrar->has("sceTest", kMissingNid));
  ASSERT_EQ(report.functions.size(), 1u);
  EXPECT_FALSE(report.functions[0].overrides);
  // The listing counts functions, not import entries. missingCall is imported twice but listed
  // once, and the built-in is left out because no extension serves it.
  EXPECT_EQ(listing({PspImport{"sceTest", kMissingNid, 0x08804100}, PspImport{"sceTest", kBuiltinNid, 0x08804108},
                     PspImport{"sceTest", kMissingNid, 0x08804110}}),
            "Imports served by HLE extensions: 1\n"
            "    sceTest::missingCall  Test HLE (fills in)\n");
}

// The refused function is counted as not used rather than as a function, and the message gives the
// reason. The call still answers 1.
TEST_F(HleExtensionTest, PlainFillInLeavesABuiltInAlone) {
  EXPECT_EQ(install(kPlainOverBuiltin),
            "HLE extension: Test HLE (MIT)\n"
            "HLE extensions: 0 functions (0 overriding built-ins, 1 not used) from Test HLE\n"
            "[hle-extension] sceTest::builtinCall from Test HLE not used: "
            "implemented by the program; not marked as an override\n");
  EXPECT_EQ(call(kBuiltinNid), 1u);
  EXPECT_TRUE(report.functions.empty());
  ASSERT_EQ(report.modules.size(), 1u);
  EXPECT_EQ(report.modules[0].not_used, 1u);
}

// Replacing a built-in is announced on a line of its own, and the import listing marks it as well.
TEST_F(HleExtensionTest, OverrideReplacesTheBuiltIn) {
  EXPECT_EQ(install(kOverride),
            "HLE extension: Test HLE (MIT)\n"
            "HLE extensions: 1 function (1 overriding built-ins) from Test HLE\n"
            "[hle-extension] sceTest::builtinCall is Test HLE's, overriding the built-in\n");
  EXPECT_EQ(call(kBuiltinNid), 12u);
  EXPECT_EQ(listing({PspImport{"sceTest", kBuiltinNid, 0x08804100}}),
            "Imports served by HLE extensions: 1\n"
            "    sceTest::builtinCall  Test HLE (overrides the built-in)\n");
}

// The first module in the table keeps the function and the second is told who already provides it.
// Both handlers answer 10, so the printed text is what tells them apart.
TEST_F(HleExtensionTest, SecondFillInOfAPairIsNotUsed) {
  EXPECT_EQ(install(kTwoFillIns),
            "HLE extension: First HLE 1 (MIT)\n"
            "HLE extension: Second HLE 2 (BSD)\n"
            "HLE extensions: 1 function (0 overriding built-ins) from First HLE\n"
            "HLE extensions: 0 functions (0 overriding built-ins, 1 not used) from Second HLE\n"
            "[hle-extension] sceTest::missingCall from Second HLE not used: already provided by First HLE\n");
  EXPECT_EQ(report.module_count, 2u);
  EXPECT_EQ(call(kMissingNid), 10u);
}

// The two layers count as two functions. The wrapper counts as overriding because it sits on an
// existing handler, even though that handler comes from the same module.
TEST_F(HleExtensionTest, WrapperOverOwnFillInPassesToIt) {
  EXPECT_EQ(install(kFillInThenWrap),
            "HLE extension: Test HLE 1.0 (MIT)\n"
            "HLE extensions: 2 functions (1 overriding built-ins) from Test HLE\n"
            "[hle-extension] sceTest::missingCall is Test HLE's, passing what it does not handle to Test HLE\n");
  EXPECT_EQ(call(kMissingNid), 113u);
  ASSERT_EQ(report.functions.size(), 2u);
  // The lookup returns the outermost layer, the wrapper at index 1, and not the fill-in beneath
  // it. It matches library and NID together, so the same NID in another library gives null.
  const auto* served = hle_extension_served(report, "sceTest", kMissingNid);
  EXPECT_EQ(served, &report.functions[1]);
  EXPECT_EQ(hle_extension_served(report, "sceOther", kMissingNid), nullptr);
  EXPECT_EQ(listing({PspImport{"sceTest", kMissingNid, 0x08804100}}),
            "Imports served by HLE extensions: 1\n"
            "    sceTest::missingCall  Test HLE (wraps Test HLE)\n");
}

TEST_F(HleExtensionTest, WrapperOverNothingAnswersZeroAndSaysSoOnce) {
  EXPECT_EQ(install(kPassOn),
            "HLE extension: Test HLE 1.0 (MIT)\n"
            "HLE extensions: 1 function (0 overriding built-ins) from Test HLE\n"
            "[hle-extension] sceTest::missingCall is Test HLE's, passing what it does not handle to "
            "nothing (a logging stub's behaviour)\n");
  ::testing::internal::CaptureStderr();
  // Passing on with nothing behind answers 0. The notice goes to standard error on the first call
  // only, so a function called often does not flood the log.
  EXPECT_EQ(call(kMissingNid), 0u);
  EXPECT_EQ(call(kMissingNid), 0u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[hle-extension] sceTest::missingCall passed on with nothing behind it\n");
}

// The wrapper is reported as overriding, yet the built-in still runs beneath it.
TEST_F(HleExtensionTest, WrapperOverTheBuiltInSeesItsResult) {
  EXPECT_EQ(install(kWrapBuiltin),
            "HLE extension: Test HLE 1.0 (MIT)\n"
            "HLE extensions: 1 function (1 overriding built-ins) from Test HLE\n"
            "[hle-extension] sceTest::builtinCall is Test HLE's, passing what it does not handle to the built-in\n");
  EXPECT_EQ(call(kBuiltinNid), 2u);
  // The registrar now holds the wrapper, so later layers see it as registered.
  EXPECT_EQ(registrar->handler_count(), 1u);
}

// Without a name, the NID written as eight hex digits stands in for it in the report and the
// listing. That text is for display and is not added to the NID table.
TEST_F(HleExtensionTest, UnnamedFunctionIsShownByNid) {
  EXPECT_EQ(install(kUnnamed),
            "HLE extension: Test HLE 1.0 (MIT)\n"
            "HLE extensions: 1 function (0 overriding built-ins) from Test HLE\n");
  EXPECT_EQ(report.functions.at(0).name, "0x1234ABCD");
  EXPECT_EQ(listing({PspImport{"sceTest", kUnnamedNid, 0x08804100}}),
            "Imports served by HLE extensions: 1\n"
            "    sceTest::0x1234ABCD  Test HLE (fills in)\n");
  EXPECT_FALSE(runtime.nid_names().find("sceTest", kUnnamedNid));
}

// Installing a named function also teaches the NID table its name.
TEST_F(HleExtensionTest, NamedFunctionIsAddedToTheNidTable) {
  install(kNewName);
  EXPECT_EQ(runtime.nid_names().find("sceTest", 0x0000C001), "freshCall");
}

// A malformed entry raises an Error that names the module, and the NID too where the library is
// known.
TEST_F(HleExtensionTest, MalformedEntriesStopTheBoot) {
  struct Case {
    std::span<const HleExtensionModule> modules;
    const char* message;
  };
  for (const Case& c : {Case{kNoLibrary, "HLE extension Test HLE added a function without a library"},
                        Case{kNoHandler, "HLE extension Test HLE added sceTest 0x0000F001 without a handler"}}) {
    try {
      // The catch block ends the capture that the failed install left open. The test library
      // allows one standard output capture at a time, so the next case could not start without
      // this.
      install(c.modules);
      FAIL() << "no exception for " << c.message;
    } catch (const Error& error) {
      ::testing::internal::GetCapturedStdout();
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

// Checks the module linked into the program, first its description and then an install through the
// boot services.
TEST(LinkedHleExtensions, GameLayerModuleIsLinked) {
  const auto modules = farrow::linked_hle_extensions();
  ASSERT_EQ(modules.size(), 1u);
  EXPECT_STREQ(modules[0].name, "farrow");
  EXPECT_STREQ(modules[0].title, "Farrow HLE");
  EXPECT_STREQ(modules[0].version, "0.1");
  EXPECT_STREQ(modules[0].licence, "MIT");
  EXPECT_EQ(modules[0].install, &farrow::install);

  // This test does not use the fixture, so it clears the switch itself.
  unsetenv(velmora::env_name("NO_HLE_EXTENSIONS").c_str());
  velmora::install_boot_services();
  // Equal data pointers show that the boot services refer to the linked table itself and not to a
  // copy.
  EXPECT_EQ(boot_services().extensions.data(), modules.data());
  Runtime runtime(kHleExtensionRamSize);
  HleRegistrar registrar(runtime);
  ::testing::internal::CaptureStdout();
  const HleExtensionReport report = install_linked_hle_extensions(runtime, registrar);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Searching backwards from position 0 makes this a prefix test. The number of functions comes
  // after the prefix, so it can change without breaking the test.
  EXPECT_EQ(out.rfind("HLE extension: Farrow HLE 0.1 (MIT)\nHLE extensions: ", 0), 0u) << out;
  EXPECT_EQ(report.module_count, 1u);
  EXPECT_FALSE(report.ignored);
}

}  // namespace
}  // namespace tandril
