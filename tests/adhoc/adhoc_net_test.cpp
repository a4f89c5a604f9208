// The net, WLAN, discovery and netconf functions called directly with the
// real kernel, the real client link and a scripted server on 127.0.0.1.

#include <stdlib.h>

#include <string>
#include <vector>

#include "adhoc/adhoc_net.h"
#include "adhoc/register_adhoc.h"
#include "adhoc_hle_fixture.h"
#include "base/error.h"
#include "base/switches.h"
#include "client_fixture.h"
#include "core/nid_names.h"
#include "kernel/boot/hle_registrar.h"
#include "net/inet_state.h"

namespace velmora::adhoc::testing {
namespace {

// Calls the net, WLAN, discovery and netconf handlers as a game would, with arguments in registers
// and results in guest memory. The first test needs no fixture and checks that registration binds
// the names and throws for one it can't find. The netconf tests put a parameter block at kParams,
// start the dialog and then poll its status. Those polls drive the dialog, so their number and
// order matter. Joins run against a scripted server that answers only when the test tells it to,
// which lets the test look at the dialog while it waits.
constexpr u32 kParams = kBuffer;
constexpr u32 kAdhocParams = kBuffer + 0x100;
constexpr u32 kSentinel = 0xDEADBEEF;

struct Name {
  const char* module;
  const char* name;
};

// Names that registration can't do without: taking one out of the NID table must make it throw.
// The suspend request is left out of this list because it is optional, and the test handles it
// apart.
const Name kFamilyNames[] = {
    {"sceNet", "sceNetInit"},
    {"sceNet", "sceNetTerm"},
    {"sceNet", "sceNetFreeThreadinfo"},
    {"sceNet", "sceNetGetLocalEtherAddr"},
    {"sceNet", "sceNetEtherNtostr"},
    {"sceWlanDrv", "sceWlanGetEtherAddr"},
    {"sceWlanDrv", "sceWlanGetSwitchState"},
    {"sceNetAdhocDiscover", "sceNetAdhocDiscoverInitStart"},
    {"sceNetAdhocDiscover", "sceNetAdhocDiscoverUpdate"},
    {"sceNetAdhocDiscover", "sceNetAdhocDiscoverGetStatus"},
    {"sceNetAdhocDiscover", "sceNetAdhocDiscoverStop"},
    {"sceNetAdhocDiscover", "sceNetAdhocDiscoverTerm"},
    {"sceUtility", "sceUtilityNetconfInitStart"},
    {"sceUtility", "sceUtilityNetconfUpdate"},
    {"sceUtility", "sceUtilityNetconfGetStatus"},
    {"sceUtility", "sceUtilityNetconfShutdownStart"},
};

// Both module and name must match. An absent row gives nullopt, so a caller that dereferences the
// result at once relies on the generated table having the name.
std::optional<u32> table_nid(const char* module, const char* name) {
  for (const tandril::NidListRow& row : tandril::generated_nid_rows()) {
    if (std::string(row.module) == module && std::string(row.name) == name) return row.nid;
  }
  return std::nullopt;
}

// A runtime whose NID table lacks one name (none with an empty name).
void fill_table_without(tandril::Runtime& runtime, const std::string& missing) {
  for (const tandril::NidListRow& row : tandril::generated_nid_rows()) {
    if (std::string(row.name) != missing) runtime.nid_names().add(row.module, row.nid, row.name);
  }
}

// Registers three ways: with the full table, without the optional name, and without each required
// name in turn. Every pass builds its own runtime, so names and bindings from an earlier pass
// can't hide a gap.
TEST(AdhocNetRegistration, EveryNameIsBoundAndOnlyTheSuspendRequestMayBeMissing) {
  {
    tandril::Runtime runtime(0x02000000);
    fill_table_without(runtime, "");
    tandril::HleRegistrar registrar(runtime);
    register_adhoc(registrar);
    for (const Name& n : kFamilyNames) {
      const std::optional<u32> nid = table_nid(n.module, n.name);
      ASSERT_TRUE(nid.has_value()) << n.name;
      EXPECT_TRUE(registrar.has(n.module, *nid)) << n.name;
    }
    EXPECT_TRUE(registrar.has("sceNetAdhocDiscover", *table_nid("sceNetAdhocDiscover", "sceNetAdhocDiscoverRequestSuspend")));
  }
  {
    tandril::Runtime runtime(0x02000000);
    fill_table_without(runtime, "sceNetAdhocDiscoverRequestSuspend");
    tandril::HleRegistrar registrar(runtime);
    // The two names checked after this show that the functions around the absent one are still
    // bound.
    EXPECT_NO_THROW(register_adhoc(registrar));
    EXPECT_TRUE(registrar.has("sceNet", *table_nid("sceNet", "sceNetEtherNtostr")));
    EXPECT_TRUE(registrar.has("sceUtility", *table_nid("sceUtility", "sceUtilityNetconfShutdownStart")));
  }
  for (const Name& n : kFamilyNames) {
    SCOPED_TRACE(n.name);
    tandril::Runtime runtime(0x02000000);
    fill_table_without(runtime, n.name);
    tandril::HleRegistrar registrar(runtime);
    try {
      register_adhoc(registrar);
      // Reached only if nothing was thrown. The failure is recorded and the loop goes on, so one
      // run reports every name that fails.
      ADD_FAILURE() << "no exception without " << n.name;
    } catch (const tandril::Error& error) {
      // The text must tell the user which row to look for. For the first name it is "Unknown HLE
      // function sceNet::sceNetInit (missing from configs/nids.csv)".
      EXPECT_EQ(std::string(error.what()), std::string("Unknown HLE function ") + n.module + "::" + n.name +
                                               " (missing from configs/nids.csv)");
    }
  }
}

TEST_F(AdhocHleTest, EtherNtostrWritesSeventeenLowerCaseCharactersAndANul) {
  put_mac(kMacAt, Mac{0x00, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E});
  // Fills more bytes than the call may write. The text takes offsets 0 to 16 and the NUL offset
  // 17, so offset 18 must still hold 0xFF afterwards.
  for (u32 i = 0; i < 24; ++i) memory().store8(kText + i, 0xFF);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(call(net::ether_ntostr, {kMacAt, kText}), 0u);
  // The second call is there for the note on standard error, which must appear once however often
  // the function is called.
  EXPECT_EQ(call(net::ether_ntostr, {kMacAt, kText}), 0u);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_bytes(kText, 18), std::string("00:0a:0b:0c:0d:0e") + '\0');
  EXPECT_EQ(memory().read8(kText + 18), 0xFFu);
  EXPECT_EQ(err, "[adhoc] sceNetEtherNtostr (UNVERIFIED: no game traced yet)\n");

