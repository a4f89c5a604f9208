// LOAD, SAVE, DELETE, LIST and SIZES on a temporary memory stick, started by
// the game's InitStart.

#include <gtest/gtest.h>

#include <chrono>

#include "base/error.h"
#include "savedata_fixture.h"
#include "system/param_sfo.h"

namespace velmora::test {
namespace {

using testing_support::read_bytes;
using testing_support::write_bytes;

// Repeats a to z, so a shifted or wrongly cut copy shows up. A shorter pattern is a prefix of a
// longer one: pattern_data(600) equals the first 600 bytes of pattern_data(1000), which is what a
// cut load must deliver.
std::string pattern_data(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + i % 26);
  return data;
}

TEST_F(SavedataTest, LoadCutsDataToTheBufferAndSaysSoUnlessOnlyPaddingIsCut) {
  put_save("GAME", "A", pattern_data(1000));
  set_block(2, "GAME", "A");
  memory().store32(kParams + block::kBufferSize, 600);
  // A guard byte just past the 600 the buffer takes. An overrun by one byte would put the
  // pattern's 'c' here (600 % 26 is 2) instead of 0xEE.
  memory().store8(kBuffer + 600, 0xEE);
  std::string err = error_of([&] { EXPECT_EQ(init_start(), 0u); });
  EXPECT_EQ(result(), 0u);
  // The block gets the number of bytes delivered, not the 1000 in the file; the full size is told
  // only in the log.
  EXPECT_EQ(word(kParams + block::kDataSize), 600u);
  EXPECT_EQ(text(kBuffer, 600), pattern_data(600));
  EXPECT_EQ(memory().read8(kBuffer + 600), 0xEE);
  EXPECT_EQ(text(kParams + block::kTitle), "Farrow");
  EXPECT_EQ(text(kParams + block::kSavedataTitle), "Moskel World");
  EXPECT_EQ(text(kParams + block::kDetail), "Chapter 2");
  const std::string folder = (ms0 / "PSP" / "SAVEDATA" / "GAMEA").string();
  EXPECT_NE(err.find("[savedata] loaded 600 bytes from " + folder + "\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[savedata] F holds 1000 bytes; the buffer takes 600\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("[savedata] result"), std::string::npos) << "a result of 0 is not printed";

  // Ten zero bytes cut off are padding.
  put_save("GAME", "B", pattern_data(990) + std::string(10, '\0'));
  set_block(2, "GAME", "B");
  memory().store32(kParams + block::kBufferSize, 990);
  err = error_of([&] { init_start(); });
  EXPECT_EQ(result(), 0u);
  EXPECT_EQ(err.find(" holds "), std::string::npos) << err;
}

// Calls savedata_load directly, without the dialog around it. While the first three requests run
// no save exists, so 0x80110308 instead of the missing-save answer 0x80110307 shows that the
// request is checked before the folder is looked up.
TEST_F(SavedataTest, LoadAnswersBadRequestBrokenSaveAndThePreviousCopy) {
  set_block(2, "GAME", "A", "");
  EXPECT_EQ(savedata_load(memory(), kParams, "A"), 0x80110308u);
  set_block(2, "", "A");
  EXPECT_EQ(savedata_load(memory(), kParams, "A"), 0x80110308u);
  set_block(2, "GAME", "A");
  // Stored after set_block, which fills in a valid buffer address again and would undo the zero.
  memory().store32(kParams + block::kBuffer, 0);
  EXPECT_EQ(savedata_load(memory(), kParams, "A"), 0x80110308u);

  // The second put_save moves "first" to .previous. Overwriting the current PARAM.SFO with three
  // bytes then leaves exactly one readable copy, the older one, and the text in the buffer tells
  // which was loaded.
  put_save("GAME", "A", "first");
  put_save("GAME", "A", "second");
  const fs::path folder = ms0 / "PSP" / "SAVEDATA" / "GAMEA";
  write_bytes(folder / "PARAM.SFO", {1, 2, 3});
  set_block(2, "GAME", "A");
  memory().store32(kParams + block::kBufferSize, 100);
  std::string err = error_of([&] { EXPECT_EQ(savedata_load(memory(), kParams, "A"), 0u); });
  EXPECT_EQ(text(kBuffer, 5), "first");
  EXPECT_NE(err.find("[savedata] loaded 5 bytes from " + folder.string() +
                     ": PARAM.SFO is unreadable; loaded the save before it instead\n"),
            std::string::npos)
      << err;

  // With the older copy gone there is nothing to fall back on. The answer is 0x80110306, distinct
  // from 0x80110307 for a save that does not exist.
  fs::remove_all(ms0 / "PSP" / "SAVEDATA" / ".previous");
  err = error_of([&] { EXPECT_EQ(savedata_load(memory(), kParams, "A"), 0x80110306u); });
  // The whole output is compared: a direct savedata_load prints neither the request line nor the
  // result line that init_start adds.
  EXPECT_EQ(err, "[savedata] broken save in " + folder.string() + ": PARAM.SFO is unreadable\n");
}

TEST_F(SavedataTest, SaveWritesDataTextsAndTheFileRecordsItHolds) {
  set_block(3, "GAME", "A");
  put_string(kBuffer, "hello");
  memory().store32(kParams + block::kDataSize, 5);
  put_string(kParams + block::kTitle, "Farrow");
  put_string(kParams + block::kSavedataTitle, "Moskel World");
  put_string(kParams + block::kDetail, "Chapter 3\nForest");
  // The level is stored as the game gave it, with no clamping: 200 goes in and 200 is read back
  // from PARAM.SFO below.
  memory().store8(kParams + block::kParentalLevel, 200);
  // icon0: 5000 bytes asked, a buffer of 4096; icon1: no buffer.
  memory().store32(kParams + block::kIcon0, kBuffer + 0x1000);
  memory().store32(kParams + block::kIcon0 + 4, 4096);
  memory().store32(kParams + block::kIcon0 + 8, 5000);
  memory().store32(kParams + block::kIcon1 + 4, 100);
  memory().store32(kParams + block::kIcon1 + 8, 100);
  // Marks the last byte within the capacity. Finding it at the end of ICON0.PNG shows that the
  // copy began at the record's address and was not cut short.
  memory().store8(kBuffer + 0x1000 + 4095, 0x5A);
  const std::string err = error_of([&] { EXPECT_EQ(init_start(), 0u); });
  EXPECT_EQ(result(), 0u);
  const fs::path folder = ms0 / "PSP" / "SAVEDATA" / "GAMEA";
  // Compared as a whole, so the request line has to come first and the shortened icon0 and the
  // skipped icon1 have to pass without a word.
  EXPECT_EQ(err, "[savedata] SAVE (3) game=\"GAME\" save=\"A\" file=\"F\"\n[savedata] saved 5 bytes to " +
                     folder.string() + "\n");
  EXPECT_EQ(read_bytes(folder / "F"), (std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o'}));
  const std::vector<std::uint8_t> icon = read_bytes(folder / "ICON0.PNG");
  ASSERT_EQ(icon.size(), 4096u);
  EXPECT_EQ(icon.back(), 0x5A);
  EXPECT_FALSE(fs::exists(folder / "ICON1.PMF"));
  const auto sfo = parse_param_sfo(read_bytes(folder / "PARAM.SFO"));
  ASSERT_TRUE(sfo.has_value());
  EXPECT_EQ(sfo->text("SAVEDATA_DETAIL"), "Chapter 3\nForest");
  EXPECT_EQ(sfo->integer("PARENTAL_LEVEL"), 200u);

  // No data bytes: an empty data file. No buffer or names: bad request.
  memory().store32(kParams + block::kDataSize, 0);
  // The save name comes from the argument, not from the block, which still says "A": the folder
  // made is GAMEE.
  EXPECT_EQ(savedata_save(memory(), kParams, "E"), 0u);
  EXPECT_EQ(fs::file_size(ms0 / "PSP" / "SAVEDATA" / "GAMEE" / "F"), 0u);
  memory().store32(kParams + block::kBuffer, 0);
  // A bad request has its own code in each operation: 0x80110388 for SAVE, 0x80110308 for LOAD.
  EXPECT_EQ(savedata_save(memory(), kParams, "E"), 0x80110388u);
  set_block(3, "GAME", "A", "");
  EXPECT_EQ(savedata_save(memory(), kParams, "A"), 0x80110388u);
}

TEST_F(SavedataTest, ABogusSizeEndsTheRunWithTheGuestMemoryErrorBeforeAnyAllocation) {
  set_block(3, "GAME", "A");
  // Nearly 4 GB from kBuffer on runs far past guest RAM. The error names 0x08A10000, the start of
  // the buffer, so the range is judged as a whole and not byte by byte until one fails.
  memory().store32(kParams + block::kDataSize, 0xFFFFFFF0);
  std::string message;
  // The exception is caught inside the lambda, so error_of can finish its capture in the normal
  // way.
  error_of([&] {
    try {
      init_start();
    } catch (const tandril::Error& error) {
      message = error.what();
    }
  });
  EXPECT_EQ(message, "Guest memory access outside PSP RAM/EDRAM at 0x08A10000");
  // The data size is made valid again so that only the picture record can raise the error. Its
  // capacity and size are both 0xFFFFFFFF, so taking the smaller one does not help.
  memory().store32(kParams + block::kDataSize, 4);
  memory().store32(kParams + block::kPic1, kBuffer);
  memory().store32(kParams + block::kPic1 + 4, 0xFFFFFFFF);
  memory().store32(kParams + block::kPic1 + 8, 0xFFFFFFFF);
  EXPECT_THROW(savedata_save(memory(), kParams, "A"), tandril::Error);
  // Neither attempt may leave a folder behind: all sizes have to be checked against guest memory
  // before anything is created on disk.
  EXPECT_FALSE(fs::exists(ms0 / "PSP" / "SAVEDATA" / "GAMEA"));
}

TEST_F(SavedataTest, DeleteRemovesTheSaveAndItsPreviousCopy) {
  // Saving twice leaves a current folder and a copy under .previous, so the delete has both to
  // remove.
  put_save("GAME", "A", "one");
  put_save("GAME", "A", "two");
  set_block(7, "GAME", "A");
  const std::string err = error_of([&] { init_start(); });
  EXPECT_EQ(result(), 0u);
  EXPECT_NE(err.find("[savedata] deleted " + (ms0 / "PSP" / "SAVEDATA" / "GAMEA").string() + "\n"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(ms0 / "PSP" / "SAVEDATA" / "GAMEA"));
  EXPECT_FALSE(fs::exists(ms0 / "PSP" / "SAVEDATA" / ".previous" / "GAMEA"));
  // With the save gone, the three deleting modes 7, 9 and 10 agree on 0x80110347.
  for (const u32 mode : {7u, 9u, 10u}) {
    set_block(mode, "GAME", "A");
    error_of([&] { init_start(); });
    EXPECT_EQ(result(), 0x80110347u) << mode;
  }
}

TEST_F(SavedataTest, ListWritesSortedEntriesWithLocalTimesUpToTheCapacity) {
  ::setenv("TZ", "JST-9", 1);
  ::setenv("FARROW_TRACE_SAVEDATA", "1", 1);
  const fs::path saves = ms0 / "PSP" / "SAVEDATA";
  // last_write_time takes file_clock time points, so the Unix time has to be converted from the
  // system clock first.
  const auto when = std::chrono::file_clock::from_sys(std::chrono::sys_seconds{std::chrono::seconds{1700000000}});
  for (const char* name : {"GAME0005", "GAME0002", "GAME0004", "GAME0001", "GAME0003", "GAMEAB", "GAME12345",
                           "OTHR0001", ".previous"}) {
    fs::create_directories(saves / name);
    fs::last_write_time(saves / name, when);
  }
  write_bytes(saves / "GAME9999", {1});  // a plain file is no save
  set_block(11, "GAME", "????");
  // The list record holds the capacity at +0, receives the number of entries at +4 and points to
  // the entry array at +8.
  memory().store32(kParams + block::kListing, kRecords);
  memory().store32(kRecords, 2);
  memory().store32(kRecords + 8, kEntries);
  const std::string err = error_of([&] { init_start(); });
  EXPECT_EQ(result(), 0u);
  // The count is of entries written, 2, not of matches, 5. Only the log line carries both.
  EXPECT_EQ(word(kRecords + 4), 2u);
  EXPECT_NE(err.find("[savedata] LIST GAME????: 2 of 5 matching saves\n"), std::string::npos) << err;
  for (u32 i = 0; i < 2; ++i) {
    // An entry takes 72 bytes: the mode word at +0, three 16-byte times at +4, +20 and +36, and a
    // 20-byte name at +52.
    const u32 entry = kEntries + 72 * i;
    EXPECT_EQ(word(entry), 0x11FFu);
    for (const u32 record : {4u, 20u, 36u}) {
      // 2023-11-14 22:13:20 UTC is 07:13:20 the next day in Tokyo.
      const std::vector<u32> fields = {memory().read16(entry + record),     memory().read16(entry + record + 2),
                                       memory().read16(entry + record + 4), memory().read16(entry + record + 6),
                                       memory().read16(entry + record + 8), memory().read16(entry + record + 10),
                                       word(entry + record + 12)};
      // Six 16-bit fields from year to second, then a 32-bit word at +12 that is 0. All three
      // times must equal the write time set on the folder.
      EXPECT_EQ(fields, (std::vector<u32>{2023, 11, 15, 7, 13, 20, 0}));
    }
    // The name leaves out the game name: GAME0001 is listed as "0001".
    EXPECT_EQ(text(entry + 52, 20), i == 0 ? "0001" : "0002");
  }
  // A third entry would start at 2 * 72 = 144.
  EXPECT_EQ(word(kEntries + 144), 0u) << "nothing past the capacity";

  // "<>" lists only the folder named by the game name; no folder, no entries.
  set_block(11, "GAME", "<>");
  // set_block fills the block anew, so the list address has to be stored again after it.
  memory().store32(kParams + block::kListing, kRecords);
  EXPECT_EQ(savedata_list(memory(), kParams), 0u);
  EXPECT_EQ(word(kRecords + 4), 0u);
  fs::create_directories(saves / "GAME");
  EXPECT_EQ(savedata_list(memory(), kParams), 0u);
  EXPECT_EQ(word(kRecords + 4), 1u);
  // Even with the whole SAVEDATA folder missing the listing succeeds with no entries; only a
  // missing list address is a bad request.
  fs::remove_all(saves);
  EXPECT_EQ(savedata_list(memory(), kParams), 0u);
  EXPECT_EQ(word(kRecords + 4), 0u);
  memory().store32(kParams + block::kListing, 0);
  EXPECT_EQ(savedata_list(memory(), kParams), 0x80110308u);
}

TEST_F(SavedataTest, SizesOfFreeUsedAndRequiredSpace) {
  fs::create_directories(ms0 / "PSP" / "SAVEDATA" / "GAMEA");
  // One byte over 1 KB, to show the rounding: the file counts as 2 KB and as one cluster of 32768
  // bytes.
  write_bytes(ms0 / "PSP" / "SAVEDATA" / "GAMEA" / "F", std::vector<std::uint8_t>(1025, 7));
  set_block(8, "GAME", "A");
  const u32 free = kRecords, used = kRecords + 0x100, required = kRecords + 0x200;
  memory().store32(kParams + block::kFreeSpace, free);
  memory().store32(kParams + block::kUsedSpace, used);
  memory().store32(kParams + block::kRequiredSpace, required);
  put_string(used, "GAME");
  put_string(used + 16, "A");
  // Three clusters hold 98304 bytes, too few for 100000, so four are required: 4 * 32 KB = 128 KB.
  memory().store32(kParams + block::kDataSize, 100000);
  error_of([&] { init_start(); });
  EXPECT_EQ(result(), 0u);
  // Cluster size in bytes, free clusters and free KB. The three have to agree: 32768 * 32768 /
  // 1024 = 1048576 KB, which is the "1 GB" checked next.
  EXPECT_EQ((std::vector<u32>{word(free), word(free + 4), word(free + 8)}),
            (std::vector<u32>{32768, 32768, 1048576}));
  EXPECT_EQ(text(free + 12, 8), "1 GB");
  // Clusters at +36, then KB at +40 and +52. The KB values follow the file's own size rounded up
  // to a whole KB, not the 32 KB its cluster takes.
  EXPECT_EQ((std::vector<u32>{word(used + 36), word(used + 40), word(used + 52)}), (std::vector<u32>{1, 2, 2}));
  EXPECT_EQ(text(used + 44, 8), "2 KB");
  EXPECT_EQ(text(used + 56, 8), "2 KB");
  EXPECT_EQ((std::vector<u32>{word(required), word(required + 4), word(required + 16)}),
            (std::vector<u32>{4, 128, 128}));
  EXPECT_EQ(text(required + 8, 8), "128 KB");
  EXPECT_EQ(text(required + 20, 8), "128 KB");

  // A missing save, through GETSIZE.
  set_block(22, "GAME", "B");
  memory().store32(kParams + block::kUsedSpace, used);
  // Only the save name changes; "GAME" is still in the record from before. For a missing save the
  // sizes of the former answer must be overwritten with zeros even though the result is an error.
  put_string(used + 16, "B");
  const std::string err = error_of([&] { init_start(); });
  EXPECT_EQ(result(), 0x801103C7u);
  EXPECT_NE(err.find("[savedata] result 0x801103C7\n"), std::string::npos);
  EXPECT_EQ((std::vector<u32>{word(used + 36), word(used + 40)}), (std::vector<u32>{0, 0}));
  EXPECT_EQ(text(used + 44, 8), "0 KB");
}

TEST_F(SavedataTest, SizeTexts) {
  struct Case {
    u32 kb;
    const char* text;
  };
  // The amount is in KB and division drops the remainder: 1048575 KB is one short of 1 GB and
  // reads "1023 MB", and 0xFFFFFFFF KB reads "4095 GB".
  for (const Case& c : {Case{0, "0 KB"}, Case{1023, "1023 KB"}, Case{1024, "1 MB"}, Case{1048575, "1023 MB"},
                        Case{1048576, "1 GB"}, Case{0xFFFFFFFF, "4095 GB"}}) {
    memory().zero(kRecords, 16);
    write_size_text(memory(), kRecords, c.kb);
    EXPECT_EQ(text(kRecords, 16), c.text) << c.kb;
  }
  // At most seven characters and a zero byte.
  memory().store32(kRecords, 0xFFFFFFFF);
  memory().store32(kRecords + 4, 0xFFFFFFFF);
  memory().store32(kRecords + 8, 0xFFFFFFFF);
  write_size_text(memory(), kRecords, 1000000000);  // 953 GB
  EXPECT_EQ(text(kRecords, 16), "953 GB");
  // The text field is 8 bytes long, so the byte after it must keep its 0xFF.
  EXPECT_EQ(memory().read8(kRecords + 8), 0xFF);
}

TEST_F(SavedataTest, FileDataRecordsGiveTheSmallerOfSizeAndCapacity) {
  put_string(kBuffer, "abcdef");
  struct Case {
    u32 address, capacity, size;
    std::size_t expected;
  };
  // In order: cut to the capacity, cut to the size, then three records that give no data because
  // address, capacity or size is 0.
  for (const Case& c : {Case{kBuffer, 4, 6, 4}, Case{kBuffer, 6, 3, 3}, Case{0, 6, 6, 0}, Case{kBuffer, 0, 6, 0},
                        Case{kBuffer, 6, 0, 0}}) {
    memory().store32(kRecords, c.address);
    memory().store32(kRecords + 4, c.capacity);
    memory().store32(kRecords + 8, c.size);
    EXPECT_EQ(read_file_data(memory(), kRecords).size(), c.expected);
  }
}

}  // namespace
}  // namespace velmora::test
