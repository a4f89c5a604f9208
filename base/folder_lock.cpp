#include "base/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/local_time.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

// One lock this process holds (or is taking), by the file's identity.
struct LockEntry {
  dev_t device = 0;
  ino_t inode = 0;
  pid_t pid = 0;  // the process that took it: a child made by fork holds nothing
  std::thread::id owner;
  bool whole_process = false;
  int count = 0;
  int fd = -1;
  bool taking = false;  // the flock is still being waited for
};

struct LockTable {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<LockEntry> entries;
};

// Never destroyed: a lock may be released by a static's destructor at exit.
LockTable& lock_table() {
  static LockTable* table = new LockTable;
  return *table;
}

std::atomic<LockWaitHook> lock_wait_hook{nullptr};
std::atomic<LockFault> lock_fault_hook{nullptr};

// Entries a fork copied from the parent are the parent's: their descriptors
// are closed here (never unlocked: the parent still holds the lock through
// its own descriptor). Called with the table's mutex held.
void drop_inherited_locks(LockTable& table) {
  const pid_t self = ::getpid();
  std::erase_if(table.entries, [self](const LockEntry& entry) {
    if (entry.pid == self) return false;
    if (entry.fd >= 0) ::close(entry.fd);
    return true;
  });
}

LockEntry* find_lock(LockTable& table, dev_t device, ino_t inode) {
  for (LockEntry& entry : table.entries) {
    if (entry.device == device && entry.inode == inode) return &entry;
  }
  return nullptr;
}

// The holder as the lock file says: "pid <n>", "started <text>" and "host
// <name>" lines.
LockHolder read_lock_holder(int fd) {
  LockHolder holder;
  char buffer[512];
  const ssize_t got = ::pread(fd, buffer, sizeof buffer, 0);
  if (got <= 0) return holder;
  std::string_view text(buffer, static_cast<std::size_t>(got));
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) break;  // a line being written
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    auto printable = [](std::string_view value) {
      return std::all_of(value.begin(), value.end(),
                         [](char c) { return static_cast<unsigned char>(c) >= 0x20 && c != 0x7F; });
    };
    if (line.starts_with("pid ")) {
      const std::string digits(line.substr(4));
      char* stop = nullptr;
      const long pid = std::strtol(digits.c_str(), &stop, 10);
      if (!digits.empty() && *stop == '\0' && pid > 0) holder.pid = pid;
    } else if (line.starts_with("started ") && printable(line.substr(8))) {
      holder.started = std::string(line.substr(8, 40));
    } else if (line.starts_with("host ") && printable(line.substr(5))) {
      holder.host = std::string(line.substr(5, 64));
    }
  }
  return holder;
}

// What the search for the holder of a lock file taken away looks at, at most:
// the kernel's list of locks, and the descriptors of the processes holding
// them.
constexpr std::size_t kLocksLookedAt = 4096;
constexpr std::size_t kDescriptorsLookedAt = 65536;

// The folder a lock file locks, as the file says ("folder <device>:<inode>"
// of the folder it was made in): the file still says it once it has been
// moved elsewhere or its name removed.
struct FolderIdentity {
  unsigned long long device = 0;
  unsigned long long inode = 0;
  bool operator==(const FolderIdentity&) const = default;
};

std::optional<FolderIdentity> folder_identity(const fs::path& folder) {
  struct stat status {};
  if (::stat(folder.empty() ? "." : folder.c_str(), &status) != 0) return std::nullopt;
  return FolderIdentity{static_cast<unsigned long long>(status.st_dev), static_cast<unsigned long long>(status.st_ino)};
}

std::optional<FolderIdentity> locked_folder_of(int fd) {
  char buffer[512];
  const ssize_t got = ::pread(fd, buffer, sizeof buffer, 0);
  if (got <= 0) return std::nullopt;
  std::string_view text(buffer, static_cast<std::size_t>(got));
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) break;
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (!line.starts_with("folder ")) continue;
    const std::string value(line.substr(7));
    FolderIdentity identity;
    char rest = 0;
    if (std::sscanf(value.c_str(), "%llu:%llu%c", &identity.device, &identity.inode, &rest) == 2) return identity;
    return std::nullopt;
  }
  return std::nullopt;
}

