#pragma once

// Builds overlay libraries for the tests from overlay.cpp with g++, each with
// its own settings, into a temporary folder that goes away with the object.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "capped_wait.h"
#include "core/context.h"

namespace tandril::test {

// The settings of one library (see overlay.cpp).
struct OverlaySettings {
  u32 version = 2;
  u32 address = 0;
  u32 size = 0;
  u32 image_size = 0;
  u64 hash = 0;
  std::string name = "\"test overlay\"";  // C++ expression
  u32 function = 0;
  u32 result = 0;
  bool null_info = false;
  bool no_register = false;
  std::string export_prefix;  // empty: the usual export names
};

class OverlayBuildFolder {
 public:
  OverlayBuildFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "farrow-overlay-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~OverlayBuildFolder() {
    std::error_code error;
    std::filesystem::remove_all(path_, error);
  }
  OverlayBuildFolder(const OverlayBuildFolder&) = delete;
  OverlayBuildFolder& operator=(const OverlayBuildFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Compiles the library file_name (inside the folder, or inside subfolder
  // when given) and answers its path.
  std::filesystem::path build(const std::string& file_name, const OverlaySettings& s,
                              const std::filesystem::path& subfolder = {}) {
    const std::filesystem::path folder = subfolder.empty() ? path_ : subfolder;
    std::filesystem::create_directories(folder);
    const std::filesystem::path settings = path_ / (file_name + ".settings.h");
    {
      std::ofstream out(settings);
      out << "#define OVERLAY_VERSION " << s.version << "u\n"
          << "#define OVERLAY_ADDRESS " << s.address << "u\n"
          << "#define OVERLAY_SIZE " << s.size << "u\n"
          << "#define OVERLAY_IMAGE_SIZE " << s.image_size << "u\n"
          << "#define OVERLAY_HASH " << s.hash << "ull\n"
          << "#define OVERLAY_NAME " << s.name << "\n"
          << "#define OVERLAY_FUNCTION " << s.function << "u\n"
          << "#define OVERLAY_RESULT " << s.result << "u\n";
      if (s.null_info) out << "#define OVERLAY_NULL_INFO 1\n";
      if (s.no_register) out << "#define OVERLAY_NO_REGISTER 1\n";
      if (!s.export_prefix.empty()) out << "#define OVERLAY_EXPORT_PREFIX " << s.export_prefix << "\n";
    }
    const std::string source = std::string(FARROW_TEST_SOURCE_DIR) + "/tests/core/overlay_library/overlay.cpp";
    const std::filesystem::path library = folder / file_name;
    const std::string command = "g++ -std=c++20 -O0 -shared -fPIC -I'" + std::string(FARROW_TEST_SOURCE_DIR) +
                                "' -include '" + settings.string() + "' '" + source + "' -o '" + library.string() + "'";
    EXPECT_EQ(velmora::testing_support::run_shell(command), 0) << command;
    return library;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace tandril::test
