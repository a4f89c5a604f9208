/*
 * Turns a host name given by the guest into an IPv4 address while emulation goes on. The start
 * handler reads the name, passes it through the profile's rewrite, starts a lookup thread and
 * leaves a poll with the kernel. Thread and poll share one PendingLookup: the thread fills in the
 * address and then raises done, and the poll reads the address only after it has seen done. The
 * lookup thread itself does not touch guest memory.
 */
#include "net/resolver.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <iostream>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "core/game_profile.h"
#include "core/runtime.h"
#include "kernel/boot/hle_registrar.h"
#include "kernel/threads/kernel.h"
#include "net/inet_state.h"
#include "net/offline_answers.h"

namespace velmora {
namespace {

using tandril::AllegrexContext;
using tandril::Runtime;
namespace reg = tandril::reg;

std::string apply_hook(TextRewriteHook hook, std::string_view text) {
  if (hook == nullptr) return std::string(text);
  return hook(text);
}

std::string dotted_address(std::uint32_t address) {
  HostSockAddr host;
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = 0;
  in.sin_addr.s_addr = address;
  std::memcpy(&host.storage, &in, sizeof in);
  host.length = sizeof in;
  return address_text(host);
}

}  // namespace

std::string rewrite_host(std::string_view name) { return apply_hook(game_profile().host_rewrite_hook, name); }

std::string rewrite_url(std::string_view url) { return apply_hook(game_profile().url_rewrite_hook, url); }

std::uint32_t host_ipv4_lookup(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* list = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) return 0;
  std::uint32_t address = 0;
  // Only the first entry counts. Family and length are checked before the copy, and an entry that
  // does not fit leaves 0, which the poll takes as failure.
  if (list->ai_addr != nullptr && list->ai_addr->sa_family == AF_INET &&
      list->ai_addrlen >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in{};
    std::memcpy(&in, list->ai_addr, sizeof in);
    address = in.sin_addr.s_addr;
  }
  ::freeaddrinfo(list);
  return address;
}

ResolverServices& resolver_services() {
  static ResolverServices services;
  return services;
}

void reset_resolver_services() { resolver_services() = ResolverServices{}; }

std::shared_ptr<PendingLookup> start_host_lookup(std::string name) {
  auto pending = std::make_shared<PendingLookup>();
  // Copied on the calling thread, so a later reset_resolver_services does not change a lookup
  // under way.
  std::function<std::uint32_t(const std::string&)> lookup = resolver_services().lookup;
  if (!lookup) lookup = host_ipv4_lookup;
  try {
    // The thread owns a share of pending, so the result stays valid even if the wait is dropped
    // first.
    std::thread([pending, name = std::move(name), lookup = std::move(lookup)] {
      std::uint32_t address = 0;
      // An exception leaving the thread function would end the whole process, so it becomes a
      // failed lookup.
      try {
        address = lookup(name);
      } catch (...) {
        address = 0;
      }
      pending->address = address;
      // Release pairs with the acquire in the poll; if the flag went up before the address, the
      // poll could read a stale 0.
      pending->done.store(true, std::memory_order_release);
    }).detach();
  } catch (const std::system_error&) {
    pending->done.store(true, std::memory_order_release);
  }
  return pending;
}

namespace infra {

void resolver_create(Runtime& runtime, AllegrexContext& ctx) {
  const std::uint32_t id_address = ctx.gpr[reg::a0];
  // The id counter advances only when there is an address to store the id at.
  if (id_address != 0) {
    InetState& state = inet_errno_state();
    runtime.memory().store32(id_address, static_cast<std::uint32_t>(state.next_resolver_id));
    ++state.next_resolver_id;
  }
  finish_net_call(ctx, "sceNetResolverCreate", 3, 0, "");
}

void resolver_start_ntoa(Runtime& runtime, AllegrexContext& ctx) {
  const std::string name = tandril::read_guest_string(runtime.memory(), ctx.gpr[reg::a1],
                                                      static_cast<std::uint32_t>(kMaxResolverNameBytes));
  const std::uint32_t address_out = ctx.gpr[reg::a2];
  std::string rewritten = rewrite_host(name);
  std::string label = rewritten == name ? name : name + " (as " + rewritten + ")";
  std::shared_ptr<PendingLookup> pending = start_host_lookup(std::move(rewritten));
  if (net_tracing_enabled()) net_trace("resolving " + label);
  Runtime* owner = &runtime;
  tandril::Kernel::instance().wait_host(
      ctx, std::nullopt,
      [owner, pending = std::move(pending), address_out, label = std::move(label)](bool) -> std::optional<unsigned> {
        // An empty result keeps the guest thread waiting; no time limit is given to this wait.
        if (!pending->done.load(std::memory_order_acquire)) return std::nullopt;
        const std::uint32_t address = pending->address;
        if (address == 0) {
          std::cerr << "[net] cannot resolve " << label << std::endl;
          return kResolverFailed;
        }
        if (address_out != 0) owner->memory().store32(address_out, address);
        if (net_tracing_enabled()) net_trace("resolved " + label + " to " + dotted_address(address));
        return 0u;
      });
}

}  // namespace infra

}  // namespace velmora
