// Guest socket costs: one readiness check of a select over 255 open sockets
// (none ready), and one re-poll of a receive waiting in the kernel.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/runtime.h"
#include "kernel/threads/kernel.h"
#include "net/guest_sockets.h"
#include "net/inet_state.h"
#include "net/socket_options.h"

namespace velmora {
namespace {

using tandril::AllegrexContext;
using tandril::Kernel;
using tandril::Runtime;

Runtime& bench_runtime() {
  static Runtime runtime(0x02000000);
  return runtime;
}

// count datagram sockets bound to 127.0.0.1, as guest sockets 1 to count.
void open_guest_sockets(int count) {
  reset_inet_state();
  InetState& state = inet_errno_state();
  for (int i = 1; i <= count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    GuestSocket socket;
    socket.host_socket = fd;
    socket.type = 2;
    socket.generation = state.next_socket_generation++;
    state.sockets[static_cast<std::uint32_t>(i)] = socket;
  }
}

void BM_SelectPollStep255Sockets(benchmark::State& state) {
  open_guest_sockets(255);
  SelectCall call;
  call.count = 256;
  call.set_addresses = {0x08A30000, 0, 0};
  for (std::uint32_t id = 1; id <= 255; ++id) call.ids[0].push_back(id);
  tandril::GuestMemory& memory = bench_runtime().memory();
  for (auto _ : state) benchmark::DoNotOptimize(select_poll_step(memory, call, false));
  reset_inet_state();
}
BENCHMARK(BM_SelectPollStep255Sockets);

// A guest thread waits in a blocking receive on an empty socket while another
// runs; each timer pass of the kernel tries the receive once more.
void BM_WaitingReceiveRepoll(benchmark::State& state) {
  Kernel::reset();
  Runtime& runtime = bench_runtime();
  Kernel& k = Kernel::instance();
  k.no_render = true;
  k.no_busy_clock = true;
  k.start(runtime, 0x08890000, 0x08900000);
  AllegrexContext& ctx = runtime.context();
  open_guest_sockets(1);
  const std::uint32_t waiting = k.create_thread("waiting", 0x08A00000, 32, 0x1000, tandril::kThreadAttrNoFillStack,
                                                0x08890000);
  const std::uint32_t other = k.create_thread("other", 0x08A00000, 32, 0x1000, tandril::kThreadAttrNoFillStack,
                                              0x08890000);
  k.start_thread(ctx, static_cast<tandril::i32>(waiting), 0, 0);
  k.start_thread(ctx, static_cast<tandril::i32>(other), 0, 0);
  k.switch_to(ctx, *k.find_thread(static_cast<tandril::i32>(waiting)));
  ctx.gpr[tandril::reg::a0] = 1;
  ctx.gpr[tandril::reg::a1] = 0x08A20000;
  ctx.gpr[tandril::reg::a2] = 1500;
  ctx.gpr[tandril::reg::a3] = 0;
  infra::inet_recv(runtime, ctx);
  if (k.find_thread(static_cast<tandril::i32>(waiting))->state != tandril::kThreadWaiting) {
    state.SkipWithError("the receive did not wait");
  }
  for (auto _ : state) k.process_timers();
  reset_inet_state();
  Kernel::reset();
}
BENCHMARK(BM_WaitingReceiveRepoll);

}  // namespace
}  // namespace velmora
