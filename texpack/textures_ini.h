#pragma once

// The texture-pack format: textures.ini with its sections, the texture key and
// the options that decide how keys are computed, and the summary of a pack.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tandril {
class GuestMemory;
}

namespace velmora {

namespace gpu {
struct TextureState;
}

// The key of a texture: the guest address, size and palette part, and the
// hash of its texel data. Written "%016llx%08x".
struct TextureKey {
  std::uint64_t upper = 0;
  std::uint32_t hash = 0;
  bool operator==(const TextureKey&) const = default;
};

struct TextureKeyHash {
  std::size_t operator()(const TextureKey& key) const noexcept {
    return static_cast<std::size_t>((key.upper * 0x9E3779B97F4A7C15ull) ^ key.hash);
  }
};

// The 24-character text of a key, as file names and trace lines write it.
std::string texture_key_text(const TextureKey& key);

// The range key of [hashranges]: address in bits 32-63, width 16-31, height 0-15.
constexpr std::uint64_t hash_range_key(std::uint32_t address, std::uint32_t width, std::uint32_t height) {
  return (std::uint64_t{address} << 32) | (std::uint64_t{width & 0xFFFF} << 16) | (height & 0xFFFF);
}
// The size key of [reducehashranges]: width in bits 16-31, height 0-15.
constexpr std::uint32_t reduce_range_key(std::uint32_t width, std::uint32_t height) {
  return ((width & 0xFFFF) << 16) | (height & 0xFFFF);
}

// How keys are computed.
struct TextureKeyOptions {
  std::uint8_t hash_kind = 1;  // 1 XXH64, 0 XXH32
  bool ignore_address = false;
  bool reduce_hash = false;
  float reduce_hash_default = 0.5f;
  bool ignore_mipmap = false;
  std::uint32_t skip_last_dxt1_blocks_128x64 = 0;
  std::uint32_t skip_last_dxt1_blocks_128x128 = 0;
  std::unordered_map<std::uint64_t, std::pair<std::uint32_t, std::uint32_t>> hash_ranges;
  std::unordered_map<std::uint32_t, float> reduce_hash_ranges;
};

// The summary of one pack, for the import screens.
struct TexturePackIndex : TextureKeyOptions {
  std::uint64_t key_count = 0;
  std::vector<std::string> image_paths;  // distinct, non-empty, sorted by byte value
  std::vector<std::string> games;        // [games] keys in file order, repeats kept
};

struct Replacement;  // one replacement image (texpack/replacement_loading.h)

// The decoded pixels that may wait for upload before the loaders pause.
constexpr std::uint64_t kReplacementBytesInFlightCap = 268435456;  // 256 MiB

// One opened pack. The ini reader fills options, hashes and filtering; the
// discovery fills folder and games; the replacement loading the rest
// (texpack/replacement_loading.h, where the member functions live).
struct TexturePack {
  std::filesystem::path folder;
  TextureKeyOptions options;
  std::vector<std::string> games;
  // Image path relative to the folder, "/" separators; empty: keep the game's.
  std::unordered_map<TextureKey, std::string, TextureKeyHash> hashes;
  // 0 auto, 1 nearest, 2 linear.
  std::unordered_map<TextureKey, std::uint8_t, TextureKeyHash> filtering;
  // Every image asked for so far, by its path in hashes; only grows.
  std::unordered_map<std::string, std::shared_ptr<Replacement>> replacements;
  // Lower-cased relative path ("/" separators) to the file, built on demand.
  std::unordered_map<std::string, std::filesystem::path> listing;
  bool listed = false;
  std::mutex listing_mutex;  // listing, listed
  std::mutex queue_mutex;    // queue, stop, bytes_in_flight, loaders_at_cap
  std::condition_variable work;  // a request was queued, or stop
  std::condition_variable room;  // bytes_in_flight dropped, or stop
  std::deque<Replacement*> queue;  // not owning: replacements keeps them alive
  std::vector<std::thread> loaders;
  bool stop = false;
  std::uint64_t bytes_in_flight = 0;
  // The loaders take no request while bytes_in_flight is at least this much.
  std::uint64_t bytes_in_flight_cap = kReplacementBytesInFlightCap;
  // Loaders waiting on room right now (guarded by queue_mutex): one that found
  // the cap reached counts itself here until it is woken.
  unsigned loaders_at_cap = 0;
  // Called by a loader thread with the image it is about to read; a test's
  // way to hold a loader inside its work. Null in the program; set before
  // the first request.
  std::function<void(const Replacement&)> before_read;

  TexturePack() = default;
  TexturePack(const TexturePack&) = delete;
  TexturePack& operator=(const TexturePack&) = delete;
  ~TexturePack() { stop_loaders(); }

  // The emulation thread's side.
  // The image the pack has for the texture, shared by every key that names
  // the same file; null when the texture has no key, is not listed, or the
  // pack keeps the game's texture.
  std::shared_ptr<Replacement> find_replacement(const tandril::GuestMemory& memory, const gpu::TextureState& texture,
                                                std::uint16_t hash_rows);
  // Queues r for the loaders when it is new (state 0); otherwise nothing.
  void request_load(Replacement& r);
  // Releases r's pixels after their upload (state 3) and wakes the loaders.
  void finish_upload(Replacement& r);

  // The loader threads' side.
  void load_loop();
  void load_image(Replacement& r);
  // The file of the pack whose relative path is file ignoring ASCII case;
  // empty when none. Called with listing_mutex held.
  std::filesystem::path find_file_any_case(const std::string& file);

  // The end of the pack's life: stops and joins the loaders (one that is
  // decoding finishes its image first), drops the queued requests and frees
  // the maps. Safe to call more than once.
  void stop_loaders() {
    {
      std::lock_guard lock(queue_mutex);
      stop = true;
    }
    work.notify_all();
    room.notify_all();
    for (std::thread& loader : loaders) {
      if (loader.joinable()) loader.join();
    }
    loaders.clear();
    queue.clear();
    replacements.clear();
    listing.clear();
    hashes.clear();
    filtering.clear();
    folder.clear();
  }
};

// "true", "1", "yes" or "on", in any case.
bool parse_ini_bool(std::string_view text);

// Reads a key as written in textures.ini or an image file name: up to 16 hex
// digits of upper, up to 8 of hash, then an optional "_<level>". False for an
// empty text or one that does not begin with a hex digit.
bool parse_texture_key(std::string_view text, TextureKey& key, int& level);

// True when a path named by a pack (an image or a [games] file) stays inside
// the pack folder: no "..", no absolute path or drive name, and the joined,
// lexically normal path lies under the folder.
bool pack_relative_path_is_inside(std::string_view path);

// Reads one textures.ini text. file_name is the ini's last path element, for
// the line messages. hash_optional: a file named by [games].
bool parse_textures_ini_text(TexturePack& pack, std::string_view text, std::string_view file_name,
                             bool hash_optional, std::string& error);
// Reads one textures.ini file; "cannot read <path>" when it cannot be opened.
bool parse_textures_ini(TexturePack& pack, const std::filesystem::path& ini, bool hash_optional,
                        std::string& error);

// The keys of a text's [games] section, in order (empty keys kept).
std::vector<std::string> read_games_keys_text(std::string_view text);
// The same for a file; an unreadable file gives an empty list.
std::vector<std::string> read_games_keys(const std::filesystem::path& ini);

// Trims blank, tab, CR, LF, VT and FF at both ends.
std::string_view trim_ini_space(std::string_view text);

// The text with its ASCII capitals in lower case: names and paths of a pack
// compare without regard to case.
std::string lower_ascii(std::string_view text);

}  // namespace velmora
