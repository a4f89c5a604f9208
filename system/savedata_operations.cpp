// LOAD, SAVE, DELETE, LIST and SIZES: the savedata utility's operations on
// the save-data store, each run at once for one request block.

#include <time.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "base/paths.h"
#include "core/guest_memory.h"
#include "kernel/boot/hle_registrar.h"
#include "system/savedata.h"

namespace velmora {

using tandril::GuestMemory;
namespace fs = std::filesystem;
namespace block = savedata_block;

namespace {

constexpr std::uint32_t kTitleBytes = 128;
// The guest buffer lengths for the detail text here and for both titles above. Loading writes and
// saving reads with the same two limits, so a text that was loaded can be saved again under the
// same bound.
constexpr std::uint32_t kDetailBytes = 1024;
constexpr std::uint32_t kSizeTextBytes = 8;
// One listing entry: a 4-byte mode, three 16-byte time records and a 20-byte name, 4 + 48 + 20 =
// 72. savedata_list writes at offsets 0, 4, 20, 36 and 52, so a change to any part moves this
// total too.
constexpr std::uint32_t kListingEntryBytes = 72;
constexpr std::uint32_t kFolderMode = 0x11FF;
constexpr std::uint32_t kClusterBytes = 32768;
// Free space is a fixed answer, not measured from the host disk. The figures must agree with each
// other: 32768 clusters of 32768 bytes are 1073741824 bytes, which is the 1048576 KB below.
constexpr std::uint32_t kFreeClusters = 32768;
constexpr std::uint32_t kFreeKb = 1048576;
// A cut-off tail shorter than this that holds only zero bytes is padding.
constexpr std::size_t kPaddingBytes = 16;

// count bytes at address; a range outside guest memory raises the guest
// memory error before anything is reserved.
std::vector<std::uint8_t> guest_bytes(const GuestMemory& memory, std::uint32_t address, std::uint32_t count) {
  if (!memory.valid(address, count)) memory.locate(address, count);  // throws the guest-memory error
  std::vector<std::uint8_t> bytes(count);
  memory.copy_out(address, bytes);
  return bytes;
}

std::string folder_text(const fs::path& root, const SaveRequest& request) {
  return path_to_utf8(save_folder_path(root, request));
}

// A 16-byte time record of a local time.
void write_time_record(GuestMemory& memory, std::uint32_t address, const std::tm& time) {
  // std::tm counts years from 1900 and months from 0, while the record holds the calendar values:
  // tm_year 125 and tm_mon 0 are stored as 2025 and 1.
  memory.store16(address, static_cast<std::uint16_t>(time.tm_year + 1900));
  memory.store16(address + 2, static_cast<std::uint16_t>(time.tm_mon + 1));
  memory.store16(address + 4, static_cast<std::uint16_t>(time.tm_mday));
  memory.store16(address + 6, static_cast<std::uint16_t>(time.tm_hour));
  memory.store16(address + 8, static_cast<std::uint16_t>(time.tm_min));
  memory.store16(address + 10, static_cast<std::uint16_t>(time.tm_sec));
  // The time comes from whole seconds, so the record's last word has no fraction to carry and is
  // cleared rather than left with old guest bytes.
  memory.store32(address + 12, 0);
}

// The file clock may have its own epoch and tick length, so the time is moved to the system clock
// and cast to that clock's duration before to_time_t can take it.
std::tm local_time(fs::file_time_type time) {
  const auto system = std::chrono::file_clock::to_sys(time);
  const std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(system));
  std::tm local{};
  ::tzset();  // the zone may have changed since the last call
  ::localtime_r(&seconds, &local);
  return local;
}

struct ListedSave {
  std::string rest;  // the folder name after the game name
  fs::file_time_type modified;
};

bool matches_pattern(const std::string& rest, const std::string& pattern) {
  if (rest.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (pattern[i] != '?' && pattern[i] != rest[i]) return false;
  }
  return true;
}

// Rounds up, so a started unit counts as whole: 32769 bytes in units of 32768 give 2, and 0 gives
// 0. The sum is taken in 64 bits and only the quotient is narrowed.
std::uint32_t ceil_div(std::uint64_t value, std::uint64_t unit) {
  return static_cast<std::uint32_t>((value + unit - 1) / unit);
}

}  // namespace

