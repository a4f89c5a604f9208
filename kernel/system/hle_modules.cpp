// The ModuleMgrForUser functions that load, start, stop and unload modules.

#include <algorithm>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/hex.h"
#include "core/guest_memory.h"
#include "core/runtime.h"
#include "kernel/boot/hle_registrar.h"
#include "kernel/io/io_state.h"
#include "kernel/system/module_manager.h"
#include "kernel/threads/kernel.h"

namespace tandril {

namespace {

constexpr u32 kPathBytes = 256;
constexpr std::size_t kHeaderBytes = 256;
constexpr std::size_t kPieceBytes = 65536;

void note_operation(const char* function) {
  note_once(std::string("module-op:") + function, std::string("[module] ") + function);
}

// The most a module image may hold: all of user memory. A larger file cannot
// be loaded, and reading it whole (a raw disc path may name the whole disc)
// would only fill host memory.
u64 module_image_limit(const Runtime& runtime) {
  const u64 ram_end = u64{kRamStart} + runtime.memory().ram_size();
  return ram_end > kUserMemoryStart ? ram_end - kUserMemoryStart : 0;
}

// Reads pieces through read until one gives no bytes (or fails), or until
// more than limit bytes have come (then it answers nothing).
template <typename Read>
std::optional<std::vector<u8>> read_whole(Read read, u64 limit) {
  std::vector<u8> bytes;
  std::vector<u8> piece(kPieceBytes);
  for (u64 offset = 0;;) {
    const i64 count = read(offset, std::span<u8>(piece));
    if (count <= 0) break;
    if (static_cast<u64>(count) > limit - bytes.size()) return std::nullopt;
    bytes.insert(bytes.end(), piece.begin(), piece.begin() + count);
    offset += static_cast<u64>(count);
  }
  return bytes;
}

// The answer to a module file larger than user memory, with its line.
void refuse_oversized(AllegrexContext& ctx, const std::string& what, u64 limit) {
  std::cerr << "[module] cannot load " << what << ": " << velmora::hex_u32(kErrorNoMemory) << " (larger than the "
            << limit << " bytes of user memory)\n";
  kernel().set_return(ctx, kErrorNoMemory);
}

}  // namespace

void hle_load_module(Runtime& runtime, AllegrexContext& ctx) {
  const std::string path = read_guest_string(runtime.memory(), ctx.gpr[reg::a0], kPathBytes);
  std::vector<u8> header(kHeaderBytes);
  const i64 first = read_guest_file(path, 0, header);
  if (first < 0) {
    const u32 code = static_cast<u32>(first);
    std::cerr << "[module] cannot load " << path << ": " << velmora::hex_u32(code) << '\n';
    kernel().set_return(ctx, code);
    return;
  }
  header.resize(static_cast<std::size_t>(first));
  const u64 limit = module_image_limit(runtime);
  std::optional<std::vector<u8>> image =
      read_whole([&path](u64 offset, std::span<u8> piece) { return read_guest_file(path, offset, piece); }, limit);
  if (!image) {
    refuse_oversized(ctx, path, limit);
    return;
  }
  if (const std::optional<u32> result = load_user_module(runtime, std::move(*image), path)) {
    kernel().set_return(ctx, *result);
    return;
  }
  load_stock_module(ctx, header, " from " + path);
}

void hle_load_module_by_id(Runtime& runtime, AllegrexContext& ctx) {
  const u32 fd = ctx.gpr[reg::a0];
  const u64 limit = module_image_limit(runtime);
  std::optional<std::vector<u8>> image = read_whole(
      [fd](u64 offset, std::span<u8> piece) { return static_cast<i64>(io_read_at(fd, offset, piece)); }, limit);
  if (!image) {
    refuse_oversized(ctx, "file " + std::to_string(fd), limit);
    return;
  }
  const std::vector<u8> header(image->begin(),
                               image->begin() + static_cast<std::ptrdiff_t>(std::min(image->size(), kHeaderBytes)));
  if (const std::optional<u32> result = load_user_module(runtime, std::move(*image), "file " + std::to_string(fd))) {
    kernel().set_return(ctx, *result);
    return;
  }
  load_stock_module(ctx, header, "");
}

void hle_start_module(Runtime& runtime, AllegrexContext& ctx) {
  const u32 uid = ctx.gpr[reg::a0];
  if (start_user_module(runtime, ctx, static_cast<i32>(uid), ctx.gpr[reg::a1], ctx.gpr[reg::a2], ctx.gpr[reg::a3])) {
    return;
  }
  note_operation("sceKernelStartModule");
  kernel().set_return(ctx, uid);
}

void hle_unload_module(Runtime& runtime, AllegrexContext& ctx) {
  const u32 uid = ctx.gpr[reg::a0];
  if (!unload_user_module(runtime, static_cast<i32>(uid))) note_operation("sceKernelUnloadModule");
  kernel().set_return(ctx, uid);
}

void hle_stop_module(Runtime&, AllegrexContext& ctx) {
  note_operation("sceKernelStopModule");
  kernel().set_return(ctx, ctx.gpr[reg::a0]);
}

}  // namespace tandril
