// The decoding half of the sceMpeg functions and sceJpegCsc: access units
// decoded into RGB frame buffers or YCbCr pictures, pictures converted, and
// ATRAC3plus frames decoded into 16-bit stereo samples.

#include "media/mpeg_decoding.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "base/hex.h"
#include "base/note_once.h"
#include "core/runtime.h"
#include "ge/block_transfer.h"
#include "kernel/boot/hle_registrar.h"
#include "media/mpeg_functions.h"

namespace velmora::movie {

namespace {

using tandril::AllegrexContext;
using tandril::GuestMemory;
using tandril::Runtime;
namespace reg = tandril::reg;

// Samples sceMpegAtracDecode writes: 2048 stereo frames.
constexpr std::size_t kAtracDecodeSamples = 2 * kAtrac3PlusSamplesPerFrame;

// Colour conversion can leave the byte range: full-range Y 255 with Cr 255 gives a red of 433,
// which becomes 255.
std::uint8_t clamp_channel(std::int32_t value) { return static_cast<std::uint8_t>(std::clamp(value, 0, 255)); }

// Packs count RGBA pixels into 16-bit little-endian words, in place (each
// word lands no later than the pixel it is made from).
using PackRow = void (*)(std::uint8_t* row, std::uint32_t count);

// Red takes the low five bits, green the middle six and blue the top five. The pixel (255, 128, 0)
// gives 31 | 32 << 5 = 0x041F, stored as 1F 04. The word is complete before its bytes are written,
// which matters for pixel 0, where source and target overlap.
void pack_5650(std::uint8_t* row, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* p = row + i * 4;
    const std::uint32_t v = (std::uint32_t(p[2] >> 3) << 11) | (std::uint32_t(p[1] >> 2) << 5) | (p[0] >> 3);
    row[i * 2] = static_cast<std::uint8_t>(v);
    row[i * 2 + 1] = static_cast<std::uint8_t>(v >> 8);
  }
}

// Five bits per colour with red lowest; the source alpha is ignored and bit 15 is set. (255, 128,
// 0) gives 0x8000 | 16 << 5 | 31 = 0x821F.
void pack_5551(std::uint8_t* row, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* p = row + i * 4;
    const std::uint32_t v = 0x8000 | (std::uint32_t(p[2] >> 3) << 10) | (std::uint32_t(p[1] >> 3) << 5) | (p[0] >> 3);
    row[i * 2] = static_cast<std::uint8_t>(v);
    row[i * 2 + 1] = static_cast<std::uint8_t>(v >> 8);
  }
}

// Four bits per colour with red lowest, and the alpha bits all set. (255, 128, 0) gives 0xF000 | 8
// << 4 | 15 = 0xF08F.
void pack_4444(std::uint8_t* row, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* p = row + i * 4;
    const std::uint32_t v = 0xF000 | (std::uint32_t(p[2] >> 4) << 8) | (std::uint32_t(p[1] >> 4) << 4) | (p[0] >> 4);
    row[i * 2] = static_cast<std::uint8_t>(v);
    row[i * 2 + 1] = static_cast<std::uint8_t>(v >> 8);
  }
}

// Null for mode 3: its rows are the RGBA bytes as they are.
PackRow pack_for(std::uint32_t pixel_mode) {
  switch (pixel_mode) {
    case 0:
      return pack_5650;
    case 1:
      return pack_5551;
    case 2:
      return pack_4444;
    default:
      return nullptr;
  }
}

// Width = the given one, else the context's frame width, else the picture's.
std::uint32_t frame_width_for(std::uint32_t given, const MpegContext& context) {
  if (given != 0) return given;
  if (context.frame_width != 0) return context.frame_width;
  return context.picture.width;
}

// A picture converted into the frame buffer whose address the word at
// destination_word holds; a picture that lands in VRAM goes to the renderer too.
std::uint32_t show_picture(GuestMemory& memory, MpegContext& context, std::uint32_t destination_word,
                           std::uint32_t width) {
  const std::uint32_t destination = memory.read32(destination_word);
  // The rows must be in guest memory before the upload, which receives only their address and not
  // the picture.
  convert_picture_rows(memory, destination, width, context.pixel_mode, context.picture);
  gpu::upload_picture_to_vram(memory, destination, context.picture.width, context.picture.height, width,
                              context.pixel_mode);
  return destination;
}

