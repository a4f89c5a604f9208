// The on-screen keyboard utility (sceUtilityOsk).

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <utility>

#include "base/hex.h"
#include "base/switches.h"
#include "base/utf8.h"
#include "core/context.h"
#include "core/guest_memory.h"
#include "core/runtime.h"
#include "kernel/boot/hle_registrar.h"
#include "kernel/threads/kernel.h"
#include "system/dialog_ui.h"
#include "system/register_system.h"
#include "system/utility_dialogs.h"

namespace velmora {

using tandril::AllegrexContext;
using tandril::GuestMemory;
using tandril::Runtime;
namespace reg = tandril::reg;

namespace {

// The parameter block.
constexpr std::uint32_t kParamsSize = 0;
constexpr std::uint32_t kParamsResult = 28;
// Used only as a test for 0: one record is served, whatever the count.
constexpr std::uint32_t kFieldCount = 48;
constexpr std::uint32_t kFieldRecord = 52;
constexpr std::uint32_t kParamsStatus = 56;
// The field record.
constexpr std::uint32_t kDescription = 28;
constexpr std::uint32_t kInitialText = 32;
// In UTF-16 units, the terminator included.
constexpr std::uint32_t kCapacity = 36;
constexpr std::uint32_t kOutput = 40;
// Receives kFieldCancelled or kFieldEntered.
constexpr std::uint32_t kFieldResult = 44;
// In units without the terminator; 0 sets no limit beyond the capacity.
constexpr std::uint32_t kOutputLimit = 48;
constexpr std::uint32_t kFieldRecordSize = 64;

constexpr std::uint32_t kLongestGuestText = 512;  // units read of a description or initial text
constexpr std::uint32_t kFieldCancelled = 1;
constexpr std::uint32_t kFieldEntered = 2;

// The status changes, mirrored into the game's block.
void set_status(GuestMemory& memory, std::uint32_t status) {
  OskDialogState& state = osk_answer_slot();
  state.status = status;
  // The handlers decide by the host's copy and never read this one back. The block's address must
  // be in state.params first, or the game's copy is not updated.
  if (state.params != 0) memory.store32(state.params + kParamsStatus, status);
}

// The field record the block names, 0 when it names none.
std::uint32_t field_of(const GuestMemory& memory, std::uint32_t params) {
  // The null test comes first so that the count is not read through address 0.
  if (params == 0 || memory.read32(params + kFieldCount) == 0) return 0;
  return memory.read32(params + kFieldRecord);
}

std::string lower_hex(std::uint32_t value) {
  char text[12];
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}

void osk_init_start(Runtime& runtime, AllegrexContext& ctx) {
  GuestMemory& memory = runtime.memory();
  OskDialogState& state = osk_answer_slot();
  const std::uint32_t params = ctx.gpr[reg::a0];
  if (trace_osk()) {
    std::cout << "[osk-trace] InitStart " << hex_u32(params) << ", status " << state.status << "\n";
    dump_osk_params(memory, params);
  }
  // One keyboard at a time: a second start leaves the open request and its block untouched.
  if (state.status != kDialogNone) return set_return(ctx, kDialogBusy);
  // The order matters from here. The address must be set for set_status to reach the block, and
  // the old answer must go before answer_request, which may store a new one at once.
  state.params = params;
  state.answer.reset();
  set_status(memory, kDialogStarted);
  answer_request(memory, field_of(memory, params));
  set_return(ctx, 0);
}

void osk_update(Runtime& runtime, AllegrexContext& ctx) {
  const OskDialogState& state = osk_answer_slot();
  if (trace_osk()) {
    std::cout << "[osk-trace] Update(" << static_cast<std::int32_t>(ctx.gpr[reg::a0]) << "), status " << state.status
              << "\n";
  }
  // Update can finish the dialog but does not move it from started to running; GetStatus does
  // that. An answer given during InitStart therefore waits until the game has seen the started
  // status.
  if (state.status == kDialogRunning && state.answer) write_osk_answer(runtime.memory());
  set_return(ctx, 0);
}

void osk_get_status(Runtime& runtime, AllegrexContext& ctx) {
  GuestMemory& memory = runtime.memory();
  OskDialogState& state = osk_answer_slot();
  // The game gets the status from before this call's change. With an answer at hand it reads
  // started, running, finished and, after ShutdownStart, shut down and none.
  const std::uint32_t found = state.status;
  if (found == kDialogStarted) {
    set_status(memory, kDialogRunning);
  } else if (found == kDialogRunning && state.answer) {
    write_osk_answer(memory);
  } else if (found == kDialogShutDown) {
    set_status(memory, kDialogNone);
    // Cleared after set_status, so that the last change still reaches the block and later ones do
    // not write into memory the game may have reused.
    state.params = 0;
  }
  if (trace_osk()) std::cout << "[osk-trace] GetStatus -> " << found << "\n";
  set_return(ctx, found);
}

void osk_shutdown_start(Runtime& runtime, AllegrexContext& ctx) {
  GuestMemory& memory = runtime.memory();
  const OskDialogState& state = osk_answer_slot();
  if (trace_osk()) {
    std::cout << "[osk-trace] ShutdownStart, status " << state.status << "\n";
    dump_osk_params(memory, state.params);
  }
  // Finished is set by write_osk_answer, so past this test the result is already in the game's
  // memory.
  if (state.status != kDialogFinished) return set_return(ctx, kDialogBusy);
  set_status(memory, kDialogShutDown);
  set_return(ctx, 0);
}

CachedFlag& osk_trace_flag() {
  static CachedFlag flag("TRACE_OSK");
  return flag;
}

}  // namespace

OskDialogState& osk_answer_slot() {
  static OskDialogState state;
  return state;
}

DialogQueries& dialog_queries() {
  // The queries start out empty; answer_request then works with default settings.
  static DialogQueries queries;
  return queries;
}

void register_osk(tandril::HleRegistrar& registrar) {
  registrar.bind("sceUtility", "sceUtilityOskInitStart", osk_init_start);
  registrar.bind("sceUtility", "sceUtilityOskUpdate", osk_update);
  registrar.bind("sceUtility", "sceUtilityOskGetStatus", osk_get_status);
  registrar.bind("sceUtility", "sceUtilityOskShutdownStart", osk_shutdown_start);
}

void answer_request(GuestMemory& memory, std::uint32_t field) {
  const std::string initial = field != 0 ? read_utf16(memory, memory.read32(field + kInitialText), kLongestGuestText) : "";
  const std::uint32_t limit = field != 0 ? osk_text_limit(memory, field) : 0;
  const auto& query = dialog_queries().name_entry;
  const NameEntrySettings settings = query ? query() : NameEntrySettings{};
  // The keyboard needs the setting, a field to fill and room for at least one unit. Otherwise the
  // request is answered at once below.
  if (settings.keyboard && field != 0 && limit != 0) {
    KeyboardRequest request;
    request.title = read_utf16(memory, memory.read32(field + kDescription), kLongestGuestText);
    if (request.title.empty()) request.title = "Enter a name";
    request.text = initial;
    request.max_length = limit;
    request.accept = is_name_character;
    // The callback captures nothing, so it can run after this function has returned. It only keeps
    // the answer; the next Update or GetStatus in the running status writes it to the game.
    if (show_keyboard(std::move(request), [](std::optional<std::string> text) { keep_osk_answer(std::move(text)); })) {
      std::cout << "[osk] on-screen keyboard open, up to " << limit << " characters\n" << std::flush;
      return;
    }
  }
  // Reached also when the keyboard could not be shown. The game's own initial text goes before the
  // name from the settings, and write_osk_answer cuts either to the field's limit.
  keep_osk_answer(initial.empty() ? settings.name : initial);
}

void keep_osk_answer(std::optional<std::string> text) {
  OskDialogState& state = osk_answer_slot();
  state.cancelled = !text.has_value();
  // Set even on a cancel, as an empty string: the handlers take the presence of an answer as the
  // sign that the dialog can finish, and cancelled says how.
  state.answer = text ? std::move(*text) : std::string();
}

void write_osk_answer(GuestMemory& memory) {
  OskDialogState& state = osk_answer_slot();
  const bool cancelled = state.cancelled;
  const std::string text = state.answer.value_or(std::string());
  // Taken out of the state so that one answer is written once.
  state.answer.reset();
  if (const std::uint32_t field = field_of(memory, state.params); field != 0) {
    // A cancel leaves the game's output buffer as it was. The limit leaves out the terminator, so
    // 1 is added for it.
    if (!cancelled) write_utf16(memory, memory.read32(field + kOutput), text, osk_text_limit(memory, field) + 1);
    memory.store32(field + kFieldResult, cancelled ? kFieldCancelled : kFieldEntered);
  }
  if (state.params != 0) memory.store32(state.params + kParamsResult, cancelled ? 1 : 0);
  // Last, so that the text and results are in place when the block says finished.
  set_status(memory, kDialogFinished);
  if (cancelled) {
    std::cout << "[osk] cancelled\n" << std::flush;
  } else {
    std::cout << "[osk] entered \"" << text << "\"\n" << std::flush;
  }
}

std::uint32_t osk_text_limit(const GuestMemory& memory, std::uint32_t field) {
  const std::uint32_t capacity = memory.read32(field + kCapacity);
  // Capacity 17 holds 16 units and a terminator; an output limit of 8 lowers that to 8. The test
  // for 0 keeps the subtraction from wrapping round to a huge limit.
  std::uint32_t limit = capacity == 0 ? 0 : capacity - 1;
  const std::uint32_t output_limit = memory.read32(field + kOutputLimit);
  if (output_limit != 0) limit = std::min(limit, output_limit);
  return limit;
}

std::string read_utf16(const GuestMemory& memory, std::uint32_t address, std::uint32_t units) {
  std::string text;
  if (address == 0) return text;
  for (std::uint32_t i = 0; i < units; ++i) {
    std::uint32_t unit = memory.read16(address + 2 * i);
    if (unit == 0) break;
    // The bound keeps the second half within the units allowed. A half without its partner is
    // passed on as it stands.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units) {
      const std::uint32_t low = memory.read16(address + 2 * (i + 1));
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // The constant is 0xD800 * 1024 + 0xDC00 - 0x10000, which takes both surrogate bases off
        // in one step: D83D DE00 gives 0x1F600.
        unit = unit * 1024 + low - 0x35FDC00;
        ++i;
      }
    }
    append_utf8(text, unit);
  }
  return text;
}

