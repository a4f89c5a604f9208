/*
 * Tests the reading of PARAM.SFO texts and the check that accepts or refuses a disc image before
 * setup. The first half builds SFO files byte by byte, breaks chosen fields and looks at which
 * entries survive. The second half has a real ISO tool pack small folders into images, then
 * compares the exact refusal text with the one expected. The image tests share a fixture that
 * installs its own game profile for the whole process, with digests of made-up executables, and
 * takes it out again after each test. Changing that profile inside a test changes what the next
 * check accepts.
 */
#include "app/disc_check.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "app/builtin_profile.h"
#include "app/folders.h"
#include "capped_wait.h"
#include "core/game_profile.h"
#include "core/sha256.h"
#include "required_tools.h"
#include "test_support.h"

namespace velmora::install {
namespace {

using testing_support::TempDir;
using testing_support::write_file;

using Bytes = std::vector<std::uint8_t>;

// Takes the string's full size, zero bytes included, which the binary fixtures depend on.
Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string digest_of(const std::string& text) { return tandril::sha256_hex(bytes_of(text)); }

// --- PARAM.SFO fixtures ---

struct SfoEntry {
  // Given without its ending zero, which make_sfo adds. The data gets no such zero: a test that
  // wants one counted in the length writes it itself.
  std::string key;
  std::string data;  // stored as given, padded to max_length
  std::uint16_t format = 0x0204;
  std::uint32_t max_length = 0;  // 0: data size rounded up to 4
};

// Stores the low 16 bits, lowest byte first, and drops the rest. It overwrites and never grows the
// string, so the two bytes at the offset must already be there.
void disc_check_put16(std::string& out, std::size_t at, std::uint32_t v) {
  out[at] = static_cast<char>(v);
  out[at + 1] = static_cast<char>(v >> 8);
}
// The same for four bytes: 0x0101 becomes 01 01 00 00.
void disc_check_put32(std::string& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(v >> (8 * i));
}

// A PARAM.SFO as the PSP lays it out: header, entry table, key table (padded
// to 4), data table.
std::string make_sfo(const std::vector<SfoEntry>& entries) {
  std::string keys;
  std::string data;
  // One 16-byte record per entry: key offset at 0, format at 2, data length at 4, reserved length
  // at 8, data offset at 12. Both offsets count from the start of their own table, not of the
  // file.
  std::string table(16 * entries.size(), '\0');
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const SfoEntry& e = entries[i];
    // Rounds up to a multiple of 4: 3 bytes reserve 4, 5 bytes reserve 8, and empty data reserves
    // nothing.
    const std::uint32_t max_length = e.max_length != 0 ? e.max_length : (e.data.size() + 3) / 4 * 4;
    // The offsets are the table sizes before this entry is added, so the record has to be filled
    // in ahead of the two appends below.
    disc_check_put16(table, 16 * i, static_cast<std::uint32_t>(keys.size()));
    disc_check_put16(table, 16 * i + 2, e.format);
    disc_check_put32(table, 16 * i + 4, static_cast<std::uint32_t>(e.data.size()));
    disc_check_put32(table, 16 * i + 8, max_length);
    disc_check_put32(table, 16 * i + 12, static_cast<std::uint32_t>(data.size()));
    keys += e.key + '\0';
    std::string value = e.data;
    // Only ever lengthens the value. Data longer than an explicit max_length stays whole, and the
    // offsets of later entries still fit.
    value.resize(std::max<std::size_t>(max_length, value.size()), '\0');
    data += value;
  }
  while (keys.size() % 4 != 0) keys.push_back('\0');
  // The first magic byte is zero and comes from the fill; the three letters follow it.
  std::string header(20, '\0');
  header[1] = 'P';
  header[2] = 'S';
  header[3] = 'F';
  disc_check_put32(header, 4, 0x0101);
  // Key table offset, then data table offset, both from the start of the file. With four entries
  // the keys begin at 20 + 4 * 16 = 84.
  disc_check_put32(header, 8, static_cast<std::uint32_t>(20 + table.size()));
  disc_check_put32(header, 12, static_cast<std::uint32_t>(20 + table.size() + keys.size()));
  disc_check_put32(header, 16, static_cast<std::uint32_t>(entries.size()));
  return header + table + keys + data;
}

// The literal with a zero inside needs an explicit length, or the string would stop before it. The
// id's ten bytes, its zero among them, are padded to 16.
std::string disc_check_game_sfo(const std::string& disc_id = "TQWZ73461", const std::string& title = "Moskel World Farrow") {
  return make_sfo({{"CATEGORY", std::string("UG\0", 3)},
                   {"DISC_ID", disc_id + '\0', 0x0204, 16},
                   {"PARENTAL_LEVEL", std::string("\x05\0\0\0", 4), 0x0404},
                   {"TITLE", title + '\0', 0x0204, 128}});
}

TEST(SfoTexts, ReadsTextEntries) {
  // PARENTAL_LEVEL is in the file but not in the result, because its format marks a number.
  const auto texts = read_sfo_texts(bytes_of(disc_check_game_sfo()));
  EXPECT_EQ(texts, (std::map<std::string, std::string>{
                       {"CATEGORY", "UG"}, {"DISC_ID", "TQWZ73461"}, {"TITLE", "Moskel World Farrow"}}));
}

TEST(SfoTexts, SkipsWhatItCannotTrust) {
  // Not an SFO at all.
  EXPECT_TRUE(read_sfo_texts({}).empty());
  // One byte short of the 20-byte header.
  EXPECT_TRUE(read_sfo_texts(bytes_of(disc_check_game_sfo().substr(0, 19))).empty());
  std::string wrong_magic = disc_check_game_sfo();
  wrong_magic[1] = 'Q';
  EXPECT_TRUE(read_sfo_texts(bytes_of(wrong_magic)).empty());

  // A later entry with the same key wins; other formats are skipped; the
  // value is cut at its first zero byte, a key at the buffer's end.
  std::string sfo = make_sfo({{"A", "first"}, {"A", "second\0tail"}, {"B", "number", 0x0404}, {"C", "x"}});
  auto texts = read_sfo_texts(bytes_of(sfo));
  EXPECT_EQ(texts, (std::map<std::string, std::string>{{"A", "second"}, {"C", "x"}}));

  // Data running past the buffer, a key outside it, and offsets whose sums
  // overflow 32 bits are all skipped.
  sfo = make_sfo({{"A", "aaaa"}, {"B", "bbbb"}, {"C", "cccc"}, {"D", "dddd"}});
  // Record i starts at 20 + 16 * i, so these writes hit one field in each of the four records. The
  // file is 108 bytes long, with its data table at 92.
  disc_check_put32(sfo, 20 + 4, 0x1000);            // A: length past the end
  disc_check_put16(sfo, 20 + 16, 0xFFFF);           // B: key beyond the buffer
  // In 32 bits 92 + 0xFFFFFFF0 wraps round to 76, which lies inside the file and would pass a
  // careless range check.
  disc_check_put32(sfo, 20 + 32 + 12, 0xFFFFFFF0);  // C: data offset near 2^32
  // D's data starts at 92 + 12 = 104; adding this length wraps to 103, again inside the file.
  disc_check_put32(sfo, 20 + 48 + 4, 0xFFFFFFFF);   // D: length near 2^32
  EXPECT_TRUE(read_sfo_texts(bytes_of(sfo)).empty());
  disc_check_put32(sfo, 8, 0xFFFFFFFF);  // key table beyond the buffer
  disc_check_put32(sfo, 12, 0xFFFFFFFF);
  EXPECT_TRUE(read_sfo_texts(bytes_of(sfo)).empty());

  // A truncated entry table ends the reading; so does a huge entry count.
  sfo = make_sfo({{"A", "aaaa"}, {"B", "bbbb"}});
  std::string cut = sfo;
  disc_check_put32(cut, 8, 0);  // keys at the start of the buffer: "\0PSF..." gives empty keys
  // The second record takes bytes 36 to 51, so a cut to 51 bytes leaves it one byte short.
  EXPECT_NO_THROW(read_sfo_texts(bytes_of(cut.substr(0, 36 + 15))));
  // The file has 64 bytes. After two records, which end at 52, only 12 are left, too few for a
  // third, so the real entries are still read and the count does no harm.
  disc_check_put32(sfo, 16, 0xFFFFFFFF);
  texts = read_sfo_texts(bytes_of(sfo));
  EXPECT_EQ(texts.at("A"), "aaaa");
  EXPECT_EQ(texts.at("B"), "bbbb");

  // A key without a terminating zero runs to the buffer's end.
  std::string open_key = make_sfo({{"KEY", ""}});
  // The file was 40 bytes, with the key and its zero at 36 to 39. Keeping 39 leaves the three
  // letters as the last bytes.
  open_key.resize(open_key.size() - 4 + 3);                          // drop the key's zero and padding
  // The data offset now equals the file's size. With a length of 0 that is still in range, so the
  // entry is kept with an empty value.
  disc_check_put32(open_key, 12, static_cast<std::uint32_t>(open_key.size()));  // empty data at the very end
  EXPECT_EQ(read_sfo_texts(bytes_of(open_key)), (std::map<std::string, std::string>{{"KEY", ""}}));
}

// Truncations and random damage never read outside the buffer (the sanitizer
// build checks that); the result is whatever survives.
TEST(SfoTexts, DamagedFilesNeverReadOutOfBounds) {
  const std::string sfo = disc_check_game_sfo();
  for (std::size_t length = 0; length <= sfo.size(); ++length) {
    const auto texts = read_sfo_texts(bytes_of(sfo.substr(0, length)));
    // Keys and values lie in separate parts of this file, so a sum above the length would mean
    // bytes from outside it.
    for (const auto& [key, value] : texts) EXPECT_LE(key.size() + value.size(), length);
  }
  // The fixed seed gives the same damage on every run, so a failure can be repeated.
  std::mt19937 random(7);
  for (int round = 0; round < 3000; ++round) {
    std::string damaged = sfo.substr(0, random() % (sfo.size() + 1));
    // Sets the magic again, so that most rounds get past the first test and reach the tables; a
    // later flip may still hit it.
    if (damaged.size() >= 4) damaged.replace(0, 4, std::string("\0PSF", 4));
    const int flips = 1 + static_cast<int>(random() % 6);
    // An empty string has to skip the loop, since a span of 0 would make the remainder below a
    // division by zero.
    for (int i = 0; i < flips && !damaged.empty(); ++i) {
      // 84 bytes are the header and the four records of this file. About half the flips are aimed
      // there, where the offsets and lengths stand.
      const std::size_t span = std::min<std::size_t>(damaged.size(), (random() % 2) ? 84 : damaged.size());
      damaged[random() % span] = static_cast<char>(random() & 0xFF);
    }
    read_sfo_texts(bytes_of(damaged));
  }
}

// --- Disc images made by genisoimage or xorriso ---

std::string iso_tool() {
  // Both answers are command beginnings that take the same mkisofs options, so make_image needs no
  // second form. An empty answer makes the fixture skip the test.
  if (std::system("command -v genisoimage >/dev/null 2>&1") == 0) return "genisoimage";
  if (std::system("command -v xorriso >/dev/null 2>&1") == 0) return "xorriso -as mkisofs";
  return "";
}

const std::string kSupportedEboot = "~PSP" + std::string(5000, 'E');
// The literal is split after \x7F because E is a hex digit: written in one piece, the escape would
// take it in as part of the number.
const std::string kKnownElf =
    "\x7F"
    "ELF" +
    std::string(3000, 'K');
const std::string kPatchedElf =
    "\x7F"
    "ELF" +
    std::string(3000, 'P');
const std::string kUnknownElf =
    "\x7F"
    "ELF" +
    std::string(3000, 'U');

// Gives each test a temporary folder and a profile it may change. The installed profile is the
// member itself, reached by pointer, so an assignment to profile_ in a test counts from the next
// check on. TearDown takes the pointer out before the members are destroyed.
class DiscCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    tool_ = iso_tool();
    if (tool_.empty())
      FARROW_SKIP_FOR_MISSING(testing_support::missing_tool_text("genisoimage (or xorriso)", "genisoimage"));
    eboot_digest_ = digest_of(kSupportedEboot);
    executable_digest_ = digest_of(kKnownElf);
    patched_digest_ = digest_of(kPatchedElf);
    // Known by its executable digest alone; the EBOOT digest stays null.
    edition_ = Edition{.key = "patched",
                       .label = "Test translation",
                       .eboot_digest = nullptr,
                       .executable_digest = patched_digest_.c_str(),
                       .registration_hook = nullptr,
                       .title_init_hook = nullptr,
                       .overlay_bounds = {},
                       .linked = 0,
                       .unmodified_release = 0};
    // Starts from the built-in profile, so the game's title and disc id in the expected messages
    // are the real ones, and only the fields that decide about executables are replaced.
    profile_ = builtin_game_profile();
    profile_.eboot_digest = eboot_digest_.c_str();
    profile_.executable_digest = executable_digest_.c_str();
    // The span refers to the member and holds no copy, so edition_ has to live as long as the
    // profile is in use.
    profile_.editions = std::span<const Edition>(&edition_, 1);
    profile_.allow_unknown_executables = 0;
    set_game_profile_for_testing(&profile_);
  }
  void TearDown() override { set_game_profile_for_testing(nullptr); }

  // Builds an ISO 9660 image holding the files (paths relative to the root;
  // a path ending in '/' is an empty folder).
  std::filesystem::path make_image(const std::map<std::string, std::string>& files,
                                   const std::string& name = "game.iso") {
    // The counter gives each image its own source folder, so files of an earlier image don't slip
    // into the next, even when both images have the same name.
    const auto root = dir_.path / ("root-" + std::to_string(images_++));
    std::filesystem::create_directories(root);
    for (const auto& [path, content] : files) {
      if (!path.empty() && path.back() == '/') {
        std::filesystem::create_directories(root / path);
        continue;
      }
      std::filesystem::create_directories((root / path).parent_path());
      write_file(root / path, content);
    }
    const auto image = dir_.path / name;
    const std::string command = tool_ + " -quiet -o '" + image.string() + "' '" + root.string() + "' >/dev/null 2>&1";
    // An ASSERT can't stand in a function that returns a value, so a failed tool is only noted
    // here and the test goes on.
    EXPECT_EQ(testing_support::run_shell(command), 0) << command;
    return image;
  }

  std::filesystem::path game_image(const std::string& eboot = kSupportedEboot, const std::string& sfo = disc_check_game_sfo(),
                                   const std::string& name = "game.iso") {
    return make_image({{"PSP_GAME/PARAM.SFO", sfo}, {"PSP_GAME/SYSDIR/EBOOT.BIN", eboot}, {"UMD_DATA.BIN", "x"}}, name);
  }

  // Turns the outcome into text, so that one comparison covers both acceptance and the exact
  // message. Only InstallError counts as a refusal; another exception leaves the helper and fails
  // the test.
  static std::string refusal(const std::filesystem::path& image, bool patched = false) {
    try {
      check_disc_image(image, patched);
    } catch (const InstallError& e) {
      return e.what();
    }
    return "(accepted)";
  }

  TempDir dir_;
  std::string tool_;
  int images_ = 0;
  // The profile and the edition point into these strings, so they must not change after SetUp.
  std::string eboot_digest_, executable_digest_, patched_digest_;
  Edition edition_{};
  GameProfile profile_{};
};

