#!/usr/bin/env python3
"""Checks of the guest test kit's programs, run by CTest.

Each subcommand reads a built guest program through binutils (readelf and
objdump for MIPS) and fails with a message on the first problem:
  module-info   the .rodata.sceModuleInfo record: 52 bytes, name, import and
                export table bounds; the entry point lies in .text; the image
                is one loadable segment at the expected address
  imports       the import table lists exactly the expected module::function
                pairs, each with the SHA-1 NID of its name and an 8-byte
                "jr $ra; nop" stub under the function's name
  prx           the relocatable form has ELF type 0xFFA0 and PSP relocation
                sections (type 0x700000A0), and relocating it to the
                executable's address reproduces the executable's image
  instructions  every instruction in the executable sections belongs to the
                Allegrex instruction set
  same-output   a guest program's objects linked for MIPS Linux and run
                under qemu-mipsel print what the host build prints
"""

import argparse
import hashlib
import re
import struct
import subprocess
import sys

STUB_WORDS = (0x03E00008, 0x00000000)  # jr $ra; nop


class CheckFailed(Exception):
    pass


def check(condition, message):
    if not condition:
        raise CheckFailed(message)


def run(*command):
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        raise CheckFailed(f"{' '.join(command)} failed: {result.stderr.strip()}")
    return result.stdout


def nid_of(name):
    return int.from_bytes(hashlib.sha1(name.encode("ascii")).digest()[:4], "little")


class ReadElfView:
    """What readelf reports about one file."""

    def __init__(self, readelf, path):
        self.readelf = readelf
        self.path = path
        header = run(readelf, "-h", "-W", path)
        self.type_text = re.search(r"^\s*Type:\s*(.*)$", header, re.M).group(1).strip()
        self.entry = int(re.search(r"Entry point address:\s*(0x[0-9a-fA-F]+)", header).group(1), 16)
        self.sections = {}
        self.section_list = []
        for line in run(readelf, "-S", "-W", path).splitlines():
            match = re.match(r"\s*\[\s*(\d+)\]\s+(\S+)\s+(\S+)\s+([0-9a-f]{8})\s+([0-9a-f]{6,})\s+([0-9a-f]{6,})"
                             r"\s+[0-9a-f]{2}\s*([A-Za-z]*)\s", line)
            if match:
                section = {"index": int(match.group(1)), "name": match.group(2), "type": match.group(3),
                           "addr": int(match.group(4), 16), "size": int(match.group(6), 16),
                           "flags": match.group(7)}
                self.sections.setdefault(section["name"], section)
                self.section_list.append(section)
        self.loads = []
        for line in run(readelf, "-l", "-W", path).splitlines():
            match = re.match(r"\s*LOAD\s+(0x[0-9a-f]+)\s+(0x[0-9a-f]+)\s+(0x[0-9a-f]+)\s+(0x[0-9a-f]+)\s+(0x[0-9a-f]+)",
                             line)
            if match:
                self.loads.append([int(value, 16) for value in match.groups()])
        self.symbols = {}
        for line in run(readelf, "-s", "-W", path).splitlines():
            fields = line.split()
            if len(fields) == 8 and fields[0].endswith(":") and fields[3] in ("FUNC", "OBJECT", "NOTYPE"):
                self.symbols.setdefault(int(fields[1], 16), []).append(fields[7])
        self._memory = None

    def section_data(self, name):
        data = bytearray()
        for line in run(self.readelf, "-x", name, self.path).splitlines():
            if re.match(r"\s*0x[0-9a-f]{8} ", line):
                data += bytes.fromhex(line[13:13 + 35].replace(" ", ""))
        return bytes(data)

    def memory(self):
        """The loaded sections as a list of (address, bytes)."""
        if self._memory is None:
            self._memory = [(s["addr"], self.section_data(s["name"]))
                            for s in self.section_list if "A" in s["flags"] and s["type"] == "PROGBITS" and s["size"]]
        return self._memory

    def read(self, address, size):
        for start, data in self.memory():
            if start <= address and address + size <= start + len(data):
                return data[address - start:address - start + size]
        raise CheckFailed(f"no loaded section holds 0x{address:08X}..0x{address + size:08X}")

    def word(self, address):
        return struct.unpack("<I", self.read(address, 4))[0]

    def string(self, address, limit=128):
        text = bytearray()
        while len(text) < limit:
            byte = self.read(address + len(text), 1)[0]
            if byte == 0:
                return text.decode("ascii")
            text.append(byte)
        raise CheckFailed(f"string at 0x{address:08X} has no terminator within {limit} bytes")


