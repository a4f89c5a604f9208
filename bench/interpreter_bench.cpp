// Speed of the interpreter: guest instructions per second on a tight CRC-32
// loop, and on the guest test kit's cpubench set against the same C code
// compiled for the host (BM_InterpretCpubench against BM_NativeCpubench, and
// BM_CpubenchAgainstNative, which times both in every iteration). The
// interpreter benchmarks run on both paths: translated blocks (argument 0)
// and the stepper (argument 1).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/interpreter.h"
#include "core/interpreter_options.h"
#include "core/psp_executable.h"
#include "core/runtime.h"

// The guest test kit's cpubench compiled for the host in this file, its
// output collected instead of printed.
namespace {
std::string g_native_output;
int collect_output(const char* text, FILE*) {
  g_native_output += text;
  return 0;
}
}  // namespace

#define main cpubench_main
#define fputs collect_output
namespace native_cpubench {
#include "tests/guest/programs/cpubench/cpubench.c"
}  // namespace native_cpubench
#undef fputs
#undef main

namespace tandril {
namespace {

constexpr u32 kCode = 0x08804000;
constexpr u32 kTable = 0x08900000;
constexpr u32 kData = 0x08A00000;
constexpr u32 kDataBytes = 16384;

// crc32(v0 = crc, a0 = data, a1 = length, a2 = table); the loop is eleven
// instructions per byte.
constexpr u32 kCrcLoop[] = {
    0x00401027,  //       nor   v0, v0, zero
    0x90880000,  // loop: lbu   t0, 0(a0)
    0x24840001,  //       addiu a0, a0, 1
    0x01024026,  //       xor   t0, t0, v0
    0x310800FF,  //       andi  t0, t0, 0xff
    0x00084080,  //       sll   t0, t0, 2
    0x01064021,  //       addu  t0, t0, a2
    0x8D080000,  //       lw    t0, 0(t0)
    0x00021202,  //       srl   v0, v0, 8
    0x24A5FFFF,  //       addiu a1, a1, -1
    0x14A0FFF6,  //       bnez  a1, loop
    0x00481026,  //       xor   v0, v0, t0 (delay slot)
    0x00401027,  //       nor   v0, v0, zero
};

void end_of_code(Runtime*, AllegrexContext*) {}

// Argument 0: translated blocks; 1: the stepper.
void choose_path(benchmark::State& state) {
  if (state.range(0) != 0) {
    setenv("TANDRIL_INTERPRETER_STEPPER", "1", 1);
    state.SetLabel("stepper");
  } else {
    unsetenv("TANDRIL_INTERPRETER_STEPPER");
    state.SetLabel("blocks");
  }
  reset_interpreter_state();
}

u32 host_crc32(const u32* table, const u8* data, u32 size) {
  u32 crc = 0xFFFFFFFF;
  for (u32 i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

void BM_InterpretCrc32Loop(benchmark::State& state) {
  choose_path(state);
  Runtime runtime{0x02000000};
  GuestMemory& memory = runtime.memory();
  for (u32 i = 0; i < std::size(kCrcLoop); ++i) memory.store32(kCode + 4 * i, kCrcLoop[i]);
  runtime.register_function(kCode + 4 * std::size(kCrcLoop), end_of_code, "end");
  u32 table[256];
  for (u32 n = 0; n < 256; ++n) {
    u32 c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
    memory.store32(kTable + 4 * n, c);
  }
  static u8 data[kDataBytes];
  u32 seed = 12345;
  for (u32 i = 0; i < kDataBytes; ++i) {
    seed = seed * 1103515245u + 12345u;
    data[i] = static_cast<u8>(seed >> 16);
    memory.store8(kData + i, data[i]);
  }
  const u32 expected = host_crc32(table, data, kDataBytes);

  AllegrexContext& c = runtime.context();
  u64 instructions = 0;
  for (auto _ : state) {
    c.gpr[2] = 0;
    c.gpr[4] = kData;
    c.gpr[5] = kDataBytes;
    c.gpr[6] = kTable;
    c.pc = kCode;
    const u64 before = interpreted_instruction_total();
    const int result = interpret(runtime, c, ~0ull);
    instructions += interpreted_instruction_total() - before;
    if (result != kInterpretHandBack || c.gpr[2] != expected) {
      state.SkipWithError("the guest CRC-32 differs from the host's");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(instructions));
  state.counters["guest_MIPS"] =
      benchmark::Counter(static_cast<double>(instructions) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_InterpretCrc32Loop)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// ---- cpubench ----

void stand_in_io_write(Runtime*, AllegrexContext* c) {
  c->gpr[2] = c->gpr[6];
  c->pc = c->gpr[31];
}
void stand_in_exit_game(Runtime* runtime, AllegrexContext*) { runtime->stop("guest exited"); }

std::filesystem::path guest_program(const char* name) { return std::filesystem::path(FARROW_GUEST_DIR) / name; }

// cpubench loaded into a fresh runtime with stand-ins for its two imports,
// ready to run from its entry point.
struct LoadedCpubench {
  std::unique_ptr<Runtime> runtime;
  u32 entry = 0;
};

LoadedCpubench load_cpubench(const PspExecutable& executable) {
  LoadedCpubench loaded{std::make_unique<Runtime>(0x02000000), executable.entry_point(kCode)};
  Runtime& runtime = *loaded.runtime;
  executable.load(runtime.memory(), kCode);
  const std::optional<PspModuleInfo> info = executable.module_info(runtime.memory(), kCode);
  for (const PspImport& import : read_psp_imports(runtime.memory(), *info, executable.image_range(kCode))) {
    runtime.register_function(import.stub_address, import.nid == 0x42EC03AC ? stand_in_io_write : stand_in_exit_game,
                              "stand-in");
  }
  runtime.context().gpr[29] = 0x09F00000;
  runtime.context().gpr[28] = info->gp;
  return loaded;
}

std::optional<PspExecutable> read_cpubench(benchmark::State& state) {
  const std::filesystem::path path = guest_program("cpubench.elf");
  if (!std::filesystem::exists(path)) {
    state.SkipWithError("cpubench.elf has not been built (target guest_cpubench)");
    return std::nullopt;
  }
  return read_psp_executable(path);
}

void BM_InterpretCpubench(benchmark::State& state) {
  choose_path(state);
  const std::optional<PspExecutable> executable = read_cpubench(state);
  if (!executable) return;
  u64 instructions = 0;
  for (auto _ : state) {
    state.PauseTiming();
    LoadedCpubench loaded = load_cpubench(*executable);
    const u64 before = interpreted_instruction_total();
    state.ResumeTiming();
    loaded.runtime->run(loaded.entry, ~0ull);
    state.PauseTiming();
    instructions += interpreted_instruction_total() - before;
    if (loaded.runtime->stop_message() != "guest exited") state.SkipWithError(loaded.runtime->stop_message().c_str());
    loaded.runtime.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(instructions));
  state.counters["guest_MIPS"] =
      benchmark::Counter(static_cast<double>(instructions) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_InterpretCpubench)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// cpubench interpreted and natively in every iteration: slowdown is the
// interpreted time over the native time, summed over the iterations.
void BM_CpubenchAgainstNative(benchmark::State& state) {
  choose_path(state);
  const std::optional<PspExecutable> executable = read_cpubench(state);
  if (!executable) return;
  using Clock = std::chrono::steady_clock;
  double interpreted_seconds = 0;
  double native_seconds = 0;
  u64 instructions = 0;
  for (auto _ : state) {
    LoadedCpubench loaded = load_cpubench(*executable);
    const u64 before = interpreted_instruction_total();
    const Clock::time_point start = Clock::now();
    loaded.runtime->run(loaded.entry, ~0ull);
    const Clock::time_point middle = Clock::now();
    g_native_output.clear();
    native_cpubench::cpubench_main();
    benchmark::DoNotOptimize(g_native_output.data());
    const Clock::time_point end = Clock::now();
    instructions += interpreted_instruction_total() - before;
    if (loaded.runtime->stop_message() != "guest exited") state.SkipWithError(loaded.runtime->stop_message().c_str());
    interpreted_seconds += std::chrono::duration<double>(middle - start).count();
    native_seconds += std::chrono::duration<double>(end - middle).count();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["slowdown"] = interpreted_seconds / native_seconds;
  state.counters["guest_MIPS"] = static_cast<double>(instructions) / 1e6 / interpreted_seconds;
  state.counters["interpreted_ms"] = interpreted_seconds * 1e3 / iterations;
  state.counters["native_ms"] = native_seconds * 1e3 / iterations;
}
BENCHMARK(BM_CpubenchAgainstNative)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_NativeCpubench(benchmark::State& state) {
  for (auto _ : state) {
    g_native_output.clear();
    native_cpubench::cpubench_main();
    benchmark::DoNotOptimize(g_native_output.data());
  }
  if (!g_native_output.starts_with("cpubench crc ")) state.SkipWithError("the native cpubench printed nothing");
}
BENCHMARK(BM_NativeCpubench)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tandril
