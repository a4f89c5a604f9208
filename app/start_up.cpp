/*
 * Fills the tables of functions through which lower layers call up into the settings, menu, movie,
 * network and ad hoc code, and clears the state of those layers for a new boot.
 * install_start_up_services runs the other installers, and install_boot_services hands
 * reset_state_above_kernel on as a function pointer. The settings hooks capture nothing and ask
 * current_settings() when they are called, so a later change is seen without installing again.
 * Hooks that store a MAC address, hosting values or the last folder change that shared object
 * first and then call save_settings.
 */
#include "app/start_up.h"

#include <algorithm>

#include "adhoc/adhoc_client.h"
#include "adhoc/adhoc_hle.h"
#include "adhoc/adhoc_host.h"
#include "adhoc/adhoc_log.h"
#include "adhoc/net_interfaces.h"
#include "adhoc/register_adhoc.h"
#include "app/folders.h"
#include "app/builtin_profile.h"
#include "app/memory_tools.h"
#include "app/restart.h"
#include "app/settings.h"
#include "game/gamedata_install.h"
#include "game/hle_extensions.h"
#include "ge/bridge/display_ge_audio.h"
#include "ge/bridge/register_ge.h"
#include "ge/ge_report.h"
#include "ge/perf_stats.h"
#include "ge/process_state.h"
#include "gpu/process_state.h"
#include "gpu/look_input.h"
#include "kernel/boot/hle_boot.h"
#include "kernel/threads/fast_loading.h"
#include "media/atrac_context.h"
#include "media/audio_output.h"
#include "media/movie_state.h"
#include "media/mpeg_context.h"
#include "media/register_media.h"
#include "net/access_point.h"
#include "net/register_net.h"
#include "system/register_system.h"
#include "ui/layer.h"
#include "ui/menu_controls.h"
#include "ui/menu_state.h"
#include "ui/menu_video.h"
#include "ui/network_status.h"
#include "ui/saves_screens.h"
#include "ui/texture_pack_import.h"

