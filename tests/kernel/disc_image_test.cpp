#include "kernel/io/disc_image.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>

#include "base/error.h"
#include "core/guest_memory.h"
#include "io_test_support.h"
#include "kernel/io/io_state.h"

namespace tandril::test {
namespace {

// ---- A writer of small hand-made images, for layouts no tool produces ----

std::vector<u8> dir_record(const std::string& name, u32 lba, u32 size, bool directory) {
  std::vector<u8> r(33 + name.size() + (name.size() % 2 == 0 ? 1 : 0), 0);
  r[0] = static_cast<u8>(r.size());
  for (int i = 0; i < 4; ++i) {
    r[2 + i] = static_cast<u8>(lba >> (8 * i));
    r[10 + i] = static_cast<u8>(size >> (8 * i));
  }
  r[25] = directory ? 2 : 0;
  r[32] = static_cast<u8>(name.size());
  std::copy(name.begin(), name.end(), r.begin() + 33);
  return r;
}

struct IsoWriter {
  std::vector<u8> bytes;
  explicit IsoWriter(u32 sectors) : bytes(sectors * kDiscSectorSize, 0) {}

  void descriptor(u32 root_lba, u32 root_size, u8 type = 1) {
    u8* d = bytes.data() + 16 * kDiscSectorSize;
    d[0] = type;
    std::copy_n("CD001", 5, d + 1);
    const auto root = dir_record(std::string(1, '\0'), root_lba, root_size, true);
    std::copy(root.begin(), root.end(), d + 156);
  }
  // Records packed from the sector's start; "." and ".." first.
  void directory(u32 lba, const std::vector<std::vector<u8>>& records) {
    u64 at = lba * kDiscSectorSize;
    for (const auto& r : records) {
      std::copy(r.begin(), r.end(), bytes.begin() + at);
      at += r.size();
    }
  }
  void save(const fs::path& path) const { write_file(path, std::vector<unsigned char>(bytes.begin(), bytes.end())); }
};

std::vector<std::vector<u8>> with_dots(u32 self, std::vector<std::vector<u8>> records) {
  records.insert(records.begin(), dir_record(std::string(1, '\1'), self, 2048, true));
  records.insert(records.begin(), dir_record(std::string(1, '\0'), self, 2048, true));
  return records;
}

// ---- isoinfo as the second opinion ----

struct ListedEntry {
  std::string name;
  u32 lba = 0;
  u64 size = 0;
  bool directory = false;
};

// Directory path ("/" or "/A/B/") -> entries in record order, without . and ..
std::map<std::string, std::vector<ListedEntry>> isoinfo_listing(const fs::path& image) {
  std::map<std::string, std::vector<ListedEntry>> out;
  std::istringstream text(command_output("isoinfo -l -i " + quoted(image)));
  const std::regex header("^Directory listing of (.*)$");
  const std::regex line(R"(^\S+\s+\d+\s+\d+\s+\d+\s+(\d+) .*\[\s*(\d+)\s+([0-9a-fA-F]+)\]\s+(.*?)\s*$)");
  std::string current;
  for (std::string l; std::getline(text, l);) {
    std::smatch m;
    if (std::regex_match(l, m, header)) {
      current = m[1];
      out[current];
    } else if (std::regex_match(l, m, line)) {
      std::string name = m[4];
      if (name == "." || name == "..") continue;
      const bool dir = (std::stoul(m[3], nullptr, 16) & 2) != 0;
      out[current].push_back({name, static_cast<u32>(std::stoul(m[2])), std::stoull(m[1]), dir});
    }
  }
  return out;
}

class DiscImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FARROW_REQUIRE_GENISOIMAGE();
    image = folder.path / "disc.iso";
    make_game_disc(folder.path / "src", image);
  }
  TempFolder folder;
  fs::path image;
};

