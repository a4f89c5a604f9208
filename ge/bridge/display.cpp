// The sceDisplay functions besides the flip: the display mode, the frame-buffer
// query, the vblank waits and the scan position. Every timing answer comes
// from the kernel's virtual clock and its vblank schedule, never real time.

#include <algorithm>
#include <limits>

#include "base/note_once.h"
#include "base/switches.h"
#include "core/guest_memory.h"
#include "core/runtime.h"
#include "ge/bridge/display_ge_audio.h"
#include "ge/bridge/flip.h"
#include "ge/bridge/register_ge.h"
#include "kernel/boot/hle_registrar.h"
#include "kernel/threads/kernel.h"

namespace velmora {

namespace {

using tandril::AllegrexContext;
using tandril::Kernel;
using tandril::Runtime;
namespace reg = tandril::reg;

// Scan lines in one vblank interval, numbered 0 to 285; those from kFirstBlankingLine on count as
// blanking.
constexpr std::uint64_t kLinesPerFrame = 286;
constexpr std::uint64_t kFirstBlankingLine = 272;
// Within this many microseconds after a vblank, sceDisplayWaitVblank answers
// at once.
constexpr std::uint64_t kVblankWaitWindow = 816;
// Kept as raw float bits because it goes straight into a guest FPU register.
constexpr std::uint32_t kFramesPerSecondBits = 0x426FC29F;  // 59.94006f

// Microseconds since the latest vblank.
std::uint64_t since_vblank(const Kernel& kernel) {
  // The kernel stores only the next vblank, so the latest is one interval earlier. A clock not yet
  // past it gives 0, where the unsigned subtraction would wrap to a huge value.
  const std::uint64_t latest = kernel.next_vblank - tandril::kVblankInterval;
  return kernel.clock > latest ? kernel.clock - latest : 0;
}

std::uint32_t current_line(const Kernel& kernel) {
  return static_cast<std::uint32_t>(since_vblank(kernel) * kLinesPerFrame / tandril::kVblankInterval % kLinesPerFrame);
}

// Parks the caller until count vblanks have passed (0 and 1: the next one);
// it resumes with 0.
void wait_vblanks(AllegrexContext& ctx, std::uint32_t count) {
  tandril::WaitRecord wait;
  wait.kind = tandril::kWaitVblank;
  // object is signed, so a guest count such as 0xFFFFFFFF is capped at the largest positive value
  // instead of turning negative.
  wait.object = static_cast<std::int32_t>(std::min<std::uint32_t>(count, std::numeric_limits<std::int32_t>::max()));
  Kernel::instance().block(ctx, std::move(wait), 0);
}

// Only records the mode and size; any values are accepted and answered with 0.
void display_set_mode(Runtime&, AllegrexContext& ctx) {
  DisplayGeAudioState& state = DisplayGeAudioState::instance();
  state.display_mode = ctx.gpr[reg::a0];
  state.display_width = ctx.gpr[reg::a1];
  state.display_height = ctx.gpr[reg::a2];
  Kernel::instance().set_return(ctx, 0);
}

// Waits for the next vblank even if one has just happened, unlike display_wait_vblank.
void display_wait_vblank_start(Runtime&, AllegrexContext& ctx) {
  trace_pacing("sceDisplayWaitVblankStart", -1);
  wait_vblanks(ctx, 1);
}

void display_wait_vblank_start_multi(Runtime&, AllegrexContext& ctx) {
  const std::uint32_t count = ctx.gpr[reg::a0];
  // Traces the count as the guest passed it, before 0 is raised to 1.
  trace_pacing("sceDisplayWaitVblankStartMultiCB", count);
  wait_vblanks(ctx, std::max<std::uint32_t>(count, 1));
}

// Answers 1 without waiting when the latest vblank is under 816 microseconds old, and 0 after a
// real wait. At 500 microseconds the caller goes on at once; at exactly 816 it parks for the next
// vblank.
void display_wait_vblank(Runtime&, AllegrexContext& ctx) {
  static CachedFlag returns_at_once("VBLANK_WAIT_RETURNS");
  trace_pacing("sceDisplayWaitVblank", -1);
  Kernel& kernel = Kernel::instance();
  if (returns_at_once.get() || since_vblank(kernel) < kVblankWaitWindow) {
    kernel.set_return(ctx, 1);
    return;
  }
  wait_vblanks(ctx, 1);
}

// The rate is returned in FPU register 0, while the integer result is just 0.
void display_get_frame_per_sec(Runtime&, AllegrexContext& ctx) {
  ctx.fpr[0] = kFramesPerSecondBits;
  Kernel::instance().set_return(ctx, 0);
}

void display_get_frame_buf(Runtime& runtime, AllegrexContext& ctx) {
  const DisplayGeAudioState& state = DisplayGeAudioState::instance();
  tandril::GuestMemory& memory = runtime.memory();
  // Each output pointer is optional: a null one skips its own value and the others are still
  // written.
  if (ctx.gpr[reg::a0] != 0) memory.store32(ctx.gpr[reg::a0], state.frame_top);
  if (ctx.gpr[reg::a1] != 0) memory.store32(ctx.gpr[reg::a1], state.frame_buffer_width);
  if (ctx.gpr[reg::a2] != 0) memory.store32(ctx.gpr[reg::a2], state.frame_format);
  Kernel::instance().set_return(ctx, 0);
}

void display_get_current_hcount(Runtime&, AllegrexContext& ctx) {
  tandril::note_once("display-hcount", "[display] sceDisplayGetCurrentHcount (UNVERIFIED: no game traced yet)");
  Kernel& kernel = Kernel::instance();
  kernel.set_return(ctx, current_line(kernel));
}

// Lines since the virtual clock's zero, not since a vblank, cut to 32 bits. Multiplying before
// dividing keeps the part of an interval that has passed: two and a half intervals give 715 lines.
void display_get_accumulated_hcount(Runtime&, AllegrexContext& ctx) {
  Kernel& kernel = Kernel::instance();
  kernel.set_return(ctx, static_cast<std::uint32_t>(kernel.clock * kLinesPerFrame / tandril::kVblankInterval));
}

void display_is_vblank(Runtime&, AllegrexContext& ctx) {
  tandril::note_once("display-isvblank", "[display] sceDisplayIsVblank (UNVERIFIED: no game traced yet)");
  Kernel& kernel = Kernel::instance();
  kernel.set_return(ctx, current_line(kernel) >= kFirstBlankingLine ? 1 : 0);
}

void display_get_vcount(Runtime&, AllegrexContext& ctx) {
  Kernel& kernel = Kernel::instance();
  // The guest sees the low 32 bits of the kernel's count, so code comparing two values should use
  // their difference.
  const std::uint32_t vcount = static_cast<std::uint32_t>(kernel.vblank_count);
  trace_pacing("sceDisplayGetVcount", vcount);
  kernel.set_return(ctx, vcount);
}

}  // namespace

void register_display_ctrl(tandril::HleRegistrar& registrar) {
  registrar.bind("sceDisplay", "sceDisplaySetMode", display_set_mode);
  registrar.bind("sceDisplay", "sceDisplaySetFrameBuf", display_set_frame_buf);
  // The sceCtrl functions follow here.
}

void register_vblank_waits(tandril::HleRegistrar& registrar) {
  const char* module = "sceDisplay";
  registrar.bind(module, "sceDisplayWaitVblankStart", display_wait_vblank_start);
  // The CB name shares the plain handler, so both waits behave alike here.
  registrar.bind(module, "sceDisplayWaitVblankStartCB", display_wait_vblank_start);
  registrar.bind(module, "sceDisplayWaitVblankStartMultiCB", display_wait_vblank_start_multi);
  registrar.bind(module, "sceDisplayWaitVblank", display_wait_vblank);
  registrar.bind(module, "sceDisplayGetFramePerSec", display_get_frame_per_sec);
  registrar.bind(module, "sceDisplayGetFrameBuf", display_get_frame_buf);
  registrar.bind(module, "sceDisplayGetCurrentHcount", display_get_current_hcount);
  registrar.bind(module, "sceDisplayGetAccumulatedHcount", display_get_accumulated_hcount);
  registrar.bind(module, "sceDisplayIsVblank", display_is_vblank);
  registrar.bind(module, "sceDisplayGetVcount", display_get_vcount);
}

}  // namespace velmora
