// The control functions called directly with the real kernel, the real client
// link and an ad hoc server on 127.0.0.1.

#include <memory>
#include <string>
#include <vector>

#include "adhoc/adhoc_ctl.h"
#include "adhoc/register_adhoc.h"
#include "adhoc_hle_fixture.h"
#include "base/error.h"
#include "client_fixture.h"
#include "core/nid_names.h"
#include "kernel/boot/hle_registrar.h"

namespace velmora::adhoc::testing {
namespace {

// Drives the control functions as a game would: arguments go in through registers and guest
// memory, the result comes back in v0, and events reach the game's handlers as queued guest calls.
// The first tests check registration, handler ids, the rules around init and term, and the login
// sent to a scripted server. One test runs a guest thread to show when handlers run relative to
// the call that caused them. The last one joins several clients through one server and reads back
// scans, peers and names. Handler table, client link and kernel queue are shared state, so queued
// calls are cleared between steps.
const char* const kControlNames[] = {
    "sceNetAdhocctlInit",      "sceNetAdhocctlTerm",        "sceNetAdhocctlAddHandler",
    "sceNetAdhocctlDelHandler", "sceNetAdhocctlScan",       "sceNetAdhocctlGetScanInfo",
    "sceNetAdhocctlDisconnect", "sceNetAdhocctlCreate",     "sceNetAdhocctlConnect",
    "sceNetAdhocctlJoin",      "sceNetAdhocctlGetNameByAddr", "sceNetAdhocctlGetPeerList"};

// The null case adds every generated row and expects all names to be bound; each other case leaves
// one row out and expects registration to throw.
TEST(AdhocRegistration, EveryControlNameIsBoundAndAMissingOneStopsTheBoot) {
  for (const char* missing : {static_cast<const char*>(nullptr), "sceNetAdhocctlJoin", "sceNetAdhocctlGetPeerList"}) {
    tandril::Runtime runtime(0x02000000);
    for (const tandril::NidListRow& row : tandril::generated_nid_rows()) {
      // The null check has to come first, because comparing a string with a null pointer is
      // undefined.
      if (missing == nullptr || std::string(row.name) != missing) runtime.nid_names().add(row.module, row.nid, row.name);
    }
    tandril::HleRegistrar registrar(runtime);
    if (missing == nullptr) {
      register_adhoc(registrar);
      for (const char* name : kControlNames) {
        bool found = false;
        for (const tandril::NidListRow& row : tandril::generated_nid_rows()) {
          if (std::string(row.module) == "sceNetAdhocctl" && std::string(row.name) == name) {
            // The registrar is asked by number, so the name is first turned into its nid through
            // the generated rows of the same module.
            found = registrar.has("sceNetAdhocctl", row.nid);
          }
        }
        EXPECT_TRUE(found) << name;
      }
      continue;
    }
    try {
      register_adhoc(registrar);
      ADD_FAILURE() << "no exception without " << missing;
    } catch (const tandril::Error& error) {
      // The whole text is compared, so the error has to name the very function whose row was left
      // out.
      EXPECT_EQ(std::string(error.what()),
                std::string("Unknown HLE function sceNetAdhocctl::") + missing + " (missing from configs/nids.csv)");
    }
  }
}

// Ids come from a counter rather than from the table position. Four entries fill the table,
// deleting id 2 frees a place, and the next handler gets 5, not 2.
TEST_F(AdhocHleTest, HandlersGetIdsOneToFourThenTheTableIsFullAndIdsAreNeverReused) {
  // An entry address of 0 is refused and uses up no id, since the first valid handler still gets
  // 1.
  EXPECT_EQ(call(ctl::add_handler, {0, 1}), kAdhocctlErrorInvalidArgument);
  for (u32 i = 1; i <= 4; ++i) EXPECT_EQ(call(ctl::add_handler, {0x08A00000 + 16 * i, i}), i);
  EXPECT_EQ(call(ctl::add_handler, {0x08A00100, 5}), 0x80410B12u);
  EXPECT_EQ(call(ctl::del_handler, {2}), 0u);
  EXPECT_EQ(call(ctl::del_handler, {2}), 0x80410B06u);
  // The add refused for a full table did not advance the counter either; otherwise this answer
  // would be 6.
  EXPECT_EQ(call(ctl::add_handler, {0x08A00100, 5}), 5u);
  // Term drops the handlers but not the count.
  EXPECT_EQ(call(ctl::term), 0u);
  EXPECT_TRUE(adhoc_hle_state().handlers.empty());
  EXPECT_EQ(call(ctl::add_handler, {0x08A00100, 6}), 6u);
}

TEST_F(AdhocHleTest, WithoutInitTheGroupFunctionsAnswerNotInitialised) {
  put_text(kText, "GRP");
  // A null group name is reported before the missing init: the same call with a real name answers
  // 0x80410B08 instead.
  EXPECT_EQ(call(ctl::create, {0}), kAdhocctlErrorInvalidArgument);
  EXPECT_EQ(call(ctl::join, {0}), kAdhocctlErrorInvalidArgument);
  EXPECT_EQ(call(ctl::create, {kText}), 0x80410B08u);
  EXPECT_EQ(call(ctl::connect, {kText}), 0x80410B08u);
  EXPECT_EQ(call(ctl::join, {kText}), 0x80410B08u);
  EXPECT_EQ(call(ctl::scan), 0x80410B08u);
  EXPECT_EQ(call(ctl::get_scan_info, {kLength, 0}), 0x80410B08u);
  EXPECT_EQ(call(ctl::disconnect), 0x80410B08u);
  EXPECT_EQ(call(ctl::get_name_by_addr, {kMacAt, kText}), 0x80410B08u);
  EXPECT_EQ(call(ctl::get_peer_list, {kLength, 0}), 0x80410B08u);
  EXPECT_FALSE(adhoc_in_use());
  EXPECT_EQ(call(ctl::init, {0x2000, 0x30, 0}), 0u);
  EXPECT_TRUE(adhoc_in_use());
  // A second init without a term in between is an error of its own and not a silent success.
  EXPECT_EQ(call(ctl::init, {0x2000, 0x30, 0}), 0x80410B07u);
  // After init, the null length or MAC pointer is what gets reported.
  EXPECT_EQ(call(ctl::get_scan_info, {0, 0}), kAdhocctlErrorInvalidArgument);
  EXPECT_EQ(call(ctl::get_peer_list, {0, 0}), kAdhocctlErrorInvalidArgument);
  EXPECT_EQ(call(ctl::get_name_by_addr, {0, kText}), kAdhocctlErrorInvalidArgument);
  EXPECT_EQ(call(ctl::term), 0u);
  EXPECT_FALSE(adhoc_in_use());
}

// The product code of the login: the game's own when it has nine characters.
TEST_F(AdhocHleTest, InitKeepsTheProfilesCodeUnlessTheGameGivesNineCharacters) {
  struct Case {
    const char* given;
    const char* sent;
  };
  // "ULUS1234" has eight characters, so the login carries kTestProduct; "ULUS12345" has nine and
  // is sent as given.
  for (const Case& c : {Case{"ULUS1234", kTestProduct}, Case{"ULUS12345", "ULUS12345"}}) {
    SCOPED_TRACE(c.given);
    // Both resets are needed so that the second case starts without the link and product code of
    // the first.
    reset_adhoc_client();
    reset_adhoc_hle();
    ScriptedServer server;
    use_server(server.port);
    current_settings().nickname = "Ann";
    // The code is read from four bytes into the block, behind this leading word.
    memory().store32(kText, 3);
    put_text(kText + 4, c.given);
    EXPECT_EQ(call(ctl::init, {0x2000, 0x30, kText}), 0u);
    EXPECT_EQ(adhoc_hle_state().product_code, c.sent);
    ScriptedConnection connection = server.accept();
    ASSERT_GE(connection.socket, 0);
    // Init alone makes the client connect and log in; no group function has been called yet. The
    // message is compared whole, so MAC, nickname and code must all match.
    EXPECT_EQ(connection.read_message(), build_login(own_mac_address(), "Ann", c.sent));
    EXPECT_EQ(call(ctl::term), 0u);
  }
}

// Two handlers in the test's fake guest code: each records its arguments and
// returns.
TEST_F(AdhocHleTest, ConnectWithoutAServerQueuesErrorEventsThatRunAfterTheCall) {
  // With ad hoc play off, connect still answers 0; the failure reaches the game only as an event
  // with error 0x80410B05.
  current_settings().adhoc = false;
  const u32 connect_stub = kStubs;
  bind(connect_stub, ctl::connect);
  for (const u32 entry : {0x08A00300u, 0x08A00400u}) {
    on(entry, [entry](AllegrexContext& c) {
      tandril::test::events().push_back("handler " + AdhocHleTest::hex(entry) + " " +
                                        std::to_string(c.gpr[reg::a0]) + " " + AdhocHleTest::hex(c.gpr[reg::a1]) +
                                        " " + AdhocHleTest::hex(c.gpr[reg::a2]) + " " +
                                        std::to_string(c.gpr[reg::a3]));
      // The fake handler has to return through ra like real guest code, or the thread would never
      // get back to its caller.
      c.pc = c.gpr[reg::ra];
    });
  }
  EXPECT_EQ(call(ctl::init, {0, 0, 0}), 0u);
  // Added in the other order: the calls follow the ids.
  EXPECT_EQ(call(ctl::add_handler, {0x08A00400, 0x11}), 1u);
  // The lower address is added second and gets id 2, so a table sorted by address would fail the
  // expected order.
  EXPECT_EQ(call(ctl::add_handler, {0x08A00300, 0x22}), 2u);
  put_text(kText, "GRP");
  // The guest caller: it enters the bound stub with ra at 0x08A01010, where the result is
  // recorded.
  on(0x08A01000, [connect_stub](AllegrexContext& c) {
    c.gpr[reg::a0] = kText;
    c.gpr[reg::ra] = 0x08A01010;
    c.pc = connect_stub;
  });
  on(0x08A01010, [this](AllegrexContext& c) {
    tandril::test::events().push_back("returned " + hex(c.gpr[reg::v0]));
    runtime->stop("test done");
  });
  start_main(0x08A01000);
  run(1000);
  // Both handlers run before the caller continues at ra, yet it still sees connect's own 0 in v0.
  // Each handler gets event 0, the error, its own argument (0x11 or 0x22) and 0.
  EXPECT_EQ(tandril::test::events(),
            (std::vector<std::string>{"handler 0x08A00400 0 0x80410B05 0x00000011 0",
                                      "handler 0x08A00300 0 0x80410B05 0x00000022 0", "returned 0x00000000"}));
  // The log line appears once per connect, not once per handler.
  EXPECT_EQ(lines_with("[adhoc] no server is set up (menu: Network); joining fails").size(), 1u);
}

TEST_F(AdhocHleTest, AGroupOnTheServerGivesEventsPeersScansAndNames) {
  AdhocServer server;
  const std::uint16_t port = start_test_server(server);
  ASSERT_NE(port, 0);
  use_server(port);
  current_settings().nickname = "Ann";
  EXPECT_EQ(call(ctl::init, {0, 0, 0}), 0u);
  EXPECT_EQ(call(ctl::add_handler, {0x08A00300, 7}), 1u);
  EXPECT_EQ(call(ctl::add_handler, {0x08A00400, 8}), 2u);

  // Its own name, outside any group.
  put_mac(kMacAt, own_mac_address());
  EXPECT_EQ(call(ctl::get_name_by_addr, {kMacAt, kText}), 0u);
  EXPECT_EQ(read_bytes(kText, 4), std::string("Ann\0", 4));
  // No client with this MAC has joined, so the lookup fails.
  put_mac(kMacAt, client_mac(9));
  EXPECT_EQ(call(ctl::get_name_by_addr, {kMacAt, kText}), 0x80410B06u);

  // Disconnect outside a group: no event.
  EXPECT_EQ(call(ctl::disconnect), 0u);
  EXPECT_TRUE(pending_calls().empty());

  // Another group for the scan.
  AdhocClient other;
  // A separate client object, so the server sees a second player beside the singleton that the
  // control functions use.
  other.configure(link_config("127.0.0.1:" + std::to_string(port), "Zed", 20));
  other.join_group("AB");
  ASSERT_TRUE(wait_until([&] { return other.joined(); }));
  EXPECT_EQ(call(ctl::scan), 0u);
  // The scan's answer comes over the link at its own pace. Each round pumps the client's events
  // into guest calls until something is queued.
  ASSERT_TRUE(wait_until([&] {
    pump_adhoc_events();
    return !kernel().pending_calls.empty();
  }));
  EXPECT_EQ(pending_calls(), (std::vector<std::string>{"0x08A00300 3 0x00000000 0x00000007 0 n4",
                                                       "0x08A00400 3 0x00000000 0x00000008 0 n4"}));
  // Left in place, these calls would end the next wait at once and mix with its events.
  kernel().pending_calls.clear();
  memory().store32(kLength, 0);
  // Without a buffer, only the needed size is written: 28 bytes for the one group "AB".
  EXPECT_EQ(call(ctl::get_scan_info, {kLength, 0}), 0u);
  EXPECT_EQ(memory().read32(kLength), 28u);
  memory().store32(kLength, 28);
  // The filler proves that zero fields, such as the two bytes at offset 22, are really written and
  // not just left over.
  for (u32 i = 0; i < 28; ++i) memory().store8(kBuffer + i, 0xEE);
  EXPECT_EQ(call(ctl::get_scan_info, {kLength, kBuffer}), 0u);
  EXPECT_EQ(memory().read32(kLength), 28u);
  EXPECT_EQ(memory().read32(kBuffer), 0u);
  EXPECT_EQ(memory().read32(kBuffer + 4), 1u);
  EXPECT_EQ(read_bytes(kBuffer + 8, 8), std::string("AB\0\0\0\0\0\0", 8));
  const Mac zed = client_mac(20);
  EXPECT_EQ(read_bytes(kBuffer + 16, 6), std::string(zed.begin(), zed.end()));
  EXPECT_EQ(memory().read16(kBuffer + 22), 0u);
  EXPECT_EQ(memory().read32(kBuffer + 24), 1u);

  // Create "GRP": event 1 to both handlers.
  put_text(kText, "GRP");
  EXPECT_EQ(call(ctl::create, {kText}), 0u);
  ASSERT_TRUE(wait_until([&] {
    pump_adhoc_events();
    return !kernel().pending_calls.empty();
  }));
  EXPECT_EQ(pending_calls(), (std::vector<std::string>{"0x08A00300 1 0x00000000 0x00000007 0 n4",
                                                       "0x08A00400 1 0x00000000 0x00000008 0 n4"}));
  kernel().pending_calls.clear();
  EXPECT_TRUE(adhoc_session_active());

  // Three peers.
  std::vector<std::unique_ptr<AdhocClient>> peers;
  for (std::uint8_t n = 1; n <= 3; ++n) {
    peers.push_back(std::make_unique<AdhocClient>());
    peers.back()->configure(link_config("127.0.0.1:" + std::to_string(port), "Peer" + std::to_string(n), n));
    peers.back()->join_group("GRP");
  }
  // The joins arrive over the link in their own time, so the size checks must wait until all three
  // peers are known.
  ASSERT_TRUE(wait_until([] { return AdhocClient::instance().peers().size() == 3; }));
  memory().store32(kLength, 0);
  EXPECT_EQ(call(ctl::get_peer_list, {kLength, 0}), 0u);
  // Three entries of 152 bytes each.
  EXPECT_EQ(memory().read32(kLength), 456u);
  // The value needs more than 32 bits, so both halves are checked: 0x23456789 at offset 144 and 1
  // at offset 148.
  kernel().clock = 0x123456789ull;
  // 300 bytes hold one whole entry but not two (304), so one is written, the length becomes 152
  // and its link is 0.
  memory().store32(kLength, 300);
  EXPECT_EQ(call(ctl::get_peer_list, {kLength, kBuffer}), 0u);
  EXPECT_EQ(memory().read32(kLength), 152u);
  EXPECT_EQ(memory().read32(kBuffer), 0u);
  EXPECT_EQ(read_bytes(kBuffer + 4, 6), std::string("Peer1\0", 6));
  const Mac first = client_mac(1);
  EXPECT_EQ(read_bytes(kBuffer + 132, 6), std::string(first.begin(), first.end()));
  EXPECT_EQ(memory().read32(kBuffer + 140), 0u);
  EXPECT_EQ(memory().read32(kBuffer + 144), 0x23456789u);
  EXPECT_EQ(memory().read32(kBuffer + 148), 0x1u);
  // A length below one entry: none.
  memory().store32(kLength, 151);
  EXPECT_EQ(call(ctl::get_peer_list, {kLength, kBuffer}), 0u);
  EXPECT_EQ(memory().read32(kLength), 0u);
  // All three, chained.
  memory().store32(kLength, 456);
  EXPECT_EQ(call(ctl::get_peer_list, {kLength, kBuffer}), 0u);
  // Each entry starts with the guest address of the next one, and the last holds 0.
  EXPECT_EQ(memory().read32(kBuffer), kBuffer + 152);
  EXPECT_EQ(memory().read32(kBuffer + 152), kBuffer + 304);
  EXPECT_EQ(memory().read32(kBuffer + 304), 0u);
  // A peer's name by its MAC.
  put_mac(kMacAt, client_mac(2));
  EXPECT_EQ(call(ctl::get_name_by_addr, {kMacAt, kText}), 0u);
  EXPECT_EQ(read_bytes(kText, 6), std::string("Peer2\0", 6));

  // Disconnect in the group: event 2.
  EXPECT_EQ(call(ctl::disconnect), 0u);
  // No pump comes before this check: disconnect queues event 2 itself. In a group it does so;
  // outside one, above, it queued nothing.
  EXPECT_EQ(pending_calls(), (std::vector<std::string>{"0x08A00300 2 0x00000000 0x00000007 0 n4",
                                                       "0x08A00400 2 0x00000000 0x00000008 0 n4"}));
  EXPECT_EQ(call(ctl::term), 0u);
  EXPECT_FALSE(adhoc_in_use());
  other.shutdown();
  for (auto& peer : peers) peer->shutdown();
  server.stop();
}

}  // namespace
}  // namespace velmora::adhoc::testing