// Sends the context's current access unit to its decoder and empties it;
// true when a picture came out.
bool decode_current_unit(MpegContext& context) {
  if (!context.current_video_au.has_value()) return false;
  const bool picture = context.video->send(context.current_video_au->bytes, context.picture);
  // The unit is used up whether or not a picture came out, so a repeated decode without a new unit
  // reports none instead of sending the same data twice.
  context.current_video_au.reset();
  return picture;
}

void store_out_word(GuestMemory& memory, std::uint32_t address, bool picture) {
  // A zero address means the caller wants no flag, so nothing is written.
  if (address != 0) memory.store32(address, picture ? 1 : 0);
}

void avc_decode_mode(Runtime& runtime, AllegrexContext& ctx) {
  MpegContext* context = find_mpeg_context(ctx.gpr[reg::a0]);
  const std::uint32_t record = ctx.gpr[reg::a1];
  if (context == nullptr || record == 0) {
    mpeg_trace(ctx, "sceMpegAvcDecodeMode", 0xFFFFFFFF, "", 2);
    return;
  }
  const std::uint32_t mode = runtime.memory().read32(record + 4);
  // A mode above 3 leaves the earlier pixel mode in force, though the call still returns 0 and the
  // trace shows the requested number.
  if (mode <= 3) context->pixel_mode = mode;
  mpeg_trace(ctx, "sceMpegAvcDecodeMode", 0, "pixel mode " + std::to_string(mode), 2);
}

// Returns 0 for a known handle even when no picture came out; the word at t0 tells the game which
// case it was. A decoder that holds units back can therefore answer 0 in that word for a while
// without the call failing.
void avc_decode(Runtime& runtime, AllegrexContext& ctx) {
  GuestMemory& memory = runtime.memory();
  MpegContext* context = find_mpeg_context(ctx.gpr[reg::a0]);
  if (context == nullptr) {
    mpeg_trace(ctx, "sceMpegAvcDecode", kMpegErrorBadHandle, "", 5);
    return;
  }
  const bool picture = decode_current_unit(*context);
  // Worked out after the decode, because the last fallback is the width of the picture that was
  // just decoded.
  const std::uint32_t width = frame_width_for(ctx.gpr[reg::a2], *context);
  std::string detail = "none";
  if (picture) {
    ++context->picture_count;
    const std::uint32_t destination = show_picture(memory, *context, ctx.gpr[reg::a3], width);
    detail = "picture " + std::to_string(context->picture_count) + " width " + std::to_string(width) + " mode " +
             std::to_string(context->pixel_mode) + " to " + hex_u32(destination);
  }
  store_out_word(memory, ctx.gpr[reg::t0], picture);
  mpeg_trace(ctx, "sceMpegAvcDecode", 0, detail, 5);
}

void avc_decode_stop(Runtime& runtime, AllegrexContext& ctx) {
  GuestMemory& memory = runtime.memory();
  if (MpegContext* context = find_mpeg_context(ctx.gpr[reg::a0])) {
    // Each call takes at most one picture out of the decoder, so the word at a3 stays 1 while
    // held-back pictures keep coming and turns 0 once none is left. After the first call the
    // decoder refuses new units until it is flushed or reopened.
    const bool picture = context->video->drain(context->picture);
    if (picture) show_picture(memory, *context, ctx.gpr[reg::a2], frame_width_for(ctx.gpr[reg::a1], *context));
    store_out_word(memory, ctx.gpr[reg::a3], picture);
  }
  mpeg_trace(ctx, "sceMpegAvcDecodeStop", 0, "", 4);
}

