// scePsmfPlayer through its handlers on movie files on the memory stick made
// from the FFmpeg test stream: creation and configuration, the status rules,
// the header read, picture timing against the virtual clock and the sound
// clock, the frame in the four pixel formats, sound blocks, the end of a
// movie with and without looping, and the trace.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "base/note_once.h"
#include "base/switches.h"
#include "kernel/io/io_state.h"
#include "kernel/io_test_support.h"
#include "kernel/threads/kernel.h"
#include "media/psmf_player.h"
#include "mpeg_test_support.h"

namespace velmora::movie::test {
namespace {

using tandril::u64;

// Calls the player's handlers by name with guest addresses as arguments, and checks the results in
// the return code, in guest memory and in the host-side player object. movie_file builds the bytes
// of a movie, set_movie stores them in the folder that serves as ms0:, creates a player and sets
// the movie, and start begins playback. After that a test moves the clock, by set_clock or by
// fetching sound blocks, and calls video_data to see which picture is due. The registry of
// players, the I/O state and the cached switches are global, so the fixture resets them around
// each test.
constexpr u32 kPlayer = 0x08900000;
constexpr u32 kRecord = 0x08900100;
// The records and paths lie 0x100 bytes apart, so a path of up to 255 characters with its
// terminator stays clear of the record behind it.
constexpr u32 kPath = 0x08900200;
constexpr u32 kVideoRecord = 0x08900400;
constexpr u32 kSound = 0x08910000;
constexpr u32 kPlayerFrame = 0x08C00000;
constexpr u32 kPathBadMovie = 0x08900300;
// One frame in ticks of 90 kHz, about 29.97 frames a second. It must match the 3003 that
// movie_file puts between time stamps.
constexpr u64 kTicksPerFrame = 3003;

// Microseconds of virtual time that make ticks of 90 kHz (rounded up).
u64 ticks_to_us(u64 ticks) { return (ticks * 1000000 + 89999) / 90000; }

// The test stream as a PSMF movie file: one video stream, with the ATRAC
// stream when asked; every unit has its presentation time stamp (the stream
// has B-frames, so they do not rise unit by unit) unless only_first_pts.
Bytes movie_file(bool with_audio, bool only_first_pts = false, u32 declared_streams = 0) {
  const auto units =
      testing_support::access_units(testing_support::read_bytes(testing_support::media_stream("es.h264")));
  const std::vector<std::int64_t> places = presentation_places(units);
  std::vector<testing_support::StreamPiece> pieces;
  for (std::size_t i = 0; i < units.size(); ++i) {
    // The place in presentation order sets the stamp: a unit shown fourth has place 3 and gets
    // 90000 + 9009 = 99009, wherever it stands in the stream. With only_first_pts only unit 0
    // keeps a stamp, so the index serves instead.
    const std::int64_t pts = 90000 + 3003 * (only_first_pts ? static_cast<std::int64_t>(i) : places[i]);
    // A pts of -1 stands for a unit without a time stamp. The sound frame below keeps its own
    // stamp in either case.
    pieces.push_back({false, units[i], only_first_pts && i > 0 ? -1 : pts});
    if (with_audio) {
      Bytes frame = testing_support::atrac_frame(0);
      frame[8] = 0x60;
      pieces.push_back({true, frame, pts});
    }
  }
  const std::vector<Bytes> packs = testing_support::pack_stream(pieces);
  std::vector<testing_support::PsmfStreamEntry> streams = {{0xE0, 0, 30, 17}};
  if (with_audio) streams.push_back({0xBD, 0, 2, 2});
  // The header spans the stamps from 90000 to 126036, twelve frames. The player reports times
  // relative to that start, so the first picture reads as 0.
  Bytes movie = testing_support::psmf_header(streams, 2048, static_cast<u32>(packs.size()) * 2048, 90000,
                                             90000 + 3003 * 12, 2048);
  // Overwrites only the stream count, high byte first, and leaves the entries as they are: 129
  // becomes 0x00 0x81. Zero keeps the count psmf_header wrote.
  if (declared_streams != 0) {
    movie[128] = static_cast<std::uint8_t>(declared_streams >> 8);
    movie[129] = static_cast<std::uint8_t>(declared_streams);
  }
  for (const Bytes& pack : packs) movie.insert(movie.end(), pack.begin(), pack.end());
  return movie;
}

// Gives each test an empty player registry and a memory stick of its own. The helpers share the
// record at kRecord, so a test that needs certain values there must write them after the last
// helper that uses it.
class PsmfPlayerTest : public tandril::test::ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    reset_psmf_players();
    tandril::reset_note_once();
    // The I/O state is replaced first and given its root afterwards; the other way round the fresh
    // state would wipe the root. Clearing the once-only notes lets a test see a note that an
    // earlier test already triggered.
    tandril::io_state() = tandril::IoState{};
    tandril::io_state().ms0_root = folder.path;
    register_psmf_player(*registrar);
  }
  void TearDown() override {
    reset_psmf_players();
    tandril::io_state() = tandril::IoState{};
    // The variable has to go before the switches are reset, since their values are cached. Doing
    // it here covers a test that an ASSERT ended early.
    unsetenv("FARROW_TRACE_MPEG");
    reset_cached_switches();
    ServicesTest::TearDown();
  }

