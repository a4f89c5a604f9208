#pragma once

// A read-only view of an ISO9660 disc image: the directory tree is read once
// when the object is built, so lookups and listings afterwards touch no file
// data; file bytes are read on demand by image offset.

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"

namespace tandril {

inline constexpr u64 kDiscSectorSize = 2048;

// Limits on the directory tree of an image: real discs have directories of a
// few KiB and a few thousand files, so these only stop crafted images from
// turning a small file into gigabytes of reads and allocations.
inline constexpr u64 kMaxDiscDirectoryBytes = 1u << 20;
inline constexpr u64 kMaxDiscTreeBytes = 16u << 20;
inline constexpr u64 kMaxDiscEntries = 100000;
// The words that mark such a refusal in the Error's text (the setup tells the
// user about a damaged image in its own words).
inline constexpr std::string_view kDamagedDiscTreeText = " has a damaged directory tree: ";

// Backslashes become slashes, leading, repeated and trailing slashes vanish
// and ASCII letters are upper-cased: "/psp_game//SysDir/" -> "PSP_GAME/SYSDIR".
// The root is the empty text. "." and ".." are not interpreted.
std::string normalise_disc_path(std::string_view path);

class DiscImage {
 public:
  // One file or directory of the disc.
  struct Entry {
    u32 lba = 0;   // first sector of the extent
    u32 size = 0;  // data length in bytes
    bool directory = false;
    std::string name;  // as recorded, cut at its first ';'
  };

  // Opens and indexes the image; throws Error "Cannot open disc image: <path>",
  // "Not an ISO9660 image: <path>" or, for a directory tree no disc has (a
  // directory above kMaxDiscDirectoryBytes, directories sharing sectors, more
  // directory data or entries than the limits below), "The disc image <path>
  // has a damaged directory tree: <what>."
  explicit DiscImage(const std::filesystem::path& path);
  DiscImage(const DiscImage&) = delete;
  DiscImage& operator=(const DiscImage&) = delete;

  // The entry of a path (any case, any separators); the empty path is the root.
  std::optional<Entry> find(std::string_view path) const;
  // The names a directory holds, in record order; empty for anything else.
  std::vector<std::string> list(std::string_view path) const;
  // Reads image bytes at offset into out; answers the count read, 0 at or past
  // the end. Never reads past the image and never throws.
  u64 read(u64 offset, std::span<u8> out);
  u64 size() const { return size_; }

 private:
  void walk_directory(u32 lba, u32 length, const std::string& parent, int depth);
  [[noreturn]] void fail_damaged(const std::string& what) const;

  std::ifstream stream_;
  u64 size_ = 0;
  std::map<std::string, Entry> entries_;
  std::map<std::string, std::vector<std::string>> children_;
  // Directory extents already walked: a directory record that points back up
  // the tree (or at a sibling) is entered but not read a second time.
  std::set<u32> walked_;
  // The sectors of every directory read so far, [first, end) by first sector:
  // each directory sector is read once, and directories that share sectors
  // (which no disc has) refuse the image.
  std::map<u64, u64> directory_sectors_;
  u64 tree_bytes_ = 0;
  u64 records_ = 0;
  std::string path_text_;
};

}  // namespace tandril