void avc_query_ycbcr_size(Runtime& runtime, AllegrexContext& ctx) {
  // Halvings round up, as the chroma planes of an odd-sized picture do.
  const std::uint64_t half_width = (std::uint64_t{ctx.gpr[reg::a2]} + 1) / 2;
  const std::uint64_t half_height = (std::uint64_t{ctx.gpr[reg::a3]} + 1) / 2;
  // With 4:2:0 sampling, Y takes four quarter-size planes and Cb and Cr one each, hence the factor
  // 6. For 480 by 272 this is 136 × 240 × 6 + 128 = 195968. The 64-bit halves keep the + 1 from
  // wrapping at the largest input; the stored result is the low 32 bits.
  runtime.memory().store32(ctx.gpr[reg::t0], static_cast<std::uint32_t>(half_height * half_width * 6 + 128));
  mpeg_trace(ctx, "sceMpegAvcQueryYCbCrSize", 0, "", 5);
}

// Nothing is prepared in the buffer here: a picture becomes known at its address only when
// store_ycbcr_picture runs.
void avc_init_ycbcr(Runtime&, AllegrexContext& ctx) { mpeg_trace(ctx, "sceMpegAvcInitYCbCr", 0, "", 5); }

void avc_decode_ycbcr(Runtime& runtime, AllegrexContext& ctx) {
  GuestMemory& memory = runtime.memory();
  MpegContext* context = find_mpeg_context(ctx.gpr[reg::a0]);
  if (context == nullptr) {
    mpeg_trace(ctx, "sceMpegAvcDecodeYCbCr", kMpegErrorBadHandle, "", 4);
    return;
  }
  const bool picture = decode_current_unit(*context);
  std::string detail = "none";
  if (picture) {
    ++context->picture_count;
    // a2 points to a word that holds the buffer's address. The picture is filed under that inner
    // address, so the later conversion calls must pass the buffer's address and not a2.
    store_ycbcr_picture(memory, memory.read32(ctx.gpr[reg::a2]), context->picture);
    detail = "picture " + std::to_string(context->picture_count);
  }
  store_out_word(memory, ctx.gpr[reg::a3], picture);
  mpeg_trace(ctx, "sceMpegAvcDecodeYCbCr", 0, detail, 4);
}

void avc_decode_flush(Runtime&, AllegrexContext& ctx) {
  MpegContext* context = find_mpeg_context(ctx.gpr[reg::a0]);
  if (context == nullptr) {
    mpeg_trace(ctx, "sceMpegAvcDecodeFlush", kMpegErrorBadHandle, "", 1);
    return;
  }
  // The waiting unit and the decoder's held-back state have to go together; a unit left from
  // before a seek would otherwise be sent into the new stream.
  context->current_video_au.reset();
  context->video->flush();
  mpeg_trace(ctx, "sceMpegAvcDecodeFlush", 0, "", 1);
}

// Converts from the host copy filed under the address in a1, not from the guest bytes there, so
// changes the game makes to those bytes do not show in the result.
void avc_csc(Runtime& runtime, AllegrexContext& ctx) {
  GuestMemory& memory = runtime.memory();
  MpegContext* context = find_mpeg_context(ctx.gpr[reg::a0]);
  const std::uint32_t range = ctx.gpr[reg::a2];
  const std::uint32_t width = ctx.gpr[reg::a3];
  const auto& pictures = mpeg_contexts().pictures;
  const auto stored = pictures.find(ctx.gpr[reg::a1]);
  if (context == nullptr || stored == pictures.end() || range == 0 || width == 0) {
    // A known context without a stored picture, range or width still answers 0; only an unknown
    // handle is an error.
    mpeg_trace(ctx, "sceMpegAvcCsc", context != nullptr ? 0 : kMpegErrorBadHandle, "no picture", 5);
    return;
  }
  const DecodedPicture& picture = stored->second;
  const std::uint32_t x = memory.read32(range);
  const std::uint32_t y = memory.read32(range + 4);
  const std::uint32_t w = memory.read32(range + 8);
  const std::uint32_t h = memory.read32(range + 12);
  const std::string area =
      std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(w) + "x" + std::to_string(h);
  // A rectangle that covers the whole picture from its origin passes silently, even when it is
  // larger. For a 480 by 272 picture, 0,0 480x272 is quiet and 0,0 240x272 leaves a note, yet both
  // convert all rows.
  if (x != 0 || y != 0 || w < picture.width || h < picture.height) {
    tandril::note_once("mpeg-csc-range", "[mpeg] sceMpegAvcCsc converts part of a picture: x=" + std::to_string(x) +
                                             " y=" + std::to_string(y) + " " + std::to_string(w) + "x" +
                                             std::to_string(h) + " (UNVERIFIED: converting all of it)");
  }
  // t0 is the frame buffer address itself, unlike a3 of sceMpegAvcDecode, which points to a word
  // holding it.
  convert_picture_rows(memory, ctx.gpr[reg::t0], width, context->pixel_mode, picture);
  mpeg_trace(ctx, "sceMpegAvcCsc", 0, area, 5);
}