  u32 player(const std::string& name, std::initializer_list<u32> args = {}) {
    return call("scePsmfPlayer", name, args);
  }
  // Without a player at kPlayer this yields the error code 0x80616001 instead of a status. The
  // statuses seen here are 1 created, 2 movie set, 4 playing and 0x200 finished.
  u32 status() { return player("scePsmfPlayerGetCurrentStatus", {kPlayer}); }

  void create() {
    memory().store32(kRecord + 4, kPlayerBufferSize);
    ASSERT_EQ(player("scePsmfPlayerCreate", {kPlayer, kRecord}), 0u);
  }
  // A player at kPlayer with the movie set from ms0:/name.
  void set_movie(const Bytes& movie, const std::string& name = "movie.pmf") {
    // folder.path is the root of the memory stick, so the host file name and the guest path
    // ms0:/name reach the same file.
    tandril::test::write_file(folder.path / name, movie);
    create();
    put_string(kPath, "ms0:/" + name);
    ASSERT_EQ(player("scePsmfPlayerSetPsmf", {kPlayer, kPath}), 0u);
  }
  u32 start(u32 mode = 0, u32 start_time = 0) {
    // Create and Start read the same record differently: create() leaves the buffer size at offset
    // 4, where Start expects the video stream number. Without the clearing Start would refuse that
    // value with 0x80616006.
    for (u32 i = 0; i < 6; ++i) memory().store32(kRecord + 4 * i, 0);
    memory().store32(kRecord + 16, mode);
    return player("scePsmfPlayerStart", {kPlayer, kRecord, start_time});
  }
  // Sets an absolute time in microseconds, so a test that wants to move on from the present adds
  // to clock().
  void set_clock(u64 us) { tandril::Kernel::instance().clock = us; }
  u64 clock() { return tandril::Kernel::instance().clock; }
  u32 video_data(u32 frame_width = 512) {
    memory().store32(kVideoRecord, frame_width);
    memory().store32(kVideoRecord + 4, kPlayerFrame);
    // Fills the time stamp slot with a value no movie here has, so pts() cannot pass on the result
    // of an earlier call.
    memory().store32(kVideoRecord + 8, 0xA5A5A5A5);
    return player("scePsmfPlayerGetVideoData", {kPlayer, kVideoRecord});
  }
  u32 pts() { return memory().read32(kVideoRecord + 8); }
  // Throws when no player exists at kPlayer. The reference must not be kept across a create or
  // delete, which replaces or removes the player.
  PsmfPlayer& the_player() { return *psmf_players().at(kPlayer); }

