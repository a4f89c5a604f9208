// Replacement loading: the lookup and its shared records, the loader threads
// with their cap, PNG decoding of every colour type against Pillow's material,
// the canvas of hash ranges, the refusals, and the end of a pack's life.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "base/switches.h"
#include "capped_wait.h"
#include "texpack/pack_discovery.h"
#include "texpack/replacement_loading.h"
#include "texpack_test_support.h"

namespace velmora {
namespace {

using namespace texpack_test;

// Exercises a pack's path from textures.ini to decoded pixels. A test writes image files and an
// ini that maps keys of textures in emulated memory to them, opens the pack, looks up a shared
// record for each texture and queues it for the loader threads. The record's atomic state is the
// handover point: a test polls it until the record is decoded or failed, and only then reads the
// pixels. finish_upload plays the renderer's part and gives the bytes back to the cap. The ini
// must be written before the pack is opened.
constexpr const char* kReplacementLoadingDisc = "TQWZ73461";

class ReplacementLoadingTest : public TexpackTest {
 protected:
  // A subfolder of dir_, so that a test can place files beside the pack yet outside it, as the
  // symbolic link test does.
  fs::path pack_dir() const { return dir_ / "pack"; }

  // textures.ini of the pack: the options lines, then one [hashes] line per
  // entry, then extra sections.
  void write_ini(const std::vector<std::pair<TextureKey, std::string>>& entries, const std::string& options = "",
                 const std::string& extra = "") {
    // The options land inside [options], ahead of [hashes]. The extra text follows the last hash
    // entry, so it has to begin with a section header of its own. An entry with an empty file name
    // gives "key = ", which tells the pack to keep the game's texture.
    std::string text = "[options]\nhash = xxh64\n" + options + "\n[hashes]\n";
    for (const auto& [key, file] : entries) text += texture_key_text(key) + " = " + file + "\n";
    write_text(pack_dir() / "textures.ini", text + extra);
  }

  // The fixtures script also leaves the expected raw pixels beside the image, under the same name
  // plus ".rgba". The ASSERT in here returns from this helper only; the calling test carries on
  // after a failure.
  void make_image(const fs::path& file, unsigned width, unsigned height, int seed = 1) {
    fs::create_directories(file.parent_path());
    // Starts as a failure, so a command that never reports a status is not taken for a success.
    int status = -1;
    run_command(python() + " " + fixtures_script() + " image " + quoted(file) + " " + std::to_string(width) + " " +
                    std::to_string(height) + " " + std::to_string(seed),
                &status);
    ASSERT_EQ(status, 0) << file;
  }

  // The default of 4 hardware threads gives one loader, so images are taken one at a time. A
  // failure is only an EXPECT here, since ASSERT cannot return from a function with a result;
  // callers check for null themselves.
  std::unique_ptr<TexturePack> open(unsigned hardware_threads = 4,
                                    std::uint64_t cap = kReplacementBytesInFlightCap) {
    std::string error;
    auto pack = open_texture_pack(pack_dir(), kReplacementLoadingDisc, error, hardware_threads, cap);
    EXPECT_NE(pack, nullptr) << error;
    return pack;
  }

  // The acquire load makes what a loader wrote before publishing the state, such as pixels and
  // size, visible to the caller. An uploaded record does not count as settled, so this must be
  // awaited before finish_upload is called.
  static bool settled(const Replacement& r) {
    const std::uint8_t state = r.state.load(std::memory_order_acquire);
    return state == kReplacementDecoded || state == kReplacementFailed;
  }

  // Loader threads change the queue, so it is read under its mutex. The result is a snapshot and
  // may be out of date on return unless the loaders are known to be idle or waiting.
  static std::size_t queued(TexturePack& pack) {
    std::lock_guard lock(pack.queue_mutex);
    return pack.queue.size();
  }

  // Bytes of decoded pixels that wait for their upload, at four bytes a pixel.
  static std::uint64_t in_flight(TexturePack& pack) {
    std::lock_guard lock(pack.queue_mutex);
    return pack.bytes_in_flight;
  }

