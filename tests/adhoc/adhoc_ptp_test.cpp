// The game's stream functions: the argument checks of every call, waits that
// end by their condition, a deadline or a refusal, the status list, and
// streams through the ad hoc server between the game and a second client
// link (or a scripted relay where the relay's answer must be chosen).

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "adhoc/adhoc_pdp.h"
#include "adhoc/adhoc_ptp.h"
#include "adhoc/register_adhoc.h"
#include "adhoc_hle_fixture.h"
#include "capped_wait.h"
#include "client_fixture.h"
#include "core/nid_names.h"
#include "kernel/boot/hle_registrar.h"

namespace velmora::adhoc::testing {
namespace {

// Tests the stream handlers from their argument checks up to data that crosses a real server.
// Non-blocking calls are made directly, while run_blocking puts a call on a guest thread that can
// wait and brings back its result. The other player is a second client in the same process, or a
// scripted relay where a refusal has to be forced. The lengths that handlers take and return share
// one guest word at kLength, so a test must store it before each call and read it before the next.
// Much of the state belongs to the client link and changes on its own time, hence the many waits.
constexpr u32 kCallStub = kStubs;
constexpr u32 kAdhocPtpThreadStart = 0x08A40000;
constexpr u32 kAdhocPtpThreadAfter = 0x08A40010;
// The slots from kMacAt on are 8 bytes apart: own MAC, peer MAC, port, and a spare MAC for the
// refused cases. A MAC takes 6 bytes, so neighbours don't overlap.
constexpr u32 kPeerMacAt = kMacAt + 8;
constexpr u32 kAdhocPtpPortAt = kMacAt + 16;
constexpr u32 kOtherMacAt = kMacAt + 24;
constexpr u32 kAdhocPtpData = 0x08A60000;

const Mac kAdhocPtpOwnMac{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

class AdhocPtpTest : public AdhocHleTest {
 protected:
  void SetUp() override {
    AdhocHleTest::SetUp();
    // Opening and listening compare the given MAC with the player's own, so the setting and the
    // guest copy have to match.
    current_settings().mac = format_mac(kAdhocPtpOwnMac);
    put_mac(kMacAt, kAdhocPtpOwnMac);
  }

  // PtpOpen from the own MAC and port to the MAC at kPeerMacAt.
  u32 open(u32 port, u32 peer_port, u32 buffer_size = 4096, u32 interval = 0, u32 count = 0) {
    // An interval and count of 0 are the defaults here. Only tests that need connection retries
    // pass their own values.
    return call(ptp::open, {kMacAt, port, kPeerMacAt, peer_port, buffer_size, interval, count, 0});
  }
  u32 listen(u32 port, u32 buffer_size = 4096, u32 backlog = 1) {
    return call(ptp::listen, {kMacAt, port, buffer_size, 0, 0, backlog, 0});
  }
  // PtpSend of length bytes at kAdhocPtpData (non-blocking).
  u32 send(u32 id, u32 length) {
    // The word holds the bytes offered on entry and the bytes taken on return, which may be fewer.
    memory().store32(kLength, length);
    return call(ptp::send, {id, kAdhocPtpData, kLength, 0, 1});
  }
  // PtpRecv into kBuffer (non-blocking).
  u32 recv(u32 id, u32 length) {
    memory().store32(kLength, length);
    return call(ptp::recv, {id, kBuffer, kLength, 0, 1});
  }

  // The game's main thread makes one call of the handler with the arguments
  // (a blocking one, for these tests), then records the result and stops
  // the run. With `fast` the idle loop does not wait for real time.
  u32 run_blocking(const tandril::HleHandler& handler, std::vector<u32> args, bool fast) {
    // Fits waits that end by a virtual deadline. Waits that depend on real sockets must pass
    // false, or the virtual clock could run to the deadline before the network has answered.
    if (fast) tandril::kernel_services().sleep_until = [](tandril::TimePoint) {};
    bind(kCallStub, handler);
    on(kAdhocPtpThreadStart, [args](AllegrexContext& c) {
      for (std::size_t i = 0; i < args.size(); ++i) c.gpr[reg::a0 + i] = args[i];
      c.gpr[reg::ra] = kAdhocPtpThreadAfter;
      c.pc = kCallStub;
    });
    // A value that is neither 0 nor an expected error, so a run that ends without the call
    // returning can't pass for success.
    u32 result = 0xDEADBEEF;
    // Holds a reference to the local result, so it may run only while this method is active. It
    // stops the run itself, and run() returns before the local goes away.
    on(kAdhocPtpThreadAfter, [this, &result](AllegrexContext& c) {
      result = c.gpr[reg::v0];
      runtime->stop("test done");
    });
    start_main(kAdhocPtpThreadStart);
    run(100000);
    return result;
  }

  // The game's link logged in to a server on this machine, in group "Plaza".
  static void join_plaza(std::uint16_t port) {
    // Server and nickname come first, because the link is prepared from the settings and joining
    // needs a prepared link.
    use_server(port);
    current_settings().nickname = "Ann";
    prepare_adhoc_link();
    AdhocClient::instance().join_group("Plaza");
  }
};

TEST(AdhocPtpRegistration, TheNineStreamFunctionsAreBound) {
  tandril::Runtime runtime(0x02000000);
  for (const tandril::NidListRow& row : tandril::generated_nid_rows()) runtime.nid_names().add(row.module, row.nid, row.name);
  tandril::HleRegistrar registrar(runtime);
  register_adhoc(registrar);
  for (const char* name : {"sceNetAdhocPtpOpen", "sceNetAdhocPtpConnect", "sceNetAdhocPtpListen",
                           "sceNetAdhocPtpAccept", "sceNetAdhocPtpSend", "sceNetAdhocPtpRecv", "sceNetAdhocPtpFlush",
                           "sceNetAdhocPtpClose", "sceNetAdhocGetPtpStat"}) {
    // Must be found in the table and bound as well. A name without a row leaves this false.
    bool found = false;
    for (const tandril::NidListRow& row : tandril::generated_nid_rows()) {
      if (std::string(row.module) == "sceNetAdhoc" && std::string(row.name) == name) {
        found = registrar.has("sceNetAdhoc", row.nid);
      }
    }
    EXPECT_TRUE(found) << name;
  }
}

// Keeps one outgoing stream and one listener open throughout, since many checks depend on which
// kind of socket an id names. No group is joined, so the stream never gets connected.
TEST_F(AdhocPtpTest, EveryCallChecksItsArgumentsInOrder) {
  set_adhoc_tracing(true);
  put_mac(kPeerMacAt, client_mac(2));
  EXPECT_EQ(open(100, 200), kAdhocErrorNotInitialised);
  EXPECT_EQ(listen(100), kAdhocErrorNotInitialised);
  EXPECT_EQ(call(pdp::init), 0u);

  // Open: addresses, then the buffer size.
  EXPECT_EQ(call(ptp::open, {0, 100, kPeerMacAt, 200, 4096, 0, 0, 0}), kAdhocErrorInvalidAddress);
  EXPECT_EQ(call(ptp::open, {kMacAt, 100, 0, 200, 4096, 0, 0, 0}), kAdhocErrorInvalidAddress);
  put_mac(kOtherMacAt, client_mac(9));
  // The MAC is foreign and the buffer size is 0. Getting the address error shows which of the two
  // is checked first.
  EXPECT_EQ(call(ptp::open, {kOtherMacAt, 100, kPeerMacAt, 200, 0, 0, 0, 0}), kAdhocErrorInvalidAddress);
  put_mac(kOtherMacAt, kBroadcastMac);
  EXPECT_EQ(call(ptp::open, {kMacAt, 100, kOtherMacAt, 200, 4096, 0, 0, 0}), kAdhocErrorInvalidAddress);
  // A stream to the player's own MAC is refused like one to the broadcast address.
  EXPECT_EQ(call(ptp::open, {kMacAt, 100, kMacAt, 200, 4096, 0, 0, 0}), kAdhocErrorInvalidAddress);
  EXPECT_EQ(open(100, 200, 0), kAdhocErrorInvalidBufferSize);
  // Only the low 16 bits of the port count, so 0x10064 opens port 100, as the status check
  // confirms.
  const u32 stream = open(0x10000 | 100, 200);
  ASSERT_GT(stream, 0u);
  ASSERT_LT(stream, 0x80000000u);
  EXPECT_EQ(AdhocClient::instance().ptp_status(static_cast<std::int32_t>(stream)).local_port, 100);
  EXPECT_EQ(lines_with(") = " + hex(stream) + " to 02:11:22:33:44:02 ra=").size(), 1u);

  // Listen: the address, the buffer size, the port; a backlog of 0 is one.
  EXPECT_EQ(call(ptp::listen, {0, 300, 4096, 0, 0, 1, 0}), kAdhocErrorInvalidAddress);
  put_mac(kOtherMacAt, client_mac(9));
  EXPECT_EQ(call(ptp::listen, {kOtherMacAt, 300, 4096, 0, 0, 1, 0}), kAdhocErrorInvalidAddress);
  EXPECT_EQ(listen(300, 0), kAdhocErrorInvalidBufferSize);
  const u32 listener = listen(300, 4096, 0);
  // Streams and listeners draw their ids from one rising sequence, so the one opened later has the
  // higher id.
  ASSERT_GT(listener, stream);
  ASSERT_LT(listener, 0x80000000u);
  EXPECT_EQ(listen(300), kAdhocErrorPortInUse);
  EXPECT_TRUE(find_ptp_socket(listener)->listener);
  EXPECT_FALSE(find_ptp_socket(stream)->listener);

  // Connect.
  EXPECT_EQ(call(ptp::connect, {99, 0, 1}), kAdhocErrorInvalidSocket);
  // The wrong kind of socket gets different answers: connecting a listener is an invalid socket,
  // while accepting on a stream has its own error.
  EXPECT_EQ(call(ptp::connect, {listener, 0, 1}), kAdhocErrorInvalidSocket);
  EXPECT_EQ(call(ptp::connect, {stream, 0, 1}), kAdhocErrorWouldBlock);

  // Accept.
  EXPECT_EQ(call(ptp::accept, {99, 0, 0, 0, 1}), kAdhocErrorInvalidSocket);
  EXPECT_EQ(call(ptp::accept, {stream, 0, 0, 0, 1}), kAdhocErrorNotListener);
  EXPECT_EQ(call(ptp::accept, {listener, 0, 0, 0, 1}), kAdhocErrorWouldBlock);

  // Send, Recv and Flush: the socket, the addresses, then the state.
  for (const tandril::HleHandler& handler : {tandril::HleHandler(ptp::send), tandril::HleHandler(ptp::recv)}) {
    EXPECT_EQ(call(handler, {99, kAdhocPtpData, kLength, 0, 1}), kAdhocErrorInvalidSocket);
    EXPECT_EQ(call(handler, {listener, kAdhocPtpData, kLength, 0, 1}), kAdhocErrorInvalidSocket);
    EXPECT_EQ(call(handler, {stream, 0, kLength, 0, 1}), kAdhocErrorInvalidArgument);
    EXPECT_EQ(call(handler, {stream, kAdhocPtpData, 0, 0, 1}), kAdhocErrorInvalidArgument);
  }
  EXPECT_EQ(send(stream, 10), kAdhocErrorNotConnected);
  EXPECT_EQ(recv(stream, 10), kAdhocErrorNotConnected);
  EXPECT_EQ(call(ptp::flush, {99, 0, 1}), kAdhocErrorInvalidSocket);
  EXPECT_EQ(call(ptp::flush, {listener, 0, 1}), kAdhocErrorInvalidSocket);
  EXPECT_EQ(call(ptp::flush, {stream, 0, 1}), kAdhocErrorNotConnected);

  // The status list: the length address first; without a buffer the size
  // for every socket.
  EXPECT_EQ(call(ptp::stat, {0, kBuffer}), kAdhocErrorInvalidArgument);
  memory().store32(kLength, 0);
  EXPECT_EQ(call(ptp::stat, {kLength, 0}), 0u);
  // Two sockets of 36 bytes each. The word was cleared before, so the size doesn't depend on what
  // the game put there.
  EXPECT_EQ(memory().read32(kLength), 72u);

  // Close, then Term closes the rest.
  EXPECT_EQ(call(ptp::close, {99, 0}), kAdhocErrorInvalidSocket);
  EXPECT_EQ(call(ptp::close, {stream, 0}), 0u);
  EXPECT_EQ(call(ptp::close, {stream, 0}), kAdhocErrorInvalidSocket);
  EXPECT_EQ(call(pdp::term), 0u);
  EXPECT_TRUE(adhoc_hle_state().guest_ptp_sockets.empty());
  // The listener is the only socket left, as the stream was closed by hand. Its line in the log
  // shows that the library's end closed it too.
  EXPECT_EQ(lines_with("[adhoc-net] ptp " + std::to_string(listener) + " close").size(), 1u);
  // The link closes the socket in its own time, so its state is waited for and not read once.
  EXPECT_TRUE(wait_until([&] { return AdhocClient::instance().ptp_status(static_cast<std::int32_t>(listener)).state == 0; }));
  EXPECT_EQ(listen(300), kAdhocErrorNotInitialised);
}

TEST_F(AdhocPtpTest, AnAcceptWithoutARequestEndsAtItsDeadlineInVirtualTime) {
  EXPECT_EQ(call(pdp::init), 0u);
  const u32 listener = listen(300);
  // Nobody connects, so only the time-out of 500000 microseconds can end the wait, and the bounds
  // below hold the virtual clock to that.
  EXPECT_EQ(run_blocking(ptp::accept, {listener, kPeerMacAt, kAdhocPtpPortAt, 500000, 0}, true), kAdhocErrorTimeout);
  EXPECT_GE(kernel().clock, 500000u);
  EXPECT_LT(kernel().clock, 600000u);
}

TEST_F(AdhocPtpTest, AWaitingConnectEndsWithTheRefusalAfterTheLastRetry) {
  ScriptedPair pair;
  join_plaza(pair.ctl->port);
  ScriptedConnection ctl = pair.ctl->accept();
  ASSERT_GE(ctl.socket, 0);
  EXPECT_EQ(ctl.read_until(kOpConnect), build_connect("Plaza"));
  // The script answers the connect request by hand, and the client counts as joined only after
  // this message.
  ctl.send(build_connect_bssid(kAdhocPtpOwnMac));
  ASSERT_TRUE(wait_until([] { return AdhocClient::instance().joined(); }));

  EXPECT_EQ(call(pdp::init), 0u);
  put_mac(kPeerMacAt, client_mac(2));
  // An interval of 50000 and a count of 1 mean the first attempt and one retry, which is why the
  // relay below takes two connections.
  const u32 id = open(100, 200, 4096, 50000, 1);
  // The relay takes each attempt and closes it unpaired.
  std::thread relay([&pair] {
    for (int attempt = 0; attempt < 2; ++attempt) {
      ScriptedConnection connection = pair.relay->accept();
      // Ends the thread when no connection arrives, so that a lost attempt shows in the checks
      // instead of a read on a bad socket.
      if (connection.socket < 0) return;
      connection.read(kRelayInitLength);
    }
  });
  // Runs in real time because the attempts use real sockets. The limit of 20 seconds is far beyond
  // the retries, so the result is the refusal and not a time-out.
  const u32 result = run_blocking(ptp::connect, {id, 20000000, 0}, false);
  testing_support::join_within(relay, "the stand-in relay");
  EXPECT_EQ(result, kAdhocErrorConnectionRefused);
  EXPECT_EQ(lines_with("[adhoc-net] ptp " + std::to_string(id) + " refused").size(), 1u);
  // The refusal sticks to the socket: later calls report it again and don't start a new attempt.
  EXPECT_EQ(call(ptp::connect, {id, 0, 1}), kAdhocErrorConnectionRefused);
  EXPECT_EQ(send(id, 10), kAdhocErrorConnectionRefused);
  EXPECT_EQ(call(ptp::flush, {id, 0, 1}), kAdhocErrorConnectionRefused);
}

TEST_F(AdhocPtpTest, StreamsPassThroughTheServerWithTheGamesSizesAndStates) {
  AdhocServer server;
  const std::uint16_t port = start_test_server(server);
  ASSERT_NE(port, 0);
  join_plaza(port);
  AdhocClient bea;
  bea.configure(link_config("127.0.0.1:" + std::to_string(port), "Bea", 2));
  bea.join_group("Plaza");
  ASSERT_TRUE(wait_until([&] { return AdhocClient::instance().peers().size() == 1 && bea.peers().size() == 1; }));
  EXPECT_EQ(call(pdp::init), 0u);

  // The game listens with a buffer of 1000 bytes; the second link connects.
  const u32 listener = listen(500, 1000, 0);
  // Error codes are at or above 0x80000000, so this proves that the result is an id.
  ASSERT_LT(listener, 0x80000000u);
  ASSERT_TRUE(wait_until([] { return !lines_with("listening socket 02:00:00:00:00:01 port 500").empty(); }));
  const std::int32_t outgoing = bea.open_ptp(600, kAdhocPtpOwnMac, 500, 100000, 200000, 5);
  u32 stream = kAdhocErrorWouldBlock;
  // The accept is polled and its answer kept in stream, which ends up as either the new id or an
  // error that the next check catches.
  ASSERT_TRUE(wait_until([&] { return (stream = call(ptp::accept, {listener, kPeerMacAt, kAdhocPtpPortAt, 0, 1})) != kAdhocErrorWouldBlock; }));
  ASSERT_LT(stream, 0x80000000u);
  EXPECT_GT(stream, listener);
  EXPECT_EQ(read_mac(memory(), kPeerMacAt), client_mac(2));
  EXPECT_EQ(memory().read16(kAdhocPtpPortAt), 600);
  ASSERT_TRUE(wait_until([&] { return bea.ptp_status(outgoing).state == kPtpEstablished; }));
  // An accepted stream is already connected, so connecting it again is answered with 0, and there
  // is nothing to flush yet.
  EXPECT_EQ(call(ptp::connect, {stream, 0, 1}), 0u);
  EXPECT_EQ(call(ptp::flush, {stream, 0, 1}), 0u);

  // A send takes what the buffer holds: 1000 of 4000 bytes.
  for (u32 i = 0; i < 4000; ++i) memory().store8(kAdhocPtpData + i, static_cast<std::uint8_t>(i * 3 + 1));
  u32 result = kAdhocErrorWouldBlock;
  // Repeats only while nothing could be taken. A partial send counts as success and ends the loop.
  ASSERT_TRUE(wait_until([&] { return (result = send(stream, 4000)) != kAdhocErrorWouldBlock; }));
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(memory().read32(kLength), 1000u);
  // A length of 0 is answered at once and sends nothing.
  EXPECT_EQ(send(stream, 0), 0u);
  EXPECT_EQ(memory().read32(kLength), 0u);
  // Still 1000 after the empty send, so that call added nothing to the stream.
  EXPECT_EQ(AdhocClient::instance().ptp_status(static_cast<std::int32_t>(stream)).bytes_sent, 1000u);
  // Sending returns when the bytes are buffered, not when they have arrived, so the other end has
  // to be waited for.
  ASSERT_TRUE(wait_until([&] { return bea.ptp_status(outgoing).waiting == 1000; }));
  std::string got(1000, '\0');
  EXPECT_EQ(bea.read_ptp(outgoing, reinterpret_cast<std::uint8_t*>(got.data()), got.size()), 1000u);
  EXPECT_EQ(got, read_bytes(kAdhocPtpData, 1000));
  // A span that runs past the end of guest memory is refused; nothing is
  // taken from it.
  memory().store32(kLength, 1000);
  EXPECT_EQ(call(ptp::send, {stream, tandril::test::kRamEnd - 0x100, kLength, 0, 1}), kAdhocErrorInvalidArgument);
  // The refused call must leave both the length word and the count of sent bytes alone.
  EXPECT_EQ(memory().read32(kLength), 1000u);
  EXPECT_EQ(AdhocClient::instance().ptp_status(static_cast<std::int32_t>(stream)).bytes_sent, 1000u);
  // The blocking flush ends once the relay has taken everything.
  EXPECT_EQ(run_blocking(ptp::flush, {stream, 10000000, 0}, false), 0u);

  // The status list: one entry fits 36 bytes, the listener (the lower id).
  memory().store32(kLength, kPtpStatEntrySize);
  EXPECT_EQ(call(ptp::stat, {kLength, kBuffer}), 0u);
  EXPECT_EQ(memory().read32(kLength), 36u);
  // The first word links to the next entry. It is 0 here because only one entry was written,
  // although two sockets exist.
  EXPECT_EQ(memory().read32(kBuffer), 0u);
  EXPECT_EQ(memory().read32(kBuffer + 4), listener);
  EXPECT_EQ(read_mac(memory(), kBuffer + 8), kAdhocPtpOwnMac);
  // A listener has no peer, so its peer MAC is all zeros.
  EXPECT_EQ(read_mac(memory(), kBuffer + 14), Mac{});
  EXPECT_EQ(memory().read16(kBuffer + 20), 500);
  // State 1 marks the listener, and the connected stream below shows 4 in the same place.
  EXPECT_EQ(memory().read32(kBuffer + 32), 1u);
  // Both, with a buffer of 80 bytes.
  bea.write_ptp(outgoing, reinterpret_cast<const std::uint8_t*>("0123456789"), 10);
  ASSERT_TRUE(wait_until([&] { return AdhocClient::instance().ptp_status(static_cast<std::int32_t>(stream)).waiting == 10; }));
  memory().store32(kLength, 100);
  // The buffer starts 4 bytes before the end of memory. The check after it shows that the 10
  // waiting bytes weren't used up by the refused call.
  EXPECT_EQ(call(ptp::recv, {stream, tandril::test::kRamEnd - 4, kLength, 0, 1}), kAdhocErrorInvalidArgument);
  EXPECT_EQ(AdhocClient::instance().ptp_status(static_cast<std::int32_t>(stream)).waiting, 10u);
  memory().store32(kLength, 80);
  // From here 40 bytes are left, enough for one entry of 36 but not for the 72 bytes of both. The
  // call is refused as a whole and the length word stays 80.
  EXPECT_EQ(call(ptp::stat, {kLength, tandril::test::kRamEnd - 40}), kAdhocErrorInvalidArgument);
  EXPECT_EQ(memory().read32(kLength), 80u);
  EXPECT_EQ(call(ptp::stat, {kLength, kBuffer}), 0u);
  // Only whole entries are written: 80 bytes hold two, and the last 8 stay unused.
  EXPECT_EQ(memory().read32(kLength), 72u);
  // The link is a guest address, here that of the second entry 36 bytes on.
  EXPECT_EQ(memory().read32(kBuffer), kBuffer + 36);
  const u32 second = kBuffer + 36;
  EXPECT_EQ(memory().read32(second), 0u);
  EXPECT_EQ(memory().read32(second + 4), stream);
  EXPECT_EQ(read_mac(memory(), second + 14), client_mac(2));
  EXPECT_EQ(memory().read16(second + 20), 500);
  EXPECT_EQ(memory().read16(second + 22), 600);
  EXPECT_EQ(memory().read32(second + 24), 0u);
  // Offset 28 holds the bytes waiting to be read, the 10 written by the other player.
  EXPECT_EQ(memory().read32(second + 28), 10u);
  EXPECT_EQ(memory().read32(second + 32), 4u);

  // The peer closes with the 10 bytes unread: they come first, then the
  // disconnection.
  bea.close_ptp(outgoing);
  // The disconnected state is awaited before reading, so that the receive proves unread data
  // outlives the connection.
  ASSERT_TRUE(wait_until([&] { return AdhocClient::instance().ptp_status(static_cast<std::int32_t>(stream)).state == kPtpDisconnected; }));
  EXPECT_EQ(recv(stream, 100), 0u);
  EXPECT_EQ(memory().read32(kLength), 10u);
  EXPECT_EQ(read_bytes(kBuffer, 10), "0123456789");
  EXPECT_EQ(recv(stream, 100), kAdhocErrorDisconnected);
  // The other calls report the disconnection as well, even connect, which answered 0 while the
  // stream was up.
  EXPECT_EQ(send(stream, 10), kAdhocErrorDisconnected);
  EXPECT_EQ(call(ptp::flush, {stream, 0, 1}), kAdhocErrorDisconnected);
  EXPECT_EQ(call(ptp::connect, {stream, 0, 1}), kAdhocErrorDisconnected);

  EXPECT_EQ(call(pdp::term), 0u);
  bea.shutdown();
  server.stop();
}

TEST_F(AdhocPtpTest, AWaitingConnectEndsWhenTheOtherEndAccepts) {
  AdhocServer server;
  const std::uint16_t port = start_test_server(server);
  ASSERT_NE(port, 0);
  join_plaza(port);
  AdhocClient bea;
  bea.configure(link_config("127.0.0.1:" + std::to_string(port), "Bea", 2));
  bea.join_group("Plaza");
  ASSERT_TRUE(wait_until([&] { return AdhocClient::instance().peers().size() == 1 && bea.peers().size() == 1; }));
  const std::int32_t listener = bea.listen_ptp(700, 4096, 1);
  ASSERT_NE(listener, 0);
  // The listening socket must be logged before the game connects, so the first attempt can already
  // find it.
  ASSERT_TRUE(wait_until([] { return !lines_with("listening socket 02:11:22:33:44:02 port 700").empty(); }));

  EXPECT_EQ(call(pdp::init), 0u);
  put_mac(kPeerMacAt, client_mac(2));
  const u32 id = open(0, 700, 4096, 200000, 5);
  ASSERT_LT(id, 0x80000000u);
  // Accepts on a second thread, because the blocking connect below holds this one until the other
  // end has answered.
  std::thread acceptor([&bea, listener] {
    wait_until([&] { return bea.accept_ptp(listener) != 0; });
  });
  const u32 result = run_blocking(ptp::connect, {id, 20000000, 0}, false);
  // The thread uses bea, so it has to be finished before bea is shut down and destroyed.
  testing_support::join_within(acceptor, "the listening player's accept");
  EXPECT_EQ(result, 0u);
  // The stream was opened with port 0, which leaves the choice to the link, and the first port it
  // gives out is 32768.
  EXPECT_EQ(AdhocClient::instance().ptp_status(static_cast<std::int32_t>(id)).local_port, 32768);
  EXPECT_EQ(call(pdp::term), 0u);
  bea.shutdown();
  server.stop();
}

}  // namespace
}  // namespace velmora::adhoc::testing
