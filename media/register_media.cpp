/*
 * Puts the sceAtrac3plus handlers on the registrar only when audio decoding was built in;
 * otherwise it prints a notice and returns before registering any.
 */
#include "media/register_media.h"

#include <iostream>

#include "media/atrac_functions.h"
#include "media/audio_decoder.h"

namespace velmora {

void register_atrac(tandril::HleRegistrar& registrar) {
  if (!audio_decoding_built_in()) {
    std::cout << "Audio: built without FFmpeg; streamed music is silent\n";
    return;
  }
  register_atrac_functions(registrar);
}

// register_mpeg: media/mpeg_register.cpp.

// register_psmf_player: media/psmf_player.cpp; register_psmf: media/psmf.cpp.

}  // namespace velmora
