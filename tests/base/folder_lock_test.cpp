// Two runs of the program never hold one lock: a second run is told which
// run holds it (its process id and start), a lock file left by a run that is
// gone, however it ended, holds nothing, a link or anything else planted at
// the lock file's name is never followed or written, a folder reached by two
// paths is one lock, a folder where no lock can be had is used without
// waiting, threads of one run wait for each other, and a lock taken for the
// whole run passes to the program a restart starts in its place.

#include "base/folder_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capped_wait.h"
#include "other_program.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing_support::read_byte;
using testing_support::wait_child_status;

struct LockScratch {
  LockScratch() {
    static int counter = 0;
    path = fs::path(FARROW_TEST_BINARY_DIR) / "test-tmp" /
           ("folder-lock-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~LockScratch() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

std::string lock_text_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const char* state_name(LockState state) {
  switch (state) {
    case LockState::held:
      return "held";
    case LockState::busy:
      return "busy";
    case LockState::unavailable:
      return "unavailable";
    case LockState::in_the_way:
      return "in the way";
  }
  return "?";
}

// Another run: a child process that takes a lock, says whether it holds it
// ('h', or 'n'), and then waits for a word from the test: 'e' to exit, 'k'
// to be killed where it stands. It ends by itself (exit 3) when no word
// comes within the cap.
struct OtherRun {
  explicit OtherRun(const std::function<bool()>& take) {
    int ready_pipe[2];
    int go_pipe[2];
    if (::pipe(ready_pipe) != 0 || ::pipe(go_pipe) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(ready_pipe[0]);
      ::close(go_pipe[1]);
      const char held = take() ? 'h' : 'n';
      if (::write(ready_pipe[1], &held, 1) != 1) ::_exit(2);
      const std::optional<char> word = read_byte(go_pipe[0]);
      if (!word) ::_exit(3);
      if (*word == 'k') ::raise(SIGKILL);
      ::_exit(0);
    }
    ::close(ready_pipe[1]);
    ::close(go_pipe[0]);
    ready = ready_pipe[0];
    go = go_pipe[1];
  }
  ~OtherRun() {
    if (pid > 0 && !ended) end('k');
    if (ready >= 0) ::close(ready);
    if (go >= 0) ::close(go);
  }
  // Whether the child said it holds the lock.
  bool holds() {
    const std::optional<char> said = read_byte(ready);
    EXPECT_TRUE(said) << "the other run never said whether it holds the lock";
    return said == 'h';
  }
  // Tells the child to end so; its wait status, or -1 past the cap.
  int end(char word) {
    ended = true;
    (void)!::write(go, &word, 1);
    const std::optional<int> status = wait_child_status(pid);
    EXPECT_TRUE(status) << "the other run did not end within the cap";
    return status.value_or(-1);
  }
  pid_t pid = -1;
  int ready = -1;
  int go = -1;
  bool ended = false;
};

// What an OtherRun does to hold the lock file at path for its process.
std::function<bool()> holding_lock_file(const fs::path& path) {
  return [path] {
    static FolderLock kept;
    kept = lock_file_lock(path, LockScope::process, std::chrono::milliseconds(0));
    return static_cast<bool>(kept);
  };
}

TEST(FolderLock, ASecondRunIsToldWhichRunHoldsTheLockAndTakesItOnceThatRunEnds) {
  // However the holding run ends, the system drops its lock.
  for (const char how : {'e', 'k'}) {
    SCOPED_TRACE(how == 'e' ? "the holder exits" : "the holder is killed");
    LockScratch scratch;
    const fs::path lock_path = scratch.path / "Program.lock";
    OtherRun other(holding_lock_file(lock_path));
    ASSERT_GT(other.pid, 0);
    ASSERT_TRUE(other.holds());

    const FolderLock refused = lock_file_lock(lock_path, LockScope::thread, std::chrono::milliseconds(0));
    EXPECT_EQ(refused.state, LockState::busy) << state_name(refused.state);
    EXPECT_EQ(refused.holder.pid, other.pid);
    EXPECT_EQ(refused.holder.started.size(), 19u) << refused.holder.started;
    const std::string text = holder_text(refused.holder);
    EXPECT_TRUE(text.starts_with("process " + std::to_string(other.pid) + ", started 20")) << text;

    const int status = other.end(how);
    EXPECT_TRUE(how == 'e' ? WIFEXITED(status) && WEXITSTATUS(status) == 0
                           : WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    const FolderLock taken = lock_file_lock(lock_path, LockScope::thread, std::chrono::milliseconds(0));
    EXPECT_EQ(taken.state, LockState::held) << state_name(taken.state);
    EXPECT_NE(lock_text_of(lock_path).find("pid " + std::to_string(::getpid()) + "\n"), std::string::npos);
  }
}

// The run named is the one that holds the lock: never a run a lock file left
// behind names, also while the holder has not written itself in yet (here it
// never does).
TEST(FolderLock, TheRunNamedIsTheOneThatHoldsTheLockNeverAStaleOne) {
  LockScratch scratch;
  const fs::path lock_path = scratch.path / "Program.lock";
  std::ofstream(lock_path) << "pid 1\nstarted 2001-01-01 00:00:00\nhost elsewhere\n";
  OtherRun other([&] {
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
    return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  });
  ASSERT_GT(other.pid, 0);
  ASSERT_TRUE(other.holds());
  const FolderLock refused = lock_file_lock(lock_path, LockScope::thread, std::chrono::milliseconds(0));
  EXPECT_EQ(refused.state, LockState::busy) << state_name(refused.state);
  EXPECT_EQ(refused.holder.pid, other.pid);
  EXPECT_EQ(refused.holder.started, "");
  EXPECT_EQ(holder_text(refused.holder), "process " + std::to_string(other.pid));
  other.end('e');
}

// A waiting caller gets the lock as soon as the other run lets it go, and is
// told it waits.
std::atomic<int> lock_waits{0};

TEST(FolderLock, AWaitingCallerGetsTheLockWhenTheOtherRunLetsItGo) {
  LockScratch scratch;
  lock_waits = 0;
  OtherRun other([&] {
    static FolderLock kept;
    kept = lock_folder_itself(scratch.path, std::chrono::milliseconds(0));
    return static_cast<bool>(kept);
  });
  ASSERT_GT(other.pid, 0);
  ASSERT_TRUE(other.holds());
  std::thread releaser;
  // The other run ends only once this caller has started waiting.
  set_lock_wait_hook([](const fs::path&) { ++lock_waits; });
  std::atomic<bool> waiting{false};
  releaser = std::thread([&] {
    const auto end = std::chrono::steady_clock::now() + testing_support::kChildCap;
    while (lock_waits.load() == 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    waiting = lock_waits.load() > 0;
    other.end('e');
  });
  const FolderLock taken = lock_folder_itself(scratch.path, testing_support::kChildCap);
  testing_support::join_within(releaser, "the thread that ends the other run");
  set_lock_wait_hook(nullptr);
  EXPECT_TRUE(waiting.load()) << "the caller was never told to wait";
  EXPECT_EQ(taken.state, LockState::held) << state_name(taken.state);
}

TEST(FolderLock, ALockFileLeftByARunThatIsGoneHoldsNothing) {
  LockScratch scratch;
  const fs::path lock_path = scratch.path / "Program.lock";
  std::ofstream(lock_path) << "pid 1\nstarted 2001-01-01 00:00:00\nhost elsewhere\nmore than this run writes\n";
  const FolderLock lock = lock_file_lock(lock_path, LockScope::thread, std::chrono::milliseconds(0));
  EXPECT_EQ(lock.state, LockState::held) << state_name(lock.state);
  const std::string text = lock_text_of(lock_path);
  EXPECT_TRUE(text.starts_with("pid " + std::to_string(::getpid()) + "\nstarted ")) << text;
  EXPECT_EQ(text.find("more than"), std::string::npos) << text;
}

// Binds a Unix socket at path (a socket's path must be short: it is bound
// from its folder).
void bind_socket_at(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const fs::path before = fs::current_path();
  fs::current_path(path.parent_path());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = path.filename().string();
  ASSERT_LT(name.size(), sizeof address.sun_path);
  std::copy(name.begin(), name.end(), address.sun_path);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  fs::current_path(before);
  ::close(fd);
  ASSERT_EQ(bound, 0);
}

// Whatever stands at the lock file's name: a symbolic link is removed (never
// what it names), a second name of another file is locked and never written,
// anything else is in the way and stays as it is; nothing waits.
TEST(FolderLock, NothingPlantedAtTheLockFilesNameIsFollowedOrWritten) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& at, const fs::path& outside)> plant;
    LockState expected;
  };
  const Case cases[] = {
      {"a link to a file outside", [](const fs::path& at, const fs::path& outside) { fs::create_symlink(outside, at); },
       LockState::held},
      {"a link to nothing", [](const fs::path& at, const fs::path& outside) {
         fs::create_symlink(outside.parent_path() / "nothing", at);
       },
       LockState::held},
      {"a link to a folder", [](const fs::path& at, const fs::path& outside) {
         fs::create_symlink(outside.parent_path(), at);
       },
       LockState::held},
      {"a folder", [](const fs::path& at, const fs::path&) { fs::create_directories(at / "inside"); },
       LockState::in_the_way},
      {"a FIFO", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); },
       LockState::in_the_way},
      // A second name of the player's file: locked, never written.
      {"a hard link to a file outside", [](const fs::path& at, const fs::path& outside) {
         fs::create_hard_link(outside, at);
       },
       LockState::held},
      // A socket cannot be opened at all.
      {"a socket", [](const fs::path& at, const fs::path&) { bind_socket_at(at); }, LockState::in_the_way},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LockScratch scratch;
    fs::create_directories(scratch.path / "data");
    fs::create_directories(scratch.path / "outside");
    const fs::path outside = scratch.path / "outside" / "victim";
    std::ofstream(outside) << "the player's";
    const fs::path at = scratch.path / "data" / "Program.lock";
    c.plant(at, outside);
    const fs::file_type planted = fs::symlink_status(at).type();
    const FolderLock lock = lock_file_lock(at, LockScope::thread, std::chrono::milliseconds(0));
    EXPECT_EQ(lock.state, c.expected) << state_name(lock.state);
    EXPECT_EQ(lock_text_of(outside), "the player's");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(outside)));
    if (c.expected == LockState::held) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at)));
    } else {
      EXPECT_EQ(fs::symlink_status(at).type(), planted);
      EXPECT_EQ(lock.path, at);
    }
  }
}

