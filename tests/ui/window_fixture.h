#pragma once

// Set-up shared by the UI cases that open a real window (Xvfb, lavapipe,
// the Khronos validation layer).

#include <SDL3/SDL.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "app/start_up.h"
#include "gpu/vulkan_renderer.h"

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

}  // namespace velmora::ui::testing
