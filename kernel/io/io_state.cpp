#include "kernel/io/io_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <sstream>
#include <system_error>

#include "base/bounded_read.h"
#include "base/env.h"
#include "base/error.h"
#include "base/hex.h"
#include "base/part_file.h"
#include "base/switches.h"
#include "core/guest_memory.h"
#include "kernel/boot/hle_registrar.h"

namespace tandril {

namespace fs = std::filesystem;
using velmora::hex_u32;

namespace {

// Host reads and guest copies move through buffers of at most this size, so
// a guest-given length never sizes a host allocation.
constexpr u64 kChunk = 64 * 1024;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

GuestDevice device_of(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = ascii_lower(c);
  if (lower == "disc0" || lower == "umd0" || lower == "umd1" || lower == "isofs0") return GuestDevice::disc;
  if (lower == "ms0" || lower == "fatms0") return GuestDevice::memory_stick;
  return GuestDevice::other;
}

// Whether path lies in root or below it (both already canonical).
bool inside(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// The path the host reaches when it opens path (absolute): every link on
// the way followed as the host follows it, a link whose target does not exist
// included, and ".." taken after the links before it. Empty when the links
// loop or a component cannot be read.
std::optional<fs::path> follow_links(const fs::path& path, int& hops) {
  constexpr int kMostHops = 40;  // as the host's own limit on links in a path
  fs::path result = path.root_path();
  for (const fs::path& piece : path.relative_path()) {
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      result = result.parent_path();
      continue;
    }
    fs::path next = result / piece;
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(next, ec);
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) return std::nullopt;
    if (!ec && fs::is_symlink(status)) {
      if (++hops > kMostHops) return std::nullopt;
      fs::path target = fs::read_symlink(next, ec);
      if (ec) return std::nullopt;
      if (target.is_relative()) target = result / target;
      std::optional<fs::path> followed = follow_links(target, hops);
      if (!followed) return std::nullopt;
      result = std::move(*followed);
    } else {
      result = std::move(next);
    }
  }
  return result;
}

std::optional<u64> parse_number(std::string_view text) {
  unsigned base = 10;
  if (text.size() >= 2 && text[0] == '0' && text[1] == 'x') {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  u64 value = 0;
  for (const char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else {
      return std::nullopt;
    }
    if (value > (~u64{0} - digit) / base) return std::nullopt;
    value = value * base + digit;
  }
  return value;
}

OpenFile* find_file(u32 fd) {
  auto& files = io_state().files;
  const auto it = files.find(fd);
  return it == files.end() ? nullptr : &it->second;
}

// Guest span [address, address + length) must not wrap past 4 GiB.
void check_no_wrap(u32 address, u64 length) {
  if (u64{address} + length > 0x100000000ull) {
    throw Error("The guest buffer at " + hex_u32(address) + " of " + std::to_string(length) +
                " bytes runs past the end of the address space.");
  }
}

// Reads count image bytes at offset into guest memory at address; answers the
// bytes read.
u64 read_disc_to_guest(GuestMemory& memory, DiscImage& disc, u64 offset, u32 address, u64 count) {
  if (count == 0) return 0;
  if (u8* direct = memory.host_pointer(address, count)) return disc.read(offset, std::span<u8>(direct, count));
  std::vector<u8> buffer(std::min(count, kChunk));
  u64 done = 0;
  while (done < count) {
    const u64 n = std::min<u64>(count - done, buffer.size());
    const u64 got = disc.read(offset + done, std::span<u8>(buffer.data(), n));
    check_no_wrap(address, done + got);
    memory.copy_in(static_cast<u32>(address + done), std::span<const u8>(buffer.data(), got));
    done += got;
    if (got < n) break;
  }
  return done;
}

void note_odd_entry(const std::string& path) {
  note_once("io-odd-entry:" + path,
            "[io] warning: ms0:/" + path + " is neither a file nor a folder; the game is told it does not exist");
}

// The answer to opening such an entry.
i64 odd_memory_stick_entry(const ResolvedPath& resolved) {
  note_odd_entry(resolved.path);
  return io_error(kIoErrorNoFile);
}

// Reads up to length bytes of the host file from offset into guest memory;
// the count read (short at the end of the file or on a read error).
u64 read_host_to_guest(GuestMemory& memory, int fd, u64 offset, u32 address, u64 length) {
  if (length == 0) return 0;
  u8* const direct = memory.host_pointer(address, length);
  std::vector<u8> buffer(direct != nullptr ? 0 : std::min(length, kChunk));
  u64 done = 0;
  while (done < length) {
    const u64 n = direct != nullptr ? length - done : std::min<u64>(length - done, buffer.size());
    u8* const into = direct != nullptr ? direct + done : buffer.data();
    const ssize_t got = ::pread(fd, into, static_cast<std::size_t>(n), static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (direct == nullptr) {
      check_no_wrap(address, done + static_cast<u64>(got));
      memory.copy_in(static_cast<u32>(address + done), std::span<const u8>(buffer.data(), static_cast<u64>(got)));
    }
    done += static_cast<u64>(got);
  }
  return done;
}

}  // namespace

IoState& io_state() {
  static IoState state;
  return state;
}

std::optional<std::string> read_guest_path(const GuestMemory& memory, u32 address) {
  std::string text;
  if (address == 0) return text;
  for (u32 i = 0; i < kPathLimit; ++i) {
    const u8 c = memory.read8(address + i);
    if (c == 0) return text;
    text.push_back(static_cast<char>(c));
  }
  return std::nullopt;
}

i64 add_open_file(OpenFile file) {
  IoState& io = io_state();
  if (io.files.size() >= kMostOpenFiles) return io_error(kIoErrorTooManyFiles);
  const u32 fd = io.next_fd++;
  io.files.emplace(fd, std::move(file));
  return fd;
}

IoReadReports& io_read_reports() {
  static IoReadReports reports;
  return reports;
}

bool trace_io_enabled() {
  static velmora::CachedFlag enabled("TRACE_IO");
  return enabled.get();
}

ResolvedPath resolve_guest_path(std::string_view guest_path) {
  const std::string& cwd = io_state().cwd;
  std::string p(guest_path);
  if (p.find(':') == std::string::npos && !cwd.empty()) {
    if (p.empty() || (p[0] != '/' && p[0] != '\\')) {
      p = cwd + "/" + p;
    } else {
      const auto colon = cwd.find(':');
      p = (colon == std::string::npos ? std::string() : cwd.substr(0, colon + 1)) + p;
    }
  }

  ResolvedPath out;
  std::string_view rest = p;
  const auto colon = p.find(':');
  if (colon == std::string::npos) {
    out.device = GuestDevice::disc;
  } else {
    out.device = device_of(std::string_view(p).substr(0, colon));
    rest = std::string_view(p).substr(colon + 1);
  }

  std::vector<std::string> pieces;
  std::string piece;
  auto take = [&] {
    if (piece == "..") {
      if (!pieces.empty()) pieces.pop_back();
    } else if (!piece.empty() && piece != ".") {
      pieces.push_back(piece);
    }
    piece.clear();
  };
  for (const char c : rest) {
    if (c == '/' || c == '\\') {
      take();
    } else {
      piece.push_back(c);
    }
  }
  take();
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out.path.push_back('/');
    out.path += pieces[i];
  }
  return out;
}

fs::path host_path(const ResolvedPath& resolved) {
  const fs::path& root = io_state().ms0_root;
  if (root.empty()) return {};
  std::error_code ec;
  fs::path current = root;
  bool matching = true;  // false once a component is missing: nothing below it exists
  std::string_view rest = resolved.path;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    fs::path next = current / std::string(name);
    if (matching && !fs::exists(fs::symlink_status(next, ec))) {
      // The memory stick is FAT, without regard to case: reuse an existing
      // name that differs only in case (the smallest, should there be several).
      std::optional<fs::path> best;
      for (fs::directory_iterator it(current, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path candidate = it->path().filename();
        if (ascii_iequal(candidate.native(), name) && (!best || candidate < *best)) best = candidate;
      }
      if (best) {
        next = current / *best;
      } else {
        matching = false;
      }
    }
    current = std::move(next);
  }

  // Whatever the pieces and links say, the result must stay in the folder,
  // also where a link points at something that does not exist yet: opening
  // such a path to write would create its target.
  int hops = 0;
  const std::optional<fs::path> real_root = follow_links(fs::absolute(root, ec), hops);
  if (ec || !real_root) return {};
  hops = 0;
  const std::optional<fs::path> real = follow_links(fs::absolute(current, ec), hops);
  if (ec) return {};
  if (!real || !inside(*real_root, *real)) {
    std::cerr << "[io] refusing memory-stick path ms0:/" << resolved.path
              << ": it leads outside the memory-stick folder\n";
    return {};
  }
  return current;
}

bool odd_memory_stick_entry(const fs::file_status& status, const ResolvedPath& resolved) {
  if (!fs::exists(status) || fs::is_regular_file(status) || fs::is_directory(status)) return false;
  note_odd_entry(resolved.path);
  return true;
}

std::optional<LbnPath> parse_lbn_path(std::string_view path) {
  std::string lower(path);
  for (char& c : lower) c = ascii_lower(c);
  constexpr std::string_view prefix = "sce_lbn";
  constexpr std::string_view size_mark = "_size";
  if (lower.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  const auto mark = lower.find(size_mark);
  if (mark == std::string::npos || mark < prefix.size()) return std::nullopt;
  const auto lba = parse_number(std::string_view(lower).substr(prefix.size(), mark - prefix.size()));
  const auto size = parse_number(std::string_view(lower).substr(mark + size_mark.size()));
  if (!lba || !size) return std::nullopt;
  return LbnPath{*lba, *size};
}

i64 io_open(std::string_view guest_path, u32 flags) {
  IoState& io = io_state();
  // Checked first: a full table opens (or creates) nothing on the host.
  if (io.files.size() >= kMostOpenFiles) return io_error(kIoErrorTooManyFiles);
  OpenFile file;
  file.path = std::string(guest_path);
  file.flags = flags;
  // The console device.
  if (guest_path.size() >= 5) {
    std::string device(guest_path.substr(0, 5));
    for (char& c : device) c = ascii_lower(c);
    if (device == "tty0:") {
      file.kind = kFileTty;
      return add_open_file(std::move(file));
    }
  }
  const ResolvedPath resolved = resolve_guest_path(guest_path);

  switch (resolved.device) {
    case GuestDevice::other:
      return io_error(kIoErrorNoDevice);
    case GuestDevice::disc: {
      if (!io.disc) return io_error(kIoErrorNoDevice);
      file.kind = kFileDisc;
      if (resolved.path.empty()) {
        file.sector_mode = true;
        file.size = io.disc->size() / kDiscSectorSize;
      } else if (const auto lbn = parse_lbn_path(resolved.path)) {
        // A sector number whose byte offset does not fit in 64 bits names
        // nothing on any disc.
        if (lbn->lba > ~u64{0} / kDiscSectorSize) return io_error(kIoErrorNoFile);
        file.start = lbn->lba * kDiscSectorSize;
        file.size = lbn->size;
      } else {
        const auto entry = io.disc->find(resolved.path);
        if (!entry) return io_error(kIoErrorNoFile);
        file.kind = entry->directory ? kFileDirectory : kFileDisc;
        file.start = u64{entry->lba} * kDiscSectorSize;
        file.size = entry->size;
      }
      break;
    }
    case GuestDevice::memory_stick: {
      const fs::path host = host_path(resolved);
      if (host.empty()) return io_error(kIoErrorNoFile);
      std::error_code ec;
      const fs::file_status status = fs::status(host, ec);
      const bool exists = !ec && fs::exists(status);
      // A folder would open as a stream on Linux; the PSP has no such file.
      if (exists && fs::is_directory(status)) return io_error(kIoErrorNoFile);
      // Nor has it FIFOs, devices or sockets: opening one could wait for ever.
      if (exists && !fs::is_regular_file(status)) return odd_memory_stick_entry(resolved);
      if (!exists && (flags & kIoFlagCreate) == 0) return io_error(kIoErrorNoFile);
      // No folder is made on the way: a new file needs its folder.
      if (!exists && !fs::is_directory(fs::status(host.parent_path(), ec))) return io_error(kIoErrorNoFile);
      // Opened where it stands and never through a link at its name: the
      // memory stick's file system has no links, and one planted in the
      // folder must not carry the game's reads and writes to another file.
      // Only a regular file is kept open (the type is checked again on the
      // opened file, which is the one read), and the open never waits.
      int access = O_RDONLY;
      if ((flags & kIoFlagWrite) != 0) {
        access = O_RDWR;
        if (!exists) access |= O_CREAT;
        if ((flags & kIoFlagTruncate) != 0) access |= O_TRUNC;
        if ((flags & kIoFlagAppend) != 0) access |= O_APPEND;  // every write lands at the end
      }
      velmora::RegularFile opened =
          velmora::open_regular_file(host, velmora::kNoSizeLimit, access | O_NOFOLLOW, 0666);
      if (opened.refusal == velmora::FileRefusal::not_regular) return odd_memory_stick_entry(resolved);
      if (!opened) {
        if (fs::is_symlink(fs::symlink_status(host, ec))) {
          std::cerr << "[io] refusing memory-stick path ms0:/" << resolved.path
                    << ": it is a link, which the memory stick cannot hold\n";
        }
        return io_error(kIoErrorNoFile);
      }
      file.kind = kFileHost;
      file.size = opened.size;
      file.host = velmora::UniqueFd(opened.release());
      break;
    }
  }
  return add_open_file(std::move(file));
}

u32 io_read(GuestMemory& memory, u32 fd, u32 address, u32 length) {
  OpenFile* file = find_file(fd);
  if (file != nullptr && file->kind == kFileTty) return 0;
  if (file == nullptr || (file->kind != kFileDisc && file->kind != kFileHost)) return kIoErrorBadFd;
  // A descriptor opened for writing only cannot be read.
  if ((file->flags & kIoFlagWrite) != 0 && (file->flags & kIoFlagRead) == 0) return kIoErrorBadFd;
  const u64 before = file->position;
  u64 n = 0;
  if (file->kind == kFileHost) {
    n = read_host_to_guest(memory, file->host.get(), file->position, address, length);
    if (io_read_reports().ms0_bytes) io_read_reports().ms0_bytes(n);
  } else {
    DiscImage* disc = io_state().disc.get();
    const u64 unit = file->sector_mode ? kDiscSectorSize : 1;
    const u64 remaining = file->position < file->size ? file->size - file->position : 0;
    const u64 offset = file->position * unit;
    // A raw sector range reaching past 2^64 bytes reads nothing there.
    const u64 count = offset > ~u64{0} - file->start ? 0 : std::min<u64>(remaining, length) * unit;
    const u64 bytes = disc == nullptr ? 0 : read_disc_to_guest(memory, *disc, file->start + offset, address, count);
    n = bytes / unit;
    if (io_read_reports().disc_bytes) io_read_reports().disc_bytes(bytes);
    if (io_read_reports().disc_read) io_read_reports().disc_read();
  }
  if (trace_io_enabled()) {
    if (file->sector_mode) {
      std::cerr << "[io] read fd=" << fd << ' ' << file->path << " sector=" << before << " got=" << n << " sectors -> "
                << hex_u32(address) << '\n';
    } else {
      std::cerr << "[io] read fd=" << fd << ' ' << file->path << " offset=" << before << " got=" << n << " bytes -> "
                << hex_u32(address) << '\n';
    }
  }
  file->position += n;
  return static_cast<u32>(n);
}

u32 io_write(GuestMemory& memory, u32 fd, u32 address, u32 length) {
  OpenFile* file = nullptr;
  if (fd != 1 && fd != 2) {
    file = find_file(fd);
    if (file != nullptr && file->kind == kFileTty) {
      file = nullptr;  // the console, as fds 1 and 2
    } else if (file == nullptr || file->kind != kFileHost || (file->flags & kIoFlagWrite) == 0) {
      return kIoErrorBadFd;
    }
  }
  check_no_wrap(address, length);
  if (!memory.valid(address, length)) {
    throw Error("The guest buffer at " + hex_u32(address) + " of " + std::to_string(length) +
                " bytes lies outside guest memory.");
  }
  std::vector<u8> buffer(std::min<u64>(length, kChunk));
  if (file == nullptr) {
    // The tag and each chunk of the text go out in one write, so that a line
    // another thread prints at the same moment cannot land between them.
    std::string text = "[guest] ";
    for (u64 done = 0; done < length;) {
      const u64 n = std::min<u64>(length - done, buffer.size());
      memory.copy_out(static_cast<u32>(address + done), std::span<u8>(buffer.data(), n));
      text.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(n));
      done += n;
      if (text.size() >= kChunk || done == length) {
        std::cerr.write(text.data(), static_cast<std::streamsize>(text.size()));
        text.clear();
      }
    }
    std::cerr.flush();
    return length;
  }
  if (file->position > kLargestFile || length > kLargestFile - file->position) return kIoErrorFileTooBig;
  std::error_code failure;
  for (u64 done = 0; done < length && !failure;) {
    const u64 n = std::min<u64>(length - done, buffer.size());
    memory.copy_out(static_cast<u32>(address + done), std::span<u8>(buffer.data(), n));
    failure = velmora::write_all_at(file->host.get(), std::span<const u8>(buffer.data(), n), file->position + done);
    done += n;
  }
  if (failure) {
    // Save data must never be lost silently: the game is told, and so is the user.
    std::cerr << "[io] warning: writing " << length << " bytes to " << file->path
              << " failed (disk full, read-only or I/O error); the data was not saved\n";
    return kIoErrorHostIo;
  }
  file->position += length;
  file->size = std::max(file->size, file->position);
  return length;
}

i64 io_lseek(u32 fd, i64 offset, u32 whence) {
  OpenFile* file = find_file(fd);
  if (file == nullptr) return io_error(kIoErrorBadFd);
  u64 base;
  switch (whence) {
    case 0:
      base = 0;
      break;
    case 1:
      base = file->position;
      break;
    case 2:
      base = file->size;
      break;
    default:
      if (trace_io_enabled())
        std::cerr << "[io] lseek fd=" << fd << ' ' << file->path << " whence=" << whence << ": invalid\n";
      return io_error(kIoErrorInvalid);
  }
  const i64 target = static_cast<i64>(base + static_cast<u64>(offset));
  if (target < 0) {
    if (trace_io_enabled())
      std::cerr << "[io] lseek fd=" << fd << ' ' << file->path << " to " << target << ": invalid\n";
    return io_error(kIoErrorInvalid);
  }
  // Past the largest FAT file a write would make a huge host file that no
  // memory stick could hold.
  if (file->kind == kFileHost && static_cast<u64>(target) > kLargestFile) {
    if (trace_io_enabled())
      std::cerr << "[io] lseek fd=" << fd << ' ' << file->path << " to " << target << ": past the 4 GiB file limit\n";
    return io_error(kIoErrorInvalid);
  }
  file->position = static_cast<u64>(target);
  if (trace_io_enabled()) std::cerr << "[io] lseek fd=" << fd << ' ' << file->path << " -> " << target << '\n';
  return target;
}

u64 io_read_at(u32 fd, u64 offset, std::span<u8> buffer) {
  OpenFile* file = find_file(fd);
  if (file == nullptr) return 0;
  if (file->kind == kFileDisc) {
    DiscImage* disc = io_state().disc.get();
    if (disc == nullptr || offset >= file->size || offset > ~u64{0} - file->start) return 0;
    const u64 count = std::min<u64>(file->size - offset, buffer.size());
    return disc->read(file->start + offset, buffer.first(count));
  }
  if (file->kind == kFileHost) {
    u64 got = 0;
    while (got < buffer.size()) {
      const ssize_t n =
          ::pread(file->host.get(), buffer.data() + got, buffer.size() - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<u64>(n);
    }
    return got;
  }
  return 0;
}

i64 read_guest_file(std::string_view guest_path, u64 offset, std::span<u8> buffer) {
  const i64 fd = io_open(guest_path, kIoFlagRead);
  if (fd < 0) return fd;
  const u64 got = io_read_at(static_cast<u32>(fd), offset, buffer);
  io_state().files.erase(static_cast<u32>(fd));
  return static_cast<i64>(got);
}

u32 io_ioctl(GuestMemory& memory, u32 fd, u32 command, u32 input, u32 input_length, u32 output, u32 output_length) {
  OpenFile* file = find_file(fd);
  if (file == nullptr) return kIoErrorBadFd;
  if (file->kind == kFileDisc) {
    if (command == 0x01010005 && input != 0 && input_length >= 16) {
      const u64 offset = u64{memory.read32(input)} | u64{memory.read32(input + 4)} << 32;
      const u32 whence = memory.read32(input + 12);
      const i64 r = io_lseek(fd, static_cast<i64>(offset), whence);
      return r < 0 ? static_cast<u32>(r) : 0;
    }
    if (!file->sector_mode && output != 0 && output_length >= 4) {
      if (command == 0x01020006) {
        const u32 sector = static_cast<u32>(file->start / kDiscSectorSize);
        memory.store32(output, sector);
        if (trace_io_enabled()) std::cerr << "[io] ioctl " << file->path << " first sector -> " << sector << '\n';
        return 0;
      }
      if (command == 0x01020007) {
        const u32 size = static_cast<u32>(file->size);
        memory.store32(output, size);
        if (trace_io_enabled()) std::cerr << "[io] ioctl " << file->path << " size -> " << size << '\n';
        return 0;
      }
    }
  }
  std::ostringstream text;
  text << "[io] ioctl fd=" << fd << ' ' << file->path << " cmd=" << hex_u32(command) << " in=" << input_length
       << " bytes";
  if (input != 0 && input_length >= 1 && input_length <= 64) {
    static const char digits[] = "0123456789ABCDEF";
    text << ':';
    for (u32 i = 0; i < input_length; ++i) {
      const u8 b = memory.read8(input + i);
      text << ' ' << digits[b >> 4] << digits[b & 15];
    }
  }
  text << " out=" << hex_u32(output) << '/' << output_length << " (unhandled, returning 0)";
  note_once("ioctl-" + hex_u32(command), text.str());
  return 0;
}

void write_date_time(GuestMemory& memory, u32 address, std::time_t time) {
  std::tm local{};
  localtime_r(&time, &local);
  memory.store16(address + 0, static_cast<u16>(local.tm_year + 1900));
  memory.store16(address + 2, static_cast<u16>(local.tm_mon + 1));
  memory.store16(address + 4, static_cast<u16>(local.tm_mday));
  memory.store16(address + 6, static_cast<u16>(local.tm_hour));
  memory.store16(address + 8, static_cast<u16>(local.tm_min));
  memory.store16(address + 10, static_cast<u16>(local.tm_sec));
  memory.store32(address + 12, 0);
}

void write_io_stat(GuestMemory& memory, u32 address, bool directory, u64 size, u32 lba) {
  memory.zero(address, kIoStatSize);
  memory.store32(address + 0, directory ? 0x11FF : 0x21FF);
  memory.store32(address + 4, directory ? 0x17 : 0x27);
  memory.store32(address + 8, static_cast<u32>(size));
  memory.store32(address + 12, static_cast<u32>(size >> 32));
  const std::time_t now = std::time(nullptr);
  write_date_time(memory, address + 16, now);
  write_date_time(memory, address + 32, now);
  write_date_time(memory, address + 48, now);
  memory.store32(address + 64, lba);
}

void reset_io_state() {
  io_state() = IoState{};
  io_read_reports() = IoReadReports{};
}
}  // namespace tandril
