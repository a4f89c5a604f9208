// The setup pages as the installer drives them: the front-end record around
// the pages (headless), the whole setup in the game window under Xvfb with
// lavapipe, driven by SDL events pushed between the modal passes, the problem
// page, and the built program showing the pages on a first run.

#include <SDL3/SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cfloat>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/image_copy.h"
#include "app/installer.h"
#include "app/installer_ui.h"
#include "app/settings.h"
#include "app/start_up.h"
#include "base/clock.h"
#include "base/megabytes.h"
#include "capped_wait.h"
#include "ge/bridge/display_ge_audio.h"
#include "gpu/input_script.h"
#include "gpu/vulkan_renderer.h"
#include "headless_ui.h"
#include "install_fixture.h"
#include "pixel_check.h"
#include "required_tools.h"
#include "test_environment.h"
#include "test_support.h"
#include "ui/file_browser.h"
#include "ui/layer.h"
#include "ui/widgets.h"
#include "window_grab.h"

extern char** environ;

namespace velmora::install {
namespace {

namespace fs = std::filesystem;
using testing_support::painted;
using testing_support::painted_prefix;

// ---- The record, headless ----

TEST(SetupPagesRecord, ProgressThrowsTheCancelAndPrintsItsLine) {
  testing_support::HeadlessUi headless;
  auto screens = std::make_shared<ui::SetupScreens>();
  InstallerUi record = setup_screens_ui(screens);
  EXPECT_TRUE(record.welcome("/data"));
  std::string cancelled;
  // Esc comes on the third pass after the task reported its first step: the
  // task's thread may start many passes after the page on a busy machine,
  // and an Esc before its first report would cancel that report instead.
  int passes = 0;
  std::atomic<bool> reported{false};
  std::atomic<bool> gave_up{false};
  // The time bounds only keep a page or a task that stopped from hanging the
  // program; the verdict counts passes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  headless.set_script([&] {
    if (!reported) {
      if (std::chrono::steady_clock::now() < deadline) return;
      gave_up = true;
      ui::layer().window_closed = true;
      return;
    }
    if (++passes == 3) ui::layer().close_request = true;
    if (passes > 2500) {
      gave_up = true;
      ui::layer().window_closed = true;
    }
  });
  ::testing::internal::CaptureStdout();
  try {
    record.run_task("Setting up", [&] {
      record.progress("Copying the disc image", 0, 4'000'000);
      reported = true;
      // Until the page's Esc reaches the task, or the page gave up.
      while (!screens->cancel && !gave_up && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (!screens->cancel) ADD_FAILURE() << "the page's Esc did not cancel the task";
      record.progress("Copying the disc image", 2'000'000, 4'000'000);
    });
  } catch (const InstallCancelled& failure) {
    cancelled = failure.what();
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(cancelled, "setup cancelled");
  EXPECT_TRUE(reported) << "the task never reported its first step";
  EXPECT_LT(passes, 2500);
  EXPECT_EQ(out, "Copying the disc image: 0% (0 MB of 4 MB)\nCopying the disc image: 50% (2 MB of 4 MB)\n")
      << out;
}

// ---- In the game window ----

// Events pushed into SDL's queue, as the window would send them.
struct Pusher {
  SDL_WindowID window = 0;
  void key(SDL_Keycode key, SDL_Scancode scancode) const {
    for (bool down : {true, false}) {
      SDL_Event event{};
      event.type = down ? SDL_EVENT_KEY_DOWN : SDL_EVENT_KEY_UP;
      event.key.timestamp = SDL_GetTicksNS();
      event.key.windowID = window;
      event.key.key = key;
      event.key.scancode = scancode;
      event.key.down = down;
      SDL_PushEvent(&event);
    }
  }
  void enter() const { key(SDLK_RETURN, SDL_SCANCODE_RETURN); }
  void esc() const { key(SDLK_ESCAPE, SDL_SCANCODE_ESCAPE); }
  void drop(const std::string& file) const {
    SDL_Event event{};
    event.type = SDL_EVENT_DROP_FILE;
    event.drop.timestamp = SDL_GetTicksNS();
    event.drop.windowID = window;
    event.drop.data = file.c_str();
    SDL_PushEvent(&event);
  }
  void quit() const {
    SDL_Event event{};
    event.type = SDL_EVENT_QUIT;
    event.quit.timestamp = SDL_GetTicksNS();
    SDL_PushEvent(&event);
  }
};

// A disc image of the test profile's game, a data folder, and the setup
// front end in the game window.
class SetupWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    FARROW_REQUIRE_WINDOW();
    FARROW_REQUIRE_TOOL("genisoimage", "genisoimage");
    profile_ = std::make_unique<testing_support::TestProfile>();
    image_ = work_.path / "game.iso";
    testing_support::make_game_image(image_);
    data_ = work_.path / "data";
    fs::create_directories(data_);
    testing_support::set_environment("FARROW_DATA_DIR", data_.c_str());
    testing_support::set_environment("FARROW_WINDOW_TITLE", "Farrow setup pages");
    before_setup();
    ::testing::internal::CaptureStdout();
    ui_ = create_installer_ui();
    ::testing::internal::GetCapturedStdout();
    ASSERT_NE(ui_, nullptr);
    ASSERT_NE(ui::layer().renderer, nullptr) << "the setup pages were not made";
    pusher_.window = SDL_GetWindowID(ui::layer().renderer->window());
    testing_support::watch_layer_frames();
  }

  // Runs before the setup's window is made.
  virtual void before_setup() {}

  void TearDown() override {
    testing_support::set_watched_script(nullptr);
    ui::set_text_observer(nullptr);
    ui_.reset();
    ::testing::internal::CaptureStdout();
    reset_display_ge_audio();
    ui::reset_ui_state();
    ::testing::internal::GetCapturedStdout();
    set_free_space_for_testing(nullptr);
  }