TEST_F(DiscCheck, AcceptsTheSupportedImage) {
  const auto image = game_image();
  const CheckedImage checked = check_disc_image(image, false);
  EXPECT_EQ(checked.info.size, std::filesystem::file_size(image));
  EXPECT_EQ(checked.eboot, bytes_of(kSupportedEboot));
  // A plain ELF with a known executable digest is accepted too, in both modes.
  const auto elf_image = game_image(kKnownElf, disc_check_game_sfo(), "elf.iso");
  EXPECT_EQ(check_disc_image(elf_image, false).eboot, bytes_of(kKnownElf));
  EXPECT_EQ(refusal(elf_image, true), "(accepted)");
}

TEST_F(DiscCheck, RefusesWhatIsNoImageFile) {
  const auto folder = dir_.path / "folder.iso";
  std::filesystem::create_directories(folder);
  EXPECT_EQ(refusal(folder), "\"" + path_to_utf8(folder) + "\" is not a file Farrow can open.");
  const auto missing = dir_.path / "missing.iso";
  EXPECT_EQ(refusal(missing), "\"" + path_to_utf8(missing) + "\" is not a file Farrow can open.");

  // Sizes 0 to 3, each too short to hold a four-byte magic.
  for (std::size_t size = 0; size < 4; ++size) {
    write_file(dir_.path / "short.iso", std::string(size, 'x'));
    EXPECT_EQ(refusal(dir_.path / "short.iso"), "\"short.iso\" is empty or cannot be read.");
  }
  for (const char* magic : {"CISO", "ZISO"}) {
    write_file(dir_.path / "small.cso", std::string(magic) + std::string(100000, '\0'));
    EXPECT_EQ(refusal(dir_.path / "small.cso"),
              "\"small.cso\" is a compressed image. Farrow needs an uncompressed .iso image of the disc; decompress it "
              "first.");
  }
  // Long enough to cover sector 16, bytes 32768 to 34815, where an ISO 9660 image has its first
  // volume descriptor. The file can be read there but holds the wrong bytes.
  write_file(dir_.path / "text.iso", std::string(40000, 'a'));
  EXPECT_EQ(refusal(dir_.path / "text.iso"),
            "\"text.iso\" is not a disc image Farrow can read. Choose an uncompressed .iso image of the game's PSP "
            "disc.");
}

