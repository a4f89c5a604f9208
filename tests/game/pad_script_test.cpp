// The scripted pad: splitting and parsing FARROW_PAD_SCRIPT, the button
// names, and the wrappers over the two buffered sceCtrl reads, each given a
// fake built-in handler that writes the samples the player "holds".

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "game/pad_script.h"
#include "game_layer_fixture.h"
#include "kernel/threads/kernel.h"

namespace farrow::test {
namespace {

using tandril::AllegrexContext;
using tandril::HleHandler;
using tandril::Runtime;
namespace reg = tandril::reg;

// Follows a pad script from its text to the samples a game reads. The first tests cover splitting,
// button names and parsing, then the registration of the two wrappers. PadScriptApply calls
// apply_pad_script directly over a fake handler, and PadScriptModule goes through an installed
// module. A shared read counter decides which presses are held: counted reads advance it, peeks
// only look at it. The parsed script is kept after its first use, so the variable has to be set
// before anything asks for it.
constexpr u32 kPadScriptBuffer = 0x08900000;
// Differs from every scripted button, so a test can see that script buttons are added to the
// player's and do not replace them.
constexpr u32 kHeld = 0x1;  // select, held by the player in every sample

TEST(PadScript, SplitsLikeLines) {
  struct Case {
    const char* text;
    char separator;
    std::vector<std::string> pieces;
  };
  // A separator ends a piece, as a newline ends a line: "a;" is one piece and ";" is one empty
  // piece, but empty pieces at the start or in the middle are kept.
  const std::vector<Case> cases = {
      {"", ';', {}},
      {"a", ';', {"a"}},
      {"a;", ';', {"a"}},
      {"a;b", ';', {"a", "b"}},
      {"a;;b", ';', {"a", "", "b"}},
      {";a", ';', {"", "a"}},
      {";", ';', {""}},
      {"5:", ':', {"5"}},
      {":cross", ':', {"", "cross"}},
      {"up+left", '+', {"up", "left"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split(c.text, c.separator), c.pieces) << '"' << c.text << '"';
}

TEST(PadScript, ButtonNamesAreExact) {
  // Matching respects case and spaces, and an unknown name gives 0, which adds no button when
  // masks are combined.
  const std::vector<std::pair<const char*, u32>> names = {
      {"select", 0x1},      {"start", 0x8},     {"up", 0x10},      {"right", 0x20},   {"down", 0x40},
      {"left", 0x80},       {"l", 0x100},       {"r", 0x200},      {"triangle", 0x1000},
      {"circle", 0x2000},   {"cross", 0x4000},  {"square", 0x8000}, {"Cross", 0},     {"jump", 0},
      {"", 0},              {" cross", 0},      {"home", 0},
  };
  for (const auto& [name, mask] : names) EXPECT_EQ(pad_button_bit(name), mask) << '"' << name << '"';
}

struct ParseCase {
  const char* script;  // null: not set
  std::vector<PadPress> presses;
};

// Order counts too: presses are expected in the order in which the script lists them.
bool same(const std::vector<PadPress>& a, const std::vector<PadPress>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].first_read != b[i].first_read || a[i].last_read != b[i].last_read || a[i].buttons != b[i].buttons) {
      return false;
    }
  }
  return true;
}

TEST(PadScript, ParsesTheVariable) {
  // An entry is first read, buttons and length, with last_read inclusive: "100:cross" uses the
  // default length of 10 and covers 100 to 109. A length of 0 still covers one read. Unknown
  // buttons are dropped, and an entry left with none disappears. Numbers are read leniently: "+3"
  // is 3, "2x" is 2, and "x9" or an empty field is 0.
  const std::vector<ParseCase> cases = {
      {"100:cross", {{100, 109, 0x4000}}},
      {"0:start:1;50:up+left:0", {{0, 0, 0x8}, {50, 50, 0x90}}},
      {"5:jump", {}},
      {"", {}},
      {"5;5:;:cross", {{0, 9, 0x4000}}},
      {"7:jump+circle:3", {{7, 9, 0x2000}}},
      {" 12:square:2;;", {{12, 13, 0x8000}}},
      {"+3:r:2x", {{3, 4, 0x200}}},
      {"x9:l", {{0, 9, 0x100}}},
      {"1:cross:2;2:circle", {{1, 2, 0x4000}, {2, 11, 0x2000}}},
  };
  for (const ParseCase& c : cases) {
    ::setenv("FARROW_PAD_SCRIPT", c.script, 1);
    const Streams s = streams_of([&] { EXPECT_TRUE(same(parse_pad_script(), c.presses)) << c.script; });
    // The count is of the presses kept, not the entries written, so "5:jump" reports 0.
    EXPECT_EQ(s.out, "[farrow] pad script: " + std::to_string(c.presses.size()) + " presses\n") << c.script;
  }
}

TEST(PadScript, UnsetGivesNothingAndPrintsNothing) {
  ::unsetenv("FARROW_PAD_SCRIPT");
  const Streams s = streams_of([] { EXPECT_TRUE(pad_script().empty()); });
  EXPECT_EQ(s.out, "");
  tandril::hle_extension::Registry registry;
  add_pad_script(registry);
  EXPECT_TRUE(registry.entries.empty());
}

TEST(PadScript, AnEmptyScriptInstallsNoWrapper) {
  for (const char* script : {"5:jump", ""}) {
    // Without this the result of the first script would be reused, and the second would neither be
    // parsed nor print its line.
    reset_pad_script();
    ::setenv("FARROW_PAD_SCRIPT", script, 1);
    tandril::hle_extension::Registry registry;
    const Streams s = streams_of([&] { add_pad_script(registry); });
    // A variable that is set but yields nothing still prints its line, unlike one that is not set.
    EXPECT_EQ(s.out, "[farrow] pad script: 0 presses\n") << script;
    EXPECT_TRUE(registry.entries.empty()) << script;
  }
}

TEST(PadScript, IsParsedOnceAndWrapsBothReads) {
  ::setenv("FARROW_PAD_SCRIPT", "3:cross", 1);
  tandril::hle_extension::Registry registry;
  const Streams s = streams_of([&] {
    add_pad_script(registry);
    add_pad_script(registry);
  });
  EXPECT_EQ(s.out, "[farrow] pad script: 1 presses\n");
  // Each of the two calls adds a read and a peek entry, yet the line above is printed once because
  // the second call reuses the parsed script.
  ASSERT_EQ(registry.entries.size(), 4u);
  EXPECT_EQ(registry.entries[0].module, "sceCtrl");
  EXPECT_EQ(registry.entries[0].nid, 0x1F803938u);
  EXPECT_EQ(registry.entries[0].name, "sceCtrlReadBufferPositive");
  EXPECT_EQ(registry.entries[1].module, "sceCtrl");
  EXPECT_EQ(registry.entries[1].nid, 0x3A622550u);
  EXPECT_EQ(registry.entries[1].name, "sceCtrlPeekBufferPositive");
  for (int i = 0; i < 2; ++i) {
    // Only the wrapper is filled in: the entry goes around a handler that already exists and does
    // not supply one of its own.
    EXPECT_TRUE(static_cast<bool>(registry.entries[i].wrapper));
    EXPECT_FALSE(static_cast<bool>(registry.entries[i].handler));
  }
}

// A runtime and a fake built-in handler: it writes the asked samples (at
// most 64) with the player's buttons and answers `answer`, or the count.
class PadScriptApply : public ::testing::Test {
 protected:
  void use_script(const char* script) {
    ::setenv("FARROW_PAD_SCRIPT", script, 1);
    // Parses now and discards the line printed for it, so that call() returns only what the
    // wrapper prints.
    streams_of([] { pad_script(); });
  }

