#pragma once

// Partial files: every file the program replaces safely is first written
// under its name plus ".part" and then renamed over the target. A partial
// file is always created afresh, never opened as it stands: whatever is at
// its path (a file an interrupted run left, or a link someone planted there)
// is removed first, the link itself and never what it points to, and the file
// is then created with O_CREAT | O_EXCL | O_NOFOLLOW. Writing therefore never
// follows a link and never reaches a file that already existed.

#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>

namespace velmora {

// Removes what stands at the path and creates an empty partial file there
// (mode 0644 before the umask, close-on-exec), open for writing, or for reading
// and writing when readable is set. Returns the descriptor, or -1 with errno
// telling why: the removal's reason when something at the path could not be
// removed (a folder, for example), else the creation's.
int create_part_file(const std::filesystem::path& path, bool readable = false);

// Writes all bytes to the descriptor, retrying after interruptions; the error
// of the first failed write, or none.
std::error_code write_all(int fd, std::span<const unsigned char> bytes);

// Creates the partial file as above, writes the bytes, flushes them to the
// disk and closes it. The error of the first step that failed, or none; the
// partial file may be left behind on failure.
std::error_code write_part_file(const std::filesystem::path& path, std::span<const unsigned char> bytes);
std::error_code write_part_file(const std::filesystem::path& path, std::string_view text);

// Flushes the renames made in a folder to the disk; a folder that cannot be
// flushed changes nothing about the files themselves.
void flush_folder(const std::filesystem::path& folder);

}  // namespace velmora
