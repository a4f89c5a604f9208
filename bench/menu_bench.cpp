// The in-game menu headless (a Dear ImGui context without a window): the
// per-flip driver when nothing is to be drawn (it must begin no Dear ImGui
// frame), and one whole frame of the Audio, Game and System pages.

#include <benchmark/benchmark.h>
#include <imgui.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/settings.h"
#include "app/start_up.h"
#include "ui/layer.h"
#include "ui/menu_state.h"

namespace {

namespace ui = velmora::ui;

// A data folder of its own, the program's services, a layer standing in
// for the renderer and a headless context; undone at the end.
struct HeadlessMenu {
  HeadlessMenu() {
    folder = std::filesystem::temp_directory_path() / ("farrow-menu-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    ::setenv("FARROW_DATA_DIR", folder.c_str(), 1);
    velmora::reset_settings_for_testing();
    velmora::install_start_up_services();
    velmora::current_settings().menu_hint_seen = true;
    context = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    ui::configure_imgui(io);
    io.DisplaySize = ImVec2(1280.0f, 720.0f);
    io.DeltaTime = 1.0f / 60.0f;
    io.BackendFlags |= ImGuiBackendFlags_RendererHasTextures;
    io.Fonts->AddFontDefault();
    ui::layer().backend.new_frame = [] {};
    ui::layer().backend.device_name = [] { return std::string("Bench GPU"); };
  }
  ~HeadlessMenu() {
    ImGui::DestroyContext(context);
    ui::reset_layer_for_testing();
    ui::reset_menu_state();
    velmora::reset_settings_for_testing();
    ::unsetenv("FARROW_DATA_DIR");
    std::filesystem::remove_all(folder);
  }
  std::filesystem::path folder;
  ImGuiContext* context = nullptr;
};

void BM_MenuOverlayNothingVisible(benchmark::State& state) {
  HeadlessMenu menu;
  ui::draw_frame_overlay();
  const int frames = ImGui::GetFrameCount();
  for (auto _ : state) ui::draw_frame_overlay();
  if (ImGui::GetFrameCount() != frames) state.SkipWithError("a Dear ImGui frame was begun");
}
BENCHMARK(BM_MenuOverlayNothingVisible);

void BM_MenuPageFrame(benchmark::State& state) {
  HeadlessMenu menu;
  ui::MenuState page;
  page.paused = true;
  page.section = static_cast<std::int32_t>(state.range(0));
  for (auto _ : state) {
    ui::layer().begin_frame();
    benchmark::DoNotOptimize(page.draw());
    ui::layer().end_frame();
  }
}
BENCHMARK(BM_MenuPageFrame)
    ->ArgName("section")
    ->Arg(ui::kSectionAudio)
    ->Arg(ui::kSectionGame)
    ->Arg(ui::kSectionSystem)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
