// The game modifications over fake recompiled functions registered at the
// hooked addresses (each counts its calls and runs what the case gives it),
// with the game's data prepared by hand in guest memory: the install line and
// its switches, the warnings, and what each hook does to the data.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "game/mods.h"
#include "game_layer_fixture.h"

namespace farrow::test {
namespace {

using tandril::AllegrexContext;
using tandril::i32;
using tandril::Runtime;
namespace reg = tandril::reg;

// Checks hooks from the game's side: a test prepares guest memory, calls install_mods, runs
// whatever is now registered at a hooked address, and compares memory, mod_state() and the
// captured output. At the bottom of each such call a fake counts itself in fake_calls and runs the
// action placed in fake_does, so a test can see values while the game's function runs as well as
// after the hook is done. The fixtures build on each other: registration, then installed hooks,
// then a prepared moving object. kAddresses, kHookNames, kFakes and the enum share one index, so
// their orders must agree.
constexpr std::array<u32, kModHookCount> kAddresses = {
    kBattleAiUpdate,  kActionWaitUpdate,   kEvalTimerWaitReset, kBattleSteeringUpdate,
    kGetGlobalKeepHandle, kGetResourceDataPtr, kPartnerAdvanceTime, kPlayerMoveUpdate,
};
// Entry i is the name the registration at kAddresses[i] must carry once its hook is installed.
constexpr std::array<const char*, kModHookCount> kHookNames = {
    "farrow_BattleAI_update",      "farrow_ActionWait_update",  "farrow_EvalTimerWait_reset",
    "farrow_BattleSteering_update", "farrow_GetGlobalKeepHandle", "farrow_GetResourceDataPtr",
    "farrow_Partner_advance_time",  "farrow_PlayerMove_update",
};
// kSteering is 3, for example, and so stands for kAddresses[3], kBattleSteeringUpdate, and for
// fake<3>.
enum : int { kAi, kWait, kTimer, kSteering, kKeep, kResource, kPartner, kMove };

constexpr u32 kObject = 0x08A00000;
constexpr u32 kResourceBlock = 0x08A10000;
// Must not be 0, because the hooks take a keep handle of 0 as no answer.
constexpr u32 kKeepHandle = 0x1234;

std::array<int, kModHookCount> fake_calls{};
// An entry may stay empty; its fake then only counts the call and leaves memory and registers as
// they were.
std::array<std::function<void(Runtime&, AllegrexContext&)>, kModHookCount> fake_does{};

// A registered function is a plain function pointer and cannot carry state, so the index is a
// template argument and each instance finds its own slot in the two arrays.
template <int I>
void fake(Runtime* runtime, AllegrexContext* ctx) {
  ++fake_calls[I];
  if (fake_does[I]) fake_does[I](*runtime, *ctx);
}

const std::array<tandril::RecompiledFunction, kModHookCount> kFakes = {
    &fake<0>, &fake<1>, &fake<2>, &fake<3>, &fake<4>, &fake<5>, &fake<6>, &fake<7>,
};

// Each test has its own runtime, but the fakes and the environment belong to the whole process and
// must be put back to a known state around every test.
class ModsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_calls.fill(0);
    fake_does.fill(nullptr);
    // A switch left set by an earlier test or by the calling shell would change which
    // modifications install_mods turns on.
    for (const char* name : {"FARROW_NO_SMART_AI", "FARROW_NO_DOUBLE_LIFESPAN", "FARROW_NO_STAGE_LIFESPAN",
                             "FARROW_NO_FAST_TEXT", "FARROW_NO_ANALOG_RUN"}) {
      ::unsetenv(name);
    }
  }
  // Some actions capture a test's locals by reference or the fixture's this pointer. The array
  // outlives both, so the actions are dropped before they can dangle.
  void TearDown() override { fake_does.fill(nullptr); }

  // Fakes at every hooked address but the skipped one.
  void register_fakes(u32 skipped = 0) {
    for (int i = 0; i < kModHookCount; ++i) {
      // The default of 0 matches none of the hooked addresses, so without an argument all eight
      // are registered.
      if (kAddresses[i] != skipped) runtime.register_function(kAddresses[i], kFakes[i], "recomp_fake");
    }
  }

  void put_text_table(std::array<u32, 5> words) {
    for (u32 i = 0; i < 5; ++i) word(kTextSpeedTable + 4 * i) = words[i];
  }
  std::array<u32, 5> text_table() {
    std::array<u32, 5> words{};
    for (u32 i = 0; i < 5; ++i) words[i] = runtime.memory().read32(kTextSpeedTable + 4 * i);
    return words;
  }

