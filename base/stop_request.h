#pragma once

// A stop asked of the whole program by SIGINT or SIGTERM (Ctrl+C in a
// terminal, the end of a session, `timeout`). The handler only records the
// signal; the run reads the record where it moves virtual time on and where
// window events are taken, and ends as it does when the window is closed.

#include <atomic>
#include <string>

namespace velmora {

namespace detail {
// The signal that asked for the stop, 0 while none has.
inline std::atomic<int> stop_request_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler stores the request");
}  // namespace detail

// Installs the handler for SIGINT and SIGTERM. Each signal is taken once:
// the handler gives it back its default action, so that a second one ends a
// program that could not stop in time. (SDL puts its own handlers, which turn
// the signals into quit events, only where a signal has its default action.)
void install_stop_request_handlers();

// Gives SIGINT and SIGTERM their default action again (while nothing would
// read a request, a signal ends the process at once).
void remove_stop_request_handlers();

// Whether the handlers are installed (and not yet used up by a signal).
bool stop_request_handlers_installed();

inline bool stop_requested() { return detail::stop_request_signal.load(std::memory_order_relaxed) != 0; }

// The run's stop message for the request: "interrupted (SIGINT)" or
// "terminated (SIGTERM)"; empty while none was made.
std::string stop_request_message();

// Records a request as the handler does (for the handler and for tests).
void request_stop(int signal_number);

// Forgets the request (tests).
void clear_stop_request();

}  // namespace velmora
