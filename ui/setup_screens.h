#pragma once

// The graphical front end of the first-run setup: its pages drawn with the
// widget kit in the game window, one modal loop per page, and the problem
// page shown when installed game files are missing. The pages only ask, show
// and report; the setup itself is the shell's, which builds its front-end
// record around a SetupScreens.
//
// Every page runs on the thread that called the setup; the only other thread
// is the worker of run_task, which reports through progress.

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "core/game_profile.h"

namespace velmora::ui {

// What the storage page answers: copy the image into the data folder, or use
// it where it is.
enum class StorageChoice : int { copy = 0, in_place = 1 };

// Where a failure shown on the retry page lies: in the image (another one is
// chosen), in a copy short of space, or in the data folder (something in the
// way, another run's lock, a write that failed: the same image is tried again
// once the player has seen to it).
enum class SetupFailure : int { file = 0, space = 1, data_folder = 2 };

// What a checked image brings to the version and storage pages.
struct CheckedImageView {
  // The image size plus the copy margin, and the data folder's free space
  // (none when it cannot be learned).
  std::uint64_t needed = 0;
  std::optional<std::uint64_t> free;
  // False when the build carries no release digests and so cannot verify the
  // image: the pages say that it passed its checks instead of the verified
  // line.
  bool verified = true;
};

// Whether a copy of the image fits: the free space is unknown or at least
// what a copy needs.
bool copy_fits(const CheckedImageView& image);
// The storage page's line under Copy, in whole MB: "Needs N MB, M MB free."
// (without the free part when it is unknown), or "Not enough space: needs
// N MB, M MB free." when the copy does not fit.
std::string storage_space_line(const CheckedImageView& image);

struct SetupScreens {
  // A file dropped on the retry page, or the image to use where it is: the
  // next choose_image answers it.
  std::optional<std::filesystem::path> pending_image;
  // The user quit on the image page (or the window was closed).
  bool quit = false;
  // The image of the setup under way and the version and storage chosen for
  // it (none until the page answers for it).
  std::optional<std::filesystem::path> chosen_image;
  std::optional<const DiscPatch*> chosen_patch;
  std::optional<StorageChoice> chosen_storage;
  // The answers of the version and storage pages while the retry page sends
  // the same image round again, neither page shown: "Use it where it is"
  // answers the unpatched game in place, "Try again" the choices of the round
  // that failed.
  std::optional<const DiscPatch*> repeat_patch;
  std::optional<StorageChoice> repeat_storage;

  // The last progress report, written by the worker, read by the page.
  std::mutex mutex;
  std::string step;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  tandril::TimePoint step_started{};

  std::atomic<bool> cancel{false};
  std::atomic<bool> task_finished{false};
  std::exception_ptr task_error;
  tandril::TimePoint task_started{};

  // False once the user quit.
  bool welcome() const;
  // The pending image, else the image page; none: back to welcome.
  std::optional<std::filesystem::path> choose_image();
  // The version page over the offered disc patches; a null pointer for the
  // unpatched game, none for another image.
  std::optional<const DiscPatch*> choose_patch(const std::vector<const DiscPatch*>& patches,
                                               const CheckedImageView& image);
  // The storage page; none for another image.
  std::optional<StorageChoice> choose_storage(const CheckedImageView& image);
  // Runs the task on a worker thread under the progress page; rethrows here
  // whatever the task threw. After a closed window it sets cancel and waits
  // for the task.
  void run_task(const std::string& title, const std::function<void()>& task);
  // Stores a report of the worker; true when the user cancelled (the caller
  // then ends the task).
  bool report(const std::string& step_text, std::uint64_t done_count, std::uint64_t total_count);
  // The retry page; true to choose another image. When a copy of the
  // unpatched image failed for want of free space, the page also offers to
  // use the image where it is, which answers true with that image pending.
  // A problem in the data folder offers to try the same image again with the
  // same choices instead, which answers true with them pending.
  bool offer_retry(const std::string& message, SetupFailure failure = SetupFailure::file);
  // The ready page (with what setup could not clean up after it, when there
  // is something): true when Play is pressed, false when the window was
  // closed (the player quits instead of starting the game).
  bool finished(const std::string& leftover = {});

  // One pass of the progress page (the page of run_task): false once the
  // task has finished.
  bool progress_page(const std::string& title, bool first_pass);
};

// The problem page's answer: 0 no page could be shown, 1 quit, 2 set up again.
using ProblemAnswer = int;

// Whether the setup pages can be shown: the renderer exists (made now when
// needed) and the layer is attached to it.
bool setup_screens_available();

// The problem page; 0 without a renderer or layer.
ProblemAnswer run_problem(const std::string& title, const std::string& text, bool offer_setup);

// The progress bar's caption for a report, and the time-left line (empty
// while there is none): below 1,000,000 the percentage alone, from it with
// done and total in whole megabytes; the estimate after 2 % and 2 s of the
// step.
std::string progress_caption(std::uint64_t done, std::uint64_t total);
std::string time_left_text(std::uint64_t done, std::uint64_t total, double step_seconds);

}  // namespace velmora::ui
