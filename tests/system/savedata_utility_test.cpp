// The savedata utility as the game drives it: the dialog status walk, the
// request line and the modes no one serves.

#include <gtest/gtest.h>

#include "savedata_fixture.h"

namespace velmora::test {
namespace {

using Calls = std::vector<std::pair<std::string, std::vector<u32>>>;

TEST_F(SavedataTest, LoadOfAMissingSaveWritesNothingToLoadAndTheStatusWalksOneTwoThree) {
  set_block(2, "GAME", "A");
  memory().store32(kParams + block::kBufferSize, 600);
  std::vector<std::string> events;
  const std::string err = error_of([&] {
    // GetStatus returns the present status and then moves it on, so reads give 1, 2, 3. At 3 it
    // waits for ShutdownStart, after which reads give 4 and then 0. The second ShutdownStart finds
    // no dialog open and is refused.
    events = run_thread({{"sceUtilitySavedataInitStart", {kParams}},
                         {"sceUtilitySavedataGetStatus", {}},
                         {"sceUtilitySavedataGetStatus", {}},
                         {"sceUtilitySavedataGetStatus", {}},
                         {"sceUtilitySavedataGetStatus", {}},
                         {"sceUtilitySavedataShutdownStart", {}},
                         {"sceUtilitySavedataGetStatus", {}},
                         {"sceUtilitySavedataGetStatus", {}},
                         {"sceUtilitySavedataShutdownStart", {}}});
  });
  EXPECT_EQ(events, (std::vector<std::string>{
                        "InitStart=0x00000000", "GetStatus=0x00000001", "GetStatus=0x00000002",
                        "GetStatus=0x00000003", "GetStatus=0x00000003", "ShutdownStart=0x00000000",
                        "GetStatus=0x00000004", "GetStatus=0x00000000", "ShutdownStart=0x80110001"}));
  // InitStart returned 0 although the load failed: the failure is reported in the block's result
  // word, which the game has to read.
  EXPECT_EQ(result(), 0x80110307u);
  EXPECT_NE(err.find("[savedata] LOAD (2) game=\"GAME\" save=\"A\" file=\"F\"\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[savedata] no save data in " + (ms0 / "PSP" / "SAVEDATA" / "GAMEA").string() + "\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[savedata] result 0x80110307\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("before the dialog finished"), std::string::npos) << err;
}

// A game that calls both each frame does not see 1: Update has already moved the status to 2 when
// GetStatus first reads it. That read moves it on to 3, where the second Update leaves it.
TEST_F(SavedataTest, UpdateAndGetStatusEachFrameSeeTwoThenThree) {
  set_block(2, "GAME", "A");
  const std::vector<std::string> events = run_thread({{"sceUtilitySavedataInitStart", {kParams}},
                                                      {"sceUtilitySavedataUpdate", {}},
                                                      {"sceUtilitySavedataGetStatus", {}},
                                                      {"sceUtilitySavedataUpdate", {}},
                                                      {"sceUtilitySavedataGetStatus", {}}});
  EXPECT_EQ(events, (std::vector<std::string>{"InitStart=0x00000000", "Update=0x00000000", "GetStatus=0x00000002",
                                              "Update=0x00000000", "GetStatus=0x00000003"}));
}

TEST_F(SavedataTest, ShutdownStartAnswersByStatus) {
  EXPECT_EQ(shutdown_start(), 0x80110001u);
  set_block(2, "GAME", "A");
  error_of([&] { EXPECT_EQ(init_start(), 0u); });
  // The dialog is still at 1, so this shutdown is early. It is logged but succeeds all the same,
  // and the status goes straight to 4.
  std::string err = error_of([&] { EXPECT_EQ(shutdown_start(), 0u); });
  EXPECT_EQ(err, "[savedata] ShutdownStart before the dialog finished\n");
  EXPECT_EQ(get_status(), 4u);
  EXPECT_EQ(get_status(), 0u);

  // At 3 it says nothing; a start while a dialog is open says so and runs.
  error_of([&] { init_start(); });
  // Two reads return 1 and 2 and leave the status at 3, which is the number the warning below
  // prints. The new InitStart then begins the walk again at 1.
  EXPECT_EQ(get_status(), 1u);
  EXPECT_EQ(get_status(), 2u);
  err = error_of([&] { EXPECT_EQ(init_start(), 0u); });
  EXPECT_NE(err.find("[savedata] InitStart while a dialog is active (status 3)\n"), std::string::npos) << err;
  EXPECT_EQ(get_status(), 1u);
  EXPECT_EQ(get_status(), 2u);
  EXPECT_EQ(get_status(), 3u);
  err = error_of([&] { EXPECT_EQ(shutdown_start(), 0u); });
  EXPECT_EQ(err, "");
}

TEST_F(SavedataTest, ModesNoOneServesAreNamedAndAnswerBadRequest) {
  struct Case {
    u32 mode;
    const char* line;
  };
  // The first three modes have a name but no handler; 40 has neither and is called UNKNOWN. All
  // four end in the same result, 0x80110308, and the loop checks it in the log and in the block.
  for (const Case& c : {Case{14, "[savedata] mode 14 (MAKEDATA) is not implemented\n"},
                        Case{12, "[savedata] mode 12 (FILES) is not implemented\n"},
                        Case{21, "[savedata] mode 21 (DELETEDATA) is not implemented\n"},
                        Case{40, "[savedata] mode 40 (UNKNOWN) is not implemented\n"}}) {
    set_block(c.mode, "GAME", "A");
    const std::string err = error_of([&] { init_start(); });
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    EXPECT_NE(err.find("[savedata] result 0x80110308\n"), std::string::npos) << err;
    EXPECT_EQ(result(), 0x80110308u);
    EXPECT_EQ(err.find("[savedata]   +"), std::string::npos) << "no block dump without the trace";
  }
  // The request line comes out for an unknown mode too, with UNKNOWN in place of a name.
  EXPECT_NE(error_of([&] { set_block(40, "GAME", "A"); init_start(); }).find("[savedata] UNKNOWN (40) game="),
            std::string::npos);
}

TEST_F(SavedataTest, TheTraceShowsSizesListResultsStatusAndTheBlockOfAnUnservedMode) {
  ::setenv("FARROW_TRACE_SAVEDATA", "", 1);
  set_block(14, "GAME", "<>");
  // The trace prints "<>" as an empty name, both in the list and when it is read as a save name.
  // It does not end the list as a truly empty entry does.
  set_list({"A", "<>"});
  memory().store32(kParams + block::kBufferSize, 0x40);
  // This word is the size in the icon0 record. It shows up twice below: as icon0=77 in the request
  // line and as 0x0000004D at +0x0000058C in the dump.
  memory().store32(kParams + block::kIcon0 + 8, 77);
  memory().store32(kParams + block::kIcon1, kBuffer);  // a guest address: its words follow
  memory().store32(kBuffer, 0x11223344);
  std::string err = error_of([&] { init_start(); });
  EXPECT_NE(err.find("[savedata] MAKEDATA (14) game=\"GAME\" save=\"<>\" file=\"F\" size=0x00000600 "
                     "buf=0x08A10000 bufSize=0x00000040 dataSize=0x00000000 overwrite=0 focus=0 icon0=77 icon1=0 "
                     "pic1=0 snd0=0 list=[\"A\",\"\"]\n"),
            std::string::npos)
      << err;
  // +0x00000594 is the address word of icon1. Because its value lies in guest memory, the dump
  // adds the four words found there: the stored 0x11223344 and three zeros.
  EXPECT_NE(err.find("[savedata]   +0x00000594 = 0x08A10000 -> 0x11223344 0x00000000 0x00000000 0x00000000\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[savedata]   +0x0000058C = 0x0000004D\n"), std::string::npos) << err;
  // +0x00000584 is the address word of icon0, which was left at zero.
  EXPECT_EQ(err.find("[savedata]   +0x00000584"), std::string::npos) << "zero words are left out";

  // Every result, 0 too, and the status.
  set_block(8, "GAME", "A");
  err = error_of([&] {
    init_start();
    get_status();
  });
  // Without the trace a result of 0 is not printed, as the load test checks; with it the line
  // appears for success too.
  EXPECT_NE(err.find("[savedata] result 0x00000000\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[savedata] status 1\n"), std::string::npos) << err;
}

TEST_F(SavedataTest, SaveNamesAndTheirList) {
  put_string(kParams, "<>");
  EXPECT_EQ(read_save_name(memory(), kParams), "");
  // The name field is 20 bytes long and may be filled to the end without a zero byte, so reading
  // has to stop at 20 of the 26 letters.
  put_string(kParams, "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  EXPECT_EQ(read_save_name(memory(), kParams), "ABCDEFGHIJKLMNOPQRST");
  // A zero list address means that no list was given, not that guest address 0 is read.
  EXPECT_TRUE(read_save_name_list(memory(), 0).empty());

  std::vector<std::string> names;
  // Reading stops after 64 names even when no empty one ends the list, so N64 to N69 are left out.
  for (int i = 0; i < 70; ++i) names.push_back("N" + std::to_string(i));
  set_list(names);
  const std::vector<std::string> read = read_save_name_list(memory(), kNameList);
  ASSERT_EQ(read.size(), 64u);
  EXPECT_EQ(read.front(), "N0");
  EXPECT_EQ(read.back(), "N63");
  // The first empty name ends the list, so "D" behind it is not read.
  set_list({"A", "B", "", "D"});
  EXPECT_EQ(read_save_name_list(memory(), kNameList), (std::vector<std::string>{"A", "B"}));

  // "<>" in the save field loads the folder named by the game name alone.
  put_save("GAME", "", "whole");
  set_block(2, "GAME", "<>");
  memory().store32(kParams + block::kBufferSize, 16);
  error_of([&] { init_start(); });
  EXPECT_EQ(result(), 0u);
  EXPECT_EQ(text(kBuffer, 5), "whole");
}

}  // namespace
}  // namespace velmora::test
