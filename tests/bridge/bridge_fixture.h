#pragma once

// Set-up of the display and GE bridge tests: a runtime with the kernel
// started and the kernel, display, vblank-wait and GE families registered,
// fake guest threads (the kernel tests' steps), and a recording renderer: the
// renderer's test table, whose records the tests read and whose answers they
// script. The settings and the UI layer start empty (every setting off, no UI
// layer); a test fills in what it needs.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/start_up.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/switches.h"
#include "ge/bridge/display_ge_audio.h"
#include "ge/bridge/flip.h"
#include "ge/bridge/register_ge.h"
#include "ge/draw_call.h"
#include "gpu/vulkan_renderer.h"
#include "guest_run.h"
#include "kernel/boot/hle_boot.h"
#include "kernel/kernel_hle_fixture.h"

namespace velmora::test {

using tandril::u32;

// What reached the recording renderer, and how it answers.
struct RendererRecord {
  struct Draw {
    std::uint8_t prim = 0;
    std::uint32_t fb_address = 0;
    std::size_t pending_guest_calls = 0;  // queued when the draw arrived
    bool in_guest_call = false;
  };
  struct Frame {
    std::uint32_t address = 0;
    std::optional<tandril::TimePoint> target;
  };
  struct Upload {
    std::uint32_t address = 0;
    bool pixels = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t buffer_width = 0;
  };
  std::vector<Draw> draws;
  std::vector<Frame> frames;
  std::vector<Upload> uploads;
  std::vector<std::string> captures;
  std::vector<tandril::TimePoint> present_moments;
  int write_backs = 0;
  int pacing_ticks = 0;
  int pending_clears = 0;
  int pumps = 0;
  bool waiting_for_frame = false;
  // For each pump: whether the pointer was to be left free (the game waits
  // for a frame).
  std::vector<bool> pumps_waiting;
  // Each present_last_picture call: always (true) or only when the window
  // needs it (false).
  std::vector<bool> last_picture_presents;
  // Answers.
  bool capture_ok = true;
  bool window_open = true;
  std::uint64_t frame_number = 0;
  std::uint64_t draw_count = 0;
  std::string draw_error;  // when not empty, draw throws it as the runtime's error
};

inline RendererRecord& renderer_record() {
  static RendererRecord record;
  return record;
}

inline const gpu::RendererTestTable& recording_table() {
  static const gpu::RendererTestTable table = [] {
    gpu::RendererTestTable t;
    t.draw = [](const gpu::DrawCall& draw, tandril::GuestMemory&) {
      RendererRecord& r = renderer_record();
      if (!r.draw_error.empty()) throw tandril::Error(r.draw_error);
      const tandril::Kernel& kernel = tandril::Kernel::instance();
      r.draws.push_back({draw.prim, draw.fb_address, kernel.pending_calls.size(), kernel.in_interrupt});
    };
    t.end_frame = [](std::uint32_t address, std::optional<tandril::TimePoint> target) {
      renderer_record().frames.push_back({address, target});
      return false;
    };
    t.upload_frame = [](std::uint32_t address, const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                        std::uint32_t buffer_width) {
      renderer_record().uploads.push_back({address, pixels != nullptr, width, height, buffer_width});
    };
    t.finish_write_back = [](tandril::GuestMemory&) { ++renderer_record().write_backs; };
    t.save_frame_bmp = [](const std::string& path) {
      renderer_record().captures.push_back(path);
      return renderer_record().capture_ok;
    };
    t.frame_draw_count = [] { return renderer_record().draw_count; };
    t.frame_number = [] { return renderer_record().frame_number; };
    t.pump_events = [] {
      RendererRecord& r = renderer_record();
      ++r.pumps;
      r.pumps_waiting.push_back(r.waiting_for_frame);
      return r.window_open;
    };
    t.set_waiting_for_frame = [](bool on) { renderer_record().waiting_for_frame = on; };
    t.present_at = [](tandril::TimePoint moment) { renderer_record().present_moments.push_back(moment); };
    t.pacing_tick = [] { ++renderer_record().pacing_ticks; };
    t.clear_pending_present = [] { ++renderer_record().pending_clears; };
    t.present_last_picture = [](bool always) { renderer_record().last_picture_presents.push_back(always); };
    return t;
  }();
  return table;
}

// GE command words.
inline u32 ge(u32 command, u32 data = 0) { return (command << 24) | (data & 0xFFFFFF); }

class BridgeTest : public tandril::test::KernelHleTest {
 protected:
  void SetUp() override {
    // The watchdog would start a thread at the first flip.
    setenv("FARROW_STALL_WATCHDOG", "off", 1);
    KernelHleTest::SetUp();
    renderer_record() = RendererRecord{};
    tandril::kernel_services().unthrottled = [] { return true; };
    register_display_ctrl(*registrar);
    register_vblank_waits(*registrar);
    register_ge(*registrar);
  }

  void TearDown() override {
    gpu::set_renderer_test_table(nullptr);
    reset_display_ge_audio();
    reset_bridge_services();
    tandril::kernel_services().unthrottled = nullptr;
  }

  // Several fake main threads in one test: each starts alone.
  void drop_threads() {
    tandril::Kernel& k = kernel();
    k.set_current_uid(0);
    std::vector<tandril::i32> uids;
    for (const auto& entry : k.threads) uids.push_back(entry.first);
    for (const tandril::i32 uid : uids) k.terminate_thread(ctx(), uid, true);
  }

  DisplayGeAudioState& state() { return DisplayGeAudioState::instance(); }

  // A renderer that records what reaches it.
  void use_recording_renderer() {
    gpu::set_renderer_test_table(&recording_table());
    state().renderer = std::make_unique<gpu::VulkanRenderer>();
  }

  void write_words(u32 address, std::initializer_list<u32> words) {
    for (const u32 word : words) {
      memory().store32(address, word);
      address += 4;
    }
  }

  // A list at address: frame buffer fb, one through-mode sprite whose two
  // vertices lie at vertices, then end. Answers the address after the end.
  u32 write_sprite_list(u32 address, u32 fb, u32 vertices) {
    write_words(vertices, {0xFF336699, 0, 0, 0xFF336699, (272u << 16) | 480, 0});
    write_words(address,
                {ge(0x9C, fb), ge(0x9D, ((fb >> 8) & 0xFF0000) | 512), ge(0x12, (1 << 23) | (7 << 2) | (2 << 7)),
                 ge(0x10, (vertices >> 8) & 0x0F0000), ge(0x01, vertices), ge(0x04, (6 << 16) | 2), ge(0x0C)});
    return address + 7 * 4;
  }

  u32 sce_ge(const std::string& name, std::initializer_list<u32> args = {}) { return call("sceGe_user", name, args); }
  u32 sce_display(const std::string& name, std::initializer_list<u32> args = {}) {
    return call("sceDisplay", name, args);
  }
};

// Runs the guest program in process as main boots the game, without an
// audio device and with the mix written to folder/mix.wav; the memory stick
// is in folder.
inline testing_support::GuestRun run_with_mix_dump(const std::filesystem::path& program,
                                                   const std::filesystem::path& folder) {
  setenv("FARROW_AUDIO_DUMP", (folder / "mix.wav").c_str(), 1);
  setenv("FARROW_NO_AUDIO", "1", 1);
  reset_cached_switches();
  install_boot_services();
  return testing_support::run_guest_program(program, {}, tandril::ms0_root_path(folder), 50000000);
}

}  // namespace velmora::test
