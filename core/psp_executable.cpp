/*
 * Turns the bytes of a decrypted PSP ELF or PRX into a loaded, relocated guest image and reads its
 * module record and import list. The constructor runs parse, which checks the headers against the
 * file size and refuses overlapping segments; the other methods rely on that. load copies the
 * segments to guest memory and then applies the relocation sections of a PRX. module_info and
 * read_psp_imports read guest memory, not the file, so they need load to have run with the same
 * base. Malformed headers throw Error, while single unusable relocations are counted and skipped.
 */
#include "core/psp_executable.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <iterator>
#include <map>
#include <unordered_map>

#include "base/bounded_read.h"
#include "base/error.h"
#include "base/hex.h"
#include "core/guest_memory.h"

namespace tandril {

namespace {

constexpr u32 kLoadSegmentType = 1;
// A section of this type occupies no file bytes, so its offset and size are not checked against
// the file.
constexpr u32 kNoBitsSectionType = 8;
constexpr std::size_t kElfHeaderSize = 52;
constexpr std::size_t kProgramHeaderSize = 32;
constexpr std::size_t kSectionHeaderSize = 40;
// Two bytes of attributes, two of version, 28 of name and five 32-bit words: 2 + 2 + 28 + 20 = 52,
// as module_info reads them.
constexpr u32 kModuleInfoSize = 52;
// Reaches to the end of the stub table address, the last field read, at offset 16.
constexpr u32 kImportEntryMinimum = 20;
constexpr u64 kImportModuleNameMax = 128;

u16 load16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
u32 load32(const u8* p) { return u32{p[0]} | (u32{p[1]} << 8) | (u32{p[2]} << 16) | (u32{p[3]} << 24); }
// Keeps the low 16 bits and extends their sign: 0x00018000 becomes -32768. MIPS load, store and
// addiu instructions treat their immediate this way.
std::int32_t signed16(u32 value) { return static_cast<std::int16_t>(static_cast<u16>(value)); }

// Both bases are indexes into the program header table: one for the segment holding the word to
// patch, one for the segment whose address is added. An info of 0x00010005 is type 5, patched in
// segment 0, adding the address of segment 1.
struct RelocationEntry {
  u32 offset;
  u32 info;
  u32 type() const { return info & 0xF; }
  u32 offset_base() const { return (info >> 8) & 0xFF; }
  u32 address_base() const { return (info >> 16) & 0xFF; }
};

// The numbers of the standard MIPS relocations R_MIPS_32, R_MIPS_26, R_MIPS_HI16 and R_MIPS_LO16.
enum RelocationType : u32 { kRelocWord = 2, kRelocJump = 4, kRelocHigh = 5, kRelocLow = 6 };

// What every PSP executable and module is.
constexpr const char* kPspElf = "a PSP executable is a 32-bit little-endian MIPS ELF file";

// An ELF file that is not one, in words: its class, byte order and processor
// ("a 64-bit ELF file for x86-64 processors").
std::string describe_foreign_elf(const u8* file) {
  std::string text = file[4] == 1 ? "a 32-bit" : file[4] == 2 ? "a 64-bit" : "an";
  if (file[5] == 2) text += " big-endian";
  text += " ELF file";
  if (file[4] != 1 && file[4] != 2) text += " of unknown class " + std::to_string(file[4]);
  // The machine number is stored in the file's own byte order: the bytes 00 08 in a big-endian
  // file are 8, MIPS, where load16 would give 0x0800.
  const u16 machine = file[5] == 2 ? static_cast<u16>(file[18] << 8 | file[19]) : load16(file + 18);
  struct Known {
    u16 number;
    const char* name;
  };
  static constexpr Known kKnown[] = {{3, "x86"},  {8, "MIPS"},    {20, "PowerPC"},  {21, "64-bit PowerPC"},
                                     {40, "ARM"}, {62, "x86-64"}, {183, "AArch64"}, {243, "RISC-V"}};
  for (const Known& known : kKnown) {
    if (known.number == machine) return text + " for " + known.name + " processors";
  }
  return text + " for another processor (machine " + std::to_string(machine) + ")";
}

// Sorts the [begin, end) ranges and answers whether any two overlap.
bool overlapping(std::vector<std::pair<u64, u64>>& ranges) {
  // After sorting by begin, any overlap shows up between two neighbours, so one pass is enough.
  // Touching ranges such as [0, 16) and [16, 32) do not overlap. The caller's vector stays sorted.
  std::sort(ranges.begin(), ranges.end());
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].first < ranges[i - 1].second) return true;
  }
  return false;
}

