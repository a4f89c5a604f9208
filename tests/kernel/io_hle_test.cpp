// The IoFileMgrForUser and sceUmdUser handlers, called through the runtime's
// handler registry with their argument registers set.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <ctime>

#include "base/hex.h"
#include "core/guest_memory.h"
#include "io_fixture.h"
#include "kernel/io/disc_image.h"

namespace tandril::test {
namespace {

// Drives the file and disc-drive handlers as a guest would, with paths and records in guest
// memory, and checks v0, the memory written, the host folder behind ms0 and the notes on stderr.
// The fixture resets the I/O state before a test, so descriptor numbers are predictable and many
// checks rely on the exact count of earlier successful opens. Steps within a test build on one
// another through the descriptor table, the current directory and the files left in ms0, so
// reordering them changes the expected values. Paths are written at kScratch, and a call with two
// paths needs a second address.
constexpr u32 kBuffer = 0x09100000;
// Receives stat and directory records: mode at +0, size at +8, start sector at +64 for disc
// entries, and in a directory record the name at +88.
constexpr u32 kIoHleRecord = 0x09200000;

// The name follows the 88-byte stat part of a directory record, in a field of 256 bytes.
std::string dirent_name(GuestMemory& memory, u32 address) { return memory.read_string(address + 88, 256); }

TEST_F(IoHleTest, DescriptorsStartAtThreeAndAreNeverReused) {
  EXPECT_EQ(open("disc0:/PSP_GAME/PARAM.SFO"), 3u);
  EXPECT_EQ(call("sceIoClose", {3}), 0u);
  EXPECT_EQ(call("sceIoClose", {3}), kIoErrorBadFd);
  EXPECT_EQ(open("disc0:/PSP_GAME/PARAM.SFO"), 4u);
  // Closing as a directory also releases a descriptor that was opened as a file.
  EXPECT_EQ(call("sceIoDclose", {4}), 0u);
  EXPECT_EQ(open("disc0:/PSP_GAME/NOPE"), kIoErrorNoFile);
  EXPECT_EQ(open("flash0:/x"), kIoErrorNoDevice);
  // The two failed opens used up no number, so the one after 4 is 5.
  EXPECT_EQ(open("disc0:/PSP_GAME/PARAM.SFO"), 5u);
}

TEST_F(IoHleTest, ReadSeekAndWriteThroughTheHandlers) {
  // umd0: reaches the same files as disc0:.
  const u32 fd = open("umd0:/PSP_GAME/USRDIR/DATA.BIN");
  ASSERT_EQ(fd, 3u);
  EXPECT_EQ(call("sceIoRead", {fd, kBuffer, 16}), 16u);
  const auto data = pattern_bytes(70000, 3);
  EXPECT_EQ(guest_bytes(kBuffer, 16), std::vector<u8>(data.begin(), data.begin() + 16));
  // 64-bit seek: a2 low, a3 high, t0 whence; v0/v1 carry the result.
  EXPECT_EQ(call("sceIoLseek", {fd, 0, 69000, 0, 0}), 69000u);
  EXPECT_EQ(ctx().gpr[reg::v1], 0u);
  // The two halves form -1, and whence 1 counts from the current position: 69000 - 1 = 68999.
  EXPECT_EQ(call("sceIoLseek", {fd, 0, 0xFFFFFFFF, 0xFFFFFFFF, 1}), 68999u);
  EXPECT_EQ(call("sceIoLseek", {fd, 0, 0, 0, 7}), kIoErrorInvalid);
  // An error is sign-extended over the 64-bit return pair, so v1 is all ones; a guest that tests
  // the whole value sees a negative number.
  EXPECT_EQ(ctx().gpr[reg::v1], 0xFFFFFFFFu);
  // The 32-bit form takes a signed offset too: 70000 - 1 = 69999 from the end. From the start, -1
  // would land before the file and is refused.
  EXPECT_EQ(call("sceIoLseek32", {fd, 0xFFFFFFFF, 2}), 69999u);
  EXPECT_EQ(call("sceIoLseek32", {fd, 0xFFFFFFFF, 0}), kIoErrorInvalid);
  EXPECT_EQ(call("sceIoLseek32", {99, 0, 0}), kIoErrorBadFd);

  // No folder is made on the way.
  EXPECT_EQ(open("ms0:/SAVE/file.txt", kIoFlagWrite | kIoFlagCreate | kIoFlagTruncate), kIoErrorNoFile);
  EXPECT_FALSE(fs::exists(ms0 / "SAVE"));
  fs::create_directories(ms0 / "SAVE");
  const u32 out = open("ms0:/SAVE/file.txt", kIoFlagWrite | kIoFlagCreate | kIoFlagTruncate);
  // Descriptor 3 is still the disc file, and the refused open above took no number.
  ASSERT_EQ(out, 4u);
  EXPECT_EQ(call("sceIoRead", {out, kBuffer, 5}), kIoErrorBadFd);  // opened for writing only
  text(kBuffer, "saved");
  EXPECT_EQ(call("sceIoWrite", {out, kBuffer, 5}), 5u);
  EXPECT_EQ(call("sceIoClose", {out}), 0u);
  EXPECT_EQ(read_file(ms0 / "SAVE/file.txt"), (std::vector<unsigned char>{'s', 'a', 'v', 'e', 'd'}));
  // The disc file was opened for reading, so writing to it gets the same error as an unknown
  // descriptor.
  EXPECT_EQ(call("sceIoWrite", {fd, kBuffer, 5}), kIoErrorBadFd);
  ::testing::internal::CaptureStderr();
  // Descriptor 1 works without an open: its bytes go to the host's stderr behind a "[guest] "
  // prefix, with no line end added.
  EXPECT_EQ(call("sceIoWrite", {1, kBuffer, 5}), 5u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[guest] saved");
}

TEST_F(IoHleTest, FailedOpensArePrinted) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(open("ms0:/nothing"), kIoErrorNoFile);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The note carries the path as the guest gave it, the flags (0x00000001 is kIoFlagRead) and the
  // error that v0 returned.
  EXPECT_EQ(err, "[io] open ms0:/nothing flags=0x00000001 -> 0x80010002\n");
}

TEST_F(IoHleTest, MemoryStickFolderIsNoFile) {
  fs::create_directories(ms0 / "PSP/SAVEDATA");
  EXPECT_EQ(open("ms0:/PSP/SAVEDATA"), kIoErrorNoFile);
  // The create flag makes no difference: the name is taken by a folder, and a folder cannot be
  // opened as a file here, unlike a directory on the disc.
  EXPECT_EQ(open("ms0:/PSP/SAVEDATA", kIoFlagWrite | kIoFlagCreate), kIoErrorNoFile);
}

TEST_F(IoHleTest, ChdirThenRelativeAndAbsolutePaths) {
  EXPECT_EQ(call("sceIoChdir", {text(kScratch, "umd0:/PSP_GAME/")}), 0u);
  // The stored directory is normalized: umd0: becomes disc0: and the trailing slash is dropped.
  EXPECT_EQ(io_state().cwd, "disc0:/PSP_GAME");
  EXPECT_EQ(open("SYSDIR/EBOOT.BIN"), 3u);
  // A path with a leading slash but no device takes the device of the current directory, so this
  // names disc0:/PSP_GAME/SYSDIR/EBOOT.BIN.
  EXPECT_EQ(open("/PSP_GAME/SYSDIR/EBOOT.BIN"), 4u);
  // Equal start sectors show that the relative and the absolute path reached the same file.
  EXPECT_EQ(io_state().files.at(3).start, io_state().files.at(4).start);
  EXPECT_EQ(call("sceIoChdir", {text(kScratch, "umd0:/PSP_GAME/PARAM.SFO")}), kIoErrorNoFile);
  EXPECT_EQ(call("sceIoChdir", {text(kScratch, "host0:/")}), kIoErrorNoDevice);
  // The two refused changes, to a file and to an unknown device, left the current directory as it
  // was.
  EXPECT_EQ(io_state().cwd, "disc0:/PSP_GAME");
  fs::create_directories(ms0 / "PSP");
  EXPECT_EQ(call("sceIoChdir", {text(kScratch, "fatms0:/PSP")}), 0u);
  // fatms0: is stored under its plain name ms0:, as umd0: was above.
  EXPECT_EQ(io_state().cwd, "ms0:/PSP");
  EXPECT_EQ(call("sceIoChdir", {text(kScratch, "ms0:/none")}), kIoErrorNoFile);
}

TEST_F(IoHleTest, GetstatOnDiscAndMemoryStick) {
  DiscImage& disc = *io_state().disc;
  EXPECT_EQ(call("sceIoGetstat", {text(kScratch, "disc0:/PSP_GAME/SYSDIR/EBOOT.BIN"), kIoHleRecord}), 0u);
  // 0x21FF is the regular-file bit 0x2000 plus 0x1FF, octal 0777; a directory has 0x1000 in place
  // of 0x2000.
  EXPECT_EQ(memory().read32(kIoHleRecord), 0x21FFu);
  EXPECT_EQ(memory().read32(kIoHleRecord + 8), 5000u);
  // For a disc file the word at +64 is its start sector; a memory-stick file, below, has 0 there.
  EXPECT_EQ(memory().read32(kIoHleRecord + 64), disc.find("PSP_GAME/SYSDIR/EBOOT.BIN")->lba);
  EXPECT_EQ(call("sceIoGetstat", {text(kScratch, "disc0:/PSP_GAME"), kIoHleRecord}), 0u);
  EXPECT_EQ(memory().read32(kIoHleRecord), 0x11FFu);
  write_file(ms0 / "f.bin", pattern_bytes(33, 1));
  // The host file is f.bin, so this passes because memory-stick names are matched without regard
  // to case, even on a case-sensitive host.
  EXPECT_EQ(call("sceIoGetstat", {text(kScratch, "ms0:/F.BIN"), kIoHleRecord}), 0u);
  EXPECT_EQ(memory().read32(kIoHleRecord + 8), 33u);
  EXPECT_EQ(memory().read32(kIoHleRecord + 64), 0u);
  // A bare device name stands for its root folder and is reported as a directory.
  EXPECT_EQ(call("sceIoGetstat", {text(kScratch, "ms0:"), kIoHleRecord}), 0u);
  EXPECT_EQ(memory().read32(kIoHleRecord), 0x11FFu);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(call("sceIoGetstat", {text(kScratch, "flash0:/x"), kIoHleRecord}), kIoErrorNoFile);
  EXPECT_EQ(call("sceIoGetstat", {text(kScratch, "ms0:/missing"), kIoHleRecord}), kIoErrorNoFile);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[io] getstat flash0:/x -> 0x80010002"), std::string::npos) << err;
  // The same path gives different errors by call: getstat treats an unknown device as a missing
  // file, open as a missing device.
  EXPECT_EQ(open("flash0:/x"), kIoErrorNoDevice);
}

TEST_F(IoHleTest, DiscListingFollowsRecordOrder) {
  DiscImage& disc = *io_state().disc;
  const u32 fd = call("sceIoDopen", {text(kScratch, "disc0:/PSP_GAME")});
  ASSERT_EQ(fd, 3u);
  std::vector<std::string> names;
  // sceIoDread answers 1 while it delivers an entry and 0 at the end, so an error also ends this
  // loop; the comparison of names below would then expose it.
  while (call("sceIoDread", {fd, kIoHleRecord}) == 1) {
    const std::string name = dirent_name(memory(), kIoHleRecord);
    names.push_back(name);
    EXPECT_EQ(memory().read32(kIoHleRecord + 64), disc.find("PSP_GAME/" + name)->lba) << name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"PARAM.SFO", "SYSDIR", "USRDIR"}));
  // Reading past the end keeps answering 0 and needs no special handling by the guest.
  EXPECT_EQ(call("sceIoDread", {fd, kIoHleRecord}), 0u);
  EXPECT_EQ(call("sceIoDclose", {fd}), 0u);
  // The root lists without "." and "..".
  const u32 root = call("sceIoDopen", {text(kScratch, "umd0:")});
  names.clear();
  while (call("sceIoDread", {root, kIoHleRecord}) == 1) names.push_back(dirent_name(memory(), kIoHleRecord));
  EXPECT_EQ(names, (std::vector<std::string>{"PSP_GAME", "UMD_DATA.BIN"}));
  // Files and missing paths do not list.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(call("sceIoDopen", {text(kScratch, "disc0:/PSP_GAME/PARAM.SFO")}), kIoErrorNoFile);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[io] dopen disc0:/PSP_GAME/PARAM.SFO -> not found\n");
  const u32 file = open("disc0:/PSP_GAME/PARAM.SFO");
  // A file's descriptor is not a listing, so reading entries from it is refused, not answered with
  // an empty result.
  EXPECT_EQ(call("sceIoDread", {file, kIoHleRecord}), kIoErrorBadFd);
  // A disc directory opened as a file reads as an empty listing.
  const u32 dir_as_file = open("disc0:/PSP_GAME");
  EXPECT_EQ(call("sceIoDread", {dir_as_file, kIoHleRecord}), 0u);
}

