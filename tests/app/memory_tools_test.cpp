// The developer memory tools driven directly, one call per flip, on a run's
// guest memory; the camera tools follow a scripted camera.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/memory_tools.h"
#include "base/note_once.h"
#include "core/runtime.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

struct Output {
  std::string out;
  std::string err;
};

class MemoryToolsTest : public ::testing::Test {
 protected:
  // Runs the tools for frames flips, with before(frame) ahead of each.
  template <typename Fn>
  Output run(int frames, Fn before, const gpu::CameraProbe* probe = nullptr) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // The number passed to before starts at 0 in every run, while the tools count flips from their
    // last reset and do not all begin alike: the first flip is frame 1 to the word trace but frame
    // 0 to the RAM dump.
    for (int frame = 0; frame < frames; ++frame) {
      before(frame);
      run_memory_tools_with_probe(runtime_, probe);
    }
    Output output;
    // Fetching the text also ends the capture, so both streams are fetched even if a test looks at
    // one; a capture left open would make the next run fail.
    output.out = ::testing::internal::GetCapturedStdout();
    output.err = ::testing::internal::GetCapturedStderr();
    return output;
  }
  Output run(int frames) {
    return run(frames, [](int) {});
  }

  static std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  // This is 32 MiB, which the guest sees from 0x08000000 to 0x09FFFFFF. It must stay declared
  // ahead of memory_, a reference into it, because members are initialised in declaration order.
  tandril::Runtime runtime_{0x02000000};
  tandril::GuestMemory& memory_ = runtime_.memory();
};

TEST_F(MemoryToolsTest, TraceWords) {
  // The form is address:count, here two words. A line comes only when a word has changed since the
  // last one: the first flip prints, the store ahead of the third flip gives the line for frame 3,
  // and flips 2 and 4 are silent.
  setenv("FARROW_TRACE_WORDS", "0x08900000:2", 1);
  memory_.store32(0x08900000, 42);
  const Output output = run(4, [&](int frame) {
    if (frame == 2) memory_.store32(0x08900004, 7);
  });
  EXPECT_EQ(output.out, "[words] frame 1 0000002a 00000000\n[words] frame 3 0000002a 00000007\n");

  reset_memory_tools();
  // With @ the address of the words is itself read from guest memory. It is 0 on the first flip
  // and 0x08900200 on the second, where the 5 is then read; without a count one word is shown.
  setenv("FARROW_TRACE_WORDS", "@0x08900100", 1);
  memory_.store32(0x08900200, 5);
  const Output through = run(3, [&](int frame) {
    if (frame == 1) memory_.store32(0x08900100, 0x08900200);
  });
  EXPECT_EQ(through.out, "[words] frame 2 00000005\n") << "a null pointer prints nothing";

  reset_memory_tools();
  setenv("FARROW_TRACE_WORDS", "0x08900000:0", 1);
  EXPECT_EQ(run(3).out, "") << "a count of 0 never prints";
}

TEST_F(MemoryToolsTest, DumpRam) {
  const fs::path folder = fs::temp_directory_path() / ("memory_tools_dump_" + std::to_string(::getpid()));
  fs::create_directories(folder);
  memory_.store32(0x08000010, 0x12345678);
  setenv("FARROW_DUMP_RAM", folder.c_str(), 1);
  // 61 flips are numbered 0 to 60, which takes in exactly three multiples of the default spacing
  // of 30.
  const Output output = run(61);
  EXPECT_EQ(output.out, "[dump-ram] frame 0\n[dump-ram] frame 30\n[dump-ram] frame 60\n");
  ASSERT_TRUE(fs::exists(folder / "30.bin"));
  EXPECT_EQ(fs::file_size(folder / "0.bin"), 0x02000000u);
  std::ifstream in(folder / "0.bin", std::ios::binary);
  in.seekg(0x10);
  std::uint32_t word = 0;
  in.read(reinterpret_cast<char*>(&word), 4);
  EXPECT_EQ(word, 0x12345678u);
  fs::remove_all(folder);

  reset_memory_tools();
  fs::create_directories(folder);
  setenv("FARROW_DUMP_RAM", (folder.string() + ":5").c_str(), 1);
  EXPECT_EQ(run(11).out, "[dump-ram] frame 0\n[dump-ram] frame 5\n[dump-ram] frame 10\n");
  fs::remove_all(folder);

  // A folder that is not there: said once, and no line claims a dump.
  reset_memory_tools();
  setenv("FARROW_DUMP_RAM", (folder.string() + "/missing:1").c_str(), 1);
  const Output missing = run(3);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(count(missing.err, "[dump-ram] cannot write " + folder.string() + "/missing/0.bin"), 1u) << missing.err;

  // Every-counts that are no whole number from 1 up: said once, 30 is used.
  for (const char* every : {"0", "x", "99999999999"}) {
    reset_memory_tools();
    fs::create_directories(folder);
    setenv("FARROW_DUMP_RAM", (folder.string() + ":" + every).c_str(), 1);
    // With 31 flips, falling back to a spacing of 30 leaves just flips 0 and 30 to dump. The last
    // text is a number, but too large for 32 bits.
    const Output bad = run(31);
    EXPECT_EQ(bad.out, "[dump-ram] frame 0\n[dump-ram] frame 30\n") << every;
    EXPECT_EQ(count(bad.err, "[dump-ram] every-count"), 1u) << every;
    fs::remove_all(folder);
  }
}

