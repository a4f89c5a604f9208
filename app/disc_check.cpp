/*
 * Vets a disc image through one chain of tests in check_image, each relying on the ones before it:
 * file type and magic, opening the volume, its recorded size, the disc id in PARAM.SFO, and last
 * the SHA-256 digest of the executable. The first test that fails throws an InstallError.
 * check_disc_image hands its caller the executable's bytes; disc_image_refusal runs the same chain
 * silently and turns the error into text. looks_like_disc_image stands apart and consults no game
 * profile. The one piece of shared state is the flag that limits the unverified-release warning to
 * one print.
 */
#include "app/disc_check.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string_view>

#include "app/folders.h"
#include "base/bounded_read.h"
#include "core/game_profile.h"
#include "core/sha256.h"

namespace velmora::install {
namespace {

// The caller must have checked that at + 1 lies inside b; nothing is tested here. Bytes 04 02 give
// 0x0204.
std::uint32_t little16(const std::vector<std::uint8_t>& b, std::uint64_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8;
}

std::uint32_t little32(const std::vector<std::uint8_t>& b, std::uint64_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

bool is_plain_elf(const std::vector<std::uint8_t>& bytes) {
  return bytes.size() > 4 && bytes[0] == 0x7F && bytes[1] == 0x45 && bytes[2] == 0x4C && bytes[3] == 0x46;
}

// The size of the volume the primary volume descriptor (sector 16) records:
// its block count (little-endian at byte 80) times the 2048-byte block.
std::uint64_t recorded_volume_bytes(tandril::DiscImage& image) {
  std::uint8_t count[4] = {};
  // A short read gives 0, which is above no image size, so the caller's truncation test then
  // refuses nothing. Count bytes 00 10 00 00 are 4096 blocks, or 8388608 bytes.
  if (image.read(16ull * tandril::kDiscSectorSize + 80, count) != 4) return 0;
  const std::uint64_t blocks = static_cast<std::uint64_t>(count[0]) | static_cast<std::uint64_t>(count[1]) << 8 |
                               static_cast<std::uint64_t>(count[2]) << 16 | static_cast<std::uint64_t>(count[3]) << 24;
  return blocks * tandril::kDiscSectorSize;
}

std::atomic<bool> unverified_warned{false};

void warn_unverified_once(const std::string& name, const GameProfile& profile) {
  // exchange sets the flag and returns its old value in one step, so two threads arriving together
  // still print one warning.
  if (unverified_warned.exchange(true)) return;
  std::cerr << "warning: this build carries no release digests, so it cannot verify that " << name
            << " holds the supported release of " << profile.full_title << " (" << profile.display_disc_id
            << "); setup goes on, and the game will run under the interpreter" << std::endl;
}

}  // namespace

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

void reset_unverified_warning() { unverified_warned = false; }

bool profile_has_release_digests() {
  const GameProfile& profile = game_profile();
  // One digest of either kind, in the profile or in an edition, is enough: check_image then stops
  // accepting executables merely because there is nothing to compare them with.
  if (profile.eboot_digest != nullptr || profile.executable_digest != nullptr) return true;
  for (const Edition& edition : profile.editions) {
    if (edition.eboot_digest != nullptr || edition.executable_digest != nullptr) return true;
  }
  return false;
}

std::map<std::string, std::string> read_sfo_texts(const std::vector<std::uint8_t>& bytes) {
  std::map<std::string, std::string> texts;
  const std::uint64_t size = bytes.size();
  // The 20-byte header must be whole before its fields at 8, 12 and 16 are read.
  if (size < 20 || bytes[0] != 0x00 || bytes[1] != 0x50 || bytes[2] != 0x53 || bytes[3] != 0x46) return texts;
  const std::uint64_t key_table = little32(bytes, 8);
  const std::uint64_t data_table = little32(bytes, 12);
  const std::uint64_t count = little32(bytes, 16);
  // All sums below are of 32-bit values in 64 bits and cannot wrap.
  for (std::uint64_t e = 0; e < count; ++e) {
    // Entry e takes the 16 bytes from 20 + 16 * e, so the file must hold 36 + 16 * e bytes: 36 for
    // the first entry, 52 for the second. This also ends the loop early when a damaged header
    // gives a huge count.
    if (size < 36 + 16 * e) break;
    const std::uint64_t entry = 20 + 16 * e;
    const std::uint64_t key_offset = little16(bytes, entry);
    const std::uint32_t format = little16(bytes, entry + 2);
    const std::uint64_t data_length = little32(bytes, entry + 4);
    const std::uint64_t data_offset = little32(bytes, entry + 12);
    if (format != 0x0204) continue;
    const std::uint64_t key_start = key_table + key_offset;
    const std::uint64_t data_start = data_table + data_offset;
    // A bad entry is dropped and the rest are still read. The key needs at least one byte inside
    // the file; the value must fit whole, though it may be empty and start right at the end.
    if (key_start >= size || data_start + data_length > size) continue;

    const char* key_begin = reinterpret_cast<const char*>(bytes.data() + key_start);
    // Neither text is relied on to end in a zero byte: the search stops at the end of the file for
    // a key, and at the recorded length for a value.
    const void* key_zero = std::memchr(key_begin, 0, static_cast<std::size_t>(size - key_start));
    const std::size_t key_length = key_zero != nullptr ? static_cast<const char*>(key_zero) - key_begin
                                                       : static_cast<std::size_t>(size - key_start);
    const char* value_begin = reinterpret_cast<const char*>(bytes.data() + data_start);
    const void* value_zero = std::memchr(value_begin, 0, static_cast<std::size_t>(data_length));
    const std::size_t value_length = value_zero != nullptr ? static_cast<const char*>(value_zero) - value_begin
                                                           : static_cast<std::size_t>(data_length);
    // A key that occurs twice keeps its last value.
    texts[std::string(key_begin, key_length)] = std::string(value_begin, value_length);
  }
  return texts;
}

bool looks_like_disc_image(const std::filesystem::path& path) {
  const RegularFile file = open_regular_file(path);
  if (!file) return false;
  // A short read counts as failure, so a file under four bytes ends at the magic test.
  const auto read_at = [&file](std::uint64_t offset, char* out, std::size_t length) {
    return ::pread(file.fd, out, length, static_cast<off_t>(offset)) == static_cast<ssize_t>(length);
  };
  char magic[4] = {};
  if (!read_at(0, magic, sizeof magic)) return false;
  if (std::memcmp(magic, "CISO", 4) == 0 || std::memcmp(magic, "ZISO", 4) == 0) return true;
  // The volume descriptor's sector must be there whole, as opening needs it.
  constexpr std::uint64_t kDescriptor = 16 * tandril::kDiscSectorSize;
  if (file.size < kDescriptor + tandril::kDiscSectorSize) return false;
  char identifier[6] = {};
  // The identifier follows the descriptor's type byte, hence the + 1; the type itself is not
  // compared.
  return read_at(kDescriptor, identifier, sizeof identifier) && std::memcmp(identifier + 1, "CD001", 5) == 0;
}

std::vector<std::uint8_t> read_disc_file(tandril::DiscImage& image, const tandril::DiscImage::Entry& entry) {
  const std::uint64_t offset = static_cast<std::uint64_t>(entry.lba) * tandril::kDiscSectorSize;
  // Testing the offset first keeps the subtraction from wrapping below zero. With a 10000-byte
  // image and offset 8192, a 1808-byte entry fits and a 1809-byte one does not.
  bool inside = offset <= image.size() && entry.size <= image.size() - offset;
  std::vector<std::uint8_t> bytes;
  if (inside) {
    bytes.resize(entry.size);
    inside = image.read(offset, bytes) == entry.size;
  }
  if (!inside) {
    throw InstallError(
        "The disc image is incomplete: it ends before the files it lists. The file may be truncated or damaged; "
        "make the image again.");
  }
  return bytes;
}

namespace {

// The check; with warn clear it prints nothing and only finds.
CheckedImage check_image(const std::filesystem::path& path, bool patched, bool warn) {
  const GameProfile& profile = game_profile();
  const std::string title_word = profile.title_word;
  const std::string full_title = profile.full_title;
  const std::string display_id = profile.display_disc_id;

  std::error_code error;
  // With the error code overload, a path that cannot be examined is refused like a folder instead
  // of raising a filesystem exception.
  if (!std::filesystem::is_regular_file(path, error)) {
    throw InstallError(quoted(path_to_utf8(path)) + " is not a file " + title_word + " can open.");
  }
  const std::string name = path_to_utf8(path.filename());

  {
    char magic[4] = {};
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open() || !file.read(magic, 4)) {
      throw InstallError(quoted(name) + " is empty or cannot be read.");
    }
    // Tested before the image is opened, so that a compressed file gets the advice to decompress
    // it and not the general refusal below.
    if (std::memcmp(magic, "CISO", 4) == 0 || std::memcmp(magic, "ZISO", 4) == 0) {
      throw InstallError(quoted(name) + " is a compressed image. " + title_word +
                         " needs an uncompressed .iso image of the disc; decompress it first.");
    }
  }