TEST_F(IoHleTest, MemoryStickListingHasDotsBelowTheRootOnly) {
  write_file(ms0 / "PSP/a.bin", pattern_bytes(7, 1));
  fs::create_directories(ms0 / "PSP/SAVEDATA");
  const std::string long_name(300, 'n');
  // 255 characters plus the terminating zero fill the 256-byte name field exactly; the listing
  // must return this name uncut.
  write_file(ms0 / "PSP" / long_name.substr(0, 255), {});
  const u32 fd = call("sceIoDopen", {text(kScratch, "ms0:/PSP")});
  ASSERT_EQ(fd, 3u);
  std::map<std::string, std::pair<u32, u32>> seen;  // name -> mode, size
  std::vector<std::string> order;
  memory().zero(kIoHleRecord, 400);
  while (call("sceIoDread", {fd, kIoHleRecord}) == 1) {
    const std::string name = dirent_name(memory(), kIoHleRecord);
    order.push_back(name);
    seen[name] = {memory().read32(kIoHleRecord), memory().read32(kIoHleRecord + 8)};
  }
  // Guards the two indexed reads below, which would run past the vector if the listing came back
  // short.
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order[0], ".");
  EXPECT_EQ(order[1], "..");
  // Entries after the dots are looked up by name, because the host decides the order in which a
  // folder lists them.
  EXPECT_EQ(seen["a.bin"], (std::pair<u32, u32>{0x21FF, 7}));
  EXPECT_EQ(seen["SAVEDATA"], (std::pair<u32, u32>{0x11FF, 0}));
  EXPECT_EQ(seen.count(long_name.substr(0, 255)), 1u);
  // The two dots, a.bin, SAVEDATA and the long name make five.
  EXPECT_EQ(order.size(), 5u);

  const u32 root = call("sceIoDopen", {text(kScratch, "ms0:")});
  order.clear();
  while (call("sceIoDread", {root, kIoHleRecord}) == 1) order.push_back(dirent_name(memory(), kIoHleRecord));
  EXPECT_EQ(order, (std::vector<std::string>{"PSP"}));
}

