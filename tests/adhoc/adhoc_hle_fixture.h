#pragma once

// What the tests of the ad hoc handlers share: the kernel fixture with direct
// calls of the handlers, a temporary data folder for settings.ini, the
// network settings, and bounded waits on the client link. Nothing here
// asserts on elapsed time: every wait is for a condition, bounded at 10 s.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "adhoc/adhoc_client.h"
#include "adhoc/adhoc_hle.h"
#include "adhoc/adhoc_log.h"
#include "adhoc/adhoc_server.h"
#include "app/settings.h"
#include "app/start_up.h"
#include "kernel/kernel_fixture.h"
#include "server_fixture.h"

namespace velmora::adhoc::testing {

using tandril::AllegrexContext;
using tandril::u32;
namespace reg = tandril::reg;

inline constexpr u32 kLength = 0x08A10000;
inline constexpr u32 kText = 0x08A10100;
inline constexpr u32 kMacAt = 0x08A10200;
inline constexpr u32 kBuffer = 0x08A20000;
inline constexpr u32 kStubs = 0x08A80000;

class AdhocHleTest : public tandril::test::KernelTest {
 protected:
  void SetUp() override {
    ::unsetenv("FARROW_TRACE_ADHOC");
    char pattern[] = "/tmp/farrow-adhoc-hle-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    data_dir = pattern;
    ::setenv("FARROW_DATA_DIR", data_dir.c_str(), 1);
    KernelTest::SetUp();
    install_adhoc_settings_services();
    reset_adhoc_log();
  }

  void TearDown() override {
    reset_adhoc_client();
    reset_adhoc_hle();
    reset_adhoc_log();
    std::error_code ignored;
    std::filesystem::remove_all(data_dir, ignored);
  }

  // Calls the handler with a0, a1, ... and answers v0.
  u32 call(const tandril::HleHandler& handler, std::initializer_list<u32> args = {}) {
    unsigned r = reg::a0;
    for (const u32 value : args) ctx().gpr[r++] = value;
    ctx().gpr[reg::v0] = 0xDEADBEEF;
    handler(*runtime, ctx());
    return ctx().gpr[reg::v0];
  }

  void put_text(u32 at, const std::string& text) {
    for (std::size_t i = 0; i <= text.size(); ++i) {
      memory().store8(at + static_cast<u32>(i), i < text.size() ? static_cast<std::uint8_t>(text[i]) : 0);
    }
  }
  std::string read_bytes(u32 at, u32 length) {
    std::string text;
    for (u32 i = 0; i < length; ++i) text += static_cast<char>(memory().read8(at + i));
    return text;
  }
  void put_mac(u32 at, const Mac& mac) {
    for (u32 i = 0; i < 6; ++i) memory().store8(at + i, mac[i]);
  }

  // The guest calls queued for the game's handlers, as
  // "<pc> <a0> <a1> <a2> <a3>".
  std::vector<std::string> pending_calls() {
    std::vector<std::string> calls;
    for (const tandril::GuestCall& c : kernel().pending_calls) {
      calls.push_back(hex(c.pc) + " " + std::to_string(c.arguments[0]) + " " + hex(c.arguments[1]) + " " +
                      hex(c.arguments[2]) + " " + std::to_string(c.arguments[3]) + " n" + std::to_string(c.count));
    }
    return calls;
  }
  static std::string hex(u32 value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
  }

  std::string settings_file() const {
    std::ifstream in(std::filesystem::path(data_dir) / "settings.ini");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Turns ad hoc play on with the server at 127.0.0.1:port.
  static void use_server(std::uint16_t port) {
    Settings& settings = current_settings();
    settings.adhoc = true;
    settings.server = "127.0.0.1:" + std::to_string(port);
  }

  static bool wait_until(const std::function<bool()>& check) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      if (check()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return check();
  }

  // Log lines that contain text, without their time stamps.
  static std::vector<std::string> lines_with(const std::string& text) {
    std::vector<std::string> found;
    for (const std::string& line : AdhocLog::instance().lines()) {
      const std::size_t blank = line.find(' ');
      const std::string bare = blank == std::string::npos ? line : line.substr(blank + 1);
      if (bare.find(text) != std::string::npos) found.push_back(bare);
    }
    return found;
  }

  std::string data_dir;
};

// Starts a server on a free pair of ports on this machine; answers P or 0.
inline std::uint16_t start_test_server(AdhocServer& server) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    const std::uint16_t candidate = free_port_pair();
    if (candidate != 0 && server.start(AdhocServerOptions{candidate, false})) return candidate;
  }
  return 0;
}

}  // namespace velmora::adhoc::testing
