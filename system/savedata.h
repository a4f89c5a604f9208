#pragma once

// The savedata utility: the four sceUtilitySavedata functions the game saves,
// loads, lists and deletes its saves with, the request block they read, the
// operations on the save-data store, and the save chooser of the list modes.
//
// The game fills a parameter block in guest memory, starts the dialog with
// its address, polls the status until it reads 3 (finished), reads the result
// word the utility wrote into the block and shuts the dialog down. Every
// request runs at once inside InitStart; only a chooser shown to the player
// holds the status at 2 until the answer arrives.
//
// Guest names become host paths, so every operation first checks them
// against the store's name rule and refuses what breaks it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "system/save_store.h"

namespace tandril {
class GuestMemory;
class HleRegistrar;
}  // namespace tandril

namespace velmora {

// Dialog status values the game polls.
inline constexpr std::uint32_t kDialogNone = 0;
inline constexpr std::uint32_t kDialogStarted = 1;
inline constexpr std::uint32_t kDialogRunning = 2;
inline constexpr std::uint32_t kDialogFinished = 3;
inline constexpr std::uint32_t kDialogShutDown = 4;

// Result codes the game reads.
// Each family (load, delete, save, sizes) answers "the memory stick cannot be
// accessed" at its fifth code: that is what a save in use by another run of
// the program gets (the save-data lock held past its wait), never "broken"
// or "no data": a game may offer to overwrite or delete a save it was told
// is broken, and that would run once the lock is free.
inline constexpr std::uint32_t kDialogNotActive = 0x80110001;       // ShutdownStart with nothing open
inline constexpr std::uint32_t kSavedataLoadAccess = 0x80110305;    // LOAD, LISTLOAD: the saves are in use
inline constexpr std::uint32_t kSavedataBroken = 0x80110306;        // LOAD: save unusable
inline constexpr std::uint32_t kSavedataNoData = 0x80110307;        // LOAD: nothing to load
inline constexpr std::uint32_t kSavedataBadLoad = 0x80110308;       // LOAD: bad request; mode not served
inline constexpr std::uint32_t kSavedataDeleteAccess = 0x80110345;  // DELETE, LISTDELETE: the saves are in use
inline constexpr std::uint32_t kSavedataDeleteNone = 0x80110347;    // DELETE: nothing removed
inline constexpr std::uint32_t kSavedataSaveFailed = 0x80110385;    // SAVE: the store failed, or the saves are in use
inline constexpr std::uint32_t kSavedataBadSave = 0x80110388;       // SAVE: bad request
inline constexpr std::uint32_t kSavedataSizesAccess = 0x801103C5;   // SIZES: the saves are in use
inline constexpr std::uint32_t kSavedataNoSize = 0x801103C7;        // SIZES: the save has no bytes

// Offsets of the parameter block's fields.
namespace savedata_block {
// The lengths of the game name and of a save name (a name-list entry), the
// terminator included.
inline constexpr std::uint32_t kGameNameBytes = 13;
inline constexpr std::uint32_t kNameBytes = 20;
inline constexpr std::uint32_t kSize = 0x000;
inline constexpr std::uint32_t kResult = 0x01C;
inline constexpr std::uint32_t kMode = 0x030;
inline constexpr std::uint32_t kOverwrite = 0x038;
inline constexpr std::uint32_t kGameName = 0x03C;
inline constexpr std::uint32_t kSaveName = 0x04C;
inline constexpr std::uint32_t kNameList = 0x060;
inline constexpr std::uint32_t kFileName = 0x064;
inline constexpr std::uint32_t kBuffer = 0x074;
inline constexpr std::uint32_t kBufferSize = 0x078;
inline constexpr std::uint32_t kDataSize = 0x07C;
inline constexpr std::uint32_t kTitle = 0x080;
inline constexpr std::uint32_t kSavedataTitle = 0x100;
inline constexpr std::uint32_t kDetail = 0x180;
inline constexpr std::uint32_t kParentalLevel = 0x580;
inline constexpr std::uint32_t kIcon0 = 0x584;
inline constexpr std::uint32_t kIcon1 = 0x594;
inline constexpr std::uint32_t kPic1 = 0x5A4;
inline constexpr std::uint32_t kSnd0 = 0x5B4;
inline constexpr std::uint32_t kFocus = 0x5C8;
inline constexpr std::uint32_t kFreeSpace = 0x5D0;
inline constexpr std::uint32_t kUsedSpace = 0x5D4;
inline constexpr std::uint32_t kRequiredSpace = 0x5D8;
inline constexpr std::uint32_t kListing = 0x5F4;
}  // namespace savedata_block

// The utility's one dialog state. Belongs to the emulation thread.
struct SavedataState {
  std::filesystem::path root;             // the memory-stick root; empty before registration
  std::uint32_t status = kDialogNone;     // the dialog status
  std::uint32_t pending = 0;              // the block whose chooser is open, 0 for none
  std::vector<std::string> names;         // the open chooser's save names, in list order
  std::optional<std::uint64_t> choice;    // the chooser's answer
  bool answered = false;                  // the answer arrived
  std::uint64_t chooser_serial = 0;       // counts the choosers opened; tags their completions
};

// The one state, made on first use.
SavedataState& savedata_state();
// Back to the start state (no root, no dialog). reset_system_state runs it.
void reset_savedata_state();

// The four handlers' bodies.
void savedata_init_start(tandril::GuestMemory& memory, std::uint32_t params);
std::uint32_t savedata_get_status(tandril::GuestMemory& memory);
std::uint32_t savedata_shutdown_start();

// Runs the block's request by its mode; the result code.
std::uint32_t run_savedata_mode(tandril::GuestMemory& memory, std::uint32_t params);
// The block's game name and file name with the given save name.
SaveRequest read_save_request(const tandril::GuestMemory& memory, std::uint32_t params,
                              const std::string& save_name);
// Up to 20 bytes up to the first NUL; "<>" stands for the empty name.
std::string read_save_name(const tandril::GuestMemory& memory, std::uint32_t address);
// The save names of a list of 20-byte names (at most 64; ends at an empty
// one); empty for address 0.
std::vector<std::string> read_save_name_list(const tandril::GuestMemory& memory, std::uint32_t address);
// The memory-stick root that holds the request's save: the registered one,
// or another program's save location named by the game profile. busy (when
// given) is set when the registered root's saves were in use by another run
// and no other root holds the save: whether it is there is not known.
std::filesystem::path find_save_root(const SaveRequest& request, bool* busy = nullptr);
// Whether the store's name rule refuses the request's save folder under the
// registered root (and, with with_file, its data file name); prints why as
// "[savedata] refusing the save request: <reason>". Every operation asks it
// before a guest name becomes a path.
bool refuse_save_names(const SaveRequest& request, bool with_file);
// Whether FARROW_TRACE_SAVEDATA is set (any value; read once).
bool trace_savedata();
// Prints the request line of the block.
void dump_savedata_request(const tandril::GuestMemory& memory, std::uint32_t params);
// Advances the status and completes an answered chooser; the status before.
std::uint32_t step_savedata_dialog(tandril::GuestMemory& memory);

// The operations. Each answers the result code.
std::uint32_t savedata_load(tandril::GuestMemory& memory, std::uint32_t params, const std::string& save_name);
std::uint32_t savedata_save(tandril::GuestMemory& memory, std::uint32_t params, const std::string& save_name);
std::uint32_t savedata_delete(tandril::GuestMemory& memory, std::uint32_t params, const std::string& save_name);
std::uint32_t savedata_list(tandril::GuestMemory& memory, std::uint32_t params);
std::uint32_t savedata_sizes(tandril::GuestMemory& memory, std::uint32_t params);
// The bytes of one file-data record (address, capacity, size): the smaller of
// size and capacity bytes, or none.
std::vector<std::uint8_t> read_file_data(const tandril::GuestMemory& memory, std::uint32_t record);
// Writes "<kb> KB", "<mb> MB" or "<gb> GB" into an 8-byte field.
void write_size_text(tandril::GuestMemory& memory, std::uint32_t address, std::uint32_t kb);

// The save chooser of the list modes (4 LISTLOAD, 5 LISTSAVE, 6 LISTDELETE).
// Builds the rows and shows them; true when the chooser is open.
bool open_list(tandril::GuestMemory& memory, std::uint32_t params);
// The save name to use without a chooser: the first listed save that exists
// (must_exist), or the first listed name, else the block's own name. No
// name, with busy set (when given), when a listed save before any that
// exists was in use by another run: which is the first is not known.
std::optional<std::string> pick_list_save(const tandril::GuestMemory& memory, std::uint32_t params, bool must_exist,
                                          bool* busy = nullptr);
// Runs the chosen row's operation (or the cancel) and writes its result into
// the pending block. step_savedata_dialog runs it.
void complete_choice(tandril::GuestMemory& memory);

// Binds the four sceUtilitySavedata functions; declared with the other
// registrations in system/register_system.h.

}  // namespace velmora
