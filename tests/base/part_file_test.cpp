// The one way the program writes files: created afresh, never through a
// link; replaced whole through a temporary name; copied into fresh files;
// opened in place without following a link; and the fault seam the save tests
// drive.

#include "base/part_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/folder_lock.h"
#include "capped_wait.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// A fresh folder of the case's own under the build tree.
struct PartFileScratch {
  PartFileScratch() {
    static int counter = 0;
    path = fs::path(FARROW_TEST_BINARY_DIR) / "test-tmp" /
           ("part-file-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~PartFileScratch() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

std::string part_file_read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void part_file_write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST(PartFile, CreatingReplacesALinkItselfAndNeverWhatItNames) {
  PartFileScratch scratch;
  const fs::path victim = scratch.path / "victim";
  part_file_write(victim, "keep");
  struct Case {
    const char* name;
    bool dangling;
  };
  for (const Case c : {Case{"to a file", false}, Case{"dangling", true}}) {
    SCOPED_TRACE(c.name);
    const fs::path target = c.dangling ? scratch.path / "not-yet" : victim;
    const fs::path link = scratch.path / "out.part";
    fs::remove(link);
    fs::create_symlink(target, link);
    UniqueFd fd(create_part_file(link));
    ASSERT_TRUE(fd) << std::generic_category().message(errno);
    EXPECT_FALSE(write_all(fd.get(), std::string_view("new")));
    EXPECT_TRUE(fd.reset());
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(part_file_read(link), "new");
    EXPECT_EQ(part_file_read(victim), "keep");
    EXPECT_FALSE(fs::exists(scratch.path / "not-yet"));
  }

  // A folder in the way cannot be removed: the removal's reason.
  fs::create_directories(scratch.path / "folder" / "inside");
  EXPECT_EQ(create_part_file(scratch.path / "folder"), -1);
  EXPECT_TRUE(errno == EISDIR || errno == EPERM) << errno;

  // A new file never replaces anything, a link included.
  const fs::path link = scratch.path / "report.log";
  fs::create_symlink(scratch.path / "not-yet", link);
  EXPECT_EQ(create_new_file(link), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_FALSE(fs::exists(scratch.path / "not-yet"));
  UniqueFd fresh(create_new_file(scratch.path / "fresh.log", 0600));
  ASSERT_TRUE(fresh);
  struct stat status {};
  ASSERT_EQ(::fstat(fresh.get(), &status), 0);
  EXPECT_EQ(status.st_mode & 0077, 0u) << "the mode asked for";
}

// Two runs write one file through the same partial name: the second never
// removes the partial file the first is writing (its own creation fails, and
// the first's bytes reach the target whole); a partial file whose writer is
// gone, however it ended, is a leftover and is made afresh.
TEST(PartFile, APartialFileAnotherRunIsWritingIsNeverRemoved) {
  PartFileScratch scratch;
  const fs::path target = scratch.path / "settings.ini";
  const fs::path part = scratch.path / "settings.ini.part";
  int ready_pipe[2];
  int go_pipe[2];
  ASSERT_EQ(::pipe(ready_pipe), 0);
  ASSERT_EQ(::pipe(go_pipe), 0);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    // The first run: half its bytes, then a pause while the other run comes.
    UniqueFd file(create_part_file(part));
    if (!file || write_all(file.get(), std::string_view("first run, "))) ::_exit(2);
    char word = 'r';
    if (::write(ready_pipe[1], &word, 1) != 1) ::_exit(2);
    if (!testing_support::read_byte(go_pipe[0])) ::_exit(3);
    if (write_all(file.get(), std::string_view("whole")) || sync_file(file.get()) || !file.reset()) ::_exit(2);
    ::_exit(rename_file(part, target) ? 4 : 0);
  }
  ::close(ready_pipe[1]);
  ::close(go_pipe[0]);
  ASSERT_EQ(testing_support::read_byte(ready_pipe[0]), 'r') << "the first run never began its file";
  // The second run, while the first writes.
  EXPECT_EQ(create_part_file(part), -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_TRUE(replace_file(target, std::string_view("second run")));
  char word = 'g';
  ASSERT_EQ(::write(go_pipe[1], &word, 1), 1);
  const std::optional<int> status = testing_support::wait_child_status(writer);
  ASSERT_TRUE(status) << "the first run did not end within the cap";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_EQ(part_file_read(target), "first run, whole");
  ::close(ready_pipe[0]);
  ::close(go_pipe[1]);

  // A partial file left by a writer that is gone (killed while it wrote).
  const pid_t killed = ::fork();
  ASSERT_GE(killed, 0);
  if (killed == 0) {
    UniqueFd file(create_part_file(part));
    if (!file || write_all(file.get(), std::string_view("cut sh"))) ::_exit(2);
    ::raise(SIGKILL);
  }
  const std::optional<int> killed_status = testing_support::wait_child_status(killed);
  ASSERT_TRUE(killed_status && WIFSIGNALED(*killed_status));
  ASSERT_EQ(part_file_read(part), "cut sh");
  EXPECT_FALSE(replace_file(target, std::string_view("next run")));
  EXPECT_EQ(part_file_read(target), "next run");
  EXPECT_FALSE(fs::exists(part));
}

// The moment between a partial file's creation and its lock: another writer
// that comes then (two runs sharing a screenshot folder, saving in the same
// second) takes the new file for a leftover, removes it and starts its own.
// The first writer never goes on with a file that is no longer at its name:
// it finds the other's file being written and fails, and the other's bytes
// reach the target whole. (The lock-fault seam is where the other comes.)
struct LateWriter {
  static inline fs::path part;
  static inline int fd = -1;
  static inline bool came = false;
};

TEST(PartFile, AWriterComingBetweenAFilesCreationAndItsLockNeverMixesTheTwo) {
  PartFileScratch scratch;
  const fs::path target = scratch.path / "screenshot-2026-12-17_10-00-00.png";
  LateWriter::part = scratch.path / "screenshot-2026-12-17_10-00-00.png.part";
  LateWriter::fd = -1;
  LateWriter::came = false;
  set_lock_fault([](const fs::path& path) {
    if (path == LateWriter::part && !LateWriter::came) {
      LateWriter::came = true;
      LateWriter::fd = create_part_file(LateWriter::part);
      if (LateWriter::fd >= 0) (void)write_all(LateWriter::fd, std::string_view("second writer, half"));
    }
    return std::error_code();
  });
  const std::error_code first = replace_file(target, std::string_view("first writer, whole"));
  set_lock_fault(nullptr);
  ASSERT_TRUE(LateWriter::came) << "the first writer never locked its file";
  UniqueFd second(LateWriter::fd);
  ASSERT_TRUE(second) << "the second writer could not begin: " << std::generic_category().message(errno);
  EXPECT_EQ(first, std::errc::device_or_resource_busy) << first.message();
  // Nothing half-written is at the target's name meanwhile.
  EXPECT_FALSE(fs::exists(target)) << "at the target: \"" << part_file_read(target) << "\"";
  // The second writer ends its file and puts it in place.
  EXPECT_FALSE(write_all(second.get(), std::string_view(" and the rest")));
  EXPECT_FALSE(sync_file(second.get()));
  EXPECT_TRUE(second.reset());
  EXPECT_FALSE(rename_file(LateWriter::part, target));
  EXPECT_EQ(part_file_read(target), "second writer, half and the rest");
  EXPECT_FALSE(fs::exists(LateWriter::part));
}

// Where the file system gives no locks (ENOLCK over some network file
// systems), partial files and folder locks are made without them, and one
// note for each folder says that another run could use it meanwhile.
TEST(PartFile, AFolderWithoutLocksIsUsedAndNamedOnce) {
  PartFileScratch scratch;
  static fs::path unlocked;
  unlocked = scratch.path / "network";
  const fs::path other = scratch.path / "network-2";
  fs::create_directories(unlocked);
  fs::create_directories(other);
  set_lock_fault([](const fs::path& path) {
    const bool inside = path == unlocked || path.parent_path() == unlocked ||
                        path.parent_path() == unlocked.string() + "-2" || path == unlocked.string() + "-2";
    return inside ? std::make_error_code(std::errc::no_lock_available) : std::error_code();
  });
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(replace_file(unlocked / "settings.ini", std::string_view("one")));
  EXPECT_FALSE(replace_file(unlocked / "settings.ini", std::string_view("two")));
  {
    const FolderLock folder = lock_folder_itself(unlocked, std::chrono::milliseconds(0));
    EXPECT_EQ(folder.state, LockState::unavailable);
    const FolderLock file =
        lock_file_lock(other / "FarrowNative.lock", LockScope::thread, std::chrono::milliseconds(0));
    EXPECT_EQ(file.state, LockState::unavailable);
  }
  const FolderLock again = lock_folder_itself(other, std::chrono::milliseconds(0));
  const std::string said = ::testing::internal::GetCapturedStderr();
  set_lock_fault(nullptr);
  EXPECT_EQ(part_file_read(unlocked / "settings.ini"), "two");
  const std::string tail =
      "\" cannot be locked (No locks available): it is used without a lock, so start only one run of the program "
      "with it at a time\n";
  EXPECT_EQ(said, "note: the folder \"" + unlocked.string() + tail + "note: the folder \"" + other.string() + tail);
}

TEST(PartFile, OpeningInPlaceRefusesALink) {
  PartFileScratch scratch;
  part_file_write(scratch.path / "real", "abc");
  fs::create_symlink("real", scratch.path / "link");
  EXPECT_EQ(open_in_place(scratch.path / "link", O_RDWR), -1);
  EXPECT_EQ(errno, ELOOP);
  fs::create_symlink("missing", scratch.path / "dangling");
  EXPECT_EQ(open_in_place(scratch.path / "dangling", O_RDWR | O_CREAT), -1);
  EXPECT_FALSE(fs::exists(scratch.path / "missing"));

  UniqueFd fd(open_in_place(scratch.path / "real", O_RDWR));
  ASSERT_TRUE(fd);
  EXPECT_FALSE(write_all_at(fd.get(), std::span(reinterpret_cast<const unsigned char*>("XY"), 2), 1));
  EXPECT_EQ(part_file_read(scratch.path / "real"), "aXY");
}

TEST(PartFile, ReplacingWholeGoesThroughTheTemporaryName) {
  PartFileScratch scratch;
  const fs::path target = scratch.path / "cache.bin";
  part_file_write(target, "old");
  const fs::path victim = scratch.path / "victim";
  part_file_write(victim, "keep");
  fs::create_symlink(victim, scratch.path / "cache.bin.partial");
  EXPECT_FALSE(replace_file(target, std::string_view("new bytes"), ".partial"));
  EXPECT_EQ(part_file_read(target), "new bytes");
  EXPECT_EQ(part_file_read(victim), "keep");
  EXPECT_FALSE(fs::exists(fs::symlink_status(scratch.path / "cache.bin.partial")));

  // A link at the final name is replaced by the file.
  fs::create_symlink(victim, scratch.path / "shot.png");
  EXPECT_FALSE(replace_file(scratch.path / "shot.png", std::string_view("png")));
  EXPECT_FALSE(fs::is_symlink(scratch.path / "shot.png"));
  EXPECT_EQ(part_file_read(victim), "keep");

  // No folder to write in: the error, nothing made.
  EXPECT_TRUE(replace_file(scratch.path / "missing" / "x", std::string_view("x")));
  // A folder at the final name stays, and the temporary file goes.
  fs::create_directories(scratch.path / "dir" / "inside");
  EXPECT_TRUE(replace_file(scratch.path / "dir", std::string_view("x")));
  EXPECT_TRUE(fs::is_directory(scratch.path / "dir" / "inside"));
  EXPECT_FALSE(fs::exists(scratch.path / "dir.part"));
}

// The seam: each kind of step made to fail leaves the target as it was and
// no temporary file.
std::error_code (*part_file_fault_for(FileStep wanted))(FileStep, const fs::path&) {
  static FileStep failing;
  failing = wanted;
  return [](FileStep step, const fs::path&) {
    return step == failing ? std::make_error_code(std::errc::no_space_on_device) : std::error_code();
  };
}

TEST(PartFile, AFailedStepLeavesTheTargetAsItWas) {
  PartFileScratch scratch;
  const fs::path target = scratch.path / "settings.ini";
  part_file_write(target, "old");
  for (const FileStep step : {FileStep::create, FileStep::write, FileStep::sync, FileStep::rename}) {
    SCOPED_TRACE(static_cast<int>(step));
    set_file_fault(part_file_fault_for(step));
    const std::error_code error = replace_file(target, std::string_view("new"));
    set_file_fault(nullptr);
    EXPECT_EQ(error, std::errc::no_space_on_device);
    EXPECT_EQ(part_file_read(target), "old");
    EXPECT_FALSE(fs::exists(scratch.path / "settings.ini.part"));
  }
  EXPECT_FALSE(replace_file(target, std::string_view("new")));
  EXPECT_EQ(part_file_read(target), "new");
}

// The rename is on the disk only once its folder is: a folder that cannot be
// synced after the rename is the caller's failure, although the file now
// holds the new bytes (the caller must not take them for kept at a power cut).
TEST(PartFile, AFolderThatCannotBeSyncedAfterTheRenameIsAFailure) {
  PartFileScratch scratch;
  const fs::path target = scratch.path / "screenshot.png";
  part_file_write(target, "old");
  static std::vector<fs::path> failed;
  failed.clear();
  // Only a folder's sync fails (a file's sync names no path).
  set_file_fault([](FileStep step, const fs::path& path) {
    if (step != FileStep::sync || path.empty()) return std::error_code();
    failed.push_back(path);
    return std::error_code(EIO, std::generic_category());
  });
  const std::error_code error = replace_file(target, std::string_view("new"));
  set_file_fault(nullptr);
  EXPECT_EQ(error, std::error_code(EIO, std::generic_category())) << error.message();
  EXPECT_EQ(failed, std::vector<fs::path>{scratch.path});
  EXPECT_EQ(part_file_read(target), "new");
  EXPECT_FALSE(fs::exists(scratch.path / "screenshot.png.part"));
}

// Each folder made is synced into its parent (a new folder is on the disk
// only once its parent is), and a parent that cannot be synced fails the
// making.
TEST(PartFile, EachFolderMadeIsSyncedIntoItsParent) {
  PartFileScratch scratch;
  static std::vector<fs::path> synced;
  synced.clear();
  set_file_fault([](FileStep step, const fs::path& path) {
    if (step == FileStep::sync) synced.push_back(path);
    return std::error_code();
  });
  const std::error_code made = make_folders(scratch.path / "a" / "b");
  set_file_fault(nullptr);
  EXPECT_FALSE(made);
  EXPECT_EQ(synced, (std::vector<fs::path>{scratch.path, scratch.path / "a"}));
  set_file_fault(part_file_fault_for(FileStep::sync));
  EXPECT_FALSE(make_folders(scratch.path / "a" / "b")) << "it was there already";
  EXPECT_EQ(make_folders(scratch.path / "a" / "c"), std::errc::no_space_on_device);
  set_file_fault(nullptr);
}

TEST(PartFile, CopiesGoIntoFreshFiles) {
  PartFileScratch scratch;
  std::string big(200000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  part_file_write(scratch.path / "source", big);
  const fs::path victim = scratch.path / "victim";
  part_file_write(victim, "keep");
  fs::create_directories(scratch.path / "copy");
  fs::create_symlink(victim, scratch.path / "copy" / "source");
  EXPECT_FALSE(copy_to_new_file(scratch.path / "source", scratch.path / "copy" / "source"));
  EXPECT_EQ(part_file_read(scratch.path / "copy" / "source"), big);
  EXPECT_EQ(part_file_read(victim), "keep");

  // Only a regular file is copied; a failed copy leaves nothing.
  EXPECT_EQ(copy_to_new_file(scratch.path / "copy", scratch.path / "copy2"), std::errc::invalid_argument);
  EXPECT_TRUE(copy_to_new_file(scratch.path / "missing", scratch.path / "copy3"));
  set_file_fault(part_file_fault_for(FileStep::sync));
  EXPECT_TRUE(copy_to_new_file(scratch.path / "source", scratch.path / "copy4"));
  set_file_fault(nullptr);
  EXPECT_FALSE(fs::exists(scratch.path / "copy4"));
}

}  // namespace
}  // namespace velmora
