#pragma once

// Set-up shared by the UI cases that open a real window (Xvfb, lavapipe,
// the Khronos validation layer).

#include <SDL3/SDL.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/start_up.h"
#include "base/clock.h"
#include "gpu/vulkan_renderer.h"
#include "ui/menu_state.h"

namespace velmora::ui::testing {

// A data folder of the case's own, "<prefix>-<pid>" under the temporary
// folder, named in FARROW_DATA_DIR, with the start-up services installed.
inline std::filesystem::path start_with_data_folder(const std::string& prefix) {
  const std::filesystem::path data =
      std::filesystem::temp_directory_path() / (prefix + "-" + std::to_string(::getpid()));
  std::filesystem::create_directories(data);
  ::setenv("FARROW_DATA_DIR", data.c_str(), 1);
  install_start_up_services();
  return data;
}

// A renderer brought up on a 1280 × 720 window titled title, its events
// pumped once; null, with the failure added, when it cannot start.
inline std::unique_ptr<gpu::VulkanRenderer> window_renderer(const std::string& title) {
  auto renderer = std::make_unique<gpu::VulkanRenderer>();
  std::string error;
  ::testing::internal::CaptureStdout();
  const bool up = renderer->init(title, error);
  ::testing::internal::GetCapturedStdout();
  if (!up) {
    ADD_FAILURE() << error;
    return nullptr;
  }
  SDL_SetWindowSize(renderer->window(), 1280, 720);
  SDL_SyncWindow(renderer->window());
  renderer->pump_events();
  return renderer;
}

// While it lives, the program's steady clock creeps on by a microsecond at
// each reading from the moment it was made, never ahead of the real clock:
// a notice that stays 3 s stays up however slowly a loaded machine draws the
// frames that check it, while a loop that waits on the clock still sees it
// move. What waits on real time (the Esc delay after a real sleep) needs the
// real clock back first.
class CreepingClock {
 public:
  CreepingClock() {
    start_ = tandril::SteadyClock::now();
    readings_ = 0;
    tandril::set_steady_clock(&now);
  }
  ~CreepingClock() { tandril::set_steady_clock(nullptr); }
  CreepingClock(const CreepingClock&) = delete;
  CreepingClock& operator=(const CreepingClock&) = delete;

 private:
  static tandril::TimePoint now() {
    const tandril::TimePoint crept = start_ + std::chrono::microseconds(readings_.fetch_add(1));
    return std::min(crept, tandril::SteadyClock::now());
  }
  static inline tandril::TimePoint start_;
  static inline std::atomic<std::int64_t> readings_{0};
};

// The frame buffer address the cases' game pictures are shown from.
inline constexpr std::uint32_t kWindowScreen = 0x04000000;

// One game frame through the flip's order: the 480 × 272 picture (rows of
// 512 pixels) uploaded, the overlay drawn, the frame ended, events pumped.
inline void show_game_frame(gpu::VulkanRenderer& renderer, const std::vector<std::uint32_t>& picture) {
  renderer.upload_frame(kWindowScreen, reinterpret_cast<const std::uint8_t*>(picture.data()), 480, 272, 512);
  draw_frame_overlay();
  renderer.end_frame(kWindowScreen, std::nullopt);
  renderer.pump_events();
}

}  // namespace velmora::ui::testing
