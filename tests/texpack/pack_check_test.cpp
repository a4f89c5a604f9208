// The check of a folder chosen for import: where its textures.ini lies,
// whether it is meant for this game, what it holds and what it lacks.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "capped_wait.h"

#include "texpack/pack_check.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// The same id is spelled out again in kIni, kNothingFound and many folder names below, so changing
// it here alone breaks those tests.
constexpr const char* kDisc = "TQWZ73461";
// The text ends inside [games], so a line appended straight after it would be read as another
// game. Tests that add keys therefore append "[hashes]\n" first.
constexpr const char* kIni = "[options]\nhash = xxh64\n[games]\nTQWZ73461 = true\n";

// One key, so the pack loads.
const std::string kHashes = "[hashes]\n000000000000000000000001 = a.png\n";
// kIni alone names no image and would be refused for that. This string is built while the program
// starts, so it must stay below kHashes, which has to be initialised before it.
const std::string kUsable = kIni + kHashes;

const std::string kNothingFound =
    "No texture pack for TQWZ73461 was found here. Choose the folder that holds textures.ini, or one that holds it in "
    "textures/TQWZ73461, TQWZ73461 or PSP/TEXTURES/TQWZ73461.";

// Makes a distinct 24-digit hex key for each n, padded with zeros: key(0) ends in 1 and key(15)
// ends in 10. Adding one keeps key(0) from being all zeros. The buffer must hold 24 digits and the
// terminator.
std::string key(int n) {
  char text[32];
  std::snprintf(text, sizeof text, "%024x", n + 1);
  return text;
}

// Gives each test its own folder tree under the temporary directory. The process id and the test
// name are both in the folder's name, so tests running side by side in several processes do not
// touch each other's files.
class PackCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("pack_check_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a run that was killed may have left a folder of this name.
    // Leftover files would change the counts and look-ups.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Creates the parent folders too, so a test can name a deep path in one call. Binary mode keeps
  // the byte count equal to text.size(), which the size checks rely on, and the temporary stream
  // is closed at the end of the statement, before the code under test reads the file.
  void write(const fs::path& relative, const std::string& text) {
    fs::create_directories((dir_ / relative).parent_path());
    std::ofstream(dir_ / relative, std::ios::binary) << text;
  }

  fs::path dir_;
};

TEST_F(PackCheckTest, LocatesThePackFolder) {
  // The chosen folder itself.
  write("own/textures.ini", kUsable);
  PackCheck check = check_texture_pack_folder(dir_ / "own", kDisc);
  EXPECT_EQ(check.pack_folder, dir_ / "own");
  EXPECT_EQ(check.found_where, "The folder holds textures.ini.");
  EXPECT_EQ(check.refusal, "");

  // textures/<id> wins over <id>.
  write("both/textures/TQWZ73461/textures.ini", kUsable);
  // Both candidates hold the same usable ini, so nothing but the order of the search can decide
  // between them.
  write("both/TQWZ73461/textures.ini", kUsable);
  check = check_texture_pack_folder(dir_ / "both", kDisc);
  EXPECT_EQ(check.pack_folder, dir_ / "both/textures/TQWZ73461");
  EXPECT_EQ(check.found_where, "Found in its textures folder.");

  write("plain/TQWZ73461/textures.ini", kUsable);
  check = check_texture_pack_folder(dir_ / "plain", kDisc);
  EXPECT_EQ(check.pack_folder, dir_ / "plain/TQWZ73461");
  EXPECT_EQ(check.found_where, "Found in the folder.");

  // All lower case: the look-ups ignore case.
  write("emu/psp/textures/tqwz73461/textures.ini", kUsable);
  check = check_texture_pack_folder(dir_ / "emu", kDisc);
  // The result carries the spelling found on disk, not the PSP/TEXTURES spelling that was looked
  // for.
  EXPECT_EQ(check.pack_folder, dir_ / "emu/psp/textures/tqwz73461");
  EXPECT_EQ(check.found_where, "Found in an emulator's PSP/TEXTURES folder.");
  EXPECT_EQ(check.refusal, "");
  EXPECT_EQ(check.made_for, "");

  // By [games]: A before B, the key in lower case.
  write("games/B/textures.ini", "[options]\nhash = xxh64\n[games]\ntqwz73461 = true\n" + kHashes);
  // A is written after B on purpose: a search that took the folders in order of creation would
  // return B.
  write("games/A/textures.ini", "[options]\nhash = xxh64\n[games]\ntqwz73461 = true\n" + kHashes);
  check = check_texture_pack_folder(dir_ / "games", kDisc);
  EXPECT_EQ(check.pack_folder, dir_ / "games/A");
  EXPECT_EQ(check.found_where, "Found as A, whose textures.ini lists TQWZ73461.");
  // Neither "A" nor "tqwz73461" points to another game: the folder's name is not shaped like a
  // disc id, and the listed id is this one in lower case.
  EXPECT_EQ(check.made_for, "");

  // The folder is named after another disc, yet its [games] section lists this one. The pack is
  // accepted, and made_for still reports the other id.
  write("other/textures/WXYZ98765/textures.ini",
        "[options]\nhash = xxh64\n[games]\nWXYZ98765 = true\nTQWZ73461 = true\n" + kHashes);
  check = check_texture_pack_folder(dir_ / "other", kDisc);
  EXPECT_EQ(check.pack_folder, dir_ / "other/textures/WXYZ98765");
  EXPECT_EQ(check.found_where, "Found as WXYZ98765, whose textures.ini lists TQWZ73461.");
  EXPECT_EQ(check.made_for, "WXYZ98765");
  EXPECT_EQ(check.refusal, "");
}

