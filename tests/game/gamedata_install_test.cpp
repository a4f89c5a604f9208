// The game-data install: PSP_GAME/INSDIR of a disc image made by
// genisoimage copied into the install folder, files already there, no
// INSDIR, no installation, unsafe disc names, cancelling between chunks, the
// dialog's status cycle through the wrappers with Abort, the preinstall and
// the result lines.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "capped_wait.h"
#include "game/gamedata_install.h"
#include "game_layer_fixture.h"

namespace farrow::test {
namespace {

// Guest address of the parameter block the dialog tests hand to InitStart. The word at offset 28
// is where they look for the result.
constexpr u32 kGamedataInstallParams = 0x08A00000;
constexpr std::uint64_t kMiB = 1u << 20;

// Waits for a condition with a generous bound; false when it never held.
template <typename F>
bool wait_for(F&& condition) {
  // 30000 sleeps of at least 1 ms give the condition 30 seconds or more; a condition that already
  // holds returns without sleeping. The check after the loop covers a change during the last
  // sleep.
  for (int i = 0; i < 30000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

// Tests of the install, run either directly on the test's thread through install() or on the
// worker behind the dialog calls through utility(). The disc content is laid out under source
// first and make_game() turns it into an image, so fill_insdir() has to come before make_game();
// files added to source later are not in the image.
class GamedataInstallTest : public GameLayerTest {
 protected:
  void SetUp() override {
    GameLayerTest::SetUp();
    // Only the path is set here; the folder appears when fill_insdir() or make_game() creates it.
    source = scratch.path / "disc";
  }

  // The disc content: PSP_GAME/INSDIR with files of 0 B, 2048 B and 1 MiB + 1 B.
  void fill_insdir() {
    const fs::path insdir = source / "PSP_GAME/INSDIR";
    fs::create_directories(insdir);
    // The sizes decide how many chunks the tests count: the empty file gives none, B2K.BIN one,
    // and C1M.BIN two, a full 1 MiB and then the single byte left over.
    velmora::testing_support::write_bytes(insdir / "A0.BIN", {});
    std::vector<std::uint8_t> bytes(2048);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    velmora::testing_support::write_bytes(insdir / "B2K.BIN", bytes);
    bytes.resize(kMiB + 1);
    // The loop rewrites the whole resized buffer, including the 2048 bytes of the previous file. i
    // * 13 repeats every 256 bytes, and i / 4096 shifts the pattern at each 4096: byte 0 is 0 and
    // byte 4096 is 1.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + i / 4096);
    velmora::testing_support::write_bytes(insdir / "C1M.BIN", bytes);
  }
  // Makes game/disc.iso from the content and an EBOOT.ELF beside it, so the
  // game folder is an installation.
  void make_game(const std::vector<std::string>& extra_options = {}) {
    // Without fill_insdir() this leaves an empty PSP_GAME, which gives genisoimage a source folder
    // and the test an image with no INSDIR.
    fs::create_directories(source / "PSP_GAME");
    std::string command = "genisoimage -quiet";
    for (const std::string& option : extra_options) command += " " + option;
    // The paths are in single quotes so the shell takes each as one word. The tool's own output is
    // dropped, so its exit status is the only sign of failure.
    command += " -o '" + (game / "disc.iso").string() + "' '" + source.string() + "' >/dev/null 2>&1";
    ASSERT_EQ(velmora::testing_support::run_shell(command), 0) << "genisoimage failed (is it installed?)";
    velmora::testing_support::write_text(game / "EBOOT.ELF", "not really an executable");
  }
  // The folder is spelled out instead of taken from install_folder(), so a wrong folder there
  // shows up as missing files here.
  fs::path installed(const std::string& name) { return ms0 / "PSP/SAVEDATA/TQWZ73461INS" / name; }
  bool same_as_source(const std::string& name) {
    // A missing file on either side gives cmp a nonzero status, so it counts as different.
    const std::string command = "cmp -s '" + (source / "PSP_GAME/INSDIR" / name).string() + "' '" +
                                installed(name).string() + "'";
    return velmora::testing_support::run_shell(command) == 0;
  }

  // Runs the install on this thread; answers its result and its line.
  InstallResult install(std::string* line = nullptr) {
    // Stays false for the whole call, so only the end of the copy or an error can stop this
    // install.
    const std::atomic<bool> cancel{false};
    InstallResult result;
    ::testing::internal::CaptureStdout();
    result = install_game_data(cancel);
    // The duration is passed as 0 instead of being measured, which lets the tests compare the
    // whole line, ending in "0 s".
    log_install_result(result, 0);
    const std::string out = ::testing::internal::GetCapturedStdout();
    if (line != nullptr) *line = out;
    return result;
  }

  u32 utility(const char* name, std::initializer_list<u32> args = {}) { return call("sceUtility", name, args); }

  fs::path source;
};

TEST_F(GamedataInstallTest, CopiesTheFilesOnceAndAgainWhenTheSizeDiffers) {
  fill_insdir();
  make_game();
  install_module();
  std::string line;
  InstallResult result = install(&line);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.files_copied, 3u);
  EXPECT_EQ(result.files_already_there, 0u);
  // 0 + 2048 + 1048577 bytes make 1050625, which is kMiB + 2049.
  EXPECT_EQ(result.bytes_copied, kMiB + 2049);
  for (const char* name : {"A0.BIN", "B2K.BIN", "C1M.BIN"}) {
    EXPECT_TRUE(same_as_source(name)) << name;
    // A file is written under its name plus .part and has its final name only once complete, so a
    // finished install leaves no .part behind.
    EXPECT_FALSE(fs::exists(installed(std::string(name) + ".part"))) << name;
  }
  EXPECT_EQ(line, "[farrow] game data installed into " + (ms0 / "PSP/SAVEDATA/TQWZ73461INS").string() +
                      ": 3 files copied (1 MiB), 0 already there, 0 s\n");

  // All three sizes now match the disc, so nothing is copied and the files count as already there.
  result = install(&line);
  EXPECT_TRUE(result.ok);
  EXPECT_NE(line.find(": 0 files copied (0 MiB), 3 already there, 0 s\n"), std::string::npos) << line;

  // Five bytes instead of 2048: the size alone marks this file for another copy, while the other
  // two are left as they are.
  velmora::testing_support::write_text(installed("B2K.BIN"), "short");
  result = install(&line);
  EXPECT_EQ(result.files_copied, 1u);
  EXPECT_EQ(result.files_already_there, 2u);
  EXPECT_EQ(result.bytes_copied, 2048u);
  EXPECT_TRUE(same_as_source("B2K.BIN"));
}

TEST_F(GamedataInstallTest, AnImageWithoutInsdirSucceedsWithNothingCopied) {
  // fill_insdir() is left out on purpose: having no INSDIR counts as success, and the install
  // folder is created all the same.
  make_game();
  install_module();
  const InstallResult result = install();
  EXPECT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.files_copied + result.files_already_there, 0u);
  EXPECT_TRUE(fs::is_directory(install_folder()));
}

TEST_F(GamedataInstallTest, FailuresBecomeTheErrorText) {
  install_module();
  std::string line;
  // The game folder has neither a program nor an image yet, so the query finds no installation and
  // answers an empty path.
  EXPECT_FALSE(install(&line).ok);
  EXPECT_EQ(line, "[farrow] game data install failed: no disc image is set up\n");

  velmora::testing_support::write_text(game / "EBOOT.ELF", "x");
  // With both files present the folder counts as an installation and the image is opened. Its
  // content is plain text, and the reader's message, path included, becomes the result's error.
  velmora::testing_support::write_text(game / "disc.iso", "not an image");
  const InstallResult result = install(&line);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, "Not an ISO9660 image: " + (game / "disc.iso").string());
}

TEST_F(GamedataInstallTest, DiscNamesThatAreNotPlainAreSkipped) {
  fill_insdir();
  velmora::testing_support::write_text(source / "PSP_GAME/INSDIR/A:B", "colon");
  fs::create_directories(source / "PSP_GAME/INSDIR/SUB");
  // ISO level 4 relaxes the rules for file names, so "A:B" reaches the image with its colon.
  make_game({"-iso-level", "4"});
  install_module();
  std::string line;
  const InstallResult result = install(&line);
  EXPECT_TRUE(result.ok) << result.error;
  // Neither the odd name nor the subfolder makes the install fail; they are left out, and only the
  // three plain files count.
  EXPECT_EQ(result.files_copied, 3u);
  EXPECT_NE(line.find("[farrow] note: skipping the disc entry \"A:B\" of PSP_GAME/INSDIR: not a plain file name\n"),
            std::string::npos)
      << line;
  EXPECT_FALSE(fs::exists(installed("A:B")));
  EXPECT_FALSE(fs::exists(installed("SUB")));
}

TEST_F(GamedataInstallTest, CancelStopsBetweenChunksAndTheNextInstallFinishes) {
  fill_insdir();
  make_game();
  install_module();
  std::atomic<bool> cancel{false};
  int chunks = 0;
  // The first chunk is B2K.BIN's only one, the second C1M.BIN's first.
  game_layer_queries().chunk_copied = [&] {
    // The flag is set after B2K.BIN's chunk and C1M.BIN's first, so the install stops before
    // C1M.BIN's last byte is copied and the hook is not called a third time.
    if (++chunks == 2) cancel.store(true);
  };
  const InstallResult result = install_game_data(cancel);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, "cancelled");
  EXPECT_EQ(chunks, 2);
  // A0.BIN and B2K.BIN were complete by then; the empty file counts as copied although it had no
  // chunk.
  EXPECT_EQ(result.files_copied, 2u);
  // The partial file stays on disk after a cancel, one byte short of the 1 MiB + 1 of the source.
  EXPECT_EQ(fs::file_size(installed("C1M.BIN.part")), kMiB);
  EXPECT_FALSE(fs::exists(installed("C1M.BIN")));

