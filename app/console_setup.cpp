/*
 * Runs the setup from the command line: it settles which disc patch to apply, then calls
 * install_game with a progress callback that also carries cancellation. The patch is resolved
 * before the stop handlers go in and before the installer is called, so a bad key returns without
 * either. Failure and cancellation come back as exceptions and are turned into messages and exit
 * codes here.
 */
#include "app/console_setup.h"

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "app/folders.h"
#include "app/image_copy.h"
#include "app/installer.h"
#include "base/stop_request.h"
#include "core/game_profile.h"

namespace velmora {

int install_from_command_line(const CommandLineOptions& options) {
  const GameProfile& profile = game_profile();
  const std::vector<const DiscPatch*> offered = install::offered_disc_patches();

  // Stays null when "none" is asked for, or when nothing is offered and no key was given.
  const DiscPatch* patch = nullptr;
  if (!options.patch) {
    if (!offered.empty()) patch = offered.front();
  } else if (*options.patch != "none") {
    for (const DiscPatch* row : offered) {
      if (row->key != nullptr && *options.patch == row->key) {
        patch = row;
        break;
      }
    }
    // Not among the offered patches. The profile's full list is searched as well, to tell a known
    // key whose patch file is absent from a word that is no key at all; both return 2.
    if (patch == nullptr) {
      for (const DiscPatch& row : profile.disc_patches) {
        if (row.key != nullptr && *options.patch == row.key) {
          std::cerr << profile.product_id << ": the disc patch \"" << row.key
                    << "\" is not available in this build (its patch file is not included)" << std::endl;
          return 2;
        }
      }
      std::cerr << profile.product_id << ": unknown patch \"" << *options.patch << "\"";
      if (!offered.empty()) {
        std::cerr << " (expected one of: ";
        for (const DiscPatch* row : offered) std::cerr << (row->key != nullptr ? row->key : "") << ", ";
        std::cerr << "none)";
      }
      std::cerr << std::endl;
      return 2;
    }
  }

  const std::filesystem::path data_folder = data_directory();
  const install::ImageStorage storage =
      options.in_place ? install::ImageStorage::in_place : install::ImageStorage::copy;
  // Ctrl+C (or SIGTERM) cancels the setup as the window's Cancel does: at its
  // next step, with its partial files removed; a second signal ends the
  // program at once.
  install_stop_request_handlers();
  // The throw unwinds install_game, so a stop request is acted on only when the installer reports
  // progress. The line is printed first, which leaves the step reached on the screen.
  const install::SetupProgress progress = [](const std::string& step, std::uint64_t done, std::uint64_t total) {
    install::print_progress(step, done, total);
    if (stop_requested()) throw install::InstallCancelled();
  };
  std::string leftover;
  try {
    leftover =
        install::install_game(options.image.value_or(std::filesystem::path()), storage, data_folder, progress, patch);
  } catch (const install::InstallError& failure) {
    // Taken out before any message is printed, here and on the other two outcomes, so a later
    // signal no longer counts as a setup cancellation.
    remove_stop_request_handlers();
    std::string message = failure.what();
    // The console's way to use the image where it is.
    if (install::is_copy_space_failure(message)) {
      // Cuts the advice off by length, so it relies on is_copy_space_failure holding only for
      // messages that end with kCopySpaceAdvice.
      message.resize(message.size() - install::kCopySpaceAdvice.size());
      message += "Free up space, or use the image where it is with --in-place.";
    }
    std::cerr << "Setup failed: " << message << std::endl;
    return 1;
  } catch (const install::InstallCancelled&) {
    remove_stop_request_handlers();
    std::cerr << "Setup: cancelled\nSetup: " << stop_request_message() << std::endl;
    return 1;
  }
  remove_stop_request_handlers();
  std::cout << "Game data is ready in " << path_to_utf8(data_folder) << ". Start " << profile.product_id << " to play."
            << std::endl;
  // A leftover is only a note: the setup has succeeded and the exit code stays 0.
  if (!leftover.empty()) std::cerr << "Setup: " << leftover << std::endl;
  return 0;
}

}  // namespace velmora
