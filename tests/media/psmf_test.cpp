// scePsmf through its handlers: objects by guest address, stream counts and
// selection, the video and audio parameters, the header getters, the trace
// and the once-per-name notes.

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/switches.h"
#include "kernel/services_fixture.h"
#include "media/psmf.h"
#include "media/register_media.h"
#include "movie_stream_support.h"

namespace velmora::movie::test {
namespace {

using tandril::u32;
using testing_support::Bytes;

// The test header takes 2048 bytes from kHeader and the second one sits 0x1000 above it, so
// neither reaches the out words at kOut. No test writes memory at kObject; it serves as the key
// under which scePsmfSetPsmf files an object.
constexpr u32 kObject = 0x08900000;
constexpr u32 kHeader = 0x08A00000;
constexpr u32 kOut = 0x08A10000;
// None of the getters tested here answers this value, so a word that still holds it was not
// written.
constexpr u32 kSentinel = 0xA5A5A5A5;

// Each test puts a header in guest memory, calls the handlers by name through psmf(), and then
// checks both the answer and the out words. The objects live outside the fixture, in state that
// psmf_objects() shows, so they are reset on both sides of a test.
class PsmfTest : public tandril::test::ServicesTest {
 protected:
  void SetUp() override {
    // The base set-up has to run first, since register_psmf() below dereferences the registrar.
    ServicesTest::SetUp();
    reset_psmf_state();
    register_psmf(*registrar);
  }
  void TearDown() override {
    reset_psmf_state();
    // The variable is removed before the cached switches are dropped. In the other order, a read
    // in between could cache the old value again.
    unsetenv("FARROW_TRACE_MPEG");
    reset_cached_switches();
    ServicesTest::TearDown();
  }

  // The answer is a raw word: a count, a stream number, 0 for success, or a code from 0x80615001
  // upwards.
  u32 psmf(const std::string& name, std::initializer_list<u32> args = {}) { return call("scePsmf", name, args); }

