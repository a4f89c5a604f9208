// One rebuild of the Video page's font preview strip on the CPU, with the
// font service's glyphs (cached after the first pass, as after a font change
// once the game has drawn its text), at the glyph heights of a 1088-line and
// a 272-line display.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/settings.h"
#include "app/start_up.h"
#include "system/fonts.h"
#include "ui/menu_video.h"

namespace {

namespace ui = velmora::ui;

void BM_FontPreviewRebuild(benchmark::State& state) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("farrow-preview-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  ::setenv("FARROW_DATA_DIR", folder.c_str(), 1);
  velmora::reset_settings_for_testing();
  velmora::install_start_up_services();
  const int height = static_cast<int>(state.range(0));
  const ui::PreviewGlyphs glyphs = ui::service_glyphs();
  ui::FontPreview preview;
  preview.rebuild(height, 1, glyphs);
  if (!velmora::fonts::has_game_font()) state.SkipWithError("no font for the game's text on this machine");
  for (auto _ : state) {
    preview.rebuild(height, 1, glyphs);
    benchmark::DoNotOptimize(preview.pixels.data());
  }
  state.counters["used_width"] = preview.used_width;
  velmora::fonts::reset_font_state();
  velmora::reset_settings_for_testing();
  ::unsetenv("FARROW_DATA_DIR");
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_FontPreviewRebuild)->Arg(56)->Arg(14)->Unit(benchmark::kMicrosecond);

}  // namespace
