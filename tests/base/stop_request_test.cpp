// The stop-request handlers in this process: a signal is recorded once and
// gives both stop signals their default action back; a signal the process
// was started with set to "ignored" is never taken over.

#include "base/stop_request.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace velmora {
namespace {

using Handler = void (*)(int);

Handler handler_of(int signal_number) {
  struct sigaction current {};
  ::sigaction(signal_number, nullptr, &current);
  return current.sa_handler;
}

void set_handler(int signal_number, Handler handler) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal_number, &action, nullptr);
}

int seen = 0;
void note_signal(int signal_number) { seen = signal_number; }

// Puts both signals back to their default action, whatever a case did.
class StopRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_handler(SIGINT, SIG_DFL);
    set_handler(SIGTERM, SIG_DFL);
    clear_stop_request();
  }
  void TearDown() override { SetUp(); }
};

TEST_F(StopRequest, EitherSignalIsTakenOnceForBoth) {
  for (const int arriving : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(arriving);
    install_stop_request_handlers();
    EXPECT_TRUE(stop_request_handlers_installed());
    ASSERT_EQ(::raise(arriving), 0);
    EXPECT_TRUE(stop_requested());
    EXPECT_EQ(stop_request_message(), arriving == SIGINT ? "interrupted (SIGINT)" : "terminated (SIGTERM)");
    EXPECT_EQ(handler_of(SIGINT), SIG_DFL);
    EXPECT_EQ(handler_of(SIGTERM), SIG_DFL);
    EXPECT_FALSE(stop_request_handlers_installed());
    clear_stop_request();
  }
}

// Each way of putting handlers leaves an ignored signal ignored and takes
// the other one.
TEST_F(StopRequest, AnIgnoredSignalStaysIgnored) {
  const struct {
    const char* name;
    void (*put)();
    bool taken;  // the other signal then has a handler
  } ways[] = {{"install", &install_stop_request_handlers, true},
              {"remove", &remove_stop_request_handlers, false},
              {"another handler", [] { install_stop_signal_handler(&note_signal); }, true}};
  for (const int kept : {SIGINT, SIGTERM}) {
    const int other = kept == SIGINT ? SIGTERM : SIGINT;
    for (const auto& way : ways) {
      SCOPED_TRACE(std::string(way.name) + ", " + std::to_string(kept) + " ignored");
      set_handler(kept, SIG_IGN);
      set_handler(other, SIG_DFL);
      way.put();
      EXPECT_EQ(handler_of(kept), SIG_IGN);
      EXPECT_EQ(handler_of(other) != SIG_DFL, way.taken);
    }
  }
}

TEST_F(StopRequest, AnotherHandlerTakesBothInsteadOfTheRequest) {
  install_stop_request_handlers();
  install_stop_signal_handler(&note_signal);
  EXPECT_FALSE(stop_request_handlers_installed());
  seen = 0;
  ASSERT_EQ(::raise(SIGTERM), 0);
  EXPECT_EQ(seen, SIGTERM);
  EXPECT_FALSE(stop_requested());
  install_stop_request_handlers();
  EXPECT_TRUE(stop_request_handlers_installed());
}

}  // namespace
}  // namespace velmora
