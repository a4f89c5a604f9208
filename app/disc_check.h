#pragma once

// Checks that a file is a disc image of the supported game that setup can
// install from, and reads what the installation needs of it.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/install_types.h"
#include "kernel/io/disc_image.h"

namespace velmora::install {

// What a setup front end is told about a checked image.
struct ImageInfo {
  std::uint64_t size = 0;  // the image file's size in bytes
};

// The result of check_disc_image.
struct CheckedImage {
  ImageInfo info;
  std::vector<std::uint8_t> eboot;  // the whole PSP_GAME/SYSDIR/EBOOT.BIN
};

// The largest PARAM.SFO the check reads; real ones hold a few hundred bytes.
inline constexpr std::uint64_t kMaxParamSfoBytes = 1 << 20;

// True when the game profile carries a digest of the supported executable:
// the EBOOT.BIN or the prepared EBOOT.ELF, of the release or of any edition.
// Without any, setup cannot tell the supported release from another one: the
// executable check is skipped with one warning per process, and the game then
// runs under the interpreter.
bool profile_has_release_digests();

// The warning about an unverifiable release is printed again.
void reset_unverified_warning();

// Decides whether the file is an image setup can install from; patched mode
// also accepts the executable of an edition only a patched image carries.
// Every refusal is an InstallError telling the user what to do.
CheckedImage check_disc_image(const std::filesystem::path& image, bool patched);

// Why setup would refuse the file as the image to set up from (the text of
// check_disc_image's InstallError, unpatched), or none when it would take
// it. Prints none of the check's warnings: a caller that only points the
// user to setup has nothing to warn about yet.
std::optional<std::string> disc_image_refusal(const std::filesystem::path& path);

// Whether the file could be a disc image as setup sees one, judged by its
// size and first sectors alone: an ISO 9660 volume (the descriptor in sector
// 16 that opening the image looks for) or a compressed image (which setup
// refuses with its own advice). Never waits on a FIFO or a device.
bool looks_like_disc_image(const std::filesystem::path& path);

// The bytes of a file of the opened image. Throws InstallError when the image
// ends before the file does (nothing is allocated for such an entry).
std::vector<std::uint8_t> read_disc_file(tandril::DiscImage& image, const tandril::DiscImage::Entry& entry);

// The UTF-8 text entries of a PARAM.SFO by key; empty for anything that is
// not one. Never reads outside the bytes given.
std::map<std::string, std::string> read_sfo_texts(const std::vector<std::uint8_t>& bytes);

// The text in double quotes, for messages.
std::string quoted(const std::string& text);

}  // namespace velmora::install
