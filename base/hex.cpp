/*
 * Turns a number into fixed-width hex text.
 */
#include "base/hex.h"

namespace velmora {

std::string hex_u32(std::uint32_t value) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string text(10, '0');
  text[1] = 'x';
  // Filled from the right, lowest digit first: 0x2A puts 'A' at 9, '2' at 8.
  for (int i = 9; i >= 2; --i) {
    text[static_cast<std::size_t>(i)] = digits[value & 0xF];
    value >>= 4;
  }
  return text;
}

}  // namespace velmora
