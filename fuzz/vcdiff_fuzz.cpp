// libFuzzer target for the VCDIFF decoder: a disc patch is outside input.
// Only VcdiffError may come out, and the output never exceeds the expected
// size the decoder is given.
//
// Input: a 16-bit little-endian source length n, n source bytes (fewer when
// the input ends), then the patch. The expected size is the installer's for a
// patch whose result size is known: here 64 MiB. No other limit is added: what
// stops a bomb must be the decoder's own.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "app/vcdiff.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::uint64_t kExpected = 64ull << 20;
  if (size < 2) return 0;
  const std::size_t source_length = std::min<std::size_t>(data[0] | (data[1] << 8), size - 2);
  const char* bytes = reinterpret_cast<const char*>(data);
  std::istringstream source(std::string(bytes + 2, source_length));
  std::istringstream patch(std::string(bytes + 2 + source_length, size - 2 - source_length));
  std::stringstream output(std::ios::in | std::ios::out | std::ios::binary);
  std::uint64_t hooked = 0;
  try {
    const std::uint64_t written = velmora::install::decode_vcdiff(
        patch, &source, output, [&](std::span<const std::uint8_t> window, std::uint64_t total) {
          hooked += window.size();
          if (hooked != total) __builtin_trap();
        },
        kExpected);
    if (written != hooked || written > kExpected) __builtin_trap();
  } catch (const velmora::install::VcdiffError&) {
  }
  if (hooked > kExpected) __builtin_trap();
  return 0;
}
