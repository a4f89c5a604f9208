#pragma once

#include <cstdint>
#include <string>

namespace velmora {

// "0x" and exactly eight upper-case hex digits: the one way addresses and
// 32-bit values appear in messages.
std::string hex_u32(std::uint32_t value);

}  // namespace velmora
