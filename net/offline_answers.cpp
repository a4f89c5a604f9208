#include "net/offline_answers.h"

#include <cstdio>
#include <iostream>
#include <utility>

#include "base/env.h"
#include "base/switches.h"
#include "core/guest_memory.h"
#include "core/runtime.h"
#include "kernel/boot/hle_registrar.h"
#include "kernel/threads/kernel.h"

namespace velmora {
namespace {

using tandril::AllegrexContext;
using tandril::Runtime;
namespace reg = tandril::reg;

constexpr std::uint32_t kAfInet = 2;
constexpr std::uint32_t kInetAddrTextLimit = 64;
constexpr std::uint32_t kInvalidAddress = 0xFFFFFFFF;
constexpr std::uint32_t kDialogResultOffset = 28;  // result word of the common dialog header

bool read_host_networking() {
  const char* value = env_value("NET_OFFLINE");
  return value == nullptr || value[0] == '\0' || value[0] == '0';
}

void answer(AllegrexContext& ctx, std::uint32_t value) { tandril::Kernel::instance().set_return(ctx, value); }

// Status steps of the viewer at an update or a status query.
void step_html_viewer() {
  std::uint32_t& status = offline_net_state().html_viewer_status;
  if (status == 1) {
    status = 2;
  } else if (status == 2) {
    status = 3;
  } else if (status == 4) {
    status = 0;
  }
}

}  // namespace

OfflineNetState& offline_net_state() {
  static OfflineNetState state;
  return state;
}

void reset_offline_net_state() { offline_net_state() = OfflineNetState{}; }

void note_offline_call(std::string_view name) {
  auto& noted = offline_net_state().noted_names;
  if (noted.contains(name)) return;
  noted.emplace(name);
  std::string line = "[net] ";
  line += name;
  line += " (UNVERIFIED: no game traced yet; answered as a PSP with no network)\n";
  std::cerr << line << std::flush;
}

bool host_networking_enabled() {
  static CachedSwitch<bool> enabled(&read_host_networking);
  return enabled.get();
}

tandril::HleHandler answering(std::string name, std::uint32_t value) {
  return [name = std::move(name), value](Runtime&, AllegrexContext& ctx) {
    note_offline_call(name);
    answer(ctx, value);
  };
}

tandril::HleHandler failing(std::string name, std::uint32_t error) {
  return [name = std::move(name), error](Runtime&, AllegrexContext& ctx) {
    note_offline_call(name);
    offline_net_state().offline_errno = error;
    answer(ctx, 0xFFFFFFFF);
  };
}

tandril::HleHandler new_http_id(std::string name) {
  return [name = std::move(name)](Runtime&, AllegrexContext& ctx) {
    note_offline_call(name);
    answer(ctx, offline_net_state().next_http_id++);
  };
}

namespace offline {

void inet_socket(Runtime&, AllegrexContext& ctx) {
  note_offline_call("sceNetInetSocket");
  answer(ctx, offline_net_state().next_socket++);
}

void inet_getsockopt(Runtime& runtime, AllegrexContext& ctx) {
  note_offline_call("sceNetInetGetsockopt");
  if (ctx.gpr[reg::a3] != 0) runtime.memory().store32(ctx.gpr[reg::a3], 0);
  if (ctx.gpr[reg::t0] != 0) runtime.memory().store32(ctx.gpr[reg::t0], 4);
  answer(ctx, 0);
}

// An AF_INET address 0.0.0.0, port 0.
void inet_getsockname(Runtime& runtime, AllegrexContext& ctx) {
  note_offline_call("sceNetInetGetsockname");
  if (const std::uint32_t address = ctx.gpr[reg::a1]; address != 0) {
    runtime.memory().store8(address, 16);
    runtime.memory().store8(address + 1, kAfInet);
    for (std::uint32_t i = 2; i < 16; ++i) runtime.memory().store8(address + i, 0);
  }
  if (ctx.gpr[reg::a2] != 0) runtime.memory().store32(ctx.gpr[reg::a2], 16);
  answer(ctx, 0);
}

void inet_get_errno(Runtime&, AllegrexContext& ctx) { answer(ctx, offline_net_state().offline_errno); }

void inet_get_psp_error(Runtime&, AllegrexContext& ctx) {
  note_offline_call("sceNetInetGetPspError");
  const std::uint32_t error = offline_net_state().offline_errno;
  answer(ctx, error == 0 ? 0 : (error | kOfflinePspErrorBase));
}

// Dotted text to the address word in network order, as the guest keeps it.
void inet_addr(Runtime& runtime, AllegrexContext& ctx) {
  note_offline_call("sceNetInetInetAddr");
  const std::string text = tandril::read_guest_string(runtime.memory(), ctx.gpr[reg::a0], kInetAddrTextLimit);
  unsigned a = 0, b = 0, c = 0, d = 0;
  char after = 0;
  const int converted = std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &after);
  if (converted != 4 || a > 255 || b > 255 || c > 255 || d > 255) {
    answer(ctx, kInvalidAddress);
    return;
  }
  answer(ctx, a | (b << 8) | (c << 16) | (d << 24));
}

void inet_ntop(Runtime& runtime, AllegrexContext& ctx) {
  note_offline_call("sceNetInetInetNtop");
  const std::uint32_t word = runtime.memory().read32(ctx.gpr[reg::a1]);
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", word & 0xFF, (word >> 8) & 0xFF, (word >> 16) & 0xFF, word >> 24);
  const std::string_view view(text);
  const std::uint32_t buffer = ctx.gpr[reg::a2];
  const std::uint32_t size = ctx.gpr[reg::a3];
  if (ctx.gpr[reg::a0] != kAfInet || size <= view.size()) {
    answer(ctx, 0);
    return;
  }
  tandril::write_guest_string(runtime.memory(), buffer, view, size);
  answer(ctx, buffer);
}

void apctl_add_handler(Runtime&, AllegrexContext& ctx) {
  note_offline_call("sceNetApctlAddHandler");
  answer(ctx, offline_net_state().next_apctl_handler++);
}

void apctl_get_state(Runtime& runtime, AllegrexContext& ctx) {
  note_offline_call("sceNetApctlGetState");
  if (ctx.gpr[reg::a0] != 0) runtime.memory().store32(ctx.gpr[reg::a0], 0);
  answer(ctx, 0);
}

void resolver_create(Runtime& runtime, AllegrexContext& ctx) {
  note_offline_call("sceNetResolverCreate");
  if (ctx.gpr[reg::a0] != 0) runtime.memory().store32(ctx.gpr[reg::a0], offline_net_state().next_resolver++);
  answer(ctx, 0);
}

void http_get_network_psp_error(Runtime& runtime, AllegrexContext& ctx) {
  note_offline_call("sceHttpGetNetworkPspError");
  if (ctx.gpr[reg::a1] != 0) runtime.memory().store32(ctx.gpr[reg::a1], kHttpFailed);
  answer(ctx, 0);
}

void https_get_ssl_error(Runtime& runtime, AllegrexContext& ctx) {
  note_offline_call("sceHttpsGetSslError");
  if (ctx.gpr[reg::a1] != 0) runtime.memory().store32(ctx.gpr[reg::a1], 0);
  if (ctx.gpr[reg::a2] != 0) runtime.memory().store32(ctx.gpr[reg::a2], 0);
  answer(ctx, 0);
}

void html_viewer_init_start(Runtime& runtime, AllegrexContext& ctx) {
  note_offline_call("sceUtilityHtmlViewerInitStart");
  std::uint32_t& status = offline_net_state().html_viewer_status;
  if (status != 0) {
    answer(ctx, kDialogBusy);
    return;
  }
  if (ctx.gpr[reg::a0] != 0) runtime.memory().store32(ctx.gpr[reg::a0] + kDialogResultOffset, 0);
  status = 1;
  answer(ctx, 0);
}

void html_viewer_update(Runtime&, AllegrexContext& ctx) {
  step_html_viewer();
  answer(ctx, 0);
}

void html_viewer_get_status(Runtime&, AllegrexContext& ctx) {
  const std::uint32_t status = offline_net_state().html_viewer_status;
  step_html_viewer();
  answer(ctx, status);
}

void html_viewer_shutdown_start(Runtime&, AllegrexContext& ctx) {
  std::uint32_t& status = offline_net_state().html_viewer_status;
  if (status != 0) status = 4;
  answer(ctx, 0);
}

}  // namespace offline

}  // namespace velmora
