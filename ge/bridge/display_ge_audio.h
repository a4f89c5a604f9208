#pragma once

// The bridge between the game's display, controller, GE and audio-channel
// functions and the host: the one process-wide record those handlers share,
// the renderer it owns, and the seams through which the bridge reaches the
// settings, the UI layer and the memory tools above it.
// Everything here runs on the emulation thread.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "ge/ge_processor.h"
#include "gpu/vulkan_renderer.h"

namespace tandril {
class Runtime;
}

namespace velmora {

// What sceGeSetCallback registers.
struct GeCallbacks {
  std::uint32_t signal_function = 0;
  std::uint32_t signal_argument = 0;
  std::uint32_t finish_function = 0;
  std::uint32_t finish_argument = 0;
};

// One enqueued display list.
struct GeList {
  std::uint32_t pc = 0;     // the next command
  std::uint32_t stall = 0;  // 0: none
  std::int32_t callback_id = -1;
  std::uint8_t done = 0;
};

// One sceAudio channel.
struct AudioChannel {
  std::uint8_t reserved = 0;
  std::uint32_t sample_count = 0;
  std::uint32_t format = 0;  // bit 0x10: mono
  std::uint64_t busy_until = 0;
  std::uint64_t ring_cursor = 0;
};

inline constexpr unsigned kAudioChannelCount = 8;

// Done lists kept at most; past it the oldest done lists are dropped, so a
// game that never calls sceGeDrawSync cannot grow the map for the whole run.
inline constexpr std::size_t kGeListLimit = 4096;

struct DisplayGeAudioState {
  // The one record, built on first use (and again after a reset).
  static DisplayGeAudioState& instance();

  // A PSP starts in mode 0 at 480x272, before any sceDisplaySetMode.
  std::uint32_t display_mode = 0;
  std::uint32_t display_width = 480;
  std::uint32_t display_height = 272;
  std::uint32_t frame_top = 0;
  std::uint32_t frame_buffer_width = 0;
  std::uint32_t frame_format = 0;  // 3: 32-bit 8888
  std::uint32_t ctrl_cycle = 0;
  std::uint32_t ctrl_mode = 0;
  std::map<std::int32_t, GeCallbacks> callbacks;
  std::int32_t next_callback_id = 0;
  std::map<std::uint32_t, GeList> lists;
  std::uint32_t next_list_id = 1;
  AudioChannel channels[kAudioChannelCount];
  std::int32_t src_channel = -1;
  gpu::GeProcessor ge;
  // Destroyed first: its destructor shuts Vulkan and the window down.
  std::unique_ptr<gpu::VulkanRenderer> renderer;
};

// Puts the record back to its start (the renderer is destroyed first; the
// record itself is rebuilt at its next use), with every other process-wide
// value of the bridge: the flip's, the pacing trace's, the controller's, the
// audio output path's and ensure_renderer's attempt. The boot and the tests
// run it.
void reset_display_ge_audio();

// Makes the renderer on its first call (unless FARROW_NO_RENDER is set) and
// installs the kernel's present and idle hooks; later calls answer the
// renderer while it is ready. Null while there is none.
gpu::VulkanRenderer* ensure_renderer();
// Why ensure_renderer made no window although a display exists (SDL's video
// came up, then the window or Vulkan failed); empty with a window, before
// the first try, and when the run is headless by FARROW_NO_RENDER or for want
// of a display.
const std::string& renderer_window_failure();

// The renderer when it exists and is ready, else null.
gpu::VulkanRenderer* active_renderer();

// The input settings the controller functions and the look input read.
struct InputSettings {
  std::int32_t right_stick = 0;       // input.right_stick; 0: the right stick turns the camera
  float camera_speed = 190.0f;        // input.camera_speed, degrees a second
  float touch_camera_speed = 180.0f;  // input.touch_camera_speed, degrees
  float mouse_sensitivity = 0.1f;     // input.mouse_sensitivity
  bool invert_mouse_x = false;        // input.invert_mouse_x
  bool invert_mouse_y = false;        // input.invert_mouse_y
};

// What the bridge asks of the layers above it. main fills it in at start-up;
// tests with their own. Null entries: the setting is off, the step is left
// out.
struct BridgeServices {
  bool (*present_at_draw_sync)() = nullptr;  // video.present_at_draw_sync
  bool (*pace_at_pad_read)() = nullptr;      // video.pace_at_pad_read
  void (*run_memory_tools)(tandril::Runtime& runtime) = nullptr;
  InputSettings (*input_settings)() = nullptr;  // null: the defaults above
};
BridgeServices& bridge_services();

// True when the setting query of the bridge services is installed and answers
// true.
inline bool setting_on(bool (*query)()) { return query != nullptr && query(); }

// The UI layer as the flip and ensure_renderer see it. A null entry stands
// for no UI layer: nothing attached or drawn, the menu closed and never
// requested, no quit request, and a modal menu that goes on.
struct UiLayer {
  bool (*attach_layer)(gpu::VulkanRenderer& renderer) = nullptr;
  void (*draw_frame_overlay)() = nullptr;
  // The same from the idle loop while the game shows no frame (the input
  // script does not advance); true when it drew anything.
  bool (*draw_idle_overlay)() = nullptr;
  bool (*menu_is_open)() = nullptr;
  bool (*menu_requested)() = nullptr;
  bool (*menu_pauses_game)() = nullptr;
  void (*open_menu_unpaused)() = nullptr;
  bool (*take_quit_request)() = nullptr;
  bool (*run_menu)() = nullptr;  // the modal menu: false to quit
};
UiLayer& ui_layer();

// Empties both seams and the renderer's test table (tests).
void reset_bridge_services();

}  // namespace velmora