TEST_F(DiscCheck, RefusesDiscsWithoutAPspGame) {
  EXPECT_EQ(refusal(make_image({{"README.TXT", "hello"}}, "data.iso")),
            "\"data.iso\" is not a PSP game disc image: it has no PSP_GAME/PARAM.SFO.");
  // A PARAM.SFO that is a folder counts as missing.
  EXPECT_EQ(
      refusal(make_image({{"PSP_GAME/PARAM.SFO/", ""}, {"PSP_GAME/SYSDIR/EBOOT.BIN", kSupportedEboot}}, "folder.iso")),
      "\"folder.iso\" is not a PSP game disc image: it has no PSP_GAME/PARAM.SFO.");
  EXPECT_EQ(refusal(make_image({{"PS3_GAME/PARAM.SFO", disc_check_game_sfo("BLJS10001")}}, "ps3.iso")),
            "\"ps3.iso\" is a PlayStation 3 disc image. Farrow needs the PSP disc image of Moskel World Farrow: an "
            ".iso whose top level holds a PSP_GAME folder.");
}

TEST_F(DiscCheck, RefusesOtherGames) {
  // Three ways to have no id: no DISC_ID entry, one in a format the reader skips, and a file that
  // is no SFO. All end in the same message.
  const std::string no_id = "\"game.iso\" has no disc id in PSP_GAME/PARAM.SFO, so it is not an image Farrow supports.";
  EXPECT_EQ(refusal(game_image(kSupportedEboot, make_sfo({{"TITLE", "Something"}}))), no_id);
  EXPECT_EQ(refusal(game_image(kSupportedEboot, make_sfo({{"DISC_ID", "TQWZ73461", 0x0004}}))), no_id);
  EXPECT_EQ(refusal(game_image(kSupportedEboot, "not an sfo at all")), no_id);

  EXPECT_EQ(refusal(game_image(kSupportedEboot, disc_check_game_sfo("XAMP00001", "Example"))),
            "\"game.iso\" is Example (XAMP00001). Farrow supports only Moskel World Farrow, the Japanese release with "
            "disc id TQWZ-73461. Other releases and regions are not supported.");
  // Without a title, without a release text, and with a known other release.
  static const OtherRelease others[] = {{"XAMP00002", "Nope."}, {"XAMP00001", "That is the European release."}};
  // Only the text of the entry with the disc's own id may be added, so "Nope." must not turn up.
  profile_.other_releases = others;
  profile_.release_text = nullptr;
  // An empty title leaves just "disc XAMP00001", and without a release text the message goes
  // straight from the game's name to the disc id.
  EXPECT_EQ(refusal(game_image(kSupportedEboot, disc_check_game_sfo("XAMP00001", ""))),
            "\"game.iso\" is disc XAMP00001. Farrow supports only Moskel World Farrow, disc id TQWZ-73461. That is "
            "the European release.");
  // The disc id must match byte for byte.
  EXPECT_NE(refusal(game_image(kSupportedEboot, disc_check_game_sfo("tqwz73461"))), "(accepted)");
}

