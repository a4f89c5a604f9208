#pragma once

#include <filesystem>

#include <cstdint>

namespace tandril {
class HleRegistrar;
struct AllegrexContext;
}

namespace velmora {

// sceLibFont: chooses the host fonts (so the boot shows which font draws the
// game's text), installs the font-change callback, binds the ten functions.
void register_font(tandril::HleRegistrar& registrar);
// The sceUtility dialogs (on-screen keyboard, message dialog, game-data
// install) and savedata, working under the memory-stick root.
void register_utility(tandril::HleRegistrar& registrar, const std::filesystem::path& memory_stick_root);
// The savedata utility: keeps the memory-stick root in the save registry for
// every later save user.
void register_savedata(tandril::HleRegistrar& registrar, const std::filesystem::path& memory_stick_root);

// Puts the process-wide objects of save data, dialogs and fonts back to their
// start state: the save registry's root, the savedata and other utility
// dialogs, the dialog seam of the UI, the host fonts and the font scan. Every boot runs it; the test
// programs run it before every test case.
void reset_system_state();

// Answers value to the guest's call: the kernel sets the return register.
void set_return(tandril::AllegrexContext& ctx, std::uint32_t value);

}  // namespace velmora