  // One video stream (30 x 17 blocks) and two ATRAC streams at kHeader.
  void put_header(std::int64_t end = 90000 + 3003 * 12, std::uint8_t rate_code = 2) {
    // The stream order fixes the numbers used below: stream 0 is video, and streams 1 and 2 are
    // ATRAC numbers 0 and 1. rate_code changes stream 1 alone; stream 2 keeps code 2 and one
    // channel.
    const Bytes header = testing_support::psmf_header(
        {{0xE0, 0, 30, 17}, {0xBD, 0, 2, rate_code}, {0xBD, 1, 1, 2}}, 2048, 1008 * 2048, 90000, end, 2048);
    memory().copy_in(kHeader, header);
  }
  void set_object() {
    put_header();
    // A failed ASSERT leaves this helper but not the test that called it.
    ASSERT_EQ(psmf("scePsmfSetPsmf", {kObject, kHeader}), 0u);
  }
  void clear_out() {
    // Four words are filled although the getters write at most two from kOut, so a write that runs
    // too far shows as well.
    for (u32 i = 0; i < 4; ++i) memory().store32(kOut + 4 * i, kSentinel);
  }
  bool out_untouched() {
    for (u32 i = 0; i < 4; ++i) {
      if (memory().read32(kOut + 4 * i) != kSentinel) return false;
    }
    return true;
  }
};

TEST_F(PsmfTest, CallsOnAnAddressWithoutAHeaderAnswerNoObjectAndWriteNothing) {
  // The header is valid and in memory, but no scePsmfSetPsmf call ties it to kObject. Its mere
  // presence must not create an object.
  put_header();
  clear_out();
  const char* names[] = {"scePsmfGetPsmfVersion",
                         "scePsmfGetNumberOfStreams",
                         "scePsmfGetNumberOfSpecificStreams",
                         "scePsmfSpecifyStream",
                         "scePsmfSpecifyStreamWithStreamType",
                         "scePsmfSpecifyStreamWithStreamTypeNumber",
                         "scePsmfGetCurrentStreamNumber",
                         "scePsmfGetCurrentStreamType",
                         "scePsmfGetVideoInfo",
                         "scePsmfGetAudioInfo",
                         "scePsmfGetHeaderSize",
                         "scePsmfGetStreamSize",
                         "scePsmfGetPresentationStartTime",
                         "scePsmfGetPresentationEndTime"};
  for (const char* name : names) {
    // One argument list serves every name. Where a handler takes a stream kind or number, it gets
    // kOut, yet the answer is still the missing object, not a bad selection.
    EXPECT_EQ(psmf(name, {kObject, kOut, kOut + 4}), 0x80615001u) << name;
  }
  EXPECT_TRUE(out_untouched());
  // Looking up an unknown address must not leave an empty entry behind.
  EXPECT_TRUE(psmf_objects().empty());
  // Verify needs no object.
  EXPECT_EQ(psmf("scePsmfVerifyPsmf", {kHeader}), 0u);
  EXPECT_TRUE(psmf_objects().empty());
}

TEST_F(PsmfTest, SetPsmfRefusesWhatIsNotAHeaderAndKeepsTheEarlierObject) {
  set_object();
  ASSERT_EQ(psmf("scePsmfSpecifyStream", {kObject, 1}), 0u);
  // This header is well formed with one stream until its fourth byte is spoiled. If it were
  // accepted by mistake, the stream count below would be 1 instead of 3.
  memory().copy_in(kHeader + 0x1000, testing_support::psmf_header({{0xE0, 0, 1, 1}}, 2048, 2048, 0, 0, 2048));
  memory().store8(kHeader + 0x1000 + 3, 'X');
  EXPECT_EQ(psmf("scePsmfSetPsmf", {kObject, kHeader + 0x1000}), 0x80615501u);
  // Verify and Set answer the same code for the same bad header.
  EXPECT_EQ(psmf("scePsmfVerifyPsmf", {kHeader + 0x1000}), 0x80615501u);
  EXPECT_EQ(psmf("scePsmfGetNumberOfStreams", {kObject}), 3u);
  EXPECT_EQ(psmf("scePsmfGetCurrentStreamNumber", {kObject}), 1u) << "the selection stays";
  // 2048 bytes that run past the end of guest memory are no header either.
  EXPECT_EQ(psmf("scePsmfSetPsmf", {kObject + 4, 0x09FFFF00}), 0x80615501u);
  // Guest memory ends at 0x0A000000, so only 256 of the 2048 bytes exist. The refused call must
  // not leave an entry under the new address.
  EXPECT_EQ(psmf_objects().count(kObject + 4), 0u);
  // A new header at the same address replaces the object and drops the selection.
  EXPECT_EQ(psmf("scePsmfSetPsmf", {kObject, kHeader}), 0u);
  EXPECT_EQ(psmf("scePsmfGetCurrentStreamNumber", {kObject}), 0x80615025u);
}

TEST_F(PsmfTest, StreamCountsAndSelection) {
  set_object();
  EXPECT_EQ(psmf("scePsmfGetPsmfVersion", {kObject}), 0x35313030u);
  EXPECT_EQ(psmf("scePsmfGetNumberOfStreams", {kObject}), 3u);
  // Kinds with no stream, even the unknown kind 7, answer a count of 0 and not an error.
  struct {
    u32 kind;
    u32 count;
  } const counts[] = {{0, 1}, {1, 2}, {2, 0}, {3, 0}, {7, 0}};
  for (const auto& c : counts) {
    EXPECT_EQ(psmf("scePsmfGetNumberOfSpecificStreams", {kObject, c.kind}), c.count) << c.kind;
  }
  EXPECT_EQ(psmf("scePsmfGetCurrentStreamNumber", {kObject}), 0x80615025u);
  clear_out();
  EXPECT_EQ(psmf("scePsmfGetCurrentStreamType", {kObject, kOut, kOut + 4}), 0x80615025u);
  EXPECT_TRUE(out_untouched());

  // The second stream of kind 1 is stream 2 of the whole header, because the video stream comes
  // first.
  EXPECT_EQ(psmf("scePsmfSpecifyStreamWithStreamTypeNumber", {kObject, 1, 1}), 0u);
  EXPECT_EQ(psmf("scePsmfGetCurrentStreamNumber", {kObject}), 2u);
  // The first out word takes the kind and the second the number within the kind, here 1 and 1.
  EXPECT_EQ(psmf("scePsmfGetCurrentStreamType", {kObject, kOut, kOut + 4}), 0u);
  EXPECT_EQ(memory().read32(kOut), 1u);
  EXPECT_EQ(memory().read32(kOut + 4), 1u);
  // Failed selections leave the selection as it was.
  EXPECT_EQ(psmf("scePsmfSpecifyStreamWithStreamTypeNumber", {kObject, 1, 2}), 0x80615025u);
  // The only video stream has number 0, so number 1 of kind 0 finds nothing even though an ATRAC
  // stream has that number.
  EXPECT_EQ(psmf("scePsmfSpecifyStreamWithStreamType", {kObject, 0, 1}), 0x80615025u);
  EXPECT_EQ(psmf("scePsmfSpecifyStream", {kObject, 3}), 0x80615025u);
  // The largest index is tried besides 3, the first one past the end, so a signed comparison that
  // reads it as -1 would show.
  EXPECT_EQ(psmf("scePsmfSpecifyStream", {kObject, 0xFFFFFFFF}), 0x80615025u);
  EXPECT_EQ(psmf("scePsmfGetCurrentStreamNumber", {kObject}), 2u);

  EXPECT_EQ(psmf("scePsmfSpecifyStreamWithStreamType", {kObject, 1, 0}), 0u);
  EXPECT_EQ(psmf("scePsmfGetCurrentStreamNumber", {kObject}), 1u);
  EXPECT_EQ(psmf("scePsmfSpecifyStream", {kObject, 0}), 0u);
  // Out words at address 0 are skipped.
  EXPECT_EQ(psmf("scePsmfGetCurrentStreamType", {kObject, 0, kOut + 8}), 0u);
  // This word held the sentinel, so 0 proves that the second value is still written when the first
  // pointer is 0.
  EXPECT_EQ(memory().read32(kOut + 8), 0u);
}

TEST_F(PsmfTest, VideoAndAudioInformation) {
  // Rate code 1 goes to the first ATRAC stream, so that the two audio streams answer different
  // rates.
  put_header(90000, 1);
  ASSERT_EQ(psmf("scePsmfSetPsmf", {kObject, kHeader}), 0u);
  clear_out();
  // With nothing selected, both getters answer the selection code. The code for a stream of the
  // wrong kind, 0x80615100, needs a selection.
  EXPECT_EQ(psmf("scePsmfGetVideoInfo", {kObject, kOut}), 0x80615025u);
  EXPECT_EQ(psmf("scePsmfGetAudioInfo", {kObject, kOut}), 0x80615025u);
  ASSERT_EQ(psmf("scePsmfSpecifyStream", {kObject, 0}), 0u);
  EXPECT_EQ(psmf("scePsmfGetAudioInfo", {kObject, kOut}), 0x80615100u);
  EXPECT_TRUE(out_untouched());
  EXPECT_EQ(psmf("scePsmfGetVideoInfo", {kObject, kOut}), 0u);
  // The header counts blocks of 16 pixels: 30 * 16 = 480 and 17 * 16 = 272.
  EXPECT_EQ(memory().read32(kOut), 480u);
  EXPECT_EQ(memory().read32(kOut + 4), 272u);

  clear_out();
  ASSERT_EQ(psmf("scePsmfSpecifyStream", {kObject, 1}), 0u);
  EXPECT_EQ(psmf("scePsmfGetVideoInfo", {kObject, kOut}), 0x80615100u);
  EXPECT_TRUE(out_untouched());
  EXPECT_EQ(psmf("scePsmfGetAudioInfo", {kObject, kOut}), 0u);
  EXPECT_EQ(memory().read32(kOut), 2u);
  // An unmapped rate code gives a rate of 0 while the call itself succeeds.
  EXPECT_EQ(memory().read32(kOut + 4), 0u) << "rate code 1";
  ASSERT_EQ(psmf("scePsmfSpecifyStream", {kObject, 2}), 0u);
  EXPECT_EQ(psmf("scePsmfGetAudioInfo", {kObject, kOut}), 0u);
  EXPECT_EQ(memory().read32(kOut), 1u);
  EXPECT_EQ(memory().read32(kOut + 4), 44100u) << "rate code 2";

  // An out record outside guest memory is refused, not written.
  EXPECT_EQ(psmf("scePsmfGetAudioInfo", {kObject, 0x0A000000}), 0x800200D2u);
}

TEST_F(PsmfTest, HeaderGetters) {
  // The end time needs more than 32 bits. The getter stores its low word, so 0x123456789AB becomes
  // 0x456789AB.
  put_header(0x123456789AB);
  ASSERT_EQ(psmf("scePsmfSetPsmf", {kObject, kHeader}), 0u);
  struct {
    const char* name;
    u32 value;
  } const getters[] = {{"scePsmfGetHeaderSize", 2048},
                       {"scePsmfGetStreamSize", 1008 * 2048},
                       {"scePsmfGetPresentationStartTime", 90000},
                       {"scePsmfGetPresentationEndTime", 0x456789ABu}};
  for (const auto& g : getters) {
    // The word is refilled for each getter, so a value left by the previous one cannot pass.
    memory().store32(kOut, kSentinel);
    EXPECT_EQ(psmf(g.name, {kObject, kOut}), 0u) << g.name;
    EXPECT_EQ(memory().read32(kOut), g.value) << g.name;
    // An out address of 0 counts as success without a write, unlike an address outside guest
    // memory.
    EXPECT_EQ(psmf(g.name, {kObject, 0}), 0u) << g.name;
    EXPECT_EQ(psmf(g.name, {kObject, 0x0A000000}), 0x800200D2u) << g.name;
  }
}

TEST_F(PsmfTest, TraceAndUnverifiedNotes) {
  setenv("FARROW_TRACE_MPEG", "1", 1);
  // The switches are cached, so the new variable takes effect once the cache is dropped.
  reset_cached_switches();
  put_header();
  ::testing::internal::CaptureStderr();
  psmf("scePsmfVerifyPsmf", {kHeader});
  psmf("scePsmfVerifyPsmf", {kHeader});
  // The extra argument 7 makes the third word of the trace line recognisable.
  psmf("scePsmfSetPsmf", {kObject, kHeader, 7});
  psmf("scePsmfGetStreamSize", {kObject, kOut});
  psmf("scePsmfGetStreamSize", {kObject, kOut});
  // No object exists at kObject + 4, which gives the trace its one failing answer.
  psmf("scePsmfGetPsmfVersion", {kObject + 4});
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string note = "[psmf] scePsmfVerifyPsmf (UNVERIFIED: no game traced yet)\n";
  ASSERT_NE(err.find(note), std::string::npos) << err;
  // The second search starts one character after the first hit, so finding nothing means the note
  // appears exactly once.
  EXPECT_EQ(err.find(note, err.find(note) + 1), std::string::npos) << "noted once: " << err;
  EXPECT_NE(err.find("[psmf] scePsmfVerifyPsmf(0x08A00000, "), std::string::npos) << err;
  EXPECT_NE(err.find("[psmf] scePsmfSetPsmf(0x08900000, 0x08A00000, 0x00000007) -> 0x00000000\n"), std::string::npos)
      << err;
  const std::string size_note = "[psmf] scePsmfGetStreamSize (UNVERIFIED: no game traced yet)\n";
  ASSERT_NE(err.find(size_note), std::string::npos) << err;
  EXPECT_EQ(err.find(size_note, err.find(size_note) + 1), std::string::npos) << err;
  EXPECT_NE(err.find("[psmf] scePsmfGetPsmfVersion(0x08900004, "), std::string::npos) << err;
  EXPECT_NE(err.find(") -> 0x80615001\n"), std::string::npos) << err;
  // Without the switch only the notes are printed.
  unsetenv("FARROW_TRACE_MPEG");
  reset_cached_switches();
  ::testing::internal::CaptureStderr();
  // This name was noted earlier in the test, so it prints nothing now. scePsmfGetAudioInfo is new
  // and gets its note although it fails without a selection. The exact comparison also rules out
  // leftover trace lines.
  psmf("scePsmfGetStreamSize", {kObject, kOut});
  psmf("scePsmfGetAudioInfo", {kObject, kOut});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[psmf] scePsmfGetAudioInfo (UNVERIFIED: no game traced yet)\n");
}

}  // namespace
}  // namespace velmora::movie::test
