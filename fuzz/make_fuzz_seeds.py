#!/usr/bin/env python3
"""Writes the small seed corpora of the fuzz targets.

    make_fuzz_seeds.py param_sfo <folder>       PARAM.SFO tables
    make_fuzz_seeds.py textures_ini <folder>    a textures.ini using every section
    make_fuzz_seeds.py uri <folder>             URIs of every shape the splitter knows
    make_fuzz_seeds.py psp_executable <folder>  a PSP executable and a module, each
                                                with its module information and imports
    make_fuzz_seeds.py disc <folder>      ISO9660 images holding a PSP_GAME
    make_fuzz_seeds.py vcdiff <folder>    VCDIFF patches (with their source)
    make_fuzz_seeds.py text <folder>      strings files and settings.ini texts
    make_fuzz_seeds.py at3 <folder>       AT3 files (ATRAC3 and ATRAC3plus)
    make_fuzz_seeds.py psmf <folder>      PSMF headers with a program stream
    make_fuzz_seeds.py http <folder>      HTTP responses (after a method byte)
    make_fuzz_seeds.py font <folder>      TrueType, CFF and collection fonts

Every seed is made here from nothing, so the corpora need no outside files.
The URI seeds start with the fuzz target's join-options byte; the disc seeds
start with the fuzz target's sparse-extension byte (0: the
image as it is); the VCDIFF seeds with its two-byte source length; the HTTP
seeds with the method byte (0 GET, 1 HEAD, 2 POST), the font seeds with the
face number to open. The font seeds need
fontTools (python3-fonttools), which builds them from nothing too.
"""
import os
import struct
import sys

SECTOR = 2048


def sfo(entries):
    """A PARAM.SFO of (key, value) pairs: a text value is UTF-8 text, an int
    a 32-bit integer, bytes binary data; a (value, slot) pair gives the
    entry's slot size."""
    keys = b""
    data = b""
    table = b""
    for key, value in entries:
        slot = None
        if isinstance(value, tuple):
            value, slot = value
        if isinstance(value, str):
            fmt, value = 0x0204, value.encode() + b"\0"
        elif isinstance(value, int):
            fmt, value = 0x0404, struct.pack("<I", value)
        else:
            fmt = 0x0004
        slot = slot if slot is not None else (len(value) + 3) & ~3
        table += struct.pack("<HHIII", len(keys), fmt, len(value), slot, len(data))
        keys += key.encode() + b"\0"
        data += value + b"\0" * (slot - len(value))
    keys += b"\0" * (-len(keys) % 4)
    key_table = 20 + len(table)
    data_table = key_table + len(keys)
    header = b"\0PSF" + struct.pack("<IIII", 0x0101, key_table, data_table, len(entries))
    return header + table + keys + data


def param_sfo_seeds(folder):
    write(folder, "save.sfo", sfo([("TITLE", ("abc", 128)), ("PARENTAL_LEVEL", 1),
                                   ("SAVEDATA_PARAMS", (b"\0\0", 8))]))
    write(folder, "game.sfo", sfo([("CATEGORY", "UG"), ("DISC_ID", "TQWZ73461"), ("TITLE", "Farrow")]))


def textures_ini_seeds(folder):
    lines = ["[options]", "hash = xxh32", "ignoreAddress = true", "skiplastdxt1blocks128x64 = 4",
             "[hashes]", "0123456789abcdef01234567 = sub\\dir\\a.png", "0123456789abcdef01234567_1 = b.png",
             "zz = ../c.png", "[hashranges]", "0x08800000,256,256 = 128,64", "[reducehashranges]",
             "256,256 = 0.25", "[filtering]", "0123456789abcdef01234567 = nearest", "[games]",
             "TQWZ73461 = extra.ini"]
    write(folder, "seed.ini", "".join(line + "\n" for line in lines).encode())


def uri_seeds(folder):
    uris = ["http://user:pw@host:8080/a/b?x=1#top", "https://h/", "mailto:someone", "a/b:c", ":x", "//h:99999",
            "http://a@b:c@h/", "urn:a:b?q#f", "x:#f", "//[::1]:80/p"]
    for i, uri in enumerate(uris):
        write(folder, "seed%d" % i, b"\xff" + uri.encode())


