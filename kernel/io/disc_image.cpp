/*
 * Indexes an ISO9660 image and serves raw bytes from it. The constructor opens the image, checks
 * the volume descriptor and hands the root record found there to walk_directory, which recurses
 * through the tree and fills entries_ (by normalised path) and children_ (names by parent path).
 * find and list normalise their argument with the same function, so a lookup needs nothing but
 * these maps. The walk fetches its directories through read too, which depends on size_ being set
 * first and moves the one stream position that all reads share.
 */
#include "kernel/io/disc_image.h"

#include <algorithm>
#include <iterator>
#include <string>

#include "base/bounded_read.h"
#include "base/error.h"

namespace tandril {

namespace {

constexpr u64 kVolumeDescriptorOffset = 16 * kDiscSectorSize;  // 0x8000
constexpr u32 kRootRecordOffset = 156;
// The 33 fixed bytes of a directory record plus an identifier of at least one byte.
constexpr u32 kMinimumRecordLength = 34;
constexpr u32 kIdentifierOffset = 33;
// The root is depth 0 and depth 16 is still walked; a directory below that is indexed but stays
// empty.
constexpr int kMaximumDepth = 16;

// Assembles the value byte by byte, so neither host byte order nor alignment matters: 00 08 00 00
// gives 0x800.
u32 little32(const u8* p) {
  return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
         static_cast<u32>(p[3]) << 24;
}

}  // namespace

std::string normalise_disc_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '\\') c = '/';
    if (c == '/') {
      if (out.empty() || out.back() == '/') continue;
      out.push_back('/');
      continue;
    }
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    out.push_back(c);
  }
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

DiscImage::DiscImage(const std::filesystem::path& path) {
  path_text_ = path.string();
  // Never a FIFO or a device, which could keep the boot waiting for ever.
  velmora::RegularFile file = velmora::open_regular_file(path);
  if (file.refusal == velmora::FileRefusal::not_regular || file.refusal == velmora::FileRefusal::folder) {
    throw Error("Cannot open disc image: " + file.problem);
  }
  if (!file) throw Error("Cannot open disc image: " + path.string());
  size_ = file.size;
  // The stream takes over the descriptor that was just checked; opening the path again could reach
  // a different file.
  if (!velmora::adopt_descriptor(*stream_.rdbuf(), file.release(), std::ios::in | std::ios::binary)) {
    throw Error("Cannot open disc image: " + path.string());
  }

  std::vector<u8> descriptor(kDiscSectorSize, 0);
  bool accepted = false;
  // An image that ends inside the descriptor's sector gives a short count below and is refused as
  // well.
  if (size_ > kVolumeDescriptorOffset) {
    const u64 got = read(kVolumeDescriptorOffset, descriptor);
    accepted = got == kDiscSectorSize &&
               std::string_view(reinterpret_cast<const char*>(descriptor.data()) + 1, 5) == std::string_view("CD001");
  }
  if (!accepted) throw Error("Not an ISO9660 image: " + path.string());

  const u8* root = descriptor.data() + kRootRecordOffset;
  const u32 root_lba = little32(root + 2);
  const u32 root_size = little32(root + 10);
  // No parent lists the root under a name, so it is entered by hand; find("") relies on this.
  entries_[""] = Entry{root_lba, root_size, true, ""};
  walk_directory(root_lba, root_size, "", 0);
}

void DiscImage::fail_damaged(const std::string& what) const {
  throw Error("The disc image " + path_text_ + std::string(kDamagedDiscTreeText) + what + ".");
}

