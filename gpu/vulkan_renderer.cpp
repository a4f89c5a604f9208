/*
 * Forwards the renderer's public calls to Impl once that is ready, and otherwise does nothing or
 * answers with a neutral value. Where a call has an entry in the test table, that entry is tried
 * first, so tests can run without a window or device. init also registers this object with the
 * block transfer layer, and shutdown withdraws it before Impl is torn down. Settings made before a
 * successful init are dropped, so callers have to apply them afterwards.
 */
#include "gpu/vulkan_renderer.h"

#include <SDL3/SDL.h>
#include <imgui_impl_vulkan.h>

#include <atomic>
#include <chrono>
#include <exception>

#include "base/paths.h"
#include "ge/block_transfer.h"
#include "gpu/frame_rate_ladder.h"
#include "gpu/renderer_impl.h"
#include "gpu/renderer_settings.h"

namespace velmora::gpu {

namespace {

// The PSP's screen, the picture's shape while nothing else is known.
constexpr float kDefaultAspect = 480.0f / 272.0f;

// Holds just the pointer, so the table must outlive its installation. The release store paired
// with the acquire load makes a table filled in before set_renderer_test_table fully visible to a
// thread that reads the pointer.
std::atomic<const RendererTestTable*> test_table{nullptr};

const RendererTestTable* table() { return test_table.load(std::memory_order_acquire); }

// What touch_layout answers without a renderer: no controls.
const TouchControls& no_touch_controls() {
  // Static because touch_layout returns a reference, which must stay valid after the call.
  static const TouchControls controls{};
  return controls;
}

}  // namespace

void set_renderer_test_table(const RendererTestTable* table) { test_table.store(table, std::memory_order_release); }

const RendererTestTable* renderer_test_table() { return table(); }

// Impl exists from here on but isn't ready, so up() returns null until init succeeds.
VulkanRenderer::VulkanRenderer() : impl_(std::make_unique<Impl>()) {}

VulkanRenderer::~VulkanRenderer() { shutdown(); }

// The gate for nearly every call below: a null answer covers both a missing Impl and one that
// isn't ready, so callers need a single check.
VulkanRenderer::Impl* VulkanRenderer::up() const { return impl_ && impl_->ready ? impl_.get() : nullptr; }

// ---- Bring-up and teardown ----

bool VulkanRenderer::init(const std::string& window_title, std::string& error) {
  // A test table stands in for the window and the device.
  if (table() == nullptr) {
    if (!impl_) impl_ = std::make_unique<Impl>();
    // A repeated init leaves a ready Impl alone and just registers the hooks again. On failure it
    // returns before they are installed.
    if (!impl_->ready && !impl_->init(window_title, error)) return false;
  }
  install_transfer_hooks();
  return true;
}

// Reads Impl without going through up(), so the answer can still be had after a failed init.
bool VulkanRenderer::display_found() const { return impl_ != nullptr && impl_->display_found; }

// The hooks go first, so that no block transfer can call into an Impl that is being torn down. The
// destructor runs this again after an explicit shutdown; the flag then keeps it from clearing
// hooks that another renderer may have registered since.
void VulkanRenderer::shutdown() {
  if (transfer_hooks_) {
    set_transfer_renderer(TransferRenderer{});
    transfer_hooks_ = false;
  }
  if (impl_) impl_->shutdown();
}

// Block transfers and movie pictures in VRAM reach this renderer through the
// GE layer's seam while it is up.
void VulkanRenderer::install_transfer_hooks() {
  // The lambdas capture this, so the renderer must stay at its address and alive until shutdown
  // replaces them with an empty set. They call the public methods, which means an installed test
  // table also sees uploads that come from transfers.
  TransferRenderer hooks;
  hooks.ready = [this] { return ready(); };
  hooks.upload_frame = [this](std::uint32_t address, const std::uint8_t* pixels, std::uint32_t width,
                              std::uint32_t height, std::uint32_t buffer_width) {
    upload_frame(address, pixels, width, height, buffer_width);
  };
  hooks.read_back_for_transfer = [this](std::uint32_t address, tandril::GuestMemory& memory) {
    read_back_for_transfer(address, memory);
  };
  hooks.invalidate_texture_lookups = [this] { invalidate_texture_lookups(); };
  set_transfer_renderer(std::move(hooks));
  transfer_hooks_ = true;
}

// True with a test table even when no Impl is up, so a true answer doesn't promise a window, a
// gamepad or a device.
bool VulkanRenderer::ready() const { return table() != nullptr || up() != nullptr; }

// ---- Drawing ----

void VulkanRenderer::draw(const DrawCall& draw, tandril::GuestMemory& memory) {
  if (const RendererTestTable* t = table(); t != nullptr) {
    // A table without this entry swallows the draw instead of passing it on to Impl. upload_frame,
    // present_last_picture and the pacing calls behave the same way.
    if (t->draw != nullptr) t->draw(draw, memory);
    return;
  }
  if (Impl* impl = up()) impl->record_draw(draw, memory);
}

void VulkanRenderer::invalidate_texture_lookups() {
  if (Impl* impl = up()) impl->invalidate_texture_lookups();
}

bool VulkanRenderer::gpu_decode_enabled() const {
  const Impl* impl = up();
  return impl != nullptr && impl->gpu_decode_enabled();
}

bool VulkanRenderer::direct_vertices_enabled() const {
  const Impl* impl = up();
  return impl != nullptr && impl->gpu_decode_check;
}

void VulkanRenderer::read_back_for_transfer(std::uint32_t address, tandril::GuestMemory& memory) {
  if (Impl* impl = up()) impl->read_back_for_transfer(address, memory);
}

// ---- The flip ----

void VulkanRenderer::upload_frame(std::uint32_t address, const std::uint8_t* pixels, std::uint32_t width,
                                  std::uint32_t height, std::uint32_t buffer_width) {
  if (const RendererTestTable* t = table(); t != nullptr) {
    if (t->upload_frame != nullptr) t->upload_frame(address, pixels, width, height, buffer_width);
    return;
  }
  if (Impl* impl = up()) impl->upload_frame(address, pixels, width, height, buffer_width);
}

void VulkanRenderer::finish_write_back(tandril::GuestMemory& memory) {
  // Unlike draw, a table without this entry falls through to Impl. The counters, save_frame_bmp,
  // pad_state and camera_probe follow this pattern too.
  if (const RendererTestTable* t = table(); t != nullptr && t->finish_write_back != nullptr) {
    t->finish_write_back(memory);
    return;
  }
  if (Impl* impl = up()) impl->finish_write_back(memory);
}

void VulkanRenderer::set_fast_mode(bool on) {
  Impl* impl = up();
  // Setting the mode it already has must not clear last_fast_present, so callers may repeat the
  // call every frame without restarting that timing.
  if (impl == nullptr || impl->fast_mode == on) return;
  impl->fast_mode = on;
  impl->last_fast_present = 0;
}

bool VulkanRenderer::end_frame(std::uint32_t address, std::optional<tandril::TimePoint> target) {
  // A table without an end_frame entry answers false, the same as having no renderer.
  if (const RendererTestTable* t = table(); t != nullptr)
    return t->end_frame != nullptr && t->end_frame(address, target);
  Impl* impl = up();
  return impl != nullptr && impl->end_frame(address, target);
}

std::uint64_t VulkanRenderer::frame_number() const {
  if (const RendererTestTable* t = table(); t != nullptr && t->frame_number != nullptr) return t->frame_number();
  const Impl* impl = up();
  return impl != nullptr ? impl->frame_number : 0;
}

std::uint64_t VulkanRenderer::frame_draw_count() const {
  if (const RendererTestTable* t = table(); t != nullptr && t->frame_draw_count != nullptr)
    return t->frame_draw_count();
  const Impl* impl = up();
  return impl != nullptr ? impl->frame_draw_count : 0;
}

bool VulkanRenderer::save_frame_bmp(const std::string& path) {
  if (const RendererTestTable* t = table(); t != nullptr && t->save_frame_bmp != nullptr)
    return t->save_frame_bmp(path);
  Impl* impl = up();
  return impl != nullptr && impl->save_frame_bmp(path);
}

void VulkanRenderer::present_menu_frame(bool show_game) {
  if (Impl* impl = up()) impl->present_menu_frame(show_game);
}

void VulkanRenderer::present_last_picture(bool always) {
  if (const RendererTestTable* t = table(); t != nullptr) {
    if (t->present_last_picture != nullptr) t->present_last_picture(always);
    return;
  }
  if (Impl* impl = up()) impl->present_last_picture(always);
}

void VulkanRenderer::hold_frame(bool hold) {
  if (Impl* impl = up()) impl->hold_frame(hold);
}

void VulkanRenderer::request_window_capture(const std::string& path) {
  if (Impl* impl = up()) impl->request_window_capture(path);
}

std::string VulkanRenderer::take_screenshot_result() {
  Impl* impl = up();
  return impl != nullptr ? impl->take_screenshot_result() : std::string();
}

// ---- Pacing ----

void VulkanRenderer::present_at(tandril::TimePoint moment) {
  if (const RendererTestTable* t = table(); t != nullptr) {
    if (t->present_at != nullptr) t->present_at(moment);
    return;
  }
  // Impl takes plain nanoseconds since the epoch of the TimePoint's clock, so a moment from a
  // clock with another epoch would be misread.
  if (Impl* impl = up())
    impl->present_at(std::chrono::duration_cast<std::chrono::nanoseconds>(moment.time_since_epoch()).count());
}

void VulkanRenderer::pacing_tick() {
  if (const RendererTestTable* t = table(); t != nullptr) {
    if (t->pacing_tick != nullptr) t->pacing_tick();
    return;
  }
  if (Impl* impl = up()) impl->pacing_tick();
}

void VulkanRenderer::clear_pending_present() {
  if (const RendererTestTable* t = table(); t != nullptr) {
    if (t->clear_pending_present != nullptr) t->clear_pending_present();
    return;
  }
  if (Impl* impl = up()) impl->clear_pending_present();
}

void VulkanRenderer::set_frame_rate(std::uint32_t mode) {
  if (Impl* impl = up()) impl->set_frame_rate(mode);
}

void VulkanRenderer::set_frame_rate_auto(bool on) {
  if (Impl* impl = up()) impl->set_frame_rate_auto(on);
}

double VulkanRenderer::present_rate() const {
  const Impl* impl = up();
  // Mode 0 leaves the rate to the game. Any other mode presents at the ladder's current rate,
  // which can differ from the game's own.
  if (impl != nullptr && impl->frame_rate_mode != 0) return impl->ladder.current_rate();
  return game_frame_rate();
}

// ---- Input ----

PadState VulkanRenderer::pad_state() const {
  if (const RendererTestTable* t = table(); t != nullptr && t->pad_state != nullptr) return t->pad_state();
  const Impl* impl = up();
  // Returns a copy, so the caller's pad state doesn't change with later sampling. Without a
  // renderer it is a default PadState.
  return impl != nullptr ? impl->pad : PadState{};
}

const TouchControls& VulkanRenderer::touch_layout() {
  Impl* impl = up();
  if (impl == nullptr) return no_touch_controls();
  // Refreshed on each call, so the caller sees positions for the present window. The reference
  // leads into Impl and must not be kept beyond it; its contents change with later touches and
  // layouts.
  impl->update_touch_layout();
  return impl->touch;
}

SDL_Gamepad* VulkanRenderer::gamepad() const {
  const Impl* impl = up();
  // The renderer keeps ownership: callers must not close the gamepad, and should ask again rather
  // than store the pointer.
  return impl != nullptr ? impl->gamepad : nullptr;
}

// ---- Settings ----

void VulkanRenderer::set_aspect(std::int32_t mode) {
  if (Impl* impl = up()) impl->set_aspect(mode);
}

void VulkanRenderer::set_internal_scale(std::uint32_t scale) {
  if (Impl* impl = up()) impl->set_internal_scale(scale);
}

void VulkanRenderer::set_window_scale(std::uint32_t scale) {
  if (Impl* impl = up()) impl->set_window_scale(scale);
}

void VulkanRenderer::set_fullscreen(bool on) {
  if (Impl* impl = up()) impl->set_fullscreen(on);
}

void VulkanRenderer::set_present_mode(std::int32_t mode) {
  if (Impl* impl = up()) impl->set_present_mode(mode);
}

void VulkanRenderer::set_sharp_screen(bool on) {
  if (Impl* impl = up()) impl->sharp_screen = on;
}

void VulkanRenderer::set_sharp_textures(bool on) {
  if (Impl* impl = up()) impl->set_sharp_textures(on);
}

void VulkanRenderer::set_perf_overlay_visible(bool on) {
  // Stays off when the overlay isn't available, whatever the caller asks for.
  if (Impl* impl = up()) impl->overlay_visible = impl->overlay_available && on;
}

// The pack's switches take effect at the next frame begin.
void VulkanRenderer::set_texture_pack_enabled(bool on) {
  if (Impl* impl = up()) impl->pack_enabled = on;
}

void VulkanRenderer::set_texture_pack_busy(bool on) {
  if (Impl* impl = up()) impl->pack_busy = on;
}

void VulkanRenderer::reload_texture_pack() {
  // Just leaves a request; nothing is reloaded inside this call.
  if (Impl* impl = up()) impl->pack_reload_requested = true;
}

// ---- The UI layer ----

void VulkanRenderer::set_event_hook(std::function<bool(const SDL_Event&)> hook) {
  // Replaces the earlier hook, so one is held at a time. An empty function removes it.
  if (Impl* impl = up()) impl->event_hook = std::move(hook);
}

void VulkanRenderer::set_ui_capture(bool on) {
  if (Impl* impl = up()) impl->ui_capture = on;
}

// Drawn over the picture by the next present.
void VulkanRenderer::set_ui_draw_data(ImDrawData* draw_data) {
  // The pointer is stored and the data isn't copied, so the draw data must stay alive and
  // unchanged until that present has used it. Dear ImGui reuses its draw data from the next
  // NewFrame on.
  if (Impl* impl = up()) impl->ui_draw_data = draw_data;
}

bool VulkanRenderer::init_ui_backend(std::string& error) {
  Impl* impl = up();
  if (impl == nullptr) {
    error = "no renderer";
    return false;
  }
  return impl->init_ui_backend(error);
}

void VulkanRenderer::begin_ui_frame() {
  const Impl* impl = up();
  // The backend's NewFrame needs an initialised backend, hence the check of ui_attached as well as
  // the renderer.
  if (impl != nullptr && impl->ui_attached) ImGui_ImplVulkan_NewFrame();
}

// ---- Queries ----

SDL_Window* VulkanRenderer::window() const {
  const Impl* impl = up();
  return impl != nullptr ? impl->window : nullptr;
}

std::string VulkanRenderer::device_name() const {
  const Impl* impl = up();
  return impl != nullptr ? impl->device_name : std::string();
}

std::pair<std::uint32_t, std::uint32_t> VulkanRenderer::render_size() const {
  const Impl* impl = up();
  // Falls back to the PSP's own screen size, so callers can divide by either side. windowed_size
  // answers 0 by 0 instead, which callers have to handle.
  if (impl == nullptr) return {480, 272};
  return {impl->render_size.width, impl->render_size.height};
}

std::pair<std::uint32_t, std::uint32_t> VulkanRenderer::windowed_size() const {
  const Impl* impl = up();
  if (impl == nullptr || impl->window == nullptr) return {0, 0};
  return {impl->windowed_size.width, impl->windowed_size.height};
}

float VulkanRenderer::display_aspect() const {
  const Impl* impl = up();
  // The render size decides the shape in fill mode alone; a 1920x1080 target then gives 1.78. The
  // other modes report the PSP's 1.76, as does a height of 0, which would otherwise divide by
  // zero.
  if (impl == nullptr || impl->aspect_mode != kAspectFill || impl->render_size.height == 0) return kDefaultAspect;
  return static_cast<float>(impl->render_size.width) / static_cast<float>(impl->render_size.height);
}

float VulkanRenderer::display_refresh_rate() const {
  const Impl* impl = up();
  return impl != nullptr ? impl->display_refresh_rate : 0.0f;
}

std::uint32_t VulkanRenderer::max_msaa_samples() const {
  const Impl* impl = up();
  // One sample, like the anisotropy of 1 below, means the feature is off, so menus can show the
  // value without a renderer.
  return impl != nullptr ? static_cast<std::uint32_t>(impl->msaa_samples) : 1;
}

float VulkanRenderer::max_anisotropy() const {
  const Impl* impl = up();
  return impl != nullptr ? impl->max_anisotropy : 1.0f;
}

// The names the menu uses for the two above.
std::uint32_t VulkanRenderer::msaa_samples_in_use() const { return max_msaa_samples(); }

float VulkanRenderer::anisotropy_in_use() const { return max_anisotropy(); }

bool VulkanRenderer::present_mode_available(std::int32_t mode) const {
  const Impl* impl = up();
  return impl != nullptr && impl->present_mode_available(mode);
}

std::string VulkanRenderer::texture_pack_status() const {
  const Impl* impl = up();
  return impl != nullptr ? impl->texture_pack_status() : std::string();
}

// Needs no renderer: where the pack would be read from now.
std::string VulkanRenderer::texture_pack_folder() const {
  try {
    // The location or its conversion to UTF-8 can throw; the empty result keeps that away from the
    // menu code.
    return path_to_utf8(texture_pack_location().folder);
  } catch (const std::exception&) {
    return {};  // a setting that is no valid UTF-8 names no folder
  }
}

// An import has closed the pack and the reopen has not happened yet.
bool VulkanRenderer::texture_pack_reload_pending() const {
  const Impl* impl = up();
  // All three are needed: the busy switch alone is set before the pack is let go, and a missing
  // pack alone may just mean that none was loaded.
  return impl != nullptr && impl->pack_busy && !impl->pack_applied && !impl->texture_pack;
}

// The name the import screens use for the one above.
bool VulkanRenderer::texture_pack_released() const { return texture_pack_reload_pending(); }

CameraProbe VulkanRenderer::camera_probe() const {
  if (const RendererTestTable* t = table(); t != nullptr && t->camera_probe != nullptr) return t->camera_probe();
  const Impl* impl = up();
  return impl != nullptr ? impl->camera : CameraProbe{};
}

}  // namespace velmora::gpu
