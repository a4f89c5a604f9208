// Overlay libraries: loading from the overlay folder, installation at a miss,
// replacement at the flip, miss reports and dumps. The libraries are built by
// the tests from overlay_library/overlay.cpp.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/builtin_profile.h"
#include "base/env.h"
#include "base/error.h"
#include "core/game_profile.h"
#include "core/overlays.h"
#include "core/runtime.h"
#include "overlay_library/overlay_build.h"

namespace tandril::test {
namespace {

namespace fs = std::filesystem;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

constexpr u32 kStart = 0x08A00000;
constexpr u32 kEnd = 0x08A10000;
// Neighbouring bounds enclose one region, so three bounds give two: kStart to kEnd and kEnd to
// 0x08A20000.
constexpr u32 kBounds[] = {kStart, kEnd, 0x08A20000};
// The libraries' image_size. The hash covers 64 bytes more, 0x1040 in all.
constexpr u32 kImageSize = 0x1000;
// Larger than the image; this is the 8 KiB in the install messages and the range whose old
// registrations are dropped.
constexpr u32 kCodeSize = 0x2000;
constexpr u32 kFunction = kStart + 0x200;

// Serves as a registration target only; the tests look it up but do not call it.
void dummy_function(Runtime*, AllegrexContext*) {}

// Gives each test a fresh runtime, an editable game profile and a temporary folder for compiled
// libraries. The usual order is write_image, then matching, which hashes what guest memory holds
// at that moment, then load, and finally the call under test.
class OverlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    profile_ = velmora::builtin_game_profile();
    profile_.overlay_bounds = kBounds;
    // The profile is handed over by pointer, so later edits to profile_ in a test take effect
    // without another call.
    velmora::set_game_profile_for_testing(&profile_);
    // Clears switches inherited from the shell or left by an earlier test in the same process,
    // which would redirect loading or cause dumps.
    for (const char* name : {"OVERLAY_DIR", "DUMP_OVERLAYS"}) unsetenv(velmora::env_name(name).c_str());
    runtime_ = std::make_unique<Runtime>(0x02000000);
  }
  // profile_ dies with the fixture, so the global pointer must not outlive it.
  void TearDown() override { velmora::set_game_profile_for_testing(nullptr); }

  void set_switch(const char* name, const fs::path& value) {
    // The final 1 overwrites an existing value, which tests that set a switch repeatedly depend
    // on.
    setenv(velmora::env_name(name).c_str(), value.c_str(), 1);
  }

  // An overlay image at start: the game's header naming it, then bytes that
  // depend on seed.
  void write_image(u32 start, u8 seed, const char* name = "battle") {
    std::vector<u8> bytes(kImageSize + 64);
    // Truncated to a byte: with seed 1, offset 0x400 gives 7169, which is stored as 0x01.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<u8>(i * 7 + seed);
    const u32 words[] = {0x336F574D, 0, start, 0x800, 0x7C0};  // "MWo3", load address, two lengths
    std::memcpy(bytes.data(), words, sizeof words);
    // Clears the 32-byte name field first, so a shorter name ends in zeros. A name over 32 bytes
    // would run into the body.
    std::memset(bytes.data() + 32, 0, 32);
    std::memcpy(bytes.data() + 32, name, std::strlen(name));
    memory().copy_in(start, bytes);
  }
  u64 image_hash(u32 start) {
    // Includes the 64-byte header, so a different name or load address changes the hash as much as
    // different code does.
    std::vector<u8> bytes(kImageSize + 64);
    memory().copy_out(start, bytes);
    return fnv1a64(bytes.data(), bytes.size());
  }
  // Settings of a library for the image now at start.
  OverlaySettings matching(u32 start, const std::string& name) {
    OverlaySettings s;
    s.address = start;
    s.size = kCodeSize;
    s.image_size = kImageSize;
    // Call write_image first: the hash is that of the present contents, not of a later image.
    s.hash = image_hash(start);
    // The quotes are part of the setting, because the build pastes it into the source as a C++
    // expression.
    s.name = "\"" + name + "\"";
    s.function = kFunction;
    s.result = 0x77;
    return s;
  }
  void load(const std::string& file, const OverlaySettings& s) {
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(load_overlay_library(libs_.build(file, s)));
  }

