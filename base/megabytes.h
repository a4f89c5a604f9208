#pragma once

#include <cstdint>
#include <string>

namespace velmora {

// The one way setup writes a size: whole megabytes of 1,000,000 bytes, a half
// counting upwards, and " MB" ("1044 MB" for 1,044,400,128 bytes). The setup
// pages, their messages and the console's progress line all use it, so the
// same size reads the same wherever the player meets it, in the unit the file
// browser and the storage question's gigabytes use too.
std::string format_megabytes(std::uint64_t bytes);

}  // namespace velmora
