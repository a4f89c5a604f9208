// Importing a large texture pack: the check's walk of a 30,000-file pack, the
// copy worker, and how long the per-frame progress read waits for the worker.
// Run once (--farrow_run_once) the pack has 3,000 files: the same walk and
// copy, a tenth of the files to write.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_main.h"
#include "texpack/pack_check.h"
#include "texpack/pack_installer.h"

namespace {

using namespace velmora;
namespace fs = std::filesystem;

constexpr int kPerFolder = 300;

// The pack's image count.
int pack_files() { return bench_runs_once() ? 3000 : 30000; }

// The pack, made once per run: 100 folders (10 when run once) of 300 small images and a
// textures.ini naming every one of them.
const fs::path& big_pack() {
  static const fs::path folder = [] {
    const fs::path root = fs::temp_directory_path() / ("texture_pack_install_bench_" + std::to_string(::getpid()));
    fs::remove_all(root);
    const fs::path pack = root / "pack";
    fs::create_directories(pack);
    std::ofstream ini(pack / "textures.ini", std::ios::binary);
    ini << "[options]\nhash = xxh64\n[games]\nTQWZ73461 = true\n[hashes]\n";
    const std::string bytes(200, 'p');
    for (int i = 0; i < pack_files(); ++i) {
      char relative[64];
      std::snprintf(relative, sizeof relative, "f%03d/%05d.png", i / kPerFolder, i);
      fs::create_directories((pack / relative).parent_path());
      std::ofstream(pack / relative, std::ios::binary) << bytes;
      char key[32];
      std::snprintf(key, sizeof key, "%024x", i + 1);
      ini << key << " = " << relative << "\n";
    }
    return pack;
  }();
  return folder;
}

struct RemoveInstallFolders {
  ~RemoveInstallFolders() {
    std::error_code ec;
    fs::remove_all(fs::temp_directory_path() / ("texture_pack_install_bench_" + std::to_string(::getpid())), ec);
  }
} remove_install_folders;

void BM_PackCheckWalk(benchmark::State& state) {
  const fs::path& pack = big_pack();
  for (auto _ : state) {
    const PackCheck check = check_texture_pack_folder(pack, "TQWZ73461");
    if (!check.refusal.empty() || check.files != static_cast<std::uint64_t>(pack_files()) + 1) state.SkipWithError(check.refusal.c_str());
    benchmark::DoNotOptimize(check.bytes);
  }
  state.counters["files_per_s"] = benchmark::Counter(pack_files() + 1.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_PackCheckWalk)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The copy, with the import screens' per-frame progress read running beside
// it as often as it can: the longest and the mean wait of one read.
void BM_PackCopy(benchmark::State& state) {
  const fs::path& pack = big_pack();
  const fs::path root = pack.parent_path() / "textures";
  fs::create_directories(root);
  const PackCheck check = check_texture_pack_folder(pack, "TQWZ73461");
  double longest_read_us = 0;
  double total_read_us = 0;
  double reads = 0;
  for (auto _ : state) {
    TexturePackCopy copy;
    ::fflush(stdout);
    install_texture_pack(copy, check, root);
    while (copy.state.load() == 1) {
      const auto before = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(copy.progress());
      const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - before).count();
      longest_read_us = std::max(longest_read_us, us);
      total_read_us += us;
      reads += 1;
    }
    copy.worker.join();
    if (copy.state.load() != 2) state.SkipWithError("the copy did not finish");
    state.PauseTiming();
    remove_unfinished_pack_copies(copy.staging_folder);
    state.ResumeTiming();
  }
  state.counters["files_per_s"] = benchmark::Counter(pack_files() + 1.0, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["progress_read_max_us"] = longest_read_us;
  state.counters["progress_read_mean_us"] = reads > 0 ? total_read_us / reads : 0;
}
BENCHMARK(BM_PackCopy)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