TEST_F(DiscCheck, DiscIdIsCutAtItsFirstZero) {
  // The stored length is 12, so the three zeros belong to the value and have to be cut off before
  // the comparison.
  const std::string sfo = make_sfo({{"DISC_ID", std::string("TQWZ73461\0\0\0", 12)}});
  EXPECT_EQ(refusal(game_image(kSupportedEboot, sfo)), "(accepted)");
}

TEST_F(DiscCheck, RefusesIncompleteImages) {
  EXPECT_EQ(refusal(make_image({{"PSP_GAME/PARAM.SFO", disc_check_game_sfo()}})),
            "\"game.iso\" has the right disc id but no PSP_GAME/SYSDIR/EBOOT.BIN. The image is incomplete or "
            "modified; make it again from your disc.");

  // A file shorter than the volume it describes is refused, whether or not
  // the files the check reads are still there; a longer one (padding) is
  // accepted.
  const std::string incomplete =
      "\"game.iso\" is incomplete: the file ends before the end of the disc it holds. It was probably cut short "
      "while being copied or downloaded; make the image again from your disc.";
  // The first two rounds cut off the last byte of a file the check reads, the empty name only the
  // last byte of the image.
  for (const char* file : {"PSP_GAME/PARAM.SFO", "PSP_GAME/SYSDIR/EBOOT.BIN", ""}) {
    SCOPED_TRACE(file);
    const auto image = game_image();
    std::uint64_t cut = std::filesystem::file_size(image) - 1;
    if (file[0] != '\0') {
      tandril::DiscImage disc(image);
      const auto entry = disc.find(file);
      ASSERT_TRUE(entry);
      // The file's end less one byte. At sector 30 with 2048-byte sectors, the 5004-byte EBOOT
      // ends at 61440 + 5004 = 66444, so 66443 bytes are kept. The cast comes first so that the
      // product is computed in 64 bits.
      cut = static_cast<std::uint64_t>(entry->lba) * tandril::kDiscSectorSize + entry->size - 1;
    }
    std::filesystem::resize_file(image, cut);
    EXPECT_EQ(refusal(image), incomplete);
  }
  const auto padded = game_image();
  // The odd 7 bytes show that the padding needn't be whole sectors.
  std::filesystem::resize_file(padded, std::filesystem::file_size(padded) + 5 * tandril::kDiscSectorSize + 7);
  EXPECT_EQ(refusal(padded), "(accepted)");
}