// The process that holds the flock of the file (device, inode) as this
// computer's kernel lists it, or 0 when it lists none (a lock taken on
// another computer over NFS is not listed here).
long locker_pid(dev_t device, ino_t inode) {
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    // "1: FLOCK  ADVISORY  WRITE 12345 fe:00:10953452 0 EOF"; a waiter's
    // line has "->" after the number.
    std::istringstream words(line);
    std::string number, kind, advisory, mode, pid, file;
    words >> number >> kind >> advisory >> mode >> pid >> file;
    if (kind != "FLOCK") continue;
    unsigned long major_number = 0;
    unsigned long minor_number = 0;
    unsigned long long inode_number = 0;
    if (std::sscanf(file.c_str(), "%lx:%lx:%llu", &major_number, &minor_number, &inode_number) != 3) continue;
    if (major_number == major(device) && minor_number == minor(device) && inode_number == inode) {
      return std::strtol(pid.c_str(), nullptr, 10);
    }
  }
  return 0;
}

// Who holds the lock file: what it says, once that is the process the
// kernel lists as holding it (the holder writes it just after it took the
// lock, over what a run before it wrote: a short wait lets it finish); when
// the two never agree, the process the kernel lists, without its start. No
// value when the kernel lists no holder: it has let go since (or holds it on
// another computer).
std::optional<LockHolder> lock_holder_of(int fd, dev_t device, ino_t inode) {
  long locker = 0;
  for (int attempt = 0; attempt < 50; ++attempt) {
    const LockHolder holder = read_lock_holder(fd);
    locker = locker_pid(device, inode);
    if (locker == 0) return std::nullopt;
    if (holder.pid == locker) return holder;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  LockHolder listed;
  listed.pid = locker;
  return listed;
}

// The run that holds the lock of a file that stood at path and has been
// taken away since (removed, moved to another name or folder, or another
// file moved over its name, by a person, a file manager's trash or a
// clean-up tool): that run still keeps the folder, though no name leads to
// its file any more. Found among the processes this computer's kernel lists
// as holding a lock on the same device, through their descriptors: a locked
// file that says it locks this folder (whatever path reaches the folder:
// through a link or a bind mount), or one whose name there reads
// "<path> (deleted)". No value when there is none (or none this process may
// look into).
std::optional<LockHolder> holder_of_taken_away(const fs::path& path, dev_t device) {
  std::error_code error;
  const fs::path folder = fs::canonical(path.parent_path().empty() ? fs::path(".") : path.parent_path(), error);
  if (error) return std::nullopt;
  const std::string gone = (folder / path.filename()).string() + " (deleted)";
  const std::optional<FolderIdentity> own_folder = folder_identity(folder);
  const long self = static_cast<long>(::getpid());
  std::vector<std::pair<long, unsigned long long>> locks;  // (process, inode)
  std::ifstream listed("/proc/locks");
  for (std::string line; std::getline(listed, line) && locks.size() < kLocksLookedAt;) {
    std::istringstream words(line);
    std::string number, kind, advisory, mode, pid, file;
    words >> number >> kind >> advisory >> mode >> pid >> file;
    if (kind != "FLOCK") continue;  // a waiter's line ("->") has no place here
    unsigned long major_number = 0;
    unsigned long minor_number = 0;
    unsigned long long inode_number = 0;
    if (std::sscanf(file.c_str(), "%lx:%lx:%llu", &major_number, &minor_number, &inode_number) != 3) continue;
    const long holder = std::strtol(pid.c_str(), nullptr, 10);
    if (major_number != major(device) || minor_number != minor(device) || holder <= 0 || holder == self) continue;
    locks.emplace_back(holder, inode_number);
  }
  // Each process once (it may hold many locks), and no more descriptors in
  // all than a bound: a desktop's other lock holders (browsers, mail, package
  // tools) are looked past, however many they are.
  std::sort(locks.begin(), locks.end());
  std::size_t descriptors_seen = 0;
  for (std::size_t first = 0; first < locks.size() && descriptors_seen < kDescriptorsLookedAt;) {
    const long pid = locks[first].first;
    std::size_t end = first;
    while (end < locks.size() && locks[end].first == pid) ++end;
    const auto begin_of = locks.begin() + static_cast<std::ptrdiff_t>(first);
    const auto end_of = locks.begin() + static_cast<std::ptrdiff_t>(end);
    first = end;
    const fs::path descriptors = fs::path("/proc") / std::to_string(pid) / "fd";
    for (fs::directory_iterator it(descriptors, error);
         !error && it != fs::directory_iterator() && descriptors_seen < kDescriptorsLookedAt; it.increment(error)) {
      ++descriptors_seen;
      // Only a file this process locks: its device and inode, followed
      // through the descriptor without opening it.
      struct stat target_status {};
      if (::stat(it->path().c_str(), &target_status) != 0 || !S_ISREG(target_status.st_mode) ||
          target_status.st_dev != device ||
          std::none_of(begin_of, end_of, [&](const std::pair<long, unsigned long long>& lock) {
            return lock.second == static_cast<unsigned long long>(target_status.st_ino);
          })) {
        continue;
      }
      const int fd = ::open(it->path().c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) continue;
      struct stat status {};
      bool same = ::fstat(fd, &status) == 0 && status.st_dev == target_status.st_dev &&
                  status.st_ino == target_status.st_ino;
      if (same) {
        const std::optional<FolderIdentity> locked = locked_folder_of(fd);
        char target[PATH_MAX];
        const ssize_t length = ::readlink(it->path().c_str(), target, sizeof target);
        same = (locked && own_folder && *locked == *own_folder) ||
               (length > 0 && std::string_view(target, static_cast<std::size_t>(length)) == gone);
      }
      LockHolder holder = same ? read_lock_holder(fd) : LockHolder{};
      ::close(fd);
      if (!same) continue;
      if (holder.pid != pid) holder = LockHolder{pid, {}, {}};
      return holder;
    }
    error.clear();
  }
  return std::nullopt;
}

std::string own_host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

LockHolder own_holder() {
  LockHolder holder;
  holder.pid = static_cast<long>(::getpid());
  holder.started = format_local_time(std::chrono::system_clock::now(), "%Y-%m-%d %H:%M:%S");
  holder.host = own_host_name();
  return holder;
}

// Writes who holds the lock into its file (a file opened only for reading,
// in a read-only folder, says nothing new). A file with another name besides
// (a hard link someone made to it) may be another file of the player's: it
// is locked, but never written.
void write_lock_holder(int fd, const fs::path& path) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || status.st_nlink != 1) return;
  const LockHolder self = own_holder();
  std::string text = "pid " + std::to_string(self.pid) + "\nstarted " + self.started + "\nhost " + self.host + "\n";
  if (const std::optional<FolderIdentity> folder = folder_identity(path.parent_path())) {
    text += "folder " + std::to_string(folder->device) + ":" + std::to_string(folder->inode) + "\n";
  }
  if (::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size())) {
    (void)::ftruncate(fd, static_cast<off_t>(text.size()));
  }
}

