// The ad hoc status report: its lines from hand-made snapshots, its file
// names under a fixed clock and time zone, and reports written by the client
// link with the log's ring at their end.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "adhoc/adhoc_client.h"
#include "adhoc/adhoc_hle.h"
#include "adhoc/adhoc_log.h"
#include "adhoc/adhoc_report.h"
#include "core/game_profile.h"

namespace velmora::adhoc::testing {
namespace {

namespace fs = std::filesystem;

// 2023-11-14 22:13:20 UTC.
constexpr std::time_t kFixedTime = 1700000000;
// kFixedTime as it reads in UTC, in the form the file names use. Names match it only while the
// process's zone is UTC, so a test that changes TZ can't compare against it.
constexpr const char* kStamp = "20231114-221320";

// Binary mode keeps line ends as written. A file that can't be opened reads as an empty string, so
// a test that needs the file to exist has to compare its content or check the path first.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Mac mac_of(std::uint8_t last) { return Mac{0x02, 0x00, 0x00, 0x00, 0x00, last}; }

// Gives each test a folder of its own, the UTC zone, a stopped clock and a fresh log. The log, the
// report services and the client belong to the whole process, so whatever a test leaves in them
// would reach the next one.
class AdhocReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/farrow-adhoc-report-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder = pattern;
    reset_adhoc_log();
    reset_adhoc_report_services();
    // Set after the reset, so that the reset can't put another clock back.
    adhoc_report_services().now = [] { return kFixedTime; };
  }
  void TearDown() override {
    reset_adhoc_report_services();
    reset_adhoc_client();
    reset_adhoc_log();
    // The overload with an error code doesn't throw on a file system error, so a failed clean-up
    // doesn't fail the test.
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }

  // Ends with a blank line. Another blank line stands before the log, so a search for that one has
  // to start past this text.
  static std::string title() { return std::string(game_profile().title_word) + " ad hoc log\n\n"; }

  fs::path folder;
};

// Only the identity is filled in, so the other values are the snapshot's defaults. The blank line
// that ends the head stays even with no log lines after it.
TEST_F(AdhocReportTest, AnEmptySnapshotShowsHyphensAndNone) {
  AdhocClientStatus status;
  status.mac = mac_of(1);
  status.nickname = "Ann";
  status.product_code = "TQWZ73461";
  EXPECT_EQ(format_adhoc_report(game_profile().title_word, status, {}),
            title() +
                "server: (none) -> -\n"
                "state: off, failed attempts 0, reconnects 0, last error: -\n"
                "me: 02:00:00:00:00:01 \"Ann\" TQWZ73461\n"
                "group: -\n"
                "traffic: in 0 packets / 0 bytes, out 0 packets / 0 bytes; dropped 0, timeouts 0\n"
                "\n");
}