  std::optional<tandril::DiscImage> image;
  try {
    image.emplace(path);
  } catch (const std::exception& failure) {
    // The exception's text is all this handler has to tell a damaged directory tree from a file
    // that is no image.
    if (std::string_view(failure.what()).find(tandril::kDamagedDiscTreeText) != std::string_view::npos) {
      throw InstallError(quoted(name) +
                         " has a damaged directory tree. The image is damaged or modified; make it again from your "
                         "disc.");
    }
    throw InstallError(quoted(name) + " is not a disc image " + title_word +
                       " can read. Choose an uncompressed .iso image of the game's PSP disc.");
  }

  // A file shorter than the volume it describes was cut short: whatever its
  // directory still finds, later reads would run off its end. A longer file
  // is only padded.
  if (recorded_volume_bytes(*image) > image->size()) {
    throw InstallError(quoted(name) +
                       " is incomplete: the file ends before the end of the disc it holds. It was probably cut short "
                       "while being copied or downloaded; make the image again from your disc.");
  }

  const auto sfo_entry = image->find(profile.image_param_sfo);
  if (!sfo_entry || sfo_entry->directory) {
    if (image->find("PS3_GAME/PARAM.SFO")) {
      throw InstallError(quoted(name) + " is a PlayStation 3 disc image. " + title_word +
                         " needs the PSP disc image of " + full_title +
                         ": an .iso whose top level holds a PSP_GAME folder.");
    }
    throw InstallError(quoted(name) + " is not a PSP game disc image: it has no PSP_GAME/PARAM.SFO.");
  }
  // The size comes from the image, so it is capped before read_disc_file allocates that much;
  // exactly 1 MiB still passes.
  if (sfo_entry->size > kMaxParamSfoBytes) {
    throw InstallError(quoted(name) + " holds a " + profile.image_param_sfo +
                       " far larger than a real one. The image is damaged or modified; make it again from your disc.");
  }
  const std::map<std::string, std::string> texts = read_sfo_texts(read_disc_file(*image, *sfo_entry));
  const auto disc_id = texts.find("DISC_ID");
  if (disc_id == texts.end()) {
    throw InstallError(quoted(name) + " has no disc id in PSP_GAME/PARAM.SFO, so it is not an image " + title_word +
                       " supports.");
  }
  // A different disc id is refused whatever follows; the rest of this block only words the
  // message, naming the disc by its TITLE when there is one.
  if (disc_id->second != profile.disc_id) {
    std::string message = quoted(name) + " is ";
    const auto title = texts.find("TITLE");
    if (title != texts.end() && !title->second.empty()) {
      message += title->second + " (" + disc_id->second + ")";
    } else {
      message += "disc " + disc_id->second;
    }
    message += ". " + title_word + " supports only " + full_title;
    if (profile.release_text != nullptr) {
      message += std::string(", ") + profile.release_text + " with disc id ";
    } else {
      message += ", disc id ";
    }
    message += display_id + ".";
    const OtherRelease* other = nullptr;
    for (const OtherRelease& row : profile.other_releases) {
      // Rows without a disc id are passed over before the comparison, which would otherwise read
      // through a null pointer.
      if (row.disc_id != nullptr && disc_id->second == row.disc_id) {
        other = &row;
        break;
      }
    }
    if (other != nullptr) {
      message += std::string(" ") + (other->note != nullptr ? other->note : "");
    } else {
      message += " Other releases and regions are not supported.";
    }
    throw InstallError(message);
  }