  game_layer_queries().chunk_copied = nullptr;
  const InstallResult again = install();
  EXPECT_TRUE(again.ok);
  // Only C1M.BIN is still to do. The leftover .part does not pass for the finished file, and it is
  // gone once the copy completes.
  EXPECT_EQ(again.files_copied, 1u);
  EXPECT_TRUE(same_as_source("C1M.BIN"));
  EXPECT_FALSE(fs::exists(installed("C1M.BIN.part")));
}

TEST_F(GamedataInstallTest, TheDialogWalksItsStatusesAndWritesTheResult) {
  fill_insdir();
  make_game();
  install_module();
  // The worker holds after its first chunk until the test lets it go.
  std::atomic<bool> held{false};
  // Set by the test and read on the worker's thread, like held in the other direction, so both are
  // atomic.
  std::atomic<bool> release{false};
  game_layer_queries().chunk_copied = [&] {
    // exchange answers the old value: false for the first chunk, which goes on to wait, and true
    // for later ones, which return at once.
    if (held.exchange(true)) return;
    wait_for([&] { return release.load(); });
  };
  memory().zero(kGamedataInstallParams, 0x500);
  memory().store32(kGamedataInstallParams, 0x500);
  // A value the dialog does not leave there, so the zero read after InitStart shows that the call
  // itself cleared the word.
  memory().store32(kGamedataInstallParams + 28, 0xFFFFFFFF);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(utility("sceUtilityGamedataInstallInitStart", {kGamedataInstallParams}), 0u);
  EXPECT_EQ(word(kGamedataInstallParams + 28), 0u);
  // A second start while the first install is running is refused with this code and does not
  // disturb the first.
  EXPECT_EQ(utility("sceUtilityGamedataInstallInitStart", {kGamedataInstallParams}), 0x80110001u);
  // From here the worker is known to be in mid-copy, so the status cannot go past 2 until release
  // is set.
  ASSERT_TRUE(wait_for([&] { return held.load(); }));
  // Reading the status also moves the cycle on: the first read answers 1, and the next ones answer
  // 2 for as long as the copy runs.
  EXPECT_EQ(utility("sceUtilityGamedataInstallGetStatus"), 1u);
  EXPECT_EQ(utility("sceUtilityGamedataInstallGetStatus"), 2u);
  EXPECT_EQ(utility("sceUtilityGamedataInstallUpdate", {1}), 0u);
  EXPECT_EQ(utility("sceUtilityGamedataInstallShutdownStart"), 0u);  // too early: nothing changes
  EXPECT_EQ(utility("sceUtilityGamedataInstallGetStatus"), 2u);
  release.store(true);
  // Polling before the worker is done would only answer 2 again, so the test waits for done and
  // then looks at the very next read.
  ASSERT_TRUE(wait_for([] { return gamedata_install_state().done.load(); }));
  // Set to ones again, so the zero checked below must have been written by the GetStatus call in
  // between.
  memory().store32(kGamedataInstallParams + 28, 0xFFFFFFFF);
  EXPECT_EQ(utility("sceUtilityGamedataInstallGetStatus"), 2u);  // finished now: the result is written
  EXPECT_EQ(word(kGamedataInstallParams + 28), 0u);
  // Status 3 repeats until ShutdownStart is called; after that 4 is answered once and the dialog
  // is idle.
  EXPECT_EQ(utility("sceUtilityGamedataInstallGetStatus"), 3u);
  EXPECT_EQ(utility("sceUtilityGamedataInstallGetStatus"), 3u);
  EXPECT_EQ(utility("sceUtilityGamedataInstallShutdownStart"), 0u);
  EXPECT_EQ(utility("sceUtilityGamedataInstallGetStatus"), 4u);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(std::regex_search(
      out, std::regex("\\[farrow\\] game data installed into .*TQWZ73461INS: 3 files copied \\(1 MiB\\), 0 already "
                      "there, [0-9.]+ s\n")))
      << out;
  // Idle again: the built-in dialog answers.
  EXPECT_EQ(gamedata_install_state().status, 0u);
  EXPECT_EQ(utility("sceUtilityGamedataInstallGetStatus"), 0u);
  EXPECT_TRUE(same_as_source("C1M.BIN"));
}

