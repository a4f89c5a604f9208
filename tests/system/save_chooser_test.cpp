// The list modes: the chooser shown through the UI's seam (a double here),
// the choice made without one, and guest names the store refuses.

#include <gtest/gtest.h>

#include "savedata_fixture.h"

namespace velmora::test {
namespace {

using testing_support::read_bytes;
using testing_support::write_bytes;

// Runs list-mode save requests against a double of the UI that keeps each chooser in shown instead
// of displaying it. A test fills the guest's parameter block, calls init_start, polls get_status,
// hands answer a row index or nothing, and then checks the result code, guest memory and the files
// under PSP/SAVEDATA. An answer takes effect only in a later poll, so the order of those calls
// matters. Tests that install no double get their result straight from init_start. The DialogUi
// tests at the end exercise the seam's own functions without any save.
class SaveChooserTest : public SavedataTest {
 protected:
  // A (loadable, two-line detail), B (missing), C (damaged: a corrupt
  // PARAM.SFO and no previous copy), D (loadable, empty detail).
  void put_saves() {
    put_save("GAME", "A", "data of A", "Forest camp\nDay 3");
    put_save("GAME", "C", "data of C");
    // Only PARAM.SFO is overwritten, so the folder and its data file stay. That makes C present
    // but unreadable, where B has no folder at all.
    write_bytes(ms0 / "PSP" / "SAVEDATA" / "GAMEC" / "PARAM.SFO", {1, 2, 3});
    put_save("GAME", "D", "data of D", "");
  }
  // The block's own save name starts out empty, so a name found there afterwards was put there by
  // the request. 64 bytes are ample for the 9-byte contents.
  void list_block(u32 mode, const std::vector<std::string>& names) {
    set_block(mode, "GAME", "");
    memory().store32(kParams + block::kBufferSize, 64);
    set_list(names);
  }
};

// Flattens the rows to strings so that one comparison covers order, number, text and the disabled
// mark: a disabled row GAMEB with text Empty becomes "GAMEB | Empty | disabled".
std::vector<std::string> rows_of(const ChoiceRequest& request) {
  std::vector<std::string> rows;
  for (const ChoiceRow& row : request.rows) {
    rows.push_back(row.label + " | " + row.text + (row.disabled ? " | disabled" : ""));
  }
  return rows;
}

TEST_F(SaveChooserTest, ListLoadShowsEveryListedSaveAndLoadsTheChosenOne) {
  put_saves();
  install_ui_double();
  list_block(4, {"A", "B", "C", "D"});
  std::string err = error_of([&] { EXPECT_EQ(init_start(), 0u); });
  ASSERT_EQ(shown.size(), 1u);
  const ChoiceRequest& request = shown[0].request;
  EXPECT_EQ(request.action, "Load");
  EXPECT_EQ(request.title, "Moskel World Farrow");
  // A row shows only the first line of the detail, so "Forest camp\nDay 3" becomes "Forest camp".
  // D has an empty detail and falls back to "Moskel World".
  EXPECT_EQ(rows_of(request), (std::vector<std::string>{"GAMEA | Forest camp", "GAMEB | Empty | disabled",
                                                        "GAMEC | Damaged | disabled", "GAMED | Moskel World"}));
  EXPECT_EQ(request.initial_row, 0u);
  EXPECT_EQ(err.find("[savedata] result"), std::string::npos) << "the result waits for the answer";

  // The status holds at 2 until the answer comes.
  EXPECT_EQ(get_status(), 1u);
  EXPECT_EQ(get_status(), 2u);
  // Neither update nor a further poll gets past 2 while the chooser is unanswered.
  EXPECT_EQ(update(), 0u);
  EXPECT_EQ(get_status(), 2u);
  answer(0);
  // The poll that picks up the answer logs the result but still returns 2; the game sees 3 one
  // poll later.
  err = error_of([&] { EXPECT_EQ(get_status(), 2u); });
  EXPECT_NE(err.find("[savedata] chose \"A\", result 0x00000000\n"), std::string::npos) << err;
  EXPECT_EQ(get_status(), 3u);
  EXPECT_EQ(result(), 0u);
  EXPECT_EQ(text(kParams + block::kSaveName, 20), "A");
  EXPECT_EQ(text(kBuffer, 9), "data of A");
}

TEST_F(SaveChooserTest, ThreeNamesWithOneLoadableSave) {
  put_saves();
  install_ui_double();
  // LISTDELETE shows all three rows, the one existing save to confirm.
  list_block(6, {"A", "B", "C"});
  error_of([&] { init_start(); });
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].request.action, "Delete");
  EXPECT_EQ(rows_of(shown[0].request), (std::vector<std::string>{"GAMEA | Forest camp", "GAMEB | Empty | disabled",
                                                                 "GAMEC | Damaged | disabled"}));
  EXPECT_EQ(shown[0].request.initial_row, 0u);
  answer(std::nullopt);
  // No poll has run since init_start, so two are made: the first moves the status on from 1, and
  // the cancellation must be logged by the second at the latest.
  const std::string err = error_of([&] {
    get_status();
    get_status();
  });
  EXPECT_NE(err.find("[savedata] cancelled, result 0x00000001\n"), std::string::npos) << err;
  EXPECT_EQ(result(), 1u);
  EXPECT_TRUE(fs::exists(ms0 / "PSP" / "SAVEDATA" / "GAMEA"));
  EXPECT_EQ(shutdown_start(), 0u);
  get_status();