  tandril::test::TempFolder folder;
};

TEST_F(PsmfPlayerTest, CreateChecksTheBufferSize) {
  // The word at the handle starts as junk to show that a refused create writes 0 there. After a
  // successful one it holds its own address.
  memory().store32(kPlayer, 0xA5A5A5A5);
  memory().store32(kRecord + 4, kPlayerBufferSize - 1);
  EXPECT_EQ(player("scePsmfPlayerCreate", {kPlayer, kRecord}), 0x80616005u);
  EXPECT_EQ(memory().read32(kPlayer), 0u);
  EXPECT_TRUE(psmf_players().empty());
  EXPECT_EQ(status(), 0x80616001u);

  EXPECT_EQ(player("scePsmfPlayerCreate", {kPlayer, 0x09FFFFF8}), 0x800200D2u) << "record past memory's end";
  EXPECT_EQ(player("scePsmfPlayerCreate", {0x0A000000, kRecord}), 0x800200D2u);

  create();
  EXPECT_EQ(memory().read32(kPlayer), kPlayer);
  EXPECT_EQ(status(), 1u);
  // One block in bytes: 2048 samples of two 16-bit channels, 2048 * 4 = 8192.
  EXPECT_EQ(player("scePsmfPlayerGetAudioOutSize", {kPlayer}), 8192u);
  EXPECT_EQ(player("scePsmfPlayerBreak", {kPlayer}), 0u);
  create();
  EXPECT_EQ(psmf_players().size(), 1u) << "a second create on the handle replaces the player";
  EXPECT_EQ(player("scePsmfPlayerDelete", {kPlayer}), 0u);
  EXPECT_EQ(memory().read32(kPlayer), 0u);
  EXPECT_TRUE(psmf_players().empty());
  EXPECT_EQ(player("scePsmfPlayerDelete", {kPlayer}), 0x80616001u);
  EXPECT_EQ(player("scePsmfPlayerBreak", {0x0A000000}), 0x80616001u) << "a handle outside memory";
}