def elf(elf_type, entry, segments, sections):
    """An ELF32 little-endian MIPS file. segments: (type, vaddr, paddr, data);
    sections: (name, type, addr, data). Section and segment data follow the
    headers; a segment's paddr of None is the file offset of its data."""
    names = b"\0"
    name_at = []
    for name, _, _, _ in sections:
        name_at.append(len(names))
        names += name.encode() + b"\0"
    shstrtab_name = len(names)
    names += b".shstrtab\0"
    phoff = 52
    shoff = phoff + 32 * len(segments)
    count = len(sections) + 2
    body = bytearray(shoff + 40 * count)
    names_offset = len(body)
    body += names
    section_offsets = []
    for _, _, _, data in sections:
        body += b"\0" * (-len(body) % 4)
        section_offsets.append(len(body))
        body += data
    segment_offsets = []
    for _, _, _, data in segments:
        body += b"\0" * (-len(body) % 16)
        segment_offsets.append(len(body))
        body += data
    body[0:7] = b"\x7fELF\x01\x01\x01"
    struct.pack_into("<HHIIIIIHHHHHH", body, 16, elf_type, 8, 1, entry, phoff if segments else 0, shoff, 0,
                     52, 32, len(segments), 40, count, count - 1)
    for i, (kind, vaddr, paddr, data) in enumerate(segments):
        paddr = segment_offsets[i] if paddr is None else paddr
        struct.pack_into("<8I", body, phoff + 32 * i, kind, segment_offsets[i], vaddr, paddr, len(data), len(data),
                         7, 16)
    for i, (_, kind, addr, data) in enumerate(sections):
        struct.pack_into("<10I", body, shoff + 40 * (i + 1), name_at[i], kind, 2, addr, section_offsets[i],
                         len(data), 0, 0, 4, 0)
    struct.pack_into("<10I", body, shoff + 40 * (count - 1), shstrtab_name, 3, 0, 0, names_offset, len(names),
                     0, 0, 1, 0)
    return bytes(body)


def psp_program(base):
    """The loaded image at base: code, the module information at 0x10, one
    import entry of two functions at 0x50 with its name, NIDs and stubs.
    Returns the image and the offsets of the words that hold addresses."""
    image = bytearray(0xC0)
    struct.pack_into("<4I", image, 0, 0x03E00008, 0, 0x03E00008, 0)  # jr ra; nop (twice)
    name = b"FuzzSeed"
    struct.pack_into("<H2B28s5I", image, 0x10, 0, 1, 1, name, base + 0x8000, 0, 0, base + 0x50, base + 0x64)
    struct.pack_into("<IHHBBHII", image, 0x50, base + 0x70, 0x11, 0x4001, 5, 0, 2, base + 0x90, base + 0xA0)
    image[0x70:0x70 + 17] = b"IoFileMgrForUser\0"
    struct.pack_into("<2I", image, 0x90, 0x109F50BC, 0x6A638D83)
    struct.pack_into("<4I", image, 0xA0, 0x03E00008, 0, 0x03E00008, 0)
    return bytes(image), [0x30, 0x3C, 0x40, 0x50, 0x5C, 0x60]


def psp_executable_seeds(folder):
    base = 0x08804000
    image, _ = psp_program(base)
    write(folder, "program.elf", elf(2, base, [(1, base, 0, image)],
                                     [(".text", 1, base, image[:0x10]),
                                      (".rodata.sceModuleInfo", 1, base + 0x10, image[0x10:0x44])]))
    # A module at address 0: its addresses relocated as 32-bit words of
    # segment 0; the module information found through the segment's paddr.
    module, words = psp_program(0)
    relocations = b"".join(struct.pack("<II", at, 2) for at in words)
    data = bytearray(elf(0xFFA0, 0, [(1, 0, 0, module)], [(".rel.text", 0x700000A0, 0, relocations)]))
    struct.pack_into("<I", data, 52 + 12, data.index(module) + 0x10)  # the segment's paddr
    write(folder, "module.prx", bytes(data))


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


def riff(chunks):
    body = b"WAVE" + b"".join(tag + struct.pack("<I", len(data)) + data + b"\0" * (len(data) & 1)
                              for tag, data in chunks)
    return b"RIFF" + struct.pack("<I", len(body)) + body


def at3_seeds(folder):
    # ATRAC3: 32-byte fmt with the 14 codec setup bytes at 18.
    setup = struct.pack("<HIHHHHH", 1, 0x1000, 0, 0, 1, 1, 0)
    fmt3 = struct.pack("<HHIIHH", 0x0270, 2, 44100, 16537, 384, 0) + struct.pack("<H", 14) + setup
    frames3 = bytes(384 * 3)
    write(folder, "atrac3.at3", riff([(b"fmt ", fmt3), (b"fact", struct.pack("<II", 2048, 1024)),
                                      (b"data", frames3)]))
    # ATRAC3plus: WAVE_FORMAT_EXTENSIBLE, frames that decode to silence.
    fmt_plus = struct.pack("<HHIIHH", 0xFFFE, 2, 44100, 16537, 0x118, 0) + struct.pack("<H", 34) + bytes(34)
    frame = b"\x60" + bytes(0x117)
    smpl = bytes(28) + struct.pack("<I", 1) + bytes(12) + struct.pack("<II", 0, 2047) + bytes(8)
    write(folder, "atrac3plus.at3", riff([(b"fmt ", fmt_plus), (b"fact", struct.pack("<II", 4096, 2048)),
                                          (b"smpl", smpl), (b"data", frame * 3)]))


