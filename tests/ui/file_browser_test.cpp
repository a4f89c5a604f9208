// The file browser: its listing of temporary folders, its notes, going back
// and up, a folder that went away, the places, the size texts and the system
// dialog's record.

#include "ui/file_browser.h"

#include <SDL3/SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cfloat>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capped_wait.h"
#include "headless_ui.h"
#include "test_environment.h"
#include "ui/layer.h"
#include "ui/widgets.h"

namespace velmora::ui {
namespace {

namespace fs = std::filesystem;
using testing_support::HeadlessUi;
using testing_support::painted;

// A fresh folder under the system's temporary folder, removed at the end.
struct Folder {
  Folder() {
    char pattern[] = "/tmp/farrow-browser-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  void file(const std::string& name, std::size_t bytes = 0) const {
    std::ofstream out(path / name, std::ios::binary);
    out << std::string(bytes, 'x');
  }
  void folder(const std::string& name) const { fs::create_directories(path / name); }
  fs::path path;
};

std::vector<std::string> names(const FileBrowser& browser) {
  std::vector<std::string> out;
  for (const FileBrowser::Entry& entry : browser.entries) out.push_back(entry.name);
  return out;
}

// The browser drawn in a frame; the answer of the latest frame.
struct Drawn {
  FileBrowser& browser;
  int answer = 0;
  bool back = false;
  std::function<void()> draw() {
    return [this] {
      answer = browser.draw(back);
      back = false;
    };
  }
};

TEST(FileBrowserListing, HiddenNamesSortingAndSizes) {
  Folder dir;
  dir.file(".secret.iso", 10);
  dir.folder(".config");
  dir.folder("B");
  dir.file("a.iso", 1500);
  dir.file("Alpha.iso", 999);
  dir.file("beta.iso");
  dir.file("GAME.ISO", 2);
  dir.file("notes.txt", 5);
  FileBrowser browser(dir.path);
  EXPECT_EQ(browser.current, dir.path);
  EXPECT_EQ(names(browser), (std::vector<std::string>{"B", "a.iso", "Alpha.iso", "beta.iso", "GAME.ISO"}));
  EXPECT_EQ(browser.hidden_count, 1u);  // notes.txt; the dot names are not counted
  EXPECT_TRUE(browser.error.empty());
  EXPECT_TRUE(browser.entries[0].is_folder);
  EXPECT_FALSE(browser.entries[0].pickable);
  EXPECT_EQ(browser.entries[0].size, 0u);
  EXPECT_EQ(browser.entries[1].size, 1500u);
  EXPECT_EQ(browser.entries[2].size, 999u);
  EXPECT_TRUE(browser.entries[4].pickable);  // the extension is compared lower-cased
  EXPECT_TRUE(browser.focus_first);

  browser.show_all = true;
  browser.open(dir.path / "B" / "..");
  EXPECT_EQ(browser.current, dir.path);  // lexically normal
  EXPECT_EQ(names(browser), (std::vector<std::string>{"B", "a.iso", "Alpha.iso", "beta.iso", "GAME.ISO", "notes.txt"}));
  EXPECT_FALSE(browser.entries[5].pickable);
  EXPECT_EQ(browser.hidden_count, 1u);

  // A trailing separator is dropped, except on a root.
  browser.open(fs::path(dir.path.string() + "/"));
  EXPECT_EQ(browser.current, dir.path);
  browser.open("/");
  EXPECT_EQ(browser.current, fs::path("/"));

  // A folder picker makes folders pickable.
  FileBrowser::Filter filter;
  filter.folder_pick = [](const fs::path& folder) { return folder.filename() == "B"; };
  FileBrowser picker(dir.path, filter);
  EXPECT_TRUE(picker.entries[0].pickable);

  // A start that is not a folder opens the home folder.
  testing_support::set_environment("HOME", dir.path.c_str());
  FileBrowser elsewhere(dir.path / "missing");
  EXPECT_EQ(elsewhere.current, dir.path);
}

TEST(FileBrowserListing, HiddenFilesNoteAndShowingAll) {
  HeadlessUi ui;
  Folder dir;
  dir.folder("three");
  dir.folder("one");
  for (const char* name : {"a.txt", "b.bin", "c"}) dir.file(std::string("three/") + name, 3);
  dir.file("one/readme.md");
  FileBrowser browser(dir.path / "three");
  Drawn drawn{browser};
  ui.frame(drawn.draw());
  EXPECT_TRUE(painted("No folders or disc images here. 3 other files are hidden; only .iso images are listed."));
  EXPECT_TRUE(painted("Showing .iso only"));

  // The gamepad's North button shows all files; one of them can be chosen.
  ui.tap(ImGuiKey_GamepadFaceUp, drawn.draw());
  EXPECT_TRUE(browser.show_all);
  EXPECT_EQ(names(browser), (std::vector<std::string>{"a.txt", "b.bin", "c"}));
  EXPECT_TRUE(painted("Showing all files"));
  EXPECT_FALSE(painted("No folders or disc images here. 3 other files are hidden; only .iso images are listed."));
  EXPECT_TRUE(painted("3 bytes"));
  ASSERT_TRUE(ui.click_text("b.bin", drawn.draw()));
  EXPECT_EQ(drawn.answer, 1);
  EXPECT_EQ(browser.chosen, dir.path / "three" / "b.bin");

  FileBrowser single(dir.path / "one");
  Drawn one{single};
  ui.frame(one.draw());
  EXPECT_TRUE(painted("No folders or disc images here. 1 other file is hidden; only .iso images are listed."));
  // The chip switches too.
  ASSERT_TRUE(ui.click_text("Showing .iso only", one.draw()));
  EXPECT_TRUE(single.show_all);
  EXPECT_EQ(names(single), (std::vector<std::string>{"readme.md"}));
}

TEST(FileBrowserNavigation, BackAtTheTopLeavesAndUpFocusesTheFolderLeft) {
  HeadlessUi ui;
  FileBrowser root("/");
  Drawn at_root{root, 0, true};
  ui.frame(at_root.draw());
  EXPECT_EQ(at_root.answer, 2);
  EXPECT_EQ(root.current, fs::path("/"));

  Folder dir;
  dir.folder("first");
  dir.folder("second");
  dir.folder("third");
  FileBrowser browser(dir.path / "second");
  Drawn drawn{browser};
  ui.frame(drawn.draw());
  drawn.back = true;
  ui.frame(drawn.draw());
  EXPECT_EQ(drawn.answer, 0);
  EXPECT_EQ(browser.current, dir.path);
  // The folder just left has the focus (taken in the next frame): Enter
  // opens it again.
  ui.frame(drawn.draw());
  ui.tap(ImGuiKey_Enter, drawn.draw());
  EXPECT_EQ(browser.current, dir.path / "second");
  // Backspace goes up as well.
  ui.tap(ImGuiKey_Backspace, drawn.draw());
  EXPECT_EQ(browser.current, dir.path);
  // The "Parent folder" row goes up too.
  ui.frame(drawn.draw());
  ASSERT_TRUE(ui.click_text("Parent folder", drawn.draw()));
  EXPECT_EQ(browser.current, dir.path.parent_path());
}

TEST(FileBrowserNavigation, RemovedFolderShowsItsErrorAndPlacesStillWork) {
  HeadlessUi ui;
  Folder home;
  home.folder("Downloads");
  home.file("Documents");  // not a folder: no place
  testing_support::set_environment("HOME", home.path.c_str());
  testing_support::set_environment("XDG_CONFIG_HOME", (home.path / "config").c_str());
  Folder dir;
  dir.folder("going");
  dir.file("going/disc.iso", 7);
  FileBrowser browser(dir.path / "going");
  ASSERT_GE(browser.places.size(), 2u);
  EXPECT_EQ(browser.places[0].label, "Home");
  EXPECT_EQ(browser.places[0].path, home.path);
  EXPECT_EQ(browser.places[1].label, "Downloads");
  EXPECT_EQ(browser.places[1].path, home.path / "Downloads");
  for (const FileBrowser::Place& place : browser.places) EXPECT_NE(place.label, "Documents");
  ASSERT_EQ(names(browser), std::vector<std::string>{"disc.iso"});

  // Read only when listed again: the listing stays until then.
  fs::remove_all(dir.path / "going");
  Drawn drawn{browser};
  ui.frame(drawn.draw());
  EXPECT_EQ(names(browser), std::vector<std::string>{"disc.iso"});
  ui.tap(ImGuiKey_GamepadFaceUp, drawn.draw());
  EXPECT_TRUE(browser.entries.empty());
  EXPECT_EQ(browser.hidden_count, 0u);
  EXPECT_EQ(browser.error, "This folder cannot be opened: No such file or directory.");
  const testing_support::PaintedText* shown = testing_support::find_painted(browser.error);
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->colour, colour::danger);
  EXPECT_FALSE(painted("No folders or disc images here."));

