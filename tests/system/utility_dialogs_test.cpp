// The on-screen keyboard, message and game-data install dialogs as the game
// drives them: status walks, the answer written in UTF-16, the keyboard the
// UI shows, and the log lines.

#include <gtest/gtest.h>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/switches.h"
#include "kernel/services_fixture.h"
#include "save_test_support.h"
#include "system/dialog_ui.h"
#include "system/register_system.h"
#include "system/utility_dialogs.h"

namespace velmora {
namespace {

using tandril::u32;

// set_osk clears 0x100 bytes from here, which ends exactly where kField begins. Moving either
// address closer would let one clearing wipe the other record.
constexpr u32 kParams = 0x08A00000;    // the OSK block
constexpr u32 kField = 0x08A00100;     // its field record
constexpr u32 kDescription = 0x08A00200;
constexpr u32 kInitial = 0x08A00400;
constexpr u32 kOutput = 0x08A00600;
constexpr u32 kText = 0x08A01000;      // UTF-16 round trips
constexpr u32 kMessage = 0x08A02000;   // the message dialog's block

// What the keyboard double was shown.
struct ShownKeyboard {
  // Request and completion are kept together so that a test can look at what was asked and answer
  // whenever it likes, in the place of a player.
  KeyboardRequest request;
  KeyboardCompletion completion;
};

// Calls the dialogs by name through the HLE layer, as a game would, and checks the guest memory
// they leave behind. The memory stick path does not exist, since the tests here do not save or
// load.
class UtilityDialogsTest : public tandril::test::ServicesTest {
 protected:
  void SetUp() override {
    // The base fixture has to be set up first, because the next line uses its registrar.
    ServicesTest::SetUp();
    register_utility(*registrar, "/nonexistent/ms0");
  }

  u32 utility(const std::string& name, std::initializer_list<u32> args = {}) {
    return call("sceUtility", name, args);
  }
  u32 word(u32 address) { return memory().read32(address); }

  // UTF-16LE units of text, from python.
  std::vector<std::uint16_t> utf16_of(const std::string& text) {
    // Python serves as an encoder independent of the code under test. The units travel as hex
    // digits, low byte first: 'A' arrives as "4100" and becomes 0x0041.
    const std::optional<std::string> hex = testing_support::run_python(
        {"-c", "import sys; sys.stdout.write(sys.argv[1].encode('utf-16-le').hex())", text});
    // An EXPECT, because gtest's ASSERT macros cannot be used in a function that returns a value.
    // The loop tests hex again, so a failed Python run gives an empty vector.
    EXPECT_TRUE(hex.has_value());
    std::vector<std::uint16_t> units;
    for (std::size_t i = 0; hex && i + 4 <= hex->size(); i += 4) {
      const unsigned lo = std::stoul(hex->substr(i, 2), nullptr, 16);
      const unsigned hi = std::stoul(hex->substr(i + 2, 2), nullptr, 16);
      units.push_back(static_cast<std::uint16_t>(lo | hi << 8));
    }
    return units;
  }
  void put_utf16(u32 address, const std::vector<std::uint16_t>& units) {
    for (std::size_t i = 0; i < units.size(); ++i) memory().store16(address + 2 * static_cast<u32>(i), units[i]);
    // The terminator is written even for an empty text, so a cleared string replaces a longer one
    // from an earlier call.
    memory().store16(address + 2 * static_cast<u32>(units.size()), 0);
  }
  // Reads exactly count units and does not stop at a zero, so tests can also look at what lies
  // behind the terminator.
  std::vector<std::uint16_t> units_at(u32 address, u32 count) {
    std::vector<std::uint16_t> units;
    for (u32 i = 0; i < count; ++i) units.push_back(memory().read16(address + 2 * i));
    return units;
  }

