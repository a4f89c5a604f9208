/*
 * Holds scripted buttons down by wrapping the two buffered sceCtrl reads. add_pad_script parses
 * the script through pad_script, so the state has to be reset before it runs, not after. At each
 * wrapped call apply_pad_script lets the built-in handler fill the samples, gathers the presses
 * that hold at the current count and ORs their masks in. Both wrappers share one state, but only
 * the read form advances the count.
 */
#include "game/pad_script.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "core/guest_memory.h"
#include "core/runtime.h"

namespace farrow {

namespace {

using tandril::AllegrexContext;
using tandril::HleHandler;
using tandril::Runtime;

constexpr u32 kSampleSize = 16;       // one PSP pad sample
constexpr u32 kButtonsOffset = 4;     // its buttons word
constexpr u32 kSampleLimit = 64;      // the most samples one call serves
constexpr u64 kDefaultReads = 10;     // reads a press holds without a third field

struct ButtonName {
  std::string_view name;
  u32 mask;
};

constexpr ButtonName kButtons[] = {
    {"select", 0x1},      {"start", 0x8},       {"up", 0x10},        {"right", 0x20},
    {"down", 0x40},       {"left", 0x80},       {"l", 0x100},        {"r", 0x200},
    {"triangle", 0x1000}, {"circle", 0x2000},   {"cross", 0x4000},   {"square", 0x8000},
};

// A decimal number as strtoull reads it: leading blanks, an optional sign (a
// minus negates modulo 2^64), digits up to the first other character; no
// digit gives 0.
u64 script_number(const std::string& text) { return std::strtoull(text.c_str(), nullptr, 10); }

}  // namespace

PadScriptState& pad_script_state() {
  static PadScriptState state;
  return state;
}

void reset_pad_script() { pad_script_state() = PadScriptState{}; }

u32 pad_button_bit(std::string_view name) {
  for (const ButtonName& button : kButtons) {
    if (button.name == name) return button.mask;
  }
  return 0;
}

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      pieces.emplace_back(text.substr(start));
      break;
    }
    pieces.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

std::vector<PadPress> parse_pad_script() {
  std::vector<PadPress> presses;
  const char* value = tandril::hle_extension_getenv("PAD_SCRIPT");
  if (value == nullptr) return presses;
  for (const std::string& entry : split(value, ';')) {
    const std::vector<std::string> fields = split(entry, ':');
    if (fields.size() < 2) continue;
    PadPress press;
    // An unknown name adds 0, so an entry without a known button ends with an empty mask and is
    // dropped below.
    for (const std::string& name : split(fields[1], '+')) press.buttons |= pad_button_bit(name);
    press.first_read = script_number(fields[0]);
    const u64 reads = fields.size() > 2 ? script_number(fields[2]) : kDefaultReads;
    // Both ends are included: "30:cross+up:5" holds mask 0x4010 from read 30 to 34, and without
    // the third field to 39. Zero reads count as one, since the subtraction would otherwise end
    // the press before it starts.
    press.last_read = reads == 0 ? press.first_read : press.first_read + reads - 1;
    if (press.buttons != 0) presses.push_back(press);
  }
  std::cout << "[farrow] pad script: " << presses.size() << " presses\n" << std::flush;
  return presses;
}

const std::vector<PadPress>& pad_script() {
  PadScriptState& state = pad_script_state();
  // The flag marks the script as parsed even when it gave no press, so an empty one is not parsed
  // and reported again.
  if (!state.parsed) {
    state.presses = parse_pad_script();
    state.parsed = true;
  }
  return state.presses;
}

void add_pad_script(tandril::hle_extension::Registry& registry) {
  if (pad_script().empty()) return;
  registry.wrap("sceCtrl", 0x1F803938, "sceCtrlReadBufferPositive",
                [](Runtime& runtime, AllegrexContext& ctx, const HleHandler& previous) {
                  apply_pad_script(runtime, ctx, previous, true);
                });
  registry.wrap("sceCtrl", 0x3A622550, "sceCtrlPeekBufferPositive",
                [](Runtime& runtime, AllegrexContext& ctx, const HleHandler& previous) {
                  apply_pad_script(runtime, ctx, previous, false);
                });
}

void apply_pad_script(Runtime& runtime, AllegrexContext& ctx, const HleHandler& previous, bool counting) {
  // The arguments are taken before the built-in handler runs: a read that
  // waits for the vblank leaves another thread's registers in the context.
  const u32 buffer = ctx.gpr[tandril::reg::a0];
  const u32 asked = std::clamp<u32>(ctx.gpr[tandril::reg::a1], 1, kSampleLimit);
  previous(runtime, ctx);

  PadScriptState& state = pad_script_state();
  // Counts start at 0, and this is the count before the call. A peek therefore uses the number of
  // the next counted read and shows the scripted buttons that read will get.
  const u64 read = state.read_count;
  u32 buttons = 0;
  for (const PadPress& press : pad_script()) {
    if (press.first_read <= read && read <= press.last_read) buttons |= press.buttons;
  }
  if (counting) ++state.read_count;
  if (buttons == 0) {
    // Forgetting the mask lets the next press be logged even when it has the same buttons.
    state.last_buttons = 0;
    return;
  }

  // A v0 above the number asked for, such as an error code seen as unsigned, is capped so that no
  // sample beyond the request is changed. A v0 of 0 still gives one sample.
  const u32 samples = std::max<u32>(std::min<u32>(asked, ctx.gpr[tandril::reg::v0]), 1);
  tandril::GuestMemory& memory = runtime.memory();
  for (u32 i = 0; i < samples; ++i) {
    const u32 address = buffer + kSampleSize * i + kButtonsOffset;
    memory.store32(address, memory.read32(address) | buttons);
  }
  if (buttons != state.last_buttons) {
    std::ostringstream line;
    // A counting call has already advanced the count here, so a press first met by counted read 30
    // is logged as read 31.
    line << "[farrow] t=" << tandril::hle_extension_clock() / 1000 << "ms pad script: buttons 0x" << std::hex
         << buttons << std::dec << " at read " << state.read_count << '\n';
    std::cout << line.str() << std::flush;
    state.last_buttons = buttons;
  }
}

}  // namespace farrow
