// The client's matchmaking: logins, joins, peers, scans, time-outs, losing and
// regaining the group, against the ad hoc server and against scripted
// servers on 127.0.0.1.

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "adhoc/adhoc_log.h"
#include "adhoc/adhoc_server.h"
#include "client_fixture.h"
#include "server_fixture.h"

namespace velmora::adhoc::testing {
namespace {

using Events = std::vector<AdhocClientEvent>;

// Tries up to 20 times to start the server and returns the port it runs on, or 0 when every
// attempt failed, so callers must check for 0 first. With no wanted port, each attempt picks a new
// pair, since a port that was free a moment ago can be taken before the server binds it. A wanted
// port is retried unchanged.
std::uint16_t matchmaking_start_server(AdhocServer& server, std::uint16_t wanted = 0) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    const std::uint16_t candidate = wanted != 0 ? wanted : free_port_pair();
    // A candidate of 0 uses up an attempt without calling start, so 0 can only come back as the
    // failure value.
    if (candidate != 0 && server.start(AdhocServerOptions{candidate, false})) return candidate;
  }
  return 0;
}

std::string at(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// The client's own lines ("[adhoc] " and "[adhoc-net] "), in order.
std::vector<std::string> client_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    // Lines with other prefixes would stand between the client's own. Dropping them lets a caller
    // check that two client lines follow each other directly.
    if (line.starts_with("[adhoc] ") || line.starts_with("[adhoc-net] ")) out.push_back(line);
  }
  return out;
}

// Connects, takes the login and the connect for group.
ScriptedConnection accept_join(ScriptedServer& server, const std::string& nickname, std::uint8_t mac,
                               const std::string& group) {
  ScriptedConnection connection = server.accept();
  // GoogleTest's ASSERT macros need a function returning void, so a failed accept is only recorded
  // here and the reads below still run.
  EXPECT_GE(connection.socket, 0);
  // The number and nickname must be those the test gave to link_config. Reading message by message
  // also fixes the order: a connect sent ahead of the login fails here.
  EXPECT_EQ(connection.read_message(), build_login(client_mac(mac), nickname, kTestProduct));
  EXPECT_EQ(connection.read_message(), build_connect(group));
  return connection;
}

TEST_F(ClientTest, AJoinBeforeTheConnectionLogsInAndJoinsThroughTheServer) {
  AdhocServer server;
  const std::uint16_t port = matchmaking_start_server(server);
  ASSERT_NE(port, 0);
  // No test clock is passed, so this test doesn't steer time by hand; it relies on waiting for
  // conditions.
  AdhocClient ann;
  ann.configure(link_config(at(port), "Ann", 1));
  ann.join_group("Plaza");
  ASSERT_TRUE(wait_until([&] { return ann.joined(); }));
  // Taking the events also empties the list. The exact comparisons further down count on it: the
  // repeated join must show one joined, not two.
  EXPECT_EQ(ann.take_events(), Events{AdhocClientEvent::joined});

  // The login and the connect were queued in one pass, login first.
  const std::vector<std::string> lines = client_lines(log_lines());
  const std::string login = "[adhoc-net] ctl > login " + format_mac(client_mac(1)) + " \"Ann\" " + kTestProduct;
  const auto found = std::find(lines.begin(), lines.end(), login);
  ASSERT_NE(found, lines.end());
  // Guards found[1] and found[2]: with the login at index 4, seven lines leave 3 and pass, while
  // six leave 2 and would make found[2] read past the end.
  ASSERT_GE(lines.end() - found, 3);
  EXPECT_EQ(found[1], "[adhoc] logged in to " + at(port) + " as \"Ann\" " + format_mac(client_mac(1)));
  EXPECT_EQ(found[2], "[adhoc-net] ctl > connect \"Plaza\"");
  EXPECT_EQ(count_lines("[adhoc] joined group Plaza"), 1u);

  // The status is a published snapshot that can lag behind joined(), so it is polled until it
  // shows the group before its fields are compared.
  ASSERT_TRUE(wait_until([&] {
    const AdhocClientStatus s = ann.status();
    return s.link_state == 2 && s.joined_group == std::optional<std::string>("Plaza");
  }));
  AdhocClientStatus status = ann.status();
  EXPECT_EQ(status.server, at(port));
  EXPECT_EQ(status.server_endpoint, at(port));
  EXPECT_FALSE(status.joining_group.has_value());
  EXPECT_TRUE(status.connected_ms.has_value());
  EXPECT_FALSE(status.group_lost_ms.has_value());
  EXPECT_EQ(status.failed_attempts, 0u);

  // A second player arrives.
  AdhocClient ben;
  ben.configure(link_config(at(port), "Ben", 2));
  ben.join_group("Plaza");
  ASSERT_TRUE(wait_until([&] { return ann.peers().size() == 1; }));
  EXPECT_EQ(ann.peers()[0].nickname, "Ben");
  EXPECT_EQ(ann.peers()[0].mac, client_mac(2));
  EXPECT_TRUE(wait_for_lines("[adhoc] peer joined: Ben"));
  ASSERT_TRUE(wait_until([&] { return ben.peers().size() == 1; }));
  EXPECT_EQ(ben.peers()[0].nickname, "Ann");
  ASSERT_TRUE(wait_until([&] { return ann.status().peers.size() == 1; }));
  EXPECT_EQ(ann.status().peers[0].nickname, "Ben");

  // Joining the group it is in: joined again at once, nothing sent.
  const std::size_t connects = count_lines("ctl > connect ");
  ann.join_group("Plaza");
  // Read without waiting: the event must be pending by the time join_group returns.
  EXPECT_EQ(ann.take_events(), Events{AdhocClientEvent::joined});
  // Gives the client time to work through its queue, so that a connect sent by mistake would be in
  // the log before the lines are counted.
  ASSERT_TRUE(wait_passes(ann));
  EXPECT_EQ(count_lines("ctl > connect "), connects);
  EXPECT_EQ(ann.peers().size(), 1u);
  // Ben's first take since his join. Ann's arrival in his peer list and her repeated join must
  // have added no event for him.
  EXPECT_TRUE(ben.take_events() == Events{AdhocClientEvent::joined});

  // The player leaves from the menu: the game hears of it, Ben sees it go.
  ann.leave_group();
  EXPECT_EQ(ann.take_events(), Events{AdhocClientEvent::disconnected});
  EXPECT_TRUE(ann.peers().empty());
  EXPECT_TRUE(wait_for_lines("[adhoc] peer left: Ann"));
  // Read straight after the log line, so Ann must be gone from the list by the time the line can
  // be seen.
  EXPECT_TRUE(ben.peers().empty());
}

