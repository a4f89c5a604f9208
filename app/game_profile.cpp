/*
 * Builds the one description of the supported game and the version text; callers share a single
 * constant object by reference.
 */
#include "app/game_profile.h"

namespace velmora {

const GameProfile& game_profile() {
  // The initializer runs once, at the first call, even with several threads. Because p{} zeroes
  // everything first, a field without an assignment below reads as null or 0.
  static const GameProfile profile = [] {
    GameProfile p{};
    p.product_id = "FarrowNative";
    p.title_word = "Farrow";
    p.env_prefix = "FARROW";
    p.pref_org = "Farrow";
    p.pref_app = "MoskelWorldFarrow";
    p.disc_id = "TQWZ73461";
    p.display_disc_id = "TQWZ-73461";
    p.full_title = "Moskel World Farrow";
    p.image_executable = "PSP_GAME/SYSDIR/EBOOT.BIN";
    p.image_param_sfo = "PSP_GAME/PARAM.SFO";
    p.release_text = "the Japanese release";
    p.load_address = 0x08804000;
    p.memory_size = 0x02000000;
    p.boot_path = "disc0:/PSP_GAME/SYSDIR/EBOOT.BIN";
    p.overlay_alias = nullptr;
    p.system_language = 0;
    p.confirm_button = 0;
    return p;
  }();
  return profile;
}

const char* version_text() { return "0.1.0"; }

}  // namespace velmora