  // LISTLOAD with a single loadable save shows nothing: the first listed
  // save whose folder holds a PARAM.SFO is loaded at once.
  list_block(4, {"B", "A", "C"});
  error_of([&] { init_start(); });
  // Still the one delete chooser from above: shown is not cleared in between, so an unchanged
  // count means no new chooser.
  EXPECT_EQ(shown.size(), 1u);
  EXPECT_EQ(result(), 0u);
  EXPECT_EQ(text(kParams + block::kSaveName, 20), "A");
  EXPECT_EQ(text(kBuffer, 9), "data of A");
  get_status();
  get_status();
  shutdown_start();
  get_status();
  // C's three-byte PARAM.SFO is enough to make it the first save that exists, so the loadable A
  // behind it is not tried.
  list_block(4, {"C", "A"});
  error_of([&] { init_start(); });
  EXPECT_EQ(result(), 0x80110306u) << "the damaged save listed first is the one loaded";
}

TEST_F(SaveChooserTest, ListSaveRowsAreAllSelectableAndTheAnswerSavesThere) {
  install_ui_double();
  list_block(5, {"X", "Y"});
  put_string(kBuffer, "new");
  memory().store32(kParams + block::kDataSize, 3);
  error_of([&] { init_start(); });
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].request.action, "Save");
  // Empty rows stay selectable here, unlike in the load and delete lists, because a save may
  // create its folder.
  EXPECT_EQ(rows_of(shown[0].request), (std::vector<std::string>{"GAMEX | Empty", "GAMEY | Empty"}));
  EXPECT_EQ(shown[0].request.initial_row, 0u);
  get_status();
  answer(1);
  const std::string err = error_of([&] { get_status(); });
  EXPECT_NE(err.find("[savedata] chose \"Y\", result 0x00000000\n"), std::string::npos) << err;
  EXPECT_EQ(read_bytes(ms0 / "PSP" / "SAVEDATA" / "GAMEY" / "F"), (std::vector<std::uint8_t>{'n', 'e', 'w'}));
}

TEST_F(SaveChooserTest, ProfileLabelsNameTheGamesOwnFolders) {
  install_ui_double();
  set_block(5, "TQWZ73461", "");
  set_list({"<>", "INS", "OTHER"});
  error_of([&] { init_start(); });
  ASSERT_EQ(shown.size(), 1u);
  // "<>" and "INS" get descriptive labels for this game; another name is shown as its folder, the
  // game name followed by the save name.
  EXPECT_EQ(rows_of(shown[0].request),
            (std::vector<std::string>{"Game data | Empty", "Install data | Empty", "TQWZ73461OTHER | Empty"}));
}