void DiscImage::walk_directory(u32 lba, u32 length, const std::string& parent, int depth) {
  if (depth > kMaximumDepth) return;
  // The extent must lie inside the image before anything is allocated for it.
  const u64 offset = static_cast<u64>(lba) * kDiscSectorSize;
  // The first test keeps size_ - offset from wrapping. A directory outside the image keeps its
  // entry but has no children.
  if (offset > size_ || length > size_ - offset) return;
  // Must come before the overlap test, which would otherwise refuse a record that merely points
  // back at a walked directory.
  if (!walked_.insert(lba).second) return;
  if (length > kMaxDiscDirectoryBytes) {
    fail_damaged("a directory of " + std::to_string(length) + " bytes at sector " + std::to_string(lba) +
                 " (real ones hold a few KiB)");
  }
  const u64 first = lba;
  // Rounds up to whole sectors: 2049 bytes take two. An empty directory takes none and is not
  // recorded.
  const u64 end = first + (u64{length} + kDiscSectorSize - 1) / kDiscSectorSize;
  if (end > first) {
    // Recorded ranges never overlap, so only the neighbours on either side can collide. With [20,
    // 23) recorded, a new [22, 24) meets its predecessor, as 23 > 22, and sector 22 is reported.
    const auto after = directory_sectors_.lower_bound(first);
    const bool overlaps_next = after != directory_sectors_.end() && after->first < end;
    const bool overlaps_previous = after != directory_sectors_.begin() && std::prev(after)->second > first;
    if (overlaps_next || overlaps_previous) {
      fail_damaged("directories share sector " + std::to_string(overlaps_next ? after->first : first));
    }
    directory_sectors_.emplace(first, end);
  }
  tree_bytes_ += length;
  if (tree_bytes_ > kMaxDiscTreeBytes) {
    fail_damaged("its directories hold more than " + std::to_string(kMaxDiscTreeBytes >> 20) + " MiB");
  }

  std::vector<u8> buffer(length, 0);
  if (read(offset, buffer) != length) return;

  u64 at = 0;
  while (at < length) {
    const u32 record_length = buffer[at];
    if (record_length == 0) {
      // Records do not cross sectors, so a zero length means padding up to the next one: from 2000
      // the walk goes on at 2048.
      at = at / kDiscSectorSize * kDiscSectorSize + kDiscSectorSize;
      continue;
    }
    const u64 next = at + record_length;
    // Ends this directory only; the entries already read from it stay in the index.
    if (next > length || record_length < kMinimumRecordLength) return;
    const u8* record = buffer.data() + at;
    const u32 identifier_length = record[32];
    // An identifier running past its own record ends this directory: the
    // records after it cannot be trusted either.
    if (kIdentifierOffset + identifier_length > record_length) return;
    const u32 extent = little32(record + 2);
    const u32 data_length = little32(record + 10);
    const bool directory = (record[25] & 0x02) != 0;
    std::string identifier(reinterpret_cast<const char*>(record + kIdentifierOffset), identifier_length);

    // The one-byte names 0 and 1 stand for the directory itself and its parent. Indexing them
    // would add false children.
    if (!(identifier_length == 1 && (identifier[0] == '\0' || identifier[0] == '\x01'))) {
      if (const auto semicolon = identifier.find(';'); semicolon != std::string::npos) identifier.resize(semicolon);
      const std::string full = parent.empty() ? identifier : parent + "/" + identifier;
      const std::string key = normalise_disc_path(full);
      // A repeated path replaces the earlier entry, while children_ keeps both names.
      entries_[key] = Entry{extent, data_length, directory, identifier};
      if (++records_ > kMaxDiscEntries) {
        fail_damaged("it lists more than " + std::to_string(kMaxDiscEntries) + " files and directories");
      }
      children_[parent].push_back(identifier);
      // Passes the normalised key as the parent, because list looks children_ up by normalised
      // path.
      if (directory) walk_directory(extent, data_length, key, depth + 1);
    }
    at = next;
  }
}

std::optional<DiscImage::Entry> DiscImage::find(std::string_view path) const {
  const auto it = entries_.find(normalise_disc_path(path));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> DiscImage::list(std::string_view path) const {
  const auto it = children_.find(normalise_disc_path(path));
  if (it == children_.end()) return {};
  return it->second;
}

u64 DiscImage::read(u64 offset, std::span<u8> out) {
  if (offset >= size_) return 0;
  const u64 count = std::min<u64>(size_ - offset, out.size());
  // An earlier failed or short read leaves error bits set, and seekg would then fail.
  stream_.clear();
  stream_.seekg(static_cast<std::streamoff>(offset));
  if (!stream_) return 0;
  stream_.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(count));
  return static_cast<u64>(stream_.gcount());
}

}  // namespace tandril
