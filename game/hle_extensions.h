#pragma once

// The game layer's HLE extension module, linked into the program: fixed
// answers the game needs where the built-in HLE has none (battery and power,
// the SDK-version call, two ATRAC second-buffer calls, the callback form of
// scePsmfPlayerSetPsmf), and wrappers over the savedata utility's data modes
// and the game-data install dialog, and the scripted pad (game/pad_script.h).

#include <span>

#include "core/context.h"
#include "kernel/boot/hle_extension.h"

namespace farrow {

// The linked extension modules: one record, "Farrow HLE". Static; lives for
// the process.
std::span<const tandril::HleExtensionModule> linked_hle_extensions();

// The module's install function: the system fill-ins, the savedata wrappers,
// the game-data install wrappers, the PSMF fill-in and the pad script, in
// this order.
void install(tandril::hle_extension::Registry& registry);

// The eight system fill-ins, each with the override flag clear.
void add_system_fillins(tandril::hle_extension::Registry& registry);
// scePsmfPlayerSetPsmfCB, with the override flag clear.
void add_psmf_player(tandril::hle_extension::Registry& registry);

// sceKernelSetCompiledSdkVersion606: runs the preinstall, notes the version
// once per run, answers 0.
void record_sdk_version(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);

// Back to the start: no data-mode cycle, no install (a running one is
// cancelled and joined), no preinstall yet, the pad script unread, and the
// analog camera and the game modifications off. Every boot runs it.
void reset_game_layer_state();

}  // namespace farrow