// What opening the lock's file or folder came to.
struct LockOpen {
  int fd = -1;
  LockState failure = LockState::unavailable;  // when fd is -1
};

// Opens the lock file at path, made when missing, never through a link: a
// link at the name is removed (only the link) and the file made afresh. In a
// folder that cannot be written the file is opened for reading, where it
// already stands.
LockOpen open_lock_file(const fs::path& path) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd < 0 && errno == ELOOP) {
      struct stat status {};
      if (::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode) && ::unlink(path.c_str()) != 0) return {};
      continue;
    }
    if (fd < 0 && errno == EISDIR) return {-1, LockState::in_the_way};
    if (fd < 0 && (errno == EROFS || errno == EACCES || errno == EPERM || errno == ENOSPC || errno == EDQUOT)) {
      fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }
    struct stat status {};
    if (fd < 0) {
      // What cannot be opened at all (a socket) is in the way as well.
      const bool other = ::lstat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode) && !S_ISLNK(status.st_mode);
      return {-1, other ? LockState::in_the_way : LockState::unavailable};
    }
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
      ::close(fd);
      return {-1, LockState::in_the_way};
    }
    return {fd, LockState::held};
  }
  return {};
}

LockOpen open_lock_folder(const fs::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return {fd, LockState::unavailable};
}

