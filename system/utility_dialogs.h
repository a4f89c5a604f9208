#pragma once

// The sceUtility dialogs besides savedata. The on-screen keyboard asks the
// desktop UI for the player's text when the settings say so, else answers at
// once with the game's initial text or the player's configured name. The
// message dialog and the built-in game-data install are not shown: the
// message goes to the log and the dialog answers at once; the install
// reports success without copying anything (the game layer does the copy).
// Everything runs on the emulation thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "system/savedata.h"

namespace tandril {
class GuestMemory;
class HleRegistrar;
}  // namespace tandril

namespace velmora {

// The code of a shutdown out of turn also answers a second start while a
// dialog is active.
inline constexpr std::uint32_t kDialogBusy = kDialogNotActive;

// The keyboard dialog's one state.
struct OskDialogState {
  std::uint32_t params = 0;  // the game's parameter block, 0 when none
  std::uint32_t status = kDialogNone;
  bool cancelled = false;             // the ready answer is a cancellation
  std::optional<std::string> answer;  // present: an answer is ready to be written
};
OskDialogState& osk_answer_slot();

// How the player's name is entered, from the settings (input.name_entry,
// input.name), which the shell installs at start-up.
struct NameEntrySettings {
  bool keyboard = true;  // "keyboard"; false: "fixed"
  std::string name;
};
struct DialogQueries {
  // Empty: the keyboard and no configured name.
  std::function<NameEntrySettings()> name_entry;
};
DialogQueries& dialog_queries();

// The keyboard utility.
void register_osk(tandril::HleRegistrar& registrar);
// Starts the keyboard for the field record (0: none) or answers at once.
void answer_request(tandril::GuestMemory& memory, std::uint32_t field);
// Keeps the keyboard's answer (no value: cancelled) until it is written.
void keep_osk_answer(std::optional<std::string> text);
// Writes the ready answer into the game's records; the status becomes 3.
void write_osk_answer(tandril::GuestMemory& memory);
// The most characters the field takes: capacity - 1, at most its output
// limit when that is not 0.
std::uint32_t osk_text_limit(const tandril::GuestMemory& memory, std::uint32_t field);
// Guest UTF-16 (at most units units, up to a 0 unit) as UTF-8.
std::string read_utf16(const tandril::GuestMemory& memory, std::uint32_t address, std::uint32_t units);
// The text as UTF-16 with a 0 unit, in at most units units in all; a
// character that does not fit whole ends the text.
void write_utf16(tandril::GuestMemory& memory, std::uint32_t address, const std::string& text, std::uint32_t units);
// FARROW_TRACE_OSK is set (any value, read once).
bool trace_osk();
void dump_osk_params(const tandril::GuestMemory& memory, std::uint32_t params);
void dump_guest_words(const tandril::GuestMemory& memory, const char* name, std::uint32_t address,
                      std::uint32_t count);

// The message dialog and the built-in game-data install.
void register_msg_dialog(tandril::HleRegistrar& registrar);
void register_gamedata_install(tandril::HleRegistrar& registrar);
std::int32_t& msg_dialog_status();
std::int32_t& gamedata_install_status();

// Back to no dialog. reset_system_state runs it.
void reset_utility_dialogs();

}  // namespace velmora
