#pragma once

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/guest_memory.h"
#include "ge/ge_processor.h"

namespace velmora::gpu::testing_support {

inline constexpr std::uint32_t kList = 0x08900000;

inline std::uint32_t ge(std::uint32_t command, std::uint32_t data = 0) { return (command << 24) | (data & 0xFFFFFF); }

// The data of a float command that carries f (f's low 8 bits are dropped).
inline std::uint32_t float_data(float f) { return std::bit_cast<std::uint32_t>(f) >> 8; }

inline void write_words(tandril::GuestMemory& memory, std::uint32_t address,
                        std::initializer_list<std::uint32_t> words) {
  for (std::uint32_t word : words) {
    memory.store32(address, word);
    address += 4;
  }
}

// A processor over 32 MiB of guest memory that records what reaches the
// renderer's side: primitives, signals and block transfers.
struct GeFixture {
  tandril::GuestMemory memory{0x02000000};
  GeProcessor processor;
  std::vector<std::pair<unsigned, unsigned>> primitives;
  std::vector<std::pair<unsigned, unsigned>> signals;
  std::vector<BlockTransfer> transfers;

  GeFixture() {
    processor.primitive_recorder = [this](unsigned command, unsigned data) { primitives.emplace_back(command, data); };
    processor.set_signal_callback([this](unsigned value, unsigned next) { signals.emplace_back(value, next); });
    processor.set_block_transfer_callback([this](const BlockTransfer& t) { transfers.push_back(t); });
  }

  void state(std::uint32_t command, std::uint32_t data) { processor.set_state(memory, command, data); }

  unsigned run(unsigned pc, unsigned stall = 0, bool* ended_out = nullptr) {
    bool ended = true;
    const unsigned next = processor.run(memory, pc, stall, &ended);
    if (ended_out != nullptr) *ended_out = ended;
    return next;
  }
};

}  // namespace velmora::gpu::testing_support