  Streams install() {
    return streams_of([&] { install_mods(runtime); });
  }

  // A writable view of a guest word.
  struct WordRef {
    Runtime& runtime;
    u32 address;
    // Assignment goes straight to guest memory and conversion reads it again each time. To keep an
    // old value for a later comparison, copy it into a u32, as the lifespan tests do with
    // `before`.
    WordRef& operator=(u32 value) {
      runtime.memory().store32(address, value);
      return *this;
    }
    operator u32() const { return runtime.memory().read32(address); }
  };
  WordRef word(u32 address) { return WordRef{runtime, address}; }
  float get_float(u32 address) { return std::bit_cast<float>(runtime.memory().read32(address)); }
  void set_float(u32 address, float value) { runtime.memory().store32(address, std::bit_cast<u32>(value)); }

  // Runs the hooked function at address with a0.
  void game_calls(u32 address, u32 a0) {
    // Only a0 is set; the other registers keep what the previous call left in them.
    runtime.context().gpr[reg::a0] = a0;
    // The lookup happens on each call, so it finds the hook after install() and the bare fake
    // before. The address must be registered, since the result is called without a null check.
    runtime.lookup(address)(&runtime, &runtime.context());
  }

  // A resource block of the table form flags selects whose entry for the
  // kind holds the stage; the current partner is of that kind.
  void put_partner(u32 kind, u8 stage, bool base_and_stride = false) {
    // Any index below 8 would do; 3 makes sure that the record size is really multiplied in.
    word(kPartnerIndex) = 3;
    word(kPartnerRecords + kPartnerRecordSize * 3) = kind;
    word(kResourceBlock) = kResourceTag;
    word(kResourceBlock + 12) = base_and_stride ? 1 : 0;
    word(kResourceBlock + 16) = 200;
    word(kResourceBlock + 24) = 0x40;
    // Kinds count from 1 and entries from 0, and kinds above 160 share the last entry: kind 5 uses
    // entry 4, kind 500 uses entry 159. That stays below the count of 200 written above.
    const u32 entry = std::min<u32>(kind, 160) - 1;
    if (base_and_stride) {
      // In this form the table holds one base offset and one stride. Kind 5 has its stage at
      // 0x1000 + 12 * 4 + 6 = 0x1036 from the start of the block.
      word(kResourceBlock + 0x40) = 0x1000;
      word(kResourceBlock + 0x44) = 12;
      runtime.memory().store8(kResourceBlock + 0x1000 + 12 * entry + 6, stage);
    } else {
      // In this form each entry has its own 8-byte slot whose first word is an offset from the
      // block. For kind 5 the slot is at 0x60, the offset is 0x2040 and the stage byte is at
      // 0x2046.
      word(kResourceBlock + 0x40 + 8 * entry) = 0x2000 + 16 * entry;
      runtime.memory().store8(kResourceBlock + 0x2000 + 16 * entry + 6, stage);
    }
  }

  // The game asks for its keep handle and then the resource data through it,
  // so the hooks remember the block.
  void remember_resource_data(u32 block = kResourceBlock) {
    // Replaces the keep and resource actions, which stay in place afterwards. The hooks must
    // already be installed, or the two calls reach only the fakes and nothing is remembered.
    fake_does[kKeep] = [](Runtime&, AllegrexContext& ctx) { ctx.gpr[reg::v0] = kKeepHandle; };
    fake_does[kResource] = [block](Runtime&, AllegrexContext& ctx) { ctx.gpr[reg::v0] = block; };
    // The handle has to come first: a resource call is only remembered when its a0 equals the
    // handle already known.
    game_calls(kGetGlobalKeepHandle, 0);
    game_calls(kGetResourceDataPtr, kKeepHandle);
  }

  Runtime runtime{0x02000000};
};

// The one table that install_mods accepts; it is expected to end up with each word divided by 3.
const std::array<u32, 5> kGameTable = {300, 450, 600, 750, 900};

TEST_F(ModsTest, InstallsEveryHookAndSpeedsUpTheText) {
  register_fakes();
  put_text_table(kGameTable);
  const Streams s = install();
  EXPECT_EQ(s.out, "[mods] active: smart-ai, stage-lifespan, fast-text, analog-run\n");
  EXPECT_EQ(s.err, "");
  EXPECT_EQ(text_table(), (std::array<u32, 5>{100, 150, 200, 250, 300}));
  for (int i = 0; i < kModHookCount; ++i) {
    // The hook must keep the function it displaced, and the lookup must no longer give that
    // function.
    EXPECT_EQ(mod_state().replaced[i], kFakes[i]) << kHookNames[i];
    EXPECT_NE(runtime.lookup(kAddresses[i]), kFakes[i]) << kHookNames[i];
    EXPECT_EQ(runtime.find_registration(kAddresses[i])->name, kHookNames[i]);
  }
  // Every hook runs the function it replaced.
  for (int i = 0; i < kModHookCount; ++i) game_calls(kAddresses[i], 0);
  EXPECT_EQ(fake_calls, (std::array<int, kModHookCount>{1, 1, 1, 1, 1, 1, 1, 1}));
}

