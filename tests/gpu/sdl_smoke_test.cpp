// SDL3 and Dear ImGui as built by scripts/third_party.sh: the drivers the
// program relies on are compiled in, SDL starts on its dummy drivers (no
// display or sound card needed), the audio thread pulls from a device stream,
// and an ImGui frame can be built without any backend.
#include <SDL3/SDL.h>
#include <SDL3/SDL_vulkan.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<std::string> video_drivers() {
  std::vector<std::string> names;
  for (int i = 0; i < SDL_GetNumVideoDrivers(); ++i) names.emplace_back(SDL_GetVideoDriver(i));
  return names;
}

std::vector<std::string> audio_drivers() {
  std::vector<std::string> names;
  for (int i = 0; i < SDL_GetNumAudioDrivers(); ++i) names.emplace_back(SDL_GetAudioDriver(i));
  return names;
}

class SdlDummy : public ::testing::Test {
 protected:
  void SetUp() override {
    // A renderer an earlier test keeps for the whole program holds SDL's
    // subsystems on the drivers it started them with.
    already_started = SDL_WasInit(SDL_INIT_VIDEO | SDL_INIT_AUDIO) != 0;
    // Over the drivers a window test earlier in this process may have put in
    // the environment.
    SDL_SetHintWithPriority(SDL_HINT_VIDEO_DRIVER, "dummy", SDL_HINT_OVERRIDE);
    SDL_SetHintWithPriority(SDL_HINT_AUDIO_DRIVER, "dummy", SDL_HINT_OVERRIDE);
    ASSERT_TRUE(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_AUDIO)) << SDL_GetError();
  }
  void TearDown() override {
    if (already_started) {
      SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_AUDIO);  // the kept renderer still needs SDL
    } else {
      SDL_Quit();
    }
    SDL_ResetHint(SDL_HINT_VIDEO_DRIVER);
    SDL_ResetHint(SDL_HINT_AUDIO_DRIVER);
  }

  bool already_started = false;
};

TEST(SdlBuild, IsTheExpectedVersion) {
  EXPECT_EQ(SDL_GetVersion(), SDL_VERSIONNUM(3, 2, 10));
  EXPECT_EQ(SDL_GetVersion(), SDL_VERSION);
}

TEST(SdlBuild, HasTheDriversTheProgramUses) {
  const auto video = video_drivers();
  const auto audio = audio_drivers();
  for (const char* name : {"x11", "dummy"}) {
    EXPECT_NE(std::find(video.begin(), video.end(), name), video.end()) << "video driver " << name;
  }
  for (const char* name : {"pulseaudio", "alsa", "dummy"}) {
    EXPECT_NE(std::find(audio.begin(), audio.end(), name), audio.end()) << "audio driver " << name;
  }
}

TEST_F(SdlDummy, StartsOnTheDummyDrivers) {
  if (already_started) GTEST_SKIP() << "SDL was started on other drivers by a renderer an earlier test keeps";
  ASSERT_NE(SDL_GetCurrentVideoDriver(), nullptr);
  EXPECT_STREQ(SDL_GetCurrentVideoDriver(), "dummy");
  ASSERT_NE(SDL_GetCurrentAudioDriver(), nullptr);
  EXPECT_STREQ(SDL_GetCurrentAudioDriver(), "dummy");
}

