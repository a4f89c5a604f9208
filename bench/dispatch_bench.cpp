// The dispatcher's heart: dispatches per second of trivial registered
// functions, with and without chaining, and the cost of one HLE call through
// a call site (call_hle_cached), by name (call_hle) and through an import stub.

#include <benchmark/benchmark.h>

#include <cstdlib>

#include "core/dispatcher.h"
#include "core/host_calls.h"
#include "core/runtime.h"

namespace {

using namespace tandril;

constexpr u32 k32MiB = 0x02000000;
constexpr u32 kCodeBase = 0x08804000;
// The functions lie 16 bytes apart, so the ring covers 0x08804000 up to, but not including,
// 0x08808000 (1024 * 16 = 0x4000).
constexpr u32 kFunctions = 1024;

// Each function moves pc to the next one, wrapping around.
void step_function(Runtime*, AllegrexContext* context) {
  u32 next = context->pc + 16;
  // From the last function, 0x08807FF0, the step gives 0x08808000, where nothing is registered, so
  // pc goes back to the first. The ring has no end of its own; only the count passed to run stops
  // it.
  if (next >= kCodeBase + kFunctions * 16) next = kCodeBase;
  context->pc = next;
}

// The same, continuing by chaining while the chain allows it.
void chaining_unit(Runtime* runtime, AllegrexContext* context) {
  // The step comes first so that pc already names the next function when chain is called.
  step_function(runtime, context);
  const HostCallTable* calls = runtime->head.host_calls;
  calls->chain(runtime, context, nullptr);
}

// step_function returns without calling chain, so each function run costs one full trip through
// the dispatch loop.
void BM_DispatchPlain(benchmark::State& state) {
  unsetenv("TANDRIL_NO_CHAIN");
  Runtime runtime(k32MiB);
  for (u32 i = 0; i < kFunctions; ++i) runtime.register_function(kCodeBase + i * 16, step_function, "f");
  const u64 per_run = 1'000'000;
  for (auto _ : state) runtime.run(kCodeBase, per_run);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * per_run));
  state.SetLabel("items = dispatches");
}
BENCHMARK(BM_DispatchPlain)->Unit(benchmark::kMillisecond);

void BM_DispatchChained(benchmark::State& state) {
  Runtime runtime(k32MiB);
  for (u32 i = 0; i < kFunctions; ++i) {
    runtime.register_function(kCodeBase + i * 16, chaining_unit, "recomp_unit_bench");
  }
  const u64 loop_dispatches = 100'000;
  u64 units = 0;
  for (auto _ : state) {
    runtime.run(kCodeBase, loop_dispatches);
    // Computed, not counted: each loop dispatch stands for its own unit plus a chain run to its
    // limit. A limit of 7 would give 100,000 * 8 = 800,000 units per iteration.
    units += loop_dispatches * (runtime.chain_limit() + 1);
  }
  state.SetItemsProcessed(static_cast<int64_t>(units));
  state.SetLabel("items = units run (loop + chained)");
}
BENCHMARK(BM_DispatchChained)->Unit(benchmark::kMillisecond);

void BM_HleCallCached(benchmark::State& state) {
  Runtime runtime(k32MiB);
  // The handler only adds 1 to v0, so nearly all the time measured is the call path.
  runtime.register_hle_handler("IoFileMgrForUser", 0x109F50BC,
                               [](Runtime&, AllegrexContext& c) { c.gpr[reg::v0] += 1; });
  AllegrexContext& context = runtime.context();
  for (auto _ : state) runtime.head.host_calls->call_hle(&runtime, 17, "IoFileMgrForUser", 0x109F50BC, &context);
  benchmark::DoNotOptimize(context.gpr[reg::v0]);
}
BENCHMARK(BM_HleCallCached);

void BM_HleCallByName(benchmark::State& state) {
  Runtime runtime(k32MiB);
  runtime.register_hle_handler("IoFileMgrForUser", 0x109F50BC,
                               [](Runtime&, AllegrexContext& c) { c.gpr[reg::v0] += 1; });
  AllegrexContext& context = runtime.context();
  // Same handler as in BM_HleCallCached, but called on the runtime directly and without a site
  // number, so the two results can be compared.
  for (auto _ : state) runtime.call_hle("IoFileMgrForUser", 0x109F50BC, context);
  benchmark::DoNotOptimize(context.gpr[reg::v0]);
}
BENCHMARK(BM_HleCallByName);

void BM_HleCallThroughStub(benchmark::State& state) {
  Runtime runtime(k32MiB);
  runtime.register_hle_handler("IoFileMgrForUser", 0x109F50BC,
                               [](Runtime&, AllegrexContext& c) { c.gpr[reg::v0] += 1; });
  runtime.bind_import_stub(0x08A00000, "IoFileMgrForUser", 0x109F50BC);
  AllegrexContext& context = runtime.context();
  context.gpr[reg::ra] = 0x08A00100;
  for (auto _ : state) {
    // The trampoline is handed only the runtime and the context, so pc must name the bound stub
    // before every call.
    context.pc = 0x08A00000;
    import_stub_trampoline(&runtime, &context);
  }
  benchmark::DoNotOptimize(context.gpr[reg::v0]);
}
BENCHMARK(BM_HleCallThroughStub);

}  // namespace