def psmf_seeds(folder):
    def header(streams, size):
        head = bytearray(2048)
        head[0:4] = b"PSMF"
        head[4:8] = b"0015"
        head[8:12] = struct.pack(">I", 2048)
        head[12:16] = struct.pack(">I", size)
        head[84:90] = (90000).to_bytes(6, "big")
        head[90:96] = (180000).to_bytes(6, "big")
        head[128:130] = struct.pack(">H", len(streams))
        for i, (sid, private, a, b) in enumerate(streams):
            head[130 + 16 * i] = sid
            head[131 + 16 * i] = private
            head[142 + 16 * i] = a
            head[143 + 16 * i] = b
        return bytes(head)

    def pack(stream_id, payload, pts=None):
        pes_header = b""
        flags = 0
        if pts is not None:
            flags = 0x80
            pes_header = bytes([0x21 | ((pts >> 29) & 0x0E), (pts >> 22) & 0xFF, 0x01 | ((pts >> 14) & 0xFE),
                                (pts >> 7) & 0xFF, 0x01 | ((pts << 1) & 0xFE)])
        pes = bytes([0x81, flags, len(pes_header)]) + pes_header + payload
        body = b"\0\0\1" + bytes([stream_id]) + struct.pack(">H", len(pes)) + pes
        out = b"\0\0\1\xba" + bytes([0x44, 0, 4, 0, 4, 1, 1, 0x89, 0xC3, 0xF8]) + body
        return out + b"\xff" * (2048 - len(out)) if len(out) < 2048 else out[:2048]

    video = b"\0\0\0\1\x09\xf0\0\0\0\1\x67\x42\0\x1e" + bytes(32)
    audio = b"\0" + bytes(3) + b"\x0f\xd0\x28\x5c" + b"\x60" + bytes(64)
    stream = pack(0xE0, video, 90000) + pack(0xBD, audio, 90000)
    write(folder, "two_streams.pmf", header([(0xE0, 0, 30, 17), (0xBD, 0, 2, 2)], len(stream)) + stream)
    write(folder, "no_streams.pmf", header([], 0))


def http_seeds(folder):
    seeds = {
        "plain": b"\0HTTP/1.1 200 OK\r\nContent-Length: 5\r\nSet-Cookie: a=1; Path=/\r\n\r\nhello",
        "chunked": b"\0HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\n",
        "redirect": b"\2HTTP/1.1 302 Found\r\nLocation: /next?q=1\r\nContent-Length: 0\r\n\r\n",
        "head": b"\1HTTP/1.0 204 No Content\r\nContent-Length: 10\r\n\r\n",
    }
    for name, data in seeds.items():
        write(folder, name, data)


