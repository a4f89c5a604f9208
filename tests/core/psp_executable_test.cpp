/*
 * Tests how PSP executables are parsed, loaded and relocated, largely with ELF files built byte by
 * byte in memory. ElfBuilder makes a valid file, a test changes the builder or patches single
 * fields by offset, and error_of turns a thrown Error into text that can be compared. A parsed
 * PspExecutable is loaded into a GuestMemory, and module_info and read_psp_imports then work on
 * that memory. The PspImports tests write import tables straight into guest memory and so skip the
 * ELF stage. The last group loads real guest programs and takes readelf's output as the reference.
 */
#include "core/psp_executable.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "base/error.h"
#include "capped_wait.h"
#include "core/guest_memory.h"
#include "required_tools.h"

namespace {

using namespace tandril;

// Relocatable modules are placed here. An ordinary executable keeps its linked addresses whatever
// base it is given.
constexpr u32 kBase = 0x08804000;

// Stores the low 16 bits of v, lowest byte first, and drops the rest. The vector is not grown, so
// at + 2 must not exceed its size; put32 needs at + 4 in the same way.
void put16(std::vector<u8>& b, std::size_t at, u32 v) {
  b[at] = static_cast<u8>(v);
  b[at + 1] = static_cast<u8>(v >> 8);
}
void put32(std::vector<u8>& b, std::size_t at, u32 v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<u8>(v >> (8 * i));
}
// Packs the values as little-endian guest words: words({1, 2}) gives the bytes 1 0 0 0 2 0 0 0.
std::vector<u8> words(std::initializer_list<u32> list) {
  std::vector<u8> out(list.size() * 4);
  std::size_t at = 0;
  for (u32 w : list) put32(out, (at++) * 4, w);
  return out;
}

// Builds small ELF32 little-endian MIPS files: header, program headers,
// section headers, the section-name table, then section and segment data.
struct ElfBuilder {
  // One program header with its file contents. Type 1 is PT_LOAD; the tests use 0x70000000 for a
  // segment that must not be placed in memory.
  struct Segment {
    u32 type = 1;
    u32 vaddr = 0;
    u32 paddr = 0;
    std::vector<u8> data;
    u32 memsz = 0;  // 0: the data's size
  };
  // One section header with its data. The size in the header is taken from data, so a section that
  // claims another size has to be patched after build().
  struct Section {
    std::string name;
    u32 type = 1;  // PROGBITS
    u32 addr = 0;
    std::vector<u8> data;
  };

  // Type 2 is an ordinary executable. 0xFFA0 marks a relocatable PSP module (PRX), whose addresses
  // are relative to the load base.
  u16 type = 2;
  u32 entry = 0x08804100;
  std::vector<Segment> segments;
  std::vector<Section> sections;

  // File offsets of each segment's and section's data, set by build().
  std::vector<u32> segment_offsets;
  std::vector<u32> section_offsets;
  // File offset of the section header table, also set by build(). Header 0 is the null section, so
  // sections[i] has its header at shoff + 40 * (i + 1).
  u32 shoff = 0;

  // Appends the data first and fills in the headers last, because the data offsets are not known
  // earlier. It may be called again after a change to the builder, since the offset lists are
  // cleared on the way.
  std::vector<u8> build() {
    const u32 phoff = 52;
    shoff = phoff + 32 * static_cast<u32>(segments.size());
    const u32 section_count = static_cast<u32>(sections.size()) + 2;  // null + names
    // A string table starts with a zero byte, so that name offset 0, which the null section uses,
    // reads as an empty name.
    std::vector<u8> names(1, 0);
    std::vector<u32> name_offsets;
    for (const auto& s : sections) {
      name_offsets.push_back(static_cast<u32>(names.size()));
      names.insert(names.end(), s.name.begin(), s.name.end());
      names.push_back(0);
    }
    const u32 shstrtab_name = static_cast<u32>(names.size());
    const std::string shstrtab = ".shstrtab";
    names.insert(names.end(), shstrtab.begin(), shstrtab.end());
    names.push_back(0);

    // Reserves the ELF header and both header tables as zeros, so the null section header and
    // fields not set below stay zero. For simple_executable() this is 52 + 32 + 2 * 40 = 164
    // bytes; 11 bytes of names and one of padding put the segment data at 176, and the file ends
    // at 192.
    std::vector<u8> out(shoff + 40 * section_count);
    const u32 names_offset = static_cast<u32>(out.size());
    out.insert(out.end(), names.begin(), names.end());
    section_offsets.clear();
    for (const auto& s : sections) {
      while (out.size() % 4) out.push_back(0);
      section_offsets.push_back(static_cast<u32>(out.size()));
      out.insert(out.end(), s.data.begin(), s.data.end());
    }
    segment_offsets.clear();
    for (const auto& s : segments) {
      while (out.size() % 16) out.push_back(0);
      segment_offsets.push_back(static_cast<u32>(out.size()));
      out.insert(out.end(), s.data.begin(), s.data.end());
    }

    // The magic is split after its first byte because a hex escape takes in every hex digit that
    // follows, and E is one. The three bytes after it stand for 32-bit, little-endian and ELF
    // version 1.
    std::memcpy(out.data(),
                "\x7F"
                "ELF\x01\x01\x01",
                7);
    // These are ELF32 header offsets: type at 16, machine at 18 (8 is MIPS), entry at 24, table
    // offsets at 28 and 32, entry sizes and counts from 42 on. The tests patch finished files at
    // the same offsets, so the two must stay in step.
    put16(out, 16, type);
    put16(out, 18, 8);
    put32(out, 20, 1);
    put32(out, 24, entry);
    put32(out, 28, segments.empty() ? 0 : phoff);
    put32(out, 32, shoff);
    put16(out, 40, 52);
    put16(out, 42, 32);
    put16(out, 44, static_cast<u32>(segments.size()));
    put16(out, 46, 40);
    put16(out, 48, section_count);
    // The name table is the last section, hence the count minus one.
    put16(out, 50, section_count - 1);
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const auto& s = segments[i];
      const std::size_t at = phoff + 32 * i;
      put32(out, at, s.type);
      put32(out, at + 4, segment_offsets[i]);
      put32(out, at + 8, s.vaddr);
      put32(out, at + 12, s.paddr);
      put32(out, at + 16, static_cast<u32>(s.data.size()));
      // A memsz of 0 falls back to the data size, so a segment with data cannot be given a true
      // memory size of zero here. A larger memsz asks for a tail that has no bytes in the file.
      put32(out, at + 20, s.memsz ? s.memsz : static_cast<u32>(s.data.size()));
      put32(out, at + 24, 7);
      put32(out, at + 28, 16);
    }
    for (std::size_t i = 0; i < sections.size(); ++i) {
      const auto& s = sections[i];
      // The + 1 steps over the null header.
      const std::size_t at = shoff + 40 * (i + 1);
      put32(out, at, name_offsets[i]);
      put32(out, at + 4, s.type);
      put32(out, at + 12, s.addr);
      put32(out, at + 16, section_offsets[i]);
      put32(out, at + 20, static_cast<u32>(s.data.size()));
    }
    const std::size_t names_header = shoff + 40 * (section_count - 1);
    put32(out, names_header, shstrtab_name);
    put32(out, names_header + 4, 3);  // STRTAB
    put32(out, names_header + 16, names_offset);
    put32(out, names_header + 20, static_cast<u32>(names.size()));
    return out;
  }
};

// One loadable segment of code at the usual address.
ElfBuilder simple_executable() {
  ElfBuilder elf;
  elf.segments.push_back({1, 0x08804000, 0, words({0x11111111, 0x22222222, 0x33333333, 0x44444444})});
  return elf;
}

// Runs action and returns the text of the Error it throws, or a marker if it throws nothing.
// Exceptions of other types are not caught, so they fail the test instead of passing for a
// refusal.
std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& error) {
    return error.what();
  }
  return "(no error)";
}

// Only the constructor runs here, so a message from this helper shows that the file is refused
// while it is parsed, before any load.
std::string parse_error(std::vector<u8> bytes) {
  return error_of([&] { PspExecutable(std::move(bytes), "game.elf"); });
}

