#pragma once

// The sceSasCore functions: the game's calls bound to the SAS voice mixer of
// media, and each mixed grain stored in the game's own output buffer in
// guest memory (the game plays it through its sceAudio channel). Every
// handler's a0 is the guest address of the game's core object. Emulation
// thread only.

#include <cstdint>
#include <vector>

namespace tandril {
class HleRegistrar;
class Runtime;
}  // namespace tandril

namespace velmora {

// The process-wide values of the handlers.
struct SasOutputState {
  std::vector<std::int16_t> grain;  // the last mixed grain, stereo; only grows
  std::uint32_t last_end_flags = 0;  // the last mask __sceSasGetEndFlag returned
};
SasOutputState& sas_output_state();
// Forgets the handlers' values and every SAS core.
void reset_sas_functions();

// Mixes one grain of the core at core_address and stores it at buffer: as it
// is, or with mix added to what the buffer holds at the two volumes (0x1000
// is unit gain). A buffer that is not one mapped range drops the grain
// (noted once); the voices have advanced all the same.
void output_sas_grain(tandril::Runtime& runtime, std::uint32_t core_address, std::uint32_t buffer, bool mix,
                      std::uint32_t left_volume, std::uint32_t right_volume);

// The sceSasCore rows (part of register_audio).
void register_sas(tandril::HleRegistrar& registrar);

}  // namespace velmora
