#include "app/console_setup.h"

#include <filesystem>
#include <iostream>
#include <span>
#include <string>

#include "app/folders.h"
#include "app/installer.h"
#include "core/game_profile.h"

namespace velmora {

int install_from_command_line(const CommandLineOptions& options) {
  const GameProfile& profile = game_profile();
  const std::span<const DiscPatch> patches = profile.disc_patches;

  const DiscPatch* patch = nullptr;
  if (!options.patch) {
    if (!patches.empty()) patch = &patches.front();
  } else if (*options.patch != "none") {
    for (const DiscPatch& row : patches) {
      if (row.key != nullptr && *options.patch == row.key) {
        patch = &row;
        break;
      }
    }
    if (patch == nullptr) {
      std::cerr << profile.product_id << ": unknown patch \"" << *options.patch << "\"";
      if (!patches.empty()) {
        std::cerr << " (expected one of: ";
        for (std::size_t i = 0; i < patches.size(); ++i) {
          std::cerr << (i == 0 ? "" : ", ") << (patches[i].key != nullptr ? patches[i].key : "");
        }
        std::cerr << ", none)";
      }
      std::cerr << std::endl;
      return 2;
    }
  }

  const std::filesystem::path data_folder = data_directory();
  const install::ImageStorage storage =
      options.in_place ? install::ImageStorage::in_place : install::ImageStorage::copy;
  try {
    install::install_game(options.image.value_or(std::filesystem::path()), storage, data_folder,
                          install::print_progress, patch);
  } catch (const install::InstallError& failure) {
    std::cerr << "Setup failed: " << failure.what() << std::endl;
    return 1;
  }
  std::cout << "Game data is ready in " << path_to_utf8(data_folder) << ". Start " << profile.product_id << " to play."
            << std::endl;
  return 0;
}

}  // namespace velmora