TEST(PspExecutable, RefusalsOfTheFileHeader) {
  const std::vector<u8> good = simple_executable().build();
  // Changes a copy of the valid file, so a case differs from a good file only in the bytes its
  // lambda touches.
  auto with = [&](const std::function<void(std::vector<u8>&)>& change) {
    std::vector<u8> bytes = good;
    change(bytes);
    return bytes;
  };
  const std::string truncated = "Truncated ELF structure in game.elf";
  const std::string psp_elf = "; a PSP executable is a 32-bit little-endian MIPS ELF file";
  struct Case {
    const char* what;
    std::vector<u8> bytes;
    std::string message;
  };
  // The valid file has 192 bytes. Program headers at 192 - 31 = 161 would end at 193, one byte too
  // far. Offset 0xFFFFFFF0 plus size 0x20 wraps to 0x10 in 32 bits and would look valid, so the
  // range check must not wrap. Setting byte 5 to 2 switches the byte order, so the machine bytes
  // 08 00 read as 0x0800, the 2048 in the message.
  const Case cases[] = {
      {"three bytes of ~PS", {'~', 'P', 'S'}, truncated},
      {"~PSP",
       {'~', 'P', 'S', 'P', 0, 0, 0, 0},
       "Encrypted/compressed ~PSP executable detected. Provide a decrypted ELF/PRX dump."},
      {"PBP",
       {0, 'P', 'B', 'P', 0, 0, 1, 0},
       "PBP container detected. Extract DATA.PSP or provide BOOT.BIN/decrypted EBOOT.BIN."},
      {"51 bytes", std::vector<u8>(good.begin(), good.begin() + 51), truncated},
      {"bad magic", with([](auto& b) { b[3] = 'G'; }), "Not an ELF file: game.elf"},
      {"64-bit class", with([](auto& b) { b[4] = 2; }), "game.elf is a 64-bit ELF file for MIPS processors" + psp_elf},
      {"big-endian", with([](auto& b) { b[5] = 2; }),
       "game.elf is a 32-bit big-endian ELF file for another processor (machine 2048)" + psp_elf},
      {"class 0", with([](auto& b) { b[4] = 0, b[5] = 0; }),
       "game.elf is an ELF file of unknown class 0 for MIPS processors" + psp_elf},
      {"machine", with([](auto& b) { put16(b, 18, 0x28); }),
       "game.elf is a 32-bit ELF file for ARM processors" + psp_elf},
      {"unknown machine", with([](auto& b) { put16(b, 18, 0x99); }),
       "game.elf is a 32-bit ELF file for another processor (machine 153)" + psp_elf},
      {"phentsize 31", with([](auto& b) { put16(b, 42, 31); }), "Invalid ELF program header size"},
      {"phentsize 1", with([](auto& b) { put16(b, 42, 1); }), "Invalid ELF program header size"},
      {"shentsize 39", with([](auto& b) { put16(b, 46, 39); }), "Invalid ELF section header size"},
      {"program headers past the end", with([](auto& b) { put32(b, 28, static_cast<u32>(b.size()) - 31); }), truncated},
      {"program headers far away", with([](auto& b) { put32(b, 28, 0xFFFFFFF0); }), truncated},
      {"segment data past the end", with([](auto& b) { put32(b, 52 + 16, 0x1000); }), truncated},
      {"segment offset wraps", with([](auto& b) { put32(b, 52 + 4, 0xFFFFFFF0), put32(b, 52 + 16, 0x20); }), truncated},
      {"section headers past the end", with([](auto& b) { put16(b, 48, 200); }), truncated},
  };
  // The label names the row that failed, since all rows share this one check.
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.bytes), c.message) << c.what;
}

TEST(PspExecutable, SectionDataMustLieInTheFile) {
  ElfBuilder elf = simple_executable();
  elf.sections.push_back({".data", 1, 0x08804000, words({1, 2})});
  elf.sections.push_back({".bss", 8, 0x08805000, {}});
  std::vector<u8> bytes = elf.build();
  // Headers follow the null one in the order the sections were added, with the name table last at
  // index 3. Within a header the type is at + 4, the file offset at + 16 and the size at + 20.
  const std::size_t data_header = elf.shoff + 40 * 1;
  const std::size_t bss_header = elf.shoff + 40 * 2;
  const std::size_t names_header = elf.shoff + 40 * 3;

  // A section without file data may claim any range.
  std::vector<u8> bss = bytes;
  // Type 8 is NOBITS: such a section occupies memory only, so an offset far beyond the file is
  // accepted.
  put32(bss, bss_header + 16, 0x7FFFFFF0);
  put32(bss, bss_header + 20, 0x1000);
  EXPECT_NO_THROW(PspExecutable(bss, "game.elf"));

  std::vector<u8> data = bytes;
  // A PROGBITS section promises bytes in the file, and 0x100000 of them cannot be in a file of a
  // few hundred.
  put32(data, data_header + 20, 0x100000);
  EXPECT_EQ(parse_error(data), "Truncated ELF structure in game.elf");

  // The name table is checked even when it claims to have no file data.
  std::vector<u8> names = bytes;
  put32(names, names_header + 4, 8);
  put32(names, names_header + 16, 0xFFFFFF00);
  EXPECT_EQ(parse_error(names), "Truncated ELF structure in game.elf");
}

TEST(PspExecutable, ParsesHeadersAndSectionNames) {
  ElfBuilder elf = simple_executable();
  elf.entry = 0x08804008;
  // This segment is not loadable and has no file data, yet it takes index 1 in segments() and
  // segment_address() can resolve it.
  elf.segments.push_back({0x70000000, 0x100, 0x200, {}, 0x40});
  elf.sections.push_back({".text", 1, 0x08804000, words({0})});
  std::vector<u8> bytes = elf.build();
  // A name offset past the table gives an empty name.
  put32(bytes, elf.shoff + 40, 0x10000);
  elf.sections[0].name = "";

  const PspExecutable exe(bytes, "game.elf");
  EXPECT_FALSE(exe.is_prx());
  EXPECT_EQ(exe.entry(), 0x08804008u);
  // The base is ignored for an ordinary executable, both here and in segment_address() below,
  // where 0x100 stays 0x100.
  EXPECT_EQ(exe.entry_point(0x01000000), 0x08804008u);
  ASSERT_EQ(exe.segments().size(), 2u);
  EXPECT_EQ(exe.segments()[0].type, 1u);
  EXPECT_EQ(exe.segments()[0].offset, elf.segment_offsets[0]);
  EXPECT_EQ(exe.segments()[0].filesz, 16u);
  EXPECT_EQ(exe.segments()[1].type, 0x70000000u);
  EXPECT_EQ(exe.segments()[1].memsz, 0x40u);
  // The null section, the one added above and the name table from build().
  ASSERT_EQ(exe.sections().size(), 3u);
  EXPECT_EQ(exe.sections()[0].name, "");
  EXPECT_EQ(exe.sections()[1].name, "");
  EXPECT_EQ(exe.sections()[1].addr, 0x08804000u);
  EXPECT_EQ(exe.sections()[2].name, ".shstrtab");
  EXPECT_EQ(exe.segment_address(1, 0x08804000), 0x100u);
  // Two segments exist, so index 2 is the first one out of range.
  EXPECT_EQ(error_of([&] { exe.segment_address(2, 0); }), "PSP segment index outside program header table");
}

TEST(PspExecutable, RelocatableEntryPointAndSegmentAddress) {
  ElfBuilder elf;
  elf.type = 0xFFA0;
  elf.entry = 0x100;
  elf.segments.push_back({1, 0x40, 0, words({0})});
  const PspExecutable exe(elf.build(), "mod.prx");
  EXPECT_TRUE(exe.is_prx());
  EXPECT_EQ(exe.entry(), 0x100u);
  // For a module the base is added: 0x08804000 + 0x100 here and 0x08804000 + 0x40 for the segment.
  // entry() still returns the raw header value.
  EXPECT_EQ(exe.entry_point(kBase), 0x08804100u);
  EXPECT_EQ(exe.segment_address(0, kBase), 0x08804040u);
}