TEST_F(ClientTest, AServerThatNeverConfirmsFailsTheJoinAndTheScanAfterFifteenSeconds) {
  ScriptedServer server;
  // The client runs on the test's clock, so the fifteen-second limits below pass without real
  // waiting.
  AdhocClient client(clock.source());
  client.configure(link_config(server.address(), "Ann", 1));
  client.join_group("Quiet");
  ScriptedConnection connection = accept_join(server, "Ann", 1, "Quiet");
  ASSERT_TRUE(wait_until([&] { return client.link_state() == 2; }));

  // The limit must be exceeded, not just reached: at 15,000 ms the join is still open, and the
  // single millisecond added below makes it fail.
  clock.advance_ms(15000);
  // Without a completed pass at the new time, finding no failure line would prove nothing: the
  // client might not have looked at the clock yet.
  ASSERT_TRUE(wait_passes(client));
  EXPECT_EQ(count_lines("could not join group"), 0u);
  clock.advance_ms(1);
  ASSERT_TRUE(wait_for_lines("[adhoc] could not join group Quiet: the server did not answer"));
  EXPECT_EQ(client.take_events(), Events{AdhocClientEvent::failed});
  // Searches for the opcode instead of taking the next message, because the clock jump also makes
  // pings due and they may arrive first.
  EXPECT_EQ(connection.read_until(kOpDisconnect), build_disconnect());
  EXPECT_FALSE(client.joined());

  client.scan();
  EXPECT_EQ(connection.read_until(kOpScan), build_scan());
  // The scan's limit counts from the scan itself; the 15,001 ms already spent on the join don't
  // shorten it.
  clock.advance_ms(15001);
  ASSERT_TRUE(wait_for_lines("[adhoc] scan failed: the server did not answer"));
  EXPECT_EQ(client.take_events(), Events{AdhocClientEvent::failed});

  // A scan complete after the failure still replaces the results, without
  // an event.
  connection.send(build_scan_result("Late", client_mac(7)) + build_scan_complete());
  ASSERT_TRUE(wait_until([&] { return client.scan_results().size() == 1; }));
  EXPECT_EQ(client.scan_results()[0], (AdhocScanResult{"Late", client_mac(7)}));
  EXPECT_TRUE(client.take_events().empty());
}

