#pragma once

// The guest's console printf, formatted by the program itself: the guest's
// format text is never handed to a host printf.

#include <string>
#include <string_view>

#include "core/context.h"

namespace tandril {

class GuestMemory;

// Formats format with the arguments in a1-a3 and t0-t3 (the eighth and later
// conversions take 0). Accepts %d %i %u %x %X %p %c %s and %%; flags, width,
// precision and length letters are skipped; hex forms always print as
// "0x" and eight upper-case digits; any other conversion is copied as written.
std::string format_guest_printf(const GuestMemory& memory, std::string_view format, const AllegrexContext& ctx);

}  // namespace tandril
