/*
 * Opens local files under a size limit and reports a refused one as a kind plus a message.
 * open_regular_file does the checking: it looks at the path, opens it, examines the open
 * descriptor and hands that out in a RegularFile, which closes it. read_regular_file builds on it
 * and applies the limit again while reading, since the length seen at the open may be outdated by
 * then. For use through a stream, the descriptor can leave its record through release and go to
 * adopt_descriptor.
 */
#include "base/bounded_read.h"

#include <sys/stat.h>
#include <unistd.h>

#include <ext/stdio_filebuf.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#include "base/paths.h"

namespace velmora {
namespace {

constexpr std::size_t kReadPiece = 64 * 1024;

std::string kind_text(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO (named pipe)";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISDIR(mode)) return "a folder";
  return "something else";
}

std::string error_text(int error) { return std::generic_category().message(error); }

void refuse(RegularFile& file, FileRefusal refusal, std::string problem) {
  file.refusal = refusal;
  file.problem = std::move(problem);
}

void refuse_kind(RegularFile& file, const std::filesystem::path& path, mode_t mode) {
  refuse(file, S_ISDIR(mode) ? FileRefusal::folder : FileRefusal::not_regular,
         path_to_utf8(path) + " is " + kind_text(mode) + ", not a regular file");
}

}  // namespace

// The source is left with -1, so only one of the two destructors closes the descriptor.
RegularFile::RegularFile(RegularFile&& other) noexcept
    : fd(std::exchange(other.fd, -1)), size(other.size), refusal(other.refusal), problem(std::move(other.problem)) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
  // Without this test, assigning a record to itself would close its descriptor and then keep the
  // closed number.
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    fd = std::exchange(other.fd, -1);
    size = other.size;
    refusal = other.refusal;
    problem = std::move(other.problem);
  }
  return *this;
}

RegularFile::~RegularFile() {
  if (fd >= 0) ::close(fd);
}

// The record tests false afterwards, although its refusal stays as it was.
int RegularFile::release() { return std::exchange(fd, -1); }

RegularFile open_regular_file(const std::filesystem::path& path, std::uint64_t limit, int flags, mode_t mode) {
  RegularFile file;
  // Looked at before the open, so that not even a FIFO's writer notices a
  // reader coming and going; the opened file is checked again below.
  struct stat before {};
  // A failed stat refuses nothing yet: flags may hold O_CREAT for a file still to be made, and
  // otherwise the open reports the reason.
  if (::stat(path.c_str(), &before) == 0 && !S_ISREG(before.st_mode)) {
    refuse_kind(file, path, before.st_mode);
    return file;
  }
  // Stored in the record only once every check has passed, so each refusal below closes it by hand
  // and returns a record that tests false.
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // Saved first, because the stat below may overwrite errno.
    const int error = errno;
    struct stat now {};
    if (error == ENOENT || error == ENOTDIR) {
      refuse(file, FileRefusal::missing, path_to_utf8(path) + " does not exist");
    } else if (::stat(path.c_str(), &now) == 0 && !S_ISREG(now.st_mode)) {
      // Swapped in since the first look (a FIFO without a reader, a socket).
      refuse_kind(file, path, now.st_mode);
    } else {
      refuse(file, FileRefusal::unreadable, path_to_utf8(path) + " cannot be opened: " + error_text(error));
    }
    return file;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    refuse(file, FileRefusal::unreadable, path_to_utf8(path) + " cannot be examined: " + error_text(error));
    return file;
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    refuse_kind(file, path, info.st_mode);
    return file;
  }
  const auto size = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
  file.size = size;
  if (size > limit) {
    ::close(fd);
    refuse(file, FileRefusal::too_large,
           path_to_utf8(path) + " is " + byte_size_text(size) + ", larger than the " + byte_size_text(limit) +
               " such a file can be");
    return file;
  }
  const int status_flags = ::fcntl(fd, F_GETFL);
  // Clears this one flag and writes the others back as read, so a caller's O_APPEND survives.
  if (status_flags >= 0) ::fcntl(fd, F_SETFL, status_flags & ~O_NONBLOCK);
  file.fd = fd;
  file.refusal = FileRefusal::none;
  return file;
}

bool adopt_descriptor(std::filebuf& buffer, int fd, std::ios::openmode mode) {
  __gnu_cxx::stdio_filebuf<char> opened(fd, mode);
  // A buffer that did not open owns nothing, so fd is closed here.
  if (!opened.is_open()) {
    ::close(fd);
    return false;
  }
  // The stream's own buffer takes over the open file; the empty one it had
  // is dropped with opened.
  buffer.swap(opened);
  return true;
}

FileBytes read_regular_file(const std::filesystem::path& path, std::uint64_t limit) {
  FileBytes out;
  RegularFile file = open_regular_file(path, limit);
  out.size = file.size;
  if (!file) {
    out.refusal = file.refusal;
    out.problem = std::move(file.problem);
    return out;
  }
  out.opened = true;
  out.bytes.reserve(static_cast<std::size_t>(file.size));
  char piece[kReadPiece];
  for (;;) {
    // One byte more than the limit allows shows a file that grew past it.
    const std::uint64_t left = limit - out.bytes.size();
    // With a limit of 65536, the first read asks for 65536 bytes; then left is 0 and want is 1, so
    // a byte arriving means too large and none means the end. The sum cannot overflow, as left is
    // below the piece size there.
    const std::size_t want = left >= sizeof piece ? sizeof piece : static_cast<std::size_t>(left + 1);
    const ssize_t n = ::read(file.fd, piece, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.refusal = FileRefusal::unreadable;
      out.problem = path_to_utf8(path) + " cannot be read: " + error_text(errno);
      out.bytes.clear();
      return out;
    }
    if (n == 0) break;
    if (static_cast<std::uint64_t>(n) > left) {
      out.refusal = FileRefusal::too_large;
      out.problem =
          path_to_utf8(path) + " grew past the " + byte_size_text(limit) + " such a file can be while it was read";
      // A refused read returns no partial content; size still holds the length at the open.
      out.bytes.clear();
      return out;
    }
    out.bytes.append(piece, static_cast<std::size_t>(n));
  }
  return out;
}

std::string byte_size_text(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  // 2621440 bytes become 2560, then 2.5 with unit 1, giving "2.5 MiB". The unit bound keeps the
  // index inside kUnits.
  for (value /= 1024; value >= 1024 && unit + 1 < std::size(kUnits); value /= 1024) ++unit;
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  std::string number = text;
  if (number.ends_with(".0")) number.resize(number.size() - 2);
  return number + " " + kUnits[unit];
}

}  // namespace velmora
