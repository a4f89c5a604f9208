/*
 * Drives the savedata dialog behind the guest's four utility calls. Registration sets the
 * memory-stick root and binds the calls; InitStart then reads the block's mode and either runs the
 * matching store operation at once or leaves the block pending behind a chooser. GetStatus and
 * Update both advance the same status by one step, and that step also finishes a chooser once its
 * answer is in. All of this shares one SavedataState, whose root has to be set before a request
 * can be turned into a path. Failures reach the game through the block's result word, while the
 * status runs its usual course.
 */
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>

#include "base/hex.h"
#include "base/paths.h"
#include "base/switches.h"
#include "core/game_profile.h"
#include "core/guest_memory.h"
#include "core/runtime.h"
#include "kernel/boot/hle_registrar.h"
#include "kernel/threads/kernel.h"
#include "system/register_system.h"
#include "system/save_registry.h"
#include "system/savedata.h"

namespace velmora {

using tandril::GuestMemory;
namespace fs = std::filesystem;
namespace block = savedata_block;

namespace {

constexpr std::uint32_t kFileNameBytes = 13;
// Bounds the walk over a list that has no empty entry at its end: at most 64 names of 20 bytes,
// 1280 bytes in all.
constexpr std::size_t kMostListedNames = 64;
// The block's size comes from the guest, so a wild value must not turn the dump into a walk
// through all of memory.
constexpr std::uint32_t kLargestDump = 2048;

// The position is the mode number, and run_savedata_mode switches on the same numbers: LISTLOAD is
// 4, LIST is 11 and GETSIZE is 22. A name inserted or moved would mislabel the log lines.
constexpr const char* kModeNames[] = {
    "AUTOLOAD",   "AUTOSAVE", "LOAD",           "SAVE",     "LISTLOAD",        "LISTSAVE",  "LISTDELETE", "DELETE",
    "SIZES",      "AUTODELETE", "SINGLEDELETE", "LIST",     "FILES",           "MAKEDATASECURE", "MAKEDATA",
    "READDATASECURE", "READDATA", "WRITEDATASECURE", "WRITEDATA", "ERASESECURE", "ERASE", "DELETEDATA", "GETSIZE",
};

const char* mode_name(std::uint32_t mode) {
  return mode < std::size(kModeNames) ? kModeNames[mode] : "UNKNOWN";
}

// The save name the list modes settled on goes into the block's save field.
void write_save_name(GuestMemory& memory, std::uint32_t params, const std::string& name) {
  tandril::write_guest_string(memory, params + block::kSaveName, name, block::kNameBytes);
}

// The words of the block from 0x580 on, for a request no one serves.
void dump_block_words(const GuestMemory& memory, std::uint32_t params) {
  const std::uint32_t size = std::min(memory.read32(params + block::kSize), kLargestDump);
  // The test on offset + 4 keeps the last read within the stated size; a block that ends before
  // 0x580 prints nothing.
  for (std::uint32_t offset = block::kParentalLevel; offset + 4 <= size; offset += 4) {
    const std::uint32_t value = memory.read32(params + offset);
    if (value == 0) continue;
    std::string line = "[savedata]   +" + hex_u32(offset) + " = " + hex_u32(value);
    // A word that happens to be a readable address is followed for four words. It may be a plain
    // number, so the dump is a hint rather than a decoded field.
    if (memory.valid(value, 16)) {
      line += " ->";
      for (std::uint32_t i = 0; i < 4; ++i) line += " " + hex_u32(memory.read32(value + 4 * i));
    }
    std::cerr << line << "\n";
  }
}

// Another program's save location under the user's application-data folder;
// empty when that folder is not known.
fs::path appdata_folder(const char* folder, const char* subfolder) {
  const char* base = std::getenv("APPDATA");
  // Callers must test for the empty path: joined with "ms0" it would become a path relative to the
  // working directory.
  if (base == nullptr || *base == '\0') return {};
  return utf8_to_path(base) / utf8_to_path(folder) / utf8_to_path(subfolder);
}

}  // namespace

void set_return(tandril::AllegrexContext& ctx, std::uint32_t value) {
  tandril::Kernel::instance().set_return(ctx, value);
}

SavedataState& savedata_state() {
  static SavedataState state;
  return state;
}

void reset_savedata_state() { savedata_state() = SavedataState{}; }

bool trace_savedata() {
  static CachedFlag enabled("TRACE_SAVEDATA");
  return enabled.get();
}

bool refuse_save_names(const SaveRequest& request, bool with_file) {
  // The folder rule comes first and only the first problem is printed. Deletes and size queries
  // pass with_file as false, since they use no data file name and should not fail over one.
  std::string problem = save_folder_problem(savedata_state().root, request);
  if (problem.empty() && with_file) problem = save_file_problem(request);
  if (problem.empty()) return false;
  std::cerr << "[savedata] refusing the save request: " << problem << "\n";
  return true;
}

std::string read_save_name(const GuestMemory& memory, std::uint32_t address) {
  std::string name = tandril::read_guest_string(memory, address, block::kNameBytes);
  if (name == "<>") name.clear();
  return name;
}

std::vector<std::string> read_save_name_list(const GuestMemory& memory, std::uint32_t address) {
  std::vector<std::string> names;
  if (address == 0) return names;
  for (std::uint32_t i = 0; i < kMostListedNames; ++i) {
    const std::uint32_t entry = address + i * block::kNameBytes;
    // Tests the raw first byte rather than the name read, so a "<>" entry does not end the list;
    // it is added as an empty name, the save whose folder is the game name alone.
    if (memory.read8(entry) == 0) break;
    names.push_back(read_save_name(memory, entry));
  }
  return names;
}

SaveRequest read_save_request(const GuestMemory& memory, std::uint32_t params, const std::string& save_name) {
  SaveRequest request;
  request.game_name = tandril::read_guest_string(memory, params + block::kGameName, block::kGameNameBytes);
  // Taken from the caller instead of the block, because in the list modes the name is picked from
  // the list and can differ from the block's own.
  request.save_name = save_name;
  request.file_name = tandril::read_guest_string(memory, params + block::kFileName, kFileNameBytes);
  return request;
}

// The registered root wins whenever it holds the save; the profile's locations are tried in order,
// and only for a matching game name. If nothing is found the registered root is returned, so the
// caller always has a path and learns from its own operation that the save is missing.
fs::path find_save_root(const SaveRequest& request, bool* busy) {
  if (busy != nullptr) *busy = false;
  const fs::path& root = savedata_state().root;
  // Kept apart from the caller's flag until the end: a save found in another root is a definite
  // answer, and busy must then stay false.
  bool root_busy = false;
  if (param_sfo_of(root, request, &root_busy)) return root;
  for (const SaveSource& source : game_profile().save_sources) {
    if (source.name == nullptr || request.game_name != source.name) continue;
    const fs::path base = appdata_folder(source.folder, source.subfolder);
    if (!base.empty() && param_sfo_of(base / "ms0", request)) return base / "ms0";
  }
  if (busy != nullptr) *busy = root_busy;
  return root;
}

void dump_savedata_request(const GuestMemory& memory, std::uint32_t params) {
  const std::uint32_t mode = memory.read32(params + block::kMode);
  std::ostringstream line;
  line << "[savedata] " << mode_name(mode) << " (" << mode << ")"
       << " game=\"" << tandril::read_guest_string(memory, params + block::kGameName, block::kGameNameBytes) << "\""
       << " save=\"" << tandril::read_guest_string(memory, params + block::kSaveName, block::kNameBytes) << "\""
       << " file=\"" << tandril::read_guest_string(memory, params + block::kFileName, kFileNameBytes) << "\"";
  // The added fields are read only while tracing. The picture and sound entries show the size word
  // at +8 of each record, not its address.
  if (trace_savedata()) {
    line << " size=" << hex_u32(memory.read32(params + block::kSize))
         << " buf=" << hex_u32(memory.read32(params + block::kBuffer))
         << " bufSize=" << hex_u32(memory.read32(params + block::kBufferSize))
         << " dataSize=" << hex_u32(memory.read32(params + block::kDataSize))
         << " overwrite=" << memory.read32(params + block::kOverwrite)
         << " focus=" << memory.read32(params + block::kFocus)
         << " icon0=" << memory.read32(params + block::kIcon0 + 8)
         << " icon1=" << memory.read32(params + block::kIcon1 + 8)
         << " pic1=" << memory.read32(params + block::kPic1 + 8)
         << " snd0=" << memory.read32(params + block::kSnd0 + 8);
    const std::vector<std::string> names = read_save_name_list(memory, memory.read32(params + block::kNameList));
    if (!names.empty()) {
      line << " list=[";
      for (std::size_t i = 0; i < names.size(); ++i) line << (i == 0 ? "" : ",") << "\"" << names[i] << "\"";
      line << "]";
    }
  }
  std::cerr << line.str() << "\n";
}

std::uint32_t run_savedata_mode(GuestMemory& memory, std::uint32_t params) {
  const std::uint32_t mode = memory.read32(params + block::kMode);
  const std::string name = read_save_name(memory, params + block::kSaveName);
  switch (mode) {
    case 0:
    case 2:
      return savedata_load(memory, params, name);
    case 1:
    case 3:
      return savedata_save(memory, params, name);
    case 7:
    case 9:
    case 10:
      return savedata_delete(memory, params, name);
    case 8:
    case 22:
      return savedata_sizes(memory, params);
    case 11:
      return savedata_list(memory, params);
    case 4: {
      bool busy = false;
      // InitStart gets here only when no chooser could be opened, so a save that exists is picked
      // instead. Busy keeps "in use" apart from "no data", which a game may answer by starting a
      // new save.
      const std::optional<std::string> picked = pick_list_save(memory, params, true, &busy);
      if (!picked) return busy ? kSavedataLoadAccess : kSavedataNoData;
      // Written back before the load, so the game can read from its block which save was used.
      write_save_name(memory, params, *picked);
      return savedata_load(memory, params, *picked);
    }
    case 5: {
      // The save need not exist yet, since saving may create it; the block's own name stands in
      // when the pick gives none.
      const std::string picked = pick_list_save(memory, params, false).value_or(name);
      write_save_name(memory, params, picked);
      return savedata_save(memory, params, picked);
    }
    case 6: {
      bool busy = false;
      const std::optional<std::string> picked = pick_list_save(memory, params, true, &busy);
      if (!picked) return busy ? kSavedataDeleteAccess : kSavedataDeleteNone;
      write_save_name(memory, params, *picked);
      return savedata_delete(memory, params, *picked);
    }
    default:
      break;
  }
  std::cerr << "[savedata] mode " << mode << " (" << mode_name(mode) << ") is not implemented\n";
  if (trace_savedata()) dump_block_words(memory, params);
  return kSavedataBadLoad;
}

void savedata_init_start(GuestMemory& memory, std::uint32_t params) {
  SavedataState& state = savedata_state();
  // Only logged: the new request goes ahead and replaces the open dialog.
  if (state.status != kDialogNone) {
    std::cerr << "[savedata] InitStart while a dialog is active (status " << state.status << ")\n";
  }
  dump_savedata_request(memory, params);
  state.pending = 0;
  const std::uint32_t mode = memory.read32(params + block::kMode);
  // open_list is called for the three list modes alone. When it returns false, the request falls
  // through to run_savedata_mode and is finished without asking the player.
  if ((mode == 4 || mode == 5 || mode == 6) && open_list(memory, params)) {
    // No result is written yet; complete_choice writes it into this block later, so the guest must
    // keep the block in place until the dialog finishes.
    state.pending = params;
  } else {
    const std::uint32_t result = run_savedata_mode(memory, params);
    memory.store32(params + block::kResult, result);
    if (result != 0 || trace_savedata()) std::cerr << "[savedata] result " << hex_u32(result) << "\n";
  }
  // Set after failures too, so the game polls as usual and finds the error in the result word.
  state.status = kDialogStarted;
}

// Returns the status from before the step, so the game sees each value at least once. Without a
// chooser, successive calls give 1, 2, 3 and then 3 until the shutdown, after which they give 4
// and then 0.
std::uint32_t step_savedata_dialog(GuestMemory& memory) {
  SavedataState& state = savedata_state();
  if (state.pending != 0 && state.status == kDialogRunning) {
    if (!state.answered) return kDialogRunning;
    // Runs while pending still names the block, since the result goes there; only then are pending
    // and the answer cleared. This same call still returns 2 and moves the status to 3, so the
    // game sees "finished" only after the result is in place.
    complete_choice(memory);
    state.pending = 0;
    state.answered = false;
  }
  const std::uint32_t before = state.status;
  if (before == kDialogStarted) {
    state.status = kDialogRunning;
  } else if (before == kDialogRunning) {
    state.status = kDialogFinished;
  } else if (before == kDialogShutDown) {
    state.status = kDialogNone;
  }
  return before;
}

std::uint32_t savedata_get_status(GuestMemory& memory) {
  const std::uint32_t status = step_savedata_dialog(memory);
  if (trace_savedata()) std::cerr << "[savedata] status " << status << "\n";
  return status;
}

std::uint32_t savedata_shutdown_start() {
  SavedataState& state = savedata_state();
  if (state.status == kDialogNone) return kDialogNotActive;
  // An early shutdown is logged but carried out. Only the closed state is refused.
  if (state.status != kDialogFinished) std::cerr << "[savedata] ShutdownStart before the dialog finished\n";
  state.status = kDialogShutDown;
  return 0;
}

void register_savedata(tandril::HleRegistrar& registrar, const fs::path& memory_stick_root) {
  // The dialog state and the save registry each keep the root; both are set here from one value so
  // that they name the same store.
  savedata_state().root = memory_stick_root;
  set_memory_stick_root(memory_stick_root);
  using tandril::AllegrexContext;
  using tandril::Runtime;
  // Returns 0 even when the request fails; register a0 holds the block's address.
  registrar.bind("sceUtility", "sceUtilitySavedataInitStart", [](Runtime& runtime, AllegrexContext& ctx) {
    savedata_init_start(runtime.memory(), ctx.gpr[tandril::reg::a0]);
    set_return(ctx, 0);
  });
  // Takes the same step as GetStatus, so a game that calls both in one frame moves the status
  // twice.
  registrar.bind("sceUtility", "sceUtilitySavedataUpdate", [](Runtime& runtime, AllegrexContext& ctx) {
    step_savedata_dialog(runtime.memory());
    set_return(ctx, 0);
  });
  registrar.bind("sceUtility", "sceUtilitySavedataGetStatus", [](Runtime& runtime, AllegrexContext& ctx) {
    set_return(ctx, savedata_get_status(runtime.memory()));
  });
  registrar.bind("sceUtility", "sceUtilitySavedataShutdownStart",
                 [](Runtime&, AllegrexContext& ctx) { set_return(ctx, savedata_shutdown_start()); });
}

}  // namespace velmora