  // How many loaders are waiting because the cap is reached. Tests wait for this count instead of
  // sleeping and hoping that a loader has paused.
  static unsigned at_cap(TexturePack& pack) {
    std::lock_guard lock(pack.queue_mutex);
    return pack.loaders_at_cap;
  }
};

TEST_F(ReplacementLoadingTest, LoaderCountFollowsTheHardwareThreads) {
  // The step lies between 7 and 8 threads, and 16 threads still give no more than two loaders.
  // Zero is a real input: std::thread::hardware_concurrency may return it when the count is
  // unknown.
  const std::vector<std::pair<unsigned, unsigned>> cases = {{16, 2}, {12, 2}, {8, 2}, {7, 1}, {6, 1}, {4, 1}, {1, 1},
                                                            {0, 1}};
  for (const auto& [threads, loaders] : cases) EXPECT_EQ(texture_pack_loader_count(threads), loaders) << threads;

  // a.png is never created: opening a pack succeeds without it, because an image is read only once
  // it is requested.
  write_ini({{TextureKey{1, 2}, "a.png"}});
  for (const auto& [threads, loaders] : std::vector<std::pair<unsigned, unsigned>>{{16, 2}, {8, 2}, {6, 1}, {0, 1}}) {
    const auto pack = open(threads);
    ASSERT_NE(pack, nullptr);
    EXPECT_EQ(pack->loaders.size(), loaders) << threads;
  }
  std::string error;
  // A missing folder yields null and a message rather than an exception.
  EXPECT_EQ(open_texture_pack(dir_ / "missing", kReplacementLoadingDisc, error), nullptr);
  EXPECT_EQ(error, "no texture pack folder at " + (dir_ / "missing").string());
}

TEST_F(ReplacementLoadingTest, LookupSharesOneRecordPerImage) {
  // Even at four bytes a pixel the largest of these, 64x32, takes 0x2000 bytes, so steps of 0x4000
  // keep the textures from overlapping in memory.
  const gpu::TextureState first = texture(kWindow, 64, 32);
  const gpu::TextureState second = texture(kWindow + 0x4000, 16, 16);
  const gpu::TextureState kept = texture(kWindow + 0x8000, 16, 16);
  const gpu::TextureState other = texture(kWindow + 0xC000, 32, 32);
  const gpu::TextureState unlisted = texture(kWindow + 0x10000, 16, 16);
  write_ini({{key_of(first), "shared.png"}, {key_of(second), "shared.png"}, {key_of(kept), ""},
             {key_of(other), "other.png"}},
            "", "[filtering]\n" + texture_key_text(key_of(first)) + " = Nearest\n");
  const auto pack = open();
  ASSERT_NE(pack, nullptr);

  // The order of these two lookups matters. The first one makes the record and fills in its sizes,
  // so the record says 64x32 although the second texture is 16x16.
  const auto a = pack->find_replacement(memory_, first, 0);
  const auto b = pack->find_replacement(memory_, second, 0);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b) << "two keys naming shared.png share one record";
  EXPECT_EQ(a->file, "shared.png");
  EXPECT_EQ(a->path, pack_dir() / "shared.png");
  EXPECT_EQ(a->texture_width, 64u);
  EXPECT_EQ(a->texture_height, 32u);
  // Without a hash range the hashed area is the whole texture.
  EXPECT_EQ(a->hashed_width, 64u);
  EXPECT_EQ(a->hashed_height, 32u);
  EXPECT_EQ(a->filtering, 1) << "the filtering mode comes from the pack's map";
  EXPECT_EQ(a->state.load(), kReplacementNew);
  EXPECT_EQ(a->gpu, nullptr);

  const auto c = pack->find_replacement(memory_, other, 0);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->filtering, 0) << "no entry in the filtering map";
  EXPECT_EQ(pack->find_replacement(memory_, kept, 0), nullptr) << "the pack keeps the game's texture";
  EXPECT_EQ(pack->find_replacement(memory_, unlisted, 0), nullptr);
  // Format 11 gives no key, so the lookup ends before the pack's entries matter, even though the
  // address is that of a listed texture.
  EXPECT_EQ(pack->find_replacement(memory_, texture(kWindow, 16, 16, 11), 0), nullptr) << "no key";
  // One record for shared.png and one for other.png; the lookups that found nothing left no record
  // behind.
  EXPECT_EQ(pack->replacements.size(), 2u);