// A descriptor of the same file that this process had when it was started in
// place of the run that held the lock (exec keeps descriptors that do not
// close on exec): that descriptor holds the lock. -1 when there is none.
int inherited_lock(int fd, dev_t device, ino_t inode) {
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd", error)) {
    const int other = std::atoi(entry.path().filename().c_str());
    if (other == fd || other < 0) continue;
    const int flags = ::fcntl(other, F_GETFD);
    if (flags < 0) continue;
    struct stat status {};
    if (::fstat(other, &status) != 0 || status.st_dev != device || status.st_ino != inode) continue;
    // Only the description that holds the lock takes it again at once.
    if (::flock(other, LOCK_EX | LOCK_NB) != 0) continue;
    ::fcntl(other, F_SETFD, flags | FD_CLOEXEC);
    return other;
  }
  return -1;
}

using Clock = std::chrono::steady_clock;

constexpr int kTakeAttempts = 4;

std::optional<Clock::time_point> deadline_after(std::chrono::milliseconds wait) {
  if (wait == kWaitForever) return std::nullopt;
  return Clock::now() + wait;
}

void tell_waiting(const fs::path& path, bool& told) {
  if (told) return;
  told = true;
  if (const LockWaitHook hook = lock_wait_hook.load(std::memory_order_acquire)) hook(path);
}

// The folders said to be used without a lock, each said once for the whole
// process.
struct UnlockedFolders {
  std::mutex mutex;
  std::vector<std::string> said;
};

UnlockedFolders& unlocked_folders() {
  static UnlockedFolders* folders = new UnlockedFolders;  // never destroyed: a lock may be taken at exit
  return *folders;
}

void note_unlocked_folder(const fs::path& folder, int error) {
  const std::string name = (folder.empty() ? fs::path(".") : folder).string();
  UnlockedFolders& folders = unlocked_folders();
  {
    std::lock_guard<std::mutex> guard(folders.mutex);
    if (std::find(folders.said.begin(), folders.said.end(), name) != folders.said.end()) return;
    // A bound on what is remembered: past it the note may come again.
    if (folders.said.size() >= 1024) folders.said.clear();
    folders.said.push_back(name);
  }
  std::cerr << "note: the folder \"" << name << "\" cannot be locked (" << std::generic_category().message(error)
            << "): it is used without a lock, so start only one run of the program with it at a time\n";
}

// Takes the flock of fd: held (fd may have been swapped for an inherited
// descriptor that holds it), busy, or unavailable (the file system has no
// locks). Waits up to the deadline.
LockState flock_until(int& fd, bool file, LockScope scope, dev_t device, ino_t inode,
                      std::optional<Clock::time_point> deadline, const fs::path& path, bool& told) {
  const fs::path folder = file ? path.parent_path() : path;
  for (;;) {
    if (take_flock(fd, path, folder) == 0) return LockState::held;
    if (errno != EWOULDBLOCK) return LockState::unavailable;
    if (file && scope == LockScope::process) {
      if (const int handed = inherited_lock(fd, device, inode); handed >= 0) {
        ::close(fd);
        fd = handed;
        return LockState::held;
      }
    }
    if (deadline && Clock::now() >= *deadline) return LockState::busy;
    tell_waiting(path, told);
    if (!deadline) return take_flock(fd, path, folder, true) == 0 ? LockState::held : LockState::unavailable;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
    std::this_thread::sleep_for(std::clamp(left, std::chrono::milliseconds(1), std::chrono::milliseconds(20)));
  }
}

}  // namespace

