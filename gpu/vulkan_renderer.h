#pragma once

// The renderer's public class. Its whole state (window, Vulkan objects,
// frames, textures, interpolation, input) lives in VulkanRenderer::Impl,
// which the constructor allocates; nothing of SDL or Vulkan starts before
// init. Until init succeeded (and after shutdown) every operation does
// nothing and answers its default. Operations whose work is not built yet
// answer those defaults too. Everything here runs on the emulation thread.
//
// Tests that must see or script what reaches the renderer install a
// RendererTestTable; the program never does. With a table installed the
// renderer counts as ready (init starts neither SDL nor Vulkan) and each
// operation whose entry is set calls it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.h"

namespace tandril {
class GuestMemory;
}

struct SDL_Window;
struct SDL_Gamepad;
union SDL_Event;
struct ImDrawData;

namespace velmora::gpu {

struct DrawCall;
struct TouchControls;

// One controller sample: PSP button bits, then the left and right sticks
// (0x80 is the centre).
struct PadState {
  std::uint32_t buttons = 0;
  std::uint8_t left_x = 0x80;
  std::uint8_t left_y = 0x80;
  std::uint8_t right_x = 0x80;
  std::uint8_t right_y = 0x80;
};

// A relative motion summed since it was last taken (mouse, touch drag).
struct LookMotion {
  float x = 0.0f;
  float y = 0.0f;
};

// The camera the renderer saw in its latest frame; valid stays 0 unless a
// camera trace asks the renderer to fill it.
struct CameraProbe {
  std::int32_t valid = 0;
  float yaw = 0.0f;    // degrees
  float pitch = 0.0f;  // degrees
  float turn = 0.0f;   // change of yaw since the previous frame, -180..180
  float position[3] = {};
  float view[16] = {};
};

// Test-only stand-ins for the renderer's operations. A null entry answers
// as the renderer itself would, except pump_events, which then keeps the
// window open.
struct RendererTestTable {
  void (*draw)(const DrawCall& draw, tandril::GuestMemory& memory) = nullptr;
  bool (*end_frame)(std::uint32_t address, std::optional<tandril::TimePoint> target) = nullptr;
  void (*upload_frame)(std::uint32_t address, const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                       std::uint32_t buffer_width) = nullptr;
  void (*finish_write_back)(tandril::GuestMemory& memory) = nullptr;
  bool (*save_frame_bmp)(const std::string& path) = nullptr;
  std::uint64_t (*frame_draw_count)() = nullptr;
  std::uint64_t (*frame_number)() = nullptr;
  bool (*pump_events)() = nullptr;
  void (*sample_input)() = nullptr;
  PadState (*pad_state)() = nullptr;
  CameraProbe (*camera_probe)() = nullptr;
  void (*present_at)(tandril::TimePoint moment) = nullptr;
  void (*pacing_tick)() = nullptr;
  void (*clear_pending_present)() = nullptr;
  void (*set_waiting_for_frame)(bool on) = nullptr;
  void (*present_last_picture)(bool always) = nullptr;
};

// Installs the table every renderer consults (null removes it). Tests only.
void set_renderer_test_table(const RendererTestTable* table);
const RendererTestTable* renderer_test_table();

class VulkanRenderer {
 public:
  struct Impl;

  VulkanRenderer();
  ~VulkanRenderer();
  VulkanRenderer(const VulkanRenderer&) = delete;
  VulkanRenderer& operator=(const VulkanRenderer&) = delete;

  // ---- Bring-up and teardown ----
  // Brings the window and Vulkan up; false with a sentence in error when
  // anything fails (what was made stays for shutdown).
  bool init(const std::string& window_title, std::string& error);
  // Whether init found a display the player sees (SDL's video came up on a
  // driver other than its dummy or offscreen one), after a failed init too:
  // then the window or Vulkan failed, not the display.
  bool display_found() const;
  // Releases everything init made; safe after a failed init and again after
  // itself. The destructor calls it.
  void shutdown();
  // True after a successful init until shutdown, and while a test table is
  // installed.
  bool ready() const;

  // ---- Drawing (GE processing) ----
  // One primitive or patch; the record is valid only during the call.
  void draw(const DrawCall& draw, tandril::GuestMemory& memory);
  // Textures must be looked up again: guest memory changed.
  void invalidate_texture_lookups();
  // The renderer decodes raw guest vertices itself; it also wants the
  // CPU-decoded ones.
  bool gpu_decode_enabled() const;
  bool direct_vertices_enabled() const;
  // Before a block transfer: the render target holding the frame buffer at
  // address goes back into guest memory.
  void read_back_for_transfer(std::uint32_t address, tandril::GuestMemory& memory);

