// The game's datagram functions: the library's start and end, the argument
// checks of every call, receiving into the game's buffer, waits that end by a
// datagram, a deadline or the library's end, and datagrams through the ad hoc
// server between the game and a second client link.

#include <string>
#include <vector>

#include "adhoc/adhoc_pdp.h"
#include "adhoc/register_adhoc.h"
#include "adhoc_hle_fixture.h"
#include "client_fixture.h"
#include "core/nid_names.h"
#include "kernel/boot/hle_registrar.h"

namespace velmora::adhoc::testing {
namespace {

// Tests the datagram handlers at three depths. Direct calls check arguments and non-blocking
// results. Blocking receives need a guest thread that can sleep, so small routines bound to guest
// addresses make the call, note its result in the event list and stop the run. The last test sends
// datagrams both ways through a server in the same process, with a second client as the other
// player. Sockets can be created only after pdp::init, and pdp::term drops the ones that are left.
constexpr u32 kRecvStub = kStubs;
constexpr u32 kTermStub = kStubs + 0x10;
constexpr u32 kAdhocPdpThreadStart = 0x08A40000;
constexpr u32 kAdhocPdpThreadAfter = 0x08A40010;
constexpr u32 kOtherStart = 0x08A40100;
constexpr u32 kOtherAfter = 0x08A40110;
constexpr u32 kPortAt = kLength + 8;
constexpr u32 kData = 0x08A60000;

const Mac kOwnMac{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

class AdhocPdpTest : public AdhocHleTest {
 protected:
  void SetUp() override {
    AdhocHleTest::SetUp();
    // The setting and the guest copy must agree, because creating a socket with a MAC other than
    // the player's own is refused.
    current_settings().mac = format_mac(kOwnMac);
    put_mac(kMacAt, kOwnMac);
  }

  u32 create(u32 port, u32 buffer_size = 4096) { return call(pdp::create, {kMacAt, port, buffer_size, 0}); }
  // PdpRecv with the source MAC at kMacAt + 8, the port at kPortAt and the
  // data at kBuffer.
  u32 recv(u32 id, u32 length, u32 timeout_us = 0, u32 non_blocking = 1) {
    // The length word goes both ways: the room in the buffer on entry, the datagram's size on
    // return. It has to be stored again before each call.
    memory().store32(kLength, length);
    return call(pdp::recv, {id, kMacAt + 8, kPortAt, kBuffer, kLength, timeout_us, non_blocking});
  }

  // The game's main thread calls PdpRecv (blocking, with the time-out), then
  // records the result and stops the run. With `term_meanwhile` a second
  // thread calls sceNetAdhocTerm while the first one waits.
  void run_blocking_recv(u32 id, u32 timeout_us, bool term_meanwhile) {
    // The idle loop returns at once instead of sleeping, so a wait of half a second passes on the
    // virtual clock alone.
    tandril::kernel_services().sleep_until = [](tandril::TimePoint) {};
    bind(kRecvStub, pdp::recv);
    bind(kTermStub, pdp::term);
    memory().store32(kLength, 100);
    on(kAdhocPdpThreadStart, [id, timeout_us](AllegrexContext& c) {
      const u32 args[] = {id, 0, 0, kBuffer, kLength, timeout_us, 0};
      // Seven arguments are placed in consecutive registers from a0 on. The last one is 0, which
      // makes the call blocking.
      for (unsigned i = 0; i < 7; ++i) c.gpr[reg::a0 + i] = args[i];
      // The handler returns to the address in ra, so the routine bound there runs once the wait is
      // over and finds the result in v0.
      c.gpr[reg::ra] = kAdhocPdpThreadAfter;
      c.pc = kRecvStub;
    });
    on(kAdhocPdpThreadAfter, [this](AllegrexContext& c) {
      // The clock is noted along with the result, since the time at which a wait ends is part of
      // what is tested.
      tandril::test::events().push_back("recv " + hex(c.gpr[reg::v0]) + " at " + std::to_string(kernel().clock));
      runtime->stop("test done");
    });
    on(kOtherStart, [](AllegrexContext& c) {
      c.gpr[reg::ra] = kOtherAfter;
      c.pc = kTermStub;
    });
    on(kOtherAfter, [this](AllegrexContext& c) {
      tandril::test::events().push_back("term " + hex(c.gpr[reg::v0]));
      // Only this thread ends. The run goes on until the receiving thread has woken and recorded
      // its own result.
      kernel().exit_thread(c, 0, false);
    });
    start_main(kAdhocPdpThreadStart);
    if (term_meanwhile) spawn("other", kOtherStart, 0x40);
    run(100000);
  }
};

TEST(AdhocPdpRegistration, TheStartEndAndDatagramFunctionsAreBound) {
  tandril::Runtime runtime(0x02000000);
  for (const tandril::NidListRow& row : tandril::generated_nid_rows()) runtime.nid_names().add(row.module, row.nid, row.name);
  tandril::HleRegistrar registrar(runtime);
  register_adhoc(registrar);
  for (const char* name : {"sceNetAdhocInit", "sceNetAdhocTerm", "sceNetAdhocPdpCreate", "sceNetAdhocPdpDelete",
                           "sceNetAdhocPdpSend", "sceNetAdhocPdpRecv"}) {
    // Stays false both when the table has no such row and when the row isn't bound, so either case
    // fails the check.
    bool found = false;
    for (const tandril::NidListRow& row : tandril::generated_nid_rows()) {
      if (std::string(row.module) == "sceNetAdhoc" && std::string(row.name) == name) {
        found = registrar.has("sceNetAdhoc", row.nid);
      }
    }
    EXPECT_TRUE(found) << name;
  }
}

// Goes through one library session and the start of a second, with tracing on because some
// refusals are also checked by their trace line.
TEST_F(AdhocPdpTest, EveryCallChecksItsArgumentsInOrder) {
  set_adhoc_tracing(true);
  EXPECT_EQ(create(0), kAdhocErrorNotInitialised);
  EXPECT_EQ(call(pdp::init), 0u);
  EXPECT_EQ(call(pdp::init), kAdhocErrorAlreadyInitialised);

  EXPECT_EQ(call(pdp::create, {0, 1, 10, 0}), kAdhocErrorInvalidAddress);
  EXPECT_EQ(call(pdp::create, {kMacAt, 1, 0, 0}), kAdhocErrorInvalidBufferSize);
  put_mac(kMacAt + 16, Mac{0x02, 0x00, 0x00, 0x00, 0x00, 0x09});
  // A well-formed MAC that isn't the player's gets the same error as a null address. The trace
  // line names the MAC, which tells the two apart.
  EXPECT_EQ(call(pdp::create, {kMacAt + 16, 1, 10, 0}), kAdhocErrorInvalidAddress);
  const std::vector<std::string> refused = lines_with("02:00:00:00:00:09 is not ours");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].find("sceNetAdhocPdpCreate("), std::string::npos) << refused[0];
  EXPECT_NE(refused[0].find(") = 0x80410702 02:00:00:00:00:09 is not ours ra="), std::string::npos) << refused[0];

