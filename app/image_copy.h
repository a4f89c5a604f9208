#pragma once

// The installer's file operations: the storage choice, the free-space test,
// the chunked copy of a disc image, the SHA-256 of a whole file and the
// "N MB" text of sizes.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/disc_check.h"
#include "app/install_types.h"
#include "base/megabytes.h"

namespace velmora::install {

// Where the installation's disc image lives.
enum class ImageStorage : int {
  copy = 0,      // copied into the data folder as disc.iso
  in_place = 1,  // the user's file, by absolute path
};

inline constexpr std::uint64_t kCopyMargin = 64ull << 20;
inline constexpr std::uint64_t kCopyChunk = 8ull << 20;
inline constexpr std::uint64_t kHashChunk = 4ull << 20;

// Bytes available to the user on the volume holding the path or its nearest
// existing ancestor; none when that cannot be learned.
std::optional<std::uint64_t> free_space_at(const std::filesystem::path& path);

// Tests only: free_space_at answers through the function instead (null
// restores the volume's own answer).
using FreeSpaceFunction = std::function<std::optional<std::uint64_t>(const std::filesystem::path& path)>;
void set_free_space_for_testing(FreeSpaceFunction function);

// The image size plus the 64 MiB margin.
std::uint64_t add_copy_margin(const ImageInfo& info);

// The free-space tests of an installation: throw the "Not enough free space"
// InstallError when the free space is known and below the size plus the
// margin. The installer passes free_space_at(data_folder).
// The last sentence of the copy's free-space failure: it offers the image
// where it is, which every front end then offers in its own way.
inline constexpr std::string_view kCopySpaceAdvice = "Free up space, or choose to use the image where it is.";
// Whether a failure's text is the copy's free-space failure.
bool is_copy_space_failure(std::string_view message);

void check_copy_space(const std::filesystem::path& data_folder, std::uint64_t image_size,
                      std::optional<std::uint64_t> free);
void check_patch_space(const std::filesystem::path& data_folder, std::uint64_t patched_size,
                       std::optional<std::uint64_t> free);

// Copies the image in 8 MiB pieces with one progress call per piece (step
// "Copying the disc image"). Never removes the target.
void copy_disc_image(const std::filesystem::path& source, const std::filesystem::path& target, std::uint64_t size,
                     const SetupProgress& progress);

// The file's SHA-256 hex digest, read in 4 MiB pieces with one progress call
// per piece under the given step text.
std::string sha256_of_file(const std::filesystem::path& path, std::uint64_t size, const std::string& step,
                           const SetupProgress& progress);

}  // namespace velmora::install