  // One call; answers what was printed.
  std::string call(bool counting, u32 count = 1) {
    AllegrexContext& ctx = runtime.context();
    ctx.gpr[reg::a0] = kPadScriptBuffer;
    ctx.gpr[reg::a1] = count;
    // `counting` is true for a read and false for a peek.
    return streams_of([&] { apply_pad_script(runtime, ctx, previous, counting); }).out;
  }

  // A sample takes 16 bytes and its buttons are the word at offset 4.
  u32 buttons(u32 sample) { return runtime.memory().read32(kPadScriptBuffer + 16 * sample + 4); }

  Runtime runtime{0x02000000};
  int answer = -1;  // -1: the count written
  int previous_calls = 0;
  HleHandler previous = [this](Runtime& rt, AllegrexContext& ctx) {
    ++previous_calls;
    // A count of 0 still writes one sample and 100 writes 64; the answer below is this limited
    // count unless the test sets its own.
    const u32 count = std::min<u32>(std::max<u32>(ctx.gpr[reg::a1], 1), 64);
    for (u32 i = 0; i < count; ++i) {
      rt.memory().store32(kPadScriptBuffer + 16 * i, 77);
      // Overwrites the buttons on every call, so script buttons from an earlier call cannot linger
      // in the buffer.
      rt.memory().store32(kPadScriptBuffer + 16 * i + 4, kHeld);
      rt.memory().store8(kPadScriptBuffer + 16 * i + 8, 0x80);
    }
    ctx.gpr[reg::v0] = answer < 0 ? count : static_cast<u32>(answer);
  };
};

TEST_F(PadScriptApply, HoldsCrossForTenReadsAndLogsTheChangeOnce) {
  use_script("100:cross");
  // The clock is in microseconds and the log divides down to whole milliseconds, 1234.
  tandril::Kernel::instance().clock = 1'234'567;
  for (int read = 0; read < 100; ++read) {
    EXPECT_EQ(call(true), "");
    ASSERT_EQ(buttons(0), kHeld) << read;
  }
  // This is read 100 counted from 0, the first one held. The log gives the count after the read,
  // hence 101.
  EXPECT_EQ(call(true), "[farrow] t=1234ms pad script: buttons 0x4000 at read 101\n");
  EXPECT_EQ(buttons(0), kHeld | 0x4000);
  for (int read = 101; read < 110; ++read) {
    EXPECT_EQ(call(true), "") << read;
    EXPECT_EQ(buttons(0), kHeld | 0x4000) << read;
  }
  // Read 110 is past the last held one, 109. The release is applied but prints nothing.
  EXPECT_EQ(call(true), "");
  EXPECT_EQ(buttons(0), kHeld);
  EXPECT_EQ(pad_script_state().read_count, 111u);
  EXPECT_EQ(previous_calls, 111);
  // The rest of the sample is the built-in handler's.
  EXPECT_EQ(runtime.memory().read32(kPadScriptBuffer), 77u);
  EXPECT_EQ(runtime.memory().read8(kPadScriptBuffer + 8), 0x80);
}

TEST_F(PadScriptApply, PressesHoldOnlyAtTheirReads) {
  use_script("0:start:1;50:up+left:0;50:cross:2");
  std::vector<u32> seen;
  for (int read = 0; read < 53; ++read) {
    call(true);
    seen.push_back(buttons(0) & ~kHeld);
  }
  for (int read = 0; read < 53; ++read) {
    // Presses that overlap are combined: at read 50 up and left, 0x90, join cross, 0x4000, and at
    // read 51 only cross remains.
    const u32 expected = read == 0 ? 0x8 : read == 50 ? 0x4090 : read == 51 ? 0x4000 : 0;
    EXPECT_EQ(seen[read], expected) << read;
  }
}

TEST_F(PadScriptApply, AnEntryWithAnEmptyFirstFieldHoldsFromTheStart) {
  use_script("5;5:;:cross");
  for (int read = 0; read < 11; ++read) {
    call(true);
    // The first field counts as 0 and the length as 10, so reads 0 to 9 are held and read 10 is
    // free again.
    EXPECT_EQ(buttons(0), read < 10 ? kHeld | 0x4000 : kHeld) << read;
  }
}

TEST_F(PadScriptApply, PeeksAddTheCurrentButtonsWithoutCounting) {
  use_script("1:circle:1");
  call(true);  // read 0
  EXPECT_EQ(buttons(0), kHeld);
  // Peeks between reads 0 and 1 see read 1's buttons, and the change is
  // logged at the first of them with the count unchanged.
  EXPECT_EQ(call(false), "[farrow] t=0ms pad script: buttons 0x2000 at read 1\n");
  EXPECT_EQ(buttons(0), kHeld | 0x2000);
  EXPECT_EQ(call(false), "");
  EXPECT_EQ(buttons(0), kHeld | 0x2000);
  EXPECT_EQ(pad_script_state().read_count, 1u);
  // The peek has already logged this change, so the read that reaches it stays silent.
  EXPECT_EQ(call(true), "");  // read 1
  EXPECT_EQ(buttons(0), kHeld | 0x2000);
  // Two reads have been counted, so this peek looks at read 2, where circle is released. It
  // updates last_buttons even though it does not count.
  call(false);
  EXPECT_EQ(buttons(0), kHeld);
  EXPECT_EQ(pad_script_state().last_buttons, 0u);
}

TEST_F(PadScriptApply, AtMostSixtyFourSamplesChange) {
  use_script("0:triangle");
  // Samples nobody writes must read 0, so that a stray script button beyond the 64th would show.
  runtime.memory().zero(kPadScriptBuffer, 16 * 100);
  call(true, 100);
  // The handler answers 64 for the 100 asked; following the asked count would mark samples 64 to
  // 99 as well.
  for (u32 i = 0; i < 64; ++i) EXPECT_EQ(buttons(i), kHeld | 0x1000) << i;
  for (u32 i = 64; i < 100; ++i) EXPECT_EQ(buttons(i), 0u) << i;
}

TEST_F(PadScriptApply, OnlyTheSamplesTheHandlerAnsweredChange) {
  use_script("0:square");
  call(true, 8);
  EXPECT_EQ(buttons(7), kHeld | 0x8000);
  answer = 3;
  // The handler rewrites all 8 samples but answers 3, so only samples 0 to 2 may get square again.
  call(true, 8);
  for (u32 i = 0; i < 3; ++i) EXPECT_EQ(buttons(i), kHeld | 0x8000) << i;
  for (u32 i = 3; i < 8; ++i) EXPECT_EQ(buttons(i), kHeld) << i;
}

TEST_F(PadScriptApply, AHandlerAnsweringZeroStillGetsTheFirstSample) {
  use_script("0:cross");
  // The handler has written samples although it answers 0, and the first one must still receive
  // the script's buttons.
  answer = 0;
  call(true, 4);
  EXPECT_EQ(buttons(0), kHeld | 0x4000);
  EXPECT_EQ(buttons(1), kHeld);
  EXPECT_EQ(runtime.context().gpr[reg::v0], 0u);  // the handler's answer stands
  // A count of 0 is read as one sample.
  answer = -1;
  call(true, 0);
  EXPECT_EQ(buttons(0), kHeld | 0x4000);
}

// Over the built-in sceCtrl handlers, as the boot applies the module: the
// wrappers pass the call on and add the buttons to what it wrote.
class PadScriptModule : public GameLayerTest {};

TEST_F(PadScriptModule, WrapsTheBuiltInReads) {
  ::setenv("FARROW_PAD_SCRIPT", "0:cross:1", 1);
  bool read_called = false;
  bool peek_called = false;
  // The calls below go by number, so the numbers are looked up from the names under which the
  // handlers are bound.
  const u32 read_nid = nid_of("sceCtrl", "sceCtrlReadBufferPositive");
  const u32 peek_nid = nid_of("sceCtrl", "sceCtrlPeekBufferPositive");
  // The two handlers write different buttons, 0x200 here and 0x100 for the peek, so the result
  // also shows which of them was reached.
  registrar->bind("sceCtrl", "sceCtrlReadBufferPositive", [&](Runtime& rt, AllegrexContext& ctx) {
    read_called = true;
    rt.memory().store32(ctx.gpr[reg::a0] + 4, 0x200);
    tandril::hle_extension_set_return(ctx, 1);
  });
  registrar->bind("sceCtrl", "sceCtrlPeekBufferPositive", [&](Runtime& rt, AllegrexContext& ctx) {
    peek_called = true;
    rt.memory().store32(ctx.gpr[reg::a0] + 4, 0x100);
    tandril::hle_extension_set_return(ctx, 1);
  });
  // Runs after both handlers are bound, so that the wrappers are applied over them.
  const std::string out = install_module();
  EXPECT_NE(out.find("[farrow] pad script: 1 presses\n"), std::string::npos) << out;

  ctx().gpr[reg::a0] = kPadScriptBuffer;
  ctx().gpr[reg::a1] = 1;
  // The peek comes before any read, so it sees read 0 and leaves it uncounted: 0x100 | 0x4000 =
  // 0x4100, and the next read still gets cross.
  const Streams peek = streams_of([&] { runtime->call_hle("sceCtrl", peek_nid, ctx()); });
  EXPECT_EQ(peek.out, "[farrow] t=0ms pad script: buttons 0x4000 at read 0\n");
  EXPECT_TRUE(peek_called);
  EXPECT_EQ(word(kPadScriptBuffer + 4), 0x4100u);
  ctx().gpr[reg::a0] = kPadScriptBuffer;
  runtime->call_hle("sceCtrl", read_nid, ctx());
  EXPECT_TRUE(read_called);
  EXPECT_EQ(word(kPadScriptBuffer + 4), 0x4200u);
  EXPECT_EQ(ctx().gpr[reg::v0], 1u);
  ctx().gpr[reg::a0] = kPadScriptBuffer;
  runtime->call_hle("sceCtrl", read_nid, ctx());
  // The script holds cross for a single read, so the second read returns only what the handler
  // wrote.
  EXPECT_EQ(word(kPadScriptBuffer + 4), 0x200u);
}

}  // namespace
}  // namespace farrow::test
