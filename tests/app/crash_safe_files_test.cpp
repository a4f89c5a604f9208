// Files of the player's written whole, killed at every step: settings.ini
// and the screenshots (PNG and BMP). The next start finds the earlier file or
// the new one, never a part of either under the file's own name.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "app/settings_ini.h"
#include "base/kill_at_step.h"
#include "gpu/captures.h"
#include "test_support.h"
#include "texpack/png_image.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// One kind of file to test. Both functions get the folder, not the file, and write has to give the
// same bytes on each call, since every later outcome is compared with one undisturbed run.
struct WholeFileCase {
  const char* name;
  const char* file;                              // the file's name in the folder
  std::function<void(const fs::path&)> earlier;  // what stands there before (may do nothing)
  std::function<void(const fs::path&)> write;    // the write under test, into the folder
};

// Four bytes a pixel for 8 by 4 pixels, 128 in all. As 7 is odd, no two of them are equal: index
// 37 gives 259, stored as 3.
std::vector<std::uint8_t> crash_safe_pixels() {
  std::vector<std::uint8_t> pixels(8 * 4 * 4);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7);
  return pixels;
}

TEST(CrashSafeFiles, AKillAtEveryStepLeavesTheEarlierOrTheNewFileWhole) {
  TempDir dir;
  const std::vector<std::uint8_t> pixels = crash_safe_pixels();
  const WholeFileCase cases[] = {
      {"settings", "settings.ini",
       [](const fs::path& folder) {
         write_settings_ini(folder, {{"video.msaa", "2"}, {"disc_image", "disc.iso"}});
       },
       [](const fs::path& folder) {
         write_settings_ini(folder, {{"video.msaa", "4"}, {"disc_image", "disc.iso"}});
       }},
      {"a PNG screenshot", "screenshot-1.png", [](const fs::path&) {},
       [&](const fs::path& folder) {
         if (!write_png_rgba(folder / "screenshot-1.png", pixels, 8, 4, true, true)) throw std::runtime_error("png");
       }},
      {"a BMP capture", "capture.bmp", [](const fs::path&) {},
       [&](const fs::path& folder) {
         if (!gpu::write_bmp(folder / "capture.bmp", reinterpret_cast<const std::uint32_t*>(pixels.data()), 8, 4,
                             false)) {
           throw std::runtime_error("bmp");
         }
       }},
  };
  for (const WholeFileCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir.path / "data";
    // Back to the starting point before each run, so that what a killed write left in the folder
    // can't reach the next one.
    const auto fresh = [&] {
      fs::remove_all(folder);
      fs::create_directories(folder);
      c.earlier(folder);
    };
    const auto state = [&] {
      std::error_code error;
      return fs::is_regular_file(fs::symlink_status(folder / c.file, error)) ? read_file(folder / c.file)
                                                                             : std::string("<none>");
    };
    fresh();
    const std::string before = state();
    c.write(folder);
    const std::string after = state();
    // With equal states the comparison below couldn't tell the earlier file from the new one.
    ASSERT_NE(before, after);

    kill_test::KillCounts counts;
    // The number of steps isn't known beforehand, so the loop runs until a child finishes; the
    // limit of 50 ends it if none does.
    for (int step = 1;; ++step) {
      SCOPED_TRACE("killed at step " + std::to_string(step));
      ASSERT_LT(step, 50);
      fresh();
      const kill_test::ChildEnd end = kill_test::run_killed_at(step, [&] { c.write(folder); });
      ASSERT_NE(end, kill_test::ChildEnd::broken);
      ASSERT_NE(end, kill_test::ChildEnd::failed);
      // The write got through before the kill, so no later step is left to try. This run isn't
      // counted.
      if (end == kill_test::ChildEnd::finished) break;
      ++counts.steps;
      const std::string found = state();
      if (found == before) {
        ++counts.earlier;
      } else if (found == after) {
        ++counts.fresh;
      } else {
        ++counts.mixed;
      }
      EXPECT_TRUE(found == before || found == after) << found.size() << " bytes";
    }
    std::cout << "[ whole file ] " << c.name << ": " << counts.text() << std::endl;
    // Fewer than three kills would prove next to nothing about the write.
    EXPECT_GT(counts.steps, 2);
    EXPECT_EQ(counts.mixed, 0);
  }
}

}  // namespace
}  // namespace velmora