// An empty value and "0" leave a modification on, while any other text in the table turns it off,
// even "off". The lifespan modification has two switches, and either one alone is enough to
// disable it.
TEST_F(ModsTest, SwitchesTurnModificationsOff) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> switches;
    const char* line;
  };
  const std::vector<Case> cases = {
      {{{"FARROW_NO_SMART_AI", "1"},
        {"FARROW_NO_STAGE_LIFESPAN", "1"},
        {"FARROW_NO_FAST_TEXT", "1"},
        {"FARROW_NO_ANALOG_RUN", "1"}},
       "none"},
      {{{"FARROW_NO_SMART_AI", "1"},
        {"FARROW_NO_DOUBLE_LIFESPAN", "yes"},
        {"FARROW_NO_FAST_TEXT", "1"},
        {"FARROW_NO_ANALOG_RUN", "1"}},
       "none"},
      {{{"FARROW_NO_SMART_AI", "0"}}, "smart-ai, stage-lifespan, fast-text, analog-run"},
      {{{"FARROW_NO_SMART_AI", ""}, {"FARROW_NO_FAST_TEXT", "0"}}, "smart-ai, stage-lifespan, fast-text, analog-run"},
      {{{"FARROW_NO_SMART_AI", "off"}}, "stage-lifespan, fast-text, analog-run"},
      {{{"FARROW_NO_DOUBLE_LIFESPAN", "1"}}, "smart-ai, fast-text, analog-run"},
      {{{"FARROW_NO_FAST_TEXT", "1"}}, "smart-ai, stage-lifespan, analog-run"},
      {{{"FARROW_NO_ANALOG_RUN", "1"}}, "smart-ai, stage-lifespan, fast-text"},
  };
  for (const Case& c : cases) {
    // Hooks stay registered in a runtime once installed, so each case starts from a new one with
    // the original table and plain fakes.
    Runtime fresh(0x02000000);
    // Called again for its unsetenv loop, so that the switches of the previous case do not add up
    // with this one's.
    SetUp();
    for (int i = 0; i < kModHookCount; ++i) fresh.register_function(kAddresses[i], kFakes[i], "recomp_fake");
    for (u32 i = 0; i < 5; ++i) fresh.memory().store32(kTextSpeedTable + 4 * i, kGameTable[i]);
    for (const auto& [name, value] : c.switches) ::setenv(name, value, 1);
    const Streams s = streams_of([&] { install_mods(fresh); });
    EXPECT_EQ(s.out, std::string("[mods] active: ") + c.line + "\n");
    const bool fast_text = std::string(c.line).find("fast-text") != std::string::npos;
    // The first word tells the two outcomes apart: 300 / 3 = 100 when the text is sped up, 300
    // when it is left alone.
    EXPECT_EQ(fresh.memory().read32(kTextSpeedTable), fast_text ? 100u : 300u) << c.line;
    const bool smart_ai = std::string(c.line).find("smart-ai") != std::string::npos;
    // With the modification off the fake itself must still be registered, not a hook that merely
    // does nothing.
    EXPECT_EQ(fresh.lookup(kBattleAiUpdate) == kFakes[kAi], !smart_ai) << c.line;
  }
}

// smart-ai covers several hooks and is still listed when one target is absent, because the others
// could be installed.
TEST_F(ModsTest, AMissingTargetWarnsAndTheOtherHooksInstall) {
  register_fakes(kBattleAiUpdate);
  put_text_table(kGameTable);
  const Streams s = install();
  EXPECT_EQ(s.err, "[mods] warning: 0x88293a4 not registered\n");
  EXPECT_EQ(s.out, "[mods] active: smart-ai, stage-lifespan, fast-text, analog-run\n");
  // The absent target must not gain a registration, as there would be no function behind the hook
  // to run.
  EXPECT_EQ(runtime.lookup(kBattleAiUpdate), nullptr);
  EXPECT_EQ(runtime.lookup(kActionWaitUpdate), &farrow_ActionWait_update);
}