TEST_F(GamedataInstallTest, WithoutAnInstallationTheCycleEndsWithTheFailureCode) {
  install_module();
  memory().zero(kGamedataInstallParams, 0x500);
  ::testing::internal::CaptureStdout();
  // The start answers 0 even with no installation; the failure comes later, as the code at offset
  // 28 and the printed line.
  EXPECT_EQ(utility("sceUtilityGamedataInstallInitStart", {kGamedataInstallParams}), 0u);
  ASSERT_TRUE(wait_for([] { return gamedata_install_state().done.load(); }));
  std::vector<u32> statuses;
  // The worker has finished already, so status 2 is answered just once: 1, 2, 3, and then 3 again
  // because nobody shuts the dialog down.
  for (int i = 0; i < 4; ++i) statuses.push_back(utility("sceUtilityGamedataInstallGetStatus"));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(statuses, (std::vector<u32>{1, 2, 3, 3}));
  EXPECT_EQ(word(kGamedataInstallParams + 28), 0x80110301u);
  EXPECT_EQ(out, "[farrow] game data install failed: no disc image is set up\n");
}

TEST_F(GamedataInstallTest, AbortDuringACopyEndsWithinOneChunk) {
  fill_insdir();
  make_game();
  install_module();
  std::atomic<int> chunks{0};
  std::atomic<bool> held{false};
  // C1M.BIN's first chunk (the second of the install) holds until the abort.
  game_layer_queries().chunk_copied = [&] {
    // Chunk 1 is all of B2K.BIN and passes straight through. Chunk 2 waits for the cancel flag, so
    // the abort is sure to arrive in mid-copy.
    if (++chunks != 2) return;
    held.store(true);
    wait_for([] { return gamedata_install_state().cancel.load(); });
  };
  memory().zero(kGamedataInstallParams, 0x500);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(utility("sceUtilityGamedataInstallInitStart", {kGamedataInstallParams}), 0u);
  ASSERT_TRUE(wait_for([&] { return held.load(); }));
  // The abort sets the flag the hook is waiting for, and the worker has ended by the time the call
  // returns, so the count read next stays at 2.
  EXPECT_EQ(utility("sceUtilityGamedataInstallAbort"), 0u);
  EXPECT_EQ(chunks.load(), 2);
  EXPECT_EQ(gamedata_install_state().status, 3u);
  // An abort leaves 0 as the result, unlike a failed install, which writes 0x80110301.
  EXPECT_EQ(word(kGamedataInstallParams + 28), 0u);
  EXPECT_EQ(utility("sceUtilityGamedataInstallGetStatus"), 3u);
  // A second abort at status 3 finds no worker to join.
  EXPECT_EQ(utility("sceUtilityGamedataInstallAbort"), 0u);
  EXPECT_EQ(utility("sceUtilityGamedataInstallGetStatus"), 3u);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "[farrow] game data install failed: cancelled\n");
  EXPECT_EQ(fs::file_size(installed("C1M.BIN.part")), kMiB);
  EXPECT_FALSE(fs::exists(installed("C1M.BIN")));
}

