// Speed of the interpreter: guest instructions per second on a tight CRC-32
// loop, and on the guest test kit's cpubench set against the same C code
// compiled for the host (BM_InterpretCpubench against BM_NativeCpubench, and
// BM_CpubenchAgainstNative, which times both in every iteration); the kit's
// workloads of other shapes (calls and returns, a bytecode loop, sorting and
// searching, strings, float particles) each against its host twin in the
// same way (BM_WorkloadAgainstNative, one argument per workload); the same
// for a VFPU kernel of 1,000 vertices through a 4x4 matrix and a dot product
// (BM_VerticesAgainstNative), and the time of single VFPU operations
// (BM_VfpuOperation, ns_per_op in nanoseconds). The interpreter benchmarks
// run on both paths: translated blocks (argument 0) and the stepper
// (argument 1).
//
// A program's runtime (its 32 MiB of RAM, the block cache's chunks) is made
// once per benchmark and run once before the timed iterations; each
// iteration then starts from the same state in the same storage (RAM
// cleared, the program loaded again, every translation dropped), so that a
// figure does not depend on where the allocator puts that storage.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/interpreter.h"
#include "core/interpreter_options.h"
#include "core/psp_executable.h"
#include "core/runtime.h"
#include "core/vfpu.h"

// The guest test kit's cpubench compiled for the host in this file, its
// output collected instead of printed.
namespace {
std::string g_native_output;
int collect_output(const char* text, FILE*) {
  g_native_output += text;
  return 0;
}
}  // namespace

#define fputs collect_output
#define main cpubench_main
namespace native_cpubench {
#include "tests/guest/programs/cpubench/cpubench.c"
}  // namespace native_cpubench
#undef main
#define main callret_main
namespace native_callret {
#include "tests/guest/programs/callret/callret.c"
}  // namespace native_callret
#undef CALLED
#undef main
#define main bytecode_main
namespace native_bytecode {
#include "tests/guest/programs/bytecode/bytecode.c"
}  // namespace native_bytecode
#undef main
#define main sortsearch_main
namespace native_sortsearch {
#include "tests/guest/programs/sortsearch/sortsearch.c"
}  // namespace native_sortsearch
#undef main
#define main strings_main
namespace native_strings {
#include "tests/guest/programs/strings/strings.c"
}  // namespace native_strings
#undef main
#define main particles_main
namespace native_particles {
#include "tests/guest/programs/particles/particles.c"
}  // namespace native_particles
#undef main
#undef fputs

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

