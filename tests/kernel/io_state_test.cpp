// Guest paths, the memory-stick mapping and the file operations of the I/O
// state, called directly.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <map>

#include "base/error.h"
#include "core/guest_memory.h"
#include "io_fixture.h"
#include "kernel/io/io_state.h"
#include "required_tools.h"

namespace tandril::test {
namespace {

TEST(IoResolve, DevicesAndPieces) {
  // The state is shared by the whole process, so a cwd left by an earlier test would change how
  // the path without a device resolves. With an empty cwd it falls to the disc.
  io_state() = IoState{};
  struct Case {
    const char* path;
    GuestDevice device;
    const char* resolved;
  };
  // In the first row the empty piece and "." are dropped, ".." removes USRDIR and the trailing
  // slash adds nothing, which leaves PSP_GAME/SYSDIR. A ".." with nothing left to remove is
  // ignored, so the passwd row ends as etc/passwd below the device. Device names match in either
  // case, but the rest of the path keeps its case.
  const Case cases[] = {
      {"umd0:/PSP_GAME//USRDIR/./../SYSDIR/", GuestDevice::disc, "PSP_GAME/SYSDIR"},
      {"ms0:", GuestDevice::memory_stick, ""},
      {"FLASH0:/kd", GuestDevice::other, "kd"},
      {"disc0:/../../PSP_GAME", GuestDevice::disc, "PSP_GAME"},
      {"UMD1:\\PSP_GAME\\SYSDIR", GuestDevice::disc, "PSP_GAME/SYSDIR"},
      {"host0:/x", GuestDevice::other, "x"},
      {"isofs0:/a", GuestDevice::disc, "a"},
      {"FatMs0:/PSP/Save", GuestDevice::memory_stick, "PSP/Save"},
      {"ms0:/../../etc/passwd", GuestDevice::memory_stick, "etc/passwd"},
      {"PSP_GAME/SYSDIR/EBOOT.BIN", GuestDevice::disc, "PSP_GAME/SYSDIR/EBOOT.BIN"},
      {"", GuestDevice::disc, ""},
  };
  for (const Case& c : cases) {
    const ResolvedPath r = resolve_guest_path(c.path);
    EXPECT_EQ(r.device, c.device) << c.path;
    EXPECT_EQ(r.path, c.resolved) << c.path;
  }
}

// A relative path is joined to the whole cwd, a path starting with a slash keeps only the device
// of the cwd, and a path naming its own device ignores the cwd.
TEST(IoResolve, CurrentDirectoryApplies) {
  io_state() = IoState{};
  io_state().cwd = "ms0:/PSP/SAVEDATA";
  EXPECT_EQ(resolve_guest_path("data/a.bin").path, "PSP/SAVEDATA/data/a.bin");
  EXPECT_EQ(resolve_guest_path("data/a.bin").device, GuestDevice::memory_stick);
  EXPECT_EQ(resolve_guest_path("/x").path, "x");
  EXPECT_EQ(resolve_guest_path("/x").device, GuestDevice::memory_stick);
  EXPECT_EQ(resolve_guest_path("umd0:/y").device, GuestDevice::disc);
}

TEST(IoResolve, RawSectorPaths) {
  const auto a = parse_lbn_path("sce_lbn0x5000_size0x1E0000");
  // The assertion stops the test here, because reading through an empty result below would be
  // undefined.
  ASSERT_TRUE(a);
  EXPECT_EQ(a->lba, 0x5000u);
  EXPECT_EQ(a->size, 0x1E0000u);
  // Prefixes match in either case, and a number without 0x is decimal: 100 is sector 100, not
  // 0x100.
  const auto b = parse_lbn_path("SCE_LBN100_SIZE4096");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->lba, 100u);
  EXPECT_EQ(b->size, 4096u);
  // These cover missing digits, a missing size part, a missing prefix, 0x with nothing after it, a
  // number too large for 64 bits (twenty nines against a maximum near 1.8e19) and a stray
  // character after the last digit.
  for (const char* bad : {"sce_lbnX_size1", "sce_lbn_size1", "sce_lbn1_size", "sce_lbn1", "lbn1_size2",
                          "sce_lbn0x_size1", "sce_lbn99999999999999999999_size1", "sce_lbn1_size0xg"}) {
    EXPECT_FALSE(parse_lbn_path(bad)) << bad;
  }
}

// Gives a test a fresh state whose memory stick is the subfolder ms0 of a temporary folder. Tests
// can therefore place files beside ms0, outside the mapped root, and check that guest paths do not
// reach them.
class IoStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Assigning a new state also drops open files and sets the descriptor counter back, which is
    // why tests can expect their first open to return 3.
    io_state() = IoState{};
    ms0 = folder.path / "ms0";
    fs::create_directories(ms0);
    io_state().ms0_root = ms0;
  }
  TempFolder folder;
  fs::path ms0;
  // 0x02000000 bytes of guest memory end just before 0x0A000000, the address that tests below use
  // as the first one out of range.
  GuestMemory memory{0x02000000};
};