  GuestMemory& memory() { return runtime_->memory(); }
  Runtime& runtime() { return *runtime_; }

  velmora::GameProfile profile_{};
  // Declared before runtime_, so the folder is removed after the runtime has been destroyed.
  OverlayBuildFolder libs_;
  std::unique_ptr<Runtime> runtime_;
};

TEST_F(OverlayTest, LoadingReportsEachLibraryThatDoesNotQualify) {
  const fs::path folder = libs_.path() / "overlays";
  OverlaySettings good;
  good.address = kStart;
  good.size = 0x3000;
  good.image_size = 0x2800;
  good.hash = 0x1122334455667788ull;
  good.name = "\"good one\"";
  libs_.build("b_good.so", good, folder);
  OverlaySettings s = good;
  // Keeps the info function but drops the register function; a library needs both exports to
  // qualify.
  s.no_register = true;
  libs_.build("c_info_only.so", s, folder);
  s = good;
  s.version = 1;
  libs_.build("d_version1.so", s, folder);
  s = good;
  s.null_info = true;
  libs_.build("e_null_info.so", s, folder);
  std::ofstream(folder / "a_broken.so") << "not a library";
  std::ofstream(folder / "notes.txt") << "ignored";
  // A directory with a library's suffix must not add to the count of one.
  fs::create_directories(folder / "sub.so");
  set_switch("OVERLAY_DIR", folder);

  CaptureStdout();
  CaptureStderr();
  // The argument names a folder that does not exist, so the loaded library shows that the switch
  // takes precedence.
  load_overlay_libraries(fs::path("/nonexistent/program/overlays"));
  const std::string out = GetCapturedStdout();
  const std::string err = GetCapturedStderr();

  EXPECT_EQ(out, "Overlay corpora: 1 from " + folder.string() + "\n");
  EXPECT_NE(err.find("[overlay] cannot load a_broken.so: error "), std::string::npos) << err;
  EXPECT_NE(err.find("[overlay] c_info_only.so is not an overlay library\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[overlay] d_version1.so was built for a different host\n"), std::string::npos) << err;
  // A null info record gets the same message as a wrong version.
  EXPECT_NE(err.find("[overlay] e_null_info.so was built for a different host\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("notes"), std::string::npos) << err;
  // Ends the test before the index below could run past an empty list.
  ASSERT_EQ(overlay_corpora().size(), 1u);
  const OverlayCorpus& corpus = overlay_corpora()[0];
  EXPECT_EQ(corpus.name, "good one");
  EXPECT_EQ(corpus.address, kStart);
  EXPECT_EQ(corpus.size, 0x3000u);
  EXPECT_EQ(corpus.image_size, 0x2800u);
  EXPECT_EQ(corpus.hash, 0x1122334455667788ull);
  EXPECT_NE(corpus.register_function, nullptr);
}

TEST_F(OverlayTest, MissingFolderIsReportedAndNothingLoads) {
  // The path is absolute, so it gets past the check for relative values and fails because the
  // folder is missing.
  set_switch("OVERLAY_DIR", libs_.path() / "absent");
  CaptureStdout();
  CaptureStderr();
  load_overlay_libraries({});
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(GetCapturedStderr(), "[overlay] no overlay libraries in " + (libs_.path() / "absent").string() + "\n");
  EXPECT_TRUE(overlay_corpora().empty());
}

TEST_F(OverlayTest, ProgramFolderIsUsedWithoutTheSwitchAndNeverTheWorkingDirectory) {
  const fs::path program_folder = libs_.path() / "program_overlays";
  write_image(kStart, 1);
  libs_.build("one.so", matching(kStart, "from program folder"), program_folder);
  // A library in the working directory's "overlays" folder must not be seen.
  const fs::path cwd = libs_.path() / "cwd";
  libs_.build("stray.so", matching(kStart, "stray"), cwd / "overlays");
  const fs::path before = fs::current_path();
  fs::current_path(cwd);
  CaptureStdout();
  CaptureStderr();
  // An empty program folder means it is unknown. The loader must say so and not fall back to
  // "overlays" here, where stray.so waits.
  load_overlay_libraries({});
  load_overlay_libraries(program_folder);
  const std::string out = GetCapturedStdout();
  const std::string err = GetCapturedStderr();
  // Restored before the checks, since a failing ASSERT would otherwise leave the process inside a
  // folder the fixture deletes.
  fs::current_path(before);
  EXPECT_NE(err.find("[overlay] no overlay libraries: the program's own folder is unknown"), std::string::npos) << err;
  EXPECT_EQ(out, "Overlay corpora: 1 from " + program_folder.string() + "\n");
  ASSERT_EQ(overlay_corpora().size(), 1u);
  EXPECT_EQ(overlay_corpora()[0].name, "from program folder");
}

TEST_F(OverlayTest, RelativeSwitchLoadsNothingFromTheWorkingDirectory) {
  // "." names the working directory, where a planted library would run its
  // constructors as soon as it was opened.
  write_image(kStart, 1);
  const fs::path cwd = libs_.path() / "cwd-relative";
  libs_.build("planted.so", matching(kStart, "planted"), cwd);
  libs_.build("planted.so", matching(kStart, "planted"), cwd / "overlays");
  const fs::path before = fs::current_path();
  fs::current_path(cwd);
  // Each spelling leads to a folder that does hold planted.so, so an empty result comes from the
  // refusal and not from a missing file.
  for (const char* value : {".", "overlays", "./overlays/"}) {
    set_switch("OVERLAY_DIR", value);
    CaptureStdout();
    CaptureStderr();
    // A relative switch does not fall back to this argument either: the expected output is the
    // single refusal message.
    load_overlay_libraries(libs_.path() / "program_overlays");
    const std::string out = GetCapturedStdout();
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(out, "") << value;
    EXPECT_EQ(err, "[overlay] no overlay libraries: " + velmora::env_name("OVERLAY_DIR") +
                       " must name a folder by its absolute path, not \"" + value + "\"\n");
    EXPECT_TRUE(overlay_corpora().empty()) << value;
  }
  fs::current_path(before);
}

TEST_F(OverlayTest, ProfileAliasNamesTheExports) {
  profile_.overlay_alias = "testgame";
  OverlaySettings s;
  // Renames both exports, so the file lacks the usual names.
  s.export_prefix = "testgame";
  CaptureStderr();
  EXPECT_TRUE(load_overlay_library(libs_.build("alias.so", s)));
  profile_.overlay_alias = nullptr;
  // Built with the same settings as the first library, so the cleared alias alone accounts for the
  // refusal.
  EXPECT_FALSE(load_overlay_library(libs_.build("alias2.so", s)));
  EXPECT_EQ(GetCapturedStderr(), "[overlay] alias2.so is not an overlay library\n");
}

TEST_F(OverlayTest, FewerThanTwoBoundsMeanNoRegions) {
  write_image(kStart, 1);
  // With a matching library loaded, the failures below can come only from the bounds.
  load(std::string("lib.so"), matching(kStart, "battle"));
  for (const std::vector<u32>& bounds : {std::vector<u32>{}, std::vector<u32>{kStart}}) {
    profile_.overlay_bounds = bounds;
    CaptureStdout();
    CaptureStderr();
    EXPECT_FALSE(try_install_overlay(runtime(), kStart + 4));
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(GetCapturedStderr(), "");
  }
  profile_.overlay_bounds = kBounds;
  // The first bound is inclusive and the last exclusive: 0x08A20000 already lies outside.
  EXPECT_FALSE(find_overlay_region(kStart - 4).has_value());
  EXPECT_FALSE(find_overlay_region(0x08A20000).has_value());
  // 0x08A10008 falls between the second and third bounds, so the second region is found.
  const std::optional<OverlayRegion> region = find_overlay_region(kEnd + 8);
  ASSERT_TRUE(region.has_value());
  EXPECT_EQ(region->start, kEnd);
  EXPECT_EQ(region->end, 0x08A20000u);
}

TEST_F(OverlayTest, MatchingLibraryIsInstalledAtAMissOnce) {
  write_image(kStart, 1);
  OverlaySettings wrong = matching(kStart, "wrong bytes");
  // One flipped bit is enough. Loaded first, this library must be passed over although its address
  // and sizes fit.
  wrong.hash ^= 1;
  load("a.so", wrong);
  load("b.so", matching(kStart, "battle b"));
  // Also matches, but the library loaded earlier wins, so "battle b" is expected.
  load("c.so", matching(kStart, "battle c"));
  runtime().register_function(kStart + 0x100, dummy_function, "old");
  // 0x08A02000 is the first address after the library's code, so this registration must survive
  // while the one at 0x08A00100 goes.
  runtime().register_function(kStart + kCodeSize, dummy_function, "after");

  CaptureStdout();
  EXPECT_TRUE(try_install_overlay(runtime(), kStart + 0x40));
  EXPECT_EQ(GetCapturedStdout(), "[overlay] installed battle b (8 KiB) at 0x08A00000\n");
  EXPECT_EQ(runtime().find_registration(kStart + 0x100), nullptr);
  ASSERT_NE(runtime().find_registration(kFunction), nullptr);
  EXPECT_EQ(runtime().find_registration(kFunction)->name, "overlay_function");
  EXPECT_NE(runtime().find_registration(kStart + kCodeSize), nullptr);
  ASSERT_EQ(installed_overlays().size(), 1u);
  // The map leads from region start to image hash. Index 1 is b.so, because the refused a.so still
  // holds index 0.
  EXPECT_EQ(installed_overlays().at(kStart), overlay_corpora()[1].hash);

  CaptureStdout();
  CaptureStderr();
  // The same image is already installed, so the call answers false and stays silent.
  EXPECT_FALSE(try_install_overlay(runtime(), kStart + 0x80));
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(GetCapturedStderr(), "");
}

TEST_F(OverlayTest, ReplacedOverlayIsDroppedAtTheFlip) {
  write_image(kStart, 1);
  load("first.so", matching(kStart, "first"));
  write_image(kStart, 2, "second");
  load("second.so", matching(kStart, "second"));
  // Puts the first image back, since building the second library's hash required overwriting it.
  write_image(kStart, 1);
  CaptureStdout();
  ASSERT_TRUE(try_install_overlay(runtime(), kStart));
  // Ends the capture, because gtest allows just one stdout capture at a time.
  GetCapturedStdout();

  // Bytes beyond the first 64 do not count at the flip.
  memory().store8(kStart + 0x400, 0xEE);
  CaptureStdout();
  check_replaced_overlays(runtime());
  EXPECT_EQ(GetCapturedStdout(), "");
  // Offset 0x400 lies within the hashed 0x1040 bytes, so the full hash no longer matches, yet the
  // overlay stays.
  EXPECT_NE(runtime().find_registration(kFunction), nullptr);

  // Rewrites the whole image, which changes the first 64 bytes and also removes the stray 0xEE
  // that would spoil the second library's hash.
  write_image(kStart, 2, "second");
  CaptureStdout();
  check_replaced_overlays(runtime());
  EXPECT_EQ(GetCapturedStdout(), "[overlay] first was replaced in 0x08A00000\n");
  EXPECT_EQ(runtime().find_registration(kFunction), nullptr);
  EXPECT_TRUE(installed_overlays().empty());

  CaptureStdout();
  // Dropping the first overlay also emptied the region's entry, so the next miss can install its
  // successor.
  EXPECT_TRUE(try_install_overlay(runtime(), kStart));
  EXPECT_EQ(GetCapturedStdout(), "[overlay] installed second (8 KiB) at 0x08A00000\n");
}

TEST_F(OverlayTest, MissWithoutLibraryIsNotedOnceAndDumpedWhenAsked) {
  write_image(kStart, 3, "menu");
  CaptureStdout();
  CaptureStderr();
  EXPECT_FALSE(try_install_overlay(runtime(), kStart + 8));
  EXPECT_FALSE(try_install_overlay(runtime(), kStart + 12));  // same bytes: nothing again
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(GetCapturedStderr(),
            "[overlay] no recompiled corpus for menu loaded at 0x08A00000\n"
            "[overlay] set FARROW_DUMP_OVERLAYS=<dir> to dump the loaded overlay for recompilation\n");

  // Neither folder level exists yet; the dump has to create both.
  const fs::path dumps = libs_.path() / "dumps" / "deeper";
  set_switch("DUMP_OVERLAYS", dumps);
  // Without this the unchanged bytes would count as already seen, and no dump would be written.
  forget_overlay_misses();
  CaptureStdout();
  CaptureStderr();
  EXPECT_FALSE(try_install_overlay(runtime(), kStart + 8));
  const std::string out = GetCapturedStdout();
  EXPECT_EQ(GetCapturedStderr(), "");  // the note is printed once per run
  const fs::path file = dumps / "overlay_08A00000.bin";
  EXPECT_EQ(out, "[overlay] dumped 4 KiB to " + file.string() +
                     "\n[overlay] recompile it with: tools/add_overlay <build_dir> " + file.string() + " 0x08A00000\n");
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(fs::file_size(file), 0x1000u);  // the header's length: 0x800 + 0x7C0 + 64

  // Changed first bytes make the miss count again.
  memory().store8(kStart + 0x30, 'X');
  // Offset 0x30 is inside the first 64 bytes, which is what makes the image count as new.
  CaptureStdout();
  EXPECT_FALSE(try_install_overlay(runtime(), kStart + 8));
  EXPECT_NE(GetCapturedStdout().find("[overlay] dumped"), std::string::npos);
}

TEST_F(OverlayTest, RegionWithoutHeaderIsDumpedWithoutTrailingZeros) {
  const fs::path dumps = libs_.path() / "dumps";
  set_switch("DUMP_OVERLAYS", dumps);
  // Covers the whole second region. Without the magic there is no header, hence no name in the
  // message and no length for the dump.
  memory().zero(kEnd, 0x10000);
  // The value is little-endian, so its last nonzero byte, 0x12, sits at 0x7FF and the trimmed dump
  // is 0x800 bytes long.
  memory().store32(kEnd + 0x7FC, 0x12345678);
  CaptureStdout();
  CaptureStderr();
  EXPECT_FALSE(try_install_overlay(runtime(), kEnd + 4));
  GetCapturedStdout();
  // The hint about the dump switch is absent because the switch is already set.
  EXPECT_EQ(GetCapturedStderr(), "[overlay] no recompiled corpus for the overlay loaded at 0x08A10000\n");
  EXPECT_EQ(fs::file_size(dumps / "overlay_08A10000.bin"), 0x800u);
}

TEST_F(OverlayTest, EmptySlotWritesNoFile) {
  const fs::path dumps = libs_.path() / "dumps";
  set_switch("DUMP_OVERLAYS", dumps);
  memory().zero(kStart, 0x10000);
  CaptureStderr();
  dump_overlay(memory(), kStart, kEnd);
  // Trimming the zeros leaves nothing, so the slot is reported instead of leaving an empty file.
  EXPECT_EQ(GetCapturedStderr(), "[overlay] slot 0x08A00000 is empty\n");
  EXPECT_FALSE(fs::exists(dumps / "overlay_08A00000.bin"));
}

TEST_F(OverlayTest, UnwritableDumpEndsTheRun) {
  const fs::path blocker = libs_.path() / "file";
  std::ofstream(blocker) << "x";
  // The parent is a regular file, so the dump folder cannot be created.
  set_switch("DUMP_OVERLAYS", blocker / "dumps");
  write_image(kStart, 1);
  try {
    dump_overlay(memory(), kStart, kEnd);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot write overlay dump: " + (blocker / "dumps" / "overlay_08A00000.bin").string());
  }
}

TEST_F(OverlayTest, HeaderNeedsMagicAndLoadAddress) {
  // The name has 31 characters and leaves one zero byte in its field.
  write_image(kStart, 1, "a name of exactly thirty-two by");
  const std::optional<OverlayHeader> header = read_overlay_header(memory(), kStart);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->length, 0x1000u);
  EXPECT_EQ(header->name, "a name of exactly thirty-two by");
  // Offset 8 holds the load address; a header that names another place than where it lies is
  // refused.
  memory().store32(kStart + 8, kStart + 4);
  EXPECT_FALSE(read_overlay_header(memory(), kStart).has_value());
  // Restored so that the next refusal can come only from the changed magic byte.
  memory().store32(kStart + 8, kStart);
  memory().store8(kStart + 3, '4');
  EXPECT_FALSE(read_overlay_header(memory(), kStart).has_value());
}

TEST_F(OverlayTest, ImageInstallNeedsAddressSizesAndHash) {
  std::vector<u8> image(0x400);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<u8>(i ^ 0x5A);
  OverlaySettings s;
  s.address = 0x08900000;
  // Here the hash covers exactly the image, without the 64 extra bytes of the region path.
  s.hash = fnv1a64(image.data(), image.size());
  s.function = 0x08900010;
  s.size = 0x400;
  s.image_size = 0x3FC;  // differs from the size: refused
  // Loaded first with the right address and hash, so it would be chosen if the sizes were not
  // compared.
  load("uneven.so", s);
  s.image_size = 0x400;
  s.function = 0x08900020;
  load("even.so", s);

  CaptureStdout();
  // Three refusals follow, each from one change: the address, the length, then a single bit of the
  // image.
  EXPECT_FALSE(install_overlay_for_image(runtime(), 0x08900100, image));
  EXPECT_FALSE(install_overlay_for_image(runtime(), 0x08900000, std::span<const u8>(image).first(0x3FC)));
  image[5] ^= 1;
  EXPECT_FALSE(install_overlay_for_image(runtime(), 0x08900000, image));
  // Undoes the flip, so the accepted call differs from the refused one by that bit alone.
  image[5] ^= 1;
  EXPECT_TRUE(install_overlay_for_image(runtime(), 0x08900000, image));
  // Unlike an install at a miss, this path prints nothing.
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(runtime().find_registration(0x08900010), nullptr);
  EXPECT_NE(runtime().find_registration(0x08900020), nullptr);
}

TEST_F(OverlayTest, UnsupportedInstructionInstallsTheRegionsOverlay) {
  write_image(kStart, 1);
  load("lib.so", matching(kStart, "battle"));
  CaptureStdout();
  // 0x08C00000 is above the last bound, so no region owns it and the hook declines.
  EXPECT_FALSE(overlay_unsupported_instruction_hook(&runtime(), &runtime().context(), 0x08C00000, 0));
  // True reports that an overlay was installed by this call.
  EXPECT_TRUE(overlay_unsupported_instruction_hook(&runtime(), &runtime().context(), kStart + 0x20, 0));
  // Installed and unchanged: the instruction is not the overlay's business.
  EXPECT_FALSE(overlay_unsupported_instruction_hook(&runtime(), &runtime().context(), kStart + 0x20, 0));
  EXPECT_EQ(GetCapturedStdout(), "[overlay] installed battle (8 KiB) at 0x08A00000\n");
}

}  // namespace
}  // namespace tandril::test
