/*
 * Gathers the registration of the utility dialogs and savedata into one call, and the reset of
 * process-wide system state into another.
 */
#include "system/register_system.h"

#include "system/dialog_ui.h"
#include "system/font_library.h"
#include "system/font_scan.h"
#include "system/fonts.h"
#include "system/save_registry.h"
#include "system/savedata.h"
#include "system/utility_dialogs.h"

namespace velmora {

void register_utility(tandril::HleRegistrar& registrar, const std::filesystem::path& memory_stick_root) {
  register_osk(registrar);
  register_msg_dialog(registrar);
  register_gamedata_install(registrar);
  register_savedata(registrar, memory_stick_root);
}

// State missing from this list would carry over from one boot or test case into the next.
void reset_system_state() {
  reset_save_registry();
  reset_save_data_locks();
  reset_savedata_state();
  reset_dialog_ui();
  reset_utility_dialogs();
  fonts::reset_font_state();
  fonts::reset_font_library();
  fonts::reset_font_scan();
}

}  // namespace velmora