TEST_F(SaveChooserTest, AStaleCompletionDoesNotAnswerANewerChooser) {
  put_saves();
  install_ui_double();
  list_block(4, {"A", "D"});
  error_of([&] { init_start(); });
  ASSERT_EQ(shown.size(), 1u);
  // Copied, because the second request adds to shown and the completion has to be called after
  // that.
  const ChoiceCompletion first = shown[0].completion;
  EXPECT_EQ(get_status(), 1u);

  // A new request: the UI cancels the open chooser through its completion.
  list_block(4, {"D", "A"});
  error_of([&] { init_start(); });
  ASSERT_EQ(shown.size(), 2u);
  // Row 0 is A in the first list but D in the second, so accepting this late call would load the
  // wrong save.
  first(0);  // and a late answer to the first
  EXPECT_FALSE(savedata_state().answered);
  EXPECT_EQ(get_status(), 1u);
  EXPECT_EQ(get_status(), 2u);
  EXPECT_EQ(get_status(), 2u);
  // Row 1 is A only in the newer list; in the older one it was D. Loading A shows that the index
  // is read against the newer list.
  answer(1);
  const std::string err = error_of([&] { EXPECT_EQ(get_status(), 2u); });
  EXPECT_NE(err.find("[savedata] chose \"A\", result 0x00000000\n"), std::string::npos) << err;
  EXPECT_EQ(get_status(), 3u);
  EXPECT_EQ(text(kBuffer, 9), "data of A");
}

TEST_F(SaveChooserTest, WithoutAUiEveryListModeRunsAtOnce) {
  list_block(4, {"B", "E"});
  // Neither B nor E exists. The result is ready without a poll, and its code depends on the mode:
  // 0x80110307 for the load, 0x80110347 for the delete below.
  std::string err = error_of([&] { init_start(); });
  EXPECT_EQ(result(), 0x80110307u);
  EXPECT_NE(err.find("[savedata] result 0x80110307\n"), std::string::npos) << err;
  get_status();
  get_status();
  shutdown_start();
  get_status();
  list_block(6, {"B", "E"});
  err = error_of([&] { init_start(); });
  EXPECT_EQ(result(), 0x80110347u);
  EXPECT_NE(err.find("[savedata] result 0x80110347\n"), std::string::npos) << err;

  // Two loadable saves, still no chooser without a UI: the first is loaded.
  put_saves();
  list_block(4, {"B", "D", "A"});
  error_of([&] { init_start(); });
  EXPECT_EQ(result(), 0u);
  EXPECT_EQ(text(kBuffer, 9), "data of D");
  // LISTSAVE takes the first name, or the block's own with an empty list.
  list_block(5, {"N", "M"});
  error_of([&] { init_start(); });
  EXPECT_TRUE(fs::exists(ms0 / "PSP" / "SAVEDATA" / "GAMEN" / "F"));
  set_block(5, "GAME", "OWN");
  set_list({});
  error_of([&] { init_start(); });
  EXPECT_EQ(result(), 0u);
  EXPECT_TRUE(fs::exists(ms0 / "PSP" / "SAVEDATA" / "GAMEOWN" / "F"));
}

