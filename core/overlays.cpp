/*
 * Matches guest code that a game copies into RAM with recompiled functions from host libraries.
 * load_overlay_libraries fills a list of records; a later miss at a guest address passes through
 * find_overlay_region to try_install_overlay, which hashes guest memory against those records and
 * either registers a library or dumps the region and remembers the miss. check_replaced_overlays
 * undoes an installation once the bytes change. The list and three maps keyed by region start are
 * process-wide and last until reset_overlay_state. Load libraries before the first miss, or it is
 * remembered against an incomplete list.
 */
#include "core/overlays.h"

#include <algorithm>
#include <iostream>
#include <system_error>

#include "base/env.h"
#include "base/error.h"
#include "base/hex.h"
#include "base/note_once.h"
#include "base/part_file.h"
#include "core/dynamic_library.h"
#include "core/game_profile.h"
#include "core/guest_memory.h"
#include "core/runtime.h"

namespace tandril {

namespace {

using velmora::hex_u32;

// Equal to kHeaderBytes in value but not in role: this is the length of the quick check, the other
// is the header length that overlay_image_hash adds to image_size.
constexpr u32 kFingerprintBytes = 64;
constexpr u32 kHeaderBytes = 64;
// Basis and prime must stay the ones fnv1a64 uses: guest_fnv1a64 may take either path for the same
// bytes, and both results are compared with one stored hash.
constexpr u64 kFnvOffsetBasis = 0xcbf29ce484222325ull;
constexpr u64 kFnvPrime = 0x100000001b3ull;

std::vector<OverlayCorpus>& corpora() {
  static std::vector<OverlayCorpus> list;
  return list;
}

// Region start to the installed record's hash.
std::map<u32, u64>& installed() {
  static std::map<u32, u64> map;
  return map;
}

// Region start to the fingerprint taken when it was installed or confirmed.
std::map<u32, u64>& installed_fingerprints() {
  static std::map<u32, u64> map;
  return map;
}

// Region start to the fingerprint taken when a miss was reported there.
std::map<u32, u64>& misses() {
  static std::map<u32, u64> map;
  return map;
}

// FNV-1a of length guest bytes at address; an unmapped byte throws.
u64 guest_fnv1a64(const GuestMemory& memory, u32 address, u64 length) {
  // A range that is contiguous in host memory is hashed directly. Otherwise the bytes are read one
  // at a time, with the address wrapping at 32 bits.
  if (const u8* bytes = memory.host_pointer_const(address, length); bytes != nullptr) {
    return fnv1a64(bytes, static_cast<std::size_t>(length));
  }
  u64 hash = kFnvOffsetBasis;
  for (u64 i = 0; i < length; ++i) {
    hash ^= memory.read8(static_cast<u32>(address + i));
    hash *= kFnvPrime;
  }
  return hash;
}

// The end of [start, start + size), kept inside the 32-bit address space.
u32 range_end(u32 start, u32 size) {
  // Added in 64 bits so that a sum past the top is clamped, not wrapped: 0xFFFFFF00 + 0x200 gives
  // 0xFFFFFFFF, where a 32-bit sum would give 0x100, an end below the start.
  const u64 end = static_cast<u64>(start) + size;
  return end > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(end);
}

std::string file_name_of(const std::filesystem::path& path) { return path.filename().string(); }

}  // namespace

// ---- Loading ----

void load_overlay_libraries(const std::filesystem::path& program_overlays_folder) {
  std::filesystem::path folder;
  // An empty value counts as unset and falls through to the program's folder. A relative one ends
  // the function without trying that folder.
  if (const char* value = velmora::env_value("OVERLAY_DIR"); value != nullptr && value[0] != '\0') {
    // A relative folder would load whatever libraries happen to lie in the
    // working directory, and a library runs code as soon as it is loaded.
    folder = value;
    if (!folder.is_absolute()) {
      std::cerr << "[overlay] no overlay libraries: " << velmora::env_name("OVERLAY_DIR") << " must name a folder by "
                << "its absolute path, not \"" << value << "\"\n";
      return;
    }
  } else if (!program_overlays_folder.empty()) {
    folder = program_overlays_folder;
  } else {
    std::cerr << "[overlay] no overlay libraries: the program's own folder is unknown and "
              << velmora::env_name("OVERLAY_DIR") << " is not set\n";
    return;
  }

  std::error_code error;
  std::filesystem::directory_iterator it(folder, error);
  if (error) {
    std::cerr << "[overlay] no overlay libraries in " << folder.string() << '\n';
    return;
  }
  std::vector<std::filesystem::path> paths;
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    // A separate error code, so an entry whose kind cannot be read is passed over without ending
    // the listing.
    std::error_code kind_error;
    if (!it->is_regular_file(kind_error)) continue;
    const std::string extension = it->path().extension().string();
    if (extension == ".so" || extension == ".dylib" || extension == ".dll") paths.push_back(it->path());
  }
  // Directory order is unspecified. Sorting fixes the load order, which decides between two
  // records that match the same image, since the installers take the first match.
  std::sort(paths.begin(), paths.end());
  for (const std::filesystem::path& path : paths) load_overlay_library(path);
  std::cout << "Overlay corpora: " << corpora().size() << " from " << folder.string() << std::endl;
}

