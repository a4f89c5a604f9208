// The guest ring of 2048-byte packets through which a game feeds its movie
// stream: the ring-buffer functions, the put that runs the game's callback to
// fill packets, and the feeding of a context's demuxer from the ring.

#include <algorithm>
#include <array>
#include <iostream>
#include <string>

#include "base/hex.h"
#include "core/runtime.h"
#include "kernel/boot/hle_registrar.h"
#include "kernel/threads/kernel.h"
#include "media/mpeg_functions.h"

namespace velmora::movie {

namespace {

using tandril::AllegrexContext;
using tandril::GuestMemory;
using tandril::Runtime;
namespace reg = tandril::reg;

using R = RingbufferRecord;

// A scripted call, when one is set, takes the place of the kernel's guest call. Whatever depends
// on the callback's result belongs in the continuation, because the guest code need not have run
// when this function returns.
void run_callback(AllegrexContext& ctx, std::uint32_t pc, const std::vector<std::uint32_t>& arguments,
                  std::function<void(AllegrexContext&, unsigned)> continuation) {
  if (const MpegGuestCall& scripted = mpeg_guest_call()) {
    scripted(ctx, pc, arguments, std::move(continuation));
    return;
  }
  tandril::Kernel::instance().call_guest(ctx, pc, arguments, std::move(continuation),
                                         static_cast<std::uint32_t>(arguments.size()));
}

// count is the total over all rounds of one put, not the size of the last chunk.
void answer_put(AllegrexContext& ctx, std::uint32_t count) {
  mpeg_trace(ctx, "sceMpegRingbufferPut", count, "packets=" + std::to_string(count), 0);
}

// A ring of 512 packets needs 512 × 2152 = 1101824 bytes, of which 1048576 are packet data.
void query_ringbuffer_mem_size(Runtime&, AllegrexContext& ctx) {
  mpeg_trace(ctx, "sceMpegRingbufferQueryMemSize", ctx.gpr[reg::a0] * kRingbufferBytesPerPacket, "", 1);
}

// Starts an empty ring. The a3 argument is not read: the end comes from the packet count, so 4
// packets at 0x08900000 end at 0x08902000.
void construct(Runtime& runtime, AllegrexContext& ctx) {
  GuestMemory& memory = runtime.memory();
  const std::uint32_t record = ctx.gpr[reg::a0];
  const std::uint32_t packets = ctx.gpr[reg::a1];
  const std::uint32_t data = ctx.gpr[reg::a2];
  memory.store32(record + R::packets, packets);
  memory.store32(record + R::read_index, 0);
  memory.store32(record + R::write_index, 0);
  memory.store32(record + R::filled, 0);
  memory.store32(record + R::packet_size, kMpegPacketSize);
  memory.store32(record + R::data, data);
  memory.store32(record + R::callback, ctx.gpr[reg::t0]);
  memory.store32(record + R::callback_argument, ctx.gpr[reg::t1]);
  memory.store32(record + R::data_end, data + packets * kMpegPacketSize);
  memory.store32(record + R::reserved, 0);
  memory.store32(record + R::mpeg_handle, 0);
  mpeg_trace(ctx, "sceMpegRingbufferConstruct", 0, "", 6);
}

void destruct(Runtime&, AllegrexContext& ctx) { mpeg_trace(ctx, "sceMpegRingbufferDestruct", 0, "", 1); }

void available_size(Runtime& runtime, AllegrexContext& ctx) {
  const GuestMemory& memory = runtime.memory();
  const std::uint32_t record = ctx.gpr[reg::a0];
  const std::uint32_t packets = memory.read32(record + R::packets);
  const std::uint32_t filled = memory.read32(record + R::filled);
  // The record lies in guest memory and may claim more filled packets than it has room for. With 4
  // packets and 6 filled, the plain subtraction would wrap to 4294967294 instead of giving 0.
  mpeg_trace(ctx, "sceMpegRingbufferAvailableSize", filled < packets ? packets - filled : 0, "", 1);
}

void put(Runtime& runtime, AllegrexContext& ctx) {
  ringbuffer_put(runtime.memory(), ctx, ctx.gpr[reg::a0], ctx.gpr[reg::a1], 0);
}

// Moves packets from the ring to the demuxer one at a time and stops as soon as a unit of the
// wanted kind is queued, so the remaining packets stay in the ring. Units of the other kind found
// on the way stay queued for their own call.
bool demux_next(GuestMemory& memory, MpegContext& context, bool video) {
  PsDemuxer& demuxer = context.demuxer;
  const auto queued = [&] { return video ? demuxer.has_video() : demuxer.has_audio(); };
  if (context.ring == 0) return queued();
  const std::uint32_t ring = context.ring;
  const std::uint32_t packets = memory.read32(ring + R::packets);
  const std::uint32_t data = memory.read32(ring + R::data);
  // A limit of 0 means that the stream's length is unknown, and the demuxer is then not told to
  // finish.
  const auto limit_reached = [&] { return context.packet_limit != 0 && context.packets_fed >= context.packet_limit; };
  std::array<std::uint8_t, kMpegPacketSize> pack;
  // At most one ring's worth per call: a record that claims more filled
  // packets than the ring holds cannot keep the emulation thread here.
  for (std::uint32_t taken = 0;; ++taken) {
    // Tested before a packet is taken, so a unit left over from an earlier feed costs none.
    if (queued()) return true;
    const std::uint32_t filled = memory.read32(ring + R::filled);
    // The test for 0 packets also protects the modulo on the next line from dividing by zero.
    if (filled == 0 || packets == 0 || taken >= packets) break;
    const std::uint32_t index = memory.read32(ring + R::read_index) % packets;
    memory.copy_out(data + index * kMpegPacketSize, pack);
    demuxer.feed(pack);  // a packet that is not a pack is consumed all the same
    ++context.packets_fed;
    memory.store32(ring + R::read_index, (index + 1) % packets);
    memory.store32(ring + R::filled, filled - 1);
    // The last video unit has no delimiter after it and would wait forever. Finishing closes it,
    // and the next pass of the loop finds it queued.
    if (limit_reached()) demuxer.finish();
  }
  // Reached with the limit already met when an earlier call fed the last packet, or when
  // query_stream_offset set a limit that packets_fed had passed.
  if (limit_reached()) {
    demuxer.finish();
    return queued();
  }
  return false;
}

}  // namespace

void ringbuffer_put(GuestMemory& memory, AllegrexContext& ctx, std::uint32_t record, std::uint32_t wanted,
                    std::uint32_t done) {
  const std::uint32_t packets = memory.read32(record + R::packets);
  const std::uint32_t filled = memory.read32(record + R::filled);
  const std::uint32_t free = filled < packets ? packets - filled : 0;
  const std::uint32_t n = std::min(free, wanted);
  if (n == 0 || packets == 0) {
    answer_put(ctx, done);
    return;
  }
  const std::uint32_t write = memory.read32(record + R::write_index) % packets;
  // Cuts the round at the ring's end. With 8 packets, write index 6, 2 filled and 5 wanted, n is 5
  // and chunk is 2, written at data + 12288; the other 3 are left for a second round.
  const std::uint32_t chunk = std::min(packets - write, n);
  const std::uint32_t destination = memory.read32(record + R::data) + write * kMpegPacketSize;
  const std::uint32_t callback = memory.read32(record + R::callback);
  const std::uint32_t argument = memory.read32(record + R::callback_argument);
  if (mpeg_trace_enabled()) {
    std::cerr << "[mpeg] ring callback " << hex_u32(callback) << '(' << hex_u32(destination) << ", " << chunk << ", "
              << hex_u32(argument) << ")\n";
  }
  // The continuation can run after this function has returned, so it holds copies of the numbers
  // and a pointer to the memory object, which must outlive it. Capturing the parameters by
  // reference would leave them dangling.
  GuestMemory* guest = &memory;
  run_callback(ctx, callback, {destination, chunk, argument, 0},
               [guest, record, n, chunk, done](AllegrexContext& c, unsigned result) {
                 ringbuffer_put_done(*guest, c, record, n, chunk, done, result);
               });
}

void ringbuffer_put_done(GuestMemory& memory, AllegrexContext& ctx, std::uint32_t record, std::uint32_t n,
                         std::uint32_t chunk, std::uint32_t done, std::uint32_t result) {
  // A negative return from the callback becomes the result of the whole put. Packets filled by
  // earlier rounds remain counted in the record.
  if (static_cast<std::int32_t>(result) < 0) {
    mpeg_trace(ctx, "sceMpegRingbufferPut", result, "callback failed", 0);
    return;
  }
  // A callback that claims more than it was asked for is counted only up to chunk, since the
  // memory behind it may be past the ring's end.
  const std::uint32_t got = std::min(result, chunk);
  const std::uint32_t packets = memory.read32(record + R::packets);
  if (packets == 0) {
    // The game emptied the record while its callback ran: nothing to count into.
    answer_put(ctx, done + got);
    return;
  }
  // Both fields are read again instead of being carried over from before the callback, because
  // guest code has run in between and may have changed them.
  memory.store32(record + R::write_index, (memory.read32(record + R::write_index) + got) % packets);
  memory.store32(record + R::filled, memory.read32(record + R::filled) + got);
  // n exceeds chunk only when the ring's end cut the round. A callback that filled less than its
  // chunk has no more data for now, so the put ends there.
  if (got == chunk && n > chunk) {
    ringbuffer_put(memory, ctx, record, n - chunk, done + got);  // goes on at packet 0
    return;
  }
  answer_put(ctx, done + got);
}

bool demux_next_avc_au(GuestMemory& memory, MpegContext& context) { return demux_next(memory, context, true); }

bool demux_next_atrac_au(GuestMemory& memory, MpegContext& context) { return demux_next(memory, context, false); }

void register_ringbuffer(tandril::HleRegistrar& registrar) {
  registrar.bind("sceMpeg", "sceMpegRingbufferQueryMemSize", query_ringbuffer_mem_size);
  registrar.bind("sceMpeg", "sceMpegRingbufferConstruct", construct);
  registrar.bind("sceMpeg", "sceMpegRingbufferDestruct", destruct);
  registrar.bind("sceMpeg", "sceMpegRingbufferAvailableSize", available_size);
  registrar.bind("sceMpeg", "sceMpegRingbufferPut", put);
}

}  // namespace velmora::movie
