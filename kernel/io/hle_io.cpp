// File I/O and the UMD drive: the synchronous functions of IoFileMgrForUser
// and the functions of sceUmdUser, over the disc image and the memory-stick
// folder of the I/O state. Only the drive-state waits park their thread.

#include <algorithm>
#include <chrono>
#include <ctime>
#include <iostream>
#include <sstream>
#include <system_error>

#include "base/hex.h"
#include "base/part_file.h"
#include "base/paths.h"
#include "core/guest_memory.h"
#include "core/runtime.h"
#include "kernel/boot/hle_registrar.h"
#include "kernel/io/io.h"
#include "kernel/io/io_async.h"
#include "kernel/io/io_state.h"
#include "kernel/system/rtc.h"
#include "kernel/threads/kernel.h"
#include "kernel/threads/threads.h"

namespace tandril {

namespace fs = std::filesystem;
using velmora::hex_u32;

namespace {

constexpr u32 kDeviceNameLimit = 64;
// The directory record that io_dread_handler fills has the file's stat at its start and the name
// at this offset.
constexpr u32 kDirentNameOffset = 88;
constexpr u32 kDirentNameSize = 256;
constexpr u32 kChstatModificationTime = 0x20;
constexpr u32 kStatModificationTime = 48;  // offset of the time record in SceIoStat

// Returns void so that a handler can set the guest's result and leave in one statement, "return
// answer(...)".
void answer(AllegrexContext& ctx, u32 value) { Kernel::instance().set_return(ctx, value); }

// Without a value the path could not be taken; the handlers here answer that with
// kIoErrorNameTooLong before touching any state.
std::optional<std::string> guest_path_argument(Runtime& runtime, u32 address) {
  return read_guest_path(runtime.memory(), address);
}

// With a disc the bits 0x20, 0x10 and 0x02 are set, without one only 0x01. The value follows from
// the loaded image alone, so no handler has a drive state to keep up to date.
u32 drive_state() { return io_state().disc ? 0x32 : 0x01; }
constexpr u32 kDriveReadable = 0x20;

// Puts a space before each byte, so 0A FF becomes " 0A FF". The length is not limited here;
// io_devctl_handler passes 64 at most.
std::string hex_bytes(const GuestMemory& memory, u32 address, u32 length) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (u32 i = 0; i < length; ++i) {
    const u8 b = memory.read8(address + i);
    out += ' ';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// ---- IoFileMgrForUser ----

void io_open_handler(Runtime& runtime, AllegrexContext& ctx) {
  const std::optional<std::string> path_argument = guest_path_argument(runtime, ctx.gpr[reg::a0]);
  if (!path_argument) return answer(ctx, kIoErrorNameTooLong);
  const std::string& path = *path_argument;
  const u32 flags = ctx.gpr[reg::a1];
  // The sign of the 64-bit result marks a failure, which is logged even without tracing. The guest
  // gets the low 32 bits in either case.
  const i64 r = io_open(path, flags);
  if (trace_io_enabled() || r < 0) {
    std::cerr << "[io] open " << path << " flags=" << hex_u32(flags) << " -> " << hex_u32(static_cast<u32>(r)) << '\n';
  }
  answer(ctx, static_cast<u32>(r));
}

void io_close_handler(Runtime&, AllegrexContext& ctx) {
  // The number of erased elements tells whether the descriptor existed, so closing it twice gives
  // kIoErrorBadFd the second time.
  answer(ctx, io_state().files.erase(ctx.gpr[reg::a0]) != 0 ? 0 : kIoErrorBadFd);
}

void io_read_handler(Runtime& runtime, AllegrexContext& ctx) {
  answer(ctx, io_read(runtime.memory(), ctx.gpr[reg::a0], ctx.gpr[reg::a1], ctx.gpr[reg::a2]));
}

void io_write_handler(Runtime& runtime, AllegrexContext& ctx) {
  answer(ctx, io_write(runtime.memory(), ctx.gpr[reg::a0], ctx.gpr[reg::a1], ctx.gpr[reg::a2]));
}

void io_lseek_handler(Runtime&, AllegrexContext& ctx) {
  // A 64-bit argument takes an even register pair, so a1 is skipped: a2 holds the low half and a3
  // the high half. 0xFFFFFFF0 with 0xFFFFFFFF is -16. The seek origin then moves to t0.
  const i64 offset = static_cast<i64>(u64{ctx.gpr[reg::a2]} | u64{ctx.gpr[reg::a3]} << 32);
  Kernel::instance().set_return64(ctx, static_cast<u64>(io_lseek(ctx.gpr[reg::a0], offset, ctx.gpr[reg::t0])));
}

void io_lseek32_handler(Runtime&, AllegrexContext& ctx) {
  // The cast to i32 extends the sign, so 0xFFFFFFFF seeks by -1 and not by 4294967295. The 32-bit
  // offset needs one register, which leaves the origin in a2.
  const i64 offset = static_cast<i32>(ctx.gpr[reg::a1]);
  answer(ctx, static_cast<u32>(io_lseek(ctx.gpr[reg::a0], offset, ctx.gpr[reg::a2])));
}

void io_chdir_handler(Runtime& runtime, AllegrexContext& ctx) {
  IoState& io = io_state();
  const std::optional<std::string> path_argument = guest_path_argument(runtime, ctx.gpr[reg::a0]);
  if (!path_argument) return answer(ctx, kIoErrorNameTooLong);
  const std::string& path = *path_argument;
  const ResolvedPath resolved = resolve_guest_path(path);
  // Stays the answer unless a case below finds the folder or rejects the device.
  u32 r = kIoErrorNoFile;
  if (resolved.device == GuestDevice::other) {
    r = kIoErrorNoDevice;
  } else if (resolved.device == GuestDevice::memory_stick) {
    const fs::path host = host_path(resolved);
    std::error_code ec;
    if (!host.empty() && fs::is_directory(host, ec)) r = 0;
  } else if (resolved.path.empty()) {
    // The disc's root is accepted before the image is consulted, so this succeeds even with no
    // disc loaded.
    r = 0;
  } else if (io.disc) {
    const auto entry = io.disc->find(resolved.path);
    // A path that names a file is refused with the same code as a missing one.
    if (entry && entry->directory) r = 0;
  }
  // The device is stored with the path, for example "disc0:/PSP_GAME/USRDIR". A failed change
  // leaves the old folder in force.
  if (r == 0) io.cwd = (resolved.device == GuestDevice::disc ? "disc0:/" : "ms0:/") + resolved.path;
  if (trace_io_enabled()) std::cerr << "[io] chdir " << path << " -> " << hex_u32(r) << '\n';
  answer(ctx, r);
}

void io_getstat_handler(Runtime& runtime, AllegrexContext& ctx) {
  IoState& io = io_state();
  GuestMemory& memory = runtime.memory();
  const std::optional<std::string> path_argument = guest_path_argument(runtime, ctx.gpr[reg::a0]);
  if (!path_argument) return answer(ctx, kIoErrorNameTooLong);
  const std::string& path = *path_argument;
  const u32 address = ctx.gpr[reg::a1];
  const ResolvedPath resolved = resolve_guest_path(path);
  u32 r = kIoErrorNoFile;
  if (resolved.device == GuestDevice::disc && io.disc) {
    if (const auto entry = io.disc->find(resolved.path)) {
      // The first sector goes into the record along with the size; memory-stick files have no
      // sector and pass 0.
      write_io_stat(memory, address, entry->directory, entry->size, entry->lba);
      r = 0;
    }
  } else if (resolved.device == GuestDevice::memory_stick) {
    const fs::path host = host_path(resolved);
    std::error_code ec;
    // An empty host path means the guest path has no place in the host folder, so the file system
    // is not asked.
    const fs::file_status status = host.empty() ? fs::file_status() : fs::status(host, ec);
    // Entries that odd_memory_stick_entry picks out count as missing, and io_dopen_handler leaves
    // them out by the same test. The two must agree, or a listing would show names that cannot be
    // queried.
    if (!host.empty() && !ec && fs::exists(status) && !odd_memory_stick_entry(status, resolved)) {
      if (fs::is_directory(status)) {
        write_io_stat(memory, address, true, 0, 0);
      } else {
        const std::uintmax_t length = fs::file_size(host, ec);
        // A length that cannot be read is passed on as all ones, and the call still succeeds
        // because the file exists.
        write_io_stat(memory, address, false, ec ? ~u64{0} : static_cast<u64>(length), 0);
      }
      r = 0;
    }
  }
  if (trace_io_enabled() || r != 0) std::cerr << "[io] getstat " << path << " -> " << hex_u32(r) << '\n';
  answer(ctx, r);
}

void io_dopen_handler(Runtime& runtime, AllegrexContext& ctx) {
  IoState& io = io_state();
  const std::optional<std::string> path_argument = guest_path_argument(runtime, ctx.gpr[reg::a0]);
  if (!path_argument) return answer(ctx, kIoErrorNameTooLong);
  const std::string& path = *path_argument;
  const ResolvedPath resolved = resolve_guest_path(path);
  // The whole listing is collected now and kept in the open-file table; io_dread_handler only
  // steps through it. Changes to the folder after this call do not show until it is opened again.
  OpenFile listing;
  listing.kind = kFileDirectory;
  listing.path = path;
  bool found = false;
  if (resolved.device == GuestDevice::disc && io.disc) {
    // The root is taken as a directory without a lookup, and the right side of the test below is
    // then not evaluated.
    const auto entry = resolved.path.empty() ? std::optional<DiscImage::Entry>() : io.disc->find(resolved.path);
    if (resolved.path.empty() || (entry && entry->directory)) {
      found = true;
      for (const std::string& name : io.disc->list(resolved.path)) {
        // list gives names only, so each child is looked up again for its kind, size and first
        // sector. Below the root the lookup path is the folder, a slash and the name.
        const auto child = io.disc->find(resolved.path.empty() ? name : resolved.path + "/" + name);
        if (child) listing.entries.push_back({name, child->directory, child->size, child->lba});
      }
    }
  } else if (resolved.device == GuestDevice::memory_stick) {
    const fs::path host = host_path(resolved);
    std::error_code ec;
    if (!host.empty() && fs::is_directory(host, ec)) {
      found = true;
      if (!resolved.path.empty()) {
        // Only folders below the memory stick's root get the two dot entries. Disc listings have
        // none, since the index leaves those records out.
        listing.entries.push_back({".", true, 0, 0});
        listing.entries.push_back({"..", true, 0, 0});
      }
      // A folder that cannot be read lists as missing.
      fs::directory_iterator it(host, ec);
      found = !ec;
      for (const fs::directory_iterator end; found && it != end; it.increment(ec)) {
        // A failure in the middle of the folder ends the loop but leaves found set, so the guest
        // gets the entries collected up to then.
        if (ec) break;
        DirEntry entry;
        entry.name = velmora::path_to_utf8(it->path().filename());
        // Kept apart from ec, so that one entry whose status or size cannot be read does not end
        // the whole listing.
        std::error_code entry_error;
        // What the game could not open, it does not see.
        ResolvedPath child = resolved;
        // The test below takes the child's own guest path, not the folder's, so the name is
        // appended to a copy of the resolved path.
        child.path += (child.path.empty() ? "" : "/") + entry.name;
        if (odd_memory_stick_entry(it->status(entry_error), child)) continue;
        entry.directory = it->is_directory(entry_error);
        if (!entry.directory) {
          const std::uintmax_t length = it->file_size(entry_error);
          // An unreadable length is given as all ones, as in io_getstat_handler.
          entry.size = entry_error ? ~u64{0} : static_cast<u64>(length);
        }
        listing.entries.push_back(std::move(entry));
      }
    }
  }
  if (!found) {
    std::cerr << "[io] dopen " << path << " -> not found\n";
    answer(ctx, kIoErrorNoFile);
    return;
  }
  // Listings get their descriptors from the same table as files, which is why the kind is checked
  // before one is read as a listing.
  answer(ctx, static_cast<u32>(add_open_file(std::move(listing))));
}

void io_dread_handler(Runtime& runtime, AllegrexContext& ctx) {
  auto& files = io_state().files;
  const auto it = files.find(ctx.gpr[reg::a0]);
  // The descriptor of an ordinary file is refused like an unknown one.
  if (it == files.end() || it->second.kind != kFileDirectory) {
    answer(ctx, kIoErrorBadFd);
    return;
  }
  OpenFile& listing = it->second;
  // Zero tells the guest that the listing is finished. The position stays at the end, so further
  // calls give zero again.
  if (listing.next_entry >= listing.entries.size()) {
    answer(ctx, 0);
    return;
  }
  // Moves the position on while taking the entry, so each call delivers one. The reference points
  // into the listing, which must stay in the table until the answer is given.
  const DirEntry& entry = listing.entries[listing.next_entry++];
  GuestMemory& memory = runtime.memory();
  const u32 address = ctx.gpr[reg::a1];
  write_io_stat(memory, address, entry.directory, entry.size, entry.lba);
  // A listing names only the kind: 0x10 a folder, 0x20 a file.
  memory.store32(address + 4, entry.directory ? 0x10 : 0x20);
  // The field is written at its full size from a zeroed buffer, so a short name leaves nothing of
  // the previous entry behind it in guest memory.
  u8 name[kDirentNameSize] = {};
  std::copy_n(entry.name.data(), std::min<std::size_t>(entry.name.size(), kDirentNameSize), name);
  memory.copy_in(address + kDirentNameOffset, name);
  if (trace_io_enabled()) {
    std::cerr << "[io] dread " << listing.path << " -> " << entry.name << " lba=" << entry.lba << " size=" << entry.size
              << '\n';
  }
  // One means that an entry was delivered; a guest loop runs until it sees zero.
  answer(ctx, 1);
}

// sceIoChstat: on the memory stick, inside its folder, the bits 0x20 set the
// file's modification time from the record's; the mode, attributes and the
// other times are not kept by the host folder. The disc cannot be changed.
void io_chstat_handler(Runtime& runtime, AllegrexContext& ctx) {
  note_once("io-unverified-sceIoChstat", "[io] sceIoChstat (UNVERIFIED: no game traced yet)");
  const std::optional<std::string> path_argument = guest_path_argument(runtime, ctx.gpr[reg::a0]);
  if (!path_argument) return answer(ctx, kIoErrorNameTooLong);
  const std::string& path = *path_argument;
  const u32 record = ctx.gpr[reg::a1];
  const u32 bits = ctx.gpr[reg::a2];
  const ResolvedPath resolved = resolve_guest_path(path);
  if (resolved.device == GuestDevice::disc) return answer(ctx, kIoErrorReadOnly);
  if (resolved.device == GuestDevice::other) return answer(ctx, kIoErrorNoDevice);
  const fs::path host = host_path(resolved);
  std::error_code ec;
  // symlink_status looks at the link itself, so a link with no target passes here. The next test
  // follows the link and judges what it leads to.
  if (host.empty() || !fs::exists(fs::symlink_status(host, ec)) || ec) return answer(ctx, kIoErrorNoFile);
  if (odd_memory_stick_entry(fs::status(host, ec), resolved)) return answer(ctx, kIoErrorNoFile);
  // Without the modification-time bit the call succeeds and changes nothing.
  u32 r = 0;
  if ((bits & kChstatModificationTime) != 0) {
    const RtcDateTime when = read_rtc_date_time(runtime.memory(), record + kStatModificationTime);
    std::tm local{};
    // std::tm counts years from 1900 and months from 0, so March 2008 becomes 108 and 2.
    local.tm_year = when.year - 1900;
    local.tm_mon = when.month - 1;
    local.tm_mday = when.day;
    local.tm_hour = when.hour;
    local.tm_min = when.minute;
    local.tm_sec = when.second;
    // A negative value lets mktime work out whether daylight saving applies. The guest's time is
    // read as the host's local time.
    local.tm_isdst = -1;
    // Validity is tested first because mktime does not refuse odd fields: it would turn a month 13
    // into January of the next year. An invalid date takes the same -1 that mktime uses for
    // failure.
    const std::time_t time = rtc_is_valid(when) ? std::mktime(&local) : static_cast<std::time_t>(-1);
    if (time == static_cast<std::time_t>(-1)) {
      r = kIoErrorInvalid;
    } else {
      // File times run on their own clock, whose epoch may differ from the system clock's, so the
      // value is converted first.
      fs::last_write_time(host, std::chrono::file_clock::from_sys(std::chrono::system_clock::from_time_t(time)), ec);
      if (ec) r = kIoErrorHostIo;
    }
  }
  if (trace_io_enabled() || r != 0) {
    std::cerr << "[io] chstat " << path << " bits=" << hex_u32(bits) << " -> " << hex_u32(r) << '\n';
  }
  answer(ctx, r);
}

// sceIoMkdir (0), sceIoRmdir (1) and sceIoRemove (2).
HleHandler make_change_handler(std::string name, int operation) {
  // The handler is called long after this function has returned, so it owns its copies of the name
  // and the operation number.
  return [name = std::move(name), operation](Runtime& runtime, AllegrexContext& ctx) {
    note_once("io-unverified-" + name, "[io] " + name + " (UNVERIFIED: no game traced yet)");
    const std::optional<std::string> path_argument = guest_path_argument(runtime, ctx.gpr[reg::a0]);
    if (!path_argument) return answer(ctx, kIoErrorNameTooLong);
    const std::string& path = *path_argument;
    const ResolvedPath resolved = resolve_guest_path(path);
    if (resolved.device == GuestDevice::disc) return answer(ctx, kIoErrorReadOnly);
    if (resolved.device == GuestDevice::other) return answer(ctx, kIoErrorNoDevice);
    // The memory stick's own folder is never removed.
    if (operation != 0 && resolved.path.empty()) return answer(ctx, kIoErrorInvalid);
    const fs::path host = host_path(resolved);
    std::error_code ec;
    // Becomes true only if the host carried out the change; every other outcome gives the guest
    // kIoErrorNoFile.
    bool ok = false;
    if (!host.empty()) {
      switch (operation) {
        case 0:
          // create_directory answers false without an error when the folder already exists, so
          // making it again is a failure. It makes one level only, and the parent must be there.
          ok = fs::create_directory(host, ec) && !ec;
          break;
        case 1:
          // fs::remove would delete files too, hence the kind is checked first. symlink_status
          // keeps a link to a folder from passing as one, and a folder with contents is refused.
          ok = fs::is_directory(fs::symlink_status(host, ec)) && fs::is_empty(host, ec) && !ec &&
               fs::remove(host, ec) && !ec;
          break;
        default:
          // The status follows a link but remove does not: a link to a regular file is itself
          // removed and its target stays.
          ok = fs::is_regular_file(fs::status(host, ec)) && !ec && fs::remove(host, ec) && !ec;
          break;
      }
    }
    if (trace_io_enabled()) std::cerr << "[io] " << name << ' ' << path << (ok ? " ok" : " failed") << '\n';
    answer(ctx, ok ? 0 : kIoErrorNoFile);
  };
}

// The file keeps its folder: only the last component of the new name is
// used. A new name with a device must name the old one's; wildcards and a
// name already taken (the old one included) are refused.
void io_rename_handler(Runtime& runtime, AllegrexContext& ctx) {
  const std::optional<std::string> old_name_argument = guest_path_argument(runtime, ctx.gpr[reg::a0]);
  if (!old_name_argument) return answer(ctx, kIoErrorNameTooLong);
  const std::string& old_name = *old_name_argument;
  const std::optional<std::string> new_name_argument = guest_path_argument(runtime, ctx.gpr[reg::a1]);
  if (!new_name_argument) return answer(ctx, kIoErrorNameTooLong);
  const std::string& new_name = *new_name_argument;
  const ResolvedPath from = resolve_guest_path(old_name);
  if (new_name.find_first_of("*?") != std::string::npos) return answer(ctx, kIoErrorInvalid);
  // A new name without a colon names no device and skips this test; it takes the old file's device
  // below.
  if (new_name.find(':') != std::string::npos && resolve_guest_path(new_name).device != from.device) {
    return answer(ctx, kIoErrorCrossDevice);
  }
  if (from.device == GuestDevice::other) return answer(ctx, kIoErrorNoDevice);
  if (from.device != GuestDevice::memory_stick) return answer(ctx, kIoErrorReadOnly);
  if (from.path.empty()) return answer(ctx, kIoErrorInvalid);  // the memory stick's own folder
  // Cuts after the last slash or colon, so "ms0:/A/B.TXT" and "ms0:B.TXT" both give "B.TXT".
  const std::size_t cut = new_name.find_last_of("/:");
  const std::string leaf = cut == std::string::npos ? new_name : new_name.substr(cut + 1);
  // An empty or dot name would point at a folder instead of naming the file.
  if (leaf.empty() || leaf == "." || leaf == "..") return answer(ctx, kIoErrorInvalid);
  ResolvedPath to = from;
  const std::size_t slash = from.path.find_last_of('/');
  // The old folder is kept with its slash: "PSP/SAVEDATA/OLD.BIN" and "NEW.BIN" give
  // "PSP/SAVEDATA/NEW.BIN". A file in the root has no slash, and the leaf is the whole path.
  to.path = slash == std::string::npos ? leaf : from.path.substr(0, slash + 1) + leaf;
  const fs::path old_host = host_path(from);
  const fs::path new_host = host_path(to);
  std::error_code ec;
  if (old_host.empty() || new_host.empty() || !fs::exists(fs::symlink_status(old_host, ec)) ||
      odd_memory_stick_entry(fs::status(old_host, ec), from)) {
    return answer(ctx, kIoErrorNoFile);
  }
  // fs::rename may silently replace an existing file, so a taken name is refused beforehand. A
  // link without a target counts as taken, because symlink_status does not follow it.
  if (fs::exists(fs::symlink_status(new_host, ec))) return answer(ctx, kIoErrorExists);
  fs::rename(old_host, new_host, ec);
  answer(ctx, ec ? kIoErrorNoFile : 0);
}

void io_ioctl_handler(Runtime& runtime, AllegrexContext& ctx) {
  answer(ctx, io_ioctl(runtime.memory(), ctx.gpr[reg::a0], ctx.gpr[reg::a1], ctx.gpr[reg::a2], ctx.gpr[reg::a3],
                       ctx.gpr[reg::t0], ctx.gpr[reg::t1]));
}

void io_devctl_handler(Runtime& runtime, AllegrexContext& ctx) {
  IoState& io = io_state();
  GuestMemory& memory = runtime.memory();
  const std::string device = read_guest_string(memory, ctx.gpr[reg::a0], kDeviceNameLimit);
  const u32 command = ctx.gpr[reg::a1];
  const u32 input = ctx.gpr[reg::a2];
  const u32 input_length = ctx.gpr[reg::a3];
  // The guest passes its fifth and sixth arguments in t0 and t1.
  const u32 output = ctx.gpr[reg::t0];
  const u32 output_length = ctx.gpr[reg::t1];
  // Only the two read-ahead commands depend on this; the others are answered whatever device was
  // named.
  const bool on_disc = resolve_guest_path(device).device == GuestDevice::disc;

  switch (command) {
    case 0x01F300A5: {  // start a read-ahead
      if (!on_disc) return answer(ctx, kIoErrorNoDevice);
      if (input == 0 || input_length < 16 || output == 0 || output_length < 4) return answer(ctx, kIoErrorInvalid);
      // The last word used starts at 12 and ends at 16, which is where the minimum input length
      // comes from.
      const ReadAhead request{memory.read32(input + 4), memory.read32(input + 12)};
      const u32 id = io.next_read_ahead_id++;
      // Only the request is recorded and no disc data is read here. The later wait therefore has
      // nothing to wait for and just checks the id.
      io.read_aheads[id] = request;
      memory.store32(output, id);
      if (trace_io_enabled()) {
        std::cerr << "[io] " << device << " read ahead " << request.sectors << " sectors from " << request.start
                  << " -> id " << id << '\n';
      }
      return answer(ctx, 0);
    }
    case 0x01F300A7: {  // wait for a read-ahead
      if (!on_disc) return answer(ctx, kIoErrorNoDevice);
      if (input == 0 || input_length < 4) return answer(ctx, kIoErrorInvalid);
      const u32 id = memory.read32(input);
      const auto it = io.read_aheads.find(id);
      if (it == io.read_aheads.end()) {
        std::cerr << "[io] " << device << " asked to wait for read ahead " << id << ", which was never started\n";
        return answer(ctx, kIoErrorInvalid);
      }
      if (trace_io_enabled()) {
        std::cerr << "[io] " << device << " read ahead " << id << " of " << it->second.sectors << " sectors from "
                  << it->second.start << " has nothing outstanding\n";
      }
      // An id can be waited for once; a second wait does not find it and gets kIoErrorInvalid.
      io.read_aheads.erase(it);
      return answer(ctx, 0);
    }
    case 0x02015804:
    case 0x02415821:  // register a memory-stick callback
      if (input != 0) {
        const u32 uid = memory.read32(input);
        // The callback is told at once, with the argument 1. Its uid is not stored here, so this
        // is the one notice that the registration itself brings.
        if (uid != 0) Kernel::instance().notify_callback(static_cast<i32>(uid), 1);
      }
      return answer(ctx, 0);
    case 0x02015805:
    case 0x02415822:  // unregister it
      // Registration stored nothing, so there is nothing to take off.
      return answer(ctx, 0);
    case 0x02025801:
      // The word is written only if the guest gave room for it; the command succeeds either way.
      if (output != 0 && output_length >= 4) memory.store32(output, 4);
      return answer(ctx, 0);
    case 0x02025806:
    case 0x02425823:
      if (output != 0 && output_length >= 4) memory.store32(output, 1);
      return answer(ctx, 0);
    case 0x02425818:  // memory-stick capacity: 1 GiB free
      if (input != 0) {
        // The input block holds a pointer to the record, not the record itself, so two addresses
        // must be non-zero before anything is written.
        const u32 address = memory.read32(input);
        if (address != 0) {
          // The last two values multiply to 16 KiB (512 * 32). The 0x10000 units of the second and
          // third words thus give the 1 GiB, and the 0x20000 of the first give 2 GiB.
          memory.store32(address + 0, 0x20000);
          memory.store32(address + 4, 0x10000);
          memory.store32(address + 8, 0x10000);
          memory.store32(address + 12, 512);
          memory.store32(address + 16, 32);
        }
      }
      return answer(ctx, 0);
    default:
      break;
  }
  std::ostringstream text;
  text << "[io] devctl " << device << " cmd=" << hex_u32(command) << " in=" << input_length << " out=" << output_length;
  // Longer inputs are left out of the message, which still gives their length.
  if (input != 0 && input_length >= 1 && input_length <= 64) text << " sent:" << hex_bytes(memory, input, input_length);
  text << " (unhandled, returning 0)";
  // The key joins device and command, so a new command is noted even after another unknown one on
  // the same device.
  note_once("devctl:" + device + hex_u32(command), text.str());
  answer(ctx, 0);
}

// ---- sceUmdUser ----

void umd_return_zero(Runtime&, AllegrexContext& ctx) { answer(ctx, 0); }

void umd_get_drive_stat(Runtime&, AllegrexContext& ctx) { answer(ctx, drive_state()); }

void umd_check_medium(Runtime&, AllegrexContext& ctx) { answer(ctx, io_state().disc ? 1 : 0); }

// Waits until the drive state has one of the a0 bits. The state never
// changes while the program runs, so a wait that does not end at once ends
// only by its time-out (a1 microseconds for the timer and CB forms; 0 is
// none), by sceUmdCancelWaitDriveStat or by a release.
void umd_wait(AllegrexContext& ctx, bool timed, bool with_callbacks) {
  Kernel& kernel = Kernel::instance();
  // Comes first so that a refused wait neither begins a callback wait nor joins the waiters.
  if (kernel.refuse_wait(ctx)) return;
  // Stands before the state test, so the CB form begins its callback wait even if the drive state
  // already matches.
  if (with_callbacks) kernel.begin_callback_wait();
  // One common bit is enough. With a disc, 0x32 & 0x20 is non-zero and the call returns at once;
  // without one, 0x01 & 0x20 is zero and the thread goes on to wait.
  if ((drive_state() & ctx.gpr[reg::a0]) != 0) return answer(ctx, 0);
  WaitRecord wait;
  wait.kind = kWaitUmd;
  wait.count_or_pattern = ctx.gpr[reg::a0];
  // The deadline is a point on the kernel's clock, not a duration. If a1 is 0, or the form has no
  // timer, the record keeps its default deadline.
  if (timed && ctx.gpr[reg::a1] != 0) wait.deadline = kernel.clock + ctx.gpr[reg::a1];
  if (kernel.can_wait()) {
    const i32 thread = kernel.current_uid;
    // The thread joins the list only if it can be parked; otherwise its uid would stand there
    // without a wait behind it. block is called in both cases.
    io_state().umd_waiters.push_back(thread);
    // Takes the thread's uid off the waiters again. A uid left there after its wait had ended
    // would be handed to wake_all by a later cancel. The capture is the uid alone, and the list is
    // fetched anew when this runs.
    wait.cancel = [thread] {
      auto& waiters = io_state().umd_waiters;
      waiters.erase(std::remove(waiters.begin(), waiters.end(), thread), waiters.end());
    };
  }
  kernel.block(ctx, std::move(wait), 0);
}

// The plain form ignores a1, while the timer and CB forms both read it as a time-out; the CB form
// alone also begins a callback wait.
void umd_wait_drive_stat(Runtime&, AllegrexContext& ctx) { umd_wait(ctx, false, false); }
void umd_wait_drive_stat_with_timer(Runtime&, AllegrexContext& ctx) { umd_wait(ctx, true, false); }
void umd_wait_drive_stat_cb(Runtime&, AllegrexContext& ctx) { umd_wait(ctx, true, true); }

// Every drive-state wait ends with 0x800201A9.
void umd_cancel_wait_drive_stat(Runtime&, AllegrexContext& ctx) {
  Kernel::instance().wake_all(io_state().umd_waiters, kErrorWaitCanceled);
  answer(ctx, 0);
}

// Deactivating the drive tells the registered callback: the disc is no
// longer readable.
void umd_deactivate(Runtime&, AllegrexContext& ctx) {
  const u32 uid = io_state().umd_callback;
  // With a disc the callback gets 0x32 & ~0x20 = 0x12. Only this notice lacks the bit:
  // drive_state() is unchanged, so a query or a wait afterwards still sees a readable disc.
  if (uid != 0) Kernel::instance().notify_callback(static_cast<i32>(uid), drive_state() & ~kDriveReadable);
  answer(ctx, 0);
}

void umd_register_callback(Runtime&, AllegrexContext& ctx) {
  Kernel& kernel = Kernel::instance();
  const u32 uid = ctx.gpr[reg::a0];
  if (uid == 0 || uid == 0xFFFFFFFF) return answer(ctx, kIoErrorInvalid);
  // The uid must belong to an existing kernel callback before it is stored, as later notices are
  // sent to it unchecked.
  if (kernel.callbacks.count(static_cast<i32>(uid)) == 0) return answer(ctx, kErrorUnknownCallback);
  // There is a single slot, so a new registration replaces the one before it.
  io_state().umd_callback = uid;
  // The current state is reported straight away. It does not change by itself later, so a game
  // that waits for a first notice would otherwise get none.
  kernel.notify_callback(static_cast<i32>(uid), drive_state());
  answer(ctx, 0);
}

// Answers the uid it took off; one not registered (any more) is refused.
void umd_unregister_callback(Runtime&, AllegrexContext& ctx) {
  IoState& io = io_state();
  const u32 uid = ctx.gpr[reg::a0];
  // Zero marks the empty slot, so it is refused by name; otherwise unregistering 0 with nothing
  // registered would match and seem to succeed.
  if (uid == 0 || uid != io.umd_callback) return answer(ctx, kIoErrorInvalid);
  io.umd_callback = 0;
  answer(ctx, uid);
}

}  // namespace

void register_io(HleRegistrar& registrar, const std::filesystem::path& disc_image_path,
                 const std::filesystem::path& memory_stick_root) {
  IoState& io = io_state();
  // An empty path leaves the drive without a disc. An Error from the image passes to the caller
  // before any function is bound.
  if (!disc_image_path.empty()) io.disc = std::make_unique<DiscImage>(disc_image_path);
  io.ms0_root = memory_stick_root;
  // Opening a file makes no folder, so the memory stick starts out as a
  // formatted one does: its root with PSP/SAVEDATA.
  // Each folder made is synced into its parent; one that cannot be made
  // shows at the first save.
  if (!memory_stick_root.empty()) (void)velmora::make_folders(memory_stick_root / "PSP" / "SAVEDATA");

  constexpr const char* kIo = "IoFileMgrForUser";
  registrar.bind(kIo, "sceIoOpen", io_open_handler);
  registrar.bind(kIo, "sceIoClose", io_close_handler);
  registrar.bind(kIo, "sceIoRead", io_read_handler);
  registrar.bind(kIo, "sceIoWrite", io_write_handler);
  registrar.bind(kIo, "sceIoLseek", io_lseek_handler);
  registrar.bind(kIo, "sceIoLseek32", io_lseek32_handler);
  // Binds the asynchronous functions through the same registrar.
  register_async_io(registrar);
  registrar.bind(kIo, "sceIoChdir", io_chdir_handler);
  registrar.bind(kIo, "sceIoGetstat", io_getstat_handler);
  registrar.bind(kIo, "sceIoChstat", io_chstat_handler);
  registrar.bind(kIo, "sceIoDopen", io_dopen_handler);
  registrar.bind(kIo, "sceIoDread", io_dread_handler);
  // Listings live in the file table, so closing one is the same erase as closing a file.
  registrar.bind(kIo, "sceIoDclose", io_close_handler);
  // The number picks the case in the handler's switch, and the name serves its messages.
  registrar.bind(kIo, "sceIoMkdir", make_change_handler("sceIoMkdir", 0));
  registrar.bind(kIo, "sceIoRmdir", make_change_handler("sceIoRmdir", 1));
  registrar.bind(kIo, "sceIoRemove", make_change_handler("sceIoRemove", 2));
  registrar.bind(kIo, "sceIoRename", io_rename_handler);
  registrar.bind(kIo, "sceIoIoctl", io_ioctl_handler);
  registrar.bind(kIo, "sceIoDevctl", io_devctl_handler);

  constexpr const char* kUmd = "sceUmdUser";
  // Activation needs no work, because the drive state follows from the loaded image and not from
  // this call.
  registrar.bind(kUmd, "sceUmdActivate", umd_return_zero);
  registrar.bind(kUmd, "sceUmdDeactivate", umd_deactivate);
  registrar.bind(kUmd, "sceUmdGetDriveStat", umd_get_drive_stat);
  registrar.bind(kUmd, "sceUmdGetErrorStat", umd_return_zero);
  registrar.bind(kUmd, "sceUmdRegisterUMDCallBack", umd_register_callback);
  registrar.bind(kUmd, "sceUmdUnRegisterUMDCallBack", umd_unregister_callback);
  registrar.bind(kUmd, "sceUmdCheckMedium", umd_check_medium);
  registrar.bind(kUmd, "sceUmdWaitDriveStatCB", umd_wait_drive_stat_cb);
  registrar.bind(kUmd, "sceUmdWaitDriveStat", umd_wait_drive_stat);
  registrar.bind(kUmd, "sceUmdWaitDriveStatWithTimer", umd_wait_drive_stat_with_timer);
  registrar.bind(kUmd, "sceUmdCancelWaitDriveStat", umd_cancel_wait_drive_stat);
}

}  // namespace tandril