// Whether one of the sorted, disjoint [begin, end) ranges holds
// [address, address + size): a binary search.
bool holds(const std::vector<std::pair<u64, u64>>& ranges, u32 address, u32 size) {
  // The largest possible second value places the search past a range that begins exactly at
  // address, so the step back lands on the last range beginning at or before it. With [0x1000,
  // 0x2000) and [0x3000, 0x4000), four bytes at 0x1FFE reach 0x2002 and are refused.
  auto it = std::upper_bound(ranges.begin(), ranges.end(), std::pair<u64, u64>{address, ~u64{0}});
  if (it == ranges.begin()) return false;
  --it;
  return address >= it->first && u64{address} + size <= it->second;
}

}  // namespace

PspExecutable::PspExecutable(std::vector<u8> bytes, std::string path)
    : bytes_(std::move(bytes)), path_(std::move(path)) {
  parse();
}

void PspExecutable::fail_truncated() const { throw Error("Truncated ELF structure in " + path_); }

void PspExecutable::parse() {
  const u8* file = bytes_.data();
  const std::size_t size = bytes_.size();
  if (size >= 4) {
    // Both containers are recognised before the ELF size check, so that even a short one gets the
    // message saying what to supply.
    if (std::memcmp(file, "~PSP", 4) == 0) {
      throw Error("Encrypted/compressed ~PSP executable detected. Provide a decrypted ELF/PRX dump.");
    }
    if (std::memcmp(file, "\0PBP", 4) == 0) {
      throw Error("PBP container detected. Extract DATA.PSP or provide BOOT.BIN/decrypted EBOOT.BIN.");
    }
  }
  // The header fields below end at byte 52, so this one check covers their reads.
  if (size < kElfHeaderSize) fail_truncated();
  if (std::memcmp(file,
                  "\x7F"
                  "ELF",
                  4) != 0)
    throw Error("Not an ELF file: " + path_);
  if (file[4] != 1 || file[5] != 1 || load16(file + 18) != 8) {
    throw Error(path_ + " is " + describe_foreign_elf(file) + "; " + kPspElf);
  }
  const u16 phentsize = load16(file + 42);
  const u16 shentsize = load16(file + 46);
  const u16 phnum = load16(file + 44);
  const u16 shnum = load16(file + 48);
  // Only the standard entry sizes: a size of 0 would make every header the
  // same one (65,535 copies of one 16 MiB segment or relocation section), and
  // every header is read as the standard 32 or 40 bytes anyway.
  if (phnum != 0 && phentsize != kProgramHeaderSize) throw Error("Invalid ELF program header size");
  if (shnum != 0 && shentsize != kSectionHeaderSize) throw Error("Invalid ELF section header size");

  elf_type_ = load16(file + 16);
  entry_ = load32(file + 24);
  // Table offsets are kept in 64 bits so that adding i entries cannot wrap back into the file and
  // pass in_file.
  const u64 phoff = load32(file + 28);
  const u64 shoff = load32(file + 32);
  const u16 shstrndx = load16(file + 50);

  segments_.clear();
  segments_.reserve(phnum);
  for (u64 i = 0; i < phnum; ++i) {
    const u64 at = phoff + i * phentsize;
    if (!in_file(at, kProgramHeaderSize)) fail_truncated();
    const u8* p = file + at;
    PspProgramHeader header;
    header.type = load32(p);
    header.offset = load32(p + 4);
    header.vaddr = load32(p + 8);
    header.paddr = load32(p + 12);
    header.filesz = load32(p + 16);
    header.memsz = load32(p + 20);
    header.flags = load32(p + 24);
    header.align = load32(p + 28);
    // With no file bytes to copy, the offset is never used and may hold anything.
    if (header.filesz != 0 && !in_file(header.offset, header.filesz)) fail_truncated();
    segments_.push_back(header);
  }

  sections_.clear();
  sections_.reserve(shnum);
  // Name offsets are set aside because the section holding the names may come later in the table
  // than the sections it names.
  std::vector<u32> name_offsets;
  name_offsets.reserve(shnum);
  for (u64 i = 0; i < shnum; ++i) {
    const u64 at = shoff + i * shentsize;
    if (!in_file(at, kSectionHeaderSize)) fail_truncated();
    const u8* p = file + at;
    PspSection section;
    name_offsets.push_back(load32(p));
    section.type = load32(p + 4);
    section.flags = load32(p + 8);
    section.addr = load32(p + 12);
    section.offset = load32(p + 16);
    section.size = load32(p + 20);
    section.link = load32(p + 24);
    section.info = load32(p + 28);
    section.addralign = load32(p + 32);
    section.entsize = load32(p + 36);
    if (section.type != kNoBitsSectionType && section.size != 0 && !in_file(section.offset, section.size)) {
      fail_truncated();
    }
    sections_.push_back(std::move(section));
  }

  // Loadable segments may not share guest addresses, and relocation
  // sections may not share file bytes: either would repeat the same work
  // once per copy.
  std::vector<std::pair<u64, u64>> ranges;
  for (const auto& segment : segments_) {
    if (segment.type == kLoadSegmentType && segment.memsz != 0) {
      ranges.emplace_back(segment.vaddr, u64{segment.vaddr} + segment.memsz);
    }
  }
  if (overlapping(ranges)) throw Error("Overlapping ELF PT_LOAD segments in " + path_);
  ranges.clear();
  for (const auto& section : sections_) {
    if (section.type == kPspRelocationSectionType && section.size != 0) {
      ranges.emplace_back(section.offset, u64{section.offset} + section.size);
    }
  }
  if (overlapping(ranges)) throw Error("Overlapping PSP relocation sections in " + path_);

  // Names are optional: a bad table index, a start past the table or a missing terminator leaves
  // the name empty and the file is still accepted. module_info then falls back to the segments.
  if (shstrndx < shnum) {
    const PspSection& names = sections_[shstrndx];
    // Needed again here because the loop above lets a section without file bytes pass unchecked,
    // and the name table could be marked as one.
    if (names.size != 0 && !in_file(names.offset, names.size)) fail_truncated();
    for (std::size_t i = 0; i < sections_.size(); ++i) {
      const u32 start = name_offsets[i];
      if (start >= names.size) continue;
      const char* text = reinterpret_cast<const char*>(file + names.offset + start);
      const void* end = std::memchr(text, 0, names.size - start);
      if (end == nullptr) continue;
      sections_[i].name.assign(text, static_cast<const char*>(end));
    }
  }
}

