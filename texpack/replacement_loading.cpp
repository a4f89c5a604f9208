/*
 * Finds the pack image for a texture and loads it on background threads. find_replacement hands
 * out one shared record per image path, request_load queues it, and a loader reads, decodes and
 * pads the image before publishing it through the record's state. finish_upload releases the
 * pixels and makes room for more. queue_mutex guards the queue and the count of bytes in flight;
 * the atomic state passes ownership of the pixels between loader and renderer.
 */
#include "texpack/replacement_loading.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <iostream>
#include <system_error>
#include <thread>

#include "base/bounded_read.h"
#include "ge/ge_state.h"
#include "texpack/pack_discovery.h"
#include "texpack/png_image.h"
#include "texpack/texture_key.h"

namespace velmora {

namespace {

namespace fs = std::filesystem;

// The largest width or height of a replacement image, and of its canvas.
constexpr std::uint32_t kMaxReplacementSide = 8192;
// No image file of at most kMaxReplacementSide a side comes near this, not
// even one stored without compression.
constexpr std::uint64_t kReplacementFileLimit = std::uint64_t{512} << 20;

// True when path (canonical) lies below folder (canonical).
bool lies_inside(const fs::path& folder, const fs::path& path) {
  // Compares whole path elements, not text, so /packs/ab does not count as lying below /packs/a.
  auto f = folder.begin();
  auto p = path.begin();
  for (; f != folder.end(); ++f, ++p) {
    // A trailing separator gives an empty last element.
    if (f->empty() && std::next(f) == folder.end()) break;
    if (p == path.end() || *f != *p) return false;
  }
  // The folder itself is not inside: at least one element must remain.
  return p != path.end();
}

enum class ReadResult { read, nothing, outside, refused };

// Reads the whole file, after making sure that the file it names, links
// followed, is inside the pack folder. "nothing" for a missing, unreadable or
// empty file; "refused" (with the reason in problem) for one that is no
// regular file or larger than any replacement image is.
ReadResult read_pack_file(const fs::path& folder, const fs::path& file, std::vector<std::uint8_t>& bytes,
                          std::string& problem) {
  bytes.clear();
  std::error_code ec;
  // canonical fails for a missing file. That gives "nothing", which lets load_image try the name
  // in another letter case.
  const fs::path resolved = fs::canonical(file, ec);
  if (ec) return ReadResult::nothing;
  const fs::path root = fs::canonical(folder, ec);
  if (ec || !lies_inside(root, resolved)) return ReadResult::outside;
  FileBytes read = read_regular_file(resolved, kReplacementFileLimit);
  if (read.refusal == FileRefusal::folder || read.refusal == FileRefusal::not_regular ||
      read.refusal == FileRefusal::too_large) {
    problem = read.problem;
    return ReadResult::refused;
  }
  if (!read || read.bytes.empty()) return ReadResult::nothing;
  bytes.assign(read.bytes.begin(), read.bytes.end());
  return ReadResult::read;
}

// A null path means that no hash matched; an empty one means that the pack lists the texture
// without an image. find_replacement returns null for both, so only this line tells them apart.
void print_lookup(const gpu::TextureState& texture, const TextureKey& key, const std::string* path) {
  char head[96];
  std::snprintf(head, sizeof head, "[texpack] 0x%x %ux%u fmt=%u key ", texture.address, unsigned{texture.width},
                unsigned{texture.height}, unsigned{texture.format});
  std::string line = head + texture_key_text(key);
  if (path == nullptr) {
    line += " (not in the pack)";
  } else if (path->empty()) {
    line += " (kept by the pack)";
  } else {
    line += " -> " + *path;
  }
  line += '\n';
  std::cout << line << std::flush;
}

// The size of the canvas for one decoded side: the decoded size, or, when the
// key covers only part of the texture, the whole texture at the image's scale.
std::uint32_t canvas_side(std::uint32_t decoded, std::uint32_t texture, std::uint32_t hashed) {
  std::uint64_t side = decoded;
  // With a texture 512 wide, a key covering 272 and an image 1088 wide, the scale is 4 and the
  // canvas 512 * 1088 / 272 = 2048. The product is formed in 64 bits, and the result is capped at
  // kMaxReplacementSide.
  if (hashed != 0 && hashed < texture) side = std::uint64_t{texture} * decoded / hashed;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(side, kMaxReplacementSide));
}

}  // namespace