  EXPECT_EQ(call(net::ether_ntostr, {0, kText}), kAdhocErrorInvalidArgument);
  EXPECT_EQ(call(net::ether_ntostr, {kMacAt, 0}), kAdhocErrorInvalidArgument);
}

TEST_F(AdhocHleTest, TheBaseAndWlanFunctionsAnswerZeroAndWriteThePlayersMac) {
  current_settings().mac = "02:11:22:33:44:55";
  EXPECT_EQ(call(net::init, {0x20000, 0x20, 0x1000, 0x20, 0x1000}), 0u);
  EXPECT_EQ(call(net::free_thread_info, {1}), 0u);
  EXPECT_EQ(call(net::term), 0u);
  // Both functions must give the same six bytes, so they share one loop. Eight bytes are cleared
  // and compared, which also shows a stray write behind the address.
  for (const tandril::HleHandler& handler :
       {tandril::HleHandler(&net::get_local_ether_addr), tandril::HleHandler(&net::wlan_get_ether_addr)}) {
    for (u32 i = 0; i < 8; ++i) memory().store8(kMacAt + i, 0);
    EXPECT_EQ(call(handler, {kMacAt}), 0u);
    EXPECT_EQ(read_bytes(kMacAt, 8), std::string("\x02\x11\x22\x33\x44\x55\0\0", 8));
    // A null address is answered with 0 here, whereas sceNetEtherNtostr refuses one with an error.
    EXPECT_EQ(call(handler, {0}), 0u);
  }
}

TEST_F(AdhocHleTest, TheWlanSwitchIsOffOnlyWithAdhocOffAndHostNetworkingOff) {
  struct Case {
    bool adhoc;
    const char* offline;  // null: unset
    u32 expected;
  };
  // Only the first case gives 0. Either ad hoc play or host networking is enough to report the
  // switch as on, and the value "0" leaves host networking on just as an unset variable does.
  for (const Case& c : {Case{false, "1", 0}, Case{true, "1", 1}, Case{false, nullptr, 1}, Case{false, "0", 1},
                        Case{true, nullptr, 1}}) {
    SCOPED_TRACE(std::string(c.adhoc ? "adhoc on, " : "adhoc off, ") + (c.offline ? c.offline : "unset"));
    if (c.offline != nullptr) {
      ::setenv("FARROW_NET_OFFLINE", c.offline, 1);
    } else {
      ::unsetenv("FARROW_NET_OFFLINE");
    }
    // The switches are cached, so without this a case would still see the environment of the one
    // before it.
    reset_cached_switches();
    current_settings().adhoc = c.adhoc;
    EXPECT_EQ(call(net::wlan_get_switch_state), c.expected);
  }
}

// The status goes to 2 at the start and stays there through updates and polls. Stop and term are
// tried in separate rounds because either one alone must bring it back to 0.
TEST_F(AdhocHleTest, TheDiscoveryStubReportsTwoBetweenInitStartAndStopOrTerm) {
  EXPECT_EQ(call(discover::get_status), 0u);
  EXPECT_EQ(call(discover::init_start, {kParams}), 0u);
  EXPECT_EQ(call(discover::get_status), 2u);
  EXPECT_EQ(call(discover::update), 0u);
  EXPECT_EQ(call(discover::get_status), 2u);
  EXPECT_EQ(call(discover::stop), 0u);
  EXPECT_EQ(call(discover::get_status), 0u);
  EXPECT_EQ(call(discover::init_start, {kParams}), 0u);
  EXPECT_EQ(call(discover::term), 0u);
  EXPECT_EQ(call(discover::get_status), 0u);
  EXPECT_EQ(discover_status(), 0u);
}

TEST_F(AdhocHleTest, TheSuspendRequestNotesOnceAndLeavesNoTraceLine) {
  // Turned on before the capture starts, so that the "tracing on" notice isn't part of the text
  // compared below.
  set_adhoc_tracing(true);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(call(discover::request_suspend, {1}), 0u);
  EXPECT_EQ(call(discover::request_suspend, {1}), 0u);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[adhoc] sceNetAdhocDiscoverRequestSuspend (UNVERIFIED: no game traced yet)\n");
  // The note went to standard error alone: neither it nor a trace of the two calls is found among
  // the log lines.
  EXPECT_TRUE(lines_with("sceNetAdhocDiscoverRequestSuspend").empty());
  // Other calls are traced.
  EXPECT_EQ(call(discover::get_status), 0u);
  EXPECT_EQ(lines_with("sceNetAdhocDiscoverGetStatus() = 0x00000000 ra=").size(), 1u);
}

// Adds helpers that lay out the dialog's parameter blocks in guest memory and read back the result
// word and status.
class NetconfTest : public AdhocHleTest {
 protected:
  // The parameter block with the result word set to the sentinel.
  void put_params(u32 action, u32 adhoc_params) {
    for (u32 i = 0; i < 64; i += 4) memory().store32(kParams + i, 0);
    // Results of 0 and 1 both occur, so a cleared word couldn't show whether the dialog had
    // written one. The sentinel can, and it must be stored after the clearing loop.
    memory().store32(kParams + kNetconfResultOffset, kSentinel);
    memory().store32(kParams + kNetconfActionOffset, action);
    memory().store32(kParams + kNetconfAdhocParamsOffset, adhoc_params);
  }
  void put_adhoc_params(const std::string& group, u32 timeout) {
    // The block is 12 bytes: eight for the group name, padded with zeros, then the time-out word
    // at offset 8.
    for (u32 i = 0; i < 12; ++i) memory().store8(kAdhocParams + i, 0);
    put_text(kAdhocParams, group);
    memory().store32(kAdhocParams + 8, timeout);
  }
  u32 result_word() { return memory().read32(kParams + kNetconfResultOffset); }
  // Not a plain read: a poll can move the dialog on to its next state, so adding or dropping a
  // call in a test shifts the expected values after it.
  u32 status() { return call(netconf::get_status); }
};

// Follows a whole successful dialog. The status polls give 1, then 2 while the join is pending and
// once more when it is done, then 3, and after the shutdown 4 and 0.
TEST_F(NetconfTest, AJoinThroughAReachableServerRunsUntilTheLinkReportsIt) {
  set_adhoc_tracing(true);
  ScriptedServer server;
  use_server(server.port);
  // Set before the dialog starts because the login message read below carries the nickname.
  current_settings().nickname = "Ann";
  put_params(2, kAdhocParams);
  put_adhoc_params("GRP", 5000000);
  EXPECT_EQ(call(netconf::init_start, {kParams}), 0u);
  EXPECT_EQ(lines_with("sceUtilityNetconfInitStart(0x08A20000) = 0x00000000 action 2 group \"GRP\" timeout 5000000 ra=")
                .size(),
            1u);
  EXPECT_TRUE(adhoc_hle_state().netconf_waiting);
  EXPECT_TRUE(adhoc_hle_state().event_pump_installed);

  ScriptedConnection connection = server.accept();
  ASSERT_GE(connection.socket, 0);
  EXPECT_EQ(connection.read_message(), build_login(own_mac_address(), "Ann", kTestProduct));
  EXPECT_EQ(connection.read_until(kOpConnect), build_connect("GRP"));

  EXPECT_EQ(status(), 1u);
  // Repeated polls stay at 2, which shows that the dialog waits for the link and doesn't finish
  // after a fixed number of polls.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(status(), 2u);
  EXPECT_EQ(call(netconf::update, {0}), 0u);
  EXPECT_EQ(result_word(), kSentinel);
  // Polls of the join that is waited for leave no trace lines.
  EXPECT_TRUE(lines_with("sceUtilityNetconfGetStatus").empty());
  EXPECT_TRUE(lines_with("sceUtilityNetconfUpdate").empty());

  // The server's answer to the connect request. Until it is sent the client isn't joined, so the
  // checks above can't race with the end of the join.
  connection.send(build_connect_bssid(client_mac(9)));
  ASSERT_TRUE(wait_until([] { return AdhocClient::instance().joined(); }));
  // This poll notices the join and ends the waiting but still answers 2. The result word is
  // written only with the next poll, which answers 3.
  EXPECT_EQ(status(), 2u);
  EXPECT_FALSE(adhoc_hle_state().netconf_waiting);
  EXPECT_EQ(lines_with("netconf finished, result 0x00000000").size(), 1u);
  EXPECT_EQ(lines_with("sceUtilityNetconfGetStatus() = 0x00000002 ra=").size(), 1u);
  EXPECT_EQ(result_word(), kSentinel);
  // Once the dialog reports 3, the result can be read. Further polls stay at 3 until the game asks
  // for the shutdown.
  EXPECT_EQ(status(), 3u);
  EXPECT_EQ(result_word(), 0u);
  EXPECT_EQ(status(), 3u);

  EXPECT_EQ(call(netconf::shutdown_start), 0u);
  // The closing state is reported once, and the dialog is then back at 0.
  EXPECT_EQ(status(), 4u);
  EXPECT_EQ(status(), 0u);
  EXPECT_EQ(status(), 0u);
}

TEST_F(NetconfTest, AJoinWithAdhocPlayOffFinishesWithNoServer) {
  current_settings().adhoc = false;
  // An address is set on purpose. With ad hoc play off the log still says that no server is set
  // up, so the setting decides and not the address.
  current_settings().server = "127.0.0.1:9";
  put_params(2, kAdhocParams);
  put_adhoc_params("GRP", 0);
  EXPECT_EQ(call(netconf::init_start, {kParams}), 0u);
  EXPECT_FALSE(adhoc_hle_state().netconf_waiting);
  EXPECT_EQ(lines_with("[adhoc] no session to join and no server is set up (menu: Network); the connection fails").size(),
            1u);
  EXPECT_EQ(status(), 1u);
  EXPECT_EQ(status(), 2u);
  // A join that fails at once keeps the same rhythm as one that succeeds: nothing is written at 2,
  // and the error arrives with 3.
  EXPECT_EQ(result_word(), kSentinel);
  EXPECT_EQ(status(), 3u);
  EXPECT_EQ(result_word(), kAdhocctlErrorNoServer);
  // No link was made for it.
  EXPECT_EQ(adhoc_client_if_made() == nullptr || AdhocClient::instance().link_state() == 0, true);
}

// Tries the start and the shutdown in the states where they don't belong. A refused call must
// leave the dialog where it was, which the next status poll confirms.
TEST_F(NetconfTest, TheDialogRefusesCallsOutOfTurn) {
  current_settings().adhoc = false;
  EXPECT_EQ(call(netconf::init_start, {0}), kAdhocErrorInvalidArgument);
  EXPECT_EQ(call(netconf::shutdown_start), kNetconfErrorBadStatus);
  EXPECT_EQ(status(), 0u);
  // An unknown action without ad hoc parameters waits for no link, so the dialog runs through its
  // states by polls alone.
  put_params(5, 0);
  EXPECT_EQ(call(netconf::init_start, {kParams}), 0u);
  EXPECT_EQ(call(netconf::init_start, {kParams}), kNetconfErrorBadStatus);
  EXPECT_EQ(status(), 1u);
  EXPECT_EQ(call(netconf::init_start, {kParams}), kNetconfErrorBadStatus);
  EXPECT_EQ(status(), 2u);
  EXPECT_EQ(status(), 3u);
  // An action it does not know finishes with 1.
  EXPECT_EQ(result_word(), 1u);
  EXPECT_EQ(call(netconf::init_start, {kParams}), kNetconfErrorBadStatus);
  EXPECT_EQ(call(netconf::shutdown_start), 0u);
  // The shutdown has been asked for but not yet reported, and until a poll has returned 4 the
  // dialog still counts as open.
  EXPECT_EQ(call(netconf::init_start, {kParams}), kNetconfErrorBadStatus);
  EXPECT_EQ(status(), 4u);
  // The poll above returned 4 and closed the dialog, so there is nothing left to shut down.
  EXPECT_EQ(call(netconf::shutdown_start), kNetconfErrorBadStatus);
  // Closed again: a new dialog may start.
  EXPECT_EQ(call(netconf::init_start, {kParams}), 0u);
}

TEST_F(NetconfTest, ShutdownWhileTheJoinIsWaitedForLeavesTheGroup) {
  ScriptedServer server;
  use_server(server.port);
  put_params(2, kAdhocParams);
  put_adhoc_params("GRP", 0);
  EXPECT_EQ(call(netconf::init_start, {kParams}), 0u);
  ScriptedConnection connection = server.accept();
  ASSERT_GE(connection.socket, 0);
  // Reading up to the connect request makes sure that the join is under way at the server before
  // the test breaks it off.
  EXPECT_EQ(connection.read_until(kOpConnect), build_connect("GRP"));
  EXPECT_EQ(status(), 1u);
  EXPECT_EQ(status(), 2u);
  // Ending the dialog early must also undo the join: the waiting flag is cleared, the group is
  // left and the server is sent a disconnect.
  EXPECT_EQ(call(netconf::shutdown_start), 0u);
  EXPECT_FALSE(adhoc_hle_state().netconf_waiting);
  EXPECT_EQ(lines_with("[adhoc] left group GRP").size(), 1u);
  EXPECT_EQ(connection.read_until(kOpDisconnect), build_disconnect());
  EXPECT_EQ(status(), 4u);
  EXPECT_EQ(status(), 0u);
  // The dialog never finished, so it wrote no result.
  EXPECT_EQ(result_word(), kSentinel);
}

TEST_F(NetconfTest, TheInfrastructureActionsBringTheAccessPointUpWhileHostNetworkingIsOn) {
  struct Case {
    u32 action;
    const char* offline;
    u32 result;
    std::int32_t apctl_state;
  };
  // The columns are action, offline value, result and access point state. Actions 0, 1 and 3
  // succeed with state 4. The same action 1 fails with result 1 when offline, as do actions 2 and
  // 4 even with networking on.
  for (const Case& c : {Case{0, nullptr, 0, 4}, Case{1, nullptr, 0, 4}, Case{3, nullptr, 0, 4}, Case{1, "1", 1, 0},
                        Case{2, nullptr, 1, 0}, Case{4, nullptr, 1, 0}}) {
    SCOPED_TRACE("action " + std::to_string(c.action) + (c.offline ? " offline" : ""));
    if (c.offline != nullptr) {
      ::setenv("FARROW_NET_OFFLINE", c.offline, 1);
    } else {
      ::unsetenv("FARROW_NET_OFFLINE");
    }
    reset_cached_switches();
    reset_inet_state();
    // Each case leaves its dialog at status 3 without a shutdown, so the next start would be
    // refused with a bad status if this state weren't cleared.
    reset_adhoc_hle();
    // Action 2 without ad hoc parameters joins nothing.
    put_params(c.action, 0);
    EXPECT_EQ(call(netconf::init_start, {kParams}), 0u);
    // Checked before the first poll: the access point state is set by the start itself, not by the
    // later steps of the dialog.
    EXPECT_EQ(inet_errno_state().apctl_state, c.apctl_state);
    EXPECT_EQ(status(), 1u);
    EXPECT_EQ(status(), 2u);
    EXPECT_EQ(status(), 3u);
    EXPECT_EQ(result_word(), c.result);
  }
}

}  // namespace
}  // namespace velmora::adhoc::testing