TEST_F(GamedataInstallTest, TheTraceDumpsTheBlock) {
  ::setenv("FARROW_TRACE_SAVEDATA", "1", 1);
  install_module();
  memory().zero(kGamedataInstallParams, 0x40);
  // The first word is the block's size and sets how much is dumped: 20 bytes reach into a second
  // row, which is printed to its full 16.
  memory().store32(kGamedataInstallParams, 20);
  // Stored little-endian, so the row at offset 0x10 shows 01 02 03 04.
  memory().store32(kGamedataInstallParams + 16, 0x04030201);
  ::testing::internal::CaptureStdout();
  utility("sceUtilityGamedataInstallInitStart", {kGamedataInstallParams});
  ASSERT_TRUE(wait_for([] { return gamedata_install_state().done.load(); }));
  const std::string out = ::testing::internal::GetCapturedStdout();
  // rfind from position 0 finds the text only at the very start, so whatever the install prints
  // after the dump does not matter.
  EXPECT_EQ(out.rfind("[farrow] gamedata InitStart params=0x8a00000 size=20\n"
                      "[farrow]   +000 14 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"
                      "[farrow]   +010 01 02 03 04 00 00 00 00 00 00 00 00 00 00 00 00\n",
                      0),
            0u)
      << out;
}

TEST_F(GamedataInstallTest, ThePreinstallRunsOnceAtTheFirstSdkCallBeforeItsNote) {
  fill_insdir();
  make_game();
  ::setenv("FARROW_PREINSTALL", "1", 1);
  install_module();
  // The copy says so on standard error, where the note goes too.
  game_layer_queries().chunk_copied = [] { std::cerr << "chunk\n"; };
  auto sdk = [this] {
    // a0 carries the guest call's first argument, and v0 its result.
    ctx().gpr[tandril::reg::a0] = 0x06060010;
    runtime->call_hle("SysMemUserForUser", 0x358CA1BB, ctx());
    return ctx().gpr[tandril::reg::v0];
  };
  Streams first = streams_of([&] { EXPECT_EQ(sdk(), 0u); });
  // Three chunk lines, one from B2K.BIN and two from C1M.BIN, stand before the note: the copy runs
  // to its end inside the SDK call, before the note is written.
  EXPECT_EQ(first.err, "chunk\nchunk\nchunk\n[farrow] SDK version 0x06060010 recorded (0x06060010 is 6.06)\n");
  EXPECT_NE(first.out.find(": 3 files copied (1 MiB), 0 already there, "), std::string::npos) << first.out;
  EXPECT_TRUE(same_as_source("C1M.BIN"));
  // With the folder gone, a second preinstall would have to create it again, so its absence below
  // shows that none ran.
  fs::remove_all(install_folder());
  Streams second = streams_of([&] { EXPECT_EQ(sdk(), 0u); });
  EXPECT_EQ(second.out + second.err, "");
  EXPECT_FALSE(fs::exists(install_folder()));
}