TEST(PspExecutable, MemoryNeededAtTheBoundaries) {
  // Builds an image that ends at the exclusive address end. For an executable, memsz is the
  // distance from its linked address: 0x0A000000 - 0x08804000 = 0x017FC000. A module has vaddr 0,
  // so the distance is taken from the base instead.
  auto ending_at = [](u64 end, u16 type = 2, u32 base = 0) {
    ElfBuilder elf;
    elf.type = type;
    const u32 vaddr = type == 0xFFA0 ? 0 : 0x08804000;
    elf.segments.push_back({1, vaddr, 0, words({0}), static_cast<u32>(end - vaddr - (type == 0xFFA0 ? base : 0))});
    return PspExecutable(elf.build(), "game.elf");
  };
  // Guest RAM counts from 0x08000000, so 32 MiB end at 0x0A000000 and 64 MiB at 0x0C000000. An
  // image that ends exactly there still fits. One byte more moves it to the larger size or, beyond
  // 64 MiB, is an error.
  EXPECT_EQ(ending_at(0x0A000000).memory_needed(0), 0x02000000u);
  EXPECT_EQ(ending_at(0x0A000001).memory_needed(0), 0x04000000u);
  EXPECT_EQ(ending_at(0x0C000000).memory_needed(0), 0x04000000u);
  EXPECT_EQ(error_of([&] { ending_at(0x0C000001).memory_needed(0); }), "ELF load image does not fit in 64 MiB PSP RAM");
  // A relocatable image is measured at its base; cached and uncached views count alike.
  EXPECT_EQ(ending_at(0x0A000001, 0xFFA0, kBase).memory_needed(kBase), 0x04000000u);
  EXPECT_EQ(ending_at(0x0A000001, 0xFFA0, kBase).memory_needed(kBase | 0x40000000), 0x04000000u);

  // With nothing to load the result is the smaller memory size, not zero.
  ElfBuilder none;
  EXPECT_EQ(PspExecutable(none.build(), "x").memory_needed(0), 0x02000000u);
  ElfBuilder not_loadable;
  // At 0x10000000 bytes this segment would exceed 64 MiB if it were counted, but only loadable
  // segments are.
  not_loadable.segments.push_back({0x70000000, 0x08804000, 0, {}, 0x10000000});
  EXPECT_EQ(PspExecutable(not_loadable.build(), "x").memory_needed(0), 0x02000000u);
}

TEST(PspExecutable, LoadCopiesAndZeroesTheTail) {
  ElfBuilder elf;
  std::vector<u8> data(0x100);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(i + 1);
  elf.segments.push_back({1, 0x08804000, 0, data, 0x300});
  elf.segments.push_back({0x70000000, 0x08900000, 0, words({0xDEADBEEF})});
  GuestMemory memory(0x02000000);
  // Fresh guest memory reads as zero, so without this filler the test could not see that the
  // loader clears bytes 0x100 to 0x2FF, nor that it stops at 0x300.
  for (u32 a = 0x08804000; a < 0x08804400; a += 4) memory.store32(a, 0xAAAAAAAA);

  const PspRelocationCounts counts = PspExecutable(elf.build(), "game.elf").load(memory, kBase);
  EXPECT_EQ(counts.seen, 0);
  for (u32 i = 0; i < 0x100; ++i) ASSERT_EQ(memory.read8(0x08804000 + i), static_cast<u8>(i + 1)) << i;
  for (u32 i = 0x100; i < 0x300; ++i) ASSERT_EQ(memory.read8(0x08804000 + i), 0) << i;
  EXPECT_EQ(memory.read32(0x08804300), 0xAAAAAAAAu);
  EXPECT_EQ(memory.read32(0x08900000), 0u);  // only PT_LOAD is placed
}

TEST(PspExecutable, LoadFailures) {
  {
    ElfBuilder elf;
    // Eight bytes of data, but a memory size of only 4.
    elf.segments.push_back({1, 0x08804000, 0, words({1, 2}), 4});
    GuestMemory memory(0x02000000);
    EXPECT_EQ(error_of([&] { PspExecutable(elf.build(), "x").load(memory, 0); }),
              "ELF PT_LOAD memsz is smaller than filesz");
  }
  {
    ElfBuilder elf;
    elf.segments.push_back({0x70000000, 0x08804000, 0, words({1})});
    GuestMemory memory(0x02000000);
    EXPECT_EQ(error_of([&] { PspExecutable(elf.build(), "x").load(memory, 0); }), "ELF contains no PT_LOAD segment");
  }
  {
    ElfBuilder elf;
    // Eight bytes from here run 4 bytes past 0x0A000000, the end of 32 MiB. The message gives the
    // start of the segment, not the first bad byte.
    elf.segments.push_back({1, 0x09FFFFFC, 0, words({1, 2})});
    GuestMemory memory(0x02000000);
    EXPECT_EQ(error_of([&] { PspExecutable(elf.build(), "x").load(memory, 0); }),
              "Guest memory access outside PSP RAM/EDRAM at 0x09FFFFFC");
  }
  {
    ElfBuilder elf;
    elf.type = 0xFFA0;
    elf.segments.push_back({1, 0, 0, words({1, 2})});
    // A relocation entry has 8 bytes, an offset and an info word, so 12 bytes are not a whole
    // number of entries. The file type must be 0xFFA0, as relocations are not applied to ordinary
    // executables.
    elf.sections.push_back({".rel.text", kPspRelocationSectionType, 0, std::vector<u8>(12)});
    GuestMemory memory(0x02000000);
    EXPECT_EQ(error_of([&] { PspExecutable(elf.build(), "x").load(memory, kBase); }),
              "Malformed PSP relocation section .rel.text");
  }
}

// Packs the second word of a relocation entry. Bits 0-7 hold the type, bits 8-15 the segment that
// the offset counts from, bits 16-23 the segment whose address is added, and bits 24-31 the top
// value. The arguments are not masked, so each must stay below 256 or it spills into the next
// field. The tests use type 2 for words, 4 for jumps, 5 for high halves and 6 for low halves.
u32 info(u32 type, u32 offset_base, u32 address_base, u32 top = 0) {
  return type | (offset_base << 8) | (address_base << 16) | (top << 24);
}

// ---- Small files that would cost minutes and gigabytes: refused ----

TEST(PspExecutableHostile, HeaderEntrySizesAreTheStandardOnes) {
  // 512 bytes whose e_phentsize of 0 makes 65,535 copies of one 16 MiB
  // loadable segment (the same for sections and a relocation section).
  std::vector<u8> file(512, 0);
  std::memcpy(file.data(), "\x7F" "ELF\x01\x01\x01", 7);
  put16(file, 16, 0xFFA0);
  put16(file, 18, 8);
  put32(file, 28, 52);
  put16(file, 42, 0);
  put16(file, 44, 0xFFFF);
  put32(file, 52, 1);
  put32(file, 52 + 20, 16u << 20);
  EXPECT_EQ(parse_error(file), "Invalid ELF program header size");
  // With a count of 0, the program header size of 0 left in the file is no longer refused, so the
  // section header check is the one that answers.
  put16(file, 44, 0);
  put32(file, 32, 52);
  put16(file, 46, 0);
  put16(file, 48, 0xFFFF);
  EXPECT_EQ(parse_error(file), "Invalid ELF section header size");

  const auto with = [](std::function<void(std::vector<u8>&)> change) {
    std::vector<u8> bytes = simple_executable().build();
    change(bytes);
    return bytes;
  };
  // Larger sizes than the standard 32 and 40 are refused too, even exact multiples such as 64 and
  // 80.
  EXPECT_EQ(parse_error(with([](auto& b) { put16(b, 42, 33); })), "Invalid ELF program header size");
  EXPECT_EQ(parse_error(with([](auto& b) { put16(b, 42, 64); })), "Invalid ELF program header size");
  EXPECT_EQ(parse_error(with([](auto& b) { put16(b, 46, 0); })), "Invalid ELF section header size");
  EXPECT_EQ(parse_error(with([](auto& b) { put16(b, 46, 80); })), "Invalid ELF section header size");
  // With no headers of a kind, its entry size is not looked at.
  EXPECT_EQ(parse_error(with([](auto& b) {
              // Size, count and name index all become 0, so the file declares no sections at all.
              put16(b, 46, 0);
              put16(b, 48, 0);
              put16(b, 50, 0);
            })),
            "(no error)");
}