FolderLock take_lock(const fs::path& path, bool file, LockScope scope, std::chrono::milliseconds wait) {
  FolderLock lock;
  lock.path = path;
  const std::optional<Clock::time_point> deadline = deadline_after(wait);
  bool told = false;
  // A lock file replaced while it was taken (it is never removed by the
  // program, but a person may), or one whose holder let go before it could
  // be named, is taken again at its name.
  for (int attempt = 0; attempt < kTakeAttempts; ++attempt) {
    LockOpen opened = file ? open_lock_file(path) : open_lock_folder(path);
    if (opened.fd < 0) {
      lock.state = opened.failure;
      return lock;
    }
    int fd = opened.fd;
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
      ::close(fd);
      return lock;
    }
    LockTable& table = lock_table();
    {
      std::unique_lock<std::mutex> guard(table.mutex);
      drop_inherited_locks(table);
      for (;;) {
        LockEntry* entry = find_lock(table, status.st_dev, status.st_ino);
        if (entry == nullptr) break;
        if (!entry->taking && (entry->whole_process || entry->owner == std::this_thread::get_id())) {
          ++entry->count;
          if (scope == LockScope::process) entry->whole_process = true;
          ::close(fd);
          lock.state = LockState::held;
          lock.device_ = status.st_dev;
          lock.inode_ = status.st_ino;
          lock.counted_ = true;
          return lock;
        }
        // Another thread of this run holds it.
        if (deadline && Clock::now() >= *deadline) {
          ::close(fd);
          lock.state = LockState::busy;
          lock.holder.pid = static_cast<long>(::getpid());
          return lock;
        }
        guard.unlock();
        tell_waiting(path, told);
        guard.lock();
        if (deadline) {
          table.changed.wait_until(guard, *deadline);
        } else {
          table.changed.wait(guard);
        }
      }
      table.entries.push_back({status.st_dev, status.st_ino, ::getpid(), std::this_thread::get_id(),
                               scope == LockScope::process, 1, -1, true});
    }
    LockState taken = flock_until(fd, file, scope, status.st_dev, status.st_ino, deadline, path, told);
    // The file may have been replaced at its name while this waited.
    bool replaced = false;
    if (taken == LockState::held && file) {
      struct stat now {};
      replaced = ::lstat(path.c_str(), &now) != 0 || now.st_dev != status.st_dev || now.st_ino != status.st_ino;
    }
    // The file at the name is locked now, but the run that held the one taken
    // away from it before still holds that one: this waits for it as for any
    // holder (without counting a try), or is told who it is.
    bool holder_elsewhere = false;
    bool named = false;
    if (taken == LockState::held && file && !replaced) {
      if (const std::optional<LockHolder> other = holder_of_taken_away(path, status.st_dev)) {
        holder_elsewhere = !deadline || Clock::now() < *deadline;
        if (!holder_elsewhere) {
          taken = LockState::busy;
          lock.holder = *other;
          named = true;
        }
      }
    }
    bool holder_gone = false;
    if (taken == LockState::busy && file && !named) {
      const std::optional<LockHolder> holder = lock_holder_of(fd, status.st_dev, status.st_ino);
      // A holder that has let go since is tried again; one no kernel here
      // lists (over NFS) is known only by what it wrote.
      holder_gone = !holder && attempt + 1 < kTakeAttempts;
      lock.holder = holder ? *holder : read_lock_holder(fd);
    }
    std::unique_lock<std::mutex> guard(table.mutex);
    LockEntry* entry = find_lock(table, status.st_dev, status.st_ino);
    if (taken != LockState::held || replaced || holder_elsewhere) {
      std::erase_if(table.entries, [&](const LockEntry& e) { return &e == entry; });
      ::close(fd);
      table.changed.notify_all();
      guard.unlock();
      if (holder_elsewhere) {
        tell_waiting(path, told);
        const auto left = deadline ? std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now())
                                   : std::chrono::milliseconds(20);
        std::this_thread::sleep_for(std::clamp(left, std::chrono::milliseconds(1), std::chrono::milliseconds(20)));
        --attempt;
        continue;
      }
      if (replaced || holder_gone) continue;
      lock.state = taken;
      return lock;
    }
    if (file) write_lock_holder(fd, path);
    entry->fd = fd;
    entry->taking = false;
    lock.state = LockState::held;
    lock.device_ = status.st_dev;
    lock.inode_ = status.st_ino;
    lock.counted_ = true;
    return lock;
  }
  return lock;
}

