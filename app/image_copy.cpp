/*
 * Measures free space, refuses a copy or patch that would not fit, copies a disc image in pieces
 * and hashes whole files. The space checks take the free figure as an argument, so a caller asks
 * free_space_at first and checks before it writes. Failures leave as InstallError, whose problem
 * value steers what the front ends offer next. A half-written target stays behind for the caller
 * to remove, also when the progress callback throws.
 */
#include "app/image_copy.h"

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "app/folders.h"
#include "base/part_file.h"
#include "core/sha256.h"

namespace velmora::install {
namespace {

// Saturates instead of wrapping: a size within 64 MiB of the 64-bit limit would otherwise wrap to
// a tiny need that passes the space checks. A 1,000 MiB image needs 1,064 MiB.
std::uint64_t plus_margin(std::uint64_t size) {
  return size > UINT64_MAX - kCopyMargin ? UINT64_MAX : size + kCopyMargin;
}

// Closes a descriptor on every way out of a scope.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Empty until a test sets it, and an empty function sends free_space_at to the real volume.
FreeSpaceFunction& free_space_override() {
  static FreeSpaceFunction function;
  return function;
}

}  // namespace

void set_free_space_for_testing(FreeSpaceFunction function) { free_space_override() = std::move(function); }

std::optional<std::uint64_t> free_space_at(const std::filesystem::path& path) {
  if (const FreeSpaceFunction& function = free_space_override()) return function(path);
  std::error_code error;
  std::filesystem::path at = std::filesystem::absolute(path, error);
  if (error) at.clear();
  // Climbs to the nearest ancestor that can be examined, since the data folder may not have been
  // made yet: for /data/a/b with only /data present, it measures /data. The root is its own
  // parent, so the parent test ends the climb there.
  while (!at.empty()) {
    const std::filesystem::file_status status = std::filesystem::status(at, error);
    if (!error && status.type() != std::filesystem::file_type::not_found) break;
    const std::filesystem::path parent = at.parent_path();
    if (parent == at) break;
    at = parent;
  }
  if (at.empty()) return std::nullopt;
  const std::filesystem::space_info space = std::filesystem::space(at, error);
  // The library reports an unknown figure as -1, which as an unsigned number would look like
  // endless space.
  if (error || space.available == static_cast<std::uintmax_t>(-1)) return std::nullopt;
  return static_cast<std::uint64_t>(space.available);
}

std::uint64_t add_copy_margin(const ImageInfo& info) { return plus_margin(info.size); }

bool is_copy_space_failure(std::string_view message) {
  // The text between the two ends varies with sizes and folder, so both ends must stay in step
  // with the message in check_copy_space. The patch failure has neither and does not match.
  return message.starts_with("Not enough free space to copy the disc image: ") && message.ends_with(kCopySpaceAdvice);
}

void check_copy_space(const std::filesystem::path& data_folder, std::uint64_t image_size,
                      std::optional<std::uint64_t> free) {
  const std::uint64_t needed = plus_margin(image_size);
  // An unknown free space passes, leaving a full disk to show up as a write error; exactly the
  // needed amount passes too.
  if (free && *free < needed) {
    throw InstallError("Not enough free space to copy the disc image: it needs " + format_megabytes(needed) + " in \"" +
                           path_to_utf8(data_folder) + "\" and " + format_megabytes(*free) + " is free. " +
                           std::string(kCopySpaceAdvice),
                       InstallProblem::space);
  }
}

void check_patch_space(const std::filesystem::path& data_folder, std::uint64_t patched_size,
                       std::optional<std::uint64_t> free) {
  const std::uint64_t needed = plus_margin(patched_size);
  if (free && *free < needed) {
    throw InstallError("Not enough free space to patch the disc image: it needs " + format_megabytes(needed) +
                           " in \"" + path_to_utf8(data_folder) + "\" and " + format_megabytes(*free) + " is free.",
                       InstallProblem::space);
  }
}

void copy_disc_image(const std::filesystem::path& source, const std::filesystem::path& target, std::uint64_t size,
                     const SetupProgress& progress) {
  const std::string step = "Copying the disc image";
  // The target is created even when the source cannot be read.
  const int out = create_part_file(target);
  // Saved at once, because opening the source below may overwrite errno. When both files fail to
  // open, the source is the one reported.
  const int create_error = errno;
  const Descriptor closer{out};
  std::ifstream in(source, std::ios::binary);
  if (!in.is_open()) throw InstallError("Cannot read \"" + path_to_utf8(source) + "\".");
  if (out < 0) {
    throw InstallError(
        "Cannot write \"" + path_to_utf8(target) + "\": " + std::generic_category().message(create_error) + ".",
        InstallProblem::data_folder);
  }
  report(progress, step, 0, size);

  std::vector<char> buffer(kCopyChunk);
  std::uint64_t copied = 0;
  while (in.good()) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const std::streamsize got = in.gcount();
    // The last, short read sets the fail state yet still delivers bytes, so the count decides, not
    // the stream state: 20 MiB arrives as 8, 8 and 4.
    if (got <= 0) break;
    const std::error_code error =
        write_all(out, std::span(reinterpret_cast<const unsigned char*>(buffer.data()), static_cast<std::size_t>(got)));
    if (error) {
      throw InstallError("Writing the copy of the disc image failed: " + error.message() + ".",
                         InstallProblem::data_folder);
    }
    copied += static_cast<std::uint64_t>(got);
    report(progress, step, copied, size);
  }
  // Catches a read error as well as a source that shrank or grew since it was measured. Success
  // does not mean the data is on the disk; install_checked flushes the file afterwards.
  if (copied != size) {
    throw InstallError("Copying the disc image failed after " + format_megabytes(copied) + ".");
  }
}

// The size serves progress alone: the file is hashed to its end whatever its length.
std::string sha256_of_file(const std::filesystem::path& path, std::uint64_t size, const std::string& step,
                           const SetupProgress& progress) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) throw InstallError("Cannot read \"" + path_to_utf8(path) + "\".");
  tandril::Sha256 hash;
  report(progress, step, 0, size);
  std::vector<char> buffer(kHashChunk);
  std::uint64_t total = 0;
  while (in.good()) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const std::streamsize got = in.gcount();
    if (got <= 0) break;
    hash.update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(buffer.data()),
                                              static_cast<std::size_t>(got)));
    total += static_cast<std::uint64_t>(got);
    report(progress, step, total, size);
  }
  // Reaching the end also sets the fail bit, so a failure counts only without end-of-file. This
  // keeps a digest of partly read data from being returned.
  if (in.bad() || (in.fail() && !in.eof())) throw InstallError("Reading \"" + path_to_utf8(path) + "\" failed.");
  return hash.hex_digest();
}

}  // namespace velmora::install