TEST_F(IoHleTest, MakeRemoveAndRename) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(call("sceIoMkdir", {text(kScratch, "ms0:/NEW"), 0777}), 0u);
  // A name already taken and a missing parent folder are both reported as kIoErrorNoFile; parents
  // are not created on the way.
  EXPECT_EQ(call("sceIoMkdir", {text(kScratch, "ms0:/NEW"), 0777}), kIoErrorNoFile);
  EXPECT_EQ(call("sceIoMkdir", {text(kScratch, "ms0:/A/B"), 0777}), kIoErrorNoFile);
  EXPECT_TRUE(fs::is_directory(ms0 / "NEW"));
  write_file(ms0 / "NEW/f", {'1'});
  // The folder still holds f, so it cannot be removed, and sceIoRemove below refuses folders
  // altogether.
  EXPECT_EQ(call("sceIoRmdir", {text(kScratch, "ms0:/NEW")}), kIoErrorNoFile);
  EXPECT_EQ(call("sceIoRemove", {text(kScratch, "ms0:/NEW")}), kIoErrorNoFile);
  // The new path sits 0x100 bytes after the old one; written at the same address, it would
  // overwrite the old path before the call runs.
  EXPECT_EQ(call("sceIoRename", {text(kScratch, "ms0:/NEW/f"), text(kScratch + 0x100, "ms0:/NEW/g")}), 0u);
  EXPECT_TRUE(fs::exists(ms0 / "NEW/g"));
  // A rename cannot move a file to another device, so the file stays on the memory stick.
  EXPECT_EQ(call("sceIoRename", {text(kScratch, "ms0:/NEW/g"), text(kScratch + 0x100, "disc0:/g")}),
            kIoErrorCrossDevice);
  // Onto a taken name, or its own: refused. Wildcards: refused.
  write_file(ms0 / "NEW/h", {'2'});
  EXPECT_EQ(call("sceIoRename", {text(kScratch, "ms0:/NEW/g"), text(kScratch + 0x100, "ms0:/NEW/h")}), kIoErrorExists);
  EXPECT_EQ(call("sceIoRename", {text(kScratch, "ms0:/NEW/g"), text(kScratch + 0x100, "ms0:/NEW/g")}), kIoErrorExists);
  EXPECT_EQ(call("sceIoRename", {text(kScratch, "ms0:/NEW/g"), text(kScratch + 0x100, "ms0:/NEW/*")}), kIoErrorInvalid);
  EXPECT_EQ(call("sceIoRename", {text(kScratch, "ms0:/NEW/g"), text(kScratch + 0x100, "k?")}), kIoErrorInvalid);
  // Only the last component counts: the file stays in its folder.
  EXPECT_EQ(call("sceIoRename", {text(kScratch, "ms0:/NEW/h"), text(kScratch + 0x100, "ms0:/OTHER/i")}), 0u);
  EXPECT_TRUE(fs::exists(ms0 / "NEW/i"));
  EXPECT_FALSE(fs::exists(ms0 / "OTHER"));
  // A bare new name is enough, and the current directory plays no part: the file stays in NEW.
  EXPECT_EQ(call("sceIoRename", {text(kScratch, "ms0:/NEW/i"), text(kScratch + 0x100, "j")}), 0u);
  EXPECT_TRUE(fs::exists(ms0 / "NEW/j"));
  EXPECT_EQ(call("sceIoRemove", {text(kScratch, "ms0:/NEW/j")}), 0u);
  EXPECT_EQ(call("sceIoRename", {text(kScratch, "ms0:/none"), text(kScratch + 0x100, "ms0:/x")}), kIoErrorNoFile);
  // The path differs from NEW/g in case alone and still finds it. This was the last entry in NEW,
  // so the sceIoRmdir after it can succeed.
  EXPECT_EQ(call("sceIoRemove", {text(kScratch, "ms0:/new/G")}), 0u);
  EXPECT_EQ(call("sceIoRmdir", {text(kScratch, "ms0:/NEW")}), 0u);
  EXPECT_FALSE(fs::exists(ms0 / "NEW"));
  // Removing from the disc fails as read-only, while a device that does not exist gets its own
  // error below.
  EXPECT_EQ(call("sceIoRemove", {text(kScratch, "disc0:/PSP_GAME/PARAM.SFO")}), kIoErrorReadOnly);
  EXPECT_EQ(call("sceIoMkdir", {text(kScratch, "host0:/x")}), kIoErrorNoDevice);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[io] sceIoMkdir (UNVERIFIED: no game traced yet)\n"), std::string::npos);
  // First and last match are the same, so the four sceIoMkdir calls of this test printed the note
  // once.
  EXPECT_EQ(err.find("sceIoMkdir (UNVERIFIED"), err.rfind("sceIoMkdir (UNVERIFIED"));
}

