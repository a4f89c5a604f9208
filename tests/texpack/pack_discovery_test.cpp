// Finding a pack in a folder, its [games] files and hash-named images, the
// pack summary, and which folder the pack is read from.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "texpack/pack_discovery.h"
#include "capped_wait.h"
#include "texpack/pack_location.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPackDiscoveryDisc = "TQWZ73461";
// A key is 24 hex digits: the first 16 form the 64-bit half of a TextureKey and the last 8 the
// 32-bit half, here 0x0123456789abcdef and 0x01234567.
constexpr const char* kKey = "0123456789abcdef01234567";

// Each test works in a folder of its own, which is itself the pack folder that find() searches.
// Files written directly into dir_ are therefore part of the pack.
class PackDiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("pack_discovery_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what a killed run with the same process id may have left, since a stray ini or image
    // would change what is found.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writing a name again replaces its content, which tests use to swap textures.ini between steps.
  void write(const fs::path& relative, const std::string& text) {
    fs::create_directories((dir_ / relative).parent_path());
    std::ofstream(dir_ / relative, std::ios::binary) << text;
  }

  // Returns null on failure, with the reason in error. Callers keep one string for several calls
  // and compare it after a failure.
  std::unique_ptr<TexturePack> find(std::string& error) { return find_texture_pack(dir_, kPackDiscoveryDisc, error); }

  fs::path dir_;
};

TEST_F(PackDiscoveryTest, Refusals) {
  std::string error;
  EXPECT_EQ(find_texture_pack(dir_ / "missing", kPackDiscoveryDisc, error), nullptr);
  EXPECT_EQ(error, "no texture pack folder at " + (dir_ / "missing").string());
  // A plain file in place of the folder gets the same text as a missing one.
  write("file", "x");
  EXPECT_EQ(find_texture_pack(dir_ / "file", kPackDiscoveryDisc, error), nullptr);
  EXPECT_EQ(error, "no texture pack folder at " + (dir_ / "file").string());

  // A real zip, made by Python's zipfile.
  const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  const std::string command = python + " -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1],'w'); "
                                       "z.writestr('textures.ini','[options]\\nhash=xxh64\\n'); z.close()\" '" +
                              (dir_ / "textures.zip").string() + "'";
  // Without the archive the next checks would see an empty folder and fail with a misleading text,
  // so the test stops here.
  ASSERT_EQ(testing_support::run_shell(command), 0);
  EXPECT_EQ(find(error), nullptr);
  EXPECT_EQ(error, "zipped packs (textures.zip) are not supported; unpack it into " + dir_.string());

  // A textures.ini that names no image, beside no hash-named image: the
  // text says so, not that there is no textures.ini.
  write("textures.ini", "[options]\nhash = xxh64\n");
  EXPECT_EQ(find(error), nullptr) << "the zip beside an ini is ignored; the ini lists nothing";
  EXPECT_EQ(error, "textures.ini names no images and there are no hash-named images in " + dir_.string());

  fs::remove(dir_ / "textures.ini");
  // The zip has to go as well: on its own it would bring back the text about zipped packs.
  fs::remove(dir_ / "textures.zip");
  EXPECT_EQ(find(error), nullptr);
  EXPECT_EQ(error, "no textures.ini and no hash-named images in " + dir_.string());

  write("textures.ini", "[hashes]\n" + std::string(kKey) + " = a.png\n");
  write(std::string(kKey) + ".png", "");
  EXPECT_EQ(find(error), nullptr) << "images beside an ini without a hash line do not help";
  EXPECT_EQ(error, "textures.ini: [options] does not say which hash the pack uses");
}

TEST_F(PackDiscoveryTest, HashNamedImages) {
  // The files are empty because names alone decide here. The upper case name is parsed into the
  // same key as its lower case form, while the stored path keeps the spelling on disk.
  write("0123456789ABCDEF01234567.PNG", "");
  // The suffix _1 marks a level other than the base and leaves the file out. The suffixes _x and
  // _00 below do not, so those two files stay in.
  write("fedcba9876543210fedcba98_1.png", "");
  write("fedcba9876543210fedcba97_x.png", "");
  write("fedcba9876543210fedcba96_00.png", "");
  write("fedcba9876543210fedcba95.jpg", "");
  // 23 digits, one short of a key.
  write("fedcba9876543210fedcba9.png", "");
  write("sub/fedcba9876543210fedcba94.png", "");
  std::string error;
  auto pack = find(error);
  ASSERT_NE(pack, nullptr) << error;
  const auto& hashes = pack->hashes;
  EXPECT_EQ(hashes.at(TextureKey{0x0123456789abcdefull, 0x01234567}), "0123456789ABCDEF01234567.PNG");
  EXPECT_EQ(hashes.at(TextureKey{0xfedcba9876543210ull, 0xfedcba97}), "fedcba9876543210fedcba97_x.png");
  EXPECT_EQ(hashes.at(TextureKey{0xfedcba9876543210ull, 0xfedcba96}), "fedcba9876543210fedcba96_00.png");
  EXPECT_EQ(hashes.size(), 3u) << "no level 1, no .jpg, no short name, no subfolder";
  // With no ini there is no hash line to read, so a default applies. It is 1, not the 0 that xxh32
  // gives in the next test.
  EXPECT_EQ(pack->options.hash_kind, 1);
  EXPECT_FALSE(pack->options.ignore_address);
}

