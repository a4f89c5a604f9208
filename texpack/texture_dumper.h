#pragma once

// The texture dumper: every texture the renderer decodes is written once per
// key as "<key>.png" into a dump folder, on a writer thread of its own. The
// dump folder is itself a pack (textures.ini with a fixed header, hash-named
// images beside it).
//
// The renderer's side, on the emulation thread:
//   at start-up:       dumper = start_texture_dump();   // null without FARROW_TEXTURE_DUMP
//   per decoded texture: dumper->dump(memory, texture, hash_rows,
//                                     pack ? pack->options : texture_dump_key_options(), pixels);
//   at shutdown:       dumper->stop(); then free it (or just free it)

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "texpack/textures_ini.h"

namespace velmora {

// What a new dump folder's textures.ini holds.
inline constexpr const char* kTextureDumpHeader =
    "[options]\nversion = 1\nhash = xxh64\nignoreAddress = true\n\n[hashes]\n";

// Jobs that may wait for the writer; a new key beyond them is not written
// during the dumper's life.
inline constexpr std::size_t kTextureDumpQueueLimit = 257;

// One image waiting to be written.
struct TextureDumpJob {
  std::filesystem::path path;  // the dump folder joined with "<key>.png"
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint32_t> pixels;  // 8-bit RGBA (bytes R, G, B, A), rows from the top
};

struct TextureDumper {
  std::filesystem::path folder;
  std::mutex mutex;               // queue, dumped, stopping
  std::condition_variable work;   // a job was queued, or the dumper stops
  std::deque<TextureDumpJob> queue;
  std::unordered_set<std::string> dumped;  // key texts already taken
  bool stopping = false;
  // Run by the writer before it takes each job, with mutex released (tests
  // hold the writer here); empty in the program.
  std::function<void()> before_job;
  bool write_failure_noted = false;  // the writer's own
  std::thread writer;

  // Prepares folder (created with its parents; textures.ini written with the
  // header unless it exists) and starts the writer. Failures to prepare the
  // folder are silent; a writer that cannot be started throws the threading
  // library's exception.
  static std::unique_ptr<TextureDumper> start(const std::filesystem::path& folder,
                                              std::function<void()> before_job = {});
  explicit TextureDumper(const std::filesystem::path& folder, std::function<void()> before_job = {});
  TextureDumper(const TextureDumper&) = delete;
  TextureDumper& operator=(const TextureDumper&) = delete;
  ~TextureDumper() { stop(); }

  // Queues the texture for writing once per key, on the emulation thread;
  // returns at once. pixels is level 0 decoded to 8-bit RGBA, texture.width
  // pixels a row and at least the rows the key covers. The image is the area
  // the key covers (its hashed width and height), from the top left.
  void dump(const tandril::GuestMemory& memory, const gpu::TextureState& texture, std::uint16_t hash_rows,
            const TextureKeyOptions& options, std::span<const std::uint32_t> pixels);

  // The writer thread: writes each queued job whose file does not exist yet.
  void write_loop();

  // Ends the writer after every queued job is written, then frees the queue,
  // the set and the folder. Safe to call more than once.
  void stop();
};

// The key options of dumps made while no pack is open: the defaults with the
// address ignored, as the dump folder's header says.
TextureKeyOptions texture_dump_key_options();

// The folder named by FARROW_TEXTURE_DUMP (read afresh), or none when the
// switch is unset or empty.
std::optional<std::filesystem::path> texture_dump_folder();

// The renderer's start-up step: with FARROW_TEXTURE_DUMP naming a folder, prints
// "[texpack] writing new textures to <folder>" and starts a dumper there;
// otherwise null.
std::unique_ptr<TextureDumper> start_texture_dump();

}  // namespace velmora