TEST_F(MemoryToolsTest, FloatPokes) {
  setenv("FARROW_POKE_FLOAT", "0x08900000:1.5,junk,0x08900004:2", 1);
  // Storing 0 ahead of every flip plays a game that keeps writing its own value, so the 1.5
  // (0x3FC00000) read at the end shows that the poke is repeated on the last flip, although it is
  // announced once.
  const Output output = run(3, [&](int) { memory_.store32(0x08900000, 0); });
  EXPECT_EQ(output.out, "[poke] 0x8900000 <- 1.5 every frame\n");
  EXPECT_EQ(memory_.read32(0x08900000), 0x3FC00000u);
  EXPECT_EQ(memory_.read32(0x08900004), 0u) << "the list ends at the item that is no pair";

  reset_memory_tools();
  // An address outside guest memory is skipped and the list goes on, unlike an item that is no
  // pair, which ends it. As a float, -2 is 0xC0000000.
  setenv("FARROW_POKE_FLOAT", "0x1234:1,0x08900008:-2", 1);
  const Output outside = run(2);
  EXPECT_EQ(outside.out, "[poke] 0x8900008 <- -2 every frame\n");
  EXPECT_EQ(count(outside.err, "[poke] 0x1234 is outside guest memory"), 1u) << outside.err;
  EXPECT_EQ(memory_.read32(0x08900008), 0xC0000000u);
}

TEST_F(MemoryToolsTest, IntegerAndFloatSearches) {
  const std::uint32_t places[3] = {0x08100000, 0x08200004, 0x08300008};
  const auto plant = [&] {
    for (std::uint32_t at : places) memory_.store32(at, 42);
  };
  const auto values = [&] {
    std::vector<std::uint32_t> v;
    for (std::uint32_t at : places) v.push_back(memory_.read32(at));
    return v;
  };
  plant();
  setenv("FARROW_FIND_INT32", "42", 1);
  setenv("FARROW_POKE_INT32", "7", 1);
  Output output = run(901);
  EXPECT_EQ(count(output.out, "[find-int32] scan 0: 42 at 3 places 0x8100000 0x8200004 0x8300008\n"), 1u)
      << output.out;
  EXPECT_EQ(count(output.out, "[find-int32] scan 1: "), 1u) << "the next scan is 900 flips later";
  EXPECT_EQ(values(), (std::vector<std::uint32_t>{42, 42, 42})) << "three places and no choice: nothing is written";
  EXPECT_EQ(count(output.err, "[poke] that whole number matches 3 places; set FARROW_POKE_WHICH to an index (0-based) "
                              "to write one of them"),
            1u)
      << output.err;

  struct Which {
    const char* value;
    std::vector<std::uint32_t> after;
    const char* note;
  };
  // Indexes count from 0, so 1 writes the middle place and 3 is one past the end and writes
  // nothing; "first" does the same as index 0.
  const Which cases[] = {
      {"all", {7, 7, 7}, "[poke] writing all 3 places that match that whole number"},
      {"1", {42, 7, 42}, nullptr},
      {"3", {42, 42, 42}, "[poke] FARROW_POKE_WHICH=3 is past the 3 places that match that whole number"},
      {"first", {7, 42, 42}, nullptr},
  };
  for (const Which& c : cases) {
    // The search and poke values stay in the environment from above and only the choice changes.
    // Clearing the once-only notes lets a message appear again, and planting 42 anew undoes what
    // the case before wrote.
    reset_memory_tools();
    tandril::reset_note_once();
    plant();
    setenv("FARROW_POKE_WHICH", c.value, 1);
    output = run(2);
    EXPECT_EQ(values(), c.after) << c.value;
    if (c.note != nullptr) {
      EXPECT_EQ(count(output.err, c.note), 1u) << c.value << output.err;
    }
  }

  // One place is written without a choice.
  reset_memory_tools();
  unsetenv("FARROW_POKE_WHICH");
  plant();
  memory_.store32(places[1], 0);
  memory_.store32(places[2], 0);
  run(1);
  EXPECT_EQ(memory_.read32(places[0]), 7u);

  // Halfwords are signed: 40000 is never found.
  reset_memory_tools();
  unsetenv("FARROW_POKE_INT32");
  // 40000 is 0x9C40, which as a signed halfword is -25536. Stored over the 7 left by the step
  // before, it makes the whole word 0x00009C40, which an int32 comparison would match; the count
  // of 0 shows that halfwords are compared.
  memory_.store16(0x08100000, 40000);
  setenv("FARROW_FIND_INT32", "40000", 1);
  setenv("FARROW_FIND_INT16_WIDE", "", 1);
  EXPECT_EQ(run(1).out, "[find-int32] scan 0: 40000 at 0 places\n");

  // 0.0 and -0.0 differ.
  reset_memory_tools();
  unsetenv("FARROW_FIND_INT32");
  std::uint8_t* ram = memory_.host_pointer(0x08000000, 0x02000000);
  const std::uint32_t one = 0x3F800000;  // nothing but 1.0
  // Untouched guest memory reads as zero and would match 0.0 nearly everywhere, so it is all
  // overwritten first. The search then goes by bit pattern: a float comparison would treat -0.0 as
  // equal and find two places, not the single one that becomes 2.5 (0x40200000).
  for (std::uint32_t at = 0; at < 0x02000000; at += 4) std::memcpy(ram + at, &one, 4);
  memory_.store32(0x08400000, 0x80000000);
  memory_.store32(0x08400004, 0x00000000);
  setenv("FARROW_FIND_FLOAT", "0.0", 1);
  setenv("FARROW_POKE_FOUND", "2.5", 1);
  output = run(1);
  EXPECT_EQ(output.out, "[find-float] scan 0: 0 appears at 1 places 0x8400004\n");
  EXPECT_EQ(memory_.read32(0x08400004), 0x40200000u);
  EXPECT_EQ(memory_.read32(0x08400000), 0x80000000u);
}

