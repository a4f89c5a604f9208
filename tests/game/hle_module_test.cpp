// The game layer's extension module: the records it appends and their order,
// the fixed answers of the fill-ins, a fill-in the program already serves,
// the SDK-version note and the callback form of scePsmfPlayerSetPsmf.

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "game/hle_extensions.h"
#include "game_layer_fixture.h"

namespace farrow::test {
namespace {

using tandril::AllegrexContext;
using tandril::Runtime;

// Needs no kernel or registrar: install() only appends records to a registry, and the list is
// compared entry by entry, so a record added or moved in the module has to be added or moved here
// too.
TEST(GameModule, AppendsItsRecordsInOrder) {
  tandril::hle_extension::Registry registry;
  install(registry);
  struct Row {
    const char* module;
    u32 nid;
    const char* name;
    // True for a record that wraps a function, false for one that brings a handler of its own.
    bool wrapper;
  };
  const std::vector<Row> expected = {
      {"SysMemUserForUser", 0x358CA1BB, "sceKernelSetCompiledSdkVersion606", false},
      {"scePower", 0x0AFD0D8B, "scePowerIsBatteryExist", false},
      {"scePower", 0x1E490401, "scePowerIsBatteryCharging", false},
      {"scePower", 0x2085D15D, "scePowerGetBatteryLifePercent", false},
      {"scePower", 0x87440F5E, "scePowerIsPowerOnline", false},
      {"scePower", 0xD3075926, "scePowerIsLowBattery", false},
      {"sceAtrac3plus", 0xECA32A99, "sceAtracIsSecondBufferNeeded", false},
      {"sceAtrac3plus", 0x83BF7AFD, "sceAtracSetSecondBuffer", false},
      {"sceUtility", 0x50C4CD57, "sceUtilitySavedataInitStart", true},
      {"sceUtility", 0xD4B95FFB, "sceUtilitySavedataUpdate", true},
      {"sceUtility", 0x8874DBE0, "sceUtilitySavedataGetStatus", true},
      {"sceUtility", 0x9790B33C, "sceUtilitySavedataShutdownStart", true},
      {"sceUtility", 0x24AC31EB, "sceUtilityGamedataInstallInitStart", true},
      {"sceUtility", 0x4AECD179, "sceUtilityGamedataInstallUpdate", true},
      {"sceUtility", 0xB57E95D9, "sceUtilityGamedataInstallGetStatus", true},
      {"sceUtility", 0x32E32DCB, "sceUtilityGamedataInstallShutdownStart", true},
      {"sceUtility", 0x180F7B62, "sceUtilityGamedataInstallAbort", true},
      {"scePsmfPlayer", 0x58B83577, "scePsmfPlayerSetPsmfCB", false},
  };
  // An ASSERT, because the loop below indexes the registry by the length of the expected list.
  ASSERT_EQ(registry.entries.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& entry = registry.entries[i];
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(entry.module, expected[i].module);
    EXPECT_EQ(entry.nid, expected[i].nid);
    EXPECT_EQ(entry.name, expected[i].name);
    EXPECT_EQ(static_cast<bool>(entry.wrapper), expected[i].wrapper);
    // Each record carries exactly one of the two, a wrapper or a handler.
    EXPECT_EQ(static_cast<bool>(entry.handler), !expected[i].wrapper);
    if (!expected[i].wrapper) {
      // A handler must not be marked as an override, so an implementation the program already has
      // is kept; AFillInOverAServedPairIsSkipped shows the effect.
      EXPECT_FALSE(entry.override);
    }
  }
}

TEST_F(GameLayerTest, FillInsGiveTheirFixedAnswers) {
  install_module();
  const std::vector<std::tuple<const char*, u32, u32>> answers = {
      {"scePower", 0x0AFD0D8B, 1},          {"scePower", 0x1E490401, 0},
      {"scePower", 0x2085D15D, 100},        {"scePower", 0x87440F5E, 1},
      {"scePower", 0xD3075926, 0},          {"sceAtrac3plus", 0xECA32A99, 0},
      {"sceAtrac3plus", 0x83BF7AFD, 0x80630022},
  };
  for (const auto& [module, nid, value] : answers) {
    // Three very different arguments have to give the same answer, which shows that the fill-ins
    // ignore them.
    for (u32 argument : {0u, 7u, 0xFFFFFFFFu}) {
      ctx().gpr[tandril::reg::a0] = argument;
      ctx().gpr[tandril::reg::a1] = argument;
      // Preset so that a handler which leaves v0 alone fails, even where the expected answer is 0.
      ctx().gpr[tandril::reg::v0] = 0xDEADBEEF;
      runtime->call_hle(module, nid, ctx());
      EXPECT_EQ(ctx().gpr[tandril::reg::v0], value) << module << " " << std::hex << nid;
    }
  }
}

TEST_F(GameLayerTest, AFillInOverAServedPairIsSkipped) {
  // Bound before install_module(), because whether a pair is already served is decided when the
  // module is applied. 55 cannot be mistaken for the fill-in's 100.
  registrar->bind_nid("scePower", 0x2085D15D, [](Runtime&, AllegrexContext& c) { c.gpr[tandril::reg::v0] = 55; });
  const std::string out = install_module();
  EXPECT_NE(out.find("[hle-extension] scePower::scePowerGetBatteryLifePercent from Farrow HLE not used: "
                     "implemented by the program; not marked as an override\n"),
            std::string::npos)
      << out;
  // Cleared so that the 55 must come from this call.
  ctx().gpr[tandril::reg::v0] = 0;
  runtime->call_hle("scePower", 0x2085D15D, ctx());
  EXPECT_EQ(ctx().gpr[tandril::reg::v0], 55u);
}

TEST_F(GameLayerTest, TheSdkVersionIsNotedOnceAndAnswersZero) {
  install_module();
  auto sdk = [this](u32 version) {
    ctx().gpr[tandril::reg::a0] = version;
    ctx().gpr[tandril::reg::v0] = 0xDEADBEEF;
    runtime->call_hle("SysMemUserForUser", 0x358CA1BB, ctx());
    return ctx().gpr[tandril::reg::v0];
  };
  // The note goes to standard error alone, and the version is not the call's answer, which is 0.
  const Streams first = streams_of([&] { EXPECT_EQ(sdk(0x06060010), 0u); });
  EXPECT_EQ(first.err, "[farrow] SDK version 0x06060010 recorded (0x06060010 is 6.06)\n");
  EXPECT_EQ(first.out, "");
  // A different version on purpose: the note is given once per run, not once per version.
  const Streams second = streams_of([&] { EXPECT_EQ(sdk(0x05050010), 0u); });
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(second.out, "");
}

TEST_F(GameLayerTest, TheCallbackFormAnswersWhatSetPsmfAnswers) {
  std::vector<u32> seen;
  // Stands in for the plain SetPsmf: it records both arguments and answers an error for a null
  // path, so the test can see what is passed on and what comes back.
  registrar->bind_nid("scePsmfPlayer", 0x3D6D25A9, [&seen](Runtime&, AllegrexContext& c) {
    seen.push_back(c.gpr[tandril::reg::a0]);
    seen.push_back(c.gpr[tandril::reg::a1]);
    tandril::Kernel::instance().set_return(c, c.gpr[tandril::reg::a1] == 0 ? 0x80616001 : 0);
  });
  install_module();
  for (const auto& [path, wanted] : std::vector<std::pair<u32, u32>>{{0x08A00000, 0}, {0, 0x80616001}}) {
    ctx().gpr[tandril::reg::a0] = 0x08B00000;
    ctx().gpr[tandril::reg::a1] = path;
    // The call goes to the callback form's NID, not to the one bound above, so anything in seen
    // was forwarded by the module.
    runtime->call_hle("scePsmfPlayer", 0x58B83577, ctx());
    EXPECT_EQ(ctx().gpr[tandril::reg::v0], wanted);
  }
  // Two calls with two registers each: the player and the path arrive unchanged, the null path
  // included.
  EXPECT_EQ(seen, (std::vector<u32>{0x08B00000, 0x08A00000, 0x08B00000, 0}));
}

TEST_F(GameLayerTest, TheCallbackFormWithoutSetPsmfStopsTheRun) {
  install_module();
  // Nothing serves the plain SetPsmf here. The call still returns to the test, and the stop is
  // read from the runtime's message.
  runtime->call_hle("scePsmfPlayer", 0x58B83577, ctx());
  EXPECT_NE(runtime->stop_message().find("Missing HLE import scePsmfPlayer::"), std::string::npos)
      << runtime->stop_message();
}

}  // namespace
}  // namespace farrow::test