  // The whole setup, what it printed kept out of the test's output: whether
  // it ended ready to play; err gets what it said on the error stream.
  bool run_setup(std::string& err) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const bool installed = run_installer(*ui_, data_);
    ::testing::internal::GetCapturedStdout();
    err = ::testing::internal::GetCapturedStderr();
    return installed;
  }

  // Counts a pass; past the limit the window closes, which ends every page.
  bool runaway() {
    if (++passes_ < 1500) return false;
    ADD_FAILURE() << "the setup did not go on";
    pusher_.quit();
    return true;
  }

  testing_support::TempDir work_;
  std::unique_ptr<testing_support::TestProfile> profile_;
  fs::path image_, data_;
  std::unique_ptr<InstallerUi> ui_;
  Pusher pusher_;
  int passes_ = 0;
};

TEST_F(SetupWindow, DroppedImageIsCheckedCopiedAndPlayed) {
  set_free_space_for_testing([](const fs::path&) { return std::optional<std::uint64_t>(50'000'000'000ull); });
  const std::string image_text = image_.string();
  const std::uint64_t needed = fs::file_size(image_) + kCopyMargin;
  const std::string space_line = "Needs " + format_megabytes(needed) + ", 50000 MB free.";
  std::vector<std::string> titles;
  const auto run_task = ui_->run_task;
  ui_->run_task = [&](const std::string& title, const std::function<void()>& task) {
    titles.push_back(title);
    run_task(title, task);
  };
  bool welcome = false, found = false, setting_up = false, ready = false;
  testing_support::set_watched_script([&] {
    if (runaway()) return;
    if (!welcome && painted("Welcome to Farrow")) {
      welcome = true;
      EXPECT_TRUE(painted("Choose or drop your .iso of Moskel World Farrow (TQWZ-73461)."));
      pusher_.drop(image_text);
    }
    if (!found && painted("Disc image found")) {
      found = true;
      EXPECT_TRUE(painted("Moskel World Farrow (TQWZ-73461) verified."));
      EXPECT_TRUE(painted(space_line)) << space_line;
      pusher_.enter();  // the copy row has the focus
    }
    if (painted("Setting up")) setting_up = true;
    if (!ready && painted("Ready")) {
      ready = true;
      EXPECT_TRUE(painted("Esc or L3+R3 opens the menu."));
      pusher_.enter();  // Play
    }
  });
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const bool installed = run_installer(*ui_, data_);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(installed) << err;
  EXPECT_TRUE(welcome && found && ready);
  EXPECT_TRUE(setting_up || out.find("Copying the disc image: 100%") != std::string::npos) << out;
  EXPECT_EQ(titles, (std::vector<std::string>{"Checking the disc image", "Setting up"}));
  EXPECT_TRUE(fs::is_regular_file(data_ / "EBOOT.ELF"));
  EXPECT_TRUE(fs::is_regular_file(data_ / "disc.iso"));
  EXPECT_EQ(fs::file_size(data_ / "disc.iso"), fs::file_size(image_));
  EXPECT_FALSE(ui::layer().menu_mode);  // left after the ready page
  // The image's folder is remembered for the next image page.
  const std::string settings = testing_support::read_file(data_ / "settings.ini");
  EXPECT_NE(settings.find("ui.last_folder=" + work_.path.string()), std::string::npos) << settings;
}

// Closing the window on the ready page quits: the installation is made, but
// the setup answers that the game is not to start.
TEST_F(SetupWindow, ClosingTheWindowOnTheReadyPageQuits) {
  set_free_space_for_testing([](const fs::path&) { return std::optional<std::uint64_t>(50'000'000'000ull); });
  const std::string image_text = image_.string();
  bool welcome = false, found = false, ready = false;
  testing_support::set_watched_script([&] {
    if (runaway()) return;
    if (!welcome && painted("Welcome to Farrow")) {
      welcome = true;
      pusher_.drop(image_text);
    }
    if (!found && painted("Disc image found")) {
      found = true;
      pusher_.enter();  // copy
    }
    if (found && !ready && painted("Ready") && painted("Play")) {
      ready = true;
      pusher_.quit();  // the window's close button
    }
  });
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const bool play = run_installer(*ui_, data_);
  ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(play) << err;
  EXPECT_TRUE(welcome);
  EXPECT_TRUE(found);
  EXPECT_TRUE(ready);
  EXPECT_TRUE(fs::is_regular_file(data_ / "EBOOT.ELF"));
  EXPECT_TRUE(fs::is_regular_file(data_ / "disc.iso"));
  EXPECT_TRUE(ui::layer().window_closed);
  EXPECT_FALSE(ui::layer().menu_mode);
}

TEST_F(SetupWindow, TooLittleSpaceLocksTheCopyAndACancelGoesBackToTheImage) {
  set_free_space_for_testing([](const fs::path&) { return std::optional<std::uint64_t>(1000); });
  const std::string image_text = image_.string();
  const std::uint64_t needed = fs::file_size(image_) + kCopyMargin;
  const std::string space_line = "Not enough space: needs " + format_megabytes(needed) + ", 0 MB free.";
  // The installation's first report waits until the page shows the cancel,
  // so the cancel lands during the task.
  std::atomic<bool> cancelling{false};
  const auto progress = ui_->progress;
  ui_->progress = [&](const std::string& step, std::uint64_t done, std::uint64_t total) {
    for (int i = 0; i < 30000 && !cancelling; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    progress(step, done, total);
  };
  int welcomes = 0;
  bool found = false, escaped = false, quit = false;
  bool was_welcome = false;
  testing_support::set_watched_script([&] {
    if (runaway()) return;
    const bool welcome = painted("Welcome to Farrow");
    if (welcome && !was_welcome) {
      ++welcomes;
      if (welcomes == 1) pusher_.drop(image_text);
    }
    was_welcome = welcome;
    if (welcomes == 2 && !quit) {
      quit = true;
      pusher_.quit();
    }
    if (!found && painted("Disc image found")) {
      found = true;
      const testing_support::PaintedText* line = testing_support::find_painted(space_line);
      EXPECT_NE(line, nullptr) << space_line;
      if (line != nullptr) {
        EXPECT_EQ(line->colour, ui::colour::danger);
      }
      const testing_support::PaintedText* copy = testing_support::find_painted("Copy (recommended)");
      EXPECT_NE(copy, nullptr);
      if (copy != nullptr) {
        EXPECT_EQ(copy->colour, ui::colour::locked);
      }
      pusher_.enter();  // "Use it where it is" has the focus
    }
    if (!escaped && painted("Setting up")) {
      escaped = true;
      pusher_.esc();
    }
    if (painted("Cancelling\u2026")) cancelling = true;
  });
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const bool installed = run_installer(*ui_, data_);
  ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(installed);
  EXPECT_TRUE(found);
  EXPECT_TRUE(cancelling);
  EXPECT_EQ(welcomes, 2);
  EXPECT_NE(err.find("Setup: cancelled\n"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(data_ / "EBOOT.ELF"));
  EXPECT_FALSE(fs::exists(data_ / "EBOOT.ELF.part"));
}

TEST_F(SetupWindow, ProblemPageAnswersInsteadOfAMessageBox) {
  int boxes = 0;
  set_message_box_for_testing([&](std::uint32_t, const std::string&, const std::string&,
                                   const std::vector<MessageBoxButton>&) {
    ++boxes;
    return 0;
  });
  // Enter once the page is up, and again now and then: a key still held from
  // the page before gives no new press.
  int shown_at = -1;
  const auto press_when = [&](bool up) {
    if (runaway()) return;
    if (shown_at < 0 && up) shown_at = passes_;
    if (shown_at >= 0 && (passes_ - shown_at) % 30 == 0) pusher_.enter();
  };
  testing_support::set_watched_script([&] {
    press_when(painted("Disc image not found") && painted("The copy is gone.") && painted("Set up again"));
  });
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(report_setup_problem("Disc image not found", "The copy is gone.", true));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Disc image not found: The copy is gone.\n");
  EXPECT_GE(shown_at, 0);

  // Without the offer the page has Quit alone.
  shown_at = -1;
  testing_support::set_watched_script([&] {
    press_when(painted("Nothing to play") && painted("No game here.") && !painted("Set up again"));
  });
  EXPECT_EQ(ui::run_problem("Nothing to play", "No game here.", false), 1);
  EXPECT_GE(shown_at, 0);
  EXPECT_EQ(boxes, 0);
  EXPECT_FALSE(ui::layer().menu_mode);
}

// The window as the X server shows it, saved as <name>.png in the folder
// FARROW_TEST_CAPTURES names (nothing without it): pictures to look at, no
// verdict rests on them.
void save_setup_capture(const std::string& title, const std::string& name) {
  const char* folder = std::getenv("FARROW_TEST_CAPTURES");
  if (folder == nullptr || folder[0] == '\0') return;
  gpu::save_capture_png(gpu::grab_window(title), name);
}

// The setup at the window scale of the parameter (x1 480 x 272, x2 960 x
// 544), its window titled for this process alone.
class SetupScaleWindow : public SetupWindow, public ::testing::WithParamInterface<int> {
 protected:
  ~SetupScaleWindow() override {
    std::error_code error;
    if (!short_data_.empty()) fs::remove_all(short_data_, error);
  }
  void before_setup() override {
    title_ = "Farrow setup pages " + std::to_string(::getpid());
    testing_support::set_environment("FARROW_WINDOW_TITLE", title_.c_str());
    // The pages' messages name the data folder: one whose path is as long
    // wherever the tests are built (about as long as a player's usual one)
    // lays the pages out the same in every checkout.
    char name[32];
    std::snprintf(name, sizeof name, "farrow-%07d", static_cast<int>(::getpid()) % 10000000);
    short_data_ = fs::temp_directory_path() / name;
    std::error_code error;
    fs::remove_all(short_data_, error);
    data_ = short_data_ / "data";
    fs::create_directories(data_);
    testing_support::set_environment("FARROW_DATA_DIR", data_.c_str());
    std::ofstream(data_ / "settings.ini") << "video.window_scale=" << GetParam() << "\n";
  }
  std::string title_;
  fs::path short_data_;
};

// The free space shrinks between the storage page and the copy: the page and
// the copy's message name the same need in the same unit, and the retry page
// offers what that message says, using the image where it is: the setup then
// goes on with the same image in place, without asking again.
TEST_P(SetupScaleWindow, SpaceFiguresAgreeAndTheRetryPageUsesTheImageWhereItIs) {
  int free_calls = 0;
  set_free_space_for_testing([&free_calls](const fs::path&) {
    return std::optional<std::uint64_t>(++free_calls == 1 ? 84'000'000ull : 40'000'000ull);
  });
  const std::string scale = "x" + std::to_string(GetParam());
  const std::string image_text = image_.string();
  const std::string needed = format_megabytes(fs::file_size(image_) + kCopyMargin);
  EXPECT_EQ(needed, "67 MB");  // the game's small image and the 64 MiB margin
  const std::string found_line = "Needs 67 MB, 84 MB free.";
  const std::string message = "Not enough free space to copy the disc image: it needs 67 MB in \"" + data_.string() +
                              "\" and 40 MB is free. Free up space, or choose to use the image where it is.";
  // What the pages showed, gathered between the passes and judged after the
  // setup (its output is captured meanwhile).
  std::string space_line, retry_text, button_out_of_view, looks = "not checked";
  bool offered = false, offer_note = false, message_moved = false;
  int stage = 0, seen = 0, found_pages = 0;
  float message_top = 0.0f;
  bool was_found = false;
  testing_support::set_watched_script([&] {
    if (runaway()) return;
    const bool found = painted("Disc image found");
    if (found && !was_found) ++found_pages;
    was_found = found;
    switch (stage) {
      case 0:
        if (painted("Welcome to Farrow")) {
          pusher_.drop(image_text);
          stage = 1;
        }
        break;
      case 1:  // the storage page: its sizes, then copy (the focused row)
        if (!found) break;
        for (const testing_support::PaintedText& text : testing_support::painted_texts()) {
          if (text.text.starts_with("Needs ") || text.text.starts_with("Not enough space")) space_line = text.text;
        }
        if (++seen == 6) {
          save_setup_capture(title_, "found-page-" + scale);
          pusher_.enter();
          stage = 2;
          seen = 0;
        }
        break;
      case 2: {  // the retry page: the same need, and the choice its message names
        if (!painted("Not enough free space")) break;
        const testing_support::PaintedText* shown = nullptr;
        for (const testing_support::PaintedText& text : testing_support::painted_texts()) {
          if (text.text.starts_with("Not enough free space to")) shown = &text;
        }
        if (shown != nullptr) {
          retry_text = shown->text;
          // The page opens at its top and stays there: the message is read
          // from its first line, also in the small window.
          if (seen == 0) message_top = shown->position.y;
          if (shown->position.y != message_top) message_moved = true;
        }
        offered = painted("Use it where it is");
        offer_note = painted("The image must stay where it is.");
        // The first button lies wholly inside the page's content from the
        // page's first passes, under the message's first line.
        if (seen < 3) {
          const testing_support::PaintedText* button = testing_support::find_painted("Choose another file");
          const ImGuiWindow* content = nullptr;
          for (const ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
            if (window->Active && std::string(window->Name).starts_with("##error/content")) content = window;
          }
          if (button == nullptr || content == nullptr) {
            button_out_of_view = "no button or no content";
          } else if (button->position.y + ui::layer().font_size > content->InnerClipRect.Max.y) {
            button_out_of_view = "\"Choose another file\" ends at " + std::to_string(button->position.y + ui::layer().font_size) +
                                 ", the page's content at " + std::to_string(content->InnerClipRect.Max.y);
          }
        }
        if (++seen == 6) {
          save_setup_capture(title_, "retry-page-" + scale);
          // The focused offer looks chosen, not the primary button beside
          // it: named pixels against colours worked out from the palette.
          // The page is ink (30, 21, 15, alpha 246) over the window's
          // background (19, 14, 11): (30, 21, 15). The focused row's fill,
          // (217, 166, 75) at alpha 64 over it: (77, 57, 30). The unfocused
          // primary button, the idle fill (255, 240, 210) at alpha 10 over
          // the page: (39, 30, 23); filled it would be (217, 166, 75).
          const testing_support::PaintedText* offer = testing_support::find_painted("Use it where it is");
          const testing_support::PaintedText* primary = testing_support::find_painted("Choose another file");
          const float f = ui::layer().font_size;
          if (offer == nullptr || primary == nullptr) {
            looks = "no offer or no button";
          } else {
            const testing_support::PixelExpectation pixels[] = {
                {static_cast<std::uint32_t>(offer->position.x - 0.3f * f),
                 static_cast<std::uint32_t>(offer->position.y + 0.5f * f), 0x4D391E, 3, "the focused offer's fill"},
                {static_cast<std::uint32_t>(primary->position.x - 0.5f * f),
                 static_cast<std::uint32_t>(primary->position.y + 0.5f * f), 0x271E17, 3,
                 "inside the unfocused primary button"}};
            looks = testing_support::check_pixels(gpu::grab_window(title_), pixels);
          }
          pusher_.enter();  // the offer has the focus
          stage = 3;
        }
        break;
      }
      case 3:
        if (painted("Ready") && painted("Play")) {
          pusher_.enter();
          stage = 4;
        }
        break;
      default:
        break;
    }
  });
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const bool installed = run_installer(*ui_, data_);
  ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(space_line, found_line);
  EXPECT_EQ(retry_text, message);
  EXPECT_TRUE(offered) << "the retry page does not offer to use the image where it is";
  EXPECT_TRUE(offer_note);
  EXPECT_FALSE(message_moved) << "the retry page scrolled its message";
  EXPECT_EQ(button_out_of_view, "");
  EXPECT_EQ(looks, "") << "the focused offer does not have the strongest look";
  EXPECT_TRUE(installed) << err;
  EXPECT_EQ(stage, 4);
  EXPECT_EQ(found_pages, 1) << "the storage page was asked again";
  EXPECT_NE(err.find("Setup: " + message + "\n"), std::string::npos) << err;
  EXPECT_TRUE(fs::is_regular_file(data_ / "EBOOT.ELF"));
  EXPECT_FALSE(fs::exists(data_ / "disc.iso"));
  EXPECT_FALSE(fs::exists(data_ / "disc.iso.part"));
  const std::string settings = testing_support::read_file(data_ / "settings.ini");
  EXPECT_NE(settings.find("disc_image=" + image_text + "\n"), std::string::npos) << settings;
}

// Something in the data folder stops the setup after the storage page: a
// folder in the way of a file the setup writes, or a note of a replace that
// no setup wrote. The retry page says that the problem lies in the data
// folder and offers to try again, as the message says. Once the player has
// moved it away, "Try again" sets up the same image with the same choice,
// neither the image page nor the storage page shown again.
TEST_P(SetupScaleWindow, AProblemInTheDataFolderIsTriedAgainWithTheSameImage) {
  set_free_space_for_testing([](const fs::path&) { return std::optional<std::uint64_t>(50'000'000'000ull); });
  const std::string scale = "x" + std::to_string(GetParam());
  const std::string image_text = image_.string();
  const struct {
    const char* name;
    const char* path;  // below the data folder
    bool folder;       // a folder, else a note naming a path outside the data folder
    std::string message;
  } cases[] = {
      {"folder in the way", "EBOOT.ELF.part", true,
       "Setup could not put the game's files in place: \"EBOOT.ELF.part\" in the data folder is in the way. Move it "
       "away, then try again."},
      {"refused note", ".replace-installation", false,
       "The file \".replace-installation\" in the data folder asks to move files that no replace of its kind moves; "
       "nothing it asks was done. Setup cannot put the game's files in place until then. Move "
       "\".replace-installation\" out of the data folder, then try again. It is a hidden file (its name begins with "
       "a dot): have the file manager show hidden files to see it."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path blocker = data_ / c.path;
    if (c.folder) {
      fs::create_directories(blocker / "inside");
    } else {
      std::ofstream(blocker) << "replace 1\nstate done\nitem\t1\t0\tdisc.iso\t\t../outside\n";
    }
    std::string title = "no retry page", offer, looks = "not checked";
    bool another_file_offered = false;
    int stage = 0, seen = 0, welcomes = 0, found_pages = 0;
    bool was_welcome = false, was_found = false;
    passes_ = 0;
    testing_support::set_watched_script([&] {
      if (runaway()) return;
      const bool welcome = painted("Welcome to Farrow"), found = painted("Disc image found");
      if (welcome && !was_welcome) ++welcomes;
      if (found && !was_found) ++found_pages;
      was_welcome = welcome;
      was_found = found;
      switch (stage) {
        case 0:
          if (welcome) {
            pusher_.drop(image_text);
            stage = 1;
          }
          break;
        case 1:  // the storage page: copy, the focused row
          if (found && ++seen == 4) {
            pusher_.enter();
            stage = 2;
            seen = 0;
          }
          break;
        case 2: {  // the retry page, once it has settled
          if (!painted(c.message) || ++seen < 6) break;
          for (const char* t : {"The data folder can't be used", "This file can't be used", "Not enough free space"}) {
            if (painted(t)) title = t;
          }
          another_file_offered = painted("Choose another file");
          const testing_support::PaintedText* button = testing_support::find_painted("Try again");
          save_setup_capture(title_, std::string("data-folder-retry-") + (c.folder ? "folder-" : "note-") + scale);
          if (button == nullptr) {
            looks = "no \"Try again\" button";
          } else {
            offer = "Try again";
            // The focused primary button is filled with accent_light
            // (251, 230, 166), opaque: on screen as it is, left of its
            // centred label and inside the button.
            const float f = ui::layer().font_size;
            const testing_support::PixelExpectation pixels[] = {
                {static_cast<std::uint32_t>(button->position.x - 0.3f * f),
                 static_cast<std::uint32_t>(button->position.y + 0.5f * f), 0xFBE6A6, 3,
                 "inside the focused \"Try again\" button"}};
            looks = testing_support::check_pixels(gpu::grab_window(title_), pixels);
          }
          // The player moves it away, and takes the offer.
          fs::remove_all(blocker);
          pusher_.enter();
          stage = 3;
          break;
        }
        case 3:
          if (welcome) {  // the image is asked for again: nothing more to see
            stage = 5;
            pusher_.quit();
          } else if (painted("Ready") && painted("Play")) {
            pusher_.enter();
            stage = 4;
          }
          break;
        default:
          break;
      }
    });
    std::string err;
    const bool installed = run_setup(err);
    EXPECT_EQ(title, "The data folder can't be used");
    EXPECT_EQ(offer, "Try again");
    EXPECT_FALSE(another_file_offered);
    EXPECT_EQ(looks, "");
    EXPECT_EQ(stage, 4) << "the setup did not go on to the ready page";
    EXPECT_TRUE(installed) << err;
    EXPECT_EQ(welcomes, 1) << "the image was asked for again";
    EXPECT_EQ(found_pages, 1) << "the storage page was asked again";
    EXPECT_NE(err.find("Setup: " + c.message + "\n"), std::string::npos) << err;
    EXPECT_TRUE(fs::is_regular_file(data_ / "EBOOT.ELF"));
    ASSERT_TRUE(fs::is_regular_file(data_ / "disc.iso"));
    EXPECT_EQ(fs::file_size(data_ / "disc.iso"), fs::file_size(image_));
    if (stage != 4) break;  // a closed window ends every later page at once
  }
}

// The image page's browser in a folder of many folders: the focus taken to
// the last one scrolls the list; opening it shows the new folder from its
// top, with the chips (Home, Showing .iso only, System dialog) wholly in
// view above its rows.
TEST_P(SetupScaleWindow, OpeningAFolderKeepsTheBrowsersChipsInView) {
  testing_support::set_environment("GAMESCOPE_WAYLAND_DISPLAY", nullptr);
  const fs::path browse = work_.path / "browse";
  for (int i = 0; i < 30; ++i) {
    const std::string name = std::string(i < 10 ? "folder0" : "folder") + std::to_string(i);
    fs::create_directories(browse / name);
    if (i == 29) {
      for (int j = 0; j < 30; ++j) fs::create_directories(browse / name / ("inner" + std::to_string(100 + j)));
    }
  }
  current_settings().last_folder = browse.string();
  const std::vector<std::string> chips = {"Home", "Showing .iso only", "System dialog"};
  int stage = 0, downs = 0, seen = 0;
  std::string out_of_view;
  testing_support::set_watched_script([&] {
    if (runaway()) return;
    switch (stage) {
      case 0:  // down to the last folder, one row a pass
        if (!painted("Welcome to Farrow")) break;
        if (downs++ < 34) {
          pusher_.key(SDLK_DOWN, SDL_SCANCODE_DOWN);
        } else if (painted("folder29")) {
          pusher_.enter();
          stage = 1;
        }
        break;
      case 1:  // the new folder, once it is listed and has settled
        if (!painted("inner100")) break;
        if (++seen < 4) break;
        save_setup_capture(title_, "setup-opened-folder-x" + std::to_string(GetParam()));
        for (const ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
          const std::string name = window->Name;
          if (!window->Active || !name.starts_with("##browser/content")) continue;
          const bool entries = name.find("/entries") != std::string::npos;
          if (entries && !ui::compact_layout()) continue;  // the chips stand above the list
          for (const std::string& chip : chips) {
            const testing_support::PaintedText* text = testing_support::find_painted(chip);
            if (text == nullptr) {
              out_of_view += chip + " is not drawn; ";
            } else if (text->position.y < window->InnerClipRect.Min.y ||
                       text->position.y + ui::layer().font_size > window->InnerClipRect.Max.y) {
              out_of_view += chip + " at " + std::to_string(text->position.y) + " outside " + name + " " +
                             std::to_string(window->InnerClipRect.Min.y) + ".." +
                             std::to_string(window->InnerClipRect.Max.y) + "; ";
            }
          }
        }
        stage = 2;
        pusher_.quit();
        break;
      default:
        break;
    }
  });
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(ui_->choose_image(), std::nullopt);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(stage, 2);
  EXPECT_EQ(out_of_view, "");
}

// A painted text's named pixel (its brightest, where a stem covers it
// whole), at the layer's font size.
testing_support::PixelExpectation setup_text_pixel(const gpu::Grab& shot, const testing_support::PaintedText& text,
                                                   std::uint32_t rgb, const char* what) {
  const float size = ui::layer().font_size;
  const float width = ImGui::GetFont()->CalcTextSizeA(size, FLT_MAX, 0.0f, text.text.c_str()).x;
  return testing_support::text_pixel(shot, text.position.x, text.position.y, text.position.x + width,
                                     text.position.y + size, rgb, what);
}

// A steady clock that creeps on by a microsecond at each reading, and
// jumps when a case moves it on: the progress page's estimate waits for the
// jump, however slowly a busy machine draws the passes before it.
tandril::TimePoint setup_pages_start;
std::atomic<std::int64_t> setup_pages_micros{0};
tandril::TimePoint setup_pages_now() {
  return setup_pages_start + std::chrono::microseconds(setup_pages_micros.fetch_add(1));
}

// The progress page as a copy goes on: "About N s left" comes under the bar
// after 2 s of the step and goes with the next step, and the Cancel button
// below stays where it is through both, under a pointer about to press it.
TEST_P(SetupScaleWindow, TheProgressPagesCancelKeepsItsPlace) {
  const std::string scale = "x" + std::to_string(GetParam());
  setup_pages_start = tandril::SteadyClock::now();
  setup_pages_micros = 0;
  tandril::set_steady_clock(&setup_pages_now);
  // What the task waits for, and the Cancel label's top in each state the
  // page showed: 0 no estimate yet, 1 the estimate, 2 a new step without it.
  std::atomic<int> wanted{0};
  std::atomic<int> shown{-1};
  std::atomic<bool> gave_up{false};
  float cancel_top[3] = {-1.0f, -1.0f, -1.0f};
  std::string looks = "not checked";
  int settled = 0;
  testing_support::set_watched_script([&] {
    if (runaway()) {
      gave_up = true;
      return;
    }
    const int at = wanted.load();
    if (shown.load() >= at) return;
    const testing_support::PaintedText* cancel = testing_support::find_painted("Cancel");
    const bool estimate = painted_prefix("About ");
    const bool step_two = painted("Copying the second file");
    if (cancel == nullptr || !painted_prefix("5%") || estimate != (at == 1) || step_two != (at == 2)) {
      settled = 0;
      return;
    }
    if (++settled < 4) return;  // the focus and the page take their place
    settled = 0;
    cancel_top[at] = cancel->position.y;
    if (at == 1) {
      save_setup_capture(title_, "progress-page-estimate-" + scale);
      // The focused Cancel's label is in the text colour (246, 220, 174).
      const gpu::Grab shot = gpu::grab_window(title_);
      const testing_support::PixelExpectation pixels[] = {
          setup_text_pixel(shot, *cancel, 0xF6DCAE, "the Cancel label")};
      looks = testing_support::check_pixels(shot, pixels);
    }
    if (at == 0) setup_pages_micros += 3'000'000;
    shown = at;
  });
  // The time bound only keeps a page that stopped passing from hanging the
  // program: the verdict counts passes.
  const auto wait_shown = [&](int at) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (shown.load() < at && !gave_up && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (shown.load() < at) ADD_FAILURE() << "the progress page never showed state " << at << " within two minutes";
  };
  ::testing::internal::CaptureStdout();
  ui_->run_task("Setting up", [&] {
    const auto show = [&](int at, const char* step) {
      ui_->progress(step, 50'000'000, 1'000'000'000);
      wanted = at;
      wait_shown(at);
    };
    show(0, "Copying the disc image");
    show(1, "Copying the disc image");
    show(2, "Copying the second file");
  });
  ::testing::internal::GetCapturedStdout();
  tandril::set_steady_clock(nullptr);
  ASSERT_GE(cancel_top[0], 0.0f);
  EXPECT_EQ(cancel_top[1], cancel_top[0]) << "Cancel moved when \"About N s left\" came";
  EXPECT_EQ(cancel_top[2], cancel_top[0]) << "Cancel moved when a new step took the estimate away";
  EXPECT_EQ(looks, "");
}

// The image page in a folder whose disc image has a name too long for its
// row: the row shows the name's start and an ellipsis, its size whole
// beside it, and while the row has the focus the description line shows the
// whole name in place of the page's own line.
TEST_P(SetupScaleWindow, ALongImageNameIsCutAndShownWhole) {
  const std::string scale = "x" + std::to_string(GetParam());
  const fs::path browse = work_.path / "long names";
  fs::create_directories(browse);
  std::string name = "Moskel World Farrow";
  while (name.size() < 150) name += " - harvest festival edition";
  name += ".iso";
  std::ofstream(browse / name, std::ios::binary) << std::string(1500, 'x');
  current_settings().last_folder = browse.string();
  const std::string ellipsis = "\xE2\x80\xA6";
  int stage = 0, downs = 0, seen = 0;
  std::string cut, looks = "not checked", where = "not checked";
  testing_support::set_watched_script([&] {
    if (runaway()) return;
    if (stage != 0 || !painted("Welcome to Farrow")) return;
    // Down to the image ("Parent folder" first), one row a few passes.
    if (ui::layer().description != name) {
      if (++seen % 4 == 0 && downs++ < 6) pusher_.key(SDLK_DOWN, SDL_SCANCODE_DOWN);
      return;
    }
    if (++seen < 4) return;
    save_setup_capture(title_, "long-image-name-" + scale);
    const testing_support::PaintedText* row = nullptr;
    const testing_support::PaintedText* whole = testing_support::find_painted(name);
    for (const testing_support::PaintedText& text : testing_support::painted_texts()) {
      if (text.text.size() > ellipsis.size() && text.text.ends_with(ellipsis) &&
          name.starts_with(text.text.substr(0, text.text.size() - ellipsis.size()))) {
        row = &text;
      }
    }
    const testing_support::PaintedText* size = testing_support::find_painted("2 KB");
    const ImGuiWindow* list = nullptr;
    for (const ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
      if (window->Active && std::string(window->Name).find("/entries") != std::string::npos) list = window;
    }
    if (row == nullptr || whole == nullptr || size == nullptr || list == nullptr) {
      where = std::string(row == nullptr ? "no cut name; " : "") + (whole == nullptr ? "no whole name; " : "") +
              (size == nullptr ? "no size; " : "") + (list == nullptr ? "no list" : "");
    } else {
      cut = row->text;
      const float row_right =
          row->position.x + ImGui::GetFont()->CalcTextSizeA(ui::layer().font_size, FLT_MAX, 0.0f, cut.c_str()).x;
      where.clear();
      if (row_right >= size->position.x) where += "the cut name runs into its size; ";
      if (size->position.x >= list->InnerClipRect.Max.x) where += "the size is past the list; ";
      if (whole->position.y < list->InnerClipRect.Max.y) where += "the whole name is not on the description line; ";
      // The size tag is in text_dim (179, 154, 124).
      const gpu::Grab shot = gpu::grab_window(title_);
      const testing_support::PixelExpectation pixels[] = {setup_text_pixel(shot, *size, 0xB39A7C, "the image's size")};
      looks = testing_support::check_pixels(shot, pixels);
    }
    stage = 1;
    pusher_.quit();
  });
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(ui_->choose_image(), std::nullopt);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(stage, 1) << "the long name never showed whole on the description line";
  EXPECT_EQ(where, "");
  EXPECT_EQ(looks, "");
  EXPECT_FALSE(cut.empty());
}

INSTANTIATE_TEST_SUITE_P(Scales, SetupScaleWindow, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& info) { return "x" + std::to_string(info.param); });

// A window at ×1 (video.window_scale 1 in settings.ini, as the menu's Video
// page stores it): the setup comes up at the same 480 × 272. Its image page
// with the gamepad, South and then East confirming: the confirm button opens
// the focused folder, the cancel button goes up a folder, the back button
// quits.
class SetupPadWindow : public SetupWindow {
 protected:
  void before_setup() override {
    folders_ = work_.path / "discs";
    fs::create_directories(folders_ / "inner");
    std::ofstream(data_ / "settings.ini") << "video.window_scale=1\nui.last_folder=" << folders_.string() << "\n";
  }
  fs::path folders_;
};

TEST_F(SetupPadWindow, OpensAtTheWindowsScaleAndThePadOpensAndGoesBack) {
  int width = 0, height = 0;
  SDL_GetWindowSize(ui::layer().renderer->window(), &width, &height);
  EXPECT_EQ(width, 480);
  EXPECT_EQ(height, 272);
  gpu::InputScript& script = gpu::input_script();
  if (script.virtual_gamepad == nullptr) script.attach_virtual_gamepad();
  ASSERT_NE(script.virtual_gamepad, nullptr);
  const std::string outer = folders_.string(), inner = (folders_ / "inner").string();
  // At x1 the path line keeps the path's end after an ellipsis when the whole
  // path does not fit (a deep checkout): the line shows the folder when it is
  // the path, or an ellipsis and an end of it that holds the folder's name.
  const auto shows_folder = [](const std::string& path) {
    static const std::string kEllipsis = "\xE2\x80\xA6";
    const std::string name = "/" + fs::path(path).filename().string();
    for (const testing_support::PaintedText& text : testing_support::painted_texts()) {
      if (text.text == path) return true;
      if (text.text.rfind(kEllipsis, 0) != 0) continue;
      const std::string end = text.text.substr(kEllipsis.size());
      if (end.size() >= name.size() && path.size() >= end.size() &&
          path.compare(path.size() - end.size(), end.size(), end) == 0 &&
          end.compare(end.size() - name.size(), name.size(), name) == 0) {
        return true;
      }
    }
    return false;
  };
  for (const bool south : {true, false}) {
    SCOPED_TRACE(south ? "South confirms" : "East confirms");
    current_settings().confirm_south = south;
    const std::string confirm = south ? "a" : "b", cancel = south ? "b" : "a";
    int stage = 0, wait = 0;
    bool opened = false, went_up = false;
    auto push = [&](const std::string& buttons) {
      script.steps.push_back(gpu::ScriptStep{script.frame + 1, "pad", buttons + " 1"});
      wait = 6;
    };
    testing_support::set_watched_script([&] {
      if (runaway()) return;
      if (wait > 0) {
        --wait;
        return;
      }
      switch (stage) {
        case 0:  // the page in the folders' folder: down to "inner", then open it
          if (painted("Welcome to Farrow") && shows_folder(outer) && ui::layer().renderer->gamepad() != nullptr) {
            push("dpdown");
            stage = 1;
          }
          break;
        case 1:
          push(confirm);
          stage = 2;
          break;
        case 2:
          opened = shows_folder(inner);
          push(cancel);
          stage = 3;
          break;
        case 3:
          went_up = opened && shows_folder(outer);
          push("back");
          stage = 4;
          break;
        default:
          break;
      }
    });
    ::testing::internal::CaptureStdout();
    const std::optional<fs::path> image = ui_->choose_image();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(image, std::nullopt);
    EXPECT_EQ(stage, 4);
    EXPECT_TRUE(opened) << "the confirm button did not open the focused folder";
    EXPECT_TRUE(went_up) << "the cancel button did not go up a folder";
  }
}

// Every other setup page with the gamepad, South and then East confirming:
// the cancel face does what the page's hint bar says of it, the confirm face
// acts on the focused row or button. (The image page's buttons are the case
// above.) A page still up and unanswered ten passes after the press "stays"
// (the press reaches the page in the pass after it is made); the case then
// ends it with Enter on its focused row or button (an Esc so soon after a
// gamepad button would be dropped).
TEST_F(SetupPadWindow, EveryPageTakesThePadsCancelAndConfirmAsItsHintSays) {
  gpu::InputScript& script = gpu::input_script();
  if (script.virtual_gamepad == nullptr) script.attach_virtual_gamepad();
  ASSERT_NE(script.virtual_gamepad, nullptr);
  ui::SetupScreens screens;  // the pages alone, in the fixture's window
  const DiscPatch patch{"fix", "Fixed edition", "Fixes the camera.", "fix.vcdiff", nullptr, nullptr, 0};
  ui::CheckedImageView image;
  image.needed = 67'000'000;
  image.free = 50'000'000'000ull;
  std::atomic<bool> gave_up{false};

  // Each page shown until it answers, the answer as a word.
  struct Page {
    const char* title;
    std::function<std::string()> show;
  };
  const std::vector<Page> pages = {
      {"Disc image verified",
       [&] {
         const std::optional<const DiscPatch*> answer = screens.choose_patch({&patch}, image);
         return !answer ? "back" : *answer == &patch ? "patch" : "unpatched";
       }},
      {"Disc image found",
       [&] {
         const std::optional<ui::StorageChoice> answer = screens.choose_storage(image);
         return !answer ? "back" : *answer == ui::StorageChoice::copy ? "copy" : "in place";
       }},
      {"Setting up",
       [&] {
         screens.run_task("Setting up", [&] {
           // Reports until the page cancels, or the case gave up on it (a
           // count of passes); the time bound only keeps a loop that stopped
           // passing from hanging the program.
           const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
           while (!screens.report("Copying the disc image", 1, 2) && !gave_up &&
                  std::chrono::steady_clock::now() < deadline) {
             std::this_thread::sleep_for(std::chrono::milliseconds(1));
           }
         });
         return screens.cancel ? "cancelled" : "finished";
       }},
      {"This file can't be used",
       [&] { return screens.offer_retry("The image is broken.") ? "another file" : "quit"; }},
      {"Not enough free space",
       [&] {
         return screens.offer_retry("Not enough free space to copy the disc image.", ui::SetupFailure::space)
                    ? "another file"
                    : "quit";
       }},
      {"Ready", [&] { return screens.finished() ? "play" : "closed"; }},
      {"Disc image not found",
       [&] {
         const ui::ProblemAnswer answer = ui::run_problem("Disc image not found", "The copy is gone.", true);
         return answer == 2 ? "set up again" : answer == 1 ? "quit" : "no page";
       }},
      {"Nothing to play",
       [&] { return ui::run_problem("Nothing to play", "No game here.", false) == 1 ? "quit" : "set up again"; }},
  };
  struct Case {
    const char* page;
    bool confirm;  // the confirm face, else the cancel face
    const char* answer;
  };
  const Case cases[] = {
      {"Disc image verified", false, "back"},
      {"Disc image verified", true, "patch"},
      {"Disc image found", false, "back"},
      {"Disc image found", true, "copy"},
      {"Setting up", false, "cancelled"},
      {"Setting up", true, "cancelled"},  // the focused Cancel
      {"This file can't be used", false, "quit"},
      {"This file can't be used", true, "another file"},
      {"Not enough free space", false, "quit"},
      {"Not enough free space", true, "another file"},
      {"Ready", false, "stays"},
      {"Ready", true, "play"},
      {"Disc image not found", false, "quit"},
      {"Disc image not found", true, "set up again"},
      {"Nothing to play", false, "quit"},
      {"Nothing to play", true, "quit"},
  };
  for (const bool south : {true, false}) {
    current_settings().confirm_south = south;
    for (const Case& c : cases) {
      const std::string button = c.confirm == south ? "a" : "b";
      SCOPED_TRACE(std::string(c.page) + ", " + (c.confirm ? "confirm" : "cancel") + " face (" + button + "), " +
                   (south ? "South confirms" : "East confirms"));
      const Page* page = nullptr;
      for (const Page& p : pages) {
        if (c.page == std::string(p.title)) page = &p;
      }
      ASSERT_NE(page, nullptr);
      int shown = 0, pressed_at = 0;
      bool stayed = false;
      passes_ = 0;
      testing_support::set_watched_script([&] {
        if (runaway()) {
          gave_up = true;
          return;
        }
        if (!painted(c.page) || ui::layer().renderer->gamepad() == nullptr) return;
        // The page's first passes give its first row or button the focus.
        if (++shown == 4) {
          script.steps.push_back(gpu::ScriptStep{script.frame + 1, "pad", button + " 1"});
          pressed_at = passes_;
        }
        // The progress page answers by setting cancel, and ends once the
        // task has seen it.
        const bool answered = c.page == std::string("Setting up") && screens.cancel;
        if (pressed_at > 0 && passes_ == pressed_at + 10 && !answered) {
          stayed = true;
          pusher_.enter();
        }
      });
      ui::layer().set_menu_mode(true);  // as the image page leaves it
      ::testing::internal::CaptureStdout();
      const std::string answer = page->show();
      ::testing::internal::GetCapturedStdout();
      EXPECT_GT(pressed_at, 0) << "the page was not shown";
      EXPECT_EQ(stayed ? "stays" : answer, c.answer) << "the page answered " << answer;
    }
  }
}

// ---- The built program on a first run ----

TEST(SetupProgram, FirstRunUnderXvfbShowsTheSetupPages) {
  const std::vector<std::string> window = testing_support::window_child_environment();
  if (window.empty()) {
    const std::string reason = testing_support::prepare_window_environment();
    if (testing_support::ci_run()) FAIL() << reason;
    FARROW_SKIP_FOR_MISSING(reason);
  }
  testing_support::TempDir data;
  const std::string title = "Farrow first run " + std::to_string(::getpid());
  std::vector<std::string> changes = window;
  changes.push_back("FARROW_DATA_DIR=" + data.path.string());
  changes.push_back("FARROW_WINDOW_TITLE=" + title);
  std::vector<std::string> environment = testing_support::child_environment(changes);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = (fs::path(FARROW_TEST_BINARY_DIR) / "FarrowNative").string();
  char* argv[] = {program.data(), nullptr};
  const fs::path out_file = data.path / "out.txt";
  const fs::path err_file = data.path / "err.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0) << "cannot start " << program;

  // The page's title and accent bar: pixels near the accent colours.
  const auto page_pixels = [](const gpu::Grab& grab) {
    int count = 0;
    for (std::uint32_t rgb : grab.rgb) {
      const int r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
      if (std::abs(r - 217) < 12 && std::abs(g - 166) < 12 && std::abs(b - 75) < 12) ++count;
    }
    return count;
  };
  bool page = false;
  int status = 0;
  bool exited = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!page && std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      break;
    }
    const gpu::Grab grab = gpu::grab_window(title);
    if (grab.width > 0 && page_pixels(grab) > 50) page = true;
    if (!page) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // SDL turns the terminate signal into a quit: the image page ends the setup.
  if (!exited) {
    ::kill(pid, SIGTERM);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!exited) testing_support::kill_child(pid, "the setup");
  }
  const std::string err = testing_support::read_file(err_file);
  EXPECT_TRUE(page) << err;
  ASSERT_TRUE(exited) << "the program did not end after the terminate signal";
  ASSERT_TRUE(WIFEXITED(status)) << err;
  EXPECT_EQ(WEXITSTATUS(status), 1) << err;
  EXPECT_EQ(err.find("cannot show a dialog"), std::string::npos) << err;
  EXPECT_EQ(err.find("no display for dialogs"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(data.path / "EBOOT.ELF"));
}

}  // namespace
}  // namespace velmora::install
