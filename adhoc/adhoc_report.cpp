/*
 * Turns the state of the ad hoc link and its recent log into a plain text report and saves it
 * under a new file name. write_adhoc_report takes a status snapshot, then the log lines, then the
 * time, and passes them through format_adhoc_report to write_adhoc_report_file. The result is the
 * path of the file, or an empty one when it could not be created, written, synced or closed.
 */
#include "adhoc/adhoc_report.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "adhoc/adhoc_log.h"
#include "base/part_file.h"
#include "core/game_profile.h"

namespace velmora::adhoc {

namespace {

std::string number(std::uint64_t value) { return std::to_string(value); }

// Signed durations are shown as the unsigned numbers they hold.
std::string number(std::int64_t value) { return std::to_string(static_cast<std::uint64_t>(value)); }

std::string state_word(std::int32_t link_state) {
  switch (link_state) {
    case 0:
      return "off";
    case 1:
      return "connecting";
    case 2:
      return "online";
    default:
      return "?";
  }
}

// Emptiness is tested before escaping, and the fallback is added as it is, so it must be plain
// text already.
std::string or_text(const std::string& text, const char* fallback) {
  return text.empty() ? std::string(fallback) : escape_adhoc_text(text);
}

std::string in_quotes(const std::string& text) { return "\"" + escape_adhoc_text(text) + "\""; }

}  // namespace

// Every caller gets the same object, built on first use, and may change it through the reference.
// A reset assigns fresh values to it, so references taken earlier stay good.
AdhocReportServices& adhoc_report_services() {
  static AdhocReportServices services;
  return services;
}

void reset_adhoc_report_services() { adhoc_report_services() = AdhocReportServices{}; }

// Works only from its arguments and takes no clock reading or snapshot itself, so equal input
// gives equal text.
std::string format_adhoc_report(std::string_view title_word, const AdhocClientStatus& status,
                                const std::vector<std::string>& log_lines) {
  std::string out;
  out += escape_adhoc_text(title_word);
  out += " ad hoc log\n\n";

  out += "server: " + or_text(status.server, "(none)") + " -> " + or_text(status.server_endpoint, "-") + "\n";

  out += "state: " + state_word(status.link_state) + ", failed attempts " + std::to_string(status.failed_attempts) +
         ", reconnects " + number(status.reconnects) + ", last error: " + or_text(status.last_error, "-") + "\n";

  out += "me: " + format_mac(status.mac) + " " + in_quotes(status.nickname) + " " +
         escape_adhoc_text(status.product_code) + "\n";

  out += "group: ";
  // A joined group wins over one still being joined; a dash means neither is set.
  if (status.joined_group) {
    out += escape_adhoc_text(*status.joined_group);
  } else if (status.joining_group) {
    out += escape_adhoc_text(*status.joining_group) + " (joining)";
  } else {
    out += "-";
  }
  out += "\n";

  for (const AdhocPeerStatus& peer : status.peers) {
    out += "peer: " + format_mac(peer.mac) + " " + in_quotes(peer.nickname) + " in group " + number(peer.in_group_ms) +
           " ms, heard ";
    // A missing time means nothing was heard, while a time of 0 still prints as "0 ms ago".
    out += peer.heard_ms ? number(*peer.heard_ms) + " ms ago" : std::string("never");
    out += "\n";
  }

  for (const AdhocSocketStatus& socket : status.sockets) {
    out += "socket " + std::to_string(socket.id) + ": " + escape_adhoc_text(socket.kind) + " port " +
           std::to_string(socket.port) + " " + escape_adhoc_text(socket.state);
    if (socket.has_peer) {
      out += " peer " + format_mac(socket.peer_mac) + " port " + std::to_string(socket.peer_port);
    }
    out += "\n";
  }

  out += "traffic: in " + number(status.packets_in) + " packets / " + number(status.bytes_in) + " bytes, out " +
         number(status.packets_out) + " packets / " + number(status.bytes_out) + " bytes; dropped " +
         number(status.dropped);
  // This part appears only when it is not zero: 5 dropped with 2 of this kind reads "dropped 5, 2
  // not from a peer".
  if (status.dropped_not_peer != 0) out += ", " + number(status.dropped_not_peer) + " not from a peer";
  out += ", timeouts " + number(status.timeouts) + "\n\n";

  // The ring's lines were escaped when they were written.
  for (const std::string& line : log_lines) {
    out += line;
    out += "\n";
  }
  return out;
}

std::string adhoc_report_name(std::time_t now) {
  std::tm local{};
  ::localtime_r(&now, &local);
  char name[64];
  // strftime returns 0 when the text does not fit, and the buffer must not be used then. Both
  // possible names end in ".log", which write_adhoc_report_file relies on when it cuts four
  // characters.
  if (std::strftime(name, sizeof name, "adhoc-%Y%m%d-%H%M%S.log", &local) == 0) return "adhoc.log";
  return name;
}

std::filesystem::path write_adhoc_report_file(const std::filesystem::path& directory, std::string_view text,
                                              std::time_t now) {
  (void)make_folders(directory);  // a failure shows at the open

  const std::string name = adhoc_report_name(now);
  const std::string stem = name.substr(0, name.size() - 4);  // without ".log"
  // Exclusive creation: an earlier report under any of these names is never
  // opened, so none is lost, however many were made in the same second.
  for (int n = 1; n <= kMaxReportNumber; ++n) {
    // The first try uses the plain name, later ones a number before the extension: "adhoc.log",
    // then "adhoc-2.log".
    const std::filesystem::path path = directory / (n == 1 ? name : stem + "-" + std::to_string(n) + ".log");
    const int fd = create_new_file(path);
    if (fd < 0) {
      // Only a name already taken leads to the next number; any other error ends the search with
      // an empty path.
      if (errno == EEXIST) continue;
      return {};
    }
    // Both helpers return a value that tests true on failure, hence the negations. The sync is
    // tried only after a complete write.
    const bool written = !write_all(fd, text) && !sync_file(fd);
    // Closing has its own statement so that the descriptor is released even after a failed write.
    const bool closed = ::close(fd) == 0;
    // Whatever was written stays on disk.
    return written && closed ? path : std::filesystem::path();
  }
  return {};
}

std::string AdhocClient::write_adhoc_report(const std::string& directory) const {
  // The status mutex, then the log's: one after the other, never both.
  const AdhocClientStatus snapshot = status();
  const std::vector<std::string> lines = AdhocLog::instance().lines();
  const AdhocReportServices& services = adhoc_report_services();
  // A clock set in the services replaces the system time, which fixes the file name.
  const std::time_t now = services.now ? services.now() : std::time(nullptr);
  const char* title = game_profile().title_word;
  // A null title becomes an empty one, because a string_view must not be built from a null
  // pointer.
  return write_adhoc_report_file(directory, format_adhoc_report(title != nullptr ? title : "", snapshot, lines), now)
      .string();
}

}  // namespace velmora::adhoc
