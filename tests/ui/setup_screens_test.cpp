// The setup pages' task protocol and pages in a headless modal loop: the
// layer's backend is empty, so each pass draws into a Dear ImGui context
// without a window, and a script between the passes reads what the last
// pass painted and feeds the input.

#include "ui/setup_screens.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/clock.h"
#include "core/game_profile.h"
#include "headless_ui.h"
#include "ui/layer.h"
#include "ui/widgets.h"

namespace velmora::ui {
namespace {

using testing_support::HeadlessUi;
using testing_support::painted;
using testing_support::painted_prefix;

// Passes a modal loop may take before a test gives up on it.
constexpr int kPassLimit = 2500;

// Set once a page has run past the pass limit: a task waiting for the page
// stops waiting.
std::atomic<bool> page_gave_up{false};

// Counts a pass; past the limit the test fails and the window closes, which
// ends every modal loop.
bool runaway(int& passes) {
  if (++passes < kPassLimit) return false;
  ADD_FAILURE() << "the page did not end";
  page_gave_up = true;
  layer().window_closed = true;
  return true;
}

// A task's wait for something the page does: until done() holds or the page
// has given up (a count of passes). The time bound only keeps a modal loop
// that stopped passing from hanging the program; no page here needs more than
// a few passes, far inside it even on a busy machine. False when it ran out.
bool task_waits_for(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!done() && !page_gave_up) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(SetupTask, TheTasksExceptionLeavesOnTheCallersThread) {
  HeadlessUi ui;
  SetupScreens screens;
  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id worker;
  try {
    screens.run_task("Checking the disc image", [&] {
      worker = std::this_thread::get_id();
      throw std::runtime_error("The image is broken.");
    });
    ADD_FAILURE() << "run_task returned";
  } catch (const std::runtime_error& failure) {
    EXPECT_STREQ(failure.what(), "The image is broken.");
    EXPECT_EQ(std::this_thread::get_id(), caller);
  }
  EXPECT_NE(worker, caller);
  EXPECT_NE(worker, std::thread::id());
  // A task that returns: so does run_task.
  int runs = 0;
  screens.run_task("Setting up", [&] { ++runs; });
  EXPECT_EQ(runs, 1);
}

TEST(SetupTask, CancelEndsTheTaskAtItsNextReport) {
  HeadlessUi ui;
  SetupScreens screens;
  int passes = 0;
  bool cancelling_seen = false;
  std::atomic<bool> may_report{false};
  ui.set_script([&] {
    if (runaway(passes)) return;
    if (passes == 3) {
      EXPECT_TRUE(painted("Setting up\u2026"));  // no step reported yet
      EXPECT_TRUE(painted("Cancel"));
      layer().close_request = true;  // Esc
    }
    if (painted("Cancelling\u2026")) {
      cancelling_seen = true;
      may_report = true;
    }
  });
  int reports = 0;
  bool cancelled = false;
  page_gave_up = false;
  screens.run_task("Setting up", [&] {
    if (!task_waits_for([&] { return may_report.load(); })) {
      ADD_FAILURE() << "the progress page showed no \"Cancelling\u2026\" within two minutes";
    }
    ++reports;
    cancelled = screens.report("Copying the disc image", 1, 2);
  });
  EXPECT_TRUE(cancelling_seen);
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(reports, 1);
  EXPECT_TRUE(screens.cancel);
  // The next task starts afresh.
  ui.set_script(nullptr);
  screens.run_task("Setting up", [&] { EXPECT_FALSE(screens.report("Copying the disc image", 1, 2)); });
  EXPECT_FALSE(screens.cancel);
}

TEST(SetupTask, ClosedWindowCancelsAndWaitsForTheTask) {
  HeadlessUi ui;
  SetupScreens screens;
  std::atomic<bool> started{false};
  ui.set_script([&] {
    if (started) layer().window_closed = true;
  });
  bool cancelled = false;
  screens.run_task("Setting up", [&] {
    started = true;
    // The page has gone when cancel is set; the task still ends on its own.
    for (int i = 0; i < 100000 && !cancelled; ++i) {
      cancelled = screens.report("Copying the disc image", 1, 2);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  EXPECT_TRUE(cancelled);
}

TEST(SetupTask, CaptionsAndTheTimeLeft) {
  EXPECT_EQ(progress_caption(500, 1000), "50%");
  EXPECT_EQ(progress_caption(999'998, 999'999), "99%");
  EXPECT_EQ(progress_caption(500'000'000, 1'000'000'000), "50%   500 MB of 1000 MB");
  EXPECT_EQ(progress_caption(0, 1'000'000), "0%   0 MB of 1 MB");
  EXPECT_EQ(progress_caption(1'500'000, 3'000'000), "50%   2 MB of 3 MB");
  // Halves count upwards, as in the console line of the same report.
  EXPECT_EQ(progress_caption(2'500'000, 5'000'000), "50%   3 MB of 5 MB");
  EXPECT_EQ(time_left_text(2, 100, 10.0), "");    // 2 % is not past 2 %
  EXPECT_EQ(time_left_text(50, 100, 2.0), "");    // 2 s are not past 2 s
  EXPECT_EQ(time_left_text(50, 100, 4.0), "About 4 s left");
  EXPECT_EQ(time_left_text(25, 100, 3.0), "About 9 s left");
  EXPECT_EQ(time_left_text(1, 1, 30.0), "");      // no estimate without a size
  EXPECT_EQ(time_left_text(0, 0, 30.0), "");
}

tandril::TimePoint setup_fake_moment;
tandril::TimePoint setup_fake_now() { return setup_fake_moment; }

// The progress page as reports arrive: the pulsing bar for totals 0 and 1,
// the captions, and the estimate only after 2 % and 2 s of the step, which a
// new step text restarts.
TEST(SetupTask, ProgressPageFollowsTheReports) {
  HeadlessUi ui;
  setup_fake_moment = tandril::TimePoint{} + std::chrono::hours(2);
  tandril::set_steady_clock(&setup_fake_now);
  SetupScreens screens;
  std::atomic<int> stage{0};
  std::atomic<int> shown{0};
  const auto seconds = [](int s) { setup_fake_moment += std::chrono::seconds(s); };
  int passes = 0;
  ui.set_script([&] {
    if (runaway(passes)) return;
    const int at = stage.load();
    if (shown.load() == at || !painted_prefix("Step")) return;
    switch (at) {
      case 1:  // total 0: pulsing, no caption
      case 2:  // total 1
        if (!painted("Step one")) return;
        EXPECT_FALSE(painted_prefix("0%")) << at;
        EXPECT_FALSE(painted_prefix("About")) << at;
        break;
      case 3:
        if (!painted("50%")) return;
        EXPECT_FALSE(painted_prefix("About"));
        seconds(3);
        break;
      case 4:
        if (!painted("About 3 s left")) return;
        break;
      case 5:  // a new step restarts the two seconds
        if (!painted("Step two")) return;
        EXPECT_TRUE(painted("50%   500 MB of 1000 MB"));
        EXPECT_FALSE(painted_prefix("About"));
        break;
      default:
        return;
    }
    shown = at;
  });
  const auto show = [&](int at, const char* step, std::uint64_t done, std::uint64_t total) {
    screens.report(step, done, total);
    stage = at;
    for (int i = 0; i < 20000 && shown.load() != at; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(shown.load(), at) << step;
  };
  screens.run_task("Setting up", [&] {
    show(1, "Step one", 0, 0);
    show(2, "Step one", 0, 1);
    show(3, "Step one", 50, 100);
    show(4, "Step one", 50, 100);
    show(5, "Step two", 500'000'000, 1'000'000'000);
  });
  tandril::set_steady_clock(nullptr);
}

// In the smallest window (480x272) the progress page shows its Cancel
// button whole with the time estimate under the bar: the page has nothing
// to scroll to.
TEST(SetupTask, SmallestWindowShowsTheWholePage) {
  HeadlessUi ui;
  // The player's font: the built-in one is shorter.
  const char* const dejavu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  ASSERT_TRUE(std::filesystem::is_regular_file(dejavu)) << "fonts-dejavu-core is not installed";
  ImGuiIO& io = ImGui::GetIO();
  io.Fonts->Clear();
  ASSERT_TRUE(load_ui_fonts(*io.Fonts, {dejavu}, {}));
  io.DisplaySize = ImVec2(480.0f, 272.0f);
  setup_fake_moment = tandril::TimePoint{} + std::chrono::hours(2);
  tandril::set_steady_clock(&setup_fake_now);
  SetupScreens screens;
  std::atomic<bool> seen{false};
  float scroll_max = -1.0f;
  int passes = 0, with_estimate = 0;
  ui.set_script([&] {
    if (runaway(passes) || seen.load()) return;
    if (painted_prefix("5%") && !painted_prefix("About")) setup_fake_moment += std::chrono::seconds(3);
    // A window's scroll range follows its content a frame late.
    if (!painted_prefix("About") || ++with_estimate < 3) return;
    for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
      const std::string name = window->Name;
      if (window->Active && name.rfind("##progress/", 0) == 0 && name.find("content") != std::string::npos) {
        scroll_max = window->ScrollMax.y;
      }
    }
    seen = true;
  });
  screens.run_task("Setting up", [&] {
    screens.report("Copying the disc image", 50'000'000, 1'000'000'000);
    EXPECT_TRUE(task_waits_for([&] { return seen.load(); })) << "no time estimate on the page";
  });
  tandril::set_steady_clock(nullptr);
  EXPECT_EQ(scroll_max, 0.0f) << "the page's content is cut: it scrolls by " << scroll_max << " px";
}

// The pages end at once after a closed window, with the answers the
// installer reads as "go back" or "stop".
TEST(SetupPages, ClosedWindowAnswers) {
  HeadlessUi ui;
  SetupScreens screens;
  layer().window_closed = true;
  EXPECT_TRUE(screens.welcome());
  EXPECT_EQ(screens.choose_image(), std::nullopt);
  EXPECT_TRUE(screens.quit);
  EXPECT_FALSE(screens.welcome());
  EXPECT_EQ(screens.choose_storage(CheckedImageView{}), std::nullopt);
  EXPECT_EQ(screens.choose_patch({}, CheckedImageView{}), std::nullopt);
  EXPECT_FALSE(screens.offer_retry("The image is broken."));
  EXPECT_FALSE(screens.finished());  // a closed window is no Play
  EXPECT_FALSE(layer().menu_mode);
}

// The retry page: a file dropped on it is the next image choice; Esc quits.
TEST(SetupPages, RetryTakesADroppedFile) {
  HeadlessUi ui;
  SetupScreens screens;
  int passes = 0;
  bool space_title = false;
  ui.set_script([&] {
    if (runaway(passes)) return;
    if (painted("Not enough free space")) {
      space_title = true;
      layer().dropped_file = std::filesystem::path("/discs/other.iso");
    }
  });
  EXPECT_TRUE(screens.offer_retry("Not enough free space to copy the disc image.", SetupFailure::space));
  EXPECT_TRUE(space_title);
  EXPECT_EQ(screens.choose_image(), std::filesystem::path("/discs/other.iso"));
  EXPECT_FALSE(screens.pending_image);

  bool other_title = false;
  ui.set_script([&] {
    if (runaway(passes)) return;
    if (painted("This file can't be used") && painted("The image is broken.")) {
      other_title = true;
      layer().close_request = true;
    }
  });
  EXPECT_FALSE(screens.offer_retry("The image is broken."));
  EXPECT_TRUE(other_title);
}

// The storage page's sizes are those of setup's messages: whole megabytes
// of 1,000,000 bytes, the free space too, however large.
TEST(SetupPages, StorageSizesAreWholeMegabytes) {
  HeadlessUi ui;
  SetupScreens screens;
  const struct {
    std::uint64_t needed;
    std::optional<std::uint64_t> free;
    const char* line;
  } cases[] = {
      {67'108'864 + 1'044'400'128, 50'000'000'000ull, "Needs 1112 MB, 50000 MB free."},
      {67'108'864, 84'000'000, "Needs 67 MB, 84 MB free."},
      {67'108'864, 40'000'000, "Not enough space: needs 67 MB, 40 MB free."},
      {67'108'864, std::nullopt, "Needs 67 MB."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    int passes = 0;
    std::string shown;
    ui.set_script([&] {
      if (runaway(passes)) return;
      if (passes == 3) {
        for (const testing_support::PaintedText& text : testing_support::painted_texts()) {
          if (text.text.starts_with("Needs ") || text.text.starts_with("Not enough space")) shown = text.text;
        }
        layer().close_request = true;
      }
    });
    CheckedImageView image;
    image.needed = c.needed;
    image.free = c.free;
    EXPECT_EQ(screens.choose_storage(image), std::nullopt);
    EXPECT_EQ(shown, c.line);
  }
}

// The version page answered with the patch (Enter on its focused row) or
// the original (Down, Enter); for the original, then the storage page with
// copy (Enter on its focused row) or in place (Down, Enter).
void choose_version_and_storage(HeadlessUi& ui, SetupScreens& screens, const DiscPatch& patch, bool patched,
                                bool copy) {
  int passes = 0;
  const auto down_then_enter = [&](bool down) {
    return [&passes, down] {
      if (runaway(passes)) return;
      ImGuiIO& io = ImGui::GetIO();
      if (passes == 3 && down) io.AddKeyEvent(ImGuiKey_DownArrow, true);
      if (passes == 4) io.AddKeyEvent(ImGuiKey_DownArrow, false);
      if (passes == 5) io.AddKeyEvent(ImGuiKey_Enter, true);
      if (passes == 6) io.AddKeyEvent(ImGuiKey_Enter, false);
    };
  };
  ui.set_script(down_then_enter(!patched));
  const std::optional<const DiscPatch*> version = screens.choose_patch({&patch}, CheckedImageView{});
  ImGui::GetIO().AddKeyEvent(ImGuiKey_Enter, false);  // the page ended while it was down
  ASSERT_EQ(version, std::optional<const DiscPatch*>(patched ? &patch : nullptr));
  if (patched) return;
  passes = 0;
  ui.set_script(down_then_enter(!copy));
  CheckedImageView view;
  view.needed = 67'108'864;
  view.free = 84'000'000;
  ASSERT_EQ(screens.choose_storage(view), copy ? StorageChoice::copy : StorageChoice::in_place);
  ImGui::GetIO().AddKeyEvent(ImGuiKey_Enter, false);
}

// The retry page offers to use the image where it is only after a copy of
// that image found too little space (what the message then says); choosing
// it sends the same image round again, and the version and storage pages
// answer the original in place without being shown.
TEST(SetupPages, RetryOffersTheImageWhereItIsAfterACopyShortOfSpace) {
  HeadlessUi ui;
  const DiscPatch patch{"fix", "Fixed edition", "Fixes the camera.", "fix.vcdiff", nullptr, nullptr, 0};
  const std::filesystem::path game = "/discs/game.iso";
  const std::string short_of_space =
      "Not enough free space to copy the disc image: it needs 68 MB in \"/data\" and 40 MB is free. Free up space, or "
      "choose to use the image where it is.";
  const struct {
    const char* name;
    bool patched;               // the version page chose a patch: no storage page
    bool copy;                  // the storage page answered copy, else in place
    std::string message;
    SetupFailure failure;
    bool offered;
  } cases[] = {
      {"a copy short of space", false, true, short_of_space, SetupFailure::space, true},
      {"a patch short of space", true, false,
       "Not enough free space to patch the disc image: it needs 68 MB in \"/data\" and 40 MB is free.",
       SetupFailure::space, false},
      {"a copy refused for another reason", false, true,
       "The copy of the disc image does not match the original. Check the disk and try again.", SetupFailure::file,
       false},
      {"the image already used where it is", false, false, short_of_space, SetupFailure::space, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetupScreens screens;
    screens.pending_image = game;
    ASSERT_EQ(screens.choose_image(), game);  // no page
    choose_version_and_storage(ui, screens, patch, c.patched, c.copy);
    if (::testing::Test::HasFatalFailure()) return;

    // The retry page: Enter on the offer, which has the focus; Esc (Quit)
    // when there is no offer.
    int passes = 0;
    bool offer_seen = false, note_seen = false;
    ui.set_script([&] {
      if (runaway(passes)) return;
      ImGuiIO& io = ImGui::GetIO();
      if (passes == 3) {
        offer_seen = painted("Use it where it is");
        note_seen = painted("The image must stay where it is.");
        EXPECT_TRUE(painted("Choose another file"));
        if (!offer_seen) layer().close_request = true;
      }
      if (passes == 4) io.AddKeyEvent(ImGuiKey_Enter, true);
      if (passes == 5) io.AddKeyEvent(ImGuiKey_Enter, false);
    });
    const bool again = screens.offer_retry(c.message, c.failure);
    ImGui::GetIO().AddKeyEvent(ImGuiKey_Enter, false);
    EXPECT_EQ(offer_seen, c.offered);
    EXPECT_EQ(note_seen, c.offered);
    EXPECT_EQ(again, c.offered);
    if (!c.offered) continue;

    // The same image again, and neither question shown: the driver checks
    // it, then installs it in place.
    passes = 0;
    bool page_shown = false;
    ui.set_script([&] {
      page_shown = true;
      if (runaway(passes)) return;
      layer().close_request = true;  // Esc: back, or up a folder in the browser
    });
    EXPECT_EQ(screens.choose_image(), game);
    EXPECT_EQ(screens.choose_patch({&patch}, CheckedImageView{}), std::optional<const DiscPatch*>(nullptr));
    EXPECT_EQ(screens.choose_storage(CheckedImageView{}), StorageChoice::in_place);
    EXPECT_FALSE(page_shown);
    // Only that round: the next image is asked for on its page again (left
    // by going up to the top folder).
    EXPECT_EQ(screens.choose_image(), std::nullopt);
    EXPECT_TRUE(page_shown);
    ui.set_script(nullptr);
  }
}

// A problem in the data folder (a folder in the way, a refused note, a
// write that failed) is no fault of the image: the retry page says so in its
// title and offers to try the same image again, which goes round with the
// same version and storage and neither page shown; another image is still
// taken when dropped. A problem of the image offers another file.
TEST(SetupPages, AProblemInTheDataFolderOffersTheSameImageAgain) {
  HeadlessUi ui;
  const DiscPatch patch{"fix", "Fixed edition", "Fixes the camera.", "fix.vcdiff", nullptr, nullptr, 0};
  const std::filesystem::path game = "/discs/game.iso";
  const std::string in_the_way =
      "Setup could not put the game's files in place: \"EBOOT.ELF.part\" in the data folder is in the way. Move it "
      "away, then try again.";
  const struct {
    const char* name;
    bool patched;  // the version page chose the patch (no storage page), else the original copied
    bool drop;     // a file dropped on the retry page instead of its button
  } cases[] = {
      {"the original copied", false, false},
      {"a patched copy", true, false},
      {"another image dropped", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetupScreens screens;
    screens.pending_image = game;
    ASSERT_EQ(screens.choose_image(), game);
    choose_version_and_storage(ui, screens, patch, c.patched, true);
    if (::testing::Test::HasFatalFailure()) return;

    // The retry page: its title and offer, then Enter on the offer (it has
    // the focus) or a dropped file.
    int passes = 0;
    std::string title, offer;
    ui.set_script([&] {
      if (runaway(passes)) return;
      if (passes == 3) {
        for (const char* t : {"The data folder can't be used", "This file can't be used", "Not enough free space"}) {
          if (painted(t)) title = t;
        }
        for (const char* o : {"Try again", "Choose another file"}) {
          if (painted(o)) offer = o;
        }
        EXPECT_TRUE(painted(in_the_way));
        if (c.drop) layer().dropped_file = std::filesystem::path("/discs/other.iso");
      }
      if (passes == 4 && !c.drop) ImGui::GetIO().AddKeyEvent(ImGuiKey_Enter, true);
      if (passes == 5) ImGui::GetIO().AddKeyEvent(ImGuiKey_Enter, false);
    });
    EXPECT_TRUE(screens.offer_retry(in_the_way, SetupFailure::data_folder));
    ImGui::GetIO().AddKeyEvent(ImGuiKey_Enter, false);
    EXPECT_EQ(title, "The data folder can't be used");
    EXPECT_EQ(offer, "Try again");

    passes = 0;
    bool page_shown = false;
    ui.set_script([&] {
      page_shown = true;
      if (runaway(passes)) return;
      layer().close_request = true;  // Esc: back, or up a folder in the browser
    });
    if (c.drop) {
      // The dropped image, and its own questions.
      EXPECT_EQ(screens.choose_image(), std::filesystem::path("/discs/other.iso"));
      EXPECT_FALSE(page_shown);
      EXPECT_EQ(screens.choose_patch({&patch}, CheckedImageView{}), std::nullopt);
      EXPECT_TRUE(page_shown);
      continue;
    }
    // The same image, and neither question shown: the same answers.
    EXPECT_EQ(screens.choose_image(), game);
    EXPECT_EQ(screens.choose_patch({&patch}, CheckedImageView{}),
              std::optional<const DiscPatch*>(c.patched ? &patch : nullptr));
    if (!c.patched) {
      EXPECT_EQ(screens.choose_storage(CheckedImageView{}), StorageChoice::copy);
    }
    EXPECT_FALSE(page_shown);
    // Failing again, for the image this time: another file is offered, and
    // the next image is asked for on its page.
    passes = 0;
    title.clear();
    offer.clear();
    ui.set_script([&] {
      if (runaway(passes)) return;
      if (passes == 3) {
        title = painted("This file can't be used") ? "This file can't be used" : "";
        offer = painted("Choose another file") && !painted("Try again") ? "Choose another file" : "";
      }
      if (passes == 4) ImGui::GetIO().AddKeyEvent(ImGuiKey_Enter, true);
      if (passes == 5) ImGui::GetIO().AddKeyEvent(ImGuiKey_Enter, false);
    });
    EXPECT_TRUE(screens.offer_retry("The image is broken.", SetupFailure::file));
    ImGui::GetIO().AddKeyEvent(ImGuiKey_Enter, false);
    EXPECT_EQ(title, "This file can't be used");
    EXPECT_EQ(offer, "Choose another file");
    passes = 0;
    page_shown = false;
    ui.set_script([&] {
      page_shown = true;
      if (runaway(passes)) return;
      layer().close_request = true;
    });
    EXPECT_EQ(screens.choose_image(), std::nullopt);
    EXPECT_TRUE(page_shown);
    ui.set_script(nullptr);
  }
}

// The storage page with too little space: the copy row is locked and the
// in-place row has the focus; Enter chooses it.
TEST(SetupPages, StorageWithTooLittleSpace) {
  HeadlessUi ui;
  SetupScreens screens;
  int passes = 0;
  ui.set_script([&] {
    if (runaway(passes)) return;
    ImGuiIO& io = ImGui::GetIO();
    if (passes == 4) io.AddKeyEvent(ImGuiKey_Enter, true);
    if (passes == 5) io.AddKeyEvent(ImGuiKey_Enter, false);
    if (passes == 3) {
      const testing_support::PaintedText* line = testing_support::find_painted("Not enough space: needs 67 MB, 1 MB free.");
      ASSERT_NE(line, nullptr);
      EXPECT_EQ(line->colour, colour::danger);
      const testing_support::PaintedText* copy = testing_support::find_painted("Copy (recommended)");
      ASSERT_NE(copy, nullptr);
      EXPECT_EQ(copy->colour, colour::locked);
    }
  });
  CheckedImageView image;
  image.needed = 67'000'000;
  image.free = 1'200'000;
  EXPECT_EQ(screens.choose_storage(image), StorageChoice::in_place);
  ImGui::GetIO().AddKeyEvent(ImGuiKey_Enter, false);  // the page ended while it was down

  // Free space that cannot be learned never locks the copy row.
  passes = 0;
  ui.set_script([&] {
    if (runaway(passes)) return;
    ImGuiIO& io = ImGui::GetIO();
    if (passes == 3) {
      EXPECT_TRUE(painted("Needs 67 MB."));
    }
    if (passes == 4) io.AddKeyEvent(ImGuiKey_Enter, true);
    if (passes == 5) io.AddKeyEvent(ImGuiKey_Enter, false);
  });
  image.free.reset();
  EXPECT_EQ(screens.choose_storage(image), StorageChoice::copy);
}

// The version page without release digests: the image passed its checks,
// said in the page's plain text colour (no warning on a normal install).
TEST(SetupPages, VersionPageRowsAndTheUnverifiedWarning) {
  HeadlessUi ui;
  SetupScreens screens;
  const DiscPatch patch{"fix", "Fixed edition", "Fixes the camera.", "fix.vcdiff", nullptr, nullptr, 0};
  int passes = 0;
  ui.set_script([&] {
    if (runaway(passes)) return;
    ImGuiIO& io = ImGui::GetIO();
    if (passes == 3) {
      EXPECT_TRUE(painted("Disc image found"));
      EXPECT_FALSE(painted("Disc image verified"));
      const GameProfile& profile = game_profile();
      const testing_support::PaintedText* line = testing_support::find_painted(
          std::string("The image is ") + profile.full_title + " (" + profile.display_disc_id + ") and passed its checks.");
      EXPECT_NE(line, nullptr);
      if (line != nullptr) {
        EXPECT_EQ(line->colour, colour::text);
      }
      EXPECT_FALSE(painted_prefix("This build carries no release digests"));
      EXPECT_TRUE(painted("Fixed edition"));
      EXPECT_TRUE(painted("Fixes the camera."));
      EXPECT_TRUE(painted("Original (unpatched)"));
      io.AddKeyEvent(ImGuiKey_Enter, true);
    }
    if (passes == 4) io.AddKeyEvent(ImGuiKey_Enter, false);
  });
  CheckedImageView image;
  image.verified = false;
  const std::optional<const DiscPatch*> answer = screens.choose_patch({&patch}, image);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, &patch);  // the first row has the focus
}

TEST(SetupProblem, NoRendererAnswersZero) {
  ::setenv("FARROW_NO_RENDER", "1", 1);
  EXPECT_EQ(run_problem("Disc image not found", "Gone.", true), 0);
  EXPECT_FALSE(layer().menu_mode);
}

}  // namespace
}  // namespace velmora::ui