TEST_F(ClientTest, AGroupRegainedWithinTenSecondsGivesNoEventAndRebuildsThePeers) {
  AdhocServer server;
  const std::uint16_t port = matchmaking_start_server(server);
  ASSERT_NE(port, 0);
  // Both clients share one clock, so each advance moves their retry delays and group limits
  // together.
  AdhocClient ann(clock.source());
  AdhocClient ben(clock.source());
  ann.configure(link_config(at(port), "Ann", 1));
  ben.configure(link_config(at(port), "Ben", 2));
  ann.join_group("Park");
  ASSERT_TRUE(wait_until([&] { return ann.joined(); }));
  ben.join_group("Park");
  ASSERT_TRUE(wait_until([&] { return ben.joined() && ann.peers().size() == 1; }));
  // Kept to tell a rebuilt peer entry from the old one: the clock moves before the rejoin, so a
  // new entry must carry a later time.
  const std::int64_t announced = ann.peers()[0].joined_ms;
  EXPECT_EQ(ann.take_events(), Events{AdhocClientEvent::joined});
  EXPECT_EQ(ben.take_events(), Events{AdhocClientEvent::joined});

  server.stop();
  ASSERT_TRUE(wait_until([&] { return ann.link_state() == 1 && ben.link_state() == 1; }));
  EXPECT_EQ(count_lines("[adhoc] lost the server connection: closed"), 2u);
  // The same port is needed because the clients' settings name it. The server must also be back
  // before the clock moves: the clients retry by that clock, and it isn't moved again until both
  // have rejoined.
  ASSERT_EQ(matchmaking_start_server(server, port), port);
  clock.advance_ms(9000);
  ASSERT_TRUE(wait_for_lines("[adhoc] rejoined group Park after reconnecting", 2));
  // A peer count of 1 isn't enough, since the entry from before the loss would satisfy it too.
  // Only a later joined_ms shows that the server announced Ben again.
  ASSERT_TRUE(wait_until([&] {
    const std::vector<AdhocPeer> peers = ann.peers();
    return peers.size() == 1 && peers[0].joined_ms > announced;
  }));
  EXPECT_EQ(ann.peers()[0].nickname, "Ben");
  ASSERT_TRUE(wait_until([&] { return ben.peers().size() == 1; }));
  EXPECT_TRUE(ann.take_events().empty());
  EXPECT_TRUE(ben.take_events().empty());
  EXPECT_TRUE(ann.joined());
  // Well past the limit now: the group holds, no event follows.
  clock.advance_ms(2000);
  // 9,000 + 2,000 = 11,000 ms have passed since the loss, so a limit still running after the
  // rejoin would expire in this pass.
  ASSERT_TRUE(wait_passes(ann));
  EXPECT_TRUE(ann.take_events().empty());
  EXPECT_EQ(count_lines("the group is lost"), 0u);
}

TEST_F(ClientTest, AGroupNotRegainedWithinTenSecondsIsReportedOnce) {
  ScriptedServer server;
  AdhocClient client(clock.source());
  client.configure(link_config(server.address(), "Ann", 1));
  client.join_group("Lost");
  ScriptedConnection connection = accept_join(server, "Ann", 1, "Lost");
  // The confirmation carries Ben's MAC, not the client's own, and must still complete the join.
  // The peer is announced before the confirmation and has to be kept.
  connection.send(build_connect_peer("Ben", client_mac(2), 7) + build_connect_bssid(client_mac(2)));
  ASSERT_TRUE(wait_until([&] { return client.joined() && client.peers().size() == 1; }));
  EXPECT_EQ(client.take_events(), Events{AdhocClientEvent::joined});

  connection.close();
  ASSERT_TRUE(wait_until([&] { return client.link_state() == 1; }));
  // Moves the clock so that a new status is published. These 250 ms count towards the ten seconds:
  // 250 + 9,750 is exactly 10,000, still within the limit, and one more millisecond exceeds it.
  clock.advance_ms(250);
  ASSERT_TRUE(wait_until([&] { return client.status().group_lost_ms.has_value(); }));
  // During the wait the group still counts as joined; the status shows the loss only through
  // group_lost_ms.
  EXPECT_EQ(client.status().joined_group, std::optional<std::string>("Lost"));
  // The server is gone for good: every reconnection is refused.
  ::close(server.listener);
  // The descriptor was closed by hand. Its number can be given to another file or socket, so it
  // must not stay in the field where it could be used or closed again.
  server.listener = -1;

  clock.advance_ms(9750);
  ASSERT_TRUE(wait_passes(client));
  EXPECT_EQ(count_lines("the group is lost"), 0u);
  EXPECT_TRUE(client.take_events().empty());
  clock.advance_ms(1);
  ASSERT_TRUE(wait_for_lines("[adhoc] the group is lost; reporting a disconnect to the game"));
  EXPECT_EQ(client.take_events(), Events{AdhocClientEvent::disconnected});
  EXPECT_TRUE(client.peers().empty());
  EXPECT_FALSE(client.joined());
  // More than a second full limit passes, so a loss that was not cleared after its report would be
  // reported again.
  clock.advance_ms(11000);
  ASSERT_TRUE(wait_passes(client));
  EXPECT_TRUE(client.take_events().empty());
  EXPECT_EQ(count_lines("the group is lost"), 1u);
}

