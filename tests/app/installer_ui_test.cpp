#include "app/installer_ui.h"

#include <SDL3/SDL.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/builtin_profile.h"
#include "app/folders.h"
#include "app/game_dir.h"
#include "app/installer.h"
#include "app/settings_ini.h"
#include "base/clock.h"
#include "install_fixture.h"
#include "ui/file_browser.h"
#include "ui/menu_state.h"
#include "headless_ui.h"
#include "required_tools.h"
#include "test_environment.h"
#include "test_support.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace velmora::install {
namespace {

namespace fs = std::filesystem;

struct Shown {
  std::uint32_t flags;
  std::string title;
  std::string message;
  std::vector<MessageBoxButton> buttons;
};

// Catches every message box and answers with the next id.
class Dialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    set_message_box_for_testing([this](std::uint32_t flags, const std::string& title, const std::string& message,
                                       const std::vector<MessageBoxButton>& buttons) {
      shown_.push_back({flags, title, message, buttons});
      return answer_;
    });
  }
  void TearDown() override {
    set_message_box_for_testing(nullptr);
    // SDL's X11 box does not wrap: no line it gets is wider than the box's
    // columns.
    for (const Shown& box : shown_) {
      std::size_t start = 0;
      while (start <= box.message.size()) {
        const std::size_t end = std::min(box.message.find('\n', start), box.message.size());
        const std::string line = box.message.substr(start, end - start);
        EXPECT_LE(message_text_columns(line), kMessageBoxColumns)
            << "a line of " << message_text_columns(line) << " columns reaches the box: " << line;
        start = end + 1;
      }
    }
  }

  static std::vector<std::string> describe(const std::vector<MessageBoxButton>& buttons) {
    std::vector<std::string> out;
    for (const MessageBoxButton& b : buttons)
      out.push_back(std::to_string(b.id) + " " + b.text + " " + std::to_string(b.flags));
    return out;
  }

  // The test profile (while it lives) and its game's image, with a data
  // folder beside it, in a folder of the case's own.
  struct GameImage {
    testing_support::TestProfile profile;
    testing_support::TempDir dir;
    fs::path image = dir.path / "game.iso";
    fs::path data = dir.path / "data";
  };
  static std::unique_ptr<GameImage> game_image() {
    auto game = std::make_unique<GameImage>();
    testing_support::make_game_image(game->image);
    return game;
  }

  // What a whole message-box setup did.
  struct WholeSetup {
    bool installed = false;
    int dialogs = 0;  // file dialogs shown
    std::string err;
  };
  // A whole message-box setup of the image into the data folder: the file
  // dialog gives the image once (a second one, the image asked for again, is
  // cancelled, which leads back to the welcome box and, with no answer left,
  // out of the setup); each box gets the next of answers (-1 once they run
  // out), an error box after on_error has run.
  WholeSetup run_whole_setup(const fs::path& image, const fs::path& data, std::vector<int> answers,
                             const std::function<void()>& on_error = nullptr) {
    return script_boxes(image, std::move(answers), on_error, [&] { return run_installer(ui_, data); });
  }
  // The boxes and the file dialog scripted as for run_whole_setup, around
  // run (which answers whether the game was set up).
  WholeSetup script_boxes(const fs::path& image, std::vector<int> answers, const std::function<void()>& on_error,
                          const std::function<bool()>& run) {
    WholeSetup result;
    set_file_dialog_for_testing(
        [&] { return ++result.dialogs == 1 ? FileDialogAnswer{image, {}} : FileDialogAnswer{}; });
    set_message_box_for_testing([&](std::uint32_t flags, const std::string& title, const std::string& message,
                                    const std::vector<MessageBoxButton>& buttons) {
      shown_.push_back({flags, title, message, buttons});
      if (flags == SDL_MESSAGEBOX_ERROR && on_error) on_error();
      const int answer = answers.empty() ? -1 : answers.front();
      if (!answers.empty()) answers.erase(answers.begin());
      return answer;
    });
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    result.installed = run();
    ::testing::internal::GetCapturedStdout();
    result.err = ::testing::internal::GetCapturedStderr();
    set_file_dialog_for_testing(nullptr);
    set_message_box_for_testing([this](std::uint32_t flags, const std::string& title, const std::string& message,
                                       const std::vector<MessageBoxButton>& buttons) {
      shown_.push_back({flags, title, message, buttons});
      return answer_;
    });
    return result;
  }

  std::vector<Shown> shown_;
  int answer_ = -1;
  InstallerUi ui_ = make_dialog_ui();
  const fs::path data_ = "/home/user/.local/share/Farrow/MoskelWorldFarrow";
  const fs::path image_ = "/media/discs/farrow.iso";
};

using Buttons = std::vector<std::string>;

TEST_F(Dialogs, Welcome) {
  answer_ = 1;
  EXPECT_TRUE(ui_.welcome(data_));
  answer_ = 0;
  EXPECT_FALSE(ui_.welcome(data_));
  answer_ = -1;
  EXPECT_FALSE(ui_.welcome(data_));
  ASSERT_EQ(shown_.size(), 3u);
  EXPECT_EQ(shown_[0].flags, SDL_MESSAGEBOX_INFORMATION);
  EXPECT_EQ(shown_[0].title, "Farrow setup");
  // The text as the box gets it, wrapped at 70 characters.
  EXPECT_EQ(shown_[0].message,
            "Farrow needs your own copy of Moskel World Farrow (TQWZ-73461) as a\n"
            "disc image (.iso).\n"
            "\n"
            "Choose the image next. Farrow checks it, prepares the game's\n"
            "executable from it and copies it into its data folder, so the game\n"
            "keeps working if you move or delete the original. You can also choose\n"
            "to use the image where it is.\n"
            "\n"
            "Data folder:\n"
            "/home/user/.local/share/Farrow/MoskelWorldFarrow");
  EXPECT_EQ(describe(shown_[0].buttons), (Buttons{"1 Choose image... 1", "0 Quit 2"}));
}

