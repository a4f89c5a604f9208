#pragma once

// The setup's front end: the operations the driver calls, the message-box
// front end and the start-up problem report.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/disc_check.h"
#include "app/image_copy.h"
#include "core/game_profile.h"
#include "ui/setup_screens.h"

namespace velmora::install {

// What the setup driver asks of a front end. Every operation except progress
// is called on the driver's thread; progress runs on the thread of the task
// that run_task runs and may throw InstallCancelled to stop it.
struct InstallerUi {
  // The first page; false quits the setup.
  std::function<bool(const std::filesystem::path& data_folder)> welcome;
  // The disc image; none goes back to the welcome page.
  std::function<std::optional<std::filesystem::path>()> choose_image;
  // Copy or in place; none goes back to the image choice.
  std::function<std::optional<ImageStorage>(const std::filesystem::path& image, const ImageInfo& info,
                                            const std::filesystem::path& data_folder)>
      choose_storage;
  // A row of the profile's disc patches, or null for the unpatched image;
  // none goes back to the image choice.
  std::function<std::optional<const DiscPatch*>(const std::filesystem::path& image, const ImageInfo& info,
                                                const std::filesystem::path& data_folder)>
      choose_patch;
  // Runs the task to its end; an exception of the task leaves run_task on
  // the calling thread.
  std::function<void(const std::string& title, const std::function<void()>& task)> run_task;
  std::function<void(const std::string& step, std::uint64_t done, std::uint64_t total)> progress;
  // Shows a setup failure (its text, and where the problem lies); true lets
  // the user choose another image, or go round again with the one the
  // front end then has pending.
  std::function<bool(const InstallError& failure)> offer_retry;
  // The installation is complete (leftover: what setup could not clean up
  // after it, a sentence for the player, or empty); true when the user goes
  // on to play, false when the user quits instead (the window was closed).
  std::function<bool(const std::filesystem::path& data_folder, const std::string& leftover)> finished;
  // Whatever the front end holds while it exists (released with the record).
  std::shared_ptr<void> resources;
};

// One button of a message box. Flags: 1 the default for Return, 2 the
// default for Escape, 3 both.
struct MessageBoxButton {
  int id = 0;
  std::string text;
  std::uint32_t flags = 0;
};

// The title of every setup message box: the title word and " setup".
const std::string& setup_title();

// The setup front end for this run: the graphical setup pages when there are
// any, else the message boxes; empty when neither can be made.
std::unique_ptr<InstallerUi> create_installer_ui();

// The graphical setup pages in the game window (made now when needed): a
// record whose operations share one SetupScreens it owns. Empty when no
// renderer can be made or the UI layer is not attached to it.
std::unique_ptr<InstallerUi> make_setup_screens();

// The record around a SetupScreens: what make_setup_screens gives once the
// window is there (tests drive it without one). progress prints the console
// line, reports to the screens and throws InstallCancelled after a cancel.
InstallerUi setup_screens_ui(std::shared_ptr<ui::SetupScreens> screens);

// The message-box front end, holding SDL's video subsystem while it exists;
// empty (after a line on standard error) when there is no display, and
// silently when FARROW_NO_RENDER turns rendering off.
std::unique_ptr<InstallerUi> create_dialog_ui();

// The message-box operations alone, without taking SDL's video subsystem
// (create_dialog_ui adds that).
InstallerUi make_dialog_ui();

// The columns a message box's lines are wrapped to: SDL's message box on X11
// does not wrap, so a long line would make the box wider than the screen.
constexpr std::size_t kMessageBoxColumns = 70;

// The text with every line longer than the width (in columns: an East Asian
// wide or fullwidth character takes two, every other character of the UTF-8
// text one) broken at blanks into lines of at most the width: the
// same words, the blank at a break replaced by a line feed. Existing line
// breaks stay, and a line's leading blanks stay with its first word. A word
// longer than its line's room starts a line and is broken after its last "/"
// that fits (a path breaks between its folders), else at the width.
std::string wrap_message_text(const std::string& text, std::size_t width = kMessageBoxColumns);
// The columns a line of UTF-8 text takes, as wrap_message_text counts them.
std::size_t message_text_columns(std::string_view line);

// Shows a message box with the SDL message-box flags (buttons laid out left
// to right, no parent window), its text wrapped to kMessageBoxColumns; the id
// of the pressed button, or -1 when no box could be shown (after a line on
// standard error).
int show_message_box(std::uint32_t flags, const char* title, const std::string& message,
                     const std::vector<MessageBoxButton>& buttons);

// Tests only: every show_message_box call goes to the function instead, with
// the text wrapped as SDL would get it (null restores SDL).
using MessageBoxFunction = std::function<int(std::uint32_t flags, const std::string& title, const std::string& message,
                                             const std::vector<MessageBoxButton>& buttons)>;
void set_message_box_for_testing(MessageBoxFunction function);

// Tests only: the message boxes' file dialog answers through the function
// instead of SDL's (null restores SDL): the chosen file, or none with SDL's
// error text (empty when the user cancelled).
struct FileDialogAnswer {
  std::optional<std::filesystem::path> chosen;
  std::string error;
};
void set_file_dialog_for_testing(std::function<FileDialogAnswer()> function);

// Tells the user about a problem with the installation found at start-up:
// on the error stream, then on the problem page in the game window, or in a
// message box when no page can be shown. With offer_setup, true when the
// user asks to set up again.
bool report_setup_problem(const std::string& title, const std::string& message, bool offer_setup);

// The message-box part of report_setup_problem.
bool show_problem_box(const std::string& title, const std::string& message, bool offer_setup);

// A box with the text and Quit, shown only where there is a display for it:
// without one nothing at all is shown or said (the caller says the text on
// the console itself). Returns once the box is closed. A stop signal (SIGINT,
// SIGTERM) that ends the program while the box shows writes at_signal on
// standard error (the line the caller would have written after the box), not
// a setup's words: no setup runs.
void show_box_if_display(const std::string& title, const std::string& message, const std::string& at_signal);

// The image size in decimal gigabytes with one decimal: "1.0 GB".
std::string format_gigabytes(std::uint64_t bytes);

// Whether FARROW_NO_RENDER turns rendering (and so every dialog) off: set to
// a text that is not empty and does not begin with "0".
bool rendering_switched_off();

}  // namespace velmora::install