// Vulkan support is compiled in: the offscreen driver (no display) loads the
// Vulkan loader and names the surface extension an instance needs.
TEST(SdlBuild, LoadsVulkanOnTheOffscreenDriver) {
  // Quitting SDL here would pull the window from under a renderer an earlier
  // test keeps for the whole program.
  if (SDL_WasInit(SDL_INIT_VIDEO) != 0) GTEST_SKIP() << "SDL's video is held by a renderer an earlier test keeps";
  SDL_SetHintWithPriority(SDL_HINT_VIDEO_DRIVER, "offscreen", SDL_HINT_OVERRIDE);
  ASSERT_TRUE(SDL_Init(SDL_INIT_VIDEO)) << SDL_GetError();
  ASSERT_TRUE(SDL_Vulkan_LoadLibrary(nullptr)) << SDL_GetError();
  EXPECT_NE(SDL_Vulkan_GetVkGetInstanceProcAddr(), nullptr);
  Uint32 count = 0;
  const char* const* extensions = SDL_Vulkan_GetInstanceExtensions(&count);
  ASSERT_NE(extensions, nullptr) << SDL_GetError();
  std::vector<std::string> names(extensions, extensions + count);
  EXPECT_NE(std::find(names.begin(), names.end(), "VK_KHR_surface"), names.end());
  SDL_Vulkan_UnloadLibrary();
  SDL_Quit();
  SDL_ResetHint(SDL_HINT_VIDEO_DRIVER);
}

struct StreamFeed {
  std::atomic<int> calls{0};
  std::atomic<bool> put_failed{false};
};

void SDLCALL feed_silence(void* userdata, SDL_AudioStream* stream, int additional_amount, int) {
  auto* feed = static_cast<StreamFeed*>(userdata);
  if (additional_amount > 0) {
    std::vector<char> silence(static_cast<size_t>(additional_amount), 0);
    if (!SDL_PutAudioStreamData(stream, silence.data(), additional_amount)) feed->put_failed = true;
  }
  ++feed->calls;
}

TEST_F(SdlDummy, AudioThreadPullsFromADeviceStream) {
  StreamFeed feed;
  const SDL_AudioSpec spec{SDL_AUDIO_S16, 2, 44100};
  SDL_AudioStream* stream = SDL_OpenAudioDeviceStream(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &spec, feed_silence, &feed);
  ASSERT_NE(stream, nullptr) << SDL_GetError();

  SDL_AudioSpec source{};
  SDL_AudioSpec device{};
  ASSERT_TRUE(SDL_GetAudioStreamFormat(stream, &source, &device)) << SDL_GetError();
  EXPECT_EQ(source.format, SDL_AUDIO_S16);
  EXPECT_EQ(source.channels, 2);
  EXPECT_EQ(source.freq, 44100);

  ASSERT_TRUE(SDL_ResumeAudioStreamDevice(stream)) << SDL_GetError();
  // The dummy device consumes at real-time pace; the bound only stops a hang.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (feed.calls.load() < 2 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  SDL_DestroyAudioStream(stream);
  EXPECT_GE(feed.calls.load(), 2);
  EXPECT_FALSE(feed.put_failed.load());
}

TEST(ImGuiCore, BuildsAFrameWithoutABackend) {
  IMGUI_CHECKVERSION();
  EXPECT_STREQ(ImGui::GetVersion(), "1.92.2b");
  ImGuiContext* context = ImGui::CreateContext();
  ASSERT_NE(context, nullptr);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // nothing written next to the test
  io.LogFilename = nullptr;
  io.DisplaySize = ImVec2(640.0f, 480.0f);
  io.DeltaTime = 1.0f / 60.0f;
  ASSERT_TRUE(io.Fonts->Build());

  std::string name = "memory stick";
  for (int frame = 0; frame < 2; ++frame) {
    ImGui::NewFrame();
    ImGui::Begin("Menu");
    ImGui::Text("Frame %d", frame);
    ImGui::Button("Resume");
    ImGui::InputText("Name", &name);
    ImGui::End();
    ImGui::Render();
  }
  const ImDrawData* draw = ImGui::GetDrawData();
  ASSERT_NE(draw, nullptr);
  EXPECT_TRUE(draw->Valid);
  EXPECT_GT(draw->CmdListsCount, 0);
  EXPECT_GT(draw->TotalVtxCount, 0);
  EXPECT_GT(draw->TotalIdxCount, 0);
  EXPECT_EQ(name, "memory stick");
  ImGui::DestroyContext(context);
}

}  // namespace