  // A pack-wide filtering default applies to a record made afterwards.
  write_ini({{key_of(other), "other.png"}}, "", "[filtering]\n0 = linear\n");
  const auto again = open();
  ASSERT_NE(again, nullptr);
  // Mode 2 is linear and mode 1, above, is nearest; 0 means that the pack says nothing.
  EXPECT_EQ(again->find_replacement(memory_, other, 0)->filtering, 2);
}

TEST_F(ReplacementLoadingTest, RequestLoadOnlyQueuesNewRecords) {
  const gpu::TextureState t = texture(kWindow, 16, 16);
  write_ini({{key_of(t), "a.png"}});
  // Without loaders the queue keeps what is requested.
  std::string error;
  // find_texture_pack reads the pack but starts no threads; with open_texture_pack a loader could
  // empty the queue before the test counts it.
  const auto pack = find_texture_pack(pack_dir(), kReplacementLoadingDisc, error);
  ASSERT_NE(pack, nullptr) << error;
  const auto r = pack->find_replacement(memory_, t, 0);
  ASSERT_NE(r, nullptr);
  // The states are set by hand to show that the state alone decides. Queuing a decoded record
  // again would decode it twice, and queuing a failed one would repeat its error.
  for (std::uint8_t state : {kReplacementQueued, kReplacementDecoded, kReplacementUploaded, kReplacementFailed}) {
    r->state = state;
    pack->request_load(*r);
    EXPECT_EQ(r->state.load(), state);
    EXPECT_EQ(queued(*pack), 0u) << int{state};
  }
  r->state = kReplacementNew;
  pack->request_load(*r);
  // The first call has already moved the record from new to queued, so this one finds nothing to
  // do.
  pack->request_load(*r);
  EXPECT_EQ(r->state.load(), kReplacementQueued);
  EXPECT_EQ(queued(*pack), 1u) << "queued once";
}

TEST_F(ReplacementLoadingTest, DecodesEveryColourTypeAndDepth) {
  fs::create_directories(pack_dir());
  int status = -1;
  run_command(python() + " " + fixtures_script() + " make " + quoted(pack_dir()), &status);
  ASSERT_EQ(status, 0);
  const std::vector<std::string> files = {"grey1.png",   "grey2.png",       "grey4.png",        "grey8.png",
                                          "grey16.png",  "greyalpha8.png",  "greyalpha16.png",  "rgb8.png",
                                          "rgb16.png",   "rgba8.png",       "rgba16.png",       "palette1.png",
                                          "palette2.png", "palette4.png",   "palette8.png"};
  std::vector<std::pair<TextureKey, std::string>> entries;
  std::vector<gpu::TextureState> textures;
  for (std::size_t i = 0; i < files.size(); ++i) {
    textures.push_back(texture(kWindow + static_cast<std::uint32_t>(i) * 0x1000, 16, 16));
    entries.emplace_back(key_of(textures.back()), files[i]);
  }
  write_ini(entries);
  // 8 hardware threads give two loaders, so the images may finish in any order. Each record is
  // therefore awaited by its index.
  const auto pack = open(8);
  ASSERT_NE(pack, nullptr);
  std::vector<std::shared_ptr<Replacement>> records;
  for (const auto& t : textures) {
    records.push_back(pack->find_replacement(memory_, t, 0));
    ASSERT_NE(records.back(), nullptr);
    pack->request_load(*records.back());
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    const Replacement& r = *records[i];
    ASSERT_TRUE(wait_until([&] { return settled(r); })) << files[i];
    // settled() is also true for a failure, so the outcome is checked on its own before the pixels
    // are compared.
    ASSERT_EQ(r.state.load(std::memory_order_acquire), kReplacementDecoded) << files[i];
    // The images are 5x3 while the textures are 16x16: without a hash range the image keeps its
    // own size.
    EXPECT_EQ(r.width, 5u);
    EXPECT_EQ(r.height, 3u);
    EXPECT_EQ(r.pixels, read_bytes(pack_dir() / (files[i] + ".rgba"))) << files[i];
  }
  // 16-bit grey: equal colour channels, alpha 255.
  const std::vector<std::uint8_t>& grey = records[4]->pixels;
  for (std::size_t p = 0; p < grey.size(); p += 4) {
    EXPECT_EQ(grey[p], grey[p + 1]);
    EXPECT_EQ(grey[p], grey[p + 2]);
    EXPECT_EQ(grey[p + 3], 255);
  }
  // Palette transparency: the first pixel uses entry 0, which is transparent.
  for (std::size_t i = 11; i < 15; ++i) EXPECT_EQ(records[i]->pixels[3], 0) << files[i];
  // 15 images of 5 x 3 pixels at 4 bytes make 900 bytes, all still held because nothing has been
  // uploaded yet.
  EXPECT_EQ(in_flight(*pack), files.size() * 5 * 3 * 4);
  for (const auto& r : records) pack->finish_upload(*r);
  EXPECT_EQ(in_flight(*pack), 0u);
  EXPECT_EQ(records[0]->state.load(), kReplacementUploaded);
  EXPECT_TRUE(records[0]->pixels.empty());
  // clear() alone would empty the vector but keep its allocation, so empty() does not prove that
  // the memory was given back.
  EXPECT_EQ(records[0]->pixels.capacity(), 0u) << "the memory is released";
}

