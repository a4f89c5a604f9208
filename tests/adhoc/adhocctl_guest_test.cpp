// The guest test kit's ad hoc control program run by two copies of the built
// program at once against an ad hoc server of this process on 127.0.0.1.
// Each copy makes the group, hears event 1 and finds the other player in its
// peer list; the test then lets both leave. Every wait is bounded.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "guest_player.h"
#include "required_tools.h"

namespace velmora::adhoc::testing {
namespace {

TEST(AdhocctlGuest, TwoCopiesMakeTheSameGroupAndSeeEachOther) {
  FARROW_REQUIRE_GUEST_PROGRAM(guest_program("adhocctl"));
  AdhocServer server;
  const std::uint16_t port = start_guest_server(server);
  ASSERT_NE(port, 0);

  GuestPlayer ann("adhocctl", "Ann", Mac{0x02, 0, 0, 0, 0, 1}, port);
  GuestPlayer bea("adhocctl", "Bea", Mac{0x02, 0, 0, 0, 0, 2}, port);
  ASSERT_GT(ann.pid, 0);
  ASSERT_GT(bea.pid, 0);

  // Both have found the other before either may leave.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  wait_then_let_go({&ann, &bea}, {"peer Bea\n", "peer Ann\n"}, deadline);
  const int ann_code = ann.wait_exit(deadline + std::chrono::seconds(30));
  const int bea_code = bea.wait_exit(deadline + std::chrono::seconds(30));

  const auto expected = [](const std::string& other) {
    return "init 0x00000000\n"
           "handler 1\n"
           "create 0x00000000\n"
           "event 1 error 0x00000000 arg 0x00001234\n"
           "peer list 0x00000000\n"
           "peers 1\n"
           "peer " + other + "\n"
           "event 2 error 0x00000000 arg 0x00001234\n"
           "disconnect 0x00000000\n"
           "term 0x00000000\n";
  };
  EXPECT_EQ(ann_code, 4) << ann.err();
  EXPECT_EQ(bea_code, 4) << bea.err();
  EXPECT_EQ(ann.guest(), expected("Bea")) << ann.err();
  EXPECT_EQ(bea.guest(), expected("Ann")) << bea.err();
  server.stop();
}

}  // namespace
}  // namespace velmora::adhoc::testing