TEST_F(IoHleTest, PathsOfTheLimitOrLongerAreRefusedNotCut) {
  // 256 bytes without a terminating zero: cut, the name would become another.
  const std::string long_path = "ms0:/" + std::string(251, 'a');
  // 5 characters of "ms0:/" plus 251 make 256, so the limit is filled and no room is left for the
  // zero.
  ASSERT_EQ(long_path.size(), kPathLimit);
  const u32 path = kScratch;
  memory().copy_in(path, std::span(reinterpret_cast<const u8*>(long_path.data()), long_path.size()));
  // The zero goes just past the limit, so the guest string is well formed and it is the length
  // alone that gets it refused.
  memory().store8(path + kPathLimit, 0);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(call("sceIoOpen", {path, kIoFlagWrite | kIoFlagCreate, 0}), kIoErrorNameTooLong);
  EXPECT_EQ(call("sceIoMkdir", {path, 0777}), kIoErrorNameTooLong);
  EXPECT_EQ(call("sceIoDopen", {path}), kIoErrorNameTooLong);
  EXPECT_EQ(call("sceIoGetstat", {path, kIoHleRecord}), kIoErrorNameTooLong);
  EXPECT_EQ(call("sceIoChdir", {path}), kIoErrorNameTooLong);
  EXPECT_EQ(call("sceIoRename", {text(kScratch + 0x200, "ms0:/short"), path}), kIoErrorNameTooLong);
  // An asynchronous open hands the error over through its descriptor.
  EXPECT_EQ(call("sceIoOpenAsync", {path, kIoFlagWrite | kIoFlagCreate, 0}), 3u);
  // The open answers descriptor 3 in spite of the error, which waits in the entry as a 64-bit
  // value for the guest to collect.
  EXPECT_EQ(io_state().files.at(3).async_result, io_error(kIoErrorNameTooLong));
  ::testing::internal::GetCapturedStderr();
  // A path cut to fit would have left a file or folder with a shortened name here; nothing but a
  // PSP folder may be present.
  for (const auto& entry : fs::directory_iterator(ms0)) EXPECT_EQ(entry.path().filename(), "PSP");
  // One byte less leaves room for the zero: that path is used as it stands.
  memory().store8(path + kPathLimit - 1, 0);
  // The failed asynchronous open still holds descriptor 3, as nobody collected it, so this one is
  // 4.
  EXPECT_EQ(call("sceIoOpen", {path, kIoFlagWrite | kIoFlagCreate, 0}), 4u);
  // The path is now 255 bytes long, and without the 5 of "ms0:/" the name has 250.
  EXPECT_TRUE(fs::exists(ms0 / std::string(250, 'a')));
}

