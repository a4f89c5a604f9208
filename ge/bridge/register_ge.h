#pragma once

// The HLE family of the display, the controller, the GE and the audio
// channels, and its registration steps.

#include <cstdint>

namespace tandril {
class HleRegistrar;
class Runtime;
}  // namespace tandril

namespace velmora {

// Display, controller, vblank-wait, GE and audio-channel handlers; creates the
// renderer first. In this order: ensure_renderer (with a renderer, the
// stall describer too), register_display_ctrl, register_vblank_waits,
// register_ge, register_audio.
void register_display_ge_audio(tandril::HleRegistrar& registrar);

// sceDisplaySetMode and sceDisplaySetFrameBuf, then the sceCtrl functions.
void register_display_ctrl(tandril::HleRegistrar& registrar);
// The vblank waits and the display queries of sceDisplay.
void register_vblank_waits(tandril::HleRegistrar& registrar);
// sceGe_user.
void register_ge(tandril::HleRegistrar& registrar);
// sceAudio, then sceSasCore (register_sas), after opening the host audio
// output.
void register_audio(tandril::HleRegistrar& registrar);

// Runs display list id from its stored pc up to its end, its stall address
// or an error; signals and finishes reach the game as queued guest calls.
void run_ge_list(tandril::Runtime& runtime, std::uint32_t id);

}  // namespace velmora
