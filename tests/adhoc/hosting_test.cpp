// Hosting and joining: the in-process server on free ports, its
// announcements through a discovery that stays on loopback (never the
// machine's networks), the own client link pointed at it, the settings
// changed and saved, and the shut-down at exit.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "adhoc/adhoc_discovery.h"
#include "adhoc/adhoc_host.h"
#include "adhoc/adhoc_shutdown.h"
#include "adhoc/register_adhoc.h"
#include "adhoc_hle_fixture.h"

namespace velmora::adhoc::testing {
namespace {

constexpr std::uint32_t kLoopback = 0x7F000001;

// A UDP port nobody holds right now.
std::uint16_t free_udp_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t length = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Discovery on loopback only: announcements go to 127.0.0.1 on a free port,
// and no interface is listed.
DiscoverySeams hosting_loopback_seams(std::uint16_t discovery_port) {
  DiscoverySeams seams;
  seams.discovery_port = discovery_port;
  seams.limited_broadcast = kLoopback;
  seams.interfaces = [] { return std::vector<NetInterfaceInfo>{}; };
  return seams;
}

// The threads of this process.
int thread_count() {
  int count = 0;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(tasks)) {
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(tasks);
  }
  return count;
}

class HostingTest : public AdhocHleTest {
 protected:
  void SetUp() override {
    AdhocHleTest::SetUp();
    const std::uint16_t discovery_port = free_udp_port();
    announcer = std::make_unique<AdhocDiscovery>(hosting_loopback_seams(discovery_port));
    listener = std::make_unique<AdhocDiscovery>(hosting_loopback_seams(discovery_port));
    listener->start_listening();
    adhoc_host_services().discovery = announcer.get();
  }

  void TearDown() override {
    adhoc_shutdown();
    listener.reset();
    announcer.reset();
    reset_adhoc_host();
    AdhocHleTest::TearDown();
  }

  // Hosts on a free pair of ports; answers P (0 when none could be had).
  std::uint16_t host() {
    for (int attempt = 0; attempt < 20; ++attempt) {
      const std::uint16_t candidate = free_port_pair();
      if (candidate == 0) continue;
      current_settings().host_port = candidate;
      if (adhoc_host_start()) return candidate;
    }
    return 0;
  }

  // The players count of the hosted session as the listener hears it.
  std::int32_t heard_players() const {
    const std::vector<HeardHost> hosts = listener->heard_hosts();
    return hosts.size() == 1 ? hosts[0].players : -1;
  }

