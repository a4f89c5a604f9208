/*
 * Answers the game's calls for finding, joining and leaving ad hoc groups by reading arguments
 * from guest registers, asking the shared AdhocClient, and writing lists and names back into guest
 * memory in fixed layouts. What the calls share is the state from adhoc_hle_state(): whether init
 * has run, the product code and the handlers the game registered. Joining and scanning only start
 * work on the link; the game learns the outcome through events to its handlers or by fetching a
 * list later. Init must come before the calls that use the group, while handlers can be added and
 * removed without it.
 */
#include "adhoc/adhoc_ctl.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "adhoc/adhoc_client.h"
#include "adhoc/adhoc_hle.h"
#include "adhoc/adhoc_log.h"
#include "core/runtime.h"
#include "kernel/boot/hle_registrar.h"
#include "kernel/threads/kernel.h"

namespace velmora::adhoc {

namespace {

using tandril::AllegrexContext;
using tandril::GuestMemory;
using tandril::Runtime;
namespace reg = tandril::reg;

// A product code is taken over only if exactly this many characters could be read.
constexpr std::uint32_t kGuestProductCodeBytes = 9;
// Also the width of the nickname field in a peer entry: it starts at 4, so the MAC follows at 4 +
// 128 = 132.
constexpr std::uint32_t kNicknameBufferBytes = 128;

// The buffer protocol of both lists: with no buffer the size the whole list
// needs; else as many whole entries as the length holds. Answers the number
// of entries to write (0 with no buffer) and writes the length.
std::uint32_t list_entries(GuestMemory& memory, std::uint32_t length_address, std::uint32_t buffer,
                           std::size_t count, std::uint32_t entry_bytes) {
  // For three scan entries of 28 bytes, a call without a buffer stores 84. A second call with a
  // buffer and a length of 60 has room for two, stores 56 and returns 2. Callers have already
  // ruled out a length address of 0.
  if (buffer == 0) {
    memory.store32(length_address, static_cast<std::uint32_t>(count) * entry_bytes);
    return 0;
  }
  const std::uint32_t room = memory.read32(length_address) / entry_bytes;
  const std::uint32_t n = std::min(static_cast<std::uint32_t>(count), room);
  memory.store32(length_address, n * entry_bytes);
  return n;
}

// Shared end of Create, Connect and Join. The call answers 0 as soon as the request is passed on,
// so success here does not mean that the group was joined.
void adhocctl_connect_group(AllegrexContext& ctx, const char* name, const std::string& group) {
  AdhocHleState& state = adhoc_hle_state();
  if (!state.adhocctl_initialised) {
    adhoc_return(ctx, name, 1, kAdhocctlErrorNotInitialised);
    return;
  }
  tandril::note_once(std::string("adhocctl-") + name,
                     std::string("[adhoc] ") + name + " (UNVERIFIED: no game traced yet)");
  // The settings callback may not be installed; default values then stand in for it.
  const AdhocSettingsValues values = adhoc_settings_services().values ? adhoc_settings_services().values()
                                                                       : AdhocSettingsValues{};
  if (!values.adhoc || adhoc_server_address().empty()) {
    log_adhoc("no server is set up (menu: Network); joining fails");
    // A missing server is reported as an error event while the call itself still returns 0, so a
    // game has to watch its handler to notice the failure.
    deliver_adhocctl_event(kAdhocctlEventError, kAdhocctlErrorNoServer);
    adhoc_return(ctx, name, 1, 0, "group \"" + group + "\", no server");
    return;
  }
  // The link is prepared before the group is handed to the client.
  prepare_adhoc_link();
  AdhocClient::instance().join_group(group);
  adhoc_return(ctx, name, 1, 0, "group \"" + group + "\"");
}

}  // namespace

namespace ctl {

// A second init without a term in between is refused and leaves the state untouched. The first two
// arguments are not read.
void init(Runtime& runtime, AllegrexContext& ctx) {
  AdhocHleState& state = adhoc_hle_state();
  if (state.adhocctl_initialised) {
    adhoc_return(ctx, "sceNetAdhocctlInit", 3, kAdhocctlErrorAlreadyInitialised);
    return;
  }
  // The code lies 4 bytes into the structure. A null pointer or a text of another length keeps the
  // product code already held.
  if (const std::uint32_t product = arg(ctx, 2); product != 0) {
    const std::string code = tandril::read_guest_string(runtime.memory(), product + 4, kGuestProductCodeBytes);
    if (code.size() == kGuestProductCodeBytes) state.product_code = code;
  }
  state.adhocctl_initialised = true;
  install_adhoc_event_pump();
  prepare_adhoc_link();
  adhoc_return(ctx, "sceNetAdhocctlInit", 3, 0, "product " + state.product_code);
}

// Succeeds even without an init before it; the client is stopped only if there was one. Handlers
// are dropped in either case, but the id counter runs on, so a later handler does not get an id
// from before.
void term(Runtime&, AllegrexContext& ctx) {
  AdhocHleState& state = adhoc_hle_state();
  if (state.adhocctl_initialised) AdhocClient::instance().stop();
  state.adhocctl_initialised = false;
  state.handlers.clear();
  adhoc_return(ctx, "sceNetAdhocctlTerm", 0, 0);
}

void add_handler(Runtime&, AllegrexContext& ctx) {
  AdhocHleState& state = adhoc_hle_state();
  const std::uint32_t entry = arg(ctx, 0);
  if (entry == 0) {
    adhoc_return(ctx, "sceNetAdhocctlAddHandler", 2, kAdhocctlErrorInvalidArgument);
    return;
  }
  // Counts the handlers registered now, so deleting one makes room again.
  if (state.handlers.size() >= kMaxAdhocctlHandlers) {
    adhoc_return(ctx, "sceNetAdhocctlAddHandler", 2, kAdhocctlErrorHandlerMax);
    return;
  }
  // Ids come from a running counter and not from free places: after ids 1 and 2, deleting 1 and
  // adding another gives 3.
  const int id = state.next_handler_id++;
  state.handlers[id] = AdhocctlHandler{entry, arg(ctx, 1)};
  adhoc_return(ctx, "sceNetAdhocctlAddHandler", 2, static_cast<std::uint32_t>(id));
}

void del_handler(Runtime&, AllegrexContext& ctx) {
  const int id = static_cast<int>(arg(ctx, 0));
  const bool removed = adhoc_hle_state().handlers.erase(id) != 0;
  adhoc_return(ctx, "sceNetAdhocctlDelHandler", 1, removed ? 0 : kAdhocctlErrorIdNotFound);
}

// Starts a scan and returns without results; the game fetches those with get_scan_info.
void scan(Runtime&, AllegrexContext& ctx) {
  if (!adhoc_hle_state().adhocctl_initialised) {
    adhoc_return(ctx, "sceNetAdhocctlScan", 0, kAdhocctlErrorNotInitialised);
    return;
  }
  AdhocClient::instance().scan();
  adhoc_return(ctx, "sceNetAdhocctlScan", 0, 0);
}

void get_scan_info(Runtime& runtime, AllegrexContext& ctx) {
  constexpr const char* kName = "sceNetAdhocctlGetScanInfo";
  if (!adhoc_hle_state().adhocctl_initialised) {
    adhoc_return(ctx, kName, 2, kAdhocctlErrorNotInitialised);
    return;
  }
  const std::uint32_t length_address = arg(ctx, 0);
  const std::uint32_t buffer = arg(ctx, 1);
  if (length_address == 0) {
    adhoc_return(ctx, kName, 2, kAdhocctlErrorInvalidArgument);
    return;
  }
  GuestMemory& memory = runtime.memory();
  // A copy of the results, so the count and the entries written below belong together whatever the
  // link does meanwhile.
  const std::vector<AdhocScanResult> groups = AdhocClient::instance().scan_results();
  const std::uint32_t n = list_entries(memory, length_address, buffer, groups.size(), kScanEntryBytes);
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t at = buffer + i * kScanEntryBytes;
    const AdhocScanResult& group = groups[i];
    // Entries form a list linked by guest addresses and ended by 0. With two entries at 0x1000,
    // the first stores 0x101C and the second 0. When the buffer is too small, the last entry that
    // fits ends the list.
    memory.store32(at, i + 1 < n ? at + kScanEntryBytes : 0);
    memory.store32(at + 4, 1);
    // The name has a fixed width: a shorter one is filled with zeros, a longer one is cut, and a
    // full one has no zero behind it.
    for (std::uint32_t b = 0; b < kGroupNameBytes; ++b) {
      memory.store8(at + 8 + b, b < group.group.size() ? static_cast<std::uint8_t>(group.group[b]) : 0);
    }
    for (std::uint32_t b = 0; b < 6; ++b) memory.store8(at + 16 + b, group.host_mac[b]);
    // These two bytes bring the offset from the end of the MAC at 22 to the last word at 24, which
    // completes the 28-byte entry.
    memory.store16(at + 22, 0);
    memory.store32(at + 24, 1);
  }
  // Without a buffer nothing was written, so the trace names the whole count whose size was
  // reported.
  const std::size_t shown = buffer == 0 ? groups.size() : n;
  adhoc_return(ctx, kName, 2, 0, std::to_string(shown) + " groups");
}

void disconnect(Runtime&, AllegrexContext& ctx) {
  if (!adhoc_hle_state().adhocctl_initialised) {
    adhoc_return(ctx, "sceNetAdhocctlDisconnect", 0, kAdhocctlErrorNotInitialised);
    return;
  }
  AdhocClient& client = AdhocClient::instance();
  // Asked before disconnecting, because afterwards the client could no longer tell whether there
  // was a group to leave.
  const bool was_joined = client.joined();
  client.disconnect();
  // Events still queued are delivered first, so the game's handlers see them before the
  // disconnected event and not after it.
  pump_adhoc_events();
  if (was_joined) deliver_adhocctl_event(kAdhocctlEventDisconnected, 0);
  adhoc_return(ctx, "sceNetAdhocctlDisconnect", 0, 0);
}

// Create, Connect and Join name the group at offset bytes into their first
// argument.
void connect_named(Runtime& runtime, AllegrexContext& ctx, const char* call, std::uint32_t offset) {
  // The pointer is checked before the init state, so a null argument gives
  // kAdhocctlErrorInvalidArgument even without an init. At most kGroupNameBytes are read, as the
  // name may fill its field without a closing zero.
  const std::uint32_t at = arg(ctx, 0);
  if (at == 0) {
    adhoc_return(ctx, call, 1, kAdhocctlErrorInvalidArgument);
    return;
  }
  adhocctl_connect_group(ctx, call, tandril::read_guest_string(runtime.memory(), at + offset, kGroupNameBytes));
}

void create(Runtime& runtime, AllegrexContext& ctx) { connect_named(runtime, ctx, "sceNetAdhocctlCreate", 0); }

void connect(Runtime& runtime, AllegrexContext& ctx) { connect_named(runtime, ctx, "sceNetAdhocctlConnect", 0); }

// A scan entry holds the group name after its next-entry pointer and channel.
void join(Runtime& runtime, AllegrexContext& ctx) { connect_named(runtime, ctx, "sceNetAdhocctlJoin", 8); }

void get_name_by_addr(Runtime& runtime, AllegrexContext& ctx) {
  constexpr const char* kName = "sceNetAdhocctlGetNameByAddr";
  if (!adhoc_hle_state().adhocctl_initialised) {
    adhoc_return(ctx, kName, 2, kAdhocctlErrorNotInitialised);
    return;
  }
  const std::uint32_t mac_address = arg(ctx, 0);
  const std::uint32_t name_address = arg(ctx, 1);
  if (mac_address == 0 || name_address == 0) {
    adhoc_return(ctx, kName, 2, kAdhocctlErrorInvalidArgument);
    return;
  }
  tandril::note_once("adhocctl-getnamebyaddr", "[adhoc] sceNetAdhocctlGetNameByAddr (UNVERIFIED: no game traced yet)");
  const Mac mac = read_mac(runtime.memory(), mac_address);
  std::optional<std::string> name;
  // The game's own address is answered from the local nickname, so it is found even with no peers.
  // The peer list is searched as well, and an entry there with the same MAC takes precedence.
  if (mac == own_mac_address()) name = adhoc_nickname();
  for (const AdhocPeer& peer : AdhocClient::instance().peers()) {
    if (peer.mac == mac) {
      name = peer.nickname;
      break;
    }
  }
  if (!name) {
    adhoc_return(ctx, kName, 2, kAdhocctlErrorIdNotFound, format_mac(mac));
    return;
  }
  tandril::write_guest_string(runtime.memory(), name_address, *name, kNicknameBufferBytes);
  adhoc_return(ctx, kName, 2, 0, format_mac(mac) + " " + *name);
}

void get_peer_list(Runtime& runtime, AllegrexContext& ctx) {
  constexpr const char* kName = "sceNetAdhocctlGetPeerList";
  // Queued events are delivered before the list is read, and even when the call then fails for
  // want of an init.
  pump_adhoc_events();
  if (!adhoc_hle_state().adhocctl_initialised) {
    adhoc_return(ctx, kName, 2, kAdhocctlErrorNotInitialised);
    return;
  }
  const std::uint32_t length_address = arg(ctx, 0);
  const std::uint32_t buffer = arg(ctx, 1);
  if (length_address == 0) {
    adhoc_return(ctx, kName, 2, kAdhocctlErrorInvalidArgument);
    return;
  }
  GuestMemory& memory = runtime.memory();
  const std::vector<AdhocPeer> peers = AdhocClient::instance().peers();
  const std::uint32_t n = list_entries(memory, length_address, buffer, peers.size(), kPeerEntryBytes);
  // Read once, so all entries of one answer carry the same time.
  const tandril::u64 now = tandril::Kernel::instance().clock;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t at = buffer + i * kPeerEntryBytes;
    const AdhocPeer& peer = peers[i];
    memory.store32(at, i + 1 < n ? at + kPeerEntryBytes : 0);
    // The entry is filled by fixed offsets: link at 0, nickname at 4, MAC at 132, two zero bytes
    // at 138, a word at 140 and the 64-bit time at 144, which ends at 152, the entry size.
    tandril::write_guest_string(memory, at + 4, peer.nickname, kNicknameBufferBytes);
    for (std::uint32_t b = 0; b < 6; ++b) memory.store8(at + 132 + b, peer.mac[b]);
    memory.store16(at + 138, 0);
    memory.store32(at + 140, 0);
    tandril::write_guest64(memory, at + 144, now);
  }
  const std::size_t shown = buffer == 0 ? peers.size() : n;
  adhoc_return(ctx, kName, 2, 0, std::to_string(shown) + " peers");
}

}  // namespace ctl