  // An OSK block with one field: capacity and output limit in units.
  void set_osk(u32 capacity, u32 output_limit, const std::string& description = "",
               const std::string& initial = "") {
    // The block has its size at +0, the number of fields at +48 and the field's address at +52.
    // The dialog answers in the zeroed words: result at +28, status at +56, and in the field
    // record at +44.
    memory().zero(kParams, 0x100);
    memory().zero(kField, 64);
    memory().store32(kParams, 68);
    memory().store32(kParams + 48, 1);
    memory().store32(kParams + 52, kField);
    put_utf16(kDescription, utf16_of(description));
    put_utf16(kInitial, utf16_of(initial));
    memory().store32(kField + 28, kDescription);
    memory().store32(kField + 32, kInitial);
    memory().store32(kField + 36, capacity);
    memory().store32(kField + 40, kOutput);
    memory().store32(kField + 48, output_limit);
    // A filler other than zero shows where writing stopped: a unit still 0xEEEE was not touched,
    // while cleared memory could pass for a terminator.
    for (u32 i = 0; i < 64; ++i) memory().store16(kOutput + 2 * i, 0xEEEE);
  }

  void use_name_entry(bool keyboard, const std::string& name) {
    // The lambda holds its own copies, since it runs later, when the dialog asks for a name.
    dialog_queries().name_entry = [keyboard, name] { return NameEntrySettings{keyboard, name}; };
  }
  void install_keyboard_double() {
    DialogUi ui;
    // Keeps the request and leaves it open by returning true without calling the completion. The
    // lambda holds this, so the UI must not be called once the fixture is gone.
    ui.show_keyboard = [this](KeyboardRequest&& request, KeyboardCompletion&& completion) {
      shown.push_back({std::move(request), std::move(completion)});
      return true;
    };
    install_dialog_ui(std::move(ui));
  }

