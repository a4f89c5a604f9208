#pragma once

// Loading a pack's replacement images. The renderer asks the open pack, texture
// by texture, for its image (TexturePack::find_replacement); the answer comes
// at once as a shared Replacement, whose file one or two loader threads read
// and decode later. The renderer polls the record's state, uploads the pixels
// once they are decoded and hands the memory back (TexturePack::finish_upload).
// Decoded pixels waiting for upload are capped (bytes_in_flight_cap), so the
// loaders never run far ahead of the renderer.
//
// The renderer's side, on the emulation thread:
//   pack = open_texture_pack(resolve_texture_pack_folder(...).folder, disc id, error)
//   r = pack->find_replacement(memory, texture, hash_rows)   // null: the game's texture
//   if r->gpu: draw with it
//   state 0: pack->request_load(*r)
//   state 2 (loaded with acquire ordering): upload r->pixels, then
//            pack->finish_upload(*r); after a failed upload also set state 4
//   states 1, 3, 4: nothing to do

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "texpack/textures_ini.h"

namespace velmora {

namespace gpu {
struct ResidentImage;  // the renderer's uploaded image
}

// Replacement::state.
enum ReplacementState : std::uint8_t {
  kReplacementNew = 0,       // not asked for yet
  kReplacementQueued = 1,    // waiting for a loader
  kReplacementDecoded = 2,   // pixels ready; they belong to the renderer now
  kReplacementUploaded = 3,  // pixels released
  kReplacementFailed = 4,    // never tried again while the pack is open
};

// One image of a pack, shared by the pack (its replacements map) and the
// renderer.
struct Replacement {
  std::filesystem::path path;  // the pack folder joined with file
  std::string file;            // the image path as the pack's hashes hold it
  std::uint8_t filtering = 0;  // 0 auto, 1 nearest, 2 linear
  // The texture that first asked for this image, and the area its key covers.
  std::uint32_t texture_width = 0;
  std::uint32_t texture_height = 0;
  std::uint32_t hashed_width = 0;
  std::uint32_t hashed_height = 0;
  // Written with release ordering once pixels, width and height are set; read
  // it with acquire ordering before reading them.
  std::atomic<std::uint8_t> state{kReplacementNew};
  std::uint32_t width = 0;  // the size of pixels
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // 8-bit RGBA, rows from the top
  gpu::ResidentImage* gpu = nullptr;  // the renderer's; never touched here
};

// The number of loader threads for a host with this many hardware threads:
// hardware_threads / 4, at least 1 and at most 2.
unsigned texture_pack_loader_count(unsigned hardware_threads);

// Opens the pack in folder for the game disc_id and starts its loaders
// (texture_pack_loader_count of std::thread::hardware_concurrency()). Null
// with error set when the folder holds no usable pack. A loader thread that
// cannot be started throws the threading library's exception.
std::unique_ptr<TexturePack> open_texture_pack(const std::filesystem::path& folder, const std::string& disc_id,
                                               std::string& error);

// The same with the host's thread count and the in-flight cap given.
std::unique_ptr<TexturePack> open_texture_pack(const std::filesystem::path& folder, const std::string& disc_id,
                                               std::string& error, unsigned hardware_threads,
                                               std::uint64_t bytes_in_flight_cap);

}  // namespace velmora
