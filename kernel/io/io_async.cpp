/*
 * Each handler takes its arguments from the guest registers, checks the descriptor with
 * find_async_file, runs the matching io_* function and parks the outcome through
 * OpenFile::complete_async. The guest call itself then answers 0, or the new descriptor for an
 * open, so an error of the operation shows up only when its result is collected. The wait, poll
 * and stat calls all end in wait_async_result, which delivers the result and empties the slot. The
 * handlers share the descriptor table in io_state() and the kernel's virtual clock. A descriptor
 * being closed keeps its row until that last result has been collected.
 */
#include "kernel/io/io_async.h"

#include <iostream>
#include <variant>

#include "base/env.h"
#include "base/hex.h"
#include "base/switches.h"
#include "core/runtime.h"
#include "kernel/boot/hle_registrar.h"
#include "kernel/io/io_state.h"
#include "kernel/threads/kernel.h"

namespace tandril {

using velmora::hex_u32;

namespace {

// Virtual transfer rate of disc reads.
constexpr u64 kDiscBytesPerMicrosecond = 4;

void answer_async(AllegrexContext& ctx, u32 value) { Kernel::instance().set_return(ctx, value); }

// The row of fd for an asynchronous operation, or the error code to answer.
std::variant<OpenFile*, u32> find_async_file(u32 fd, const char* operation) {
  auto& files = io_state().files;
  const auto it = files.find(fd);
  if (it == files.end()) {
    if (trace_io_enabled()) std::cerr << "[io] async " << operation << " on unknown fd=" << fd << '\n';
    return kIoErrorBadFd;
  }
  // A closing row exists only to deliver its last result, so no new operation may start on it.
  if (it->second.closing) {
    if (trace_io_enabled()) std::cerr << "[io] async call on fd=" << fd << " being released\n";
    return kIoErrorAsyncBusy;
  }
  // The pointer leads into the table itself and must not be used after the row is erased.
  return &it->second;
}

// The virtual time a disc read of result units takes.
u64 transfer_time(const OpenFile& file, u32 result) {
  if (instant_async_io() || file.kind != kFileDisc) return 0;
  // The result is a count or an error code; a code with the top bit set turns negative here and
  // costs no time.
  const i32 count = static_cast<i32>(result);
  if (count <= 0) return 0;
  // In sector mode the count is in sectors: 16 sectors of 2048 bytes are 32768 bytes, so 8192
  // microseconds. The division rounds down, so a read of 3 bytes is ready at once.
  const u64 bytes = static_cast<u64>(count) * (file.sector_mode ? kDiscSectorSize : 1);
  return bytes / kDiscBytesPerMicrosecond;
}

void wait_async_result(AllegrexContext& ctx, GuestMemory& memory, u32 fd, u32 address, bool poll) {
  Kernel& kernel = Kernel::instance();
  // Asked before the slot is touched, so a refused wait leaves the result there to be collected
  // later.
  if (!poll && kernel.refuse_wait(ctx)) return;
  auto& files = io_state().files;
  const auto it = files.find(fd);
  if (it == files.end()) return answer_async(ctx, kIoErrorBadFd);
  OpenFile& file = it->second;
  if (!file.async_pending) return answer_async(ctx, kIoErrorNoAsync);
  u64 remaining = 0;
  if (kernel.clock < file.async_ready_at) {
    // A poll that comes too early leaves the slot pending, so a later call can still collect the
    // result.
    if (poll) return answer_async(ctx, 1);
    // With the clock at 1000 and the result ready at 1500, the thread has 500 microseconds left to
    // wait.
    remaining = file.async_ready_at - kernel.clock;
  }
  // The slot is emptied and the result written before the thread is delayed, so nothing needs the
  // row afterwards. A second collection gets kIoErrorNoAsync.
  file.async_pending = false;
  if (address != 0) write_guest64(memory, address, static_cast<u64>(file.async_result));
  if (trace_io_enabled()) std::cerr << "[io] async result fd=" << fd << " -> " << file.async_result << '\n';
  // This ends the life of file, so the trace above must come first; remaining is a copy and
  // outlives the row.
  if (file.closing) files.erase(it);
  if (remaining > 0) return kernel.delay(ctx, remaining, 0);
  answer_async(ctx, 0);
}

void open_async(Runtime& runtime, AllegrexContext& ctx) {
  IoState& io = io_state();
  const std::optional<std::string> path_argument = read_guest_path(runtime.memory(), ctx.gpr[reg::a0]);
  const std::string path = path_argument.value_or(std::string());
  const u32 flags = ctx.gpr[reg::a1];
  const i64 r = path_argument ? io_open(path, flags) : io_error(kIoErrorNameTooLong);
  if (trace_io_enabled() || r < 0) {
    std::cerr << "[io] open async " << path << " flags=" << hex_u32(flags) << " -> " << hex_u32(static_cast<u32>(r))
              << '\n';
  }
  if (r >= 0) {
    // The descriptor is both the answer and the parked result, so a wait after the open reads the
    // same number.
    io.files.at(static_cast<u32>(r)).complete_async(r, 0);
    return answer_async(ctx, static_cast<u32>(r));
  }
  // The error reaches the game through the wait on a descriptor of its own.
  OpenFile failed;
  // This row can only carry the error: its kind is refused by reads and writes, and closing makes
  // find_async_file turn it away and the collecting call erase it.
  failed.kind = kFileClosed;
  failed.path = path;
  failed.closing = true;
  failed.async_result = r;
  failed.async_pending = true;
  // With every descriptor in use there is none to carry the error: it is the answer.
  answer_async(ctx, static_cast<u32>(add_open_file(std::move(failed))));
}

void close_async(Runtime&, AllegrexContext& ctx) {
  const auto found = find_async_file(ctx.gpr[reg::a0], "Close");
  if (const u32* error = std::get_if<u32>(&found)) return answer_async(ctx, *error);
  OpenFile& file = *std::get<OpenFile*>(found);
  // The host file is let go now, but the row stays; erasing it here would make the following wait
  // answer kIoErrorBadFd.
  file.host.reset();
  file.kind = kFileClosed;
  file.closing = true;
  file.complete_async(0, 0);
  answer_async(ctx, 0);
}

void read_async(Runtime& runtime, AllegrexContext& ctx) {
  const u32 fd = ctx.gpr[reg::a0];
  const auto found = find_async_file(fd, "Read");
  if (const u32* error = std::get_if<u32>(&found)) {
    if (trace_io_enabled()) {
      std::cerr << "[io] read async on bad fd ra=" << hex_u32(ctx.gpr[reg::ra]) << " size=" << ctx.gpr[reg::a2] << '\n';
    }
    return answer_async(ctx, *error);
  }
  OpenFile& file = *std::get<OpenFile*>(found);
  const u32 r = io_read(runtime.memory(), fd, ctx.gpr[reg::a1], ctx.gpr[reg::a2]);
  // io_read has already filled the guest buffer and moved the position; only the delivery of the
  // count is delayed. The cast through i32 keeps an error code negative in the 64-bit slot.
  file.complete_async(static_cast<i32>(r), transfer_time(file, r));
  answer_async(ctx, 0);
}

void write_async(Runtime& runtime, AllegrexContext& ctx) {
  const u32 fd = ctx.gpr[reg::a0];
  const auto found = find_async_file(fd, "Write");
  if (const u32* error = std::get_if<u32>(&found)) return answer_async(ctx, *error);
  const u32 r = io_write(runtime.memory(), fd, ctx.gpr[reg::a1], ctx.gpr[reg::a2]);
  std::get<OpenFile*>(found)->complete_async(static_cast<i32>(r), 0);
  answer_async(ctx, 0);
}

void lseek_async(Runtime&, AllegrexContext& ctx) {
  const u32 fd = ctx.gpr[reg::a0];
  const auto found = find_async_file(fd, "Lseek");
  if (const u32* error = std::get_if<u32>(&found)) return answer_async(ctx, *error);
  // The 64-bit offset sits in the aligned register pair a2 and a3, low word first, which leaves a1
  // unused and moves whence to t0. With a2 = 0x10 and a3 = 1 the offset is 0x100000010.
  const u64 offset = u64{ctx.gpr[reg::a2]} | u64{ctx.gpr[reg::a3]} << 32;
  const u32 whence = ctx.gpr[reg::t0];
  if (trace_io_enabled()) {
    std::cerr << "[io] lseek async fd=" << fd << " offset=" << offset << " whence=" << whence
              << " ra=" << hex_u32(ctx.gpr[reg::ra]) << '\n';
  }
  std::get<OpenFile*>(found)->complete_async(io_lseek(fd, static_cast<i64>(offset), whence), 0);
  answer_async(ctx, 0);
}

void lseek32_async(Runtime&, AllegrexContext& ctx) {
  const u32 fd = ctx.gpr[reg::a0];
  const auto found = find_async_file(fd, "Lseek32");
  if (const u32* error = std::get_if<u32>(&found)) return answer_async(ctx, *error);
  // Sign-extended so that backward seeks work: 0xFFFFFFF0 becomes -16.
  const i64 offset = static_cast<i32>(ctx.gpr[reg::a1]);
  std::get<OpenFile*>(found)->complete_async(io_lseek(fd, offset, ctx.gpr[reg::a2]), 0);
  answer_async(ctx, 0);
}

void ioctl_async(Runtime& runtime, AllegrexContext& ctx) {
  const u32 fd = ctx.gpr[reg::a0];
  const auto found = find_async_file(fd, "Ioctl");
  if (const u32* error = std::get_if<u32>(&found)) return answer_async(ctx, *error);
  const u32 r = io_ioctl(runtime.memory(), fd, ctx.gpr[reg::a1], ctx.gpr[reg::a2], ctx.gpr[reg::a3], ctx.gpr[reg::t0],
                         ctx.gpr[reg::t1]);
  std::get<OpenFile*>(found)->complete_async(static_cast<i32>(r), 0);
  answer_async(ctx, 0);
}

void wait_async(Runtime& runtime, AllegrexContext& ctx) {
  wait_async_result(ctx, runtime.memory(), ctx.gpr[reg::a0], ctx.gpr[reg::a1], false);
}

// The wait goes on while the thread's callbacks notified meanwhile run.
void wait_async_cb(Runtime& runtime, AllegrexContext& ctx) {
  // Checked here as well as in wait_async_result, so that a refused call never begins a callback
  // wait.
  if (Kernel::instance().refuse_wait(ctx)) return;
  Kernel::instance().begin_callback_wait();
  wait_async(runtime, ctx);
}

void poll_async(Runtime& runtime, AllegrexContext& ctx) {
  wait_async_result(ctx, runtime.memory(), ctx.gpr[reg::a0], ctx.gpr[reg::a1], true);
}

void get_async_stat(Runtime& runtime, AllegrexContext& ctx) {
  // A nonzero a1 polls and zero waits; the result address comes in a2 here, not in a1.
  wait_async_result(ctx, runtime.memory(), ctx.gpr[reg::a0], ctx.gpr[reg::a2], ctx.gpr[reg::a1] != 0);
}

void set_async_callback(Runtime&, AllegrexContext& ctx) {
  auto& files = io_state().files;
  const auto it = files.find(ctx.gpr[reg::a0]);
  if (it == files.end()) return answer_async(ctx, kIoErrorBadFd);
  OpenFile& file = it->second;
  file.async_callback = ctx.gpr[reg::a1];
  file.async_callback_arg = ctx.gpr[reg::a2];
  // A result parked before the callback was set has notified nobody, so the notice is made up for
  // here.
  if (file.async_pending && file.async_callback != 0) {
    Kernel::instance().notify_callback(static_cast<i32>(file.async_callback), file.async_callback_arg);
  }
  answer_async(ctx, 0);
}

void change_async_priority(Runtime&, AllegrexContext& ctx) {
  const u32 fd = ctx.gpr[reg::a0];
  // The priority is not stored; only the descriptor is checked, and 0xFFFFFFFF passes without a
  // row.
  answer_async(ctx, fd == 0xFFFFFFFF || io_state().files.count(fd) != 0 ? 0 : kIoErrorBadFd);
}

}  // namespace

void OpenFile::complete_async(i64 result, u64 delay) {
  Kernel& kernel = Kernel::instance();
  async_result = result;
  async_pending = true;
  // Collecting calls compare this with the clock: a delay of 8192 set at 5000 makes the result
  // ready at 13192, while a delay of 0 makes it ready at once.
  async_ready_at = kernel.clock + delay;
  if (async_callback != 0) kernel.notify_callback(static_cast<i32>(async_callback), async_callback_arg);
}

bool instant_async_io() {
  static velmora::CachedFlag instant("INSTANT_ASYNC_IO");
  return instant.get();
}

void register_async_io(HleRegistrar& registrar) {
  constexpr const char* kIo = "IoFileMgrForUser";
  registrar.bind(kIo, "sceIoIoctlAsync", ioctl_async);
  registrar.bind(kIo, "sceIoOpenAsync", open_async);
  registrar.bind(kIo, "sceIoCloseAsync", close_async);
  registrar.bind(kIo, "sceIoReadAsync", read_async);
  registrar.bind(kIo, "sceIoWriteAsync", write_async);
  registrar.bind(kIo, "sceIoLseekAsync", lseek_async);
  registrar.bind(kIo, "sceIoLseek32Async", lseek32_async);
  registrar.bind(kIo, "sceIoWaitAsync", wait_async);
  registrar.bind(kIo, "sceIoWaitAsyncCB", wait_async_cb);
  registrar.bind(kIo, "sceIoPollAsync", poll_async);
  registrar.bind(kIo, "sceIoGetAsyncStat", get_async_stat);
  registrar.bind(kIo, "sceIoSetAsyncCallback", set_async_callback);
  registrar.bind(kIo, "sceIoChangeAsyncPriority", change_async_priority);
}

}  // namespace tandril
