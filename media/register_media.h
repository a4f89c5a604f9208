#pragma once

namespace tandril {
class HleRegistrar;
}

namespace velmora {

// sceAtrac3plus.
void register_atrac(tandril::HleRegistrar& registrar);
// MPEG ring buffer, library, decoding and JPEG.
void register_mpeg(tandril::HleRegistrar& registrar);
// The PSMF player.
void register_psmf_player(tandril::HleRegistrar& registrar);
// scePsmf.
void register_psmf(tandril::HleRegistrar& registrar);

}  // namespace velmora