TEST_F(DiscCheck, WithoutReleaseDigestsTheExecutableIsNotChecked) {
  profile_.eboot_digest = nullptr;
  profile_.executable_digest = nullptr;
  profile_.editions = {};
  // The warning is given once, not for each image, so an earlier one must be forgotten here. Three
  // images are accepted below, yet the captured text names only the first.
  reset_unverified_warning();
  const auto unknown_elf = game_image(kUnknownElf);
  const auto unknown_eboot = game_image("~PSP" + std::string(5000, 'X'), disc_check_game_sfo(), "other.iso");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(refusal(unknown_elf), "(accepted)");
  EXPECT_EQ(refusal(unknown_eboot), "(accepted)");  // preparing the executable decides about it
  EXPECT_EQ(refusal(unknown_elf, true), "(accepted)");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "warning: this build carries no release digests, so it cannot verify that game.iso holds the supported "
            "release of Moskel World Farrow (TQWZ-73461); setup goes on, and the game will run under the "
            "interpreter\n");
  // The other checks still hold.
  EXPECT_NE(refusal(game_image(kUnknownElf, disc_check_game_sfo("XAMP00001"))), "(accepted)");

  // One edition digest is enough to check against again.
  profile_.editions = std::span<const Edition>(&edition_, 1);
  // The same image was accepted a moment ago; the edition's digest alone brings the refusal back.
  EXPECT_NE(refusal(unknown_elf), "(accepted)");
}