TEST_F(ReplacementLoadingTest, RefusedImagesFailOnceAndAreNeverTriedAgain) {
  fs::create_directories(pack_dir());
  int status = -1;
  run_command(python() + " " + fixtures_script() + " make " + quoted(pack_dir()), &status);
  ASSERT_EQ(status, 0);
  // 205 bytes, so this file is refused for its contents and not for being empty, which is the next
  // case.
  write_text(pack_dir() / "stone.dds", "DDS |" + std::string(200, '\0'));
  write_text(pack_dir() / "empty.png", "");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"big.png", "too large"},
      {"stone.dds", "not a PNG image"},
      {"missing.png", "missing or unreadable"},
      {"empty.png", "missing or unreadable"},
      {"trunc.png", ""},  // the decoder's own reason
  };
  std::vector<std::pair<TextureKey, std::string>> entries;
  std::vector<gpu::TextureState> textures;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    textures.push_back(texture(kWindow + static_cast<std::uint32_t>(i) * 0x1000, 16, 16));
    entries.emplace_back(key_of(textures.back()), cases[i].first);
  }
  write_ini(entries);
  const auto pack = open(8);
  ASSERT_NE(pack, nullptr);
  ::testing::internal::CaptureStderr();
  std::vector<std::shared_ptr<Replacement>> records;
  for (const auto& t : textures) {
    records.push_back(pack->find_replacement(memory_, t, 0));
    pack->request_load(*records.back());
  }
  // The result is only collected here and asserted after the capture has ended, so that a timeout
  // does not leave stderr redirected for later tests. Reading the output right after the state
  // settles also relies on the loader printing its message before it publishes the failure.
  bool all = true;
  for (const auto& r : records) all = all && wait_until([&] { return settled(*r); });
  // Asked again: nothing is queued, nothing printed.
  for (const auto& r : records) pack->request_load(*r);
  // A fresh lookup returns the same failed record, so going through the pack again does not bring
  // about another attempt.
  for (const auto& t : textures) pack->request_load(*pack->find_replacement(memory_, t, 0));
  EXPECT_EQ(queued(*pack), 0u);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(all);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(records[i]->state.load(), kReplacementFailed) << cases[i].first;
    EXPECT_TRUE(records[i]->pixels.empty());
    const std::string head = "[texpack] cannot use " + cases[i].first + ": ";
    const std::size_t at = err.find(head);
    ASSERT_NE(at, std::string::npos) << err;
    // Searching on from one character past the first match finds any second copy of the message.
    EXPECT_EQ(err.find(head, at + 1), std::string::npos) << "printed once: " << err;
    // Cuts out the text between the head and the end of the line. For "[texpack] cannot use
    // big.png: too large" at position 0 the head is 30 characters and the newline is at 39, which
    // leaves 9 characters, "too large".
    const std::string reason = err.substr(at + head.size(), err.find('\n', at) - at - head.size());
    if (cases[i].second.empty()) {
      EXPECT_FALSE(reason.empty()) << cases[i].first;
    } else {
      EXPECT_EQ(reason, cases[i].second) << cases[i].first;
    }
  }
  // A refused image leaves nothing counted against the cap; otherwise failures would slowly use up
  // the room and stall the loaders.
  EXPECT_EQ(in_flight(*pack), 0u);
}

