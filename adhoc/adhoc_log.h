#pragma once

// The one sink of every ad hoc diagnostic line: the HLE, the client link, the
// relay sockets, the server, local discovery and hosting. Notices ("[adhoc] ")
// always reach standard error, traces ("[adhoc-net] ", "[adhoc-server] ",
// "[adhoc-discovery] ") only while ad hoc tracing is on; every line is also
// kept, time-stamped, in a ring of the last 6000 lines.

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::adhoc {

class AdhocLog {
 public:
  static constexpr std::size_t kRingLines = 6000;

  // The process-wide sink, made on first use.
  static AdhocLog& instance();

  // Writes one line (the caller's tag included). A notice, or any line while
  // tracing is on, goes to standard error; every line goes into the ring as
  // "HH:MM:SS.mmm " (local time) + text. Bytes below 0x20 and 0x7F are
  // written as \xNN, so a remote name cannot start a line of its own or drive
  // a terminal. Safe from any thread; the sink's mutex is always the
  // innermost lock.
  void write(std::string_view text, bool notice);

  // A copy of the ring, oldest first.
  std::vector<std::string> lines() const;

  // Empties the ring (tests only).
  void clear();

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> ring_;
};

// The text as a line of the log shows it: bytes below 0x20 and 0x7F as
// \xNN, everything else as it is.
std::string escape_adhoc_text(std::string_view text);

// "[adhoc] " + text, as a notice.
void log_adhoc(std::string_view text);
// "[adhoc-net] " + text, as a trace.
void log_adhoc_net(std::string_view text);

// The tracing flag: on first use true when FARROW_TRACE_ADHOC is set, not
// empty and not exactly "0"; changed by set_adhoc_tracing. Safe from any
// thread.
bool adhoc_tracing_enabled();
// Stores the flag, then writes the notice "[adhoc] tracing on" or "off".
void set_adhoc_tracing(bool on);

// The log's start state for tests: an empty ring, and the tracing flag read
// from the environment again at its next use.
void reset_adhoc_log();

}  // namespace velmora::adhoc
