#include "base/folder_lock.h"

#include <fcntl.h>
#include <signal.h>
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
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/local_time.h"
#include "base/part_file.h"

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

// ---- What a lock file says, and who the kernel lists as holding a lock ----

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

// What the run holding a lock file wrote into it: "pid <n>", "started
// <text>", "host <name>", "folder <device>:<inode>" and "pidns <inode>" (the
// process namespace its pid is a number of) lines. Never more bytes than
// this are read.
constexpr std::size_t kRecordBytes = 512;

struct LockRecord {
  LockHolder holder;
  std::optional<FolderIdentity> folder;
  unsigned long long pid_namespace = 0;  // 0 when not said
};

LockRecord read_lock_record(int fd) {
  LockRecord record;
  char buffer[kRecordBytes];
  const ssize_t got = ::pread(fd, buffer, sizeof buffer, 0);
  if (got <= 0) return record;
  std::string_view text(buffer, static_cast<std::size_t>(got));
  auto printable = [](std::string_view value) {
    return std::all_of(value.begin(), value.end(),
                       [](char c) { return static_cast<unsigned char>(c) >= 0x20 && c != 0x7F; });
  };
  auto number = [](std::string_view value) -> unsigned long long {
    const std::string digits(value);
    char* stop = nullptr;
    const unsigned long long parsed = std::strtoull(digits.c_str(), &stop, 10);
    return !digits.empty() && digits[0] != '-' && *stop == '\0' ? parsed : 0;
  };
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) break;  // a line being written
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (line.starts_with("pid ")) {
      const unsigned long long pid = number(line.substr(4));
      if (pid > 0 && pid <= static_cast<unsigned long long>(LONG_MAX)) record.holder.pid = static_cast<long>(pid);
    } else if (line.starts_with("started ") && printable(line.substr(8))) {
      record.holder.started = std::string(line.substr(8, 40));
    } else if (line.starts_with("host ") && printable(line.substr(5))) {
      record.holder.host = std::string(line.substr(5, 64));
    } else if (line.starts_with("pidns ")) {
      record.pid_namespace = number(line.substr(6));
    } else if (line.starts_with("folder ") && !record.folder) {
      const std::string value(line.substr(7));
      FolderIdentity identity;
      char rest = 0;
      if (std::sscanf(value.c_str(), "%llu:%llu%c", &identity.device, &identity.inode, &rest) == 2) {
        record.folder = identity;
      }
    }
  }
  return record;
}

// The process namespace this process's pid is a number of (two sandboxed
// or containerised runs each count their processes from 1); 0 when unknown.
unsigned long long own_pid_namespace() {
  struct stat status {};
  if (::stat("/proc/self/ns/pid", &status) != 0) return 0;
  return static_cast<unsigned long long>(status.st_ino);
}

// A device as the kernel's list of locks names it ("fe:01").
struct ListedDevice {
  unsigned long major_number = 0;
  unsigned long minor_number = 0;
  bool operator==(const ListedDevice&) const = default;
};

// The devices under which /proc/locks may list a file of the file system
// that the file (fd) or folder (path) is on: the file system's own device, as
// /proc/self/mountinfo gives it for the mount, which is the one the kernel
// lists; and stat's, which is the same on most file systems but not on a
// btrfs subvolume (the subvolume's own) or a file of an overlay over several
// file systems (the layer's).
std::vector<ListedDevice> listed_devices(int fd, const char* path) {
  std::vector<ListedDevice> devices;
  struct statx info {};
  const int flags = path == nullptr ? AT_EMPTY_PATH : 0;
  if (::statx(path == nullptr ? fd : AT_FDCWD, path == nullptr ? "" : path, flags, STATX_MNT_ID, &info) != 0) {
    return devices;
  }
  devices.push_back({info.stx_dev_major, info.stx_dev_minor});
  if ((info.stx_mask & STATX_MNT_ID) == 0) return devices;
  const unsigned long long mount = info.stx_mnt_id;
  // "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw"
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    unsigned long long id = 0;
    unsigned long long parent = 0;
    ListedDevice device;
    if (std::sscanf(line.c_str(), "%llu %llu %lu:%lu", &id, &parent, &device.major_number, &device.minor_number) !=
            4 ||
        id != mount) {
      continue;
    }
    if (std::find(devices.begin(), devices.end(), device) == devices.end()) devices.push_back(device);
    break;
  }
  return devices;
}