TEST_F(IoStateTest, MemoryStickPathsStayInsideTheFolder) {
  write_file(folder.path / "secret", {'s'});
  // This link points at the parent of the memory-stick root, so following ms0:/up/secret on the
  // host would reach the file written above.
  fs::create_symlink(folder.path, ms0 / "up");
  fs::create_symlink(folder.path / "secret", ms0 / "secret_link");
  fs::create_symlink("/etc", ms0 / "etc_link");
  ::testing::internal::CaptureStderr();
  // Resolving has already discarded both ".." pieces, so the result is a path inside the root. It
  // is returned although no such file exists, since a create needs a path too.
  EXPECT_EQ(host_path(resolve_guest_path("ms0:/../../secret")), ms0 / "secret");
  // An empty host path is how a refusal is reported; io_open turns it into the missing-file error.
  EXPECT_TRUE(host_path(resolve_guest_path("ms0:/up/secret")).empty());
  EXPECT_TRUE(host_path(resolve_guest_path("ms0:/secret_link")).empty());
  EXPECT_TRUE(host_path(resolve_guest_path("ms0:/etc_link/passwd")).empty());
  EXPECT_EQ(io_open("ms0:/up/secret", kIoFlagRead), io_error(kIoErrorNoFile));
  EXPECT_EQ(io_open("ms0:/up/new", kIoFlagWrite | kIoFlagCreate), io_error(kIoErrorNoFile));
  // Descriptor 3 shows that the two refused opens before it used up no number.
  EXPECT_EQ(io_open("ms0:/../../x", kIoFlagWrite | kIoFlagCreate), 3);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("leads outside the memory-stick folder"), std::string::npos) << err;
  EXPECT_TRUE(fs::exists(ms0 / "x"));
  EXPECT_FALSE(fs::exists(folder.path / "x"));
  EXPECT_FALSE(fs::exists(folder.path / "new"));
  EXPECT_EQ(host_path(resolve_guest_path("ms0:")), ms0);
}

TEST_F(IoStateTest, NoMemoryStickFolderMeansNoFiles) {
  // Joining a guest path to an empty root would give a path relative to the working directory of
  // the process, so an unset root has to yield no path at all.
  io_state().ms0_root.clear();
  EXPECT_TRUE(host_path(resolve_guest_path("ms0:/a")).empty());
  EXPECT_EQ(io_open("ms0:/a", kIoFlagWrite | kIoFlagCreate), io_error(kIoErrorNoFile));
}

TEST_F(IoStateTest, MissingComponentsMatchWithoutRegardToCase) {
  fs::create_directories(ms0 / "PSP/SAVEDATA/GAME01");
  // Existing folders take their spelling from the host, while the last piece, which matches
  // nothing, keeps the guest's spelling.
  EXPECT_EQ(host_path(resolve_guest_path("ms0:/psp/savedata/game01/DATA.BIN")), ms0 / "PSP/SAVEDATA/GAME01/DATA.BIN");
  const i64 fd = io_open("ms0:/psp/SaveData/Game01/DATA.BIN", kIoFlagWrite | kIoFlagCreate);
  ASSERT_GE(fd, 3);
  EXPECT_TRUE(fs::exists(ms0 / "PSP/SAVEDATA/GAME01/DATA.BIN"));
  // One entry means the open reused GAME01 and did not make a second folder spelled Game01 beside
  // it.
  EXPECT_EQ(std::distance(fs::directory_iterator(ms0 / "PSP/SAVEDATA"), fs::directory_iterator()), 1);
}