TEST(PspExecutableHostile, SegmentsAndRelocationSectionsDoNotRepeat) {
  {
    ElfBuilder elf;
    elf.type = 0xFFA0;
    elf.segments.push_back({1, 0, 0, words({1, 2, 3, 4}), 0x100});
    // The first segment has 16 bytes of data but takes 0x100 bytes of memory, so 0xFC lies in its
    // tail. The overlap check has to use the memory size; going by file size, this segment would
    // overwrite the tail unnoticed.
    elf.segments.push_back({1, 0xFC, 0, words({5})});
    EXPECT_EQ(parse_error(elf.build()), "Overlapping ELF PT_LOAD segments in game.elf");
    elf.segments[1].vaddr = 0x100;  // adjacent: fine
    EXPECT_EQ(parse_error(elf.build()), "(no error)");
  }
  {
    // 1,000 section headers over one relocation table: each copy would
    // apply the whole table again.
    ElfBuilder elf;
    elf.type = 0xFFA0;
    elf.segments.push_back({1, 0, 0, words({0, 0}), 0x100});
    // 512 entries that each add the base to the same word at offset 0, so the final value shows
    // how often the table was applied.
    std::vector<u8> rel(8 * 512);
    for (u32 i = 0; i < 512; ++i) {
      put32(rel, 8 * i, 0);
      put32(rel, 8 * i + 4, info(2, 0, 0));
    }
    elf.sections.push_back({".rel.text", kPspRelocationSectionType, 0, rel});
    std::vector<u8> bytes = elf.build();
    const u32 rel_offset = elf.section_offsets[0];
    // Point the shstrtab's neighbours at the same data by appending headers.
    const u16 count = 1000;
    // The new header table goes at the end of the file, and the ELF header is pointed at it below.
    // The relocation data keeps its offset, and the old headers are no longer reached.
    const u32 shoff = static_cast<u32>(bytes.size());
    bytes.resize(bytes.size() + 40 * count, 0);
    for (u32 i = 0; i < count; ++i) {
      put32(bytes, shoff + 40 * i + 4, kPspRelocationSectionType);
      // Header 0 covers entries 0 to 510 and the others entries 1 to 511, so the first overlaps
      // the rest only in part while the rest coincide.
      put32(bytes, shoff + 40 * i + 16, rel_offset + (i == 0 ? 0 : 8));
      put32(bytes, shoff + 40 * i + 20, 8 * 511);
    }
    put32(bytes, 32, shoff);
    put16(bytes, 48, count);
    // Index 0 stays in range when the count drops to 2 below.
    put16(bytes, 50, 0);
    EXPECT_EQ(parse_error(bytes), "Overlapping PSP relocation sections in game.elf");
    // Two tables side by side are both applied, once each.
    put16(bytes, 48, 2);
    // The second table is now entry 511 alone, directly behind the 511 entries of the first.
    // Together they make the 512 words counted below.
    put32(bytes, shoff + 40 + 16, rel_offset + 8 * 511);
    put32(bytes, shoff + 40 + 20, 8);
    GuestMemory memory(0x02000000);
    const PspRelocationCounts counts = PspExecutable(bytes, "game.elf").load(memory, kBase);
    EXPECT_EQ(counts.words, 512);
    // Each table reads its words before writing: the 511 entries of the
    // first add the base once, the second table's entry once more.
    EXPECT_EQ(memory.read32(kBase), 2 * kBase);
  }
}

TEST(PspExecutableHostile, RelocationsStayInsideTheModule) {
  // The main program's first instruction lies below the module; a type-2
  // entry aimed at it (offset base 0, offset back from the module's base)
  // and one past the module's end are skipped and counted.
  GuestMemory memory(0x02000000);
  memory.store32(0x08804000, 0x27BDFFF0);
  ElfBuilder elf;
  elf.type = 0xFFA0;
  // The segment has 8 bytes of data and a memory size of 0x10, so its words lie at 0x00 to 0x0C
  // and offset 0x10 is the first one outside.
  elf.segments.push_back({1, 0, 0, words({0x10, 0x20}), 0x10});
  const u32 module_base = 0x08900000;
  // 0x08804000 - 0x08900000 wraps to 0xFFF04000, and adding the module's base wraps it back to
  // 0x08804000. That is valid guest memory, so only a check against the module's own range stops
  // the write. Offset 0x0C lies in the tail without file data, which still belongs to the segment,
  // so that entry is applied.
  const std::vector<u32> table = {
      0x04,                      info(2, 0, 0),
      0x08804000 - module_base,  info(2, 0, 0),
      0x10,                      info(2, 0, 0),
      0x0C,                      info(2, 0, 0),
  };
  std::vector<u8> rel(table.size() * 4);
  for (std::size_t i = 0; i < table.size(); ++i) put32(rel, i * 4, table[i]);
  elf.sections.push_back({".rel.text", kPspRelocationSectionType, 0, rel});
  ::testing::internal::CaptureStderr();
  // The note is written during load, so the capture has to begin before this call and be fetched
  // after it.
  const PspRelocationCounts counts = PspExecutable(elf.build(), "mod.prx").load(memory, module_base);
  const std::string note = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(memory.read32(0x08804000), 0x27BDFFF0u);
  EXPECT_EQ(memory.read32(module_base + 0x10), 0u);
  EXPECT_EQ(memory.read32(module_base + 0x04), 0x20u + module_base);
  EXPECT_EQ(memory.read32(module_base + 0x0C), module_base);
  EXPECT_EQ(counts.words, 2);
  EXPECT_EQ(counts.outside, 2);
  // An entry outside the module counts in both outside and skipped, so the two must not be added
  // together.
  EXPECT_EQ(counts.skipped, 2);
  EXPECT_EQ(note, "[loader] mod.prx: skipped 2 relocations whose targets lie outside its own segments\n");
}

