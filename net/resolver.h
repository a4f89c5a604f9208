#pragma once

// Host name lookups for the game (sceNetResolver) and the game profile's
// rewrite of host names and URLs. A lookup runs on a detached host thread of
// its own; the calling guest thread waits in a kernel host wait whose poll
// only looks at the lookup's done flag, so the emulation thread never waits
// for the name service, not even when the guest thread goes away or the run
// stops while the lookup is under way.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/hle_registry.h"

namespace velmora {

// Host names read from the guest are cut to this many bytes.
inline constexpr std::size_t kMaxResolverNameBytes = 256;

// The game profile's host-name hook applied to name, or name unchanged.
std::string rewrite_host(std::string_view name);
// The game profile's URL hook applied to url, or url unchanged.
std::string rewrite_url(std::string_view url);

// The IPv4 address of a host name as the host's in_addr holds it (network
// order in memory), 0 when the lookup fails or gives 0.0.0.0. Blocks the
// calling thread for as long as the name service takes.
std::uint32_t host_ipv4_lookup(const std::string& name);

// Where lookups go: host_ipv4_lookup unless a test installs its own. The
// function is copied into each lookup thread when the lookup starts.
struct ResolverServices {
  std::function<std::uint32_t(const std::string& name)> lookup;
};
ResolverServices& resolver_services();
void reset_resolver_services();

// What a lookup thread shares with the poll that waits for it: the address
// (written first) and the done flag (raised last).
struct PendingLookup {
  std::atomic<bool> done{false};
  std::uint32_t address = 0;
};

// Starts the lookup of name on a detached thread. When no thread can be
// started, the lookup is done at once and failed.
std::shared_ptr<PendingLookup> start_host_lookup(std::string name);

// The host-backed resolver handlers, by PSP name.
namespace infra {
void resolver_create(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void resolver_start_ntoa(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
}  // namespace infra

}  // namespace velmora
