// Host name lookups for fake guest threads: the address written in network
// order, the failure code and message, the resolver ids, the profile's host
// hook in the trace, names cut at 256 bytes, lookups that overlap, and a
// guest thread deleted while its lookup runs. Lookups reach the host's name
// service only for "localhost" and the empty name; the other cases install a
// lookup of their own that waits at a gate the test opens.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/builtin_profile.h"
#include "base/switches.h"
#include "core/game_profile.h"
#include "net/offline_answers.h"
#include "net/resolver.h"
#include "socket_fixture.h"

namespace velmora::test {
namespace {

using tandril::test::events;

constexpr u32 kName = 0x08A11000;
constexpr u32 kOtherName = 0x08A11200;
constexpr u32 kResult = 0x08A11400;
constexpr u32 kOtherResult = 0x08A11410;
constexpr u32 kUntouched = 0xAAAAAAAA;

// A lookup the test controls: names it holds wait until the gate opens (at
// most 20 s), the others answer at once; every name asked is kept.
struct LookupGate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int finished = 0;
  std::vector<std::string> asked;
  std::map<std::string, std::uint32_t> answers;
  std::vector<std::string> held;

  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  int finished_count() {
    std::lock_guard lock(mutex);
    return finished;
  }
  bool wait_finished(int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return finished >= count; });
  }
};

std::shared_ptr<LookupGate> install_gate() {
  auto gate = std::make_shared<LookupGate>();
  resolver_services().lookup = [gate](const std::string& name) -> std::uint32_t {
    std::unique_lock lock(gate->mutex);
    gate->asked.push_back(name);
    if (std::find(gate->held.begin(), gate->held.end(), name) != gate->held.end()) {
      gate->changed.wait_for(lock, std::chrono::seconds(20), [&] { return gate->open; });
    }
    ++gate->finished;
    gate->changed.notify_all();
    const auto it = gate->answers.find(name);
    return it == gate->answers.end() ? 0 : it->second;
  };
  return gate;
}

std::uint32_t resolver_ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b) << 8 | static_cast<std::uint32_t>(c) << 16 |
         static_cast<std::uint32_t>(d) << 24;
}

std::string game_host_to_localhost(std::string_view name) {
  return name == "game.example" ? std::string("localhost") : std::string(name);
}

class Resolver : public NetSocketTest {
 protected:
  void trace_on() {
    setenv("FARROW_TRACE_NET", "1", 1);
    reset_cached_switches();
  }
  // Thread at pc: looks up the name at name_address into result_address,
  // records "<label>=<v0>" and goes on at pc + 12.
  void lookup_at(u32 pc, const std::string& label, u32 name_address, u32 result_address) {
    call_at(pc, stub(infra::resolver_start_ntoa), {1, name_address, result_address}, pc + 4);
    on(pc + 4, [label, pc](AllegrexContext& c) {
      events().push_back(label + "=" + hex_u32(c.gpr[reg::v0]));
      c.pc = pc + 8;
    });
  }
  void exit_at(u32 pc) {
    on(pc, [](AllegrexContext& c) {
      c.gpr[reg::ra] = c.pc;
      c.pc = tandril::kThreadExitAddress;
    });
  }
};

TEST_F(Resolver, CreateHandsOutIdsOnlyWhereAsked) {
  EXPECT_EQ(call(infra::resolver_create, {kResult, 0, 0}), 0u);
  EXPECT_EQ(memory().read32(kResult), 1u);
  EXPECT_EQ(call(infra::resolver_create, {0, 0, 0}), 0u);
  EXPECT_EQ(call(infra::resolver_create, {kResult, 0, 0}), 0u);
  EXPECT_EQ(memory().read32(kResult), 2u);
}