  const u32 first = create(5000);
  EXPECT_GT(first, 0u);
  // Error codes have the top bit set, as 0x80410702 does, so a valid id must stay below 0x80000000
  // for a game to tell them apart.
  EXPECT_LT(first, 0x80000000u);
  EXPECT_EQ(create(5000), kAdhocErrorPortInUse);
  // The value is 0x11389, and its low half 0x1389 is 5001.
  const u32 second = create(0x10000 | 5001);  // the port's low 16 bits
  EXPECT_EQ(second, first + 1);
  ASSERT_NE(find_pdp_socket(second), nullptr);
  EXPECT_EQ(find_pdp_socket(second)->port, 5001);
  EXPECT_EQ(find_pdp_socket(second)->buffer_size, 4096u);

  // Send: socket, destination, length, in that order; nothing read before.
  put_mac(kMacAt + 16, Mac{0x02, 0x00, 0x00, 0x00, 0x00, 0x02});
  EXPECT_EQ(call(pdp::send, {99, kMacAt + 16, 1, kData, 4, 0, 0}), kAdhocErrorInvalidSocket);
  EXPECT_EQ(call(pdp::send, {first, 0, 1, kData, 4, 0, 0}), kAdhocErrorInvalidAddress);
  EXPECT_EQ(call(pdp::send, {first, kMacAt + 16, 1, kData, 10241, 0, 0}), kAdhocErrorInvalidDataLength);
  // The length is one over the limit of 10240 and the address isn't usable either. The length
  // error shows that the check comes before the data is touched.
  EXPECT_EQ(call(pdp::send, {first, kMacAt + 16, 1, 0xFFFFF000, 10241, 0, 0}), kAdhocErrorInvalidDataLength);
  EXPECT_EQ(call(pdp::send, {first, kMacAt + 16, 1, 0, 4, 0, 0}), kAdhocErrorInvalidDataLength);
  // Not in a group: dropped by the link, still reported as sent.
  EXPECT_EQ(call(pdp::send, {first, kMacAt + 16, 1, kData, 10240, 0, 0}), 0u);
  // A null data address is accepted when the length is 0, while the same address with a length of
  // 4 is refused above.
  EXPECT_EQ(call(pdp::send, {first, kMacAt + 16, 1, 0, 0, 0, 0}), 0u);
  EXPECT_EQ(lines_with(") = 0x00000000 to 02:00:00:00:00:02 ra=").size(), 2u);

