#pragma once

#include <cstdint>

namespace velmora {

// Everything particular to the one supported game that is not its code.
// Fields are filled in as the parts of the program that read them arrive.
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
  std::uint32_t load_address;
  std::uint32_t memory_size;
  const char* boot_path;
  const char* overlay_alias;
  std::uint32_t system_language;
  std::uint32_t confirm_button;
};

// The process-wide profile; lives for the process.
const GameProfile& game_profile();

// The program's version text.
const char* version_text();

}  // namespace velmora