// The lock file taken away while a run holds it (removed by a person or a
// clean-up tool, moved to another name or into a file manager's trash, or
// another file moved over its name): the run still holds the lock of the
// file it opened, which its name no longer leads to. A second run makes a
// fresh file at the name, and is still told which run holds the folder, also
// when a hundred other processes hold locks on the same disk; once that run
// ends, the fresh file is the lock.
TEST(FolderLock, ALockFileTakenAwayWhileARunHoldsItStillKeepsASecondRunOut) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& at)> take_away;
    int other_lock_holders = 0;  // started before the run, each holding a lock on the disk
  };
  const Case cases[] = {
      {"removed", [](const fs::path& at) { fs::remove(at); }},
      {"another file moved over it",
       [](const fs::path& at) {
         std::ofstream(at.string() + ".new") << "pid 1\n";
         fs::rename(at.string() + ".new", at);
       }},
      {"removed, and the fresh file taken away again",
       [](const fs::path& at) {
         fs::remove(at);
         const FolderLock between = lock_file_lock(at, LockScope::thread, std::chrono::milliseconds(0));
         EXPECT_EQ(between.state, LockState::busy) << state_name(between.state);
         fs::remove(at);
       }},
      {"moved to another name", [](const fs::path& at) { fs::rename(at, at.parent_path() / "moved-away.lock"); }},
      {"moved into a trash folder",
       [](const fs::path& at) {
         const fs::path trash = at.parent_path() / "Trash" / "files";
         fs::create_directories(trash);
         fs::rename(at, trash / at.filename());
       }},
      {"removed, with a hundred other processes holding locks on the disk", [](const fs::path& at) { fs::remove(at); },
       100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LockScratch scratch;
    const fs::path lock_path = scratch.path / "Program.lock";
    std::vector<std::unique_ptr<OtherRun>> lock_holders;
    for (int n = 0; n < c.other_lock_holders; ++n) {
      const fs::path file = scratch.path / ("other-" + std::to_string(n) + ".lock");
      lock_holders.push_back(std::make_unique<OtherRun>([file] {
        const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
      }));
      ASSERT_GT(lock_holders.back()->pid, 0);
      ASSERT_TRUE(lock_holders.back()->holds()) << file;
    }
    OtherRun other(holding_lock_file(lock_path));
    ASSERT_GT(other.pid, 0);
    ASSERT_TRUE(other.holds());
    c.take_away(lock_path);

    const FolderLock refused = lock_file_lock(lock_path, LockScope::thread, std::chrono::milliseconds(0));
    EXPECT_EQ(refused.state, LockState::busy) << state_name(refused.state);
    EXPECT_EQ(refused.holder.pid, other.pid);
    const std::string text = holder_text(refused.holder);
    EXPECT_TRUE(text.starts_with("process " + std::to_string(other.pid) + ", started 20")) << text;

    // A caller that waits is told it waits, and gets the lock once that run
    // has ended.
    lock_waits = 0;
    set_lock_wait_hook([](const fs::path&) { ++lock_waits; });
    std::atomic<bool> waiting{false};
    std::thread releaser([&] {
      const auto end = std::chrono::steady_clock::now() + testing_support::kChildCap;
      while (lock_waits.load() == 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      waiting = lock_waits.load() > 0;
      other.end('e');
    });
    const FolderLock taken = lock_file_lock(lock_path, LockScope::thread, testing_support::kChildCap);
    testing_support::join_within(releaser, "the thread that ends the other run");
    set_lock_wait_hook(nullptr);
    EXPECT_TRUE(waiting.load()) << "the caller was never told to wait";
    EXPECT_EQ(taken.state, LockState::held) << state_name(taken.state);
  }
}

// A lock file on an overlay over two file systems, where stat names a file
// by its layer's device and the kernel's list of locks by the overlay's:
// taken away while a run holds it, it still keeps a second run out, and
// that run is named with its start. (A mount namespace of the test's own.)
TEST(FolderLock, ALockFileTakenAwayOnAnOverlayOfTwoFileSystemsStillNamesItsHolder) {
  LockScratch scratch;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(10);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(11);
    const fs::path lower = scratch.path / "lower-disk";
    const fs::path upper = scratch.path / "upper-disk";
    const fs::path merged = scratch.path / "merged";
    for (const fs::path& folder : {lower, upper, merged}) fs::create_directories(folder);
    if (::mount("none", lower.c_str(), "tmpfs", 0, nullptr) != 0 ||
        ::mount("none", upper.c_str(), "tmpfs", 0, nullptr) != 0) {
      ::_exit(12);
    }
    for (const fs::path& folder : {lower / "layer", upper / "layer", upper / "work"}) fs::create_directories(folder);
    const std::string layers = "lowerdir=" + (lower / "layer").string() + ",upperdir=" + (upper / "layer").string() +
                               ",workdir=" + (upper / "work").string();
    if (::mount("overlay", merged.c_str(), "overlay", 0, layers.c_str()) != 0) ::_exit(13);
    const fs::path data = merged / "data";
    fs::create_directories(data);
    const fs::path lock_path = data / "Program.lock";
    {
      OtherRun other(holding_lock_file(lock_path));
      if (other.pid <= 0 || !other.holds()) ::_exit(2);
      // The overlay this test needs: the file's device is not the folder's.
      struct stat file_status {};
      struct stat folder_status {};
      if (::stat(lock_path.c_str(), &file_status) != 0 || ::stat(data.c_str(), &folder_status) != 0 ||
          file_status.st_dev == folder_status.st_dev) {
        ::_exit(14);
      }
      fs::remove(lock_path);
      const FolderLock refused = lock_file_lock(lock_path, LockScope::thread, std::chrono::milliseconds(0));
      if (refused.state != LockState::busy) ::_exit(20 + static_cast<int>(refused.state));
      if (refused.holder.pid != other.pid) ::_exit(30);
      if (!refused.holder.started.starts_with("20")) ::_exit(31);
      other.end('e');
    }
    ::_exit(0);
  }
  const std::optional<int> status = wait_child_status(child);
  ASSERT_TRUE(status) << "the child on the overlay did not end within the cap";
  ASSERT_TRUE(WIFEXITED(*status)) << *status;
  if (WEXITSTATUS(*status) >= 10 && WEXITSTATUS(*status) < 20) {
    GTEST_SKIP() << "no overlay over two file systems in a private namespace here (step " << WEXITSTATUS(*status)
                 << ")";
  }
  EXPECT_EQ(WEXITSTATUS(*status), 0)
      << "2: the other run took no lock; 20 + state: the second run's lock; 30: another process named; 31: no start";
}