TEST_F(IoHleTest, TheMemoryStickFolderItselfIsNeverRemoved) {
  write_file(ms0 / "keep.txt", {'k'});
  ::testing::internal::CaptureStderr();
  // Different spellings of the root: with and without the slash, through the other device name,
  // and with dot components that resolve back to it. The check has to work on the resolved path,
  // not on the text.
  for (const char* root : {"ms0:/", "ms0:", "fatms0:/PSP/..", "ms0:/./"}) {
    EXPECT_EQ(call("sceIoRmdir", {text(kScratch, root)}), kIoErrorInvalid) << root;
    EXPECT_EQ(call("sceIoRemove", {text(kScratch, root)}), kIoErrorInvalid) << root;
    EXPECT_EQ(call("sceIoRename", {text(kScratch, root), text(kScratch + 0x100, "ms0:/moved")}), kIoErrorInvalid)
        << root;
  }
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(fs::is_directory(ms0));
  EXPECT_TRUE(fs::exists(ms0 / "keep.txt"));
  // An empty memory stick stays too.
  fs::remove(ms0 / "keep.txt");
  // With the folder empty, the host itself would allow its removal, so the refusal cannot come
  // from leftover content as it might have above.
  EXPECT_EQ(call("sceIoRmdir", {text(kScratch, "ms0:/")}), kIoErrorInvalid);
  EXPECT_TRUE(fs::is_directory(ms0));
}

TEST_F(IoHleTest, AFolderThatCannotBeListedIsMissing) {
  // Out of descriptors, the host cannot open the folder to list it (as an
  // unreadable folder, which the superuser the tests may run as never meets).
  fs::create_directories(ms0 / "DIR");
  const u32 path = text(kScratch, "ms0:/DIR");
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit none = saved;
  // A soft limit of 0 lets no new descriptor be opened, while those already open keep working. The
  // hard limit stays as it was, so the saved value can be put back.
  none.rlim_cur = 0;
  ::testing::internal::CaptureStderr();
  // Capturing stderr needs a file of its own, so it starts before the limit drops, and the limit
  // is raised again before the captured text is read.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  const u32 r = call("sceIoDopen", {path});
  ::setrlimit(RLIMIT_NOFILE, &saved);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r, kIoErrorNoFile);
  EXPECT_NE(err.find("[io] dopen ms0:/DIR -> not found"), std::string::npos) << err;
  // The failed listing must leave no entry behind and use no number: the retry below gets 3.
  EXPECT_TRUE(io_state().files.empty());
  EXPECT_EQ(call("sceIoDopen", {path}), 3u);
}

TEST_F(IoHleTest, DescriptorLimitCoversListingsAndAsynchronousOpens) {
  // Fills the table, with descriptors running from 3 to kMostOpenFiles + 2.
  for (std::size_t i = 0; i < kMostOpenFiles; ++i) ASSERT_EQ(open("disc0:/PSP_GAME/PARAM.SFO"), 3 + i);
  EXPECT_EQ(open("disc0:/PSP_GAME/PARAM.SFO"), kIoErrorTooManyFiles);
  EXPECT_EQ(call("sceIoDopen", {text(kScratch, "ms0:/")}), kIoErrorTooManyFiles);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(call("sceIoOpenAsync", {text(kScratch, "disc0:/PSP_GAME/PARAM.SFO"), kIoFlagRead, 0}),
            kIoErrorTooManyFiles);
  // The file does not exist, yet the full table is what gets reported: a failed asynchronous open
  // would need a descriptor to carry its error, and there is none left.
  EXPECT_EQ(call("sceIoOpenAsync", {text(kScratch, "disc0:/NOPE"), kIoFlagRead, 0}), kIoErrorTooManyFiles);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(io_state().files.size(), kMostOpenFiles);
  EXPECT_EQ(call("sceIoClose", {3}), 0u);
  // Closing 3 frees a slot but not its number, so the listing gets the next unused one.
  EXPECT_EQ(call("sceIoDopen", {text(kScratch, "ms0:/")}), 3 + kMostOpenFiles);
}

TEST_F(IoHleTest, IoctlOnDiscFiles) {
  // This path names no file on the disc: it spells out a raw range, and the two queries below
  // return its start sector 0x100 and its size 0x800.
  const u32 fd = open("disc0:/sce_lbn0x100_size0x800");
  EXPECT_EQ(call("sceIoIoctl", {fd, 0x01020006, 0, 0, kBuffer, 4}), 0u);
  EXPECT_EQ(memory().read32(kBuffer), 0x100u);
  EXPECT_EQ(call("sceIoIoctl", {fd, 0x01020007, 0, 0, kBuffer, 4}), 0u);
  EXPECT_EQ(memory().read32(kBuffer), 0x800u);
  // Seek through ioctl: 64-bit offset at +0, whence at +12.
  memory().store32(kBuffer, 0x10);
  memory().store32(kBuffer + 4, 0);
  memory().store32(kBuffer + 12, 0);
  // The input record is passed by address and length. The seek answers 0, not the new position,
  // which is why the position is read from the state.
  EXPECT_EQ(call("sceIoIoctl", {fd, 0x01010005, kBuffer, 16, 0, 0}), 0u);
  EXPECT_EQ(io_state().files.at(fd).position, 0x10u);
  memory().store32(kBuffer + 12, 9);
  EXPECT_EQ(call("sceIoIoctl", {fd, 0x01010005, kBuffer, 16, 0, 0}), kIoErrorInvalid);
  // A memory-stick file: unhandled, one note, nothing written.
  write_file(ms0 / "m.bin", {'m'});
  const u32 host = open("ms0:/m.bin");
  memory().store32(kBuffer, 0xAAAAAAAA);
  // Stored low byte first, this word appears in the note as 01 02 03 04.
  memory().store32(kBuffer + 0x40, 0x04030201);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(call("sceIoIoctl", {host, 0x01020007, kBuffer + 0x40, 4, kBuffer, 4}), 0u);
  // The same command on the same file is noted once, even though this call passes no input.
  EXPECT_EQ(call("sceIoIoctl", {host, 0x01020007, 0, 0, kBuffer, 4}), 0u);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[io] ioctl fd=" + std::to_string(host) +
                     " ms0:/m.bin cmd=0x01020007 in=4 bytes: 01 02 03 04 out=0x09100000/4 (unhandled, returning 0)\n");
  // The call reports success without touching the output buffer, so the guest keeps whatever was
  // there.
  EXPECT_EQ(memory().read32(kBuffer), 0xAAAAAAAAu);
  EXPECT_EQ(call("sceIoIoctl", {77, 0x01020007, 0, 0, 0, 0}), kIoErrorBadFd);
}