void avc_decode_stop_ycbcr(Runtime& runtime, AllegrexContext& ctx) {
  GuestMemory& memory = runtime.memory();
  if (MpegContext* context = find_mpeg_context(ctx.gpr[reg::a0])) {
    const bool picture = context->video->drain(context->picture);
    // a1 points to a word holding the buffer address, and that word is read only when a picture
    // came out.
    if (picture) store_ycbcr_picture(memory, memory.read32(ctx.gpr[reg::a1]), context->picture);
    store_out_word(memory, ctx.gpr[reg::a2], picture);
  }
  mpeg_trace(ctx, "sceMpegAvcDecodeStopYCbCr", 0, "", 3);
}

void avc_decode_detail(Runtime& runtime, AllegrexContext& ctx) {
  GuestMemory& memory = runtime.memory();
  const std::uint32_t record = ctx.gpr[reg::a1];
  MpegContext* context = find_mpeg_context(ctx.gpr[reg::a0]);
  // The record receives a zero, the picture count and the size of the last decoded picture; the
  // size is 0 by 0 before the first one. With an unknown handle it stays untouched and the call
  // still returns 0.
  if (context != nullptr && record != 0) {
    memory.store32(record, 0);
    memory.store32(record + 4, static_cast<std::uint32_t>(context->picture_count));
    memory.store32(record + 8, context->picture.width);
    memory.store32(record + 12, context->picture.height);
  }
  mpeg_trace(ctx, "sceMpegAvcDecodeDetail", 0, "", 2);
}

void avc_convert_to_yuv420(Runtime& runtime, AllegrexContext& ctx) {
  const auto& pictures = mpeg_contexts().pictures;
  const auto stored = pictures.find(ctx.gpr[reg::a2]);
  if (stored == pictures.end()) {
    mpeg_trace(ctx, "sceMpegAvcConvertToYuv420", 0, "no picture", 4);
    return;
  }
  // Copied out first because store_ycbcr_picture writes into the same map, and into this very
  // entry when a1 equals a2. Here a1 is the destination address itself, not a pointer to it.
  const DecodedPicture copy = stored->second;
  store_ycbcr_picture(runtime.memory(), ctx.gpr[reg::a1], copy);
  mpeg_trace(ctx, "sceMpegAvcConvertToYuv420", 0, "", 4);
}

void atrac_decode(Runtime& runtime, AllegrexContext& ctx) {
  MpegContext* context = find_mpeg_context(ctx.gpr[reg::a0]);
  if (context == nullptr) {
    mpeg_trace(ctx, "sceMpegAtracDecode", kMpegErrorBadHandle, "", 4);
    return;
  }
  // Starting from zeros means that a call without a waiting unit writes silence rather than old
  // stack contents.
  std::array<std::int16_t, kAtracDecodeSamples> samples{};
  bool decoded = false;
  if (context->current_audio_au.has_value()) {
    const PsDemuxer& demuxer = context->demuxer;
    // The decoder is opened at the first unit, since its parameters come from the demuxer. The
    // test for more than 8 keeps the subtraction below from reaching zero or wrapping: a frame
    // size of 376 opens with 368. A channel count of 0 is raised to 1.
    if (!context->audio->is_open() && demuxer.atrac_frame_size > 8) {
      context->audio->open(true, std::max<std::uint32_t>(demuxer.atrac_channels, 1),
                           static_cast<std::uint32_t>(demuxer.atrac_frame_size - 8), {});
    }
    decoded = context->audio->decode(context->current_audio_au->bytes, samples) != 0;
    // Dropped even when decoding failed, so one bad unit cannot be tried again on every later
    // call.
    context->current_audio_au.reset();
  }
  // Without a host pointer for the whole block nothing is written, and the call still returns 0.
  // The bytes are stored low first, whatever the host's own byte order.
  if (std::uint8_t* out = runtime.memory().host_pointer(ctx.gpr[reg::a2], samples.size() * 2)) {
    for (std::size_t i = 0; i < samples.size(); ++i) {
      out[i * 2] = static_cast<std::uint8_t>(samples[i]);
      out[i * 2 + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(samples[i]) >> 8);
    }
  }
  mpeg_trace(ctx, "sceMpegAtracDecode", 0, decoded ? "" : "silent", 4);
}