  const auto eboot_entry = image->find(profile.image_executable);
  if (!eboot_entry || eboot_entry->directory) {
    throw InstallError(quoted(name) +
                       " has the right disc id but no PSP_GAME/SYSDIR/EBOOT.BIN. The image is incomplete or modified; "
                       "make it again from your disc.");
  }
  // An executable larger than the guest's memory could never be loaded; its
  // size comes from the image and is not trusted for the allocation.
  if (eboot_entry->size > profile.memory_size) {
    throw InstallError(
        quoted(name) + " holds a " + profile.image_executable +
        " larger than the PSP's memory. The image is damaged or modified; make it again from your disc.");
  }
  CheckedImage result;
  result.info.size = image->size();
  result.eboot = read_disc_file(*image, *eboot_entry);
  const std::string digest = tandril::sha256_hex(result.eboot);
  const bool plain_elf = is_plain_elf(result.eboot);

  // The digest is looked up as that of an EBOOT.BIN first. The file on the disc may itself be a
  // plain ELF, and then the same digest can match an edition's prepared executable.
  const Edition* edition = find_edition_by_eboot(digest);
  if (edition == nullptr && plain_elf) edition = find_edition_by_executable(digest);
  // An edition that is not an unmodified release passes only in patched mode; otherwise setup
  // would start from an image that already carries a patch.
  if (!patched && edition != nullptr && !edition->unmodified_release) {
    throw InstallError(quoted(name) + " is already modified (" + (edition->label ? edition->label : "") + "). " +
                       title_word + " needs an unmodified disc image of " + full_title + " (" + display_id +
                       "); the patch is applied automatically during setup.");
  }

