/*
 * Resets the program's process-wide state by calling each module's own reset in a fixed order.
 * reset_process_state installs the built-in profile, then works upwards from the switches and the
 * core through the kernel and the services above it, and ends with reset_app_state, which covers
 * the shell alone. Both take no arguments and return nothing, so a caller gets no report from
 * them.
 */
#include "app/process_state.h"

#include "adhoc/adhoc_hle.h"
#include "adhoc/adhoc_host.h"
#include "app/builtin_profile.h"
#include "app/disc_check.h"
#include "app/game_dir.h"
#include "app/image_copy.h"
#include "app/installer.h"
#include "app/installer_ui.h"
#include "app/log_file.h"
#include "app/memory_tools.h"
#include "app/restart.h"
#include "app/settings.h"
#include "app/start_up.h"
#include "app/strings_store.h"
#include "base/clock.h"
#include "base/note_once.h"
#include "base/switches.h"
#include "core/game_profile.h"
#include "core/process_state.h"
#include "game/gamedata_install.h"
#include "ge/bridge/display_ge_audio.h"
#include "ge/process_state.h"
#include "gpu/process_state.h"
#include "kernel/boot/process_state.h"
#include "media/audio_output.h"
#include "system/fonts.h"
#include "system/utility_dialogs.h"
#include "texpack/pack_installer.h"
#include "ui/layer.h"
#include "ui/menu_state.h"
#include "ui/network_status.h"

namespace velmora {

void reset_app_state() {
  reset_game_profile_state();
  reset_settings_for_testing();
  // Assigns a new value to the store the accessor gives, so strings loaded earlier are gone.
  strings_store() = StringsStore();
  reset_restart_requests();
  install::reset_console_progress();
  install::reset_unverified_warning();
  install::set_message_box_for_testing(nullptr);
  install::set_free_space_for_testing(nullptr);
  reset_log_file();
  reset_memory_tools();
  reset_start_notices();
}

void reset_process_state() {
  // The profile first: it gives the switches their prefix.
  install_game_profile(builtin_game_profile());
  reset_game_profile_state();
  reset_cached_switches();
  tandril::reset_note_once();
  tandril::set_steady_clock(nullptr);
  tandril::reset_core_state();
  tandril::reset_kernel_state();
  tandril::reset_kernel_services();
  reset_state_above_kernel();
  gpu::reset_ge_services();
  gpu::reset_gpu_services();
  reset_bridge_services();
  ui::reset_ui_services();
  ui::reset_menu_services();
  ui::reset_network_pages();
  // A value-initialised object replaces the whole set of queries, so no single field set earlier
  // can stay behind; the dialog and game-layer queries below are reset the same way.
  audio_output_queries() = AudioOutputQueries{};
  fonts::reset_font_services();
  dialog_queries() = DialogQueries{};
  farrow::game_layer_queries() = farrow::GameLayerQueries{};
  adhoc::reset_adhoc_settings_services();
  adhoc::reset_adhoc_host();
  reset_pack_installer();
  // Runs reset_game_profile_state a second time, now after the layers below have been reset.
  reset_app_state();
}

}  // namespace velmora