def module_info(view):
    info = view.sections.get(".rodata.sceModuleInfo")
    check(info is not None, "no .rodata.sceModuleInfo section")
    check(info["size"] == 52, f".rodata.sceModuleInfo is {info['size']} bytes, not 52")
    record = view.section_data(".rodata.sceModuleInfo")
    check(len(record) == 52, "readelf shows fewer than 52 bytes of .rodata.sceModuleInfo")
    attributes, v0, v1 = struct.unpack_from("<HBB", record, 0)
    name = record[4:32].split(b"\0")[0].decode("ascii")
    gp, ent_start, ent_end, stub_start, stub_end = struct.unpack_from("<5I", record, 32)
    return {"attributes": attributes, "version": (v0, v1), "name": name, "gp": gp, "exports": (ent_start, ent_end),
            "imports": (stub_start, stub_end), "address": info["addr"]}


def command_module_info(args):
    view = ReadElfView(args.readelf, args.elf)
    info = module_info(view)
    check(info["name"] == args.name, f"module name is \"{info['name']}\", expected \"{args.name}\"")
    check(len(view.loads) == 1, f"{len(view.loads)} loadable segments, expected 1")
    offset, vaddr, paddr, filesz, memsz = view.loads[0]
    check(vaddr == args.base, f"the image starts at 0x{vaddr:08X}, expected 0x{args.base:08X}")
    check(filesz <= memsz, "segment file size exceeds its memory size")
    text = view.sections.get(".text")
    check(text is not None, "no .text section")
    check(text["addr"] <= view.entry < text["addr"] + text["size"],
          f"entry 0x{view.entry:08X} lies outside .text")
    check(view.entry % 4 == 0, f"entry 0x{view.entry:08X} is not word-aligned")
    stubs = view.sections.get(".lib.stub")
    check(stubs is not None, "no .lib.stub section")
    check(info["imports"] == (stubs["addr"], stubs["addr"] + stubs["size"]),
          "the record's import table bounds are not those of .lib.stub")
    check(info["exports"][0] <= info["exports"][1], "export table end lies before its start")
    check(vaddr <= info["address"] and info["address"] + 52 <= vaddr + filesz,
          "the module-information record lies outside the loaded file data")
    print(f"module \"{info['name']}\" record at 0x{info['address']:08X}, entry 0x{view.entry:08X}, "
          f"imports 0x{info['imports'][0]:08X}..0x{info['imports'][1]:08X}")


def read_imports(view):
    """Walks the import table as the loader does; returns (module, nid, stub address) triples."""
    start, end = module_info(view)["imports"]
    imports = []
    cursor = start
    while cursor < end:
        name_address = view.word(cursor)
        size = view.read(cursor + 8, 1)[0]
        count = struct.unpack("<H", view.read(cursor + 10, 2))[0]
        nids, stubs = view.word(cursor + 12), view.word(cursor + 16)
        step = 20 if size < 6 else size * 4
        check(cursor + step <= end, f"import entry at 0x{cursor:08X} runs past the table end")
        module = view.string(name_address)
        for i in range(count):
            imports.append((module, view.word(nids + 4 * i), stubs + 8 * i))
        cursor += step
    return imports