  std::unique_ptr<AdhocDiscovery> announcer;
  std::unique_ptr<AdhocDiscovery> listener;
};

TEST_F(HostingTest, TheLinkAddressIsTheHostedServerAndTheDefaultPortIsLeftOut) {
  current_settings().server = "192.0.2.7:27400";
  EXPECT_EQ(adhoc_server_address(), "192.0.2.7:27400");
  const std::uint16_t port = host();
  ASSERT_NE(port, 0);
  EXPECT_TRUE(adhoc_is_hosting());
  EXPECT_TRUE(adhoc_session_active());
  EXPECT_EQ(adhoc_server_address(), "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(adhoc_host_status().port, port);
  EXPECT_EQ(adhoc_host_status().relay_port, port + 1);
  adhoc_host_stop();
  EXPECT_FALSE(adhoc_is_hosting());
  EXPECT_FALSE(adhoc_session_active());
  EXPECT_EQ(adhoc_server_address(), "192.0.2.7:27400");
  EXPECT_EQ(lines_with("[adhoc] stopped hosting").size(), 1u);

  // The default port: the address alone. The machine may hold the port
  // itself; then only the rule is shown.
  current_settings().host_port = kDefaultServerPort;
  if (!adhoc_host_start()) {
    {
      const std::lock_guard lock(adhoc_host_state().mutex);
      adhoc_host_state().port = kDefaultServerPort;
    }
    EXPECT_EQ(adhoc_server_address(), "127.0.0.1");
    const std::lock_guard lock(adhoc_host_state().mutex);
    adhoc_host_state().port = 0;
    return;
  }
  EXPECT_EQ(adhoc_server_address(), "127.0.0.1");
}

TEST_F(HostingTest, ASecondStartKeepsTheSessionAndLogsNothing) {
  const std::uint16_t port = host();
  ASSERT_NE(port, 0);
  current_settings().host_port = port == 65000 ? 65002 : 65000;
  EXPECT_TRUE(adhoc_host_start());
  EXPECT_EQ(adhoc_host_status().port, port);
  EXPECT_EQ(lines_with("[adhoc] hosting a session").size(), 1u);
  EXPECT_EQ(adhoc_host_error(), "");
}

TEST_F(HostingTest, ABusyPortFailsAndItsReasonStaysUntilTheNextStart) {
  AdhocServer other;
  const std::uint16_t port = start_test_server(other);
  ASSERT_NE(port, 0);
  current_settings().host_port = port;
  EXPECT_FALSE(adhoc_host_start());
  EXPECT_FALSE(adhoc_is_hosting());
  const std::string reason = "TCP port " + std::to_string(port) + " is in use by another program";
  EXPECT_EQ(adhoc_host_error(), reason);
  EXPECT_EQ(lines_with("[adhoc-server] cannot start: " + reason).size(), 1u);
  EXPECT_TRUE(lines_with("[adhoc] hosting a session").empty());
  EXPECT_EQ(adhoc_server_address(), "");
  adhoc_host_stop();
  EXPECT_EQ(adhoc_host_error(), reason) << "a stop keeps it";

  other.stop();
  EXPECT_TRUE(adhoc_host_start());
  EXPECT_EQ(adhoc_host_error(), "");
}

TEST_F(HostingTest, HostingSwitchesAdhocPlayOnUnlessASwitchSetsIt) {
  ASSERT_FALSE(current_settings().adhoc);
  ASSERT_NE(host(), 0);
  EXPECT_TRUE(current_settings().adhoc);
  EXPECT_NE(settings_file().find("network.adhoc=1\n"), std::string::npos) << settings_file();
}

TEST_F(HostingTest, TheAdhocSwitchKeepsTheSettingAsItIs) {
  ::setenv("FARROW_ADHOC", "0", 1);
  reset_settings_for_testing();
  ASSERT_FALSE(current_settings().adhoc);
  ASSERT_NE(host(), 0);
  EXPECT_FALSE(current_settings().adhoc);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(data_dir) / "settings.ini"));
}

TEST_F(HostingTest, TheAnnouncementCountsEveryPlayerTheOwnLinkIncluded) {
  current_settings().nickname = "Wren";
  const std::uint16_t port = host();
  ASSERT_NE(port, 0);
  ASSERT_TRUE(wait_until([&] { return heard_players() >= 0; }));
  HeardHost heard = listener->heard_hosts()[0];
  EXPECT_EQ(heard.name, "Wren");
  EXPECT_EQ(heard.product_code, "TQWZ73461");
  EXPECT_EQ(heard.port, port);
  EXPECT_EQ(heard.players, 0) << "the own link has not logged in yet";

  // The game starts its ad hoc play: the link goes to the hosted server.
  adhoc_hle_state().adhocctl_initialised = true;
  adhoc_apply_settings(false);
  ASSERT_TRUE(wait_until([] { return AdhocClient::instance().link_state() == 2; }));
  EXPECT_TRUE(wait_until([&] { return heard_players() == 1; }));

  // A player of another game on the same server counts too.
  AdhocClient other;
  other.configure(LinkConfig{"127.0.0.1:" + std::to_string(port), "Moss", test_mac(9), "ULUS99999"});
  EXPECT_TRUE(wait_until([&] { return heard_players() == 2; }));
  EXPECT_EQ(listener->heard_hosts()[0].product_code, "TQWZ73461");
}

