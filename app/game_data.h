#pragma once

#include <cstdint>
#include <span>

namespace velmora {

// Values that come with the game data this build targets: release digests,
// disc-patch file names and the code-page fingerprints of the supported
// executable. They are not part of the program's source; every text stays null
// and the fingerprint list empty until the data is supplied in
// app/game_data_digests.cpp. Never fill them with guessed values.
struct GameData {
  const char* eboot_digest;                   // EBOOT.BIN of the supported release
  const char* executable_digest;              // its prepared EBOOT.ELF
  const char* translation_executable_digest;  // EBOOT.ELF of the English translation edition
  const char* sub_patch_file;                 // "<identifier>_sub.xdelta"
  const char* sub_source_digest;              // the unmodified disc image
  const char* sub_result_digest;              // the image with the "sub" patch applied
  const char* dub_patch_file;                 // "<identifier>_dub.xdelta"
  const char* dub_source_digest;
  const char* dub_result_digest;
  std::span<const std::uint64_t> code_hashes;  // 204 fingerprints when supplied
};

extern const GameData game_data;

}  // namespace velmora