// One holder's line of /proc/locks: "1: FLOCK  ADVISORY  WRITE 12345
// fe:00:10953452 0 EOF" (a waiter's has "->" after the number and is no
// holder's).
struct ListedLock {
  long pid = 0;
  ListedDevice device;
  unsigned long long inode = 0;
};

std::optional<ListedLock> listed_flock(const std::string& line) {
  char kind[16] = {};
  ListedLock lock;
  if (std::sscanf(line.c_str(), "%*d: %15s %*s %*s %ld %lx:%lx:%llu", kind, &lock.pid, &lock.device.major_number,
                  &lock.device.minor_number, &lock.inode) != 5 ||
      std::string_view(kind) != "FLOCK" || lock.pid <= 0) {
    return std::nullopt;
  }
  return lock;
}

// The process that holds the flock of the file (inode, on one of the
// devices) as this computer's kernel lists it, or 0 when it lists none (a
// lock taken on another computer over NFS, or by a process of another
// sandbox or container, is not listed here).
long locker_pid(const std::vector<ListedDevice>& devices, unsigned long long inode) {
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    const std::optional<ListedLock> lock = listed_flock(line);
    if (lock && lock->inode == inode &&
        std::find(devices.begin(), devices.end(), lock->device) != devices.end()) {
      return lock->pid;
    }
  }
  return 0;
}

// The process's number in the innermost process namespace it is in (the
// last of status's "NSpid:" numbers); 0 when unknown.
long innermost_pid(long pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("NSpid:")) continue;
    std::istringstream numbers(line.substr(6));
    long last = 0;
    for (long value = 0; numbers >> value;) last = value;
    return last;
  }
  return 0;
}

// Whether the process this computer's kernel lists as pid wrote the record:
// its number here, or, for a run in a sandbox or container within this
// one's, its number there.
bool wrote_record(long pid, const LockRecord& record) {
  if (record.holder.pid == pid) return true;
  const unsigned long long own = own_pid_namespace();
  return record.pid_namespace != 0 && own != 0 && record.pid_namespace != own && record.holder.pid != 0 &&
         innermost_pid(pid) == record.holder.pid;
}

// The command name and state of a process, from /proc/<pid>/stat:
// "1234 (name) S ...".
struct ProcessState {
  bool found = false;
  char state = '?';
  std::string command;
};

ProcessState process_state(long pid) {
  ProcessState result;
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat_file, line)) return result;
  const std::size_t open = line.find('(');
  const std::size_t close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open || close + 2 >= line.size()) {
    return result;
  }
  result.found = true;
  result.command = line.substr(open + 1, std::min<std::size_t>(close - open - 1, 64));
  for (char& c : result.command) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  result.state = line[close + 2];
  return result;
}

// Whether the process runs this program: the same program file, or, where
// that cannot be looked at (another user's process), the same command name.
bool runs_this_program(long pid, const ProcessState& state) {
  struct stat own {};
  struct stat other {};
  if (::stat("/proc/self/exe", &own) == 0 &&
      ::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &other) == 0) {
    return own.st_dev == other.st_dev && own.st_ino == other.st_ino;
  }
  return state.command == process_state(static_cast<long>(::getpid())).command;
}

// The holder a record names, once the kernel here lists it as pid: with this
// computer's number for it, and whether it is stopped.
LockHolder listed_holder(long pid, const LockRecord* record) {
  LockHolder holder;
  if (record != nullptr) holder = record->holder;
  holder.pid = pid;
  holder.elsewhere = false;
  const ProcessState state = process_state(pid);
  holder.stopped = state.state == 'T' || state.state == 't';
  if (record == nullptr && state.found && !runs_this_program(pid, state)) holder.program = state.command;
  if (record == nullptr && !state.found) {
    // /proc shows nothing of it: a process this system hides from this user,
    // or one that has ended.
    const bool exists = ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
    holder.unseen = exists;
    holder.ended = !exists;
  }
  return holder;
}

// What a record says of a holder the kernel here does not list: one in
// another process namespace is named by its number there.
LockHolder unlisted_holder(const LockRecord& record) {
  LockHolder holder = record.holder;
  const unsigned long long own = own_pid_namespace();
  holder.elsewhere = holder.pid != 0 && record.pid_namespace != 0 && own != 0 && record.pid_namespace != own;
  return holder;
}

// How long a run that has just taken a lock is given to write itself into
// its lock file, at most: this many looks, this far apart.
constexpr int kRecordWaits = 50;
constexpr std::chrono::milliseconds kRecordWait(10);