void jpeg_csc(Runtime& runtime, AllegrexContext& ctx) {
  GuestMemory& memory = runtime.memory();
  const std::uint32_t destination = ctx.gpr[reg::a0];
  const std::uint32_t size = ctx.gpr[reg::a2];
  const std::uint32_t buffer_width = ctx.gpr[reg::a3];
  const auto& pictures = mpeg_contexts().pictures;
  const auto stored = pictures.find(ctx.gpr[reg::a1]);
  // size holds the width in its upper half and the height in its lower: 0x01E00110 is 480 by 272.
  // A buffer narrower than that width is refused, since its rows would overlap.
  if (stored == pictures.end() || buffer_width < (size >> 16)) {
    mpeg_trace(ctx, "sceJpegCsc", 0, "no picture", 5);
    return;
  }
  const DecodedPicture& picture = stored->second;
  // Clipped to the smaller of picture and request, which keeps the row reads inside the planes;
  // the rest of the destination is left alone.
  const std::uint32_t count = std::min(picture.width, size >> 16);
  const std::uint32_t rows = std::min(picture.height, size & 0xFFFF);
  std::vector<std::uint8_t> row(std::size_t{count} * 4);
  for (std::uint32_t r = 0; r < rows; ++r) {
    convert_row_rgba(picture, r, count, row);
    // Rows are written as four-byte RGBA whatever a context's pixel mode is. With a buffer width
    // of 512, each row starts 2048 bytes after the one before.
    memory.copy_in(destination + r * buffer_width * 4, row);
  }
  mpeg_trace(ctx, "sceJpegCsc", 0, "", 5);
}

}  // namespace

// The caller must keep row below the picture's height, count at most its width, and output at
// least count × 4 bytes long; none of this is checked here.
void convert_row_rgba(const DecodedPicture& picture, std::uint32_t row, std::uint32_t count,
                      std::span<std::uint8_t> output) {
  const std::size_t width = picture.width;
  // Two picture rows share one chroma row: at width 480, rows 4 and 5 both start at chroma offset
  // 240 × 2 = 480.
  const std::size_t chroma_row = (width + 1) / 2 * (row / 2);
  const std::uint8_t* y = picture.y.data() + width * row;
  const std::uint8_t* cb = picture.cb.data() + chroma_row;
  const std::uint8_t* cr = picture.cr.data() + chroma_row;
  // Full range: Y × 65536; video range: (Y − 16) × 76309. The chroma factors
  // are the same for both.
  const std::int32_t offset = picture.full_range ? 0 : 16;
  const std::int32_t scale = picture.full_range ? 65536 : 76309;
  std::uint8_t* out = output.data();
  for (std::uint32_t c = 0; c < count; ++c) {
    // Fixed point with 16 fraction bits. Video-range Y 16 gives 0, and Y 235 gives 219 × 76309 =
    // 16711671, which shifts down to 254 when both chroma samples are 128. The sums stay well
    // within 32 bits.
    const std::int32_t t = (std::int32_t{y[c]} - offset) * scale;
    // Horizontal neighbours share a chroma sample: pixels 2 and 3 both use sample 1. Taking off
    // 128 makes the neutral value 0, so a grey pixel gets no colour shift.
    const std::int32_t u = std::int32_t{cb[c / 2]} - 128;
    const std::int32_t v = std::int32_t{cr[c / 2]} - 128;
    out[0] = clamp_channel((t + 91881 * v) >> 16);
    out[1] = clamp_channel((t - 22554 * u - 46802 * v) >> 16);
    out[2] = clamp_channel((t + 116130 * u) >> 16);
    out[3] = 255;
    out += 4;
  }
}

