// The ad hoc log: what reaches standard error, the ring and the tracing switch.

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "adhoc/adhoc_log.h"

namespace velmora::adhoc {
namespace {

// Checks the ad hoc log from three sides: the text that reaches standard error, the lines the ring
// keeps with their time stamp, and the switch that decides whether trace lines are printed. The
// log is one instance shared by the whole process, so the fixture resets it before and after each
// test. The environment variable is cleared before the reset, so that a value from outside can't
// turn tracing on.
class AdhocLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("FARROW_TRACE_ADHOC");
    reset_adhoc_log();
  }
  void TearDown() override { reset_adhoc_log(); }
};

TEST_F(AdhocLogTest, TraceIsKeptButNotPrintedWhileTracingIsOff) {
  ::testing::internal::CaptureStderr();
  log_adhoc_net("sent 14 bytes");
  log_adhoc("peer joined: Mia");
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed, "[adhoc] peer joined: Mia\n");
  const std::vector<std::string> lines = AdhocLog::instance().lines();
  ASSERT_EQ(lines.size(), 2u);
  // The stamp takes 13 characters, as in "12:34:56.789 " with its space, which is why the text of
  // a kept line starts at offset 13.
  const std::regex stamp(R"(\d\d:\d\d:\d\d\.\d\d\d )");
  EXPECT_TRUE(std::regex_match(lines[0].substr(0, 13), stamp)) << lines[0];
  EXPECT_EQ(lines[0].substr(13), "[adhoc-net] sent 14 bytes");
  EXPECT_EQ(lines[1].substr(13), "[adhoc] peer joined: Mia");
}

TEST_F(AdhocLogTest, SwitchTurnsTracingOn) {
  struct Case {
    const char* value;
    // The value is judged as text: unset, empty and exactly "0" mean off, while "00" turns tracing
    // on.
    bool on;
  } cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"1", true}, {"00", true}, {"yes", true}};
  for (const Case& c : cases) {
    if (c.value == nullptr) {
      ::unsetenv("FARROW_TRACE_ADHOC");
    } else {
      ::setenv("FARROW_TRACE_ADHOC", c.value, 1);
    }
    reset_adhoc_log();
    EXPECT_EQ(adhoc_tracing_enabled(), c.on) << (c.value ? c.value : "unset");
  }
  ::setenv("FARROW_TRACE_ADHOC", "1", 1);
  reset_adhoc_log();
  ::testing::internal::CaptureStderr();
  log_adhoc_net("traced");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[adhoc-net] traced\n");
}

TEST_F(AdhocLogTest, TracingOffIsANotice) {
  set_adhoc_tracing(true);
  EXPECT_TRUE(adhoc_tracing_enabled());
  ::testing::internal::CaptureStderr();
  set_adhoc_tracing(false);
  log_adhoc_net("quiet");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[adhoc] tracing off\n");
  EXPECT_FALSE(adhoc_tracing_enabled());
  const std::vector<std::string> lines = AdhocLog::instance().lines();
  // The lines are "tracing on", "tracing off" and "quiet". The first was printed before the
  // capture began, and the last is kept though not printed.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].substr(13), "[adhoc] tracing on");
}

TEST_F(AdhocLogTest, RingKeepsTheLast6000Lines) {
  for (int i = 0; i < 6001; ++i) AdhocLog::instance().write("line " + std::to_string(i), false);
  const std::vector<std::string> lines = AdhocLog::instance().lines();
  ASSERT_EQ(lines.size(), 6000u);
  EXPECT_EQ(lines.front().substr(13), "line 1");
  EXPECT_EQ(lines.back().substr(13), "line 6000");
}

TEST_F(AdhocLogTest, ControlBytesAreEscaped) {
  ::testing::internal::CaptureStderr();
  // The length 20 is given because the text holds a NUL, at which a plain C string would end.
  AdhocLog::instance().write(std::string("[adhoc] a\nb\x1b[2J\x7f\tc\0d", 20), true);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[adhoc] a\\x0ab\\x1b[2J\\x7f\\x09c\\x00d\n");
  EXPECT_EQ(AdhocLog::instance().lines().back().substr(13), "[adhoc] a\\x0ab\\x1b[2J\\x7f\\x09c\\x00d");
}

}  // namespace
}  // namespace velmora::adhoc
