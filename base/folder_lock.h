#pragma once

// Keeping two runs of the program (and two threads of one run) out of the
// same files. A lock is an flock(2): the system drops it when the last
// descriptor of the run that holds it closes, however the run ends (a crash,
// a kill, a power cut), so a lock is never left behind.
//
// Two kinds:
// - A lock file (lock_file_lock): a regular file at a name of the program's
//   own, opened with O_NOFOLLOW (a link planted at the name is removed, never
//   followed; anything else but a regular file there is in the way). The run
//   that holds it writes who it is into it (process id, start, computer), so
//   that another run can say which run holds it; never into a file that has
//   another name as well (a hard link to a file of the player's). The
//   file stays when the run ends: the next run takes it over (a file left by
//   a run that is gone holds no lock). A file taken away while a run holds
//   it (removed, or another moved over its name) still keeps the next run
//   out: the run holding the nameless file is found on this computer (unless
//   the caller holds the folder's own lock, which keeps out every run that
//   holds it beside its file). A file at the name that has another name as
//   well (a hard link: copied with cp -al, or joined by a de-duplicating
//   tool) may be another folder's lock file: a fresh file takes its name.
// - A folder's own lock (lock_folder_itself): an flock of the folder, taken
//   through its resolved form, so that a folder reached by two paths (a
//   link) is one lock.
//
// Within one process a lock is the thread's that took it: the same thread
// may take it again (the count goes up), another thread waits as another run
// would. A lock taken for the whole process (a run's lock) is every thread's.
//
// Where no lock can be had (a read-only folder without the lock file, a file
// system without locks), the state says so and the caller decides; nothing
// is waited for.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace velmora {

// Who holds a lock, as the run holding it wrote it in its lock file, or as
// this computer's kernel shows the process.
struct LockHolder {
  long pid = 0;         // 0 when not known
  std::string started;  // local time "2026-12-17 14:03:22"; empty when not known
  std::string host;     // the computer it runs on; empty when not known
  bool elsewhere = false;  // in another sandbox or container: pid is its number there, none here
  bool stopped = false;    // stopped (SIGSTOP, a job suspended in its terminal)
  std::string program;     // a process that is no run of this program: its command name
  // This system shows this user nothing of the process but its number (/proc
  // mounted with hidepid, another user's process): a run of this program or
  // another program, which is not known.
  bool unseen = false;
  // The process the kernel names as having taken the lock has ended: another
  // it left its descriptor to (one it started, for example) holds it still.
  bool ended = false;
};

enum class LockState {
  held,         // taken (or held already by this thread or process)
  busy,         // another run (or thread) holds it; holder says who, where known
  unavailable,  // no lock can be had here (read-only, no locks, gone): nothing waits
  in_the_way,   // something that is not the program's lock file stands at its name
};

enum class LockScope {
  thread,   // released when the FolderLock goes; other threads wait
  process,  // every thread's, and handed to the program a restart starts in place of this one
};

// The longest wait: no end.
inline constexpr std::chrono::milliseconds kWaitForever = std::chrono::milliseconds::max();

// One hold of a lock; released when the last hold of it in this process goes.
class FolderLock {
 public:
  FolderLock() = default;
  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();

  LockState state = LockState::unavailable;
  LockHolder holder;          // busy: who holds it, as far as known
  std::filesystem::path path;  // the lock file or the folder
  int error = 0;              // unavailable: why (the errno of the open or the flock), when known
  explicit operator bool() const { return state == LockState::held; }

 private:
  friend FolderLock take_lock(const std::filesystem::path&, bool, LockScope, std::chrono::milliseconds);
  void release();
  dev_t device_ = 0;
  ino_t inode_ = 0;
  bool counted_ = false;
};

// Takes the lock file at path (made when missing), waiting up to wait for
// another holder to let go (0: not at all). A lock a run held when it
// started this program in its place (exec, see keep_process_locks_on_exec)
// is taken over at once.
FolderLock lock_file_lock(const std::filesystem::path& path, LockScope scope, std::chrono::milliseconds wait);

