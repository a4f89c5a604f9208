// write_save over an existing readable save with data, ICON0 and PIC1: it
// runs inside sceUtilitySavedataInitStart on the emulation thread, so its
// time is a frame hitch. Each save copies PARAM.SFO and the data file into
// .previous, then writes ICON0.PNG, PIC1.PNG, the data file and PARAM.SFO,
// each forced to the disk and renamed into place. The folder is made under
// the temporary folder (TMPDIR), so point TMPDIR at the disk to measure.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "system/save_store.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> filled(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + seed);
  return bytes;
}

void BM_WriteSaveOverReadableSave(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("farrow-save-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const fs::path root = dir / "ms0";
  const velmora::SaveRequest request{"TQWZ73461", "", "DATA.BIN"};
  velmora::SaveContent content;
  content.data = filled(static_cast<std::size_t>(state.range(0)), 1);
  content.title = "Moskel World Farrow";
  content.savedata_title = "Game data";
  content.detail = "Chapter 2";
  content.icon0 = filled(20 * 1024, 2);
  content.pic1 = filled(150 * 1024, 3);
  std::string error;
  if (!velmora::write_save(root, request, content, error)) state.SkipWithError(error.c_str());
  for (auto _ : state) {
    if (!velmora::write_save(root, request, content, error)) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_WriteSaveOverReadableSave)
    ->Arg(64 * 1024)
    ->Arg(1 << 20)
    ->Arg(8 << 20)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