// Whether a holder named without what it wrote is to be waited for: a run of
// this program that has just taken the lock writes itself in next; another
// program, a run that is stopped or a process that has ended never does.
bool may_write_itself_in(const LockHolder& holder) {
  return holder.program.empty() && !holder.stopped && !holder.ended;
}

// Who holds the lock file: what it says, once that is the process the
// kernel lists as holding it (the holder writes it just after it took the
// lock, over what a run before it wrote: a short wait lets it finish); when
// the two never agree, the process the kernel lists, without its start. No
// value when the kernel lists no holder: it has let go since (or holds it on
// another computer, or in another sandbox or container). The kernel's list
// of every lock is read before the wait and after it, never at each look:
// its length is other programs' doing.
std::optional<LockHolder> lock_holder_of(int fd, const std::vector<ListedDevice>& devices, ino_t inode) {
  const long locker = locker_pid(devices, inode);
  if (locker == 0) return std::nullopt;
  LockHolder holder;
  for (int attempt = 0;; ++attempt) {
    const LockRecord record = read_lock_record(fd);
    if (wrote_record(locker, record)) return listed_holder(locker, &record);
    holder = listed_holder(locker, nullptr);
    if (!may_write_itself_in(holder) || attempt + 1 == kRecordWaits) {
      // Still the holder after the wait (or its end); else it let go (and is
      // tried again).
      if ((attempt > 0 || holder.ended) && locker_pid(devices, inode) != locker) return std::nullopt;
      return holder;
    }
    std::this_thread::sleep_for(kRecordWait);
  }
}

// What the search for the holder of a lock file taken away looks at, at most:
// the kernel's list of locks, and the descriptors of the processes holding
// them.
constexpr std::size_t kLocksLookedAt = 4096;
constexpr std::size_t kDescriptorsLookedAt = 65536;

// The record of the first file the process pid has open and locks (its
// inode among locked) that is no larger than a record and that matches
// (given the record and the name its descriptor reads) takes for the one
// looked for; no value when none does. Each descriptor looked at counts in
// seen, and none is looked at past the bound. A file is followed through
// its descriptor without opening it, by inode alone: its device there may
// be a layer's, not the one the kernel lists.
std::optional<LockRecord> record_among_descriptors(
    long pid, std::vector<unsigned long long> locked,
    const std::function<bool(const LockRecord&, std::string_view)>& matches, std::size_t& seen) {
  // Looked up once per descriptor: sorted, for a process that holds many.
  std::sort(locked.begin(), locked.end());
  std::error_code error;
  const fs::path descriptors = fs::path("/proc") / std::to_string(pid) / "fd";
  for (fs::directory_iterator it(descriptors, error);
       !error && it != fs::directory_iterator() && seen < kDescriptorsLookedAt; it.increment(error)) {
    ++seen;
    struct stat target_status {};
    if (::stat(it->path().c_str(), &target_status) != 0 || !S_ISREG(target_status.st_mode) ||
        target_status.st_size > static_cast<off_t>(kRecordBytes) ||
        !std::binary_search(locked.begin(), locked.end(), static_cast<unsigned long long>(target_status.st_ino))) {
      continue;
    }
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat status {};
    const bool same =
        ::fstat(fd, &status) == 0 && status.st_dev == target_status.st_dev && status.st_ino == target_status.st_ino;
    const LockRecord record = same ? read_lock_record(fd) : LockRecord{};
    ::close(fd);
    char target[PATH_MAX];
    const ssize_t length = ::readlink(it->path().c_str(), target, sizeof target);
    const std::string_view name(target, length > 0 ? static_cast<std::size_t>(length) : 0);
    if (same && matches(record, name)) return record;
  }
  return std::nullopt;
}

// The files and folders whose flock the process pid holds, by inode, as its
// descriptors show them (/proc/<pid>/fdinfo: a few reads per descriptor,
// however many locks other programs hold); readable is false where this
// process may not look into them (another user's, or one /proc hides).
std::vector<unsigned long long> flocked_by(long pid, bool& readable) {
  std::vector<unsigned long long> inodes;
  std::error_code error;
  const fs::path descriptors = fs::path("/proc") / std::to_string(pid) / "fdinfo";
  fs::directory_iterator it(descriptors, error);
  readable = !error;
  std::size_t seen = 0;
  for (; !error && it != fs::directory_iterator() && seen < kDescriptorsLookedAt; it.increment(error)) {
    ++seen;
    // "lock:\t1: FLOCK  ADVISORY  WRITE 1234 fe:01:5678 0 EOF"
    std::ifstream info(it->path());
    for (std::string line; std::getline(info, line);) {
      if (!line.starts_with("lock:\t")) continue;
      if (const std::optional<ListedLock> lock = listed_flock(line.substr(6)); lock && inodes.size() < kLocksLookedAt) {
        inodes.push_back(lock->inode);
      }
    }
  }
  return inodes;
}