TEST_F(AdhocReportTest, AFullSnapshotShowsEveryPeerAndSocketRow) {
  AdhocClientStatus status;
  status.server = "play.example:27312";
  status.server_endpoint = "127.0.0.1:27312";
  status.nickname = "Ann";
  status.mac = mac_of(1);
  status.product_code = "TQWZ73461";
  status.link_state = 2;
  status.failed_attempts = 3;
  status.reconnects = 4;
  status.last_error = "closed";
  status.joined_group = "GRP";
  status.peers.push_back(AdhocPeerStatus{mac_of(2), "Bea", 1500, 20});
  // No time of last hearing gives "heard never", where the 20 of the peer above gives "heard 20 ms
  // ago".
  status.peers.push_back(AdhocPeerStatus{mac_of(3), "Cid", 700, std::nullopt});
  AdhocSocketStatus pdp;
  pdp.kind = "pdp";
  pdp.id = 1;
  pdp.port = 1234;
  pdp.state = "open";
  // Set here, yet the expected row has no word for it.
  pdp.linked = true;
  AdhocSocketStatus ptp;
  ptp.kind = "ptp";
  ptp.id = 2;
  ptp.port = 5000;
  ptp.state = "established";
  // Adds the peer's address and port to the row. The pdp socket leaves it unset, and its row ends
  // at the state.
  ptp.has_peer = true;
  ptp.peer_mac = mac_of(2);
  ptp.peer_port = 5001;
  status.sockets = {pdp, ptp};
  status.packets_in = 10;
  status.bytes_in = 1000;
  status.packets_out = 11;
  status.bytes_out = 1100;
  status.dropped = 2;
  status.timeouts = 5;
  // Rates and socket counts are not shown.
  status.packets_in_per_s = 77;
  status.socket_count = 2;
  EXPECT_EQ(format_adhoc_report("Game", status, {"12:00:00.000 [adhoc] one", "12:00:00.001 [adhoc-net] two"}),
            "Game ad hoc log\n\n"
            "server: play.example:27312 -> 127.0.0.1:27312\n"
            "state: online, failed attempts 3, reconnects 4, last error: closed\n"
            "me: 02:00:00:00:00:01 \"Ann\" TQWZ73461\n"
            "group: GRP\n"
            "peer: 02:00:00:00:00:02 \"Bea\" in group 1500 ms, heard 20 ms ago\n"
            "peer: 02:00:00:00:00:03 \"Cid\" in group 700 ms, heard never\n"
            "socket 1: pdp port 1234 open\n"
            "socket 2: ptp port 5000 established peer 02:00:00:00:00:02 port 5001\n"
            "traffic: in 10 packets / 1000 bytes, out 11 packets / 1100 bytes; dropped 2, timeouts 5\n"
            "\n"
            "12:00:00.000 [adhoc] one\n"
            "12:00:00.001 [adhoc-net] two\n");
  // Traffic from outside the group has its own count beside the drops.
  status.dropped_not_peer = 7;
  // The extra count appears only when it isn't zero: the text above, with the same 2 drops, goes
  // straight on to the timeouts.
  EXPECT_NE(format_adhoc_report("Game", status, {}).find(
                "out 11 packets / 1100 bytes; dropped 2, 7 not from a peer, timeouts 5\n"),
            std::string::npos);
}

TEST_F(AdhocReportTest, TheStateWordAndTheGroupLineFollowTheSnapshot) {
  struct Case {
    std::int32_t link_state;
    std::optional<std::string> joined;
    std::optional<std::string> joining;
    std::string state_line;
    std::string group_line;
  };
  // 7 lies outside the known states 0 to 2 and must give a question mark. A group still being
  // joined is named with a suffix.
  const std::vector<Case> cases = {
      {0, std::nullopt, std::nullopt, "state: off,", "group: -\n"},
      {1, std::nullopt, "G", "state: connecting,", "group: G (joining)\n"},
      {2, "G", std::nullopt, "state: online,", "group: G\n"},
      {7, std::nullopt, std::nullopt, "state: ?,", "group: -\n"},
  };
  for (const Case& c : cases) {
    AdhocClientStatus status;
    status.link_state = c.link_state;
    status.joined_group = c.joined;
    status.joining_group = c.joining;
    const std::string text = format_adhoc_report("Game", status, {});
    // The newline in front ties the match to the start of a line. The newline that ends each group
    // line keeps "group: G" from matching "group: G (joining)".
    EXPECT_NE(text.find("\n" + c.state_line), std::string::npos) << text;
    EXPECT_NE(text.find("\n" + c.group_line), std::string::npos) << text;
  }
}

TEST_F(AdhocReportTest, RemoteTextCannotStartALineOfItsOwn) {
  AdhocClientStatus status;
  status.server = "evil\nstate: online";
  status.last_error = "bad\r\nthing";
  status.nickname = "Ann";
  // The nickname imitates a whole peer row. Only its line break is escaped; the quotes inside it
  // pass through unchanged.
  status.peers.push_back(AdhocPeerStatus{mac_of(2), "Bea\npeer: 02:00:00:00:00:09 \"Eve\"", 1, std::nullopt});
  status.joining_group = "G\nX";
  const std::string text = format_adhoc_report("Game", status, {});
  // The doubled backslash in the source stands for one in the report, so a line feed shows as the
  // four characters \x0a.
  EXPECT_NE(text.find("server: evil\\x0astate: online -> -\n"), std::string::npos) << text;
  EXPECT_NE(text.find(", last error: bad\\x0d\\x0athing\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\npeer: 02:00:00:00:00:02 \"Bea\\x0apeer: 02:00:00:00:00:09 \"Eve\"\" in group 1 ms, heard never\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\ngroup: G\\x0aX (joining)\n"), std::string::npos) << text;
  // Title, blank, server, state, me, group, one peer, traffic, blank.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 9);
}

