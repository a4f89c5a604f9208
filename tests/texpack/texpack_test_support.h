#pragma once

// What the replacement-loading and dumper tests share: a scratch folder per
// case, guest memory with known bytes, texture states, the PNG material of
// png_fixtures.py (Pillow) and pngcheck, and bounded waits.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "capped_wait.h"
#include "core/guest_memory.h"
#include "ge/ge_state.h"
#include "texpack/texture_key.h"

namespace velmora::texpack_test {

namespace fs = std::filesystem;

constexpr std::uint32_t kWindow = 0x08800000;
constexpr std::uint32_t kWindowSize = 0x200000;

inline std::string python() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

inline std::string fixtures_script() { return FARROW_TEST_SOURCE_DIR "/tests/texpack/png_fixtures.py"; }

// Standard output of a command, and its exit status.
inline std::string run_command(const std::string& command, int* status = nullptr) {
  testing_support::ShellOutput run = testing_support::run_shell_output(command);
  if (status != nullptr) *status = run.status;
  return std::move(run.out);
}

inline std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

inline std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// True when pngcheck finds nothing wrong with the file.
inline bool pngcheck_accepts(const fs::path& file) {
  int status = -1;
  run_command("pngcheck -q " + quoted(file) + " >/dev/null 2>&1", &status);
  return status == 0;
}

// The same for many files at once.
inline bool pngcheck_accepts_all(const std::vector<fs::path>& files) {
  std::string command = "pngcheck -q";
  for (const fs::path& file : files) command += " " + quoted(file);
  int status = -1;
  run_command(command + " >/dev/null 2>&1", &status);
  return status == 0;
}

// Pillow's reading of a PNG: width, height and the RGBA bytes.
struct PillowImage {
  unsigned width = 0;
  unsigned height = 0;
  std::string mode;
  std::vector<std::uint8_t> rgba;
};

inline PillowImage pillow_read(const fs::path& file) {
  const std::string out = run_command(python() + " " + fixtures_script() + " read " + quoted(file));
  PillowImage image;
  char mode[16] = {};
  const std::size_t line = out.find('\n');
  if (line == std::string::npos || std::sscanf(out.c_str(), "%u %u %15s", &image.width, &image.height, mode) != 3) {
    return image;
  }
  image.mode = mode;
  const std::string hex = out.substr(line + 1, out.find('\n', line + 1) - line - 1);
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    image.rgba.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return image;
}

// Waits until done() holds, for at most twenty seconds.
inline bool wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline gpu::TextureState texture(std::uint32_t address, std::uint16_t width, std::uint16_t height,
                                 std::uint8_t format = 3) {
  gpu::TextureState t;
  t.address = address;
  t.buffer_width = width;
  t.width = width;
  t.height = height;
  t.format = format;
  return t;
}

// A scratch folder per case and guest memory filled with seeded bytes.
class TexpackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("texpack_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::mt19937 random(68);
    std::vector<std::uint8_t> bytes(kWindowSize);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    memory_.copy_in(kWindow, bytes);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  TextureKey key_of(const gpu::TextureState& t, const TextureKeyOptions& options = {}, std::uint16_t rows = 0) {
    TextureKey key;
    std::uint32_t w = 0, h = 0;
    EXPECT_TRUE(texture_key(memory_, t, rows, options, key, w, h));
    return key;
  }

  fs::path dir_;
  tandril::GuestMemory memory_{0x02000000};
};

}  // namespace velmora::texpack_test
