#pragma once

// Shared helpers of the disc-image and file-I/O tests: temporary folders,
// files with known bytes, disc images made by genisoimage, and the output of
// outside commands.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "capped_wait.h"
#include "required_tools.h"

namespace tandril::test {

namespace fs = std::filesystem;

// A folder under the system's temporary folder, removed with the object.
struct TempFolder {
  fs::path path;
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "farrow-io-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
};

// Bytes that differ from position to position (and from seed to seed).
inline std::vector<unsigned char> pattern_bytes(std::size_t n, unsigned seed) {
  std::vector<unsigned char> out(n);
  unsigned x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1103515245u + 12345u;
    b = static_cast<unsigned char>(x >> 16);
  }
  return out;
}

inline void write_file(const fs::path& path, const std::vector<unsigned char>& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<unsigned char> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

inline bool have_program(const char* name) {
  return std::system(("command -v " + std::string(name) + " >/dev/null 2>&1").c_str()) == 0;
}

// Standard output of a shell command; the exit status must be 0.
inline std::string command_output(const std::string& command) {
  const velmora::testing_support::ShellOutput run = velmora::testing_support::run_shell_output(command);
  EXPECT_EQ(run.status, 0) << command;
  return run.out;
}

inline std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// A small game disc layout, written under source and packed into image.
//   PSP_GAME/PARAM.SFO (100 bytes), PSP_GAME/SYSDIR/EBOOT.BIN (5000),
//   PSP_GAME/USRDIR/DATA.BIN (70000), PSP_GAME/USRDIR/SUB/DEEP.TXT,
//   UMD_DATA.BIN (16)
inline void make_game_disc(const fs::path& source, const fs::path& image) {
  write_file(source / "PSP_GAME/PARAM.SFO", pattern_bytes(100, 1));
  write_file(source / "PSP_GAME/SYSDIR/EBOOT.BIN", pattern_bytes(5000, 2));
  write_file(source / "PSP_GAME/USRDIR/DATA.BIN", pattern_bytes(70000, 3));
  write_file(source / "PSP_GAME/USRDIR/SUB/DEEP.TXT", {'d', 'e', 'e', 'p', '\n'});
  write_file(source / "UMD_DATA.BIN", pattern_bytes(16, 4));
  command_output("genisoimage -quiet -o " + quoted(image) + " " + quoted(source));
}

#define FARROW_REQUIRE_GENISOIMAGE()                   \
  do {                                                 \
    FARROW_REQUIRE_TOOL("genisoimage", "genisoimage"); \
    FARROW_REQUIRE_TOOL("isoinfo", "genisoimage");     \
  } while (0)

}  // namespace tandril::test
