#pragma once

// Another program beside the one under test: "sleep", holding a folder's own
// lock (an flock of the folder, as a backup tool or a script's flock(1)
// might) until it is ended; and looks at a process from outside.

#include <sys/types.h>

#include <filesystem>
#include <functional>

namespace velmora::testing_support {

// Its pid once it runs as "sleep" with the folder's lock held; -1 when it
// could not take the lock or start within the cap (the case then fails,
// saying so).
pid_t start_folder_lock_holder(const std::filesystem::path& folder);

// Kills and reaps it; the case fails when it does not end within the cap.
void end_folder_lock_holder(pid_t pid);

// "sleep" holding the folder's lock that another process took and left to it
// (the taker started it with the folder's descriptor, then ended, as a
// killed flock(1) leaves its command): the kernel still names the taker,
// whose number is put in taker. Its pid, or -1 as start_folder_lock_holder.
pid_t start_left_lock_holder(const std::filesystem::path& folder, pid_t& taker);

// Kills it and waits for it to be gone (it is no child of the test's); the
// case fails when it outlives the cap.
void end_left_lock_holder(pid_t pid);

// The state letter /proc/<pid>/stat gives ('T' once the process is
// stopped), or '?'.
char process_state_letter(pid_t pid);

// True once what() holds, looked at every few milliseconds up to the cap of
// a helper process (kChildCap); false past it.
bool holds_within_cap(const std::function<bool()>& what);

}  // namespace velmora::testing_support
