#pragma once

// The renderer's public class. Its whole state (window, Vulkan objects,
// frames, textures, interpolation, input) lives in VulkanRenderer::Impl,
// owned through one pointer; while there is none, every operation does
// nothing and answers its default. GE processing guards its calls with
// ready(). Everything here runs on the emulation thread.
//
// Tests that must see or script what reaches the renderer install a
// RendererTestTable; the program never does. With a table installed the
// renderer counts as ready and each operation whose entry is set calls it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"

namespace tandril {
class GuestMemory;
}

namespace velmora::gpu {

struct DrawCall;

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
// the default of a renderer without an implementation, except pump_events,
// which then keeps the window open.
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
  // anything fails. Without an implementation there is nothing to bring up.
  bool init(const std::string& window_title, std::string& error);
  void shutdown();
  // True while the renderer has a working device and can draw.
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

  // ---- Pacing between game frames ----
  // Presents what is due before moment (the kernel is about to sleep until it).
  void present_at(tandril::TimePoint moment);
  // Presents what is due now (the kernel idles).
  void pacing_tick();
  // Drops a pending interpolated present (before the paused menu).
  void clear_pending_present();
  void set_frame_rate(std::uint32_t mode);

  // ---- Input ----
  void sample_input();
  // The last sample: buttons 0 and centred sticks without an implementation.
  PadState pad_state() const;
  LookMotion take_mouse_motion();
  LookMotion take_touch_camera_drag();
  // The aspect ratio of the displayed picture.
  float display_aspect() const;

  // ---- Diagnostics and settings ----
  CameraProbe camera_probe() const;
  void set_sharp_textures(bool on);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::gpu