TEST(PspExecutable, RelocatesAModule) {
  ElfBuilder elf;
  elf.type = 0xFFA0;
  // The words at offsets 0x00 to 0x28 are the relocation targets. The remaining memory up to 0x100
  // is zero, and the entry for 0x2C points there.
  elf.segments.push_back({1, 0, 0,
                          words({0x00001234, 0x0C000100, 0x3C010000, 0x24218000, 0x3C020000, 0x3C030000, 0xAAAAAAAA,
                                 0x24630010, 0x3C040000, 0x00000000, 0x00000010}),
                          0x100});
  elf.segments.push_back({0, 0x1000, 0, {}, 0});  // a second base for the address-base field
  // A high half cannot be relocated alone: the low half is sign-extended when the two are added,
  // which can change the high half by one. The partner has to come later in the table and agree in
  // bits 24-31, so the rows use different top values to keep the pairs apart. Reordering rows or
  // changing those values changes which pairs are found.
  const std::vector<u32> table = {
      0x00,       info(2, 0, 0),     // word
      0x04,       info(4, 0, 0),     // jump target
      0x08,       info(5, 0, 0),     // high half, paired with the low half at 0x0C
      0x0C,       info(6, 0, 0),     // low half
      0x10,       info(5, 0, 0, 1),  // high half whose only low half differs in bits 24-31: skipped
      0x14,       info(5, 0, 0, 2),  // high half whose partner (at 0x1E) is skipped
      0x18,       info(3, 0, 0),     // unsupported type
      0x1E,       info(6, 0, 0, 2),  // misaligned low half: skipped in the first pass
      0x1C,       info(6, 0, 0, 3),  // low half before its high half: not a partner
      0x20,       info(5, 0, 0, 3),  // high half with no later partner: skipped
      0x24,       info(2, 0, 1),     // word against the second segment's base
      0x28,       info(2, 9, 0),     // offset base outside the table: skipped
      0x28,       info(2, 0, 9),     // address base outside the table: skipped
      0x10000000, info(2, 0, 0),     // outside guest memory: skipped
      0x26,       info(2, 0, 0),     // misaligned 32-bit words are allowed
      0x2C,       info(0, 0, 0),     // type 0 is unsupported
  };
  std::vector<u8> rel(table.size() * 4);
  for (std::size_t i = 0; i < table.size(); ++i) put32(rel, i * 4, table[i]);
  elf.sections.push_back({".rel.text", kPspRelocationSectionType, 0, rel});

  GuestMemory memory(0x02000000);
  const PspRelocationCounts counts = PspExecutable(elf.build(), "mod.prx").load(memory, kBase);
  // 0x1234 + 0x08804000.
  EXPECT_EQ(memory.read32(kBase + 0x00), 0x08805234u);
  // The jump field counts in words: 0x100 + (0x08804000 >> 2) = 0x02201100, placed back under the
  // opcode bits 0x0C000000.
  EXPECT_EQ(memory.read32(kBase + 0x04), 0x0E201100u);
  // The pair starts as high 0x0000 and low 0x8000, which together mean -0x8000. Adding the base
  // gives 0x087FC000. Its low half 0xC000 counts as -0x4000, so the high half must be 0x0880
  // rather than 0x087F.
  EXPECT_EQ(memory.read32(kBase + 0x08), 0x3C010880u);
  EXPECT_EQ(memory.read32(kBase + 0x0C), 0x2421C000u);
  // The pair addresses 0x08800000 - 0x4000.
  EXPECT_EQ(
      (memory.read32(kBase + 0x08) << 16) + static_cast<u32>(static_cast<std::int16_t>(memory.read32(kBase + 0x0C))),
      0x087FC000u);
  EXPECT_EQ(memory.read32(kBase + 0x10), 0x3C020000u);
  EXPECT_EQ(memory.read32(kBase + 0x14), 0x3C030000u);
  EXPECT_EQ(memory.read32(kBase + 0x18), 0xAAAAAAAAu);
  // A low half needs no partner for its own relocation: 0x0010 + 0x4000 = 0x4010.
  EXPECT_EQ(memory.read32(kBase + 0x1C), (0x24630010u & 0xFFFF0000) | ((0x0010 + kBase) & 0xFFFF));
  EXPECT_EQ(memory.read32(kBase + 0x20), 0x3C040000u);
  EXPECT_EQ(memory.read32(kBase + 0x2C), 0u);
  // 0x24 was written by two entries: the misaligned one at 0x26 wrote last,
  // from the word read before any store.
  const u32 word_at_26 = (0x00000010u << 16) | (0x00000000u >> 16);
  const u32 relocated_26 = word_at_26 + kBase;
  EXPECT_EQ(memory.read16(kBase + 0x26), static_cast<u16>(relocated_26));
  EXPECT_EQ(memory.read16(kBase + 0x28), static_cast<u16>(relocated_26 >> 16));
  // The entry for 0x24 adds the second segment's address, 0x08805000. Only its lower half 0x5000
  // is left, as the misaligned store replaced the upper one.
  EXPECT_EQ(memory.read16(kBase + 0x24), static_cast<u16>(0x00000000u + kBase + 0x1000));

  // Every entry falls under one kind: 3 + 1 + 1 + 2 + 2 + 7 = 16. The target beyond guest memory
  // counts as skipped but not as outside.
  EXPECT_EQ(counts.seen, 16);
  EXPECT_EQ(counts.words, 3);
  EXPECT_EQ(counts.jumps, 1);
  EXPECT_EQ(counts.high_halves, 1);
  EXPECT_EQ(counts.low_halves, 2);
  EXPECT_EQ(counts.unsupported, 2);
  EXPECT_EQ(counts.skipped, 7);
  EXPECT_EQ(counts.outside, 0);
}

TEST(PspExecutable, OrdinaryExecutableIsNotRelocated) {
  ElfBuilder elf = simple_executable();
  elf.sections.push_back({".rel.text", kPspRelocationSectionType, 0, words({0, info(2, 0, 0)})});
  GuestMemory memory(0x02000000);
  // The relocation table is well formed, but the file has type 2, so neither the table nor the
  // base has an effect and the first word stays as linked.
  const PspRelocationCounts counts = PspExecutable(elf.build(), "game.elf").load(memory, 0x100000);
  EXPECT_EQ(counts.seen, 0);
  EXPECT_EQ(memory.read32(0x08804000), 0x11111111u);
}

// Builds a 52-byte module record: attributes at 0, two version bytes, 28 bytes of name at 4, gp at
// 32, then the start and end of the exports and of the imports. A name of 28 characters fills its
// field without a terminator, and a longer one is cut.
std::vector<u8> module_info_record(const std::string& name, u32 imports_start, u32 imports_end) {
  std::vector<u8> record(52, 0);
  put16(record, 0, 0x1007);
  record[2] = 1;
  record[3] = 2;
  std::memcpy(record.data() + 4, name.data(), std::min<std::size_t>(name.size(), 28));
  put32(record, 32, 0x08812340);
  put32(record, 36, 0x08810000);
  put32(record, 40, 0x08810010);
  put32(record, 44, imports_start);
  put32(record, 48, imports_end);
  return record;
}

TEST(PspExecutable, ModuleInfoFromItsSection) {
  ElfBuilder elf;
  std::vector<u8> image(0x100, 0);
  const auto record = module_info_record("FarrowTest", 0x08804080, 0x08804094);
  // The record lies 0x40 bytes into the segment, so it is loaded at 0x08804040, the address given
  // in the section header.
  std::copy(record.begin(), record.end(), image.begin() + 0x40);
  elf.segments.push_back({1, 0x08804000, 0, image});
  elf.sections.push_back({".rodata.sceModuleInfo", 1, 0x08804040, record});
  GuestMemory memory(0x02000000);
  const PspExecutable exe(elf.build(), "game.elf");
  exe.load(memory, 0);
  const auto found = exe.module_info(memory, 0);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->address, 0x08804040u);
  EXPECT_EQ(found->attributes, 0x1007);
  EXPECT_EQ(found->version[0], 1);
  EXPECT_EQ(found->version[1], 2);
  EXPECT_EQ(found->name, "FarrowTest");
  EXPECT_EQ(found->gp, 0x08812340u);
  EXPECT_EQ(found->exports_start, 0x08810000u);
  EXPECT_EQ(found->exports_end, 0x08810010u);
  EXPECT_EQ(found->imports_start, 0x08804080u);
  EXPECT_EQ(found->imports_end, 0x08804094u);
}

TEST(PspExecutable, ModuleInfoFromThePhysicalAddress) {
  // A relocatable module whose first loadable segment's physical address
  // gives the record's file offset; the 40-byte section of the right name is
  // too small and is ignored.
  ElfBuilder elf;
  elf.type = 0xFFA0;
  std::vector<u8> image(0x100, 0);
  const auto record = module_info_record(std::string(28, 'N'), 0, 0);  // no terminator within 28 bytes
  std::copy(record.begin(), record.end(), image.begin() + 0x60);
  elf.segments.push_back({1, 0, 0, image});
  elf.sections.push_back({".rodata.sceModuleInfo", 1, 0x10, std::vector<u8>(40)});
  // This first build() serves only to find out where the segment's data lands. Setting paddr
  // changes no size, so the second build() puts the data at the same offset.
  elf.build();
  // Bit 31 is set on top of the file offset, and the reader has to ignore it. The record is 0x60
  // bytes into the segment's data, hence the address kBase + 0x60 below.
  elf.segments[0].paddr = 0x80000000u | (elf.segment_offsets[0] + 0x60);
  const PspExecutable exe(elf.build(), "mod.prx");
  GuestMemory memory(0x02000000);
  exe.load(memory, kBase);
  const auto found = exe.module_info(memory, kBase);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->address, kBase + 0x60);
  // The gp field follows the name directly and its first byte, 0x40, is not zero, so reading past
  // 28 bytes would give a longer name.
  EXPECT_EQ(found->name, std::string(28, 'N'));
  EXPECT_EQ(found->gp, 0x08812340u);
}

