#include "net/uri.h"

#include <array>
#include <string>

#include "core/guest_memory.h"
#include "core/runtime.h"
#include "kernel/boot/hle_registrar.h"
#include "net/inet_state.h"

namespace velmora {
namespace {

using tandril::AllegrexContext;
using tandril::Runtime;
namespace reg = tandril::reg;

// The seven texts in record order.
std::array<std::string*, 7> texts_of(UriParts& parts) {
  return {&parts.scheme, &parts.user, &parts.password, &parts.host, &parts.path, &parts.query, &parts.fragment};
}

}  // namespace

// a0 record to fill, a1 URI text, a2 work area, a3 where the needed size goes,
// t0 the work area's size. A call without record or work area asks for the
// size only.
void uri_parse(Runtime& runtime, AllegrexContext& ctx) {
  tandril::GuestMemory& memory = runtime.memory();
  const std::string text = tandril::read_guest_string(memory, ctx.gpr[reg::a1], kUriTextLimit);
  UriParts parts = parse_uri(text);
  const auto texts = texts_of(parts);
  std::uint32_t needed = 0;
  for (const std::string* part : texts) needed += static_cast<std::uint32_t>(part->size()) + 1;
  if (ctx.gpr[reg::a3] != 0) memory.store32(ctx.gpr[reg::a3], needed);

  const std::uint32_t record = ctx.gpr[reg::a0];
  const std::uint32_t work = ctx.gpr[reg::a2];
  std::uint32_t result = 0;
  if (record != 0 && work != 0) {
    if (ctx.gpr[reg::t0] < needed) {
      result = kUriFailed;
    } else {
      memory.store32(record + kGuestUriOpaque, parts.opaque ? 1 : 0);
      std::uint32_t at = work;
      for (std::uint32_t i = 0; i < texts.size(); ++i) {
        const auto size = static_cast<std::uint32_t>(texts[i]->size()) + 1;
        tandril::write_guest_string(memory, at, *texts[i], size);
        memory.store32(record + kGuestUriTexts + 4 * i, at);
        at += size;
      }
      memory.store16(record + kGuestUriPort, parts.port);
    }
  }
  finish_net_call(ctx, "sceUriParse", 5, result, text);
}

// a0 output (may be 0), a1 where the needed size goes, a2 the output's size,
// a3 the record to read, t0 the parts to join.
void uri_build(Runtime& runtime, AllegrexContext& ctx) {
  tandril::GuestMemory& memory = runtime.memory();
  const std::uint32_t record = ctx.gpr[reg::a3];
  if (record == 0) {
    finish_net_call(ctx, "sceUriBuild", 5, kUriFailed, "");
    return;
  }
  UriParts parts;
  parts.opaque = memory.read32(record + kGuestUriOpaque) != 0;
  const auto texts = texts_of(parts);
  for (std::uint32_t i = 0; i < texts.size(); ++i) {
    const std::uint32_t address = memory.read32(record + kGuestUriTexts + 4 * i);
    if (address != 0) *texts[i] = tandril::read_guest_string(memory, address, kUriTextLimit);
  }
  parts.port = memory.read16(record + kGuestUriPort);
  const std::string text = build_uri(parts, ctx.gpr[reg::t0]);
  const auto needed = static_cast<std::uint32_t>(text.size()) + 1;
  if (ctx.gpr[reg::a1] != 0) memory.store32(ctx.gpr[reg::a1], needed);
  std::uint32_t result = 0;
  if (const std::uint32_t output = ctx.gpr[reg::a0]; output != 0) {
    if (ctx.gpr[reg::a2] < needed) {
      result = kUriFailed;
    } else {
      tandril::write_guest_string(memory, output, text, needed);
    }
  }
  finish_net_call(ctx, "sceUriBuild", 5, result, text);
}

// a0 output (may be 0), a1 where the needed size goes, a2 the output's size,
// a3 the text to escape.
void uri_escape(Runtime& runtime, AllegrexContext& ctx) {
  tandril::GuestMemory& memory = runtime.memory();
  const std::string escaped =
      escape_uri_text(tandril::read_guest_string(memory, ctx.gpr[reg::a3], kUriEscapeLimit));
  const auto needed = static_cast<std::uint32_t>(escaped.size()) + 1;
  if (ctx.gpr[reg::a1] != 0) memory.store32(ctx.gpr[reg::a1], needed);
  std::uint32_t result = 0;
  if (const std::uint32_t output = ctx.gpr[reg::a0]; output != 0) {
    if (ctx.gpr[reg::a2] < needed) {
      result = kUriFailed;
    } else {
      tandril::write_guest_string(memory, output, escaped, needed);
    }
  }
  finish_net_call(ctx, "sceUriEscape", 4, result, "");
}

}  // namespace velmora