TEST_F(ModsTest, ModificationsWithoutTheirTargetsAreNotListed) {
  put_text_table(kGameTable);
  const Streams s = install();
  // The text change needs only the table in guest memory and no registered function, so it alone
  // remains here.
  EXPECT_EQ(s.out, "[mods] active: fast-text\n");
  EXPECT_EQ(s.err,
            "[mods] warning: 0x88293a4 not registered\n"
            "[mods] warning: 0x8841d8c not registered\n"
            "[mods] warning: 0x8a07b84 not registered\n"
            "[mods] warning: 0x882f198 not registered\n"
            "[mods] warning: 0x89084f4 not registered\n"
            "[mods] warning: 0x89d047c not registered\n"
            "[mods] warning: 0x8894694 not registered\n"
            "[mods] warning: 0x88b9364 not registered\n");
  // Only Partner_advance_time decides stage-lifespan.
  Runtime fresh(0x02000000);
  // The keep and resource hooks merely supply data to the lifespan hook. Having both without
  // kPartnerAdvanceTime must not list the modification; fast-text is absent too because this
  // runtime never received a text table.
  fresh.register_function(kGetGlobalKeepHandle, kFakes[kKeep], "recomp_fake");
  fresh.register_function(kGetResourceDataPtr, kFakes[kResource], "recomp_fake");
  const Streams t = streams_of([&] { install_mods(fresh); });
  EXPECT_EQ(t.out, "[mods] active: none\n");
}

TEST_F(ModsTest, AnUnexpectedTextTableStaysUnchanged) {
  register_fakes();
  // Only the last word differs, so the whole table has to be compared before the first word is
  // written.
  const std::array<u32, 5> other = {300, 450, 600, 750, 901};
  put_text_table(other);
  const Streams s = install();
  EXPECT_EQ(s.err, "[mods] warning: unexpected text speed table at 0x8b46f20\n");
  EXPECT_EQ(s.out, "[mods] active: smart-ai, stage-lifespan, analog-run\n");
  EXPECT_EQ(text_table(), other);
}

// ---- The lifespan ----

class LifespanTest : public ModsTest {
 protected:
  void SetUp() override {
    // The base goes first because it clears the switches that install() reads.
    ModsTest::SetUp();
    register_fakes();
    put_text_table(kGameTable);
    install();
  }

  // The game's function takes `drop` off the lifespan (down to 0), and sets
  // the flag word when it runs out.
  void game_drops(u32 drop) {
    // The drop is captured by value, since the action runs long after game_drops has returned.
    fake_does[kPartner] = [drop](Runtime& rt, AllegrexContext&) {
      const u32 life = rt.memory().read32(kPartnerLifespan);
      // Stops at 0 instead of wrapping: a lifespan of 3 with a drop of 5 becomes 0, not a huge
      // unsigned number.
      const u32 next = life > drop ? life - drop : 0;
      rt.memory().store32(kPartnerLifespan, next);
      if (next == 0) rt.memory().store32(kPartnerLifespanFlag, 1);
    };
  }
};

// The undone part is carried in quarters. A drop of 3 gives 3 quarters, so nothing is taken and 3
// is carried; then 3 + 3 = 6 takes 1 and carries 2, 3 + 2 = 5 takes 1 and carries 1, and 3 + 1 = 4
// takes 1 and carries 0. After four calls exactly a quarter of the 12 is gone.
TEST_F(LifespanTest, StageTwoKeepsAQuarterOfTheDrop) {
  put_partner(2, 2);
  remember_resource_data();
  ASSERT_EQ(partner_stage(runtime), 2);
  word(kPartnerLifespan) = 1000;
  game_drops(3);
  std::vector<u32> drops;
  std::vector<u32> carries;
  for (int call = 0; call < 4; ++call) {
    const u32 before = word(kPartnerLifespan);
    game_calls(kPartnerAdvanceTime, 0);
    drops.push_back(before - word(kPartnerLifespan));
    carries.push_back(mod_state().life_carry);
  }
  EXPECT_EQ(drops, (std::vector<u32>{0, 1, 1, 1}));
  EXPECT_EQ(carries, (std::vector<u32>{3, 2, 1, 0}));
}