TEST_F(SaveChooserTest, GuestNamesTheStoreRefusesTouchNothingOutsideTheSaveFolder) {
  put_saves();
  // Saving D a second time gives it a previous copy, so the checks at the end can see that
  // .previous survives as well.
  put_save("GAME", "D", "data of D again");
  // One-byte markers outside the save folder; the last checks read them back to prove that no
  // request wrote or removed them.
  write_bytes(scratch.path / "victim", {'v'});
  write_bytes(ms0 / "PSP" / "victim", {'v'});
  write_bytes(ms0 / "F", {'v'});

  struct Case {
    u32 mode;
    const char* game;
    const char* save;
    const char* file;
    u32 expected;
  };
  // Joined unchecked, "../../../F" below PSP/SAVEDATA/GAMEA would reach ms0/F, and game ".." with
  // file "victim" would reach PSP/victim. Game "." and save "." look harmless alone but join to
  // "..". The expected code follows the mode, not which of the names is bad.
  for (const Case& c : {Case{2, "GAME", "/../../../victim", "F", 0x80110308},
                        Case{2, "GAME", "A", "../../../F", 0x80110308},
                        Case{3, "GAME", "/../../", "F", 0x80110388},
                        Case{3, "..", "", "victim", 0x80110388},
                        Case{3, "GAME", "A", "../A/F", 0x80110388},
                        Case{7, "", "<>", "F", 0x80110347},
                        Case{7, "..", "", "F", 0x80110347},
                        Case{7, ".", ".", "F", 0x80110347},
                        Case{7, "GAME", "/../../../", "F", 0x80110347},
                        Case{10, ".previous", "", "F", 0x80110347}}) {
    set_block(c.mode, c.game, c.save, c.file);
    memory().store32(kParams + block::kBufferSize, 64);
    memory().store32(kParams + block::kDataSize, 4);
    const std::string err = error_of([&] { init_start(); });
    EXPECT_EQ(result(), c.expected) << c.game << c.save << " " << c.file;
    EXPECT_NE(err.find("[savedata] refusing the save request: "), std::string::npos) << err;
  }
  // A used-space record naming no plain folder counts as missing.
  set_block(8, "GAME", "");
  memory().store32(kParams + block::kUsedSpace, kRecords);
  put_string(kRecords, "..");
  put_string(kRecords + 16, "<>");
  error_of([&] { init_start(); });
  EXPECT_EQ(result(), 0x801103C7u);
  // Listed names the store refuses are absent.
  list_block(4, {"/../GAMEA", "/../../.."});
  error_of([&] { init_start(); });
  EXPECT_EQ(result(), 0x80110307u);
  list_block(6, {"/../GAMEA", "A"});
  error_of([&] { init_start(); });
  EXPECT_EQ(result(), 0u);
  EXPECT_EQ(text(kParams + block::kSaveName, 20), "A");

  EXPECT_EQ(read_bytes(scratch.path / "victim"), std::vector<std::uint8_t>{'v'});
  EXPECT_EQ(read_bytes(ms0 / "PSP" / "victim"), std::vector<std::uint8_t>{'v'});
  EXPECT_EQ(read_bytes(ms0 / "F"), std::vector<std::uint8_t>{'v'});
  EXPECT_TRUE(fs::is_directory(ms0 / "PSP" / "SAVEDATA" / "GAMED"));
  EXPECT_TRUE(fs::is_directory(ms0 / "PSP" / "SAVEDATA" / ".previous" / "GAMED"));
  EXPECT_FALSE(fs::exists(ms0 / "PSP" / "SAVEDATA" / "GAMEA")) << "deleted by the plain name";
}

TEST(DialogUi, NameCharacters) {
  // Wrapped in a u32string so that the loop leaves out the literal's terminating zero, which is
  // not a name character.
  for (const std::uint32_t c : std::u32string(U"azAZ09 !#$&'()+,-./:;=?@_~")) {
    EXPECT_TRUE(is_name_character(c)) << c;
  }
  // Includes neighbours of accepted characters, such as 0x7D and 0x7F around '~'. 0x121 and 0x161
  // have the low bytes of '!' and 'a', so a check that cut the value to eight bits would wrongly
  // accept them.
  for (const std::uint32_t c : {0u, 9u, 10u, 0x22u, 0x25u, 0x2Au, 0x3Cu, 0x3Eu, 0x5Bu, 0x5Cu, 0x5Du, 0x5Eu, 0x60u,
                                0x7Bu, 0x7Cu, 0x7Du, 0x7Fu, 0xE9u, 0x121u, 0x161u, 0x3042u, 0xFF01u, 0x1F600u,
                                0xFFFFFFFFu}) {
    EXPECT_FALSE(is_name_character(c)) << c;
  }
}

