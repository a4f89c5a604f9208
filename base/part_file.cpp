#include "base/part_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/folder_lock.h"

namespace velmora {
namespace {

std::atomic<FileFault> file_fault{nullptr};

// The fault a test put into this step, or none.
std::error_code fault(FileStep step, const std::filesystem::path& path) {
  const FileFault hook = file_fault.load(std::memory_order_acquire);
  return hook != nullptr ? hook(step, path) : std::error_code();
}

// Fails like the system call would, with the fault's error in errno.
int fail_with(const std::error_code& error) {
  errno = error.value();
  return -1;
}

std::error_code last_error() { return {errno, std::generic_category()}; }

const char* folder_text(const std::filesystem::path& folder) { return folder.empty() ? "." : folder.c_str(); }

}  // namespace

bool UniqueFd::reset(int fd) {
  bool closed = true;
  if (fd_ >= 0) closed = ::close(fd_) == 0;
  fd_ = fd;
  return closed;
}

namespace {

// Removes what stands at path before a part file is made there, unless it is
// a part file another writer (another run of the program) is writing right
// now: each one is locked while it is open (see create_part_file). Such a
// file stays, and -1 comes back with errno EBUSY; -1 with the unlink's errno
// when something could not be removed (a folder).
int remove_unless_being_written(const std::filesystem::path& path) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return errno == ENOENT ? 0 : -1;
    UniqueFd open_file;
    if (S_ISREG(status.st_mode)) {
      // Opened for writing, as a lock over NFS needs; never through a link
      // and never truncated.
      open_file.reset(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    }
    if (open_file) {
      if (take_flock(open_file.get(), path, path.parent_path()) != 0 && errno == EWOULDBLOCK) {
        errno = EBUSY;
        return -1;
      }
      // Still the file that was looked at: else look again.
      struct stat opened {};
      if (::fstat(open_file.get(), &opened) != 0 || opened.st_dev != status.st_dev || opened.st_ino != status.st_ino) {
        continue;
      }
    }
    // Removed while its lock (if any) is held here: no other writer takes the
    // name in between.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
    return 0;
  }
  errno = EBUSY;
  return -1;
}

}  // namespace

int create_part_file(const std::filesystem::path& path, bool readable, unsigned mode) {
  if (const std::error_code error = fault(FileStep::create, path)) return fail_with(error);
  const int access = readable ? O_RDWR : O_WRONLY;
  // The file is this writer's only once it is locked and still the one at
  // its name. Between its creation and its lock another writer's check may
  // take it for a leftover and put its own file there: then this one looks
  // again (and finds the other's file being written). A few rounds at most;
  // each needs another writer to come between two system calls.
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (remove_unless_being_written(path) != 0) return -1;
    UniqueFd file(
        ::open(path.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode)));
    if (!file) {
      // Another writer made it since it was removed: look at it again.
      if (errno == EEXIST) continue;
      return -1;
    }
    // Locked while it is open, so that no other writer removes it under this
    // one (a file system without locks writes it all the same, after a note).
    if (take_flock(file.get(), path, path.parent_path()) != 0) {
      // Another writer's check holds it, about to remove it.
      if (errno == EWOULDBLOCK) continue;
    }
    struct stat opened {};
    struct stat named {};
    if (::fstat(file.get(), &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
        opened.st_ino == named.st_ino) {
      return file.release();
    }
  }
  errno = EBUSY;
  return -1;
}

int create_new_file(const std::filesystem::path& path, unsigned mode) {
  if (const std::error_code error = fault(FileStep::create, path)) return fail_with(error);
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
}

int open_in_place(const std::filesystem::path& path, int flags) {
  if (const std::error_code error = fault(FileStep::create, path)) return fail_with(error);
  return ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0666);
}

