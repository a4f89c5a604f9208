// The data-mode savedata requests (modes 13 to 21) as the game sends them
// through sceUtilitySavedataInitStart: reads into a smaller buffer, writes
// that create or need a folder, writes over a save that keep its texts and
// pictures, erases, refused names and buffers, the log lines and the status
// cycle, and the requests that pass on to the built-in utility.

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "base/error.h"
#include "game/data_modes.h"
#include "game_layer_fixture.h"
#include "system/save_store.h"
#include "system/savedata.h"

namespace farrow::test {
namespace {

namespace block = velmora::savedata_block;
using velmora::SaveContent;
using velmora::SaveRequest;

constexpr u32 kParams = 0x08A00000;
// The data buffer starts 0x10000 bytes above the block, clear of the 0x600 bytes that set_block()
// wipes.
constexpr u32 kBuffer = 0x08A10000;

// Each request is laid out in guest memory at kParams and sent through the utility's own
// functions. Tests then compare three things: the result word in the block, the printed log line
// and the files under ms0.
class DataModesTest : public GameLayerTest {
 protected:
  void SetUp() override {
    GameLayerTest::SetUp();
    install_module();
  }

  void set_block(u32 mode, const std::string& game_name, const std::string& save, const std::string& file) {
    // Wiping 0x600 bytes covers the whole block of 0x5DC (1500) bytes, so no result, size or text
    // from an earlier request remains. For the same reason a test sets its other fields after this
    // call.
    memory().zero(kParams, 0x600);
    memory().store32(kParams + block::kSize, 0x5DC);
    memory().store32(kParams + block::kMode, mode);
    put_string(kParams + block::kGameName, game_name);
    put_string(kParams + block::kSaveName, save);
    put_string(kParams + block::kFileName, file);
    memory().store32(kParams + block::kBuffer, kBuffer);
  }
  // Call this after set_block(), which clears the size field written here.
  void set_data(const std::string& bytes) {
    put_string(kBuffer, bytes);
    memory().store32(kParams + block::kDataSize, static_cast<u32>(bytes.size()));
  }

  u32 utility(const char* name, std::initializer_list<u32> args = {}) { return call("sceUtility", name, args); }
  // InitStart on the block; answers what it printed on standard output.
  std::string init_start(u32 expected_answer = 0) {
    // A fixed return address, so that the trace line, which prints ra, can be compared as text.
    ctx().gpr[tandril::reg::ra] = 0x08804420;
    ::testing::internal::CaptureStdout();
    const u32 answer = utility("sceUtilitySavedataInitStart", {kParams});
    const std::string out = ::testing::internal::GetCapturedStdout();
    // This is the answer of the call itself. A refused data request still answers 0 here and
    // reports its error code in the block, which result() reads.
    EXPECT_EQ(answer, expected_answer);
    return out;
  }
  u32 result() { return word(kParams + block::kResult); }

