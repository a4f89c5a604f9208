// The sceGe_user functions. A display list runs at once, inside the call that
// enqueues it or moves its stall address, through the GE processor; each
// primitive reaches the renderer synchronously and signals reach the game as
// guest calls queued for after the call.

#include <chrono>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/note_once.h"
#include "core/guest_memory.h"
#include "core/runtime.h"
#include "ge/block_transfer.h"
#include "ge/bridge/display_ge_audio.h"
#include "ge/bridge/flip.h"
#include "ge/bridge/register_ge.h"
#include "ge/perf_stats.h"
#include "kernel/boot/hle_registrar.h"
#include "kernel/system/hle_system_services.h"
#include "kernel/threads/kernel.h"

namespace velmora {

namespace {

using tandril::AllegrexContext;
using tandril::Kernel;
using tandril::Runtime;
namespace reg = tandril::reg;

constexpr std::uint32_t kEdramAddress = 0x04000000;
constexpr std::uint32_t kEdramSize = 0x00200000;
// Masking drops the top four address bits, so a list given through the uncached mirror at
// 0x48A00000 is walked from 0x08A00000. A zero stall address stays zero and keeps its meaning of
// no stall.
constexpr std::uint32_t kListAddressMask = 0x0FFFFFFF;
constexpr std::uint32_t kErrorNoList = 0x800200D2;

std::uint64_t nanoseconds_between(tandril::TimePoint start, tandril::TimePoint end) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
}

// Drops every finished list.
void drop_done_lists(DisplayGeAudioState& state) {
  // Only lists halted at a stall address survive. Forgetting the others is harmless to
  // ge_list_sync, which reports an unknown id as finished, but a later stall update for a dropped
  // id gets kErrorNoList instead of 0.
  std::erase_if(state.lists, [](const auto& entry) { return entry.second.done != 0; });
}

void ge_edram_get_addr(Runtime&, AllegrexContext& ctx) { Kernel::instance().set_return(ctx, kEdramAddress); }

void ge_edram_get_size(Runtime&, AllegrexContext& ctx) { Kernel::instance().set_return(ctx, kEdramSize); }

// Copies the four guest words at a0 into the state, so the game may reuse that memory afterwards.
// Ids count up from 0 and are not handed out again after an unset.
void ge_set_callback(Runtime& runtime, AllegrexContext& ctx) {
  DisplayGeAudioState& state = DisplayGeAudioState::instance();
  const std::int32_t id = state.next_callback_id++;
  const std::uint32_t record = ctx.gpr[reg::a0];
  tandril::GuestMemory& memory = runtime.memory();
  GeCallbacks callbacks;
  callbacks.signal_function = memory.read32(record);
  callbacks.signal_argument = memory.read32(record + 4);
  callbacks.finish_function = memory.read32(record + 8);
  callbacks.finish_argument = memory.read32(record + 12);
  state.callbacks[id] = callbacks;
  Kernel::instance().set_return(ctx, static_cast<std::uint32_t>(id));
}

// An unknown id erases nothing and still answers 0. Guest calls already queued keep their own
// function and argument, while lists run from now on with this id deliver no signals.
void ge_unset_callback(Runtime&, AllegrexContext& ctx) {
  DisplayGeAudioState::instance().callbacks.erase(static_cast<std::int32_t>(ctx.gpr[reg::a0]));
  Kernel::instance().set_return(ctx, 0);
}

void ge_list_enqueue(Runtime& runtime, AllegrexContext& ctx) {
  DisplayGeAudioState& state = DisplayGeAudioState::instance();
  // Making room comes before the insertion, so the new entry cannot be swept away. Stalled lists
  // are kept even when that leaves the map above the limit.
  if (state.lists.size() >= kGeListLimit) drop_done_lists(state);
  const std::uint32_t id = state.next_list_id++;
  GeList list;
  list.pc = ctx.gpr[reg::a0] & kListAddressMask;
  list.stall = ctx.gpr[reg::a1] & kListAddressMask;
  // Registered ids start at 0, so a game passing 0xFFFFFFFF gets -1 here, which matches no
  // callback.
  list.callback_id = static_cast<std::int32_t>(ctx.gpr[reg::a2]);
  // The record must be in the map before the run, because run_ge_list finds it by id and writes
  // the progress back into it.
  state.lists[id] = list;
  gpu::PerfStats::count_list();
  trace_pacing("sceGeListEnQueue", -1);
  run_ge_list(runtime, id);
  Kernel::instance().set_return(ctx, id);
}

// Continues a halted list from the pc saved by its last run, up to the new stall address, or with
// no stall when a1 is 0. The work is finished before the game gets its answer.
void ge_list_update_stall_addr(Runtime& runtime, AllegrexContext& ctx) {
  DisplayGeAudioState& state = DisplayGeAudioState::instance();
  const std::uint32_t id = ctx.gpr[reg::a0];
  auto it = state.lists.find(id);
  if (it == state.lists.end()) {
    Kernel::instance().set_return(ctx, kErrorNoList);
    return;
  }
  it->second.stall = ctx.gpr[reg::a1] & kListAddressMask;
  trace_pacing("sceGeListUpdateStallAddr", -1);
  // A finished list stays finished: the words after its end are not a list.
  if (it->second.done == 0) run_ge_list(runtime, id);
  Kernel::instance().set_return(ctx, 0);
}

// Answers at once without waiting: 2 for a list halted at its stall address, else 0. An id that is
// not in the map counts as finished, since drop_done_lists removes completed entries.
void ge_list_sync(Runtime&, AllegrexContext& ctx) {
  const DisplayGeAudioState& state = DisplayGeAudioState::instance();
  auto it = state.lists.find(ctx.gpr[reg::a0]);
  const bool finished = it == state.lists.end() || it->second.done != 0;
  Kernel::instance().set_return(ctx, finished ? 0 : 2);
}

void ge_draw_sync(Runtime& runtime, AllegrexContext& ctx) {
  DisplayGeAudioState& state = DisplayGeAudioState::instance();
  // Lists run inside their enqueue or stall update, so whatever they drew has already been handed
  // to the renderer here, and present_early can show it without waiting for a list.
  trace_pacing("sceGeDrawSync", state.ge.fb_address);
  drop_done_lists(state);
  const BridgeServices& services = bridge_services();
  if (services.present_at_draw_sync != nullptr && services.present_at_draw_sync()) present_early(runtime);
  Kernel::instance().set_return(ctx, 0);
}

// A signal or finish of the walk: the game's function runs as a guest call
// after the HLE call that ran the list.
void deliver_ge_signal(const GeCallbacks& callbacks, unsigned word, unsigned pc) {
  // Bit 0x10000 selects the finish pair and the low 16 bits become the first argument: 0x10005
  // calls the finish function with 5, 0x00005 the signal function with 5. A zero function queues
  // nothing.
  const bool finish = (word & 0x10000) != 0;
  const std::uint32_t function = finish ? callbacks.finish_function : callbacks.signal_function;
  if (function == 0) return;
  tandril::GuestCall call;
  call.pc = function;
  call.arguments[0] = word & 0xFFFF;
  call.arguments[1] = finish ? callbacks.finish_argument : callbacks.signal_argument;
  call.arguments[2] = pc;
  call.arguments[3] = 0;
  call.count = 4;
  Kernel::instance().queue_guest_call(std::move(call));
}

}  // namespace