TEST_F(ClientTest, AnUnknownOpcodeDropsTheInputAndTheConnection) {
  ScriptedServer server;
  AdhocClient client(clock.source());
  client.configure(link_config(server.address(), "Ann", 1));
  client.join_group("Proto");
  ScriptedConnection connection = accept_join(server, "Ann", 1, "Proto");
  ASSERT_TRUE(wait_until([&] { return client.link_state() == 2; }));
  // The confirmation behind the bad byte is thrown away with it.
  connection.send(std::string(1, '\x01') + build_connect_bssid(client_mac(1)));
  ASSERT_TRUE(wait_for_lines("[adhoc] the server sent an unknown adhocctl opcode 1; reconnecting"));
  ASSERT_TRUE(wait_for_lines("[adhoc] lost the server connection: protocol error"));
  EXPECT_TRUE(connection.wait_closed());
  EXPECT_FALSE(client.joined());
  // Losing the connection while a join is unconfirmed is no failure for the game: the join stays
  // pending and its own time limit decides.
  EXPECT_TRUE(client.take_events().empty());
  EXPECT_EQ(count_lines("joined group"), 0u);
  clock.advance_ms(250);
  ASSERT_TRUE(wait_until([&] { return client.status().reconnects == 1; }));
  EXPECT_EQ(client.status().last_error, "protocol error");

  // The join is still wanted: the next connection asks again.
  clock.advance_ms(250);
  ScriptedConnection again = accept_join(server, "Ann", 1, "Proto");
  again.send(build_connect_bssid(client_mac(1)));
  ASSERT_TRUE(wait_until([&] { return client.joined(); }));
  EXPECT_EQ(client.take_events(), Events{AdhocClientEvent::joined});
}

TEST_F(ClientTest, ServerMessagesSplitJoinedAndRepeated) {
  ScriptedServer server;
  AdhocClient client(clock.source());
  client.configure(link_config(server.address(), "Ann", 1));
  client.join_group("Split");
  ScriptedConnection connection = accept_join(server, "Ann", 1, "Split");
  // A confirmation in two pieces.
  const std::string bssid = build_connect_bssid(client_mac(1));
  connection.send(bssid.substr(0, 3));
  // Lets the client read the three bytes on their own. It has to keep them and wait for the rest,
  // neither joining nor treating them as an error.
  ASSERT_TRUE(wait_passes(client));
  EXPECT_FALSE(client.joined());
  connection.send(bssid.substr(3));
  ASSERT_TRUE(wait_until([&] { return client.joined(); }));
  EXPECT_EQ(client.take_events(), Events{AdhocClientEvent::joined});

  // A peer split over two sends, then several messages in one: the player's
  // own MAC, a chat and an unknown peer number are passed over.
  const std::string ben = build_connect_peer("Ben", client_mac(2), 20);
  connection.send(ben.substr(0, 60));
  ASSERT_TRUE(wait_passes(client));
  EXPECT_TRUE(client.peers().empty());
  connection.send(ben.substr(60) + build_connect_peer("Self", client_mac(1), 21) +
                  build_server_chat("hello", "Ben") + build_disconnect_peer(99) + build_ping());
  // This message follows Ben's second half, the own-MAC announcement and the chat in the same
  // send. Messages are handled in order, so once it is traced the checks below see the effect of
  // them all.
  ASSERT_TRUE(wait_for_lines("[adhoc-net] ctl < disconnect peer id 99"));
  ASSERT_EQ(client.peers().size(), 1u);
  EXPECT_EQ(client.peers()[0].nickname, "Ben");
  EXPECT_EQ(count_lines("[adhoc-net] ctl < chat (ignored)"), 1u);
  EXPECT_EQ(count_lines("[adhoc] peer joined: "), 1u);

  // Announced again: one entry, the new name, no second notice.
  connection.send(build_connect_peer("Benjamin", client_mac(2), 22));
  ASSERT_TRUE(wait_until([&] { return client.peers().size() == 1 && client.peers()[0].nickname == "Benjamin"; }));
  EXPECT_EQ(count_lines("[adhoc] peer joined: "), 1u);
  connection.send(build_disconnect_peer(22));
  ASSERT_TRUE(wait_for_lines("[adhoc] peer left: Benjamin"));
  EXPECT_TRUE(client.peers().empty());

  // A scan: results in the server's order, then the event.
  client.scan();
  EXPECT_EQ(connection.read_until(kOpScan), build_scan());
  connection.send(build_scan_result("B", client_mac(5)) + build_scan_result("A", client_mac(6)) +
                  build_scan_complete());
  ASSERT_TRUE(wait_until([&] { return client.scan_results().size() == 2; }));
  EXPECT_EQ(client.scan_results(),
            (std::vector<AdhocScanResult>{{"B", client_mac(5)}, {"A", client_mac(6)}}));
  EXPECT_EQ(client.take_events(), Events{AdhocClientEvent::scan_complete});
}

