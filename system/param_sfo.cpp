/*
 * Turns PARAM.SFO images into a key/value table and back. The parser checks each offset and length
 * before it copies anything, so a table it returns owns its bytes and keeps no reference to the
 * image. The setters and the parser both keep each value within its maximum length, and the writer
 * relies on that when it lays values into fixed slots. The typed getters share one lookup, which
 * treats an entry of another format as missing.
 */
#include "system/param_sfo.h"

#include <algorithm>
#include <cstring>

namespace velmora {
namespace {

constexpr std::size_t kHeaderSize = 20;
constexpr std::size_t kIndexEntrySize = 16;
constexpr std::uint8_t kMagic[4] = {0x00, 0x50, 0x53, 0x46};
// Written into every image but not compared when parsing, which checks only the magic.
constexpr std::uint8_t kVersion[4] = {0x01, 0x01, 0x00, 0x00};

// Rounds up to a multiple of 4: 5 gives 8, and 8 stays 8. In 64 bits a length of 0xFFFFFFFF
// becomes 0x100000000 instead of wrapping to 0.
std::uint64_t round_up4(std::uint64_t value) { return (value + 3) & ~std::uint64_t{3}; }

// Does no bounds check: the caller must know that at + 3 lies inside the image. Each byte is
// widened before its shift, so a high top byte never reaches a sign bit.
std::uint32_t read32(std::span<const std::uint8_t> image, std::size_t at) {
  return std::uint32_t{image[at]} | std::uint32_t{image[at + 1]} << 8 | std::uint32_t{image[at + 2]} << 16 |
         std::uint32_t{image[at + 3]} << 24;
}

std::uint16_t read16(std::span<const std::uint8_t> image, std::size_t at) {
  return static_cast<std::uint16_t>(image[at] | image[at + 1] << 8);
}

void write32(std::vector<std::uint8_t>& image, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) image[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void write16(std::vector<std::uint8_t>& image, std::size_t at, std::uint16_t value) {
  image[at] = static_cast<std::uint8_t>(value);
  image[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

const SfoEntry* entry_of(const ParamSfo& table, const std::string& key, SfoFormat format) {
  const auto it = table.entries.find(key);
  if (it == table.entries.end() || it->second.format != static_cast<std::uint16_t>(format)) return nullptr;
  return &it->second;
}

}  // namespace

// Sizes everything in a first pass, then fills the image in a second. Both walk the same ordered
// map, so the offsets add up to the sizes. One entry with key "TITLE" and maximum length 10 puts
// the key table at 20 + 16 = 36, the data table at 36 + 8 = 44 and the end at 44 + 12 = 56.
std::vector<std::uint8_t> ParamSfo::serialize() const {
  std::uint64_t key_size = 0;
  std::uint64_t data_size = 0;
  for (const auto& [key, entry] : entries) {
    key_size += key.size() + 1;
    data_size += round_up4(entry.max_length);
  }
  const std::uint64_t key_table = kHeaderSize + kIndexEntrySize * entries.size();
  const std::uint64_t data_table = key_table + round_up4(key_size);
  // The zero fill supplies each key's NUL, the padding after the key table and the unused rest of
  // each slot; the copies below write none of these.
  std::vector<std::uint8_t> image(static_cast<std::size_t>(data_table + data_size), 0);

  std::memcpy(image.data(), kMagic, 4);
  std::memcpy(image.data() + 4, kVersion, 4);
  write32(image, 8, static_cast<std::uint32_t>(key_table));
  write32(image, 12, static_cast<std::uint32_t>(data_table));
  write32(image, 16, static_cast<std::uint32_t>(entries.size()));

  std::size_t index = kHeaderSize;
  std::uint64_t key_offset = 0;
  std::uint64_t data_offset = 0;
  for (const auto& [key, entry] : entries) {
    write16(image, index, static_cast<std::uint16_t>(key_offset));
    write16(image, index + 2, entry.format);
    write32(image, index + 4, static_cast<std::uint32_t>(entry.data.size()));
    write32(image, index + 8, entry.max_length);
    write32(image, index + 12, static_cast<std::uint32_t>(data_offset));
    std::copy(key.begin(), key.end(), image.begin() + static_cast<std::ptrdiff_t>(key_table + key_offset));
    // Needs data to be no longer than max_length: a longer value would run into the next slot or
    // past the image.
    std::copy(entry.data.begin(), entry.data.end(),
              image.begin() + static_cast<std::ptrdiff_t>(data_table + data_offset));
    index += kIndexEntrySize;
    key_offset += key.size() + 1;
    data_offset += round_up4(entry.max_length);
  }
  return image;
}

void ParamSfo::set_binary(const std::string& key, std::vector<std::uint8_t> bytes, std::uint32_t max_length) {
  if (bytes.size() > max_length) bytes.resize(max_length);
  entries[key] = SfoEntry{static_cast<std::uint16_t>(SfoFormat::binary), max_length, std::move(bytes)};
}

void ParamSfo::set_text(const std::string& key, std::string_view text, std::uint32_t max_length) {
  std::vector<std::uint8_t> bytes;
  // A maximum of 0 leaves no room even for the NUL, so the value stays empty; the test also keeps
  // max_length - 1 from wrapping. With a maximum of 4, "HELLO" is stored as "HEL" and a NUL.
  if (max_length > 0) {
    const std::size_t kept = std::min<std::size_t>(text.size(), max_length - 1);
    bytes.assign(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(kept));
    bytes.push_back(0);
  }
  entries[key] = SfoEntry{static_cast<std::uint16_t>(SfoFormat::text), max_length, std::move(bytes)};
}

void ParamSfo::set_int(const std::string& key, std::uint32_t value) {
  std::vector<std::uint8_t> bytes(4);
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  entries[key] = SfoEntry{static_cast<std::uint16_t>(SfoFormat::integer), 4, std::move(bytes)};
}

const std::vector<std::uint8_t>* ParamSfo::find(const std::string& key) const {
  const SfoEntry* entry = entry_of(*this, key, SfoFormat::binary);
  return entry == nullptr ? nullptr : &entry->data;
}

std::optional<std::string> ParamSfo::text(const std::string& key) const {
  const SfoEntry* entry = entry_of(*this, key, SfoFormat::text);
  if (entry == nullptr) return std::nullopt;
  // Without a NUL, as a parsed entry may be, the text is all of the bytes.
  const auto end = std::find(entry->data.begin(), entry->data.end(), std::uint8_t{0});
  return std::string(entry->data.begin(), end);
}

std::optional<std::uint32_t> ParamSfo::integer(const std::string& key) const {
  const SfoEntry* entry = entry_of(*this, key, SfoFormat::integer);
  // A parsed integer entry may hold fewer than four bytes, and read32 would then read past them.
  if (entry == nullptr || entry->data.size() < 4) return std::nullopt;
  return read32(entry->data, 0);
}

std::optional<ParamSfo> parse_param_sfo(std::span<const std::uint8_t> image) {
  const std::size_t size = image.size();
  if (size < kHeaderSize || std::memcmp(image.data(), kMagic, 4) != 0) return std::nullopt;
  const std::uint32_t key_table = read32(image, 8);
  const std::uint32_t data_table = read32(image, 12);
  const std::uint32_t count = read32(image, 16);
  // Proves the whole index lies inside the image, so the reads in the loop need no checks of their
  // own. The count is widened first because 0x10000000 entries of 16 bytes would wrap to 0 in 32
  // bits.
  if (kHeaderSize + kIndexEntrySize * std::uint64_t{count} > size) return std::nullopt;

  ParamSfo table;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t index = kHeaderSize + kIndexEntrySize * i;
    const std::uint16_t key_offset = read16(image, index);
    const std::uint16_t format = read16(image, index + 2);
    const std::uint32_t used = read32(image, index + 4);
    const std::uint32_t max_length = read32(image, index + 8);
    const std::uint32_t data_offset = read32(image, index + 12);

    const std::uint32_t key_at = key_table + key_offset;  // wraps modulo 2^32
    if (key_at >= size) return std::nullopt;
    const std::uint64_t data_at = std::uint64_t{data_table} + data_offset;
    // The sum is 64-bit, so three large 32-bit fields cannot wrap past this check. An empty value
    // may start exactly at the end of the image.
    if (data_at + used > size) return std::nullopt;
    if (used > max_length) return std::nullopt;

    const auto key_begin = image.begin() + key_at;
    // A key with no NUL after it ends with the image.
    const auto key_end = std::find(key_begin, image.end(), std::uint8_t{0});
    const auto value_begin = image.begin() + static_cast<std::ptrdiff_t>(data_at);
    // The format code is stored unchecked: an entry with an unknown code is invisible to the
    // getters, yet serialize writes it back.
    table.entries[std::string(key_begin, key_end)] =
        SfoEntry{format, max_length, std::vector<std::uint8_t>(value_begin, value_begin + used)};
  }
  return table;
}

}  // namespace velmora
