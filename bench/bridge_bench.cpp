// The GE list functions' own cost. Games move a list's stall address many
// times a frame: one enqueue with the stall at the list's start, then 64
// sceGeListUpdateStallAddr calls that each release 16 commands (the last one
// also the end), and the sceGeDrawSync that drops the finished list; no
// renderer implementation. Against it, the bare walk of the same commands by
// the GE processor, in the same 65 pieces and in one.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "core/guest_memory.h"
#include "core/nid_names.h"
#include "core/runtime.h"
#include "ge/bridge/display_ge_audio.h"
#include "ge/bridge/register_ge.h"
#include "ge/ge_processor.h"
#include "kernel/boot/hle_registrar.h"
#include "kernel/threads/kernel.h"

namespace {

constexpr std::uint32_t kList = 0x08900000;
constexpr std::uint32_t kMoves = 64;
constexpr std::uint32_t kCommandsPerMove = 16;
constexpr std::uint32_t kCommands = kMoves * kCommandsPerMove;

std::uint32_t ge(std::uint32_t command, std::uint32_t data) { return (command << 24) | (data & 0xFFFFFF); }

// State commands of a game's draw set-up, then the end command.
void write_list(tandril::GuestMemory& memory) {
  const std::uint32_t pattern[kCommandsPerMove] = {
      ge(0xA0, 0x100000), ge(0xA8, 0x090100), ge(0xB8, 0x0808),   ge(0xC3, 5),
      ge(0xB0, 0x200000), ge(0xB1, 0x090000), ge(0xC4, 0x20),     ge(0xC5, 0x00FF03),
      ge(0x1E, 1),        ge(0x21, 1),        ge(0xDF, 0x000032), ge(0x23, 1),
      ge(0xE7, 0),        ge(0x55, 0x808080), ge(0x56, 0xFFFFFF), ge(0x12, 0x00011F)};
  for (std::uint32_t i = 0; i < kCommands; ++i) memory.store32(kList + 4 * i, pattern[i % kCommandsPerMove]);
  memory.store32(kList + 4 * kCommands, ge(0x0C, 0));
}

// The stall address after move m (1..64); the last lies past the end command.
std::uint32_t stall_after(std::uint32_t move) {
  return move == kMoves ? kList + 4 * (kCommands + 1) : kList + 4 * kCommandsPerMove * move;
}

struct Bridge {
  tandril::Runtime runtime{0x02000000};
  tandril::HleHandler enqueue;
  tandril::HleHandler update_stall;
  tandril::HleHandler draw_sync;

  Bridge() {
    tandril::add_generated_nid_rows(runtime.nid_names());
    tandril::Kernel::instance().start(runtime, 0x08890000, 0x08900000);
    tandril::HleRegistrar registrar(runtime);
    velmora::register_ge(registrar);
    enqueue = handler(registrar, "sceGeListEnQueue");
    update_stall = handler(registrar, "sceGeListUpdateStallAddr");
    draw_sync = handler(registrar, "sceGeDrawSync");
    write_list(runtime.memory());
  }

  static tandril::HleHandler handler(const tandril::HleRegistrar& registrar, const std::string& name) {
    for (const tandril::NidListRow& row : tandril::generated_nid_rows()) {
      if (row.module == "sceGe_user" && row.name == name) return registrar.find(row.module, row.nid);
    }
    return {};
  }
};

void BM_EnqueueAnd64StallMoves(benchmark::State& state) {
  velmora::reset_display_ge_audio();
  Bridge bridge;
  tandril::AllegrexContext& ctx = bridge.runtime.context();
  for (auto _ : state) {
    ctx.gpr[tandril::reg::a0] = kList;
    ctx.gpr[tandril::reg::a1] = kList;
    ctx.gpr[tandril::reg::a2] = 0xFFFFFFFF;
    bridge.enqueue(bridge.runtime, ctx);
    const std::uint32_t id = ctx.gpr[tandril::reg::v0];
    for (std::uint32_t move = 1; move <= kMoves; ++move) {
      ctx.gpr[tandril::reg::a0] = id;
      ctx.gpr[tandril::reg::a1] = stall_after(move);
      bridge.update_stall(bridge.runtime, ctx);
    }
    bridge.draw_sync(bridge.runtime, ctx);
  }
  if (!velmora::DisplayGeAudioState::instance().lists.empty()) state.SkipWithError("the list did not finish");
  state.SetItemsProcessed(state.iterations() * kCommands);
  velmora::reset_display_ge_audio();
}
BENCHMARK(BM_EnqueueAnd64StallMoves);

void BM_BareWalkIn65Pieces(benchmark::State& state) {
  tandril::GuestMemory memory(0x02000000);
  write_list(memory);
  velmora::gpu::GeProcessor processor;
  for (auto _ : state) {
    bool ended = false;
    unsigned pc = processor.run(memory, kList, kList, &ended);
    for (std::uint32_t move = 1; move <= kMoves; ++move) pc = processor.run(memory, pc, stall_after(move), &ended);
    benchmark::DoNotOptimize(pc);
    if (!ended) state.SkipWithError("the list did not end");
  }
  state.SetItemsProcessed(state.iterations() * kCommands);
}
BENCHMARK(BM_BareWalkIn65Pieces);

void BM_BareWalkInOnePiece(benchmark::State& state) {
  tandril::GuestMemory memory(0x02000000);
  write_list(memory);
  velmora::gpu::GeProcessor processor;
  for (auto _ : state) {
    bool ended = false;
    benchmark::DoNotOptimize(processor.run(memory, kList, 0, &ended));
  }
  state.SetItemsProcessed(state.iterations() * kCommands);
}
BENCHMARK(BM_BareWalkInOnePiece);

}  // namespace