TEST_F(PsmfPlayerTest, ConfigPlayer) {
  create();
  // The rows run in order on one player and each builds on the one before, so they can't be
  // reordered. A refused value must leave the earlier setting: format 4 fails and the 1 of the row
  // above stays. Mode 0 turns looping on with value 0 and off with 1; in mode 1 the value
  // 0xFFFFFFFF selects format 3.
  struct {
    u32 mode, value, result;
    bool loop;
    u32 format;
  } const cases[] = {
      {0, 0, 0, true, 3},           {0, 1, 0, false, 3},          {0, 2, 0x80616008, false, 3},
      {1, 0, 0, false, 0},          {1, 2, 0, false, 2},          {1, 0xFFFFFFFF, 0, false, 3},
      {1, 1, 0, false, 1},          {1, 4, 0x80616008, false, 1}, {2, 0, 0x80616006, false, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(player("scePsmfPlayerConfigPlayer", {kPlayer, c.mode, c.value}), c.result) << c.mode << " " << c.value;
    EXPECT_EQ(the_player().loop, c.loop) << c.mode << " " << c.value;
    EXPECT_EQ(the_player().pixel_format, c.format) << c.mode << " " << c.value;
  }
  EXPECT_EQ(player("scePsmfPlayerConfigPlayer", {kPlayer + 4, 0, 0}), 0x80616001u);
}

// Takes one player through statuses 1, 2, 4 and back through 2 to 1, trying at each stage the
// calls that don't belong there. Those are refused by status, so it doesn't matter that kRecord
// holds no proper arguments for them.
TEST_F(PsmfPlayerTest, CallsAnswerOnlyInTheStatusesThatAcceptThem) {
  const char* from_set[] = {"scePsmfPlayerStart", "scePsmfPlayerReleasePsmf", "scePsmfPlayerGetPsmfInfo"};
  const char* from_playing[] = {"scePsmfPlayerStop",         "scePsmfPlayerUpdate",       "scePsmfPlayerGetVideoData",
                                "scePsmfPlayerGetAudioData", "scePsmfPlayerChangePlayMode"};
  // No player at all.
  for (const char* name : from_playing) EXPECT_EQ(player(name, {kPlayer, kRecord}), 0x80616001u) << name;
  tandril::test::write_file(folder.path / "movie.pmf", movie_file(false));
  create();
  for (const char* name : from_set) EXPECT_EQ(player(name, {kPlayer, kRecord}), 0x80616001u) << name;
  for (const char* name : from_playing) EXPECT_EQ(player(name, {kPlayer, kRecord}), 0x80616001u) << name;
  put_string(kPath, "ms0:/movie.pmf");
  ASSERT_EQ(player("scePsmfPlayerSetPsmf", {kPlayer, kPath}), 0u);
  EXPECT_EQ(status(), 2u);
  EXPECT_EQ(player("scePsmfPlayerSetPsmf", {kPlayer, kPath}), 0x80616001u) << "a movie is already set";
  for (const char* name : from_playing) EXPECT_EQ(player(name, {kPlayer, kRecord}), 0x80616001u) << name;

  EXPECT_EQ(player("scePsmfPlayerGetPsmfInfo", {kPlayer, 0x09FFFFF0, 0, 0}), 0x800200D2u);
  // Width and height go through the two extra pointers, separate from the info record. The junk
  // value shows that the width is really written.
  memory().store32(kRecord + 20, 0x5A5A5A5A);
  EXPECT_EQ(player("scePsmfPlayerGetPsmfInfo", {kPlayer, kRecord, kRecord + 20, kRecord + 24}), 0u);
  EXPECT_EQ(memory().read32(kRecord + 4), 1u);
  EXPECT_EQ(memory().read32(kRecord + 8), 0u);
  EXPECT_EQ(memory().read32(kRecord + 20), 480u);
  EXPECT_EQ(memory().read32(kRecord + 24), 272u);

  // Start checks its record.
  EXPECT_EQ(player("scePsmfPlayerStart", {kPlayer, 0x09FFFFF0, 0}), 0x800200D2u);
  // Mode 5 is the highest accepted. Start refuses 6 with 0x80616008, while ChangePlayMode further
  // down refuses it with 0x80616006.
  EXPECT_EQ(start(6), 0x80616008u);
  // The refused start left mode 6 in the record. It has to be cleared, or the next refusal could
  // come from the mode and not from the stream number.
  memory().store32(kRecord + 16, 0);
  memory().store32(kRecord + 4, 1);
  EXPECT_EQ(player("scePsmfPlayerStart", {kPlayer, kRecord, 0}), 0x80616006u) << "only video stream 0 exists";
  EXPECT_EQ(status(), 2u);
  ASSERT_EQ(start(), 0u);
  EXPECT_EQ(status(), 4u);
  EXPECT_EQ(player("scePsmfPlayerChangePlayMode", {kPlayer, 6, 0}), 0x80616006u);
  EXPECT_EQ(player("scePsmfPlayerChangePlayMode", {kPlayer, 5, 0}), 0u);
  EXPECT_EQ(the_player().play_mode, 5u);
  EXPECT_EQ(player("scePsmfPlayerGetAudioData", {kPlayer, kSound}), 0x8061600Cu) << "the movie has no sound";
  EXPECT_EQ(player("scePsmfPlayerStop", {kPlayer}), 0u);
  EXPECT_EQ(status(), 2u);
  EXPECT_EQ(player("scePsmfPlayerReleasePsmf", {kPlayer}), 0u);
  EXPECT_EQ(status(), 1u);
}

// Covers a header that declares 129 streams, a file of only four bytes, a missing file and a path
// that climbs out of the memory stick's folder. Each refusal must leave status 1, which is what
// lets one player serve for all four paths.
TEST_F(PsmfPlayerTest, SetPsmfRefusesWhatIsNotAMovie) {
  tandril::test::write_file(folder.path / "many.pmf", movie_file(false, false, 129));
  tandril::test::write_file(folder.path / "short.pmf", Bytes{'P', 'S', 'M', 'F'});
  create();
  for (const char* path : {"ms0:/many.pmf", "ms0:/short.pmf", "ms0:/missing.pmf", "ms0:/../../etc/passwd"}) {
    put_string(kPathBadMovie, path);
    EXPECT_EQ(player("scePsmfPlayerSetPsmf", {kPlayer, kPathBadMovie}), 0x800200D2u) << path;
    EXPECT_EQ(status(), 1u) << path;
  }
}

TEST_F(PsmfPlayerTest, StartWithAStartTimeNotesOnceAndPlaysFromTheBeginning) {
  set_movie(movie_file(false));
  ASSERT_EQ(start(), 0u);
  ASSERT_EQ(video_data(), 0u);
  const u32 from_start = pts();
  ::testing::internal::CaptureStderr();
  // Start is accepted while the movie already plays and begins it anew. Two such calls must give a
  // single note, and the exact comparison below also rules out other output.
  EXPECT_EQ(start(0, 450000), 0u);
  EXPECT_EQ(start(0, 450000), 0u);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "[psmfplayer] starting a movie part-way through is not implemented; it starts from the beginning\n");
  EXPECT_EQ(video_data(), 0u);
  EXPECT_EQ(pts(), from_start);
  EXPECT_EQ(the_player().pts_base, 90000);
}

