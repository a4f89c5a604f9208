// The texture dumper (its folder, one file per key, the queue limit, the drain
// at the end, files never replaced), the round trip of a dump folder opened as
// a pack, and the PNG writer, whose files Pillow and pngcheck read back.

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "base/switches.h"
#include "capped_wait.h"
#include "planted_links.h"
#include "texpack/png_image.h"
#include "texpack/replacement_loading.h"
#include "texpack/texture_dumper.h"
#include "texpack_test_support.h"

namespace velmora {
namespace {

using namespace texpack_test;

// Holds the writer before each job until opened.
struct Gate {
  // Guards open and reached, which the writer thread and the test thread both touch.
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  bool reached = false;

  // The returned callable keeps a pointer to this Gate, so the Gate has to outlive the dumper
  // whose writer runs it. Declaring the gate before the dumper gives that order.
  std::function<void()> hold() {
    return [this] {
      std::unique_lock lock(mutex);
      reached = true;
      changed.notify_all();
      // The predicate looks at open itself, so a release that came before the writer arrived is
      // not lost.
      testing_support::wait_within(changed, lock, [this] { return open; }, "the gate's opening");
    };
  }
  void release() {
    std::lock_guard lock(mutex);
    // Nothing sets open back to false, so one release lets through the waiting job and every later
    // one.
    open = true;
    changed.notify_all();
  }
};

// Texels of a texture as the renderer hands them: width x height words.
std::vector<std::uint32_t> texels(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
  std::vector<std::uint32_t> words(std::size_t{width} * height);
  // The xorshift below would stay at zero forever if started there; the added 1 makes seed 0 start
  // from 1. The unsigned multiplication may wrap, which is well defined.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& w : words) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    w = x;
  }
  return words;
}

std::vector<std::uint8_t> as_bytes(const std::vector<std::uint32_t>& words) {
  // Gives the words in the host's memory order: on a little-endian machine 0x04030201 becomes 1,
  // 2, 3, 4, so the lowest byte of a texel is compared with Pillow's red.
  const auto* p = reinterpret_cast<const std::uint8_t*>(words.data());
  return {p, p + words.size() * 4};
}

// Looks at the folder itself, not at subfolders. A leftover "x.png.part" has the extension ".part"
// and is not counted. Directory order is unspecified, hence the sort.
std::vector<fs::path> pngs_in(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".png") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

class TextureDumperTest : public TexpackTest {
 protected:
  // SetUp creates only dir_, so both levels are missing at first and starting a dumper has to
  // create the parent as well.
  fs::path dump_dir() const { return dir_ / "dumps" / "new"; }
};

TEST_F(TextureDumperTest, NewFolderGetsTheHeaderAndAnExistingOneIsUntouched) {
  {
    // The inner block ends the dumper's life before the header is read. The folder itself is
    // checked while the dumper still lives, so it must exist as soon as start returns.
    auto dumper = TextureDumper::start(dump_dir());
    EXPECT_TRUE(fs::is_directory(dump_dir()));
  }
  EXPECT_EQ(read_text(dump_dir() / "textures.ini"),
            "[options]\nversion = 1\nhash = xxh64\nignoreAddress = true\n\n[hashes]\n");

  write_text(dir_ / "old" / "textures.ini", "[options]\nhash = xxh32\n");
  { TextureDumper dumper(dir_ / "old"); }
  EXPECT_EQ(read_text(dir_ / "old" / "textures.ini"), "[options]\nhash = xxh32\n");
}

TEST_F(TextureDumperTest, EachKeyIsWrittenOnce) {
  const gpu::TextureState t = texture(kWindow, 32, 16);
  const std::vector<std::uint32_t> pixels = texels(32, 16, 1);
  const TextureKeyOptions options = texture_dump_key_options();
  {
    auto dumper = TextureDumper::start(dump_dir());
    // The same memory, texture and options give the same key five times, so one file is expected
    // below.
    for (int i = 0; i < 5; ++i) dumper->dump(memory_, t, 0, options, pixels);
    // No key: nothing.
    dumper->dump(memory_, texture(kWindow, 32, 16, 11), 0, options, pixels);
  }
  const std::vector<fs::path> files = pngs_in(dump_dir());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename(), texture_key_text(key_of(t, options)) + ".png");
  // 24 characters of key text plus the 4 of ".png".
  EXPECT_EQ(files[0].filename().string().size(), 28u);
  EXPECT_TRUE(pngcheck_accepts(files[0]));
  const PillowImage image = pillow_read(files[0]);
  EXPECT_EQ(image.width, 32u);
  EXPECT_EQ(image.height, 16u);
  EXPECT_EQ(image.mode, "RGBA");
  EXPECT_EQ(image.rgba, as_bytes(pixels));
  // Images are written under the name plus ".part" first; none may be left once the dumper is
  // gone.
  EXPECT_FALSE(fs::exists(files[0].string() + ".part"));
}

