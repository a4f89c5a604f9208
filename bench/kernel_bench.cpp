// Kernel scheduling costs: a thread switch (register-block copy plus the ready
// scan) with 10 to 50 threads, at a yield and bare, the starvation tick, the
// return point of a handler when nothing changes, and the idle loop's jump
// over a long sleep.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "core/runtime.h"
#include "kernel/threads/kernel.h"

namespace tandril {
namespace {

Runtime& bench_runtime() {
  static Runtime runtime(0x02000000);
  return runtime;
}

// A started kernel with no threads, unpaced, no busy clock.
Kernel& fresh_kernel() {
  Runtime& rt = bench_runtime();
  Kernel& k = Kernel::instance();
  k.no_render = true;
  k.no_busy_clock = true;
  k.set_current_uid(0);
  std::vector<i32> uids;
  for (const auto& [uid, thread] : k.threads) uids.push_back(uid);
  for (const i32 uid : uids) {
    k.find_thread(uid)->state = kThreadDormant;
    k.delete_thread(uid);
  }
  k.pending_calls.clear();
  k.start(rt, 0x08890000, 0x08900000);
  return k;
}

// count threads of one priority, all ready, the first one running.
void spawn_equal_threads(Kernel& k, AllegrexContext& ctx, int count, u32 priority) {
  ThreadRecord* first = nullptr;
  for (int i = 0; i < count; ++i) {
    const u32 uid = k.create_thread("bench", 0x08A00000, priority, 0x1000, kThreadAttrNoFillStack, 0x08890000);
    k.start_thread(ctx, static_cast<i32>(uid), 0, 0);
    if (first == nullptr) first = k.find_thread(static_cast<i32>(uid));
  }
  k.switch_to(ctx, *first);
}

// A yield among equal priorities: the running thread changes its priority to
// the same value and the handler's return switches to the next one (the
// thread-switch path of set_return: save the live block, pick, switch in).
void BM_ThreadSwitchAtYield(benchmark::State& state) {
  Kernel& k = fresh_kernel();
  AllegrexContext& ctx = bench_runtime().context();
  spawn_equal_threads(k, ctx, static_cast<int>(state.range(0)), 32);
  for (auto _ : state) {
    k.change_priority(ctx, 0, 32);
    k.set_return(ctx, 0);
    benchmark::DoNotOptimize(ctx.pc);
  }
}
BENCHMARK(BM_ThreadSwitchAtYield)->Arg(10)->Arg(20)->Arg(50);

// The starvation tick among equal priorities: it moves the clock and runs the
// timer pass, but never slices time between equals.
void BM_StarvationTickNoSwitch(benchmark::State& state) {
  Kernel& k = fresh_kernel();
  AllegrexContext& ctx = bench_runtime().context();
  spawn_equal_threads(k, ctx, static_cast<int>(state.range(0)), 32);
  for (auto _ : state) {
    k.starvation_tick(ctx);
    benchmark::DoNotOptimize(ctx.pc);
  }
}
BENCHMARK(BM_StarvationTickNoSwitch)->Arg(10)->Arg(50);

// The bare switch: save the live block as ready, pick, switch in.
void BM_ThreadSwitchBare(benchmark::State& state) {
  Kernel& k = fresh_kernel();
  AllegrexContext& ctx = bench_runtime().context();
  spawn_equal_threads(k, ctx, static_cast<int>(state.range(0)), 32);
  for (auto _ : state) {
    k.save_current(ctx, kThreadReady);
    k.switch_to(ctx, *k.pick_ready());
    benchmark::DoNotOptimize(ctx.pc);
  }
}
BENCHMARK(BM_ThreadSwitchBare)->Arg(10)->Arg(20)->Arg(50);

// set_return with N less urgent ready threads: a scan, no switch.
void BM_SetReturnNoSwitch(benchmark::State& state) {
  Kernel& k = fresh_kernel();
  AllegrexContext& ctx = bench_runtime().context();
  spawn_equal_threads(k, ctx, 1, 10);
  for (int i = 0; i < state.range(0); ++i) {
    const u32 uid = k.create_thread("lazy", 0x08A00000, 40, 0x1000, kThreadAttrNoFillStack, 0x08890000);
    k.start_thread(ctx, static_cast<i32>(uid), 0, 0);
  }
  for (auto _ : state) {
    k.set_return(ctx, 0);
    benchmark::DoNotOptimize(ctx.gpr[reg::v0]);
  }
}
BENCHMARK(BM_SetReturnNoSwitch)->Arg(10)->Arg(50);

// One thread sleeps; the idle loop jumps the clock from event to event (each
// vblank is one) and wakes it at its deadline.
void BM_IdleJumpOverSleep(benchmark::State& state) {
  Kernel& k = fresh_kernel();
  AllegrexContext& ctx = bench_runtime().context();
  spawn_equal_threads(k, ctx, 1, 32);
  const u64 sleep_us = static_cast<u64>(state.range(0)) * 1000;
  for (auto _ : state) {
    ctx.gpr[reg::ra] = 0x08A00000;
    k.delay(ctx, sleep_us, 0);
    if (k.current_thread() == nullptr) {
      state.SkipWithError("the sleeper was not woken");
      break;
    }
  }
  state.counters["vblanks/iter"] = static_cast<double>(sleep_us / kVblankInterval);
}
BENCHMARK(BM_IdleJumpOverSleep)->Arg(1000)->Arg(10000)->Arg(60000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tandril
