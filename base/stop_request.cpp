#include "base/stop_request.h"

#include <signal.h>

namespace velmora {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM};

void handle_stop_signal(int signal_number);

// The handler a signal has now: SIG_DFL, SIG_IGN or a function.
void (*current_handler(int signal_number))(int) {
  struct sigaction current {};
  if (::sigaction(signal_number, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0) return nullptr;
  return current.sa_handler;
}

// A stop signal the program was started with set to "ignored" (a background
// job of a shell script) stays ignored: nothing here takes it over.
bool ignored(int signal_number) { return current_handler(signal_number) == SIG_IGN; }

// Both stop signals are held back while either handler runs, so that the
// handler of one never runs inside the other's.
void set_action(int signal_number, void (*handler)(int), int flags) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = flags;
  sigemptyset(&action.sa_mask);
  for (const int other : kStopSignals) sigaddset(&action.sa_mask, other);
  ::sigaction(signal_number, &action, nullptr);
}

void handle_stop_signal(int signal_number) {
  request_stop(signal_number);
  // Taken once, for either kind (SA_RESETHAND would reset only the signal
  // that arrived): both get their default action back, the one that arrived
  // last, so that once it shows as reset the other is too. sigaction may be
  // called from a handler; a signal that comes meanwhile waits, held back,
  // and then finds the default action.
  for (const int other : kStopSignals) {
    if (other != signal_number && current_handler(other) == &handle_stop_signal) set_action(other, SIG_DFL, 0);
  }
  set_action(signal_number, SIG_DFL, 0);
}

}  // namespace

void install_stop_request_handlers() {
  // SA_RESTART: a system call the signal lands in goes on instead of failing.
  for (const int signal_number : kStopSignals) {
    if (!ignored(signal_number)) set_action(signal_number, &handle_stop_signal, SA_RESTART);
  }
}

void remove_stop_request_handlers() {
  for (const int signal_number : kStopSignals) {
    if (!ignored(signal_number)) set_action(signal_number, SIG_DFL, 0);
  }
}

void install_stop_signal_handler(void (*handler)(int)) {
  for (const int signal_number : kStopSignals) {
    if (!ignored(signal_number)) set_action(signal_number, handler, SA_RESTART);
  }
}

bool stop_request_handlers_installed() {
  for (const int signal_number : kStopSignals) {
    if (current_handler(signal_number) == &handle_stop_signal) return true;
  }
  return false;
}

void request_stop(int signal_number) { detail::stop_request_signal.store(signal_number, std::memory_order_relaxed); }

std::string stop_request_message() {
  switch (detail::stop_request_signal.load(std::memory_order_relaxed)) {
    case 0:
      return {};
    case SIGINT:
      return "interrupted (SIGINT)";
    case SIGTERM:
      return "terminated (SIGTERM)";
    default:
      return "stopped by signal " + std::to_string(detail::stop_request_signal.load(std::memory_order_relaxed));
  }
}

void clear_stop_request() { detail::stop_request_signal.store(0, std::memory_order_relaxed); }

}  // namespace velmora
