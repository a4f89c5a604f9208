/*
 * Expands a guest format string by hand, one character at a time. Plain characters are copied; at
 * a percent sign the scan passes over flags, width, precision and length letters, then turns the
 * conversion letter and the next guest register into text. Strings are read from guest memory,
 * while the other conversions print the register value itself.
 */
#include "kernel/memory/guest_printf.h"

#include "base/hex.h"
#include "core/guest_memory.h"
#include "kernel/boot/hle_registrar.h"

namespace tandril {

namespace {

constexpr std::string_view kSkippedSpecChars = "-+ #0123456789.lhz";
constexpr u32 kStringArgumentLimit = 256;

// Argument i (1-based) is register a0 + i; past t3 there is none.
u32 printf_argument(const AllegrexContext& ctx, u32 index) { return index < 8 ? ctx.gpr[reg::a0 + index] : 0; }

}  // namespace

std::string format_guest_printf(const GuestMemory& memory, std::string_view format, const AllegrexContext& ctx) {
  std::string out;
  u32 index = 1;
  std::size_t i = 0;
  while (i < format.size()) {
    const char c = format[i];
    if (c != '%') {
      out.push_back(c);
      ++i;
      continue;
    }
    // A percent sign as the last character prints as itself, unlike a longer unfinished spec such
    // as %08, which prints nothing.
    if (i + 1 == format.size()) {
      out.push_back('%');
      break;
    }
    const std::size_t start = i;
    std::size_t j = i + 1;
    while (j < format.size() && kSkippedSpecChars.find(format[j]) != std::string_view::npos) ++j;
    if (j == format.size()) break;  // an incomplete conversion is dropped
    const char conversion = format[j];
    const u32 argument = printf_argument(ctx, index);
    switch (conversion) {
      case '%':
        out.push_back('%');
        break;
      case 'd':
      case 'i': {
        const i64 value = static_cast<i32>(argument);
        out += std::to_string(value);
        break;
      }
      case 'u':
        out += std::to_string(argument);
        break;
      case 'x':
      case 'X':
      case 'p':
        out += velmora::hex_u32(argument);
        break;
      case 'c':
        out.push_back(static_cast<char>(argument & 0xFF));
        break;
      case 's':
        out += read_guest_string(memory, argument, kStringArgumentLimit);
        break;
      default:
        out.append(format.substr(start, j - start + 1));
        break;
    }
    // %% uses up no register, but an unknown letter does: in "%q %d" the %d takes a2.
    if (conversion != '%') ++index;
    i = j + 1;
  }
  return out;
}

}  // namespace tandril