TEST_F(PsmfPlayerTest, EachPictureIsShownWhenTheClockReachesItsOwnTimeStamp) {
  set_movie(movie_file(false));
  // Starting at five seconds instead of zero shows that pictures are timed from Start and not from
  // the clock's origin.
  set_clock(5000000);
  ASSERT_EQ(start(), 0u);
  // The decoder takes more than one unit before its first picture comes
  // out; that picture comes at once and is reported with its own time
  // stamp, 0, not that of the last unit sent.
  EXPECT_EQ(video_data(), 0u) << "the first picture comes at once";
  EXPECT_EQ(pts(), 0u);
  EXPECT_GT(the_player().last_pts, -1);
  EXPECT_EQ(video_data(), 0u);
  EXPECT_EQ(pts(), 0u) << "nothing is due yet";
  // Then one picture a frame, each at its time, though the stream's
  // B-frames make the units' time stamps jump back and forth.
  for (u64 n = 1; n < 12; ++n) {
    // For n = 1 the 3003 ticks take 33366.67 microseconds, rounded up to 33367. At 33366 the clock
    // stands at 3002 whole ticks, so the picture before must still be showing.
    set_clock(5000000 + ticks_to_us(n * kTicksPerFrame) - 1);
    EXPECT_EQ(video_data(), 0u);
    EXPECT_EQ(pts(), (n - 1) * kTicksPerFrame) << "one microsecond early";
    set_clock(5000000 + ticks_to_us(n * kTicksPerFrame));
    EXPECT_EQ(video_data(), 0u);
    EXPECT_EQ(pts(), n * kTicksPerFrame);
  }
  // The call that took the last picture from the decoder found the stream over.
  EXPECT_TRUE(the_player().video_ended);
  EXPECT_EQ(status(), 4u) << "only Update ends the movie";
  EXPECT_EQ(player("scePsmfPlayerUpdate", {kPlayer}), 0u);
  EXPECT_EQ(status(), 0x200u);
  EXPECT_EQ(video_data(), 0u) << "the last picture stays";
  EXPECT_EQ(pts(), 11 * kTicksPerFrame);
  // Start again from the finished status; a clock that jumps ahead shows
  // the latest picture that is due.
  ASSERT_EQ(start(), 0u);
  EXPECT_EQ(status(), 4u);
  EXPECT_EQ(video_data(), 0u);
  EXPECT_EQ(pts(), 0u);
  // Five frames are 15015 ticks, or 166834 microseconds. A single call must then pass over
  // pictures 1 to 4 and report 15015.
  set_clock(clock() + ticks_to_us(5 * kTicksPerFrame));
  EXPECT_EQ(video_data(), 0u);
  EXPECT_EQ(pts(), 5 * kTicksPerFrame);
}