std::error_code write_all(int fd, std::span<const unsigned char> bytes) {
  if (const std::error_code error = fault(FileStep::write, {})) return error;
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // A write that takes nothing would loop for ever; the disk is full.
    if (written == 0) return std::make_error_code(std::errc::no_space_on_device);
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

std::error_code write_all(int fd, std::string_view text) {
  return write_all(fd, std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

std::error_code write_all_at(int fd, std::span<const unsigned char> bytes, std::uint64_t offset) {
  if (const std::error_code error = fault(FileStep::write, {})) return error;
  while (!bytes.empty()) {
    const ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (written < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (written == 0) return std::make_error_code(std::errc::no_space_on_device);
    bytes = bytes.subspan(static_cast<std::size_t>(written));
    offset += static_cast<std::uint64_t>(written);
  }
  return {};
}

std::error_code sync_file(int fd) {
  if (const std::error_code error = fault(FileStep::sync, {})) return error;
  return ::fsync(fd) == 0 ? std::error_code() : last_error();
}

namespace {

// Removes the file at path if it is still the one made (by device and
// inode): never a file another writer has put there since, nor a folder.
void remove_made_file(const std::filesystem::path& path, const struct stat& made) {
  struct stat now {};
  if (::lstat(path.c_str(), &now) == 0 && S_ISREG(now.st_mode) && now.st_dev == made.st_dev &&
      now.st_ino == made.st_ino) {
    ::unlink(path.c_str());
  }
}

// write_part_file, telling which file it made.
std::error_code write_made_part_file(const std::filesystem::path& path, std::span<const unsigned char> bytes,
                                     struct stat& made) {
  UniqueFd file(create_part_file(path));
  // Nothing made: what stands there (another writer's file, a folder) stays.
  if (!file) return last_error();
  if (::fstat(file.get(), &made) != 0) made = {};
  std::error_code error = write_all(file.get(), bytes);
  if (!error) error = sync_file(file.get());
  // A close that fails may have lost what the sync did not catch.
  if (!file.reset() && !error) error = last_error();
  if (error) remove_made_file(path, made);
  return error;
}

}  // namespace

std::error_code write_part_file(const std::filesystem::path& path, std::span<const unsigned char> bytes) {
  struct stat made {};
  return write_made_part_file(path, bytes, made);
}

std::error_code write_part_file(const std::filesystem::path& path, std::string_view text) {
  return write_part_file(path, std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

std::error_code rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (const std::error_code error = fault(FileStep::rename, from)) return error;
  return ::rename(from.c_str(), to.c_str()) == 0 ? std::error_code() : last_error();
}

std::error_code link_file(const std::filesystem::path& existing, const std::filesystem::path& new_name) {
  if (const std::error_code error = fault(FileStep::link, existing)) return error;
  // linkat without AT_SYMLINK_FOLLOW links a link itself, never its target.
  return ::linkat(AT_FDCWD, existing.c_str(), AT_FDCWD, new_name.c_str(), 0) == 0 ? std::error_code() : last_error();
}

std::error_code remove_file(const std::filesystem::path& path) {
  if (const std::error_code error = fault(FileStep::remove, path)) return error;
  return ::unlink(path.c_str()) == 0 ? std::error_code() : last_error();
}

std::error_code remove_part_file(const std::filesystem::path& path) {
  if (const std::error_code error = fault(FileStep::remove, path)) return error;
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return errno == ENOENT ? std::error_code() : last_error();
  if (S_ISDIR(status.st_mode)) return std::make_error_code(std::errc::is_a_directory);
  return remove_unless_being_written(path) == 0 ? std::error_code() : last_error();
}

std::error_code flush_folder(const std::filesystem::path& folder) {
  if (const std::error_code error = fault(FileStep::sync, folder.empty() ? "." : folder)) return error;
  const UniqueFd fd(::open(folder_text(folder), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return last_error();
  return ::fsync(fd.get()) == 0 ? std::error_code() : last_error();
}

std::error_code make_folders(const std::filesystem::path& folder) {
  if (folder.empty()) return {};
  struct stat status {};
  if (::stat(folder.c_str(), &status) == 0) {
    return S_ISDIR(status.st_mode) ? std::error_code() : std::make_error_code(std::errc::not_a_directory);
  }
  if (errno != ENOENT) return last_error();
  const std::filesystem::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder) {
    if (const std::error_code error = make_folders(parent)) return error;
  }
  if (const std::error_code error = fault(FileStep::create, folder)) return error;
  if (::mkdir(folder.c_str(), 0755) != 0) {
    if (errno != EEXIST) return last_error();
    // Another run made it first; it still has to be a folder.
    if (::stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
      return std::make_error_code(std::errc::not_a_directory);
    }
    return {};
  }
  // The new folder is on the disk once its parent is.
  return flush_folder(parent.empty() ? std::filesystem::path(".") : parent);
}

std::error_code replace_file(const std::filesystem::path& target, std::span<const unsigned char> bytes,
                             std::string_view suffix) {
  std::filesystem::path part = target;
  part += suffix;
  struct stat made {};
  std::error_code error = write_made_part_file(part, bytes, made);
  if (error) return error;
  if ((error = rename_file(part, target))) {
    // Only what this call made: a folder in the way, or another writer's
    // partial file, stays.
    remove_made_file(part, made);
    return error;
  }
  // The file is in place; a folder that cannot be flushed may lose the
  // rename at a power cut, which its caller hears of.
  return flush_folder(target.parent_path());
}

std::error_code replace_file(const std::filesystem::path& target, std::string_view text, std::string_view suffix) {
  return replace_file(target, std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()), suffix);
}

std::error_code copy_to_new_file(const std::filesystem::path& source, const std::filesystem::path& target) {
  const UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return last_error();
  struct stat status {};
  if (::fstat(in.get(), &status) != 0) return last_error();
  if (!S_ISREG(status.st_mode)) return std::make_error_code(std::errc::invalid_argument);
  UniqueFd out(create_part_file(target));
  if (!out) return last_error();
  std::error_code error;
  unsigned char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(in.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      error = last_error();
      break;
    }
    if (got == 0) break;
    error = write_all(out.get(), std::span<const unsigned char>(buffer, static_cast<std::size_t>(got)));
    if (error) break;
  }
  if (!error) error = sync_file(out.get());
  if (!out.reset() && !error) error = last_error();
  if (error) ::unlink(target.c_str());
  return error;
}

void set_file_fault(FileFault fault_hook) { file_fault.store(fault_hook, std::memory_order_release); }

std::error_code file_fault_at(FileStep step, const std::filesystem::path& path) { return fault(step, path); }

}  // namespace velmora
