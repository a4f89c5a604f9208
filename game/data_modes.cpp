/*
 * Serves the game's data-mode save requests by reading the guest's parameter block, doing the work
 * before InitStart returns and leaving the outcome in the block. From the InitStart wrapper
 * control goes through run_data_request to a read, write or delete function, and each of these
 * checks the names and takes the save-data lock before it loads, writes or deletes anything. The
 * other wrappers just move or report one shared status word, which decides whether a call is
 * answered here or handed to the previous handler. InitStart must therefore come first.
 */
#include "game/data_modes.h"

#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <system_error>

#include "base/hex.h"
#include "core/guest_memory.h"
#include "core/runtime.h"
#include "kernel/boot/hle_registrar.h"
#include "system/save_registry.h"
#include "system/savedata.h"

namespace farrow {

namespace {

namespace fs = std::filesystem;
namespace block = velmora::savedata_block;
using tandril::AllegrexContext;
using tandril::GuestMemory;
using tandril::HleHandler;
using tandril::Runtime;
using velmora::SaveRequest;

constexpr u32 kMappedHead = 52;  // the block up to and with its mode word
constexpr u32 kNameBytes = 13;   // game and file names
constexpr u32 kTitleBytes = 128;
constexpr u32 kDetailBytes = 1024;

struct DataModeState {
  u32 status = 0;
  std::optional<bool> trace;  // FARROW_TRACE_SAVEDATA, read at the first request
};

DataModeState& state() {
  static DataModeState s;
  return s;
}

// Any value turns the trace on, even "0", since the test is for presence alone. The answer is kept
// until reset_data_modes, so a change of the variable in mid-run goes unnoticed.
bool trace_enabled() {
  if (!state().trace) state().trace = tandril::hle_extension_getenv("TRACE_SAVEDATA") != nullptr;
  return *state().trace;
}

// The status as it was; 1 -> 2 -> 3, 3 stays, 4 -> 0.
u32 step_status() {
  u32& status = state().status;
  const u32 before = status;
  if (status == 1) {
    status = 2;
  } else if (status == 2) {
    status = 3;
  } else if (status == 4) {
    status = 0;
  }
  // Answering the old value lets the game see each stage: after InitStart, three GetStatus calls
  // in a row answer 1, 2 and 3. An Update takes a step too, so InitStart, Update, GetStatus
  // answers 2.
  return before;
}

std::string hex_lower(u32 value) {
  std::ostringstream text;
  text << std::hex << value;
  return text.str();
}

// Guest names become host paths: both must pass the store's name rule under
// the memory-stick root. Prints why when they do not.
bool refused(const SaveRequest& request) {
  std::string problem = velmora::save_folder_problem(velmora::memory_stick_root(), request);
  if (problem.empty()) problem = velmora::save_file_problem(request);
  if (problem.empty()) return false;
  std::cout << "[farrow] refusing the save request: " << problem << "\n";
  return true;
}

// The save-data lock for a request that looks whether the save's folder
// stands: another run's delete or import has it away from its name between
// two of its steps, so only under the lock is a missing folder missing. No
// value while another run holds it (said on the console, after what).
std::optional<velmora::FolderLock> lock_saves(const char* what) {
  velmora::FolderLock lock = velmora::lock_save_data(velmora::memory_stick_root());
  // Busy alone stops a request; a lock in any other state goes back to the caller, which keeps it
  // until its own return.
  if (lock.state == velmora::LockState::busy) {
    std::cout << "[farrow] " << what << ": " << velmora::save_data_busy_text(velmora::memory_stick_root()) << "\n";
    return std::nullopt;
  }
  return lock;
}

u32 read_data(GuestMemory& memory, u32 params, const SaveRequest& request) {
  const u32 buffer = memory.read32(params + block::kBuffer);
  const u32 buffer_size = memory.read32(params + block::kBufferSize);
  // A null buffer is a bad request here, whereas write_data_save takes it as a save without data.
  if (request.game_name.empty() || request.file_name.empty() || buffer == 0) return kDataBadRequest;
  if (refused(request)) return kDataBadRequest;
  const std::optional<velmora::FolderLock> lock = lock_saves("cannot read the save now");
  if (!lock) return kDataSaveFailed;
  // Looked at before loading, so that a missing folder gets kDataNoFolder and not the kDataNoFile
  // of a missing save.
  if (!save_folder_exists(request)) return kDataNoFolder;
  const velmora::SaveResult save = velmora::load_save_with_fallback(velmora::memory_stick_root(), request);
  if (save.status == velmora::kSaveBusy) {
    std::cout << "[farrow] cannot read the save now: " << save.message << "\n";
    return kDataSaveFailed;
  }
  if (save.status == velmora::kSaveMissing) return kDataNoFile;
  if (save.status == velmora::kSaveBroken) {
    std::cout << "[farrow] broken save: " << save.message << "\n";
    return kDataBroken;
  }
  // The smaller size wins: a 10000-byte save read into a 4096-byte buffer copies 4096 bytes and
  // reports 4096 as the data size, while a 300-byte save copies 300. The check below covers these
  // n bytes and not the whole buffer size the game named.
  const std::size_t n = std::min<std::size_t>(buffer_size, save.content.data.size());
  if (n != 0 && !memory.valid(buffer, n)) {
    std::cout << "[farrow] refusing the save request: the data buffer " << velmora::hex_u32(buffer) << " (" << n
              << " bytes) is not in guest memory\n";
    return kDataBadRequest;
  }
  memory.copy_in(buffer, std::span<const std::uint8_t>(save.content.data.data(), n));
  // Written on success alone; after an error the block keeps the data size the game put there.
  memory.store32(params + block::kDataSize, static_cast<u32>(n));
  return 0;
}

void wrap_savedata_init_start(Runtime& runtime, AllegrexContext& ctx, const HleHandler& previous) {
  GuestMemory& memory = runtime.memory();
  const u32 params = ctx.gpr[tandril::reg::a0];
  // The mode word may be read only once the block's head is known to be mapped; a null or unmapped
  // block is left to the previous handler.
  if (params == 0 || !memory.valid(params, kMappedHead)) return previous(runtime, ctx);
  const u32 mode = memory.read32(params + block::kMode);
  if (mode < kFirstDataMode || mode > kLastDataMode) return previous(runtime, ctx);

  // These names are for the console line; run_data_request reads them again for itself. Taken
  // before the run, because a read copies save data into guest memory.
  const SaveRequest request = read_savedata_request(memory, params);
  const u32 result = run_data_request(memory, params, mode);
  // The outcome travels in the block: the call itself returns 0 even when the request failed.
  memory.store32(params + block::kResult, result);

  std::ostringstream line;
  line << "[farrow] t=" << tandril::hle_extension_clock() / 1000 << "ms savedata " << data_mode_name(mode) << " ("
       << mode << ") game=\"" << request.game_name << "\" save=\"" << request.save_name << "\" file=\""
       << request.file_name << "\" -> 0x" << hex_lower(result);
  if (result != 0) line << " (nothing read or written)";
  line << "\n";
  if (trace_enabled()) {
    line << "[farrow]   ra=0x" << hex_lower(ctx.gpr[tandril::reg::ra]) << " size=" << memory.read32(params + block::kSize)
         << " bufSize=" << memory.read32(params + block::kBufferSize)
         << " dataSize=" << memory.read32(params + block::kDataSize) << "\n";
  }
  std::cout << line.str() << std::flush;

  // Set after failures as well, so the game walks the usual cycle and finds the error in the
  // block. Until the status is back at 0, the other three wrappers answer by themselves.
  state().status = 1;
  tandril::hle_extension_set_return(ctx, 0);
}

void wrap_savedata_update(Runtime& runtime, AllegrexContext& ctx, const HleHandler& previous) {
  if (state().status == 0) return previous(runtime, ctx);
  step_status();
  tandril::hle_extension_set_return(ctx, 0);
}

void wrap_savedata_get_status(Runtime& runtime, AllegrexContext& ctx, const HleHandler& previous) {
  if (state().status == 0) return previous(runtime, ctx);
  tandril::hle_extension_set_return(ctx, step_status());
}

void wrap_savedata_shutdown_start(Runtime& runtime, AllegrexContext& ctx, const HleHandler& previous) {
  if (state().status == 0) return previous(runtime, ctx);
  // Allowed from any open stage, because the work was finished in InitStart and nothing is left to
  // wait for. The next GetStatus answers 4 and sets 0; the one after that goes to the previous
  // handler.
  state().status = 4;
  tandril::hle_extension_set_return(ctx, 0);
}

}  // namespace

u32& data_mode_status() { return state().status; }

const char* data_mode_name(u32 mode) {
  static const char* const kNames[] = {"MAKEDATASECURE",  "MAKEDATA",  "READDATASECURE", "READDATA",  "WRITEDATASECURE",
                                       "WRITEDATA",       "ERASESECURE", "ERASE",        "DELETEDATA"};
  // Guards the table index: mode 13 is entry 0, mode 16 is entry 3 (READDATA) and mode 21 is entry
  // 8, the last.
  if (mode < kFirstDataMode || mode > kLastDataMode) return "";
  return kNames[mode - kFirstDataMode];
}

SaveRequest read_savedata_request(const GuestMemory& memory, u32 params) {
  SaveRequest request;
  request.game_name = tandril::read_guest_string(memory, params + block::kGameName, kNameBytes);
  request.save_name = velmora::read_save_name(memory, params + block::kSaveName);
  request.file_name = tandril::read_guest_string(memory, params + block::kFileName, kNameBytes);
  return request;
}

u32 run_data_request(GuestMemory& memory, u32 params, u32 mode) {
  const SaveRequest request = read_savedata_request(memory, params);
  // Secure and plain modes share one path. Modes 13 and 14 may write where no folder stands yet,
  // 17 and 18 need the folder, and 19 to 21 all delete the one named file.
  switch (mode) {
    case 13:
    case 14:
      return write_data_save(memory, params, request, true);
    case 17:
    case 18:
      return write_data_save(memory, params, request, false);
    case 15:
    case 16:
      return read_data(memory, params, request);
    case 19:
    case 20:
    case 21:
      return delete_data_file(request);
    default:
      return kDataBadRequest;
  }
}

u32 write_data_save(GuestMemory& memory, u32 params, const SaveRequest& request, bool create) {
  const u32 buffer = memory.read32(params + block::kBuffer);
  const u32 size = memory.read32(params + block::kDataSize);
  if (request.game_name.empty() || request.file_name.empty()) return kDataBadRequest;
  if (refused(request)) return kDataBadRequest;
  // Held from the look at the folder and the save taken over to the write.
  const std::optional<velmora::FolderLock> lock = lock_saves("save failed");
  if (!lock) return kDataSaveFailed;
  if (!create && !save_folder_exists(request)) return kDataNoFolder;
  // Checked before the stored save is loaded, so a bad buffer ends the request with nothing
  // written.
  if (buffer != 0 && size != 0 && !memory.valid(buffer, size)) {
    std::cout << "[farrow] refusing the save request: the data buffer " << velmora::hex_u32(buffer) << " (" << size
              << " bytes) is not in guest memory\n";
    return kDataBadRequest;
  }

  velmora::SaveContent content;
  bool taken_over = false;
  // An update keeps the stored titles, detail text and parental level and replaces the data. If
  // the stored save does not load or has an empty title, those four fields come from the game's
  // block instead.
  if (!create) {
    velmora::SaveResult existing = velmora::load_save_with_fallback(velmora::memory_stick_root(), request);
    if (existing.status == velmora::kSaveOk) {
      content = std::move(existing.content);
      taken_over = !content.title.empty();
    }
  }
  if (!taken_over) {
    content.title = tandril::read_guest_string(memory, params + block::kTitle, kTitleBytes);
    content.savedata_title = tandril::read_guest_string(memory, params + block::kSavedataTitle, kTitleBytes);
    content.detail = tandril::read_guest_string(memory, params + block::kDetail, kDetailBytes);
    content.parental_level = memory.read8(params + block::kParentalLevel);
  }
  // Cleared even for a save taken over, so its old bytes are not written again: with a null buffer
  // the result is a save with empty data.
  content.data.clear();
  if (buffer != 0) content.data = tandril::copy_guest_bytes(memory, buffer, size);

  std::string error;
  if (!velmora::write_save(velmora::memory_stick_root(), request, content, error)) {
    std::cout << "[farrow] save failed: " << error << "\n";
    return kDataSaveFailed;
  }
  return 0;
}

u32 delete_data_file(const SaveRequest& request) {
  if (request.game_name.empty() || request.file_name.empty()) return kDataBadRequest;
  if (refused(request)) return kDataBadRequest;
  const std::optional<velmora::FolderLock> lock = lock_saves("cannot erase the save's file now");
  if (!lock) return kDataSaveFailed;
  if (!save_folder_exists(request)) return kDataNoFolder;
  // Only a file (a folder of that name is not the game's data); its previous
  // copy goes too, so that no later read falls back to the erased file.
  bool busy = false;
  if (velmora::delete_save_file(velmora::memory_stick_root(), request, &busy)) return 0;
  return busy ? kDataSaveFailed : kDataNoFile;
}

bool save_folder_exists(const SaveRequest& request) {
  std::error_code error;
  // The error_code form answers false instead of throwing when the path cannot be examined, so
  // such a folder counts as missing.
  return fs::is_directory(velmora::save_folder_path(velmora::memory_stick_root(), request), error);
}

void add_savedata_wrappers(tandril::hle_extension::Registry& registry) {
  registry.wrap("sceUtility", 0x50C4CD57, "sceUtilitySavedataInitStart", wrap_savedata_init_start);
  registry.wrap("sceUtility", 0xD4B95FFB, "sceUtilitySavedataUpdate", wrap_savedata_update);
  registry.wrap("sceUtility", 0x8874DBE0, "sceUtilitySavedataGetStatus", wrap_savedata_get_status);
  registry.wrap("sceUtility", 0x9790B33C, "sceUtilitySavedataShutdownStart", wrap_savedata_shutdown_start);
}

void reset_data_modes() { state() = DataModeState{}; }

}  // namespace farrow