u32 PspExecutable::entry_point(u32 base) const { return relocated(entry_, base); }

u32 PspExecutable::segment_address(std::size_t index, u32 base) const {
  if (index >= segments_.size()) throw Error("PSP segment index outside program header table");
  return relocated(segments_[index].vaddr, base);
}

// Covers the lowest start to the highest end of the loadable segments, gaps included.
// read_psp_imports uses it as the bounds for stub tables.
PspImageRange PspExecutable::image_range(u32 base) const {
  u64 begin = ~u64{0};
  u64 end = 0;
  for (const auto& segment : segments_) {
    if (segment.type != kLoadSegmentType) continue;
    const u64 start = relocated(segment.vaddr, base);
    begin = std::min(begin, start);
    end = std::max(end, start + segment.memsz);
  }
  // Without a loadable segment end is still 0 and begin is the 64-bit maximum, which must not be
  // returned as a range.
  if (end == 0) return {};
  return {static_cast<u32>(begin), static_cast<u32>(std::min<u64>(end, 0xFFFFFFFF))};
}

u32 PspExecutable::memory_needed(u32 base) const {
  u64 image_end = 0;
  for (const auto& segment : segments_) {
    if (segment.type != kLoadSegmentType) continue;
    // The mask brings aliases of the same RAM to one address before the end is compared with the
    // RAM limits.
    const u64 end = u64{relocated(segment.vaddr, base) & kGuestAddressMask} + segment.memsz;
    image_end = std::max(image_end, end);
  }
  // PSP RAM starts at 0x08000000, so these limits are 32 and 64 MiB above it. An end of exactly
  // 0x0A000000 still fits in 32 MiB; one byte more asks for 64.
  if (image_end <= 0x0A000000) return 0x02000000;
  if (image_end <= 0x0C000000) return 0x04000000;
  throw Error("ELF load image does not fit in 64 MiB PSP RAM");
}

