// libFuzzer target for the PARAM.SFO reader: a saved PARAM.SFO is outside
// input. The reader must never throw or read out of bounds, and a table it
// accepts must be written and read back unchanged.

#include <cstddef>
#include <cstdint>
#include <span>

#include "system/param_sfo.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto table = velmora::parse_param_sfo(std::span<const std::uint8_t>(data, size));
  if (!table) return 0;
  std::uint64_t slots = 0;
  std::uint64_t keys = 0;
  for (const auto& [key, entry] : table->entries) {
    (void)table->find(key);
    (void)table->text(key);
    (void)table->integer(key);
    slots += (std::uint64_t{entry.max_length} + 3) & ~std::uint64_t{3};
    keys += key.size() + 1;
  }
  // A slot may claim gigabytes the image does not hold; write only tables of
  // a sane size (key offsets are 16 bits wide).
  if (slots > (1u << 16) || keys > 0xFFFF) return 0;
  const auto back = velmora::parse_param_sfo(table->serialize());
  if (!back || !(*back == *table)) __builtin_trap();
  return 0;
}
