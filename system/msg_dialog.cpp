// The message dialog and the built-in game-data install: neither is shown.
// The message goes to the log and the dialog answers at once with button 1;
// the install reports success without copying anything.

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>

#include "base/env.h"
#include "base/hex.h"
#include "base/note_once.h"
#include "core/context.h"
#include "core/guest_memory.h"
#include "core/runtime.h"
#include "kernel/boot/hle_registrar.h"
#include "kernel/threads/kernel.h"
#include "system/register_system.h"
#include "system/utility_dialogs.h"

namespace velmora {

using tandril::AllegrexContext;
using tandril::GuestMemory;
using tandril::Runtime;
namespace reg = tandril::reg;

namespace {

// The message dialog's block.
constexpr std::uint32_t kResult = 28;
// Nonzero means the block carries a text, 0 that it carries an error code.
constexpr std::uint32_t kMode = 52;
constexpr std::uint32_t kErrorCode = 56;
constexpr std::uint32_t kText = 60;
// 60 + 512 = 572, so a text without a terminator is read no further than the options.
constexpr std::uint32_t kTextBytes = 512;
constexpr std::uint32_t kOptions = 572;
constexpr std::uint32_t kButton = 576;
constexpr std::uint32_t kBlockWithButtons = 580;  // the smallest block with options and a button
constexpr std::uint32_t kYesNo = 0x10;
constexpr std::uint32_t kDefaultNo = 0x100;

// Update and GetStatus step the status on: 1 to 2, 2 to 3, 4 to 0. Answers
// the status found.
std::int32_t step_status(std::int32_t& status) {
  // 0 and 3 stay as they are: 3 waits for ShutdownStart. Polled by GetStatus alone, a dialog
  // answers 1, 2, 3, 3 and, once shut down, 4, 0.
  const std::int32_t found = status;
  if (found == 1 || found == 2) {
    status = found + 1;
  } else if (found == 4) {
    status = 0;
  }
  return found;
}

void msg_init_start(Runtime& runtime, AllegrexContext& ctx) {
  GuestMemory& memory = runtime.memory();
  const std::uint32_t params = ctx.gpr[reg::a0];
  const std::uint32_t size = memory.read32(params);
  // A shorter block ends before these fields, so whatever follows it must not be taken for
  // options.
  const std::uint32_t options = size >= kBlockWithButtons ? memory.read32(params + kOptions) : 0;
  if (memory.read32(params + kMode) != 0) {
    std::string line = "[msgdialog] \"" + tandril::read_guest_string(memory, params + kText, kTextBytes) + "\"";
    if ((options & kYesNo) != 0) line += " [yes/no]";
    if ((options & kDefaultNo) != 0) line += " [default no]";
    // Only the log tells yes from ok, and a default of no does not change the answer: button 1 is
    // stored in each case.
    line += (options & kYesNo) != 0 ? " -> yes" : " -> ok";
    std::cerr << line << "\n";
  } else {
    std::cerr << "[msgdialog] error " << hex_u32(memory.read32(params + kErrorCode)) << "\n";
  }
  // The same size test as for reading, since a store past a shorter block would overwrite other
  // data of the game.
  if (size >= kBlockWithButtons) memory.store32(params + kButton, 1);
  memory.store32(params + kResult, 0);
  // The answer is already in the block, but the game still has to walk the status from 1 to 3
  // before it can close the dialog normally.
  msg_dialog_status() = 1;
  set_return(ctx, 0);
}

void msg_update(Runtime&, AllegrexContext& ctx) {
  // Update steps the status as well, so a game that calls Update before each GetStatus reads 2 and
  // then 3, and never sees 1.
  step_status(msg_dialog_status());
  set_return(ctx, 0);
}

void msg_get_status(Runtime&, AllegrexContext& ctx) {
  set_return(ctx, static_cast<std::uint32_t>(step_status(msg_dialog_status())));
}

void msg_shutdown_start(Runtime&, AllegrexContext& ctx) {
  std::int32_t& status = msg_dialog_status();
  // Nothing is open, so there is nothing to close and the status stays 0.
  if (status == 0) return set_return(ctx, kDialogBusy);
  // Closing early is logged but accepted, as the answer was stored at the start.
  if (status != 3) std::cerr << "[msgdialog] ShutdownStart before the dialog finished\n";
  // Not 0 at once: the next step reports 4 and only then returns to 0.
  status = 4;
  set_return(ctx, 0);
}

void install_init_start(Runtime& runtime, AllegrexContext& ctx) {
  GuestMemory& memory = runtime.memory();
  tandril::note_once("gamedata-install",
                     "[gamedata] the game asked the shell to install its data; the dialog reports success but "
                     "nothing has been copied, so anything the game expects to find installed is not there");
  const std::uint32_t params = ctx.gpr[reg::a0];
  // A null block is accepted: the trace and the result are skipped, yet the status still starts.
  if (params != 0) {
    if (env_value("TRACE_SAVEDATA") != nullptr) {
      const std::uint32_t size = memory.read32(params);
      std::cout << "[gamedata] InitStart params=" << hex_u32(params) << " size=" << size << "\n";
      // At most 256 bytes are dumped, whatever size the block claims. Rows are whole, so a size of
      // 20 prints two rows, 32 bytes.
      for (std::uint32_t o = 0; o < std::min<std::uint32_t>(size, 256); o += 16) {
        std::string line = "[gamedata]   +" + hex_u32(o) + " ";
        for (std::uint32_t i = 0; i < 16; ++i) {
          // A trace never ends the run: it stops where guest memory does.
          if (!memory.valid(params + o + i, 1)) break;
          char byte[4];
          std::snprintf(byte, sizeof byte, "%02X ", memory.read8(params + o + i));
          line += byte;
        }
        std::cout << line << "\n";
      }
    }
    // The result is final here, since no copying follows that could change it.
    memory.store32(params + kResult, 0);
  }
  // Kept apart from the message dialog's status, so the two can be open at the same time without
  // disturbing each other.
  gamedata_install_status() = 1;
  set_return(ctx, 0);
}

void install_update(Runtime&, AllegrexContext& ctx) {
  // Follows the same steps as the message dialog, so the install appears to finish after two
  // steps.
  step_status(gamedata_install_status());
  set_return(ctx, 0);
}

void install_get_status(Runtime&, AllegrexContext& ctx) {
  set_return(ctx, static_cast<std::uint32_t>(step_status(gamedata_install_status())));
}

void install_shutdown_start(Runtime&, AllegrexContext& ctx) {
  std::int32_t& status = gamedata_install_status();
  if (status == 0) return set_return(ctx, kDialogBusy);
  // Accepted from any status but 0, without the log line the message dialog writes for an early
  // close.
  status = 4;
  set_return(ctx, 0);
}

void install_abort(Runtime&, AllegrexContext& ctx) {
  std::int32_t& status = gamedata_install_status();
  // An abort ends through 4 just as a shutdown does, so the game's polling sees the same close.
  // With nothing open the status stays 0 and the call still succeeds.
  if (status != 0) status = 4;
  set_return(ctx, 0);
}

}  // namespace

std::int32_t& msg_dialog_status() {
  // Lives as long as the program, so a status left from one boot would carry over unless
  // reset_utility_dialogs clears it.
  static std::int32_t status = 0;
  return status;
}

std::int32_t& gamedata_install_status() {
  static std::int32_t status = 0;
  return status;
}

void register_msg_dialog(tandril::HleRegistrar& registrar) {
  registrar.bind("sceUtility", "sceUtilityMsgDialogInitStart", msg_init_start);
  registrar.bind("sceUtility", "sceUtilityMsgDialogUpdate", msg_update);
  registrar.bind("sceUtility", "sceUtilityMsgDialogGetStatus", msg_get_status);
  registrar.bind("sceUtility", "sceUtilityMsgDialogShutdownStart", msg_shutdown_start);
}

void register_gamedata_install(tandril::HleRegistrar& registrar) {
  registrar.bind("sceUtility", "sceUtilityGamedataInstallInitStart", install_init_start);
  registrar.bind("sceUtility", "sceUtilityGamedataInstallUpdate", install_update);
  registrar.bind("sceUtility", "sceUtilityGamedataInstallGetStatus", install_get_status);
  registrar.bind("sceUtility", "sceUtilityGamedataInstallShutdownStart", install_shutdown_start);
  registrar.bind("sceUtility", "sceUtilityGamedataInstallAbort", install_abort);
}

void reset_utility_dialogs() {
  // The whole keyboard state is replaced, which also drops a pending answer and the block's
  // address, so nothing is written into a block from before the reset. The installed
  // dialog_queries stay.
  osk_answer_slot() = OskDialogState{};
  msg_dialog_status() = 0;
  gamedata_install_status() = 0;
}

}  // namespace velmora