TEST_F(IoStateTest, MemoryStickOpenFlags) {
  const u32 data = 0x08800000;
  memory.copy_in(data, std::vector<u8>{'a', 'b', 'c', 'd'});
  // Missing folders are not created: the open fails and nothing is made.
  EXPECT_EQ(io_open("ms0:/A/B/f.bin", kIoFlagWrite | kIoFlagCreate), io_error(kIoErrorNoFile));
  EXPECT_FALSE(fs::exists(ms0 / "A"));
  fs::create_directories(ms0 / "A/B");
  const i64 fd = io_open("ms0:/A/B/f.bin", kIoFlagWrite | kIoFlagCreate);
  ASSERT_EQ(fd, 3);
  // Bytes land at the descriptor's position, which starts at 0, and the count written is returned.
  EXPECT_EQ(io_write(memory, 3, data, 4), 4u);
  // Erasing the entry closes the descriptor but does not free its number: the next open returns 4,
  // not 3.
  io_state().files.erase(3);
  EXPECT_EQ(read_file(ms0 / "A/B/f.bin"), (std::vector<unsigned char>{'a', 'b', 'c', 'd'}));
  // Without truncation the contents stay; a write lands at the position.
  ASSERT_EQ(io_open("ms0:/A/B/f.bin", kIoFlagWrite), 4);
  EXPECT_EQ(io_state().files.at(4).size, 4u);
  // data + 3 holds 'd', and the new descriptor starts at position 0, so abcd becomes dbcd.
  EXPECT_EQ(io_write(memory, 4, data + 3, 1), 1u);
  // Descriptor 4 is still open here, so io_write must have handed its bytes to the host by the
  // time it returns.
  EXPECT_EQ(read_file(ms0 / "A/B/f.bin"), (std::vector<unsigned char>{'d', 'b', 'c', 'd'}));
  // Append lands at the end whatever the position.
  ASSERT_EQ(io_open("ms0:/A/B/f.bin", kIoFlagWrite | kIoFlagAppend), 5);
  EXPECT_EQ(io_write(memory, 5, data, 1), 1u);
  EXPECT_EQ(read_file(ms0 / "A/B/f.bin"), (std::vector<unsigned char>{'d', 'b', 'c', 'd', 'a'}));
  // Truncate empties.
  ASSERT_EQ(io_open("ms0:/A/B/f.bin", kIoFlagWrite | kIoFlagTruncate), 6);
  EXPECT_EQ(fs::file_size(ms0 / "A/B/f.bin"), 0u);
  // Folders, missing files and create without write.
  EXPECT_EQ(io_open("ms0:/A/B", kIoFlagRead), io_error(kIoErrorNoFile));
  EXPECT_EQ(io_open("ms0:/A/B", kIoFlagWrite | kIoFlagCreate), io_error(kIoErrorNoFile));
  EXPECT_EQ(io_open("ms0:/A/none", kIoFlagRead), io_error(kIoErrorNoFile));
  // The create flag has no effect without the write flag, so this is an ordinary open of a missing
  // file.
  EXPECT_EQ(io_open("ms0:/A/none", kIoFlagRead | kIoFlagCreate), io_error(kIoErrorNoFile));
  // A regular file used as a folder in the path counts as a missing file, not as a separate kind
  // of error.
  EXPECT_EQ(io_open("ms0:/A/B/f.bin/inner", kIoFlagWrite | kIoFlagCreate), io_error(kIoErrorNoFile));
  EXPECT_EQ(io_open("flash0:/x", kIoFlagRead), io_error(kIoErrorNoDevice));
  // The fixture mounts no disc, so a disc path fails for want of a device before any file lookup
  // matters.
  EXPECT_EQ(io_open("disc0:/x", kIoFlagRead), io_error(kIoErrorNoDevice));
  // Four opens succeeded, taking 3 to 6; the failed ones in between took no number.
  EXPECT_EQ(io_state().next_fd, 7u);
}

// A FIFO (here also through a link and under another case) is something no
// memory stick holds: every open fails as for a missing file, at once, and
// leaves it as it is.
TEST_F(IoStateTest, EntriesThatAreNeitherFilesNorFoldersAreMissing) {
  // A plain host open of a FIFO for reading waits until some process opens it for writing, so the
  // kind of the entry has to be checked before opening or this test would hang.
  ASSERT_EQ(::mkfifo((ms0 / "PIPE").c_str(), 0644), 0);
  fs::create_symlink("PIPE", ms0 / "link");
  ::testing::internal::CaptureStderr();
  for (const char* path : {"ms0:/PIPE", "ms0:/link", "ms0:/pipe"}) {
    for (const u32 flags :
         {kIoFlagRead, kIoFlagWrite | kIoFlagCreate | kIoFlagTruncate, kIoFlagRead | kIoFlagWrite | kIoFlagAppend}) {
      EXPECT_EQ(io_open(path, flags), io_error(kIoErrorNoFile)) << path << " " << flags;
    }
  }
  // Nine opens give three lines: the warning appears once per guest path, not once per attempt.
  // The link gets this message and not the one for links, because its target is a FIFO.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[io] warning: ms0:/PIPE is neither a file nor a folder; the game is told it does not exist\n"
            "[io] warning: ms0:/link is neither a file nor a folder; the game is told it does not exist\n"
            "[io] warning: ms0:/pipe is neither a file nor a folder; the game is told it does not exist\n");
  // The create and truncate flags did not replace the FIFO with a regular file.
  EXPECT_TRUE(fs::is_fifo(ms0 / "PIPE"));
  EXPECT_TRUE(io_state().files.empty());
  EXPECT_EQ(io_state().next_fd, 3u);
}