// What the lock file at path says, read without taking its lock (nothing for
// anything but a regular file at the name).
LockRecord record_at(const fs::path& path) {
  LockRecord record;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return record;
  struct stat status {};
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) record = read_lock_record(fd);
  ::close(fd);
  return record;
}

// The run that holds the lock of a file that stood at path and has been
// taken away since (removed, moved to another name or folder, or another
// file moved over its name, by a person, a file manager's trash or a
// clean-up tool): that run still keeps the folder, though no name leads to
// its file any more. Found among the processes this computer's kernel lists
// as holding a lock on the file system of the lock file now at path (fd),
// through their descriptors: a locked file that says it locks this folder
// (whatever path reaches the folder: through a link or a bind mount), or
// one whose name there reads "<path> (deleted)". No value when there is none
// (or none this process may look into).
std::optional<LockHolder> holder_of_taken_away(const fs::path& path, int fd) {
  std::error_code error;
  const fs::path folder = fs::canonical(path.parent_path().empty() ? fs::path(".") : path.parent_path(), error);
  if (error) return std::nullopt;
  const std::string gone = (folder / path.filename()).string() + " (deleted)";
  const std::optional<FolderIdentity> own_folder = folder_identity(folder);
  const std::vector<ListedDevice> devices = listed_devices(fd, nullptr);
  const long self = static_cast<long>(::getpid());
  std::vector<std::pair<long, unsigned long long>> locks;  // (process, inode)
  std::ifstream listed("/proc/locks");
  for (std::string line; std::getline(listed, line) && locks.size() < kLocksLookedAt;) {
    const std::optional<ListedLock> lock = listed_flock(line);
    if (!lock || lock->pid == self || std::find(devices.begin(), devices.end(), lock->device) == devices.end()) {
      continue;
    }
    locks.emplace_back(lock->pid, lock->inode);
  }
  // Each process once (it may hold many locks), and no more descriptors in
  // all than a bound: a desktop's other lock holders (browsers, mail, package
  // tools) are looked past, however many they are.
  std::sort(locks.begin(), locks.end());
  const auto matches = [&](const LockRecord& record, std::string_view name) {
    return (record.folder && own_folder && *record.folder == *own_folder) || name == gone;
  };
  std::size_t descriptors_seen = 0;
  for (std::size_t first = 0; first < locks.size() && descriptors_seen < kDescriptorsLookedAt;) {
    const long pid = locks[first].first;
    std::vector<unsigned long long> locked;
    for (; first < locks.size() && locks[first].first == pid; ++first) locked.push_back(locks[first].second);
    std::optional<LockRecord> record = record_among_descriptors(pid, std::move(locked), matches, descriptors_seen);
    if (!record) continue;
    // A holder that has not written itself in yet is named by its number.
    if (!wrote_record(pid, *record)) record = LockRecord{};
    return listed_holder(pid, &*record);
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
  if (const unsigned long long pid_namespace = own_pid_namespace(); pid_namespace != 0) {
    text += "pidns " + std::to_string(pid_namespace) + "\n";
  }
  if (::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size())) {
    (void)::ftruncate(fd, static_cast<off_t>(text.size()));
  }
}

// What opening the lock's file or folder came to.
struct LockOpen {
  int fd = -1;
  LockState failure = LockState::unavailable;  // when fd is -1
  int error = 0;                               // unavailable: the errno, when known
};

