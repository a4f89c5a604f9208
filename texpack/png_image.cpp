/*
 * Turns PNG bytes into RGBA pixels and RGBA pixels into PNG files through stb. Decoding goes from
 * cheap checks to costly ones: signature, length, header size, then the full decode. Writing
 * checks the pixel count, changes channels on a copy if asked, encodes into memory and only then
 * hands the finished bytes to replace_file.
 */
#include "texpack/png_image.h"

#include <stb_image.h>
#include <stb_image_write.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <system_error>

#include "base/part_file.h"

namespace velmora {

namespace {

constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

struct StbFree {
  void operator()(stbi_uc* pixels) const { stbi_image_free(pixels); }
};

// Callback for stb's writer; context is the vector that collects the encoded bytes.
void append_bytes(void* context, void* data, int size) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(context);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  out->insert(out->end(), bytes, bytes + size);
}

}  // namespace

bool has_png_signature(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= sizeof kPngSignature && std::memcmp(bytes.data(), kPngSignature, sizeof kPngSignature) == 0;
}

bool decode_png_rgba(std::span<const std::uint8_t> bytes, std::uint32_t max_side, DecodedImage& image,
                     std::string& reason) {
  // Cleared first, so a failed decode leaves an empty image and not an earlier one.
  image = DecodedImage{};
  if (!has_png_signature(bytes)) {
    reason = "not a PNG image";
    return false;
  }
  // stb takes the length as an int, so a longer span could not be passed on whole.
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    reason = "too large";
    return false;
  }
  const int length = static_cast<int>(bytes.size());
  int width = 0, height = 0, channels = 0;
  if (stbi_info_from_memory(bytes.data(), length, &width, &height, &channels) == 0) {
    const char* why = stbi_failure_reason();
    reason = why != nullptr ? why : "cannot be decoded";
    return false;
  }
  if (width < 1 || height < 1 || static_cast<std::uint32_t>(width) > max_side ||
      static_cast<std::uint32_t>(height) > max_side) {
    reason = "too large";
    return false;
  }
  // The 4 asks for RGBA whatever the file holds; channels still receives the file's own count. The
  // unique_ptr frees stb's buffer on every return below.
  const std::unique_ptr<stbi_uc, StbFree> decoded(
      stbi_load_from_memory(bytes.data(), length, &width, &height, &channels, 4));
  if (!decoded) {
    const char* why = stbi_failure_reason();
    reason = why != nullptr ? why : "cannot be decoded";
    return false;
  }
  // The full decode wrote width and height anew, so the limit is checked again before they size
  // the copy.
  if (width < 1 || height < 1 || static_cast<std::uint32_t>(width) > max_side ||
      static_cast<std::uint32_t>(height) > max_side) {
    reason = "too large";
    return false;
  }
  image.width = static_cast<std::uint32_t>(width);
  image.height = static_cast<std::uint32_t>(height);
  const std::size_t size = std::size_t{image.width} * image.height * 4;
  image.pixels.assign(decoded.get(), decoded.get() + size);
  return true;
}

bool write_png_rgba(const std::filesystem::path& file, std::span<const std::uint8_t> pixels, std::uint32_t width,
                    std::uint32_t height, bool swap_red_blue, bool opaque) {
  const std::uint64_t count = std::uint64_t{width} * height;
  // At 0x1FFFFFFF pixels the data is 0x7FFFFFFC bytes, which still fits an int, so the casts of
  // width, height and row stride below cannot overflow.
  if (width == 0 || height == 0 || count > 0x1FFFFFFFu || pixels.size() != count * 4) return false;

  std::vector<std::uint8_t> copy;
  const std::uint8_t* source = pixels.data();
  if (swap_red_blue || opaque) {
    copy.assign(pixels.begin(), pixels.end());
    for (std::size_t i = 0; i < copy.size(); i += 4) {
      if (swap_red_blue) std::swap(copy[i], copy[i + 2]);
      if (opaque) copy[i + 3] = 255;
    }
    source = copy.data();
  }

  std::vector<std::uint8_t> encoded;
  if (stbi_write_png_to_func(append_bytes, &encoded, static_cast<int>(width), static_cast<int>(height), 4, source,
                             static_cast<int>(width * 4)) == 0 ||
      encoded.empty()) {
    return false;
  }

  return !replace_file(file, encoded);
}

}  // namespace velmora
