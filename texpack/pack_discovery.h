#pragma once

// Turning a folder into an opened texture pack: refusals with one line of
// reason, textures.ini and the files its [games] section names for this game,
// and the images whose file names are texture keys.

#include <filesystem>
#include <memory>
#include <string>

#include "texpack/textures_ini.h"

namespace velmora {

// The opened pack of folder for the game disc_id; null with error set when
// the folder holds no usable pack. Errors while listing the folder are thrown
// as std::filesystem::filesystem_error.
std::unique_ptr<TexturePack> find_texture_pack(const std::filesystem::path& folder, const std::string& disc_id,
                                               std::string& error);

// Adds the hash-named .png files of pack.folder itself to pack.hashes, keeping
// entries that textures.ini already made.
void scan_hash_named_images(TexturePack& pack);

// The summary of the pack in folder; index is reset first. False with the
// text of find_texture_pack when no pack can be opened.
bool load_texture_pack_index(const std::filesystem::path& folder, const std::string& disc_id, TexturePackIndex& index,
                             std::string& error);

// FARROW_TRACE_TEXTURE_PACK, read once (until reset_cached_switches): set,
// not empty and not "0". Safe from any thread.
bool trace_texture_pack_enabled();

}  // namespace velmora
