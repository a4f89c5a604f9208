// Texture packs away from the emulation thread: how fast the loaders decode a
// pack's PNG images with one and with two loader threads, and what a texture
// dump costs the emulation thread against the rate at which the dump writer
// encodes and writes PNG files.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "texpack/png_image.h"
#include "texpack/replacement_loading.h"
#include "texpack/texture_dumper.h"
#include "texpack/texture_key.h"

namespace {

using namespace velmora;
namespace fs = std::filesystem;

constexpr std::uint32_t kPackTexturesAt = 0x08800000;
constexpr int kPackImages = 24;
constexpr std::uint32_t kSide = 256;
constexpr std::uint16_t kDumpSide = 128;

tandril::GuestMemory& pack_bench_memory() {
  static tandril::GuestMemory memory(0x02000000);
  static const bool filled = [] {
    std::mt19937 random(68);
    std::vector<std::uint8_t> bytes(0x400000);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    memory.copy_in(kPackTexturesAt, bytes);
    return true;
  }();
  (void)filled;
  return memory;
}

gpu::TextureState texture_at(std::uint32_t address, std::uint16_t side) {
  gpu::TextureState t;
  t.address = address;
  t.width = t.height = side;
  t.buffer_width = side;
  t.format = 3;
  return t;
}

// Picture-like pixels: smooth gradients with some noise, as game art
// compresses.
std::vector<std::uint8_t> picture(std::uint32_t side, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> pixels(std::size_t{side} * side * 4);
  for (std::uint32_t y = 0; y < side; ++y) {
    for (std::uint32_t x = 0; x < side; ++x) {
      std::uint8_t* p = &pixels[(std::size_t{y} * side + x) * 4];
      p[0] = static_cast<std::uint8_t>(x + seed * 13 + (random() & 7));
      p[1] = static_cast<std::uint8_t>(y * 2 + (random() & 7));
      p[2] = static_cast<std::uint8_t>((x ^ y) + (random() & 3));
      p[3] = 255;
    }
  }
  return pixels;
}

// A pack of hash-named 256x256 images, one per texture, made once per run.
const fs::path& bench_pack() {
  static const fs::path folder = [] {
    const fs::path dir = fs::temp_directory_path() / ("farrow_pack_bench_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (int i = 0; i < kPackImages; ++i) {
      TextureKey key;
      std::uint32_t w = 0, h = 0;
      texture_key(pack_bench_memory(), texture_at(kPackTexturesAt + static_cast<std::uint32_t>(i) * 0x1000, 64), 0, TextureKeyOptions{},
                  key, w, h);
      write_png_rgba(dir / (texture_key_text(key) + ".png"), picture(kSide, static_cast<std::uint32_t>(i)), kSide,
                     kSide, false, false);
    }
    std::atexit([] { fs::remove_all(fs::temp_directory_path() / ("farrow_pack_bench_" + std::to_string(::getpid()))); });
    return dir;
  }();
  return folder;
}

// Decoded megabytes per second of a whole pack, with 1 or 2 loader threads;
// the "renderer" uploads (hands back) each image as soon as it is decoded.
void BM_PackDecode(benchmark::State& state) {
  const unsigned loaders = static_cast<unsigned>(state.range(0));
  const fs::path& folder = bench_pack();
  for (auto _ : state) {
    state.PauseTiming();
    std::string error;
    auto pack = open_texture_pack(folder, "TQWZ73461", error, loaders * 4, kReplacementBytesInFlightCap);
    if (!pack) {
      state.SkipWithError(error.c_str());
      return;
    }
    std::vector<std::shared_ptr<Replacement>> records;
    for (int i = 0; i < kPackImages; ++i) {
      records.push_back(pack->find_replacement(pack_bench_memory(),
                                               texture_at(kPackTexturesAt + static_cast<std::uint32_t>(i) * 0x1000, 64), 0));
    }
    state.ResumeTiming();
    for (const auto& r : records) pack->request_load(*r);
    std::size_t left = records.size();
    while (left > 0) {
      for (const auto& r : records) {
        if (r->state.load(std::memory_order_acquire) == kReplacementDecoded) {
          pack->finish_upload(*r);
          --left;
        } else if (r->state.load(std::memory_order_acquire) == kReplacementFailed) {
          state.SkipWithError("an image failed");
          return;
        }
      }
      std::this_thread::yield();
    }
    state.PauseTiming();
    pack.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kPackImages);
  state.SetBytesProcessed(state.iterations() * kPackImages * std::int64_t{kSide} * kSide * 4);
}
BENCHMARK(BM_PackDecode)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// What TextureDumper::dump costs the emulation thread for a new 128x128 RGBA
// texture: its key (64 KiB hashed) and the copy into the job. The writer is
// held meanwhile, and the jobs are dropped between batches, so only the
// emulation thread's share is measured. With the argument 1 the writer runs
// alongside instead, as in the program (the batches drain between runs).
void BM_TextureDumperDump(benchmark::State& state) {
  const bool writer_runs = state.range(0) != 0;
  const fs::path folder = fs::temp_directory_path() / ("farrow_dump_bench_" + std::to_string(::getpid()));
  std::vector<std::uint32_t> pixels(std::size_t{kDumpSide} * kDumpSide);
  const std::vector<std::uint8_t> bytes = picture(kDumpSide, 1);
  std::memcpy(pixels.data(), bytes.data(), bytes.size());
  TextureKeyOptions options;  // addresses included, so each address is a new key
  std::mutex gate_mutex;
  std::condition_variable gate_changed;
  bool open = false;
  const auto start = [&] {
    open = false;
    if (writer_runs) return TextureDumper::start(folder);
    return TextureDumper::start(folder, [&] {
      std::unique_lock lock(gate_mutex);
      gate_changed.wait(lock, [&] { return open; });
    });
  };
  const auto finish = [&](std::unique_ptr<TextureDumper>& dumper) {
    if (writer_runs) {
      dumper.reset();
      fs::remove_all(folder);
      return;
    }
    {
      std::lock_guard lock(dumper->mutex);
      dumper->queue.clear();
    }
    {
      std::lock_guard lock(gate_mutex);
      open = true;
    }
    gate_changed.notify_all();
    dumper.reset();
  };
  auto dumper = start();
  std::uint32_t n = 0;
  for (auto _ : state) {
    if (n == 200) {  // a new dumper before the queue limit
      state.PauseTiming();
      finish(dumper);
      dumper = start();
      n = 0;
      state.ResumeTiming();
    }
    dumper->dump(pack_bench_memory(), texture_at(kPackTexturesAt + n * 0x100, kDumpSide), 0, options, pixels);
    ++n;
  }
  finish(dumper);
  fs::remove_all(folder);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * std::int64_t{kDumpSide} * kDumpSide * 4);
}
BENCHMARK(BM_TextureDumperDump)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TextureDumperDump)->Arg(1)->Iterations(1000)->Unit(benchmark::kMicrosecond);

// The writer's side for the same texture: PNG encoding and the file write.
void BM_TextureDumpWrite(benchmark::State& state) {
  const fs::path folder = fs::temp_directory_path() / ("farrow_dump_write_bench_" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const std::vector<std::uint8_t> pixels = picture(kDumpSide, 1);
  for (auto _ : state) {
    if (!write_png_rgba(folder / "t.png", pixels, kDumpSide, kDumpSide, false, false)) {
      state.SkipWithError("write failed");
      break;
    }
  }
  fs::remove_all(folder);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * std::int64_t{kDumpSide} * kDumpSide * 4);
}
BENCHMARK(BM_TextureDumpWrite)->Unit(benchmark::kMicrosecond);

}  // namespace