TEST_F(DiscCheck, ModifiedAndUnknownExecutables) {
  // The patched edition's executable: refused for the user's image, accepted
  // when the installer checks its own patched result.
  const auto patched = game_image(kPatchedElf);
  EXPECT_EQ(
      refusal(patched),
      "\"game.iso\" is already modified (Test translation). Farrow needs an unmodified disc image of Moskel World "
      "Farrow (TQWZ-73461); the patch is applied automatically during setup.");
  EXPECT_EQ(refusal(patched, true), "(accepted)");

  const std::string unsupported =
      "\"game.iso\" is Moskel World Farrow (TQWZ-73461), but its executable is not the version Farrow supports. The "
      "image may be patched, modified or damaged; make it again from an unmodified disc.";
  const auto unknown_elf = game_image(kUnknownElf);
  const auto unknown_eboot = game_image("~PSP" + std::string(5000, 'X'), disc_check_game_sfo(), "other.iso");
  // The quoted name "game.iso" is 10 characters long with its quotes, so the rest of the sentence
  // is reused behind the other name.
  const std::string other_unsupported = "\"other.iso\"" + unsupported.substr(10);
  EXPECT_EQ(refusal(unknown_elf), unsupported);
  EXPECT_EQ(refusal(unknown_eboot), other_unsupported);

  profile_.allow_unknown_executables = 1;
  EXPECT_EQ(refusal(unknown_eboot), other_unsupported);  // never for a file that is not a plain ELF
  ::testing::internal::CaptureStderr();
  const std::string result = refusal(unknown_elf);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(result, "(accepted)");
  EXPECT_EQ(err,
            "warning: game.iso holds an edition of Moskel World Farrow this build does not know (executable "
            "SHA-256 " +
                digest_of(kUnknownElf) + "); it will run under the interpreter\n");
}