std::vector<std::uint8_t> read_file_data(const GuestMemory& memory, std::uint32_t record) {
  const std::uint32_t address = memory.read32(record);
  const std::uint32_t capacity = memory.read32(record + 4);
  const std::uint32_t size = memory.read32(record + 8);
  const std::uint32_t count = std::min(size, capacity);
  if (address == 0 || count == 0) return {};
  return guest_bytes(memory, address, count);
}

// Division drops the remainder, so 1535 KB reads "1 MB". The largest 32-bit value gives "4095 GB",
// seven characters, which with the terminator just fills the 8-byte field; "1023 KB" and "1023 MB"
// are as long.
void write_size_text(GuestMemory& memory, std::uint32_t address, std::uint32_t kb) {
  std::string text;
  if (kb < 1024) {
    text = std::to_string(kb) + " KB";
  } else if (kb < 1048576) {
    text = std::to_string(kb / 1024) + " MB";
  } else {
    text = std::to_string(kb / 1048576) + " GB";
  }
  tandril::write_guest_string(memory, address, text, kSizeTextBytes);
}

std::uint32_t savedata_load(GuestMemory& memory, std::uint32_t params, const std::string& save_name) {
  const SaveRequest request = read_save_request(memory, params, save_name);
  const std::uint32_t buffer = memory.read32(params + block::kBuffer);
  const std::uint32_t capacity = memory.read32(params + block::kBufferSize);
  if (request.game_name.empty() || request.file_name.empty() || buffer == 0) return kSavedataBadLoad;
  if (refuse_save_names(request, true)) return kSavedataBadLoad;

  // No busy flag is asked for here, because the load on the returned root reports a save in use
  // through its own status.
  const fs::path root = find_save_root(request);
  SaveResult read = load_save_with_fallback(root, request);
  const std::string folder = folder_text(root, request);
  // The three failures return before anything is written to the block or the buffer, so the game's
  // memory stays as it was apart from the result word that the caller stores. They stay separate
  // because the game may act differently on each code.
  if (read.status == kSaveBusy) {
    std::cerr << "[savedata] cannot load from " << folder << " now: " << read.message << "\n";
    return kSavedataLoadAccess;
  }
  if (read.status == kSaveMissing) {
    std::cerr << "[savedata] no save data in " << folder << "\n";
    return kSavedataNoData;
  }
  if (read.status == kSaveBroken) {
    std::cerr << "[savedata] broken save in " << folder << ": " << read.message << "\n";
    return kSavedataBroken;
  }
  const std::vector<std::uint8_t>& data = read.content.data;
  // A save larger than the buffer is cut to fit and still counts as loaded. The data size field
  // receives the number of bytes copied, not the size of the stored file: 1040 bytes into a buffer
  // of 1030 report 1030.
  const std::size_t count = std::min<std::size_t>(capacity, data.size());
  memory.copy_in(buffer, std::span(data.data(), count));
  memory.store32(params + block::kDataSize, static_cast<std::uint32_t>(count));
  tandril::write_guest_string(memory, params + block::kTitle, read.content.title, kTitleBytes);
  tandril::write_guest_string(memory, params + block::kSavedataTitle, read.content.savedata_title, kTitleBytes);
  tandril::write_guest_string(memory, params + block::kDetail, read.content.detail, kDetailBytes);

  std::cerr << "[savedata] loaded " << count << " bytes from " << folder;
  if (!read.message.empty()) std::cerr << ": " << read.message;
  std::cerr << "\n";
  if (data.size() > capacity) {
    // Decides only whether the cut is logged. With 1040 bytes and room for 1030, a tail of ten
    // zero bytes passes silently; one nonzero byte among them, or a tail of 16 or more, is
    // reported. The size test comes first, so a long tail is never scanned.
    const bool padding = data.size() - capacity < kPaddingBytes &&
                         std::all_of(data.begin() + capacity, data.end(), [](std::uint8_t b) { return b == 0; });
    if (!padding) {
      std::cerr << "[savedata] " << request.file_name << " holds " << data.size() << " bytes; the buffer takes "
                << capacity << "\n";
    }
  }
  return 0;
}