TEST_F(DiscImageTest, EveryDirectoryAndFileAgreesWithIsoinfo) {
  DiscImage disc(image);
  const auto listing = isoinfo_listing(image);
  ASSERT_GE(listing.size(), 5u);
  for (const auto& [dir, entries] : listing) {
    std::vector<std::string> names;
    for (const auto& e : entries) {
      const std::string cut = e.name.substr(0, e.name.find(';'));
      names.push_back(cut);
      const std::string full = dir + cut;
      const auto found = disc.find(full);
      ASSERT_TRUE(found) << full;
      EXPECT_EQ(found->lba, e.lba) << full;
      EXPECT_EQ(found->directory, e.directory) << full;
      EXPECT_EQ(found->name, cut);
      if (e.directory) continue;
      EXPECT_EQ(found->size, e.size) << full;
      const std::string expected = command_output("isoinfo -i " + quoted(image) + " -x '" + dir + e.name + "'");
      std::vector<u8> bytes(found->size);
      EXPECT_EQ(disc.read(u64{found->lba} * kDiscSectorSize, bytes), found->size);
      EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected) << full;
    }
    EXPECT_EQ(disc.list(dir), names) << dir;
  }
  EXPECT_EQ(disc.list(""), (std::vector<std::string>{"PSP_GAME", "UMD_DATA.BIN"}));
}

TEST_F(DiscImageTest, LookupsNormaliseButNeverCutVersions) {
  DiscImage disc(image);
  for (const char* root : {"", "/", "//"}) {
    const auto r = disc.find(root);
    ASSERT_TRUE(r) << root;
    EXPECT_TRUE(r->directory);
    EXPECT_EQ(r->name, "");
  }
  EXPECT_TRUE(disc.find("psp_game/sysdir/eboot.bin"));
  EXPECT_TRUE(disc.find("/psp_game//SysDir/\\EBOOT.BIN/"));
  EXPECT_FALSE(disc.find("\\PSP_GAME\\SYSDIR\\EBOOT.BIN;1"));
  EXPECT_FALSE(disc.find("PSP_GAME/NOTHING"));
  EXPECT_TRUE(disc.list("PSP_GAME/SYSDIR/EBOOT.BIN").empty());
  EXPECT_TRUE(disc.list("PSP_GAME/NOTHING").empty());
  EXPECT_EQ(disc.list("psp_game"), (std::vector<std::string>{"PARAM.SFO", "SYSDIR", "USRDIR"}));
}

TEST_F(DiscImageTest, ReadStopsAtTheImageEnd) {
  DiscImage disc(image);
  std::vector<u8> buffer(64);
  EXPECT_EQ(disc.size(), fs::file_size(image));
  EXPECT_EQ(disc.read(disc.size() - 10, buffer), 10u);
  EXPECT_EQ(disc.read(disc.size(), buffer), 0u);
  EXPECT_EQ(disc.read(~u64{0}, buffer), 0u);
}

TEST(DiscImageNormalise, Forms) {
  EXPECT_EQ(normalise_disc_path("/psp_game//SysDir/"), "PSP_GAME/SYSDIR");
  EXPECT_EQ(normalise_disc_path("PSP_GAME\\SYSDIR"), "PSP_GAME/SYSDIR");
  EXPECT_EQ(normalise_disc_path("//"), "");
  EXPECT_EQ(normalise_disc_path("a\xE9;1"), "A\xE9;1");
}

TEST(DiscImageRefusal, ShortOrForeignFilesAreNotImages) {
  TempFolder folder;
  struct Case {
    const char* label;
    std::size_t size;
    bool identifier;
  };
  for (const Case& c : {Case{"exactly 0x8000", 0x8000, false}, Case{"sector 16 cut", 0x8000 + 100, false},
                        Case{"no CD001", 0x9000, false}, Case{"empty", 0, false}}) {
    const fs::path p = folder.path / c.label;
    write_file(p, std::vector<unsigned char>(c.size, 0));
    try {
      DiscImage disc(p);
      ADD_FAILURE() << c.label << " was accepted";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "Not an ISO9660 image: " + p.string()) << c.label;
    }
  }
  const fs::path missing = folder.path / "missing.iso";
  try {
    DiscImage disc(missing);
    ADD_FAILURE() << "a missing file was accepted";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot open disc image: " + missing.string());
  }
}