TEST_F(LifespanTest, FactorsFollowTheStage) {
  // Drops of 4 per call over four calls: the lifespan falls by 4 x factor in
  // all.
  struct Case {
    u8 stage;
    u32 total;
  };
  // The factor is in quarters of the drop. Stage 5 has factor 3, so each drop of 4 takes 4 * 3 / 4
  // = 3, and four calls take 12 of the game's 16. Stage 0, the answer when the stage cannot be
  // read, has factor 2 and takes half.
  for (const Case c : {Case{1, 4}, Case{3, 4}, Case{4, 8}, Case{5, 12}, Case{6, 16}, Case{7, 16}, Case{0, 8}}) {
    put_partner(9, c.stage);
    remember_resource_data();
    // A carry left by the previous stage would shift this case's total.
    mod_state().life_carry = 0;
    word(kPartnerLifespan) = 1000;
    game_drops(4);
    for (int call = 0; call < 4; ++call) game_calls(kPartnerAdvanceTime, 0);
    EXPECT_EQ(1000 - word(kPartnerLifespan), c.total) << int(c.stage);
  }
}

TEST_F(LifespanTest, StageSevenLeavesTheGamesDropAndTheCarry) {
  put_partner(5, 7, true);
  remember_resource_data();
  ASSERT_EQ(partner_stage(runtime), 7);
  // A carry that is not 0 shows that this stage bypasses the quarter arithmetic: the carry neither
  // adds to the drop nor is cleared.
  mod_state().life_carry = 2;
  word(kPartnerLifespan) = 100;
  game_drops(5);
  for (int call = 0; call < 3; ++call) {
    game_calls(kPartnerAdvanceTime, 0);
    EXPECT_EQ(word(kPartnerLifespan), 100u - 5 * (call + 1));
    EXPECT_EQ(mod_state().life_carry, 2u);
  }
  // Also for a drop whose fourfold does not fit 32 bits.
  word(kPartnerLifespan) = 0xF0000000;
  // Four times 0x50000000 is 0x140000000, which 32 bits would cut to 0x40000000. The full drop
  // must come off: 0xF0000000 - 0x50000000 = 0xA0000000.
  game_drops(0x50000000);
  game_calls(kPartnerAdvanceTime, 0);
  EXPECT_EQ(word(kPartnerLifespan), 0xA0000000u);
  EXPECT_EQ(mod_state().life_carry, 2u);
}

// The game's function takes the last point and raises the flag before the hook can act. At factor
// 1 the drop is only one quarter, so the hook has to restore the lifespan to 1, carry 1 and also
// take back the flag.
TEST_F(LifespanTest, StageOneRunningOutIsSetBack) {
  put_partner(1, 1);
  remember_resource_data();
  word(kPartnerLifespan) = 1;
  word(kPartnerLifespanFlag) = 0;
  game_drops(1);
  game_calls(kPartnerAdvanceTime, 0);
  EXPECT_EQ(word(kPartnerLifespan), 1u);
  EXPECT_EQ(word(kPartnerLifespanFlag), 0u);
  EXPECT_EQ(mod_state().life_carry, 1u);
  // A flag that was already set stays as the game left it.
  word(kPartnerLifespan) = 1;
  // The starting value 7 separates two results: the game's own 1 must remain, and the hook must
  // not write back the 7 it found.
  word(kPartnerLifespanFlag) = 7;
  mod_state().life_carry = 0;
  game_calls(kPartnerAdvanceTime, 0);
  EXPECT_EQ(word(kPartnerLifespan), 1u);
  EXPECT_EQ(word(kPartnerLifespanFlag), 1u);
}

TEST_F(LifespanTest, ARisingLifespanIsTheGames) {
  put_partner(1, 1);
  remember_resource_data();
  word(kPartnerLifespan) = 10;
  // A rise must not be treated as a drop: before - after would be 10 - 50, which wraps to a huge
  // value in unsigned arithmetic.
  fake_does[kPartner] = [](Runtime& rt, AllegrexContext&) { rt.memory().store32(kPartnerLifespan, 50); };
  game_calls(kPartnerAdvanceTime, 0);
  EXPECT_EQ(word(kPartnerLifespan), 50u);
  EXPECT_EQ(mod_state().life_carry, 0u);
}