TEST(PspExecutable, NoModuleInfo) {
  GuestMemory memory(0x02000000);
  // The physical address lies outside the segment's file data.
  ElfBuilder elf = simple_executable();
  elf.segments[0].paddr = 0x7FFFFFF0;
  const PspExecutable exe(elf.build(), "game.elf");
  exe.load(memory, 0);
  EXPECT_FALSE(exe.module_info(memory, 0).has_value());
  // A section at address 0 or outside guest memory.
  for (u32 address : {0u, 0x0A000000u - 40}) {
    // At 0x0A000000 - 40, a record of 52 bytes would run 12 bytes past the end of guest RAM.
    ElfBuilder named = simple_executable();
    named.sections.push_back({".sceModuleInfo", 1, address, std::vector<u8>(52)});
    EXPECT_FALSE(PspExecutable(named.build(), "x").module_info(memory, 0).has_value()) << address;
  }
}

// Import tables written straight into guest memory.
class PspImports : public ::testing::Test {
 protected:
  // The four areas are 0x1000 bytes apart and lie inside kImage, whose end is exclusive, so the
  // default stub table passes the image check.
  static constexpr u32 kTable = 0x08900000;
  static constexpr u32 kNames = 0x08901000;
  static constexpr u32 kNids = 0x08902000;
  static constexpr u32 kStubs = 0x08903000;
  static constexpr PspImageRange kImage{0x08900000, 0x08910000};

  void SetUp() override {
    const std::string names[] = {"IoFileMgrForUser", "sceDisplay"};
    for (u32 i = 0; i < 2; ++i) {
      // The + 1 copies the terminator, without which the end of the module name would depend on
      // the bytes behind it.
      memory_.copy_in(kNames + 0x40 * i, std::span(reinterpret_cast<const u8*>(names[i].c_str()), names[i].size() + 1));
    }
    // NID i is 0x10000000 + i, so a result shows which slot of the table it was read from.
    for (u32 i = 0; i < 8; ++i) memory_.store32(kNids + 4 * i, 0x10000000 + i);
  }

  // Writes the first 20 bytes of an import entry. size is the length of the entry in 32-bit words,
  // and 0 stands for the 5-word form. With size 7 the last 8 bytes keep whatever the memory held.
  void entry(u32 at, u32 name, u8 size, u16 count, u32 nids, u32 stubs) {
    memory_.store32(at, name);
    memory_.store32(at + 4, 0x11110011);  // version and attributes, not read
    memory_.store8(at + 8, size);
    memory_.store8(at + 9, 0xFF);  // variable count, not read
    memory_.store16(at + 10, count);
    memory_.store32(at + 12, nids);
    memory_.store32(at + 16, stubs);
  }

  // Fills in only the import range. Inside the fixture this name hides the relocation helper
  // info().
  PspModuleInfo info(u32 start, u32 end) {
    PspModuleInfo result;
    result.imports_start = start;
    result.imports_end = end;
    return result;
  }

  std::string failure(u32 start, u32 end) {
    return error_of([&] { read_psp_imports(memory_, info(start, end), kImage); });
  }

  GuestMemory memory_{0x02000000};
};

TEST_F(PspImports, WalksEntriesOfBothSizes) {
  entry(kTable, kNames, 0, 2, kNids, kStubs);                          // 20 bytes
  entry(kTable + 20, kNames + 0x40, 7, 3, kNids + 8, kStubs + 0x100);  // 28 bytes
  entry(kTable + 48, kNames, 5, 0, kNids, kStubs);                     // no functions
  // 20 + 28 + 20 = 68 bytes. The third entry repeats the first one's stub table, but with a count
  // of 0 it lists nothing and is not an overlap.
  const auto imports = read_psp_imports(memory_, info(kTable, kTable + 68), kImage);
  ASSERT_EQ(imports.size(), 5u);
  EXPECT_EQ(imports[0].module, "IoFileMgrForUser");
  EXPECT_EQ(imports[0].nid, 0x10000000u);
  EXPECT_EQ(imports[0].stub_address, kStubs);
  EXPECT_EQ(imports[1].nid, 0x10000001u);
  EXPECT_EQ(imports[1].stub_address, kStubs + 8);
  EXPECT_EQ(imports[2].module, "sceDisplay");
  EXPECT_EQ(imports[2].nid, 0x10000002u);
  EXPECT_EQ(imports[2].stub_address, kStubs + 0x100);
  // Import 4 is the third function of the second entry. NIDs are 4 bytes apart, so it uses slot 2
  // + 2; stubs are 8 bytes apart, so its stub is at 0x100 + 2 * 8.
  EXPECT_EQ(imports[4].nid, 0x10000004u);
  EXPECT_EQ(imports[4].stub_address, kStubs + 0x110);

  EXPECT_TRUE(read_psp_imports(memory_, info(kTable, kTable), kImage).empty());
  // An end below the start is taken as an empty table, not as an error.
  EXPECT_TRUE(read_psp_imports(memory_, info(kTable + 20, kTable), kImage).empty());
}

TEST_F(PspImports, Failures) {
  // The entry claims 7 * 4 = 28 bytes but the range holds 27. It is refused even though its first
  // 20 bytes are all there.
  entry(kTable, kNames, 7, 1, kNids, kStubs);
  EXPECT_EQ(failure(kTable, kTable + 27), "Corrupt PSP import table length at 0x08900000");
  // Only 16 bytes of RAM are left at this address, fewer than the 20 of the shortest entry. The
  // next range lies below guest RAM.
  EXPECT_EQ(failure(0x09FFFFF0, 0x0A000000), "Invalid PSP import stub table at 0x09FFFFF0");
  EXPECT_EQ(failure(0x00000100, 0x00000200), "Invalid PSP import stub table at 0x00000100");

  // Two NIDs take 8 bytes and only 4 are left before 0x0A000000. In the next case two stubs take
  // 16 bytes and 8 are left.
  entry(kTable, kNames, 0, 2, 0x09FFFFFC, kStubs);
  EXPECT_EQ(failure(kTable, kTable + 20), "PSP import NID table outside RAM");
  entry(kTable, kNames, 0, 2, kNids, 0x09FFFFF8);
  EXPECT_EQ(failure(kTable, kTable + 20), "PSP import stub table outside RAM");
  entry(kTable, 0x00000004, 0, 1, kNids, kStubs);
  EXPECT_EQ(failure(kTable, kTable + 20), "Guest memory access outside PSP RAM/EDRAM at 0x00000004");

  // A module name without a terminator within 128 bytes.
  for (u32 i = 0; i < 128; ++i) memory_.store8(0x08904000 + i, 'M');
  entry(kTable, 0x08904000, 0, 1, kNids, kStubs);
  EXPECT_EQ(failure(kTable, kTable + 20), "Unterminated guest string at 0x08904000");
}