TEST_F(AdhocReportTest, ReportsInOneSecondAreNumberedFromTwo) {
  std::vector<fs::path> paths;
  // The stopped clock puts all three reports in the same second. The logs folder doesn't exist
  // yet, so the first call has to make it.
  for (int i = 0; i < 3; ++i) paths.push_back(AdhocClient::instance().write_adhoc_report((folder / "logs").string()));
  EXPECT_EQ(paths[0], folder / "logs" / (std::string("adhoc-") + kStamp + ".log"));
  EXPECT_EQ(paths[1], folder / "logs" / (std::string("adhoc-") + kStamp + "-2.log"));
  EXPECT_EQ(paths[2], folder / "logs" / (std::string("adhoc-") + kStamp + "-3.log"));
  for (const fs::path& path : paths) EXPECT_TRUE(read_file(path).starts_with(title())) << path;
}

TEST_F(AdhocReportTest, TheLogPartHoldsTraceLinesTimeStampedWithTracingOff) {
  // With tracing on, the trace line in the report would prove nothing about the case under test.
  ASSERT_FALSE(adhoc_tracing_enabled());
  log_adhoc_net("a trace line");
  log_adhoc("a notice");
  const fs::path path = AdhocClient::instance().write_adhoc_report(folder.string());
  ASSERT_FALSE(path.empty());
  const std::string text = read_file(path);
  // Starting past the title skips its own blank line and finds the one between the traffic line
  // and the log.
  const std::size_t log_part = text.find("\n\n", title().size());
  ASSERT_NE(log_part, std::string::npos) << text;
  // The pattern leaves no room between the two lines, so they must be neighbours in the order they
  // were logged.
  EXPECT_TRUE(std::regex_search(text.substr(log_part),
                                std::regex("\n\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d \\[adhoc-net\\] a trace line\n"
                                           "\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d \\[adhoc\\] a notice\n$")))
      << text;
}

TEST_F(AdhocReportTest, AFolderThatCannotBeMadeGivesAnEmptyPath) {
  // The temporary stream closes at the end of the statement, so the byte is on disk before the
  // calls below. A regular file in the path makes it impossible to create a folder beneath it.
  std::ofstream(folder / "file") << "x";
  EXPECT_EQ(AdhocClient::instance().write_adhoc_report((folder / "file" / "logs").string()), "");
  EXPECT_EQ(write_adhoc_report_file(folder / "file", "text", kFixedTime), fs::path());
  // The failed attempts must not have replaced or emptied the file in their way.
  EXPECT_EQ(read_file(folder / "file"), "x");
}

TEST_F(AdhocReportTest, NoEarlierReportIsOverwrittenPastNinetyNine) {
  const std::string stem = std::string("adhoc-") + kStamp;
  std::ofstream(folder / (stem + ".log")) << "old 1";
  // With the unnumbered name this takes 99 names, so the first free one is -100.
  for (int n = 2; n <= 99; ++n) std::ofstream(folder / (stem + "-" + std::to_string(n) + ".log")) << "old " << n;
  const fs::path path = write_adhoc_report_file(folder, "new", kFixedTime);
  EXPECT_EQ(path, folder / (stem + "-100.log"));
  EXPECT_EQ(read_file(path), "new");
  EXPECT_EQ(read_file(folder / (stem + ".log")), "old 1");
  for (int n = 2; n <= 99; ++n) {
    EXPECT_EQ(read_file(folder / (stem + "-" + std::to_string(n) + ".log")), "old " + std::to_string(n));
  }
  // A name that exists as a folder is passed over as well.
  fs::create_directory(folder / (stem + "-101.log"));
  // -100 was written above and -101 is a folder, so the next free number is 102.
  EXPECT_EQ(write_adhoc_report_file(folder, "next", kFixedTime), folder / (stem + "-102.log"));
}

TEST_F(AdhocReportTest, TheNameFollowsTheLocalTimeZone) {
  EXPECT_EQ(adhoc_report_name(kFixedTime), "adhoc-20231114-221320.log");
  ::setenv("TZ", "UTC-2", 1);  // two hours east of UTC
  ::tzset();
  // In a POSIX TZ string the sign counts westward, so -2 is east. 22:13:20 plus two hours is
  // 00:13:20 on the next day, so the date in the name changes along with the hour.
  EXPECT_EQ(adhoc_report_name(kFixedTime), "adhoc-20231115-001320.log");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
}

}  // namespace
}  // namespace velmora::adhoc::testing
