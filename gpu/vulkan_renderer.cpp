#include "gpu/vulkan_renderer.h"

#include <atomic>

namespace velmora::gpu {

// Stand-in for the renderer's state until the renderer is built: the public
// class never makes one, so every operation below answers its default.
struct VulkanRenderer::Impl {};

namespace {

std::atomic<const RendererTestTable*> test_table{nullptr};

const RendererTestTable* table() { return test_table.load(std::memory_order_acquire); }

// The PSP's screen, the picture's shape while nothing else is known.
constexpr float kDefaultAspect = 480.0f / 272.0f;

}  // namespace

void set_renderer_test_table(const RendererTestTable* table) { test_table.store(table, std::memory_order_release); }

const RendererTestTable* renderer_test_table() { return table(); }

VulkanRenderer::VulkanRenderer() = default;

VulkanRenderer::~VulkanRenderer() { shutdown(); }

bool VulkanRenderer::init(const std::string&, std::string&) { return true; }

void VulkanRenderer::shutdown() {}

bool VulkanRenderer::ready() const { return table() != nullptr; }

void VulkanRenderer::draw(const DrawCall& draw, tandril::GuestMemory& memory) {
  if (const RendererTestTable* t = table(); t != nullptr && t->draw != nullptr) t->draw(draw, memory);
}

void VulkanRenderer::invalidate_texture_lookups() {}

bool VulkanRenderer::gpu_decode_enabled() const { return false; }

bool VulkanRenderer::direct_vertices_enabled() const { return false; }

void VulkanRenderer::read_back_for_transfer(std::uint32_t, tandril::GuestMemory&) {}

void VulkanRenderer::upload_frame(std::uint32_t address, const std::uint8_t* pixels, std::uint32_t width,
                                  std::uint32_t height, std::uint32_t buffer_width) {
  if (const RendererTestTable* t = table(); t != nullptr && t->upload_frame != nullptr) {
    t->upload_frame(address, pixels, width, height, buffer_width);
  }
}

void VulkanRenderer::finish_write_back(tandril::GuestMemory& memory) {
  if (const RendererTestTable* t = table(); t != nullptr && t->finish_write_back != nullptr) {
    t->finish_write_back(memory);
  }
}

void VulkanRenderer::set_fast_mode(bool) {}

bool VulkanRenderer::end_frame(std::uint32_t address, std::optional<tandril::TimePoint> target) {
  if (const RendererTestTable* t = table(); t != nullptr && t->end_frame != nullptr)
    return t->end_frame(address, target);
  return false;
}

std::uint64_t VulkanRenderer::frame_number() const {
  if (const RendererTestTable* t = table(); t != nullptr && t->frame_number != nullptr) return t->frame_number();
  return 0;
}

std::uint64_t VulkanRenderer::frame_draw_count() const {
  if (const RendererTestTable* t = table(); t != nullptr && t->frame_draw_count != nullptr)
    return t->frame_draw_count();
  return 0;
}

bool VulkanRenderer::save_frame_bmp(const std::string& path) {
  if (const RendererTestTable* t = table(); t != nullptr && t->save_frame_bmp != nullptr)
    return t->save_frame_bmp(path);
  return false;
}

bool VulkanRenderer::pump_events() {
  if (const RendererTestTable* t = table(); t != nullptr) return t->pump_events == nullptr || t->pump_events();
  return false;
}

void VulkanRenderer::present_at(tandril::TimePoint moment) {
  if (const RendererTestTable* t = table(); t != nullptr && t->present_at != nullptr) t->present_at(moment);
}

void VulkanRenderer::pacing_tick() {
  if (const RendererTestTable* t = table(); t != nullptr && t->pacing_tick != nullptr) t->pacing_tick();
}

void VulkanRenderer::clear_pending_present() {
  if (const RendererTestTable* t = table(); t != nullptr && t->clear_pending_present != nullptr) {
    t->clear_pending_present();
  }
}

void VulkanRenderer::set_frame_rate(std::uint32_t) {}

void VulkanRenderer::sample_input() {
  if (const RendererTestTable* t = table(); t != nullptr && t->sample_input != nullptr) t->sample_input();
}

PadState VulkanRenderer::pad_state() const {
  if (const RendererTestTable* t = table(); t != nullptr && t->pad_state != nullptr) return t->pad_state();
  return PadState{};
}

LookMotion VulkanRenderer::take_mouse_motion() { return LookMotion{}; }

LookMotion VulkanRenderer::take_touch_camera_drag() { return LookMotion{}; }

float VulkanRenderer::display_aspect() const { return kDefaultAspect; }

CameraProbe VulkanRenderer::camera_probe() const {
  if (const RendererTestTable* t = table(); t != nullptr && t->camera_probe != nullptr) return t->camera_probe();
  return CameraProbe{};
}

void VulkanRenderer::set_sharp_textures(bool) {}

}  // namespace velmora::gpu
