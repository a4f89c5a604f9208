#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace tandril {

// Compresses block_count whole 64-byte blocks at data into the eight state
// words.
using Sha256Blocks = void (*)(std::uint32_t* state, const std::uint8_t* data, std::size_t block_count);

// The plain C++ block function, right on every CPU.
void sha256_blocks_portable(std::uint32_t* state, const std::uint8_t* data, std::size_t block_count);

// The block function through the CPU's own SHA-256 instructions (x86 SHA
// extensions), or null when this CPU or build has none.
Sha256Blocks sha256_blocks_accelerated();

// The block function every digest uses: the accelerated one where the CPU
// has it, else the portable one. Chosen once, at the first use.
Sha256Blocks sha256_blocks_chosen();

// Incremental SHA-256 (FIPS 180-4). Digests are handled as 64 lower-case hex
// digits.
class Sha256 {
 public:
  Sha256();
  // With the given block function (tests compare the two).
  explicit Sha256(Sha256Blocks blocks);

  // Feeds bytes; any number of calls with any lengths, including 0.
  void update(std::span<const std::uint8_t> bytes);

  // Pads, finishes and returns the digest. The state is used up afterwards.
  std::string hex_digest();

 private:
  Sha256Blocks blocks_;
  std::uint32_t state_[8];
  std::uint8_t block_[64];
  std::size_t buffered_ = 0;
  std::uint64_t total_ = 0;
};

// Digest of one buffer.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// Digest of a file's whole content, read in 4 MiB chunks.
std::string sha256_file_hex(const std::filesystem::path& path);

}  // namespace tandril
