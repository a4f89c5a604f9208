#pragma once

// Helpers of the font tests: the small fonts font_tool.py makes (once per
// build tree, shared by every test process), the Debian fonts the tests use,
// and the font service's seams pointed at them so that no result depends on
// the fonts a machine happens to have.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "save_test_support.h"
#include "system/fonts.h"

namespace velmora::testing_support {

inline const std::string kDejaVuSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
// What fonts-ipafont-gothic installs, and the fallback candidate it makes.
inline const std::string kIpaGothic = "/usr/share/fonts/opentype/ipafont-gothic/ipag.ttf";
inline const std::string kJapaneseGothic = "/usr/share/fonts/truetype/fonts-japanese-gothic.ttf";

inline std::filesystem::path font_tool() {
  return std::filesystem::path(FARROW_TEST_SOURCE_DIR) / "tests" / "system" / "font_tool.py";
}

// The folder of the made fonts. Its name carries a hash of the tool, so a
// changed tool makes them afresh; each process makes them in a folder of its
// own and renames it into place, so parallel test processes never see half
// a folder.
inline std::filesystem::path test_fonts() {
  static const std::filesystem::path folder = [] {
    const std::vector<std::uint8_t> tool = read_bytes(font_tool());
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (std::uint8_t b : tool) hash = (hash ^ b) * 1099511628211ull;
    const std::filesystem::path made =
        std::filesystem::path(FARROW_TEST_BINARY_DIR) / "test-fonts" / std::to_string(hash);
    if (std::filesystem::is_directory(made)) return made;
    const std::filesystem::path partial = made.string() + ".part-" + std::to_string(::getpid());
    std::filesystem::remove_all(partial);
    if (!run_python({font_tool().string(), "make", partial.string()})) {
      ADD_FAILURE() << "font_tool.py could not make the test fonts (python3-fonttools missing?)";
      return made;
    }
    std::error_code error;
    std::filesystem::rename(partial, made, error);
    if (error) std::filesystem::remove_all(partial, error);  // another process was first
    return made;
  }();
  return folder;
}

inline std::string test_font(const std::string& name) { return (test_fonts() / name).string(); }

// The settings the font service reads, set by the test.
inline fonts::FontSettings& test_font_settings() {
  static fonts::FontSettings settings;
  return settings;
}

// Points the service at the given candidates and program fonts and at
// test_font_settings (font, weight).
inline void use_fonts(const std::string& font, std::int32_t weight, std::vector<std::string> candidates,
                      std::vector<std::filesystem::path> program_fonts = {}) {
  test_font_settings() = {font, weight};
  fonts::FontServices& services = fonts::font_services();
  services.settings = [] { return test_font_settings(); };
  services.fallback_candidates = std::move(candidates);
  services.program_fonts = [program_fonts] { return program_fonts; };
}

}  // namespace velmora::testing_support