TEST_F(PackCheckTest, LookupHelpers) {
  fs::create_directories(dir_ / "Textures");
  fs::create_directories(dir_ / "textures");
  // These three names differ in case alone, so the test needs a file system that tells them apart.
  // The plain file must not be returned as a folder.
  write("TEXTURES", "a file, not a folder");
  EXPECT_EQ(child_folder_named(dir_, "textures"), dir_ / "textures");
  // No entry has exactly this spelling and two folders match without regard to case, so just the
  // length is pinned. An empty path, meaning not found, would give 0.
  EXPECT_EQ(child_folder_named(dir_, "tExTuReS").filename().string().size(), 8u);
  EXPECT_EQ(child_folder_named(dir_, "none"), fs::path());
  EXPECT_EQ(child_folder_named(fs::path(), "textures"), fs::path());

  EXPECT_FALSE(holds_pack_file(fs::path()));
  EXPECT_FALSE(holds_pack_file(dir_));
  write("textures.zip", "");
  // An empty textures.zip is enough: the name counts, not the content. This is how a pack that is
  // still zipped gets found and can then be refused with a helpful text.
  EXPECT_TRUE(holds_pack_file(dir_));

  EXPECT_TRUE(games_list_contains({"X", "tqwz73461"}, kDisc));
  // One digit short: a listed id must match in full, not as a prefix.
  EXPECT_FALSE(games_list_contains({"TQWZ7346"}, kDisc));
  for (const char* yes : {"TQWZ73461", "abcd00000", "AbCd12345"}) EXPECT_TRUE(looks_like_disc_id(yes)) << yes;
  // Each entry breaks the shape of four letters and five digits in one way: too short, too long, a
  // digit in fourth place, a letter at the end, empty, and a hyphen among the digits.
  for (const char* no : {"TQWZ7346", "TQWZ734611", "TQW173461", "TQWZ7346A", "", "TQWZ-7346"}) {
    EXPECT_FALSE(looks_like_disc_id(no)) << no;
  }
  for (const char* skipped : {"", ".git", ".hidden", "Thumbs.db", "DESKTOP.INI"}) {
    EXPECT_TRUE(is_skipped_pack_name(skipped)) << skipped;
  }
  EXPECT_FALSE(is_skipped_pack_name("a.png"));
  // The extension decides, whatever its case and whatever folder precedes it. JPEG files count as
  // images here, although a hash-named .jpg does not become a pack entry in
  // pack_discovery_test.cpp.
  for (const char* image : {"a.PNG", "b/c.dds", "x.ktx2", "y.zim", "z.JPG", "w.jpeg"}) {
    EXPECT_TRUE(is_image_file(image)) << image;
  }
  for (const char* other : {"textures.ini", "png", "a.png.txt", ".."}) EXPECT_FALSE(is_image_file(other)) << other;
}