bool load_overlay_library(const std::filesystem::path& path) {
  const std::string file = file_name_of(path);
  std::string error;
  std::error_code absolute_error;
  // Made absolute because a bare file name can send the platform's loader searching its own
  // library folders. If that fails, the path is tried as given.
  const std::filesystem::path absolute = std::filesystem::absolute(path, absolute_error);
  void* library = open_dynamic_library(absolute_error ? path : absolute, error);
  if (library == nullptr) {
    std::cerr << "[overlay] cannot load " << file << ": error " << error << '\n';
    return false;
  }
  auto info = reinterpret_cast<OverlayInfoFunction>(find_library_symbol(library, "velmora_overlay_info"));
  auto register_function =
      reinterpret_cast<OverlayRegisterFunction>(find_library_symbol(library, "velmora_register_overlay"));
  const char* alias = velmora::game_profile().overlay_alias;
  // When either export is missing, both are looked up again under the game profile's prefix, so
  // the pair always comes from one naming scheme.
  if ((info == nullptr || register_function == nullptr) && alias != nullptr && alias[0] != '\0') {
    const std::string prefix = alias;
    info = reinterpret_cast<OverlayInfoFunction>(find_library_symbol(library, (prefix + "_overlay_info").c_str()));
    register_function =
        reinterpret_cast<OverlayRegisterFunction>(find_library_symbol(library, (prefix + "_register_overlay").c_str()));
  }
  if (info == nullptr || register_function == nullptr) {
    std::cerr << "[overlay] " << file << " is not an overlay library\n";
    return false;
  }
  const OverlayInfo* record = info();
  // The version is tested before the other fields are read, because their layout is only agreed on
  // for kOverlayInfoVersion.
  if (record == nullptr || record->version != kOverlayInfoVersion) {
    std::cerr << "[overlay] " << file << " was built for a different host\n";
    return false;
  }
  if (record->name == nullptr) {
    // The name is required; a record without one cannot be reported.
    std::cerr << "[overlay] " << file << " is not an overlay library (its record has no name)\n";
    return false;
  }
  // The library stays open: register_function points into its code and is called much later. The
  // name is copied into the record's own string.
  corpora().push_back(
      OverlayCorpus{record->name, record->address, record->size, record->image_size, record->hash, register_function});
  return true;
}

const std::vector<OverlayCorpus>& overlay_corpora() { return corpora(); }

// ---- Fingerprints ----

u64 overlay_fingerprint(const GuestMemory& memory, u32 address) {
  return guest_fnv1a64(memory, address, kFingerprintBytes);
}

// Hashes image_size + 64 bytes, header included: an image_size of 0x1000 covers 0x1040 bytes.
// install_overlay_for_image hashes exactly image_size bytes, so a record's hash suits only one of
// the two installers.
u64 overlay_image_hash(const GuestMemory& memory, const OverlayCorpus& corpus) {
  return guest_fnv1a64(memory, corpus.address, static_cast<u64>(corpus.image_size) + kHeaderBytes);
}

// ---- Installing and checking ----

