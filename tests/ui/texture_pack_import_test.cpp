// The texture-pack import screens headless: the check of a dropped folder and
// its console line, the review's rows and locks, the copy with a renderer
// that lets go of the pack one frame after it was told busy, cancelling,
// using a pack in place, and stopping a running copy when the run ends.

#include "ui/texture_pack_import.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/paths.h"
#include "menu_fixture.h"
#include "texpack/pack_installer.h"
#include "ui/file_browser.h"
#include "ui/layer.h"

namespace velmora::ui::testing {
namespace {

namespace fs = std::filesystem;

const std::string kTexturePackImportEllipsis = "\xE2\x80\xA6";

// A textures.ini for the game with n keys naming a.png, b.png, ...
std::string ini_with_keys(int n) {
  std::string text = "[options]\nhash = xxh64\n[games]\nTQWZ73461 = true\n[hashes]\n";
  for (int i = 0; i < n; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "%024x", i + 1);
    text += std::string(key) + " = " + static_cast<char>('a' + i) + ".png\n";
  }
  return text;
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A pack folder: textures.ini with n keys and the first present images.
void make_pack(const fs::path& folder, int keys, int present) {
  write(folder / "textures.ini", ini_with_keys(keys));
  for (int i = 0; i < present; ++i) write(folder / (std::string(1, static_cast<char>('a' + i)) + ".png"), "png bytes");
}

bool texture_pack_import_ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool has_unfinished_copy(const fs::path& root) {
  std::error_code error;
  for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    if (path_to_utf8(it->path().filename()).rfind(".incomplete-", 0) == 0) return true;
  }
  return false;
}

class TexturePackImportTest : public MenuTest {
 protected:
  void SetUp() override {
    MenuTest::SetUp();
    layer().set_menu_mode(true);
    state_.section = kSectionVideo;
    state_.paused = true;
    PackImportServices& services = pack_import_services();
    services.textures_root = [this] { return root(); };
    services.free_space = [this](const fs::path&) { return free_; };
    services.set_texture_pack_busy = [this](bool on) {
      calls_.push_back(std::string("busy ") + (on ? "1" : "0"));
      if (on) {
        busy_worker_state_ = texture_pack_import().copy->state.load();
        polls_since_busy_ = 0;
      }
    };
    // Lets go of the pack one poll after it was told busy.
    services.texture_pack_released = [this] {
      const bool released = polls_since_busy_++ >= 1;
      if (released) installed_before_swap_ = read(root() / "TQWZ73461" / "a.png");
      return released;
    };
    services.reload_texture_pack = [this] { calls_.push_back("reload"); };
    services.texture_pack_status = [] { return std::string("On, 3 textures"); };
    services.set_texture_pack_enabled = [this](bool on) {
      calls_.push_back(std::string("enabled ") + (on ? "1" : "0"));
    };
  }

  void TearDown() override {
    release_worker_ = true;
    reset_texture_pack_import();
    reset_pack_installer();
    MenuTest::TearDown();
  }

  static constexpr int kHoldPolls = 12000;  // of 10 ms

  fs::path root() const { return data_ / "textures"; }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  void draw() { menu_frame(state_); }
  void click_row(const std::string& text) {
    click_in_page(text, [this] { draw(); });
  }