TEST_F(Dialogs, StorageQuestion) {
  const ImageInfo info{1'044'400'128};
  const struct {
    int id;
    std::optional<ImageStorage> result;
  } answers[] = {{1, ImageStorage::copy}, {2, ImageStorage::in_place}, {0, std::nullopt}, {-1, std::nullopt}};
  set_free_space_for_testing([](const fs::path&) { return std::optional<std::uint64_t>(5'000'000'000ull); });
  for (const auto& a : answers) {
    answer_ = a.id;
    EXPECT_EQ(ui_.choose_storage(image_, info, data_), a.result) << a.id;
  }
  set_free_space_for_testing(nullptr);
  ASSERT_FALSE(shown_.empty());
  EXPECT_EQ(shown_[0].title, "Farrow setup");
  EXPECT_EQ(shown_[0].message,
            wrap_message_text(
            "The image is Moskel World Farrow (TQWZ-73461) and passed its checks.\n\nCopy it into Farrow's data folder "
            "(recommended), so the game keeps working if the original is moved or deleted?\nNeeds 1112 MB, 5000 MB "
            "free.\n\nOr use it where it is, to save space. The image must then stay at:\n/media/discs/farrow.iso\n\nData "
            "folder:\n/home/user/.local/share/Farrow/MoskelWorldFarrow"));
  EXPECT_EQ(describe(shown_[0].buttons), (Buttons{"1 Copy (recommended) 1", "2 Use it where it is 0", "0 Cancel 2"}));
}

// The storage box says what the storage page says of the space, in whole MB
// (a 70 MB image is no "0.1 GB"); a copy that does not fit is not offered,
// nor asked about: the box then asks whether to use the image where it is,
// which becomes the default.
TEST_F(Dialogs, StorageQuestionGivesThePagesSpaceFigures) {
  const ImageInfo info{70'000'000};  // a copy needs 137,108,864 bytes with the margin
  const struct {
    const char* name;
    std::optional<std::uint64_t> free;
    std::string line;
    Buttons buttons;
    std::optional<ImageStorage> first_button;  // what pressing id 1 answers
  } cases[] = {
      {"room", 5'000'000'000ull, "Needs 137 MB, 5000 MB free.",
       {"1 Copy (recommended) 1", "2 Use it where it is 0", "0 Cancel 2"}, ImageStorage::copy},
      {"exactly enough", 137'108'864ull, "Needs 137 MB, 137 MB free.",
       {"1 Copy (recommended) 1", "2 Use it where it is 0", "0 Cancel 2"}, ImageStorage::copy},
      {"free space unknown", std::nullopt, "Needs 137 MB.",
       {"1 Copy (recommended) 1", "2 Use it where it is 0", "0 Cancel 2"}, ImageStorage::copy},
      {"one byte short", 137'108'863ull, "Not enough space: needs 137 MB, 137 MB free.",
       {"2 Use it where it is 1", "0 Cancel 2"}, std::nullopt},
      {"too little", 100'000'000ull, "Not enough space: needs 137 MB, 100 MB free.",
       {"2 Use it where it is 1", "0 Cancel 2"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_free_space_for_testing([&c](const fs::path&) { return c.free; });
    shown_.clear();
    answer_ = 1;
    EXPECT_EQ(ui_.choose_storage(image_, info, data_), c.first_button);
    answer_ = 2;
    EXPECT_EQ(ui_.choose_storage(image_, info, data_), ImageStorage::in_place);
    ASSERT_EQ(shown_.size(), 2u);
    const bool copy_offered = c.first_button.has_value();
    const std::string question =
        copy_offered ? "deleted?\n" + c.line + "\n\nOr use it where it is, to save space. The image must then stay at:\n"
                     : "checks.\n\nIt cannot be copied into Farrow's data folder:\n" + c.line +
                           "\n\nUse it where it is? The image must then stay at:\n";
    EXPECT_NE(shown_[0].message.find(question), std::string::npos) << shown_[0].message;
    EXPECT_EQ(shown_[0].message.find("Copy it") != std::string::npos, copy_offered) << shown_[0].message;
    EXPECT_EQ(shown_[0].message.find(" GB"), std::string::npos) << shown_[0].message;
    EXPECT_EQ(describe(shown_[0].buttons), c.buttons);
  }
  set_free_space_for_testing(nullptr);
}

TEST_F(Dialogs, PatchQuestionHasOneButtonPerRow) {
  GameProfile profile = builtin_game_profile();
  std::vector<DiscPatch> rows(profile.disc_patches.begin(), profile.disc_patches.end());
  ASSERT_EQ(rows.size(), 2u);
  rows[0].patch_file = "sub.xdelta";
  rows[1].patch_file = "dub.xdelta";
  profile.disc_patches = rows;
  set_game_profile_for_testing(&profile);
  const ImageInfo info{100};
  const struct {
    int id;
    std::optional<const DiscPatch*> result;
  } answers[] = {{1, &rows[0]}, {2, &rows[1]}, {3, nullptr}, {0, std::nullopt}, {-1, std::nullopt}, {4, std::nullopt}};
  for (const auto& a : answers) {
    answer_ = a.id;
    EXPECT_EQ(ui_.choose_patch(image_, info, data_), a.result) << a.id;
  }
  EXPECT_EQ(shown_[0].message,
            "The image is Moskel World Farrow (TQWZ-73461) and passed its checks.\n\nChoose which version to install:");
  EXPECT_EQ(describe(shown_[0].buttons), (Buttons{"1 English (Japanese voices) 1", "2 English (English voices) 0",
                                                  "3 Original (unpatched) 0", "0 Cancel 2"}));

  // A row without a patch file is not offered.
  rows[0].patch_file = nullptr;
  shown_.clear();
  answer_ = 1;
  EXPECT_EQ(ui_.choose_patch(image_, info, data_), &rows[1]);
  EXPECT_EQ(describe(shown_[0].buttons),
            (Buttons{"1 English (English voices) 1", "2 Original (unpatched) 0", "0 Cancel 2"}));
  set_game_profile_for_testing(nullptr);
}

TEST_F(Dialogs, RetryAndFinished) {
  answer_ = 1;
  EXPECT_TRUE(ui_.offer_retry(InstallError("Something failed.")));
  answer_ = -1;
  EXPECT_FALSE(ui_.offer_retry(InstallError("Something failed.")));
  // The box offers Play alone; even a box that cannot be shown goes on.
  EXPECT_TRUE(ui_.finished(data_, ""));
  ASSERT_EQ(shown_.size(), 3u);
  EXPECT_EQ(shown_[0].flags, SDL_MESSAGEBOX_ERROR);
  EXPECT_EQ(shown_[0].message, "Something failed.");
  EXPECT_EQ(describe(shown_[0].buttons), (Buttons{"1 Choose another image... 1", "0 Quit 2"}));
  EXPECT_EQ(shown_[2].flags, SDL_MESSAGEBOX_INFORMATION);
  EXPECT_EQ(shown_[2].message, "Setup is complete. The game starts now.");
  EXPECT_EQ(describe(shown_[2].buttons), (Buttons{"0 Play 3"}));
}

TEST_F(Dialogs, TaskRunsOnTheCallingThreadAndProgressPrints) {
  bool ran = false;
  ui_.run_task("Setting up", [&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_THROW(ui_.run_task("Setting up", [] { throw InstallError("x"); }), InstallError);
  ::testing::internal::CaptureStdout();
  ui_.progress("Copying the disc image", 1, 2);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Copying the disc image: 50%\n");
  EXPECT_TRUE(shown_.empty());
}

// The whole message-box setup of a copy that finds too little room: the
// retry box offers the image where it is, as its message and the setup
// pages do, and the setup goes on with that image in place without asking
// again; other failures, and the patched copy, keep the two buttons.
TEST_F(Dialogs, RetryAfterACopyShortOfSpaceUsesTheImageWhereItIs) {
  FARROW_REQUIRE_GUEST_PROGRAM(testing_support::hello_elf());
  FARROW_REQUIRE_TOOL("genisoimage", "genisoimage");
  const std::unique_ptr<GameImage> game = game_image();
  const fs::path& image = game->image;
  const fs::path& data = game->data;
  int free_calls = 0;
  // Room at the storage question, too little at the copy.
  set_free_space_for_testing([&free_calls](const fs::path&) {
    return std::optional<std::uint64_t>(++free_calls == 1 ? 84'000'000ull : 40'000'000ull);
  });
  // Choose image, copy, use it where it is, play.
  const WholeSetup setup = run_whole_setup(image, data, {1, 1, 2, 0});
  set_free_space_for_testing(nullptr);
  EXPECT_TRUE(setup.installed) << setup.err;
  EXPECT_EQ(setup.dialogs, 1) << "the image was asked for again";
  ASSERT_EQ(shown_.size(), 4u) << setup.err;
  EXPECT_EQ(shown_[2].flags, SDL_MESSAGEBOX_ERROR);
  EXPECT_EQ(shown_[2].message,
            wrap_message_text("Not enough free space to copy the disc image: it needs 67 MB in \"" + data.string() +
                              "\" and 40 MB is free. Free up space, or choose to use the image where it is."));
  EXPECT_EQ(describe(shown_[2].buttons),
            (Buttons{"2 Use it where it is 1", "1 Choose another image... 0", "0 Quit 2"}));
  EXPECT_EQ(shown_[3].message, "Setup is complete. The game starts now.");
  EXPECT_TRUE(fs::is_regular_file(data / "EBOOT.ELF"));
  EXPECT_FALSE(fs::exists(data / "disc.iso"));
  EXPECT_EQ(read_settings_ini(data)["disc_image"], path_to_utf8(fs::absolute(image)));

  // Any other failure offers another image or quitting.
  shown_.clear();
  answer_ = 0;
  EXPECT_FALSE(ui_.offer_retry(
      InstallError("Not enough free space to patch the disc image: it needs 67 MB in \"/d\" and 40 MB is free.",
                   InstallProblem::space)));
  EXPECT_EQ(describe(shown_.back().buttons), (Buttons{"1 Choose another image... 1", "0 Quit 2"}));
}

// The message-box setup stopped by a folder in the way in the data folder:
// the retry box offers to try again, not another image (which would fail the
// same way). Once the player has moved the folder, the same image is set up
// with the same choice, neither the file dialog nor the storage box shown
// again.
TEST_F(Dialogs, AProblemInTheDataFolderIsTriedAgainWithTheSameImage) {
  FARROW_REQUIRE_GUEST_PROGRAM(testing_support::hello_elf());
  FARROW_REQUIRE_TOOL("genisoimage", "genisoimage");
  const std::unique_ptr<GameImage> game = game_image();
  const fs::path& image = game->image;
  const fs::path& data = game->data;
  fs::create_directories(data / "EBOOT.ELF.part" / "inside");
  set_free_space_for_testing([](const fs::path&) { return std::optional<std::uint64_t>(50'000'000'000ull); });
  // Choose image, copy, try again (the player has moved the folder away),
  // play.
  const WholeSetup setup =
      run_whole_setup(image, data, {1, 1, 1, 0}, [&] { fs::remove_all(data / "EBOOT.ELF.part"); });
  set_free_space_for_testing(nullptr);
  EXPECT_TRUE(setup.installed) << setup.err;
  EXPECT_EQ(setup.dialogs, 1) << "the image was asked for again";
  ASSERT_EQ(shown_.size(), 4u) << setup.err;
  EXPECT_EQ(shown_[2].flags, SDL_MESSAGEBOX_ERROR);
  EXPECT_EQ(shown_[2].message,
            wrap_message_text("Setup could not put the game's files in place: \"EBOOT.ELF.part\" in the data folder "
                              "is in the way. Move it away, then try again."));
  EXPECT_EQ(describe(shown_[2].buttons), (Buttons{"1 Try again 1", "0 Quit 2"}));
  EXPECT_EQ(shown_[3].message, "Setup is complete. The game starts now.");
  EXPECT_TRUE(fs::is_regular_file(data / "EBOOT.ELF"));
  ASSERT_TRUE(fs::is_regular_file(data / "disc.iso"));
  EXPECT_EQ(read_settings_ini(data)["disc_image"], "disc.iso");
  EXPECT_EQ(fs::file_size(data / "disc.iso"), fs::file_size(image));
}

// A start that finds a note no setup wrote in the data folder, and no game
// files, runs the setup; its error box has the player move the note, and
// the game starts. The notices the game is then shown name the texture
// pack's note still there, and not the installation's note, which is gone.
TEST_F(Dialogs, AStartWhoseSetupHadTheNoteMovedShowsNoNoticeOfIt) {
  FARROW_REQUIRE_GUEST_PROGRAM(testing_support::hello_elf());
  FARROW_REQUIRE_TOOL("genisoimage", "genisoimage");
  const std::unique_ptr<GameImage> game = game_image();
  const fs::path& data = game->data;
  // No renderer for the setup pages: the message boxes ask.
  testing_support::set_environment("FARROW_NO_RENDER", nullptr);
  testing_support::set_environment("FARROW_GAME_DIR", nullptr);
  testing_support::set_environment("SDL_VIDEO_DRIVER", "dummy");
  testing_support::set_environment("VK_ICD_FILENAMES", "/nonexistent/icd.json");
  testing_support::set_environment("FARROW_DATA_DIR", data.c_str());
  const std::string body = "replace 1\nstate done\nitem\t1\t0\tdisc.iso\t\t../outside\n";
  fs::create_directories(data / "textures");
  testing_support::write_file(data / ".replace-installation", body);
  testing_support::write_file(data / "textures" / ".replace-pack-TQWZ73461", body);
  const auto advice = [](const std::string& note, const std::string& what) {
    return "The file \"" + note +
           "\" in the data folder asks to move files that no replace of its kind moves; nothing it asks was done. " +
           what + " Move \"" + note +
           "\" out of the data folder, then try again. It is a hidden file (its name begins with a dot): have the "
           "file manager show hidden files to see it.";
  };
  const std::string installation_notice = advice(".replace-installation", "The game's files stay as they are.");
  const std::string pack_notice =
      advice("textures/.replace-pack-TQWZ73461", "The texture packs stay as they are.");
  set_free_space_for_testing([](const fs::path&) { return std::optional<std::uint64_t>(50'000'000'000ull); });
  // Choose image, copy, try again (the player has moved the note away),
  // play.
  GameFiles files;
  const WholeSetup setup = script_boxes(
      game->image, {1, 1, 1, 0}, [&] { fs::remove(data / ".replace-installation"); },
      [&] {
        files = resolve_game_dir(CommandLineOptions{});
        return files.found;
      });
  set_free_space_for_testing(nullptr);
  ASSERT_TRUE(setup.installed) << setup.err;
  EXPECT_EQ(files.executable, data / "EBOOT.ELF");
  // At the start the console was told of both notes, as they stood then.
  EXPECT_NE(setup.err.find("warning: " + installation_notice + "\n"), std::string::npos) << setup.err;
  EXPECT_NE(setup.err.find("warning: " + pack_notice + "\n"), std::string::npos) << setup.err;
  ASSERT_EQ(shown_.size(), 4u) << setup.err;
  EXPECT_EQ(shown_[2].flags, SDL_MESSAGEBOX_ERROR);
  EXPECT_EQ(shown_[2].message,
            wrap_message_text("The file \".replace-installation\" in the data folder asks to move files that no "
                              "replace of its kind moves; nothing it asks was done. Setup cannot put the game's "
                              "files in place until then. Move \".replace-installation\" out of the data folder, "
                              "then try again. It is a hidden file (its name begins with a dot): have the file "
                              "manager show hidden files to see it."));
  EXPECT_EQ(describe(shown_[2].buttons), (Buttons{"1 Try again 1", "0 Quit 2"}));
  EXPECT_EQ(shown_[3].message, "Setup is complete. The game starts now.");
  EXPECT_FALSE(fs::exists(data / ".replace-installation"));
  EXPECT_TRUE(fs::exists(data / "textures" / ".replace-pack-TQWZ73461"));

  // The boot's fresh UI, then the start's notices over the game, read on a
  // clock of the test's own.
  static tandril::TimePoint moment;
  moment = tandril::TimePoint{} + std::chrono::hours(2);
  tandril::set_steady_clock([] { return moment; });
  std::vector<std::string> banner;
  {
    testing_support::HeadlessUi headless;
    ui::reset_menu_state();
    show_start_notices();
    // An auto-sized window takes its size in its first frame.
    for (int frame = 0; frame < 2; ++frame) {
      testing_support::painted_texts().clear();
      ui::draw_frame_overlay();
    }
    for (const testing_support::PaintedText& text : testing_support::painted_texts()) banner.push_back(text.text);
  }
  tandril::set_steady_clock(nullptr);
  EXPECT_NE(std::find(banner.begin(), banner.end(), pack_notice), banner.end()) << ::testing::PrintToString(banner);
  for (const std::string& text : banner) {
    EXPECT_EQ(text.find(".replace-installation"), std::string::npos) << text;
  }
}

// The file dialog's failure in the player's words, the words of the setup
// pages' browser; SDL's own text goes to the log only.
TEST_F(Dialogs, FileDialogFailureInThePlayersWords) {
  const std::string sdl_text =
      "File dialog driver unsupported (supported values for SDL_HINT_FILE_DIALOG_DRIVER are 'portal', 'zenity')";
  for (const std::string& error : {sdl_text, std::string("Something else broke")}) {
    SCOPED_TRACE(error);
    set_file_dialog_for_testing([&error] { return FileDialogAnswer{std::nullopt, error}; });
    shown_.clear();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ui_.choose_image(), std::nullopt);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_EQ(shown_[0].flags, SDL_MESSAGEBOX_ERROR);
    EXPECT_EQ(shown_[0].message, wrap_message_text(ui::system_dialog_failure(error) +
                                                   "\n\nRun the setup from a terminal instead:\n  FarrowNative "
                                                   "--install /path/to/image.iso"));
    EXPECT_EQ(shown_[0].message.find(error), std::string::npos) << shown_[0].message;
    EXPECT_EQ(describe(shown_[0].buttons), (Buttons{"0 Quit 3"}));
    EXPECT_EQ(err, "Setup: the file dialog could not be opened (" + error + ")\n");
  }
  EXPECT_EQ(ui::system_dialog_failure(sdl_text),
            "No system file dialog is available on this computer: it needs zenity or a desktop portal.");
  // Cancelled: no box.
  set_file_dialog_for_testing([] { return FileDialogAnswer{}; });
  shown_.clear();
  EXPECT_EQ(ui_.choose_image(), std::nullopt);
  EXPECT_TRUE(shown_.empty());
  set_file_dialog_for_testing(nullptr);
}

// The failure box's one button, Quit, ends the setup as the welcome box's
// Quit does (the run then exits with 1): the welcome box does not come back
// to offer a dialog that fails again. A cancelled dialog still goes back to
// the welcome box.
TEST_F(Dialogs, FileDialogFailureBoxQuitsTheSetup) {
  int dialogs = 0;
  std::string error = "File dialog driver unsupported";
  set_file_dialog_for_testing([&] {
    ++dialogs;
    return FileDialogAnswer{std::nullopt, error};
  });
  std::vector<int> answers = {1, 0};  // choose image, then the failure box's Quit
  set_message_box_for_testing([&](std::uint32_t flags, const std::string& title, const std::string& message,
                                  const std::vector<MessageBoxButton>& buttons) {
    shown_.push_back({flags, title, message, buttons});
    const int answer = answers.empty() ? 0 : answers.front();  // past the script: Quit
    if (!answers.empty()) answers.erase(answers.begin());
    return answer;
  });
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(run_installer(ui_, data_));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(dialogs, 1);
  ASSERT_EQ(shown_.size(), 2u) << "after the failure box: " << shown_.back().message;
  EXPECT_EQ(describe(shown_[0].buttons), (Buttons{"1 Choose image... 1", "0 Quit 2"}));
  EXPECT_EQ(shown_[1].flags, SDL_MESSAGEBOX_ERROR);
  EXPECT_EQ(describe(shown_[1].buttons), (Buttons{"0 Quit 3"}));

  // Cancelled: back to the welcome box, whose Quit ends the setup.
  InstallerUi fresh = make_dialog_ui();
  error.clear();
  dialogs = 0;
  shown_.clear();
  answers = {1, 0};  // choose image (cancelled), then Quit on the welcome box
  EXPECT_FALSE(run_installer(fresh, data_));
  EXPECT_EQ(dialogs, 1);
  ASSERT_EQ(shown_.size(), 2u);
  EXPECT_EQ(describe(shown_[1].buttons), (Buttons{"1 Choose image... 1", "0 Quit 2"}));
  set_file_dialog_for_testing(nullptr);
}

// The problem page needs a renderer; SDL's dummy video driver makes none, so
// the message box asks instead.
TEST_F(Dialogs, SetupProblemReport) {
  unsetenv("FARROW_NO_RENDER");
  testing_support::set_environment("SDL_VIDEO_DRIVER", "dummy");
  answer_ = 1;
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(report_setup_problem("Disc image not found", "Line one\nline two", true));
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string lead = "Disc image not found: Line one\nline two\n";
  EXPECT_TRUE(err.starts_with(lead + "Renderer: unavailable (")) << err;
  EXPECT_TRUE(err.ends_with("); running headless\n")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3) << err;
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].flags, SDL_MESSAGEBOX_ERROR);
  EXPECT_EQ(shown_[0].title, "Disc image not found");
  EXPECT_EQ(describe(shown_[0].buttons), (Buttons{"1 Set up again... 1", "0 Quit 2"}));

  EXPECT_FALSE(show_problem_box("Problem", "Text", false));
  EXPECT_EQ(describe(shown_[1].buttons), (Buttons{"0 Quit 3"}));

  // Rendering off: nothing is shown and the offer is declined. "0" and the
  // empty value leave the dialogs on.
  for (const char* value : {"0", ""}) {
    setenv("FARROW_NO_RENDER", value, 1);
    EXPECT_TRUE(show_problem_box("Problem", "Text", true)) << value;
  }
  setenv("FARROW_NO_RENDER", "1", 1);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(report_setup_problem("Problem", "Text", true));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Problem: Text\n");
  EXPECT_EQ(shown_.size(), 4u);
  unsetenv("FARROW_NO_RENDER");
}

// The text a message box gets: long lines broken at blanks, nothing else
// changed.
TEST(DialogText, LongLinesBreakAtBlanks) {
  const std::string seventy(70, 'x');
  const struct {
    const char* name;
    std::string text;
    std::size_t width;
    std::string wrapped;
  } cases[] = {
      {"a short line stays", "Setup is complete.", 20, "Setup is complete."},
      {"a line of exactly the width stays", "aaaa bbbb", 9, "aaaa bbbb"},
      {"one more breaks at the last blank that fits", "aaaa bbbbb", 9, "aaaa\nbbbbb"},
      {"breaks as often as needed", "one two three four five six", 9, "one two\nthree\nfour five\nsix"},
      {"line feeds stay, each line wrapped alone", "aaa bbb ccc\n\nddd eee", 7, "aaa bbb\nccc\n\nddd eee"},
      {"a long path breaks after its last slash that fits", "see /a/very/long/path/to/image.iso now", 10,
       "see\n/a/very/\nlong/path/\nto/\nimage.iso\nnow"},
      {"a long path first breaks too", "/a/very/long/path/image.iso", 10, "/a/very/\nlong/path/\nimage.iso"},
      {"a word without a slash breaks at the width", "go abcdefghijklmnopqrstuvwxyz end", 10,
       "go\nabcdefghij\nklmnopqrst\nuvwxyz end"},
      {"a slash first in the word is no break", "/abcdefghijklmn", 8, "/abcdefg\nhijklmn"},
      {"the rest of a broken word takes words after it", "/aaaa/bbbb/cc dd ee", 8, "/aaaa/\nbbbb/cc\ndd ee"},
      {"an indented long word breaks at its line's room", "    /aaaa/bbbbbbb", 10, "    /aaaa/\nbbbbbbb"},
      {"blanks wider than the line", "          /aa", 4, "          \n/aa"},
      {"UTF-8 is broken between characters", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 3,
       "\xC3\xA9\xC3\xA9\xC3\xA9\n\xC3\xA9\xC3\xA9"},
      {"the indent of a line stays", "  FarrowNative --install /path/to/image.iso", 30,
       "  FarrowNative --install\n/path/to/image.iso"},
      {"blanks at a break go", "aaaa    bbbb", 9, "aaaa\nbbbb"},
      {"UTF-8 counts characters, not bytes", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9 \xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 9,
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9 \xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
      {"an empty text", "", 10, ""},
      // East Asian wide and fullwidth characters take two columns.
      {"wide characters take two columns", "\u65E5\u672C\u8A9E\u306E\u30D5\u30A9\u30EB\u30C0", 6,
       "\u65E5\u672C\u8A9E\n\u306E\u30D5\u30A9\n\u30EB\u30C0"},
      {"fullwidth letters take two, halfwidth katakana one", "\uFF21\uFF22\uFF23 \uFF71\uFF72\uFF73\uFF74", 6,
       "\uFF21\uFF22\uFF23\n\uFF71\uFF72\uFF73\uFF74"},
      {"a wide word goes to the next line when it does not fit", "ab \u65E5\u672C", 5, "ab\n\u65E5\u672C"},
      {"a wide character the rest of a line cannot take starts the next", "/a/\u65E5\u672C\u8A9E", 4,
       "/a/\n\u65E5\u672C\n\u8A9E"},
      {"a wide character wider than the line stands alone", "\u65E5\u672C", 1, "\u65E5\n\u672C"},
      {"hangul syllables are wide", "\uD55C\uAD6D\uC5B4 ok", 6, "\uD55C\uAD6D\uC5B4\nok"},
      {"an ideograph beyond the first plane is wide", "\U00020000\U00020001\U00020002", 4,
       "\U00020000\U00020001\n\U00020002"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wrap_message_text(c.text, c.width), c.wrapped) << c.name;
  }
  EXPECT_EQ(kMessageBoxColumns, 70u);
  EXPECT_EQ(wrap_message_text(seventy + " y"), seventy + "\ny");

  // A 209-character data folder under "Data folder:" of the welcome box:
  // every line fits the box, and the path reads back whole without the
  // breaks.
  std::string folder = "/home/user";
  while (folder.size() < 200) folder += "/folder" + std::to_string(folder.size());
  folder += "/x" + std::string(207 - folder.size(), 'y');
  ASSERT_EQ(folder.size(), 209u);
  const std::string long_word = std::string(150, 'w');
  for (const std::string& word : {folder, long_word}) {
    const std::string wrapped = wrap_message_text("Data folder:\n" + word + " ok");
    std::string joined;
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = std::min(wrapped.find('\n', start), wrapped.size());
      EXPECT_LE(end - start, kMessageBoxColumns) << wrapped.substr(start, end - start);
      if (start > 0) joined += wrapped.substr(start, end - start);
      if (end == wrapped.size()) break;
      start = end + 1;
    }
    EXPECT_EQ(joined, word + " ok");
  }
}

// A data folder named in Japanese, 58 characters long and longer, as a
// player's may be: every line the box gets fits its 70 columns (each
// character two of them), and the path reads back whole.
TEST(DialogText, JapaneseFolderNamesFitTheBox) {
  // Counted here by hand: every character outside ASCII in these texts is
  // a wide one.
  const auto columns = [](const std::string& line) {
    std::size_t n = 0;
    for (const char c : line) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x80) ++n;
      if (byte >= 0xC0) n += 2;
    }
    return n;
  };
  const std::string kana[] = {"\u30D5", "\u30A1", "\u30A4", "\u30EB", "\u540D"};  // wide characters
  for (const std::size_t characters : {std::size_t{58}, std::size_t{120}}) {
    std::string name;
    for (std::size_t i = 0; i < characters; ++i) name += kana[i % 5];
    ASSERT_EQ(columns(name), 2 * characters);
    const std::string folder = "/home/user/" + name + "/Farrow";
    const std::string wrapped = wrap_message_text("Data folder:\n" + folder);
    std::string joined;
    std::size_t start = 0, lines = 0;
    for (;;) {
      const std::size_t end = std::min(wrapped.find('\n', start), wrapped.size());
      const std::string line = wrapped.substr(start, end - start);
      EXPECT_LE(columns(line), kMessageBoxColumns) << line;
      if (start > 0) joined += line;
      ++lines;
      if (end == wrapped.size()) break;
      start = end + 1;
    }
    EXPECT_EQ(joined, folder);
    EXPECT_GE(lines, 1 + 2 * characters / kMessageBoxColumns) << wrapped;
  }
  EXPECT_EQ(message_text_columns("\u65E5\u672C abc \uFF21\uFF71"), 12u);
}

// The ends of the wide runs, from Unicode 15.0's EastAsianWidth.txt: the
// last code point of a run is as wide as its first, one-code-point runs
// included, and the code point after a run is narrow again.
TEST(DialogText, TheLastCharacterOfAWideRunTakesTwoColumns) {
  const struct {
    const char* name;
    const char* text;
    std::size_t columns;
  } rows[] = {
      {"U+30FF katakana digraph koto, last of the kana run", "\u30FF", 2},
      {"U+303E ideographic variation indicator, last of the CJK symbols", "\u303E", 2},
      {"U+303F ideographic half fill space, after it, is narrow", "\u303F", 1},
      {"U+D7A3, the last hangul syllable", "\uD7A3", 2},
      {"U+D7B0 hangul jungseong o-yeo, after the syllables, is narrow", "\uD7B0", 1},
      {"U+FF60 fullwidth right white parenthesis, last fullwidth form", "\uFF60", 2},
      {"U+FF61 halfwidth ideographic full stop, after it, is narrow", "\uFF61", 1},
      {"U+23F0 alarm clock, a run of one", "\u23F0", 2},
      {"U+23EF, before the alarm clock, is narrow", "\u23EF", 1},
      {"U+23F1 stopwatch, after it, is narrow", "\u23F1", 1},
      {"U+267F wheelchair symbol, a run of one", "\u267F", 2},
      {"U+2B55 heavy large circle, a run of one", "\u2B55", 2},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(message_text_columns(row.text), row.columns) << row.name;
  }
  // Three of them take six columns: two fit a line of four, not three.
  EXPECT_EQ(wrap_message_text("\u30FF\u30FF\u30FF", 4), "\u30FF\u30FF\n\u30FF");
  EXPECT_EQ(wrap_message_text("\uFF60\uFF60\uFF60", 5), "\uFF60\uFF60\n\uFF60");
}

TEST(DialogSizes, DecimalGigabytesWithOneDecimal) {
  EXPECT_EQ(format_gigabytes(1'044'400'128), "1.0 GB");
  EXPECT_EQ(format_gigabytes(1'800'000'000), "1.8 GB");
  EXPECT_EQ(format_gigabytes(949'999'999), "0.9 GB");
  EXPECT_EQ(format_gigabytes(950'000'000), "1.0 GB");
  EXPECT_EQ(format_gigabytes(0), "0.0 GB");
  EXPECT_EQ(format_gigabytes(UINT64_MAX), "18446744073.7 GB");  // no overflow
}

TEST(DialogUi, RenderingOffGivesNoFrontEndSilently) {
  setenv("FARROW_NO_RENDER", "yes", 1);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(create_dialog_ui(), nullptr);
  EXPECT_EQ(create_installer_ui(), nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  unsetenv("FARROW_NO_RENDER");
}

TEST(DialogUi, NoDisplayIsReported) {
  unsetenv("FARROW_NO_RENDER");
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  setenv("SDL_VIDEO_DRIVER", "x11", 1);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(create_dialog_ui(), nullptr);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("Setup: no display for dialogs (")) << err;
  EXPECT_TRUE(err.ends_with(")\n")) << err;
  // A box that cannot be shown is reported and counts as -1.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(show_message_box(SDL_MESSAGEBOX_ERROR, "Title", "Text", {{0, "Quit", 3}}), -1);
  EXPECT_TRUE(::testing::internal::GetCapturedStderr().starts_with("Setup: cannot show a dialog ("));
}

}  // namespace
}  // namespace velmora::install

namespace velmora::install {
namespace {

// What the X11 and D-Bus libraries that SDL loads allocate and keep (or
// unload without freeing) is theirs, not a leak of this program.
struct LibraryAllocations {
#if defined(__SANITIZE_ADDRESS__)
  __lsan::ScopedDisabler ignored;
#endif
};

TEST(DialogUi, RealDisplayUnderXvfb) {
  [[maybe_unused]] LibraryAllocations library_allocations;
  testing_support::Xvfb server("640x480x24");
  if (server.display.empty()) FARROW_SKIP_FOR_MISSING(testing_support::xvfb_failure_text());
  setenv("DISPLAY", server.display.c_str(), 1);
  setenv("SDL_VIDEO_DRIVER", "x11", 1);
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("FARROW_NO_RENDER");
  {
    std::unique_ptr<InstallerUi> ui = create_dialog_ui();
    ASSERT_NE(ui, nullptr);
    EXPECT_TRUE(SDL_WasInit(SDL_INIT_VIDEO) & SDL_INIT_VIDEO);
    EXPECT_STREQ(SDL_GetHint(SDL_HINT_NO_SIGNAL_HANDLERS), "1");
  }
  EXPECT_FALSE(SDL_WasInit(SDL_INIT_VIDEO) & SDL_INIT_VIDEO);
  EXPECT_EQ(SDL_GetHint(SDL_HINT_NO_SIGNAL_HANDLERS), nullptr);
}

// Without a desktop portal (no session bus) and without zenity the system file
// dialog reports an error: the user is told to use the console setup.
TEST(DialogUi, FileDialogErrorIsExplained) {
  [[maybe_unused]] LibraryAllocations library_allocations;
  if (std::system("command -v zenity >/dev/null 2>&1") == 0) GTEST_SKIP() << "zenity would open a real dialog";
  testing_support::Xvfb server("640x480x24");
  if (server.display.empty()) FARROW_SKIP_FOR_MISSING(testing_support::xvfb_failure_text());
  setenv("DISPLAY", server.display.c_str(), 1);
  setenv("SDL_VIDEO_DRIVER", "x11", 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  unsetenv("FARROW_NO_RENDER");
  std::vector<std::string> messages;
  set_message_box_for_testing(
      [&](std::uint32_t, const std::string&, const std::string& message, const std::vector<MessageBoxButton>&) {
        messages.push_back(message);
        return 0;
      });
  {
    std::unique_ptr<InstallerUi> ui = create_dialog_ui();
    ASSERT_NE(ui, nullptr);
    EXPECT_EQ(ui->choose_image(), std::nullopt);
  }
  set_message_box_for_testing(nullptr);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].starts_with("No system file dialog is available on this computer") ||
              messages[0].starts_with("The system file dialog could not be opened; the log says why."))
      << messages[0];
  EXPECT_EQ(messages[0].find("SDL_"), std::string::npos) << messages[0];
  EXPECT_TRUE(messages[0].ends_with("\n\nRun the setup from a terminal instead:\n  FarrowNative --install "
                                    "/path/to/image.iso"))
      << messages[0];
}

// A missing disc image offers the setup again; taking the offer opens the
// message-box setup, and quitting it leaves no game files.
TEST(DialogUi, MissingImageOffersTheSetupAgain) {
  [[maybe_unused]] LibraryAllocations library_allocations;
  testing_support::Xvfb server("640x480x24");
  if (server.display.empty()) FARROW_SKIP_FOR_MISSING(testing_support::xvfb_failure_text());
  setenv("DISPLAY", server.display.c_str(), 1);
  setenv("SDL_VIDEO_DRIVER", "x11", 1);
  unsetenv("FARROW_NO_RENDER");
  unsetenv("FARROW_GAME_DIR");
  // No Vulkan driver: no renderer for the problem and setup pages, so the
  // message boxes ask.
  testing_support::set_environment("VK_ICD_FILENAMES", "/nonexistent/icd.json");
  testing_support::TempDir data;
  setenv("FARROW_DATA_DIR", data.path.c_str(), 1);
  testing_support::write_file(data.path / "EBOOT.ELF", "elf");
  std::vector<std::string> titles;
  std::vector<int> answers = {1, 0};  // set up again, then quit on the welcome page
  set_message_box_for_testing(
      [&](std::uint32_t, const std::string& title, const std::string&, const std::vector<MessageBoxButton>&) {
        titles.push_back(title);
        const int answer = answers.empty() ? -1 : answers.front();
        if (!answers.empty()) answers.erase(answers.begin());
        return answer;
      });
  ::testing::internal::CaptureStderr();
  const GameFiles files = resolve_game_dir(CommandLineOptions{});
  const std::string err = ::testing::internal::GetCapturedStderr();
  set_message_box_for_testing(nullptr);
  EXPECT_FALSE(files.found);
  EXPECT_EQ(titles, (std::vector<std::string>{"Disc image not found", "Farrow setup"}));
  const std::string lead = "Disc image not found: The copy of the disc image Farrow made is missing:\n" +
                           path_to_utf8(data.path / "disc.iso") +
                           "\n\nSet up again to restore it (FarrowNative --install).\n";
  EXPECT_TRUE(err.starts_with(lead + "Renderer: unavailable (")) << err;
  // With a display the setup's boxes stand in for the window; nothing runs
  // headless.
  EXPECT_TRUE(err.ends_with(")\n") && !err.ends_with("); running headless\n")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), std::count(lead.begin(), lead.end(), '\n') + 1) << err;
}

}  // namespace
}  // namespace velmora::install