std::optional<OverlayRegion> find_overlay_region(u32 pc) {
  const std::span<const u32> bounds = velmora::overlay_region_bounds();
  if (bounds.size() < 2) return std::nullopt;
  // Neighbouring bounds form adjacent half-open regions. With bounds 0x08900000, 0x08A00000 and
  // 0x08B00000, pc 0x08A00000 falls in the second region and pc 0x08B00000 in none. A region whose
  // lower bound is 0 counts as no overlay region.
  for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
    if (pc >= bounds[k] && pc < bounds[k + 1]) {
      if (bounds[k] == 0) return std::nullopt;
      return OverlayRegion{bounds[k], bounds[k + 1]};
    }
  }
  return std::nullopt;
}

bool try_install_overlay(Runtime& runtime, u32 pc) {
  const std::optional<OverlayRegion> region = find_overlay_region(pc);
  if (!region) return false;
  const u32 start = region->start;
  const GuestMemory& memory = runtime.memory();
  // The same first 64 bytes as at the last miss mean the same unknown overlay, so the full hashes
  // and the dump are not repeated. New bytes or forget_overlay_misses reopen the question.
  if (auto miss = misses().find(start); miss != misses().end() && overlay_fingerprint(memory, start) == miss->second) {
    return false;
  }
  for (const OverlayCorpus& corpus : corpora()) {
    if (corpus.address != start || overlay_image_hash(memory, corpus) != corpus.hash) continue;
    // True would send the run back to pc although nothing new was registered, and it would stop
    // there again.
    if (auto it = installed().find(start); it != installed().end() && it->second == corpus.hash) return false;
    // Old functions go first: done after the registration, this would remove the new library's
    // functions as well.
    runtime.unregister_range(start, range_end(start, corpus.size));
    corpus.register_function(&runtime);
    installed()[start] = corpus.hash;
    installed_fingerprints()[start] = overlay_fingerprint(memory, start);
    std::cout << "[overlay] installed " << corpus.name << " (" << corpus.size / 1024 << " KiB) at " << hex_u32(start)
              << std::endl;
    return true;
  }
  const std::optional<OverlayHeader> header = read_overlay_header(memory, start);
  note_once("overlay-miss:" + hex_u32(start), "[overlay] no recompiled corpus for " +
                                                  (header ? header->name : std::string("the overlay")) + " loaded at " +
                                                  hex_u32(start));
  dump_overlay(memory, start, region->end);
  // Recorded only after the dump, so a dump that throws leaves no miss behind and the region is
  // examined again next time.
  misses()[start] = overlay_fingerprint(memory, start);
  return false;
}

// Nothing is unregistered or entered in installed() here, so check_replaced_overlays does not
// watch an image registered this way.
bool install_overlay_for_image(Runtime& runtime, u32 address, std::span<const u8> image) {
  const u64 hash = fnv1a64(image.data(), image.size());
  for (const OverlayCorpus& corpus : corpora()) {
    if (corpus.address == address && corpus.image_size == image.size() && corpus.size == image.size() &&
        corpus.hash == hash) {
      corpus.register_function(&runtime);
      return true;
    }
  }
  return false;
}

void check_replaced_overlays(Runtime& runtime) {
  const GuestMemory& memory = runtime.memory();
  for (auto it = installed().begin(); it != installed().end();) {
    const u32 start = it->first;
    const OverlayCorpus* record = nullptr;
    for (const OverlayCorpus& corpus : corpora()) {
      if (corpus.address == start && corpus.hash == it->second) record = &corpus;
    }
    if (record == nullptr) {
      installed_fingerprints().erase(start);
      it = installed().erase(it);
      continue;
    }
    const u64 fingerprint = overlay_fingerprint(memory, start);
    const auto stored = installed_fingerprints().find(start);
    // The quick test: 64 unchanged bytes keep the overlay without hashing the whole image. A
    // region with no stored fingerprint compares against 0, which in practice leads to the full
    // hash.
    if (fingerprint == (stored == installed_fingerprints().end() ? 0 : stored->second)) {
      ++it;
      continue;
    }
    // The full hash has the last word. If it still matches, the overlay stays and the new
    // fingerprint becomes the one to compare with.
    if (overlay_image_hash(memory, *record) == record->hash) {
      installed_fingerprints()[start] = fingerprint;
      ++it;
      continue;
    }
    runtime.unregister_range(start, range_end(start, record->size));
    std::cout << "[overlay] " << record->name << " was replaced in " << hex_u32(start) << std::endl;
    installed_fingerprints().erase(start);
    it = installed().erase(it);
  }
}