// Opens the lock file at path, made when missing, never through a link: a
// link at the name is removed (only the link) and the file made afresh. A
// file that has another name as well (a hard link: the folder copied with
// cp -al, or joined with another folder's lock file by a de-duplicating
// tool) is not this folder's: a fresh file takes the name, and the file its
// other names lead to stays as it is. In a folder that cannot be written the
// file is opened for reading, where it already stands.
LockOpen open_lock_file(const fs::path& path) {
  bool fresh_tried = false;
  for (int attempt = 0; attempt < 4; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd < 0 && errno == ELOOP) {
      struct stat status {};
      if (::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode) && ::unlink(path.c_str()) != 0) {
        return {-1, LockState::unavailable, errno};
      }
      continue;
    }
    if (fd < 0 && errno == EISDIR) return {-1, LockState::in_the_way};
    const bool writable = fd >= 0;
    int error = errno;
    if (fd < 0 && (errno == EROFS || errno == EACCES || errno == EPERM || errno == ENOSPC || errno == EDQUOT)) {
      fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      // Why it could not be had: not that it is missing, but that it could
      // not be made.
      if (fd < 0 && errno != ENOENT) error = errno;
    }
    struct stat status {};
    if (fd < 0) {
      // What cannot be opened at all (a socket) is in the way as well.
      const bool other = ::lstat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode) && !S_ISLNK(status.st_mode);
      return {-1, other ? LockState::in_the_way : LockState::unavailable, error};
    }
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
      ::close(fd);
      return {-1, LockState::in_the_way};
    }
    if (status.st_nlink > 1 && writable && !fresh_tried) {
      ::close(fd);
      fresh_tried = true;
      // Where no fresh file can be made, the file is locked as it is (and
      // never written).
      (void)replace_file(path, std::string_view());
      continue;
    }
    return {fd, LockState::held};
  }
  return {};
}