// A lock file that has another name as well (the data folder copied with
// cp -al, or its lock file joined with another folder's by a de-duplicating
// tool) is not this folder's: a fresh file takes the name, and the run that
// holds the other folder's keeps it.
TEST(FolderLock, ALockFileThatIsAlsoAnotherFoldersIsNotThisFolders) {
  LockScratch scratch;
  const fs::path first = scratch.path / "first";
  const fs::path second = scratch.path / "second";
  fs::create_directories(first);
  fs::create_directories(second);
  OtherRun other(holding_lock_file(first / "Program.lock"));
  ASSERT_GT(other.pid, 0);
  ASSERT_TRUE(other.holds());
  fs::create_hard_link(first / "Program.lock", second / "Program.lock");
  const FolderLock taken = lock_file_lock(second / "Program.lock", LockScope::thread, std::chrono::milliseconds(0));
  EXPECT_EQ(taken.state, LockState::held) << state_name(taken.state);
  EXPECT_FALSE(fs::equivalent(first / "Program.lock", second / "Program.lock"));
  EXPECT_TRUE(lock_text_of(first / "Program.lock").starts_with("pid " + std::to_string(other.pid) + "\n"));
  const FolderLock refused = lock_file_lock(first / "Program.lock", LockScope::thread, std::chrono::milliseconds(0));
  EXPECT_EQ(refused.state, LockState::busy) << state_name(refused.state);
  EXPECT_EQ(refused.holder.pid, other.pid);
  other.end('e');
}