TEST_F(TextureDumperTest, AHashRangeDumpsTheAreaItCovers) {
  const gpu::TextureState t = texture(kWindow, 256, 256);
  TextureKeyOptions options;  // an open pack's, with a range
  // The range is looked up by address and texture size, and its value is width, then height: 128 x
  // 64 out of 256 x 256.
  options.hash_ranges[hash_range_key(kWindow, 256, 256)] = {128, 64};
  const std::vector<std::uint32_t> pixels = texels(256, 256, 2);
  {
    auto dumper = TextureDumper::start(dump_dir());
    dumper->dump(memory_, t, 0, options, pixels);
  }
  const fs::path file = dump_dir() / (texture_key_text(key_of(t, options)) + ".png");
  ASSERT_TRUE(fs::exists(file));
  EXPECT_TRUE(pngcheck_accepts(file));
  const PillowImage image = pillow_read(file);
  ASSERT_EQ(image.width, 128u);
  ASSERT_EQ(image.height, 64u);
  std::vector<std::uint32_t> area;
  // Row y starts at word y * 256 and gives its first 128 words. The last row, 63, covers words
  // 16128 to 16255. Copying 128 * 64 consecutive words instead would run on into the right half of
  // the rows.
  for (std::size_t y = 0; y < 64; ++y) area.insert(area.end(), &pixels[y * 256], &pixels[y * 256 + 128]);
  EXPECT_EQ(image.rgba, as_bytes(area)) << "the top-left area";

  // A 512-high texture hashed over 272 rows: the key covers 272 rows, the
  // image has all 512.
  const gpu::TextureState tall = texture(kWindow, 16, 512);
  const std::vector<std::uint32_t> tall_pixels = texels(16, 512, 3);
  {
    auto dumper = TextureDumper::start(dump_dir());
    // The row count goes into the key, so key_of below must be given the same 272 or it would name
    // a different file.
    dumper->dump(memory_, tall, 272, texture_dump_key_options(), tall_pixels);
  }
  const PillowImage tall_image =
      pillow_read(dump_dir() / (texture_key_text(key_of(tall, texture_dump_key_options(), 272)) + ".png"));
  EXPECT_EQ(tall_image.height, 512u);
  EXPECT_EQ(tall_image.rgba, as_bytes(tall_pixels));
}

// The writer is held before it takes its first job, so nothing leaves the queue while 300
// different keys arrive. The first 257 stay queued and the last 43 are dropped, yet all 300 are
// remembered as dumped.
TEST_F(TextureDumperTest, AStalledWriterQueuesAtMost257Jobs) {
  Gate gate;
  auto dumper = TextureDumper::start(dump_dir(), gate.hold());
  const std::vector<std::uint32_t> pixels = texels(8, 8, 4);
  TextureKeyOptions options;  // addresses included: 300 keys from one content
  std::vector<std::string> names;
  for (std::uint32_t i = 0; i < 300; ++i) {
    const gpu::TextureState t = texture(kWindow + i * 0x100, 8, 8);
    dumper->dump(memory_, t, 0, options, pixels);
    names.push_back(texture_key_text(key_of(t, options)) + ".png");
  }
  {
    // The writer thread shares the queue and the key set, so both are read under the dumper's
    // mutex. This also relies on the hook being called without that mutex held, or the lock would
    // wait for the gate.
    std::lock_guard lock(dumper->mutex);
    EXPECT_EQ(dumper->queue.size(), 257u);
    EXPECT_EQ(dumper->dumped.size(), 300u);
  }
  // A dropped key is not taken again while the dumper lives.
  dumper->dump(memory_, texture(kWindow + 299 * 0x100, 8, 8), 0, options, pixels);
  // Must come before the reset: the destructor waits for the queued jobs to be written, and the
  // writer cannot write them while it is held at the gate.
  gate.release();
  dumper.reset();
  const std::vector<fs::path> files = pngs_in(dump_dir());
  EXPECT_EQ(files.size(), 257u);
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Jobs are kept in the order of arrival, so names[256] is the last one written and names[257]
    // the first one missing.
    EXPECT_EQ(fs::exists(dump_dir() / names[i]), i < 257) << i;
  }
  EXPECT_TRUE(pngcheck_accepts_all(files));
}