  bool accepted = (profile.eboot_digest != nullptr && digest == profile.eboot_digest) || edition != nullptr;
  if (!accepted && !profile_has_release_digests()) {
    // Nothing to compare with: preparing the executable decides whether it
    // can be used at all.
    accepted = true;
    if (warn) warn_unverified_once(name, profile);
  }
  if (!accepted && plain_elf) {
    // Only a plain ELF gets this second chance. An executable in another form with an unknown
    // digest goes on to the refusal below.
    if (is_known_executable(digest)) {
      accepted = true;
    } else if (profile.allow_unknown_executables) {
      accepted = true;
      // warn governs the printing alone, so the silent check reaches the same verdict.
      if (warn) std::cerr << "warning: " << name << " holds an edition of " << full_title
                << " this build does not know (executable SHA-256 " << digest
                << "); it will run under the interpreter\n";
    }
  }
  if (!accepted) {
    throw InstallError(quoted(name) + " is " + full_title + " (" + display_id +
                       "), but its executable is not the version " + title_word +
                       " supports. The image may be patched, modified or damaged; make it again from an unmodified "
                       "disc.");
  }
  return result;
}

}  // namespace

CheckedImage check_disc_image(const std::filesystem::path& path, bool patched) {
  return check_image(path, patched, true);
}

std::optional<std::string> disc_image_refusal(const std::filesystem::path& path) {
  try {
    // Runs the whole check, reading and hashing the executable, and drops the result. Exceptions
    // other than InstallError pass on to the caller.
    check_image(path, false, false);
  } catch (const InstallError& refusal) {
    return std::string(refusal.what());
  }
  return std::nullopt;
}

}  // namespace velmora::install