TEST_F(IoStateTest, HostReadsSeeksAndReadAt) {
  write_file(ms0 / "r.bin", pattern_bytes(100, 9));
  ASSERT_EQ(io_open("ms0:/r.bin", kIoFlagRead), 3);
  const u32 buffer = 0x08900000;
  EXPECT_EQ(io_read(memory, 3, buffer, 60), 60u);
  // 40 of the 100 bytes remain after the first read, so the count is short; at the end of the file
  // a read returns 0 and no error.
  EXPECT_EQ(io_read(memory, 3, buffer + 60, 60), 40u);
  EXPECT_EQ(io_read(memory, 3, buffer, 60), 0u);
  std::vector<u8> got(100);
  memory.copy_out(buffer, got);
  EXPECT_EQ(std::vector<unsigned char>(got.begin(), got.end()), pattern_bytes(100, 9));
  // The third argument selects the base: 0 is the start, 1 the current position, 2 the end. A
  // result below zero is rejected and the position stays as it was.
  EXPECT_EQ(io_lseek(3, -1, 0), io_error(kIoErrorInvalid));
  EXPECT_EQ(io_state().files.at(3).position, 100u);
  EXPECT_EQ(io_lseek(3, 0, 2), 100);
  EXPECT_EQ(io_lseek(3, -10, 1), 90);
  // Seeking past the end is allowed, here to 500 in a file of 100 bytes.
  EXPECT_EQ(io_lseek(3, 500, 0), 500);
  EXPECT_EQ(io_lseek(3, 0, 3), io_error(kIoErrorInvalid));
  EXPECT_EQ(io_lseek(99, 0, 0), io_error(kIoErrorBadFd));
  std::vector<u8> part(10);
  // Reading at offset 95 gives the last 5 bytes. io_read_at takes its own offset and leaves the
  // descriptor's position, still 500, alone.
  EXPECT_EQ(io_read_at(3, 95, part), 5u);
  EXPECT_EQ(io_state().files.at(3).position, 500u);
  // A large guest length on a small file never sizes a host buffer, and a
  // buffer outside guest memory throws.
  EXPECT_EQ(io_lseek(3, 0, 0), 0);
  // The length is cut to the 100 bytes left in the file before the guest range is checked. The
  // buffer then ends at 0x09FFFF64, inside memory, although the requested length would run far
  // beyond it.
  EXPECT_EQ(io_read(memory, 3, 0x09FFFF00, 0xFFFFFFF0u), 0u + 100u);
  EXPECT_EQ(io_lseek(3, 0, 0), 0);
  // The seek back to 0 matters: there must be bytes to deliver for the bad address to be used. A
  // bad guest buffer raises Error instead of returning a code.
  EXPECT_THROW(io_read(memory, 3, 0x0A000000, 16), Error);
  // Writes to a read-only descriptor or a bad one.
  EXPECT_EQ(io_read(memory, 77, buffer, 1), kIoErrorBadFd);
}

TEST_F(IoStateTest, StandardOutputAndErrorPrint) {
  const std::string hi = "hi there";
  memory.copy_in(0x08800000, std::span<const u8>(reinterpret_cast<const u8*>(hi.data()), hi.size()));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(io_write(memory, 1, 0x08800000, 8), 8u);
  EXPECT_EQ(io_write(memory, 2, 0x08800000, 2), 2u);
  // Both descriptors go to the host's standard error. The prefix is added per write and no newline
  // is supplied, so the two writes run together.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[guest] hi there[guest] hi");
  EXPECT_EQ(io_write(memory, 0, 0x08800000, 2), kIoErrorBadFd);
  EXPECT_THROW(io_write(memory, 1, 0x0A000000, 2), Error);
}

