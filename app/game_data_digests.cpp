// Digests, patch file names and code-page fingerprints of the supported game.
// They come with the game data the build targets and are not included in the
// source. Fill them in here when that data is supplied; until then they are
// null, which makes every digest look-up miss.

#include "app/game_data.h"

namespace velmora {

const GameData game_data = {
    .eboot_digest = nullptr,
    .executable_digest = nullptr,
    .translation_executable_digest = nullptr,
    .sub_patch_file = nullptr,
    .sub_source_digest = nullptr,
    .sub_result_digest = nullptr,
    .dub_patch_file = nullptr,
    .dub_source_digest = nullptr,
    .dub_result_digest = nullptr,
    .code_hashes = {},
};

}  // namespace velmora