def font_seeds(folder):
    from fontTools.fontBuilder import FontBuilder
    from fontTools.pens.t2CharStringPen import T2CharStringPen
    from fontTools.pens.ttGlyphPen import TTGlyphPen
    from fontTools.ttLib import TTCollection, TTFont
    from fontTools.ttLib.tables._g_l_y_f import GlyphComponent
    import io

    def box(pen, x0, y0, x1, y1):
        pen.moveTo((x0, y0))
        pen.lineTo((x0, y1))
        pen.qCurveTo((x1, y1), (x1, y0)) if hasattr(pen, "qCurveTo") else pen.lineTo((x1, y1))
        pen.lineTo((x1, y0))
        pen.closePath()

    def truetype(name):
        fb = FontBuilder(1000, isTTF=True)
        fb.setupGlyphOrder([".notdef", "A", "B", "C"])
        fb.setupCharacterMap({0x41: "A", 0x42: "B", 0x43: "C", 0x3042: "C", 0x1F600: "B"})
        glyphs = {}
        for glyph, (x0, y0, x1, y1) in {".notdef": (50, 0, 450, 700), "A": (0, -200, 600, 800),
                                        "B": (100, 0, 300, 500)}.items():
            pen = TTGlyphPen(None)
            box(pen, x0, y0, x1, y1)
            glyphs[glyph] = pen.glyph()
        pen = TTGlyphPen(None)
        glyphs["C"] = pen.glyph()
        component = GlyphComponent()
        component.glyphName = "B"
        component.x, component.y = 300, 0
        component.flags = 0
        component.transform = [[0.5, 0], [0, 1.5]]
        glyphs["C"].numberOfContours = -1
        glyphs["C"].components = [component]
        fb.setupGlyf(glyphs)
        fb.setupHorizontalMetrics({g: (600, 0) for g in glyphs})
        fb.setupHorizontalHeader(ascent=800, descent=-200)
        fb.setupNameTable({"familyName": name, "styleName": "Regular"})
        fb.setupOS2()
        fb.setupPost()
        out = io.BytesIO()
        fb.save(out)
        return out.getvalue()

    def cff():
        fb = FontBuilder(1000, isTTF=False)
        fb.setupGlyphOrder([".notdef", "A", "B"])
        fb.setupCharacterMap({0x41: "A", 0x42: "B"})
        strings = {}
        for glyph, (x0, y0, x1, y1) in {".notdef": (50, 0, 450, 700), "A": (0, -200, 600, 800),
                                        "B": (100, 0, 300, 500)}.items():
            pen = T2CharStringPen(600, None)
            pen.moveTo((x0, y0))
            pen.lineTo((x0, y1))
            pen.curveTo((x0, y1 + 50), (x1, y1 + 50), (x1, y1))
            pen.lineTo((x1, y0))
            pen.closePath()
            strings[glyph] = pen.getCharString()
        fb.setupCFF("SeedCff", {"FullName": "Seed Cff"}, strings, {})
        fb.setupHorizontalMetrics({g: (600, 0) for g in strings})
        fb.setupHorizontalHeader(ascent=800, descent=-200)
        fb.setupNameTable({"familyName": "Seed Cff", "styleName": "Regular"})
        fb.setupOS2()
        fb.setupPost()
        out = io.BytesIO()
        fb.save(out)
        return out.getvalue()

    def cff_with_subroutines():
        """"A" draws a box through local subroutine 0 after stem hints and a
        hint mask, "B" the same box through global subroutine 0."""
        from fontTools.cffLib import GlobalSubrsIndex, SubrsIndex
        from fontTools.misc.psCharStrings import T2CharString
        box = [50, 0, "rmoveto", 0, 800, "rlineto", 550, 0, "rlineto", 0, -800, "rlineto", "return"]
        fb = FontBuilder(1000, isTTF=False)
        fb.setupGlyphOrder([".notdef", "A", "B"])
        fb.setupCharacterMap({0x41: "A", 0x42: "B"})
        hints = [650, 0, 800, "hstemhm", 50, 550, "vstemhm", "hintmask", bytes([0xC0])]
        strings = {".notdef": T2CharString(program=[500, "endchar"]),
                   "A": T2CharString(program=hints + [-107, "callsubr", "endchar"]),
                   "B": T2CharString(program=[650, -107, "callgsubr", "endchar"])}
        fb.setupCFF("SeedSubrs", {"FullName": "Seed Subrs"}, strings, {})
        cff = fb.font["CFF "].cff
        top = cff.topDictIndex[0]
        local = SubrsIndex()
        local.append(T2CharString(program=box))
        top.Private.Subrs = local
        cff.GlobalSubrs = GlobalSubrsIndex()
        cff.GlobalSubrs.append(T2CharString(program=box))
        for charstring in top.CharStrings.values():
            charstring.private = top.Private
            charstring.subrs = local
            charstring.globalSubrs = cff.GlobalSubrs
        fb.setupHorizontalMetrics({".notdef": (500, 0), "A": (650, 50), "B": (650, 50)})
        fb.setupHorizontalHeader(ascent=800, descent=-200)
        fb.setupNameTable({"familyName": "Seed Subrs", "styleName": "Regular"})
        fb.setupOS2()
        fb.setupPost()
        out = io.BytesIO()
        fb.save(out)
        return out.getvalue()

    # The first byte is the face number the fuzz target opens.
    one = truetype("Seed One")
    write(folder, "truetype.ttf", b"\0" + one)
    write(folder, "cff.otf", b"\0" + cff())
    write(folder, "cff_subroutines.otf", b"\0" + cff_with_subroutines())
    collection = TTCollection()
    collection.fonts = [TTFont(io.BytesIO(one)), TTFont(io.BytesIO(truetype("Seed Two")))]
    out = io.BytesIO()
    collection.save(out)
    write(folder, "pair.ttc", b"\1" + out.getvalue())


def write(folder, name, data):
    with open(os.path.join(folder, name), "wb") as out:
        out.write(data)


def main():
    kinds = {"param_sfo": param_sfo_seeds, "textures_ini": textures_ini_seeds, "uri": uri_seeds,
             "psp_executable": psp_executable_seeds, "disc": disc_seeds, "vcdiff": vcdiff_seeds,
             "text": text_seeds, "at3": at3_seeds,
             "psmf": psmf_seeds, "http": http_seeds, "font": font_seeds}
    if len(sys.argv) != 3 or sys.argv[1] not in kinds:
        sys.exit(__doc__)
    os.makedirs(sys.argv[2], exist_ok=True)
    kinds[sys.argv[1]](sys.argv[2])


if __name__ == "__main__":
    main()