TEST_F(TextureDumperTest, QueuedJobsAreWrittenBeforeTheDestructorReturns) {
  // The writer is held until the dumper stops, so every job is still queued then.
  TextureDumper* self = nullptr;
  // The hook captures self and this mutex by reference, so both are declared before the dumper and
  // destroyed after it.
  std::mutex self_mutex;
  auto dumper = TextureDumper::start(dump_dir(), [&] {
    TextureDumper* d = nullptr;
    {
      std::lock_guard lock(self_mutex);
      d = self;
    }
    // The hook polls with its own copy of the pointer. If that copy is null, the wait lasts its
    // full twenty seconds, whatever self becomes later.
    wait_until([d] {
      if (d == nullptr) return false;
      // Locks the dumper's own mutex, which is not recursive, so the dumper has to call the hook
      // without holding it.
      std::lock_guard lock(d->mutex);
      return d->stopping;
    });
  });
  {
    std::lock_guard lock(self_mutex);
    // Set before the first dump, so a hook that runs for a queued job finds the dumper.
    self = dumper.get();
  }
  const TextureKeyOptions options = texture_dump_key_options();
  for (std::uint32_t i = 0; i < 10; ++i) {
    // Each offset reads different seeded bytes, so the ten keys differ even when the address is
    // not part of them.
    dumper->dump(memory_, texture(kWindow + i * 0x400, 16, 16), 0, options, texels(16, 16, i));
  }
  {
    std::lock_guard lock(dumper->mutex);
    EXPECT_EQ(dumper->queue.size(), 10u) << "the writer is held before it takes a job";
  }
  // Stopping is what lets the hook return, so all ten files are written while the destructor runs.
  dumper.reset();
  EXPECT_EQ(pngs_in(dump_dir()).size(), 10u);
}

TEST_F(TextureDumperTest, ExistingFilesAreNeverReplaced) {
  const gpu::TextureState t = texture(kWindow, 16, 16);
  const TextureKeyOptions options = texture_dump_key_options();
  const fs::path file = dump_dir() / (texture_key_text(key_of(t, options)) + ".png");
  // The content is not even a PNG: the name alone is enough for the dumper to leave a file alone.
  write_text(file, "mine");
  {
    auto dumper = TextureDumper::start(dump_dir());
    dumper->dump(memory_, t, 0, options, texels(16, 16, 5));
  }
  EXPECT_EQ(read_text(file), "mine");
}

