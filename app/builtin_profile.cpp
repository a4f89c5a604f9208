/*
 * Fills in the one game profile the program carries, from literals and from the digests, patch
 * files and hashes in game_data, and supplies the title-init hook it points to. The profile is
 * built once on first use and the same object is handed out afterwards. Its tables and the
 * interpolation parameters have static storage, because the profile outlives the function that
 * fills it.
 */
#include "app/builtin_profile.h"

#include "app/game_data.h"
#include "app/strings_store.h"
#include "game/analog_camera.h"
#include "game/mods.h"
#include "gpu/draw_matching.h"

namespace velmora {
namespace {

GameProfile make_builtin_profile() {
  // Static like the tables below, so the returned profile can go on referring to them.
  static const Edition editions[] = {{
      .key = "en-kestrune",
      .label = "English translation (Kestrune 1.1)",
      .eboot_digest = nullptr,
      .executable_digest = game_data.translation_executable_digest,
      .registration_hook = nullptr,
      .title_init_hook = nullptr,
      .overlay_bounds = {},
      .linked = 1,
      .unmodified_release = 0,
  }};
  // Each key is the word that --patch takes on the command line, so renaming one changes what
  // users must type. The console setup takes the first offered row when no --patch is given, which
  // makes the order matter too.
  static const DiscPatch disc_patches[] = {
      {.key = "sub",
       .label = "English (Japanese voices)",
       .description = "Kestrune 1.1 translation with original Japanese voices.",
       .patch_file = game_data.sub_patch_file,
       .source_digest = game_data.sub_source_digest,
       .result_digest = game_data.sub_result_digest,
       .result_size = 1044400128},
      {.key = "dub",
       .label = "English (English voices)",
       .description = "Kestrune 1.1 translation with dubbed voices.",
       .patch_file = game_data.dub_patch_file,
       .source_digest = game_data.dub_source_digest,
       .result_digest = game_data.dub_result_digest,
       .result_size = 0},
  };
  static const SaveFolderSpec save_folders[] = {
      {.folder = "TQWZ73461", .label = "Game data", .game_saves = 1},
      {.folder = "TQWZ73461INS", .label = "Install data", .game_saves = 0},
  };
  static const TriggerProfile trigger_profiles[] = {
      {.name = "unassigned", .label = "Unassigned (L / R on bumpers only)", .left_buttons = 0, .right_buttons = 0},
  };

  // Value-initialised, so a member left out below has a defined value instead of an indeterminate
  // one.
  GameProfile p{};
  p.product_id = "FarrowNative";
  // Also makes the announced name "Farrow server" when the host's name is empty.
  p.title_word = "Farrow";
  // Goes in front of the environment switches: NO_PATCH_CORPUS is read as FARROW_NO_PATCH_CORPUS.
  p.env_prefix = "FARROW";
  p.pref_org = "Farrow";
  p.pref_app = "MoskelWorldFarrow";
  p.disc_id = "TQWZ73461";
  p.display_disc_id = "TQWZ-73461";
  p.full_title = "Moskel World Farrow";
  p.image_executable = "PSP_GAME/SYSDIR/EBOOT.BIN";
  p.image_param_sfo = "PSP_GAME/PARAM.SFO";
  p.release_text = "the Japanese release";
  p.other_releases = {};
  p.eboot_digest = game_data.eboot_digest;
  p.executable_digest = game_data.executable_digest;
  p.editions = editions;
  p.disc_patches = disc_patches;
  p.allow_unknown_executables = 0;
  p.load_address = 0x08804000;
  // 0x02000000 bytes are 32 MiB.
  p.memory_size = 0x02000000;
  p.boot_path = "disc0:/PSP_GAME/SYSDIR/EBOOT.BIN";
  p.overlay_bounds = {};
  p.overlay_alias = nullptr;
  p.save_disc_id = "TQWZ73461";
  p.save_folders = save_folders;
  p.save_sources = {};
  p.name_prompt = "Player name";
  p.default_name = "Player";
  // The stand-alone ad hoc server announces this code while no player is logged in.
  p.adhoc_product_code = "TQWZ73461";
  p.network_supported = 1;
  // A plain placeholder until the game data names the lobby.
  p.online_lobby_name = "online lobby";
  p.host_rewrite_hook = nullptr;
  p.url_rewrite_hook = nullptr;
  p.trigger_profiles = trigger_profiles;
  p.trigger_profile_help = "Unassigned: leaves LT and RT free so only LB and RB press L and R.";
  p.extra_action = nullptr;
  p.default_bindings_hook = nullptr;
  p.default_settings_hook = nullptr;
  p.registration_hook = nullptr;
  p.title_init_hook = &title_init;
  p.module_loaded_hook = nullptr;
  p.menu_hooks = {};
  // The game layer's per-frame hooks: the analog camera's step and its
  // active test.
  p.frame_hooks = farrow::hook_table();
  p.wide_screen_hook = nullptr;
  p.wide_screen_fill = 1;
  p.fov_offered = 0;
  p.detail_distance_offered = 0;
  // The defaults, except that through-mode draws are blended too.
  static const gpu::InterpolationParams interpolation = [] {
    gpu::InterpolationParams params{};
    params.blend_through = 1;
    return params;
  }();
  p.interpolation_params = &interpolation;
  // At the PSP's roughly 60 vblanks a second, this makes about 20 game frames a second.
  p.vblanks_per_game_frame = 3;
  p.loading_hook = nullptr;
  p.system_language = 0;
  p.confirm_button = 0;
  p.font_cache = nullptr;
  // check_recompiled_code compares the loaded code against this table. When it is empty, the check
  // goes on only for a linked edition.
  p.code_hashes = game_data.code_hashes;
  return p;
}

}  // namespace

const GameProfile& builtin_game_profile() {
  // A function-local static is initialised once even if several threads make the first call
  // together.
  static const GameProfile profile = make_builtin_profile();
  return profile;
}

// Keeps the parameter list that title_init_hook expects, though only the runtime is used.
void title_init(tandril::Runtime& runtime, const tandril::PspExecutable& executable) {
  // The translation strings, then the camera hook and the game
  // modifications, in that order.
  load_translation_strings();
  farrow::install_camera_hook(runtime);
  farrow::install_mods(runtime);
  (void)executable;
}

const char* version_text() { return "v0.4.0-7-g3f5d2c1"; }

}  // namespace velmora
