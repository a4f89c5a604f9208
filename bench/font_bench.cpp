// The glyph lookups of the host fonts: the game asks for the metrics and the
// bitmap of every glyph it draws, every frame. A cache hit is one hash-map
// find plus the copy handed back (for bitmaps a vector of about 200 bytes);
// a miss lays the glyph out, or rasterises it at one of the 4096 sub-pixel
// shifts, and caches it. Game text from DejaVu Sans with IPAGothic as the
// fallback (fonts-dejavu-core, fonts-ipafont-gothic), weight 1.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "core/guest_memory.h"
#include "system/font_library.h"
#include "system/fonts.h"

namespace {

using namespace velmora::fonts;

constexpr std::uint32_t kKanjiFirst = 0x4E00;
constexpr std::uint32_t kKanjiCount = 8000;

bool set_up_fonts(benchmark::State& state) {
  reset_font_state();
  reset_font_services();
  FontServices& services = font_services();
  services.settings = [] { return FontSettings{"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 1}; };
  services.fallback_candidates = {"/usr/share/fonts/truetype/fonts-japanese-gothic.ttf"};
  // Without the summary line at every run of the benchmark.
  std::streambuf* out = std::cout.rdbuf(nullptr);
  const bool chosen = has_game_font();
  std::cout.rdbuf(out);
  std::cout.clear();
  if (!chosen || !font_state().primary || !font_state().fallback) {
    state.SkipWithError("DejaVu Sans and IPAGothic are needed: run scripts/setup.sh");
    return false;
  }
  return true;
}

void BM_GlyphMetricsHit(benchmark::State& state) {
  if (!set_up_fonts(state)) return;
  const std::u32string text = U"Farrow \u3042\u88C5";
  for (char32_t c : text) glyph_metrics(c);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(glyph_metrics(text[i]));
    if (++i == text.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GlyphMetricsHit);

// Each iteration lays out a code point not seen before (kanji the fallback
// has; the primary is asked first).
void BM_GlyphMetricsMiss(benchmark::State& state) {
  if (!set_up_fonts(state)) return;
  std::vector<std::uint32_t> kanji;
  for (std::uint32_t c = kKanjiFirst; c < kKanjiFirst + kKanjiCount; ++c) {
    if (stbtt_FindGlyphIndex(&font_state().fallback->info, static_cast<int>(c)) != 0) kanji.push_back(c);
  }
  std::size_t i = 0;
  for (auto _ : state) {
    if (i == kanji.size()) {
      state.PauseTiming();
      font_state().layouts.clear();
      i = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(glyph_metrics(kanji[i++]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GlyphMetricsMiss);

// Arguments: the code point.
void BM_RenderGlyphHit(benchmark::State& state) {
  if (!set_up_fonts(state)) return;
  const auto c = static_cast<std::uint32_t>(state.range(0));
  render_glyph(c, 0.25f, 0.5f);
  for (auto _ : state) benchmark::DoNotOptimize(render_glyph(c, 0.25f, 0.5f));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RenderGlyphHit)->Arg('A')->Arg(0x88C5);

// Each iteration rasterises the code point at a shift pair not drawn before
// (the layout is cached after the first).
void BM_RenderGlyphMiss(benchmark::State& state) {
  if (!set_up_fonts(state)) return;
  const auto c = static_cast<std::uint32_t>(state.range(0));
  std::uint32_t i = 0;
  for (auto _ : state) {
    if (i == 4096) {
      state.PauseTiming();
      font_state().bitmaps.clear();
      i = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(render_glyph(c, static_cast<float>(i & 63) / 64.0f, static_cast<float>(i >> 6) / 64.0f));
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RenderGlyphMiss)->Arg('A')->Arg(0x88C5);

// A 40-glyph line of game text drawn into the game's buffer, every glyph a
// cache hit, as the game draws its text each frame. Argument: the buffer's
// bits per pixel (4, 8 or 32).
void BM_RenderGuestGlyphLine(benchmark::State& state) {
  if (!set_up_fonts(state)) return;
  const auto bits = static_cast<std::uint32_t>(state.range(0));
  constexpr std::uint32_t kImage = 0x08900000;
  constexpr std::uint32_t kBuffer = 0x08901000;
  constexpr std::uint32_t kWidth = 512;
  tandril::GuestMemory memory(0x02000000);
  const std::uint32_t bytes_per_line = kWidth * bits / 8;
  memory.store32(kImage, bits == 4 ? 0 : bits == 8 ? 2 : 4);
  memory.store16(kImage + 12, kWidth);
  memory.store16(kImage + 14, 24);
  memory.store16(kImage + 16, static_cast<std::uint16_t>(bytes_per_line));
  memory.store32(kImage + 20, kBuffer);
  const std::u32string text = U"The old oak stands where the river bends";
  const auto draw_line = [&] {
    std::int32_t x64 = 64;
    for (char32_t c : text) {
      memory.store32(kImage + 4, static_cast<std::uint32_t>(x64));
      memory.store32(kImage + 8, 2 * 64);
      render_guest_glyph(memory, kImage, c, ClipRect{});
      x64 += static_cast<std::int32_t>(glyph_metrics(c).advance * 64.0f);
    }
  };
  draw_line();
  for (auto _ : state) draw_line();
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_RenderGuestGlyphLine)->Arg(4)->Arg(8)->Arg(32);

}  // namespace