std::uint32_t savedata_save(GuestMemory& memory, std::uint32_t params, const std::string& save_name) {
  const SaveRequest request = read_save_request(memory, params, save_name);
  const std::uint32_t buffer = memory.read32(params + block::kBuffer);
  const std::uint32_t size = memory.read32(params + block::kDataSize);
  if (request.game_name.empty() || request.file_name.empty() || buffer == 0) return kSavedataBadSave;
  if (refuse_save_names(request, true)) return kSavedataBadSave;

  SaveContent content;
  // The length saved is the block's data size, not its buffer size. Everything is copied out of
  // guest memory before write_save runs, so a bad data or picture address raises its error while
  // the store is still untouched.
  content.data = guest_bytes(memory, buffer, size);
  content.title = tandril::read_guest_string(memory, params + block::kTitle, kTitleBytes);
  content.savedata_title = tandril::read_guest_string(memory, params + block::kSavedataTitle, kTitleBytes);
  content.detail = tandril::read_guest_string(memory, params + block::kDetail, kDetailBytes);
  content.parental_level = memory.read8(params + block::kParentalLevel);
  content.icon0 = read_file_data(memory, params + block::kIcon0);
  content.icon1 = read_file_data(memory, params + block::kIcon1);
  content.pic1 = read_file_data(memory, params + block::kPic1);
  content.snd0 = read_file_data(memory, params + block::kSnd0);

  // Saves go to the registered root alone, without find_save_root. A save that was loaded from
  // another program's location is thus written to the game's own store, and later loads find it
  // there first.
  const fs::path& root = savedata_state().root;
  std::string error;
  if (!write_save(root, request, content, error)) {
    std::cerr << "[savedata] save failed: " << error << "\n";
    return kSavedataSaveFailed;
  }
  std::cerr << "[savedata] saved " << size << " bytes to " << folder_text(root, request) << "\n";
  return 0;
}

std::uint32_t savedata_delete(GuestMemory& memory, std::uint32_t params, const std::string& save_name) {
  const SaveRequest request = read_save_request(memory, params, save_name);
  // Also a request that names no save at all: that would be the save-data
  // folder itself.
  if (refuse_save_names(request, false)) return kSavedataDeleteNone;
  // Deletion also stays within the registered root, so a save that loading can find in another
  // program's location is never removed from there.
  const fs::path& root = savedata_state().root;
  bool busy = false;
  if (!delete_save(root, request, &busy)) return busy ? kSavedataDeleteAccess : kSavedataDeleteNone;
  std::cerr << "[savedata] deleted " << folder_text(root, request) << "\n";
  return 0;
}

std::uint32_t savedata_list(GuestMemory& memory, std::uint32_t params) {
  const std::uint32_t listing = memory.read32(params + block::kListing);
  // The listing header is three words: the capacity at +0, the count written back at +4 and the
  // address of the entries at +8.
  if (listing == 0 || !memory.valid(listing, 12)) return kSavedataBadLoad;
  const std::uint32_t capacity = memory.read32(listing);
  const std::uint32_t entries = memory.read32(listing + 8);
  const std::string game = tandril::read_guest_string(memory, params + block::kGameName, block::kGameNameBytes);
  const std::string pattern = read_save_name(memory, params + block::kSaveName);

  std::vector<ListedSave> matches;
  std::error_code error;
  // The error code form keeps a save-data folder that is absent or cannot be opened from throwing.
  // The list is then empty, the count is written as 0 and the request succeeds.
  fs::directory_iterator it(savedata_folder(savedata_state().root), error);
  if (!error) {
    for (const fs::directory_iterator end; it != end; it.increment(error)) {
      if (error) break;
      std::error_code entry_error;
      // A failed query answers false, so an entry that vanishes or cannot be read during the scan
      // is skipped and the rest are still listed.
      if (!it->is_directory(entry_error)) continue;
      const std::string name = path_to_utf8(it->path().filename());
      // The store's own folders (.previous and the like) are never a save.
      if (!is_plain_save_folder_name(name) || !name.starts_with(game)) continue;
      // The game gets back only the part it calls the save name: for the game name "GAME1" the
      // folder "GAME1SAVE01" is matched and listed as "SAVE01".
      std::string rest = name.substr(game.size());
      if (!matches_pattern(rest, pattern)) continue;
      const fs::file_time_type modified = it->last_write_time(entry_error);
      // A save whose time cannot be read is still listed, with the file clock's epoch as its time.
      matches.push_back({std::move(rest), entry_error ? fs::file_time_type{} : modified});
    }
  }
  // The host gives directory entries in no set order. Sorting by name keeps the list the same from
  // one request to the next, and decides which saves are left out when the capacity is too small.
  std::sort(matches.begin(), matches.end(), [](const ListedSave& a, const ListedSave& b) {
    if (a.rest != b.rest) return a.rest < b.rest;
    return a.modified < b.modified;
  });

  std::uint32_t written = 0;
  for (const ListedSave& save : matches) {
    const std::uint32_t entry = entries + written * kListingEntryBytes;
    // Stops at the game's capacity, at a null entry address or at the first entry outside guest
    // memory. That shortens the list instead of raising a memory error, and the entries already
    // written stay valid.
    if (written >= capacity || entries == 0 || !memory.valid(entry, kListingEntryBytes)) break;
    const std::tm time = local_time(save.modified);
    memory.store32(entry, kFolderMode);
    // Only the modification time is at hand, so it fills all three records.
    write_time_record(memory, entry + 4, time);
    write_time_record(memory, entry + 20, time);
    write_time_record(memory, entry + 36, time);
    tandril::write_guest_string(memory, entry + 52, save.rest, block::kNameBytes);
    ++written;
  }
  memory.store32(listing + 4, written);
  if (trace_savedata()) {
    std::cerr << "[savedata] LIST " << game << pattern << ": " << written << " of " << matches.size()
              << " matching saves\n";
  }
  return 0;
}