TEST_F(Resolver, LocalhostGivesTheLoopbackAddressInNetworkOrder) {
  trace_on();
  put_text(kName, "localhost");
  memory().store32(kResult, kUntouched);
  lookup_at(kThreadA, "A", kName, kResult);
  stop_at(kThreadA + 8);
  ::testing::internal::CaptureStderr();
  run_threads(kThreadA);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(events(), std::vector<std::string>{"A=0x00000000"}) << err;
  EXPECT_EQ(read_bytes(kResult, 4), (std::vector<std::uint8_t>{127, 0, 0, 1}));
  EXPECT_NE(err.find("[net] resolving localhost\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[net] resolved localhost to 127.0.0.1\n"), std::string::npos) << err;
}

TEST_F(Resolver, TheEmptyNameFailsAndLeavesTheAddressAlone) {
  put_text(kName, "");
  memory().store32(kResult, kUntouched);
  lookup_at(kThreadA, "A", kName, kResult);
  stop_at(kThreadA + 8);
  ::testing::internal::CaptureStderr();
  run_threads(kThreadA);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(events(), std::vector<std::string>{"A=0x80410408"});
  EXPECT_EQ(memory().read32(kResult), kUntouched);
  EXPECT_NE(err.find("[net] cannot resolve \n"), std::string::npos) << err;
}

TEST_F(Resolver, NoAddressPointerStillResolvesAndTraces) {
  trace_on();
  auto gate = install_gate();
  gate->answers["host.test"] = resolver_ipv4(10, 1, 2, 3);
  put_text(kName, "host.test");
  lookup_at(kThreadA, "A", kName, 0);
  stop_at(kThreadA + 8);
  ::testing::internal::CaptureStderr();
  run_threads(kThreadA);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(events(), std::vector<std::string>{"A=0x00000000"});
  EXPECT_NE(err.find("[net] resolved host.test to 10.1.2.3\n"), std::string::npos) << err;
}

TEST_F(Resolver, TheProfilesHostHookRewritesTheNameAndShowsBoth) {
  trace_on();
  GameProfile profile = builtin_game_profile();
  profile.host_rewrite_hook = game_host_to_localhost;
  set_game_profile_for_testing(&profile);
  put_text(kName, "game.example");
  lookup_at(kThreadA, "A", kName, kResult);
  stop_at(kThreadA + 8);
  ::testing::internal::CaptureStderr();
  run_threads(kThreadA);
  const std::string err = ::testing::internal::GetCapturedStderr();
  set_game_profile_for_testing(nullptr);
  EXPECT_EQ(events(), std::vector<std::string>{"A=0x00000000"}) << err;
  EXPECT_EQ(read_bytes(kResult, 4), (std::vector<std::uint8_t>{127, 0, 0, 1}));
  EXPECT_NE(err.find("[net] resolving game.example (as localhost)\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[net] resolved game.example (as localhost) to 127.0.0.1\n"), std::string::npos) << err;
}

TEST_F(Resolver, RewritesPassUnchangedWithoutHooks) {
  EXPECT_EQ(rewrite_host("game.example"), "game.example");
  EXPECT_EQ(rewrite_url("http://game.example/x"), "http://game.example/x");
  GameProfile profile = builtin_game_profile();
  profile.host_rewrite_hook = game_host_to_localhost;
  profile.url_rewrite_hook = [](std::string_view url) { return "http://127.0.0.1:1" + std::string(url.substr(19)); };
  set_game_profile_for_testing(&profile);
  EXPECT_EQ(rewrite_host("game.example"), "localhost");
  EXPECT_EQ(rewrite_url("http://game.example/x"), "http://127.0.0.1:1/x");
  set_game_profile_for_testing(nullptr);
}

TEST_F(Resolver, NamesAreCutAt256Bytes) {
  auto gate = install_gate();
  const std::string name(300, 'n');
  put_text(kName, name);
  lookup_at(kThreadA, "A", kName, kResult);
  stop_at(kThreadA + 8);
  ::testing::internal::CaptureStderr();
  run_threads(kThreadA);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(gate->asked.size(), 1u);
  EXPECT_EQ(gate->asked[0], name.substr(0, 256));
  EXPECT_EQ(events(), std::vector<std::string>{"A=0x80410408"});
  EXPECT_NE(err.find("[net] cannot resolve " + name.substr(0, 256) + "\n"), std::string::npos);
}