PspRelocationCounts PspExecutable::load(GuestMemory& memory, u32 base) const {
  bool any_load = false;
  for (const auto& segment : segments_) any_load = any_load || segment.type == kLoadSegmentType;
  if (!any_load) throw Error("ELF contains no PT_LOAD segment");

  for (const auto& segment : segments_) {
    if (segment.type != kLoadSegmentType) continue;
    // Tested per segment while copying, so segments before the bad one are already in guest memory
    // when this throws.
    if (segment.memsz < segment.filesz) throw Error("ELF PT_LOAD memsz is smaller than filesz");
    const u32 destination = relocated(segment.vaddr, base);
    if (segment.filesz != 0) {
      if (!in_file(segment.offset, segment.filesz)) fail_truncated();
      memory.copy_in(destination, std::span<const u8>(bytes_.data() + segment.offset, segment.filesz));
    }
    // The part without file bytes must start as zeros: filesz 0x1000 and memsz 0x1800 clear 0x800
    // bytes from destination + 0x1000.
    if (segment.memsz > segment.filesz) memory.zero(destination + segment.filesz, segment.memsz - segment.filesz);
  }

  PspRelocationCounts counts;
  if (!is_prx()) return counts;
  std::vector<u32> segment_bases;
  segment_bases.reserve(segments_.size());
  // Holds an entry for every program header, loadable or not, because relocation entries index the
  // whole table; filtering would shift the indexes.
  for (const auto& segment : segments_) segment_bases.push_back(segment.vaddr + base);
  // The loaded segments at base: sorted and disjoint (parse refused overlaps).
  std::vector<std::pair<u64, u64>> loaded;
  for (const auto& segment : segments_) {
    if (segment.type != kLoadSegmentType || segment.memsz == 0) continue;
    const u64 start = relocated(segment.vaddr, base);
    loaded.emplace_back(start, start + segment.memsz);
  }
  std::sort(loaded.begin(), loaded.end());
  for (const auto& section : sections_) {
    // Sections are applied one after another, each reading the words its predecessors left in
    // memory.
    if (section.type == kPspRelocationSectionType) relocate_section(memory, section, segment_bases, loaded, counts);
  }
  if (counts.outside != 0) {
    std::cerr << "[loader] " << path_ << ": skipped " << counts.outside
              << " relocations whose targets lie outside its own segments\n";
  }
  return counts;
}