// Another run holding the save-data lock has the listed saves in use:
// the list modes show no chooser of "Damaged" or "Empty" saves to pick from
// (LISTSAVE would offer to overwrite them) and answer "cannot be accessed
// now" (load 0x80110305, save 0x80110385, delete 0x80110345); every save
// stays as it was.
TEST_F(SaveChooserTest, SavesAnotherRunHasInUseAreNeitherOfferedNorCalledDamagedOrEmpty) {
  put_saves();
  install_ui_double();
  const fs::path saves = ms0 / "PSP" / "SAVEDATA";
  const std::vector<std::uint8_t> a_before = read_bytes(saves / "GAMEA" / "F");
  const std::vector<std::uint8_t> c_before = read_bytes(saves / "GAMEC" / "F");
  // With no waiting time a request gives up on the held lock at once.
  set_save_data_lock_wait(std::chrono::milliseconds(0));
  testing_support::SaveDataHeldElsewhere other(saves);
  ASSERT_TRUE(other.holds()) << "the other run never took the save-data lock";

  struct Case {
    u32 mode;
    u32 expected;
  };
  for (const Case& c : {Case{4, 0x80110305u}, Case{5, 0x80110385u}, Case{6, 0x80110345u}}) {
    SCOPED_TRACE("mode " + std::to_string(c.mode));
    shown.clear();
    list_block(c.mode, {"A", "B", "C"});
    // Gives LISTSAVE real bytes to write, so the unchanged files checked at the end mean
    // something.
    memory().store32(kParams + block::kDataSize, 4);
    const std::string err = error_of([&] { EXPECT_EQ(init_start(), 0u); });
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(shown.empty()) << ::testing::PrintToString(rows_of(shown.front().request));
    EXPECT_EQ(hex_u32(result()), hex_u32(c.expected)) << err;
    EXPECT_EQ(err.find("Damaged"), std::string::npos) << err;
    EXPECT_EQ(err.find("broken save"), std::string::npos) << err;
    error_of([&] {
      get_status();
      get_status();
      shutdown_start();
      get_status();
    });
  }
  other.let_go();
  EXPECT_EQ(read_bytes(saves / "GAMEA" / "F"), a_before);
  EXPECT_EQ(read_bytes(saves / "GAMEC" / "F"), c_before);
  EXPECT_FALSE(fs::exists(saves / "GAMEB"));
}

TEST(DialogUi, WithoutAUiNothingIsShownAndNothingCalled) {
  bool called = false;
  // False means nothing was shown and the completion will not run, so the caller has to carry on
  // by itself.
  EXPECT_FALSE(show_choice(ChoiceRequest{}, [&](std::optional<std::size_t>) { called = true; }));
  EXPECT_FALSE(show_keyboard(KeyboardRequest{}, [&](std::optional<std::string>) { called = true; }));
  EXPECT_FALSE(called);

  // Only the keyboard is filled in; the chooser stays unset, and show_choice must still answer
  // false with this UI installed.
  DialogUi ui;
  ui.show_keyboard = [](KeyboardRequest&& request, KeyboardCompletion&& completion) {
    // Shows that text and accept both arrive: 'x' is a name character, so "Mo" comes back as
    // "Mo!"; a refusal would give "Mo?".
    completion(request.text + (request.accept('x') ? "!" : "?"));
    return true;
  };
  install_dialog_ui(std::move(ui));
  std::string entered;
  KeyboardRequest request;
  request.text = "Mo";
  request.accept = is_name_character;
  // This double completes before it returns, so entered is already set on the next line.
  EXPECT_TRUE(show_keyboard(std::move(request), [&](std::optional<std::string> text) { entered = *text; }));
  EXPECT_EQ(entered, "Mo!");
  EXPECT_FALSE(show_choice(ChoiceRequest{}, nullptr));
  // The installed UI is shared by the whole process, so it is removed before other tests run.
  reset_dialog_ui();
  EXPECT_FALSE(show_keyboard(KeyboardRequest{}, nullptr));
}

}  // namespace
}  // namespace velmora::test
