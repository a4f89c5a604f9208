#pragma once

// The file layer under the PSP file-I/O functions: the one process-wide
// IoState (disc image, memory-stick folder, open descriptors, current
// directory), the turning of guest paths into a device and a clean path, the
// mapping of memory-stick paths onto the host folder, and the operations on
// open files that the HLE handlers share. Everything here belongs to the
// emulation thread.

#include <ctime>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/part_file.h"
#include "core/context.h"
#include "kernel/io/disc_image.h"

namespace tandril {

class GuestMemory;

// ---- PSP result codes of the file layer ----
inline constexpr u32 kIoErrorNoFile = 0x80010002;        // no such file or directory
inline constexpr u32 kIoErrorHostIo = 0x80010005;        // the host failed to store written data
inline constexpr u32 kIoErrorNoDevice = 0x80010013;      // no such device
inline constexpr u32 kIoErrorInvalid = 0x80010016;       // invalid argument
inline constexpr u32 kIoErrorReadOnly = 0x8001001E;      // read-only file system
inline constexpr u32 kIoErrorBadFd = 0x80020323;         // bad descriptor, or one not open for the access
inline constexpr u32 kIoErrorExists = 0x80010011;        // the name is taken
inline constexpr u32 kIoErrorCrossDevice = 0x80020322;   // a rename across devices
inline constexpr u32 kIoErrorAsyncBusy = 0x80020329;     // descriptor being released
inline constexpr u32 kIoErrorNoAsync = 0x8002032A;       // no asynchronous result pending
inline constexpr u32 kIoErrorTooManyFiles = 0x80020320;  // every descriptor is in use
inline constexpr u32 kIoErrorNameTooLong = 0x8002032D;   // a path of kPathLimit bytes or more
inline constexpr u32 kIoErrorFileTooBig = 0x8001001B;    // a write past the memory stick's 4 GiB file limit

// Descriptors open at once (files, listings and descriptors that still hold
// an asynchronous result), as on the PSP.
inline constexpr std::size_t kMostOpenFiles = 64;
// The longest guest path, terminating zero included.
inline constexpr u32 kPathLimit = 256;
// The memory stick is FAT: no file reaches 4 GiB.
inline constexpr u64 kLargestFile = 0xFFFFFFFFull;

// A PSP error code as the 64-bit negative value the file operations answer.
constexpr i64 io_error(u32 code) { return static_cast<i32>(code); }

// ---- Open flags ----
inline constexpr u32 kIoFlagRead = 0x0001;
inline constexpr u32 kIoFlagWrite = 0x0002;
inline constexpr u32 kIoFlagAppend = 0x0100;
inline constexpr u32 kIoFlagCreate = 0x0200;
inline constexpr u32 kIoFlagTruncate = 0x0400;

// ---- Kinds of open descriptors ----
inline constexpr u32 kFileDisc = 0;
inline constexpr u32 kFileHost = 1;
inline constexpr u32 kFileDirectory = 2;
inline constexpr u32 kFileClosed = 3;  // kept only to hand over an asynchronous result
inline constexpr u32 kFileTty = 4;     // "tty0:": writes go to the console, reads find nothing

// One listed name of a directory descriptor.
struct DirEntry {
  std::string name;
  bool directory = false;
  u64 size = 0;
  u32 lba = 0;  // 0 on the memory stick
};

// One open descriptor.
struct OpenFile {
  u32 kind = kFileDisc;
  std::string path;  // the guest path as the game passed it
  u32 flags = 0;     // the open flags: reading and writing need their access bit
  u64 start = 0;     // image offset of the first byte (disc files)
  u64 size = 0;      // bytes, or sectors in sector mode; all bits set when unknown
  u64 position = 0;  // relative to start, in the unit of size
  bool sector_mode = false;
  velmora::UniqueFd host;  // host files only: the open memory-stick file
  std::vector<DirEntry> entries;
  u64 next_entry = 0;
  // The asynchronous result slot.
  i64 async_result = 0;
  bool async_pending = false;
  u64 async_ready_at = 0;  // virtual microseconds
  bool closing = false;    // release the descriptor when the result is taken
  u32 async_callback = 0;
  u32 async_callback_arg = 0;