TEST_F(PsmfPlayerTest, UnitsWithoutTimeStampsFollowByOneFrame) {
  // Units after the first carry no time stamp: each follows the unit before
  // it by a frame, in the order of the units, so the pictures' stamps keep
  // the B-frames' order; no picture is shown before its time and the movie
  // ends within its twelve frames.
  set_movie(movie_file(false, true));
  ASSERT_EQ(start(), 0u);
  u64 latest = 0;
  // The times count from zero, so the test relies on the clock standing at zero when start ran.
  for (u64 n = 0; n < 12; ++n) {
    set_clock(ticks_to_us(n * kTicksPerFrame));
    EXPECT_EQ(video_data(), 0u);
    EXPECT_EQ(pts() % kTicksPerFrame, 0u) << n;
    EXPECT_LE(pts(), n * kTicksPerFrame) << n;
    // Stamps given in unit order can fall back from one picture to the next, so the highest is
    // kept and not the last.
    latest = std::max<u64>(latest, pts());
  }
  EXPECT_GE(latest, 9 * kTicksPerFrame);
  EXPECT_TRUE(the_player().video_ended);
}

// Compares the first picture with the reference conversion row by row in each format, and checks
// that nothing is written beside or below it. A new start in each round brings the movie back to
// that picture.
TEST_F(PsmfPlayerTest, TheFrameInTheFourPixelFormats) {
  set_movie(movie_file(false));
  for (u32 format = 0; format < 4; ++format) {
    ASSERT_EQ(player("scePsmfPlayerConfigPlayer", {kPlayer, 1, format}), 0u);
    ASSERT_EQ(start(), 0u);
    const u32 bpp = format == 3 ? 4 : 2;
    // Covers one row more than the 272 of the picture, so that a write past the last row shows up:
    // 512 * 273 * 2 = 279552 bytes in the 16-bit formats.
    const u32 span = 512 * 273 * bpp;
    for (u32 i = 0; i < span; i += 4) memory().store32(kPlayerFrame + i, 0x5A5A5A5A);
    ASSERT_EQ(video_data(513), 0u) << "bit 0 of the width is ignored";
    // The first picture the decoder gives is the first of the stream.
    const Bytes expected = reference_rows(0, format);
    ASSERT_EQ(expected.size(), std::size_t{480} * 272 * bpp);
    Bytes row(480 * bpp);
    for (u32 y = 0; y < 272; ++y) {
      memory().copy_out(kPlayerFrame + y * 512 * bpp, row);
      ASSERT_TRUE(std::equal(row.begin(), row.end(), expected.begin() + std::ptrdiff_t{y} * 480 * bpp))
          << "format " << format << " row " << y;
      // The picture fills 480 of the 512 pixels in a row. The first byte behind it must still have
      // the fill value.
      ASSERT_EQ(memory().read8(kPlayerFrame + (y * 512 + 480) * bpp), 0x5A) << "format " << format << " row " << y;
    }
    EXPECT_EQ(memory().read32(kPlayerFrame + 272 * 512 * bpp), 0x5A5A5A5Au) << "format " << format;
  }
  // A frame whose rows run past the end of memory stops there.
  memory().store32(kVideoRecord, 512);
  // The format is still 3 from the last round, so a row takes 512 * 4 = 2048 bytes and exactly one
  // fits before memory ends at 0x0A000000. The call still succeeds, unlike the next one, whose
  // record itself runs past the end.
  memory().store32(kVideoRecord + 4, 0x09FFF800);
  EXPECT_EQ(player("scePsmfPlayerGetVideoData", {kPlayer, kVideoRecord}), 0u);
  EXPECT_EQ(player("scePsmfPlayerGetVideoData", {kPlayer, 0x09FFFFF8}), 0x800200D2u);
}

