#pragma once

// Reading and loading PSP executables: ELF32 little-endian MIPS files, either
// placed at their own addresses or, for relocatable modules (PRX, ELF type
// 0xFFA0), at a load base with the PSP relocations applied. Every field of
// the file is treated as hostile: nothing is read outside the file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"

namespace tandril {

class GuestMemory;

// The ELF type of a PSP relocatable module.
inline constexpr u16 kPspPrxType = 0xFFA0;
// The section type of PSP relocation tables.
inline constexpr u32 kPspRelocationSectionType = 0x700000A0;

// One ELF32 program header, fields in their standard order.
struct PspProgramHeader {
  u32 type = 0;
  u32 offset = 0;
  u32 vaddr = 0;
  u32 paddr = 0;
  u32 filesz = 0;
  u32 memsz = 0;
  u32 flags = 0;
  u32 align = 0;
};

// One ELF32 section header with its name resolved.
struct PspSection {
  std::string name;
  u32 type = 0;
  u32 flags = 0;
  u32 addr = 0;
  u32 offset = 0;
  u32 size = 0;
  u32 link = 0;
  u32 info = 0;
  u32 addralign = 0;
  u32 entsize = 0;
};

// The module-information record as found in guest memory after loading.
struct PspModuleInfo {
  u16 attributes = 0;
  u8 version[2] = {0, 0};
  std::string name;
  u32 gp = 0;
  u32 exports_start = 0;
  u32 exports_end = 0;
  u32 imports_start = 0;
  u32 imports_end = 0;
  u32 address = 0;  // where the record itself lies
};

// One imported function.
struct PspImport {
  std::string module;
  u32 nid = 0;
  u32 stub_address = 0;
};

// What relocating a module did, summed over all relocation sections.
struct PspRelocationCounts {
  std::int32_t seen = 0;
  std::int32_t words = 0;        // 32-bit words
  std::int32_t jumps = 0;        // 26-bit jump targets
  std::int32_t high_halves = 0;  // paired high 16 bits
  std::int32_t low_halves = 0;   // low 16 bits
  std::int32_t unsupported = 0;  // entries of a type not handled
  std::int32_t skipped = 0;      // entries that could not be applied
  // Of the skipped: entries whose target lies outside the image's own loaded
  // segments (a module may only relocate itself).
  std::int32_t outside = 0;
};

// The guest range [begin, end) that an image's loadable segments span.
struct PspImageRange {
  u32 begin = 0;
  u32 end = 0;
};

// Limits on an import table: real executables import a few hundred functions
// from a few dozen libraries; a crafted table may declare 65,535 functions
// per entry over one shared NID table.
inline constexpr u32 kMaxPspImportEntries = 4096;
inline constexpr u32 kMaxPspImports = 16384;

class PspExecutable {
 public:
  // Parses bytes at once; path is used only in messages.
  PspExecutable(std::vector<u8> bytes, std::string path);

  bool is_prx() const { return elf_type_ == kPspPrxType; }
  u16 elf_type() const { return elf_type_; }
  const std::string& path() const { return path_; }
  // e_entry as stored.
  u32 entry() const { return entry_; }
  // e_entry, plus base when relocatable.
  u32 entry_point(u32 base) const;
  const std::vector<PspProgramHeader>& segments() const { return segments_; }
  const std::vector<PspSection>& sections() const { return sections_; }
  // The virtual address of program header index, plus base when relocatable.
  u32 segment_address(std::size_t index, u32 base) const;
  // The range the loadable segments span at base ({0, 0} without any).
  PspImageRange image_range(u32 base) const;
  // The guest RAM size the image needs at base: 0x02000000 or 0x04000000.
  u32 memory_needed(u32 base) const;

  // Places the loadable segments (zeroing each one's tail beyond its file
  // data), then applies the PSP relocations of a relocatable module. A
  // relocation whose target lies outside the loaded segments is skipped (one
  // note on standard error per load says how many).
  PspRelocationCounts load(GuestMemory& memory, u32 base) const;

  // The module-information record of the loaded image, if there is one.
  std::optional<PspModuleInfo> module_info(const GuestMemory& memory, u32 base) const;

 private:
  void parse();
  [[noreturn]] void fail_truncated() const;
  bool in_file(u64 offset, u64 size) const { return offset <= bytes_.size() && size <= bytes_.size() - offset; }
  u32 relocated(u32 address, u32 base) const { return is_prx() ? address + base : address; }
  void relocate_section(GuestMemory& memory, const PspSection& section, const std::vector<u32>& segment_bases,
                        const std::vector<std::pair<u64, u64>>& loaded, PspRelocationCounts& counts) const;

  std::vector<u8> bytes_;
  std::string path_;
  u16 elf_type_ = 0;
  u32 entry_ = 0;
  std::vector<PspProgramHeader> segments_;
  std::vector<PspSection> sections_;
};

// The most an executable file may hold: the PSP's largest RAM. No file that
// could be loaded comes near it.
inline constexpr u64 kLargestPspExecutableFile = u64{64} << 20;

// The bytes of an executable file, read whole when it is a regular file of
// at most limit bytes (never waiting on a FIFO or a device). Throws Error
// "Cannot open PSP executable: ...", "PSP executable is too large: ...",
// "PSP executable is empty: ..." or "Failed reading PSP executable: ...".
std::vector<u8> read_psp_executable_file(const std::filesystem::path& path, u64 limit = kLargestPspExecutableFile);

// Reads a host file whole (read_psp_executable_file) and parses it.
PspExecutable read_psp_executable(const std::filesystem::path& path, u64 limit = kLargestPspExecutableFile);

// The imported functions of a loaded module, in table order, each entry's
// functions in NID-table order. Every stub table must lie inside the image,
// no two may overlap, and the table may hold at most kMaxPspImportEntries
// entries and kMaxPspImports functions; otherwise it throws Error
// "Corrupt PSP import table at <address>: <what>".
std::vector<PspImport> read_psp_imports(const GuestMemory& memory, const PspModuleInfo& info, PspImageRange image);

}  // namespace tandril
