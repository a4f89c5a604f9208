// The stand-alone ad hoc server: its port rule, name, provider and printed
// lines in process (a fake interface list and a discovery that stays on
// loopback), and the built program itself inside a network namespace of its
// own, where its announcements cannot reach the machine's networks.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "adhoc/adhoc_client.h"
#include "adhoc/adhoc_discovery.h"
#include "adhoc/adhoc_log.h"
#include "adhoc/adhoc_server.h"
#include "adhoc/net_interfaces.h"
#include "app/adhoc_server_mode.h"
#include "capped_wait.h"
#include "core/game_profile.h"
#include "required_tools.h"
#include "test_environment.h"
#include "test_support.h"

// Checks the ad hoc server mode in layers, from its port, name and banner functions up to the
// running program. ModeRun runs the mode on a thread with its output, host name, interfaces and
// discovery replaced, while ServerProcess starts the executable with its output in files. Tests of
// a served session wait with eventually until the server is up, log in an AdhocClient, watch a
// listening AdhocDiscovery for the change, then send a stop signal and check exit code and text.
// The outer namespace test builds a network and runs this same test binary again with an
// environment variable set, which lets the inner test through.
extern char** environ;

namespace velmora {
namespace {

namespace fs = std::filesystem;
using adhoc::AdhocClient;
using adhoc::AdhocDiscovery;
using adhoc::AdhocServer;
using adhoc::NetInterface;

const fs::path kAdhocServerModeProgram = fs::path(FARROW_TEST_BINARY_DIR) / "FarrowNative";
constexpr std::uint32_t kLoopback = 0x7F000001;

// Polls every 10 ms until the condition holds or the time is up. The steady clock keeps a change
// of the system time from stretching or cutting the wait, and the last check after the loop still
// counts a condition that came true during the final sleep.
bool eventually(const std::function<bool()>& condition, int seconds = 20) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// Binds to port 0 so that the kernel picks an unused port, reads the choice back with getsockname
// and closes the socket. The type is SOCK_STREAM or SOCK_DGRAM, since TCP and UDP ports are
// separate.
std::uint16_t free_port(int type) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t length = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Free for a listener: connections left in TIME_WAIT do not count.
bool tcp_port_free(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  // The address was left zero, which is INADDR_ANY, so a listener on one local address is enough
  // to make this bind fail.
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return free;
}

// P such that TCP P and P + 1 are free now, P not the default port.
std::uint16_t free_port_pair() {
  // The upper bound leaves room for port + 1. The default port is left out because the banner
  // prints it without a suffix, while callers expect "address:port". Callers must check for 0,
  // which means that 50 tries found no pair.
  for (int attempt = 0; attempt < 50; ++attempt) {
    const std::uint16_t port = free_port(SOCK_STREAM);
    if (port > 1024 && port < 65534 && port != adhoc::kDefaultServerPort && tcp_port_free(port + 1)) return port;
  }
  return 0;
}

// Addresses that differ in the last byte, so that each player is distinct; mac(5) shows in the log
// as 02:00:00:00:00:05.
adhoc::Mac mac(std::uint8_t last) { return adhoc::Mac{0x02, 0, 0, 0, 0, last}; }

// Builds the argument array as main would get it, with the words after the option. The pointers in
// argv point into the strings of args, so args must not change once they are taken, and the
// closing null is not part of the count.
std::optional<std::uint16_t> port_of(const std::vector<std::string>& words) {
  std::vector<std::string> args{"FarrowNative", "--adhoc-server"};
  args.insert(args.end(), words.begin(), words.end());
  std::vector<char*> argv;
  for (std::string& word : args) argv.push_back(word.data());
  argv.push_back(nullptr);
  return adhoc_server_port(static_cast<int>(args.size()), argv.data());
}

// No word at all gives the default port, but an empty word is refused. Reading stops at the first
// character that is not a digit, so "27400x" gives 27400, while "abc" has no leading digits. The
// upper end is 65534 because the server also takes the next port, and 65535 is the last there is.
// The long row of nines does not fit 64 bits and must be refused, not wrapped into the range.
TEST(AdhocServerMode, PortsFrom1024To65534AreTakenByTheirLeadingDigits) {
  struct Case {
    std::vector<std::string> words;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {{}, 27312},         {{"1024"}, 1024},      {{"65534"}, 65534},    {{"27400x"}, 27400},
      {{"27400", "more"}, 27400},                 {{"1023"}, std::nullopt}, {{"65535"}, std::nullopt},
      {{"abc"}, std::nullopt},                    {{""}, std::nullopt},    {{"-2000"}, std::nullopt},
      {{"99999999999999999999"}, std::nullopt},   {{"0"}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(port_of(c.words), c.port) << (c.words.empty() ? "(none)" : c.words[0]);
  }
}

// The second check follows whatever profile is active, and the third pins the text that the
// built-in profile gives.
TEST(AdhocServerMode, TheNameIsTheHostsElseTheTitleWordsServer) {
  EXPECT_EQ(adhoc_server_name("loft"), "loft");
  EXPECT_EQ(adhoc_server_name(""), std::string(game_profile().title_word) + " server");
  EXPECT_EQ(adhoc_server_name(""), "Farrow server");
}

TEST(AdhocServerMode, TheBannerListsOneJoinAddressPerInterface) {
  const std::vector<NetInterface> interfaces{{"192.168.7.2", "eth1", "Local network"},
                                             {"100.64.1.2", "tailscale0", "Tailscale"}};
  EXPECT_EQ(adhoc_server_banner(27400, "loft", interfaces),
            "Ad hoc server on TCP 27400 and 27401, announced on the local network as \"loft\".\n"
            "Players join with one of:\n"
            "  192.168.7.2:27400   (Local network, eth1)\n"
            "  100.64.1.2:27400   (Tailscale, tailscale0)\n"
            "Ctrl+C stops it.\n");
  EXPECT_EQ(adhoc_server_banner(27312, "loft", {interfaces[0]}),
            "Ad hoc server on TCP 27312 and 27313, announced on the local network as \"loft\".\n"
            "Players join with one of:\n"
            "  192.168.7.2   (Local network, eth1)\n"
            "Ctrl+C stops it.\n");
  EXPECT_EQ(adhoc_server_banner(65534, "loft", {}),
            "Ad hoc server on TCP 65534 and 65535, announced on the local network as \"loft\".\n"
            "Players join with one of:\n"
            "Ctrl+C stops it.\n");
}

// With nobody logged in, the provider gives the product code TQWZ73461. After that the first
// player's code stands, even when the second player brings another. Waiting for a count of 1
// before the second client is configured fixes who is first.
TEST(AdhocServerMode, TheProviderTakesTheFirstPlayersProductCode) {
  AdhocServer server;
  const std::uint16_t port = free_port_pair();
  ASSERT_NE(port, 0);
  ASSERT_TRUE(server.start(adhoc::AdhocServerOptions{port, false}));
  const std::function<adhoc::Announcement()> provider = adhoc_server_provider(server, "loft");
  adhoc::Announcement a = provider();
  EXPECT_EQ(a.name, "loft");
  EXPECT_EQ(a.product_code, "TQWZ73461");
  EXPECT_EQ(a.players, 0);
  // The provider leaves the ports and the instance id at zero, although the server is listening on
  // a real port.
  EXPECT_EQ(a.port, 0);
  EXPECT_EQ(a.relay_port, 0);
  EXPECT_EQ(a.instance_id, 0u);

  const std::string address = "127.0.0.1:" + std::to_string(port);
  AdhocClient first;
  first.configure(adhoc::LinkConfig{address, "Moss", mac(1), "ULUS12345"});
  ASSERT_TRUE(eventually([&] { return provider().players == 1; }));
  EXPECT_EQ(provider().product_code, "ULUS12345");
  AdhocClient second;
  second.configure(adhoc::LinkConfig{address, "Wren", mac(2), "TQWZ73461"});
  ASSERT_TRUE(eventually([&] { return provider().players == 2; }));
  EXPECT_EQ(provider().product_code, "ULUS12345");
}

// The mode in process on a thread, until a stop signal.
struct ModeRun {
  explicit ModeRun(std::uint16_t port, AdhocDiscovery* discovery) {
    // With the streams, host name and interface list fixed here, the banner can be compared as a
    // whole on any machine.
    seams.out = &out;
    seams.err = &err;
    seams.host_name = [] { return std::string("loft"); };
    seams.interfaces = [] { return std::vector<NetInterface>{{"192.168.7.2", "eth1", "Local network"}}; };
    seams.discovery = discovery;
    seams.ready = [this] { ready = true; };
    port_text = std::to_string(port);
    // Started last, once the seams and port_text are filled in, because the thread reads them
    // without a lock.
    thread = std::thread([this] {
      // The strings live on the thread's own stack for the whole run, so the pointers in argv stay
      // valid until run_adhoc_server returns.
      std::string words[] = {"FarrowNative", "--adhoc-server", port_text};
      char* argv[] = {words[0].data(), words[1].data(), words[2].data(), nullptr};
      code = run_adhoc_server(3, argv, seams);
      done = true;
    });
  }
  // Ends a run that a failed assertion left going, before the members the thread uses are
  // destroyed. The handler is called directly, because a real SIGTERM would kill the test program
  // if the mode had not installed its handler.
  ~ModeRun() {
    if (thread.joinable()) {
      handle_stop_signal(SIGTERM);
      testing_support::join_within(thread, "the server mode's run, asked to stop,");
    }
  }
  // Waits for the mode to end but does not ask it to, so a test must send a signal first unless
  // the mode ends by itself. Reading code after the join is what makes the plain int sound across
  // threads.
  int finish() {
    testing_support::join_within(thread, "the server mode's run");
    return code;
  }

  AdhocServerModeSeams seams;
  std::ostringstream out;
  std::ostringstream err;
  std::string port_text;
  std::atomic<bool> ready{false};
  // Set when the run has returned, so that a test waiting for ready also notices a mode that
  // failed to start and need not wait out the full time.
  std::atomic<bool> done{false};
  int code = -1;
  std::thread thread;
};

// Sends the broadcast to loopback and reports no interfaces. Announcer and listener must be given
// the same port to hear each other, and a freshly picked one keeps other discovery traffic out.
adhoc::DiscoverySeams loopback_seams(std::uint16_t discovery_port) {
  adhoc::DiscoverySeams seams;
  seams.discovery_port = discovery_port;
  seams.limited_broadcast = kLoopback;
  seams.interfaces = [] { return std::vector<adhoc::NetInterfaceInfo>{}; };
  return seams;
}

TEST(AdhocServerMode, RunsAnnouncesAndStopsOnSigterm) {
  const std::uint16_t discovery_port = free_port(SOCK_DGRAM);
  AdhocDiscovery announcer(loopback_seams(discovery_port));
  AdhocDiscovery listener(loopback_seams(discovery_port));
  listener.start_listening();
  const std::uint16_t port = free_port_pair();
  ASSERT_NE(port, 0);
  // Declared after the announcer, so it is destroyed first: the thread is joined while the
  // announcer still exists.
  ModeRun mode(port, &announcer);
  // The later kill depends on this wait. A SIGTERM that came before the mode had its handler in
  // place would end the whole test program.
  ASSERT_TRUE(eventually([&] { return mode.ready || mode.done; }));
  ASSERT_FALSE(mode.done) << mode.err.str();

  ASSERT_TRUE(eventually([&] { return listener.heard_hosts().size() == 1; }));
  const adhoc::HeardHost heard = listener.heard_hosts()[0];
  EXPECT_EQ(heard.name, "loft");
  EXPECT_EQ(heard.product_code, "TQWZ73461");
  EXPECT_EQ(heard.port, port);
  EXPECT_EQ(heard.relay_port, port + 1);
  EXPECT_EQ(heard.players, 0);

  {
    AdhocClient player;
    player.configure(adhoc::LinkConfig{"127.0.0.1:" + std::to_string(port), "Moss", mac(5), "ULUS12345"});
    ASSERT_TRUE(eventually([&] {
      const std::vector<adhoc::HeardHost> hosts = listener.heard_hosts();
      return hosts.size() == 1 && hosts[0].players == 1;
    }));
    EXPECT_EQ(listener.heard_hosts()[0].product_code, "ULUS12345");
    bool logged = false;
    for (const std::string& line : adhoc::AdhocLog::instance().lines()) {
      // Matches the end of the line because a log line has a prefix before the tag.
      logged = logged || line.ends_with("[adhoc-server] Moss (02:00:00:00:00:05, ULUS12345) logged in from 127.0.0.1");
    }
    EXPECT_TRUE(logged);
  }

  // A real signal reaches the handler the mode installed.
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_EQ(mode.finish(), 0);
  EXPECT_EQ(mode.out.str(),
            "Ad hoc server on TCP " + std::to_string(port) + " and " + std::to_string(port + 1) +
                ", announced on the local network as \"loft\".\nPlayers join with one of:\n  192.168.7.2:" +
                std::to_string(port) + "   (Local network, eth1)\nCtrl+C stops it.\n");
  EXPECT_EQ(mode.err.str(), "");
  // Stopped: the server's ports are free again and the client link is off.
  EXPECT_TRUE(tcp_port_free(port));
  EXPECT_EQ(AdhocClient::instance().link_state(), 0);
  // The handlers the mode replaced are back.
  struct sigaction now {};
  ::sigaction(SIGTERM, nullptr, &now);
  // SIG_DFL is what the test program had before the run, so finding it again shows that the
  // handler was put back.
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

// Covers the second signal, the one Ctrl+C sends; the banner and the ports are checked in the
// SIGTERM test.
TEST(AdhocServerMode, SigintStopsItToo) {
  const std::uint16_t discovery_port = free_port(SOCK_DGRAM);
  AdhocDiscovery announcer(loopback_seams(discovery_port));
  const std::uint16_t port = free_port_pair();
  ASSERT_NE(port, 0);
  ModeRun mode(port, &announcer);
  ASSERT_TRUE(eventually([&] { return mode.ready || mode.done; }));
  ASSERT_FALSE(mode.done) << mode.err.str();
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  EXPECT_EQ(mode.finish(), 0);
}

// Both runs end by themselves, so finish needs no signal. A busy port gives exit code 1 and a port
// outside the range gives 2; 1023 is one below the lowest allowed. The announcer is shared by both
// runs, so its zero count at the end covers the two of them.
TEST(AdhocServerMode, ABusyPortOrABadOneEndsBeforeAnythingStarts) {
  AdhocServer other;
  const std::uint16_t port = free_port_pair();
  ASSERT_NE(port, 0);
  ASSERT_TRUE(other.start(adhoc::AdhocServerOptions{port, false}));
  AdhocDiscovery announcer(loopback_seams(free_port(SOCK_DGRAM)));
  {
    ModeRun mode(port, &announcer);
    EXPECT_EQ(mode.finish(), 1);
    EXPECT_EQ(mode.err.str(),
              "Cannot start the ad hoc server: TCP port " + std::to_string(port) + " is in use by another program\n");
    EXPECT_EQ(mode.out.str(), "");
  }
  {
    ModeRun mode(1023, &announcer);
    EXPECT_EQ(mode.finish(), 2);
    EXPECT_EQ(mode.err.str(), "FarrowNative: --adhoc-server takes a port from 1024 to 65534\n");
  }
  EXPECT_FALSE(announcer.status().announcing);
  EXPECT_EQ(announcer.status().announcements_sent, 0u);
}

// ---- The built program in a network namespace ----

constexpr const char* kInsideNamespace = "FARROW_TEST_ADHOC_SERVER_NAMESPACE";

// A file that does not exist yet reads as an empty string, so output can be polled before the
// child has written anything.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The program started with --adhoc-server and its words, its output in files.
struct ServerProcess {
  // The name keeps the output files apart when several servers share a folder, as "server" and
  // "second" do.
  ServerProcess(const fs::path& folder, const std::string& name, const std::vector<std::string>& words)
      : out_file(folder / (name + ".out")), err_file(folder / (name + ".err")) {
    std::vector<std::string> args{"--adhoc-server"};
    args.insert(args.end(), words.begin(), words.end());
    pid = testing_support::start_child(kAdhocServerModeProgram, args, testing_support::child_environment(), out_file,
                                       err_file);
  }
  ~ServerProcess() {
    // Kills the child only if it was started and has not been reaped. Once waitpid has collected
    // it, the system may give its pid to another process.
    if (pid > 0 && code == kRunning) testing_support::kill_child(pid, "the server program");
  }
  std::string out() const { return read_text(out_file); }
  std::string err() const { return read_text(err_file); }
  // Waits (bounded) for the exit; the exit code, minus the signal, or
  // kRunning when it does not end.
  int wait_exit(int seconds = 20) {
    // WNOHANG makes each try return at once, so eventually keeps the time limit. An exit with 1
    // gives 1, and a death by SIGKILL, signal 9, gives -9.
    eventually(
        [&] {
          int status = 0;
          if (::waitpid(pid, &status, WNOHANG) != pid) return false;
          code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
          return true;
        },
        seconds);
    return code;
  }

  // Outside what wait_exit can store: exit codes run from 0 to 255 and signals are stored as
  // negative numbers.
  static constexpr int kRunning = 1000;
  fs::path out_file;
  fs::path err_file;
  pid_t pid = -1;
  int code = kRunning;
};

// Works out the name with the functions under test, because the real program uses the host name of
// whatever machine runs the tests.
std::string announced_name() { return adhoc_server_name(adhoc::local_host_name()); }

std::string banner_head(std::uint16_t port) {
  return "Ad hoc server on TCP " + std::to_string(port) + " and " + std::to_string(port + 1) +
         ", announced on the local network as \"" + announced_name() + "\".\nPlayers join with one of:\n";
}

TEST(AdhocServerNamespace, Inside) {
  if (std::getenv(kInsideNamespace) == nullptr) GTEST_SKIP() << "runs only inside the namespace the outer case makes";
  testing_support::TempDir folder;
  adhoc::AdhocDiscovery listener;
  listener.start_listening();

  // A free port: players log in, the announcement counts them, SIGTERM ends it.
  const std::uint16_t port = free_port_pair();
  ASSERT_NE(port, 0);
  ServerProcess server(folder.path, "server", {std::to_string(port)});
  ASSERT_GT(server.pid, 0);
  // This is the banner's last line, so once it is there the whole text can be compared.
  ASSERT_TRUE(eventually([&] { return server.out().ends_with("Ctrl+C stops it.\n"); })) << server.err();
  EXPECT_EQ(server.out(), banner_head(port) + "  192.168.7.2:" + std::to_string(port) +
                              "   (Local network, eth1)\nCtrl+C stops it.\n");
  ASSERT_TRUE(eventually([&] { return listener.heard_hosts().size() == 1; }));
  EXPECT_EQ(listener.heard_hosts()[0].name, announced_name());
  EXPECT_EQ(listener.heard_hosts()[0].product_code, "TQWZ73461");
  EXPECT_EQ(listener.heard_hosts()[0].players, 0);
  EXPECT_EQ(listener.heard_hosts()[0].address, "192.168.7.2");
  {
    AdhocClient player;
    player.configure(adhoc::LinkConfig{"127.0.0.1:" + std::to_string(port), "Wren", mac(7), "TQWZ73461"});
    EXPECT_TRUE(eventually([&] {
      return server.err().find("[adhoc-server] Wren (02:00:00:00:00:07, TQWZ73461) logged in from 127.0.0.1\n") !=
             std::string::npos;
    })) << server.err();
    // The listener learns of the player from a later announcement, so the count has to be waited
    // for as well as the log line.
    EXPECT_TRUE(eventually([&] { return listener.heard_hosts().size() == 1 && listener.heard_hosts()[0].players == 1; }));

    // A second server on the same port cannot start.
    ServerProcess second(folder.path, "second", {std::to_string(port)});
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_NE(second.err().find("Cannot start the ad hoc server: TCP port " + std::to_string(port) +
                                " is in use by another program\n"),
              std::string::npos)
        << second.err();
    EXPECT_EQ(second.out(), "");
  }
  ASSERT_EQ(::kill(server.pid, SIGTERM), 0);
  EXPECT_EQ(server.wait_exit(), 0) << server.err();

  // The default port gives bare addresses; the ends of the range are taken.
  for (const std::uint16_t edge : {std::uint16_t{27312}, std::uint16_t{1024}, std::uint16_t{65534}}) {
    ServerProcess run(folder.path, "edge" + std::to_string(edge), {std::to_string(edge)});
    ASSERT_TRUE(eventually([&] { return run.out().ends_with("Ctrl+C stops it.\n"); })) << run.err();
    const std::string suffix = edge == 27312 ? "" : ":" + std::to_string(edge);
    EXPECT_EQ(run.out(), banner_head(edge) + "  192.168.7.2" + suffix + "   (Local network, eth1)\nCtrl+C stops it.\n");
    ASSERT_EQ(::kill(run.pid, SIGINT), 0);
    EXPECT_EQ(run.wait_exit(), 0) << run.err();
  }
  listener.shutdown();
}

// Skips itself in the inner run and skips where namespaces cannot be made. Otherwise it starts
// this binary again under unshare, where -r maps the user to root so that ip may configure links,
// and -n gives an empty network.
TEST(AdhocServerNamespace, TheProgramServesAnnouncesAndStopsInANamespaceOfItsOwn) {
  if (std::getenv(kInsideNamespace) != nullptr) GTEST_SKIP() << "the inner run";
  FARROW_REQUIRE_BUILT_PROGRAM(kAdhocServerModeProgram);
  if (std::system("unshare -rn true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no user and network namespaces here (unshare -rn failed)";
  }
  // readlink does not end the text with a zero, so the buffer starts zeroed and its last byte is
  // held back.
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  testing_support::TempDir folder;
  const std::string output = (folder.path / "namespace.out").string();
  // A dummy interface where the kernel has them, else one end of a pair.
  const std::string script =
      "set -e; ip link set lo up; "
      "ip link add eth1 type dummy 2>/dev/null || ip link add eth1 type veth peer name e1p; "
      "ip addr add 192.168.7.2/24 dev eth1; ip link set eth1 up; "
      "if ip link show e1p >/dev/null 2>&1; then ip link set e1p up; fi; " +
      std::string(kInsideNamespace) + "=1 exec '" + self + "' --gtest_filter=AdhocServerNamespace.Inside";
  // The script is wrapped in double quotes, so it may use single quotes inside but no double
  // quotes.
  const std::string command = "unshare -rn sh -c \"" + script + "\" > '" + output + "' 2>&1";
  const int status = testing_support::run_shell(command);
  const std::string text = read_text(output);
  // Some kernels have neither link type; that is a lack of the machine and not a failure.
  if (status != 0 && text.find("Unknown device type") != std::string::npos) {
    GTEST_SKIP() << "no virtual interfaces in the namespace: " << text;
  }
  EXPECT_EQ(status, 0) << text;
  // A zero status is not enough, because a skipped test or a filter that matches nothing also
  // exits with 0. The text must show that one test really passed.
  EXPECT_NE(text.find("[  PASSED  ] 1 test"), std::string::npos) << text;
  EXPECT_EQ(text.find("SKIPPED"), std::string::npos) << text;
}

}  // namespace
}  // namespace velmora