TEST_F(ReplacementLoadingTest, FindsFilesWhateverTheirCaseAndStaysInsideThePack) {
  make_image(pack_dir() / "grass.png", 4, 4, 1);
  make_image(pack_dir() / "sub" / "rock.png", 2, 2, 2);
  make_image(pack_dir() / "real" / "inner.png", 3, 1, 3);
  make_image(dir_ / "outside" / "secret.png", 2, 2, 4);
  fs::create_symlink(dir_ / "outside" / "secret.png", pack_dir() / "link.png");
  fs::create_symlink(pack_dir() / "real" / "inner.png", pack_dir() / "inner-link.png");
  // Here the link is a folder in the middle of the path and secret.png itself is a regular file,
  // so looking only at the last part of the path would not notice that it leads outside.
  fs::create_directory_symlink(dir_ / "outside", pack_dir() / "outdir");
  const std::vector<std::string> files = {"Grass.PNG", "SUB/Rock.png", "inner-link.png", "link.png",
                                          "outdir/secret.png"};
  std::vector<std::pair<TextureKey, std::string>> entries;
  std::vector<gpu::TextureState> textures;
  for (std::size_t i = 0; i < files.size(); ++i) {
    textures.push_back(texture(kWindow + static_cast<std::uint32_t>(i) * 0x1000, 16, 16));
    entries.emplace_back(key_of(textures.back()), files[i]);
  }
  write_ini(entries);
  const auto pack = open(8);
  ASSERT_NE(pack, nullptr);
  ::testing::internal::CaptureStderr();
  std::vector<std::shared_ptr<Replacement>> records;
  for (const auto& t : textures) {
    records.push_back(pack->find_replacement(memory_, t, 0));
    pack->request_load(*records.back());
  }
  bool all = true;
  for (const auto& r : records) all = all && wait_until([&] { return settled(*r); });
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(all);
  EXPECT_EQ(records[0]->state.load(), kReplacementDecoded) << "Grass.PNG loads grass.png";
  EXPECT_EQ(records[0]->pixels, read_bytes(pack_dir() / "grass.png.rgba"));
  EXPECT_EQ(records[1]->state.load(), kReplacementDecoded) << "SUB/Rock.png loads sub/rock.png";
  EXPECT_EQ(records[1]->pixels, read_bytes(pack_dir() / "sub" / "rock.png.rgba"));
  EXPECT_EQ(records[2]->state.load(), kReplacementDecoded) << "a link to a file of the pack is fine";
  EXPECT_EQ(records[3]->state.load(), kReplacementFailed);
  EXPECT_EQ(records[4]->state.load(), kReplacementFailed);
  EXPECT_NE(err.find("[texpack] cannot use link.png: outside the pack\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[texpack] cannot use outdir/secret.png: outside the pack\n"), std::string::npos) << err;
  // Finding a file under a different case is not reported as a problem.
  EXPECT_EQ(err.find("Grass"), std::string::npos) << err;
}