  std::vector<ShownKeyboard> shown;
};

template <typename F>
std::string stdout_of(F&& f) {
  ::testing::internal::CaptureStdout();
  f();
  // The capture works below the C++ stream, so text still sitting in the buffer of std::cout could
  // be missed.
  std::cout.flush();
  return ::testing::internal::GetCapturedStdout();
}
template <typename F>
std::string utility_dialogs_stderr_of(F&& f) {
  ::testing::internal::CaptureStderr();
  f();
  return ::testing::internal::GetCapturedStderr();
}

TEST_F(UtilityDialogsTest, AFixedNameIsWrittenTruncatedToTheFieldAndTheStatusesWalkAndMirror) {
  use_name_entry(false, "Abcdefghijklmnopqrst");  // 20 characters
  // A capacity of 17 units includes the terminator, so 16 of the 20 characters fit.
  set_osk(17, 0);
  std::vector<u32> statuses, mirrored;
  // Records what the call returns and what the block holds after it. The block is already one step
  // on: the call that returns 1 leaves 2 in it, and the one that returns 4 leaves 0.
  const auto get_status = [&] {
    statuses.push_back(utility("sceUtilityOskGetStatus"));
    mirrored.push_back(word(kParams + 56));
  };
  EXPECT_EQ(utility("sceUtilityOskInitStart", {kParams}), 0u);
  EXPECT_EQ(word(kParams + 56), 1u);
  get_status();  // 1 -> 2
  // The call that returns 2 writes the answer before it moves the status to 3, so the text is in
  // place by the time a game sees 3.
  const std::string out = stdout_of(get_status);  // writes the answer
  get_status();
  EXPECT_EQ(utility("sceUtilityOskShutdownStart"), 0u);
  get_status();
  get_status();
  EXPECT_EQ(statuses, (std::vector<u32>{1, 2, 3, 4, 0}));
  EXPECT_EQ(mirrored, (std::vector<u32>{2, 3, 3, 0, 0}));
  // The log names the whole configured text, all 20 characters, although the field takes only 16.
  EXPECT_EQ(out, "[osk] entered \"Abcdefghijklmnopqrst\"\n");
  std::vector<std::uint16_t> expected = utf16_of("Abcdefghijklmnop");
  expected.push_back(0);
  expected.push_back(0xEEEE);
  EXPECT_EQ(units_at(kOutput, 18), expected);
  // 2 in the field and 0 in the block mean that text was entered; a cancelled keyboard leaves 1 in
  // both.
  EXPECT_EQ(word(kField + 44), 2u);
  EXPECT_EQ(word(kParams + 28), 0u);
}

TEST_F(UtilityDialogsTest, TheTextLimitFollowsCapacityAndOutputLimit) {
  struct Case {
    u32 capacity, output_limit, limit;
  };
  // One unit of the capacity goes to the terminator, and a nonzero output limit cuts further: 17
  // and 10 give 10, 17 and 40 give 16. A limit of 0 means none was set. A capacity of 0 must give
  // 0 and not wrap below zero.
  for (const Case& c : std::vector<Case>{{17, 0, 16}, {17, 10, 10}, {17, 40, 16}, {0, 0, 0}, {1, 5, 0}}) {
    set_osk(c.capacity, c.output_limit);
    EXPECT_EQ(osk_text_limit(memory(), kField), c.limit) << c.capacity << "/" << c.output_limit;
  }
  // An output limit of 10: eleven units with the terminator.
  use_name_entry(false, "Abcdefghijklmnopqrst");
  set_osk(17, 10);
  utility("sceUtilityOskInitStart", {kParams});
  utility("sceUtilityOskGetStatus");
  // At status 2 the answer is written by whichever call comes first, Update here and GetStatus in
  // the test before.
  stdout_of([&] { utility("sceUtilityOskUpdate", {1}); });
  std::vector<std::uint16_t> expected = utf16_of("Abcdefghij");
  expected.push_back(0);
  expected.push_back(0xEEEE);
  EXPECT_EQ(units_at(kOutput, 12), expected);
}

TEST_F(UtilityDialogsTest, Utf16ReadsAndWritesMatchPython) {
  // The samples cover UTF-8 sequences of one to four bytes; the tree, U+1F333, needs two UTF-16
  // units.
  for (const std::string text : {"Ann", "Farrow 2", "\xE3\x81\x82\xE3\x81\x84\xE3\x81\x86",  // kana
                                 "\xF0\x9F\x8C\xB3 oak", "\xC3\xA9t\xC3\xA9"}) {
    const std::vector<std::uint16_t> units = utf16_of(text);
    memory().zero(kText, 128);
    write_utf16(memory(), kText, text, 64);
    std::vector<std::uint16_t> written = units_at(kText, static_cast<u32>(units.size()) + 1);
    std::vector<std::uint16_t> expected = units;
    expected.push_back(0);
    EXPECT_EQ(written, expected) << text;
    EXPECT_EQ(read_utf16(memory(), kText, 64), text);
  }
  // A pair split by the unit count: the high half alone.
  put_utf16(kText, utf16_of("\xF0\x9F\x8C\xB3"));
  // The tree is the pair D83C DF33. Reading one unit gives only D83C, which is encoded by itself
  // as three bytes rather than dropped or replaced.
  EXPECT_EQ(read_utf16(memory(), kText, 1), "\xED\xA0\xBC");
  EXPECT_EQ(read_utf16(memory(), 0, 8), "");

  // A surrogate pair that does not fit ends the text: 15 letters, then a
  // tree, in 17 units with the terminator.
  const std::string fifteen = "abcdefghijklmno";
  memory().zero(kText, 128);
  // Fifteen letters, two units for the tree and the terminator would need 18 units. The pair is
  // left out whole, so no lone half ends up in the free place.
  write_utf16(memory(), kText, fifteen + "\xF0\x9F\x8C\xB3", 17);
  std::vector<std::uint16_t> expected = utf16_of(fifteen);
  expected.push_back(0);
  // The first zero is the terminator, the second the cleared memory behind it, where half a pair
  // would show.
  expected.push_back(0);
  EXPECT_EQ(units_at(kText, 17), expected);

  // Lenient UTF-8: a lone continuation byte is a character of its own; a
  // sequence cut by the end of the text ends early, never reading past it.
  struct Lenient {
    std::string text;
    std::vector<std::uint16_t> units;
  };
  // A lead byte gives its payload bits even when the sequence is cut: E3 81 leaves 3 and 1, joined
  // as 3 << 6 | 1 = 0xC1, and a lone C3 leaves 3.
  for (const Lenient& c : std::vector<Lenient>{{"\x80", {0x80}},
                                               {"A\xE3\x81", {0x41, 0x3 << 6 | 0x01}},
                                               {"\xF0", {0x0}},
                                               {"\xC3", {0x3}}}) {
    memory().zero(kText, 16);
    // The memory was just cleared, which would hide a missing terminator, so the place where it
    // belongs gets another value first.
    memory().store16(kText + 2 * static_cast<u32>(c.units.size()), 0xEEEE);
    write_utf16(memory(), kText, c.text, 8);
    std::vector<std::uint16_t> expected_units = c.units;
    expected_units.push_back(0);
    EXPECT_EQ(units_at(kText, static_cast<u32>(expected_units.size())), expected_units);
  }
  // Nothing at address 0 or with no room.
  write_utf16(memory(), 0, "x", 4);
  memory().store16(kText, 0x1234);
  // With room for 0 units not even a terminator may be written, so the stored 0x1234 has to
  // survive.
  write_utf16(memory(), kText, "x", 0);
  EXPECT_EQ(memory().read16(kText), 0x1234);
}

TEST_F(UtilityDialogsTest, TheKeyboardIsShownWithTheFieldsTextAndAnswersLater) {
  use_name_entry(true, "Player");
  install_keyboard_double();
  set_osk(17, 0, "", "Bo");
  std::string out = stdout_of([&] { EXPECT_EQ(utility("sceUtilityOskInitStart", {kParams}), 0u); });
  EXPECT_EQ(out, "[osk] on-screen keyboard open, up to 16 characters\n");
  ASSERT_EQ(shown.size(), 1u);
  // With no description in the field the title falls back to this text. The field's initial text
  // is offered for editing, and the configured name "Player" is not used.
  EXPECT_EQ(shown[0].request.title, "Enter a name");
  EXPECT_EQ(shown[0].request.prompt, "");
  EXPECT_EQ(shown[0].request.text, "Bo");
  EXPECT_EQ(shown[0].request.max_length, 16u);
  ASSERT_TRUE(shown[0].request.accept);
  EXPECT_TRUE(shown[0].request.accept('A'));
  // 0x3042 is a kana letter: the keyboard takes 'A' but refuses this one.
  EXPECT_FALSE(shown[0].request.accept(0x3042));

  // No answer yet: the status stays 2.
  EXPECT_EQ(utility("sceUtilityOskGetStatus"), 1u);
  EXPECT_EQ(utility("sceUtilityOskGetStatus"), 2u);
  EXPECT_EQ(utility("sceUtilityOskGetStatus"), 2u);
  EXPECT_EQ(word(kParams + 56), 2u);
  // Stricter than the savedata dialog, which only warns: before status 3 both a shutdown and a
  // second start are refused with 0x80110001, and the open keyboard carries on.
  EXPECT_EQ(utility("sceUtilityOskShutdownStart"), 0x80110001u) << "not finished";
  EXPECT_EQ(utility("sceUtilityOskInitStart", {kParams}), 0x80110001u) << "a dialog is active";

  // The answer is taken up by the next GetStatus, which logs it, still returns 2 and moves the
  // status on; the game sees 3 one call later.
  shown[0].completion(std::string("Ann"));
  out = stdout_of([&] { EXPECT_EQ(utility("sceUtilityOskGetStatus"), 2u); });
  EXPECT_EQ(out, "[osk] entered \"Ann\"\n");
  std::vector<std::uint16_t> expected = utf16_of("Ann");
  expected.push_back(0);
  EXPECT_EQ(units_at(kOutput, 4), expected);
  EXPECT_EQ(word(kField + 44), 2u);
  EXPECT_EQ(word(kParams + 28), 0u);
  EXPECT_EQ(utility("sceUtilityOskGetStatus"), 3u);

  // A description is the title.
  EXPECT_EQ(utility("sceUtilityOskShutdownStart"), 0u);
  // The walk has to reach 0 before a new keyboard can open, since InitStart is refused while a
  // dialog is active.
  EXPECT_EQ(utility("sceUtilityOskGetStatus"), 4u);
  EXPECT_EQ(utility("sceUtilityOskGetStatus"), 0u);
  set_osk(9, 0, "Your name", "");
  stdout_of([&] { utility("sceUtilityOskInitStart", {kParams}); });
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].request.title, "Your name");
  EXPECT_EQ(shown[1].request.max_length, 8u);
}

