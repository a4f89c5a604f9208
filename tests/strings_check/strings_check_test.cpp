/*
 * Runs the farrow_strings_check program as a process of its own and checks what a caller sees:
 * exit status, standard output and standard error. Each test starts with a fresh folder, writes
 * en.json and ja.json into its "strings" subfolder as needed, and passes that folder with
 * --load-dir. The fixture's run method quotes the arguments for the shell, takes standard output
 * from a pipe and standard error from a file in the test folder.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "capped_wait.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

const fs::path kProgram = fs::path(FARROW_TEST_BINARY_DIR) / "farrow_strings_check";

// Single quotes keep the shell from reading anything in the text. A quote inside closes the
// string, adds an escaped quote and opens it again: it's becomes 'it'\''s'. An empty text becomes
// '', which still reaches the program as an argument; the case with an empty folder name needs
// that.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The folder must exist already, as ofstream creates only the file.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

class StringsCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run at the same time apart. Tests in one process
    // share the path, so whatever is left there is removed before each.
    dir = fs::path(FARROW_TEST_BINARY_DIR) / "test-tmp" / ("strings-check-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "strings");
  }
  void TearDown() override {
    // With an error code, remove_all reports a failed removal there instead of throwing out of the
    // teardown.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  struct Result {
    bool exited = false;
    int status = -1;  // the exit status when the program exited
    std::string out;
    std::string err;
  };

  // Only standard output comes back through run_shell_output, so the shell sends standard error to
  // a file, which is complete and read once the command has ended.
  Result run(const std::vector<std::string>& arguments) {
    std::string command = quoted(kProgram.string());
    for (const std::string& argument : arguments) command += " " + quoted(argument);
    command += " 2>" + quoted((dir / "err.txt").string());
    Result result;
    const velmora::testing_support::ShellOutput run = velmora::testing_support::run_shell_output(command);
    result.out = run.out;
    const int wait_status = run.status;
    result.exited = WIFEXITED(wait_status);
    if (result.exited) result.status = WEXITSTATUS(wait_status);
    result.err = read_file(dir / "err.txt");
    return result;
  }

  fs::path dir;
};

TEST_F(StringsCheck, BuiltInChecksPass) {
  ASSERT_TRUE(fs::exists(kProgram)) << kProgram;
  // Arguments other than "--load-dir" run the checks.
  const std::vector<std::vector<std::string>> argument_lists = {{}, {"other", "x"}, {"--LOAD-DIR", "x"}};
  for (const auto& arguments : argument_lists) {
    const Result result = run(arguments);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "farrow_strings_check: all passed\n");
    EXPECT_EQ(result.err, "");
  }
}

TEST_F(StringsCheck, LoadsAFolder) {
  // Three entries count: a plain string, an object with a text and a voice, and an empty string.
  // In ja.json the repeated key counts once, hence ja=1.
  write_file(dir / "strings" / "en.json", R"({"a": "A", "b": {"text": "B", "voice": 3}, "c": ""})");
  write_file(dir / "strings" / "ja.json", R"({"a": "\u3042", "a": "dup"})");
  const Result result = run({"--load-dir", (dir / "strings").string()});
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.status, 0);
  EXPECT_THAT(result.out, MatchesRegex("loaded en=3 ja=1 in [0-9]+ ms\n"));
}

// A language without strings is not an error in the file: the summary line is still printed, and
// just the status tells.
TEST_F(StringsCheck, EmptyLanguageExitsWithOne) {
  write_file(dir / "strings" / "en.json", "{}");
  write_file(dir / "strings" / "ja.json", R"({"a": "A"})");
  const Result result = run({"--load-dir", (dir / "strings").string()});
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.out, MatchesRegex("loaded en=0 ja=1 in [0-9]+ ms\n"));
}

// Every failure is one line on standard error and a failure status, never
// an abort.
TEST_F(StringsCheck, FailuresAreOneLineAndAStatus) {
  const fs::path folder = dir / "strings";
  write_file(folder / "ja.json", R"({"a": "A"})");
  // A folder named en.json can be opened but not read, which brings out the second of the two file
  // messages.
  fs::create_directories(dir / "unreadable" / "en.json");
  write_file(dir / "unreadable" / "ja.json", R"({"a": "A"})");
  const std::string usage =
      "farrow_strings_check: --load-dir needs one folder\nusage: farrow_strings_check [--load-dir <dir>]\n";
  const struct {
    const char* name;
    std::string en;  // written as en.json first unless empty
    std::vector<std::string> arguments;
    int status;
    std::string err;
  } cases[] = {
      {"no folder", "", {"--load-dir"}, 2, usage},
      {"an empty folder name", "", {"--load-dir", ""}, 2, usage},
      {"two folders", "", {"--load-dir", "a", "b"}, 2, usage},
      {"a missing file",
       "",
       {"--load-dir", (dir / "none").string()},
       1,
       "farrow_strings_check: Cannot open strings file: " + (dir / "none" / "en.json").string() + "\n"},
      {"an unreadable file",
       "",
       {"--load-dir", (dir / "unreadable").string()},
       1,
       "farrow_strings_check: Cannot read strings file: " + (dir / "unreadable" / "en.json").string() + "\n"},
      {"bad JSON",
       "{\n\"a\": \"A\"\n\"b\": \"B\"}",
       {"--load-dir", folder.string()},
       1,
       "farrow_strings_check: Strings file " + (folder / "en.json").string() + ", line 3: Expected ',' in JSON\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.en.empty()) write_file(folder / "en.json", c.en);
    const Result result = run(c.arguments);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
}

TEST_F(StringsCheck, BadFilesEndTheRunWithTheirMessage) {
  write_file(dir / "strings" / "en.json", R"({"a": "A"})");
  // 4294967296 is 2^32, one more than an unsigned 32-bit number can hold.
  write_file(dir / "strings" / "ja.json", R"({"a": {"voice": 4294967296}})");
  Result result = run({"--load-dir", (dir / "strings").string()});
  // Any end other than an exit with 0 is accepted; the message is what counts. The empty output
  // shows that no summary is printed before both files have loaded.
  EXPECT_FALSE(result.exited && result.status == 0);
  EXPECT_EQ(result.out, "");
  EXPECT_THAT(result.err, HasSubstr("Integer overflow in JSON"));

  fs::remove(dir / "strings" / "ja.json");
  result = run({"--load-dir", (dir / "strings").string()});
  EXPECT_FALSE(result.exited && result.status == 0);
  EXPECT_EQ(result.out, "");
  EXPECT_THAT(result.err, HasSubstr("Cannot open strings file: " + (dir / "strings" / "ja.json").string()));
}

}  // namespace