// Takes the folder's own lock, waiting up to wait. A lock taken for the
// whole process is handed over at a restart as a lock file's is. Who holds
// it when it is busy is not looked for (see folder_lock_holder).
FolderLock lock_folder_itself(const std::filesystem::path& folder, std::chrono::milliseconds wait,
                              LockScope scope = LockScope::thread);

// Who holds the folder's own lock, as this computer's kernel lists it: a run
// of this program (what its lock file says, found among its descriptors or,
// where those may not be looked into, as lock_file at its name says it; or
// the process itself), or another program (its command name). A run that has
// just taken the folder's lock is given a moment (half a second at most) to
// write itself into its lock file. No value when the kernel here lists no
// holder (one in another sandbox or container, or on another computer), the
// holder let go meanwhile, or the folder cannot be looked at. Its cost does
// not grow with other programs' locks: the kernel's list of them is read
// twice at most.
std::optional<LockHolder> folder_lock_holder(const std::filesystem::path& folder,
                                             const std::filesystem::path& lock_file = {});

// What the lock file at path says of the run holding it, where that is a run
// this computer's kernel cannot show: one of another sandbox or container, or
// one on another computer. No value when it says nothing of such a run, or
// is no lock file of the folder it is in. Read without taking its lock.
std::optional<LockHolder> unlisted_lock_holder(const std::filesystem::path& path);

// Whether this process holds the lock file at path (for any thread).
bool lock_file_held(const std::filesystem::path& path);

// Whether this process holds the folder's own lock (for any thread).
bool folder_lock_held(const std::filesystem::path& folder);

// The locks taken for the whole process stay held by the program that exec
// starts in place of this one (keep, right before exec), or close with this
// image again (after an exec that failed).
void keep_process_locks_on_exec(bool keep);

// Called first thing by a program that a restart may have started in place
// of a run: the descriptors it was handed that hold that run's locks (see
// keep_process_locks_on_exec) close on exec again, so that no program it
// starts in turn keeps them held. They stay held here until they are taken
// over (lock_file_lock) or the program ends.
void keep_handed_over_locks();

// Takes the flock(2) of fd, the file or folder at path, as every lock of the
// program is taken: at once (LOCK_EX | LOCK_NB), or with wait until it is
// had. 0, or -1 with errno: EWOULDBLOCK while another holder has it. Any
// other failure (ENOLCK, EOPNOTSUPP: a file system that gives no locks, such
// as some network file systems) leaves folder used without a lock: the first
// time for each folder, one "note: " line on standard error says so. The
// lock-fault seam (set_lock_fault) is asked first.
int take_flock(int fd, const std::filesystem::path& path, const std::filesystem::path& folder, bool wait = false);

// "process 1234, started 2026-12-17 14:03:22" (with " on <host>" when the
// holder runs on another computer; "process 2 of another sandbox or
// container, not this system's process 2" when it runs in another process
// namespace), or empty text when nothing is known.
std::string holder_text(const LockHolder& holder);

// The note that a folder is used without a lock (see take_flock) is said once
// for the whole process. A caller that says it in its own words claims the
// folder first: true when nobody has said or claimed it yet; take_flock says
// nothing of it afterwards.
bool claim_unlocked_note(const std::filesystem::path& folder);

// For tests: asked (with the file or folder about to be locked) before each
// flock(2) that take_flock makes; a non-empty error makes it fail as flock
// would with that error (ENOLCK: a file system without locks). Null (the
// default) costs one atomic load. Apart from the file-fault seam
// (base/part_file.h), whose steps are the writes' own.
using LockFault = std::error_code (*)(const std::filesystem::path& path);
void set_lock_fault(LockFault fault);

// For tests: called (with the lock's path) each time a lock is found held
// elsewhere and the caller goes on to wait for it. Null (the default) calls
// nothing.
using LockWaitHook = void (*)(const std::filesystem::path& path);
void set_lock_wait_hook(LockWaitHook hook);

}  // namespace velmora