TEST_F(UtilityDialogsTest, ACancelledKeyboardLeavesTheBufferAndSaysSo) {
  use_name_entry(true, "Player");
  install_keyboard_double();
  set_osk(17, 0, "Name", "Bo");
  stdout_of([&] { utility("sceUtilityOskInitStart", {kParams}); });
  ASSERT_EQ(shown.size(), 1u);
  // An empty optional is how the UI reports a cancel. It comes before the first status call here,
  // yet the game still has to walk through 1 to reach the answer.
  shown[0].completion(std::nullopt);
  utility("sceUtilityOskGetStatus");
  const std::string out = stdout_of([&] { utility("sceUtilityOskUpdate", {1}); });
  EXPECT_EQ(out, "[osk] cancelled\n");
  // Not even a terminator is written on a cancel, so the game's former text stays whole.
  EXPECT_EQ(units_at(kOutput, 2), (std::vector<std::uint16_t>{0xEEEE, 0xEEEE}));
  EXPECT_EQ(word(kField + 44), 1u);
  EXPECT_EQ(word(kParams + 28), 1u);
  EXPECT_EQ(utility("sceUtilityOskGetStatus"), 3u);
}

TEST_F(UtilityDialogsTest, WithoutRoomOrAUiTheAnswerComesAtOnce) {
  struct Case {
    const char* name;
    bool keyboard;
    bool ui;
    u32 capacity;
    std::string initial;
    std::string answer;
  };
  // The answer is the initial text if there is one, otherwise the configured name. A keyboard
  // opens only when it is wanted, a UI is installed and at least one character fits.
  const std::vector<Case> cases = {
      {"fixed, empty initial text: the name", false, true, 17, "", "Player"},
      {"fixed, initial text", false, true, 17, "Bo", "Bo"},
      {"keyboard, no room: the name, of which nothing fits", true, true, 1, "", "Player"},
      {"keyboard, no UI", true, false, 17, "", "Player"},
  };
  for (const Case& c : cases) {
    // The previous case left its dialog at status 3, and InitStart would be refused. The UI is
    // cleared too, so that the case without one really runs without the double.
    reset_utility_dialogs();
    reset_dialog_ui();
    shown.clear();
    if (c.ui) install_keyboard_double();
    use_name_entry(c.keyboard, "Player");
    set_osk(c.capacity, 0, "", c.initial);
    const std::string opened = stdout_of([&] { utility("sceUtilityOskInitStart", {kParams}); });
    // Silence from InitStart means no keyboard was opened; opening one prints a line with its
    // character limit.
    EXPECT_EQ(opened, "") << c.name;
    EXPECT_TRUE(shown.empty()) << c.name;
    utility("sceUtilityOskGetStatus");
    const std::string out = stdout_of([&] { utility("sceUtilityOskGetStatus"); });
    EXPECT_EQ(out, "[osk] entered \"" + c.answer + "\"\n") << c.name;
    EXPECT_EQ(utility("sceUtilityOskGetStatus"), 3u) << c.name;
    // The limit is 1 - 1 = 0 characters, so the log still names "Player" while the buffer gets an
    // empty string.
    if (c.capacity == 1) {
      EXPECT_EQ(memory().read16(kOutput), 0u) << "only the terminator fits";
    }
  }
  // No field at all: answered, nothing written but the block's words.
  reset_utility_dialogs();
  set_osk(17, 0);
  // The field's address stays in the block, so only the count of 0 tells that there is none. The
  // untouched field record and output buffer show that the count is obeyed.
  memory().store32(kParams + 48, 0);
  utility("sceUtilityOskInitStart", {kParams});
  utility("sceUtilityOskGetStatus");
  stdout_of([&] { utility("sceUtilityOskGetStatus"); });
  EXPECT_EQ(word(kField + 44), 0u);
  EXPECT_EQ(memory().read16(kOutput), 0xEEEE);
  EXPECT_EQ(word(kParams + 28), 0u);
}

