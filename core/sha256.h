#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace tandril {

// Incremental SHA-256 (FIPS 180-4). Digests are handled as 64 lower-case hex
// digits.
class Sha256 {
 public:
  Sha256();

  // Feeds bytes; any number of calls with any lengths, including 0.
  void update(std::span<const std::uint8_t> bytes);

  // Pads, finishes and returns the digest. The state is used up afterwards.
  std::string hex_digest();

 private:
  void process_blocks(const std::uint8_t* data, std::size_t block_count);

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
