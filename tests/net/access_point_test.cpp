// The access point with host networking: handler ids, the guest calls queued
// for every transition, the state and the information items, over a fixed
// list of host interface addresses (never the machine's own).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/switches.h"
#include "net/access_point.h"
#include "socket_fixture.h"

namespace velmora::test {
namespace {

constexpr u32 kInfo = 0x08A30000;
// These are bare guest addresses: the tests compare the calls queued for them and never run them.
constexpr u32 kHandlerA = 0x08B00000;
constexpr u32 kHandlerB = 0x08B00100;

// One queued guest call as "pc(a0, a1, a2, a3, t0)".
std::string call_text(const tandril::GuestCall& call) {
  // The address is shown in hex and the arguments in decimal, and only the first count of them, so
  // a call queued with four arguments instead of five gives a shorter text.
  std::string text = hex_u32(call.pc) + "(";
  for (u32 i = 0; i < call.count; ++i) text += (i ? ", " : "") + std::to_string(call.arguments[i]);
  return text + ")";
}

class AccessPoint : public NetSocketTest {
 protected:
  void SetUp() override {
    NetSocketTest::SetUp();
    use_addresses({"192.168.1.23"});
  }
  void TearDown() override {
    // One test installs a lambda that refers to a local of its own body, so it has to go before
    // anything reads the list after that test.
    reset_access_point_services();
    NetSocketTest::TearDown();
  }
  void use_addresses(std::vector<std::string> addresses) {
    // The lambda holds its own copy of the list, as it is called after this function has returned.
    access_point_services().interface_addresses = [addresses] { return addresses; };
  }
  // The queued guest calls since the last look, and forgets them.
  std::vector<std::string> take_queued() {
    std::vector<std::string> out;
    for (const tandril::GuestCall& call : kernel().pending_calls) out.push_back(call_text(call));
    kernel().pending_calls.clear();
    return out;
  }
  std::string info_text(u32 code) {
    // The buffer starts without a zero byte, so a text that ends in the right place shows that the
    // call wrote the terminator.
    for (u32 i = 0; i < 128; ++i) memory().store8(kInfo + i, 0xAA);
    EXPECT_EQ(call(infra::apctl_get_info, {code, kInfo}), 0u) << code;
    std::string text;
    for (u32 i = 0; i < 128 && memory().read8(kInfo + i) != 0; ++i) text += static_cast<char>(memory().read8(kInfo + i));
    return text;
  }
  u32 info_word(u32 code) {
    // The pattern shows how many bytes an item writes: a one-byte 0x64 leaves 0xAAAAAA64.
    memory().store32(kInfo, 0xAAAAAAAA);
    EXPECT_EQ(call(infra::apctl_get_info, {code, kInfo}), 0u) << code;
    return memory().read32(kInfo);
  }
};

TEST_F(AccessPoint, HandlerIdsAreNeverReused) {
  EXPECT_EQ(call(infra::apctl_add_handler, {kHandlerA, 7}), 1u);
  EXPECT_EQ(call(infra::apctl_add_handler, {kHandlerA, 8}), 2u);
  EXPECT_EQ(call(infra::apctl_del_handler, {1}), 0u);
  EXPECT_EQ(call(infra::apctl_del_handler, {42}), 0u);
  // Ids count up from 1 for each registration, even of the same address. Removing 1 does not free
  // it, so the next id is 3; removing the unknown 42 succeeds and changes nothing.
  EXPECT_EQ(call(infra::apctl_add_handler, {kHandlerB, 9}), 3u);
  EXPECT_EQ(inet_errno_state().apctl_handlers.size(), 2u);
}

TEST_F(AccessPoint, ConnectAndDisconnectQueueEveryHandlerForEveryStep) {
  call(infra::apctl_add_handler, {kHandlerA, 7});
  call(infra::apctl_add_handler, {kHandlerB, 8});
  EXPECT_EQ(call(infra::apctl_disconnect), 0u);  // not connected: nothing happens
  EXPECT_TRUE(take_queued().empty());
  EXPECT_EQ(call(infra::apctl_connect, {0}), 0u);
  // The arguments are the old state, the new state, the event, 0 and the value given at
  // registration. Both handlers get a step before the next step is queued.
  EXPECT_EQ(take_queued(), (std::vector<std::string>{
                               "0x08B00000(0, 2, 0, 0, 7)", "0x08B00100(0, 2, 0, 0, 8)",
                               "0x08B00000(2, 3, 3, 0, 7)", "0x08B00100(2, 3, 3, 0, 8)",
                               "0x08B00000(3, 4, 4, 0, 7)", "0x08B00100(3, 4, 4, 0, 8)",
                           }));
  EXPECT_EQ(inet_errno_state().apctl_state, 4);
  // In state 4 both ways of connecting queue nothing.
  EXPECT_EQ(call(infra::apctl_connect, {0}), 0u);
  apctl_connect_for_netconf();
  EXPECT_TRUE(take_queued().empty());
  EXPECT_EQ(call(infra::apctl_disconnect), 0u);
  EXPECT_EQ(take_queued(), (std::vector<std::string>{"0x08B00000(4, 0, 5, 0, 7)", "0x08B00100(4, 0, 5, 0, 8)"}));
  apctl_connect_for_netconf();
  // Three steps for two handlers.
  EXPECT_EQ(take_queued().size(), 6u);
}

TEST_F(AccessPoint, TransitionsAndCallsAreTraced) {
  setenv("FARROW_TRACE_NET", "1", 1);
  // The cached switches are dropped after the variable is set, so that the next look finds the new
  // value.
  reset_cached_switches();
  // Traced calls end with the return address, so it needs a fixed value.
  ctx().gpr[reg::ra] = 0x08804000;
  ::testing::internal::CaptureStderr();
  call(infra::apctl_connect, {0});
  memory().store32(kInfo, 0xAAAAAAAA);
  call(infra::apctl_get_state, {kInfo});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[net] apctl state 0 -> 2 event 0\n"
            "[net] apctl state 2 -> 3 event 3\n"
            "[net] apctl state 3 -> 4 event 4\n"
            "[net] sceNetApctlConnect(0x00000000) = 0x00000000 ra=0x08804000\n"
            "[net] sceNetApctlGetState(0x08A30000) = 0x00000000 state 4 ra=0x08804000\n");
  EXPECT_EQ(memory().read32(kInfo), 4u);
  EXPECT_EQ(call(infra::apctl_get_state, {0}), 0u);
}

TEST_F(AccessPoint, NoInformationBeforeConnecting) {
  setenv("FARROW_TRACE_NET", "1", 1);
  reset_cached_switches();
  memory().store32(kInfo, 0xAAAAAAAA);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(call(infra::apctl_get_info, {8, kInfo}), 0x80410A04u);
  const std::string trace = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(trace.find(") = 0x80410A04 not connected ra="), std::string::npos) << trace;
  // A refused call leaves the guest's buffer as it was.
  EXPECT_EQ(memory().read32(kInfo), 0xAAAAAAAAu);
}

TEST_F(AccessPoint, TheInformationDescribesTheHostsFirstAddress) {
  call(infra::apctl_connect, {0});
  EXPECT_EQ(info_text(8), "192.168.1.23");
  EXPECT_EQ(info_text(10), "192.168.1.1");
  EXPECT_EQ(info_text(11), "192.168.1.1");
  EXPECT_EQ(info_text(9), "255.255.255.0");
  EXPECT_EQ(info_text(12), "0.0.0.0");
  EXPECT_EQ(info_text(0), "Velmora");
  EXPECT_EQ(info_text(2), "Velmora");
  // An empty text still needs its zero byte written, or the 0xAA filling would show.
  EXPECT_EQ(info_text(14), "");
  EXPECT_EQ(info_word(3), 7u);
  EXPECT_EQ(info_word(4), 0u);
  EXPECT_EQ(info_word(13), 0u);
  EXPECT_EQ(info_word(20), 0u);
  EXPECT_EQ(info_word(1), 0x00000002u);  // the BSSID's first four bytes
  EXPECT_EQ(info_word(5), 0xAAAAAA64u);  // one byte each
  EXPECT_EQ(info_word(6), 0xAAAAAA06u);
  EXPECT_EQ(info_word(7), 0xAAAAAA00u);
  EXPECT_EQ(info_word(15), 0xAAAA0000u);
  // No buffer: nothing written, still a success.
  EXPECT_EQ(call(infra::apctl_get_info, {8, 0}), 0u);
}

TEST_F(AccessPoint, TheHostAddressSkipsEmptyAndIpv6TextsAndFallsBackToLoopback) {
  use_addresses({"", "fe80::1", "10.1.2.3", "192.168.1.23"});
  EXPECT_EQ(host_ipv4_text(), "10.1.2.3");
  use_addresses({});
  EXPECT_EQ(host_ipv4_text(), "127.0.0.1");
  call(infra::apctl_connect, {0});
  EXPECT_EQ(info_text(8), "127.0.0.1");
  EXPECT_EQ(info_text(10), "127.0.0.1");
  // A text without a dot gets ".1" appended. The new list shows without connecting again, as
  // nothing is kept from the connect.
  use_addresses({"10"});
  EXPECT_EQ(info_text(11), "10.1");
  reset_access_point_services();
  EXPECT_EQ(host_ipv4_text(), "127.0.0.1");
}

TEST_F(AccessPoint, TheListIsReadForEveryItem) {
  int reads = 0;
  access_point_services().interface_addresses = [&reads] {
    ++reads;
    return std::vector<std::string>{"10.0.0.9"};
  };
  call(infra::apctl_connect, {0});
  info_word(3);
  info_text(8);
  // One read for item 3, which does not show the address, and one for item 8; connecting adds
  // none.
  EXPECT_EQ(reads, 2);
}

}  // namespace
}  // namespace velmora::test