void write_utf16(GuestMemory& memory, std::uint32_t address, const std::string& text, std::uint32_t units) {
  if (address == 0 || units == 0) return;
  std::uint32_t taken = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // Lenient UTF-8: the lead byte says how many bytes follow; the end of
    // the text ends a sequence early.
    const auto lead = static_cast<std::uint8_t>(text[i++]);
    // Bytes below 0xC0 stand for themselves, a stray continuation byte included.
    std::uint32_t code_point = lead;
    std::size_t follow = 0;
    if (lead >= 0xF0) {
      code_point = lead & 0x07, follow = 3;
    } else if (lead >= 0xE0) {
      code_point = lead & 0x0F, follow = 2;
    } else if (lead >= 0xC0) {
      code_point = lead & 0x1F, follow = 1;
    }
    for (; follow > 0 && i < text.size(); --follow) {
      code_point = (code_point << 6) | (static_cast<std::uint8_t>(text[i++]) & 0x3F);
    }
    const std::uint32_t needed = code_point > 0xFFFF ? 2 : 1;
    // One unit is held back for the terminator, and a pair goes in whole or not at all: with 4
    // units and 2 taken, a pair would need 4 of the 3 usable, so the text ends there.
    if (taken + needed > units - 1) break;
    if (needed == 2) {
      // Splits the code point into two ten-bit halves: 0x1F600 becomes D83D and DE00. The low half
      // needs no subtraction, as 0x10000 has no bits there.
      memory.store16(address + 2 * taken++, static_cast<std::uint16_t>(0xD800 + ((code_point - 0x10000) >> 10)));
      memory.store16(address + 2 * taken++, static_cast<std::uint16_t>(0xDC00 + (code_point & 0x3FF)));
    } else {
      memory.store16(address + 2 * taken++, static_cast<std::uint16_t>(code_point));
    }
  }
  // Written even for an empty text, so the game does not read old contents of the buffer.
  memory.store16(address + 2 * taken, 0);
}

