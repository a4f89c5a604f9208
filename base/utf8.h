#pragma once

// UTF-8 text built from code points.

#include <cstdint>
#include <string>

namespace velmora {

// Appends the code point in UTF-8: one to four bytes (four for everything
// above 0xFFFF, the top bits of code points past 0x1FFFFF dropped).
void append_utf8(std::string& text, std::uint32_t code_point);

}  // namespace velmora