TEST_F(PspImports, CraftedTablesAreRefused) {
  // Entries sharing one stub table (and one NID table): every entry would
  // list the same 65,535 imports again.
  entry(kTable, kNames, 0, 2, kNids, kStubs);
  entry(kTable + 20, kNames, 0, 2, kNids, kStubs);
  EXPECT_EQ(failure(kTable, kTable + 40), "Corrupt PSP import table at 0x08900014: its stub table overlaps another entry's");
  // These two stubs cover kStubs - 8 to kStubs + 7. One shared stub is enough for a refusal, even
  // when the later table starts lower.
  entry(kTable + 20, kNames, 0, 2, kNids, kStubs - 8);
  EXPECT_EQ(failure(kTable, kTable + 40), "Corrupt PSP import table at 0x08900014: its stub table overlaps another entry's");
  // Both entries still read the same NID table, so only the stub tables have to be distinct.
  entry(kTable + 20, kNames, 0, 2, kNids, kStubs + 16);  // adjacent: fine
  EXPECT_EQ(failure(kTable, kTable + 40), "(no error)");
  // A stub table outside the module image, wholly or in part.
  entry(kTable + 20, kNames, 0, 2, kNids, 0x08A00000);
  EXPECT_EQ(failure(kTable, kTable + 40),
            "Corrupt PSP import table at 0x08900014: its stub table lies outside the module image");
  // The first stub fits, and the second would start exactly at the exclusive end.
  entry(kTable + 20, kNames, 0, 2, kNids, kImage.end - 8);
  EXPECT_EQ(failure(kTable, kTable + 40),
            "Corrupt PSP import table at 0x08900014: its stub table lies outside the module image");
  // Here the first stub lies just before the image and the second is its first 8 bytes.
  entry(kTable + 20, kNames, 0, 2, kNids, kImage.begin - 8);
  EXPECT_EQ(failure(kTable, kTable + 40),
            "Corrupt PSP import table at 0x08900014: its stub table lies outside the module image");

  // Distinct tables of 65,535 functions each: refused at the total.
  const PspImageRange everything{0x08800000, 0x0A000000};
  entry(kTable, kNames, 0, 0xFFFF, 0x08A00000, 0x08B00000);
  EXPECT_EQ(error_of([&] { read_psp_imports(memory_, info(kTable, kTable + 20), everything); }),
            "Corrupt PSP import table at 0x08900000: more than 16384 imported functions");
  // 0x2000 + 0x2000 = 16384 is exactly the limit and is accepted. Each stub table takes 0x10000
  // bytes, so the two do not touch. A single further function is refused, and the message names
  // the third entry, at 0x08900000 + 40.
  entry(kTable, kNames, 0, 0x2000, 0x08A00000, 0x08B00000);
  entry(kTable + 20, kNames, 0, 0x2000, 0x08A00000, 0x08C00000);
  EXPECT_EQ(read_psp_imports(memory_, info(kTable, kTable + 40), everything).size(), kMaxPspImports);
  entry(kTable + 40, kNames, 0, 1, 0x08A00000, 0x08D00000);
  EXPECT_EQ(error_of([&] { read_psp_imports(memory_, info(kTable, kTable + 60), everything); }),
            "Corrupt PSP import table at 0x08900028: more than 16384 imported functions");

  // More entries than any module has, even empty ones.
  constexpr u32 kLong = 0x08A00000;
  // The <= writes one entry more than the limit. 4096 entries of 20 bytes take 0x14000 bytes and
  // are accepted; the extra one starts at 0x08A14000, the address in the message. Entries without
  // functions add nothing to the function total, so they need this limit of their own.
  for (u32 i = 0; i <= kMaxPspImportEntries; ++i) entry(kLong + 20 * i, kNames, 0, 0, kNids, kStubs);
  const u32 end = kLong + 20 * (kMaxPspImportEntries + 1);
  EXPECT_EQ(failure(kLong, end - 20), "(no error)");
  EXPECT_EQ(failure(kLong, end), "Corrupt PSP import table at 0x08A14000: more than 4096 entries");
}

class PspExecutableFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart. Within one process the
    // directory is removed after a test and made again for the next.
    dir_ = std::filesystem::temp_directory_path() / ("farrow_pspexe_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path write(const std::string& name, const std::vector<u8>& bytes) {
    const auto path = dir_ / name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed out.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return path;
  }
  std::filesystem::path dir_;
};

TEST_F(PspExecutableFile, ReadsAFile) {
  const auto path = write("EBOOT.ELF", simple_executable().build());
  const PspExecutable exe = read_psp_executable(path);
  EXPECT_EQ(exe.path(), path.string());
  EXPECT_EQ(exe.entry(), 0x08804100u);
  ASSERT_EQ(exe.segments().size(), 1u);

  std::vector<u8> broken = simple_executable().build();
  broken[0] = 0;
  const auto bad = write("bad.elf", broken);
  // The parser knows the file only by the name it is given, so the full path in the message shows
  // that the reader passed it on.
  EXPECT_EQ(error_of([&] { read_psp_executable(bad); }), "Not an ELF file: " + bad.string());
}

TEST_F(PspExecutableFile, FileFailures) {
  const auto missing = dir_ / "missing.elf";
  EXPECT_EQ(error_of([&] { read_psp_executable(missing); }), "Cannot open PSP executable: " + missing.string());
  const auto empty = write("empty.elf", {});
  EXPECT_EQ(error_of([&] { read_psp_executable(empty); }), "PSP executable is empty: " + empty.string());
  // A directory is reported like a file that cannot be opened, not as an empty one.
  EXPECT_EQ(error_of([&] { read_psp_executable(dir_); }), "Cannot open PSP executable: " + dir_.string());
}

// The guest test kit's demo program, built by the tool chain as an executable
// at 0x08804000 and as a relocatable module, checked against readelf.
namespace guest {

// Holds what readelf says about a file, kept apart from the tested parser so that the two can be
// compared. Only PT_LOAD headers are collected, and because the null section is left out,
// sections[i] corresponds to index i + 1 in PspExecutable.
struct ReadelfView {
  u32 entry = 0;
  std::vector<PspProgramHeader> loads;
  struct Section {
    std::string name;
    std::string type;
    u32 addr = 0;
    u32 offset = 0;
    u32 size = 0;
  };
  std::vector<Section> sections;  // without the null section

  // Returns the first section of that name, or null. The pointer leads into sections, so it is
  // valid only while that vector is unchanged.
  const Section* find(const std::string& name) const {
    for (const auto& s : sections) {
      if (s.name == name) return &s;
    }
    return nullptr;
  }
};

std::string run(const std::string& command) { return velmora::testing_support::run_shell_output(command).out; }

// Reads hex digits with or without 0x. std::stoul throws if there are none, so callers pass text
// that a pattern has already matched.
u32 hex(const std::string& text) { return static_cast<u32>(std::stoul(text, nullptr, 16)); }

// Runs readelf and picks the values out of its text with regular expressions. The -W option keeps
// a header on one line, which the patterns need. Without output nothing matches and the view stays
// empty, so a comparison with a real program fails rather than passes.
ReadelfView readelf(const std::string& path) {
  ReadelfView view;
  const std::string text = run("mipsel-linux-gnu-readelf -W -h -l -S '" + path + "' 2>/dev/null");
  std::smatch m;
  if (std::regex_search(text, m, std::regex(R"(Entry point address:\s+0x([0-9a-fA-F]+))"))) view.entry = hex(m[1]);
  // Captures the file offset, virtual address, physical address, file size and memory size of a
  // LOAD line, in that order.
  const std::regex load(R"(\n\s+LOAD\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+))");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), load); it != std::sregex_iterator(); ++it) {
    PspProgramHeader header;
    header.type = 1;
    header.offset = hex((*it)[1]);
    header.vaddr = hex((*it)[2]);
    header.paddr = hex((*it)[3]);
    header.filesz = hex((*it)[4]);
    header.memsz = hex((*it)[5]);
    view.loads.push_back(header);
  }
  // The index has to start with 1 to 9, which leaves out the null section. Groups 2 to 6 are name,
  // type, address, file offset and size.
  const std::regex section(R"(\[\s*([1-9][0-9]*)\]\s+(\S+)\s+(\S+)\s+([0-9a-f]{8})\s+([0-9a-f]{6,})\s+([0-9a-f]{6,}))");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), section); it != std::sregex_iterator(); ++it) {
    view.sections.push_back({(*it)[2], (*it)[3], hex((*it)[4]), hex((*it)[5]), hex((*it)[6])});
  }
  return view;
}

std::string guest_file(const std::string& name) { return std::string(FARROW_GUEST_DIR) + "/" + name; }

