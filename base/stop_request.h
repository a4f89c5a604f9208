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

// Installs the handler for SIGINT and SIGTERM. The handler is taken once:
// the first signal gives both their default action back, so that a second
// one of either kind ends a program that could not stop in time. (SDL puts
// its own handlers, which turn the signals into quit events, only where a
// signal has its default action.) A signal the program was started with set
// to "ignored" (a background job of a script) stays ignored, here and in the
// two functions below.
void install_stop_request_handlers();

// Gives SIGINT and SIGTERM their default action again (while nothing would
// read a request, a signal ends the process at once).
void remove_stop_request_handlers();

// Puts handler on SIGINT and SIGTERM in place of the request handler, for a
// wait in which no request would be read (both signals are held back while
// it runs).
void install_stop_signal_handler(void (*handler)(int));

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
