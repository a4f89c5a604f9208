#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "capped_wait.h"
#include "test_support.h"

namespace velmora {
namespace {

using testing_support::ChildRun;
using testing_support::log_helper_output;
using testing_support::read_file;
using testing_support::run_child;
using testing_support::TempDir;

constexpr const char* kLog = "FarrowNative.log";
constexpr const char* kPrevious = "FarrowNative-previous.log";

std::string mode(const std::string& m) { return std::string(testing_support::kChildModeVariable) + "=" + m; }

int run_logged(const TempDir& dir, const std::string& child_mode, const std::filesystem::path& console,
               std::vector<std::string> extra = {"FARROW_NO_LOG_FILE"}) {
  ChildRun run;
  run.environment = {mode(child_mode), "FARROW_DATA_DIR=" + (dir.path / "data").string()};
  run.environment.insert(run.environment.end(), extra.begin(), extra.end());
  run.out = console;
  run.err = console;
  return run_child(run);
}

TEST(LogFile, SecondRunKeepsExactlyItsBytesAndRotatesTheFirst) {
  TempDir dir;
  std::filesystem::create_directories(dir.path / "data");

  ASSERT_EQ(run_logged(dir, "log:first", dir.path / "console1"), 0);
  EXPECT_EQ(read_file(dir.path / "data" / kLog), log_helper_output("first").both);
  EXPECT_FALSE(std::filesystem::exists(dir.path / "data" / kPrevious));
  EXPECT_EQ(read_file(dir.path / "console1"), log_helper_output("first").both);

  ASSERT_EQ(run_logged(dir, "log:second", dir.path / "console2"), 0);
  EXPECT_EQ(read_file(dir.path / "data" / kLog), log_helper_output("second").both);
  EXPECT_EQ(read_file(dir.path / "data" / kPrevious), log_helper_output("first").both);
  EXPECT_EQ(read_file(dir.path / "console2"), log_helper_output("second").both);

  // A third run replaces the older previous log.
  ASSERT_EQ(run_logged(dir, "log:third", dir.path / "console3"), 0);
  EXPECT_EQ(read_file(dir.path / "data" / kLog), log_helper_output("third").both);
  EXPECT_EQ(read_file(dir.path / "data" / kPrevious), log_helper_output("second").both);
}

TEST(LogFile, APlantedLinkIsReplacedNeverWrittenThrough) {
  // The rotation cannot move the link away (a folder stands at the previous
  // log's name): the log is made afresh beside it, and the file the link
  // names keeps its bytes.
  TempDir dir;
  const std::filesystem::path data = dir.path / "data";
  std::filesystem::create_directories(data / kPrevious / "inside");
  testing_support::write_file(dir.path / "precious.txt", "precious");
  std::filesystem::create_symlink(dir.path / "precious.txt", data / kLog);
  ASSERT_EQ(run_logged(dir, "log:first", dir.path / "console1"), 0);
  EXPECT_EQ(read_file(dir.path / "precious.txt"), "precious");
  EXPECT_FALSE(std::filesystem::is_symlink(data / kLog));
  EXPECT_EQ(read_file(data / kLog), log_helper_output("first").both);
  EXPECT_TRUE(std::filesystem::is_directory(data / kPrevious / "inside"));
}

TEST(LogFile, EmptyNoLogFileSwitchWritesNothingAndMovesNothing) {
  TempDir dir;
  std::filesystem::create_directories(dir.path / "data");
  ASSERT_EQ(run_logged(dir, "log:first", dir.path / "console1"), 0);

  ASSERT_EQ(run_logged(dir, "log:second", dir.path / "console2", {"FARROW_NO_LOG_FILE="}), 0);
  EXPECT_EQ(read_file(dir.path / "data" / kLog), log_helper_output("first").both);
  EXPECT_FALSE(std::filesystem::exists(dir.path / "data" / kPrevious));
  EXPECT_EQ(read_file(dir.path / "console2"), log_helper_output("second").both);
}

// Whether every byte of part appears in whole, in order, though not
// necessarily side by side.
bool is_subsequence(const std::string& part, const std::string& whole) {
  std::size_t at = 0;
  for (char c : whole) {
    if (at < part.size() && part[at] == c) ++at;
  }
  return at == part.size();
}

TEST(LogFile, SeparateConsolesEachGetTheirOwnStream) {
  TempDir dir;
  std::filesystem::create_directories(dir.path / "data");
  ChildRun run;
  run.environment = {mode("log:split"), "FARROW_DATA_DIR=" + (dir.path / "data").string(), "FARROW_NO_LOG_FILE"};
  run.out = dir.path / "out";
  run.err = dir.path / "err";
  ASSERT_EQ(run_child(run), 0);

  const auto expected = log_helper_output("split");
  EXPECT_EQ(read_file(dir.path / "out"), expected.out);
  EXPECT_EQ(read_file(dir.path / "err"), expected.err);
  // Two consoles mean two pipes: the log holds every byte, in order within
  // each stream. The streams may interleave anywhere, even inside a line,
  // since a stream such as std::cerr writes each piece as it comes.
  std::string log = read_file(dir.path / "data" / kLog);
  ASSERT_EQ(log.size(), expected.both.size());
  EXPECT_TRUE(is_subsequence(expected.out, log));
  EXPECT_TRUE(is_subsequence(expected.err, log));
}

TEST(LogFile, UnusableDataFolderRunsWithoutLog) {
  TempDir dir;
  testing_support::write_file(dir.path / "file", "not a folder");
  ChildRun run;
  run.environment = {mode("log:nolog"), "FARROW_DATA_DIR=" + (dir.path / "file" / "sub").string(),
                     "FARROW_NO_LOG_FILE"};
  run.out = dir.path / "console";
  run.err = run.out;
  ASSERT_EQ(run_child(run), 0);
  EXPECT_EQ(read_file(dir.path / "console"), log_helper_output("nolog").both);
}

TEST(LogFile, OutputBeforeAnAbortStillReachesLogAndConsole) {
  TempDir dir;
  std::filesystem::create_directories(dir.path / "data");
  // The copier outlives the aborted program. A helper process runs it as the
  // copier's subreaper and waits for every process below it, so this process
  // waits only for its own child (other cases may have left children of
  // theirs, such as an X server, running).
  const pid_t helper = ::fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) ::_exit(2);
    const int status = run_logged(dir, "log-abort:gone", dir.path / "console");
    while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
    ::_exit(WIFSIGNALED(status) ? 0 : 1);
  }
  const int helper_status =
      testing_support::wait_child(helper, "the helper waiting for the aborted program and its copier");
  ASSERT_TRUE(WIFEXITED(helper_status));
  ASSERT_EQ(WEXITSTATUS(helper_status), 0) << "1: the program was not ended by a signal";
  const std::string expected = "before abort gone\nlast words gone\n";
  EXPECT_EQ(read_file(dir.path / "data" / kLog), expected);
  EXPECT_EQ(read_file(dir.path / "console"), expected);
}

}  // namespace
}  // namespace velmora