// Compares the parsed headers with readelf's. The size checks use ASSERT so that the loops cannot
// index past the shorter list, but that leaves only this helper: the calling test goes on.
void expect_matches_readelf(const PspExecutable& exe, const ReadelfView& view) {
  EXPECT_EQ(exe.entry(), view.entry);
  std::vector<PspProgramHeader> loads;
  for (const auto& s : exe.segments()) {
    if (s.type == 1) loads.push_back(s);
  }
  ASSERT_EQ(loads.size(), view.loads.size());
  for (std::size_t i = 0; i < loads.size(); ++i) {
    EXPECT_EQ(loads[i].offset, view.loads[i].offset);
    EXPECT_EQ(loads[i].vaddr, view.loads[i].vaddr);
    EXPECT_EQ(loads[i].paddr, view.loads[i].paddr);
    EXPECT_EQ(loads[i].filesz, view.loads[i].filesz);
    EXPECT_EQ(loads[i].memsz, view.loads[i].memsz);
  }
  ASSERT_EQ(exe.sections().size(), view.sections.size() + 1);
  for (std::size_t i = 0; i < view.sections.size(); ++i) {
    const auto& mine = exe.sections()[i + 1];
    EXPECT_EQ(mine.name, view.sections[i].name);
    EXPECT_EQ(mine.addr, view.sections[i].addr) << mine.name;
    EXPECT_EQ(mine.offset, view.sections[i].offset) << mine.name;
    EXPECT_EQ(mine.size, view.sections[i].size) << mine.name;
  }
}

// Loads exe at base and checks placement, module information and imports.
void check_loaded_program(const PspExecutable& exe, const ReadelfView& view, GuestMemory& memory, u32 base) {
  // readelf shows addresses as linked. Loading moves a module up by the base and leaves an
  // executable where it is.
  const u32 offset = exe.is_prx() ? base : 0;
  for (const auto& segment : view.loads) {
    std::vector<u8> loaded(segment.memsz);
    memory.copy_out(segment.vaddr + offset, loaded);
    std::ifstream file(exe.path(), std::ios::binary);
    std::vector<u8> expected(segment.filesz);
    file.seekg(segment.offset);
    file.read(reinterpret_cast<char*>(expected.data()), segment.filesz);
    // A relocated module differs from its file; it is compared below with
    // the executable linked at the load address.
    if (!exe.is_prx()) {
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), loaded.begin()));
    }
    // The file holds nothing for the bytes between filesz and memsz, so the loader has to supply
    // zeros there, in a module as well.
    for (u32 i = segment.filesz; i < segment.memsz; ++i) ASSERT_EQ(loaded[i], 0) << "tail byte " << i;
  }

  const auto info = exe.module_info(memory, base);
  ASSERT_TRUE(info.has_value());
  const auto* info_section = view.find(".rodata.sceModuleInfo");
  ASSERT_NE(info_section, nullptr);
  EXPECT_EQ(info->address, info_section->addr + offset);
  EXPECT_EQ(info->name, "hello");
  const auto* stubs = view.find(".lib.stub");
  ASSERT_NE(stubs, nullptr);
  EXPECT_EQ(info->imports_start, stubs->addr + offset);
  EXPECT_EQ(info->imports_end, stubs->addr + stubs->size + offset);

  // The walk starts from the module record read above, and image_range gives the bounds within
  // which the stub tables must lie.
  const auto imports = read_psp_imports(memory, *info, exe.image_range(base));
  // NIDs are the first four bytes of the SHA-1 of the function's name.
  const std::vector<std::pair<std::string, u32>> expected = {
      {"LoadExecForUser", 0x05572A5F},    // sceKernelExitGame
      {"IoFileMgrForUser", 0x42EC03AC},   // sceIoWrite
      {"SysMemUserForUser", 0x13A5ABEF},  // sceKernelPrintf
  };
  ASSERT_EQ(imports.size(), expected.size());
  std::vector<std::pair<std::string, u32>> found;
  for (const auto& i : imports) found.emplace_back(i.module, i.nid);
  // Both lists are sorted, so the order of the entries in the import table does not matter.
  std::sort(found.begin(), found.end());
  auto sorted = expected;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(found, sorted);
  // One 8-byte stub per function, filling the stub code section.
  const auto* stub_text = view.find(".sceStub.text");
  ASSERT_NE(stub_text, nullptr);
  std::vector<u32> addresses;
  for (const auto& i : imports) addresses.push_back(i.stub_address);
  std::sort(addresses.begin(), addresses.end());
  // Three functions need 3 * 8 = 24 bytes. With the section size equal and the sorted addresses
  // consecutive, no stub can be missing or listed twice.
  ASSERT_EQ(stub_text->size, 8 * addresses.size());
  for (std::size_t i = 0; i < addresses.size(); ++i) EXPECT_EQ(addresses[i], stub_text->addr + offset + 8 * i);
}

TEST(PspExecutableGuestKit, LoadsTheExecutable) {
  FARROW_REQUIRE_TOOL("mipsel-linux-gnu-readelf", "binutils-mipsel-linux-gnu");
  FARROW_REQUIRE_GUEST_PROGRAM(guest_file("hello.elf"));
  const PspExecutable exe = read_psp_executable(guest_file("hello.elf"));
  const ReadelfView view = readelf(guest_file("hello.elf"));
  EXPECT_FALSE(exe.is_prx());
  expect_matches_readelf(exe, view);
  EXPECT_EQ(exe.entry_point(kBase), view.entry);
  EXPECT_EQ(exe.memory_needed(kBase), 0x02000000u);

  // The memory gets exactly the size the program asks for, so the load also shows that this size
  // is enough.
  GuestMemory memory(exe.memory_needed(kBase));
  const PspRelocationCounts counts = exe.load(memory, kBase);
  EXPECT_EQ(counts.seen, 0);
  check_loaded_program(exe, view, memory, kBase);
}

TEST(PspExecutableGuestKit, LoadsTheRelocatableModule) {
  FARROW_REQUIRE_TOOL("mipsel-linux-gnu-readelf", "binutils-mipsel-linux-gnu");
  FARROW_REQUIRE_GUEST_PROGRAM(guest_file("hello.elf"));
  FARROW_REQUIRE_GUEST_PROGRAM(guest_file("hello.prx"));
  const PspExecutable prx = read_psp_executable(guest_file("hello.prx"));
  const ReadelfView view = readelf(guest_file("hello.prx"));
  EXPECT_TRUE(prx.is_prx());
  expect_matches_readelf(prx, view);
  EXPECT_EQ(prx.entry_point(kBase), view.entry + kBase);

  GuestMemory memory(0x02000000);
  const PspRelocationCounts counts = prx.load(memory, kBase);
  u32 entries = 0;
  for (const auto& s : view.sections) {
    // readelf has no name for this section type and prints it as an offset from SHT_LOPROC. An
    // entry has 8 bytes, so size / 8 counts the entries.
    if (s.type == "LOPROC+0xa0") entries += s.size / 8;
  }
  // Without this check, a module with no relocation sections would pass the count comparisons
  // below with zeros on both sides.
  EXPECT_GT(entries, 0u);
  EXPECT_EQ(counts.seen, static_cast<std::int32_t>(entries));
  EXPECT_EQ(counts.skipped, 0);
  EXPECT_EQ(counts.unsupported, 0);
  // With nothing skipped or unsupported, the four kinds have to add up to all entries seen.
  EXPECT_EQ(counts.words + counts.jumps + counts.high_halves + counts.low_halves, counts.seen);
  check_loaded_program(prx, view, memory, kBase);

  // The same objects linked at the load address give the same image,
  // module-information record included.
  const PspExecutable elf = read_psp_executable(guest_file("hello.elf"));
  // The executable goes into a memory of its own, so the relocated module can be compared with
  // what the linker made for the same address. The comparison covers the full memory size of the
  // first loadable segment, so a missed or doubled relocation there shows up as a differing word.
  GuestMemory reference(0x02000000);
  elf.load(reference, kBase);
  const auto& segment = view.loads.at(0);
  std::vector<u8> relocated(segment.memsz), linked(segment.memsz);
  memory.copy_out(kBase + segment.vaddr, relocated);
  reference.copy_out(kBase + segment.vaddr, linked);
  EXPECT_EQ(relocated, linked);
  // gp is itself an address, so the module's record has to come out relocated to agree with the
  // linked one.
  EXPECT_EQ(prx.module_info(memory, kBase)->gp, elf.module_info(reference, kBase)->gp);
}

}  // namespace guest

}  // namespace
