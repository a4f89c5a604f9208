// The ModuleMgrForUser functions that load, start, stop and unload modules.

#include <algorithm>
#include <iostream>
#include <span>
#include <string>
#include <vector>

#include "base/hex.h"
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

Kernel& kernel() { return Kernel::instance(); }

void note_operation(const char* function) {
  note_once(std::string("module-op:") + function, std::string("[module] ") + function);
}

// Reads pieces through read until one gives no bytes (or fails).
template <typename Read>
std::vector<u8> read_whole(Read read) {
  std::vector<u8> bytes;
  std::vector<u8> piece(kPieceBytes);
  for (u64 offset = 0;;) {
    const i64 count = read(offset, std::span<u8>(piece));
    if (count <= 0) break;
    bytes.insert(bytes.end(), piece.begin(), piece.begin() + count);
    offset += static_cast<u64>(count);
  }
  return bytes;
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
  std::vector<u8> image =
      read_whole([&path](u64 offset, std::span<u8> piece) { return read_guest_file(path, offset, piece); });
  if (const std::optional<u32> result = load_user_module(runtime, std::move(image), path)) {
    kernel().set_return(ctx, *result);
    return;
  }
  load_stock_module(ctx, header, " from " + path);
}

void hle_load_module_by_id(Runtime& runtime, AllegrexContext& ctx) {
  const u32 fd = ctx.gpr[reg::a0];
  std::vector<u8> image =
      read_whole([fd](u64 offset, std::span<u8> piece) { return static_cast<i64>(io_read_at(fd, offset, piece)); });
  const std::vector<u8> header(image.begin(),
                               image.begin() + static_cast<std::ptrdiff_t>(std::min(image.size(), kHeaderBytes)));
  if (const std::optional<u32> result = load_user_module(runtime, std::move(image), "file " + std::to_string(fd))) {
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