TEST_F(UtilityDialogsTest, TheTraceDumpsTheBlockAndTheFieldsTexts) {
  ::setenv("FARROW_TRACE_OSK", "", 1);
  // Switches are read once and remembered, so a variable set in the middle of a run has no effect
  // until the cache is dropped.
  reset_cached_switches();
  use_name_entry(false, "Player");
  set_osk(17, 0, "", "Bo");
  const std::string out = stdout_of([&] { utility("sceUtilityOskInitStart", {kParams}); });
  // The block is dumped as 17 words, its 68 bytes, and the field as 16, with offsets in hex: +10
  // is byte 16. Texts are listed by unit up to and including the terminator. The output buffer
  // holds only filler, so its line ends at a fixed limit instead.
  const std::string expected =
      "[osk-trace] InitStart 0x08A00000, status 0\n"
      "[osk-trace]   params +0: 0x00000044 0x00000000 0x00000000 0x00000000\n"
      "[osk-trace]   params +10: 0x00000000 0x00000000 0x00000000 0x00000000\n"
      "[osk-trace]   params +20: 0x00000000 0x00000000 0x00000000 0x00000000\n"
      "[osk-trace]   params +30: 0x00000001 0x08A00100 0x00000000 0x00000000\n"
      "[osk-trace]   params +40: 0x00000000\n"
      "[osk-trace]   field +0: 0x00000000 0x00000000 0x00000000 0x00000000\n"
      "[osk-trace]   field +10: 0x00000000 0x00000000 0x00000000 0x08A00200\n"
      "[osk-trace]   field +20: 0x08A00400 0x00000011 0x08A00600 0x00000000\n"
      "[osk-trace]   field +30: 0x00000000 0x00000000 0x00000000 0x00000000\n"
      "[osk-trace]   field+28 -> @0x08A00200: 0\n"
      "[osk-trace]   field+32 -> @0x08A00400: 42 6f 0\n"
      "[osk-trace]   field+40 -> @0x08A00600: eeee eeee eeee eeee eeee eeee eeee eeee eeee eeee eeee eeee eeee "
      "eeee eeee eeee eeee eeee eeee eeee eeee eeee eeee eeee eeee eeee eeee eeee eeee eeee eeee eeee eeee eeee "
      "eeee eeee eeee eeee eeee eeee\n";
  EXPECT_EQ(out, expected);
  // Update at status 1 does not move the walk, so the GetStatus after it still returns 1. The
  // savedata dialog differs here: its Update moves 1 to 2.
  EXPECT_EQ(stdout_of([&] { utility("sceUtilityOskUpdate", {1}); }), "[osk-trace] Update(1), status 1\n");
  EXPECT_EQ(stdout_of([&] { utility("sceUtilityOskGetStatus"); }), "[osk-trace] GetStatus -> 1\n");
}