TEST_F(LifespanTest, TheHooksRememberTheResourceDataThroughTheKeepHandle) {
  // A keep-handle call with an argument, or one that answers 0, is not the
  // global one.
  fake_does[kKeep] = [](Runtime&, AllegrexContext& ctx) { ctx.gpr[reg::v0] = 0x99; };
  game_calls(kGetGlobalKeepHandle, 5);
  EXPECT_EQ(mod_state().keep_handle, 0u);
  fake_does[kKeep] = [](Runtime&, AllegrexContext& ctx) { ctx.gpr[reg::v0] = 0; };
  game_calls(kGetGlobalKeepHandle, 0);
  EXPECT_EQ(mod_state().keep_handle, 0u);
  // Without the handle no resource data is remembered.
  fake_does[kResource] = [](Runtime&, AllegrexContext& ctx) { ctx.gpr[reg::v0] = kResourceBlock; };
  // Here a0 equals the empty handle, 0. Matching the two must not count, or any resource call with
  // 0 would be remembered before a handle is known.
  game_calls(kGetResourceDataPtr, 0);
  EXPECT_EQ(mod_state().resource_data, 0u);
  // The replaced function may change a0: the hook compares what it was given.
  fake_does[kKeep] = [](Runtime&, AllegrexContext& ctx) {
    ctx.gpr[reg::v0] = kKeepHandle;
    ctx.gpr[reg::a0] = 77;
  };
  game_calls(kGetGlobalKeepHandle, 0);
  EXPECT_EQ(mod_state().keep_handle, kKeepHandle);
  // A handle that differs from the known one belongs to other data, so its result is ignored.
  game_calls(kGetResourceDataPtr, kKeepHandle + 1);
  EXPECT_EQ(mod_state().resource_data, 0u);
  fake_does[kResource] = [](Runtime&, AllegrexContext& ctx) {
    ctx.gpr[reg::v0] = kResourceBlock;
    ctx.gpr[reg::a0] = 0;
  };
  game_calls(kGetResourceDataPtr, kKeepHandle);
  EXPECT_EQ(mod_state().resource_data, kResourceBlock);
}

TEST_F(LifespanTest, PartnerStageReadsBothTableForms) {
  remember_resource_data();
  for (bool base_and_stride : {false, true}) {
    for (u32 kind : {1u, 2u, 40u, 160u, 500u}) {
      // The stage follows from the kind, so reading the wrong entry shows up: kinds 1, 2, 40, 160
      // and 500 give stages 2, 3, 6, 7 and 4. The last two share entry 159, which is why the block
      // is rebuilt for each kind.
      put_partner(kind, static_cast<u8>(kind % 7 + 1), base_and_stride);
      EXPECT_EQ(partner_stage(runtime), kind % 7 + 1) << kind << " " << base_and_stride;
    }
  }
}

// Each case breaks one thing in a block that was just shown to read as stage 4, so a 0 can only
// come from that change.
TEST_F(LifespanTest, PartnerStageFailsToZero) {
  struct Case {
    const char* what;
    std::function<void()> spoil;
  };
  const std::vector<Case> cases = {
      {"no resource data", [] { mod_state().resource_data = 0; }},
      {"index 8", [this] { word(kPartnerIndex) = 8; }},
      {"kind 0", [this] { word(kPartnerRecords + kPartnerRecordSize * 3) = 0; }},
      {"wrong tag", [this] { word(kResourceBlock) = 0x4B434150; }},
      {"entry past the count", [this] { word(kResourceBlock + 16) = 4; }},
      // Addresses read from the data that lie outside guest memory.
      {"data outside", [] { mod_state().resource_data = 0x0BFFFFF0; }},
      {"data at the end of RAM",
       [this] {
         // The tag sits in the last word of guest memory, so the first check passes and the fields
         // behind it are what lies outside.
         word(0x09FFFFFC) = kResourceTag;
         mod_state().resource_data = 0x09FFFFFC;
       }},
      {"table outside", [this] { word(kResourceBlock + 24) = 0x04000000; }},
      {"entry outside", [this] { word(kResourceBlock + 0x40 + 8 * 4) = 0x03000000; }},
  };
  for (const Case& c : cases) {
    // Rewrites every word a previous case may have spoiled; the remembered address is not part of
    // the block and is restored separately.
    put_partner(5, 4);
    mod_state().resource_data = kResourceBlock;
    ASSERT_EQ(partner_stage(runtime), 4);
    c.spoil();
    EXPECT_EQ(partner_stage(runtime), 0) << c.what;
  }
  // A stride that leads out of guest memory.
  put_partner(5, 4, true);
  mod_state().resource_data = kResourceBlock;
  ASSERT_EQ(partner_stage(runtime), 4);
  // Entry 4 then lies 4 * 0x00800000 = 0x02000000 past the base, as much as the whole guest
  // memory.
  word(kResourceBlock + 0x44) = 0x00800000;
  EXPECT_EQ(partner_stage(runtime), 0);
}

TEST_F(LifespanTest, ResourceDataOutsideGuestMemoryGivesStageZeroAndTheRunGoesOn) {
  put_partner(5, 2);
  // The hook remembers the address as it was answered; the range is only tested when the stage is
  // read.
  remember_resource_data(0x0BFFFF00);
  EXPECT_EQ(mod_state().resource_data, 0x0BFFFF00u);
  word(kPartnerLifespan) = 100;
  game_drops(4);
  game_calls(kPartnerAdvanceTime, 0);  // stage 0: half the drop
  EXPECT_EQ(word(kPartnerLifespan), 98u);
}