TEST(DiscImageCrafted, AnyDescriptorTypeAndRecordsAcrossSectors) {
  TempFolder folder;
  IsoWriter w(24);
  // A zero length byte ends the first sector's records; the second sector
  // holds one more, which ends exactly at the directory's length.
  const auto b = dir_record("B.BIN;1", 21, 7, false);
  w.descriptor(18, static_cast<u32>(2048 + b.size()), /*type=*/2);
  w.directory(18, with_dots(18, {dir_record("A.BIN;1", 20, 5, false)}));
  w.directory(19, {b});
  w.save(folder.path / "x.iso");
  DiscImage disc(folder.path / "x.iso");
  EXPECT_EQ(disc.list(""), (std::vector<std::string>{"A.BIN", "B.BIN"}));
  EXPECT_EQ(disc.find("b.bin")->lba, 21u);
  EXPECT_EQ(disc.find("a.bin")->size, 5u);
}

// File flags bit 0 is the existence ("hidden") bit, not the directory bit
// (bit 1): a hidden file is a file that opens and reads, and a hidden
// directory is a directory whose files are listed.
TEST(DiscImageCrafted, HiddenFilesAndDirectoriesKeepTheirKind) {
  TempFolder folder;
  IsoWriter w(24);
  auto flagged = [](std::vector<u8> record, u8 flags) {
    record[25] = flags;
    return record;
  };
  w.descriptor(18, 2048);
  w.directory(18, with_dots(18, {flagged(dir_record("HIDDEN.BIN;1", 20, 11, false), 0x01),
                                 flagged(dir_record("HIDDEN", 19, 2048, true), 0x03),
                                 dir_record("PLAIN.BIN;1", 21, 5, false)}));
  w.directory(19, with_dots(19, {flagged(dir_record("INNER.BIN;1", 22, 6, false), 0x01)}));
  const std::string contents[] = {"hidden file", "plain", "inside"};
  for (const auto& [lba, text] : {std::pair{20u, contents[0]}, {21u, contents[1]}, {22u, contents[2]}}) {
    std::copy(text.begin(), text.end(), w.bytes.begin() + lba * kDiscSectorSize);
  }
  w.save(folder.path / "x.iso");
  DiscImage disc(folder.path / "x.iso");
  EXPECT_EQ(disc.list(""), (std::vector<std::string>{"HIDDEN.BIN", "HIDDEN", "PLAIN.BIN"}));
  EXPECT_EQ(disc.list("HIDDEN"), (std::vector<std::string>{"INNER.BIN"}));
  const struct {
    const char* path;
    bool directory;
    std::string bytes;
  } cases[] = {
      {"HIDDEN.BIN", false, contents[0]},
      {"HIDDEN", true, ""},
      {"PLAIN.BIN", false, contents[1]},
      {"HIDDEN/INNER.BIN", false, contents[2]},
  };
  for (const auto& c : cases) {
    const auto found = disc.find(c.path);
    ASSERT_TRUE(found) << c.path;
    EXPECT_EQ(found->directory, c.directory) << c.path;
    if (c.directory) continue;
    std::vector<u8> bytes(found->size);
    EXPECT_EQ(disc.read(u64{found->lba} * kDiscSectorSize, bytes), found->size) << c.path;
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.bytes) << c.path;
  }

  // The game opens the hidden file on disc0: and reads it.
  io_state() = IoState{};
  io_state().disc = std::make_unique<DiscImage>(folder.path / "x.iso");
  GuestMemory memory{0x02000000};
  const i64 fd = io_open("disc0:/HIDDEN.BIN", kIoFlagRead);
  ASSERT_GE(fd, 3);
  EXPECT_NE(io_state().files.at(static_cast<u32>(fd)).kind, kFileDirectory);
  constexpr u32 kBuffer = 0x08900000;
  EXPECT_EQ(io_read(memory, static_cast<u32>(fd), kBuffer, 64), contents[0].size());
  std::vector<u8> read_back(contents[0].size());
  memory.copy_out(kBuffer, read_back);
  EXPECT_EQ(std::string(read_back.begin(), read_back.end()), contents[0]);
  io_state() = IoState{};
}