// 16 threads give 2 loaders, 4 give 1, and 0, which the standard library reports when the count is
// unknown, also gives 1.
unsigned texture_pack_loader_count(unsigned hardware_threads) { return std::clamp(hardware_threads / 4, 1u, 2u); }

std::unique_ptr<TexturePack> open_texture_pack(const fs::path& folder, const std::string& disc_id, std::string& error) {
  return open_texture_pack(folder, disc_id, error, std::thread::hardware_concurrency(), kReplacementBytesInFlightCap);
}

std::unique_ptr<TexturePack> open_texture_pack(const fs::path& folder, const std::string& disc_id, std::string& error,
                                               unsigned hardware_threads, std::uint64_t bytes_in_flight_cap) {
  std::unique_ptr<TexturePack> pack = find_texture_pack(folder, disc_id, error);
  if (!pack) return nullptr;
  // Set before the first loader starts, because load_loop reads it.
  pack->bytes_in_flight_cap = bytes_in_flight_cap;
  const unsigned count = texture_pack_loader_count(hardware_threads);
  for (unsigned i = 0; i < count; ++i) {
    // The threads keep the pack's plain address, which stays the same when the unique_ptr is
    // handed to the caller.
    TexturePack* self = pack.get();
    pack->loaders.emplace_back([self] { self->load_loop(); });
  }
  return pack;
}

std::shared_ptr<Replacement> TexturePack::find_replacement(const tandril::GuestMemory& memory,
                                                           const gpu::TextureState& texture, std::uint16_t hash_rows) {
  TextureKey key;
  std::uint32_t hashed_width = 0, hashed_height = 0;
  if (!texture_key(memory, texture, hash_rows, options, key, hashed_width, hashed_height)) return nullptr;
  const std::string* path = match_texture_key(hashes, key, options.ignore_address, false);
  if (trace_texture_pack_enabled()) print_lookup(texture, key, path);
  if (path == nullptr || path->empty()) return nullptr;

  // Keyed by image path, so several texture keys that name one file share a record and the file is
  // loaded once. The first texture to ask fixes the filtering and the sizes from which the canvas
  // is computed.
  std::shared_ptr<Replacement>& stored = replacements[*path];
  if (!stored) {
    stored = std::make_shared<Replacement>();
    stored->path = folder / *path;
    stored->file = *path;
    const std::uint8_t* mode = match_texture_key(filtering, key, options.ignore_address, true);
    stored->filtering = mode != nullptr ? *mode : 0;
    stored->texture_width = texture.width;
    stored->texture_height = texture.height;
    stored->hashed_width = hashed_width;
    stored->hashed_height = hashed_height;
  }
  return stored;
}

// Does nothing unless the record is new, so repeated calls queue it once. The state changes before
// the push; the other way round, a loader could finish first and have its result overwritten with
// "queued". The queue holds a plain pointer, and the replacements map keeps the record alive.
void TexturePack::request_load(Replacement& r) {
  if (r.state.load(std::memory_order_acquire) != kReplacementNew) return;
  r.state.store(kReplacementQueued, std::memory_order_release);
  {
    std::lock_guard lock(queue_mutex);
    queue.push_back(&r);
  }
  work.notify_one();
}

void TexturePack::finish_upload(Replacement& r) {
  const std::uint64_t size = r.pixels.size();
  // Swapping with an empty vector gives the memory back; clear() would keep the capacity. The size
  // is taken beforehand for the count below.
  std::vector<std::uint8_t>().swap(r.pixels);
  r.state.store(kReplacementUploaded, std::memory_order_release);
  {
    std::lock_guard lock(queue_mutex);
    bytes_in_flight -= std::min(bytes_in_flight, size);
  }
  // Wakes the loaders that wait at the cap in load_loop.
  room.notify_all();
}

// Holds queue_mutex except while waiting or loading. Setting stop ends the loop even with records
// still queued; an image already being loaded is completed first.
void TexturePack::load_loop() {
  std::unique_lock lock(queue_mutex);
  for (;;) {
    if (stop) return;
    if (queue.empty()) {
      work.wait(lock);
      continue;
    }
    // The cap is tested before an image is taken, when its decoded size is not yet known. With 99
    // MB waiting under a cap of 100 MB another image is still started, so the total can pass the
    // cap by what the loaders are working on.
    while (bytes_in_flight >= bytes_in_flight_cap && !stop) {
      ++loaders_at_cap;
      room.wait(lock);
      --loaders_at_cap;
    }
    if (stop) return;
    // While this loader waited for room, another may have emptied the queue.
    if (queue.empty()) continue;
    Replacement* r = queue.front();
    queue.pop_front();
    // load_image locks queue_mutex itself, and request_load must not wait for a whole decode.
    lock.unlock();
    try {
      // An exception that left the thread function would end the process.
      load_image(*r);
    } catch (const std::exception& e) {
      // Out of memory or the like: this image is given up, the loader goes on.
      std::cerr << ("[texpack] cannot use " + r->file + ": " + e.what() + "\n");
      r->state.store(kReplacementFailed, std::memory_order_release);
    }
    lock.lock();
  }
}

