#!/usr/bin/env python3
"""Turns a guest program linked at address 0 with --emit-relocs into a PSP relocatable module.

The output is an ELF of type 0xFFA0 holding the input's program headers and
loadable sections unchanged, and one PSP relocation section (type
0x700000A0) for every relocation section of the linker whose target is
loaded. Each PSP relocation entry is 8 bytes: the offset of the word inside
its segment, then the info word: bits 0-3 the type, bits 8-15 the program
header that holds the word (offset base), bits 16-23 the program header that
holds the address the word refers to (address base), bits 24-31 a pairing
tag. The loader adds the load address of the address base to the word:
  type 2: a 32-bit address; type 4: a jump target; type 5: the high half of
  an address, completed by the first later type-6 entry whose info agrees in
  bits 8-31; type 6: the low half of an address.
The tag gives each high half and the low half it belongs with the same
value, so that pairing never depends on how the entries happen to be ordered.

Relocations that need no change at another address (PC-relative branches,
absolute symbols, the R_MIPS_NONE and R_MIPS_JALR markers) are dropped. The
first loadable segment's physical address is set to the file offset of the
module-information record, as the PSP's modules carry it.
"""

import argparse
import struct
import sys

ET_PSP_PRX = 0xFFA0
SHT_PSP_RELOCATION = 0x700000A0
SHT_REL = 9
SHT_NOBITS = 8
SHF_ALLOC = 0x2
PT_LOAD = 1
SHN_ABS = 0xFFF1
SHN_LORESERVE = 0xFF00

R_MIPS_NONE = 0
R_MIPS_32 = 2
R_MIPS_26 = 4
R_MIPS_HI16 = 5
R_MIPS_LO16 = 6
R_MIPS_PC16 = 10
R_MIPS_JALR = 37
KEPT_TYPES = {R_MIPS_32, R_MIPS_26, R_MIPS_HI16, R_MIPS_LO16}
DROPPED_TYPES = {R_MIPS_NONE, R_MIPS_PC16, R_MIPS_JALR}


def fail(message):
    sys.exit(f"make_prx: {message}")


class Elf:
    def __init__(self, data):
        self.data = data
        if data[:4] != b"\x7fELF" or data[4] != 1 or data[5] != 1:
            fail("input is not a 32-bit little-endian ELF file")
        (self.type, self.machine, _, self.entry, self.phoff, self.shoff, self.flags, _, self.phentsize,
         self.phnum, self.shentsize, self.shnum, self.shstrndx) = struct.unpack_from("<HHIIIIIHHHHHH", data, 16)
        if self.machine != 8:
            fail("input is not a MIPS ELF file")
        self.phdrs = [list(struct.unpack_from("<8I", data, self.phoff + i * self.phentsize)) for i in range(self.phnum)]
        self.shdrs = [list(struct.unpack_from("<10I", data, self.shoff + i * self.shentsize)) for i in range(self.shnum)]
        names = self.shdrs[self.shstrndx]
        self.names = [self.c_string(names[4] + sh[0]) for sh in self.shdrs]

    def c_string(self, offset):
        return self.data[offset:self.data.index(b"\0", offset)].decode("ascii")

    def section_bytes(self, index):
        sh = self.shdrs[index]
        return self.data[sh[4]:sh[4] + sh[5]]

    def symbols(self):
        """Returns a list of (value, section index) of the symbol table."""
        for index, sh in enumerate(self.shdrs):
            if sh[1] == 2:  # SHT_SYMTAB
                raw = self.section_bytes(index)
                return [(v, shndx) for (_, v, _, _, _, shndx) in struct.iter_unpack("<IIIBBH", raw)]
        fail("input has no symbol table")


def segment_of(elf, address, inclusive_end=False):
    for index, ph in enumerate(elf.phdrs):
        if ph[0] != PT_LOAD:
            continue
        end = ph[2] + ph[5]
        if ph[2] <= address < end or (inclusive_end and address == end):
            return index
    return None


def convert_section(elf, rel_index, symbols):
    """Converts one linker relocation section into a list of (offset, info) pairs."""
    sh = elf.shdrs[rel_index]
    target = sh[7]
    raw = elf.section_bytes(rel_index)
    entries = []  # [offset, type, offset base, address base, symbol, address]
    for r_offset, r_info in struct.iter_unpack("<II", raw):
        kind = r_info & 0xFF
        symbol = r_info >> 8
        where = f"{elf.names[target]}+0x{r_offset - elf.shdrs[target][3]:X}"
        if kind in DROPPED_TYPES:
            continue
        if kind not in KEPT_TYPES:
            fail(f"relocation type {kind} at {where} cannot be expressed in a PSP module "
                 "(build guest code with -mno-abicalls -fno-pic -G0)")
        if symbol == 0:
            continue
        value, shndx = symbols[symbol]
        if shndx == SHN_ABS:
            continue
        if shndx == 0 or shndx >= SHN_LORESERVE:
            fail(f"relocation at {where} refers to an undefined or special symbol")
        offset_base = segment_of(elf, r_offset)
        if offset_base is None:
            fail(f"relocated word at {where} lies outside every loadable segment")
        address_base = segment_of(elf, elf.shdrs[shndx][3], inclusive_end=True)
        if address_base is None:
            fail(f"relocation at {where} refers to a section outside every loadable segment")
        if elf.phdrs[address_base][2] != 0:
            fail(f"relocation at {where} refers to a segment that is not linked at address 0")
        entries.append([r_offset, kind, offset_base, address_base, symbol])

    # Pair each high half with the next low half of the same symbol, the
    # order in which the assembler emits them.
    tags = [0] * len(entries)
    partner_of = {}
    next_tag = 0
    for i, entry in enumerate(entries):
        if entry[1] != R_MIPS_HI16:
            continue
        partner = next((j for j in range(i + 1, len(entries))
                        if entries[j][1] == R_MIPS_LO16 and entries[j][4] == entry[4]), None)
        if partner is None:
            fail(f"high-half relocation at 0x{entry[0]:08X} has no matching low half")
        if partner not in partner_of:
            partner_of[partner] = next_tag % 255 + 1
            next_tag += 1
        tags[i] = partner_of[partner]
        tags[partner] = partner_of[partner]

    result = []
    for (r_offset, kind, offset_base, address_base, _), tag in zip(entries, tags):
        info = kind | (offset_base << 8) | (address_base << 16) | (tag << 24)
        result.append((r_offset - elf.phdrs[offset_base][2], info))

    # The loader pairs a high half with the first later low half whose info
    # agrees above bit 8; make sure that is the intended one.
    for i, entry in enumerate(entries):
        if entry[1] != R_MIPS_HI16:
            continue
        found = next(j for j in range(i + 1, len(result))
                     if result[j][1] & 0xF == R_MIPS_LO16 and result[j][1] >> 8 == result[i][1] >> 8)
        intended = next(j for j in range(i + 1, len(entries))
                        if entries[j][1] == R_MIPS_LO16 and entries[j][4] == entry[4])
        if found != intended:
            fail(f"more than 255 pairs between the high half at 0x{entry[0]:08X} and its low half")
    return result