TEST_F(ReplacementLoadingTest, HashRangeImagesSitOnACanvasOfTheWholeTexture) {
  const gpu::TextureState t = texture(kWindow, 128, 128);
  TextureKeyOptions options;
  // The key in the ini must be hashed over the same 64x64 range that the pack will use. A key made
  // with default options would cover the full 128x128 and the lookup would miss.
  options.hash_ranges[hash_range_key(kWindow, 128, 128)] = {64, 64};
  make_image(pack_dir() / "range.png", 256, 256, 5);
  // The address is written out here and has to equal kWindow, or the range would not apply to this
  // texture.
  write_ini({{key_of(t, options), "range.png"}}, "", "[hashranges]\n0x08800000,128,128 = 64,64\n");
  const auto pack = open();
  ASSERT_NE(pack, nullptr);
  const auto r = pack->find_replacement(memory_, t, 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->hashed_width, 64u);
  EXPECT_EQ(r->hashed_height, 64u);
  pack->request_load(*r);
  ASSERT_TRUE(wait_until([&] { return settled(*r); }));
  ASSERT_EQ(r->state.load(std::memory_order_acquire), kReplacementDecoded);
  // The 256-pixel image covers the 64 hashed pixels, a scale of 4, so the whole 128-pixel texture
  // needs a canvas of 128 x 4 = 512.
  ASSERT_EQ(r->width, 512u);
  ASSERT_EQ(r->height, 512u);
  ASSERT_EQ(r->pixels.size(), 512u * 512 * 4);
  const std::vector<std::uint8_t> image = read_bytes(pack_dir() / "range.png.rgba");
  bool image_kept = true, rest_clear = true;
  for (std::size_t y = 0; y < 512; ++y) {
    for (std::size_t x = 0; x < 512; ++x) {
      for (std::size_t c = 0; c < 4; ++c) {
        // Rows differ in length between the two buffers: the pixel at x 1, y 2 starts at byte (2 x
        // 512 + 1) x 4 = 4100 on the canvas but at (2 x 256 + 1) x 4 = 2052 in the image.
        const std::uint8_t got = r->pixels[(y * 512 + x) * 4 + c];
        if (x < 256 && y < 256) {
          image_kept = image_kept && got == image[(y * 256 + x) * 4 + c];
        } else {
          rest_clear = rest_clear && got == 0;
        }
      }
    }
  }
  EXPECT_TRUE(image_kept) << "the image fills the top-left quarter";
  EXPECT_TRUE(rest_clear) << "the rest is transparent black";
  // The cap is charged for the canvas, 1,048,576 bytes, and not for the 262,144 bytes of the image
  // alone.
  EXPECT_EQ(in_flight(*pack), 512u * 512 * 4);
}

TEST_F(ReplacementLoadingTest, LoadersPauseAtTheCapUntilAnUploadMakesRoom) {
  // 4096 bytes an image, so the cap of two images is 8192.
  constexpr std::uint64_t kImage = 32 * 32 * 4;
  std::vector<std::pair<TextureKey, std::string>> entries;
  std::vector<gpu::TextureState> textures;
  for (int i = 0; i < 4; ++i) {
    const std::string file = "image" + std::to_string(i) + ".png";
    make_image(pack_dir() / file, 32, 32, i);
    textures.push_back(texture(kWindow + static_cast<std::uint32_t>(i) * 0x1000, 32, 32));
    entries.emplace_back(key_of(textures.back()), file);
  }
  write_ini(entries);
  // One loader, room for two images.
  const auto pack = open(4, 2 * kImage);
  ASSERT_NE(pack, nullptr);
  // With a second loader the order in which images are taken would not be fixed, and the checks on
  // single records below would not hold.
  ASSERT_EQ(pack->loaders.size(), 1u);
  std::vector<std::shared_ptr<Replacement>> r;
  for (const auto& t : textures) {
    r.push_back(pack->find_replacement(memory_, t, 0));
    pack->request_load(*r.back());
  }
  // A stalled renderer: the loader reports that it found the cap reached and
  // waits for room. Until an upload wakes it, it takes nothing more.
  ASSERT_TRUE(wait_until([&] { return settled(*r[0]) && settled(*r[1]) && at_cap(*pack) == 1; }));
  EXPECT_EQ(queued(*pack), 2u);
  EXPECT_EQ(in_flight(*pack), 2 * kImage);
  EXPECT_EQ(r[2]->state.load(), kReplacementQueued);
  EXPECT_EQ(r[3]->state.load(), kReplacementQueued);

  // One upload brings the total below the cap: the loader goes on, up to the
  // cap again, where it waits once more (it counted itself out when woken).
  pack->finish_upload(*r[0]);
  ASSERT_TRUE(wait_until([&] { return settled(*r[2]) && at_cap(*pack) == 1; }));
  EXPECT_EQ(r[2]->state.load(std::memory_order_acquire), kReplacementDecoded);
  // 8192 less the 4096 uploaded plus 4096 for the third image: at the cap again.
  EXPECT_EQ(in_flight(*pack), 2 * kImage);
  EXPECT_EQ(queued(*pack), 1u);
  EXPECT_EQ(r[3]->state.load(), kReplacementQueued);

  pack->finish_upload(*r[1]);
  ASSERT_TRUE(wait_until([&] { return settled(*r[3]); }));
  EXPECT_EQ(r[3]->pixels, read_bytes(pack_dir() / "image3.png.rgba"));
  EXPECT_EQ(queued(*pack), 0u);
}