def command_imports(args):
    view = ReadElfView(args.readelf, args.elf)
    expected = set()
    for item in args.expect:
        module, _, function = item.partition(":")
        expected.add((module, function))
    found = set()
    for module, nid, stub in read_imports(view):
        names = [n for n in view.symbols.get(stub, []) if nid_of(n) == nid]
        check(names, f"{module} NID 0x{nid:08X}: no symbol at its stub 0x{stub:08X} has a name with that SHA-1 NID")
        function = names[0]
        words = struct.unpack("<2I", view.read(stub, 8))
        check(words == STUB_WORDS, f"{module}::{function} stub at 0x{stub:08X} is not jr $ra; nop")
        check((module, function) not in found, f"{module}::{function} is imported twice")
        found.add((module, function))
        print(f"{module}::{function} NID 0x{nid:08X} stub 0x{stub:08X}")
    check(found == expected, f"imports {sorted(found)} differ from the expected {sorted(expected)}")


def parse_elf(path):
    with open(path, "rb") as source:
        data = source.read()
    (e_type, _, _, entry, phoff, shoff, _, _, phentsize, phnum, shentsize, shnum,
     _) = struct.unpack_from("<HHIIIIIHHHHHH", data, 16)
    phdrs = [struct.unpack_from("<8I", data, phoff + i * phentsize) for i in range(phnum)]
    shdrs = [struct.unpack_from("<10I", data, shoff + i * shentsize) for i in range(shnum)]
    return data, e_type, entry, phdrs, shdrs


def relocate(path, base):
    """Loads a PSP module at base as the PSP's loader does; returns (image, counts)."""
    data, _, _, phdrs, shdrs = parse_elf(path)
    loads = [ph for ph in phdrs if ph[0] == 1]
    start = loads[0][2] + base
    end = max(ph[2] + base + ph[5] for ph in loads)
    image = bytearray(end - start)
    for ph in loads:
        destination = ph[2] + base - start
        image[destination:destination + ph[4]] = data[ph[1]:ph[1] + ph[4]]
    bases = [(ph[2] + base) & 0xFFFFFFFF for ph in phdrs]
    counts = {"seen": 0, "word": 0, "jump": 0, "high": 0, "low": 0, "unsupported": 0, "skipped": 0}

    def valid(address):
        return start <= address and address + 4 <= end

    for sh in shdrs:
        if sh[1] != 0x700000A0:
            continue
        check(sh[5] % 8 == 0, "a PSP relocation section's size is not a multiple of 8")
        entries = list(struct.iter_unpack("<II", data[sh[4]:sh[4] + sh[5]]))
        words = []
        for offset, info in entries:
            offset_base = (info >> 8) & 0xFF
            target = (bases[offset_base] + offset) & 0xFFFFFFFF if offset_base < len(phdrs) else None
            if target is None or not valid(target) or (target % 4 and info & 0xF != 2):
                words.append(None)
            else:
                words.append(struct.unpack_from("<I", image, target - start)[0])
        for i, (offset, info) in enumerate(entries):
            counts["seen"] += 1
            address_base = (info >> 16) & 0xFF
            if words[i] is None or address_base >= len(phdrs):
                counts["skipped"] += 1
                continue
            w = words[i]
            b = bases[address_base]
            target = (bases[(info >> 8) & 0xFF] + offset) & 0xFFFFFFFF
            kind = info & 0xF
            if kind == 2:
                value = (w + b) & 0xFFFFFFFF
                counts["word"] += 1
            elif kind == 4:
                value = (w & 0xFC000000) | ((w + (b >> 2)) & 0x03FFFFFF)
                counts["jump"] += 1
            elif kind == 5:
                partner = next((j for j in range(i + 1, len(entries)) if entries[j][1] & 0xF == 6 and
                                entries[j][1] >> 8 == info >> 8 and words[j] is not None), None)
                if partner is None:
                    counts["skipped"] += 1
                    continue
                lo = words[partner] & 0xFFFF
                lo -= 0x10000 if lo & 0x8000 else 0
                v = ((w << 16) + lo + b) & 0xFFFFFFFF
                low = v & 0xFFFF
                low -= 0x10000 if low & 0x8000 else 0
                value = (w & 0xFFFF0000) | (((v - low) & 0xFFFFFFFF) >> 16)
                counts["high"] += 1
            elif kind == 6:
                value = (w & 0xFFFF0000) | ((w + b) & 0xFFFF)
                counts["low"] += 1
            else:
                counts["unsupported"] += 1
                continue
            struct.pack_into("<I", image, target - start, value)
    return bytes(image), counts