void forget_overlay_misses() { misses().clear(); }

bool overlay_unsupported_instruction_hook(Runtime* runtime, AllegrexContext*, u32 pc, u32) {
  const std::optional<OverlayRegion> region = find_overlay_region(pc);
  if (!region) return false;
  // Must run before the lookup below, or the entry of an overlay already overwritten would hide
  // the new code in its region. If an entry remains, the instruction belongs to the installed
  // overlay and installing cannot help.
  check_replaced_overlays(*runtime);
  if (installed().contains(region->start)) return false;
  return try_install_overlay(*runtime, pc);
}

const std::map<u32, u64>& installed_overlays() { return installed(); }

// ---- Headers and dumps ----

std::optional<OverlayHeader> read_overlay_header(const GuestMemory& memory, u32 start) {
  std::vector<u8> bytes(kHeaderBytes);
  memory.copy_out(start, bytes);
  auto word = [&bytes](std::size_t at) {
    return static_cast<u32>(bytes[at]) | static_cast<u32>(bytes[at + 1]) << 8 | static_cast<u32>(bytes[at + 2]) << 16 |
           static_cast<u32>(bytes[at + 3]) << 24;
  };
  // The load address is compared too, so a header copied to a place it was not built for is not
  // accepted.
  if (bytes[0] != 'M' || bytes[1] != 'W' || bytes[2] != 'o' || bytes[3] != '3' || word(8) != start) {
    return std::nullopt;
  }
  OverlayHeader header;
  // Summed in 64 bits so that two large lengths cannot wrap: 0x1000 and 0x200 give 0x1240 with the
  // header.
  header.length = static_cast<u64>(word(12)) + word(16) + kHeaderBytes;
  // The name ends at a zero byte or after 32 characters, when it fills the header to its end.
  for (std::size_t i = 32; i < kHeaderBytes && bytes[i] != 0; ++i) header.name.push_back(static_cast<char>(bytes[i]));
  return header;
}

void dump_overlay(const GuestMemory& memory, u32 start, u32 end) {
  const char* folder_text = velmora::env_value("DUMP_OVERLAYS");
  if (folder_text == nullptr || folder_text[0] == '\0') {
    note_once("overlay-dump-hint", "[overlay] set " + velmora::env_name("DUMP_OVERLAYS") +
                                       "=<dir> to dump the loaded overlay for recompilation");
    return;
  }
  std::vector<u8> bytes;
  const std::optional<OverlayHeader> header = read_overlay_header(memory, start);
  // A believable header gives the exact length, and trailing zeros inside it are kept. Without one
  // the whole region is taken and its zero tail cut off.
  if (header && header->length != 0 && memory.valid(start, header->length)) {
    bytes = copy_guest_bytes(memory, start, static_cast<u32>(header->length));
  } else if (end > start) {
    bytes = copy_guest_bytes(memory, start, end - start);
    while (!bytes.empty() && bytes.back() == 0) bytes.pop_back();
  }
  if (bytes.empty()) {
    std::cerr << "[overlay] slot " << hex_u32(start) << " is empty\n";
    return;
  }
  const std::filesystem::path folder = folder_text;
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  // Named by region start alone, so a later dump from the same region replaces the earlier file.
  const std::filesystem::path path = folder / ("overlay_" + hex_u32(start).substr(2) + ".bin");
  // Under the name plus ".part", then moved over the file: never through a
  // link, never half-written under the final name.
  if (velmora::replace_file(path, bytes)) throw Error("Cannot write overlay dump: " + path.string());
  std::cout << "[overlay] dumped " << bytes.size() / 1024 << " KiB to " << path.string() << '\n'
            << "[overlay] recompile it with: tools/add_overlay <build_dir> " << path.string() << ' ' << hex_u32(start)
            << std::endl;
}

// Clears the records only. Functions already registered with a Runtime stay registered there.
void reset_overlay_state() {
  corpora().clear();
  installed().clear();
  installed_fingerprints().clear();
  misses().clear();
}
}  // namespace tandril