TEST_F(HostingTest, JoiningStopsTheHostedServerAndPointsTheLinkElsewhere) {
  adhoc_hle_state().adhocctl_initialised = true;
  const std::uint16_t port = host();
  ASSERT_NE(port, 0);
  AdhocClient guest;
  guest.configure(LinkConfig{"127.0.0.1:" + std::to_string(port), "Moss", test_mac(9), "TQWZ73461"});
  ASSERT_TRUE(wait_until([&] { return guest.link_state() == 2; }));

  AdhocServer elsewhere;
  const std::uint16_t other_port = start_test_server(elsewhere);
  ASSERT_NE(other_port, 0);
  const std::string address = "127.0.0.1:" + std::to_string(other_port);
  adhoc_join_session(address);
  EXPECT_FALSE(adhoc_is_hosting());
  EXPECT_EQ(current_settings().server, address);
  EXPECT_EQ(current_settings().recent, std::vector<std::string>{address});
  EXPECT_EQ(adhoc_server_address(), address);
  EXPECT_EQ(lines_with("[adhoc] joining the session at " + address).size(), 1u);
  EXPECT_TRUE(lines_with("[adhoc] stopped hosting").empty());
  EXPECT_NE(settings_file().find("network.server=" + address + "\n"), std::string::npos) << settings_file();
  // The hosted server's players were disconnected; the own link logs in
  // at the joined server.
  EXPECT_TRUE(wait_until([&] { return guest.link_state() != 2; }));
  EXPECT_TRUE(wait_until([&] { return elsewhere.status().players.size() == 1; }));
  EXPECT_TRUE(wait_until([&] { return !announcer->status().announcing; }));
}

TEST_F(HostingTest, RecentSessionsKeepTheLastFiveMostRecentFirst) {
  for (int i = 1; i <= 6; ++i) adhoc_join_session("10.0.0." + std::to_string(i));
  const std::vector<std::string> five{"10.0.0.6", "10.0.0.5", "10.0.0.4", "10.0.0.3", "10.0.0.2"};
  EXPECT_EQ(current_settings().recent, five);
  EXPECT_EQ(current_settings().server, "10.0.0.6");
  EXPECT_TRUE(current_settings().adhoc);
  adhoc_join_session("10.0.0.4");
  EXPECT_EQ(current_settings().recent,
            (std::vector<std::string>{"10.0.0.4", "10.0.0.6", "10.0.0.5", "10.0.0.3", "10.0.0.2"}));
  EXPECT_NE(settings_file().find("network.recent=10.0.0.4,10.0.0.6,10.0.0.5,10.0.0.3,10.0.0.2\n"), std::string::npos)
      << settings_file();

  // Empty text does nothing.
  adhoc_join_session("");
  EXPECT_EQ(current_settings().recent.front(), "10.0.0.4");
  EXPECT_EQ(lines_with("[adhoc] joining the session at").size(), 7u);
}

TEST_F(HostingTest, JoiningLeavesSettingsThatSwitchesSetAlone) {
  ::setenv("FARROW_ADHOC_SERVER", "192.0.2.1", 1);
  ::setenv("FARROW_ADHOC", "0", 1);
  reset_settings_for_testing();
  adhoc_join_session("10.0.0.9:27400");
  EXPECT_EQ(current_settings().server, "192.0.2.1");
  EXPECT_FALSE(current_settings().adhoc);
  EXPECT_EQ(current_settings().recent, std::vector<std::string>{"10.0.0.9:27400"});
  const std::string file = settings_file();
  EXPECT_NE(file.find("network.recent=10.0.0.9:27400\n"), std::string::npos) << file;
  EXPECT_EQ(file.find("network.server=192.0.2.1"), std::string::npos) << file;
}

TEST_F(HostingTest, ShutdownEndsHostingDiscoveryAndTheLinkWithNoThreadLeft) {
  adhoc_hle_state().adhocctl_initialised = true;
  AdhocClient::instance();
  // The test's listener, announcer and the client link among them.
  const int before = thread_count();
  listener.reset();
  const std::uint16_t port = host();
  ASSERT_NE(port, 0);
  ASSERT_TRUE(wait_until([] { return AdhocClient::instance().link_state() == 2; }));
  adhoc_shutdown();
  EXPECT_FALSE(adhoc_is_hosting());
  EXPECT_EQ(adhoc_server_address(), "");
  EXPECT_EQ(AdhocClient::instance().link_state(), 0);
  // Gone: the listener's thread, the server's, the announcer's and the
  // client link's. A thread leaves the process's list a moment after its
  // join has returned.
  EXPECT_TRUE(wait_until([&] { return thread_count() == before - 3; })) << thread_count() << " threads, not "
                                                                         << before - 3;
}

}  // namespace
}  // namespace velmora::adhoc::testing