LockOpen open_lock_folder(const fs::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return {fd, LockState::unavailable, fd < 0 ? errno : 0};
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

// The folders said (or claimed, to be said in a caller's own words) to be
// used without a lock, each once for the whole process.
struct UnlockedFolders {
  std::mutex mutex;
  std::vector<std::string> said;
};

UnlockedFolders& unlocked_folders() {
  static UnlockedFolders* folders = new UnlockedFolders;  // never destroyed: a lock may be taken at exit
  return *folders;
}

// The folder as shown and remembered: "data" and "data/" are one.
std::string unlocked_folder_name(const fs::path& folder) {
  fs::path name = (folder.empty() ? fs::path(".") : folder).lexically_normal();
  if (!name.has_filename() && name.has_relative_path()) name = name.parent_path();
  return name.string();
}

// True the first time the folder is named here.
bool first_unlocked_note(const std::string& name) {
  UnlockedFolders& folders = unlocked_folders();
  std::lock_guard<std::mutex> guard(folders.mutex);
  if (std::find(folders.said.begin(), folders.said.end(), name) != folders.said.end()) return false;
  // A bound on what is remembered: past it the note may come again.
  if (folders.said.size() >= 1024) folders.said.clear();
  folders.said.push_back(name);
  return true;
}

void note_unlocked_folder(const fs::path& folder, int error) {
  const std::string name = unlocked_folder_name(folder);
  if (!first_unlocked_note(name)) return;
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
    if (scope == LockScope::process) {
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

// Whether this process holds the lock of the file or folder at path (a
// folder followed through a link, a file never); with this_thread, only a
// lock this thread holds (or one held for the whole process).
bool held_here(const fs::path& path, bool folder, bool this_thread) {
  const char* name = path.empty() ? "." : path.c_str();
  struct stat status {};
  if ((folder ? ::stat(name, &status) : ::lstat(name, &status)) != 0) return false;
  LockTable& table = lock_table();
  std::lock_guard<std::mutex> guard(table.mutex);
  drop_inherited_locks(table);
  const LockEntry* entry = find_lock(table, status.st_dev, status.st_ino);
  return entry != nullptr && !entry->taking &&
         (!this_thread || entry->whole_process || entry->owner == std::this_thread::get_id());
}

// Whether this thread holds the folder's own lock (or this process does, for
// every thread).
bool holds_folder_lock(const fs::path& folder) { return held_here(folder, true, true); }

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
      lock.error = opened.error;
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
    if (taken == LockState::unavailable) lock.error = errno;
    // The file may have been replaced at its name while this waited.
    bool replaced = false;
    if (taken == LockState::held && file) {
      struct stat now {};
      replaced = ::lstat(path.c_str(), &now) != 0 || now.st_dev != status.st_dev || now.st_ino != status.st_ino;
    }
    // The file at the name is locked now, but the run that held the one taken
    // away from it before still holds that one: this waits for it as for any
    // holder (without counting a try), or is told who it is. A caller that
    // holds the folder's own lock has kept out every run that holds it beside
    // its file: nothing is looked for.
    bool holder_elsewhere = false;
    bool named = false;
    if (taken == LockState::held && file && !replaced && !holds_folder_lock(path.parent_path())) {
      if (const std::optional<LockHolder> other = holder_of_taken_away(path, fd)) {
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
      const std::optional<LockHolder> holder = lock_holder_of(fd, listed_devices(fd, nullptr), status.st_ino);
      // A holder that has let go since is tried again; one no kernel here
      // lists (over NFS, or in another sandbox or container) is known only by
      // what it wrote.
      holder_gone = !holder && attempt + 1 < kTakeAttempts;
      lock.holder = holder ? *holder : unlisted_holder(read_lock_record(fd));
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
      error(other.error),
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
    error = other.error;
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

FolderLock lock_folder_itself(const fs::path& folder, std::chrono::milliseconds wait, LockScope scope) {
  return take_lock(folder, false, scope, wait);
}

std::optional<LockHolder> folder_lock_holder(const fs::path& folder, const fs::path& lock_file) {
  const char* name = folder.empty() ? "." : folder.c_str();
  struct stat status {};
  if (::stat(name, &status) != 0 || !S_ISDIR(status.st_mode)) return std::nullopt;
  const std::vector<ListedDevice> devices = listed_devices(-1, name);
  const std::optional<FolderIdentity> own_folder = folder_identity(folder);
  const auto ours = [&](const LockRecord& said, long pid) {
    return said.folder && own_folder && *said.folder == *own_folder && wrote_record(pid, said);
  };
  // The kernel's list of every lock is read before the wait and after it,
  // never at each look: its length is other programs' doing.
  const long pid = locker_pid(devices, static_cast<unsigned long long>(status.st_ino));
  if (pid == 0) return std::nullopt;
  // A run of the program holds its lock file beside: what that says, found
  // among its descriptors, or (where those may not be looked into) at the
  // lock file's name. One that has just taken the folder's lock takes its
  // lock file next and writes itself in: a short wait lets it (as for a lock
  // file's holder). One that cannot have the lock file, or is stopped, is
  // named by its number after that wait, or at once; another program by its
  // command name, at once.
  LockHolder holder;
  for (int attempt = 0;; ++attempt) {
    bool readable = false;
    std::vector<unsigned long long> locked = flocked_by(pid, readable);
    std::optional<LockRecord> record;
    if (readable) {
      std::size_t descriptors_seen = 0;
      record = record_among_descriptors(
          pid, std::move(locked), [&](const LockRecord& said, std::string_view) { return ours(said, pid); },
          descriptors_seen);
    } else if (const LockRecord said = lock_file.empty() ? LockRecord{} : record_at(lock_file); ours(said, pid)) {
      record = said;
    }
    if (record) return listed_holder(pid, &*record);
    holder = listed_holder(pid, nullptr);
    if (!may_write_itself_in(holder) || attempt + 1 == kRecordWaits) {
      // Still the holder after the wait (or its end); else it let go (and is
      // tried again).
      if ((attempt > 0 || holder.ended) && locker_pid(devices, static_cast<unsigned long long>(status.st_ino)) != pid) {
        return std::nullopt;
      }
      return holder;
    }
    std::this_thread::sleep_for(kRecordWait);
  }
}

std::optional<LockHolder> unlisted_lock_holder(const fs::path& path) {
  const LockRecord record = record_at(path);
  const std::optional<FolderIdentity> own_folder = folder_identity(path.parent_path());
  if (!record.folder || !own_folder || *record.folder != *own_folder) return std::nullopt;
  const LockHolder holder = unlisted_holder(record);
  const bool elsewhere = holder.elsewhere || (!holder.host.empty() && holder.host != own_host_name());
  if (holder.pid == 0 || !elsewhere) return std::nullopt;
  return holder;
}

bool folder_lock_held(const fs::path& folder) { return held_here(folder, true, false); }

bool lock_file_held(const fs::path& path) { return held_here(path, false, false); }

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
  const std::string number = std::to_string(holder.pid);
  std::string text = "process " + number;
  if (holder.elsewhere) {
    text += " of another sandbox or container, not this system's process " + number;
  } else if (!holder.host.empty() && holder.host != own_host_name()) {
    text += " on " + holder.host;
  }
  if (!holder.started.empty()) text += ", started " + holder.started;
  return text;
}

bool claim_unlocked_note(const fs::path& folder) { return first_unlocked_note(unlocked_folder_name(folder)); }

void set_lock_wait_hook(LockWaitHook hook) { lock_wait_hook.store(hook, std::memory_order_release); }

void set_lock_fault(LockFault fault) { lock_fault_hook.store(fault, std::memory_order_release); }

}  // namespace velmora