TEST_F(DiscCheck, RefusesOversizedFilesBeforeReadingThem) {
  // The supported EBOOT has 5004 bytes, so lowering the memory size to 4096 makes it too large
  // without building a huge image.
  profile_.memory_size = 4096;
  EXPECT_EQ(refusal(game_image()),
            "\"game.iso\" holds a PSP_GAME/SYSDIR/EBOOT.BIN larger than the PSP's memory. The image is damaged or "
            "modified; make it again from your disc.");
  std::string huge_sfo = disc_check_game_sfo();
  // One byte above the limit. The zeros come after a valid SFO, so its size is the only thing
  // wrong with it.
  huge_sfo.resize(kMaxParamSfoBytes + 1, '\0');
  EXPECT_EQ(refusal(game_image(kSupportedEboot, huge_sfo)),
            "\"game.iso\" holds a PSP_GAME/PARAM.SFO far larger than a real one. The image is damaged or modified; "
            "make it again from your disc.");
}

TEST_F(DiscCheck, RefusesDamagedDirectoryTrees) {
  // A root directory record claiming 2 MiB: the reader refuses the tree, and
  // the setup says so in its own words.
  const auto image = game_image();
  {
    // Opening for both reading and writing keeps the content. The block closes the file, so the
    // change is written out before the resize and the check.
    std::fstream file(image, std::ios::in | std::ios::out | std::ios::binary);
    const char length[4] = {0, 0, 0x20, 0};  // 0x00200000, little-endian
    // Sector 16 holds the volume descriptor, its byte 156 starts the root directory record, and
    // the record's byte 10 starts the length: 32768 + 156 + 10 = 32934.
    file.seekp(16 * 2048 + 156 + 10);
    file.write(length, 4);
  }
  // Makes room for the claimed 2 MiB inside the file, so that the refusal is about the directory
  // and not about an image cut short.
  std::filesystem::resize_file(image, 8u << 20);
  EXPECT_EQ(refusal(image),
            "\"game.iso\" has a damaged directory tree. The image is damaged or modified; make it again from your disc.");
}

TEST_F(DiscCheck, ReadDiscFileRefusesEntriesPastTheEnd) {
  const auto image = game_image();
  tandril::DiscImage disc(image);
  auto entry = *disc.find("PSP_GAME/SYSDIR/EBOOT.BIN");
  EXPECT_EQ(read_disc_file(disc, entry), bytes_of(kSupportedEboot));
  entry.size = 0xFFFFFFFF;  // would be a 4 GiB allocation: refused without one
  // A plain EXPECT_THROW would not look at the message, so the exception is caught by hand;
  // getting past the call is a failure.
  try {
    read_disc_file(disc, entry);
    ADD_FAILURE() << "no refusal";
  } catch (const InstallError& e) {
    EXPECT_STREQ(e.what(),
                 "The disc image is incomplete: it ends before the files it lists. The file may be truncated or "
                 "damaged; make the image again.");
  }
  // Now the size is harmless and the start alone is out of range, nearly 8 TiB into the image.
  entry.size = 1;
  entry.lba = 0xFFFFFFFF;
  EXPECT_THROW(read_disc_file(disc, entry), InstallError);
}

}  // namespace
}  // namespace velmora::install
