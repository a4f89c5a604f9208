/*
 * Reads a whole BMP file into memory, checks its header and size, and turns the bottom-up
 * blue-green-red rows into top-down RGBA words.
 */
#include "bmp_file.h"

#include <fstream>
#include <iterator>

namespace velmora::testing_support {

namespace {

// Little-endian; at + 3 must lie inside bytes. The top byte is widened first so that the shift
// cannot reach an int's sign bit.
std::uint32_t word_at(const std::vector<unsigned char>& bytes, std::size_t at) {
  return bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (std::uint32_t{bytes[at + 3]} << 24);
}

}  // namespace

Bitmap read_bmp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Bitmap out;
  if (bytes.size() < 54 || bytes[0] != 'B' || bytes[1] != 'M') return out;
  if ((word_at(bytes, 28) & 0xFFFF) != 24 || word_at(bytes, 30) != 0) return out;  // 24 bits, uncompressed
  out.width = word_at(bytes, 18);
  out.height = word_at(bytes, 22);
  // Rows are padded to a multiple of 4 bytes: 5 pixels take 15 bytes, stored as 16.
  const std::size_t row = (3 * std::size_t{out.width} + 3) & ~std::size_t{3};
  if (bytes.size() < 54 + row * out.height) return Bitmap{};
  out.pixels.resize(std::size_t{out.width} * out.height);
  for (std::uint32_t y = 0; y < out.height; ++y) {
    // The file's last row is the top one, so y = 0 reads row height - 1.
    const unsigned char* p = bytes.data() + 54 + (out.height - 1 - y) * row;
    for (std::uint32_t x = 0; x < out.width; ++x) {
      out.pixels[std::size_t{y} * out.width + x] =
          0xFF000000u | p[3 * x + 2] | (std::uint32_t{p[3 * x + 1]} << 8) | (std::uint32_t{p[3 * x]} << 16);
    }
  }
  return out;
}

}  // namespace velmora::testing_support