TEST_F(IoStateTest, FailedWritesReachTheGameAndTheConsole) {
  write_file(ms0 / "ro.bin", {'x'});
  ASSERT_EQ(io_open("ms0:/ro.bin", kIoFlagRead), 3);
  memory.copy_in(0x08800000, std::vector<u8>(8, 'z'));
  // A descriptor opened for reading takes no write.
  EXPECT_EQ(io_write(memory, 3, 0x08800000, 8), kIoErrorBadFd);
  // One opened for writing whose host stream refuses the bytes.
  io_state().files.at(3).flags = kIoFlagRead | kIoFlagWrite;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(io_write(memory, 3, 0x08800000, 8), kIoErrorHostIo);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[io] warning: writing 8 bytes to ms0:/ro.bin failed"), std::string::npos) << err;
  // A failed write must not advance the position, or a retry would leave a gap.
  EXPECT_EQ(io_state().files.at(3).position, 0u);

  // A full disk: the file-size limit stands in for it (the soft limit only,
  // so that the process gets its old limit back afterwards).
  rlimit old_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // Exceeding the size limit raises SIGXFSZ, whose default action ends the process. With it
  // ignored, the host write fails with an error that io_write can report.
  const auto old_handler = signal(SIGXFSZ, SIG_IGN);
  // The hard limit is kept because an unprivileged process cannot raise it again once lowered.
  const rlimit limit{4096, old_limit.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  const i64 fd = io_open("ms0:/full.bin", kIoFlagWrite | kIoFlagCreate);
  memory.zero(0x08800000, 0x10000);
  ::testing::internal::CaptureStderr();
  // 0x10000 is 65536 bytes against a limit of 4096, so the data cannot all be stored.
  const u32 result = io_write(memory, 4, 0x08800000, 0x10000);
  err = ::testing::internal::GetCapturedStderr();
  // The limit and handler are restored before fd and result are checked; an assertion that
  // returned early would leave both changed for the rest of the process.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(fd, 4);
  EXPECT_EQ(result, kIoErrorHostIo);
  EXPECT_NE(err.find("the data was not saved"), std::string::npos) << err;
}

TEST_F(IoStateTest, StatusRecord) {
  // The 64-bit size is stored low word first: 0x123456789 becomes 0x23456789 at offset 8 and 1 at
  // offset 0xC. The last argument lands at offset 0x40.
  write_io_stat(memory, 0x08800000, true, 0x123456789ull, 77);
  EXPECT_EQ(memory.read32(0x08800000), 0x11FFu);
  EXPECT_EQ(memory.read32(0x08800004), 0x17u);
  EXPECT_EQ(memory.read32(0x08800008), 0x23456789u);
  EXPECT_EQ(memory.read32(0x0880000C), 0x1u);
  EXPECT_EQ(memory.read32(0x08800040), 77u);
  std::vector<u8> times(48);
  memory.copy_out(0x08800010, times);
  // Three 16-byte times fill offsets 0x10 to 0x3F, and all three hold the same moment.
  EXPECT_TRUE(std::equal(times.begin(), times.begin() + 16, times.begin() + 16));
  EXPECT_TRUE(std::equal(times.begin(), times.begin() + 16, times.begin() + 32));
  EXPECT_GE(memory.read16(0x08800010), 2024u);
  write_io_stat(memory, 0x08800000, false, 5, 0);
  EXPECT_EQ(memory.read32(0x08800000), 0x21FFu);
  EXPECT_EQ(memory.read32(0x08800004), 0x27u);

  const std::time_t t = 951782400 + 12 * 3600;  // 2000-02-29 12:00 UTC
  // Local time is pinned to UTC so that the expected hour does not depend on the host's zone;
  // tzset makes the C library read the changed variable.
  setenv("TZ", "UTC", 1);
  tzset();
  write_date_time(memory, 0x08800100, t);
  // The six 16-bit fields are year, month counted from 1, day, hour, minute and second. They take
  // 12 bytes, and the 32-bit word at offset 0xC completes the 16.
  const u16 expected[] = {2000, 2, 29, 12, 0, 0};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(memory.read16(0x08800100 + 2 * i), expected[i]) << i;
  EXPECT_EQ(memory.read32(0x0880010C), 0u);
}

// ---- On a disc image ----

class IoDiscStateTest : public IoStateTest {
 protected:
  void SetUp() override {
    // The base setup must run first: it replaces the whole state and would discard a disc mounted
    // earlier.
    IoStateTest::SetUp();
    FARROW_REQUIRE_TOOL("genisoimage", "genisoimage");
    make_game_disc(folder.path / "src", folder.path / "disc.iso");
    io_state().disc = std::make_unique<DiscImage>(folder.path / "disc.iso");
  }
};

TEST_F(IoDiscStateTest, DiscFilesOpenReadAndSeek) {
  EXPECT_EQ(io_open("PSP_GAME/SYSDIR/EBOOT.BIN", kIoFlagRead), 3);
  io_state().files.erase(3);
  // Disc names are found in either case. The write and create flags do not make the open fail, but
  // the write below is still refused.
  ASSERT_EQ(io_open("disc0:/psp_game/usrdir/data.bin", kIoFlagRead | kIoFlagWrite | kIoFlagCreate), 4);
  const u32 buffer = 0x08900000;
  EXPECT_EQ(io_read(memory, 4, buffer, 100000), 70000u);
  std::vector<u8> got(70000);
  memory.copy_out(buffer, got);
  EXPECT_EQ(std::vector<unsigned char>(got.begin(), got.end()), pattern_bytes(70000, 3));
  EXPECT_EQ(io_read(memory, 4, buffer, 10), 0u);
  EXPECT_EQ(io_state().files.at(4).position, 70000u);
  EXPECT_EQ(io_write(memory, 4, buffer, 1), kIoErrorBadFd);
  EXPECT_EQ(io_lseek(4, 0, 2), 70000);
  EXPECT_EQ(io_lseek(4, 69990, 0), 69990);
  EXPECT_EQ(io_read(memory, 4, buffer, 100), 10u);
  EXPECT_EQ(io_open("disc0:/PSP_GAME/NONE", kIoFlagRead), io_error(kIoErrorNoFile));
  // A malformed raw-sector name does not parse, and ends as a missing file.
  EXPECT_EQ(io_open("disc0:/sce_lbnX_size1", kIoFlagRead), io_error(kIoErrorNoFile));
  // A disc directory opened as a file is a directory row.
  ASSERT_EQ(io_open("disc0:/PSP_GAME", kIoFlagRead), 5);
  EXPECT_EQ(io_state().files.at(5).kind, kFileDirectory);
  // A directory row occupies a descriptor but cannot be read as a file.
  EXPECT_EQ(io_read(memory, 5, buffer, 1), kIoErrorBadFd);
}

TEST_F(IoDiscStateTest, WholeDiscAndRawSectors) {
  DiscImage& disc = *io_state().disc;
  const u32 buffer = 0x08900000;
  ASSERT_EQ(io_open("umd0:", kIoFlagRead), 3);
  const OpenFile& whole = io_state().files.at(3);
  // Opening the bare device gives a descriptor whose size, seeks, read lengths and results count
  // sectors of 2048 bytes. Seeking to 16 and reading 16 therefore moves 32768 bytes and leaves the
  // position at 32.
  EXPECT_TRUE(whole.sector_mode);
  EXPECT_EQ(whole.size, disc.size() / 2048);
  EXPECT_EQ(io_lseek(3, 16, 0), 16);
  EXPECT_EQ(io_read(memory, 3, buffer, 16), 16u);
  EXPECT_EQ(whole.position, 32u);
  std::vector<u8> image(16 * 2048), got(16 * 2048);
  // DiscImage::read takes a byte offset, so sector 16 is given as 16 * 2048.
  disc.read(16 * 2048, image);
  memory.copy_out(buffer, got);
  EXPECT_EQ(got, image);

  const auto eboot = disc.find("PSP_GAME/SYSDIR/EBOOT.BIN");
  const std::string raw = "disc0:/sce_lbn" + std::to_string(eboot->lba) + "_size4096";
  ASSERT_EQ(io_open(raw, kIoFlagRead), 4);
  // Unlike the bare device, a raw-sector descriptor counts bytes. The size in its name limits the
  // read to 4096, although the file at that sector is longer.
  EXPECT_EQ(io_read(memory, 4, buffer, 0x10000), 4096u);
  std::vector<u8> first(4096);
  memory.copy_out(buffer, first);
  const auto expected = pattern_bytes(5000, 2);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), expected.begin()));
}

