/*
 * Writes bytes to a fresh file and reports the first failure as an error code. write_part_file
 * chains the steps: create_part_file gives the descriptor, write_all fills it, then fsync and
 * close finish it. The rename is left to the caller, with flush_folder to follow it.
 */
#include "app/part_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace velmora {

int create_part_file(const std::filesystem::path& path, bool readable) {
  // Nothing at the path is no failure; any other errno stays set for the caller.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
  const int access = readable ? O_RDWR : O_WRONLY;
  return ::open(path.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
}

std::error_code write_all(int fd, std::span<const unsigned char> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return {errno, std::generic_category()};
    }
    // A write that takes nothing would loop for ever; the disk is full.
    if (written == 0) return std::make_error_code(std::errc::no_space_on_device);
    // A write may take less than asked: when 4 of 10 bytes went out, the next pass starts at the
    // fifth.
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

std::error_code write_part_file(const std::filesystem::path& path, std::span<const unsigned char> bytes) {
  const int fd = create_part_file(path);
  if (fd < 0) return {errno, std::generic_category()};
  std::error_code error = write_all(fd, bytes);
  if (!error && ::fsync(fd) != 0) error = {errno, std::generic_category()};
  // close comes first in the condition, so it runs even after a failed write or fsync.
  if (::close(fd) != 0 && !error) error = {errno, std::generic_category()};
  return error;
}

std::error_code write_part_file(const std::filesystem::path& path, std::string_view text) {
  return write_part_file(path, std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

void flush_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace velmora
