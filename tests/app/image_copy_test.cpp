/*
 * Checks the steps that bring a disc image into the data folder: sizes as text, the free-space
 * test, the copy in pieces and the hash. Failures arrive as InstallError, and their full messages
 * are compared. Progress arrives through a callback with the step's name, the bytes done and the
 * total. The tests record those calls, or act inside them to shrink the source or to cancel by
 * throwing.
 */
#include "app/image_copy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "app/folders.h"
#include "core/sha256.h"
#include "test_support.h"

namespace velmora::install {
namespace {

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

constexpr std::uint64_t kMiB = 1 << 20;

// One progress call. The defaulted comparison lets a whole list be checked at once, including the
// number and order of calls.
struct Call {
  std::string step;
  std::uint64_t done;
  std::uint64_t total;
  bool operator==(const Call&) const = default;
};

std::string random_bytes(std::size_t size) {
  // The fixed seed gives the same bytes on every run. Varied content also exposes pieces that are
  // swapped or repeated, which a uniform fill would hide.
  std::mt19937 random(42);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random() & 0xFF);
  return out;
}

// Returns the message of an InstallError, or "(no error)" when nothing is thrown. Other exceptions
// pass through and fail the test.
std::string image_copy_install_error(const std::function<void()>& call) {
  try {
    call();
  } catch (const InstallError& e) {
    return e.what();
  }
  return "(no error)";
}

// Megabytes of 1,000,000 bytes, as the file browser and the storage
// question's gigabytes count: the 64 MiB margin reads 67 MB, not 64.
TEST(ImageCopy, FormatMegabytesRoundsHalvesUp) {
  // 64 MiB is 67,108,864 bytes and reads 67 MB. For UINT64_MAX the quotient is 18446744073709.55,
  // which rounds up; adding 500,000 before dividing would wrap around in 64 bits.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 MB"},          {499'999, "0 MB"},         {500'000, "1 MB"},
      {1'000'000, "1 MB"},  {kMiB, "1 MB"},            {2'500'000, "3 MB"},
      {64 * kMiB, "67 MB"}, {1044400128, "1044 MB"},   {UINT64_MAX, "18446744073710 MB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_megabytes(bytes), text) << bytes;
}

TEST(ImageCopy, FreeSpaceNeedsTheImageAndTheMargin) {
  EXPECT_EQ(add_copy_margin(ImageInfo{1000}), 1000 + 64 * kMiB);
  const std::filesystem::path folder = "/data/Farrow";
  const std::uint64_t size = 1000000000;
  // 1,000,000,000 + 67,108,864 = 1,067,108,864 bytes. Exactly this much free space is enough.
  const std::uint64_t needed = size + 64 * kMiB;
  EXPECT_NO_THROW(check_copy_space(folder, size, needed));
  // An unknown amount of free space does not block the copy.
  EXPECT_NO_THROW(check_copy_space(folder, size, std::nullopt));
  // One byte too few is refused, although both figures round to 1067 MB in the message.
  EXPECT_EQ(image_copy_install_error([&] { check_copy_space(folder, size, needed - 1); }),
            "Not enough free space to copy the disc image: it needs 1067 MB in \"/data/Farrow\" and 1067 MB is free. "
            "Free up space, or choose to use the image where it is.");
  EXPECT_NO_THROW(check_patch_space(folder, size, needed));
  EXPECT_NO_THROW(check_patch_space(folder, size, std::nullopt));
  EXPECT_EQ(image_copy_install_error([&] { check_patch_space(folder, size, 0); }),
            "Not enough free space to patch the disc image: it needs 1067 MB in \"/data/Farrow\" and 0 MB is free.");
  EXPECT_NO_THROW(check_copy_space(folder, UINT64_MAX, UINT64_MAX));  // the margin saturates
}

TEST(ImageCopy, FreeSpaceOfAFolderNotMadeYet) {
  TempDir dir;
  const auto here = free_space_at(dir.path);
  ASSERT_TRUE(here.has_value());
  EXPECT_GT(*here, 0u);
  // None of these three levels exists, yet a value is needed, so the space can be checked before
  // the folder is made.
  EXPECT_TRUE(free_space_at(dir.path / "not" / "made" / "yet").has_value());
  EXPECT_TRUE(free_space_at("relative/folder").has_value());
}

TEST(ImageCopy, CopiesInEightMegabytePieces) {
  TempDir dir;
  // 20 MiB and 123 bytes split into two full 8 MiB pieces and a shorter last one, so the end is
  // not on a piece boundary.
  const std::string content = random_bytes(20 * kMiB + 123);
  write_file(dir.path / "game.iso", content);
  std::vector<Call> calls;
  copy_disc_image(dir.path / "game.iso", dir.path / "disc.iso.part", content.size(),
                  [&](const std::string& step, std::uint64_t done, std::uint64_t total) {
                    calls.push_back({step, done, total});
                  });
  // EXPECT_TRUE rather than EXPECT_EQ, so that a mismatch does not print 20 MiB of bytes.
  EXPECT_TRUE(read_file(dir.path / "disc.iso.part") == content);
  const std::string step = "Copying the disc image";
  const std::uint64_t size = content.size();
  // The opening call reports 0 before any data is copied, then one call follows each piece, and
  // the last reports the full size.
  EXPECT_EQ(calls,
            (std::vector<Call>{{step, 0, size}, {step, 8 * kMiB, size}, {step, 16 * kMiB, size}, {step, size, size}}));

  // An empty image copies to an empty file with the one opening call.
  write_file(dir.path / "empty.iso", "");
  calls.clear();
  copy_disc_image(dir.path / "empty.iso", dir.path / "empty.part", 0,
                  [&](const std::string& s, std::uint64_t d, std::uint64_t t) {
                    calls.push_back({s, d, t});
                  });
  EXPECT_EQ(calls, (std::vector<Call>{{step, 0, 0}}));
  EXPECT_TRUE(std::filesystem::exists(dir.path / "empty.part"));
}

TEST(ImageCopy, CopyFailures) {
  TempDir dir;
  const std::string content = random_bytes(20 * kMiB);
  write_file(dir.path / "game.iso", content);

  // The target is created even when the source cannot be read.
  EXPECT_EQ(image_copy_install_error([&] { copy_disc_image(dir.path / "none.iso", dir.path / "a.part", 10, {}); }),
            "Cannot read \"" + path_to_utf8(dir.path / "none.iso") + "\".");
  EXPECT_TRUE(std::filesystem::exists(dir.path / "a.part"));
  // The copy does not create missing parent folders; the caller has to. The system's reason is
  // added to the message.
  EXPECT_EQ(image_copy_install_error([&] { copy_disc_image(dir.path / "game.iso", dir.path / "no" / "b.part", 10, {}); }),
            "Cannot write \"" + path_to_utf8(dir.path / "no" / "b.part") + "\": No such file or directory.");

  // The source shrinks while it is copied.
  EXPECT_EQ(image_copy_install_error([&] {
              // The source is cut to 10 MiB after the first 8 MiB piece, so only 2 MiB more can be
              // read. The copy stops at 10,485,760 bytes, which reads 10 MB, and must not pass off
              // the short file as complete.
              copy_disc_image(dir.path / "game.iso", dir.path / "c.part", content.size(),
                              [&](const std::string&, std::uint64_t done, std::uint64_t) {
                                if (done == 8 * kMiB) std::filesystem::resize_file(dir.path / "game.iso", 10 * kMiB);
                              });
            }),
            "Copying the disc image failed after 10 MB.");

  // A cancel leaves at once, with the target as far as it was written.
  struct Cancelled {};
  // Restores the full length after the cut above.
  write_file(dir.path / "game.iso", content);
  // Cancelled is unrelated to InstallError, so the copy must let a foreign exception from the
  // callback through unchanged.
  EXPECT_THROW(copy_disc_image(dir.path / "game.iso", dir.path / "d.part", content.size(),
                               [&](const std::string&, std::uint64_t done, std::uint64_t) {
                                 // The opening call with 0 is let pass, so the throw comes after
                                 // the first piece.
                                 if (done > 0) throw Cancelled{};
                               }),
               Cancelled);
  // The piece is written before its progress call, and the partial file is left in place for the
  // caller to deal with.
  EXPECT_EQ(std::filesystem::file_size(dir.path / "d.part"), 8 * kMiB);
}

TEST(ImageCopy, HashesInFourMegabytePieces) {
  TempDir dir;
  // Split as 4 MiB, 4 MiB and a last piece of 1 MiB and 5 bytes.
  const std::string content = random_bytes(9 * kMiB + 5);
  write_file(dir.path / "game.iso", content);
  std::vector<Call> calls;
  const std::string digest = sha256_of_file(dir.path / "game.iso", content.size(), "Verifying the disc image",
                                            [&](const std::string& step, std::uint64_t done, std::uint64_t total) {
                                              calls.push_back({step, done, total});
                                            });
  // Hashing in pieces must give the same digest as hashing the whole content in one call.
  EXPECT_EQ(digest, tandril::sha256_hex(std::span<const std::uint8_t>(
                        reinterpret_cast<const std::uint8_t*>(content.data()), content.size())));
  const std::string step = "Verifying the disc image";
  const std::uint64_t size = content.size();
  EXPECT_EQ(calls,
            (std::vector<Call>{{step, 0, size}, {step, 4 * kMiB, size}, {step, 8 * kMiB, size}, {step, size, size}}));

  write_file(dir.path / "empty.bin", "");
  // The standard SHA-256 of empty input. The empty callback shows that progress reporting is
  // optional.
  EXPECT_EQ(sha256_of_file(dir.path / "empty.bin", 0, "x", {}),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(image_copy_install_error([&] { sha256_of_file(dir.path / "none.bin", 0, "x", {}); }),
            "Cannot read \"" + path_to_utf8(dir.path / "none.bin") + "\".");
  // Reading a folder opens but fails on the first read.
  EXPECT_EQ(image_copy_install_error([&] { sha256_of_file(dir.path, 0, "x", {}); }),
            "Reading \"" + path_to_utf8(dir.path) + "\" failed.");

  struct Cancelled {};
  int seen = 0;
  EXPECT_THROW(sha256_of_file(dir.path / "game.iso", size, step,
                              [&](const std::string&, std::uint64_t done, std::uint64_t) {
                                ++seen;
                                if (done > 0) throw Cancelled{};
                              }),
               Cancelled);
  // The two calls are the opening one and the one after the first 4 MiB, which throws; none may
  // follow it.
  EXPECT_EQ(seen, 2);
}

}  // namespace
}  // namespace velmora::install