FolderLock::FolderLock(FolderLock&& other) noexcept
    : state(other.state),
      holder(std::move(other.holder)),
      path(std::move(other.path)),
      device_(other.device_),
      inode_(other.inode_),
      counted_(other.counted_) {
  other.counted_ = false;
  other.state = LockState::unavailable;
}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    release();
    state = other.state;
    holder = std::move(other.holder);
    path = std::move(other.path);
    device_ = other.device_;
    inode_ = other.inode_;
    counted_ = other.counted_;
    other.counted_ = false;
    other.state = LockState::unavailable;
  }
  return *this;
}

FolderLock::~FolderLock() { release(); }

void FolderLock::release() {
  if (!counted_) return;
  counted_ = false;
  LockTable& table = lock_table();
  std::lock_guard<std::mutex> guard(table.mutex);
  drop_inherited_locks(table);
  LockEntry* entry = find_lock(table, device_, inode_);
  if (entry == nullptr || --entry->count > 0) return;
  // Closing the last descriptor drops the flock (never LOCK_UN, which would
  // also drop it for a process that shares the descriptor).
  ::close(entry->fd);
  std::erase_if(table.entries, [&](const LockEntry& e) { return &e == entry; });
  table.changed.notify_all();
}

FolderLock lock_file_lock(const fs::path& path, LockScope scope, std::chrono::milliseconds wait) {
  return take_lock(path, true, scope, wait);
}

FolderLock lock_folder_itself(const fs::path& folder, std::chrono::milliseconds wait) {
  return take_lock(folder, false, LockScope::thread, wait);
}

bool lock_file_held(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return false;
  LockTable& table = lock_table();
  std::lock_guard<std::mutex> guard(table.mutex);
  drop_inherited_locks(table);
  const LockEntry* entry = find_lock(table, status.st_dev, status.st_ino);
  return entry != nullptr && !entry->taking;
}

void keep_process_locks_on_exec(bool keep) {
  LockTable& table = lock_table();
  std::lock_guard<std::mutex> guard(table.mutex);
  for (const LockEntry& entry : table.entries) {
    if (!entry.whole_process || entry.taking || entry.pid != ::getpid()) continue;
    const int flags = ::fcntl(entry.fd, F_GETFD);
    if (flags >= 0) ::fcntl(entry.fd, F_SETFD, keep ? flags & ~FD_CLOEXEC : flags | FD_CLOEXEC);
  }
}

void keep_handed_over_locks() {
  const std::string self = std::to_string(::getpid());
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd", error)) {
    const int fd = std::atoi(entry.path().filename().c_str());
    const int flags = ::fcntl(fd, F_GETFD);
    if (fd <= 2 || flags < 0 || (flags & FD_CLOEXEC) != 0) continue;
    // "lock:\t1: FLOCK  ADVISORY  WRITE <pid> <device:inode> 0 EOF"
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    for (std::string line; std::getline(info, line);) {
      std::istringstream words(line);
      std::string tag, number, kind, advisory, mode, pid;
      words >> tag >> number >> kind >> advisory >> mode >> pid;
      if (tag == "lock:" && kind == "FLOCK" && pid == self) {
        ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        break;
      }
    }
  }
}

int take_flock(int fd, const fs::path& path, const fs::path& folder, bool wait) {
  const LockFault lock_fault = lock_fault_hook.load(std::memory_order_acquire);
  if (const std::error_code fault = lock_fault != nullptr ? lock_fault(path) : std::error_code()) {
    errno = fault.value();
  } else {
    for (;;) {
      if (::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB) == 0) return 0;
      if (errno != EINTR) break;
    }
  }
  const int error = errno;
  if (error != EWOULDBLOCK) note_unlocked_folder(folder, error);
  errno = error;
  return -1;
}

std::string holder_text(const LockHolder& holder) {
  if (holder.pid == 0) return {};
  std::string text = "process " + std::to_string(holder.pid);
  if (!holder.host.empty() && holder.host != own_host_name()) text += " on " + holder.host;
  if (!holder.started.empty()) text += ", started " + holder.started;
  return text;
}

void set_lock_wait_hook(LockWaitHook hook) { lock_wait_hook.store(hook, std::memory_order_release); }

void set_lock_fault(LockFault fault) { lock_fault_hook.store(fault, std::memory_order_release); }

}  // namespace velmora
