/*
 * Runs the ad hoc server as a console program: it reads the port, starts the server, announces it
 * through discovery, prints the join addresses and sleeps until a signal sets a shared flag. The
 * announcement provider reads the live server on each call, so discovery has to be shut down
 * before the server is destroyed. Every host-facing piece can be replaced through the seams, and
 * an unset seam falls back to the real one.
 */
#include "app/adhoc_server_mode.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <iostream>
#include <memory>
#include <thread>
#include <utility>

#include "adhoc/adhoc_client.h"
#include "core/game_profile.h"

namespace velmora {

namespace {

constexpr std::uint32_t kLowestPort = 1024;
// One below the highest TCP port, since the server also uses a second port, which the usage text
// describes as the next one up.
constexpr std::uint32_t kHighestPort = 65534;
// The wait loop looks at the flag once per interval, so a stop takes effect up to about 200 ms
// after the signal.
constexpr auto kStopLook = std::chrono::milliseconds(200);

// Written by the signal handler and read by the wait loop; it is the only state they share.
std::atomic<bool> server_stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler stores the flag");

// The stop handler for SIGINT and SIGTERM while the mode waits, and the
// handlers it replaced, given back when the mode returns.
struct StopHandlers {
  StopHandlers() {
    struct sigaction action {};
    action.sa_handler = &handle_stop_signal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, &previous_int);
    ::sigaction(SIGTERM, &action, &previous_term);
  }
  ~StopHandlers() {
    ::sigaction(SIGINT, &previous_int, nullptr);
    ::sigaction(SIGTERM, &previous_term, nullptr);
  }
  // A copy would put the previous handlers back a second time when destroyed.
  StopHandlers(const StopHandlers&) = delete;
  StopHandlers& operator=(const StopHandlers&) = delete;

  struct sigaction previous_int {};
  struct sigaction previous_term {};
};

}  // namespace

std::optional<std::uint16_t> adhoc_server_port(int argc, char** argv) {
  // argv[1] is the mode's own word, so a port is present only from three arguments on.
  if (argc <= 2) return adhoc::kDefaultServerPort;
  std::uint32_t value = 0;
  for (const char* p = argv[2]; std::isdigit(static_cast<unsigned char>(*p)) != 0; ++p) {
    value = value * 10 + static_cast<std::uint32_t>(*p - '0');
    // Tested after each digit, so the value cannot overflow: it is at most 65534 * 10 + 9 = 655349
    // here. "8080abc" stops at the letter and gives 8080, while "70000" ends here.
    if (value > kHighestPort) return std::nullopt;
  }
  if (value < kLowestPort) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::string adhoc_server_name(const std::string& host_name) {
  if (!host_name.empty()) return host_name;
  const char* word = game_profile().title_word;
  return std::string(word != nullptr ? word : "") + " server";
}

std::function<adhoc::Announcement()> adhoc_server_provider(const adhoc::AdhocServer& server, std::string name) {
  const char* code = game_profile().adhoc_product_code;
  // The server is captured by reference and must outlive the returned function; the name and
  // product code are held as copies.
  return [&server, name = std::move(name), own_code = std::string(code != nullptr ? code : "")] {
    // One status call feeds both the product code and the player count, so they describe the same
    // moment.
    const adhoc::AdhocServerStatus status = server.status();
    adhoc::Announcement announcement;
    announcement.name = name;
    announcement.product_code = status.players.empty() ? own_code : status.players.front().product_code;
    announcement.players = static_cast<std::int32_t>(status.players.size());
    return announcement;
  };
}

std::string adhoc_server_banner(std::uint16_t port, const std::string& name,
                                const std::vector<adhoc::NetInterface>& interfaces) {
  const std::string suffix = port == adhoc::kDefaultServerPort ? "" : ":" + std::to_string(port);
  std::string text = "Ad hoc server on TCP " + std::to_string(port) + " and " +
                     std::to_string(adhoc::relay_port_for(port)) + ", announced on the local network as \"" + name +
                     "\".\nPlayers join with one of:\n";
  for (const adhoc::NetInterface& entry : interfaces) {
    text += "  " + entry.address + suffix + "   (" + entry.kind + ", " + entry.name + ")\n";
  }
  text += "Ctrl+C stops it.\n";
  return text;
}

// A signal handler may do very little; a store to a lock-free atomic is allowed.
void handle_stop_signal(int) { server_stop_requested.store(true); }

int run_adhoc_server(int argc, char** argv, const AdhocServerModeSeams& seams) {
  std::ostream& out = seams.out != nullptr ? *seams.out : std::cout;
  std::ostream& err = seams.err != nullptr ? *seams.err : std::cerr;

  const std::optional<std::uint16_t> port = adhoc_server_port(argc, argv);
  if (!port) {
    err << game_profile().product_id << ": --adhoc-server takes a port from 1024 to 65534" << std::endl;
    return 2;
  }

  auto server = std::make_unique<adhoc::AdhocServer>();
  adhoc::AdhocServerOptions options;
  options.port = *port;
  options.echo_player_events = true;
  if (!server->start(options)) {
    err << "Cannot start the ad hoc server: " << server->status().error << std::endl;
    return 1;
  }

  const std::string name = adhoc_server_name(seams.host_name ? seams.host_name() : adhoc::local_host_name());
  adhoc::AdhocDiscovery& discovery = seams.discovery != nullptr ? *seams.discovery : adhoc::AdhocDiscovery::instance();
  discovery.start_announcing(*port, adhoc_server_provider(*server, name));

  const std::vector<adhoc::NetInterface> interfaces =
      seams.interfaces ? seams.interfaces() : adhoc::list_network_interfaces();
  {
    // The handlers are in place before "Ctrl+C stops it." is printed, so a
    // signal sent on seeing the line always reaches them.
    server_stop_requested.store(false);
    // The flag is cleared before the handlers go in, so a signal that arrives from here on is not
    // wiped out. Leaving the block restores the previous handlers before the shutdown steps run.
    const StopHandlers handlers;
    out << adhoc_server_banner(*port, name, interfaces) << std::flush;
    if (seams.ready) seams.ready();
    while (!server_stop_requested.load()) std::this_thread::sleep_for(kStopLook);
  }

  // Discovery goes first because the provider given to it refers to *server, which is freed below.
  discovery.shutdown();
  server->stop();
  adhoc::AdhocClient::instance().shutdown();
  server.reset();
  return 0;
}

}  // namespace velmora