gpu::CameraProbe probe_with_turn(float turn, float pitch = 0.0f) {
  gpu::CameraProbe probe;
  probe.valid = 1;
  probe.turn = turn;
  probe.pitch = pitch;
  return probe;
}

TEST_F(MemoryToolsTest, StepSearch) {
  setenv("FARROW_FIND_STEP", "16", 1);
  const std::uint32_t steady = 0x08500000;  // moves by the step on turning frames only
  const std::uint32_t once = 0x08500010;    // moves by the step once, then by 5
  const std::uint32_t back = 0x08500020;    // moves by minus the step
  const float turns[] = {2, 2, 0, 2, 2, 0};
  gpu::CameraProbe probe;
  ::testing::internal::CaptureStdout();
  for (int frame = 0; frame < 6; ++frame) {
    probe = probe_with_turn(turns[frame]);
    // The first frame changes nothing in memory, so its flip gives the search the values to
    // compare with. On frames without a turn the fields stay still too.
    if (frame > 0 && turns[frame] != 0) {
      memory_.store16(steady, static_cast<std::uint16_t>(memory_.read16(steady) + 16));
      memory_.store16(back, static_cast<std::uint16_t>(memory_.read16(back) - 16));
      memory_.store16(once, static_cast<std::uint16_t>(memory_.read16(once) + (frame == 1 ? 16 : 5)));
    }
    run_memory_tools_with_probe(runtime_, &probe);
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Frame 1 finds all three, as the direction of the move does not matter. Frame 3 adds 5 to the
  // field named once, which drops it, and frame 4 prints nothing because the list stays the same.
  EXPECT_EQ(out,
            "[find-step] 3 fields moved by exactly 16 0x8500000 0x8500010 0x8500020\n"
            "[find-step] 2 left after 2 turning frames 0x8500000 0x8500020\n");
}

// A camera that turns every frame, with the words a game would keep for it:
// the yaw as a float angle, the turn of the frame as an int16 rate, and the
// view's rotation elements; noise words change in other ways.
TEST_F(MemoryToolsTest, CameraSearchFindsThePlantedWords) {
  const fs::path out_file = fs::temp_directory_path() / ("memory_tools_camera_" + std::to_string(::getpid()) + ".txt");
  setenv("FARROW_FIND_CAMERA", "", 1);
  setenv("FARROW_FIND_CAMERA_OUT", out_file.c_str(), 1);
  const std::uint32_t angle_at = 0x08600000;
  const std::uint32_t rate_at = 0x08600100;
  const std::uint32_t matrix_at = 0x08600200;
  float yaw = 10.0f;
  std::uint32_t noise = 1;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // Ten frames too small to start anything, then turning frames.
  for (int frame = 0; frame < 40; ++frame) {
    // After the turns of 1 degree the value runs through 2 to 6. Varying it keeps the rate word
    // changing, between 200 and 600, so it does not look like a constant.
    const float turn = frame < 10 ? 1.0f : 2.0f + static_cast<float>(frame % 5);
    yaw += turn;
    const float radians = yaw * 3.14159265f / 180.0f;
    gpu::CameraProbe probe = probe_with_turn(turn, 5.0f);
    probe.view[0] = std::cos(radians);
    probe.view[2] = -std::sin(radians);
    probe.view[5] = 1.0f;
    probe.view[8] = std::sin(radians);
    probe.view[10] = std::cos(radians);
    memory_.store32(angle_at, std::bit_cast<std::uint32_t>(yaw));
    memory_.store16(rate_at, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(turn * 100))));
    const int elements[9] = {0, 1, 2, 4, 5, 6, 8, 9, 10};
    for (int k = 0; k < 9; ++k) memory_.store32(matrix_at + 4 * k, std::bit_cast<std::uint32_t>(probe.view[elements[k]]));
    for (std::uint32_t i = 0; i < 512; ++i) {
      // Unsigned overflow wraps, so the noise is the same sequence on every run. Each block below
      // is 512 words, or 0x800 bytes: the integers end at 0x087007FF, clear of the floats from
      // 0x08701000 on.
      noise = noise * 1103515245u + 12345u;
      memory_.store32(0x08700000 + 4 * i, noise & 0x3FFFFFFF);  // integers that jump about
      memory_.store32(0x08701000 + 4 * i, std::bit_cast<std::uint32_t>(static_cast<float>(noise % 1000) * 0.37f));
    }
    run_memory_tools_with_probe(runtime_, &probe);
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("[find-camera] watching 32 MiB of guest RAM from 0x8000000, as float, int32 and int16\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[find-camera] basis: "), std::string::npos) << out;
  EXPECT_EQ(out.find("[find-camera] yaw attempt 0 (1 deg)"), std::string::npos) << "1 degree never starts one";
  EXPECT_NE(out.find("[find-camera] yaw attempt 0 ("), std::string::npos) << out;
  const std::string watching = "[find-camera] yaw: watching guest writes to 0x";
  const std::size_t at = out.find(watching);
  ASSERT_NE(at, std::string::npos) << out;
  // The last list printed holds both planted words.
  const std::size_t last_list = out.rfind("[find-camera] yaw after ");
  ASSERT_NE(last_list, std::string::npos);
  // Searching from last_list on keeps a word that was listed earlier and dropped since from
  // passing.
  EXPECT_NE(out.find("[find-camera]   yaw float angle at 0x8600000", last_list), std::string::npos) << out;
  EXPECT_NE(out.find("[find-camera]   yaw int16 rate at 0x8600100", last_list), std::string::npos) << out;
  EXPECT_NE(err.find("[watch-write] not armed at start-up"), std::string::npos) << err;

  std::ifstream report(out_file);
  std::string first;
  std::getline(report, first);
  EXPECT_EQ(first.rfind("# yaw: ", 0), 0u) << first;
  EXPECT_NE(first.find(" words still tracking, after "), std::string::npos) << first;
  fs::remove(out_file);
}

TEST(SwitchNumbers, PrefixedForms) {
  struct U {
    const char* text;
    std::uint32_t value;
  };
  // The prefix picks the base: 0x for hexadecimal, a leading 0 for octal (017 is 15). Reading
  // stops at the first character that does not fit, text without digits gives 0, a small negative
  // number wraps (-5 is 0xFFFFFFFB) and one that is too large ends at the maximum.
  for (const U& c : {U{"42", 42}, U{" 0x1F", 31}, U{"017", 15}, U{"-1", 0xFFFFFFFF}, U{"-5", 0xFFFFFFFB},
                     U{"99999999999", 0xFFFFFFFF}, U{"12abc", 12}, U{"x", 0}}) {
    EXPECT_EQ(read_switch_u32(c.text), c.value) << c.text;
  }
  EXPECT_EQ(read_switch_i32("-7"), -7);
  EXPECT_EQ(read_switch_i32("99999999999"), INT32_MAX);
  EXPECT_EQ(read_switch_i32("-99999999999"), INT32_MIN);
}

}  // namespace
}  // namespace velmora