TEST_F(ReplacementLoadingTest, DestroyingThePackWaitsForTheImageBeingDecoded) {
  make_image(pack_dir() / "slow.png", 8, 8, 9);
  make_image(pack_dir() / "later.png", 8, 8, 10);
  const gpu::TextureState slow_texture = texture(kWindow, 16, 16);
  const gpu::TextureState later_texture = texture(kWindow + 0x1000, 16, 16);
  write_ini({{key_of(slow_texture), "slow.png"}, {key_of(later_texture), "later.png"}});
  auto pack = open(4);
  ASSERT_NE(pack, nullptr);
  // The loader that takes slow.png stays inside its work until the test lets
  // it go on.
  std::mutex hold_mutex;
  std::condition_variable hold_changed;
  bool inside = false;
  bool released = false;
  // Set before the first request, so that no loader takes an image while the hook is being
  // assigned. It captures the test's locals by reference, so they must stay alive until the loader
  // has left it.
  pack->before_read = [&](const Replacement& r) {
    if (r.file != "slow.png") return;
    std::unique_lock lock(hold_mutex);
    inside = true;
    hold_changed.notify_all();
    testing_support::wait_within(hold_changed, lock, [&] { return released; }, "the release of slow.png's loader");
  };
  // The test's shared pointers keep both records alive after the pack is gone, which the checks at
  // the end depend on.
  const auto slow = pack->find_replacement(memory_, slow_texture, 0);
  const auto later = pack->find_replacement(memory_, later_texture, 0);
  pack->request_load(*slow);
  pack->request_load(*later);
  {
    // Waits until the loader is really at work on slow.png; were it merely queued, destroying the
    // pack could drop it.
    std::unique_lock lock(hold_mutex);
    ASSERT_TRUE(testing_support::wait_within(hold_changed, lock, [&] { return inside; }, "slow.png's loader"));
  }

  // The unique_ptr cannot be read while another thread resets it. This plain pointer stays usable
  // as long as the held loader keeps the destructor from finishing.
  TexturePack* raw = pack.get();
  std::atomic<bool> destroyed{false};
  // The reset blocks until the loader is done, and the loader waits for this test, so doing it on
  // the test's own thread would hang.
  std::thread destroyer([&] {
    pack.reset();
    destroyed = true;
  });
  // The stop flag must be seen before slow.png is released. Otherwise the loader could finish it
  // and take later.png before the pack began to close.
  const bool stopping = wait_until([&] {
    std::lock_guard lock(raw->queue_mutex);
    return raw->stop;
  });
  EXPECT_FALSE(destroyed.load()) << "the destruction waits for the decode";
  {
    // Changed under the mutex, so the waiting loader cannot miss the wake-up between testing the
    // flag and going to sleep.
    std::lock_guard lock(hold_mutex);
    released = true;
  }
  hold_changed.notify_all();
  testing_support::join_within(destroyer, "the pack's destruction");
  // Asserted only after the join: leaving the test with a joinable std::thread would end the whole
  // process.
  ASSERT_TRUE(stopping);
  EXPECT_TRUE(destroyed.load());
  EXPECT_EQ(slow->state.load(std::memory_order_acquire), kReplacementDecoded) << "the image being read was finished";
  EXPECT_EQ(slow->pixels, read_bytes(pack_dir() / "slow.png.rgba"));
  EXPECT_EQ(later->state.load(), kReplacementQueued) << "queued requests are dropped";
  EXPECT_TRUE(later->pixels.empty());
}

