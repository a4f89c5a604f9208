/*
 * Formats one traced handler call as a line of text and writes it to standard error.
 */
#include "media/call_trace.h"

#include <iostream>
#include <iterator>

#include "base/hex.h"

namespace velmora::movie {

namespace {

constexpr unsigned kTraceRegisters[] = {tandril::reg::a0, tandril::reg::a1, tandril::reg::a2, tandril::reg::a3,
                                        tandril::reg::t0, tandril::reg::t1, tandril::reg::t2};

}  // namespace

void write_media_call_trace(std::string_view tag, std::string_view name, const tandril::AllegrexContext& ctx,
                            std::uint32_t result, const std::string& detail, unsigned shown) {
  std::string line(tag);
  line += ' ';
  line += name;
  line += '(';
  // The second bound keeps a shown count above seven inside the register table; the call then
  // shows all seven.
  for (unsigned i = 0; i < shown && i < std::size(kTraceRegisters); ++i) {
    if (i > 0) line += ", ";
    line += hex_u32(ctx.gpr[kTraceRegisters[i]]);
  }
  line += ") -> ";
  line += hex_u32(result);
  if (!detail.empty()) {
    line += ' ';
    line += detail;
  }
  line += '\n';
  // The line, newline included, is built first and goes out in one insertion.
  std::cerr << line;
}

}  // namespace velmora::movie