TEST_F(PsmfPlayerTest, SoundBlocksAndTheSoundClock) {
  set_movie(movie_file(true));
  ASSERT_EQ(start(), 0u);
  // Fills one byte more than a block, so that the byte at offset 8192 reveals a write that is too
  // long.
  for (u32 i = 0; i < 8193; i += 1) memory().store8(kSound + i, 0x5A);
  ASSERT_EQ(player("scePsmfPlayerChangePlayMode", {kPlayer, 3, 0}), 0u);
  EXPECT_EQ(player("scePsmfPlayerGetAudioData", {kPlayer, kSound}), 0x8061600Cu);
  EXPECT_EQ(memory().read32(kSound), 0x5A5A5A5Au) << "nothing written in mode 3";
  EXPECT_EQ(video_data(), 0x8061600Cu) << "no picture advances in mode 3";
  ASSERT_EQ(player("scePsmfPlayerChangePlayMode", {kPlayer, 0, 0}), 0u);
  // Only 4096 bytes are left at this address, too few for a block. The refused call must not use
  // up sound: the loop below still counts twelve blocks and a clock that starts with the first of
  // them.
  EXPECT_EQ(player("scePsmfPlayerGetAudioData", {kPlayer, 0x09FFF000}), 0x800200D2u);

  ASSERT_EQ(video_data(), 0u);
  const u64 first = pts();
  int blocks = 0;
  while (player("scePsmfPlayerGetAudioData", {kPlayer, kSound}) == 0) {
    ++blocks;
    ASSERT_LT(blocks, 100);
    EXPECT_EQ(memory().read32(kSound), 0u) << "silence";
    EXPECT_EQ(memory().read32(kSound + 8188), 0u);
    EXPECT_EQ(memory().read8(kSound + 8192), 0x5A) << "8192 bytes a block";
    // The clock is worked out from the total of samples, not by adding rounded blocks: one block
    // gives 4179 ticks and two give 8359, not 8358.
    EXPECT_EQ(psmf_player_clock(the_player()), u64{2048} * blocks * 90000 / 44100);
  }
  EXPECT_EQ(blocks, 12);
  EXPECT_TRUE(the_player().audio_ended);
  // The virtual clock no longer times the pictures; the sound clock does.
  set_clock(clock() + 100000000);
  ASSERT_EQ(video_data(), 0u);
  // Twelve blocks make 50155 ticks, enough for 16 frames, but the last picture is number 11, so
  // 33033 is expected.
  EXPECT_EQ(pts(), std::min<u64>(11, (u64{2048} * 12 * 90000 / 44100) / kTicksPerFrame) * kTicksPerFrame);
  EXPECT_GE(pts(), first);
}

TEST_F(PsmfPlayerTest, AMovieWithSoundEndsWhenBothRanOut) {
  set_movie(movie_file(true));
  ASSERT_EQ(start(), 0u);
  ASSERT_EQ(player("scePsmfPlayerGetAudioData", {kPlayer, kSound}), 0u);
  // All pictures are due by the sound clock after 9 blocks.
  for (int i = 0; i < 9; ++i) ASSERT_EQ(player("scePsmfPlayerGetAudioData", {kPlayer, kSound}), 0u);
  for (int i = 0; i < 20 && !the_player().video_ended; ++i) video_data();
  ASSERT_TRUE(the_player().video_ended);
  EXPECT_EQ(player("scePsmfPlayerUpdate", {kPlayer}), 0u);
  EXPECT_EQ(status(), 4u) << "the sound goes on";
  // Fetches until the call is refused, since that refusal marks the sound as ended.
  while (player("scePsmfPlayerGetAudioData", {kPlayer, kSound}) == 0) {
  }
  EXPECT_EQ(player("scePsmfPlayerUpdate", {kPlayer}), 0u);
  EXPECT_EQ(status(), 0x200u);
}