TEST_F(PackDiscoveryTest, IniAndGamesFiles) {
  // lower.ini and other.ini are not created. A file that is named for this disc and read must
  // exist, so a successful load shows that extra.ini was the one opened.
  write("textures.ini", std::string("[options]\nhash = xxh32\n[hashes]\n") + kKey +
                            " = from_ini.png\nfedcba9876543210fedcba98 = base.png\n"
                            "[games]\nTQWZ73461 = extra.ini\ntqwz73461 = lower.ini\nOTHER = other.ini\n"
                            "TQWZ73461 = true\n");
  write("extra.ini", "[hashes]\nfedcba9876543210fedcba98 = extra.png\n");
  write(std::string(kKey) + ".png", "");
  std::string error;
  auto pack = find(error);
  ASSERT_NE(pack, nullptr) << error;
  EXPECT_EQ(pack->options.hash_kind, 0);
  EXPECT_EQ(pack->hashes.at(TextureKey{0x0123456789abcdefull, 0x01234567}), "from_ini.png") << "the ini wins";
  EXPECT_EQ(pack->hashes.at(TextureKey{0xfedcba9876543210ull, 0xfedcba98}), "extra.png") << "extra.ini overrides";
  // The list keeps file order, spelling and duplicates; nothing is merged, even for the same id.
  EXPECT_EQ(pack->games, (std::vector<std::string>{"TQWZ73461", "tqwz73461", "OTHER", "TQWZ73461"}));

  // A step up, an absolute path and a drive letter. The expected text is about the place, not
  // about reading, so the name is turned down even where such a file exists.
  for (const char* outside : {"../other.ini", "/etc/passwd", "C:/x.ini"}) {
    write("textures.ini", std::string("[options]\nhash = xxh64\n[games]\nTQWZ73461 = ") + outside + "\n");
    EXPECT_EQ(find(error), nullptr) << outside;
    EXPECT_EQ(error, std::string("textures.ini: [games] names a file outside the pack: ") + outside);
  }
  // This name stays inside the pack, so the load gets as far as opening it and reports the full
  // path.
  write("textures.ini", "[options]\nhash = xxh64\n[games]\nTQWZ73461 = missing.ini\n");
  EXPECT_EQ(find(error), nullptr);
  EXPECT_EQ(error, "cannot read " + (dir_ / "missing.ini").string());
}

TEST_F(PackDiscoveryTest, TheIndex) {
  // Three keys but one image: two keys share a.png, which is listed once, and the key with an
  // empty value is counted without adding a path.
  write("textures.ini", std::string("[options]\nhash = xxh64\nignoreaddress = true\n[hashes]\n") + kKey +
                            " = a.png\nfedcba9876543210fedcba98 = a.png\nfedcba9876543210fedcba97 =\n"
                            "[games]\nTQWZ73461 = true\nOTHER = x.ini\n");
  TexturePackIndex index;
  // A stale value, to show that loading replaces the count rather than adding to it.
  index.key_count = 99;
  std::string error;
  ASSERT_TRUE(load_texture_pack_index(dir_, kPackDiscoveryDisc, index, error)) << error;
  EXPECT_EQ(index.key_count, 3u);
  EXPECT_EQ(index.image_paths, std::vector<std::string>{"a.png"});
  EXPECT_EQ(index.games, (std::vector<std::string>{"TQWZ73461", "OTHER"}));
  EXPECT_TRUE(index.ignore_address);

  EXPECT_FALSE(load_texture_pack_index(dir_ / "missing", kPackDiscoveryDisc, index, error));
  // It was 3 after the successful load, so a failed load must not leave the earlier pack's data
  // behind.
  EXPECT_EQ(index.key_count, 0u) << "the index is reset first";
  EXPECT_FALSE(index.ignore_address);
}

TEST(TexturePackLocation, SwitchSettingAndDefault) {
  const fs::path root = "/data/textures";
  // The expected source is 0 for the default folder under root, 1 for the setting and 2 for the
  // environment variable.
  struct Case {
    const char* variable;  // null: unset
    const char* setting;
    const char* folder;
    int source;
  };
  // On and off words in any case are not taken as folders: "ON" with "/set" gives the setting. An
  // empty variable acts as if unset. " off" has a leading space, so it is no such word and is used
  // untrimmed as a path. The last case unsets the variable, which leaves the process without it
  // for later tests.
  const Case cases[] = {
      {nullptr, "", "/data/textures/TQWZ73461", 0},
      {"True", "", "/data/textures/TQWZ73461", 0},
      {"ON", "/set", "/set", 1},
      {"0", "", "/data/textures/TQWZ73461", 0},
      {"No", "", "/data/textures/TQWZ73461", 0},
      {"", "", "/data/textures/TQWZ73461", 0},
      {" off", "", " off", 2},
      {"/switch/pack", "/set", "/switch/pack", 2},
      {"yes", "/set/pack", "/set/pack", 1},
      {nullptr, "/set/pack/", "/set/pack/", 1},
  };
  for (const Case& c : cases) {
    // The environment outlives each round, so a null case has to remove the value set by the one
    // before.
    if (c.variable == nullptr) {
      ::unsetenv("FARROW_TEXTURE_PACK");
    } else {
      ::setenv("FARROW_TEXTURE_PACK", c.variable, 1);
    }
    const TexturePackLocation location = resolve_texture_pack_folder(root, kPackDiscoveryDisc, c.setting);
    const std::string name = c.variable == nullptr ? "(unset)" : c.variable;
    EXPECT_EQ(location.folder.string(), c.folder) << name;
    EXPECT_EQ(location.source, c.source) << name;
  }
}

}  // namespace
}  // namespace velmora
