#pragma once

// The trace line of a call of the movie and sound families.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/context.h"

namespace velmora::movie {

// Writes one line "<tag> name(args) -> result detail" on standard error
// showing the first shown argument registers (a0-a3, t0-t2).
void write_media_call_trace(std::string_view tag, std::string_view name, const tandril::AllegrexContext& ctx,
                            std::uint32_t result, const std::string& detail, unsigned shown);

}  // namespace velmora::movie