TEST_F(TextureDumperTest, AFolderThatCannotBeWrittenIsNotedOnce) {
  // A regular file in the middle of the path makes creating the folder fail for every user, root
  // included, which permission bits would not do.
  write_text(dir_ / "blocker", "a file where the folder should be");
  const fs::path folder = dir_ / "blocker" / "dumps";
  ::testing::internal::CaptureStderr();
  {
    auto dumper = TextureDumper::start(folder);
    for (std::uint32_t i = 0; i < 3; ++i) {
      dumper->dump(memory_, texture(kWindow + i * 0x400, 16, 16), 0, texture_dump_key_options(), texels(16, 16, i));
    }
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Appending an empty path adds the trailing separator, so the expected text runs up to where the
  // file name begins.
  const std::string head = "[texpack] cannot write " + (folder / "").string();
  const std::size_t at = err.find(head);
  ASSERT_NE(at, std::string::npos) << err;
  // Searching from at + 1 skips the note already found; three failed images must not add a second
  // one.
  EXPECT_EQ(err.find("[texpack] cannot write", at + 1), std::string::npos) << "one note: " << err;
  // The single note ends with an image's final name, without ".part", and nothing is printed after
  // it.
  EXPECT_EQ(err.substr(err.size() - 5), ".png\n");
}

TEST_F(TextureDumperTest, ADumpFolderOpensAsAPackWithTheSamePixels) {
  std::vector<gpu::TextureState> textures = {texture(kWindow, 32, 32), texture(kWindow + 0x2000, 16, 8),
                                             texture(kWindow + 0x4000, 8, 64)};
  std::vector<std::vector<std::uint32_t>> pixels;
  {
    auto dumper = TextureDumper::start(dump_dir());
    for (std::size_t i = 0; i < textures.size(); ++i) {
      // Seeds 7, 8 and 9 give each texture its own pixels, so a mix-up between files would show in
      // the comparison below.
      pixels.push_back(texels(textures[i].width, textures[i].height, static_cast<std::uint32_t>(i) + 7));
      dumper->dump(memory_, textures[i], 0, texture_dump_key_options(), pixels.back());
    }
  }
  std::string error;
  const auto pack = open_texture_pack(dump_dir(), "TQWZ73461", error, 8, kReplacementBytesInFlightCap);
  ASSERT_NE(pack, nullptr) << error;
  // The pack takes its options from the dumped textures.ini, where kind 1 goes with "hash =
  // xxh64". Lookups need the same options as the dump, or the keys would not match the file names.
  EXPECT_EQ(pack->options.hash_kind, 1);
  EXPECT_TRUE(pack->options.ignore_address);
  EXPECT_EQ(pack->hashes.size(), textures.size());
  for (std::size_t i = 0; i < textures.size(); ++i) {
    const auto r = pack->find_replacement(memory_, textures[i], 0);
    ASSERT_NE(r, nullptr) << i;
    pack->request_load(*r);
    // Any state from decoded upwards ends the wait, so a load that ends in another such state
    // fails at the next assertion instead of running into the time limit. The acquire load orders
    // the reads of size and pixels below after the loader thread's writes.
    ASSERT_TRUE(wait_until([&] { return r->state.load(std::memory_order_acquire) >= kReplacementDecoded; }));
    ASSERT_EQ(r->state.load(std::memory_order_acquire), kReplacementDecoded);
    EXPECT_EQ(r->width, textures[i].width);
    EXPECT_EQ(r->height, textures[i].height);
    EXPECT_EQ(r->pixels, as_bytes(pixels[i])) << i;
    pack->finish_upload(*r);
  }
}

TEST_F(TextureDumperTest, PlantedLinksAreNeverWrittenThrough) {
  // An image goes through its name plus ".part"; a link at the final name
  // counts as a file already there (never replaced) or, dangling, is
  // replaced by the image.
  const gpu::TextureState t = texture(kWindow, 16, 8);
  const std::vector<std::uint32_t> pixels = texels(16, 8, 4);
  const TextureKeyOptions options = texture_dump_key_options();
  const std::string name = texture_key_text(key_of(t, options)) + ".png";
  const testing_support::PlantedLinkWriter writer{
      "dumped texture", {{name, ".part"}, {"textures.ini", ".part"}}, [&](const fs::path& folder) {
        // The dumper lives only inside this callable, so its files are finished when the callable
        // returns and the links can be examined.
        TextureDumper dumper(folder);
        dumper.dump(memory_, t, 0, options, pixels);
      }};
  testing_support::expect_planted_links_left_alone(writer, dir_ / "links");
}

TEST_F(TextureDumperTest, TheSwitchStartsADumper) {
  ::unsetenv("FARROW_TEXTURE_DUMP");
  // An unset variable gives no folder, and an empty one likewise starts no dumper.
  EXPECT_EQ(texture_dump_folder(), std::nullopt);
  EXPECT_EQ(start_texture_dump(), nullptr);
  ::setenv("FARROW_TEXTURE_DUMP", "", 1);
  EXPECT_EQ(start_texture_dump(), nullptr);
  ::setenv("FARROW_TEXTURE_DUMP", dump_dir().c_str(), 1);
  ::testing::internal::CaptureStdout();
  auto dumper = start_texture_dump();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[texpack] writing new textures to " + dump_dir().string() + "\n");
  ASSERT_NE(dumper, nullptr);
  EXPECT_EQ(dumper->folder, dump_dir());
  // Stopping twice must be harmless, and the destructor still runs after both calls.
  dumper->stop();
  dumper->stop();
  EXPECT_TRUE(fs::exists(dump_dir() / "textures.ini"));
}

TEST_F(TextureDumperTest, PngWriterRefusesBadSizesAndSpans) {
  const std::vector<std::uint8_t> four(16, 9);
  const fs::path file = dir_ / "out.png";
  struct Case {
    const char* what;
    std::size_t bytes;
    std::uint32_t width, height;
  };
  // A valid span holds exactly width * height * 4 bytes, so 2 x 2 needs 16; 12 and 20 miss it on
  // either side. The zero sizes come with an empty span that matches them, so only the dimension
  // can be refused. 0x10000 * 0x2000 is 0x20000000, one pixel over the limit, reached with modest
  // sides.
  const std::vector<Case> cases = {
      {"width 0", 0, 0, 4},
      {"height 0", 0, 4, 0},
      {"a short span", 12, 2, 2},
      {"a long span", 20, 2, 2},
      {"more than 0x1FFFFFFF pixels", 16, 0x20000000u, 1},
      {"exactly 0x20000000 pixels", 16, 0x10000u, 0x2000u},
  };
  std::vector<std::uint8_t> bytes(64, 1);
  for (const Case& c : cases) {
    EXPECT_FALSE(write_png_rgba(file, std::span(bytes.data(), c.bytes), c.width, c.height, false, false)) << c.what;
    EXPECT_FALSE(fs::exists(file)) << c.what;
    EXPECT_FALSE(fs::exists(dir_ / "out.png.part")) << c.what;
  }
  // Size and span fit here, so the missing folder alone causes the refusal: the writer does not
  // create it.
  EXPECT_FALSE(write_png_rgba(dir_ / "missing" / "out.png", four, 2, 2, false, false)) << "no folder";
}

TEST_F(TextureDumperTest, PngWriterFlags) {
  // Six RGBA pixels for a 3 x 2 image. The second has colour 1, 2, 3 under alpha 0, which shows
  // that colour survives full transparency.
  const std::vector<std::uint8_t> pixels = {10, 20, 30, 40, 1, 2, 3, 0, 250, 251, 252, 253, 7, 8, 9, 128,
                                            0,  0,  0,  0,  255, 255, 255, 255};
  struct Case {
    const char* name;
    // swap exchanges the first and third byte of each pixel, and opaque sets the fourth to 255:
    // 10, 20, 30, 40 becomes 30, 20, 10, 255 with both.
    bool swap, opaque;
    std::vector<std::uint8_t> expected;
  };
  const std::vector<Case> cases = {
      {"plain.png", false, false, pixels},
      {"swapped.png", true, false, {30, 20, 10, 40, 3, 2, 1, 0, 252, 251, 250, 253, 9, 8, 7, 128, 0, 0, 0, 0, 255, 255, 255, 255}},
      {"opaque.png", false, true, {10, 20, 30, 255, 1, 2, 3, 255, 250, 251, 252, 255, 7, 8, 9, 255, 0, 0, 0, 255, 255, 255, 255, 255}},
      {"both.png", true, true, {30, 20, 10, 255, 3, 2, 1, 255, 252, 251, 250, 255, 9, 8, 7, 255, 0, 0, 0, 255, 255, 255, 255, 255}},
  };
  for (const Case& c : cases) {
    const fs::path file = dir_ / c.name;
    ASSERT_TRUE(write_png_rgba(file, pixels, 3, 2, c.swap, c.opaque)) << c.name;
    EXPECT_TRUE(pngcheck_accepts(file)) << c.name;
    const PillowImage image = pillow_read(file);
    EXPECT_EQ(image.width, 3u);
    EXPECT_EQ(image.height, 2u);
    // The file keeps its alpha channel even when every pixel was made opaque.
    EXPECT_EQ(image.mode, "RGBA");
    EXPECT_EQ(image.rgba, c.expected) << c.name;
  }
  EXPECT_EQ(pixels[0], 10) << "the caller's pixels are left alone";

  // An existing file is replaced whole.
  write_text(dir_ / "plain.png", std::string(100000, 'x'));
  // Unlike the dumper, the writer itself does replace a file. The old one is far longer than a 3 x
  // 2 PNG, so a tail left behind would make pngcheck complain.
  ASSERT_TRUE(write_png_rgba(dir_ / "plain.png", pixels, 3, 2, false, false));
  EXPECT_TRUE(pngcheck_accepts(dir_ / "plain.png"));
}

}  // namespace
}  // namespace velmora