TEST_F(UtilityDialogsTest, TheMessageDialogLogsItsTextAndAnswersYesAtOnce) {
  // The block holds the result at +28, the mode at +52, an error number at +56, the text at +60,
  // the options at +572 and the button at +576. The result starts as 0xFFFF so that the 0 the
  // dialog writes can be told from memory left alone.
  const auto set_block = [&](u32 size, u32 mode, u32 options, const std::string& text) {
    memory().zero(kMessage, 0x300);
    memory().store32(kMessage, size);
    memory().store32(kMessage + 28, 0xFFFF);
    memory().store32(kMessage + 52, mode);
    memory().store32(kMessage + 56, 0x80110327);
    put_string(kMessage + 60, text);
    memory().store32(kMessage + 572, options);
  };
  struct Case {
    u32 size, mode, options;
    const char* line;
    u32 button;
  };
  // Option 0x10 asks yes or no and 0x100 makes no the default, but the answer is yes either way. A
  // block of 579 bytes is one short of holding the button word, so its options are ignored and the
  // button stays 0. Mode 0 shows the error number in place of the text.
  const std::vector<Case> cases = {
      {580, 1, 0x110, "[msgdialog] \"Save?\" [yes/no] [default no] -> yes\n", 1},
      {580, 1, 0x10, "[msgdialog] \"Save?\" [yes/no] -> yes\n", 1},
      {580, 1, 0, "[msgdialog] \"Save?\" -> ok\n", 1},
      {579, 1, 0x110, "[msgdialog] \"Save?\" -> ok\n", 0},
      {580, 0, 0, "[msgdialog] error 0x80110327\n", 1},
  };
  for (const Case& c : cases) {
    set_block(c.size, c.mode, c.options, "Save?");
    const std::string err = utility_dialogs_stderr_of([&] { EXPECT_EQ(utility("sceUtilityMsgDialogInitStart", {kMessage}), 0u); });
    EXPECT_EQ(err, c.line);
    EXPECT_EQ(word(kMessage + 576), c.button) << c.line;
    EXPECT_EQ(word(kMessage + 28), 0u);
  }

  // The status walk; a shutdown before the end warns and still shuts down.
  std::vector<u32> statuses;
  // The walk belongs to the last case above. Starting again with the earlier dialogs still open
  // was accepted each time, unlike the keyboard.
  for (int i = 0; i < 4; ++i) statuses.push_back(utility("sceUtilityMsgDialogGetStatus"));
  EXPECT_EQ(utility("sceUtilityMsgDialogShutdownStart"), 0u);
  statuses.push_back(utility("sceUtilityMsgDialogGetStatus"));
  statuses.push_back(utility("sceUtilityMsgDialogGetStatus"));
  EXPECT_EQ(statuses, (std::vector<u32>{1, 2, 3, 3, 4, 0}));
  EXPECT_EQ(utility("sceUtilityMsgDialogShutdownStart"), 0x80110001u);
  utility_dialogs_stderr_of([&] { utility("sceUtilityMsgDialogInitStart", {kMessage}); });
  const std::string err = utility_dialogs_stderr_of([&] { EXPECT_EQ(utility("sceUtilityMsgDialogShutdownStart"), 0u); });
  EXPECT_EQ(err, "[msgdialog] ShutdownStart before the dialog finished\n");
  // The shutdown left the status at 4 and Update moves it to 0, so this game never gets to read 4.
  EXPECT_EQ(utility("sceUtilityMsgDialogUpdate"), 0u);
  EXPECT_EQ(utility("sceUtilityMsgDialogGetStatus"), 0u);
}

