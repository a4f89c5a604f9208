#pragma once

// The game's data-mode savedata requests (modes 13 to 21, MAKEDATASECURE to
// DELETEDATA), which the built-in savedata utility does not serve. Wrappers
// over the four sceUtilitySavedata functions run such a request at once on
// the save-data store and walk a short status cycle of their own; every
// other request, and every call while that cycle is idle, passes on to the
// built-in utility. Everything runs on the emulation thread.

#include <cstdint>

#include "core/context.h"
#include "kernel/boot/hle_extension.h"
#include "system/save_store.h"

namespace tandril {
class GuestMemory;
}

namespace farrow {

using tandril::u32;

// Result codes written into the request block.
// The memory stick could not be accessed: the store failed to write, or the
// saves are in use by another run of the program (nothing read or written;
// never answered as broken or missing).
inline constexpr u32 kDataSaveFailed = 0x80110325;
inline constexpr u32 kDataBroken = 0x80110326;       // the stored save is broken
inline constexpr u32 kDataNoFolder = 0x80110327;     // the save folder does not exist
inline constexpr u32 kDataBadRequest = 0x80110328;   // empty or unsafe names, bad buffer
inline constexpr u32 kDataNoFile = 0x80110329;       // read: missing; delete: not removed

// The modes served here.
inline constexpr u32 kFirstDataMode = 13;
inline constexpr u32 kLastDataMode = 21;

// The cycle's status: 0 idle (everything passes on), 1 started, 2 running,
// 3 finished, 4 shutting down.
u32& data_mode_status();

// The name printed for a mode ("READDATA"), or "" outside 13 to 21.
const char* data_mode_name(u32 mode);

// The block's game, save and file names ("<>" is the empty save name).
velmora::SaveRequest read_savedata_request(const tandril::GuestMemory& memory, u32 params);
// Runs the block's request in the given mode; the result code.
u32 run_data_request(tandril::GuestMemory& memory, u32 params, u32 mode);
// Writes the block's data as the request's save; without create the save
// folder must exist already. The result code.
u32 write_data_save(tandril::GuestMemory& memory, u32 params, const velmora::SaveRequest& request, bool create);
// Removes the request's data file; the result code.
u32 delete_data_file(const velmora::SaveRequest& request);
// Whether the request's save folder under the memory-stick root is a
// directory.
bool save_folder_exists(const velmora::SaveRequest& request);

// The four wrappers, in the order the module appends them.
void add_savedata_wrappers(tandril::hle_extension::Registry& registry);

// Back to an idle cycle; the trace switch is read again.
void reset_data_modes();

}  // namespace farrow