// ---- The other hooks ----

class HookTest : public LifespanTest {};

TEST_F(HookTest, BattleAiScalesWhenItsByteIsSet) {
  float seen = 0.0f;
  // Reads the field while the game's function runs, which shows that the scaling is done before
  // the call and not after it.
  fake_does[kAi] = [&](Runtime& rt, AllegrexContext&) { seen = std::bit_cast<float>(rt.memory().read32(kObject + 248)); };
  set_float(kObject + 248, 2.0f);
  runtime.memory().store8(kObject + 252, 0);
  game_calls(kBattleAiUpdate, kObject);
  EXPECT_EQ(seen, 2.0f);
  runtime.memory().store8(kObject + 252, 1);
  game_calls(kBattleAiUpdate, kObject);
  EXPECT_EQ(seen, 2.0f * 0.55f);
  game_calls(kBattleAiUpdate, 0);
  EXPECT_EQ(fake_calls[kAi], 3);
}

TEST_F(HookTest, ActionWaitDoublesTheRise) {
  struct Case {
    i32 before, after, stored;
  };
  // The rise is added once more: from 10 to 13 gives 13 + 3 = 16, and from -5 to -2 gives -2 + 3 =
  // 1, so the values are signed. No change and a fall are stored as the game left them.
  for (const Case c : {Case{10, 13, 16}, Case{10, 10, 10}, Case{10, 4, 4}, Case{-5, -2, 1}}) {
    word(kObject + 36) = static_cast<u32>(c.before);
    fake_does[kWait] = [c](Runtime& rt, AllegrexContext& ctx) {
      rt.memory().store32(kObject + 36, static_cast<u32>(c.after));
      // Clears a0 as a real function may, so the hook must have saved the object's address before
      // the call.
      ctx.gpr[reg::a0] = 0;
    };
    game_calls(kActionWaitUpdate, kObject);
    EXPECT_EQ(static_cast<i32>(word(kObject + 36)), c.stored) << c.before << " " << c.after;
  }
  game_calls(kActionWaitUpdate, 0);
  EXPECT_EQ(fake_calls[kWait], 5);
}

TEST_F(HookTest, EvalTimerWaitHalvesTheWaitAfterTheReset) {
  // The top bit is set to fix the halving as unsigned: 0x80000001 / 2 is 0x40000000, while a
  // signed halving would keep the sign bit.
  fake_does[kTimer] = [](Runtime& rt, AllegrexContext&) { rt.memory().store32(kObject + 8, 0x80000001); };
  game_calls(kEvalTimerWaitReset, kObject);
  EXPECT_EQ(word(kObject + 8), 0x40000000u);
  game_calls(kEvalTimerWaitReset, 0);
  EXPECT_EQ(fake_calls[kTimer], 2);
}

TEST_F(HookTest, BattleSteeringScalesFiniteValues) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float e, g, e_after, g_after;
  };
  // Both values are scaled by 1.35 or neither is: with one of them infinite, the finite 1.0 beside
  // it must stay as it is too.
  for (const Case c : {Case{2.0f, -4.0f, 2.0f * 1.35f, -4.0f * 1.35f}, Case{0.0f, 1.0f, 0.0f, 1.35f},
                       Case{0.0f, 0.0f, 0.0f, 0.0f}, Case{inf, 1.0f, inf, 1.0f}}) {
    fake_does[kSteering] = [c](Runtime& rt, AllegrexContext&) {
      rt.memory().store32(kObject + 52, std::bit_cast<u32>(c.e));
      rt.memory().store32(kObject + 56, std::bit_cast<u32>(c.g));
    };
    game_calls(kBattleSteeringUpdate, kObject);
    EXPECT_EQ(get_float(kObject + 52), c.e_after) << c.e << " " << c.g;
    EXPECT_EQ(get_float(kObject + 56), c.g_after) << c.e << " " << c.g;
  }
}

// Prepares an object that the move hook acts on, with a nonzero word at 88 and two positive
// speeds, and records the speeds the game's function sees while it runs.
class AnalogRunTest : public HookTest {
 protected:
  void SetUp() override {
    HookTest::SetUp();
    word(kObject + 88) = 1;
    set_float(kObject + 100, 2.0f);
    set_float(kObject + 104, 5.0f);
    fake_does[kMove] = [this](Runtime& rt, AllegrexContext&) {
      seen_a = std::bit_cast<float>(rt.memory().read32(kObject + 100));
      seen_b = std::bit_cast<float>(rt.memory().read32(kObject + 104));
    };
  }