// The names bound here are the ones the handlers pass to adhoc_return, so a rename has to be made
// in both places.
void register_adhocctl(tandril::HleRegistrar& registrar) {
  constexpr const char* kModule = "sceNetAdhocctl";
  registrar.bind(kModule, "sceNetAdhocctlInit", &ctl::init);
  registrar.bind(kModule, "sceNetAdhocctlTerm", &ctl::term);
  registrar.bind(kModule, "sceNetAdhocctlAddHandler", &ctl::add_handler);
  registrar.bind(kModule, "sceNetAdhocctlDelHandler", &ctl::del_handler);
  registrar.bind(kModule, "sceNetAdhocctlScan", &ctl::scan);
  registrar.bind(kModule, "sceNetAdhocctlGetScanInfo", &ctl::get_scan_info);
  registrar.bind(kModule, "sceNetAdhocctlDisconnect", &ctl::disconnect);
  registrar.bind(kModule, "sceNetAdhocctlCreate", &ctl::create);
  registrar.bind(kModule, "sceNetAdhocctlConnect", &ctl::connect);
  registrar.bind(kModule, "sceNetAdhocctlJoin", &ctl::join);
  registrar.bind(kModule, "sceNetAdhocctlGetNameByAddr", &ctl::get_name_by_addr);
  registrar.bind(kModule, "sceNetAdhocctlGetPeerList", &ctl::get_peer_list);
}

}  // namespace velmora::adhoc
