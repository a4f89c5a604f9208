#pragma once

// Decoder of VCDIFF delta files (RFC 3284) as xdelta3 writes them: the default
// code table only, no secondary compression, and the per-window Adler-32
// checksum that xdelta3 adds. Disc patches are applied with it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::install {

// A decoding failure; the text is a short lower-case phrase.
struct VcdiffError : std::runtime_error {
  explicit VcdiffError(const std::string& message) : std::runtime_error(message) {}
};

// Called once per decoded window with its bytes and the total written so far
// (this window included).
using VcdiffWindowHook = std::function<void(std::span<const std::uint8_t> bytes, std::uint64_t written)>;

// Limits on what a patch may make the decoder allocate. Sizes in a patch are
// untrusted: xdelta3 never writes target windows above 16 MiB nor source
// windows above 2 GiB, so these leave ample room for real patches.
inline constexpr std::uint64_t kMaxVcdiffWindowBytes = 64ull << 20;
inline constexpr std::uint64_t kMaxVcdiffEncodingBytes = 2 * kMaxVcdiffWindowBytes;
inline constexpr std::uint64_t kMaxVcdiffSegmentBytes = 2ull << 30;
// The SOURCE and TARGET segments of all windows together may hold at most this
// many times the expected output, plus one xdelta3 source window (64 MiB):
// segments are read whole for every window, so a patch of a few bytes with
// many windows over one large segment would otherwise read without end.
inline constexpr std::uint64_t kVcdiffSegmentRatio = 4;
inline constexpr std::uint64_t kVcdiffSegmentSlackBytes = 64ull << 20;
// No expected output size: only the per-window limits apply.
inline constexpr std::uint64_t kVcdiffAnySize = ~std::uint64_t{0};

// Decodes the patch against the source file into the output file, a partial
// file created afresh (base/part_file.h: never written through a link).
// A window that would take the output past expected_size bytes is refused
// before it is decoded ("patched output larger than <n> bytes"), and the
// segments are capped in proportion to it. Returns the bytes written.
std::uint64_t apply_vcdiff(const std::filesystem::path& patch, const std::filesystem::path& source,
                           const std::filesystem::path& output, const VcdiffWindowHook& hook,
                           std::uint64_t expected_size);

// The same over streams; source may be null when the patch needs none. The
// output stream must be open for reading and writing (TARGET windows read it).
std::uint64_t decode_vcdiff(std::istream& patch, std::istream* source, std::iostream& output,
                            const VcdiffWindowHook& hook, std::uint64_t expected_size = kVcdiffAnySize);

// Runs one window's instructions; out receives exactly target_length bytes.
void run_vcdiff_window(std::span<const std::uint8_t> segment, std::uint64_t target_length,
                       std::span<const std::uint8_t> data, std::span<const std::uint8_t> instructions,
                       std::span<const std::uint8_t> addresses, std::vector<std::uint8_t>& out);

// Reads count bytes into buffer (resized to count); "truncated <name>" when
// fewer arrive. The buffer grows with the bytes actually read, so a huge count
// from a short stream allocates no more than the stream holds.
void read_exactly(std::istream& in, std::vector<std::uint8_t>& buffer, std::uint64_t count, const char* name);

// RFC 3284 base-128 integers (most significant group first, at most 9 bytes).
std::uint64_t read_varint(std::istream& in);
std::uint64_t read_section_varint(std::span<const std::uint8_t> section, std::size_t& position);

// Adler-32 of RFC 1950.
std::uint32_t adler32(std::span<const std::uint8_t> bytes);

}  // namespace velmora::install