TEST_F(PackCheckTest, Refusals) {
  fs::create_directories(dir_ / "empty");
  PackCheck check = check_texture_pack_folder(dir_ / "empty", kDisc);
  EXPECT_EQ(check.pack_folder, fs::path());
  EXPECT_EQ(check.found_where, "");
  EXPECT_EQ(check.refusal, kNothingFound);

  // The two bytes are no real archive, so the hint about zip files comes from the name, with its
  // extension matched in any case.
  write("zip/Pack.ZIP", "PK");
  check = check_texture_pack_folder(dir_ / "zip", kDisc);
  EXPECT_EQ(check.refusal, kNothingFound + " A .zip file is not read: unpack it first.");

  // This ini also lacks a hash line, which would be a reason to refuse it as well. The text
  // expected below shows that the wrong game is reported first.
  write("foreign/WXYZ98765/textures.ini", "[games]\nWXYZ98765 = true\n");
  check = check_texture_pack_folder(dir_ / "foreign/WXYZ98765", kDisc);
  EXPECT_EQ(check.refusal,
            "This pack is for WXYZ98765, and its textures.ini does not list TQWZ73461 under [games], so its textures "
            "would not match this release.");
  EXPECT_EQ(check.found_where, "The folder holds textures.ini.") << "what was learned stays";

  // "MyPack" is not a disc id, so the text quotes the first listed game instead. The ellipsis
  // stands for the further ones, and the next case, with one game, has none.
  write("MyPack/textures.ini", "[games]\nAAAA11111 = true\nBBBB22222 = true\n");
  check = check_texture_pack_folder(dir_ / "MyPack", kDisc);
  EXPECT_EQ(check.refusal,
            "This pack's textures.ini lists other games under [games] (AAAA11111, \u2026) but not TQWZ73461.");
  write("OnePack/textures.ini", "[games]\nAAAA11111 = true\n");
  check = check_texture_pack_folder(dir_ / "OnePack", kDisc);
  EXPECT_EQ(check.refusal, "This pack's textures.ini lists other games under [games] (AAAA11111) but not TQWZ73461.");

  write("quick/textures.ini", "[options]\nhash = quick\n[games]\nTQWZ73461 = true\n");
  check = check_texture_pack_folder(dir_ / "quick", kDisc);
  EXPECT_EQ(check.refusal,
            "The pack uses the old \"quick\" hash, which is not supported. Only packs that use xxh64 or xxh32 work.");

  write("broken/textures.ini", "[options]\nhash = xxh64\n[games]\nTQWZ73461 = missing.ini\n");
  check = check_texture_pack_folder(dir_ / "broken", kDisc);
  // A prefix test: rfind with position 0 can match at the start alone. The rest of the text comes
  // from the loader and is left open.
  EXPECT_EQ(check.refusal.rfind("textures.ini cannot be used: ", 0), 0u) << check.refusal;

  // Only textures.zip, made by Python's zipfile: found, then refused by the load.
  fs::create_directories(dir_ / "zipped");
  const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  // The doubled backslashes reach Python as \n, which it turns into line breaks inside the
  // archived ini. The path is passed as an argument in single quotes, so the shell does not split
  // it.
  const std::string command = python + " -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1],'w'); "
                                       "z.writestr('textures.ini','[options]\\nhash=xxh64\\n'); z.close()\" '" +
                              (dir_ / "zipped/textures.zip").string() + "'";
  // Stops the test here if the archive could not be made, since the checks after it would then
  // fail for an unrelated reason.
  ASSERT_EQ(testing_support::run_shell(command), 0);
  check = check_texture_pack_folder(dir_ / "zipped", kDisc);
  EXPECT_EQ(check.found_where, "The folder holds textures.ini.");
  EXPECT_EQ(check.refusal, "The pack is zipped (textures.zip). Unpack it first, then choose the unpacked folder.");

  // The match on the quick hash ignores case. Any wording without a special text, such as "odd"
  // below, is kept after a general prefix.
  EXPECT_EQ(describe_pack_load_error("textures.ini: HASH = Quick is not supported"),
            "The pack uses the old \"quick\" hash, which is not supported. Only packs that use xxh64 or xxh32 work.");
  EXPECT_EQ(describe_pack_load_error("odd"), "textures.ini cannot be used: odd");

  // A textures.ini for this game that names no image, in a folder without
  // images: found, reviewed, and refused for having no images.
  for (const char* ini : {"[options]\nhash = xxh64\n[games]\nTQWZ73461 = true\n",
                          "[options]\nhash = xxh64\n[games]\nTQWZ73461 = true\n[hashes]\n"}) {
    SCOPED_TRACE(ini);
    // The folder is emptied in each round, so the second ini is judged without files from the
    // first.
    fs::remove_all(dir_ / "imageless");
    write("imageless/textures.ini", ini);
    write("imageless/readme.txt", "HD pack");
    check = check_texture_pack_folder(dir_ / "imageless", kDisc);
    EXPECT_EQ(check.found_where, "The folder holds textures.ini.");
    EXPECT_EQ(check.refusal,
              "This pack has no images: its textures.ini names none, and its folder holds no images named by texture "
              "hashes.");
  }
}