void pack_row_pixels(std::uint32_t pixel_mode, std::span<std::uint8_t> row, std::uint32_t count) {
  const PackRow pack = pack_for(pixel_mode);
  // A row shorter than count RGBA pixels is left as it is, as is one in a mode that needs no
  // packing.
  if (pack != nullptr && row.size() >= std::size_t{count} * 4) pack(row.data(), count);
}

void convert_picture_rows(GuestMemory& memory, std::uint32_t destination, std::uint32_t buffer_width,
                          std::uint32_t pixel_mode, const DecodedPicture& picture) {
  // A picture wider than the buffer loses its right edge instead of running into the next row.
  const std::uint32_t count = std::min(picture.width, buffer_width);
  if (count == 0) return;
  const std::uint32_t bpp = bytes_per_pixel(pixel_mode);
  const PackRow pack = pack_for(pixel_mode);
  std::vector<std::uint8_t> row(std::size_t{count} * 4);
  // This view stays valid because row is never resized, and it sees whatever each pass leaves
  // there. After packing only the front of the row holds pixels, so a copy of the full four bytes
  // per pixel would carry leftovers along.
  const std::span<const std::uint8_t> packed(row.data(), std::size_t{count} * bpp);
  for (std::uint32_t r = 0; r < picture.height; ++r) {
    convert_row_rgba(picture, r, count, row);
    if (pack != nullptr) pack(row.data(), count);
    // The step follows the buffer's width, not the picture's: at two bytes per pixel and width
    // 512, row 1 starts at 1024. A wider buffer keeps its old contents to the right of the
    // picture.
    memory.copy_in(destination + r * buffer_width * bpp, packed);
  }
}

void store_ycbcr_picture(GuestMemory& memory, std::uint32_t destination, const DecodedPicture& picture) {
  const auto y_size = static_cast<std::uint32_t>(picture.y.size());
  const auto c_size = static_cast<std::uint32_t>(picture.cb.size());
  // The planes lie back to back: for 480 by 272, Y starts at 0, Cb at 130560 and Cr at 163200,
  // ending at 195840. That is 128 bytes less than sceMpegAvcQueryYCbCrSize reports.
  memory.copy_in(destination, picture.y);
  memory.copy_in(destination + y_size, picture.cb);
  memory.copy_in(destination + y_size + c_size, picture.cr);
  // Keeps the size and the sample range, which the guest bytes do not carry; the conversion
  // functions look the picture up by this address. A later picture at the same address replaces
  // it.
  mpeg_contexts().pictures[destination] = picture;
}

void register_decoding(tandril::HleRegistrar& registrar) {
  registrar.bind("sceMpeg", "sceMpegAvcDecodeMode", avc_decode_mode);
  registrar.bind("sceMpeg", "sceMpegAvcDecode", avc_decode);
  registrar.bind("sceMpeg", "sceMpegAvcDecodeStop", avc_decode_stop);
  registrar.bind("sceMpeg", "sceMpegAvcQueryYCbCrSize", avc_query_ycbcr_size);
  registrar.bind("sceMpeg", "sceMpegAvcInitYCbCr", avc_init_ycbcr);
  registrar.bind("sceMpeg", "sceMpegAvcDecodeYCbCr", avc_decode_ycbcr);
  registrar.bind("sceMpeg", "sceMpegAvcDecodeFlush", avc_decode_flush);
  registrar.bind("sceMpeg", "sceMpegAvcCsc", avc_csc);
  registrar.bind("sceMpeg", "sceMpegAvcDecodeStopYCbCr", avc_decode_stop_ycbcr);
  registrar.bind("sceMpeg", "sceMpegAvcDecodeDetail", avc_decode_detail);
  registrar.bind("sceMpeg", "sceMpegAvcConvertToYuv420", avc_convert_to_yuv420);
  registrar.bind("sceMpeg", "sceMpegAtracDecode", atrac_decode);
}

// Bound under its own library name, but it looks pictures up in the same map as the sceMpeg
// functions.
void register_jpeg(tandril::HleRegistrar& registrar) { registrar.bind("sceJpeg", "sceJpegCsc", jpeg_csc); }

}  // namespace velmora::movie