def command_prx(args):
    view = ReadElfView(args.readelf, args.prx)
    check("ffa0" in view.type_text.lower(), f"readelf shows ELF type \"{view.type_text}\", expected 0xFFA0")
    relocation_sections = [s for s in view.section_list if s["type"] == "LOPROC+0xa0"]
    check(relocation_sections, "readelf shows no section of type 0x700000A0 (LOPROC+0xa0)")
    for section in relocation_sections:
        check(section["size"] % 8 == 0, f"{section['name']} is {section['size']} bytes, not a multiple of 8")
        print(f"{section['name']}: {section['size'] // 8} relocations")
    info = module_info(view)

    _, e_type, _, phdrs, _ = parse_elf(args.prx)
    check(e_type == 0xFFA0, f"ELF type 0x{e_type:04X}, expected 0xFFA0")
    first = [ph for ph in phdrs if ph[0] == 1][0]
    physical = first[3] & 0x7FFFFFFF
    check(first[1] <= physical and physical + 52 <= first[1] + first[4] and
          first[2] + physical - first[1] == info["address"],
          "the first segment's physical address does not give the module-information record's file offset")

    exe, _, _, exe_phdrs, _ = parse_elf(args.elf)
    exe_loads = [ph for ph in exe_phdrs if ph[0] == 1]
    check(len(exe_loads) == 1, "the executable has more than one loadable segment")
    base = exe_loads[0][2]
    image, counts = relocate(args.prx, base)
    print("relocation counts at 0x%08X: %s" % (base, counts))
    check(counts["unsupported"] == 0 and counts["skipped"] == 0, "some relocations could not be applied")
    check(counts["seen"] > 0, "the module has no relocations")
    expected = exe[exe_loads[0][1]:exe_loads[0][1] + exe_loads[0][4]]
    check(len(image) == exe_loads[0][5], "the module's image size differs from the executable's")
    for offset in range(0, len(expected), 4):
        mine = image[offset:offset + 4]
        theirs = expected[offset:offset + 4]
        check(mine == theirs, f"relocated module differs from the executable at 0x{base + offset:08X}: "
              f"{mine.hex()} against {theirs.hex()}")


# The Allegrex instructions outside the VFPU, as objdump names them with
# -M no-aliases (MIPS II with the CPU's own additions, single-precision FPU).
ALLOWED_MNEMONICS = set("""
sll srl sra sllv srlv srav rotr rotrv jr jalr movz movn syscall break sync mfhi mthi mflo mtlo clz clo
mult multu div divu madd maddu msub msubu add addu sub subu negu and or xor nor slt sltu max min
bltz bgez bltzl bgezl bltzal bgezal bltzall bgezall j jal beq bne blez bgtz beql bnel blezl bgtzl
addi addiu slti sltiu andi ori xori lui lb lh lwl lw lbu lhu lwr sb sh swl sw swr cache lwc1 swc1
mfc1 cfc1 mtc1 ctc1 bc1f bc1t bc1fl bc1tl add.s sub.s mul.s div.s sqrt.s abs.s mov.s neg.s
round.w.s trunc.w.s ceil.w.s floor.w.s cvt.w.s cvt.s.w
c.f.s c.un.s c.eq.s c.ueq.s c.olt.s c.ult.s c.ole.s c.ule.s
c.sf.s c.ngle.s c.seq.s c.ngl.s c.lt.s c.nge.s c.le.s c.ngt.s
ext ins wsbh wsbw seb seh bitrev
""".split())