TEST_F(PackCheckTest, AcceptedWithoutGamesOrByName) {
  // Without a [games] section there is nothing that speaks against this disc, so the pack is
  // accepted.
  write("MyPack/textures.ini", "[options]\nhash = xxh32\nignoreaddress = true\n[hashes]\n" + key(0) + " = a.png\n");
  write("MyPack/a.png", "x");
  PackCheck check = check_texture_pack_folder(dir_ / "MyPack", kDisc);
  EXPECT_EQ(check.refusal, "");
  EXPECT_EQ(check.made_for, "");
  // 0 is the value for xxh32; the hash named in the ini sets it.
  EXPECT_EQ(check.hash_kind, 0);
  EXPECT_TRUE(check.ignore_address);
  EXPECT_EQ(check.keys, 1u);

  // The ini lists just another game, which would normally be refused. The folder's own name
  // matches the disc, ignoring case, and that outweighs the list.
  write("byname/tqwz73461/textures.ini",
        "[options]\nhash = xxh64\n[games]\nAAAA11111 = true\n[hashes]\n" + key(0) + " = a.png\n");
  check = check_texture_pack_folder(dir_ / "byname/tqwz73461", kDisc);
  EXPECT_EQ(check.refusal, "");
  EXPECT_EQ(check.made_for, "");
}