void PspExecutable::relocate_section(GuestMemory& memory, const PspSection& section,
                                     const std::vector<u32>& segment_bases,
                                     const std::vector<std::pair<u64, u64>>& loaded,
                                     PspRelocationCounts& counts) const {
  if (section.size % 8 != 0) throw Error("Malformed PSP relocation section " + section.name);
  if (!in_file(section.offset, section.size)) fail_truncated();
  const std::size_t count = section.size / 8;
  const u8* data = bytes_.data() + section.offset;
  const std::size_t header_count = segment_bases.size();

  std::vector<RelocationEntry> entries(count);
  std::vector<u32> words(count, 0);
  std::vector<bool> skipped(count, false);

  // First pass: decide which targets can be touched and read every word
  // before anything is written.
  for (std::size_t i = 0; i < count; ++i) {
    RelocationEntry& entry = entries[i];
    entry.offset = load32(data + 8 * i);
    entry.info = load32(data + 8 * i + 4);
    bool usable = entry.offset_base() < header_count;
    u32 target = 0;
    if (usable) {
      target = segment_bases[entry.offset_base()] + entry.offset;
      // Plain words may sit at any address; the other types patch instructions, which are aligned
      // to four bytes.
      usable = memory.valid(target, 4) && (entry.type() == kRelocWord || (target & 3) == 0);
    }
    // RAM outside the module may belong to something else, so it is left alone. Such an entry
    // counts as outside and also as skipped.
    if (usable && !holds(loaded, target, 4)) {
      usable = false;
      ++counts.outside;
    }
    if (!usable) {
      skipped[i] = true;
      ++counts.skipped;
      continue;
    }
    // Results are computed from these saved words, so they do not depend on what earlier entries
    // of this section have already written.
    words[i] = memory.read32(target);
  }

  // For each high half, its partner: the first later low half with the same
  // bits above the type byte that is not skipped. Found by one backward sweep
  // so that a hostile table cannot make the pairing quadratic.
  std::vector<std::size_t> partner(count, count);
  {
    std::unordered_map<u32, std::size_t> next_low;
    // Going backwards, the map always holds the nearest later low half. For high, high, low, low
    // at 0 to 3 with equal upper bits, both high halves get partner 2. A partner equal to count
    // means none was found.
    for (std::size_t i = count; i-- > 0;) {
      const RelocationEntry& entry = entries[i];
      if (entry.type() == kRelocHigh) {
        const auto found = next_low.find(entry.info >> 8);
        if (found != next_low.end()) partner[i] = found->second;
      } else if (entry.type() == kRelocLow && !skipped[i]) {
        next_low[entry.info >> 8] = i;
      }
    }
  }

  for (std::size_t i = 0; i < count; ++i) {
    ++counts.seen;
    if (skipped[i]) continue;
    const RelocationEntry& entry = entries[i];
    // Not covered by the first pass, which only checked where the word lies and not what is added
    // to it.
    if (entry.address_base() >= header_count) {
      ++counts.skipped;
      continue;
    }
    const u32 target = segment_bases[entry.offset_base()] + entry.offset;
    const u32 w = words[i];
    const u32 b = segment_bases[entry.address_base()];
    switch (entry.type()) {
      case kRelocWord:
        memory.store32(target, w + b);
        ++counts.words;
        break;
      case kRelocJump:
        // A jump holds a word address in 26 bits, hence the base divided by four. 0x0C000010 with
        // base 0x08804000 becomes 0x0E201010, a jump to 0x08804040, with the opcode bits kept.
        memory.store32(target, (w & 0xFC000000) | ((w + (b >> 2)) & 0x03FFFFFF));
        ++counts.jumps;
        break;
      case kRelocHigh: {
        // Without its low half the carry into the upper 16 bits is unknown, so the instruction is
        // left as it was.
        if (partner[i] == count) {
          ++counts.skipped;
          break;
        }
        const u32 lo = static_cast<u32>(signed16(words[partner[i]]));
        const u32 v = (w << 16) + lo + b;
        // The low half is sign-extended when the guest runs, so a low half of 0x8000 or more needs
        // a high half one larger. High 0x0001, low 0x9000 and base 0x08804000 give v = 0x0880D000;
        // its low half counts as -0x3000, so high is 0x0881.
        const u32 high = (v - static_cast<u32>(signed16(v))) >> 16;
        memory.store32(target, (w & 0xFFFF0000) | high);
        ++counts.high_halves;
        break;
      }
      case kRelocLow:
        // Any carry out of the low 16 bits is dropped here, because the matching high half has
        // already taken it into account.
        memory.store32(target, (w & 0xFFFF0000) | ((w + b) & 0xFFFF));
        ++counts.low_halves;
        break;
      default:
        ++counts.unsupported;
        break;
    }
  }
}

