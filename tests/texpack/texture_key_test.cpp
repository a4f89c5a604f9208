// Texture keys against an independent reckoning in Python (python3-xxhash),
// and the order in which keys are matched.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "capped_wait.h"

#include "texpack/texture_key.h"

namespace velmora {
namespace {

// Fills one window of emulated memory with repeatable noise, writes the same bytes to a file, and
// asks both the C++ key code and a Python script for the key of the same texture; the two answers
// are compared as one line of text. The memory and the file must hold equal bytes, so both are set
// up from one buffer before each fixture test. Further tests pin the parts of a key, the textures
// that are refused one, and which entry of a map wins when several fit.
constexpr std::uint32_t kWindow = 0x08800000;
constexpr std::uint32_t kWindowSize = 0x100000;

// Only the out part of the result is used. Line ends are cut because ours() prints none; an empty
// output still fails the comparison, since ours() gives at least "none".
std::string run_command(const std::string& command) {
  std::string output = testing_support::run_shell_output(command).out;
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

class TextureKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed seed gives the same bytes on each run, so a failing case can be repeated.
    std::mt19937 random(7);
    window_.resize(kWindowSize);
    for (auto& byte : window_) byte = static_cast<std::uint8_t>(random());
    memory_.copy_in(kWindow, window_);
    // The process id and the test name keep tests that run at the same time out of each other's
    // folder, which TearDown deletes whole.
    dir_ = std::filesystem::temp_directory_path() /
           ("texture_key_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    // The unnamed stream closes at the end of this statement, so the file is written out before a
    // test starts the script.
    std::ofstream(dir_ / "window.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(window_.data()), static_cast<std::streamsize>(window_.size()));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // "upper hash hashed_w hashed_h" in hex, from our code.
  std::string ours(const gpu::TextureState& t, const TextureKeyOptions& options, std::uint16_t hash_rows = 0) {
    TextureKey key;
    std::uint32_t w = 0, h = 0;
    if (!texture_key(memory_, t, hash_rows, options, key, w, h)) return "none";
    // Room enough: 16 digits for the upper part, 8 for each of the other three, three blanks and
    // the final zero make 44.
    char text[96];
    std::snprintf(text, sizeof text, "%llx %x %x %x", static_cast<unsigned long long>(key.upper), key.hash, w, h);
    return text;
  }

  // The same from the Python reference.
  std::string reference(const gpu::TextureState& t, const std::string& extra) {
    // The system interpreter goes first because a distribution's python3-xxhash package installs
    // for it; another python3 on the PATH may lack the module.
    const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    char args[512];
    std::snprintf(args, sizeof args,
                  " address=%u buffer_width=%u width=%u height=%u format=%u clut_address=%u clut_format=%u "
                  "clut_mode=%u clut_loaded=%u clut_loaded_max=%u ",
                  t.address, t.buffer_width, t.width, t.height, t.format, t.clut_address, t.clut_format,
                  t.clut_command, t.clut_load_bytes, t.clut_load_max);
    // The window's address follows the file name so that guest addresses can be turned into
    // offsets in the file. The blanks at both ends of args keep it apart from the address and from
    // extra.
    return run_command(python + " " + FARROW_TEST_SOURCE_DIR "/tests/texpack/texture_key_reference.py " +
                       (dir_ / "window.bin").string() + " " + std::to_string(kWindow) + args + extra);
  }

  static gpu::TextureState texture(std::uint32_t address, std::uint32_t buffer_width, std::uint16_t width,
                                   std::uint16_t height, std::uint8_t format) {
    gpu::TextureState t;
    t.address = address;
    t.buffer_width = buffer_width;
    t.width = width;
    t.height = height;
    t.format = format;
    return t;
  }

  // 32 MiB of RAM. Guest addresses start at 0x08000000, so kWindow lies 8 MiB in and RAM ends at
  // 0x0A000000.
  tandril::GuestMemory memory_{0x02000000};
  std::vector<std::uint8_t> window_;
  std::filesystem::path dir_;
};

TEST_F(TextureKeyTest, KeysMatchTheIndependentReckoning) {
  struct Case {
    const char* name;
    gpu::TextureState texture;
    TextureKeyOptions options;
    std::uint16_t hash_rows;
    std::string extra;  // what the reference must be told of the options
  };
  // Starts from the default options, so a case differs from them only in what its lambda sets.
  const auto with = [](auto change) {
    TextureKeyOptions options;
    change(options);
    return options;
  };
  gpu::TextureState palette4 = texture(kWindow + 0x1000, 64, 32, 32, 4);
  palette4.clut_address = kWindow + 0x40000;
  palette4.clut_format = 3;
  palette4.clut_command = 0xC5010003;  // start 1
  palette4.clut_load_bytes = 64;
  palette4.clut_load_max = 128;
  // Same texels as palette4, so only the palette can make the two keys differ.
  gpu::TextureState palette_outside = palette4;
  palette_outside.clut_address = 0x00000000;
  // 128 x 64 texels of one byte; 256 palette entries of 2 bytes make the 512 bytes loaded below.
  gpu::TextureState palette8 = texture(kWindow + 0x2000, 128, 128, 64, 5);
  palette8.clut_address = kWindow + 0x50000;
  palette8.clut_format = 1;
  palette8.clut_command = 0xC5000001;
  palette8.clut_load_bytes = 512;
  palette8.clut_load_max = 512;

  // Apart from palette_outside's palette, the data lies within the 1 MiB window: the largest
  // texture, 256 x 256 at 4 bytes, spans 256 KiB. An empty extra relies on the script's defaults
  // agreeing with default TextureKeyOptions, so a changed default has to change in both.
  const std::vector<Case> cases = {
      {"rgba8888 64x64, one piece", texture(kWindow + 0x100, 64, 64, 64, 3), {}, 0, ""},
      {"xxh32", texture(kWindow + 0x100, 64, 64, 64, 3), with([](auto& o) { o.hash_kind = 0; }), 0, " hash_kind=0"},
      {"ignore address", texture(kWindow + 0x100, 64, 64, 64, 3), with([](auto& o) { o.ignore_address = true; }), 0,
       " ignore_address=1"},
      {"unaligned address is cut to 16 bytes", texture(kWindow + 0x10C, 64, 16, 16, 3), {}, 0, ""},
      {"buffer width 100: rows apart", texture(kWindow, 100, 64, 64, 3), {}, 0, ""},
      {"buffer width 101 counts as 100", texture(kWindow, 101, 64, 64, 3), {}, 0, ""},
      {"buffer width 0: pitch 4", texture(kWindow, 0, 4, 8, 3), {}, 0, ""},
      {"4-bit palette 32x32 in a 64 buffer, row by row", palette4, {}, 0, ""},
      {"palette outside memory hashes nothing", palette_outside, {}, 0, ""},
      {"8-bit palette, 16-bit entries", palette8, {}, 0, ""},
      {"hash range 128x64 of 256x256", texture(kWindow, 256, 256, 256, 3),
       with([](auto& o) { o.hash_ranges[hash_range_key(kWindow, 256, 256)] = {128, 64}; }), 0,
       " range_w=128 range_h=64"},
      {"272 rows of a 512-high texture", texture(kWindow, 512, 512, 512, 4), {}, 272, " hash_rows=272"},
      {"hash_rows 512 hashes everything", texture(kWindow, 512, 512, 512, 4), {}, 512, ""},
      {"dxt1 128x64 without skip", texture(kWindow, 128, 128, 64, 8), {}, 0, ""},
      {"dxt1 128x64 skipping 4 blocks", texture(kWindow, 128, 128, 64, 8),
       with([](auto& o) { o.skip_last_dxt1_blocks_128x64 = 4; }), 0, " skip=4"},
      {"dxt1 skip beyond the data", texture(kWindow, 128, 128, 64, 8),
       with([](auto& o) { o.skip_last_dxt1_blocks_128x64 = 100000; }), 0, " skip=100000"},
      {"reduce hash, default half", texture(kWindow, 64, 64, 64, 3), with([](auto& o) { o.reduce_hash = true; }), 0,
       " fraction=0.5"},
      {"reduce range above 1 counts as 1", texture(kWindow, 64, 64, 64, 3), with([](auto& o) {
         o.reduce_hash = true;
         // The reference is told 1, so the strings agree only if 3.0 is cut down to 1.
         o.reduce_hash_ranges[reduce_range_key(64, 64)] = 3.0f;
       }),
       0, " fraction=1"},
      {"dxt5 and 16-bit", texture(kWindow + 0x300, 64, 64, 32, 10), {}, 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ours(c.texture, c.options, c.hash_rows), reference(c.texture, c.extra)) << c.name;
  }
}

TEST_F(TextureKeyTest, UpperPartAndSizes) {
  TextureKey key;
  std::uint32_t w = 0, h = 0;
  TextureKeyOptions options;
  ASSERT_TRUE(texture_key(memory_, texture(kWindow + 0x100, 64, 64, 64, 3), 0, options, key, w, h));
  // The low bytes are the base-2 logarithms of the sizes: 64 is 2^6, hence 0x606. With the address
  // in the high half the whole is 0x0880010000000606.
  EXPECT_EQ(key.upper, (std::uint64_t{(kWindow + 0x100) & 0x0FFFFFF0} << 32) | 0x606);
  options.ignore_address = true;
  ASSERT_TRUE(texture_key(memory_, texture(kWindow + 0x100, 64, 64, 64, 3), 0, options, key, w, h));
  EXPECT_EQ(key.upper, 0x606u);

  options = {};
  options.hash_ranges[hash_range_key(kWindow, 256, 256)] = {128, 64};
  ASSERT_TRUE(texture_key(memory_, texture(kWindow, 256, 256, 256, 3), 0, options, key, w, h));
  // The key still names the full 256 x 256 (2^8 each way), while w and h report the 128 x 64 that
  // the range covers. The mask drops the address half.
  EXPECT_EQ(key.upper & 0xFFFF, 0x808u);
  EXPECT_EQ(w, 128u);
  EXPECT_EQ(h, 64u);

  options = {};
  ASSERT_TRUE(texture_key(memory_, texture(kWindow, 512, 512, 512, 4), 272, options, key, w, h));
  EXPECT_EQ(h, 512u) << "the rows hashed do not change the size the key covers";
}

TEST_F(TextureKeyTest, TexturesWithoutAKey) {
  TextureKey key;
  std::uint32_t w = 0, h = 0;
  const TextureKeyOptions options;
  EXPECT_FALSE(texture_key(memory_, texture(kWindow, 64, 64, 64, 11), 0, options, key, w, h)) << "format 11";
  EXPECT_FALSE(texture_key(memory_, texture(kWindow, 64, 0, 64, 3), 0, options, key, w, h)) << "width 0";
  EXPECT_FALSE(texture_key(memory_, texture(kWindow, 64, 64, 0, 3), 0, options, key, w, h)) << "height 0";
  // 64 rows of 256 bytes from 8 KiB before the end of RAM.
  EXPECT_FALSE(texture_key(memory_, texture(0x08000000 + 0x02000000 - 0x2000, 64, 64, 64, 3), 0, options, key, w, h))
      << "past the end of RAM";
  // Rows now start 512 bytes apart, so rows 0 to 15 take up the last 8 KiB and row 16 starts
  // exactly at the end of RAM. Checking the first row alone would not catch this.
  EXPECT_FALSE(texture_key(memory_, texture(0x08000000 + 0x02000000 - 0x2000, 128, 64, 64, 3), 0, options, key, w, h))
      << "row by row, past the end of RAM";
}

TEST(TextureKeyMatching, SevenKeysInOrderAndThePackDefault) {
  // The address half (high) and the size half (low) joined; the entries below wild-card one half
  // or the hash by setting it to 0.
  const std::uint64_t k = 0x0880000000000606ull;
  const std::uint32_t hash = 0x12345678;
  const std::uint64_t low = 0x606;
  const std::uint64_t high = 0x0880000000000000ull;
  const TextureKey key{k, hash};
  struct Case {
    std::vector<TextureKey> present;  // each maps to its index
    bool ignore_address;
    int wanted;  // index of the entry found, -1 none
  };
  // The first list runs from the weakest match to the strongest. Each of the next six cases drops
  // the last winner, so the wanted index falls from 6 to 0.
  const std::vector<Case> cases = {
      {{{0, hash}, {high, 0}, {high, hash}, {low, hash}, {k, 0}, {low, 0}, {k, hash}}, false, 6},
      {{{0, hash}, {high, 0}, {high, hash}, {low, hash}, {k, 0}, {low, 0}}, false, 5},
      {{{0, hash}, {high, 0}, {high, hash}, {low, hash}, {k, 0}}, false, 4},
      {{{0, hash}, {high, 0}, {high, hash}, {low, hash}}, false, 3},
      {{{0, hash}, {high, 0}, {high, hash}}, false, 2},
      {{{0, hash}, {high, 0}}, false, 1},
      {{{0, hash}}, false, 0},
      {{{0, 0}}, false, -1},
      {{{high, 0}, {k, 0}}, true, -1},  // address keys are not tried
      {{{0, hash}, {high, hash}}, true, 0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The map has no order of its own, so a win comes from the matching and not from the place in
    // the list.
    std::unordered_map<TextureKey, int, TextureKeyHash> map;
    for (std::size_t j = 0; j < cases[i].present.size(); ++j) map[cases[i].present[j]] = static_cast<int>(j);
    const int* found = match_texture_key(map, key, cases[i].ignore_address, false);
    EXPECT_EQ(found == nullptr ? -1 : *found, cases[i].wanted) << "case " << i;
  }
  // The last argument, true here, lets (0, 0) serve as a fallback; with false the same entry was
  // not found above.
  std::unordered_map<TextureKey, std::uint8_t, TextureKeyHash> filtering{{TextureKey{0, 0}, 1}};
  const std::uint8_t* mode = match_texture_key(filtering, key, false, true);
  ASSERT_NE(mode, nullptr);
  EXPECT_EQ(*mode, 1) << "(0, 0) is the pack-wide filtering default";
  // A real match on the sizes now has to beat the fallback, which is still in the map.
  filtering[TextureKey{low, 0}] = 2;
  EXPECT_EQ(*match_texture_key(filtering, key, false, true), 2);
}

}  // namespace
}  // namespace velmora
