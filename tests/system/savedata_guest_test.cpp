// The guest test kit's save program run by the built program on a temporary
// game folder: it saves a text, loads it back and prints what it saw.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "save_test_support.h"
#include "system/param_sfo.h"
#include "test_environment.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing_support::read_bytes;

const fs::path kProgram = fs::path(FARROW_GUEST_DIR) / "savetest.elf";

struct Child {
  int code = -1;
  std::string err;
};

// Runs FarrowNative on the game folder, headless and unpaced.
Child run_program(const fs::path& game) {
  std::vector<std::string> env = testing_support::child_environment(
      {"FARROW_STARVATION_INTERVAL=0", "FARROW_STALL_WATCHDOG=off", "TZ=UTC",
       "FARROW_DATA_DIR=" + (game / "data").string()});
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = (fs::path(FARROW_TEST_BINARY_DIR) / "FarrowNative").string();
  std::string folder = game.string();
  char* argv[] = {program.data(), folder.data(), nullptr};
  const fs::path err_file = game / "err.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  Child child;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << program;
    return child;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  child.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  const std::vector<std::uint8_t> err = read_bytes(err_file);
  child.err.assign(err.begin(), err.end());
  return child;
}

// The text of the "[guest] " lines, without their tag.
std::string guest_lines(const std::string& err) {
  std::string guest;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("[guest] ")) guest += line.substr(8) + '\n';
  }
  return guest;
}

TEST(SavedataGuest, TheProgramSavesAndLoadsATextThroughTheBuiltProgram) {
  if (!fs::exists(kProgram)) GTEST_SKIP() << kProgram << " is not built";
  testing_support::ScratchDir game;
  fs::copy_file(kProgram, game.path / "EBOOT.ELF");
  const fs::path save = game.path / "ms0" / "PSP" / "SAVEDATA" / "TQWZ73461KIT";

  const char* const expected =
      "save start 0 shutdown 0\n"
      "save result 0x00000000 statuses 2340\n"
      "load start 0 shutdown 0\n"
      "load result 0x00000000 statuses 2340\n"
      "loaded 29 bytes: Nine acorns under the old oak\n"
      "title Farrow, savedata title Save kit\n";
  Child child = run_program(game.path);
  EXPECT_EQ(child.code, 4) << child.err;
  EXPECT_EQ(guest_lines(child.err), expected) << child.err;
  EXPECT_NE(child.err.find("[savedata] SAVE (3) game=\"TQWZ73461\" save=\"KIT\" file=\"DATA.BIN\"\n"),
            std::string::npos)
      << child.err;
  EXPECT_NE(child.err.find("[savedata] saved 29 bytes to " + save.string() + "\n"), std::string::npos) << child.err;
  EXPECT_NE(child.err.find("[savedata] loaded 29 bytes from " + save.string() + "\n"), std::string::npos)
      << child.err;

  const std::vector<std::uint8_t> image = read_bytes(save / "PARAM.SFO");
  const auto sfo = parse_param_sfo(image);
  ASSERT_TRUE(sfo.has_value());
  std::vector<std::string> keys;
  for (const auto& [key, entry] : sfo->entries) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"CATEGORY", "PARENTAL_LEVEL", "SAVEDATA_DETAIL", "SAVEDATA_DIRECTORY",
                                            "SAVEDATA_FILE_LIST", "SAVEDATA_PARAMS", "SAVEDATA_TITLE", "TITLE"}));
  EXPECT_EQ(sfo->text("SAVEDATA_DIRECTORY"), "TQWZ73461KIT");
  EXPECT_EQ(sfo->text("SAVEDATA_DETAIL"), "Acorns\nSecond line");
  EXPECT_EQ(sfo->text("TITLE"), "Farrow");
  EXPECT_FALSE(fs::exists(game.path / "ms0" / "PSP" / "SAVEDATA" / ".previous" / "TQWZ73461KIT"));

  // The second run overwrites a readable save: its former files are kept.
  child = run_program(game.path);
  EXPECT_EQ(child.code, 4) << child.err;
  EXPECT_EQ(guest_lines(child.err), expected) << child.err;
  const fs::path previous = game.path / "ms0" / "PSP" / "SAVEDATA" / ".previous" / "TQWZ73461KIT";
  EXPECT_EQ(read_bytes(previous / "PARAM.SFO"), image);
  const std::vector<std::uint8_t> data = read_bytes(previous / "DATA.BIN");
  EXPECT_EQ(std::string(data.begin(), data.end()), "Nine acorns under the old oak");
}

}  // namespace
}  // namespace velmora
