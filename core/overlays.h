#pragma once

// Overlay libraries: host dynamic libraries, built apart from the program,
// that carry the recompiled functions of one guest code image the game loads
// at run time (an overlay copied into a fixed region of RAM, or a module), and
// a record saying where that image lives and how to recognise it. They are
// loaded once at boot; the matching one is installed when execution reaches
// code without a recompiled function, and dropped again when the game copies
// other code over it. Everything here runs on the emulation thread.
//
// The hooks that tie this to the dispatcher, the interpreter and the module
// manager are installed by the kernel's install_overlay_hooks.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/context.h"

namespace tandril {

class GuestMemory;
class Runtime;

// The record an overlay library describes itself with; laid out by the
// library, read once at load.
struct OverlayInfo {
  u32 version;     // must be kOverlayInfoVersion
  u32 address;     // guest address where the image starts
  u32 size;        // bytes of guest code the library's functions cover
  u32 image_size;  // bytes of the image the fingerprint covers
  u64 hash;        // FNV-1a of the image bytes
  const char* name;
};

static_assert(offsetof(OverlayInfo, version) == 0);
static_assert(offsetof(OverlayInfo, address) == 4);
static_assert(offsetof(OverlayInfo, size) == 8);
static_assert(offsetof(OverlayInfo, image_size) == 12);
static_assert(offsetof(OverlayInfo, hash) == 16);
static_assert(offsetof(OverlayInfo, name) == 24);

inline constexpr u32 kOverlayInfoVersion = 2;

// The two exports of an overlay library.
using OverlayInfoFunction = const OverlayInfo* (*)();
using OverlayRegisterFunction = void (*)(Runtime*);

// One accepted library; kept for the rest of the process.
struct OverlayCorpus {
  std::string name;
  u32 address = 0;
  u32 size = 0;
  u32 image_size = 0;
  u64 hash = 0;
  OverlayRegisterFunction register_function = nullptr;
};

// The header the game's overlays carry in their first 64 bytes.
struct OverlayHeader {
  u64 length = 0;  // both lengths plus the 64 header bytes
  std::string name;
};

// ---- Loading ----

// Loads every library of the overlay folder: the folder the OVERLAY_DIR
// switch names (by its absolute path; a relative one loads nothing), else
// program_overlays_folder (the program's own overlays folder). Without either
// nothing is loaded: native code never comes from the working directory.
void load_overlay_libraries(const std::filesystem::path& program_overlays_folder);
// Loads one library and keeps its record when it qualifies; true when it did.
bool load_overlay_library(const std::filesystem::path& path);
// The accepted libraries in load order.
const std::vector<OverlayCorpus>& overlay_corpora();

// ---- Fingerprints ----

// FNV-1a of the 64 guest bytes at address.
u64 overlay_fingerprint(const GuestMemory& memory, u32 address);
// FNV-1a of the record's image size plus 64 guest bytes at its address.
u64 overlay_image_hash(const GuestMemory& memory, const OverlayCorpus& corpus);

// ---- Installing and checking ----

// The region [start, end) of the game profile's overlay bounds that holds pc.
struct OverlayRegion {
  u32 start = 0;
  u32 end = 0;
};
std::optional<OverlayRegion> find_overlay_region(u32 pc);

// At a miss in an overlay region: installs the library whose image matches
// the bytes there, or reports (once) and dumps the region. True when
// functions were registered.
bool try_install_overlay(Runtime& runtime, u32 pc);
// For a module's code first reached: registers the first library whose
// address equals address, whose size and image size equal the span's length
// and whose hash is the span's FNV-1a. Prints nothing.
bool install_overlay_for_image(Runtime& runtime, u32 address, std::span<const u8> image);
// Drops installed overlays whose bytes were replaced (at every flip and at the
// instruction-cache functions).
void check_replaced_overlays(Runtime& runtime);
// Forgets the misses already reported, so their regions are examined again.
void forget_overlay_misses();
// Forgets the loaded overlay corpora (their libraries stay loaded), the
// installed regions and the reported misses.
void reset_overlay_state();
// Asked before an unsupported instruction at pc stops the run; true when an
// overlay was installed for pc's region, so the run goes on at pc.
bool overlay_unsupported_instruction_hook(Runtime* runtime, AllegrexContext* context, u32 pc, u32 word);

// Region start to the hash of the library installed there.
const std::map<u32, u64>& installed_overlays();

// ---- Headers and dumps ----

// The header at start when both its magic and its load address match.
std::optional<OverlayHeader> read_overlay_header(const GuestMemory& memory, u32 start);
// Writes the overlay at start (or the region [start, end) without its
// trailing zero bytes) into the DUMP_OVERLAYS folder; without that switch
// prints the hint once. Throws Error when the file cannot be written.
void dump_overlay(const GuestMemory& memory, u32 start, u32 end);

}  // namespace tandril
