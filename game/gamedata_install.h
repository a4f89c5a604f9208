#pragma once

// The game-data install: wrappers over the five sceUtilityGamedataInstall
// functions copy the disc's PSP_GAME/INSDIR folder out of the disc image into
// <memory stick>/PSP/SAVEDATA/<disc id>INS on a thread of their own, and
// report the progress through the usual utility status cycle. Nothing is
// shown: the game polls the status and draws its own screens. With
// FARROW_PREINSTALL the same copy runs once at the game's first SDK-version
// call instead.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "core/context.h"
#include "kernel/boot/hle_extension.h"

namespace tandril {
class GuestMemory;
}

namespace farrow {

using tandril::u32;
using tandril::u64;

inline constexpr u32 kInstallFailed = 0x80110301;  // written to the block
inline constexpr u32 kInstallBusy = 0x80110001;    // InitStart while a cycle is open
inline constexpr u64 kInstallChunk = 1u << 20;     // the copy buffer

// What one install did.
struct InstallResult {
  bool ok = false;  // ran to its end
  u64 files_copied = 0;
  u64 files_already_there = 0;
  u64 bytes_copied = 0;
  std::string error;  // empty when ok
};

// The one install record. The worker thread touches only result and done
// (and reads cancel); everything else belongs to the emulation thread, which
// reads the result only after the worker has been joined.
struct GamedataInstallState {
  std::thread worker;
  std::atomic<bool> cancel{false};
  std::atomic<bool> done{false};
  InstallResult result;
  u32 params = 0;  // the game's parameter block
  u32 status = 0;  // 0 idle, 1 started, 2 running, 3 finished, 4 shutting down

  GamedataInstallState() = default;
  GamedataInstallState(const GamedataInstallState&) = delete;
  GamedataInstallState& operator=(const GamedataInstallState&) = delete;
  // Stops a worker still running (cancel, then join).
  ~GamedataInstallState();

  // Update and GetStatus: advances the status; answers it as it was. When the
  // worker has finished, joins it and writes the result into the block.
  u32 step(tandril::GuestMemory& memory);
  // Joins the worker when there is one to join.
  void join();
};

// The one state, made on first use.
GamedataInstallState& gamedata_install_state();

// Copies every plain file of PSP_GAME/INSDIR that is not already in the
// install folder with its size. Checks cancel between files and between
// 1 MiB chunks. Never throws.
InstallResult install_game_data(const std::atomic<bool>& cancel);
// <savedata folder of the memory-stick root>/<disc id>INS.
std::filesystem::path install_folder();
// The disc image of the installation in the memory-stick root's parent
// folder, or the empty path.
std::filesystem::path game_data_disc_image();
// Prints the line of a finished install.
void log_install_result(const InstallResult& result, double seconds);
// At the first call of a run, installs at once when FARROW_PREINSTALL asks
// for it; later calls do nothing.
void preinstall_once();

// The five wrappers, in the order the module appends them.
void add_gamedata_install(tandril::hle_extension::Registry& registry);

// What the game layer asks of the layers above it; installed at start-up.
struct GameLayerQueries {
  // The disc image of the installation in a folder (a game folder or the
  // data folder), or the empty path when there is none.
  std::function<std::filesystem::path(const std::filesystem::path& folder)> installation_disc_image;
  // Tests only: called by the worker after each copied chunk, on its thread.
  std::function<void()> chunk_copied;
};
GameLayerQueries& game_layer_queries();

// Stops and forgets an install (the worker is cancelled and joined), forgets
// the preinstall.
void reset_gamedata_install();

}  // namespace farrow