TEST_F(PackCheckTest, CountsFilesImagesAndMissingImages) {
  std::string ini = std::string(kIni) + "[hashes]\n";
  // Five absent images, named out of order, and one present under another case.
  const char* absent[] = {"e.png", "c.png", "a.png", "d.png", "b.png"};
  for (int i = 0; i < 5; ++i) ini += key(i) + " = " + absent[i] + "\n";
  // Written as Tex/A.PNG but stored as tex/a.png. It must count as present, so the image look-up
  // has to ignore case in folders as well as in file names.
  ini += key(5) + " = Tex/A.PNG\n";
  write("pack/textures.ini", ini);
  write("pack/tex/a.png", "12345");
  write("pack/notes.txt", "abc");
  write("pack/Thumbs.db", "ignored");
  write("pack/sub/desktop.ini", "ignored");
  // An image by its extension, but inside a folder whose name starts with a dot. The whole folder
  // is left out, so it adds to neither files nor images.
  write("pack/.git/objects/x.png", "ignored");
  const PackCheck check = check_texture_pack_folder(dir_ / "pack", kDisc);
  ASSERT_EQ(check.refusal, "");
  EXPECT_EQ(check.keys, 6u);
  EXPECT_EQ(check.files, 3u);  // textures.ini, tex/a.png, notes.txt
  EXPECT_EQ(check.images, 1u);
  // The ini itself, 5 bytes of tex/a.png and 3 bytes of notes.txt; skipped files add nothing.
  EXPECT_EQ(check.bytes, ini.size() + 5 + 3);
  EXPECT_EQ(check.missing, 5u);
  // All five are counted, but three names are kept, and sorting comes before the cut. Taking the
  // first three in ini order would give e, c and a instead.
  EXPECT_EQ(check.missing_names, (std::vector<std::string>{"a.png", "b.png", "c.png"}));

  std::string error;
  const std::vector<PackFile> files = list_pack_files(dir_ / "pack", error);
  EXPECT_EQ(error, "");
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].relative_path, "notes.txt");
  EXPECT_EQ(files[1].relative_path, "tex/a.png");
  EXPECT_EQ(files[1].path, dir_ / "pack/tex/a.png");
  EXPECT_EQ(files[1].size, 5u);
  // The list is sorted by relative path, so tex/a.png comes before textures.ini.
  EXPECT_EQ(files[2].relative_path, "textures.ini");
}

TEST_F(PackCheckTest, ListingNeverFollowsFolderLinks) {
  write("outside/secret.png", "secret");
  write("pack/a.png", "a");
  fs::create_directory_symlink(dir_ / "outside", dir_ / "pack/link");
  // A link to a file is left out just like a link to a folder, even though its name ends in .png.
  // Neither counts as an error.
  fs::create_symlink(dir_ / "outside/secret.png", dir_ / "pack/file_link.png");
  std::string error;
  const std::vector<PackFile> files = list_pack_files(dir_ / "pack", error);
  EXPECT_EQ(error, "");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].relative_path, "a.png");

  error.clear();
  EXPECT_TRUE(list_pack_files(dir_ / "missing", error).empty());
  // The system's own reason follows the colon and varies, so the text is compared up to there.
  EXPECT_EQ(error.rfind("cannot read " + (dir_ / "missing").string() + ": ", 0), 0u) << error;
}

TEST_F(PackCheckTest, InspectsTheInstalledPack) {
  PackFolderInfo info = inspect_pack_folder(dir_ / "missing", kDisc);
  EXPECT_FALSE(info.exists);
  EXPECT_EQ(info.files, 0u);
  EXPECT_FALSE(inspect_pack_folder(fs::path(), kDisc).exists);

  // b.png is not written: keys come from the ini and files from the disk, so both are 2 here for
  // different reasons.
  const std::string ini = std::string(kIni) + "[hashes]\n" + key(0) + " = a.png\n" + key(1) + " = b.png\n";
  write("installed/textures.ini", ini);
  write("installed/a.png", "1234");
  info = inspect_pack_folder(dir_ / "installed", kDisc);
  EXPECT_TRUE(info.exists);
  EXPECT_EQ(info.keys, 2u);
  EXPECT_EQ(info.files, 2u);
  EXPECT_EQ(info.bytes, ini.size() + 4);
  EXPECT_EQ(info.error, "");

  write("bad/textures.ini", "[options]\nhash = quick\n");
  info = inspect_pack_folder(dir_ / "bad", kDisc);
  EXPECT_TRUE(info.exists);
  // The load fails, yet the files on disk are still counted. The error keeps the loader's wording
  // with "hash = quick" rather than the friendlier text that describe_pack_load_error gives.
  EXPECT_EQ(info.files, 1u);
  EXPECT_EQ(info.keys, 0u);
  EXPECT_NE(info.error.find("hash = quick"), std::string::npos) << info.error;
}

}  // namespace
}  // namespace velmora
