// Listing a folder of 10,000 files in the file browser: the matching disc
// images (each with its size), the same folder with every other file hidden,
// and with all files shown.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "ui/file_browser.h"

namespace {

using namespace velmora;
namespace fs = std::filesystem;

constexpr int kFiles = 10000;

fs::path bench_root() { return fs::temp_directory_path() / ("file_browser_bench_" + std::to_string(::getpid())); }

// Made once per run: "images" holds 10,000 small .iso files; "mixed" holds
// 1,000 .iso files among 9,000 others.
const fs::path& folders() {
  static const fs::path root = [] {
    const fs::path at = bench_root();
    fs::remove_all(at);
    fs::create_directories(at / "images");
    fs::create_directories(at / "mixed");
    for (int i = 0; i < kFiles; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "Disc %05d.iso", i);
      std::ofstream(at / "images" / name, std::ios::binary) << "x";
      std::snprintf(name, sizeof name, i % 10 == 0 ? "Disc %05d.ISO" : "notes %05d.txt", i);
      std::ofstream(at / "mixed" / name, std::ios::binary) << "x";
    }
    return at;
  }();
  return root;
}

struct CleanUp {
  ~CleanUp() {
    std::error_code ec;
    fs::remove_all(bench_root(), ec);
  }
} clean_up;

void list(benchmark::State& state, const char* folder, bool show_all) {
  const fs::path where = folders() / folder;
  ui::FileBrowser browser(where);
  browser.show_all = show_all;
  for (auto _ : state) {
    browser.open(where);
    benchmark::DoNotOptimize(browser.entries.data());
  }
  state.counters["entries"] = static_cast<double>(browser.entries.size());
  state.counters["hidden"] = static_cast<double>(browser.hidden_count);
  state.SetItemsProcessed(state.iterations() * kFiles);
}

void BM_FileBrowserListTenThousandImages(benchmark::State& state) { list(state, "images", false); }
void BM_FileBrowserListMostlyHidden(benchmark::State& state) { list(state, "mixed", false); }
void BM_FileBrowserListShowingAll(benchmark::State& state) { list(state, "mixed", true); }

BENCHMARK(BM_FileBrowserListTenThousandImages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileBrowserListMostlyHidden)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileBrowserListShowingAll)->Unit(benchmark::kMillisecond);

}  // namespace