SPECIAL_FUNCTIONS = {0, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16, 17, 18, 19, 22, 23, 24, 25, 26, 27, 28, 29,
                     32, 33, 34, 35, 36, 37, 38, 39, 42, 43, 44, 45, 46, 47}
REGIMM_RT = {0, 1, 2, 3, 16, 17, 18, 19}
COP1_SINGLE_FUNCTIONS = set(range(0, 8)) | {12, 13, 14, 15, 36} | set(range(48, 64))
OPCODES = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 17, 20, 21, 22, 23, 31, 32, 33, 34, 35, 36, 37, 38,
           40, 41, 42, 43, 46, 47, 49, 57}


def allegrex_encoding(word):
    """True when the word is an Allegrex integer or FPU instruction encoding."""
    opcode = word >> 26
    if opcode not in OPCODES:
        return False
    rs, rt, sa, function = (word >> 21) & 31, (word >> 16) & 31, (word >> 6) & 31, word & 63
    if opcode == 0:
        return function in SPECIAL_FUNCTIONS
    if opcode == 1:
        return rt in REGIMM_RT
    if opcode == 17:
        if rs in (0, 2, 4, 6, 8):
            return True
        if rs == 16:
            return function in COP1_SINGLE_FUNCTIONS
        return rs == 20 and function == 32
    if opcode == 31:
        return function in (0, 4) or (function in (24, 32) and sa in (2, 3, 16, 20, 24))
    return True


def command_instructions(args):
    listing = run(args.objdump, "-d", "-z", "-M", "no-aliases", args.elf)
    count = 0
    bad = []
    for line in listing.splitlines():
        match = re.match(r"\s*([0-9a-f]+):\s+([0-9a-f]{8})\s+(\S+)", line)
        if not match:
            continue
        address, word, mnemonic = int(match.group(1), 16), int(match.group(2), 16), match.group(3)
        count += 1
        if mnemonic not in ALLOWED_MNEMONICS or not allegrex_encoding(word):
            bad.append(f"0x{address:08X}: {word:08X} {mnemonic}")
    check(count > 0, "objdump shows no instructions")
    if args.expect_rejected is not None:
        rejected = sorted({entry.split()[-1] for entry in bad})
        check(rejected == sorted(args.expect_rejected),
              f"rejected {rejected}, expected to reject exactly {sorted(args.expect_rejected)}")
        print(f"{count} instructions, rejected as expected: {' '.join(rejected)}")
        return
    check(not bad, f"{len(bad)} instruction(s) outside the Allegrex set:\n  " + "\n  ".join(bad[:20]))
    print(f"{count} instructions, all in the Allegrex set")


def command_same_output(args):
    guest = run(args.runner, args.guest)
    native = run(args.native)
    check(guest == native, f"guest output {guest!r} differs from host output {native!r}")
    print(guest, end="")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command", required=True)
    info = commands.add_parser("module-info")
    info.add_argument("--readelf", required=True)
    info.add_argument("--name", required=True)
    info.add_argument("--base", type=lambda text: int(text, 0), required=True)
    info.add_argument("elf")
    imports = commands.add_parser("imports")
    imports.add_argument("--readelf", required=True)
    imports.add_argument("--expect", nargs="*", default=[], help="Module:function pairs")
    imports.add_argument("elf")
    prx = commands.add_parser("prx")
    prx.add_argument("--readelf", required=True)
    prx.add_argument("prx")
    prx.add_argument("elf")
    instructions = commands.add_parser("instructions")
    instructions.add_argument("--objdump", required=True)
    instructions.add_argument("elf")
    instructions.add_argument("--expect-rejected", nargs="*", help="check the checker: the mnemonics it must reject")
    same = commands.add_parser("same-output")
    same.add_argument("--runner", required=True)
    same.add_argument("guest")
    same.add_argument("native")
    args = parser.parse_args()
    handler = {"same-output": command_same_output, "module-info": command_module_info, "imports": command_imports, "prx": command_prx,
               "instructions": command_instructions}[args.command]
    try:
        handler(args)
    except CheckFailed as error:
        print(f"FAILED: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