TEST_F(IoDiscStateTest, ReadGuestFile) {
  std::vector<u8> buffer(50);
  // The file has 5000 bytes, so 10 remain from offset 4990 and the rest of the buffer is not
  // filled.
  EXPECT_EQ(read_guest_file("disc0:/PSP_GAME/SYSDIR/EBOOT.BIN", 4990, buffer), 10);
  const auto expected = pattern_bytes(5000, 2);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 10, expected.begin() + 4990));
  EXPECT_EQ(read_guest_file("disc0:/missing", 0, buffer), static_cast<i64>(0xFFFFFFFF80010002ull));
  EXPECT_TRUE(io_state().files.empty());
  // The successful call took descriptor 3 and closed it again; the missing file took none.
  EXPECT_EQ(io_state().next_fd, 4u);
}

// Every file and link below folder with its contents or target, to show
// that nothing there changed.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> out;
  // By default this iterator does not descend into linked folders, so the link loops in the test
  // below cannot trap it.
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().lexically_relative(folder).string();
    // Links must be tested first, because is_regular_file follows them and would record the
    // target's contents instead of the link.
    if (it->is_symlink()) {
      out[name] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      const auto bytes = read_file(it->path());
      out[name] = std::string(bytes.begin(), bytes.end());
    } else {
      out[name] = "folder";
    }
  }
  return out;
}