// An image that is a FIFO (or a device) is never opened: a loader could wait
// on it for ever, and closing the pack with it.
TEST_F(ReplacementLoadingTest, AnImageThatIsNoRegularFileIsRefused) {
  fs::create_directories(pack_dir());
  // mkfifo makes no parent folders, so the pack folder has to exist first.
  ASSERT_EQ(::mkfifo((pack_dir() / "pipe.png").c_str(), 0600), 0);
  const gpu::TextureState pipe_texture = texture(kWindow, 16, 16);
  write_ini({{key_of(pipe_texture), "pipe.png"}});
  auto pack = open(4);
  ASSERT_NE(pack, nullptr);
  const auto pipe = pack->find_replacement(memory_, pipe_texture, 0);
  ::testing::internal::CaptureStderr();
  pack->request_load(*pipe);
  const bool failed = wait_until([&] { return pipe->state.load(std::memory_order_acquire) == kReplacementFailed; });
  // Closing the pack waits for its loader, so whatever that thread prints is in the capture before
  // it is read.
  pack.reset();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(failed);
  EXPECT_EQ(err, "[texpack] cannot use pipe.png: " + (pack_dir() / "pipe.png").string() +
                     " is a FIFO (named pipe), not a regular file\n");
}

TEST_F(ReplacementLoadingTest, TraceLines) {
  ::setenv("FARROW_TRACE_TEXTURE_PACK", "1", 1);
  // Switch values are cached, so a change of the environment takes effect only after this reset.
  reset_cached_switches();
  const gpu::TextureState hit = texture(kWindow, 16, 16);
  const gpu::TextureState kept = texture(kWindow + 0x1000, 32, 16);
  const gpu::TextureState unlisted = texture(kWindow + 0x2040, 8, 4, 1);
  make_image(pack_dir() / "hit.png", 6, 2, 1);
  write_ini({{key_of(hit), "hit.png"}, {key_of(kept), ""}});
  const auto pack = open();
  ASSERT_NE(pack, nullptr);
  ::testing::internal::CaptureStdout();
  // The lookups trace on this thread and the request comes after them, so the loader's "decoded"
  // line is last and the whole output can be compared as one string.
  const auto r = pack->find_replacement(memory_, hit, 0);
  EXPECT_EQ(pack->find_replacement(memory_, kept, 0), nullptr);
  EXPECT_EQ(pack->find_replacement(memory_, unlisted, 0), nullptr);
  // A texture without a key prints nothing, so the expected text has no line for it.
  EXPECT_EQ(pack->find_replacement(memory_, texture(kWindow, 16, 16, 11), 0), nullptr);
  pack->request_load(*r);
  const bool done = wait_until([&] { return settled(*r); });
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(done);
  // Addresses are printed without padding, 0x8800000, unlike the 0x08800000 form used in the ini.
  const std::string expected = "[texpack] 0x8800000 16x16 fmt=3 key " + texture_key_text(key_of(hit)) +
                               " -> hit.png\n"
                               "[texpack] 0x8801000 32x16 fmt=3 key " +
                               texture_key_text(key_of(kept)) +
                               " (kept by the pack)\n"
                               "[texpack] 0x8802040 8x4 fmt=1 key " +
                               texture_key_text(key_of(unlisted)) +
                               " (not in the pack)\n"
                               "[texpack] decoded hit.png 6x2\n";
  EXPECT_EQ(out, expected);

  // Off: nothing.
  ::setenv("FARROW_TRACE_TEXTURE_PACK", "0", 1);
  reset_cached_switches();
  ::testing::internal::CaptureStdout();
  // This same lookup printed a "not in the pack" line while the switch was on.
  pack->find_replacement(memory_, unlisted, 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace velmora
