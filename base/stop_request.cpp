#include "base/stop_request.h"

#include <signal.h>

namespace velmora {

namespace {

void handle_stop_signal(int signal_number) { request_stop(signal_number); }

bool handler_is_ours(int signal_number) {
  struct sigaction current {};
  return ::sigaction(signal_number, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
         current.sa_handler == &handle_stop_signal;
}

void set_action(int signal_number, void (*handler)(int), int flags) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = flags;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal_number, &action, nullptr);
}

}  // namespace

void install_stop_request_handlers() {
  // SA_RESTART: a system call the signal lands in goes on instead of failing.
  for (const int signal_number : {SIGINT, SIGTERM})
    set_action(signal_number, &handle_stop_signal, SA_RESTART | SA_RESETHAND);
}

void remove_stop_request_handlers() {
  for (const int signal_number : {SIGINT, SIGTERM}) set_action(signal_number, SIG_DFL, 0);
}

bool stop_request_handlers_installed() { return handler_is_ours(SIGINT) || handler_is_ours(SIGTERM); }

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