void run_ge_list(Runtime& runtime, std::uint32_t id) {
  DisplayGeAudioState& state = DisplayGeAudioState::instance();
  auto it = state.lists.find(id);
  if (it == state.lists.end()) return;
  // This reference is held through the whole walk, so nothing called from it may erase the entry.
  // Adding other lists would leave it valid, as std::map does not move its nodes.
  GeList& list = it->second;
  const tandril::TimePoint start = tandril::steady_now();
  gpu::GeProcessor& ge = state.ge;
  tandril::GuestMemory& memory = runtime.memory();

  // Each callable is small enough to live inside its slot: installing it
  // allocates nothing.
  if (auto found = state.callbacks.find(list.callback_id); found != state.callbacks.end()) {
    ge.set_signal_callback(
        [callbacks = found->second](unsigned word, unsigned pc) { deliver_ge_signal(callbacks, word, pc); });
  } else {
    // The processor is shared by all lists and the signal callback is not cleared after a run, so
    // without this a list with no callback would signal the previous list's functions.
    ge.set_signal_callback({});
  }
  // With no renderer the draw callback stays empty, yet the list is still walked, so its signals,
  // stall and completion work in a headless run too.
  if (gpu::VulkanRenderer* renderer = active_renderer()) {
    renderer->invalidate_texture_lookups();
    ge.gpu_decode = renderer->gpu_decode_enabled();
    ge.direct_vertices = renderer->direct_vertices_enabled();
    ge.set_draw_callback([renderer, memory = &memory](const gpu::DrawCall& draw) { renderer->draw(draw, *memory); });
  }
  ge.set_block_transfer_callback(
      [runtime = &runtime](const gpu::BlockTransfer& transfer) { gpu::run_block_transfer(*runtime, transfer); });

  bool done = false;
  const bool timed = gpu::trace_render_enabled();
  const std::uint64_t stage_start = timed ? gpu::perf_now() : 0;
  try {
    // The returned pc is where the next stall update resumes. If the walk throws, this assignment
    // is skipped and list.pc keeps its old value.
    list.pc = ge.run(memory, list.pc, list.stall, &done);
    if (timed) gpu::PerfStats::add_stage_time(gpu::kStageLists, gpu::perf_now() - stage_start);
  } catch (const tandril::Error& error) {
    const std::string message = error.what()[0] != '\0' ? error.what() : "Unknown exception";
    tandril::note_once("ge-list-error", "[ge] display list aborted: " + message);
    // An aborted list counts as finished; otherwise ge_list_sync would keep answering 2 and a
    // stall update would walk into the same failure again.
    done = true;
  }
  list.done = done ? 1 : 0;

  const std::uint64_t elapsed = nanoseconds_between(start, tandril::steady_now());
  FlipState& flip = flip_state();
  flip.list_ns += elapsed;
  // present_early does nothing until this is set and clears it when it presents, so a second draw
  // sync with no list in between does not present again.
  flip.list_ran = true;
  // The game drew into the early-presented buffer again: its next flip shows.
  if ((ge.fb_address & 0x1FFFFF) == flip.early_presented) flip.early_presented = kNoFrameBuffer;
  // These callables hold raw pointers to the renderer, memory and runtime, so they are removed
  // once the walk ends.
  ge.set_draw_callback({});
  ge.set_block_transfer_callback({});
  gpu::PerfStats::add_render_time(elapsed);
}

void register_ge(tandril::HleRegistrar& registrar) {
  const char* module = "sceGe_user";
  registrar.bind(module, "sceGeEdramGetAddr", ge_edram_get_addr);
  registrar.bind(module, "sceGeEdramGetSize", ge_edram_get_size);
  registrar.bind(module, "sceGeEdramSetAddrTranslation", tandril::hle_return_zero);
  registrar.bind(module, "sceGeSetCallback", ge_set_callback);
  registrar.bind(module, "sceGeUnsetCallback", ge_unset_callback);
  registrar.bind(module, "sceGeListEnQueue", ge_list_enqueue);
  // Shares the plain enqueue handler: either way the new list runs immediately, so its place in a
  // queue does not matter.
  registrar.bind(module, "sceGeListEnQueueHead", ge_list_enqueue);
  registrar.bind(module, "sceGeListUpdateStallAddr", ge_list_update_stall_addr);
  registrar.bind(module, "sceGeListSync", ge_list_sync);
  registrar.bind(module, "sceGeDrawSync", ge_draw_sync);
  registrar.bind(module, "sceGeBreak", tandril::hle_return_zero);
  registrar.bind(module, "sceGeContinue", tandril::hle_return_zero);
}

}  // namespace velmora