TEST(DiscImageCrafted, OverlongIdentifierEndsItsDirectory) {
  TempFolder folder;
  IsoWriter w(24);
  w.descriptor(18, 2048);
  auto bad = dir_record("C.BIN", 20, 1, false);
  bad[32] = 200;  // the identifier would run far past its 38-byte record
  w.directory(18, with_dots(18, {dir_record("A.BIN", 20, 1, false), bad, dir_record("D.BIN", 20, 1, false)}));
  w.save(folder.path / "x.iso");
  DiscImage disc(folder.path / "x.iso");
  EXPECT_EQ(disc.list(""), (std::vector<std::string>{"A.BIN"}));
  EXPECT_FALSE(disc.find("D.BIN"));

  // The same as the last record of the directory buffer: its identifier
  // would run 221 bytes past the buffer's end.
  IsoWriter v(24);
  auto edge = dir_record("E", 20, 1, false);
  edge[32] = 255;
  const auto dots = with_dots(18, {edge});
  v.descriptor(18, static_cast<u32>(dots[0].size() + dots[1].size() + edge.size()));
  v.directory(18, dots);
  v.save(folder.path / "y.iso");
  DiscImage edge_disc(folder.path / "y.iso");
  EXPECT_TRUE(edge_disc.list("").empty());
}

TEST(DiscImageCrafted, ExtentsPastTheImageAreSkipped) {
  TempFolder folder;
  IsoWriter w(24);
  w.descriptor(18, 2048);
  w.directory(18, with_dots(18, {dir_record("HUGE", 19, 0xFFFFFFF0u, true), dir_record("FAR", 0xFFFFFF00u, 2048, true),
                                 dir_record("OK.BIN", 20, 3, false)}));
  w.save(folder.path / "x.iso");
  DiscImage disc(folder.path / "x.iso");
  EXPECT_EQ(disc.list(""), (std::vector<std::string>{"HUGE", "FAR", "OK.BIN"}));
  EXPECT_TRUE(disc.find("HUGE")->directory);
  EXPECT_TRUE(disc.list("HUGE").empty());
  EXPECT_TRUE(disc.list("FAR").empty());

  // A root whose extent lies beyond the image gives an empty disc.
  IsoWriter r(20);
  r.descriptor(0x7FFFFFFF, 0xFFFFFFFF);
  r.save(folder.path / "r.iso");
  DiscImage root_far(folder.path / "r.iso");
  EXPECT_TRUE(root_far.find(""));
  EXPECT_TRUE(root_far.list("").empty());
}

TEST(DiscImageCrafted, LoopingDirectoriesAreReadOnce) {
  TempFolder folder;
  IsoWriter w(24);
  w.descriptor(18, 2048);
  // Forty entries in the root that all point back at the root, and one at a
  // sibling that points back again: without a visited set the walk would
  // repeat 40^16 times.
  std::vector<std::vector<u8>> records;
  for (int i = 0; i < 40; ++i) records.push_back(dir_record("L" + std::to_string(i), 18, 2048, true));
  records.push_back(dir_record("S", 19, 2048, true));
  w.directory(18, with_dots(18, records));
  w.directory(19, with_dots(19, {dir_record("BACK", 18, 2048, true)}));
  w.save(folder.path / "x.iso");
  DiscImage disc(folder.path / "x.iso");
  EXPECT_EQ(disc.list("").size(), 41u);
  EXPECT_TRUE(disc.find("L7"));
  EXPECT_EQ(disc.list("S"), (std::vector<std::string>{"BACK"}));
  EXPECT_TRUE(disc.list("L7").empty());
}

TEST(DiscImageCrafted, SeventeenLevelsDownIsEnteredButNotRead) {
  TempFolder folder;
  IsoWriter w(40);
  w.descriptor(18, 2048);
  std::string path;
  for (u32 level = 1; level <= 17; ++level) {
    const u32 self = 18 + level - 1;
    w.directory(self, with_dots(self, {dir_record("D" + std::to_string(level), self + 1, 2048, true)}));
  }
  w.directory(35, with_dots(35, {dir_record("F.BIN", 36, 1, false)}));
  w.save(folder.path / "x.iso");
  DiscImage disc(folder.path / "x.iso");
  for (u32 level = 1; level <= 17; ++level) path += (level > 1 ? "/D" : "D") + std::to_string(level);
  ASSERT_TRUE(disc.find(path));
  EXPECT_TRUE(disc.list(path).empty());
  EXPECT_FALSE(disc.list(path.substr(0, path.rfind('/'))).empty());
}


// ---- Crafted trees that would cost gigabytes: refused, in a few MiB ----