std::optional<PspModuleInfo> PspExecutable::module_info(const GuestMemory& memory, u32 base) const {
  std::optional<u32> address;
  const PspSection* section = nullptr;
  for (const auto& candidate : sections_) {
    if (candidate.name == ".rodata.sceModuleInfo" || candidate.name == ".sceModuleInfo") {
      section = &candidate;
      break;
    }
  }
  // A named section too small for the record is ignored, and the segments are tried as if it were
  // absent.
  if (section != nullptr && section->size >= kModuleInfoSize) {
    address = relocated(section->addr, base);
  } else {
    for (const auto& segment : segments_) {
      if (segment.type != kLoadSegmentType) continue;
      // The first loadable segment's paddr is taken as the file offset of the module record,
      // without its top bit. With paddr 0x80001060, offset 0x60 and vaddr 0, the record lies
      // 0x1000 bytes into the segment.
      const u64 o = segment.paddr & 0x7FFFFFFF;
      if (o >= segment.offset && o + kModuleInfoSize <= u64{segment.offset} + segment.filesz) {
        address = relocated(segment.vaddr + static_cast<u32>(o - segment.offset), base);
      }
      // Only the first loadable segment is considered, whether or not the record was found in it.
      break;
    }
  }
  if (!address || *address == 0 || !memory.valid(*address, kModuleInfoSize)) return std::nullopt;

  const u32 at = *address;
  PspModuleInfo info;
  info.address = at;
  info.attributes = memory.read16(at);
  info.version[0] = memory.read8(at + 2);
  info.version[1] = memory.read8(at + 3);
  // A name that fills its 28 bytes has no terminator, so the count ends the loop as well.
  for (u32 i = 0; i < 28; ++i) {
    const u8 c = memory.read8(at + 4 + i);
    if (c == 0) break;
    info.name.push_back(static_cast<char>(c));
  }
  info.gp = memory.read32(at + 32);
  info.exports_start = memory.read32(at + 36);
  info.exports_end = memory.read32(at + 40);
  info.imports_start = memory.read32(at + 44);
  info.imports_end = memory.read32(at + 48);
  return info;
}