// While A's lookup is held, the emulation thread goes on running B; A's poll
// answers only once the lookup is done.
TEST_F(Resolver, TheWaitingThreadLetsOthersRunUntilItsLookupIsDone) {
  auto gate = install_gate();
  gate->held = {"slow.test"};
  gate->answers["slow.test"] = resolver_ipv4(192, 0, 2, 7);
  put_text(kName, "slow.test");
  lookup_at(kThreadA, "A", kName, kResult);
  stop_at(kThreadA + 8);
  on(kThreadB, [gate](AllegrexContext& c) {
    events().push_back("B runs, lookups done " + std::to_string(gate->finished_count()));
    gate->release();
    c.pc = kThreadB + 4;
  });
  exit_at(kThreadB + 4);
  start_main(kThreadA);
  spawn("B", kThreadB, 0x40);
  run(10000);
  EXPECT_EQ(events(), (std::vector<std::string>{"B runs, lookups done 0", "A=0x00000000"}));
  EXPECT_EQ(read_bytes(kResult, 4), (std::vector<std::uint8_t>{192, 0, 2, 7}));
}

TEST_F(Resolver, OverlappingLookupsEachGetTheirOwnAnswer) {
  auto gate = install_gate();
  gate->held = {"first.test"};
  gate->answers["first.test"] = resolver_ipv4(10, 0, 0, 1);
  gate->answers["second.test"] = resolver_ipv4(10, 0, 0, 2);
  put_text(kName, "first.test");
  put_text(kOtherName, "second.test");
  memory().store32(kResult, kUntouched);
  memory().store32(kOtherResult, kUntouched);
  lookup_at(kThreadA, "A", kName, kResult);
  stop_at(kThreadA + 8);
  // B starts its lookup while A's is held; B's ends first, and only then is
  // A's let go.
  lookup_at(kThreadB, "B", kOtherName, kOtherResult);
  on(kThreadB + 8, [gate](AllegrexContext& c) {
    gate->release();
    c.pc = kThreadB + 12;
  });
  exit_at(kThreadB + 12);
  start_main(kThreadA);
  spawn("B", kThreadB, 0x40);
  run(10000);
  EXPECT_EQ(events(), (std::vector<std::string>{"B=0x00000000", "A=0x00000000"}));
  EXPECT_EQ(read_bytes(kResult, 4), (std::vector<std::uint8_t>{10, 0, 0, 1}));
  EXPECT_EQ(read_bytes(kOtherResult, 4), (std::vector<std::uint8_t>{10, 0, 0, 2}));
}

// The run ends while the deleted thread's lookup is still held: nothing on
// the emulation thread waited for it. The lookup finishes afterwards on its
// own and writes nowhere.
TEST_F(Resolver, DeletingAWaitingThreadLeavesNothingBlocked) {
  auto gate = install_gate();
  gate->held = {"slow.test"};
  gate->answers["slow.test"] = resolver_ipv4(10, 9, 9, 9);
  put_text(kName, "slow.test");
  memory().store32(kResult, kUntouched);
  tandril::i32 a_uid = 0;
  lookup_at(kThreadA, "A", kName, kResult);
  stop_at(kThreadA + 8);
  on(kThreadB, [this, &a_uid](AllegrexContext& c) {
    events().push_back("delete A = " + hex_u32(kernel().terminate_thread(c, a_uid, true)));
    runtime->stop("test done");
  });
  start_main(kThreadA);
  a_uid = kernel().current_thread()->uid;
  spawn("B", kThreadB, 0x40);
  run(10000);
  EXPECT_EQ(events(), std::vector<std::string>{"delete A = 0x00000000"});
  EXPECT_EQ(gate->finished_count(), 0) << "the run waited for the lookup";
  gate->release();
  EXPECT_TRUE(gate->wait_finished(1));
  EXPECT_EQ(memory().read32(kResult), kUntouched);
}

}  // namespace
}  // namespace velmora::test