// Who holds a folder's own lock, as the kernel lists it: a run of this
// program is named by its lock file's words (and said to be stopped once it
// is), another program by its command name.
TEST(FolderLock, TheHolderOfAFoldersOwnLockIsNamedAsARunOrAnotherProgram) {
  LockScratch scratch;
  {
    SCOPED_TRACE("a run of this program");
    OtherRun other([&] {
      static FolderLock folder;
      static FolderLock file;
      folder = lock_folder_itself(scratch.path, std::chrono::milliseconds(0), LockScope::process);
      file = lock_file_lock(scratch.path / "Program.lock", LockScope::process, std::chrono::milliseconds(0));
      return folder && file;
    });
    ASSERT_GT(other.pid, 0);
    ASSERT_TRUE(other.holds());
    std::optional<LockHolder> holder = folder_lock_holder(scratch.path);
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->pid, other.pid);
    EXPECT_TRUE(holder->started.starts_with("20")) << holder->started;
    EXPECT_EQ(holder->program, "");
    EXPECT_FALSE(holder->stopped);
    ASSERT_EQ(::kill(other.pid, SIGSTOP), 0);
    ASSERT_TRUE(testing_support::holds_within_cap(
        [&] { return testing_support::process_state_letter(other.pid) == 'T'; }))
        << "the other run was not stopped within the cap";
    holder = folder_lock_holder(scratch.path);
    ASSERT_TRUE(holder);
    EXPECT_TRUE(holder->stopped);
    ::kill(other.pid, SIGCONT);
    other.end('e');
  }
  {
    SCOPED_TRACE("another program");
    const pid_t sleeper = testing_support::start_folder_lock_holder(scratch.path);
    ASSERT_GT(sleeper, 0);
    const std::optional<LockHolder> holder = folder_lock_holder(scratch.path);
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->pid, sleeper);
    EXPECT_EQ(holder->program, "sleep");
    EXPECT_EQ(holder->started, "");
    testing_support::end_folder_lock_holder(sleeper);
  }
  EXPECT_FALSE(folder_lock_holder(scratch.path)) << "a holder named once nobody holds the lock";
}

