#pragma once

// Opening and reading the local files the program uses itself (settings,
// texture-pack descriptions, translation strings, the executable, caches)
// and the memory-stick files the game opens. Only a regular file is ever
// kept open: a FIFO, a device, a socket or a folder at the path is refused
// without waiting for anything (the open never blocks, and the check is made
// on the opened file itself, so nothing can be swapped in between), and a
// file larger than the caller's limit is refused before a byte is read.

#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

namespace velmora {

// The largest text file of the program's own (settings.ini, textures.ini,
// translation strings): no real one comes near it.
inline constexpr std::uint64_t kTextFileLimit = std::uint64_t{16} << 20;
inline constexpr std::uint64_t kNoSizeLimit = std::numeric_limits<std::uint64_t>::max();

// Why a file was not opened or read.
enum class FileRefusal {
  none,
  missing,      // nothing at the path (or a component of it is no folder)
  folder,       // a folder
  not_regular,  // a FIFO, a device or a socket
  too_large,    // more bytes than the caller's limit
  unreadable,   // the host refused the open or a read failed
};

// An open regular file. The descriptor belongs to the record and is closed
// with it.
struct RegularFile {
  int fd = -1;
  std::uint64_t size = 0;  // the file's length at the open (also when it was too large)
  FileRefusal refusal = FileRefusal::missing;
  // When refused: the path and what was wrong, a phrase for messages
  // ("/data/settings.ini is a FIFO, not a regular file").
  std::string problem;

  RegularFile() = default;
  RegularFile(RegularFile&& other) noexcept;
  RegularFile& operator=(RegularFile&& other) noexcept;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  ~RegularFile();

  explicit operator bool() const { return fd >= 0; }
  // Hands the descriptor over to the caller, who closes it.
  int release();
};

// Opens path (links followed) with the given access and creation flags
// (O_CLOEXEC is added, and O_NONBLOCK for the open itself) and keeps the
// descriptor only when it names a regular file of at most limit bytes.
// The descriptor is left in blocking mode.
RegularFile open_regular_file(const std::filesystem::path& path, std::uint64_t limit = kNoSizeLimit,
                              int flags = O_RDONLY, mode_t mode = 0666);

// Makes buffer (the file buffer of a standard file stream) work on fd, which
// it then owns, so that a file opened and checked by open_regular_file is read
// through a stream without being opened a second time. False, with fd
// closed, when the descriptor cannot be taken over.
bool adopt_descriptor(std::filebuf& buffer, int fd, std::ios::openmode mode);

// A whole file's bytes, or why there are none.
struct FileBytes {
  FileRefusal refusal = FileRefusal::none;
  std::uint64_t size = 0;  // the file's length at the open (also when it was too large)
  bool opened = false;     // the file was opened (so an unreadable one failed in a read)
  std::string bytes;
  std::string problem;  // as RegularFile::problem
  explicit operator bool() const { return refusal == FileRefusal::none; }
};

// Reads a whole regular file of at most limit bytes (also when it grows
// while it is read).
FileBytes read_regular_file(const std::filesystem::path& path, std::uint64_t limit = kTextFileLimit);

// A size for messages: "512 bytes", "16 KiB", "3 GiB", "2.5 MiB".
std::string byte_size_text(std::uint64_t bytes);

}  // namespace velmora
