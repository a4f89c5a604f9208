// Frames back into guest memory: the stores in every pixel format (without a
// device), then the write-back at the flip, the read-back before a block
// transfer, the held frame, menu presents, image read-back and captures on
// lavapipe with the validation layer on (any "Validation Error" fails the
// case). One renderer serves every device case of the process.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/local_time.h"
#include "base/switches.h"
#include "capped_wait.h"
#include "core/guest_memory.h"
#include "ge/block_transfer.h"
#include "ge/perf_stats.h"
#include "gpu/captures.h"
#include "gpu/renderer_impl.h"
#include "gpu/renderer_settings.h"
#include "gpu/write_back.h"
#include "bmp_file.h"
#include "lit_draws.h"
#include "pixel_check.h"
#include "test_environment.h"

namespace velmora::gpu {
namespace {

namespace fs = std::filesystem;
using Impl = VulkanRenderer::Impl;

constexpr std::uint32_t kWriteBackScreen = 0x04000000;  // VRAM
constexpr std::uint32_t kRam = 0x08800000;

// Red sits in the lowest byte: (0xCC, 0x66, 0x33) gives 0xFF3366CC. The channels are not masked,
// so a value above 255 would spill into the next one.
std::uint32_t write_back_rgba(std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a = 255) {
  return r | (g << 8) | (b << 16) | (a << 24);
}

// ---- Stores, without a device ----

std::vector<std::uint32_t> picture_of(std::uint32_t colour) {
  // The stores receive a bare pointer without a size, so the vector has to hold the whole picture
  // of kWriteBackPixels words.
  return std::vector<std::uint32_t>(kWriteBackPixels, colour);
}

// Puts the two bytes together low byte first, so the result depends neither on the host's byte
// order nor on the address's alignment. The pointer is used unchecked: the address must be valid
// guest memory.
std::uint16_t read16(tandril::GuestMemory& memory, std::uint32_t address) {
  const std::uint8_t* p = memory.host_pointer(address, 2);
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// Checks the bit layout of the 16-bit formats. Format 0 is taken apart field by field (5 bits red,
// 6 green, 5 blue, red lowest); formats 1 and 2 are compared as whole words, through pack_pixel16
// and through both store forms.
TEST(FrameStores, SixteenBitFieldsAreTruncated) {
  tandril::GuestMemory memory{0x02000000};
  const std::vector<std::uint32_t> pixels = picture_of(write_back_rgba(0xCC, 0x66, 0x33));
  ASSERT_TRUE(store_frame_fast(memory, {kWriteBackScreen, 512, 0}, pixels.data()));
  const std::uint16_t v = read16(memory, kWriteBackScreen);
  EXPECT_EQ(v & 31, 25) << "red 0xCC >> 3";
  EXPECT_EQ((v >> 5) & 63, 25) << "green 0x66 >> 2";
  EXPECT_EQ(v >> 11, 6) << "blue 0x33 >> 3";

  struct Case {
    std::uint32_t format;
    std::uint32_t pixel;
    std::uint16_t want;
  };
  // Format 1 keeps 5 bits per colour and the top bit of alpha in bit 15, so alpha 0x80 sets it and
  // 0x7F does not. Format 2 keeps the high 4 bits of each channel. Its second row tells truncation
  // from rounding: 0x0F must become 0, while the nearest of 15 steps would be 1.
  const Case cases[] = {
      {1, write_back_rgba(0xCC, 0x66, 0x33, 0x80), static_cast<std::uint16_t>(25 | (12 << 5) | (6 << 10) | 0x8000)},
      {1, write_back_rgba(0xCC, 0x66, 0x33, 0x7F), static_cast<std::uint16_t>(25 | (12 << 5) | (6 << 10))},
      {2, write_back_rgba(0xCC, 0x66, 0x33, 0x9F), static_cast<std::uint16_t>(0xC | (0x6 << 4) | (0x3 << 8) | (0x9 << 12))},
      {2, write_back_rgba(0x0F, 0xF0, 0x10, 0x0F), static_cast<std::uint16_t>(0x0 | (0xF << 4) | (0x1 << 8) | (0x0 << 12))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pack_pixel16(c.pixel, c.format), c.want) << c.format;
    const std::vector<std::uint32_t> same = picture_of(c.pixel);
    for (auto* store : {&store_frame_fast, &store_frame_plain}) {
      ASSERT_TRUE(store(memory, {kWriteBackScreen, 480, c.format}, same.data()));
      // Reads the last pixel of the picture, row 271 and column 479. At a stride of 480 the rows
      // are contiguous, so this is pixel 130559 at byte 261118.
      EXPECT_EQ(read16(memory, kWriteBackScreen + 2 * (271 * 480 + 479)), c.want) << c.format;
    }
  }
}

// A stride of 512 leaves 32 pixels of padding after each row of 480, and a store must step over
// them, since a game may keep other data there.
TEST(FrameStores, PixelsRightOf480KeepTheirBytes) {
  tandril::GuestMemory memory{0x02000000};
  for (std::uint32_t format : {0u, 3u}) {
    const std::uint32_t bpp = format == 3 ? 4 : 2;
    std::uint8_t* vram = memory.host_pointer(kWriteBackScreen, 512 * 272 * bpp);
    // The fill must differ from what the store writes. Pixel (1, 2, 3, 4) starts with byte 1 in
    // format 3 and packs to 0x0000 in format 0, so a byte still at 0xAB was not touched.
    std::memset(vram, 0xAB, 512 * 272 * bpp);
    const std::vector<std::uint32_t> pixels = picture_of(write_back_rgba(1, 2, 3, 4));
    ASSERT_TRUE(store_frame_fast(memory, {kWriteBackScreen, 512, format}, pixels.data()));
    for (std::uint32_t y : {0u, 100u, 271u}) {
      const std::uint8_t* row = vram + y * 512 * bpp;
      EXPECT_NE(row[479 * bpp], 0xAB) << "pixel 479 is written";
      for (std::uint32_t x = 480 * bpp; x < 512 * bpp; ++x) ASSERT_EQ(row[x], 0xAB) << format << " row " << y;
    }
    EXPECT_EQ(vram[512 * 272 * bpp - 1], 0xAB);
  }
}

// The plain form serves as the reference for the fast one. Both memories get the same stores in
// the same order, so the padding compared along with the rows holds the same leftovers in both.
// The fixed seed makes a failing picture come back on the next run.
TEST(FrameStores, FastAndPlainWriteTheSameBytes) {
  tandril::GuestMemory fast{0x02000000};
  tandril::GuestMemory plain{0x02000000};
  std::mt19937 random(1234);
  std::vector<std::uint32_t> pixels(kWriteBackPixels);
  for (int round = 0; round < 3; ++round) {
    for (std::uint32_t& p : pixels) p = random();
    for (std::uint32_t format = 0; format < 4; ++format) {
      for (std::uint32_t stride : {480u, 512u, 600u}) {
        const WriteBackRecord record{kRam, stride, format};
        // The length covers the padding too, so a fast store that writes too far to the right
        // shows up here for strides 512 and 600.
        const std::uint64_t bytes = framebuffer_bytes(stride, format);
        ASSERT_TRUE(store_frame_fast(fast, record, pixels.data()));
        ASSERT_TRUE(store_frame_plain(plain, record, pixels.data()));
        ASSERT_EQ(std::memcmp(fast.host_pointer(kRam, bytes), plain.host_pointer(kRam, bytes), bytes), 0)
            << "format " << format << " stride " << stride;
      }
    }
  }
  // The switch picks the plain form; it writes the same bytes.
  testing_support::set_environment("FARROW_NO_FAST_STORE", "1");
  // The switch's value is cached, so the cache has to be dropped after the environment changes and
  // before store_frame_pixels chooses a form.
  reset_cached_switches();
  for (std::uint32_t& p : pixels) p = random();
  ASSERT_TRUE(store_frame_pixels(plain, {kRam, 512, 1}, pixels.data()));
  ASSERT_TRUE(store_frame_fast(fast, {kRam, 512, 1}, pixels.data()));
  // Format 1 takes 2 bytes per pixel: 512 * 272 * 2 is the 512 * 544 compared here.
  EXPECT_EQ(std::memcmp(fast.host_pointer(kRam, 512 * 544), plain.host_pointer(kRam, 512 * 544), 512 * 544), 0);
}

// A store must check its whole range before it writes the first byte. The last 64 KiB of VRAM are
// filled with a marker, and the first record starts exactly there: some of its rows would fit, yet
// not one may be written.
TEST(FrameStores, NothingOutsideValidGuestMemory) {
  tandril::GuestMemory memory{0x02000000};
  const std::vector<std::uint32_t> pixels = picture_of(0xFFFFFFFFu);
  std::uint8_t* vram_end = memory.host_pointer(0x041F0000, 0x10000);
  ASSERT_NE(vram_end, nullptr);
  std::memset(vram_end, 0x5A, 0x10000);
  struct Case {
    WriteBackRecord record;
    const char* why;
  };
  // A 512-wide picture in format 3 takes 0x88000 bytes, far more than the 0x10000 left after
  // 0x041F0000. The stride 0xFFFFFFFF times 272 rows of 2-byte pixels needs more than 32 bits, so
  // a wrapped product must not pass for a small range. RAM of 0x02000000 bytes ends at 0x0A000000.
  const Case cases[] = {
      {{0x041F0000, 512, 3}, "past the end of VRAM"},
      {{0x041F0000, 0xFFFFFFFFu, 0}, "a stride whose range does not fit 32 bits"},
      {{0x00000000, 512, 3}, "not guest memory"},
      {{kWriteBackScreen, 479, 3}, "rows narrower than the picture"},
      {{0x0A000000 - 0x1000, 512, 3}, "past the end of RAM"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(store_frame_fast(memory, c.record, pixels.data())) << c.why;
    EXPECT_FALSE(store_frame_plain(memory, c.record, pixels.data())) << c.why;
  }
  // Looked at after both forms have refused all the records, so a partial write by either one is
  // found.
  for (std::size_t i = 0; i < 0x10000; ++i) ASSERT_EQ(vram_end[i], 0x5A) << i;
}

TEST(Captures, BmpFilesAndScreenshotNames) {
  // The process id keeps test processes running at the same time apart. Ids are reused, so a
  // folder left by an earlier run is removed first.
  const fs::path folder = fs::temp_directory_path() / ("farrow-bmp-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  const std::uint32_t one = write_back_rgba(10, 20, 30);
  ASSERT_TRUE(write_bmp(folder / "one.bmp", &one, 1, 1, false));
  EXPECT_EQ(fs::file_size(folder / "one.bmp"), 58u) << "54 header bytes, 3 pixel bytes and 1 of padding";
  std::ifstream in(folder / "one.bmp", std::ios::binary);
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An ASSERT, because the fixed offsets below would read past the end of a shorter file. Offset 2
  // is the low byte of the file size, 10 that of the pixel data's offset, and 28 that of the bits
  // per pixel.
  ASSERT_EQ(bytes.size(), 58u);
  EXPECT_EQ(bytes[0], 'B');
  EXPECT_EQ(bytes[2], 58);
  EXPECT_EQ(bytes[10], 54);
  EXPECT_EQ(bytes[28], 24);
  EXPECT_EQ(bytes[54], 30) << "blue first";
  EXPECT_EQ(bytes[55], 20);
  EXPECT_EQ(bytes[56], 10);
  EXPECT_EQ(bytes[57], 0);
  // BGRA pixels and bottom-up rows.
  const std::uint32_t two[2] = {0xFF0000FFu, 0xFFFF0000u};  // top: blue in BGRA; bottom: red in BGRA
  // The last argument says that the input is BGRA. Each row is one pixel of 3 bytes plus 1 of
  // padding, so the file has 54 + 2 * 4 = 62 bytes, with the bottom row at 54 and the top row at
  // 58. Red is the third byte of a stored pixel.
  ASSERT_TRUE(write_bmp(folder / "two.bmp", two, 1, 2, true));
  std::ifstream in2(folder / "two.bmp", std::ios::binary);
  const std::vector<unsigned char> b2((std::istreambuf_iterator<char>(in2)), std::istreambuf_iterator<char>());
  ASSERT_EQ(b2.size(), 62u);
  EXPECT_EQ(b2[54 + 2], 0xFF) << "the bottom row first: red";
  EXPECT_EQ(b2[58 + 0], 0xFF) << "then the top row: blue";
  // The parent folder does not exist: write_bmp reports the failure and does not create it.
  EXPECT_FALSE(write_bmp(folder / "missing" / "x.bmp", &one, 1, 1, false));

  // Screenshot names: the stamp, then -1, -2 past files and the last name.
  EXPECT_EQ(next_screenshot_path(folder, "2026-03-07_09-05-33", ""), folder / "screenshot-2026-03-07_09-05-33.png");
  // No file of this name exists yet. It is passed as the last name handed out and must still count
  // as taken, because a screenshot's file may appear only some time after its name was chosen.
  const std::string first = (folder / "screenshot-2026-03-07_09-05-33.png").string();
  EXPECT_EQ(next_screenshot_path(folder, "2026-03-07_09-05-33", first),
            folder / "screenshot-2026-03-07_09-05-33-1.png");
  // Now -1 is taken on disk and the plain name by the last name, so the search has to pass both
  // and end at -2.
  std::ofstream(folder / "screenshot-2026-03-07_09-05-33-1.png") << "x";
  EXPECT_EQ(next_screenshot_path(folder, "2026-03-07_09-05-33", first),
            folder / "screenshot-2026-03-07_09-05-33-2.png");
  fs::remove_all(folder);
}

// ---- On lavapipe ----

DecodedVertex write_back_vertex(float x, float y, std::uint32_t colour) {
  DecodedVertex out;
  out.x = x;
  out.y = y;
  out.colour = colour;
  return out;
}

// In through mode the coordinates are screen pixels and skip the matrices. The two vertices are
// opposite corners of the rectangle, and count has to agree with the number of vertices.
DrawCall write_back_sprite(float x0, float y0, float x1, float y1, std::uint32_t colour, std::uint32_t fb = kWriteBackScreen,
                std::uint32_t width = 512) {
  DrawCall d;
  d.prim = kPrimSprites;
  d.through = 1;
  d.fb_address = fb;
  d.fb_width = width;
  d.fb_format = 3;
  d.has_colour = 1;
  d.vertices = {write_back_vertex(x0, y0, colour), write_back_vertex(x1, y1, colour)};
  d.count = 2;
  return d;
}

DrawCall clear(std::uint32_t colour, std::uint32_t fb = kWriteBackScreen, std::uint32_t width = 512) {
  // A clear is an ordinary draw in clear mode over the whole 480x272 screen. It goes through
  // record_draw like the others, which also makes the render target for its address when there is
  // none.
  DrawCall d = write_back_sprite(0, 0, 480, 272, colour, fb, width);
  d.clear_mode = 1;
  d.clear_flags = 7;
  return d;
}

// A transformed strip lit by one directional light, covering clip x0..x1
// over the middle rows.
DrawCall lit_strip(float x0, float x1) {
  DrawCall lit;
  lit.prim = kPrimStrip;
  lit.fb_address = kWriteBackScreen;
  lit.fb_width = 512;
  lit.fb_format = 3;
  for (float* m : {lit.world, lit.view, lit.projection}) {
    // Indices 0, 5, 10 and 15 are the diagonal, so all three matrices are the identity and the
    // vertex positions are clip coordinates already.
    for (int i = 0; i < 16; ++i) m[i] = i % 5 == 0 ? 1.0f : 0.0f;
  }
  // Strip order: two corners on one edge, then two on the other, so the triangles share the
  // diagonal and fill the rectangle. With y from -0.5 to 0.5 it covers the middle half of the
  // height.
  for (const auto& [x, y] : {std::pair{x0, -0.5f}, {x1, -0.5f}, {x0, 0.5f}, {x1, 0.5f}}) {
    lit.vertices.push_back(write_back_vertex(x, y, 0xFFFFFFFFu));
  }
  lit.count = 4;
  testing::light_by_one_light(lit);
  return lit;
}

// One renderer for every case of the suite (gtest keeps a suite's cases
// together, also shuffled), taken down when the suite ends so that the cases
// of other suites find SDL and Vulkan as they left them.
class FramesOnLavapipe : public ::testing::Test {
 protected:
  // The renderer may never have come up, hence the check. Clearing tried() lets a repeated run of
  // the suite in the same process bring up a new one.
  static void TearDownTestSuite() {
    if (shared()) shared()->shutdown();
    shared().reset();
    tried() = false;
  }

  // Remembers that bring_up ran, whatever came of it. After a failure the later cases get a null
  // renderer at once instead of going through the whole start again.
  static bool& tried() {
    static bool value = false;
    return value;
  }

  static std::unique_ptr<Impl>& shared() {
    static std::unique_ptr<Impl> impl;
    return impl;
  }

  // Made at the first case that needs it (the test main installs the game
  // profile before each case).
  static void bring_up() {
    RendererSettings settings;  // internal scale 2, window scale 2: 960x544
    // The hook keeps its own copy of the settings. It is installed just for init and taken out
    // right after, so it does not reach into other suites.
    renderer_queries().settings = [settings] { return settings; };
    auto made = std::make_unique<Impl>();
    std::string error;
    ::testing::internal::CaptureStdout();
    const bool ok = made->init("Farrow write-back test", error);
    std::cout << ::testing::internal::GetCapturedStdout();
    renderer_queries().settings = nullptr;
    if (ok) {
      // The renderer becomes the shared one only after a successful init. Otherwise it is shut
      // down here, since init may have failed halfway, and shared() stays null.
      shared() = std::move(made);
    } else {
      made->shutdown();
      std::cout << "[ info ] no renderer: " << error << '\n';
    }
  }

  // Every case starts without a frame, targets, held picture or pending
  // pictures, with two frames in flight at the suite's render size.
  static Impl* renderer() {
    if (!shared() && !tried()) {
      tried() = true;
      bring_up();
    }
    Impl* impl = shared().get();
    if (impl == nullptr) return nullptr;
    // Commands already recorded or submitted may still use the targets' images. The open frame is
    // therefore submitted and the device waited for before anything is destroyed.
    if (impl->frame_open) impl->submit_frame();
    vkDeviceWaitIdle(impl->device);
    impl->hold_frame(false);
    for (auto& [address, target] : impl->targets) impl->destroy_target(target);
    impl->targets.clear();
    // A picture still pending from the case before would otherwise be stored at this case's first
    // flip, into a guest memory it does not belong to.
    for (FrameSlot& slot : impl->frames) slot.readback_pending = false;
    impl->readback_available = false;
    impl->frames_in_flight = 2;
    impl->displayed_address = 0;
    // This may name an image that was destroyed a few lines above, so it must not survive into the
    // next case.
    impl->last_presented = VK_NULL_HANDLE;
    impl->write_back_fault = nullptr;
    impl->fb_trace_on = false;
    impl->overlay_visible = false;
    // A case that changes the size and then leaves through a failed ASSERT never reaches its own
    // resize back; this repairs it. The width alone tells the two sizes used here apart.
    if (impl->render_size.width != 960) impl->resize_targets({960, 544});
    return impl;
  }
};

// Expands to several statements, and its ASSERT returns from the enclosing function. Use it
// directly in a test body, not behind an if without braces or in a helper that returns a value. It
// declares a reference under the given name and a pointer with _pointer added.
#define REQUIRE_RENDERER(impl)        \
  FARROW_REQUIRE_WINDOW();            \
  Impl* impl##_pointer = renderer();  \
  ASSERT_NE(impl##_pointer, nullptr); \
  Impl& impl = *impl##_pointer

std::uint32_t word(tandril::GuestMemory& memory, std::uint32_t address) {
  std::uint32_t value = 0;
  std::memcpy(&value, memory.host_pointer(address, 4), 4);
  return value;
}

// The word of the framebuffer at kWriteBackScreen at (x, y), stride 512.
std::uint32_t screen_word(tandril::GuestMemory& memory, std::uint32_t x, std::uint32_t y) {
  // For (479, 271) the offset is 4 * (271 * 512 + 479) = 556924. The address fits only a target
  // with stride 512 and 4 bytes per pixel.
  return word(memory, kWriteBackScreen + 4 * (y * 512 + x));
}

// One game frame: a clear of the colour into kWriteBackScreen, then the flip.
void flip_frame(Impl& impl, tandril::GuestMemory& memory, std::uint32_t colour) {
  // The order is that of a real flip: finish_write_back stores what earlier frames left behind,
  // and only then does end_frame close this one with its own write-back pending. After the first
  // flip_frame of a case guest memory is therefore still unchanged.
  impl.record_draw(clear(colour), memory);
  impl.finish_write_back(memory);
  impl.end_frame(kWriteBackScreen, std::nullopt);
}

TEST_F(FramesOnLavapipe, FrameNReachesGuestMemoryAtTheNextFlip) {
  REQUIRE_RENDERER(impl);
  tandril::GuestMemory memory{0x02000000};
  // The memory type is printed when the write-back resources are made. Destroying them makes the
  // message appear here no matter which cases ran before.
  impl.destroy_write_back_resources();
  const std::uint32_t red = write_back_rgba(255, 0, 0);
  const std::uint32_t green = write_back_rgba(0, 255, 0);
  const std::uint32_t blue = write_back_rgba(0, 0, 255);

  ::testing::internal::CaptureStdout();
  flip_frame(impl, memory, red);
  const std::string out = ::testing::internal::GetCapturedStdout();
  std::cout << out;
  EXPECT_NE(out.find("[render] frame write-back in memory type 0 (host cached, coherent)\n"), std::string::npos) << out;
  EXPECT_EQ(screen_word(memory, 240, 136), 0u) << "not yet";

  impl.record_draw(clear(green), memory);
  impl.finish_write_back(memory);
  EXPECT_EQ(screen_word(memory, 240, 136), red) << "frame 1 at flip 2";
  EXPECT_EQ(screen_word(memory, 479, 271), red);
  // The store changes the guest memory beneath the target, so the signature taken at the draw is
  // out of date. Its first word must now be the red that was just written.
  EXPECT_EQ(impl.targets.at(kWriteBackScreen).guest_signature[0], red) << "the signature was taken again";
  impl.end_frame(kWriteBackScreen, std::nullopt);
  impl.record_draw(clear(blue), memory);
  impl.finish_write_back(memory);
  EXPECT_EQ(screen_word(memory, 0, 0), green) << "frame 2 at flip 3";
  impl.end_frame(kWriteBackScreen, std::nullopt);

  // One frame in flight: the frame's picture is collected at the next
  // frame's begin and stored at that frame's flip.
  if (impl.frame_open) impl.submit_frame();
  vkDeviceWaitIdle(impl.device);
  // The number of frames in flight changes only while the device is idle, and pending pictures are
  // dropped, because they were recorded under the old count.
  impl.frames_in_flight = 1;
  for (FrameSlot& slot : impl.frames) slot.readback_pending = false;
  impl.readback_available = false;
  // Memory still holds the green of frame 2. Zeros make it clear whether the red below arrived at
  // its own flip or one later.
  std::memset(memory.host_pointer(kWriteBackScreen, 512 * 272 * 4), 0, 512 * 272 * 4);
  flip_frame(impl, memory, red);
  EXPECT_EQ(screen_word(memory, 10, 10), 0u) << "not at its own flip";
  impl.record_draw(clear(green), memory);
  impl.finish_write_back(memory);
  EXPECT_EQ(screen_word(memory, 10, 10), red) << "collected by the next frame's begin, stored at its flip";
  impl.end_frame(kWriteBackScreen, std::nullopt);
  if (impl.frame_open) impl.submit_frame();
  vkDeviceWaitIdle(impl.device);
  impl.frames_in_flight = 2;
}

// Calls record_write_back directly and judges it by readback_pending, the mark it leaves in the
// current slot. The last record is the counterpart that must be accepted; without it a function
// that refused everything would pass.
TEST_F(FramesOnLavapipe, NarrowOutsideVramOrUnsignedTargetsAreNeverWritten) {
  REQUIRE_RENDERER(impl);
  tandril::GuestMemory memory{0x02000000};
  struct Case {
    std::uint32_t address;
    std::uint32_t width;
    bool clear_signature;
    const char* why;
  };
  // 0x88000 is the size of one 512x272 picture at 4 bytes per pixel, so the VRAM targets start at
  // the first, second and third such picture and do not overlap.
  const Case cases[] = {
      {kWriteBackScreen, 256, false, "narrower than 480"},
      {kRam, 512, false, "outside VRAM"},
      {kWriteBackScreen + 0x88000, 512, true, "an empty signature"},
      {kWriteBackScreen + 0x110000, 512, false, "the one that is written"},
  };
  for (const Case& c : cases) {
    impl.record_draw(clear(write_back_rgba(1, 2, 3), c.address, c.width), memory);
    if (c.clear_signature) impl.targets.at(c.address).guest_signature.clear();
    // Vulkan allows image copies and blits only outside a render pass, so the pass opened by the
    // clear is closed before the write-back is recorded.
    impl.end_pass();
    impl.frames[impl.current_frame].readback_pending = false;
    impl.record_write_back(c.address);
    EXPECT_EQ(impl.frames[impl.current_frame].readback_pending, c.address == kWriteBackScreen + 0x110000) << c.why;
    // Cleared again so that neither the next record nor a later frame takes this picture for one
    // to be collected.
    impl.frames[impl.current_frame].readback_pending = false;
  }
  impl.submit_frame();
}

// Installed as write_back_fault, it makes the allocation of the write-back memory count as failed
// each time it is asked.
bool fail_always() { return true; }

TEST_F(FramesOnLavapipe, AResourceFailureIsReportedAndTriedAgain) {
  REQUIRE_RENDERER(impl);
  tandril::GuestMemory memory{0x02000000};
  // The fault matters only while the resources are being made. With those of an earlier case still
  // in place nothing would be allocated and nothing could fail.
  impl.destroy_write_back_resources();
  impl.write_back_fault = &fail_always;
  ::testing::internal::CaptureStdout();
  flip_frame(impl, memory, write_back_rgba(9, 9, 9));
  std::string out = ::testing::internal::GetCapturedStdout();
  std::cout << out;
  EXPECT_NE(out.find("[render] cannot write frames back to guest memory: vkAllocateMemory"), std::string::npos) << out;
  EXPECT_EQ(impl.write_back_image.image, VK_NULL_HANDLE) << "what was made is gone";
  // The current slot is still that of the frame just ended; it moves on when the next frame
  // begins. A flag set here would later have a picture collected that was never copied.
  EXPECT_FALSE(impl.frames[impl.current_frame].readback_pending);

  impl.write_back_fault = nullptr;
  ::testing::internal::CaptureStdout();
  // The failure is not remembered as final: the next flip makes the resources again and its
  // write-back is pending as usual.
  flip_frame(impl, memory, write_back_rgba(9, 9, 9));
  out = ::testing::internal::GetCapturedStdout();
  std::cout << out;
  EXPECT_NE(out.find("[render] frame write-back in memory type "), std::string::npos) << out;
  EXPECT_NE(impl.write_back_image.image, VK_NULL_HANDLE);
  EXPECT_TRUE(impl.frames[impl.current_frame].readback_pending);
}

// The renderer behind the GE layer's block transfers.
struct TransferSeam {
  // The hooks hold a reference to the renderer, so they must go before it does; the destructor
  // puts empty hooks in their place. The hooks are global and the previous ones are not restored,
  // so keep one seam alive at a time.
  explicit TransferSeam(Impl& impl) {
    TransferRenderer hooks;
    hooks.ready = [] { return true; };
    hooks.read_back_for_transfer = [&impl](std::uint32_t address, tandril::GuestMemory& memory) {
      impl.read_back_for_transfer(address, memory);
    };
    hooks.invalidate_texture_lookups = [&impl] { impl.invalidate_texture_lookups(); };
    set_transfer_renderer(std::move(hooks));
  }
  ~TransferSeam() { set_transfer_renderer(TransferRenderer{}); }
};

// Copies 16x2 pixels between buffers that both have a stride of 512. Pixel (x, y) of the copy
// therefore lands at destination + 4 * (512 * y + x).
BlockTransfer copy_rows(std::uint32_t source, std::uint32_t destination) {
  BlockTransfer t;
  t.src_address = source;
  t.src_buffer_width = 512;
  t.dst_address = destination;
  t.dst_buffer_width = 512;
  t.width = 16;
  t.height = 2;
  t.bytes_per_pixel = 4;
  return t;
}

TEST_F(FramesOnLavapipe, ATransferFromATargetReadsItBackFirst) {
  REQUIRE_RENDERER(impl);
  tandril::GuestMemory memory{0x02000000};
  TransferSeam seam(impl);
  impl.fb_trace_on = true;
  const std::uint32_t orange = write_back_rgba(255, 128, 0);
  // The clear is recorded but not flipped, so the orange exists only in the open frame. Guest
  // memory can get it from nothing but the read-back.
  impl.record_draw(clear(orange), memory);
  const std::uint64_t frame = impl.frame_number;

  // A source 100 rows into the target: the frame is split and stored first.
  ::testing::internal::CaptureStdout();
  run_block_transfer(memory, copy_rows(kWriteBackScreen + 4 * 512 * 100, kRam));
  std::string out = ::testing::internal::GetCapturedStdout();
  std::cout << out;
  EXPECT_NE(
      out.find("[fbtex] frame " + std::to_string(frame) + " read framebuffer 0x4000000 back for a block transfer\n"),
      std::string::npos)
      << out;
  EXPECT_EQ(word(memory, kRam), orange);
  // The last pixel of the copy, row 1 and column 15, shows that the second row was copied with the
  // right stride.
  EXPECT_EQ(word(memory, kRam + 4 * (512 + 15)), orange);
  EXPECT_TRUE(impl.frame_open) << "recording goes on in the same frame";
  EXPECT_FALSE(impl.frames[impl.current_frame].readback_pending);

  // Past the target's 272 rows: guest memory as it is.
  memory.store32(kWriteBackScreen + 4 * 512 * 272, 0x12345678u);
  ::testing::internal::CaptureStdout();
  run_block_transfer(memory, copy_rows(kWriteBackScreen + 4 * 512 * 272, kRam + 0x10000));
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("back for a block transfer"), std::string::npos) << out;
  EXPECT_EQ(word(memory, kRam + 0x10000), 0x12345678u);
  impl.end_frame(kWriteBackScreen, std::nullopt);
}

TEST_F(FramesOnLavapipe, AnOlderPendingPictureOfTheFramebufferIsDropped) {
  REQUIRE_RENDERER(impl);
  tandril::GuestMemory memory{0x02000000};
  TransferSeam seam(impl);
  const std::uint32_t red = write_back_rgba(255, 0, 0);
  const std::uint32_t green = write_back_rgba(0, 255, 0);
  flip_frame(impl, memory, red);  // its write-back is pending in its slot
  impl.record_draw(clear(green), memory);
  run_block_transfer(memory, copy_rows(kWriteBackScreen, kRam));
  EXPECT_EQ(word(memory, kRam), green);
  EXPECT_FALSE(impl.readback_available) << "the red picture was collected, then dropped";
  // Had the red picture been kept, this call would now store it over the newer green one that the
  // transfer put into guest memory.
  impl.finish_write_back(memory);
  EXPECT_EQ(screen_word(memory, 100, 100), green) << "the older picture did not overwrite the newer one";
  impl.end_frame(kWriteBackScreen, std::nullopt);
}

// A read-back in the middle of a frame submits what was recorded and rewinds the arena that holds
// vertices and constants. A lighting block cached before that would point at bytes which later
// draws overwrite.
TEST_F(FramesOnLavapipe, ALitDrawAfterTheReadBackDrawsRight) {
  REQUIRE_RENDERER(impl);
  tandril::GuestMemory memory{0x02000000};
  TransferSeam seam(impl);
  impl.record_draw(clear(write_back_rgba(0, 0, 0)), memory);
  impl.record_draw(lit_strip(-0.9f, -0.5f), memory);
  ASSERT_TRUE(impl.constant_cache.environment_valid);
  run_block_transfer(memory, copy_rows(kWriteBackScreen, kRam));
  EXPECT_FALSE(impl.constant_cache.environment_valid) << "the rewound arena holds no block";
  // Vertices that overwrite the start of the rewound arena, then the same
  // lighting again.
  DrawCall many = write_back_sprite(0, 0, 1, 1, write_back_rgba(0, 0, 0));
  many.prim = kPrimTriangles;
  many.through = 1;
  // All 300 vertices lie on one point, so the triangles have no area and change no pixel. They
  // serve only to fill the start of the arena, where the old lighting block was.
  many.vertices.assign(300, write_back_vertex(470, 260, 0xFFFFFFFFu));
  many.count = 300;
  impl.record_draw(many, memory);
  impl.record_draw(lit_strip(0.5f, 0.9f), memory);
  // The second strip is still only recorded. It has to be submitted and finished before the image
  // can show it.
  if (impl.frame_open) impl.submit_frame();
  vkDeviceWaitIdle(impl.device);
  const std::vector<std::uint32_t> pixels = impl.read_image(impl.targets.at(kWriteBackScreen).colour_image);
  ASSERT_EQ(pixels.size(), 960u * 544u);
  // At 960 wide, clip x -0.7 is (1 - 0.7) / 2 * 960 = 144 and 0.7 is 816, the middle columns of
  // the two strips; row 272 is the middle of the height. Both strips have the same light and
  // colour, so the pixels must be equal.
  const std::uint32_t before = pixels[272 * 960 + 144];  // clip x -0.7
  const std::uint32_t after = pixels[272 * 960 + 816];   // clip x 0.7
  EXPECT_NE(before, write_back_rgba(0, 0, 0));
  EXPECT_EQ(after, before) << std::hex << "lit after the read-back " << after << ", before " << before;
}

TEST_F(FramesOnLavapipe, HoldsOnceAndFlipsPresentTheHeldPicture) {
  REQUIRE_RENDERER(impl);
  tandril::GuestMemory memory{0x02000000};
  // The renderer set up for the case has no displayed address, so there is no picture to hold and
  // the call must leave frame_held false.
  impl.hold_frame(true);
  EXPECT_FALSE(impl.frame_held) << "nothing was displayed yet";
  flip_frame(impl, memory, write_back_rgba(255, 0, 0));
  impl.hold_frame(true);
  ASSERT_TRUE(impl.frame_held);
  const VkImage held = impl.held_frame.colour_image;
  ASSERT_NE(held, VK_NULL_HANDLE);
  // A second hold must not copy again: by then the displayed picture could be a later one, and the
  // first copy would be lost. The unchanged image handle shows this.
  impl.hold_frame(true);
  EXPECT_EQ(impl.held_frame.colour_image, held) << "held once";
  EXPECT_EQ(impl.read_image(held)[0], write_back_rgba(255, 0, 0));

  // Holding affects only what is presented. The game's frame is still drawn into its own target,
  // which is blue while the window keeps the red copy.
  flip_frame(impl, memory, write_back_rgba(0, 0, 255));
  EXPECT_EQ(impl.last_presented, held) << "the flip presented the held picture";
  EXPECT_EQ(impl.read_image(impl.targets.at(kWriteBackScreen).colour_image)[0], write_back_rgba(0, 0, 255)) << "the game drew on";

  impl.hold_frame(false);
  EXPECT_FALSE(impl.frame_held);
  EXPECT_EQ(impl.held_frame.colour_image, VK_NULL_HANDLE);
  impl.hold_frame(false);
  EXPECT_FALSE(impl.frame_held);
}

TEST_F(FramesOnLavapipe, ReadImageAtTheRenderSize) {
  REQUIRE_RENDERER(impl);
  tandril::GuestMemory memory{0x02000000};
  flip_frame(impl, memory, write_back_rgba(1, 2, 3));
  ASSERT_EQ(impl.render_size.width, 960u);
  const std::vector<std::uint32_t> pixels = impl.read_image(impl.targets.at(kWriteBackScreen).colour_image);
  EXPECT_EQ(pixels.size(), 522240u);
  // 960 * 544 = 522240 pixels, so index 522239 is the bottom right corner, and the whole image was
  // read.
  EXPECT_EQ(pixels.at(522239), write_back_rgba(1, 2, 3));
  EXPECT_TRUE(impl.read_image(VK_NULL_HANDLE).empty());
}

// A file's bytes.
std::vector<unsigned char> file_bytes(const fs::path& path) {
  // A file that cannot be opened gives an empty vector, so callers check the size before they
  // index.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The output of a command and its exit status.
std::pair<int, std::string> run(const std::string& command) {
  const testing_support::ShellOutput run = testing_support::run_shell_output(command + " 2>&1");
  // A command ended by a signal has no exit status and gives -1, which no normal exit can return.
  // Error output is merged into the text, so a failed check can show it.
  return {WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1, run.out};
}

// Pixels of an image file as PIL reads them: "r,g,b" per point, one a line.
std::string pil_pixels(const fs::path& file, const std::vector<std::pair<int, int>>& points) {
  // The script stands in double quotes for the shell and the path in single quotes for Python, so
  // the path must contain no quotes or other characters special to either. The first line of
  // output is the image size.
  std::string script =
      "from PIL import Image; im = Image.open('" + file.string() + "').convert('RGB'); print(im.size); ";
  for (const auto& [x, y] : points)
    script += "print('%d,%d,%d' % im.getpixel((" + std::to_string(x) + "," + std::to_string(y) + "))); ";
  // The exit status is dropped. If Python or PIL fails, its error text takes the place of the
  // pixel lines and the caller's comparison fails.
  return run("/usr/bin/python3 -c \"" + script + "\"").second;
}

// Removes its files also when an ASSERT leaves the case early. The name depends on the process id
// alone, so two objects alive at once would share one directory.
struct Folder {
  Folder() : path(fs::temp_directory_path() / ("farrow-captures-" + std::to_string(::getpid()))) {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~Folder() { fs::remove_all(path); }
  fs::path path;
};

// A picture with a clear of one colour and a write_back_sprite of another at
// (100,50)-(200,150), flipped.
void flip_scene(Impl& impl, tandril::GuestMemory& memory) {
  impl.record_draw(clear(write_back_rgba(32, 48, 64)), memory);
  impl.record_draw(write_back_sprite(100, 50, 200, 150, write_back_rgba(240, 128, 32)), memory);
  impl.finish_write_back(memory);
  impl.end_frame(kWriteBackScreen, std::nullopt);
}

using testing_support::check_pixels;
using testing_support::PixelExpectation;
using testing_support::read_bmp;
using testing_support::refuses_blank_frames;

// flip_scene's colours as 0xRRGGBB: the clear (32,48,64) and the write_back_sprite
// (240,128,32).
constexpr std::uint32_t kSceneClear = 0x203040;
// Red is in the high byte here, the reverse of write_back_rgba: (240, 128, 32) is 0xF08020.
constexpr std::uint32_t kSceneSprite = 0xF08020;

// flip_scene in the 960x544 window, twice its size: the write_back_sprite at
// (200,100)-(400,300).
const PixelExpectation kSceneWindow[] = {
    {20, 20, kSceneClear, 0, "the clear colour"},
    {300, 200, kSceneSprite, 0, "the sprite's middle"},
    {190, 200, kSceneClear, 0, "left of the sprite"},
    {410, 200, kSceneClear, 0, "right of the sprite"},
};

// A menu present without the game: the background (19,14,11), rounded to
// 12 in blue by some drivers.
const PixelExpectation kWriteBackMenuBackground[] = {
    {0, 0, 0x130E0B, 1, "the top left corner"},
    {480, 272, 0x130E0B, 1, "the middle"},
};

// flip_scene at 480x272 with the overlay's test pattern at its margin of 4:
// red at overlay (0,0), transparent at (1,0), green at (2,0) (alpha 1 still
// counts as opaque), blue at its last pixel (195,71).
const PixelExpectation kSceneWithOverlay[] = {
    {4, 4, 0xFF0000, 0, "the overlay's first pixel"},
    {5, 4, kSceneClear, 0, "a transparent overlay pixel"},
    {6, 4, 0x00FF00, 0, "the overlay's third pixel"},
    {199, 75, 0x0000FF, 0, "the overlay's last pixel"},
    {3, 3, kSceneClear, 0, "outside the overlay"},
    {150, 100, kSceneSprite, 0, "the sprite's middle"},
};

// Needs no device. It guards the tables themselves: expectations that a picture of one colour
// could meet would let a capture of an empty window pass.
TEST(CapturePictures, EachCheckRefusesABlankFrame) {
  EXPECT_TRUE(refuses_blank_frames(kSceneWindow, 960, 544, kSceneClear));
  EXPECT_TRUE(refuses_blank_frames(kSceneWithOverlay, 480, 272, kSceneClear));
  // The menu background is itself one colour: the check refuses black and
  // the game's picture left in place.
  EXPECT_TRUE(refuses_blank_frames(kWriteBackMenuBackground, 960, 544, kSceneClear));
}

TEST_F(FramesOnLavapipe, WindowCapturesAsBmpAndMenuPresents) {
  REQUIRE_RENDERER(impl);
  Folder folder;
  tandril::GuestMemory memory{0x02000000};
  flip_scene(impl, memory);

  // A window capture is written at the next present, as BMP.
  const std::string bmp = (folder.path / "window.bmp").string();
  // Only notes the path. The copy is made by the next present, after which the path and the
  // capture buffer are both given up again.
  impl.request_window_capture(bmp);
  ::testing::internal::CaptureStdout();
  impl.present_menu_frame(true);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::cout << out;
  EXPECT_NE(out.find("[render] window 960x544 -> " + bmp + "\n"), std::string::npos) << out;
  EXPECT_TRUE(impl.capture_path.empty());
  EXPECT_EQ(impl.capture_buffer, VK_NULL_HANDLE);
  // The game at twice its size fills the window.
  const testing_support::Bitmap window = read_bmp(bmp);
  EXPECT_EQ(window.width, 960u);
  EXPECT_EQ(window.height, 544u);
  EXPECT_EQ(check_pixels(window, kSceneWindow), "");

  // ".PNG" in capitals is not ".png": BMP.
  const std::string capitals = (folder.path / "shot.PNG").string();
  impl.request_window_capture(capitals);
  ::testing::internal::CaptureStdout();
  impl.present_menu_frame(true);
  out = ::testing::internal::GetCapturedStdout();
  const std::vector<unsigned char> bytes = file_bytes(capitals);
  // Stops here when the file is missing or too short, since the two bytes below are read by index.
  ASSERT_GE(bytes.size(), 2u) << out;
  EXPECT_EQ(bytes[0], 'B');
  EXPECT_EQ(bytes[1], 'M');

  // A menu present without the game acquires an image and clears it to the
  // background colour.
  const std::string menu = (folder.path / "menu.bmp").string();
  impl.request_window_capture(menu);
  ::testing::internal::CaptureStdout();
  impl.present_menu_frame(false);
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[render] window 960x544 -> " + menu + "\n"), std::string::npos) << out;
  const testing_support::Bitmap background = read_bmp(menu);
  EXPECT_EQ(background.width, 960u);
  EXPECT_EQ(check_pixels(background, kWriteBackMenuBackground), "");
}

// While the game shows no frame, only the last picture's present copies the
// window: it presents for a window capture asked for then, which holds the
// game's picture.
TEST_F(FramesOnLavapipe, AWindowCaptureWhileTheGameShowsNoFrame) {
  REQUIRE_RENDERER(impl);
  Folder folder;
  tandril::GuestMemory memory{0x02000000};
  flip_scene(impl, memory);
  const std::string bmp = (folder.path / "idle.bmp").string();
  impl.request_window_capture(bmp);
  ::testing::internal::CaptureStdout();
  impl.present_last_picture(false);
  const std::string out = ::testing::internal::GetCapturedStdout();
  std::cout << out;
  EXPECT_NE(out.find("[render] window 960x544 -> " + bmp + "\n"), std::string::npos) << out;
  EXPECT_TRUE(impl.capture_path.empty());
  const testing_support::Bitmap window = read_bmp(bmp);
  EXPECT_EQ(window.width, 960u);
  EXPECT_EQ(check_pixels(window, kSceneWindow), "");
}

TEST_F(FramesOnLavapipe, ScreenshotsArePngFilesNamedByTheTime) {
  REQUIRE_RENDERER(impl);
  Folder folder;
  const fs::path data = folder.path / "data";
  // The hook holds a copy of the path, but the directory goes away with the case, so the hook is
  // removed at the end.
  renderer_queries().data_directory = [data] { return data; };
  tandril::GuestMemory memory{0x02000000};
  flip_scene(impl, memory);

  // The name takes the second of the key press: between these two readings
  // (the stamps sort as text), however slow the machine.
  const std::string stamp_before = backup_timestamp(std::chrono::system_clock::now());
  impl.screenshot_key();
  const std::string stamp_after = backup_timestamp(std::chrono::system_clock::now());
  ASSERT_FALSE(impl.capture_path.empty());
  const fs::path first = impl.capture_path;
  impl.screenshot_key();
  EXPECT_EQ(impl.capture_path, first.string()) << "pending: the key is ignored";
  ::testing::internal::CaptureStdout();
  impl.present_menu_frame(true);
  // The name is remembered at the present, before the result is asked for, so the next key press
  // already treats it as taken.
  EXPECT_EQ(impl.last_screenshot_path, first.string());
  std::string result;
  // The result can come some time after the present, so it is polled for up to 600 * 50 ms = 30
  // seconds.
  for (int i = 0; i < 600 && result.empty(); ++i) {
    result = impl.take_screenshot_result();
    if (result.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::string out = ::testing::internal::GetCapturedStdout();
  std::cout << out;
  const std::string name = first.filename().string();
  EXPECT_EQ(first.parent_path(), data / "screenshots");
  // 11 characters of prefix, 19 of stamp and 4 of ending make 34. A name with -1 in it would be
  // longer, so this also shows that the first screenshot got the plain name.
  ASSERT_EQ(name.size(), std::string("screenshot-").size() + stamp_before.size() + 4) << name;
  EXPECT_EQ(name.substr(0, 11), "screenshot-");
  EXPECT_EQ(name.substr(name.size() - 4), ".png");
  EXPECT_GE(name.substr(11, stamp_before.size()), stamp_before) << name;
  EXPECT_LE(name.substr(11, stamp_before.size()), stamp_after) << name;
  EXPECT_EQ(result, "Screenshot saved: " + name);
  EXPECT_NE(out.find("[render] window 960x544 -> " + first.string() + "\n"), std::string::npos) << out;
  EXPECT_TRUE(impl.take_screenshot_result().empty()) << "told once";

  // The file: pngcheck and PIL accept it, with the window's colours.
  const auto [code, check] = run("pngcheck '" + first.string() + "'");
  EXPECT_EQ(code, 0) << check;
  // Points are in window pixels, twice the scene's: (300, 200) is scene point (150, 100), inside
  // the sprite, and (20, 20) is the clear.
  EXPECT_EQ(pil_pixels(first, {{20, 20}, {300, 200}}), "(960, 544)\n32,48,64\n240,128,32\n");

  // A second key press in the same second takes the next name.
  const std::string stamp_of_first = name.substr(11, 19);
  impl.screenshot_key();
  const std::string second = fs::path(impl.capture_path).filename().string();
  // The clock may have passed into the next second since the first key press. The second file then
  // has a plain name of its own and there is no suffix to check.
  if (second.substr(11, 19) == stamp_of_first) {
    EXPECT_EQ(second, "screenshot-" + stamp_of_first + "-1.png");
  }
  ::testing::internal::CaptureStdout();
  impl.present_menu_frame(true);
  for (int i = 0; i < 600 && impl.take_screenshot_result().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::cout << ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(fs::exists(data / "screenshots" / second));
  renderer_queries().data_directory = nullptr;
}

TEST_F(FramesOnLavapipe, AFrameCaptureCarriesTheOverlay) {
  REQUIRE_RENDERER(impl);
  Folder folder;
  // At 480x272 one pixel of the target is one pixel of the screen, so the overlay's pixels can be
  // found again unscaled in the capture.
  impl.resize_targets({480, 272});
  ASSERT_EQ(impl.render_size.width, 480u);
  tandril::GuestMemory memory{0x02000000};
  flip_scene(impl, memory);
  // A test pattern stands for the overlay's picture.
  std::fill(impl.overlay_pixels.begin(), impl.overlay_pixels.end(), 0u);
  impl.overlay_pixels[0] = write_back_rgba(255, 0, 0);
  impl.overlay_pixels[2] = write_back_rgba(0, 255, 0, 1);
  // The overlay is 196 pixels wide and 72 high, so 71 * 196 + 195 = 14111 is its last pixel. With
  // the margin of 4 it appears at (199, 75).
  impl.overlay_pixels[71 * 196 + 195] = write_back_rgba(0, 0, 255);
  impl.overlay_visible = true;
  const fs::path file = folder.path / "frame.bmp";
  ASSERT_TRUE(impl.save_frame_bmp(file.string()));
  // Switched off before the checks, so the shared renderer does not carry the test pattern on.
  impl.overlay_visible = false;
  const testing_support::Bitmap frame = read_bmp(file);
  EXPECT_EQ(frame.width, 480u);
  EXPECT_EQ(frame.height, 272u);
  EXPECT_EQ(check_pixels(frame, kSceneWithOverlay), "");
  impl.resize_targets({960, 544});
}

}  // namespace
}  // namespace velmora::gpu