  // Parks result, ready delay microseconds from now on the kernel clock, and
  // notifies the descriptor's callback (if any) at once.
  void complete_async(i64 result, u64 delay);
};

// A disc read-ahead request: bookkeeping only.
struct ReadAhead {
  u32 start = 0;
  u32 sectors = 0;
};

enum class GuestDevice : u32 { disc = 0, memory_stick = 1, other = 2 };

struct ResolvedPath {
  GuestDevice device = GuestDevice::disc;
  std::string path;  // slash-separated, no ".", ".." or empty pieces; empty for the root
};

struct IoState {
  std::unique_ptr<DiscImage> disc;  // null: no disc devices
  std::filesystem::path ms0_root;   // empty: no memory stick
  std::map<u32, OpenFile> files;
  u32 next_fd = 3;
  std::map<u32, ReadAhead> read_aheads;
  u32 next_read_ahead_id = 1;
  std::string cwd;              // "disc0:/..." or "ms0:/..." after a successful chdir
  u32 umd_callback = 0;         // registered with sceUmdRegisterUMDCallBack; 0 when none
  std::deque<i32> umd_waiters;  // threads waiting for a drive state
};

// The process-wide state, built on first use.
IoState& io_state();

// Where file reads are reported (the load trace and fast loading fill these
// in; each may stay null).
struct IoReadReports {
  void (*disc_bytes)(u64 bytes) = nullptr;  // every disc-file read, also an empty one
  void (*disc_read)() = nullptr;            // right after disc_bytes
  void (*ms0_bytes)(u64 bytes) = nullptr;   // every memory-stick read
};
IoReadReports& io_read_reports();

// Closes every descriptor and forgets the disc image, the memory-stick folder,
// the current directory and the read reports.
void reset_io_state();

// Whether FARROW_TRACE_IO is set (read once).
bool trace_io_enabled();

ResolvedPath resolve_guest_path(std::string_view guest_path);

// The host path of a memory-stick path: the memory-stick folder joined with
// the path, where a missing component is matched case-insensitively (ASCII)
// against the names already there. Empty when there is no memory-stick folder
// or when the result, with links followed, would lie outside it.
std::filesystem::path host_path(const ResolvedPath& resolved);

// Whether a memory-stick entry (its status with links followed) is something
// no PSP has: neither a file nor a folder, but a FIFO, a device or a socket.
// Every guest operation treats such an entry as missing (and never opens
// it); the first sight of each is noted on standard error.
bool odd_memory_stick_entry(const std::filesystem::file_status& status, const ResolvedPath& resolved);

// Raw sector paths ("sce_lbn0x100_size0x800"): first sector and byte length.
struct LbnPath {
  u64 lba = 0;
  u64 size = 0;
};
std::optional<LbnPath> parse_lbn_path(std::string_view path);

// A guest path argument: the text up to its terminating zero, or nothing
// when there is no zero in the first kPathLimit bytes (the PSP refuses such a
// name instead of cutting it). Address 0 gives the empty path.
std::optional<std::string> read_guest_path(const GuestMemory& memory, u32 address);

// Stores a new row under the next descriptor number: the descriptor, or the
// negative kIoErrorTooManyFiles when kMostOpenFiles rows are open.
i64 add_open_file(OpenFile file);

// A descriptor (>= 3) or a negative PSP error.
i64 io_open(std::string_view guest_path, u32 flags);
// Count read or a PSP error. A guest range outside guest memory throws Error.
u32 io_read(GuestMemory& memory, u32 fd, u32 address, u32 length);
// Count written or a PSP error; fds 1 and 2 print "[guest] " and the bytes to
// standard error.
u32 io_write(GuestMemory& memory, u32 fd, u32 address, u32 length);
// The new position or a PSP error sign-extended.
i64 io_lseek(u32 fd, i64 offset, u32 whence);
// Reads without moving the position; 0 on any failure.
u64 io_read_at(u32 fd, u64 offset, std::span<u8> buffer);
// Reads a guest file by path: bytes read, or the negative error of the open.
i64 read_guest_file(std::string_view guest_path, u64 offset, std::span<u8> buffer);

// The work of sceIoIoctl on one descriptor (shared with sceIoIoctlAsync).
u32 io_ioctl(GuestMemory& memory, u32 fd, u32 command, u32 input, u32 input_length, u32 output, u32 output_length);

// SceIoStat (88 bytes) with now as all three times.
inline constexpr u32 kIoStatSize = 88;
void write_io_stat(GuestMemory& memory, u32 address, bool directory, u64 size, u32 lba);
// ScePspDateTime (16 bytes) of the host's local time for time.
void write_date_time(GuestMemory& memory, u32 address, std::time_t time);

}  // namespace tandril