  ASSERT_TRUE(ui.click_text("Downloads", drawn.draw()));
  EXPECT_EQ(browser.current, home.path / "Downloads");
  EXPECT_TRUE(browser.error.empty());
  ASSERT_TRUE(ui.click_text("Home", drawn.draw()));
  EXPECT_EQ(browser.current, home.path);
}

// A name longer than its row is cut with an ellipsis before the file's size
// (the row does not end in the middle of a letter), and shows whole on the
// description line while its row has the focus; a name that fits is drawn
// whole and leaves the description line to the page.
TEST(FileBrowserNames, ALongNameIsCutWithAnEllipsisAndWholeOnTheDescriptionLine) {
  HeadlessUi ui;
  const std::string ellipsis = "\xE2\x80\xA6";
  Folder dir;
  std::string name = "Moskel World Farrow";
  while (name.size() < 220) name += " - the harvest festival edition";
  name += ".iso";
  dir.file(name, 1500);
  dir.file("short.iso", 999);
  FileBrowser browser(dir.path);
  Drawn drawn{browser};
  ui.frame(drawn.draw());
  ui.frame(drawn.draw());
  const testing_support::PaintedText* cut = nullptr;
  for (const testing_support::PaintedText& text : testing_support::painted_texts()) {
    if (text.text.size() > ellipsis.size() && text.text.ends_with(ellipsis) &&
        name.starts_with(text.text.substr(0, text.text.size() - ellipsis.size()))) {
      cut = &text;
    }
  }
  ASSERT_NE(cut, nullptr) << "the long name is not cut with an ellipsis";
  EXPECT_FALSE(painted(name)) << "the long name is drawn whole in its row";
  EXPECT_GT(cut->text.size(), ellipsis.size() + 10) << "the cut name keeps too little: " << cut->text;
  // Its size, 1500 bytes: "%.0f KB" of 1.5, as the C library rounds it.
  const testing_support::PaintedText* size = testing_support::find_painted("2 KB");
  ASSERT_NE(size, nullptr) << "the long name's size is not shown";
  const float cut_right = cut->position.x + ImGui::GetFont()->CalcTextSizeA(font(), FLT_MAX, 0.0f, cut->text.c_str()).x;
  EXPECT_LT(cut_right, size->position.x) << "the cut name runs into its size";
  EXPECT_TRUE(painted("short.iso"));
  EXPECT_TRUE(painted("999 bytes"));

  // The focus moves down the rows (Parent folder first, then the names in
  // their order): on the long name the description line holds it whole; on
  // the short one it is left alone.
  std::string on_long, on_short = "<not reached>";
  for (int i = 0; i < 6; ++i) {
    ui.tap(ImGuiKey_DownArrow, drawn.draw());
    ui.frame(drawn.draw());
    if (layer().description == name) on_long = name;
    if (!on_long.empty() && layer().description != name) {
      on_short = layer().description;
      break;
    }
  }
  EXPECT_EQ(on_long, name) << "the long name never showed whole on the description line";
  EXPECT_EQ(on_short, "") << "the short name's row took the description line";
}

// The focused item has the strongest look: the chip of the place the
// browser shows is filled gold only while it holds the focus. With the focus
// on a row of the list it is outlined, its label light, below the row's
// focus fill.
TEST(FileBrowserChips, TheSelectedChipIsFilledOnlyWhileFocused) {
  HeadlessUi ui;
  Folder home;
  home.folder("one");
  home.file("disc.iso", 7);
  testing_support::set_environment("HOME", home.path.c_str());
  testing_support::set_environment("XDG_CONFIG_HOME", (home.path / "config").c_str());
  FileBrowser browser(home.path);
  Drawn drawn{browser};
  ImGui::GetIO().AddMousePosEvent(-100.0f, -100.0f);
  for (int i = 0; i < 3; ++i) ui.frame(drawn.draw());
  const auto focused_rect = [] {
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    if (g.NavId == 0 || g.NavWindow == nullptr) return ImRect();
    return ImGui::WindowRectRelToAbs(g.NavWindow, g.NavWindow->NavRectRel[g.NavLayer]);
  };
  const auto look = [&](bool chip_focused) {
    const testing_support::PaintedText* chip = testing_support::find_painted("Home");
    ASSERT_NE(chip, nullptr);
    const ImVec2 label(chip->position.x + 2.0f, chip->position.y + 4.0f);
    ASSERT_EQ(focused_rect().Contains(label), chip_focused);
    const ImVec2 inside(chip->position.x - 0.3f * ui::layer().font_size, label.y);
    EXPECT_EQ(testing_support::filled_at(colour::accent, inside), chip_focused);
    EXPECT_EQ(chip->colour, chip_focused ? colour::ink : colour::accent_light);
    const testing_support::PaintedText* row = testing_support::find_painted("one");
    ASSERT_NE(row, nullptr);
    const ImVec2 in_row(row->position.x + 2.0f, row->position.y + 4.0f);
    EXPECT_EQ(focused_rect().Contains(in_row), !chip_focused);
  };
  {
    SCOPED_TRACE("focus on a folder row");
    ASSERT_NE(ImGui::GetCurrentContext()->NavId, 0u) << "nothing holds the focus";
    ui.tap(ImGuiKey_DownArrow, drawn.draw());
    ui.frame(drawn.draw());
    look(false);
  }
  {
    SCOPED_TRACE("focus on the chip");
    for (int i = 0; i < 8 && !focused_rect().Contains(ImVec2(testing_support::find_painted("Home")->position.x + 2.0f,
                                                             testing_support::find_painted("Home")->position.y + 4.0f));
         ++i) {
      const bool on_chips = focused_rect().Max.y < testing_support::find_painted("one")->position.y - 20.0f;
      ui.tap(on_chips ? ImGuiKey_LeftArrow : ImGuiKey_UpArrow, drawn.draw());
      ui.frame(drawn.draw());
    }
    look(true);
  }
}

TEST(FileBrowserSizes, AgreeWithTheCLibrary) {
  const auto c = [](const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return std::string(text);
  };
  EXPECT_EQ(format_size(0), "0 bytes");
  EXPECT_EQ(format_size(999), "999 bytes");
  EXPECT_EQ(format_size(1000), "1 KB");
  EXPECT_EQ(format_size(1500), c("%.0f KB", 1.5));
  EXPECT_EQ(format_size(2'500'000), c("%.0f MB", 2.5));
  EXPECT_EQ(format_size(4'700'000'000), c("%.1f GB", 4.7));
  EXPECT_EQ(format_size(4'700'000'000), "4.7 GB");
  EXPECT_EQ(format_size(999'999), "1000 KB");
}

TEST(FileBrowserSystemDialog, GamescopeHidesTheChip) {
  HeadlessUi ui;
  Folder dir;
  FileBrowser browser(dir.path);
  Drawn drawn{browser};
  testing_support::set_environment("GAMESCOPE_WAYLAND_DISPLAY", nullptr);
  ui.frame(drawn.draw());
  EXPECT_TRUE(painted("System dialog"));
  testing_support::set_environment("GAMESCOPE_WAYLAND_DISPLAY", "gamescope-0");
  ui.frame(drawn.draw());
  EXPECT_FALSE(painted("System dialog"));
  EXPECT_TRUE(painted("Showing .iso only"));
}

// What a dialog's answer picked, for the browser and for the setup's boxes
// alike: a cancel picks nothing, however SDL's driver reports it.
TEST(FileBrowserSystemDialog, PickOfAnAnswer) {
  const char* none[] = {nullptr};
  const char* empty_name[] = {"", nullptr};
  const char* one[] = {"/discs/game.iso", nullptr};
  const char* two[] = {"/discs/a.iso", "/discs/b.iso", nullptr};
  struct Case {
    const char* what;
    const char* const* files;
    std::optional<std::filesystem::path> picked;
  };
  for (const Case& c : {Case{"no list (a failure)", nullptr, std::nullopt},
                        Case{"an empty list (portal cancel)", none, std::nullopt},
                        Case{"one empty name (zenity cancel)", empty_name, std::nullopt},
                        Case{"one name", one, std::filesystem::path("/discs/game.iso")},
                        Case{"two names", two, std::filesystem::path("/discs/a.iso")}}) {
    EXPECT_EQ(dialog_pick(c.files), c.picked) << c.what;
  }
}

// The dialog's callback holds the record: an answer after the browser is
// gone lands in the record alone, which then goes with the callback's copy.
TEST(FileBrowserSystemDialog, AnswerAfterTheBrowserIsGoneDoesNothing) {
  Folder dir;
  auto browser = std::make_unique<FileBrowser>(dir.path);
  std::weak_ptr<FileBrowser::SystemDialog> record = browser->dialog;
  auto* held = new std::shared_ptr<FileBrowser::SystemDialog>(browser->dialog);
  browser.reset();
  ASSERT_FALSE(record.expired());
  const std::string picked = (dir.path / "late.iso").string();
  const char* files[] = {picked.c_str(), nullptr};
  std::thread answer([held, &files] { system_dialog_answer(held, files, 0); });
  testing_support::join_within(answer, "the dialog's answer");
  EXPECT_TRUE(record.expired());

  // While the browser lives, the answer is taken at its next draw.
  HeadlessUi ui;
  FileBrowser live(dir.path);
  Drawn drawn{live};
  std::thread late(
      [&] { system_dialog_answer(new std::shared_ptr<FileBrowser::SystemDialog>(live.dialog), files, 0); });
  testing_support::join_within(late, "the dialog's late answer");
  ui.frame(drawn.draw());
  EXPECT_EQ(drawn.answer, 1);
  EXPECT_EQ(live.chosen, dir.path / "late.iso");
  // A cancelled dialog (an empty list) changes nothing; a failed one (no list)
  // is shown in the player's words, and SDL's text goes to the log.
  const char* none[] = {nullptr};
  system_dialog_answer(new std::shared_ptr<FileBrowser::SystemDialog>(live.dialog), none, 0);
  ui.frame(drawn.draw());
  EXPECT_EQ(drawn.answer, 0);
  EXPECT_TRUE(live.error.empty());
  // zenity's cancel comes as one empty name: no file was chosen either.
  const char* empty_name[] = {"", nullptr};
  system_dialog_answer(new std::shared_ptr<FileBrowser::SystemDialog>(live.dialog), empty_name, 0);
  ui.frame(drawn.draw());
  EXPECT_EQ(drawn.answer, 0) << "a cancelled dialog chose \"" << live.chosen.string() << "\"";
  EXPECT_TRUE(live.error.empty());
  struct Failure {
    const char* sdl;
    const char* shown;
  };
  for (const Failure failure :
       {Failure{"File dialog driver unsupported (supported values for SDL_HINT_FILE_DIALOG_DRIVER are 'zenity' and "
                "'portal')",
                "No system file dialog is available on this computer: it needs zenity or a desktop portal."},
        Failure{"Failed to send message to portal", "The system file dialog could not be opened; the log says why."}}) {
    SDL_SetError("%s", failure.sdl);
    system_dialog_answer(new std::shared_ptr<FileBrowser::SystemDialog>(live.dialog), nullptr, -1);
    ::testing::internal::CaptureStdout();
    ui.frame(drawn.draw());
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(live.error, failure.shown);
    EXPECT_TRUE(painted(failure.shown));
    EXPECT_EQ(out, std::string("[ui] the system file dialog could not be opened: ") + failure.sdl + "\n");
  }
}

// Under Xvfb without a desktop portal (no session bus) and without zenity,
// SDL cannot show its dialog: the chip's press ends in a line above the
// list, in sight in the first frame that has it, however long the list, in
// the player's words; SDL's text goes to the log.
TEST(FileBrowserSystemDialog, NoPortalNorZenityUnderXvfb) {
  FARROW_REQUIRE_WINDOW();
  if (std::system("command -v zenity >/dev/null 2>&1") == 0) GTEST_SKIP() << "zenity would open a real dialog";
  testing_support::set_environment("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  testing_support::set_environment("GAMESCOPE_WAYLAND_DISPLAY", nullptr);
  ASSERT_TRUE(SDL_InitSubSystem(SDL_INIT_VIDEO)) << SDL_GetError();
  {
    HeadlessUi ui;
    Folder dir;
    // More discs than the display shows rows.
    for (int i = 0; i < 40; ++i) dir.file("disc " + std::to_string(10 + i) + ".iso", 1);
    FileBrowser browser(dir.path);
    Drawn drawn{browser};
    ui.frame(drawn.draw());
    ASSERT_TRUE(ui.click_text("System dialog", drawn.draw()));
    ::testing::internal::CaptureStdout();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (browser.error.empty() && std::chrono::steady_clock::now() < deadline) {
      SDL_PumpEvents();
      ui.frame(drawn.draw());
      if (browser.error.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string shown =
        "No system file dialog is available on this computer: it needs zenity or a desktop portal.";
    EXPECT_EQ(browser.error, shown);
    EXPECT_EQ(drawn.answer, 0);
    EXPECT_TRUE(out.starts_with("[ui] the system file dialog could not be opened: File dialog driver unsupported"))
        << out;
    // Painted in the danger colour above the list's first row, inside the
    // display.
    const testing_support::PaintedText* line = testing_support::find_painted(shown);
    const testing_support::PaintedText* first = testing_support::find_painted("disc 10.iso");
    ASSERT_NE(line, nullptr) << "the error is not drawn";
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(line->colour, colour::danger);
    EXPECT_LT(line->position.y, first->position.y) << "the error is not above the list";
    EXPECT_GE(line->position.y, 0.0f);
    EXPECT_LE(line->position.y + font(), ImGui::GetIO().DisplaySize.y) << "the error is out of sight";
  }
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

}  // namespace
}  // namespace velmora::ui