  // Receive.
  EXPECT_EQ(recv(99, 100), kAdhocErrorInvalidSocket);
  EXPECT_EQ(call(pdp::recv, {first, 0, 0, 0, kLength, 0, 1}), kAdhocErrorInvalidArgument);
  EXPECT_EQ(call(pdp::recv, {first, 0, 0, kBuffer, 0, 0, 1}), kAdhocErrorInvalidArgument);
  EXPECT_EQ(recv(first, 100), kAdhocErrorWouldBlock);

  // Delete and Term.
  EXPECT_EQ(call(pdp::remove, {99, 0}), kAdhocErrorInvalidSocket);
  EXPECT_EQ(call(pdp::remove, {first, 0}), 0u);
  EXPECT_EQ(call(pdp::remove, {first, 0}), kAdhocErrorInvalidSocket);
  EXPECT_EQ(create(5000), first + 2);  // the port is free again; the id is new
  EXPECT_EQ(call(pdp::term), 0u);
  EXPECT_TRUE(adhoc_hle_state().guest_pdp_sockets.empty());
  EXPECT_FALSE(adhoc_hle_state().adhoc_initialised);
  // Ending the library a second time is answered with 0, not with an error.
  EXPECT_EQ(call(pdp::term), 0u);
  // This socket was never deleted by the game, so its id is refused only because the library's end
  // removed it.
  EXPECT_EQ(recv(second, 100), kAdhocErrorInvalidSocket);
  EXPECT_EQ(create(5000), kAdhocErrorNotInitialised);
  EXPECT_EQ(call(pdp::init), 0u);
  // Ids go on counting across the end and restart of the library, so an id from the old session
  // can't name a socket of the new one.
  EXPECT_GT(create(5000), first + 2);
}

TEST_F(AdhocPdpTest, ABlockingReceiveEndsAtItsDeadlineInVirtualTime) {
  EXPECT_EQ(call(pdp::init), 0u);
  const u32 id = create(5000);
  run_blocking_recv(id, 500000, false);
  ASSERT_EQ(tandril::test::events().size(), 1u);
  const std::string& line = tandril::test::events()[0];
  EXPECT_TRUE(line.starts_with("recv 0x80410715 at ")) << line;
  // The wait of 500000 microseconds must not end early, and the upper bound leaves 100000 for the
  // run around it.
  EXPECT_GE(kernel().clock, 500000u);
  EXPECT_LT(kernel().clock, 600000u);
}

TEST_F(AdhocPdpTest, TermEndsAWaitingReceive) {
  EXPECT_EQ(call(pdp::init), 0u);
  const u32 id = create(5000);
  // With a time-out of 0 and nobody sending, the library's end is what wakes the receiver. The
  // events must therefore come in this order: the second thread's call first, then the receive.
  run_blocking_recv(id, 0, true);
  ASSERT_EQ(tandril::test::events().size(), 2u);
  EXPECT_EQ(tandril::test::events()[0], "term 0x00000000");
  EXPECT_TRUE(tandril::test::events()[1].starts_with("recv 0x80410701 at ")) << tandril::test::events()[1];
}

TEST_F(AdhocPdpTest, DatagramsPassThroughTheServerWholeWithTheirSource) {
  AdhocServer server;
  const std::uint16_t port = start_test_server(server);
  ASSERT_NE(port, 0);
  use_server(port);
  current_settings().nickname = "Ann";
  prepare_adhoc_link();
  AdhocClient::instance().join_group("Plaza");
  AdhocClient bea;
  bea.configure(link_config("127.0.0.1:" + std::to_string(port), "Bea", 2));
  bea.join_group("Plaza");
  // Each link has to list the other as a peer before the sockets are opened.
  ASSERT_TRUE(wait_until([&] { return AdhocClient::instance().peers().size() == 1 && bea.peers().size() == 1; }));

  EXPECT_EQ(call(pdp::init), 0u);
  const u32 id = create(3000, 20000);
  ASSERT_LT(id, 0x80000000u);
  const std::int32_t bea_id = bea.open_pdp(3001, 20000);
  ASSERT_NE(bea_id, 0);
  // Opening a socket returns before the server side has logged it. Waiting for both lines keeps
  // the first datagram from being sent to a port that isn't known yet.
  ASSERT_TRUE(wait_until([] { return !lines_with("datagram socket 02:00:00:00:00:01 port 3000").empty(); }));
  ASSERT_TRUE(wait_until([] { return !lines_with("datagram socket 02:11:22:33:44:02 port 3001").empty(); }));

  // The largest datagram, from the second link to the game.
  std::string data(10240, '\0');
  // The bytes step by 13 and wrap, giving 1, 14, 27 and so on. Neighbours differ, so data that is
  // shifted or cut shows up in the comparison.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + 1);
  EXPECT_TRUE(bea.send_pdp(bea_id, kOwnMac, 3000, reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  u32 result = kAdhocErrorWouldBlock;
  // Polls without blocking and keeps the last answer in result, so that an error ends the wait too
  // and is reported by the next check.
  ASSERT_TRUE(wait_until([&] { return (result = recv(id, 10240)) != kAdhocErrorWouldBlock; }));
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(memory().read32(kLength), 10240u);
  EXPECT_EQ(read_bytes(kBuffer, 10240), data);
  EXPECT_EQ(read_mac(memory(), kMacAt + 8), client_mac(2));
  EXPECT_EQ(memory().read16(kPortAt), 3001);

  // A buffer too small gets the size it needs and leaves the datagram queued.
  const std::string three_hundred(300, 'T');
  EXPECT_TRUE(bea.send_pdp(bea_id, kOwnMac, 3000, reinterpret_cast<const std::uint8_t*>(three_hundred.data()), 300));
  ASSERT_TRUE(wait_until([&] { return (result = recv(id, 100)) != kAdhocErrorWouldBlock; }));
  EXPECT_EQ(result, kAdhocErrorNotEnoughSpace);
  EXPECT_EQ(memory().read32(kLength), 300u);
  // Spoils the first byte, so the comparison below passes only if the second receive really writes
  // the datagram.
  memory().store8(kBuffer, 0);
  EXPECT_EQ(recv(id, 300), 0u);
  EXPECT_EQ(memory().read32(kLength), 300u);
  EXPECT_EQ(read_bytes(kBuffer, 300), three_hundred);
  // The successful receive took the datagram off the queue, so the one that was first refused
  // isn't delivered twice.
  EXPECT_EQ(recv(id, 300), kAdhocErrorWouldBlock);

  // And from the game to the second link.
  for (std::size_t i = 0; i < data.size(); ++i) memory().store8(kData + static_cast<u32>(i), static_cast<std::uint8_t>(data[i] ^ 0x5A));
  put_mac(kMacAt + 16, client_mac(2));
  EXPECT_EQ(call(pdp::send, {id, kMacAt + 16, 3001, kData, 10240, 0, 1}), 0u);
  EXPECT_EQ(call(pdp::send, {id, kMacAt + 16, 3001, kData, 10241, 0, 1}), kAdhocErrorInvalidDataLength);
  ASSERT_TRUE(wait_until([&] { return bea.pdp_front_size(bea_id).has_value(); }));
  std::optional<PdpDatagram> got = bea.pop_pdp(bea_id);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->mac, kOwnMac);
  EXPECT_EQ(got->port, 3000);
  EXPECT_EQ(got->payload, read_bytes(kData, 10240));

  EXPECT_EQ(call(pdp::term), 0u);
  // The second link is shut down while the server still runs, and the server is stopped last.
  bea.shutdown();
  server.stop();
}

}  // namespace
}  // namespace velmora::adhoc::testing