TEST_F(PsmfPlayerTest, AMovieWhoseSoundWasNeverFetchedEndsWithItsPictures) {
  set_movie(movie_file(true));
  ASSERT_EQ(start(), 0u);
  // Without a fetched block the virtual clock times the pictures. Ten seconds is far beyond the
  // movie's 0.4, so all are due, and Update then finishes without waiting for the sound.
  set_clock(clock() + 10000000);
  for (int i = 0; i < 20 && !the_player().video_ended; ++i) video_data();
  ASSERT_TRUE(the_player().video_ended);
  EXPECT_EQ(player("scePsmfPlayerUpdate", {kPlayer}), 0u);
  EXPECT_EQ(status(), 0x200u);
}

TEST_F(PsmfPlayerTest, LoopingStartsOver) {
  set_movie(movie_file(false));
  ASSERT_EQ(player("scePsmfPlayerConfigPlayer", {kPlayer, 0, 0}), 0u);
  ASSERT_EQ(start(), 0u);
  ASSERT_EQ(video_data(), 0u);
  const u32 first = pts();
  set_clock(clock() + 10000000);
  for (int i = 0; i < 20 && !the_player().video_ended; ++i) video_data();
  ASSERT_TRUE(the_player().video_ended);
  // With looping on, Update rewinds instead of finishing: the status stays 4 and reading resumes
  // at position 0. The clock isn't moved before the next video_data, so the first picture must be
  // due at once in the new round.
  EXPECT_EQ(player("scePsmfPlayerUpdate", {kPlayer}), 0u);
  EXPECT_EQ(status(), 4u);
  EXPECT_FALSE(the_player().video_ended);
  EXPECT_EQ(the_player().read_position, 0u);
  ASSERT_EQ(video_data(), 0u);
  EXPECT_EQ(pts(), first);
}

TEST_F(PsmfPlayerTest, Trace) {
  setenv("FARROW_TRACE_MPEG", "1", 1);
  // The switch is cached, so the variable counts only after this reset.
  reset_cached_switches();
  // Built before the capture starts, so that output from making the stream stays out of the
  // compared text.
  const Bytes movie = movie_file(true);
  ::testing::internal::CaptureStderr();
  set_movie(movie);
  start(2);
  video_data();
  player("scePsmfPlayerGetAudioData", {kPlayer, kSound});
  player("scePsmfPlayerGetPsmfInfo", {kPlayer, kRecord, 0, 0});
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The trace gives the size of the packed stream alone, which is the file less its header of 2048
  // bytes.
  const std::string size = std::to_string(movie.size() - 2048);
  const std::string expected[] = {
      "[psmfplayer] scePsmfPlayerCreate(0x08900000, 0x08900100) -> 0x00000000\n",
      "[psmfplayer] scePsmfPlayerSetPsmf(0x08900000, 0x08900200) -> 0x00000000 ms0:/movie.pmf 480x272 video=1 "
      "audio=1 size=" +
          size + "\n",
      "[psmfplayer] scePsmfPlayerStart(0x08900000, 0x08900100, 0x00000000) -> 0x00000000 mode=2\n",
      "[psmfplayer] scePsmfPlayerGetVideoData(0x08900000, 0x08900400) -> 0x00000000 pts=",
      "[psmfplayer] scePsmfPlayerGetAudioData(0x08900000, 0x08910000) -> 0x00000000\n",
      "[psmfplayer] scePsmfPlayerGetPsmfInfo(0x08900000, 0x08900100, 0x00000000, 0x00000000) -> 0x00000000 "
      "480x272\n",
  };
  // Looks for each text anywhere in the output, so the order isn't checked. The video line stops
  // at "pts=" and leaves the value open.
  for (const std::string& line : expected) EXPECT_NE(err.find(line), std::string::npos) << line << "\nin\n" << err;
}

}  // namespace
}  // namespace velmora::movie::test