TEST_F(UtilityDialogsTest, TheBuiltInInstallReportsSuccessOnceAndCopiesNothing) {
  constexpr u32 kInstall = 0x08A03000;
  memory().zero(kInstall, 64);
  memory().store32(kInstall, 20);
  memory().store32(kInstall + 28, 0xFFFF);
  const char* note =
      "[gamedata] the game asked the shell to install its data; the dialog reports success but nothing has been "
      "copied, so anything the game expects to find installed is not there\n";
  std::string err = utility_dialogs_stderr_of([&] { EXPECT_EQ(utility("sceUtilityGamedataInstallInitStart", {kInstall}), 0u); });
  EXPECT_EQ(err, note);
  EXPECT_EQ(word(kInstall + 28), 0u);
  // The note is held back the second time, but the start itself is still carried out.
  err = utility_dialogs_stderr_of([&] { utility("sceUtilityGamedataInstallInitStart", {kInstall}); });
  EXPECT_EQ(err, "") << "once per run";

  ::setenv("FARROW_TRACE_SAVEDATA", "1", 1);
  // The dump covers the stated size rounded up to rows of 16: 20 bytes give two rows. The nonzero
  // bytes from +32 on would show if it went further.
  for (u32 i = 0; i < 32; ++i) memory().store8(kInstall + 32 + i, static_cast<std::uint8_t>(i));
  const std::string out = stdout_of([&] { utility("sceUtilityGamedataInstallInitStart", {kInstall}); });
  EXPECT_EQ(out,
            "[gamedata] InitStart params=0x08A03000 size=20\n"
            "[gamedata]   +0x00000000 14 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 \n"
            "[gamedata]   +0x00000010 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 \n");

  // GetStatus returns 1 and moves on to 2, Update moves 2 to 3, and Abort closes the dialog like a
  // shutdown, giving 4 and then 0.
  std::vector<u32> statuses;
  statuses.push_back(utility("sceUtilityGamedataInstallGetStatus"));
  utility("sceUtilityGamedataInstallUpdate");
  statuses.push_back(utility("sceUtilityGamedataInstallGetStatus"));
  EXPECT_EQ(utility("sceUtilityGamedataInstallAbort"), 0u);
  statuses.push_back(utility("sceUtilityGamedataInstallGetStatus"));
  statuses.push_back(utility("sceUtilityGamedataInstallGetStatus"));
  EXPECT_EQ(statuses, (std::vector<u32>{1, 3, 4, 0}));
  // With no dialog open ShutdownStart is refused, while Abort returns 0 and leaves the status at
  // 0.
  EXPECT_EQ(utility("sceUtilityGamedataInstallShutdownStart"), 0x80110001u);
  EXPECT_EQ(utility("sceUtilityGamedataInstallAbort"), 0u);
  EXPECT_EQ(utility("sceUtilityGamedataInstallGetStatus"), 0u);
}

