// libFuzzer target for the readers of the user's text files: strings files
// and alias files (JSON) and settings.ini. Only std::runtime_error may come
// out of the strings readers; settings.ini never fails, and every value it
// reads that can be stored is stored and read back unchanged.
//
// Input: the file's bytes, read by all three readers. No limit is added here.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/settings_ini.h"
#include "app/strings_store.h"
#include "base/error.h"
#include "core/game_profile.h"

namespace {

namespace fs = std::filesystem;

const fs::path& folder() {
  static const fs::path path = [] {
    const fs::path p = (fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path()) /
                       ("farrow-text-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(p);
    return p;
  }();
  return path;
}

void install_profile() {
  static velmora::GameProfile profile = [] {
    velmora::GameProfile p{};
    p.title_word = "Farrow";
    p.full_title = "Farrow";
    p.product_id = "farrow";
    return p;
  }();
  velmora::set_game_profile_for_testing(&profile);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool profile_ready = (install_profile(), true);
  (void)profile_ready;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  velmora::StringsStore store;
  try {
    (void)store.load_text("en", text);
  } catch (const std::runtime_error&) {
  }
  try {
    (void)store.load_aliases_text(text);
  } catch (const std::runtime_error&) {
  }
  for (const auto& [id, entry] : store.entries["en"]) (void)store.lookup_text(id, "");

  {
    std::ofstream out(folder() / "settings.ini", std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  velmora::IniValues values = velmora::read_settings_ini(folder());
  for (auto it = values.begin(); it != values.end();) {
    // The writer checks values only: keep the keys a line can hold too (every
    // key read back is trimmed, free of "=" and does not start a comment).
    const bool storable =
        velmora::settings_value_problem(it->second).empty() && velmora::settings_value_problem(it->first).empty();
    it = storable ? std::next(it) : values.erase(it);
  }
  try {
    velmora::write_settings_ini(folder(), values);
  } catch (const tandril::Error&) {
    return 0;
  }
  if (velmora::read_settings_ini(folder()) != values) __builtin_trap();
  return 0;
}
