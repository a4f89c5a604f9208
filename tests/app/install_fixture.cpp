/*
 * Builds the inputs of the setup tests: a PARAM.SFO assembled in memory, a disc image that
 * genisoimage packs from a temporary folder tree, and a patch that xdelta3 encodes. The image
 * builder adds the SFO and the guest program where the caller names none, so a test lists only
 * what differs. Both tools run through the shell, and a non-zero exit becomes an exception.
 * TestProfile changes global state instead: it installs a pointer to its own member, which its
 * destructor clears.
 */
#include "install_fixture.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "capped_wait.h"
#include "core/sha256.h"
#include "test_support.h"

namespace velmora::testing_support {

namespace fs = std::filesystem;

namespace {

// Writes the low 16 bits, low byte first, over bytes that must already exist: the string is never
// grown here.
void put16(std::string& out, std::size_t at, std::uint32_t v) {
  out[at] = static_cast<char>(v);
  out[at + 1] = static_cast<char>(v >> 8);
}
void put32(std::string& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(v >> (8 * i));
}

void run_or_throw(const std::string& command) {
  if (testing_support::run_shell(command) != 0) throw std::runtime_error("failed: " + command);
}

}  // namespace

fs::path hello_elf() { return fs::path(FARROW_GUEST_DIR) / "hello.elf"; }

std::string hello_elf_bytes() { return read_file(hello_elf()); }

std::string game_sfo() {
  // Two UTF-8 text entries, each padded to 16 bytes.
  const std::vector<std::pair<std::string, std::string>> entries = {{"DISC_ID", "TQWZ73461"},
                                                                    {"TITLE", "Moskel World Farrow"}};
  std::string keys;
  std::string data;
  std::string table(16 * entries.size(), '\0');
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::string value = entries[i].second + '\0';
    // Rounds up to a multiple of 16 with the NUL counted: the 9-character id needs 10 bytes and
    // gets 16, the 19-character title needs 20 and gets 32.
    const std::uint32_t max_length = static_cast<std::uint32_t>((value.size() + 15) / 16 * 16);
    put16(table, 16 * i, static_cast<std::uint32_t>(keys.size()));
    put16(table, 16 * i + 2, 0x0204);
    put32(table, 16 * i + 4, static_cast<std::uint32_t>(value.size()));
    put32(table, 16 * i + 8, max_length);
    put32(table, 16 * i + 12, static_cast<std::uint32_t>(data.size()));
    keys += entries[i].first + '\0';
    value.resize(max_length, '\0');
    data += value;
  }
  while (keys.size() % 4 != 0) keys.push_back('\0');
  std::string header(20, '\0');
  // The explicit length matters: the literal starts with a NUL, so without it the string would be
  // empty and replace would cut four bytes from the header.
  header.replace(0, 4, std::string("\0PSF", 4));
  put32(header, 4, 0x0101);
  put32(header, 8, static_cast<std::uint32_t>(20 + table.size()));
  put32(header, 12, static_cast<std::uint32_t>(20 + table.size() + keys.size()));
  put32(header, 16, static_cast<std::uint32_t>(entries.size()));
  return header + table + keys + data;
}

void make_game_image(const fs::path& image, std::map<std::string, std::string> files) {
  files.try_emplace("PSP_GAME/PARAM.SFO", game_sfo());
  files.try_emplace("PSP_GAME/SYSDIR/EBOOT.BIN", hello_elf_bytes());
  const fs::path root = image.parent_path() / (image.filename().string() + ".root");
  // A run that threw before its clean-up leaves this tree behind, and its files would end up in
  // the new image.
  fs::remove_all(root);
  for (const auto& [path, content] : files) {
    fs::create_directories((root / path).parent_path());
    write_file(root / path, content);
  }
  run_or_throw("genisoimage -quiet -o '" + image.string() + "' '" + root.string() + "' >/dev/null 2>&1");
  fs::remove_all(root);
}

void make_patch(const fs::path& source, const fs::path& target, const fs::path& patch, bool plain) {
  run_or_throw(std::string("xdelta3 -e -f ") + (plain ? "-S none " : "") + "-s '" + source.string() + "' '" +
               target.string() + "' '" + patch.string() + "' >/dev/null 2>&1");
}

std::string sha256_of(const fs::path& file) { return tandril::sha256_file_hex(file); }

TestProfile::TestProfile(std::vector<DiscPatch> rows) : patches(std::move(rows)) {
  executable_digest = tandril::sha256_file_hex(hello_elf());
  profile = builtin_game_profile();
  profile.eboot_digest = nullptr;
  // Points into this object's own string, which must stay unchanged while the profile is
  // installed.
  profile.executable_digest = executable_digest.c_str();
  profile.editions = {};
  profile.disc_patches = patches;
  profile.allow_unknown_executables = 0;
  set_game_profile_for_testing(&profile);
}

TestProfile::~TestProfile() { set_game_profile_for_testing(nullptr); }

std::vector<std::string> file_names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  // With the error code a missing folder yields an end iterator instead of an exception, so the
  // list stays empty.
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    // The run lock's file, which a setup makes and leaves (app/run_lock.h).
    if (entry.path().filename() == "FarrowNative.lock") continue;
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace velmora::testing_support
