#!/usr/bin/env python3
"""Writes the small seed corpora of the fuzz targets.

    make_fuzz_seeds.py disc <folder>      ISO9660 images holding a PSP_GAME
    make_fuzz_seeds.py vcdiff <folder>    VCDIFF patches (with their source)
    make_fuzz_seeds.py text <folder>      strings files and settings.ini texts

Every seed is made here from nothing, so the corpora need no outside files.
The disc seeds start with the fuzz target's sparse-extension byte (0: the
image as it is); the VCDIFF seeds with its two-byte source length.
"""
import os
import struct
import sys

SECTOR = 2048


def sfo(entries):
    """A PARAM.SFO of (key, text) pairs, all UTF-8 text entries."""
    keys = b""
    data = b""
    table = b""
    for key, text in entries:
        value = text.encode() + b"\0"
        slot = (len(value) + 3) & ~3
        table += struct.pack("<HHIII", len(keys), 0x0204, len(value), slot, len(data))
        keys += key.encode() + b"\0"
        data += value + b"\0" * (slot - len(value))
    keys += b"\0" * (-len(keys) % 4)
    key_table = 20 + len(table)
    data_table = key_table + len(keys)
    header = b"\0PSF" + struct.pack("<IIII", 0x0101, key_table, data_table, len(entries))
    return header + table + keys + data


def record(name, lba, size, directory):
    ident = name.encode() if isinstance(name, str) else name
    length = 33 + len(ident) + (1 - len(ident) % 2)
    r = bytearray(length)
    r[0] = length
    r[2:6] = struct.pack("<I", lba)
    r[6:10] = struct.pack(">I", lba)
    r[10:14] = struct.pack("<I", size)
    r[14:18] = struct.pack(">I", size)
    r[25] = 2 if directory else 0
    r[32] = len(ident)
    r[33:33 + len(ident)] = ident
    return bytes(r)


def iso(files):
    """A compact image: root, PSP_GAME, PSP_GAME/SYSDIR, then the files'
    data, one sector run each. files maps 'PARAM.SFO' or 'EBOOT.BIN' to bytes."""
    root, game, sysdir = 18, 19, 20
    next_lba = 21
    placed = {}
    for name, data in files.items():
        placed[name] = (next_lba, len(data))
        next_lba += max(1, (len(data) + SECTOR - 1) // SECTOR)
    image = bytearray(next_lba * SECTOR)

    def directory(lba, parent, records):
        body = record(b"\0", lba, SECTOR, True) + record(b"\1", parent, SECTOR, True) + b"".join(records)
        image[lba * SECTOR:lba * SECTOR + len(body)] = body

    directory(root, root, [record("PSP_GAME", game, SECTOR, True)])
    game_records = [record("SYSDIR", sysdir, SECTOR, True)]
    if "PARAM.SFO" in files:
        game_records.insert(0, record("PARAM.SFO;1", *placed["PARAM.SFO"], False))
    directory(game, root, game_records)
    sys_records = []
    if "EBOOT.BIN" in files:
        sys_records.append(record("EBOOT.BIN;1", *placed["EBOOT.BIN"], False))
    directory(sysdir, game, sys_records)
    for name, (lba, size) in placed.items():
        image[lba * SECTOR:lba * SECTOR + size] = files[name]
    descriptor = bytearray(SECTOR)
    descriptor[0] = 1
    descriptor[1:6] = b"CD001"
    descriptor[6] = 1
    descriptor[128:132] = struct.pack("<HH", SECTOR, SECTOR)
    descriptor[80:84] = struct.pack("<I", next_lba)
    descriptor[156:156 + 34] = record(b"\0", root, SECTOR, True)
    image[16 * SECTOR:17 * SECTOR] = descriptor
    image[17 * SECTOR:17 * SECTOR + 7] = b"\xffCD001\x01"
    return bytes(image)


def elf_stub():
    header = bytearray(52)
    header[0:4] = b"\x7fELF"
    header[4] = 1
    header[5] = 1
    header[16:18] = struct.pack("<H", 2)
    header[18:20] = struct.pack("<H", 8)
    return bytes(header)


def disc_seeds(folder):
    game = sfo([("DISC_ID", "TQWZ73461"), ("TITLE", "Farrow")])
    other = sfo([("DISC_ID", "XAMP00001"), ("TITLE", "Example")])
    seeds = {
        "game.iso": iso({"PARAM.SFO": game, "EBOOT.BIN": elf_stub()}),
        "other.iso": iso({"PARAM.SFO": other, "EBOOT.BIN": elf_stub()}),
        "no_eboot.iso": iso({"PARAM.SFO": game}),
        "bare.iso": iso({}),
    }
    for name, data in seeds.items():
        write(folder, name, b"\0" + data)


def varint(value):
    groups = [value & 0x7F]
    value >>= 7
    while value:
        groups.insert(0, 0x80 | (value & 0x7F))
        value >>= 7
    return bytes(groups)


def window(indicator, target, data, instructions, addresses=b"", segment=None):
    body = varint(target) + b"\0" + varint(len(data)) + varint(len(instructions)) + varint(len(addresses))
    body += data + instructions + addresses
    out = bytes([indicator])
    if segment is not None:
        out += varint(segment[0]) + varint(segment[1])
    return out + varint(len(body)) + body


def vcdiff_seeds(folder):
    magic = b"\xd6\xc3\xc4\x00\x00"
    source = bytes(range(64)) * 4
    add = window(0, 5, b"hello", bytes([1]) + varint(5))
    run = window(0, 40, b"x", bytes([0]) + varint(40))
    # COPY 16 bytes from the source segment (mode 0, varint size), then ADD 3.
    copy = window(1, 19, b"end", bytes([19]) + varint(16) + bytes([4]), varint(8), (64, 0))
    # A TARGET window copying the first window's output.
    target = window(2, 5, b"", bytes([19]) + varint(5), varint(0), (5, 0))
    seeds = {
        "add.vcdiff": magic + add,
        "run_then_add.vcdiff": magic + run + add,
        "copy.vcdiff": magic + copy,
        "target.vcdiff": magic + add + target,
        "app_header.vcdiff": b"\xd6\xc3\xc4\x00\x04" + varint(3) + b"abc" + add,
    }
    for name, patch in seeds.items():
        write(folder, name, struct.pack("<H", len(source)) + source + patch)


def text_seeds(folder):
    seeds = {
        "strings.json": b'{\n  "menu.start": "Start",\n  "talk.1": {"text": "Hello\\u00e9", "speaker": 3, "voice": null},\n'
                        b'  "skip": {"text": "x", "other": [1, 2.5e3, true, false, {"a": []}]}\n}\n',
        "aliases.json": b'{"menu.start": "0001", "talk.1": "0002"}',
        "settings.ini": b"; Farrow settings\n[farrow]\ndisc_image=disc.iso\nlanguage = en:ja\n  # note\nscale=2\n",
    }
    for name, data in seeds.items():
        write(folder, name, data)


def write(folder, name, data):
    with open(os.path.join(folder, name), "wb") as out:
        out.write(data)


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("disc", "vcdiff", "text"):
        sys.exit(__doc__)
    os.makedirs(sys.argv[2], exist_ok=True)
    {"disc": disc_seeds, "vcdiff": vcdiff_seeds, "text": text_seeds}[sys.argv[1]](sys.argv[2])


if __name__ == "__main__":
    main()
