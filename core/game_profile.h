#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tandril {
class Runtime;
class HleRegistrar;
class PspExecutable;
}  // namespace tandril

namespace velmora {

namespace gpu {
struct InterpolationParams;
struct KeyBindings;
}  // namespace gpu
namespace fonts {
struct FontCacheDescription;
}  // namespace fonts
struct Settings;

// The per-frame hooks of the game layer, in slot order. Empty slots are null.
struct FrameHooks {
  void (*analog_camera_step)(tandril::Runtime&);
  bool (*analog_camera_active)();
  void (*unused_slot)();
  bool (*right_stick_direction)();
  bool (*stick_fallback)(float& x, float& y);
  int (*stick_turn)();
  float (*look_rate)();
  // What the Controls page offers beside the analog camera: the stick swap
  // of first-person views, the camera-follow switch and, with the aim test,
  // the aim speed of the game's aimed weapons.
  std::uint8_t first_person = 0;
  std::uint8_t camera_follow = 0;
  bool (*aiming)() = nullptr;  // true while the game aims a ranged weapon
};

// Another release an image may hold instead of the supported one; setup adds
// the note to its refusal.
struct OtherRelease {
  const char* disc_id;
  const char* note;
};

// One known variant of the game's executable besides the plain supported one.
struct Edition {
  const char* key;                // also the corpus library's file name
  const char* label;              // printed as "Edition:    <label>"
  const char* eboot_digest;       // EBOOT.BIN of an image holding this edition, or null
  const char* executable_digest;  // the prepared EBOOT.ELF, or null while unknown
  void (*registration_hook)(tandril::HleRegistrar&);
  void (*title_init_hook)(tandril::Runtime&, const tandril::PspExecutable&);
  std::span<const std::uint32_t> overlay_bounds;
  std::uint8_t linked;              // recompiled code is built into the program
  std::uint8_t unmodified_release;  // setup may use it as a patch source
};

// A disc patch setup may apply to the image. Digests and the file name are
// null until the game data is supplied.
struct DiscPatch {
  const char* key;
  const char* label;
  const char* description;
  const char* patch_file;  // name inside the program's patches folder
  const char* source_digest;
  const char* result_digest;
  std::uint64_t result_size;  // 0 when not known in advance
};

struct SaveFolderSpec {
  const char* folder;  // name under PSP/SAVEDATA
  const char* label;
  std::uint8_t game_saves;  // set for the game's own saves, clear for its install data
};

// Another program's save location under the user's application-data folder.
struct SaveSource {
  const char* name;
  const char* folder;
  const char* subfolder;
};

struct TriggerProfile {
  const char* name;
  const char* label;
  std::uint32_t left_buttons;
  std::uint32_t right_buttons;
};

// An extra bindable action (tilt and jump).
struct ExtraAction {
  std::uint32_t left_buttons;
  std::uint32_t right_buttons;
  std::uint8_t pulsed;
  const char* help;  // may be null
};

// Extension points of the menu pages.
struct MenuHooks {
  void (*audio_rows)();
  void (*audio_reset)();
  void (*game_rows)();
  void (*game_reset)();
  bool (*game_takeover)(bool back_requested);
};

using TextRewriteHook = std::string (*)(std::string_view text);
using TitleInitHook = void (*)(tandril::Runtime&, const tandril::PspExecutable&);
using RegistrationHook = void (*)(tandril::HleRegistrar&);

// Everything particular to the one supported game that is not its code.
// Tables are views of constant data that lives for the process.
struct GameProfile {
  const char* product_id;
  const char* title_word;
  const char* env_prefix;
  const char* pref_org;
  const char* pref_app;
  const char* disc_id;
  const char* display_disc_id;
  const char* full_title;
  const char* image_executable;
  const char* image_param_sfo;
  const char* release_text;
  std::span<const OtherRelease> other_releases;
  const char* eboot_digest;       // null until the game data is supplied
  const char* executable_digest;  // null until the game data is supplied
  std::span<const Edition> editions;
  std::span<const DiscPatch> disc_patches;
  std::uint8_t allow_unknown_executables;
  std::uint32_t load_address;
  std::uint32_t memory_size;
  const char* boot_path;
  std::span<const std::uint32_t> overlay_bounds;
  const char* overlay_alias;
  const char* save_disc_id;
  std::span<const SaveFolderSpec> save_folders;
  std::span<const SaveSource> save_sources;
  const char* name_prompt;
  const char* default_name;
  const char* adhoc_product_code;
  std::uint8_t network_supported;
  const char* online_lobby_name;  // where players meet on line, as the network pages name it
  TextRewriteHook host_rewrite_hook;
  TextRewriteHook url_rewrite_hook;
  std::span<const TriggerProfile> trigger_profiles;
  const char* trigger_profile_help;
  const ExtraAction* extra_action;
  void (*default_bindings_hook)(gpu::KeyBindings& bindings, bool& mouse);
  void (*default_settings_hook)(Settings& settings);
  RegistrationHook registration_hook;
  TitleInitHook title_init_hook;
  void (*module_loaded_hook)(tandril::Runtime&, std::span<const std::uint8_t> code, std::uint32_t base,
                             std::string_view module_name);
  MenuHooks menu_hooks;
  const FrameHooks* frame_hooks;
  void (*wide_screen_hook)(tandril::Runtime&, float display_aspect);
  std::uint8_t wide_screen_fill;
  std::uint8_t fov_offered;
  std::uint8_t detail_distance_offered;
  const gpu::InterpolationParams* interpolation_params;
  std::uint32_t vblanks_per_game_frame;
  bool (*loading_hook)();
  std::uint32_t system_language;
  std::uint32_t confirm_button;  // 1: cross confirms, else circle
  const fonts::FontCacheDescription* font_cache;
  std::span<const std::uint64_t> code_hashes;  // code-page fingerprints of the supported executable
};

// The process-wide profile: the one the program installed at start-up, or
// the one a test put in its place. Safe to call from any thread. Throws Error
// when no profile is installed.
const GameProfile& game_profile();

// Makes the profile (it must live for the process) the process-wide one and
// gives the environment switches its prefix. The program installs its
// built-in profile first thing at start-up, before other threads exist.
void install_game_profile(const GameProfile& profile);

// Tests only: makes game_profile() return the given record (it must outlive
// its use), or the installed profile again for null. Call before other
// threads read the profile.
void set_game_profile_for_testing(const GameProfile* profile);

// Forgets the test replacement and the current edition (the installed
// profile stays).
void reset_game_profile_state();

// Edition look-ups by digest text: exact byte comparison, first row wins.
const Edition* find_edition_by_executable(std::string_view digest);
const Edition* find_edition_by_eboot(std::string_view digest);
// True when the digest is the plain supported executable's or any edition's.
bool is_known_executable(std::string_view digest);

// The edition of the running executable; set once by main before other
// threads exist. Returns what it stores.
const Edition* set_current_edition(const Edition* edition);
const Edition* current_edition();

// The current edition's overrides of the profile's overlay regions and hooks.
std::span<const std::uint32_t> overlay_region_bounds();
TitleInitHook title_init_hook();
RegistrationHook title_registration_hook();

}  // namespace velmora
