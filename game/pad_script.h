#pragma once

// The scripted pad: FARROW_PAD_SCRIPT names PSP buttons the game sees held at
// chosen pad reads, so a run can press buttons at exact moments with nobody at
// the controls. With a script set, the extension module wraps the two
// buffered sceCtrl reads: the built-in handler fills the samples as usual and
// the wrapper ORs the scripted buttons into them. sceCtrlReadBufferPositive
// calls are counted; every press names the counts at which it holds.
//
// Grammar: entries separated by ';', each "<read>:<buttons>[:<reads>]";
// buttons are names joined by '+' (select, start, up, right, down, left, l,
// r, triangle, circle, cross, square); reads defaults to 10.

#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/hle_registry.h"
#include "kernel/boot/hle_extension.h"

namespace farrow {

using tandril::u32;
using tandril::u64;

// One scripted press: the buttons are held from the first read to the last
// read, both included.
struct PadPress {
  u64 first_read = 0;
  u64 last_read = 0;
  u32 buttons = 0;
};

// The script's process-wide state: the presses (parsed on first use), the
// number of counted reads served so far and the mask added at the previous
// call (used only to log changes). Emulation thread only.
struct PadScriptState {
  bool parsed = false;
  std::vector<PadPress> presses;
  u64 read_count = 0;
  u32 last_buttons = 0;
};

PadScriptState& pad_script_state();
// Back to the start: the script is read again at its next use, no read
// counted, nothing added. Every boot runs it.
void reset_pad_script();

// The two wrapper records over sceCtrlReadBufferPositive (counting) and
// sceCtrlPeekBufferPositive (not counting); nothing when the script has no
// press.
void add_pad_script(tandril::hle_extension::Registry& registry);

// The script, parsed at the first call.
const std::vector<PadPress>& pad_script();

// Parses FARROW_PAD_SCRIPT and prints the number of presses; an unset
// variable gives no press and prints nothing.
std::vector<PadPress> parse_pad_script();

// The PSP mask of a button name (exact, case-sensitive), or 0.
u32 pad_button_bit(std::string_view name);

// The pieces of text between separators, read like lines: the empty text
// gives none, a separator at the very end gives no empty last piece, two in a
// row give an empty piece.
std::vector<std::string> split(std::string_view text, char separator);

// Serves one buffered read: runs the previous handler, then ORs the buttons
// of the presses holding at the current read count into the buttons word of
// the samples it wrote (at least one, at most 64); counting advances the
// count.
void apply_pad_script(tandril::Runtime& runtime, tandril::AllegrexContext& ctx, const tandril::HleHandler& previous,
                      bool counting);

}  // namespace farrow