TEST_F(UtilityDialogsTest, RegistrationBindsTheDialogsInOrderThenSavedata) {
  // A registrar of its own, so that what it has comes from this call and not from the registration
  // in SetUp.
  tandril::HleRegistrar fresh(*runtime);
  register_utility(fresh, "/nonexistent/ms0");
  const std::vector<std::string> names = {
      "sceUtilityOskInitStart", "sceUtilityOskUpdate", "sceUtilityOskGetStatus", "sceUtilityOskShutdownStart",
      "sceUtilityMsgDialogInitStart", "sceUtilityMsgDialogUpdate", "sceUtilityMsgDialogGetStatus",
      "sceUtilityMsgDialogShutdownStart", "sceUtilityGamedataInstallInitStart", "sceUtilityGamedataInstallUpdate",
      "sceUtilityGamedataInstallGetStatus", "sceUtilityGamedataInstallShutdownStart",
      "sceUtilityGamedataInstallAbort", "sceUtilitySavedataInitStart"};
  // Functions are looked up by the number nid_of derives from library and function name, so a
  // misspelt name here or in the registration fails for that entry.
  for (const std::string& name : names) EXPECT_TRUE(fresh.has("sceUtility", nid_of("sceUtility", name))) << name;
}

}  // namespace
}  // namespace velmora
