/*
 * Writes textures to a folder as PNG files named after their keys. dump computes the key, drops
 * textures it has already seen and copies the covered pixels into a bounded queue; one writer
 * thread encodes and saves them. The mutex guards the queue, the set of seen keys and the stopping
 * flag, and is not held while a file is written. stop lets the writer finish the queue before it
 * joins the thread.
 */
#include "texpack/texture_dumper.h"

#include <algorithm>
#include <iostream>
#include <system_error>

#include "base/env.h"
#include "base/part_file.h"
#include "base/paths.h"
#include "ge/ge_state.h"
#include "texpack/png_image.h"
#include "texpack/texture_key.h"

namespace velmora {

namespace {

namespace fs = std::filesystem;

// A file is there unless its status says "not found" or cannot be read.
bool file_is_there(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  return !ec && status.type() != fs::file_type::not_found && status.type() != fs::file_type::none;
}

}  // namespace

std::unique_ptr<TextureDumper> TextureDumper::start(const fs::path& folder, std::function<void()> before_job) {
  return std::make_unique<TextureDumper>(folder, std::move(before_job));
}

TextureDumper::TextureDumper(const fs::path& dump_folder, std::function<void()> before_each_job)
    : folder(dump_folder), before_job(std::move(before_each_job)) {
  (void)make_folders(folder);
  const fs::path ini = folder / "textures.ini";
  // An existing textures.ini is kept, with whatever the user has put in it.
  if (!file_is_there(ini)) (void)replace_file(ini, kTextureDumpHeader);
  // Started last, when the folder and the hook are in place.
  writer = std::thread([this] { write_loop(); });
}

void TextureDumper::dump(const tandril::GuestMemory& memory, const gpu::TextureState& texture,
                         std::uint16_t hash_rows, const TextureKeyOptions& options,
                         std::span<const std::uint32_t> pixels) {
  TextureKey key;
  std::uint32_t hashed_width = 0, hashed_height = 0;
  if (!texture_key(memory, texture, hash_rows, options, key, hashed_width, hashed_height)) return;
  // The pixels must cover what the key covers.
  const std::size_t row = texture.width;
  // Rows are texture.width apart, but the last needs only its covered part: 480x272 of a 512 wide
  // texture takes 271 * 512 + 480 = 139232 pixels. The test for zero height comes first because
  // the subtraction would wrap.
  if (hashed_width > row || hashed_height == 0 || pixels.size() < (hashed_height - 1) * row + hashed_width) return;
  std::string text = texture_key_text(key);

  bool queued = false;
  {
    std::lock_guard lock(mutex);
    if (stopping || !dumped.insert(text).second || queue.size() >= kTextureDumpQueueLimit) return;
    TextureDumpJob& job = queue.emplace_back();
    job.path = folder / (text + ".png");
    job.width = hashed_width;
    job.height = hashed_height;
    // The job owns a tightly packed copy, so the caller's pixels need not outlive the call.
    job.pixels.resize(std::size_t{hashed_width} * hashed_height);
    for (std::uint32_t y = 0; y < hashed_height; ++y) {
      const std::uint32_t* from = pixels.data() + y * row;
      std::copy(from, from + hashed_width, job.pixels.data() + std::size_t{y} * hashed_width);
    }
    queued = true;
  }
  if (queued) work.notify_one();
}

void TextureDumper::write_loop() {
  for (;;) {
    std::unique_lock lock(mutex);
    work.wait(lock, [this] { return stopping || !queue.empty(); });
    // The wait ends with an empty queue only when stopping is set, so jobs still queued at that
    // point are written first.
    if (queue.empty()) return;
    if (before_job) {
      // The hook runs unlocked so that dump can go on queueing meanwhile.
      lock.unlock();
      before_job();
      lock.lock();
      if (queue.empty()) continue;
    }
    TextureDumpJob job = std::move(queue.front());
    queue.pop_front();
    lock.unlock();

    if (file_is_there(job.path)) continue;  // an existing file is never replaced
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(job.pixels.data());
    const bool written =
        write_png_rgba(job.path, std::span(bytes, job.pixels.size() * 4), job.width, job.height, false, false);
    // Only the first failure is reported; later ones would repeat it for each texture.
    if (!written && !write_failure_noted) {
      write_failure_noted = true;
      std::cerr << ("[texpack] cannot write " + path_to_utf8(job.path) + "\n");
    }
  }
}

void TextureDumper::stop() {
  {
    std::lock_guard lock(mutex);
    stopping = true;
  }
  work.notify_all();
  // The joinable test allows a second call. After the join no writer is left, so the queue is
  // cleared without the lock.
  if (writer.joinable()) writer.join();
  queue.clear();
  dumped.clear();
  folder.clear();
}

TextureKeyOptions texture_dump_key_options() {
  TextureKeyOptions options;
  options.ignore_address = true;
  return options;
}

std::optional<fs::path> texture_dump_folder() {
  const char* value = env_value("TEXTURE_DUMP");
  // An empty value counts as unset, so start_texture_dump returns null and no thread is started.
  if (value == nullptr || value[0] == '\0') return std::nullopt;
  return utf8_to_path(value);
}

std::unique_ptr<TextureDumper> start_texture_dump() {
  const std::optional<fs::path> folder = texture_dump_folder();
  if (!folder) return nullptr;
  std::cout << ("[texpack] writing new textures to " + path_to_utf8(*folder) + "\n") << std::flush;
  return TextureDumper::start(*folder);
}

}  // namespace velmora