TEST_F(IoHleTest, DevctlReadAheadsAndMemoryStickCommands) {
  const u32 umd = text(kScratch, "umd0:");
  memory().store32(kBuffer + 4, 0x20);
  memory().store32(kBuffer + 12, 8);
  // A read ahead answers through the output word with a number that counts up from 1; a later wait
  // names it by that number.
  EXPECT_EQ(call("sceIoDevctl", {umd, 0x01F300A5, kBuffer, 16, kBuffer + 0x20, 4}), 0u);
  EXPECT_EQ(memory().read32(kBuffer + 0x20), 1u);
  EXPECT_EQ(call("sceIoDevctl", {umd, 0x01F300A5, kBuffer, 16, kBuffer + 0x20, 4}), 0u);
  EXPECT_EQ(memory().read32(kBuffer + 0x20), 2u);
  // 8 bytes of input end before the word at +12, so the request is refused.
  EXPECT_EQ(call("sceIoDevctl", {umd, 0x01F300A5, kBuffer, 8, kBuffer + 0x20, 4}), kIoErrorInvalid);
  memory().store32(kBuffer + 0x30, 2);
  EXPECT_EQ(call("sceIoDevctl", {umd, 0x01F300A7, kBuffer + 0x30, 4, 0, 0}), 0u);
  ::testing::internal::CaptureStderr();
  // The first wait took read ahead 2 off the list, so waiting for it again fails.
  EXPECT_EQ(call("sceIoDevctl", {umd, 0x01F300A7, kBuffer + 0x30, 4, 0, 0}), kIoErrorInvalid);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[io] umd0: asked to wait for read ahead 2, which was never started\n");
  const u32 ms = text(kScratch + 0x40, "ms0:");
  // A command for the disc drive is refused on the memory stick, where it has no meaning.
  EXPECT_EQ(call("sceIoDevctl", {ms, 0x01F300A5, kBuffer, 16, kBuffer + 0x20, 4}), kIoErrorNoDevice);
  // Capacity: five words at the address the input holds.
  memory().store32(kBuffer, kBuffer + 0x100);
  EXPECT_EQ(call("sceIoDevctl", {ms, 0x02425818, kBuffer, 4, 0, 0}), 0u);
  EXPECT_EQ(memory().read32(kBuffer + 0x100), 0x20000u);
  // Offsets 0x0C and 0x10 are the fourth and fifth words of that record.
  EXPECT_EQ(memory().read32(kBuffer + 0x10C), 512u);
  EXPECT_EQ(memory().read32(kBuffer + 0x110), 32u);
  EXPECT_EQ(call("sceIoDevctl", {ms, 0x02025806, 0, 0, kBuffer, 4}), 0u);
  EXPECT_EQ(memory().read32(kBuffer), 1u);
  EXPECT_EQ(call("sceIoDevctl", {ms, 0x02025801, 0, 0, kBuffer, 4}), 0u);
  EXPECT_EQ(memory().read32(kBuffer), 4u);
  ::testing::internal::CaptureStderr();
  // Two input bytes are sent, so the note shows the low half of the word, low byte first: EF BE.
  memory().store32(kBuffer, 0xBEEF);
  EXPECT_EQ(call("sceIoDevctl", {ms, 0x12345678, kBuffer, 2, 0, 0}), 0u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[io] devctl ms0: cmd=0x12345678 in=2 out=0 sent: EF BE (unhandled, returning 0)\n");
}

TEST_F(IoHleTest, UmdDriveWithADisc) {
  EXPECT_EQ(umd("sceUmdGetDriveStat"), 0x32u);
  EXPECT_EQ(umd("sceUmdCheckMedium"), 1u);
  // 0x20 is one of the bits in the drive's state 0x32, so the wait is over before it begins and no
  // thread is needed.
  EXPECT_EQ(umd("sceUmdWaitDriveStatCB", {0x20, 0}), 0u);
  // A state the drive is not in: the caller would park, and with no thread
  // to park the wait is refused.
  EXPECT_EQ(umd("sceUmdWaitDriveStat", {0x01}), kErrorCannotWait);
  EXPECT_EQ(umd("sceUmdCancelWaitDriveStat"), 0u);
  EXPECT_EQ(umd("sceUmdActivate", {1, 0}), 0u);
  // A uid that names no callback gets this error, while 0 and 0xFFFFFFFF, at the end of the test,
  // are refused as invalid arguments.
  EXPECT_EQ(umd("sceUmdRegisterUMDCallBack", {12345}), 0x800201A1u);
  CallbackRecord cb;
  cb.uid = 900;
  cb.name = "umd";
  // The record is put into the kernel's table by hand, as the drive handlers look callbacks up
  // there by uid.
  kernel().callbacks[900] = cb;
  EXPECT_EQ(umd("sceUmdRegisterUMDCallBack", {900}), 0u);
  EXPECT_TRUE(kernel().callbacks[900].notified);
  // Registering notifies at once with the current state, so a guest that registers after the disc
  // is ready still learns of it.
  EXPECT_EQ(kernel().callbacks[900].notification_argument, 0x32u);
  // The flag stays set until something clears it; without this the check after the deactivation
  // would prove nothing.
  kernel().callbacks[900].notified = false;
  EXPECT_EQ(umd("sceUmdDeactivate", {1, 0}), 0u);
  EXPECT_TRUE(kernel().callbacks[900].notified);  // deactivation is told too
  // 0x12 is 0x32 without the bit 0x20: deactivation drops that one and keeps the others.
  EXPECT_EQ(kernel().callbacks[900].notification_argument, 0x12u);
  // The callback on record is 900, so taking off 901 fails and leaves it registered, as the next
  // call shows.
  EXPECT_EQ(umd("sceUmdUnRegisterUMDCallBack", {901}), kIoErrorInvalid);
  EXPECT_EQ(umd("sceUmdUnRegisterUMDCallBack", {900}), 900u);  // the uid taken off
  EXPECT_EQ(umd("sceUmdUnRegisterUMDCallBack", {900}), kIoErrorInvalid);
  for (const u32 uid : {0u, 0xFFFFFFFFu}) EXPECT_EQ(umd("sceUmdRegisterUMDCallBack", {uid}), kIoErrorInvalid);
}

// Threads waiting for a drive state the drive never reaches: the timer form
// ends at its time-out, the others when the waits are cancelled.
TEST_F(IoHleTest, DriveStateWaitsEndByTimeOutOrCancel) {
  // Code addresses of the three threads and of the stubs they jump to. A step uses pc and pc + 4
  // and leaves at pc + 8, so consecutive steps lie 8 bytes apart.
  constexpr u32 kMain = 0x08A00000, kA = 0x08A01000, kB = 0x08A02000;
  constexpr u32 kWaitStub = 0x08A80000, kTimerStub = 0x08A80008, kCancelStub = 0x08A80010, kDelayStub = 0x08A80018;
  runtime->bind_import_stub(kWaitStub, "sceUmdUser", nid_of("sceUmdUser", "sceUmdWaitDriveStat"));
  runtime->bind_import_stub(kTimerStub, "sceUmdUser", nid_of("sceUmdUser", "sceUmdWaitDriveStatWithTimer"));
  runtime->bind_import_stub(kCancelStub, "sceUmdUser", nid_of("sceUmdUser", "sceUmdCancelWaitDriveStat"));
  // The delay is bound to a small handler of the test, which puts the main thread to sleep through
  // the kernel directly.
  bind(kDelayStub, [](Runtime&, AllegrexContext& c) { Kernel::instance().delay(c, c.gpr[reg::a0], 0); });
  // Each step: set a0, a1, call the stub, then record "<name>=<v0> at <clock>".
  auto step = [this](u32 pc, u32 stub, u32 a0, u32 a1, std::string name) {
    // The lambda outlives this call and captures by value; references to the arguments would
    // dangle by the time the thread gets here.
    on(pc, [stub, a0, a1, pc](AllegrexContext& c) {
      c.gpr[reg::a0] = a0;
      c.gpr[reg::a1] = a1;
      // The stub returns to pc + 4, possibly much later if the thread was parked, so the second
      // half sees the final v0 and the clock at wake-up.
      c.gpr[reg::ra] = pc + 4;
      c.pc = stub;
    });
    on(pc + 4, [name, pc](AllegrexContext& c) {
      events().push_back(name + "=" + velmora::hex_u32(c.gpr[reg::v0]) + " at " +
                         std::to_string(Kernel::instance().clock));
      c.pc = pc + 8;
    });
  };
  step(kA, kWaitStub, 0x01, 0, "A");
  on(kA + 8, [](AllegrexContext& c) { c.pc = kThreadExitAddress; });
  // State 0x01 is never reached with a disc in the drive, so B can end through its time-out of 300
  // alone.
  step(kB, kTimerStub, 0x01, 300, "B");
  on(kB + 8, [](AllegrexContext& c) { c.pc = kThreadExitAddress; });
  // The main thread sleeps first, which lets A and B start and park before the cancel is issued.
  step(kMain, kDelayStub, 1000, 0, "delay");
  step(kMain + 8, kCancelStub, 0, 0, "cancel");
  on(kMain + 16, [](AllegrexContext& c) { c.pc = kThreadExitAddress; });
  start_main(kMain);
  spawn("A", kA, 20);
  spawn("B", kB, 21);
  run(1000);
  // B times out at 300, while the main thread still sleeps. At 1000 the cancel wakes A, which
  // records its own error before the main thread gets to note the cancel's success, hence A ahead
  // of cancel.
  EXPECT_EQ(events(), (std::vector<std::string>{"B=0x800201A8 at 300", "delay=0x00000000 at 1000",
                                                "A=0x800201A9 at 1000", "cancel=0x00000000 at 1000"}));
  // Both ways out, time-out and cancel, have to take the thread off the waiting list.
  EXPECT_TRUE(io_state().umd_waiters.empty());
}

TEST_F(IoHleTest, ChstatSetsTheModificationTimeInsideTheMemoryStick) {
  write_file(ms0 / "SAVE/a.bin", {1, 2, 3});
  fs::create_directories(folder.path / "outside");
  write_file(folder.path / "outside/b.bin", {4});
  // Taken before the calls, to prove later that the file outside the memory stick was not touched.
  const auto before = fs::last_write_time(folder.path / "outside/b.bin");
  // The record's modification time: 2020-02-03 04:05:06 local time.
  auto put_time = [this](u16 year, u16 month) {
    memory().zero(kBuffer, 88);
    const u16 fields[] = {year, month, 3, 4, 5, 6};
    for (u32 i = 0; i < 6; ++i) memory().store16(kBuffer + 48 + 2 * i, fields[i]);
  };
  put_time(2020, 2);
  // The bit 0x20 in the third argument selects the modification time.
  EXPECT_EQ(call("sceIoChstat", {text(kScratch, "ms0:/SAVE/a.bin"), kBuffer, 0x20}), 0u);
  // File times use a clock with its own epoch, so the value is converted to system time and then
  // broken down as local time, the form the guest's record uses.
  const std::time_t set =
      std::chrono::system_clock::to_time_t(std::chrono::file_clock::to_sys(fs::last_write_time(ms0 / "SAVE/a.bin")));
  std::tm local{};
  localtime_r(&set, &local);
  EXPECT_EQ(local.tm_year + 1900, 2020);
  EXPECT_EQ(local.tm_mon + 1, 2);
  EXPECT_EQ(local.tm_mday, 3);
  EXPECT_EQ(local.tm_hour, 4);
  EXPECT_EQ(local.tm_min, 5);
  EXPECT_EQ(local.tm_sec, 6);
  EXPECT_EQ(read_file(ms0 / "SAVE/a.bin"), (std::vector<unsigned char>{1, 2, 3}));

  struct Case {
    const char* path;
    u32 bits;
    u32 result;
  };
  const Case cases[] = {
      {"ms0:/SAVE/a.bin", 0x01, 0},                     // the mode is not kept: nothing to do
      {"ms0:/SAVE/missing.bin", 0x20, kIoErrorNoFile},  // no such file
      {"ms0:/../outside/b.bin", 0x20, kIoErrorNoFile},  // stays inside the folder
      {"disc0:/PSP_GAME/PARAM.SFO", 0x20, kIoErrorReadOnly},
      {"flash0:/x", 0x20, kIoErrorNoDevice},
  };
  // The time in kBuffer is still the valid one, so the results depend on path and bits alone.
  for (const Case& c : cases) {
    EXPECT_EQ(call("sceIoChstat", {text(kScratch, c.path), kBuffer, c.bits}), c.result) << c.path;
  }
  // ".." at the root does not climb out of ms0: the path is looked up inside the folder and finds
  // nothing there.
  EXPECT_EQ(fs::last_write_time(folder.path / "outside/b.bin"), before);
  put_time(2020, 13);  // no such month
  // The file exists and the bit is set, so month 13 alone causes the refusal.
  EXPECT_EQ(call("sceIoChstat", {text(kScratch, "ms0:/SAVE/a.bin"), kBuffer, 0x20}), kIoErrorInvalid);
}

class IoHleNoDiscTest : public IoHleTest {
 protected:
  // The flag must be set in the constructor, since the base SetUp reads it to decide whether to
  // build an image and which disc path to register.
  IoHleNoDiscTest() { with_disc = false; }
};

TEST_F(IoHleNoDiscTest, UmdDriveWithoutADisc) {
  EXPECT_EQ(umd("sceUmdGetDriveStat"), 0x01u);
  EXPECT_EQ(umd("sceUmdCheckMedium"), 0u);
  // State 0x20 cannot be met without a disc, and there is no thread to park, so the wait is
  // refused in spite of its time-out.
  EXPECT_EQ(umd("sceUmdWaitDriveStatWithTimer", {0x20, 100}), kErrorCannotWait);
  EXPECT_EQ(open("umd0:"), kIoErrorNoDevice);
  // The root of disc0: is accepted as current directory even with no disc, although opening the
  // device fails.
  EXPECT_EQ(call("sceIoChdir", {text(kScratch, "disc0:/")}), 0u);
}

TEST_F(IoHleTest, TracesWithTheSwitch) {
  // Read once per process: this case runs in its own process under CTest.
  setenv("FARROW_TRACE_IO", "", 1);
  if (!trace_io_enabled()) GTEST_SKIP() << "the switch was read earlier in this process";
  ::testing::internal::CaptureStderr();
  // With the switch on, successful opens are printed too; without it, the notes seen in the other
  // tests concern failures and unhandled commands.
  const u32 fd = open("disc0:/PSP_GAME/PARAM.SFO");
  call("sceIoRead", {fd, kBuffer, 10});
  // The read left the position at 10, and 4 from there gives the 14 in the trace.
  call("sceIoLseek32", {fd, 4, 1});
  const u32 whole = open("umd0:");
  // umd0: opens the disc as sectors, so the count 2 asks for 4096 bytes, and the trace speaks of
  // sectors instead of bytes.
  call("sceIoRead", {whole, kBuffer, 2});
  call("sceIoChdir", {text(kScratch, "umd0:/PSP_GAME")});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[io] open disc0:/PSP_GAME/PARAM.SFO flags=0x00000001 -> 0x00000003\n"
            "[io] read fd=3 disc0:/PSP_GAME/PARAM.SFO offset=0 got=10 bytes -> 0x09100000\n"
            "[io] lseek fd=3 disc0:/PSP_GAME/PARAM.SFO -> 14\n"
            "[io] open umd0: flags=0x00000001 -> 0x00000004\n"
            "[io] read fd=4 umd0: sector=0 got=2 sectors -> 0x09100000\n"
            "[io] chdir umd0:/PSP_GAME -> 0x00000000\n");
}

TEST_F(IoHleTest, EmptyPathOpensTheWholeDisc) {
  // A path address of 0 is taken as an empty path and opens the disc in sector mode, as "umd0:"
  // does, instead of failing.
  EXPECT_EQ(call("sceIoOpen", {0, kIoFlagRead, 0}), 3u);
  EXPECT_TRUE(io_state().files.at(3).sector_mode);
}

}  // namespace
}  // namespace tandril::test