bool trace_osk() { return osk_trace_flag().get(); }

void dump_guest_words(const GuestMemory& memory, const char* name, std::uint32_t address, std::uint32_t count) {
  if (address == 0) return;
  for (std::uint32_t o = 0; o < count; o += 16) {
    std::string line = std::string("[osk-trace]   ") + name + " +" + lower_hex(o) + ":";
    // The last row stops at count: 52 bytes give three full rows and one with a single word.
    for (std::uint32_t at = o; at < std::min(o + 16, count); at += 4) {
      // A trace never ends the run: it stops where guest memory does.
      if (!memory.valid(address + at, 4)) break;
      line += " " + hex_u32(memory.read32(address + at));
    }
    std::cout << line << "\n";
  }
}

void dump_osk_params(const GuestMemory& memory, std::uint32_t params) {
  // field_of reads up to and including the record's address at 52, so 56 bytes must be readable
  // first.
  if (params == 0 || !memory.valid(params, kFieldRecord + 4)) return;
  dump_guest_words(memory, "params", params, std::min<std::uint32_t>(memory.read32(params + kParamsSize), 256));
  const std::uint32_t field = field_of(memory, params);
  if (field == 0) return;
  dump_guest_words(memory, "field", field, kFieldRecordSize);
  // dump_guest_words checks word by word, but the loop below reads the record unchecked.
  if (!memory.valid(field, kFieldRecordSize)) return;
  for (std::uint32_t o = 0; o < kFieldRecordSize; o += 4) {
    const std::uint32_t pointer = memory.read32(field + o);
    // Follows only words whose bits 24 to 27 are 8, such as 0x08812340 or 0x48812340, and passes
    // over counts and flags.
    if (((pointer >> 24) & 0xF) != 8) continue;
    std::string line = "[osk-trace]   field+" + std::to_string(o) + " -> @" + hex_u32(pointer) + ":";
    // Shows at most 40 units, ending after a 0 or where guest memory ends.
    for (std::uint32_t i = 0; i < 40 && memory.valid(pointer + 2 * i, 2); ++i) {
      const std::uint32_t unit = memory.read16(pointer + 2 * i);
      line += " " + lower_hex(unit);
      if (unit == 0) break;
    }
    std::cout << line << "\n";
  }
}

}  // namespace velmora