TEST_F(IoStateTest, LinksToPathsThatDoNotExistYetCannotLeaveTheFolder) {
  const fs::path outside = folder.path / "outside";
  fs::create_directories(outside / "existing");
  write_file(outside / "precious.txt", {'k', 'e', 'e', 'p'});
  // The target does not exist, so an existence check sees nothing here, yet a host open with
  // create would follow the link and make the file outside.
  fs::create_symlink(outside / "new.txt", ms0 / "dangling");
  fs::create_symlink("../outside/relative.txt", ms0 / "dangling_relative");
  fs::create_symlink("chain_2", ms0 / "chain_1");
  fs::create_symlink(outside / "chained.txt", ms0 / "chain_2");
  fs::create_symlink(outside / "missing_folder", ms0 / "folder_link");
  fs::create_symlink(outside / "existing", ms0 / "existing_folder");
  fs::create_symlink("loop_b", ms0 / "loop_a");
  fs::create_symlink("loop_a", ms0 / "loop_b");
  fs::create_directories(ms0 / "sub");
  // Relative targets start from the link's own folder: two steps up from ms0/sub is the temporary
  // folder, next to which "outside" is looked up.
  fs::create_symlink("../../outside/from_sub.txt", ms0 / "sub" / "up_two");
  // Taken after the links are made and before any open, and over the parent folder, so it covers
  // both ms0 and what lies outside it.
  const auto before = snapshot(folder.path);

  ::testing::internal::CaptureStderr();
  const u32 data = 0x08800000;
  memory.copy_in(data, std::vector<u8>{'b', 'a', 'd'});
  for (const char* path : {"ms0:/dangling", "ms0:/dangling_relative", "ms0:/chain_1", "ms0:/folder_link/x.txt",
                           "ms0:/existing_folder/x.txt", "ms0:/loop_a", "ms0:/sub/up_two", "ms0:/sub/../dangling"}) {
    EXPECT_EQ(io_open(path, kIoFlagWrite | kIoFlagCreate | kIoFlagTruncate), io_error(kIoErrorNoFile)) << path;
    EXPECT_TRUE(host_path(resolve_guest_path(path)).empty()) << path;
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[io] refusing memory-stick path ms0:/dangling: it leads outside the memory-stick folder"),
            std::string::npos)
      << err;
  EXPECT_EQ(snapshot(folder.path), before);
  EXPECT_TRUE(io_state().files.empty());

  // A link that stays inside is refused too: the memory stick's file system
  // has none, so no file is opened through one (nor its target made), while
  // the file itself opens under its own name.
  fs::create_symlink("real.txt", ms0 / "inside_link");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(io_open("ms0:/inside_link", kIoFlagWrite | kIoFlagCreate), io_error(kIoErrorNoFile));
  // symlink_status does not follow links, so this checks the name real.txt itself: the refused
  // create made nothing there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(ms0 / "real.txt")));
  write_file(ms0 / "real.txt", {'k', 'e', 'e', 'p'});
  EXPECT_EQ(io_open("ms0:/inside_link", kIoFlagRead), io_error(kIoErrorNoFile));
  EXPECT_EQ(io_open("ms0:/inside_link", kIoFlagWrite | kIoFlagTruncate), io_error(kIoErrorNoFile));
  const std::string refused = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(refused.find("[io] refusing memory-stick path ms0:/inside_link: it is a link, which the memory stick "
                         "cannot hold\n"),
            std::string::npos)
      << refused;
  EXPECT_EQ(read_file(ms0 / "real.txt"), (std::vector<unsigned char>{'k', 'e', 'e', 'p'}));
  ASSERT_EQ(io_open("ms0:/real.txt", kIoFlagWrite), 3);
  EXPECT_EQ(io_write(memory, 3, data, 3), 3u);
  // Three bytes written at position 0 without truncation turn "keep" into "badp".
  EXPECT_EQ(read_file(ms0 / "real.txt"), (std::vector<unsigned char>{'b', 'a', 'd', 'p'}));
}