// The benchmark's argument `argument` (the first by default) chooses the
// path: 0 translated blocks, 1 the stepper.
void choose_path(benchmark::State& state, int argument = 0) {
  if (state.range(argument) != 0) {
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

// ---- cpubench and the workloads ----

void stand_in_io_write(Runtime*, AllegrexContext* c) {
  c->gpr[2] = c->gpr[6];
  c->pc = c->gpr[31];
}
void stand_in_exit_game(Runtime* runtime, AllegrexContext*) { runtime->stop("guest exited"); }

std::filesystem::path guest_program(const char* name) { return std::filesystem::path(FARROW_GUEST_DIR) / name; }

// A kit program in a runtime made once; restart() puts it back to the state
// it had before its first run: RAM cleared and the program loaded again, its
// two imports bound to stand-ins (which moves the registry's generation, so
// the block cache drops every translation and reuses its chunks), the
// registers cleared. Nothing is allocated anew.
struct LoadedProgram {
  PspExecutable executable;
  std::unique_ptr<Runtime> runtime;
  u32 entry = 0;

  void restart() {
    GuestMemory& memory = runtime->memory();
    memory.zero(kRamStart, memory.ram_size());
    executable.load(memory, kCode);
    const std::optional<PspModuleInfo> info = executable.module_info(memory, kCode);
    for (const PspImport& import : read_psp_imports(memory, *info, executable.image_range(kCode))) {
      runtime->register_function(import.stub_address,
                                 import.nid == 0x42EC03AC ? stand_in_io_write : stand_in_exit_game, "stand-in");
    }
    AllegrexContext& c = runtime->context();
    c = AllegrexContext{};
    c.gpr[29] = 0x09F00000;
    c.gpr[28] = info->gp;
  }
  // Runs the program to its end; false (with the reason given to state) when
  // it stops for any other reason than its exit.
  bool run(benchmark::State& state) {
    runtime->run(entry, ~0ull);
    if (runtime->stop_message() == "guest exited") return true;
    state.SkipWithError(runtime->stop_message().c_str());
    return false;
  }
};

// The program's runtime, made on its first use and kept for the whole
// process, so that every repetition of every benchmark that runs the program
// uses the same storage; run once (so that RAM has been touched and the block
// cache has made its chunks) and restarted. Null, with the reason given to
// state, when the program has not been built or does not run to its end.
LoadedProgram* load_program(benchmark::State& state, const char* file) {
  static std::map<std::string, std::unique_ptr<LoadedProgram>> programs;
  std::unique_ptr<LoadedProgram>& loaded = programs[file];
  if (!loaded) {
    const std::filesystem::path path = guest_program(file);
    if (!std::filesystem::exists(path)) {
      state.SkipWithError((path.filename().string() + " has not been built (target guest_programs)").c_str());
      return nullptr;
    }
    loaded.reset(new LoadedProgram{read_psp_executable(path), std::make_unique<Runtime>(0x02000000)});
    loaded->entry = loaded->executable.entry_point(kCode);
  }
  loaded->restart();
  if (!loaded->run(state)) return nullptr;
  loaded->restart();
  return loaded.get();
}

void BM_InterpretCpubench(benchmark::State& state) {
  choose_path(state);
  LoadedProgram* loaded = load_program(state, "cpubench.elf");
  if (!loaded) return;
  u64 instructions = 0;
  for (auto _ : state) {
    const u64 before = interpreted_instruction_total();
    if (!loaded->run(state)) break;
    state.PauseTiming();
    instructions += interpreted_instruction_total() - before;
    loaded->restart();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(instructions));
  state.counters["guest_MIPS"] =
      benchmark::Counter(static_cast<double>(instructions) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_InterpretCpubench)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A kit program interpreted and its host twin in every iteration: slowdown
// is the interpreted time over the native time, summed over the iterations.
void run_against_native(benchmark::State& state, const char* file, void (*native)(), const char* output_start) {
  LoadedProgram* loaded = load_program(state, file);
  if (!loaded) return;
  g_native_output.clear();
  native();
  if (!g_native_output.starts_with(output_start)) {
    state.SkipWithError("the host twin printed something else");
    return;
  }
  using Clock = std::chrono::steady_clock;
  double interpreted_seconds = 0;
  double native_seconds = 0;
  u64 instructions = 0;
  for (auto _ : state) {
    const u64 before = interpreted_instruction_total();
    const Clock::time_point start = Clock::now();
    const bool ran = loaded->run(state);
    const Clock::time_point middle = Clock::now();
    g_native_output.clear();
    native();
    benchmark::DoNotOptimize(g_native_output.data());
    const Clock::time_point end = Clock::now();
    if (!ran) return;
    instructions += interpreted_instruction_total() - before;
    interpreted_seconds += std::chrono::duration<double>(middle - start).count();
    native_seconds += std::chrono::duration<double>(end - middle).count();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    loaded->restart();
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["slowdown"] = interpreted_seconds / native_seconds;
  state.counters["guest_MIPS"] = static_cast<double>(instructions) / 1e6 / interpreted_seconds;
  state.counters["interpreted_ms"] = interpreted_seconds * 1e3 / iterations;
  state.counters["native_ms"] = native_seconds * 1e3 / iterations;
}

void BM_CpubenchAgainstNative(benchmark::State& state) {
  choose_path(state);
  run_against_native(state, "cpubench.elf", [] { native_cpubench::cpubench_main(); }, "cpubench crc ");
}
BENCHMARK(BM_CpubenchAgainstNative)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The workloads, by the first argument of BM_WorkloadAgainstNative.
struct Workload {
  const char* name;
  const char* file;
  void (*native)();
};
const Workload kWorkloads[] = {
    {"callret", "callret.elf", [] { native_callret::callret_main(); }},
    {"bytecode", "bytecode.elf", [] { native_bytecode::bytecode_main(); }},
    {"sortsearch", "sortsearch.elf", [] { native_sortsearch::sortsearch_main(); }},
    {"strings", "strings.elf", [] { native_strings::strings_main(); }},
    {"particles", "particles.elf", [] { native_particles::particles_main(); }},
};

// Arguments: the workload, then the path (0 blocks, 1 stepper). The label
// names both.
void BM_WorkloadAgainstNative(benchmark::State& state) {
  const Workload& workload = kWorkloads[state.range(0)];
  choose_path(state, 1);
  state.SetLabel(std::string(workload.name) + (state.range(1) != 0 ? " stepper" : " blocks"));
  run_against_native(state, workload.file, workload.native, (std::string(workload.name) + " ").c_str());
}
BENCHMARK(BM_WorkloadAgainstNative)
    ->ArgsProduct({benchmark::CreateDenseRange(0, static_cast<int64_t>(std::size(kWorkloads)) - 1, 1), {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- The VFPU ----

constexpr u32 kVertices = 1000;
constexpr u32 kVertexData = 0x08A00000;  // the matrix, the light vector, then the vertices
constexpr u32 kVertexOut = 0x08B00000;   // per vertex: the transformed position, then its dot product

constexpr u32 vfpu_quad(u32 opcode, u32 base, u32 reg, u32 offset) {
  return (opcode << 26) | (base << 21) | ((reg & 31) << 16) | (offset & 0xFFFC) | ((reg >> 5) & 1);
}
constexpr u32 lv_q(u32 reg, u32 offset, u32 base) { return vfpu_quad(54, base, reg, offset); }
constexpr u32 sv_q(u32 reg, u32 offset, u32 base) { return vfpu_quad(62, base, reg, offset); }
constexpr u32 sv_s(u32 reg, u32 offset, u32 base) {
  return (58u << 26) | (base << 21) | ((reg & 31) << 16) | (offset & 0xFFFC) | ((reg >> 5) & 3);
}
constexpr u32 kQuad = 0x8080;
constexpr u32 vtfm4_q(u32 vd, u32 vs, u32 vt) { return (60u << 26) | (3u << 23) | (vt << 16) | (vs << 8) | vd | kQuad; }
constexpr u32 vmmul_q(u32 vd, u32 vs, u32 vt) { return (60u << 26) | (vt << 16) | (vs << 8) | vd | kQuad; }
constexpr u32 vdot_q(u32 vd, u32 vs, u32 vt) { return (25u << 26) | (1u << 23) | (vt << 16) | (vs << 8) | vd | kQuad; }
constexpr u32 vadd_q(u32 vd, u32 vs, u32 vt) { return (24u << 26) | (vt << 16) | (vs << 8) | vd | kQuad; }
constexpr u32 kC000 = 0, kC010 = 1, kC020 = 2, kC030 = 3, kC100 = 4, kC200 = 8, kC300 = 12, kS400 = 16;
constexpr u32 kM000 = 0, kM100 = 4, kM400 = 16;

// vertices(a0 = in, a1 = out, a2 = count, a3 = matrix and light): every
// vertex through the matrix (vtfm4.q), then the dot product of the result
// with the light vector; nine instructions per vertex.
constexpr u32 kVertexLoop[] = {
    lv_q(kC000, 0, 7),                    //       lv.q    C000, 0(a3)
    lv_q(kC010, 16, 7),                   //       lv.q    C010, 16(a3)
    lv_q(kC020, 32, 7),                   //       lv.q    C020, 32(a3)
    lv_q(kC030, 48, 7),                   //       lv.q    C030, 48(a3)
    lv_q(kC100, 64, 7),                   //       lv.q    C100, 64(a3)
    lv_q(kC200, 0, 4),                    // loop: lv.q    C200, 0(a0)
    vtfm4_q(kC300, kM000, kC200),         //       vtfm4.q C300, M000, C200
    vdot_q(kS400, kC300, kC100),          //       vdot.q  S400, C300, C100
    sv_q(kC300, 0, 5),                    //       sv.q    C300, 0(a1)
    sv_s(kS400, 16, 5),                   //       sv.s    S400, 16(a1)
    0x24840010,                           //       addiu   a0, a0, 16
    0x24C6FFFF,                           //       addiu   a2, a2, -1
    0x14C0FFF8,                           //       bnez    a2, loop
    0x24A50020,                           //       addiu   a1, a1, 32 (delay slot)
    0x03E00008,                           //       jr      ra
    0x00000000,                           //       nop
};

// The same on the host, in the VFPU's order of operations.
struct HostVertex {
  float position[4];
  float light;
  float unused[3];
};
[[gnu::noinline]] void host_vertices(const float* matrix, const float* light, const float* in, HostVertex* out,
                                     u32 count) {
  for (u32 v = 0; v < count; ++v) {
    const float* x = in + 4 * v;
    for (u32 i = 0; i < 3; ++i) {
      float sum = 0.0f;
      for (u32 k = 0; k < 4; ++k) sum = sum + matrix[4 * i + k] * x[k];
      out[v].position[i] = sum;
    }
    const float* last = matrix + 12;
    float w = last[0] * x[0] + 0.0f;
    for (u32 k = 1; k < 4; ++k) w = w + last[k] * x[k];
    out[v].position[3] = w;
    const float* p = out[v].position;
    float dot = p[0] * light[0] + 0.0f;
    for (u32 k = 1; k < 4; ++k) dot = dot + p[k] * light[k];
    out[v].light = dot;
  }
}

struct VertexSetup {
  float matrix_and_light[20];
  std::vector<float> vertices;
};

VertexSetup make_vertices() {
  VertexSetup setup;
  const float matrix[20] = {0.8f, -0.6f, 0.0f, 0.0f, 0.6f, 0.8f, 0.0f, 0.0f, 0.0f, 0.0f,
                            1.0f, 0.0f,  3.0f, -2.0f, 5.0f, 1.0f, 0.3f, 0.5f, 0.8f, 0.0f};
  std::copy(std::begin(matrix), std::end(matrix), setup.matrix_and_light);
  setup.vertices.resize(4 * kVertices);
  for (u32 v = 0; v < kVertices; ++v) {
    setup.vertices[4 * v] = static_cast<float>(v % 37) * 0.25f - 4.0f;
    setup.vertices[4 * v + 1] = static_cast<float>(v % 23) * 0.5f;
    setup.vertices[4 * v + 2] = static_cast<float>(v % 11) - 5.5f;
    setup.vertices[4 * v + 3] = 1.0f;
  }
  return setup;
}

// A runtime holding the vertex kernel and its data, ready to run from kCode.
struct LoadedVertices {
  std::unique_ptr<Runtime> runtime;
  VertexSetup setup;
  std::vector<HostVertex> expected;
};

LoadedVertices load_vertices() {
  LoadedVertices loaded{std::make_unique<Runtime>(0x02000000), make_vertices(), std::vector<HostVertex>(kVertices)};
  GuestMemory& memory = loaded.runtime->memory();
  for (u32 i = 0; i < std::size(kVertexLoop); ++i) memory.store32(kCode + 4 * i, kVertexLoop[i]);
  loaded.runtime->register_function(kCode + 0x1000, end_of_code, "end");
  const auto store_float = [&](u32 address, float value) { memory.store32(address, std::bit_cast<u32>(value)); };
  for (u32 i = 0; i < 20; ++i) store_float(kVertexData + 4 * i, loaded.setup.matrix_and_light[i]);
  for (u32 i = 0; i < 4 * kVertices; ++i) store_float(kVertexData + 80 + 4 * i, loaded.setup.vertices[i]);
  host_vertices(loaded.setup.matrix_and_light, loaded.setup.matrix_and_light + 16, loaded.setup.vertices.data(),
                loaded.expected.data(), kVertices);
  reset_prefixes(loaded.runtime->context());
  return loaded;
}

// Runs the kernel once; false when it does not run to its end.
bool run_vertices(LoadedVertices& loaded) {
  AllegrexContext& c = loaded.runtime->context();
  c.gpr[4] = kVertexData + 80;
  c.gpr[5] = kVertexOut;
  c.gpr[6] = kVertices;
  c.gpr[7] = kVertexData;
  c.gpr[31] = kCode + 0x1000;
  c.pc = kCode;
  return interpret(*loaded.runtime, c, ~0ull) == kInterpretHandBack;
}

// True when the guest's results are the host's, bit for bit.
bool vertices_match(LoadedVertices& loaded) {
  GuestMemory& memory = loaded.runtime->memory();
  for (u32 v = 0; v < kVertices; ++v) {
    for (u32 k = 0; k < 5; ++k) {
      const float want = k < 4 ? loaded.expected[v].position[k] : loaded.expected[v].light;
      if (memory.read32(kVertexOut + 32 * v + 4 * k) != std::bit_cast<u32>(want)) return false;
    }
  }
  return true;
}

// The vertex kernel interpreted and natively in every iteration, reported
// like cpubench: slowdown is the interpreted time over the native time.
void BM_VerticesAgainstNative(benchmark::State& state) {
  choose_path(state);
  LoadedVertices loaded = load_vertices();
  std::vector<HostVertex> out(kVertices);
  using Clock = std::chrono::steady_clock;
  double interpreted_seconds = 0;
  double native_seconds = 0;
  u64 instructions = 0;
  for (auto _ : state) {
    const u64 before = interpreted_instruction_total();
    const Clock::time_point start = Clock::now();
    const bool ran = run_vertices(loaded);
    const Clock::time_point middle = Clock::now();
    host_vertices(loaded.setup.matrix_and_light, loaded.setup.matrix_and_light + 16, loaded.setup.vertices.data(),
                  out.data(), kVertices);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    const Clock::time_point end = Clock::now();
    instructions += interpreted_instruction_total() - before;
    if (!ran) {
      state.SkipWithError("the vertex kernel did not run to its end");
      return;
    }
    interpreted_seconds += std::chrono::duration<double>(middle - start).count();
    native_seconds += std::chrono::duration<double>(end - middle).count();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  if (!vertices_match(loaded)) state.SkipWithError("the guest's vertices differ from the host's");
  const double iterations = static_cast<double>(state.iterations());
  state.counters["slowdown"] = interpreted_seconds / native_seconds;
  state.counters["guest_MIPS"] = static_cast<double>(instructions) / 1e6 / interpreted_seconds;
  state.counters["interpreted_us"] = interpreted_seconds * 1e6 / iterations;
  state.counters["native_us"] = native_seconds * 1e6 / iterations;
}
BENCHMARK(BM_VerticesAgainstNative)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The vertex kernel interpreted; the results are checked against the host's
// bit for bit.
void BM_InterpretVertices(benchmark::State& state) {
  choose_path(state);
  LoadedVertices loaded = load_vertices();
  u64 instructions = 0;
  for (auto _ : state) {
    const u64 before = interpreted_instruction_total();
    const bool ran = run_vertices(loaded);
    instructions += interpreted_instruction_total() - before;
    if (!ran) {
      state.SkipWithError("the vertex kernel did not run to its end");
      return;
    }
  }
  if (!vertices_match(loaded)) state.SkipWithError("the guest's vertices differ from the host's");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kVertices);
  state.counters["guest_MIPS"] =
      benchmark::Counter(static_cast<double>(instructions) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_InterpretVertices)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);


void BM_NativeVertices(benchmark::State& state) {
  const VertexSetup setup = make_vertices();
  std::vector<HostVertex> out(kVertices);
  for (auto _ : state) {
    host_vertices(setup.matrix_and_light, setup.matrix_and_light + 16, setup.vertices.data(), out.data(), kVertices);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kVertices);
}
BENCHMARK(BM_NativeVertices)->Unit(benchmark::kMicrosecond);

// One VFPU operation: a loop of 32 copies of it (its operands never change,
// so no copy waits for another), 1,000 passes. ns_per_op is the loop's time
// over the copies, its three loop instructions included.
void BM_VfpuOperation(benchmark::State& state) {
  static constexpr u32 kOperations[] = {
      vadd_q(kC200, kC000, kC010), vdot_q(kS400, kC000, kC010), lv_q(kC200, 0, 4), vmmul_q(kM400, kM000, kM100),
      vtfm4_q(kC300, kM000, kC200)};
  static constexpr const char* kNames[] = {"vadd.q", "vdot.q", "lv.q", "vmmul.q", "vtfm4.q"};
  constexpr u32 kCopies = 32;
  constexpr u32 kPasses = 1000;
  const u32 which = static_cast<u32>(state.range(0));
  if (state.range(1) != 0) {
    setenv("TANDRIL_INTERPRETER_STEPPER", "1", 1);
  } else {
    unsetenv("TANDRIL_INTERPRETER_STEPPER");
  }
  reset_interpreter_state();
  state.SetLabel(std::string(kNames[which]) + (state.range(1) != 0 ? " stepper" : " blocks"));
  Runtime runtime{0x02000000};
  GuestMemory& memory = runtime.memory();
  u32 address = kCode;
  for (u32 i = 0; i < kCopies; ++i, address += 4) memory.store32(address, kOperations[which]);
  memory.store32(address, 0x24C6FFFF);                                  // addiu a2, a2, -1
  memory.store32(address + 4, 0x14C00000 | ((-(kCopies + 2)) & 0xFFFF));  // bnez a2, the start
  memory.store32(address + 8, 0);
  memory.store32(address + 12, 0x03E00008);  // jr ra
  memory.store32(address + 16, 0);
  runtime.register_function(kCode + 0x1000, end_of_code, "end");
  AllegrexContext& c = runtime.context();
  reset_prefixes(c);
  for (u32 i = 0; i < 128; ++i) c.vfpr[i] = std::bit_cast<u32>(1.0f + static_cast<float>(i % 7) * 0.125f);
  for (u32 i = 0; i < 16; ++i) memory.store32(kData + 4 * i, std::bit_cast<u32>(static_cast<float>(i)));
  for (auto _ : state) {
    c.gpr[4] = kData;
    c.gpr[6] = kPasses;
    c.gpr[31] = kCode + 0x1000;
    c.pc = kCode;
    if (interpret(runtime, c, ~0ull) != kInterpretHandBack) {
      state.SkipWithError("the operation loop did not run to its end");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kPasses * kCopies);
  state.counters["ns_per_op"] = benchmark::Counter(static_cast<double>(state.iterations()) * kPasses * kCopies / 1e9,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_VfpuOperation)->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1}})->Unit(benchmark::kMicrosecond);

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