  // ---- The flip ----
  // A 32-bit frame the CPU wrote into guest memory; pixels is null when the
  // range is not wholly mapped.
  void upload_frame(std::uint32_t address, const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                    std::uint32_t buffer_width);
  // Completes the write-back of rendered frames into guest memory.
  void finish_write_back(tandril::GuestMemory& memory);
  void set_fast_mode(bool on);
  // Ends the game frame showing the frame buffer at address, to be presented
  // at target when given; true when it was presented.
  bool end_frame(std::uint32_t address, std::optional<tandril::TimePoint> target);
  // The renderer's frame counter and its running count of recorded draws.
  std::uint64_t frame_number() const;
  std::uint64_t frame_draw_count() const;
  // Writes the displayed picture as a BMP file.
  bool save_frame_bmp(const std::string& path);
  // Polls window and input events; false once the window was closed, and
  // without a window.
  bool pump_events();
  // One pass of the paused menu's loop: the UI over the game's last picture
  // (show_game) or over the window background.
  void present_menu_frame(bool show_game);
  // While the game shows no frame: presents the game's last picture again
  // (the window background when there is none) with the UI draw data handed
  // since the last present, if any; always, or only when what the window
  // shows is to change: the window was resized or uncovered, a window
  // capture waits for a present, UI was drawn, or the last present showed
  // UI that is now gone. After the paused menu closes and from the idle
  // loop's pump.
  void present_last_picture(bool always);
  // Keeps a copy of the displayed picture, which every flip then presents
  // (true), or lets it go (false); while a system dialog is shown.
  void hold_frame(bool hold);
  // Reads the window back into a file at the next present: PNG on a
  // background task when the path ends in ".png", else BMP at once.
  void request_window_capture(const std::string& path);
  // The notice of a finished screenshot, once; empty otherwise.
  std::string take_screenshot_result();

  // ---- Pacing between game frames ----
  // Presents what is due before moment (the kernel is about to sleep until it).
  void present_at(tandril::TimePoint moment);
  // Presents what is due now (the kernel idles).
  void pacing_tick();
  // Drops a pending interpolated present (before the paused menu).
  void clear_pending_present();
  // Frame-rate mode 0-5: the game's own rate, 45, 60, 90, 120, the display's.
  void set_frame_rate(std::uint32_t mode);
  void set_frame_rate_auto(bool on);
  // The present rate in use; the game's own rate without a renderer.
  double present_rate() const;

  // ---- Input ----
  void sample_input();
  // The last sample: buttons 0 and centred sticks without a renderer.
  PadState pad_state() const;
  LookMotion take_mouse_motion();
  LookMotion take_touch_camera_drag();
  bool take_touch_menu_tap();
  // The on-screen controls laid out for the window.
  const TouchControls& touch_layout();
  bool touch_controls_visible() const;
  void set_game_input_enabled(bool on);
  void set_input_script_active(bool on);
  // Whether the game has stopped showing frames (the idle loop takes the
  // events): then the next pump frees the pointer for the desktop; the
  // flip's pump takes it again for mouse look.
  void set_waiting_for_frame(bool on);
  // A key an input script holds (SDL scancode 1..511).
  void set_script_key(int scancode, bool held);
  SDL_Gamepad* gamepad() const;

  // ---- Settings ----
  // Aspect mode: 0 original, 1 stretch, 2 fill.
  void set_aspect(std::int32_t mode);
  // 0: automatic, else at most 8.
  void set_internal_scale(std::uint32_t scale);
  void set_window_scale(std::uint32_t scale);
  void set_fullscreen(bool on);
  // Present mode: 0 vsync, 1 mailbox, 2 immediate.
  void set_present_mode(std::int32_t mode);
  void set_sharp_screen(bool on);
  void set_sharp_textures(bool on);
  void set_perf_overlay_visible(bool on);
  void set_texture_pack_enabled(bool on);
  void set_texture_pack_busy(bool on);
  void reload_texture_pack();

  // ---- The UI layer ----
  // The UI's event filter; dropped without a renderer.
  void set_event_hook(std::function<bool(const SDL_Event&)> hook);
  void set_ui_capture(bool on);
  void set_ui_draw_data(ImDrawData* draw_data);
  bool init_ui_backend(std::string& error);
  void begin_ui_frame();

  // ---- Queries ----
  SDL_Window* window() const;
  std::string device_name() const;
  // Width and height of the render targets; 480 x 272 without a renderer.
  std::pair<std::uint32_t, std::uint32_t> render_size() const;
  // The window's size outside fullscreen: its size now, or while it is
  // fullscreen the size it returns to; 0 x 0 without a window.
  std::pair<std::uint32_t, std::uint32_t> windowed_size() const;
  // The aspect ratio of the displayed picture.
  float display_aspect() const;
  float display_refresh_rate() const;
  // The sample count and anisotropy fixed at init.
  std::uint32_t max_msaa_samples() const;
  float max_anisotropy() const;
  std::uint32_t msaa_samples_in_use() const;
  float anisotropy_in_use() const;
  // Whether the surface offers the present mode (0 vsync always).
  bool present_mode_available(std::int32_t mode) const;
  std::string texture_pack_status() const;
  std::string texture_pack_folder() const;
  bool texture_pack_reload_pending() const;
  bool texture_pack_released() const;
  CameraProbe camera_probe() const;

  // Tests only: the state record, for a window without Vulkan
  // (Impl::init_window_for_testing) and for looking inside.
  Impl& impl_for_testing() { return *impl_; }

 private:
  // The state record while it is up; null only inside the calls that need
  // none.
  Impl* up() const;
  void install_transfer_hooks();

  std::unique_ptr<Impl> impl_;
  bool transfer_hooks_ = false;  // this renderer's hooks are installed
};

}  // namespace velmora::gpu