namespace velmora {

using tandril::HleBootPaths;
using tandril::HleRegistrar;

void install_boot_services() {
  tandril::BootServices& services = tandril::boot_services();
  // Assigning the whole list replaces what was there, so a second call does not register a family
  // twice. The utility family is the one that uses the boot paths, for the memory stick root.
  services.families = {
      {"display, controller, GE and audio", [](HleRegistrar& r, const HleBootPaths&) { register_display_ge_audio(r); }},
      {"ATRAC", [](HleRegistrar& r, const HleBootPaths&) { register_atrac(r); }},
      {"MPEG", [](HleRegistrar& r, const HleBootPaths&) { register_mpeg(r); }},
      {"PSMF player", [](HleRegistrar& r, const HleBootPaths&) { register_psmf_player(r); }},
      {"PSMF", [](HleRegistrar& r, const HleBootPaths&) { register_psmf(r); }},
      {"offline network", [](HleRegistrar& r, const HleBootPaths&) { register_net_offline(r); }},
      {"infrastructure network", [](HleRegistrar& r, const HleBootPaths&) { register_net_infra(r); }},
      {"fonts", [](HleRegistrar& r, const HleBootPaths&) { register_font(r); }},
      {"utility dialogs and savedata",
       [](HleRegistrar& r, const HleBootPaths& paths) { register_utility(r, paths.memory_stick_root); }},
      {"ad hoc", [](HleRegistrar& r, const HleBootPaths&) { adhoc::register_adhoc(r); }},
  };
  services.extensions = farrow::linked_hle_extensions();
  // Only the address is stored here; nothing is reset until the boot code calls it.
  services.reset_state = &reset_state_above_kernel;
}

void install_adhoc_settings_services() {
  adhoc::AdhocSettingsServices& adhoc_settings = adhoc::adhoc_settings_services();
  adhoc_settings.values = [] {
    const Settings& settings = current_settings();
    // The members are filled by position, so two values of the same type could be swapped and
    // still compile. Keep this list in the order in which AdhocSettingsValues declares them.
    return adhoc::AdhocSettingsValues{settings.adhoc, settings.server, settings.nickname, settings.mac, settings.name};
  };
  adhoc_settings.save_mac = [](const std::string& mac) {
    current_settings().mac = mac;
    save_settings();
  };
  adhoc_settings.mac_override = [] { return settings_override("network.mac"); };
  adhoc::AdhocHostServices& hosting = adhoc::adhoc_host_services();
  hosting.settings = [] {
    const Settings& settings = current_settings();
    // The cast keeps the low 16 bits, so a port from 0 to 65535 passes unchanged.
    return adhoc::AdhocHostSettings{static_cast<std::uint16_t>(settings.host_port), settings.adhoc, settings.server,
                                    settings.recent};
  };
  hosting.save = [](const adhoc::AdhocHostSettings& values) {
    Settings& settings = current_settings();
    // A key with a non-empty override keeps its stored value, so hosting or joining under an
    // override does not alter the setting behind it. The two keys are judged apart: with only
    // network.server overridden, a new ad hoc value is still stored.
    if (settings_override("network.adhoc").empty()) settings.adhoc = values.adhoc;
    if (settings_override("network.server").empty()) settings.server = values.server;
    // The recent list has no override test and is saved either way. The port handed out by the
    // settings hook is not written back.
    settings.recent = values.recent;
    save_settings();
  };
  hosting.override_of = [](std::string_view key) { return settings_override(key); };
}

namespace {

// Returns the first field whose key matches, or null for an unknown key. The pointer leads into
// what all_fields() refers to, so that table must outlast the call. The menu hooks below test for
// null: an unknown key reads as an empty string, and writing to it does nothing.
const Field* settings_field(std::string_view key) {
  for (const Field& field : all_fields()) {
    if (key == field.key) return &field;
  }
  return nullptr;
}

// The menu reads and writes settings as their settings.ini text.
void install_menu_services() {
  ui::MenuServices& menu = ui::menu_services();
  menu.setting = [](std::string_view key) {
    const Field* field = settings_field(key);
    return field != nullptr ? field->format(current_settings()) : std::string();
  };
  // Changes the current settings without saving them here; saving is a hook of its own, so several
  // values can be set before one save.
  menu.set_setting = [](std::string_view key, const std::string& value) {
    if (const Field* field = settings_field(key)) field->parse(current_settings(), value);
  };
  // Formats with the same field code as the setting hook, so the two texts can be compared to tell
  // whether a setting stands at its default.
  menu.default_setting = [](std::string_view key) {
    const Field* field = settings_field(key);
    return field != nullptr ? field->format(default_settings()) : std::string();
  };
  menu.save_settings = [] { save_settings(); };
  menu.request_restart_for_setup = [] { request_restart_for_setup(); };
  menu.request_restart_for_save = [] { request_restart_for_save(); };
  menu.restart_for_save_requested = [] { return restart_for_save_requested(); };
  menu.version_text = [] { return std::string(version_text()); };
}

}  // namespace

void install_ui_services() {
  UiLayer& ui_hooks = ui_layer();
  ui_hooks.menu_is_open = &ui::menu_is_open;
  ui_hooks.attach_layer = &ui::attach_layer;
  ui_hooks.draw_frame_overlay = &ui::draw_frame_overlay;
  ui_hooks.draw_idle_overlay = &ui::draw_idle_overlay;
  ui_hooks.menu_requested = &ui::menu_requested;
  ui_hooks.menu_pauses_game = &ui::menu_pauses_game;
  ui_hooks.open_menu_unpaused = &ui::open_menu_unpaused;
  ui_hooks.take_quit_request = &ui::take_quit_request;
  ui_hooks.run_menu = &ui::run_menu;
  install_menu_services();
  ui::UiServices& ui_queries = ui::ui_services();
  ui_queries.settings_override = [](std::string_view key) { return settings_override(key); };
  ui_queries.south_confirms = [] { return current_settings().confirm_south; };
  ui_queries.menu_on_focus_loss = [] { return current_settings().menu_on_focus_loss; };
  ui_queries.data_directory = [] { return data_directory(); };
  ui_queries.last_folder = [] { return current_settings().last_folder; };
  ui_queries.set_last_folder = [](const std::string& folder) {
    // With an override in force, neither the stored folder nor the saved settings change, so the
    // override does not become permanent.
    if (!settings_override("ui.last_folder").empty()) return;
    current_settings().last_folder = folder;
    save_settings();
  };
}

void install_start_up_services() {
  install_settings_services();
  gpu::install_perf_stats_services();
  install_fb_texture_range_recorder();
  tandril::FastLoadingQueries& fast_loading = tandril::fast_loading_queries();
  fast_loading.movie_active = &movie_active;
  // Either test is enough, and the session is asked about only when adhoc_in_use() says no.
  fast_loading.adhoc_active = [] { return adhoc::adhoc_in_use() || adhoc::adhoc_session_active(); };
  fast_loading.menu_open = &ui::menu_is_open;
  BridgeServices& bridge = bridge_services();
  bridge.present_at_draw_sync = [] { return current_settings().present_at_draw_sync; };
  bridge.pace_at_pad_read = [] { return current_settings().pace_at_pad_read; };
  bridge.run_memory_tools = &run_memory_tools;
  // Builds a new InputSettings at each call. A field added to that type must be copied here too,
  // or the bridge sees its default whatever the player has chosen.
  bridge.input_settings = [] {
    const Settings& settings = current_settings();
    InputSettings input;
    input.right_stick = settings.right_stick;
    input.camera_speed = settings.camera_speed;
    input.touch_camera_speed = settings.touch_camera_speed;
    input.mouse_sensitivity = settings.mouse_sensitivity;
    input.invert_mouse_x = settings.invert_mouse_x;
    input.invert_mouse_y = settings.invert_mouse_y;
    return input;
  };
  install_ui_services();
  ui::install_video_page();
  ui::install_network_screens();
  ui::install_saves_screens();
  ui::install_texture_pack_screens();
  ui::install_controls_page();
  ui::ControlsServices& controls = ui::controls_services();
  controls.trigger_profile = [] { return static_cast<int>(current_settings().trigger_profile); };
  controls.set_trigger_profile = [](int value) {
    // Negative values become 0 before the unsigned cast; without std::max, -1 would turn into
    // 4294967295. This hook does not save.
    current_settings().trigger_profile = static_cast<std::uint32_t>(std::max(value, 0));
  };
  controls.touch_opacity = [] { return current_settings().touch_opacity; };
  // Keeps the order of the interface list and any repeated address; no interfaces give an empty
  // list.
  access_point_services().interface_addresses = [] {
    std::vector<std::string> addresses;
    for (const adhoc::NetInterface& entry : adhoc::list_network_interfaces()) addresses.push_back(entry.address);
    return addresses;
  };
  farrow::game_layer_queries().installation_disc_image = [](const std::filesystem::path& folder) {
    const Installation installation = find_installation(folder);
    // An empty path stands for a folder without an installation, so the caller must test for it
    // before using the result.
    return installation.found ? installation.disc_image : std::filesystem::path();
  };
  install_adhoc_settings_services();
  install_boot_services();
}

// Code above the kernel that keeps process-wide state needs a call here, or what it held in one
// boot is still there in the next.
void reset_state_above_kernel() {
  gpu::reset_ge_state();
  gpu::reset_gpu_state();
  gpu::reset_look_collector();
  reset_display_ge_audio();
  // After the renderer, whose UI backend lives in the layer's context.
  ui::reset_ui_state();
  reset_audio_output();
  reset_atrac_state();
  movie::reset_mpeg_state();
  reset_system_state();
  farrow::reset_game_layer_state();
  reset_net_state();
  adhoc::reset_adhoc_client();
  adhoc::reset_adhoc_hle();
  adhoc::reset_adhoc_log();
}

}  // namespace velmora
