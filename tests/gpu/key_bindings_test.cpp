/*
 * Pins down the rules by which key codes are named, parsed, bound to actions and sampled. Code 0
 * means no key, codes up to 511 are keyboard keys and 513 to 517 mouse buttons, while 512 has no
 * name. An action holds at most two keys, and the editing functions keep slot 1 filled before slot
 * 2. Text goes through the parser into such a pair, the pairs make up a KeyBindings, and sampling
 * turns that into stick, camera, button and jump values. Cases that change bindings work on their
 * own copy of the defaults, so they can run in any order.
 */
#include "gpu/key_bindings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

namespace velmora::gpu {
namespace {

TEST(KeyBindings, ActionTable) {
  EXPECT_STREQ(binding_action(0).id, "stick_up");
  EXPECT_STREQ(binding_action(0).label, "Move forward");
  EXPECT_STREQ(binding_action(kActionCross).id, "cross");
  // Labels are compared byte by byte, and the escapes keep the expected bytes independent of the
  // source file's encoding.
  EXPECT_STREQ(binding_action(kActionCross).label, "\xC3\x97");
  EXPECT_STREQ(binding_action(kActionTriangle).label, "\xE2\x96\xB3");
  EXPECT_STREQ(binding_action(20).id, "jump");
  EXPECT_EQ(binding_action_buttons(kActionSquare), 0x8000u);
  EXPECT_EQ(binding_action_buttons(kActionDpadLeft), 0x0080u);
  // Stick directions have no button bit, since they end up in the stick axes instead.
  EXPECT_EQ(binding_action_buttons(kActionStickUp), 0u);
  std::set<std::string> ids;
  for (std::uint8_t i = 0; i < kBindingActionCount; ++i) ids.insert(binding_action(i).id);
  // A set drops duplicates, so the sizes match only while every action has an id of its own.
  EXPECT_EQ(ids.size(), kBindingActionCount);
}

TEST(KeyBindings, KeyNames) {
  struct Case {
    KeyCode code;
    const char* name;
  } cases[] = {
      {0, ""},
      {512, ""},
      {518, ""},
      {600, ""},
      {4, "A"},
      {29, "Z"},
      {39, "0"},
      {44, "Space"},
      {49, "\\"},
      {50, "#"},
      {56, "/"},
      {83, "Numlock"},
      {99, "Keypad Period"},
      {101, "Key 101"},
      {223, "Key 223"},
      {225, "Left Shift"},
      {511, "Key 511"},
      {513, "Mouse Left"},
      {514, "Mouse Middle"},
      {515, "Mouse Right"},
      {516, "Mouse 4"},
      {517, "Mouse 5"},
  };
  for (const Case& c : cases) EXPECT_EQ(key_name(c.code), c.name) << c.code;
}

// Names have to survive a round trip, including the "Key N" form given to codes without a proper
// name, such as 101. Code 512 is left out because its name is empty, which parses as 0.
TEST(KeyBindings, EveryCodeWithANameParsesBack) {
  for (unsigned code = 1; code <= 517; ++code) {
    if (code == 512) continue;
    EXPECT_EQ(parse_key_name(key_name(static_cast<KeyCode>(code))), code) << key_name(static_cast<KeyCode>(code));
  }
}

// Result 0 stands for "no such key". Case and surrounding blanks don't matter, and "Key N" takes
// blanks and a plus sign before a number from 1 to 511. A number too large for the range gives 0
// rather than wrapping round to some valid code.
TEST(KeyBindings, ParsesKeyNames) {
  struct Case {
    const char* text;
    KeyCode code;
  } cases[] = {
      {"mouse right", 515}, {" \tMOUSE 5\n", 517},  {"f", 9},       {"left shift", 225}, {"keypad 0", 98},
      {"Return", 40},       {"RETURN", 40},         {"escape", 41}, {"Esc", 41},         {"Key 300", 300},
      {"key +7", 7},        {"KEY   12", 12},       {"Key 1", 1},   {"Key 511", 511},    {"Key 0", 0},
      {"Key 512", 0},       {"Key 12x", 0},         {"Key -3", 0},  {"Key +", 0},        {"Key", 0},
      {"Key ", 0},          {"Key 99999999999", 0}, {"Returns", 0}, {"Mouse", 0},        {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_key_name(c.text), c.code) << '"' << c.text << '"';
}

TEST(KeyBindings, FormatsActionKeys) {
  EXPECT_EQ(format_action_keys({513, 9}), "Mouse Left / F");
  // An empty slot leaves no separator behind, even when it is the first one.
  EXPECT_EQ(format_action_keys({0, 44}), "Space");
  EXPECT_EQ(format_action_keys({0, 0}), "");
  EXPECT_EQ(format_action_keys({101, 0}), "Key 101");
}

// The separator is a slash with blanks around it, which keeps the slash key itself bindable: "/ /
// ." gives {56, 55}, whereas "W/A" is read as one unknown name. Empty or blank text is accepted
// and means that the action has no keys.
TEST(KeyBindings, ParsesBindingText) {
  struct Case {
    const char* text;
    ActionKeys keys;
  } accepted[] = {
      {"mouse right / f", {515, 9}},
      {"  Mouse Right  /  F ", {515, 9}},  // each part is trimmed again
      {"Return", {40, 0}},
      {"escape", {41, 0}},
      {"Key 300", {300, 0}},
      {"/ / .", {56, 55}},
      {"", {0, 0}},
      {" \t ", {0, 0}},
  };
  for (const Case& c : accepted) {
    // Starting from nonzero keys shows that a successful parse overwrites both slots, also with
    // zeros.
    ActionKeys out{1, 2};
    EXPECT_TRUE(parse_key_binding(c.text, out)) << c.text;
    EXPECT_EQ(out, c.keys) << c.text;
  }
  const char* refused[] = {"Key 0", "Key 512", "Key 12x", "Key", "W / A / S", "W/A", "W / ", "W / nothing", "Nothing"};
  for (const char* text : refused) {
    // A refused text must leave the caller's keys as they were, even if its first part was valid,
    // as in "W / nothing".
    ActionKeys out{26, 4};
    EXPECT_FALSE(parse_key_binding(text, out)) << text;
    EXPECT_EQ(out, (ActionKeys{26, 4})) << text;
  }
}

TEST(KeyBindings, AssignTakesAwayMovesAndReplaces) {
  KeyBindings bindings = default_key_bindings();
  const KeyCode space = 44, e = 8, q = 20, z = 29, x = 27;

  bindings.keys[kActionCross] = {space, e};
  // Square starts out empty so that the key assigned to it further down lands in slot 1.
  bindings.keys[kActionSquare] = {0, 0};
  bindings.assign(kActionCross, space);  // pressing a key the action has takes it away
  EXPECT_EQ(bindings.keys[kActionCross], (ActionKeys{e, 0}));

  bindings.assign(kActionCross, q);  // Q moves from l to cross
  EXPECT_EQ(bindings.keys[kActionCross], (ActionKeys{e, q}));
  EXPECT_EQ(bindings.keys[kActionL], (ActionKeys{0, 0}));

  bindings.assign(kActionCross, z);  // a third key replaces slot 2
  EXPECT_EQ(bindings.keys[kActionCross], (ActionKeys{e, z}));

  bindings.keys[kActionStart] = {x, 40};
  bindings.assign(kActionSquare, x);  // the other action is compacted
  EXPECT_EQ(bindings.keys[kActionStart], (ActionKeys{40, 0}));
  EXPECT_EQ(bindings.keys[kActionSquare], (ActionKeys{x, 0}));

  const KeyBindings before = bindings;
  // Assigning code 0 changes nothing; it doesn't clear the action.
  bindings.assign(kActionSquare, 0);
  EXPECT_EQ(bindings, before);
}

// Actions flagged as explicit keep their keys, and the others lose any key that an explicit action
// holds. Here cross loses its default Space to triangle, and start loses 40 to select and square,
// so {40, 43} becomes {43, 0}.
TEST(KeyBindings, DropDefaultConflicts) {
  KeyBindings bindings = default_key_bindings();
  std::array<bool, kBindingActionCount> explicit_actions{};
  bindings.keys[kActionTriangle] = {44, 0};  // Space, set in the file
  explicit_actions[kActionTriangle] = true;
  // Circle isn't flagged, yet it keeps both keys because no explicit action claims 515 or 9.
  bindings.keys[kActionCircle] = {515, 9};
  bindings.keys[kActionStart] = {40, 43};
  bindings.keys[kActionSelect] = {40, 0};  // explicit, shares Enter with start's slot 1
  explicit_actions[kActionSelect] = true;
  bindings.keys[kActionSquare] = {40, 0};  // a second explicit action may keep the same key
  explicit_actions[kActionSquare] = true;

  drop_default_conflicts(bindings, explicit_actions);
  EXPECT_EQ(bindings.keys[kActionCross], (ActionKeys{0, 0}));
  EXPECT_EQ(bindings.keys[kActionStart], (ActionKeys{43, 0}));  // slot 2 moves up
  EXPECT_EQ(bindings.keys[kActionSelect], (ActionKeys{40, 0}));
  EXPECT_EQ(bindings.keys[kActionSquare], (ActionKeys{40, 0}));
  EXPECT_EQ(bindings.keys[kActionCircle], (ActionKeys{515, 9}));
  EXPECT_EQ(bindings.keys[kActionTriangle], (ActionKeys{44, 0}));
}

// Both tables are in action order and are indexed up to kBindingActionCount, so a new action needs
// an entry in each of them. The last entry, jump, is unbound in both layouts.
TEST(KeyBindings, Layouts) {
  const KeyBindings& defaults = default_key_bindings();
  const char* expected_default[] = {"W",     "A",    "S",    "D",          "Mouse Left",  "Mouse Right / F",
                                    "Space", "E",    "Q",    "Left Shift", "Enter / Tab", "Backspace",
                                    "Up",    "Left", "Down", "Right",      "I",           "J",
                                    "K",     "L",    ""};
  const KeyBindings& classic = base_key_bindings();
  const char* expected_classic[] = {
      "I",  "J",    "K",    "L",     "S", "X", "Z", "A", "Q", "W", "Enter", "Right Shift / Backspace",
      "Up", "Left", "Down", "Right", "",  "",  "",  "",  ""};
  for (std::size_t i = 0; i < kBindingActionCount; ++i) {
    EXPECT_EQ(format_action_keys(defaults.keys[i]), expected_default[i]) << binding_action(i).id;
    EXPECT_EQ(format_action_keys(classic.keys[i]), expected_classic[i]) << binding_action(i).id;
  }
}

TEST(KeyBindings, Sampling) {
  KeyBindings bindings = default_key_bindings();
  // The default layout gives jump no key, so one is bound here to make its flag testable.
  bindings.keys[kActionJump] = {30, 0};
  std::set<KeyCode> down;
  std::vector<KeyCode> asked;
  // Records each code it is asked about, so the case can check which keys were queried as well as
  // what came out.
  auto is_down = [&](KeyCode code) {
    asked.push_back(code);
    return down.count(code) != 0;
  };

  EXPECT_EQ(sample_key_bindings(bindings, is_down).buttons, 0u);
  for (KeyCode code : asked) EXPECT_NE(code, 0);  // empty slots are never asked

  down = {4, 7, 26, 9, 44, 13, 30};  // A and D, W, F (circle slot 2), Space, J, 1
  asked.clear();
  const BindingSample sample = sample_key_bindings(bindings, is_down);
  EXPECT_EQ(sample.stick_x, 0);  // both directions cancel
  // W alone pushes the stick up, and up is the negative end of the axis.
  EXPECT_EQ(sample.stick_y, -127);
  EXPECT_EQ(sample.camera_x, -127);
  EXPECT_EQ(sample.camera_y, 0);
  // F and Space add one bit each, 0x6000 together. Jump is reported through its own flag and adds
  // no button bit.
  EXPECT_EQ(sample.buttons, 0x2000u | 0x4000u);
  EXPECT_TRUE(sample.jump);

  down = {515, 9};  // slot 2 is asked only when slot 1 is not down
  asked.clear();
  sample_key_bindings(bindings, is_down);
  // F is held as well, so its absence from the list shows that the query stopped at slot 1.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), KeyCode{9}), 0);
}

}  // namespace
}  // namespace velmora::gpu