  SaveRequest request(const std::string& save = "S1", const std::string& file = "DATA.BIN") {
    return {"TQWZ73461", save, file};
  }
  // Writes a save straight through the store, without the utility. Its texts differ from those the
  // tests put in the block, so a later load shows which of the two was kept.
  void put_save(const std::string& data, const std::string& save = "S1") {
    SaveContent content;
    content.data.assign(data.begin(), data.end());
    content.title = "Farrow";
    content.savedata_title = "Moskel World";
    content.detail = "Chapter 2";
    content.parental_level = 3;
    std::string error;
    ASSERT_TRUE(velmora::write_save(ms0, request(save), content, error)) << error;
  }
  fs::path folder(const std::string& save = "S1") { return velmora::save_folder_path(ms0, request(save)); }
};

TEST_F(DataModesTest, ReadDataFillsASmallerBufferAndLogsTheRequest) {
  std::string stored(300, 'x');
  // A repeating alphabet instead of one letter, so bytes copied from the wrong offset would show.
  for (std::size_t i = 0; i < stored.size(); ++i) stored[i] = static_cast<char>('a' + i % 26);
  put_save(stored);
  set_block(16, "TQWZ73461", "S1", "DATA.BIN");
  memory().store32(kParams + block::kBufferSize, 100);
  // A marker just past the 100 bytes the game offers; it must survive the read of a 300-byte file.
  memory().store8(kBuffer + 100, 0x5A);
  const std::string out = init_start();
  EXPECT_EQ(result(), 0u);
  // The size field comes back as the number of bytes delivered, 100, not as the stored length of
  // 300.
  EXPECT_EQ(word(kParams + block::kDataSize), 100u);
  EXPECT_EQ(tandril::read_guest_string(memory(), kBuffer, 100), stored.substr(0, 100));
  EXPECT_EQ(memory().read8(kBuffer + 100), 0x5A);
  // regex_match has to cover the whole output, so this line must be the only one printed. The
  // elapsed time varies and is matched by pattern.
  EXPECT_TRUE(std::regex_match(out, std::regex("\\[farrow\\] t=[0-9]+ms savedata READDATA \\(16\\) "
                                               "game=\"TQWZ73461\" save=\"S1\" file=\"DATA.BIN\" -> 0x0\n")))
      << out;
}

TEST_F(DataModesTest, TheTraceAddsTheBlockLine) {
  ::setenv("FARROW_TRACE_SAVEDATA", "", 1);
  put_save("hello");
  set_block(15, "TQWZ73461", "S1", "DATA.BIN");
  memory().store32(kParams + block::kBufferSize, 64);
  const std::string out = init_start();
  // size is the block's 0x5DC in decimal. dataSize is 5, the length of "hello", although the block
  // went in with 0 there: the line is made after the read has filled the field in.
  EXPECT_NE(out.find("-> 0x0\n[farrow]   ra=0x8804420 size=1500 bufSize=64 dataSize=5\n"), std::string::npos) << out;
}

TEST_F(DataModesTest, WriteDataNeedsTheFolderAndMakeDataCreatesIt) {
  // Mode 18 writes only into a folder that exists; mode 14 below sends the same data and creates
  // the folder.
  set_block(18, "TQWZ73461", "S1", "DATA.BIN");
  set_data("first words");
  std::string out = init_start();
  EXPECT_EQ(result(), 0x80110327u);
  EXPECT_NE(out.find("WRITEDATA (18) game=\"TQWZ73461\" save=\"S1\" file=\"DATA.BIN\" -> 0x80110327 "
                     "(nothing read or written)\n"),
            std::string::npos)
      << out;
  EXPECT_FALSE(fs::exists(folder()));

  set_block(14, "TQWZ73461", "S1", "DATA.BIN");
  // set_block() has cleared the size, so the data has to be set again or an empty file would be
  // written.
  set_data("first words");
  put_string(kParams + block::kTitle, "Farrow");
  put_string(kParams + block::kDetail, "Day 1");
  memory().store8(kParams + block::kParentalLevel, 2);
  out = init_start();
  EXPECT_EQ(result(), 0u) << out;
  // Reads the save back through the store, to check that the block's title, detail and parental
  // level were saved along with the data.
  const velmora::SaveResult saved = velmora::load_save_with_fallback(ms0, request());
  ASSERT_EQ(saved.status, velmora::kSaveOk);
  EXPECT_EQ(std::string(saved.content.data.begin(), saved.content.data.end()), "first words");
  EXPECT_EQ(saved.content.title, "Farrow");
  EXPECT_EQ(saved.content.detail, "Day 1");
  EXPECT_EQ(saved.content.parental_level, 2);
}

TEST_F(DataModesTest, WriteDataOverAReadableSaveKeepsItsTextsAndPictures) {
  put_save("old data");
  velmora::testing_support::write_text(folder() / "PIC1.PNG", "picture");
  set_block(17, "TQWZ73461", "S1", "DATA.BIN");
  set_data("new data");
  // These block texts and the level 9 must be ignored, because the save on disk already has a
  // title of its own.
  put_string(kParams + block::kTitle, "Other");
  put_string(kParams + block::kDetail, "Other detail");
  memory().store8(kParams + block::kParentalLevel, 9);
  init_start();
  EXPECT_EQ(result(), 0u);
  const velmora::SaveResult saved = velmora::load_save_with_fallback(ms0, request());
  ASSERT_EQ(saved.status, velmora::kSaveOk);
  // Only the data changes; the title, texts, level 3 and picture are those that were there before
  // the write.
  EXPECT_EQ(std::string(saved.content.data.begin(), saved.content.data.end()), "new data");
  EXPECT_EQ(saved.content.title, "Farrow");
  EXPECT_EQ(saved.content.savedata_title, "Moskel World");
  EXPECT_EQ(saved.content.detail, "Chapter 2");
  EXPECT_EQ(saved.content.parental_level, 3);
  const auto picture = velmora::testing_support::read_bytes(folder() / "PIC1.PNG");
  EXPECT_EQ(std::string(picture.begin(), picture.end()), "picture");
}

TEST_F(DataModesTest, WriteDataOverASaveWithoutTitleTakesTheBlocksTexts) {
  SaveContent content;
  content.data = {'o', 'l', 'd'};
  // A save without a title counts as having no texts to keep, so even this detail gives way to the
  // one in the block.
  content.detail = "kept?";
  std::string error;
  ASSERT_TRUE(velmora::write_save(ms0, request(), content, error)) << error;
  set_block(18, "TQWZ73461", "S1", "DATA.BIN");
  set_data("new");
  put_string(kParams + block::kTitle, "From block");
  put_string(kParams + block::kDetail, "Block detail");
  init_start();
  EXPECT_EQ(result(), 0u);
  const velmora::SaveResult saved = velmora::load_save_with_fallback(ms0, request());
  EXPECT_EQ(saved.content.title, "From block");
  EXPECT_EQ(saved.content.detail, "Block detail");
}

TEST_F(DataModesTest, AnEmptySaveNameNamesTheFolderByTheGameAlone) {
  // "<>" stands for an empty save name: the log shows save="" and the folder is called TQWZ73461
  // with nothing added.
  set_block(14, "TQWZ73461", "<>", "DATA.BIN");
  set_data("x");
  const std::string out = init_start();
  EXPECT_EQ(result(), 0u);
  EXPECT_NE(out.find("save=\"\""), std::string::npos) << out;
  EXPECT_TRUE(fs::is_regular_file(ms0 / "PSP/SAVEDATA/TQWZ73461/DATA.BIN"));
}

TEST_F(DataModesTest, AWriteWithoutBufferStoresEmptyData) {
  set_block(14, "TQWZ73461", "S1", "DATA.BIN");
  // For a write, a null buffer means no data, and the size of 40 is ignored. A read with a null
  // buffer is refused instead, as the table of bad requests shows.
  memory().store32(kParams + block::kBuffer, 0);
  memory().store32(kParams + block::kDataSize, 40);
  init_start();
  EXPECT_EQ(result(), 0u);
  EXPECT_EQ(fs::file_size(folder() / "DATA.BIN"), 0u);
}

TEST_F(DataModesTest, EraseRemovesTheFileOrSaysItWasNotThere) {
  // A first save before the loop, so that the write in each pass, the first included, lands on a
  // folder that already exists.
  put_save("bytes");
  for (u32 mode : {19u, 20u, 21u}) {
    put_save("bytes");
    set_block(mode, "TQWZ73461", "S1", "DATA.BIN");
    init_start();
    EXPECT_EQ(result(), 0u) << mode;
    // An erase takes away the data file alone; the folder and its PARAM.SFO stay.
    EXPECT_FALSE(fs::exists(folder() / "DATA.BIN")) << mode;
    EXPECT_TRUE(fs::exists(folder() / "PARAM.SFO")) << mode;
  }
  // The erased file's previous copy goes too: a read does not bring it back.
  ASSERT_TRUE(fs::exists(velmora::previous_save_path(ms0, request()) / "PARAM.SFO"));
  // Loading can fall back to the previous copy, so if its data file stayed, the read below would
  // find the erased data again.
  EXPECT_FALSE(fs::exists(velmora::previous_save_path(ms0, request()) / "DATA.BIN"));
  set_block(16, "TQWZ73461", "S1", "DATA.BIN");
  init_start();
  // 0x80110329 is the answer when the folder exists but the file does not. A missing folder gives
  // 0x80110327, as the NONE request at the end shows.
  EXPECT_EQ(result(), 0x80110329u);
  set_block(20, "TQWZ73461", "S1", "DATA.BIN");
  const std::string out = init_start();
  EXPECT_EQ(result(), 0x80110329u);
  EXPECT_NE(out.find("ERASE (20)"), std::string::npos) << out;
  set_block(20, "TQWZ73461", "NONE", "DATA.BIN");
  init_start();
  EXPECT_EQ(result(), 0x80110327u);
}

TEST_F(DataModesTest, BadRequestsAreRefusedWithoutTouchingTheDisk) {
  struct Case {
    u32 mode;
    std::string game_name, save, file;
    u32 buffer;
    u32 wanted;
  };
  put_save("stored");
  // Three answers are told apart: 0x80110328 for a request refused for its names or buffer,
  // 0x80110327 for a missing folder and 0x80110329 for a missing file. The last two rows have
  // valid names but a buffer outside guest memory.
  const std::vector<Case> cases = {
      {16, "", "S1", "DATA.BIN", kBuffer, 0x80110328},
      {16, "TQWZ73461", "S1", "", kBuffer, 0x80110328},
      {16, "TQWZ73461", "S1", "DATA.BIN", 0, 0x80110328},
      {16, "TQWZ73461", "MISSING", "DATA.BIN", kBuffer, 0x80110327},
      {16, "TQWZ73461", "S1", "OTHER.BIN", kBuffer, 0x80110329},
      {14, "..", "", "DATA.BIN", kBuffer, 0x80110328},
      {14, "TQWZ73461", "S1/..", "DATA.BIN", kBuffer, 0x80110328},
      {14, "TQWZ73461", "S1", "../../X", kBuffer, 0x80110328},
      {14, "TQWZ73461", "S2", "A:B", kBuffer, 0x80110328},
      {20, "TQWZ73461", "S1", "..", kBuffer, 0x80110328},
      {14, "TQWZ73461", "S3", "DATA.BIN", 0x0BFFFFF0, 0x80110328},
      {16, "TQWZ73461", "S1", "DATA.BIN", 0x0BFFFFFC, 0x80110328},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.game_name + "|" + c.save + "|" + c.file);
    set_block(c.mode, c.game_name, c.save, c.file);
    // Replaces the good buffer address that set_block() put in, so it has to come after it.
    memory().store32(kParams + block::kBuffer, c.buffer);
    // Both sizes are set, so one set-up serves the read rows, which use the buffer size, and the
    // write rows, which use the data size.
    memory().store32(kParams + block::kBufferSize, 64);
    memory().store32(kParams + block::kDataSize, 64);
    const std::string out = init_start();
    EXPECT_EQ(result(), c.wanted) << out;
    EXPECT_NE(out.find(" (nothing read or written)\n"), std::string::npos) << out;
  }
  // S2 had a bad file name and S3 a bad buffer. Both requests must be refused before their folder
  // is created.
  EXPECT_FALSE(fs::exists(ms0 / "PSP/SAVEDATA/TQWZ73461S2"));
  EXPECT_FALSE(fs::exists(ms0 / "PSP/SAVEDATA/TQWZ73461S3"));
  EXPECT_FALSE(fs::exists(ms0 / "X"));
  // The stored file also has to outlast the erase request in the table.
  EXPECT_TRUE(fs::exists(folder() / "DATA.BIN"));
}

TEST_F(DataModesTest, TheStatusCycleRunsThenPassesOn) {
  put_save("bytes");
  set_block(16, "TQWZ73461", "S1", "DATA.BIN");
  memory().store32(kParams + block::kBufferSize, 64);
  init_start();
  std::vector<u32> statuses;
  // Asking for the status also advances it: the calls give 1, 2 and 3, and it then holds at 3
  // until the game shuts the dialog down.
  for (int i = 0; i < 4; ++i) statuses.push_back(utility("sceUtilitySavedataGetStatus"));
  EXPECT_EQ(statuses, (std::vector<u32>{1, 2, 3, 3}));
  EXPECT_EQ(utility("sceUtilitySavedataShutdownStart"), 0u);
  // 4 is reported once after the shutdown. That same call ends the cycle, which
  // data_mode_status(), a look that does not advance anything, then shows as 0.
  EXPECT_EQ(utility("sceUtilitySavedataGetStatus"), 4u);
  EXPECT_EQ(data_mode_status(), 0u);
  // Now the built-in utility answers: its own dialog is idle.
  EXPECT_EQ(utility("sceUtilitySavedataGetStatus"), 0u);
  EXPECT_EQ(utility("sceUtilitySavedataShutdownStart"), velmora::kDialogNotActive);

  // Update steps the same way; a new request starts the cycle again.
  init_start();
  EXPECT_EQ(utility("sceUtilitySavedataUpdate", {1}), 0u);
  EXPECT_EQ(data_mode_status(), 2u);
  // A new request in the middle of a cycle puts the status back to 1, whatever it had reached.
  init_start();
  EXPECT_EQ(data_mode_status(), 1u);
  EXPECT_EQ(utility("sceUtilitySavedataUpdate", {1}), 0u);
  EXPECT_EQ(utility("sceUtilitySavedataUpdate", {1}), 0u);
  EXPECT_EQ(utility("sceUtilitySavedataUpdate", {1}), 0u);
  EXPECT_EQ(data_mode_status(), 3u);
  utility("sceUtilitySavedataShutdownStart");
  // After the shutdown a single Update is enough to finish the cycle, just as a status call is.
  EXPECT_EQ(utility("sceUtilitySavedataUpdate", {1}), 0u);
  EXPECT_EQ(data_mode_status(), 0u);
}

TEST_F(DataModesTest, OtherModesPassToTheBuiltInUtility) {
  // 12 and 22 are the nearest modes on either side of the handled range 13 to 21.
  for (u32 mode : {0u, 12u, 22u}) {
    set_block(mode, "TQWZ73461", "S1", "DATA.BIN");
    set_data("data");
    ::testing::internal::CaptureStderr();
    const std::string out = init_start();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.find("[farrow]"), std::string::npos) << mode << ": " << out;
    EXPECT_EQ(data_mode_status(), 0u);
    // The built-in utility took the request: its own dialog started.
    EXPECT_EQ(velmora::savedata_state().status, velmora::kDialogStarted) << mode;
    // Puts the built-in dialog back to idle, so the next pass checks its own start and not the one
    // left over from this pass.
    velmora::savedata_state().status = velmora::kDialogNone;
  }
  // A block that is not all mapped passes on too (and the built-in utility
  // refuses to read it).
  ::testing::internal::CaptureStdout();
  // The address is 32 bytes below 0x0A000000, far too close for a block of 1500 bytes. The
  // data-mode code must notice this before it reads the mode, and leave the error to the built-in
  // utility.
  EXPECT_THROW(utility("sceUtilitySavedataInitStart", {0x09FFFFE0}), tandril::Error);
  EXPECT_EQ(::testing::internal::GetCapturedStdout().find("[farrow]"), std::string::npos);
  EXPECT_EQ(data_mode_status(), 0u);
}

}  // namespace
}  // namespace farrow::test
