// The menu's "Back up to the backups folder" on a save folder of about
// 100 MB: back_up_saves copies it through a hidden .partial folder and a
// rename, in the menu frame on the emulation thread, so its time is how long
// the game stands still. The save is written by the save store itself; the
// folders are made under the temporary folder (TMPDIR), so point TMPDIR at
// the disk to measure.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "system/save_management.h"
#include "system/save_store.h"

namespace {

namespace fs = std::filesystem;

void BM_BackUpLargeSave(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("farrow-backup-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const fs::path root = dir / "ms0";
  const velmora::SaveRequest request{"TQWZ73461", "", "DATA.BIN"};
  velmora::SaveContent content;
  content.data.resize(static_cast<std::size_t>(state.range(0)));
  for (std::size_t i = 0; i < content.data.size(); ++i) content.data[i] = static_cast<std::uint8_t>(i * 131 + 7);
  content.title = "Moskel World Farrow";
  content.savedata_title = "Game data";
  content.detail = "Chapter 2";
  std::string error;
  if (!velmora::write_save(root, request, content, error)) state.SkipWithError(error.c_str());
  content.data = {};
  const fs::path destination = dir / "save-backups";
  for (auto _ : state) {
    const velmora::BackupResult result = velmora::back_up_saves(root, destination, true);
    if (!result.ok) {
      state.SkipWithError(result.message.c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  fs::remove_all(dir);
}
BENCHMARK(BM_BackUpLargeSave)->Arg(100 * 1000 * 1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
