#pragma once

// Set-up of the game layer tests: the kernel and a registrar over the full
// NID list, the utility dialogs and savedata registered on a temporary game
// folder's memory stick, and the linked extension module applied over them as
// the boot does.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/folders.h"
#include "game/gamedata_install.h"
#include "game/hle_extensions.h"
#include "kernel/boot/hle_extension.h"
#include "kernel/services_fixture.h"
#include "system/save_test_support.h"
#include "system/register_system.h"

namespace farrow::test {

namespace fs = std::filesystem;
using tandril::u32;

class GameLayerTest : public tandril::test::ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    game = scratch.path / "game";
    ms0 = game / "ms0";
    fs::create_directories(ms0);
    game_layer_queries().installation_disc_image = [](const fs::path& folder) {
      const velmora::Installation installation = velmora::find_installation(folder);
      return installation.found ? installation.disc_image : fs::path();
    };
  }

  // Registers the utility (and anything the test bound before) and applies
  // the module; answers what the boot step printed.
  std::string install_module() {
    velmora::register_utility(*registrar, ms0);
    ::testing::internal::CaptureStdout();
    report = tandril::install_hle_extensions(*runtime, *registrar, linked_hle_extensions());
    return ::testing::internal::GetCapturedStdout();
  }

  u32 word(u32 address) { return memory().read32(address); }

  velmora::testing_support::ScratchDir scratch;
  fs::path game;
  fs::path ms0;
  tandril::HleExtensionReport report;
};

// What runs inside writes to standard output and standard error.
struct Streams {
  std::string out;
  std::string err;
};
template <typename F>
Streams streams_of(F&& f) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  f();
  Streams s;
  s.err = ::testing::internal::GetCapturedStderr();
  s.out = ::testing::internal::GetCapturedStdout();
  return s;
}

}  // namespace farrow::test
