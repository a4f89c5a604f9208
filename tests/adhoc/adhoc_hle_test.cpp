// The ad hoc module's common services: guest waits on the client link, the
// MAC address and nickname from the settings, and applying changed settings.

#include <filesystem>
#include <string>
#include <vector>

#include "adhoc/adhoc_ctl.h"
#include "adhoc_hle_fixture.h"
#include "base/switches.h"
#include "core/game_profile.h"

namespace velmora::adhoc::testing {
namespace {

// Checks the services under the ad hoc calls: waits that hold a guest thread, the player's MAC and
// nickname, and settings applied while the link is in use. The wait tests run a small guest thread
// under virtual time, whose stub blocks on a poll supplied by the test. The other tests set the
// current settings and call the services directly. Settings, the cached MAC and the client are
// shared, so tests reset them wherever an earlier value would hide the result.
constexpr u32 kWaitStub = kStubs;
constexpr u32 kThreadStart = 0x08A40000;
constexpr u32 kThreadAfter = 0x08A40010;

// A poll that answers no value keeps the thread waiting; a value ends the wait and becomes the
// call's v0. Its argument says whether the deadline has passed, and a time-out of 0 means there is
// none.
class AdhocWaitTest : public AdhocHleTest {
 protected:
  // A guest thread that calls "testWait" (a host wait with the given time-out
  // and poll), then records the result and stops the run.
  void run_wait(std::uint32_t timeout_us, AdhocPoll poll) {
    // Virtual time alone: the waits here end by their condition or deadline.
    tandril::kernel_services().sleep_until = [](tandril::TimePoint) {};
    bind(kWaitStub, [timeout_us, poll](tandril::Runtime&, AllegrexContext& c) {
      block(c, "testWait", 1, timeout_us, poll);
    });
    on(kThreadStart, [](AllegrexContext& c) {
      // The 5 does not steer the wait; it shows up in the trace as testWait(0x00000005).
      c.gpr[reg::a0] = 5;
      c.gpr[reg::ra] = kThreadAfter;
      c.pc = kWaitStub;
    });
    // Reached only when the wait ends, so an empty event list means the thread never came back.
    on(kThreadAfter, [this](AllegrexContext& c) {
      tandril::test::events().push_back("ended " + hex(c.gpr[reg::v0]));
      runtime->stop("test done");
    });
    start_main(kThreadStart);
    run(1000);
  }
};

TEST_F(AdhocWaitTest, AWaitWithoutTimeOutEndsOnlyWhenItsConditionHolds) {
  std::vector<bool> flags;
  run_wait(0, [&flags](bool timed_out) -> std::optional<std::uint32_t> {
    flags.push_back(timed_out);
    if (flags.size() < 5000) return std::nullopt;
    return 0x1234;
  });
  EXPECT_EQ(tandril::test::events(), std::vector<std::string>{"ended 0x00001234"});
  // Exactly 5000 polls: the one that gives the value is the last.
  EXPECT_EQ(flags.size(), 5000u);
  for (const bool flag : flags) EXPECT_FALSE(flag);
  // The clock counts microseconds, so the wait lasted over four virtual seconds without being
  // taken for a time-out.
  EXPECT_GT(kernel().clock, 4'000'000u);
}

TEST_F(AdhocWaitTest, AWaitWithoutTimeOutNeverEndsByTime) {
  std::size_t polls = 0;
  bool timed_out_seen = false;
  run_wait(0, [&](bool timed_out) -> std::optional<std::uint32_t> {
    ++polls;
    timed_out_seen = timed_out_seen || timed_out;
    return std::nullopt;
  });
  // Only the kernel's deadlock check ended the run, minutes of virtual time
  // later.
  EXPECT_TRUE(tandril::test::events().empty());
  EXPECT_FALSE(timed_out_seen);
  EXPECT_GT(polls, 100000u);
  EXPECT_GT(kernel().clock, 60'000'000u);
}

TEST_F(AdhocWaitTest, AWaitThatTimesOutEndsAtItsDeadlineAndIsCounted) {
  set_adhoc_tracing(true);
  // The counter belongs to the shared client, so only its growth by one is checked.
  const std::uint64_t before = AdhocClient::instance().status().timeouts;
  run_wait(20000, [](bool timed_out) -> std::optional<std::uint32_t> {
    // The deadline does not choose the result; the poll is told of it and picks the error itself.
    if (timed_out) return kAdhocErrorTimeout;
    return std::nullopt;
  });
  EXPECT_EQ(tandril::test::events(), std::vector<std::string>{"ended 0x80410715"});
  EXPECT_GE(kernel().clock, 20000u);
  EXPECT_LT(kernel().clock, 40000u);
  EXPECT_TRUE(wait_until([&] { return AdhocClient::instance().status().timeouts == before + 1; }));
  const std::vector<std::string> lines = lines_with("testWait");
  // Tracing logs one line when the wait starts and one when it ends.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("[adhoc] testWait(0x00000005) waits up to 20ms ra=0x08A40010 thread=module_start"))
      << lines[0];
  EXPECT_NE(lines[1].find(" ends = 0x80410715 (timed out)"), std::string::npos) << lines[1];
}

TEST_F(AdhocHleTest, TheMacComesFromTheSettingsOrIsMadeUpAndSaved) {
  struct Case {
    const char* setting;
    bool kept;
  };
  // Only the first is kept. The second has the multicast bit set in its first byte, the third is
  // too short, the fourth has a three-digit byte and the last is empty.
  for (const Case& c : {Case{"02:11:22:33:44:55", true}, Case{"03:11:22:33:44:55", false}, Case{"02:11:22", false},
                        Case{"02:11:22:33:44:155", false}, Case{"", false}}) {
    SCOPED_TRACE(c.setting);
    // The file must go before each case, or a MAC saved by an earlier one would break the check
    // that a kept MAC writes nothing.
    std::filesystem::remove(std::filesystem::path(data_dir) / "settings.ini");
    reset_settings_for_testing();
    reset_adhoc_hle();
    current_settings().mac = c.setting;
    const Mac mac = own_mac_address();
    if (c.kept) {
      EXPECT_EQ(format_mac(mac), c.setting);
      EXPECT_EQ(settings_file(), "");
    } else {
      // Bit 0 clear makes it a unicast address, and bit 1 set marks it as locally administered.
      EXPECT_EQ(mac[0] & 0x01, 0);
      EXPECT_EQ(mac[0] & 0x02, 2);
      EXPECT_NE(mac[1], 0);
      EXPECT_EQ(current_settings().mac, format_mac(mac));
      EXPECT_NE(settings_file().find("network.mac=" + format_mac(mac) + "\n"), std::string::npos) << settings_file();
    }
    // Cached for the run.
    current_settings().mac = "02:99:99:99:99:99";
    EXPECT_EQ(own_mac_address(), mac);
  }
}

TEST_F(AdhocHleTest, AMacMadeUpUnderTheSwitchIsNotSaved) {
  ::setenv("FARROW_ADHOC_MAC", "03:11:22:33:44:55", 1);
  // Switch values are cached, so the variable set above would otherwise not be noticed.
  reset_cached_switches();
  reset_settings_for_testing();
  const Mac mac = own_mac_address();
  EXPECT_EQ(mac[0] & 0x03, 2);
  EXPECT_NE(mac[1], 0);
  EXPECT_EQ(settings_file(), "");
}

// The nickname wins over the name, and the title word stands in when both are empty. The limit is
// 127 bytes.
TEST_F(AdhocHleTest, TheNicknameFallsBackAndIsCutAtACharacterBoundary) {
  std::string accents;
  for (int i = 0; i < 100; ++i) accents += "\xC3\xA9";  // 200 bytes
  struct Case {
    std::string nickname;
    std::string name;
    std::string expected;
  };
  // With two-byte characters, 127 would split the 64th, so 126 bytes remain; a leading "a" shifts
  // the boundary and all 127 fit.
  const std::vector<Case> cases = {
      {"Nick", "Name", "Nick"},
      {"", "Name", "Name"},
      {"", "", game_profile().title_word},
      {std::string(200, 'n'), "", std::string(127, 'n')},
      {accents, "", accents.substr(0, 126)},
      {"a" + accents, "", "a" + accents.substr(0, 126)},
  };
  for (const Case& c : cases) {
    current_settings().nickname = c.nickname;
    current_settings().name = c.name;
    EXPECT_EQ(adhoc_nickname(), c.expected);
  }
}

TEST_F(AdhocHleTest, AppliedSettingsLeaveARunningLinkAloneUntilAdhocPlayIsSwitchedOff) {
  AdhocServer server;
  const std::uint16_t port = start_test_server(server);
  ASSERT_NE(port, 0);
  use_server(port);
  current_settings().nickname = "Ann";
  // Before Init nothing happens.
  adhoc_apply_settings(true);
  EXPECT_TRUE(lines_with("[adhoc] using ad hoc server").empty());
  EXPECT_EQ(call(ctl::init, {0, 0, 0}), 0u);
  EXPECT_EQ(lines_with("[adhoc] using ad hoc server").size(), 1u);
  ASSERT_TRUE(wait_until([] { return AdhocClient::instance().link_state() == 2; }));

  current_settings().nickname = "Bea";
  adhoc_apply_settings(false);
  // Still one line and the same link state: the new nickname did not restart the link.
  EXPECT_EQ(lines_with("[adhoc] using ad hoc server").size(), 1u);
  EXPECT_EQ(AdhocClient::instance().link_state(), 2);

  current_settings().adhoc = false;
  adhoc_apply_settings(false);
  EXPECT_EQ(lines_with("[adhoc] no ad hoc server is configured; ad hoc play is offline").size(), 1u);
  // Switching play off does act on the running link, taking it from state 2 to 0, and term still
  // succeeds afterwards.
  EXPECT_EQ(AdhocClient::instance().link_state(), 0);
  EXPECT_EQ(call(ctl::term), 0u);
  server.stop();
}

}  // namespace
}  // namespace velmora::adhoc::testing
