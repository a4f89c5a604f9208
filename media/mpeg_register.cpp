// The registration of the sceMpeg family and sceJpegCsc, and what a build
// without decoders answers instead.

#include "base/note_once.h"
#include "kernel/boot/hle_registrar.h"
#include "kernel/threads/kernel.h"
#include "media/audio_decoder.h"
#include "media/h264_decoder.h"
#include "media/mpeg_functions.h"
#include "media/register_media.h"

namespace velmora {

// Both decoders are required: with just one of them the whole family gets the skip answers. The
// two branches must stay alternatives, since names such as sceMpegInit are bound by both.
void register_mpeg(tandril::HleRegistrar& registrar) {
  if (!h264_decoder_available() || !audio_decoding_built_in()) {
    movie::register_movie_skip(registrar);
    return;
  }
  movie::register_ringbuffer(registrar);
  movie::register_library(registrar);
  movie::register_decoding(registrar);
  movie::register_jpeg(registrar);
}

}  // namespace velmora

namespace velmora::movie {

namespace {

// Answer 0 and print nothing.
constexpr const char* kQuietNames[] = {
    "sceMpegInit",         "sceMpegFinish",         "sceMpegDelete",
    "sceMpegRegistStream", "sceMpegUnRegistStream", "sceMpegFlushAllStream",
    "sceMpegInitAu",       "sceMpegAvcInitYCbCr",   "sceMpegRingbufferDestruct",
    "sceMpegFreeAvcEsBuf", "sceMpegAvcDecodeMode",
};

// Report the stream as finished.
constexpr const char* kFinishedNames[] = {
    "sceMpegGetAvcAu",        "sceMpegGetAtracAu",     "sceMpegAvcDecode",
    "sceMpegAtracDecode",     "sceMpegAvcDecodeYCbCr", "sceMpegAvcDecodeStopYCbCr",
    "sceMpegAvcDecodeDetail", "sceMpegAvcDecodeStop",  "sceMpegAvcConvertToYuv420",
};

}  // namespace

// Setup and teardown calls answer 0, so the game carries on. Calls that fetch or decode answer
// kMpegErrorNoUnit, the code get_au gives when the ring can supply nothing more. A function in
// neither list, such as sceMpegCreate, is not bound here.
void register_movie_skip(tandril::HleRegistrar& registrar) {
  for (const char* name : kQuietNames) {
    registrar.try_bind("sceMpeg", name, [](tandril::Runtime&, tandril::AllegrexContext& ctx) {
      tandril::Kernel::instance().set_return(ctx, 0);
    });
  }
  for (const char* name : kFinishedNames) {
    registrar.try_bind("sceMpeg", name, [](tandril::Runtime&, tandril::AllegrexContext& ctx) {
      // The nine names share one key, so the notice belongs to the group and not to each function.
      tandril::note_once("mpeg-skip", "[mpeg] built without FFmpeg; reporting the stream as finished");
      tandril::Kernel::instance().set_return(ctx, kMpegErrorNoUnit);
    });
  }
}

}  // namespace velmora::movie