  void stick(u32 record, float x, float y) {
    set_float(record + 20, x);
    set_float(record + 24, y);
  }

  void run_move() {
    // No case expects a negative speed, so -1 left in place means the game's function was not
    // reached.
    seen_a = seen_b = -1.0f;
    game_calls(kPlayerMoveUpdate, kObject);
    // The game's own speeds are back afterwards.
    EXPECT_EQ(get_float(kObject + 100), 2.0f);
    EXPECT_EQ(get_float(kObject + 104), 5.0f);
  }

  float seen_a = 0.0f;
  float seen_b = 0.0f;
};

TEST_F(AnalogRunTest, SpeedsFollowTheStick) {
  word(kStickSelector) = 0;
  // The deflection is the length of the vector: 0.6 and 0.8 give 1. The speeds then become 2 * 1.3
  // = 2.6 and 5 * 0.7 = 3.5.
  stick(kStickRecordDefault, 0.6f, 0.8f);  // full deflection
  run_move();
  EXPECT_FLOAT_EQ(seen_a, 2.6f);
  EXPECT_FLOAT_EQ(seen_b, 3.5f);
  // The sign does not matter, only the length 0.2. The first speed rises further, to 2 * 1.66 =
  // 3.32, while the second falls to 5 * 0.315 = 1.575.
  stick(kStickRecordDefault, 0.0f, -0.2f);
  run_move();
  EXPECT_FLOAT_EQ(seen_a, 3.32f);
  EXPECT_FLOAT_EQ(seen_b, 1.575f);
  stick(kStickRecordDefault, -3.0f, 4.0f);  // past full deflection counts as full
  run_move();
  EXPECT_FLOAT_EQ(seen_a, 2.6f);
  EXPECT_FLOAT_EQ(seen_b, 3.5f);
  stick(kStickRecordDefault, 0.0f, 0.0f);  // at rest
  run_move();
  // Exact comparison, because a stick at rest must leave the speeds untouched and not multiply
  // them by a factor near 1.
  EXPECT_EQ(seen_a, 2.0f);
  EXPECT_EQ(seen_b, 5.0f);
}

TEST_F(AnalogRunTest, TheSelectorPicksTheStickRecord) {
  // Each record holds a different deflection, so the first speed alone tells which one was read:
  // 2.0 for the default, 2.6 for the alternate, 3.32 for the other.
  stick(kStickRecordDefault, 0.0f, 0.0f);
  stick(kStickRecordAlternate, 1.0f, 0.0f);
  stick(kStickRecordOther, 0.2f, 0.0f);
  struct Case {
    i32 selector;
    float a;
  };
  // Of the negative selectors only -3 is expected to reach the alternate record; -1 goes to the
  // other one, as 1 and 3 do.
  for (const Case c : {Case{0, 2.0f}, Case{-3, 2.6f}, Case{1, 3.32f}, Case{-1, 3.32f}, Case{3, 3.32f}}) {
    word(kStickSelector) = static_cast<u32>(c.selector);
    run_move();
    EXPECT_FLOAT_EQ(seen_a, c.a) << c.selector;
  }
}

TEST_F(AnalogRunTest, UnusableSpeedsOrAnIdleObjectAreLeftAlone) {
  word(kStickSelector) = 0;
  stick(kStickRecordDefault, 1.0f, 0.0f);
  word(kObject + 88) = 0;
  run_move();
  EXPECT_EQ(seen_a, 2.0f);
  word(kObject + 88) = 1;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const auto& [a, b] : std::vector<std::pair<float, float>>{{0.0f, 5.0f}, {2.0f, -1.0f}, {nan, 5.0f}}) {
    set_float(kObject + 100, a);
    set_float(kObject + 104, b);
    // run_move() cannot be used here because it expects the speeds 2 and 5 to be back afterwards.
    game_calls(kPlayerMoveUpdate, kObject);
    // Compared as bits, since a NaN is not equal to itself.
    EXPECT_EQ(std::bit_cast<u32>(get_float(kObject + 100)), std::bit_cast<u32>(a));
    EXPECT_EQ(get_float(kObject + 104), b);
  }
  game_calls(kPlayerMoveUpdate, 0);
  // One run with the idle object, three with unusable speeds and one without an object: the game's
  // function runs each time, whatever the hook decides.
  EXPECT_EQ(fake_calls[kMove], 5);
}

}  // namespace
}  // namespace farrow::test