  // Draws frames until the stage is reached (bounded: 2 minutes, a cap
  // that only a stuck copy reaches, however busy the machine).
  bool wait_for_stage(int stage) {
    for (int i = 0; i < kHoldPolls; ++i) {
      draw();
      if (texture_pack_import().stage == stage) {
        draw();
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Checks the folder and waits for the review.
  void review(const fs::path& folder) {
    start_check(folder);
    ASSERT_TRUE(wait_for_stage(3));
  }

  // Holds the copy worker before each file until release_worker_, or also
  // until a cancel (bounded like wait_for_stage).
  void hold_worker(bool until_cancel = true) {
    set_pack_copy_file_hook([this, until_cancel](TexturePackCopy& copy, const PackFile&) {
      worker_waiting_ = true;
      for (int i = 0; i < kHoldPolls && !release_worker_ && !(until_cancel && copy.cancel.load()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }

  // The description of the row the focus reaches first going up or down.
  std::string described(const std::string& prefix) {
    for (ImGuiKey key : {ImGuiKey_UpArrow, ImGuiKey_DownArrow}) {
      for (int i = 0; i < 12; ++i) {
        draw();
        if (layer().description.rfind(prefix, 0) == 0) return layer().description;
        tap(key, [this] { draw(); });
      }
    }
    return "<no row described " + prefix + ">";
  }

  bool shows_prefix(const std::string& prefix) const {
    for (const Painted& entry : painted()) {
      if (entry.text.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

  static std::uint64_t folder_bytes(const fs::path& folder) {
    std::uint64_t bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (entry.is_regular_file()) bytes += entry.file_size();
    }
    return bytes;
  }

  std::string value_of(const std::string& label) const {
    const Painted* row = find(label);
    if (row == nullptr) return "<no row " + label + ">";
    const Painted* best = nullptr;
    for (const Painted& entry : painted()) {
      if (entry.position.y > row->position.y && entry.position.x == row->position.x &&
          (best == nullptr || entry.position.y < best->position.y)) {
        best = &entry;
      }
    }
    return best != nullptr ? best->text : "<no value>";
  }

  MenuState state_;
  std::optional<std::uint64_t> free_;
  std::vector<std::string> calls_;
  std::int32_t busy_worker_state_ = -1;
  int polls_since_busy_ = 0;
  std::string installed_before_swap_;
  std::atomic<bool> release_worker_{false};
  std::atomic<bool> worker_waiting_{false};
};

TEST(TexturePackTexts, ConsoleReportAndMissingImages) {
  Review review;
  review.folder = "/packs/chosen";
  EXPECT_EQ(pack_check_report(review), "[texpack] import from /packs/chosen: no pack found");
  review.pack_folder = "/packs/chosen/TQWZ73460";
  review.key_count = 5;
  review.image_count = 2;
  review.file_count = 3;
  review.total_bytes = 3u << 20;
  review.missing_count = 5;
  review.made_for = "TQWZ73460";
  review.refusal = "It is broken.";
  EXPECT_EQ(pack_check_report(review),
            "[texpack] import from /packs/chosen: /packs/chosen/TQWZ73460, 5 keys, 2 images, 3 files, 3 MB, 5 missing, "
            "made for TQWZ73460; refused: It is broken.");
  review.missing_examples = {"a", "b", "c"};
  EXPECT_EQ(missing_images_text(review), "5 (a, b, c, " + kTexturePackImportEllipsis + ")");
  review.missing_count = 3;
  EXPECT_EQ(missing_images_text(review), "3 (a, b, c)");
}

TEST_F(TexturePackImportTest, DroppedFilesAndFoldersAreChecked) {
  const fs::path pack = data_ / "downloads" / "pack";
  make_pack(pack, 5, 0);
  for (const fs::path& dropped : {pack / "textures.ini", pack}) {
    open_browser();
    draw();
    layer().dropped_file = dropped;
    ::testing::internal::CaptureStdout();
    draw();
    ASSERT_TRUE(wait_for_stage(3)) << dropped;
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "[texpack] import from " + pack.string() + ": " + pack.string() +
                       ", 5 keys, 0 images, 1 files, 0 MB, 5 missing\n");
    EXPECT_EQ(value_of("Missing images"), "5 (a.png, b.png, c.png, " + kTexturePackImportEllipsis + ")");
    EXPECT_TRUE(
        shows("textures.ini names images that are not in the folder; those textures keep the game's own look."));
  }
}

// Moving through a long folder list in the import browser and leaving it:
// the Video page comes back where it was inside its frame, and the page
// window itself never scrolled.
TEST_F(TexturePackImportTest, ThePageSitsWhereItWasAfterTheBrowser) {
  const fs::path folder = data_ / "many";
  for (int i = 0; i < 40; ++i) fs::create_directories(folder / ("folder " + std::to_string(100 + i)));
  texture_pack_import().last_folder = folder;
  for (int i = 0; i < 3; ++i) draw();
  const Painted* first = find("Picture");
  ASSERT_NE(first, nullptr);
  const float top = first->position.y;
  ImGuiWindow* page = ImGui::FindWindowByName("##menu");
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->Scroll.y, 0.0f);

  click_row("Import texture pack\xE2\x80\xA6");
  ASSERT_EQ(texture_pack_import().stage, 1);
  for (int i = 0; i < 60; ++i) tap(ImGuiKey_DownArrow, [this] { draw(); });
  for (int i = 0; i < 60; ++i) tap(ImGuiKey_UpArrow, [this] { draw(); });
  EXPECT_EQ(page->Scroll.y, 0.0f);
  // Back at the top of the file system the browser closes.
  for (int i = 0; i < 10 && texture_pack_import().stage != 0; ++i) tap(ImGuiKey_Backspace, [this] { draw(); });
  ASSERT_EQ(texture_pack_import().stage, 0);
  state_.reset_focus = true;  // as the tab is shown afresh
  for (int i = 0; i < 3; ++i) draw();
  EXPECT_EQ(page->Scroll.y, 0.0f);
  first = find("Picture");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->position.y, top);
}

// The review says how many of the pack's files are images, and then how
// many files the pack holds in all and their size. Sizes worked out by hand:
// textures.ini with one key is 90 bytes ("[options]\n" 10, "hash = xxh64\n"
// 13, "[games]\n" 8, "TQWZ73461 = true\n" 17, "[hashes]\n" 9 and a key line
// of 24 + 3 + 5 + 1 = 33), each further key 33 more; each image is "png
// bytes", 9 bytes.
TEST_F(TexturePackImportTest, TheImagesRowSaysTheImagesAndTheFilesApart) {
  const struct {
    int keys, images;
    const char* shown;
  } cases[] = {
      {1, 1, "1 image (2 files in all, 99 bytes)"},
      {2, 2, "2 images (3 files in all, 141 bytes)"},
      {3, 1, "1 image (2 files in all, 165 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    const fs::path pack = data_ / ("pack " + std::to_string(c.keys) + std::to_string(c.images));
    make_pack(pack, c.keys, c.images);
    ::testing::internal::CaptureStdout();
    review(pack);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(value_of("Images"), c.shown);
  }
}

// The copy's Cancel row stays where it is while the copy goes on: when the
// time estimate comes under the bar, and when the file being copied has a
// name too long for one line (the line keeps its start, cut with an
// ellipsis). A pointer about to press it does not find it moved.
TEST_F(TexturePackImportTest, TheCopysCancelKeepsItsPlace) {
  const fs::path source = data_ / "new pack";
  make_pack(source, 2, 0);
  write(source / "a.png", std::string(100000, 'a'));
  write(source / "b.png", "png bytes");
  std::string long_name = "z";
  while (long_name.size() < 200) long_name += " harvest festival texture";
  long_name += ".png";
  write(source / long_name, "png bytes");
  // The worker waits before "b.png" until step 1 and before the long name
  // until step 2 (or a cancel).
  std::atomic<int> step{0};
  std::atomic<int> held{0};
  set_pack_copy_file_hook([&](TexturePackCopy& copy, const PackFile& file) {
    const int wait_for = file.relative_path == "b.png" ? 1 : file.relative_path == long_name ? 2 : 0;
    if (wait_for == 0) return;
    held = wait_for;
    for (int i = 0; i < kHoldPolls && step.load() < wait_for && !copy.cancel.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  review(source);
  click_row("Copy into Farrow's data folder");
  ASSERT_EQ(texture_pack_import().stage, 4);
  // The frames until the worker waits at the file of the step, and the
  // Cancel row's top then.
  const auto cancel_top_at = [&](int at) -> float {
    for (int i = 0; i < kHoldPolls && held.load() != at; ++i) {
      draw();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(held.load(), at) << "the copy did not reach the file of step " << at << " in two minutes";
    draw();
    draw();
    const Painted* cancel = find("Cancel");
    return cancel != nullptr ? cancel->position.y : -1.0f;
  };
  const float before = cancel_top_at(1);
  ASSERT_GE(before, 0.0f) << "no Cancel row";
  EXPECT_FALSE(shows_prefix("About "));
  advance_ms(3000);
  draw();
  draw();
  EXPECT_TRUE(shows_prefix("About ")) << "no estimate after 3 s";
  const Painted* estimate_cancel = find("Cancel");
  ASSERT_NE(estimate_cancel, nullptr);
  EXPECT_EQ(estimate_cancel->position.y, before) << "Cancel moved when the estimate came";
  step = 1;
  const float long_file = cancel_top_at(2);
  EXPECT_TRUE(shows_prefix("3 of 4 files: z harvest")) << "the file line does not name the long file";
  EXPECT_FALSE(shows("3 of 4 files: " + long_name)) << "the long file's name is drawn whole";
  EXPECT_EQ(long_file, before) << "Cancel moved when a long file name came";
  step = 2;
  release_worker_ = true;
  ASSERT_TRUE(wait_for_stage(5));
  set_pack_copy_file_hook(nullptr);
}

TEST_F(TexturePackImportTest, APackMadeForAnotherReleaseSaysWhereItIsInstalled) {
  const fs::path chosen = data_ / "release";
  make_pack(chosen / "TQWZ73460", 2, 2);
  ::testing::internal::CaptureStdout();
  review(chosen);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(texture_pack_import_ends_with(out, ", made for TQWZ73460\n")) << out;
  const std::string found = texture_pack_import().review.found_note;
  EXPECT_FALSE(found.empty());
  EXPECT_TRUE(shows(found + " It is installed as TQWZ73461, the folder name this release reads."));
}

// A refused pack's review opens with the focus on "Choose another folder",
// whose description says why the pack was refused, as the page does, with
// no key pressed; a pack that can be imported keeps "Back to the folders.".
TEST_F(TexturePackImportTest, ARefusedPacksReviewOpensWithItsReasonOnTheDescriptionLine) {
  const fs::path other_games = data_ / "other games";
  fs::create_directories(other_games);
  std::ofstream(other_games / "textures.ini") << "[options]\nhash = xxh64\n[games]\nULUS99999 = true\n[hashes]\n";
  const fs::path nothing = data_ / "nothing";
  fs::create_directories(nothing);
  const fs::path good = data_ / "good";
  make_pack(good, 2, 2);
  struct Case {
    fs::path folder;
    std::string description;
  };
  const Case cases[] = {
      {other_games,
       "Cannot be imported: This pack's textures.ini lists other games under [games] (ULUS99999) but not TQWZ73461."},
      {nothing,
       "No texture pack for TQWZ73461 was found here. Choose the folder that holds textures.ini, or one that holds it "
       "in textures/TQWZ73461, TQWZ73461 or PSP/TEXTURES/TQWZ73461."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(path_to_utf8(c.folder.filename()));
    ::testing::internal::CaptureStdout();
    review(c.folder);
    ::testing::internal::GetCapturedStdout();
    draw();
    EXPECT_TRUE(shows(c.description)) << "the page's own warning";
    EXPECT_EQ(layer().description, c.description);
  }
  ::testing::internal::CaptureStdout();
  review(good);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(described("Back to"), "Back to the folders.");
}

TEST_F(TexturePackImportTest, TheInstalledPackInUseAndTheFreeSpaceLockTheRows) {
  make_pack(root() / "TQWZ73461", 3, 3);
  review(root() / "TQWZ73461");
  EXPECT_EQ(find("Copy and replace")->colour, colour::locked);
  EXPECT_EQ(find("Use it where it is")->colour, colour::locked);
  EXPECT_EQ(described("This pack"), "This pack is the one in use already.");
  EXPECT_EQ(described("This is"), "This is the installed pack already.");

  // Another pack, too little room for it.
  const fs::path other = data_ / "other";
  make_pack(other, 2, 2);
  free_ = 1000000;
  review(other);
  EXPECT_EQ(find("Copy and replace")->colour, colour::locked);
  EXPECT_EQ(described("Not enough"),
            "Not enough free space: the copy needs 67 MB and 1 MB is free. Use it where it is "
            "instead.");

  // Unknown free space never locks the row.
  fs::remove_all(root() / "TQWZ73461");
  free_.reset();
  review(other);
  ASSERT_NE(find("Copy into Farrow's data folder"), nullptr);
  EXPECT_EQ(find("Copy into Farrow's data folder")->colour, colour::text);
  EXPECT_EQ(described("Copies"),
            "Copies " + format_size(folder_bytes(other)) + " to textures/TQWZ73461 in the data folder.");
}

TEST_F(TexturePackImportTest, ACopyIsPutInPlaceOnlyAfterTheRendererLetGo) {
  make_pack(root() / "TQWZ73461", 1, 1);
  write(root() / "TQWZ73461" / "a.png", "old image");
  const fs::path source = data_ / "new pack";
  make_pack(source, 3, 3);
  hold_worker();
  review(source);
  click_row("Copy and replace");
  ASSERT_EQ(texture_pack_import().stage, 4);
  EXPECT_TRUE(shows("Copying texture pack"));
  EXPECT_FALSE(shows_prefix("About "));
  // Start and the menu's own close request do not close it while copying.
  tap(ImGuiKey_GamepadStart, [this] { EXPECT_TRUE(menu_frame(state_)); });
  EXPECT_TRUE(calls_.empty());
  release_worker_ = true;
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(wait_for_stage(5));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(busy_worker_state_, 2);
  EXPECT_EQ(installed_before_swap_, "old image");
  ASSERT_GE(calls_.size(), 4u);
  EXPECT_EQ(calls_[0], "busy 1");
  EXPECT_EQ(calls_[1], "enabled 1");
  EXPECT_EQ(calls_[2], "busy 0");
  EXPECT_EQ(calls_[3], "reload");
  const fs::path replaced = texture_pack_import().outcome.replaced;
  EXPECT_EQ(replaced.parent_path().parent_path(), root() / ".backup");
  EXPECT_NE(out.find("[texpack] installed " + (root() / "TQWZ73461").string() + "; the replaced pack is in " +
                     replaced.string() + "\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(read(replaced / "a.png"), "old image");
  EXPECT_EQ(read(root() / "TQWZ73461" / "a.png"), "png bytes");
  EXPECT_EQ(value_of("Installed"), "3 textures");
  EXPECT_EQ(value_of("Texture pack"), "On, 3 textures");
  EXPECT_FALSE(has_unfinished_copy(root()));
}

// A note in the textures folder that no pack's import wrote (it names a place
// outside the folder) stops the import before anything moves: the page names
// the note below the data folder and says to move it away, and says truly
// whether a pack in use before is still in place.
TEST_F(TexturePackImportTest, ANoteNoImportWroteIsNamedOnThePageWithWhatToDo) {
  for (const bool in_use : {true, false}) {
    SCOPED_TRACE(in_use ? "a pack in use before" : "no pack before");
    reset_texture_pack_import();
    reset_pack_installer();
    fs::remove_all(root());
    if (in_use) make_pack(root() / "TQWZ73461", 1, 1);
    const fs::path note = root() / ".replace-pack-TQWZ73461";
    fs::create_directories(root());
    write(note, "replace 1\nstate done\nitem\t1\t0\tTQWZ73461\t\t../outside\n");
    const fs::path source = data_ / "new pack";
    fs::remove_all(source);
    make_pack(source, 3, 3);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    review(source);
    click_row(in_use ? "Copy and replace" : "Copy into Farrow's data folder");
    ASSERT_TRUE(wait_for_stage(5));
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(value_of("Not imported"),
              "The file \"textures/.replace-pack-TQWZ73461\" in the data folder asks to move files that no replace of "
              "its kind moves; nothing it asks was done. No pack can be imported until then. Move "
              "\"textures/.replace-pack-TQWZ73461\" out of the data folder, then try again. It is a hidden file (its "
              "name begins with a dot): have the file manager show hidden files to see it.");
    EXPECT_TRUE(shows(in_use ? "Nothing changed: the pack in use before is still in place."
                             : "Nothing changed: no pack was in use before, and none is now."));
    EXPECT_EQ(read(note), "replace 1\nstate done\nitem\t1\t0\tTQWZ73461\t\t../outside\n");
    EXPECT_EQ(fs::exists(root() / "TQWZ73461"), in_use);
    if (in_use) {
      EXPECT_EQ(read(root() / "TQWZ73461" / "a.png"), "png bytes");
    }
    EXPECT_FALSE(fs::exists(root() / ".backup"));
  }
}

TEST_F(TexturePackImportTest, ACancelledCopyChangesNothing) {
  make_pack(root() / "TQWZ73461", 1, 1);
  const fs::path source = data_ / "new pack";
  make_pack(source, 3, 3);
  hold_worker(false);
  review(source);
  click_row("Copy and replace");
  ASSERT_EQ(texture_pack_import().stage, 4);
  click_row("Cancel");
  ASSERT_EQ(texture_pack_import().stage, 4);
  const Painted* cancelling = find("Cancelling" + kTexturePackImportEllipsis);
  ASSERT_NE(cancelling, nullptr);
  EXPECT_EQ(cancelling->colour, colour::locked);
  EXPECT_TRUE(texture_pack_import().copy->cancel.load());
  release_worker_ = true;
  ASSERT_TRUE(wait_for_stage(5));
  EXPECT_EQ(value_of("Not imported"), "Cancelled");
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(read(root() / "TQWZ73461" / "a.png"), "png bytes");
  EXPECT_FALSE(fs::exists(root() / ".backup"));
  EXPECT_FALSE(has_unfinished_copy(root()));
}

TEST_F(TexturePackImportTest, UsingAPackInPlaceSetsOrClearsTheFolderSetting) {
  const fs::path elsewhere = data_ / "packs" / "mine";
  make_pack(elsewhere, 2, 2);
  review(elsewhere);
  ::testing::internal::CaptureStdout();
  click_row("Use it where it is");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[texpack] using the pack in place: " + elsewhere.string() + "\n");
  EXPECT_EQ(menu_services().setting("video.texture_pack_folder"), elsewhere.string());
  EXPECT_EQ(value_of("Used from"), elsewhere.string());
  EXPECT_EQ(value_of("Installed"), "2 textures, used where it is");

  // The installed folder, while the setting names another: the setting empties.
  make_pack(root() / "TQWZ73461", 1, 1);
  review(root() / "TQWZ73461");
  click_row("Use it where it is");
  EXPECT_EQ(menu_services().setting("video.texture_pack_folder"), "");

  // "Stop using the pack folder" on the Video page.
  menu_services().set_setting("video.texture_pack_folder", elsewhere.string());
  click_row("Done");
  EXPECT_FALSE(texture_pack_import_active());
  calls_.clear();
  click_row("Stop using the pack folder");
  EXPECT_EQ(menu_services().setting("video.texture_pack_folder"), "");
  EXPECT_EQ(calls_, std::vector<std::string>{"reload"});
}

TEST_F(TexturePackImportTest, EndingTheRunStopsARunningCopy) {
  make_pack(root() / "TQWZ73461", 1, 1);
  const fs::path source = data_ / "new pack";
  make_pack(source, 3, 3);
  hold_worker();
  review(source);
  click_row("Copy and replace");
  ASSERT_EQ(texture_pack_import().stage, 4);
  for (int i = 0; i < kHoldPolls && !worker_waiting_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(worker_waiting_);
  stop_texture_pack_import();
  ASSERT_NE(texture_pack_import().copy, nullptr);
  EXPECT_FALSE(texture_pack_import().copy->worker.joinable());
  EXPECT_EQ(texture_pack_import().copy->state.load(), 4);
  EXPECT_FALSE(has_unfinished_copy(root()));
  EXPECT_EQ(read(root() / "TQWZ73461" / "a.png"), "png bytes");
}

}  // namespace
}  // namespace velmora::ui::testing