// The refusal text of a damaged tree, or "" when the image opened.
std::string damage(const fs::path& image) {
  try {
    DiscImage disc(image);
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

TEST(DiscImageHostile, DamagedTreesAreRefused) {
  TempFolder folder;
  const std::string prefix = "The disc image " + (folder.path / "x.iso").string() + " has a damaged directory tree: ";

  // A sparse 512 MiB image whose root claims the whole image as its
  // directory: one 512 MiB buffer and read before.
  {
    IsoWriter w(24);
    w.descriptor(18, 0x1FFF0000u);
    w.save(folder.path / "x.iso");
    fs::resize_file(folder.path / "x.iso", 512ull << 20);
    EXPECT_EQ(damage(folder.path / "x.iso"),
              prefix + "a directory of 536805376 bytes at sector 18 (real ones hold a few KiB).");
  }
  // A directory just above the cap is refused; one at the cap is read.
  for (const u32 size : {static_cast<u32>(kMaxDiscDirectoryBytes), static_cast<u32>(kMaxDiscDirectoryBytes) + 1}) {
    IsoWriter w(24);
    w.descriptor(18, 2048);
    w.directory(18, with_dots(18, {dir_record("BIG", 19, size, true)}));
    w.save(folder.path / "x.iso");
    fs::resize_file(folder.path / "x.iso", 4ull << 20);
    if (size == kMaxDiscDirectoryBytes) {
      EXPECT_EQ(damage(folder.path / "x.iso"), "");
    } else {
      EXPECT_EQ(damage(folder.path / "x.iso"),
                prefix + "a directory of 1048577 bytes at sector 19 (real ones hold a few KiB).");
    }
  }
  // Fan-out: a root of 60 directories of 1 MiB each in a sparse image, each
  // read whole before: over 60 MiB of directory data.
  {
    IsoWriter w(24);
    w.descriptor(18, 4096);
    std::vector<std::vector<u8>> records;
    for (u32 i = 0; i < 60; ++i) records.push_back(dir_record("D" + std::to_string(i), 32 + i * 512, 1u << 20, true));
    w.directory(18, with_dots(18, records));
    w.save(folder.path / "x.iso");
    fs::resize_file(folder.path / "x.iso", 128ull << 20);
    EXPECT_EQ(damage(folder.path / "x.iso"), prefix + "its directories hold more than 16 MiB.");
  }
  // Overlapping extents: the second directory starts inside the first, so
  // every sector of it would be walked once per record that reaches it.
  {
    IsoWriter w(40);
    w.descriptor(18, 2048);
    w.directory(18, with_dots(18, {dir_record("A", 20, 8 * 2048, true), dir_record("B", 21, 8 * 2048, true)}));
    w.save(folder.path / "x.iso");
    EXPECT_EQ(damage(folder.path / "x.iso"), prefix + "directories share sector 21.");
    // The other way round: the later directory starts before the earlier.
    w.directory(18, with_dots(18, {dir_record("A", 22, 8 * 2048, true), dir_record("B", 19, 4 * 2048, true)}));
    w.save(folder.path / "x.iso");
    EXPECT_EQ(damage(folder.path / "x.iso"), prefix + "directories share sector 22.");
  }
  // More records than any disc lists: a chain of 1 MiB directories packed
  // with 34-byte records, all with the same name, so that the entry table
  // stays small while the listing grows.
  {
    const u32 per_directory = static_cast<u32>(kMaxDiscDirectoryBytes / 2048) * (2048 / 34);
    const u32 directories = static_cast<u32>(kMaxDiscEntries / per_directory) + 1;
    IsoWriter w(18 + 1 + directories * 512);
    w.descriptor(18, 2048);
    std::vector<std::vector<u8>> root;
    for (u32 d = 0; d < directories; ++d) root.push_back(dir_record("C" + std::to_string(d), 19 + d * 512, 1u << 20, true));
    w.directory(18, with_dots(18, root));
    const auto record = dir_record("F", 0, 0, false);
    for (u32 d = 0; d < directories; ++d) {
      for (u32 sector = 0; sector < 512; ++sector) {
        u64 at = (19 + d * 512 + sector) * kDiscSectorSize;
        for (u32 i = 0; i < 2048 / 34; ++i, at += 34) std::copy(record.begin(), record.end(), w.bytes.begin() + at);
      }
    }
    w.save(folder.path / "x.iso");
    EXPECT_EQ(damage(folder.path / "x.iso"), prefix + "it lists more than 100000 files and directories.");
  }
}

}  // namespace
}  // namespace tandril::test
