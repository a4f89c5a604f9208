// The sceMpeg library group: contexts, stream queries, stream registration
// and the access units taken out of a context's ring.

#include <string>

#include "base/note_once.h"
#include "core/runtime.h"
#include "kernel/boot/hle_registrar.h"
#include "media/mpeg_functions.h"
#include "media/psmf_header.h"

namespace velmora::movie {

namespace {

using tandril::AllegrexContext;
using tandril::GuestMemory;
using tandril::HleHandler;
using tandril::Runtime;
namespace reg = tandril::reg;

// Stream handles are handed out from this offset of the work area, 16 bytes apart.
constexpr std::uint32_t kStreamHandleOffset = 256;
// With the 256-byte offset, a work area at 0x08800000 gives its streams the handles 0x08800100,
// 0x08800110, 0x08800120 and so on.
constexpr std::uint32_t kStreamHandleStep = 16;
// The guest's handle word points this far into the work area.
constexpr std::uint32_t kHandleWordOffset = 48;
// sceMpegQueryAtracEsSize's answers: elementary-stream and decoded bytes.
constexpr std::uint32_t kAtracEsSize = 2112;
constexpr std::uint32_t kAtracDecodedSize = 8192;

// sceMpegInit and sceMpegFinish: nothing to do.
HleHandler nothing_named(const char* name) {
  // The lambda keeps the pointer and not a copy of the text, so name has to outlive the binding.
  // Both callers pass string literals.
  return [name](Runtime&, AllegrexContext& ctx) { mpeg_trace(ctx, name, 0, "", 0); };
}

// Answers the constant that create_mpeg takes as its smallest work area, so a game that allocates
// exactly this much passes the check there.
void query_mpeg_mem_size(Runtime&, AllegrexContext& ctx) {
  mpeg_trace(ctx, "sceMpegQueryMemSize", kMpegWorkAreaSize, "", 1);
}

// The new context is filed under the address of the guest's handle word (a0), not under the value
// written into that word; delete_context erases by the same address.
void create_mpeg(Runtime& runtime, AllegrexContext& ctx) {
  GuestMemory& memory = runtime.memory();
  const std::uint32_t handle = ctx.gpr[reg::a0];
  const std::uint32_t work = ctx.gpr[reg::a1];
  const std::uint32_t ring = ctx.gpr[reg::a3];
  // Tested before anything is written, so a refused call leaves guest memory and a context already
  // filed under this handle as they were.
  if (ctx.gpr[reg::a2] < kMpegWorkAreaSize) {
    mpeg_trace(ctx, "sceMpegCreate", kMpegErrorWorkArea, "", 7);
    return;
  }
  auto context = std::make_unique<MpegContext>();
  context->handle = handle;
  context->data = work;
  context->ring = ring;
  context->frame_width = ctx.gpr[reg::t0];
  // query_stream_offset may run before the context exists, so the packet count it left in the
  // shared state is taken over here. If it runs later, it sets the limit on the context itself.
  context->packet_limit = mpeg_contexts().stream_packets;
  memory.store32(handle, work + kHandleWordOffset);
  // The ring has to be constructed before this call, because construct writes 0 into this word. A
  // ring of 0 is accepted: such a context has nothing to feed its demuxer from and can only hand
  // out units already queued.
  if (ring != 0) memory.store32(ring + RingbufferRecord::mpeg_handle, handle);
  // A decoder that does not open does not fail the call. The game still gets its context and the
  // result 0, and access units can still be taken from the ring.
  if (!context->video->open()) {
    tandril::note_once("mpeg-avc", "[mpeg] the H.264 decoder could not be opened; movies will be black");
  }
  // Creating twice with the same handle address replaces the first context and destroys it,
  // together with its registered streams and queued units.
  mpeg_contexts().contexts[handle] = std::move(context);
  mpeg_trace(ctx, "sceMpegCreate", 0, "", 7);
}

// Erasing a handle that is not in the map changes nothing, so a second delete also answers 0.
void delete_context(Runtime&, AllegrexContext& ctx) {
  mpeg_contexts().contexts.erase(ctx.gpr[reg::a0]);
  mpeg_trace(ctx, "sceMpegDelete", 0, "", 1);
}

// Besides answering the offset, this sets how many packets demux_next may feed before it treats
// the stream as ended, so the call matters for getting the last video unit out.
void query_stream_offset(Runtime& runtime, AllegrexContext& ctx) {
  GuestMemory& memory = runtime.memory();
  const std::uint32_t header = ctx.gpr[reg::a1];
  const std::uint32_t out = ctx.gpr[reg::a2];
  // The magic is compared as a little-endian word, while the numbers behind it are big-endian. On
  // a mismatch the game reads offset 0 and the packet limits keep their values.
  if (memory.read32(header) != kPsmfMagic) {
    memory.store32(out, 0);
    mpeg_trace(ctx, "sceMpegQueryStreamOffset", kMpegErrorBadHandle, "", 3);
    return;
  }
  const std::uint32_t offset = read_guest_be32(memory, header + 8);
  const std::uint32_t stream_size = read_guest_be32(memory, header + 12);
  MpegState& state = mpeg_contexts();
  // Whole packets only: a stream size of 1048576 gives 512, and a remainder under 2048 bytes is
  // not counted. The value is kept even when a0 names no context, for a later create_mpeg.
  state.stream_packets = stream_size / kMpegPacketSize;
  if (MpegContext* context = find_mpeg_context(ctx.gpr[reg::a0])) context->packet_limit = state.stream_packets;
  memory.store32(out, offset);
  mpeg_trace(ctx, "sceMpegQueryStreamOffset", 0, "offset=" + std::to_string(offset), 3);
}

// Checks the size and not the magic. A size of 4096 is stored and answered with 0, while 5000
// leaves a remainder of 904, so the error is returned and the output word is not written.
void query_stream_size(Runtime& runtime, AllegrexContext& ctx) {
  GuestMemory& memory = runtime.memory();
  const std::uint32_t size = read_guest_be32(memory, ctx.gpr[reg::a0] + 12);
  const std::string detail = "size=" + std::to_string(size);
  if (size % kMpegPacketSize != 0) {
    mpeg_trace(ctx, "sceMpegQueryStreamSize", kMpegErrorBadHandle, detail, 2);
    return;
  }
  memory.store32(ctx.gpr[reg::a1], size);
  mpeg_trace(ctx, "sceMpegQueryStreamSize", 0, detail, 2);
}

void regist_stream(Runtime&, AllegrexContext& ctx) {
  MpegContext* context = find_mpeg_context(ctx.gpr[reg::a0]);
  if (context == nullptr) {
    mpeg_trace(ctx, "sceMpegRegistStream", 0, "", 3);
    return;
  }
  // stream_count only grows, also across unregist_stream, so the handle of a removed stream is not
  // given to the next one registered.
  const std::uint32_t stream = context->data + kStreamHandleOffset + kStreamHandleStep * context->stream_count;
  ++context->stream_count;
  context->streams[stream] = ctx.gpr[reg::a1];
  mpeg_trace(ctx, "sceMpegRegistStream", stream, "", 3);
}

void unregist_stream(Runtime&, AllegrexContext& ctx) {
  if (MpegContext* context = find_mpeg_context(ctx.gpr[reg::a0])) context->streams.erase(ctx.gpr[reg::a1]);
  mpeg_trace(ctx, "sceMpegUnRegistStream", 0, "", 2);
}

// No buffer is set aside behind this answer: each call gives 1, and free_avc_es_buf accepts
// whatever it is handed.
void malloc_avc_es_buf(Runtime&, AllegrexContext& ctx) { mpeg_trace(ctx, "sceMpegMallocAvcEsBuf", 1, "", 1); }

void free_avc_es_buf(Runtime&, AllegrexContext& ctx) { mpeg_trace(ctx, "sceMpegFreeAvcEsBuf", 0, "", 2); }

// Fills 24 bytes at a2: sixteen bytes of ones, then the a1 value, then 0. Read as 64-bit numbers
// the ones are -1, which the demuxer also uses for an unknown time stamp.
void init_au(Runtime& runtime, AllegrexContext& ctx) {
  GuestMemory& memory = runtime.memory();
  const std::uint32_t record = ctx.gpr[reg::a2];
  for (std::uint32_t offset = 0; offset < 16; offset += 4) memory.store32(record + offset, 0xFFFFFFFF);
  memory.store32(record + 16, ctx.gpr[reg::a1]);
  memory.store32(record + 20, 0);
  mpeg_trace(ctx, "sceMpegInitAu", 0, "", 3);
}

void query_atrac_es_size(Runtime& runtime, AllegrexContext& ctx) {
  GuestMemory& memory = runtime.memory();
  memory.store32(ctx.gpr[reg::a1], kAtracEsSize);
  memory.store32(ctx.gpr[reg::a2], kAtracDecodedSize);
  mpeg_trace(ctx, "sceMpegQueryAtracEsSize", 0, "", 3);
}

// Partly collected units are lost along with the queued ones, so video resumes at the next
// access-unit delimiter. The guest's ring record is not touched: packets still waiting there are
// fed afterwards.
void flush_all_stream(Runtime&, AllegrexContext& ctx) {
  if (MpegContext* context = find_mpeg_context(ctx.gpr[reg::a0])) {
    context->demuxer.reset();
    context->video->flush();
    context->current_video_au.reset();
    context->current_audio_au.reset();
  }
  mpeg_trace(ctx, "sceMpegFlushAllStream", 0, "", 1);
}

void get_au(Runtime& runtime, AllegrexContext& ctx, bool video) {
  const char* name = video ? "sceMpegGetAvcAu" : "sceMpegGetAtracAu";
  GuestMemory& memory = runtime.memory();
  MpegContext* context = find_mpeg_context(ctx.gpr[reg::a0]);
  if (context == nullptr) {
    mpeg_trace(ctx, name, kMpegErrorBadHandle, "", 4);
    return;
  }
  // True means that the queue holds at least one unit, so the pop below yields a value and current
  // can be dereferenced. On false neither the guest's record nor the context's current unit
  // changes.
  if (!(video ? demux_next_avc_au(memory, *context) : demux_next_atrac_au(memory, *context))) {
    mpeg_trace(ctx, name, kMpegErrorNoUnit, "", 4);
    return;
  }
  // The unit moves out of the queue into the context and stays there after the call, until the
  // next unit of its kind or a flush replaces or clears it.
  std::optional<ElementaryFrame>& current = video ? context->current_video_au : context->current_audio_au;
  current = video ? context->demuxer.pop_video() : context->demuxer.pop_audio();
  write_au_record(memory, ctx.gpr[reg::a2], *current);
  // The last argument is an optional output address; 0 means that the game does not want the
  // value.
  if (ctx.gpr[reg::a3] != 0) memory.store32(ctx.gpr[reg::a3], video ? 1 : 0);
  std::string detail = "pts=" + std::to_string(current->pts);
  if (video) detail += " size=" + std::to_string(current->bytes.size());
  mpeg_trace(ctx, name, 0, detail, 4);
}

void get_avc_au(Runtime& runtime, AllegrexContext& ctx) { get_au(runtime, ctx, true); }
void get_atrac_au(Runtime& runtime, AllegrexContext& ctx) { get_au(runtime, ctx, false); }

}  // namespace

void register_library(tandril::HleRegistrar& registrar) {
  registrar.bind("sceMpeg", "sceMpegInit", nothing_named("sceMpegInit"));
  registrar.bind("sceMpeg", "sceMpegFinish", nothing_named("sceMpegFinish"));
  registrar.bind("sceMpeg", "sceMpegQueryMemSize", query_mpeg_mem_size);
  registrar.bind("sceMpeg", "sceMpegCreate", create_mpeg);
  registrar.bind("sceMpeg", "sceMpegDelete", delete_context);
  registrar.bind("sceMpeg", "sceMpegQueryStreamOffset", query_stream_offset);
  registrar.bind("sceMpeg", "sceMpegQueryStreamSize", query_stream_size);
  registrar.bind("sceMpeg", "sceMpegRegistStream", regist_stream);
  registrar.bind("sceMpeg", "sceMpegUnRegistStream", unregist_stream);
  registrar.bind("sceMpeg", "sceMpegMallocAvcEsBuf", malloc_avc_es_buf);
  registrar.bind("sceMpeg", "sceMpegFreeAvcEsBuf", free_avc_es_buf);
  registrar.bind("sceMpeg", "sceMpegInitAu", init_au);
  registrar.bind("sceMpeg", "sceMpegQueryAtracEsSize", query_atrac_es_size);
  registrar.bind("sceMpeg", "sceMpegFlushAllStream", flush_all_stream);
  registrar.bind("sceMpeg", "sceMpegGetAvcAu", get_avc_au);
  registrar.bind("sceMpeg", "sceMpegGetAtracAu", get_atrac_au);
}

}  // namespace velmora::movie