// Walks entries of varying length from imports_start to imports_end and returns one PspImport per
// function, in table order. Any malformed entry throws, so a partial list is never returned.
std::vector<PspImport> read_psp_imports(const GuestMemory& memory, const PspModuleInfo& info, PspImageRange image) {
  std::vector<PspImport> imports;
  // The stub tables seen so far, [begin, end) by begin.
  std::map<u32, u64> stub_tables;
  u32 entries = 0;
  u32 cursor = info.imports_start;
  while (cursor < info.imports_end) {
    const auto corrupt = [&cursor](const std::string& what) {
      throw Error("Corrupt PSP import table at " + velmora::hex_u32(cursor) + ": " + what);
    };
    if (++entries > kMaxPspImportEntries) corrupt("more than " + std::to_string(kMaxPspImportEntries) + " entries");
    if (!memory.valid(cursor, kImportEntryMinimum)) {
      throw Error("Invalid PSP import stub table at " + velmora::hex_u32(cursor));
    }
    const u32 name_address = memory.read32(cursor);
    const u8 entry_words = memory.read8(cursor + 8);
    const u16 function_count = memory.read16(cursor + 10);
    const u32 nid_table = memory.read32(cursor + 12);
    const u32 stub_table = memory.read32(cursor + 16);
    // The entry gives its own length in 32-bit words. Values below 6 mean the 20-byte minimum, so
    // even 0 moves the cursor on; 6 gives 24 bytes.
    const u32 next = cursor + (entry_words < 6 ? kImportEntryMinimum : u32{entry_words} * 4);
    // The first test catches a sum that wrapped past 32 bits, which would otherwise send the
    // cursor backwards.
    if (next < cursor || next > info.imports_end) {
      throw Error("Corrupt PSP import table length at " + velmora::hex_u32(cursor));
    }
    const std::string module = memory.read_string(name_address, kImportModuleNameMax);
    // A NID takes four bytes and a stub eight, two instructions. The products are 64-bit, and
    // checking both tables here covers the reads and addresses in the loop below.
    if (!memory.valid(nid_table, u64{function_count} * 4)) throw Error("PSP import NID table outside RAM");
    if (!memory.valid(stub_table, u64{function_count} * 8)) throw Error("PSP import stub table outside RAM");
    if (function_count != 0) {
      const u64 stub_end = u64{stub_table} + u64{function_count} * 8;
      if (stub_table < image.begin || stub_end > image.end) corrupt("its stub table lies outside the module image");
      // The tables already stored are disjoint, so only the neighbours can collide. With [0x100,
      // 0x120) stored, a table at 0x118 is caught by the earlier neighbour's end, 0x120.
      const auto after = stub_tables.lower_bound(stub_table);
      if ((after != stub_tables.end() && after->first < stub_end) ||
          (after != stub_tables.begin() && std::prev(after)->second > stub_table)) {
        corrupt("its stub table overlaps another entry's");
      }
      stub_tables.emplace(stub_table, stub_end);
      if (imports.size() + function_count > kMaxPspImports) {
        corrupt("more than " + std::to_string(kMaxPspImports) + " imported functions");
      }
    }
    for (u32 i = 0; i < function_count; ++i) {
      // The tables run in parallel: function i has its NID at nid_table + 4 * i and its stub at
      // stub_table + 8 * i.
      imports.push_back(PspImport{module, memory.read32(nid_table + 4 * i), stub_table + 8 * i});
    }
    cursor = next;
  }
  return imports;
}

std::vector<u8> read_psp_executable_file(const std::filesystem::path& path, u64 limit) {
  const std::string text = path.string();
  velmora::FileBytes file = velmora::read_regular_file(path, limit);
  // Only none goes on to the bytes; the other refusals throw, with opened telling a failed read
  // from a failed open.
  switch (file.refusal) {
    case velmora::FileRefusal::none:
      break;
    case velmora::FileRefusal::not_regular:
      throw Error("Cannot open PSP executable: " + file.problem);
    case velmora::FileRefusal::too_large:
      throw Error("PSP executable is too large: " + text + " is " + velmora::byte_size_text(file.size) +
                  ", more than the " + velmora::byte_size_text(limit) + " of guest memory it could fill");
    case velmora::FileRefusal::unreadable:
      if (file.opened) throw Error("Failed reading PSP executable: " + text);
      throw Error("Cannot open PSP executable: " + text);
    case velmora::FileRefusal::missing:
    case velmora::FileRefusal::folder:
      throw Error("Cannot open PSP executable: " + text);
  }
  if (file.bytes.empty()) throw Error("PSP executable is empty: " + text);
  return std::vector<u8>(file.bytes.begin(), file.bytes.end());
}

// The path is kept only as text for messages; the executable owns its bytes and does not need the
// file again.
PspExecutable read_psp_executable(const std::filesystem::path& path, u64 limit) {
  return PspExecutable(read_psp_executable_file(path, limit), path.string());
}

}  // namespace tandril