void TexturePack::load_image(Replacement& r) {
  const auto fail = [&r](const std::string& reason) {
    std::cerr << ("[texpack] cannot use " + r.file + ": " + reason + "\n");
    r.state.store(kReplacementFailed, std::memory_order_release);
  };

  if (before_read) before_read(r);
  std::vector<std::uint8_t> bytes;
  std::string problem;
  ReadResult read = read_pack_file(folder, r.path, bytes, problem);
  // Only "nothing" leads to the search by letter case; a file outside the pack or refused is
  // final. The path found goes through the same checks.
  if (read == ReadResult::nothing) {
    fs::path other;
    {
      std::lock_guard lock(listing_mutex);
      other = find_file_any_case(r.file);
    }
    if (!other.empty()) read = read_pack_file(folder, other, bytes, problem);
  }
  if (read == ReadResult::outside) return fail("outside the pack");
  if (read == ReadResult::refused) return fail(problem);
  if (read == ReadResult::nothing) return fail("missing or unreadable");

  DecodedImage image;
  std::string reason;
  if (!decode_png_rgba(bytes, kMaxReplacementSide, image, reason)) return fail(reason);
  // Drops the file's bytes before a canvas may be allocated, to keep the peak memory low.
  std::vector<std::uint8_t>().swap(bytes);

  const std::uint32_t width = canvas_side(image.width, r.texture_width, r.hashed_width);
  const std::uint32_t height = canvas_side(image.height, r.texture_height, r.hashed_height);
  std::vector<std::uint8_t> canvas;
  if (width == image.width && height == image.height) {
    canvas = std::move(image.pixels);
  } else {
    // The image goes to the top left corner and the rest stays transparent black. A 480x272 image
    // whose key covers 480x272 of a 512x512 texture gets a 512x512 canvas.
    canvas.assign(std::size_t{width} * height * 4, 0);
    const std::size_t row_bytes = std::size_t{std::min(width, image.width)} * 4;
    const std::uint32_t rows = std::min(height, image.height);
    for (std::uint32_t y = 0; y < rows; ++y) {
      std::copy_n(image.pixels.data() + std::size_t{y} * image.width * 4, row_bytes,
                  canvas.data() + std::size_t{y} * width * 4);
    }
  }

  r.width = width;
  r.height = height;
  {
    // Counted before the state is published: the renderer may call finish_upload at once, and its
    // subtraction must find these bytes already added.
    std::lock_guard lock(queue_mutex);
    bytes_in_flight += std::uint64_t{width} * height * 4;
  }
  r.pixels = std::move(canvas);
  if (trace_texture_pack_enabled()) {
    std::cout << ("[texpack] decoded " + r.file + " " + std::to_string(width) + "x" + std::to_string(height) + "\n")
              << std::flush;
  }
  // From here on the renderer may read or release the pixels, so this thread must not touch them
  // again.
  r.state.store(kReplacementDecoded, std::memory_order_release);
}

fs::path TexturePack::find_file_any_case(const std::string& file) {
  // The folder is walked once, at the first miss, and a failed walk is not repeated. Files added
  // later are not found this way. The caller holds listing_mutex, since two loaders may get here
  // together.
  if (!listed) {
    listed = true;
    std::error_code ec;
    const fs::path root = fs::weakly_canonical(folder, ec);
    const bool root_known = !ec;
    fs::recursive_directory_iterator it(folder, ec);
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
      std::error_code entry_ec;
      if (!it->is_regular_file(entry_ec)) continue;
      std::string key;
      const fs::path resolved = fs::weakly_canonical(it->path(), entry_ec);
      if (root_known && !entry_ec) key = lower_ascii(resolved.lexically_relative(root).generic_string());
      // Of two files whose names differ only in letter case, the one met first stays.
      listing.try_emplace(std::move(key), it->path());
    }
  }
  const auto found = listing.find(lower_ascii(file));
  return found == listing.end() ? fs::path() : found->second;
}

}  // namespace velmora