TEST_F(IoStateTest, MemoryStickFilesStopAtTheFourGibibyteLimit) {
  write_file(ms0 / "f.bin", {'a'});
  ASSERT_EQ(io_open("ms0:/f.bin", kIoFlagRead | kIoFlagWrite), 3);
  const u32 data = 0x08800000;
  memory.copy_in(data, std::vector<u8>{'z'});
  EXPECT_EQ(io_lseek(3, i64{1} << 40, 0), io_error(kIoErrorInvalid));
  EXPECT_EQ(io_lseek(3, 0x100000000ll, 0), io_error(kIoErrorInvalid));
  EXPECT_EQ(io_state().files.at(3).position, 0u);
  // 0xFFFFFFFF is the highest position accepted; one more, from the start or from the current
  // position, is refused.
  EXPECT_EQ(io_lseek(3, 0xFFFFFFFFll, 0), 0xFFFFFFFFll);
  EXPECT_EQ(io_lseek(3, 1, 1), io_error(kIoErrorInvalid));
  // One byte written here would make the file 0x100000000 bytes long, past the limit. The refusal
  // comes before the host file is touched, so its size stays 1.
  EXPECT_EQ(io_write(memory, 3, data, 1), kIoErrorFileTooBig);
  EXPECT_EQ(fs::file_size(ms0 / "f.bin"), 1u);
}

TEST_F(IoStateTest, OpenDescriptorsStopAtTheLimit) {
  fs::create_directories(ms0 / "many");
  for (std::size_t i = 0; i < kMostOpenFiles; ++i) {
    ASSERT_EQ(io_open("ms0:/many/" + std::to_string(i), kIoFlagWrite | kIoFlagCreate), static_cast<i64>(3 + i));
  }
  EXPECT_EQ(io_open("ms0:/many/one_more", kIoFlagWrite | kIoFlagCreate), io_error(kIoErrorTooManyFiles));
  EXPECT_EQ(io_open("tty0:", kIoFlagWrite), io_error(kIoErrorTooManyFiles));
  // The limit is checked before the host file is created, so a refused open leaves no empty file
  // behind.
  EXPECT_FALSE(fs::exists(ms0 / "many/one_more"));
  EXPECT_EQ(add_open_file(OpenFile{}), io_error(kIoErrorTooManyFiles));
  // A close makes room again, under the next number.
  io_state().files.erase(3);
  // The limit counts entries now open, while numbers keep rising, so the freed 3 is not handed out
  // again.
  EXPECT_EQ(io_open("ms0:/many/one_more", kIoFlagWrite | kIoFlagCreate), static_cast<i64>(3 + kMostOpenFiles));
}

TEST_F(IoDiscStateTest, RawSectorNumbersAreReckonedInSixtyFourBits) {
  // Sector numbers whose byte offset passes 2^64 name nothing.
  for (const char* path : {"disc0:/sce_lbn0xFFFFFFFFFFFFFFFF_size0x800", "disc0:/sce_lbn0x20000000000000_size0x800"}) {
    // 0x20000000000000 is 2^53, and times 2048 that is 2^64, which would wrap to byte 0 of the
    // disc.
    EXPECT_EQ(io_open(path, kIoFlagRead), io_error(kIoErrorNoFile)) << path;
  }
  // The last sector that fits opens; a position that would carry the offset
  // past 2^64 reads nothing instead of the disc's first sectors.
  ASSERT_EQ(io_open("disc0:/sce_lbn0x1FFFFFFFFFFFFF_size0xFFFFFFFFFFFFFFFF", kIoFlagRead), 3);
  const u32 buffer = 0x08900000;
  memory.zero(buffer, 4096);
  // The start sector is 2^53 - 1, at byte 2^64 - 2048, so position 0x800 brings the sum to exactly
  // 2^64. The huge size in the name keeps this position within the file, leaving the offset check
  // to stop the read.
  EXPECT_EQ(io_lseek(3, 0x800, 0), 0x800);
  EXPECT_EQ(io_read(memory, 3, buffer, 4096), 0u);
  std::vector<u8> got(4096);
  EXPECT_EQ(io_read_at(3, 0x800, got), 0u);
  memory.copy_out(buffer, got);
  // The guest buffer was zeroed beforehand, so any disc bytes copied by a wrapped read would show
  // up here.
  EXPECT_EQ(got, std::vector<u8>(4096, 0));
}

}  // namespace
}  // namespace tandril::test
