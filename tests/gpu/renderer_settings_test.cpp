// The renderer's setters and queries, the Dear ImGui backend on the UI pass,
// and the texture pack's status and replacements on a running renderer: on
// this process's own Xvfb with lavapipe and the Khronos validation layer on
// (any "Validation Error" fails the case). Each case brings one renderer up
// and checks what it can with it; the window is grabbed with xwd.

#include <SDL3/SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_impl_vulkan.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/paths.h"
#include "base/switches.h"
#include "core/game_profile.h"
#include "core/guest_memory.h"
#include "draw_bench.h"
#include "ge/perf_stats.h"
#include "gpu/frame_rate_ladder.h"
#include "gpu/renderer_impl.h"
#include "gpu/renderer_settings.h"
#include "pixel_check.h"
#include "test_environment.h"
#include "window_grab.h"
#include "texpack/png_image.h"
#include "texpack/replacement_loading.h"
#include "texpack/texture_key.h"

namespace velmora::gpu {
namespace {

namespace fs = std::filesystem;
using Impl = VulkanRenderer::Impl;

constexpr std::uint32_t kRendererSettingsScreen = 0x04000000;    // VRAM
constexpr std::uint32_t kRendererSettingsTextures = 0x08800000;  // guest RAM with the texture's bytes

std::uint32_t renderer_settings_rgba(std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a) {
  return r | (g << 8) | (b << 16) | (a << 24);
}

void use_settings(const RendererSettings& settings) {
  renderer_queries().settings = [settings] { return settings; };
}

bool settings_bring_up(Impl& impl, const std::string& title, std::string* out = nullptr) {
  std::string error;
  ::testing::internal::CaptureStdout();
  const bool ok = impl.init(title, error);
  const std::string text = ::testing::internal::GetCapturedStdout();
  std::cout << text;
  if (out != nullptr) *out = text;
  EXPECT_TRUE(ok) << error;
  return ok;
}

// A folder of the test's own under the system's temporary folder, removed
// when the object goes.
struct TempFolder {
  fs::path path;
  explicit TempFolder(const std::string& name)
      : path(fs::temp_directory_path() / ("farrow-" + name + "-" + std::to_string(::getpid()))) {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

DrawCall textured_sprite();

// ---- Without an implementation ----

TEST(RendererQueriesWithoutRenderer, AnswerTheirDefaults) {
  VulkanRenderer renderer;
  EXPECT_FALSE(renderer.ready());
  EXPECT_EQ(renderer.window(), nullptr);
  EXPECT_EQ(renderer.gamepad(), nullptr);
  EXPECT_EQ(renderer.device_name(), "");
  EXPECT_EQ(renderer.render_size(), (std::pair<std::uint32_t, std::uint32_t>{480, 272}));
  EXPECT_FLOAT_EQ(renderer.display_aspect(), 480.0f / 272.0f);
  EXPECT_EQ(renderer.display_refresh_rate(), 0.0f);
  EXPECT_EQ(renderer.present_rate(), game_frame_rate());
  EXPECT_EQ(renderer.max_msaa_samples(), 1u);
  EXPECT_EQ(renderer.msaa_samples_in_use(), 1u);
  EXPECT_EQ(renderer.max_anisotropy(), 1.0f);
  EXPECT_EQ(renderer.anisotropy_in_use(), 1.0f);
  EXPECT_EQ(renderer.frame_number(), 0u);
  EXPECT_EQ(renderer.frame_draw_count(), 0u);
  for (std::int32_t mode : {kPresentVsync, kPresentMailbox, kPresentImmediate}) {
    EXPECT_FALSE(renderer.present_mode_available(mode));
  }
  EXPECT_FALSE(renderer.gpu_decode_enabled());
  EXPECT_FALSE(renderer.direct_vertices_enabled());
  EXPECT_EQ(renderer.texture_pack_status(), "");
  EXPECT_FALSE(renderer.texture_pack_reload_pending());
  EXPECT_FALSE(renderer.texture_pack_released());

  // Setters do nothing; the hook is dropped; the UI backend needs a renderer.
  renderer.set_aspect(kAspectFill);
  renderer.set_internal_scale(3);
  renderer.set_window_scale(3);
  renderer.set_fullscreen(true);
  renderer.set_present_mode(kPresentMailbox);
  renderer.set_sharp_screen(true);
  renderer.set_sharp_textures(true);
  renderer.set_frame_rate(5);
  renderer.set_frame_rate_auto(false);
  renderer.set_fast_mode(true);
  renderer.set_perf_overlay_visible(true);
  renderer.set_texture_pack_enabled(false);
  renderer.set_texture_pack_busy(true);
  renderer.reload_texture_pack();
  renderer.set_ui_capture(true);
  renderer.set_ui_draw_data(nullptr);
  renderer.begin_ui_frame();
  bool called = false;
  renderer.set_event_hook([&called](const SDL_Event&) { return called = true; });
  EXPECT_EQ(renderer.present_rate(), game_frame_rate());
  std::string error;
  EXPECT_FALSE(renderer.init_ui_backend(error));
  EXPECT_EQ(error, "no renderer");
  EXPECT_FALSE(called);
}

// Where the pack is read from needs no renderer: the switch, else the
// setting, else the game's folder under the data folder's "textures".
TEST(RendererQueriesWithoutRenderer, TexturePackFolderFollowsSwitchSettingAndDataFolder) {
  VulkanRenderer renderer;
  EXPECT_EQ(textures_root(), fs::path());
  renderer_queries().data_directory = [] { return fs::path("/data/farrow"); };
  EXPECT_EQ(textures_root(), fs::path("/data/farrow/textures"));
  EXPECT_EQ(renderer.texture_pack_folder(), "/data/farrow/textures/" + std::string(game_profile().disc_id));
  RendererSettings settings;
  settings.texture_pack_folder = "/packs/my pack";
  use_settings(settings);
  EXPECT_EQ(renderer.texture_pack_folder(), "/packs/my pack");
  testing_support::set_environment("FARROW_TEXTURE_PACK", "/elsewhere/pack");
  EXPECT_EQ(renderer.texture_pack_folder(), "/elsewhere/pack");
  testing_support::set_environment("FARROW_TEXTURE_PACK", "1");  // a switch, not a folder
  EXPECT_EQ(renderer.texture_pack_folder(), "/packs/my pack");
}

// ---- Setters on a running renderer ----

// The size the window comes back to from fullscreen. Started fullscreen
// with x2 stored on an 800 x 600 screen, the window was made at x1 (what
// fits), and x1 is what it returns at. A size the window takes outside
// fullscreen is kept; what happens to it while fullscreen is not.
TEST(RendererSettingsOnLavapipe, WindowedSizeIsTheSizeTheWindowReturnsTo) {
  FARROW_REQUIRE_WINDOW();
  testing_support::Xvfb server("800x600x24");
  ASSERT_FALSE(server.display.empty()) << testing_support::xvfb_failure_text();
  testing_support::set_environment("DISPLAY", server.display.c_str());
  RendererSettings settings;
  settings.fullscreen = true;
  settings.window_scale = 2;
  use_settings(settings);
  Impl impl;
  if (!settings_bring_up(impl, "Farrow windowed size test")) return;
  const auto windowed = [&] { return std::pair<int, int>(impl.windowed_size.width, impl.windowed_size.height); };
  EXPECT_EQ(windowed(), (std::pair<int, int>{480, 272})) << "not the window's start size";
  const auto flags = [](SDL_WindowFlags value) {
    static SDL_WindowFlags faked = 0;
    faked = value;
    renderer_queries().window_flags = [](SDL_Window*) { return faked; };
  };
  const auto resize = [&](int width, int height) {
    SDL_SetWindowSize(impl.window, width, height);
    SDL_SyncWindow(impl.window);
    impl.pump_events();
  };
  flags(SDL_WINDOW_FULLSCREEN);
  resize(800, 600);  // as fullscreen sizes it
  EXPECT_EQ(windowed(), (std::pair<int, int>{480, 272})) << "fullscreen's size was taken";
  flags(0);
  SDL_SetWindowFullscreen(impl.window, false);
  resize(700, 400);  // the desktop sizes the window
  EXPECT_EQ(windowed(), (std::pair<int, int>{700, 400}));
  flags(SDL_WINDOW_FULLSCREEN);
  resize(800, 600);
  EXPECT_EQ(windowed(), (std::pair<int, int>{700, 400})) << "fullscreen's size was taken";
  renderer_queries().window_flags = nullptr;
  // Closed on this server, before it goes.
  impl.shutdown();
}

TEST(RendererSettingsOnLavapipe, SettersStoreAndQueriesAnswer) {
  FARROW_REQUIRE_WINDOW();
  // A display that reports 144 Hz; new textures dumped as a pack.
  renderer_queries().display_refresh_rate = [](SDL_Window*) { return 144.0f; };
  TempFolder dump("dump");
  testing_support::set_environment("FARROW_TEXTURE_DUMP", dump.path.c_str());
  Impl impl;
  std::string out;
  if (!settings_bring_up(impl, "Farrow settings test", &out)) return;
  EXPECT_NE(out.find("[texpack] writing new textures to " + dump.path.string() + "\n"), std::string::npos) << out;
  EXPECT_TRUE(impl.texture_dumper.active());
  EXPECT_EQ(impl.display_refresh_rate, 144.0f);
  EXPECT_EQ(impl.present_mode_in_use, VK_PRESENT_MODE_FIFO_KHR);

  // Present modes of lavapipe's X11 surface.
  EXPECT_TRUE(impl.present_mode_available(kPresentVsync));
  EXPECT_TRUE(impl.present_mode_available(kPresentMailbox));
  EXPECT_TRUE(impl.present_mode_available(kPresentImmediate));
  impl.set_present_mode(kPresentImmediate);
  EXPECT_EQ(impl.present_mode, kPresentImmediate);
  EXPECT_TRUE(impl.rebuild_swapchain);
  impl.set_present_mode(kPresentVsync);

  // Window scales: 0 counts as 1, 9 as 4; nothing changes in fullscreen.
  auto window_size = [&] {
    SDL_SyncWindow(impl.window);
    int w = 0, h = 0;
    SDL_GetWindowSize(impl.window, &w, &h);
    return std::pair<int, int>{w, h};
  };
  impl.rebuild_swapchain = false;
  impl.set_window_scale(0);
  EXPECT_EQ(window_size(), (std::pair<int, int>{480, 272}));
  EXPECT_TRUE(impl.rebuild_swapchain);
  impl.set_window_scale(9);
  EXPECT_EQ(window_size(), (std::pair<int, int>{1920, 1088}));
  renderer_queries().window_flags = [](SDL_Window*) { return SDL_WindowFlags{SDL_WINDOW_FULLSCREEN}; };
  impl.rebuild_swapchain = false;
  impl.set_window_scale(1);
  EXPECT_EQ(window_size(), (std::pair<int, int>{1920, 1088}));
  EXPECT_FALSE(impl.rebuild_swapchain);
  renderer_queries().window_flags = nullptr;

  // The internal scale stops at 8 and the targets follow at once.
  impl.set_internal_scale(12);
  EXPECT_EQ(impl.internal_scale, 8u);
  EXPECT_EQ(impl.render_size.width, 8u * 480u);
  impl.set_internal_scale(1);
  EXPECT_EQ(impl.render_size.width, 480u);

  // "fill" needs the profile's hook or flag.
  GameProfile profile = game_profile();
  profile.wide_screen_hook = nullptr;
  profile.wide_screen_fill = 0;
  set_game_profile_for_testing(&profile);
  impl.set_aspect(kAspectFill);
  EXPECT_EQ(impl.aspect_mode, kAspectOriginal);
  profile.wide_screen_fill = 1;
  impl.set_aspect(kAspectFill);
  EXPECT_EQ(impl.aspect_mode, kAspectFill);
  set_game_profile_for_testing(nullptr);

  // Frame rates: the display's 144 Hz under FIFO; the ladder's rates reach
  // the performance counters unless the mode is 0.
  impl.set_frame_rate(5);
  EXPECT_EQ(impl.frame_rate_mode, 5);
  EXPECT_EQ(impl.ladder.top_rate, 144.0);
  EXPECT_EQ(impl.ladder.current_rate(), 144.0);
  EXPECT_EQ(PerfStats::interpolation_rates(), (std::pair<double, double>{144.0, 144.0}));
  impl.set_frame_rate(0);
  EXPECT_EQ(impl.ladder.top_rate, game_frame_rate());
  EXPECT_EQ(PerfStats::interpolation_rates(), (std::pair<double, double>{0.0, 0.0}));
  impl.set_frame_rate_auto(false);
  EXPECT_EQ(impl.ladder.auto_step, 0);
  EXPECT_EQ(PerfStats::interpolation_rates(), (std::pair<double, double>{0.0, 0.0}));
  impl.set_frame_rate(2);
  impl.set_frame_rate_auto(true);
  EXPECT_EQ(impl.ladder.auto_step, 1);
  EXPECT_EQ(PerfStats::interpolation_rates(), (std::pair<double, double>{60.0, 60.0}));
  // Xvfb itself reports no rate: the display's mode means 60.
  renderer_queries().display_refresh_rate = nullptr;
  impl.refresh_display_info();
  EXPECT_EQ(impl.display_refresh_rate, 0.0f);
  impl.set_frame_rate(5);
  EXPECT_EQ(impl.ladder.top_rate, 60.0);
  impl.set_frame_rate(0);

  // Sharp textures: ignored while a frame is recorded, taken afterwards.
  impl.begin_frame();
  ASSERT_TRUE(impl.frame_open);
  impl.set_sharp_textures(true);
  EXPECT_FALSE(impl.sharp_textures);
  impl.submit_frame();
  impl.set_sharp_textures(true);
  EXPECT_TRUE(impl.sharp_textures);
  EXPECT_EQ(impl.pack_residency.sharp, 1);
  impl.set_sharp_textures(false);
  EXPECT_EQ(impl.pack_residency.sharp, 0);

  // GPU vertex decoding: "1" turns it on (the 108 MiB buffer binds whole on
  // lavapipe), any other word does not, and a trace switch turns it off.
  EXPECT_TRUE(impl.storage_range);
  EXPECT_FALSE(impl.gpu_decode_enabled());
  testing_support::set_environment("FARROW_GPU_DECODE", "yes");
  reset_cached_switches();
  EXPECT_FALSE(impl.gpu_decode_enabled());
  testing_support::set_environment("FARROW_GPU_DECODE", "1");
  reset_cached_switches();
  EXPECT_TRUE(impl.gpu_decode_enabled());
  testing_support::set_environment("FARROW_TRACE_SPRITES", "");
  reset_cached_switches();
  EXPECT_FALSE(impl.gpu_decode_enabled());

  // A texture drawn is dumped once the dumper stops with the renderer.
  tandril::GuestMemory memory{0x02000000};
  for (std::uint32_t i = 0; i < 16; ++i) memory.store32(kRendererSettingsTextures + 4 * i, renderer_settings_rgba(0, 255, 0, 255));
  impl.record_draw(textured_sprite(), memory);
  impl.submit_frame();

  ::testing::internal::CaptureStdout();
  impl.shutdown();
  ::testing::internal::GetCapturedStdout();
  std::uint32_t images = 0;
  for (const auto& entry : fs::directory_iterator(dump.path)) images += entry.path().extension() == ".png" ? 1 : 0;
  EXPECT_EQ(images, 1u);
  EXPECT_TRUE(fs::exists(dump.path / "textures.ini"));
}

// ---- The Dear ImGui backend ----

// One small window of one colour at (x, y), made into draw data.
ImDrawData* ui_window(float x, float y, const ImVec4& colour) {
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(1280, 720);
  io.DeltaTime = 1.0f / 60.0f;
  ImGui_ImplVulkan_NewFrame();
  ImGui::NewFrame();
  ImGui::SetNextWindowPos(ImVec2(x, y));
  ImGui::SetNextWindowSize(ImVec2(200, 100));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, colour);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::Begin("menu", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
  ImGui::End();
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor();
  ImGui::Render();
  return ImGui::GetDrawData();
}

// The 1280x720 window: the red game picture stretched over it, a 200x100
// menu window in plain blue at (100,100), then none, then one in plain
// green at (700,400), drawn over it.
const testing_support::PixelExpectation kMenuAtFirst[] = {
    {200, 150, 0x0000FF, 2, "the blue menu window's middle"},
    {640, 500, 0xFF0000, 2, "the picture beside it"},
};
const testing_support::PixelExpectation kMenuGone[] = {
    {200, 150, 0xFF0000, 2, "the picture where the blue window was"},
    {640, 500, 0xFF0000, 2, "the picture beside it"},
};
const testing_support::PixelExpectation kMenuMoved[] = {
    {800, 450, 0x00FF00, 2, "the green menu window's middle"},
    {200, 150, 0xFF0000, 2, "the picture where the blue window was"},
};

TEST(UiBackendOnLavapipe, TheMenuChecksRefuseABlankFrame) {
  EXPECT_TRUE(testing_support::refuses_blank_frames(kMenuAtFirst, 1280, 720, 0x000000));
  EXPECT_TRUE(testing_support::refuses_blank_frames(kMenuMoved, 1280, 720, 0x000000));
  EXPECT_TRUE(testing_support::refuses_blank_frames(kMenuGone, 1280, 720, 0x000000));
  // Nor does a frame of only the game picture pass either.
  EXPECT_NE(testing_support::check_pixels(testing_support::blank_bitmap(1280, 720, 0xFF0000), kMenuAtFirst), "");
  EXPECT_NE(testing_support::check_pixels(testing_support::blank_bitmap(1280, 720, 0xFF0000), kMenuMoved), "");
}

TEST(UiBackendOnLavapipe, DrawsTheMenuOverThePicture) {
  FARROW_REQUIRE_WINDOW();
  const std::string title = "Farrow UI test";
  Impl impl;
  if (!settings_bring_up(impl, title)) return;
  SDL_SetWindowSize(impl.window, 1280, 720);
  SDL_SyncWindow(impl.window);
  ::testing::internal::CaptureStdout();
  impl.recreate_swapchain();
  ::testing::internal::GetCapturedStdout();

  std::string error;
  EXPECT_FALSE(impl.init_ui_backend(error));
  EXPECT_EQ(error, "the user interface has no Dear ImGui context");
  ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;
  ASSERT_TRUE(impl.init_ui_backend(error)) << error;
  EXPECT_TRUE(impl.ui_attached);
  EXPECT_TRUE(impl.init_ui_backend(error));  // attached already
  const auto* backend = static_cast<const ImGui_ImplVulkan_InitInfo*>(ImGui::GetIO().BackendRendererUserData);
  ASSERT_NE(backend, nullptr);
  EXPECT_EQ(backend->ApiVersion, VK_API_VERSION_1_1);
  EXPECT_EQ(backend->RenderPass, impl.ui_render_pass);
  EXPECT_EQ(backend->Subpass, 0u);
  EXPECT_EQ(backend->MSAASamples, VK_SAMPLE_COUNT_1_BIT);
  EXPECT_EQ(backend->DescriptorPoolSize, 8u);
  EXPECT_EQ(backend->MinImageCount, impl.requested_image_count);
  EXPECT_EQ(backend->ImageCount, 8u);
  EXPECT_EQ(impl.ui_framebuffers.size(), impl.swapchain_images.size());

  // A frame with the menu's draw data: the menu over the picture.
  std::vector<std::uint32_t> picture(512 * 272, renderer_settings_rgba(255, 0, 0, 255));
  impl.upload_frame(kRendererSettingsScreen, reinterpret_cast<const std::uint8_t*>(picture.data()), 480, 272, 512);
  impl.ui_draw_data = ui_window(100, 100, ImVec4(0, 0, 1, 1));
  ASSERT_TRUE(impl.end_frame(kRendererSettingsScreen, std::nullopt));
  EXPECT_EQ(impl.ui_draw_data, nullptr);
  EXPECT_TRUE(window_shows(impl.device, title,
                           [](const Grab& g) { return testing_support::check_pixels(g, kMenuAtFirst); }));

  // An unchanged flip without draw data presents once more, which takes the
  // menu away (as a hint whose time is up goes from a game that flips one
  // picture); after that it presents nothing, unless draw data is pending.
  EXPECT_TRUE(impl.end_frame(kRendererSettingsScreen, std::nullopt));
  EXPECT_TRUE(window_shows(impl.device, title,
                           [](const Grab& g) { return testing_support::check_pixels(g, kMenuGone); }));
  EXPECT_FALSE(impl.end_frame(kRendererSettingsScreen, std::nullopt));
  impl.ui_draw_data = ui_window(700, 400, ImVec4(0, 1, 0, 1));
  ASSERT_TRUE(impl.end_frame(kRendererSettingsScreen, std::nullopt));
  EXPECT_TRUE(window_shows(impl.device, title,
                           [](const Grab& g) { return testing_support::check_pixels(g, kMenuMoved); }));

  // A rebuild whose image count changed tells the backend.
  ImGui_ImplVulkan_SetMinImageCount(2);
  const std::uint32_t count = impl.requested_image_count;
  impl.requested_image_count = 2;
  ::testing::internal::CaptureStdout();
  impl.recreate_swapchain();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(impl.requested_image_count, count);
  EXPECT_EQ(backend->MinImageCount, count);

  // Shutdown releases the backend.
  ::testing::internal::CaptureStdout();
  impl.shutdown();
  ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(impl.ui_attached);
  EXPECT_EQ(ImGui::GetIO().BackendRendererUserData, nullptr);
  ImGui::DestroyContext();
}

// ---- The texture pack on a running renderer ----

// A 4x4 8888 texture of one colour in guest memory and a 1:1 sprite drawing
// it at (100, 100).
DrawCall textured_sprite() {
  DrawCall d;
  d.prim = kPrimSprites;
  d.through = 1;
  d.fb_address = kRendererSettingsScreen;
  d.fb_width = 512;
  d.fb_format = 3;
  d.has_colour = 1;
  DecodedVertex a;
  a.x = 100;
  a.y = 100;
  DecodedVertex b;
  b.x = 104;
  b.y = 104;
  b.u = 4;
  b.v = 4;
  d.vertices = {a, b};
  d.count = 2;
  d.texture.enabled = 1;
  d.texture.address = kRendererSettingsTextures;
  d.texture.width = 4;
  d.texture.height = 4;
  d.texture.buffer_width = 4;
  d.texture.format = 3;
  d.texture.function = 3;  // replace
  d.texture.function_alpha = 1;
  return d;
}

// The colour at (x, y) of the target at kRendererSettingsScreen, after the frame went.
std::uint32_t target_pixel(Impl& impl, std::uint32_t x, std::uint32_t y) {
  vkDeviceWaitIdle(impl.device);
  auto found = impl.targets.find(kRendererSettingsScreen);
  if (found == impl.targets.end()) return 0;
  const VkImage image = found->second.colour_image;
  HostBuffer buffer;
  std::string error;
  EXPECT_TRUE(impl.create_host_buffer(4, VK_BUFFER_USAGE_TRANSFER_DST_BIT, buffer, error)) << error;
  EXPECT_TRUE(impl.submit_and_wait(
      [&](VkCommandBuffer cb) {
        transition_image(cb, image, kColour, kSource, kColourAspect);
        VkBufferImageCopy copy{};
        copy.imageSubresource = {kColourAspect, 0, 0, 1};
        copy.imageOffset = {static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), 0};
        copy.imageExtent = {1, 1, 1};
        vkCmdCopyImageToBuffer(cb, image, kSource, buffer.buffer, 1, &copy);
        transition_image(cb, image, kSource, kColour, kColourAspect);
      },
      error))
      << error;
  std::uint32_t value = 0;
  std::memcpy(&value, buffer.mapped, 4);
  impl.destroy_host_buffer(buffer);
  return value;
}

TEST(TexturePackOnLavapipe, StatusFollowsTheSwitchesAndDrawsUseResidentReplacements) {
  FARROW_REQUIRE_WINDOW();
  TempFolder data("pack-status");
  renderer_queries().data_directory = [path = data.path] { return path; };
  RendererSettings settings;
  settings.internal_scale = 1;
  settings.window_scale = 1;
  use_settings(settings);
  const fs::path pack_folder = data.path / "textures" / game_profile().disc_id;

  // The default folder is missing.
  Impl impl;
  std::string out;
  if (!settings_bring_up(impl, "Farrow pack test", &out)) return;
  ASSERT_TRUE(impl.pack_residency.is_open());
  EXPECT_EQ(impl.texture_pack_status(), "Not installed");
  EXPECT_NE(out.find("[texpack] no texture pack folder at " + pack_folder.string() + "\n"), std::string::npos) << out;
  auto next_frame = [&] {
    ::testing::internal::CaptureStdout();
    impl.begin_frame();
    impl.submit_frame();
    return ::testing::internal::GetCapturedStdout();
  };

  // A folder named in the settings that does not exist.
  settings.texture_pack_folder = path_to_utf8(data.path / "named");
  use_settings(settings);
  impl.pack_reload_requested = true;
  EXPECT_EQ(impl.texture_pack_status(), "Loading");
  next_frame();
  EXPECT_EQ(impl.texture_pack_status(), "Folder missing: " + path_to_utf8(data.path / "named"));

  // It exists but holds no pack.
  fs::create_directories(data.path / "named");
  impl.pack_reload_requested = true;
  next_frame();
  EXPECT_EQ(impl.texture_pack_status(),
            "Not loaded: no textures.ini and no hash-named images in " + (data.path / "named").string());

  // A real pack in the default folder: one hash-named image for the
  // texture the sprite draws.
  tandril::GuestMemory memory{0x02000000};
  for (std::uint32_t i = 0; i < 16; ++i) memory.store32(kRendererSettingsTextures + 4 * i, renderer_settings_rgba(255, 0, 0, 255));
  const DrawCall draw = textured_sprite();
  TextureKey key;
  std::uint32_t hashed_width = 0, hashed_height = 0;
  ASSERT_TRUE(texture_key(memory, draw.texture, 0, TextureKeyOptions{}, key, hashed_width, hashed_height));
  fs::create_directories(pack_folder);
  const std::vector<std::uint32_t> blue(16, renderer_settings_rgba(0, 0, 255, 255));
  ASSERT_TRUE(write_png_rgba(pack_folder / (texture_key_text(key) + ".png"),
                             {reinterpret_cast<const std::uint8_t*>(blue.data()), blue.size() * 4}, 4, 4, false,
                             false));
  settings.texture_pack_folder.clear();
  use_settings(settings);
  impl.pack_reload_requested = true;
  const std::string opened = next_frame();
  EXPECT_EQ(opened, "[texpack] 1 textures from " + path_to_utf8(pack_folder) + "\n");
  ASSERT_NE(impl.texture_pack, nullptr);
  EXPECT_EQ(impl.texture_pack_status(), "1 textures, 0 on the GPU (0 MB)");

  // The sprite draws the game's red texture until the pack's blue image is
  // loaded and on the GPU, then the replacement.
  std::uint32_t seen = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    impl.record_draw(draw, memory);
    impl.submit_frame();
    seen = target_pixel(impl, 101, 101);
    if (seen == renderer_settings_rgba(0, 0, 255, 255)) break;
    EXPECT_EQ(seen, renderer_settings_rgba(255, 0, 0, 255));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(seen, renderer_settings_rgba(0, 0, 255, 255));
  EXPECT_EQ(impl.pack_residency.images_resident(), 1u);
  EXPECT_GE(impl.pack_residency.replacement_draws, 1u);
  EXPECT_EQ(impl.texture_pack_status(), "1 textures, 1 on the GPU (0 MB)");

  // Enabling and disabling within one frame does nothing.
  TexturePack* const pack = impl.texture_pack.get();
  impl.pack_enabled = false;
  EXPECT_EQ(impl.texture_pack_status(), "Off");
  impl.pack_enabled = true;
  next_frame();
  EXPECT_EQ(impl.texture_pack.get(), pack);
  EXPECT_EQ(impl.pack_residency.images_resident(), 1u);

  // An import: busy closes the pack at the next frame ("Updating"); then the
  // reload request shows "Loading" until the frame after opens it again.
  impl.pack_busy = true;
  EXPECT_EQ(impl.texture_pack_status(), "Updating");
  next_frame();
  EXPECT_EQ(impl.texture_pack, nullptr);
  EXPECT_EQ(impl.texture_pack_status(), "Updating");
  EXPECT_TRUE(impl.texture_cache.empty());
  EXPECT_EQ(impl.pack_residency.images_resident(), 0u);
  EXPECT_TRUE(impl.pack_busy && !impl.pack_applied && !impl.texture_pack);  // the reload is pending
  impl.pack_busy = false;
  impl.pack_reload_requested = true;
  EXPECT_EQ(impl.texture_pack_status(), "Loading");
  next_frame();
  EXPECT_EQ(impl.texture_pack_status(), "1 textures, 0 on the GPU (0 MB)");

  // A reload while disabled empties the cache and stays "Off".
  impl.pack_enabled = false;
  next_frame();
  EXPECT_EQ(impl.texture_pack_status(), "Off");
  impl.begin_frame();
  impl.record_draw(draw, memory);
  impl.submit_frame();
  EXPECT_EQ(impl.texture_cache.size(), 1u);
  const std::uint64_t generation = impl.cache_generation;
  impl.pack_reload_requested = true;
  next_frame();
  EXPECT_TRUE(impl.texture_cache.empty());
  EXPECT_EQ(impl.cache_generation, generation + 1);
  EXPECT_FALSE(impl.pack_reload_requested);
  EXPECT_EQ(impl.texture_pack_status(), "Off");

  // Sampling: a black-and-white 2x1 replacement stretched over the target.
  // Filter mode 1 stays nearest with sharp textures off; automatic follows
  // the setting.
  {
    TexturePack loose;  // no loaders
    auto image_of = [](std::uint8_t filtering) {
      auto r = std::make_shared<Replacement>();
      r->file = "edge.png";
      r->filtering = filtering;
      r->width = 2;
      r->height = 1;
      r->pixels = {0, 0, 0, 255, 255, 255, 255, 255};
      r->state.store(kReplacementDecoded);
      return r;
    };
    auto nearest = image_of(1);
    auto automatic = image_of(0);
    const VkDescriptorSet nearest_set = impl.pack_residency.resident_descriptor(*nearest, loose, 100);
    const VkDescriptorSet automatic_set = impl.pack_residency.resident_descriptor(*automatic, loose, 101);
    ASSERT_NE(nearest_set, VK_NULL_HANDLE);
    ASSERT_NE(automatic_set, VK_NULL_HANDLE);
    vkDeviceWaitIdle(impl.device);
    testing::DrawBench bench(impl);
    std::string error;
    ASSERT_TRUE(bench.ready(error)) << error;
    auto sample = [&](VkDescriptorSet set) {
      testing::Draw d;
      d.key.color_mask = 15;
      d.key.depth_func = 1;
      d.push.viewport[2] = 1.0f;
      d.push.texture_params[0] = 1;
      d.push.texture_params[1] = 3;  // replace: the texel whole
      d.vertices = testing::quad(0, 0, 480, 272, 0, renderer_settings_rgba(255, 255, 255, 255));
      d.texture = set;
      const std::vector<std::uint32_t> pixels = bench.draw(d, error);
      EXPECT_FALSE(pixels.empty()) << error;
      return pixels.empty() ? 0u : pixels[100 * 480 + 200] & 0xFFu;  // red at u = 0.42
    };
    EXPECT_EQ(sample(nearest_set), 0u);
    const std::uint32_t blended = sample(automatic_set);
    EXPECT_GT(blended, 40u);
    EXPECT_LT(blended, 200u);
    impl.set_sharp_textures(true);
    EXPECT_EQ(sample(automatic_set), 0u);
    impl.set_sharp_textures(false);
    EXPECT_EQ(sample(nearest_set), 0u);
    vkDeviceWaitIdle(impl.device);
    impl.pack_residency.clear();
  }

  ::testing::internal::CaptureStdout();
  impl.shutdown();
  ::testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace velmora::gpu
