#pragma once

// The one way the program writes a file. Nothing is ever written through a
// link, and nothing is left half-written under a file's own name:
//
// - A file replaced whole (settings, caches, dumps, pictures, saves) is first
//   written under its name plus a temporary suffix (".part"; ".tmp" for save
//   files, ".partial" for caches), forced to the disk, and then renamed over
//   the target: replace_file, or write_part_file and rename_file for callers
//   that rename several files together.
// - A file written as a stream (the log, the WAV dump, the packet capture, a
//   copy into a fresh folder) is created afresh at its own name with
//   create_part_file; a report that must never replace an earlier one is
//   created with create_new_file.
// - A file the guest writes in place on its memory stick is opened with
//   open_in_place.
//
// A file is always created afresh, never opened as it stands: whatever is at
// its path (a file an interrupted run left, or a link someone planted there)
// is removed first, the link itself and never what it points to, and the file
// is then created with O_CREAT | O_EXCL | O_NOFOLLOW. A partial file another
// run is writing is not removed: it is locked while it is open.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>

namespace velmora {

// ---- Descriptors ----

// Owns one open file descriptor and closes it at the end of its life.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held (if any) and takes fd; false when closing the
  // old one reported an error (a write that never reached the disk).
  bool reset(int fd = -1);

 private:
  int fd_ = -1;
};

// ---- Creating ----

// Removes what stands at the path and creates an empty file there (mode
// 0644 before the umask unless mode says otherwise, close-on-exec), open for
// writing, or for reading and writing when readable is set. The file is
// locked (flock) while it is open: a file at the path that another writer
// (another run of the program) holds open so is never removed, and -1 comes
// back with errno EBUSY. Returns the descriptor, or -1 with errno telling
// why: the removal's reason when something at the path could not be removed
// (a folder, for example), else the creation's.
int create_part_file(const std::filesystem::path& path, bool readable = false, unsigned mode = 0644);

// Creates a new file open for writing, never replacing anything: -1 with errno
// EEXIST when anything (a link included) stands at the path.
int create_new_file(const std::filesystem::path& path, unsigned mode = 0644);

// Opens a file where it stands, with the open(2) flags given (O_CREAT creates
// it with mode 0666 before the umask), never through a link at its name: a
// link there fails with errno ELOOP. For files written in place.
int open_in_place(const std::filesystem::path& path, int flags);

// ---- Writing ----

// Writes all bytes to the descriptor, retrying after interruptions; the error
// of the first failed write, or none.
std::error_code write_all(int fd, std::span<const unsigned char> bytes);
std::error_code write_all(int fd, std::string_view text);
// Writes all bytes at the offset without moving the file position.
std::error_code write_all_at(int fd, std::span<const unsigned char> bytes, std::uint64_t offset);

// Forces the file's data to the disk.
std::error_code sync_file(int fd);

// Creates the partial file as create_part_file does, writes the bytes,
// forces them to the disk and closes it. The error of the first step that
// failed, or none; on failure the partial file it made is removed again (and
// nothing it did not make: another writer's file at the path stays).
std::error_code write_part_file(const std::filesystem::path& path, std::span<const unsigned char> bytes);
std::error_code write_part_file(const std::filesystem::path& path, std::string_view text);

// Moves a file over another (replacing it, a link there itself and never what
// it points to).
std::error_code rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Gives an existing file a second name (a hard link): never follows a link,
// never replaces what stands at the new name.
std::error_code link_file(const std::filesystem::path& existing, const std::filesystem::path& new_name);

// Removes the name of a file (a link itself, never what it points to; never
// a folder). For callers that put several names in place together and must
// take them away again in a known order.
std::error_code remove_file(const std::filesystem::path& path);

// Removes a part file that a writer left behind (a file or a link at its
// name, never a folder), unless another writer is writing it right now:
// that file stays, and the error is EBUSY. No error when nothing is there.
std::error_code remove_part_file(const std::filesystem::path& path);

// Flushes the renames made in a folder (and the folders made in it) to the
// disk; the error of the open or the sync, or none. A folder whose sync fails
// may lose those renames at a power cut: its caller's step has failed.
std::error_code flush_folder(const std::filesystem::path& folder);

// Makes folder and every missing folder on the way (never through a link at
// one it makes), each synced into its parent: the error of the first step
// that failed, or none. A folder already there is no failure.
std::error_code make_folders(const std::filesystem::path& folder);

// Replaces target whole: writes the bytes to target plus suffix (created
// afresh), forces them to the disk, renames that over target and flushes the
// folder. On failure the partial file it made is removed (another writer's
// stays), target is left as it was, and the error of the step that failed is
// returned.
std::error_code replace_file(const std::filesystem::path& target, std::span<const unsigned char> bytes,
                             std::string_view suffix = ".part");
std::error_code replace_file(const std::filesystem::path& target, std::string_view text,
                             std::string_view suffix = ".part");

// Copies the regular file source into a file created afresh at target (for a
// copy into a folder of its own that is renamed into place as a whole),
// forced to the disk. On failure target is removed again.
std::error_code copy_to_new_file(const std::filesystem::path& source, const std::filesystem::path& target);

// ---- Tests ----

// The steps a fault can be put into.
enum class FileStep { create, write, sync, rename, link, remove };
// Asked before each step of the functions above (path: the file created or
// opened, renamed, linked or removed, the folder flushed or made (a sync or a
// create); empty for a write or a file's sync, which know only the
// descriptor); a non-empty error makes the step fail with it. Null
// (the default) costs one atomic load per step. For tests only; replace it
// only while nothing is being written.
using FileFault = std::error_code (*)(FileStep step, const std::filesystem::path& path);
void set_file_fault(FileFault fault);
// Asks the fault for a step taken outside the functions above (the removal
// of a whole folder, for example); none when no fault is set.
std::error_code file_fault_at(FileStep step, const std::filesystem::path& path);

}  // namespace velmora