// Bytes this process has read so far, in every read (/proc/self/io).
std::uint64_t bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  for (std::string line; std::getline(io, line);) {
    if (line.starts_with("rchar: ")) return std::stoull(line.substr(7));
  }
  return 0;
}

// Looking for who holds a lock costs the same however many locks other
// programs hold: while a holder that does not write itself in is given its
// moment to (a run that could not have its lock file; half a second of
// looks), the kernel's list of every lock of the computer is read through a
// few times, not at each look. Another program holds thousands of locks
// meanwhile, so that the list outweighs whatever else a look reads.
TEST(FolderLock, LookingForAHolderReadsTheListOfEveryLockAFewTimesOnly) {
  LockScratch scratch;
  const fs::path others = scratch.path / "others";
  fs::create_directories(others);
  OtherRun many([&] {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4200);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    for (rlim_t n = 0; n + 100 < limit.rlim_cur; ++n) {
      const int fd = ::open((others / std::to_string(n)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
    }
    return true;
  });
  ASSERT_GT(many.pid, 0);
  ASSERT_TRUE(many.holds()) << "the other program could not take its locks";
  const std::uint64_t list = lock_text_of("/proc/locks").size();
  ASSERT_GT(list, 32u * 1024) << "too few locks listed for the list to count";

  struct Look {
    const char* name;
    std::function<bool(const fs::path& folder)> hold;  // what the holder does
    std::function<void(const fs::path& folder)> look;  // what the look finds
  };
  const Look looks[] = {
      {"the folder's own lock, held by a run without its lock file",
       [](const fs::path& folder) {
         static FolderLock kept;
         kept = lock_folder_itself(folder, std::chrono::milliseconds(0), LockScope::process);
         return static_cast<bool>(kept);
       },
       [](const fs::path& folder) {
         const std::optional<LockHolder> holder = folder_lock_holder(folder);
         EXPECT_TRUE(holder && holder->program.empty() && holder->started.empty());
       }},
      {"a lock file, held by a run that never writes itself in",
       [](const fs::path& folder) {
         const int fd = ::open((folder / "Program.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
         return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
       },
       [](const fs::path& folder) {
         const FolderLock refused =
             lock_file_lock(folder / "Program.lock", LockScope::thread, std::chrono::milliseconds(0));
         EXPECT_EQ(refused.state, LockState::busy) << state_name(refused.state);
         EXPECT_EQ(refused.holder.started, "");
       }},
  };
  int n = 0;
  for (const Look& look : looks) {
    SCOPED_TRACE(look.name);
    const fs::path folder = scratch.path / ("folder-" + std::to_string(n++));
    fs::create_directories(folder);
    OtherRun holder([&] { return look.hold(folder); });
    ASSERT_GT(holder.pid, 0);
    ASSERT_TRUE(holder.holds());
    const std::uint64_t before = bytes_read_so_far();
    look.look(folder);
    const std::uint64_t read = bytes_read_so_far() - before;
    EXPECT_LT(read, 4 * list) << "read " << read << " bytes, the list of locks " << list << " times " << read / list;
    holder.end('e');
  }
  many.end('e');
}

// A folder reached by two paths (a link to it) is one lock, for a lock file
// in it and for the folder's own lock.
TEST(FolderLock, AFolderReachedByTwoPathsIsOneLock) {
  LockScratch scratch;
  const fs::path real = scratch.path / "stick";
  const fs::path link = scratch.path / "ms0";
  fs::create_directories(real);
  fs::create_directory_symlink(real, link);
  for (const bool file : {true, false}) {
    SCOPED_TRACE(file ? "a lock file" : "the folder's own lock");
    OtherRun other([&] {
      static FolderLock kept;
      kept = file ? lock_file_lock(link / "Program.lock", LockScope::process, std::chrono::milliseconds(0))
                  : lock_folder_itself(link, std::chrono::milliseconds(0));
      return static_cast<bool>(kept);
    });
    ASSERT_GT(other.pid, 0);
    ASSERT_TRUE(other.holds());
    const FolderLock refused = file ? lock_file_lock(real / "Program.lock", LockScope::thread, std::chrono::milliseconds(0))
                                    : lock_folder_itself(real, std::chrono::milliseconds(0));
    EXPECT_EQ(refused.state, LockState::busy) << state_name(refused.state);
    other.end('e');
  }
}

// A read-only folder (a read-only mount in a namespace of its own: the tests
// run as root) has no lock file to take: it is used without, at once; one
// that already holds the lock file is locked through it.
TEST(FolderLock, AReadOnlyFolderIsUsedWithoutALockUnlessItsFileIsThere) {
  LockScratch scratch;
  const fs::path bare = scratch.path / "bare";
  const fs::path with_file = scratch.path / "with-file";
  fs::create_directories(bare);
  fs::create_directories(with_file);
  std::ofstream(with_file / "Program.lock") << "pid 1\n";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(10);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(11);
    for (const fs::path& folder : {bare, with_file}) {
      if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
          ::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        ::_exit(12);
      }
    }
    if (::access((bare / "x").c_str(), F_OK) == 0 || ::open((bare / "x").c_str(), O_CREAT | O_WRONLY, 0644) >= 0) {
      ::_exit(13);
    }
    const FolderLock without = lock_file_lock(bare / "Program.lock", LockScope::thread, std::chrono::seconds(30));
    if (without.state != LockState::unavailable) ::_exit(20 + static_cast<int>(without.state));
    const FolderLock through = lock_file_lock(with_file / "Program.lock", LockScope::thread, std::chrono::seconds(30));
    if (through.state != LockState::held) ::_exit(30 + static_cast<int>(through.state));
    ::_exit(0);
  }
  const std::optional<int> status = wait_child_status(child);
  ASSERT_TRUE(status) << "the child in the read-only namespace did not end within the cap";
  ASSERT_TRUE(WIFEXITED(*status));
  if (WEXITSTATUS(*status) >= 10 && WEXITSTATUS(*status) < 20) {
    GTEST_SKIP() << "no read-only bind mount in a private namespace here (step " << WEXITSTATUS(*status) << ")";
  }
  EXPECT_EQ(WEXITSTATUS(*status), 0) << "20 + state: the bare folder; 30 + state: the folder with its lock file";
}

// Threads of one run: the thread holding a lock takes it again at once;
// another thread waits for it as another run would.
TEST(FolderLock, TheHoldingThreadTakesItAgainAndAnotherThreadWaits) {
  LockScratch scratch;
  FolderLock first = lock_folder_itself(scratch.path, std::chrono::milliseconds(0));
  ASSERT_EQ(first.state, LockState::held);
  {
    const FolderLock again = lock_folder_itself(scratch.path, std::chrono::milliseconds(0));
    EXPECT_EQ(again.state, LockState::held) << state_name(again.state);
  }
  LockState other_state = LockState::held;
  std::thread([&] {
    other_state = lock_folder_itself(scratch.path, std::chrono::milliseconds(0)).state;
  }).join();
  EXPECT_EQ(other_state, LockState::busy) << state_name(other_state);
  // Still held after the inner hold went: another run is kept out.
  OtherRun outside([&] { return static_cast<bool>(lock_folder_itself(scratch.path, std::chrono::milliseconds(0))); });
  ASSERT_GT(outside.pid, 0);
  EXPECT_FALSE(outside.holds());
  outside.end('e');
  first = FolderLock();
  std::thread([&] {
    other_state = lock_folder_itself(scratch.path, std::chrono::milliseconds(0)).state;
  }).join();
  EXPECT_EQ(other_state, LockState::held) << state_name(other_state);
}

// A restart: the run holding the locks (a lock file and its folder's own)
// starts the program in its place (exec). They stay held all along (another
// run is kept out before the new program takes them), and the new program
// takes them over at once.
constexpr const char* kHandOverVariable = "FOLDER_LOCK_HAND_OVER";

TEST(FolderLockHandOver, Child) {
  const char* setting = std::getenv(kHandOverVariable);
  if (setting == nullptr) GTEST_SKIP() << "runs only as the program a restart starts";
  // "<lock path>\t<ready fd>\t<go fd>"
  const std::string text = setting;
  const std::size_t first = text.find('\t');
  const std::size_t second = text.find('\t', first + 1);
  const fs::path lock_path = text.substr(0, first);
  const int ready = std::atoi(text.substr(first + 1, second - first - 1).c_str());
  const int go = std::atoi(text.substr(second + 1).c_str());
  // What the restarted program does first: the lock it was handed no longer
  // passes on to a program it starts in turn.
  keep_handed_over_locks();
  for (const fs::path& locked : {lock_path, lock_path.parent_path()}) {
    struct stat lock_status {};
    if (::stat(locked.c_str(), &lock_status) != 0) ::_exit(6);
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd")) {
      const int fd = std::atoi(entry.path().filename().c_str());
      struct stat status {};
      if (::fstat(fd, &status) != 0 || status.st_ino != lock_status.st_ino || status.st_dev != lock_status.st_dev) {
        continue;
      }
      if ((::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) ::_exit(7);
    }
  }
  char word = 'r';
  if (::write(ready, &word, 1) != 1) ::_exit(2);
  if (!read_byte(go)) ::_exit(3);
  const FolderLock folder =
      lock_folder_itself(lock_path.parent_path(), std::chrono::milliseconds(0), LockScope::process);
  const FolderLock taken = lock_file_lock(lock_path, LockScope::process, std::chrono::milliseconds(0));
  word = taken && folder ? 'h' : 'n';
  if (::write(ready, &word, 1) != 1) ::_exit(2);
  if (!read_byte(go)) ::_exit(3);
  ::_exit(0);
}

TEST(FolderLockHandOver, ARestartKeepsTheLockAndTakesItOver) {
  LockScratch scratch;
  const fs::path lock_path = scratch.path / "Program.lock";
  int ready_pipe[2];
  int go_pipe[2];
  ASSERT_EQ(::pipe(ready_pipe), 0);
  ASSERT_EQ(::pipe(go_pipe), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    static FolderLock kept;
    static FolderLock kept_folder;
    kept = lock_file_lock(lock_path, LockScope::process, std::chrono::milliseconds(0));
    kept_folder = lock_folder_itself(scratch.path, std::chrono::milliseconds(0), LockScope::process);
    if (!kept || !kept_folder) ::_exit(4);
    const std::string setting =
        lock_path.string() + "\t" + std::to_string(ready_pipe[1]) + "\t" + std::to_string(go_pipe[0]);
    ::setenv(kHandOverVariable, setting.c_str(), 1);
    // The whole program runs the one case, whatever shard this one is.
    ::unsetenv("GTEST_TOTAL_SHARDS");
    ::unsetenv("GTEST_SHARD_INDEX");
    std::string self = "farrow-test";
    std::string filter = "--gtest_filter=FolderLockHandOver.Child";
    char* const argv[] = {self.data(), filter.data(), nullptr};
    keep_process_locks_on_exec(true);
    ::execv("/proc/self/exe", argv);
    ::_exit(5);
  }
  ::close(ready_pipe[1]);
  ::close(go_pipe[0]);
  ASSERT_EQ(read_byte(ready_pipe[0]), 'r') << "the restarted program never started";
  // The new program has not taken the lock yet, and nobody else can.
  const FolderLock between = lock_file_lock(lock_path, LockScope::thread, std::chrono::milliseconds(0));
  EXPECT_EQ(between.state, LockState::busy) << state_name(between.state);
  EXPECT_EQ(between.holder.pid, child);
  EXPECT_EQ(lock_folder_itself(scratch.path, std::chrono::milliseconds(0)).state, LockState::busy);
  char word = 'g';
  ASSERT_EQ(::write(go_pipe[1], &word, 1), 1);
  EXPECT_EQ(read_byte(ready_pipe[0]), 'h') << "the restarted program could not take the lock over";
  const FolderLock still = lock_file_lock(lock_path, LockScope::thread, std::chrono::milliseconds(0));
  EXPECT_EQ(still.state, LockState::busy) << state_name(still.state);
  EXPECT_EQ(lock_folder_itself(scratch.path, std::chrono::milliseconds(0)).state, LockState::busy);
  ASSERT_EQ(::write(go_pipe[1], &word, 1), 1);
  const std::optional<int> status = wait_child_status(child);
  ASSERT_TRUE(status) << "the restarted program did not end within the cap";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  ::close(ready_pipe[0]);
  ::close(go_pipe[1]);
  EXPECT_EQ(lock_file_lock(lock_path, LockScope::thread, std::chrono::milliseconds(0)).state, LockState::held);
  EXPECT_EQ(lock_folder_itself(scratch.path, std::chrono::milliseconds(0)).state, LockState::held);
}

}  // namespace
}  // namespace velmora
