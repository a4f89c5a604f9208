/*
 * Rounds byte counts to whole megabytes for display.
 */
#include "base/megabytes.h"

namespace velmora {

std::string format_megabytes(std::uint64_t bytes) {
  constexpr std::uint64_t kMegabyte = 1'000'000;
  // Rounds by the remainder, as adding half a megabyte first could wrap near the maximum.
  const std::uint64_t whole = bytes / kMegabyte + (bytes % kMegabyte >= kMegabyte / 2 ? 1 : 0);
  return std::to_string(whole) + " MB";
}

}  // namespace velmora