TEST_F(ClientTest, ALoggedInClientPingsEveryTwoSeconds) {
  ScriptedServer server;
  AdhocClient client(clock.source());
  client.configure(link_config(server.address(), "Ann", 1));
  ScriptedConnection connection = server.accept();
  ASSERT_EQ(connection.read_message().size(), kLoginLength);
  // Three rounds take 6,000 ms, so the unanswered scans stay below their fifteen-second limit and
  // no failure disturbs the sequence.
  for (int round = 0; round < 3; ++round) {
    clock.advance_ms(1999);
    ASSERT_TRUE(wait_passes(client));
    // Nothing went out before the scan: no ping yet.
    client.scan();
    EXPECT_EQ(connection.read_message(), build_scan()) << round;
    // Completes 2,000 ms since the login or the last ping. The scan sent one millisecond earlier
    // must not push the ping back: the interval runs from ping to ping, not from the last message
    // of any kind.
    clock.advance_ms(1);
    EXPECT_EQ(connection.read_message(), build_ping()) << round;
  }
  EXPECT_EQ(count_lines("ctl > "), 4u);  // the login and three scans; pings are not traced
}

TEST_F(ClientTest, ANewNicknameLogsInAgainAndTheGameLeavesItsGroup) {
  ScriptedServer server;
  AdhocClient client(clock.source());
  client.configure(link_config(server.address(), "Ann", 1));
  client.join_group("Name");
  ScriptedConnection connection = accept_join(server, "Ann", 1, "Name");
  connection.send(build_connect_bssid(client_mac(1)));
  ASSERT_TRUE(wait_until([&] { return client.joined(); }));
  EXPECT_EQ(client.take_events(), Events{AdhocClientEvent::joined});

  // The nickname is part of the login message, so changing it takes a new connection and a new
  // login.
  client.configure(link_config(server.address(), "Anna", 1));
  EXPECT_EQ(client.take_events(), Events{AdhocClientEvent::disconnected});
  EXPECT_FALSE(client.joined());
  EXPECT_TRUE(connection.wait_closed());
  // Accepted directly instead of through accept_join, which would expect a connect: the
  // configuration change has already taken the game out of its group.
  ScriptedConnection again = server.accept();
  ASSERT_GE(again.socket, 0);
  EXPECT_EQ(again.read_message(), build_login(client_mac(1), "Anna", kTestProduct));
  ASSERT_TRUE(wait_until([&] { return client.link_state() == 2; }));
  // Dropping the old connection was no failure.
  EXPECT_EQ(count_lines("lost the server connection"), 0u);
  EXPECT_EQ(count_lines("cannot reach"), 0u);
  // No retry delay was used, and the clock stood still throughout, so the new connection must have
  // been made at once.
  EXPECT_TRUE(delays().empty());
}