def align(value, alignment):
    return (value + alignment - 1) // alignment * alignment


def build_prx(elf):
    symbols = elf.symbols()
    loads = [i for i, ph in enumerate(elf.phdrs) if ph[0] == PT_LOAD]
    if not loads:
        fail("input has no loadable segment")
    if elf.phdrs[loads[0]][2] != 0:
        fail("input is not linked at address 0")

    alloc = [i for i, sh in enumerate(elf.shdrs) if i and sh[2] & SHF_ALLOC and sh[5]]
    relocations = []
    for index, sh in enumerate(elf.shdrs):
        if sh[1] == SHT_REL and elf.shdrs[sh[7]][2] & SHF_ALLOC:
            pairs = convert_section(elf, index, symbols)
            if pairs:
                relocations.append((sh[7], pairs))

    # Layout: ELF header, program headers, segment data, relocation data,
    # section names, section headers.
    out = bytearray(52 + 32 * len(elf.phdrs))
    phdrs = [list(ph) for ph in elf.phdrs]
    for index in loads:
        ph = phdrs[index]
        segment_align = max([4] + [elf.shdrs[s][8] for s in alloc if segment_of(elf, elf.shdrs[s][3]) == index])
        out += bytes(align(len(out), segment_align) - len(out))
        ph[1] = len(out)
        ph[7] = segment_align
        out += elf.data[elf.phdrs[index][1]:elf.phdrs[index][1] + ph[4]]

    names = bytearray(b"\0")

    def name_offset(name):
        offset = len(names)
        names.extend(name.encode("ascii") + b"\0")
        return offset

    new_index = {}
    sections = [[0] * 10]
    for index in alloc:
        sh = list(elf.shdrs[index])
        segment = segment_of(elf, sh[3])
        if segment is None:
            fail(f"section {elf.names[index]} lies outside every loadable segment")
        sh[0] = name_offset(elf.names[index])
        sh[4] = phdrs[segment][1] + sh[3] - elf.phdrs[segment][2]
        sh[6] = sh[7] = 0
        new_index[index] = len(sections)
        sections.append(sh)

    out += bytes(align(len(out), 4) - len(out))
    for target, pairs in relocations:
        data = b"".join(struct.pack("<II", offset, info) for offset, info in pairs)
        sections.append([name_offset(".rel" + elf.names[target]), SHT_PSP_RELOCATION, 0, 0, len(out), len(data), 0,
                         new_index[target], 4, 8])
        out += data

    shstrndx = len(sections)
    sections.append([name_offset(".shstrtab"), 3, 0, 0, 0, 0, 0, 0, 1, 0])
    sections[shstrndx][4] = len(out)
    sections[shstrndx][5] = len(names)
    out += names
    out += bytes(align(len(out), 4) - len(out))
    shoff = len(out)
    for sh in sections:
        out += struct.pack("<10I", *sh)

    info_sections = [i for i in alloc if elf.names[i] == ".rodata.sceModuleInfo"]
    if not info_sections:
        fail("input has no .rodata.sceModuleInfo section")
    info = elf.shdrs[info_sections[0]]
    first = phdrs[loads[0]]
    if segment_of(elf, info[3]) != loads[0]:
        fail("the module-information record is not in the first loadable segment")
    first[3] = first[1] + info[3] - first[2]

    header = bytearray(elf.data[:16])
    header += struct.pack("<HHIIIIIHHHHHH", ET_PSP_PRX, 8, 1, elf.entry, 52, shoff, elf.flags, 52, 32,
                          len(phdrs), 40, len(sections), shstrndx)
    out[:52] = header
    for i, ph in enumerate(phdrs):
        out[52 + 32 * i:84 + 32 * i] = struct.pack("<8I", *ph)
    return bytes(out), sum(len(pairs) for _, pairs in relocations)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("input")
    parser.add_argument("output")
    args = parser.parse_args()
    with open(args.input, "rb") as source:
        elf = Elf(source.read())
    prx, _ = build_prx(elf)
    with open(args.output, "wb") as out:
        out.write(prx)


if __name__ == "__main__":
    main()