TEST_F(GamedataInstallTest, ThePreinstallIsOffForZeroAndEmpty) {
  fill_insdir();
  make_game();
  install_module();
  // "0yes" is off like "0", so a leading zero is enough; nullptr stands for the variable not being
  // set.
  for (const char* value : std::vector<const char*>{"0", "", "0yes", nullptr}) {
    // The preinstall runs once, so its state is cleared for each value; otherwise a later value
    // could look off merely because the one run was spent.
    reset_gamedata_install();
    if (value != nullptr) {
      ::setenv("FARROW_PREINSTALL", value, 1);
    } else {
      ::unsetenv("FARROW_PREINSTALL");
    }
    const Streams s = streams_of([] { preinstall_once(); });
    EXPECT_EQ(s.out, "") << (value ? value : "unset");
    EXPECT_FALSE(fs::exists(install_folder()));
  }
}

// The clock is replaced by a plain function pointer, which cannot capture anything, so the count
// of readings lives outside the test.
std::atomic<int> clock_calls{0};
// Every reading after the first answers 3570 ms, so further readings would not change the
// duration.
tandril::TimePoint two_and_a_half_seconds_later() {
  // The first reading starts the install, the second ends it 2.57 s later.
  const int call = clock_calls++;
  return tandril::TimePoint(std::chrono::milliseconds(call == 0 ? 1000 : 3570));
}

TEST_F(GamedataInstallTest, TheDurationIsCutToTenths) {
  make_game();
  ::setenv("FARROW_PREINSTALL", "yes", 1);
  install_module();
  // Has to be zero when the clock is put in place, or the first reading would already be 3570 ms
  // and the duration 0.
  clock_calls = 0;
  tandril::set_steady_clock(&two_and_a_half_seconds_later);
  const Streams s = streams_of([] { preinstall_once(); });
  tandril::set_steady_clock(nullptr);
  // 3570 - 1000 ms is 2.57 s; rounding would print 2.6, cutting prints 2.5.
  EXPECT_NE(s.out.find(": 0 files copied (0 MiB), 0 already there, 2.5 s\n"), std::string::npos) << s.out;

  InstallResult result;
  result.ok = true;
  // 0.04 is cut to no tenths and prints as 0, 12.39 is cut to 12.3, and a whole 3.0 prints without
  // a decimal part.
  for (const auto& [seconds, text] : std::vector<std::pair<double, std::string>>{
           {0.04, " 0 s\n"}, {12.39, " 12.3 s\n"}, {3.0, " 3 s\n"}}) {
    ::testing::internal::CaptureStdout();
    log_install_result(result, seconds);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Only the tail of the line is compared. The space that starts each text keeps 3 s from
    // matching the end of 12.3 s.
    EXPECT_EQ(out.substr(out.size() - text.size()), text) << out;
  }
}

}  // namespace
}  // namespace farrow::test
