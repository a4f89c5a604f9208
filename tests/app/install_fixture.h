#pragma once

// Shared material of the setup tests: disc images of the game made with
// genisoimage around the guest test kit's plain-ELF program, a game profile
// that knows that program, and disc patches made with xdelta3.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/builtin_profile.h"
#include "core/game_profile.h"

namespace velmora::testing_support {

// The guest test kit's program, used as the disc's EBOOT.BIN.
std::filesystem::path hello_elf();
std::string hello_elf_bytes();

// A PARAM.SFO of the game (disc id and title).
std::string game_sfo();

// An ISO 9660 image holding the files (paths relative to the root); the
// game's PARAM.SFO and EBOOT.BIN are added unless the map names them.
void make_game_image(const std::filesystem::path& image, std::map<std::string, std::string> files = {});

// A VCDIFF patch from source to target (xdelta3 -e -S none, or with its
// default secondary compression when plain is false).
void make_patch(const std::filesystem::path& source, const std::filesystem::path& target,
                const std::filesystem::path& patch, bool plain = true);

std::string sha256_of(const std::filesystem::path& file);

// The built-in profile with the guest program as the supported executable
// and the given disc patches; installed with set_game_profile_for_testing
// for its lifetime.
struct TestProfile {
  explicit TestProfile(std::vector<DiscPatch> patches = {});
  ~TestProfile();
  TestProfile(const TestProfile&) = delete;
  TestProfile& operator=(const TestProfile&) = delete;
  std::string executable_digest;
  std::vector<DiscPatch> patches;
  GameProfile profile{};
};

// The names of the entries of a folder, sorted; empty when it is missing.
// The run lock's file (FarrowNative.lock), which every setup makes in the
// data folder and leaves there, is not listed.
std::vector<std::string> file_names(const std::filesystem::path& folder);

}  // namespace velmora::testing_support