// Answers up to three separate questions, each through its own address in the block; a zero
// address skips that part. Only the used-space part can change the result code.
std::uint32_t savedata_sizes(GuestMemory& memory, std::uint32_t params) {
  if (const std::uint32_t free = memory.read32(params + block::kFreeSpace); free != 0) {
    memory.store32(free, kClusterBytes);
    memory.store32(free + 4, kFreeClusters);
    memory.store32(free + 8, kFreeKb);
    write_size_text(memory, free + 12, kFreeKb);
  }

  std::uint32_t result = 0;
  if (const std::uint32_t used = memory.read32(params + block::kUsedSpace); used != 0) {
    SaveRequest request;
    // The names come from the used-space record, not from the parameter block: the game name at +0
    // and the save name at +16, with the answers starting at +36.
    request.game_name = tandril::read_guest_string(memory, used, block::kGameNameBytes);
    request.save_name = read_save_name(memory, used + 16);
    // A name the store refuses names no save: it counts as missing. Saves in
    // use by another run are counted as they stand, but not answered as
    // missing: one may be half-way through a move.
    bool busy = false;
    const std::uint64_t bytes =
        refuse_save_names(request, false) ? 0 : save_folder_bytes(find_save_root(request, &busy), request);
    // KB and clusters are each rounded up from the byte count: 40000 bytes give 40 KB and 2
    // clusters, not the 64 KB those clusters span.
    const std::uint32_t kb = ceil_div(bytes, 1024);
    memory.store32(used + 36, ceil_div(bytes, kClusterBytes));
    memory.store32(used + 40, kb);
    write_size_text(memory, used + 44, kb);
    memory.store32(used + 52, kb);
    write_size_text(memory, used + 56, kb);
    // Busy is tested first, so a count taken while another run holds the saves is never given as
    // final, whether it is zero or not.
    result = busy ? kSavedataSizesAccess : bytes != 0 ? 0 : kSavedataNoSize;
  }

  if (const std::uint32_t required = memory.read32(params + block::kRequiredSpace); required != 0) {
    std::uint64_t total = static_cast<std::uint32_t>(memory.read32(params + block::kDataSize) + 16);
    for (const std::uint32_t record : {block::kIcon0, block::kIcon1, block::kPic1, block::kSnd0}) {
      // Adds the size word of each file-data record as it stands. Unlike read_file_data, this
      // neither caps it by the capacity nor looks at the address.
      total += memory.read32(params + record + 8);
    }
    // Adds 0x2000 bytes to the total and rounds up to whole clusters, since 0x9FFF is 0x2000 +
    // 0x7FFF. A total of 24576 still fits one cluster; 24577 needs two.
    const auto clusters = static_cast<std::uint32_t>((total + 0x9FFF) / 0x8000);
    // One cluster is 32 KB, so here, unlike in the used-space part, the KB figure covers whole
    // clusters.
    const std::uint32_t kb = clusters * 32;
    memory.store32(required, clusters);
    memory.store32(required + 4, kb);
    write_size_text(memory, required + 8, kb);
    memory.store32(required + 16, kb);
    write_size_text(memory, required + 20, kb);
  }
  return result;
}

}  // namespace velmora
