/*
 * Copies the disc's install folder file by file to the memory stick, either on a worker thread
 * driven by the game's utility calls or in one blocking run. InitStart fills the shared state and
 * starts the worker, which stores its result and then raises done. Update and GetStatus step the
 * status, and the step that sees done joins the worker and writes the outcome into the game's
 * block. Each file is built under a part name and renamed when complete, so an install that was
 * cut short can be taken up by running it again.
 */
#include "game/gamedata_install.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <sstream>
#include <system_error>
#include <vector>

#include "base/clock.h"
#include "base/part_file.h"
#include "core/game_profile.h"
#include "core/guest_memory.h"
#include "core/runtime.h"
#include "kernel/io/disc_image.h"
#include "system/save_registry.h"
#include "system/save_store.h"

namespace farrow {

namespace {

namespace fs = std::filesystem;
using tandril::AllegrexContext;
using tandril::HleHandler;
using tandril::Runtime;

constexpr const char* kSourceFolder = "PSP_GAME/INSDIR";
constexpr u32 kResultOffset = 28;

bool preinstall_done = false;

// Copies one disc file into its part file and renames that over the target.
// Answers the error text, empty on success.
std::string copy_file(tandril::DiscImage& disc, const tandril::DiscImage::Entry& entry, const std::string& name,
                      const fs::path& target, std::vector<std::uint8_t>& buffer, const std::atomic<bool>& cancel) {
  // The part file stands beside its target, so the rename stays within one folder, and a copy cut
  // short does not bear the final name.
  fs::path part = target;
  part += ".part";
  // Created afresh: never through a link left at the part name.
  velmora::UniqueFd file(velmora::create_part_file(part));
  if (!file) return "cannot write " + part.string();
  const int fd = file.get();
  // Widened before the multiplication: at 2048 bytes a sector, sector 2097152 already starts at 4
  // GiB, past what 32 bits hold.
  const u64 start = static_cast<u64>(entry.lba) * tandril::kDiscSectorSize;
  std::string error;
  for (u64 offset = 0; offset < entry.size;) {
    // Not looked at for the first chunk, since the caller has just done so. A file of 2.5 MiB goes
    // in chunks of 1, 1 and 0.5 MiB, with a look before the second and the third.
    if (offset != 0 && cancel.load()) {
      error = "cancelled";
      break;
    }
    const u64 chunk = std::min<u64>(kInstallChunk, entry.size - offset);
    if (disc.read(start + offset, std::span<std::uint8_t>(buffer.data(), chunk)) != chunk) {
      error = "short read of " + name + " from the disc image";
      break;
    }
    if (velmora::write_all(fd, std::span<const std::uint8_t>(buffer.data(), chunk))) {
      error = "cannot write " + part.string();
      break;
    }
    offset += chunk;
    if (game_layer_queries().chunk_copied) game_layer_queries().chunk_copied();
  }
  // The bytes reach the disk before the rename: a file of the right size is
  // never copied again, so it must never hold lost data after a power cut.
  if (error.empty() && velmora::sync_file(fd)) error = "cannot write " + part.string();
  // The reset stands first in the condition so that the file is closed even after an error; a
  // failed close counts as a failed write unless an earlier error is already noted.
  if (!file.reset() && error.empty()) error = "cannot write " + part.string();
  if (!error.empty()) return error;
  if (const std::error_code rename_error = velmora::rename_file(part, target)) {
    return "cannot rename " + part.string() + ": " + rename_error.message();
  }
  // And the rename itself survives a power cut.
  velmora::flush_folder(target.parent_path());
  return {};
}

// Stops at the first failure. Files already copied stay, so the next run counts them as already
// there and goes on from the one that failed. Exceptions are left to install_game_data.
InstallResult install_or_throw(const std::atomic<bool>& cancel) {
  InstallResult result;
  const fs::path image = game_data_disc_image();
  if (image.empty()) {
    result.error = "no disc image is set up";
    return result;
  }
  tandril::DiscImage disc(image);
  const fs::path folder = install_folder();
  // Made with its parents, each synced into the folder above it.
  if (const std::error_code error = velmora::make_folders(folder)) {
    result.error = "cannot create " + folder.string() + ": " + error.message();
    return result;
  }
  std::vector<std::uint8_t> buffer(kInstallChunk, 0);
  for (const std::string& name : disc.list(kSourceFolder)) {
    if (cancel.load()) {
      result.error = "cancelled";
      return result;
    }
    // Names on the disc become host names: one plain path element only.
    if (!velmora::is_plain_save_file_name(name)) {
      std::cout << "[farrow] note: skipping the disc entry \"" << name << "\" of " << kSourceFolder
                << ": not a plain file name\n";
      continue;
    }
    const std::optional<tandril::DiscImage::Entry> entry = disc.find(std::string(kSourceFolder) + "/" + name);
    if (!entry || entry->directory) continue;
    const fs::path target = folder / name;
    std::error_code size_error;
    // symlink_status does not follow links, so a link at the target name does not count as
    // installed. Size is compared, not content: a 4999999-byte file for a 5000000-byte entry is
    // copied again, one of equal size is skipped.
    if (fs::is_regular_file(fs::symlink_status(target, size_error)) &&
        fs::file_size(target, size_error) == entry->size && !size_error) {
      ++result.files_already_there;
      continue;
    }
    result.error = copy_file(disc, *entry, name, target, buffer, cancel);
    if (!result.error.empty()) return result;
    ++result.files_copied;
    result.bytes_copied += entry->size;
  }
  result.ok = true;
  return result;
}

double seconds_since(tandril::TimePoint start) {
  return std::chrono::duration<double>(tandril::steady_now() - start).count();
}

// Shows a status value of a block in the trace.
void dump_block(const tandril::GuestMemory& memory, u32 params) {
  // The block's first word is taken as its size. At most 256 bytes are printed, in full rows of
  // 16: a size of 40 gives the rows 000, 010 and 020.
  const u32 size = memory.read32(params);
  std::ostringstream out;
  out << "[farrow] gamedata InitStart params=0x" << std::hex << params << std::dec << " size=" << size << "\n";
  for (u32 offset = 0; offset < std::min<u32>(size, 256); offset += 16) {
    char head[32];
    std::snprintf(head, sizeof head, "[farrow]   +%03x", offset);
    out << head;
    for (u32 i = 0; i < 16; ++i) {
      char byte[8];
      std::snprintf(byte, sizeof byte, " %02x", memory.read8(params + offset + i));
      out << byte;
    }
    out << "\n";
  }
  std::cout << out.str() << std::flush;
}

void run_worker(GamedataInstallState* state) {
  const tandril::TimePoint start = tandril::steady_now();
  InstallResult result = install_game_data(state->cancel);
  state->result = std::move(result);
  log_install_result(state->result, seconds_since(start));
  // Must stay last: step reads the result once it sees done, so the result has to be complete by
  // then.
  state->done.store(true);
}

void wrap_gamedata_install_init_start(Runtime& runtime, AllegrexContext& ctx, const HleHandler&) {
  GamedataInstallState& state = gamedata_install_state();
  // A second InitStart leaves the open cycle and its block untouched. The previous handler is not
  // called in either case; this function takes its place.
  if (state.status != 0) return tandril::hle_extension_set_return(ctx, kInstallBusy);
  const u32 params = ctx.gpr[tandril::reg::a0];
  if (params != 0) {
    if (tandril::hle_extension_getenv("TRACE_SAVEDATA") != nullptr) dump_block(runtime.memory(), params);
    runtime.memory().store32(params + kResultOffset, 0);
  }
  // Assigning a new std::thread over one still joinable would end the program.
  state.join();
  // Flags and result are reset before the thread starts; a reset afterwards could wipe out what a
  // fast worker has already stored.
  state.cancel.store(false);
  state.done.store(false);
  state.result = InstallResult{};
  state.params = params;
  state.status = 1;
  state.worker = std::thread(run_worker, &state);
  tandril::hle_extension_set_return(ctx, 0);
}

void wrap_gamedata_install_update(Runtime& runtime, AllegrexContext& ctx, const HleHandler& previous) {
  GamedataInstallState& state = gamedata_install_state();
  if (state.status == 0) return previous(runtime, ctx);
  state.step(runtime.memory());
  tandril::hle_extension_set_return(ctx, 0);
}

void wrap_gamedata_install_get_status(Runtime& runtime, AllegrexContext& ctx, const HleHandler& previous) {
  GamedataInstallState& state = gamedata_install_state();
  if (state.status == 0) return previous(runtime, ctx);
  tandril::hle_extension_set_return(ctx, state.step(runtime.memory()));
}

void wrap_gamedata_install_shutdown_start(Runtime& runtime, AllegrexContext& ctx, const HleHandler& previous) {
  GamedataInstallState& state = gamedata_install_state();
  if (state.status == 0) return previous(runtime, ctx);
  // Takes effect only after the copy is finished. Before that the call answers 0 and changes
  // nothing, so the game has to keep stepping or abort.
  if (state.status == 3) state.status = 4;
  tandril::hle_extension_set_return(ctx, 0);
}

// Stops the copy at the next chunk; the block keeps the 0 of InitStart.
void wrap_gamedata_install_abort(Runtime& runtime, AllegrexContext& ctx, const HleHandler& previous) {
  GamedataInstallState& state = gamedata_install_state();
  if (state.status == 0) return previous(runtime, ctx);
  // Blocks the caller until the worker has stopped. Going straight to 3 bypasses the step that
  // would write the result into the block.
  state.cancel.store(true);
  state.join();
  state.status = 3;
  tandril::hle_extension_set_return(ctx, 0);
}

}  // namespace

// A std::thread destroyed while joinable would end the program, hence the join before the members
// go.
GamedataInstallState::~GamedataInstallState() {
  cancel.store(true);
  join();
}

void GamedataInstallState::join() {
  if (worker.joinable()) worker.join();
}

// Successive GetStatus calls answer 1, then 2 until the worker is done, then 3; after
// ShutdownStart, 4 is answered once and the status is 0. The call that notices done still answers
// 2, so the block holds the result before the game sees 3.
u32 GamedataInstallState::step(tandril::GuestMemory& memory) {
  const u32 before = status;
  if (status == 1) {
    status = 2;
  } else if (status == 2 && done.load()) {
    join();
    if (params != 0) memory.store32(params + kResultOffset, result.ok ? 0 : kInstallFailed);
    status = 3;
  } else if (status == 4) {
    status = 0;
  }
  return before;
}

GamedataInstallState& gamedata_install_state() {
  static GamedataInstallState state;
  return state;
}

// An exception leaving the worker's thread function would end the program, so all are caught here.
// Counts gathered before a throw are lost: the answer holds the error text alone.
InstallResult install_game_data(const std::atomic<bool>& cancel) {
  try {
    return install_or_throw(cancel);
  } catch (const std::exception& error) {
    InstallResult result;
    result.error = error.what();
    return result;
  } catch (...) {
    InstallResult result;
    result.error = "an unknown failure";
    return result;
  }
}

fs::path install_folder() {
  return velmora::savedata_folder(velmora::memory_stick_root()) /
         (std::string(velmora::game_profile().disc_id) + "INS");
}

fs::path game_data_disc_image() {
  const fs::path root = velmora::memory_stick_root();
  // An empty root and a query not installed both give the empty path, which install_or_throw
  // reports as no disc image.
  if (root.empty() || !game_layer_queries().installation_disc_image) return {};
  return game_layer_queries().installation_disc_image(root.parent_path());
}

void log_install_result(const InstallResult& result, double seconds) {
  std::ostringstream line;
  if (result.ok) {
    // Cut to a tenth, not rounded: 12.37 s prints as 12.3. The MiB count is cut as well, so
    // 3500000 bytes print as 3.
    const double tenths = static_cast<double>(static_cast<long long>(seconds * 10)) / 10;
    line << "[farrow] game data installed into " << install_folder().string() << ": " << result.files_copied
         << " files copied (" << result.bytes_copied / kInstallChunk << " MiB), " << result.files_already_there
         << " already there, " << tenths << " s\n";
  } else {
    line << "[farrow] game data install failed: " << result.error << "\n";
  }
  std::cout << line.str() << std::flush;
}

void preinstall_once() {
  if (preinstall_done) return;
  // Set before the switch is read, so neither a failed install nor a switch that was off is tried
  // again until reset_gamedata_install.
  preinstall_done = true;
  const char* value = tandril::hle_extension_getenv("PREINSTALL");
  // Unset, empty or starting with 0 means off; "1" or "yes" turns it on.
  if (value == nullptr || value[0] == '\0' || value[0] == '0') return;
  const std::atomic<bool> never{false};
  const tandril::TimePoint start = tandril::steady_now();
  const InstallResult result = install_game_data(never);
  log_install_result(result, seconds_since(start));
}

void add_gamedata_install(tandril::hle_extension::Registry& registry) {
  registry.wrap("sceUtility", 0x24AC31EB, "sceUtilityGamedataInstallInitStart", wrap_gamedata_install_init_start);
  registry.wrap("sceUtility", 0x4AECD179, "sceUtilityGamedataInstallUpdate", wrap_gamedata_install_update);
  registry.wrap("sceUtility", 0xB57E95D9, "sceUtilityGamedataInstallGetStatus", wrap_gamedata_install_get_status);
  registry.wrap("sceUtility", 0x32E32DCB, "sceUtilityGamedataInstallShutdownStart",
                wrap_gamedata_install_shutdown_start);
  registry.wrap("sceUtility", 0x180F7B62, "sceUtilityGamedataInstallAbort", wrap_gamedata_install_abort);
}

GameLayerQueries& game_layer_queries() {
  // The worker reads this record without a lock, so chunk_copied has to be set before an install
  // starts.
  static GameLayerQueries queries;
  return queries;
}

void reset_gamedata_install() {
  GamedataInstallState& state = gamedata_install_state();
  // The worker must be gone before the fields are cleared, or it could still store into result and
  // done.
  state.cancel.store(true);
  state.join();
  state.cancel.store(false);
  state.done.store(false);
  state.result = InstallResult{};
  state.params = 0;
  state.status = 0;
  preinstall_done = false;
}

}  // namespace farrow