TEST_F(ClientTest, AServerAnnouncingMorePlayersThanItCanHoldIsNotBelieved) {
  ScriptedServer server;
  AdhocClient client(clock.source());
  client.configure(link_config(server.address(), "Ann", 1));
  client.join_group("Crowd");
  ScriptedConnection connection = accept_join(server, "Ann", 1, "Crowd");
  std::string flood = build_connect_bssid(client_mac(1));
  for (std::uint32_t n = 0; n < 300; ++n) {
    // Spreads n over two bytes to keep the MACs distinct beyond 255: 299 becomes 0x01, 0x2b.
    const Mac mac{0x02, 0x00, 0x00, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n), 0x01};
    flood += build_connect_peer("P" + std::to_string(n), mac, n + 1);
  }
  // The scan is requested, and seen by the server, before the flood goes out, so the results in it
  // answer a running scan.
  client.scan();
  ASSERT_EQ(connection.read_until(kOpScan), build_scan());
  // All 300 results share one MAC and differ only in name, so the limit must be reached by entries
  // that are not merged by MAC.
  for (std::uint32_t n = 0; n < 300; ++n) flood += build_scan_result("G" + std::to_string(n), client_mac(2));
  flood += build_scan_complete();
  connection.send(flood);
  // Results are replaced when the scan completes, and that message ends the flood. Once they
  // appear, all the announcements before it have been handled.
  ASSERT_TRUE(wait_until([&] { return !client.scan_results().empty(); }));
  EXPECT_EQ(client.peers().size(), kMaxClientPeers);
  EXPECT_EQ(client.scan_results().size(), kMaxScanResults);
  EXPECT_EQ(count_lines("[adhoc] peer joined: "), kMaxClientPeers);
  // A peer already known is still renamed.
  connection.send(build_connect_peer("Renamed", Mac{0x02, 0x00, 0x00, 0x00, 0x00, 0x01}, 1));
  ASSERT_TRUE(wait_until([&] { return client.peers()[0].nickname == "Renamed"; }));
}

TEST_F(ClientTest, SwitchingLeavingAndReconnectingSendWhatTheServerNeeds) {
  ScriptedServer server;
  AdhocClient client(clock.source());
  client.configure(link_config(server.address(), "Ann", 1));
  client.join_group("One");
  ScriptedConnection connection = accept_join(server, "Ann", 1, "One");
  connection.send(build_connect_bssid(client_mac(1)));
  ASSERT_TRUE(wait_until([&] { return client.joined(); }));

  // Another group while joined: disconnect, then connect.
  client.join_group("Two");
  EXPECT_EQ(connection.read_message(), build_disconnect());
  EXPECT_EQ(connection.read_message(), build_connect("Two"));
  // The game leaves: disconnect sent, no event.
  client.disconnect();
  EXPECT_EQ(connection.read_message(), build_disconnect());
  EXPECT_TRUE(wait_for_lines("[adhoc] left group Two"));
  // Another group while a join still waits: only the new connect.
  client.join_group("Three");
  client.join_group("Four");
  // Each read takes the next message, so a disconnect sent between the two connects would appear
  // in place of the second and fail the check.
  EXPECT_EQ(connection.read_message(), build_connect("Three"));
  EXPECT_EQ(connection.read_message(), build_connect("Four"));
  // Leaving from the menu while joining: disconnect sent, no event for a game
  // that never joined.
  client.leave_group();
  EXPECT_EQ(connection.read_message(), build_disconnect());
  EXPECT_TRUE(wait_for_lines("[adhoc] disconnecting from the group, as asked"));
  // The one event left is from joining group One. Neither the switches, the game's own leave nor
  // the menu's leave during a join may have added another.
  EXPECT_EQ(client.take_events(), Events{AdhocClientEvent::joined});

  // A reconnect request drops the connection and connects again at once,
  // without waiting for the clock.
  client.request_reconnect();
  ASSERT_TRUE(wait_for_lines("[adhoc] reconnecting now, as asked"));
  EXPECT_TRUE(wait_for_lines("[adhoc] lost the server connection: reconnect requested"));
  EXPECT_TRUE(connection.wait_closed());
  ScriptedConnection again = server.accept();
  ASSERT_GE(again.socket, 0);
  EXPECT_EQ(again.read_message(), build_login(client_mac(1), "Ann", kTestProduct));
  EXPECT_TRUE(wait_until([&] { return client.link_state() == 2; }));

  // Stopping turns the link off and forgets pending events.
  client.join_group("Five");
  client.stop();
  EXPECT_TRUE(again.wait_closed());
  // Checked without waiting: stop() must have turned the link off by the time it returns.
  EXPECT_EQ(client.link_state(), 0);
  EXPECT_TRUE(client.take_events().empty());
}

}  // namespace
}  // namespace velmora::adhoc::testing
