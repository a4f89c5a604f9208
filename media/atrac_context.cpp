/*
 * Supplies the pieces a context is built from: the decoder operations, the factory that may
 * replace them, and the table of slots. Both the factory and the slots are function-local statics,
 * built on first use and shared by the whole program. Changing the factory affects only contexts
 * created afterwards, since each keeps the operations it was given.
 */
#include "media/atrac_context.h"

#include <utility>

namespace velmora {

namespace {

AtracDecoderFactory& decoder_factory() {
  static AtracDecoderFactory factory;
  return factory;
}

}  // namespace

AtracDecoder make_audio_decoder_for_atrac() {
  // Shared by the three operations; freed with the last of them.
  std::shared_ptr<AudioDecoder> decoder = AudioDecoder::create();
  AtracDecoder ops;
  ops.open = [decoder](bool plus, unsigned channels, std::uint32_t block_align,
                       std::span<const std::uint8_t> extradata) {
    return decoder->open(plus, channels, block_align, extradata);
  };
  ops.decode = [decoder](std::span<const std::uint8_t> frame, std::span<std::int16_t> output) {
    return decoder->decode(frame, output);
  };
  ops.flush = [decoder] { decoder->flush(); };
  return ops;
}

void set_atrac_decoder_factory(AtracDecoderFactory factory) { decoder_factory() = std::move(factory); }

std::unique_ptr<AtracContext> AtracContext::create() {
  auto context = std::make_unique<AtracContext>();
  const AtracDecoderFactory& factory = decoder_factory();
  // An empty std::function tests false, which is how a null factory selects the AudioDecoder.
  context->decoder = factory ? factory() : make_audio_decoder_for_atrac();
  return context;
}

AtracSlots& atrac_contexts() {
  static AtracSlots slots;
  return slots;
}

void reset_atrac_state() {
  for (std::unique_ptr<AtracContext>& slot : atrac_contexts()) slot.reset();
  decoder_factory() = nullptr;
}

}  // namespace velmora
