#pragma once

// The handlers of sceNetAdhocctl: the game's view of being in an ad hoc
// group. The group, the scan and the peer list live on the ad hoc server and
// are reached through the client link.

#include <cstdint>

#include "core/context.h"

namespace tandril {
class HleRegistrar;
class Runtime;
}  // namespace tandril

namespace velmora::adhoc {

inline constexpr std::uint32_t kScanEntryBytes = 28;
inline constexpr std::uint32_t kPeerEntryBytes = 152;

// Binds the twelve control functions (strict).
void register_adhocctl(tandril::HleRegistrar& registrar);

namespace ctl {

void init(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void term(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void add_handler(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void del_handler(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void scan(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void get_scan_info(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void disconnect(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void create(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void connect(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void join(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void get_name_by_addr(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void get_peer_list(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);

}  // namespace ctl

}  // namespace velmora::adhoc
