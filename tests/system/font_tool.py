#!/usr/bin/env python3
"""Makes the small fonts the font tests use, with fontTools.

  font_tool.py make OUT_DIR     writes every font below into OUT_DIR
  font_tool.py extent FONT      prints the largest ascent and descent (in ems)
                                of the measuring sample's glyphs, a second
                                opinion on the font service's measurement

Box fonts (1000 units per em, rectangles as glyphs):
  box-eight.ttf    "Box Eight": ascent 0.8, descent 0.2 em; also a space, a
                   glyph 24 pixels high ("|"), one too wide ("W" is 1.4 em
                   wide), one 10 pixels wide at 17.5 px ("n")
  box-nineteen.ttf "Box Nineteen": ascent 0.95, descent 0.05 em
  box-none.ttf     "Box None": only "x", none of the measuring sample
  no-name.ttf      box-eight without a name table
Fonts cut from DejaVu Sans (printable ASCII only), renamed:
  trio.ttc         three faces "Trio One", "Trio Two", "Trio Three"
  zeta.ttf "Zeta", alpha.ttf "alpha", lastresort.ttf "LastResort",
  hidden.ttf ".Hidden", upper.ttf "Upper Case", dot-only.ttf "Dot Only",
  shared-a.ttf and shared-b.ttf both "Shared Face", italic.ttf "Serif Italic"
  no-ascii.ttf     "No Ascii": Latin-1 letters only, no printable ASCII
  oblique.ttf      cut from DejaVu Sans Oblique, "DejaVu Sans Oblique"
  japanese.ttf     cut from IPAGothic with the kana and kanji the scan
                   looks for, "IPAGothic"
CFF fonts (1000 units per em), for the font check:
  box-cff.otf      "Box Cff": "A" a box drawn through a subroutine, with
                   stem hints and a hint mask
  bad-hintmask.otf "Bad Hintmask": "A" ends in a hint mask whose mask bytes
                   are missing (stb_truetype stops on an assertion there)
  huge-subr-offsets.otf
                   "Huge Subr Offsets": box-cff whose local subroutine INDEX
                   has 4-byte offsets, the middle one 2^31 (past the data,
                   and falling after it): stb_truetype's int arithmetic on
                   them overflows
"""
import logging
import os
import sys

from fontTools.fontBuilder import FontBuilder
from fontTools.misc.psCharStrings import T2CharString
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.subset import Options, Subsetter
from fontTools.ttLib import TTCollection, TTFont

DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
DEJAVU_OBLIQUE = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Oblique.ttf"
# The subsetter names each table it drops; nothing of that matters here.
logging.getLogger("fontTools").setLevel(logging.ERROR)

IPA_GOTHIC = "/usr/share/fonts/opentype/ipafont-gothic/ipag.ttf"

EXTENT_SAMPLE = "AHMWbdfghjklpqy0123456789\u3042\u30a2\u304c\u30ae\u88c5\u5099\u5263\u7adc\u9f8d"
COVERAGE_SAMPLE = "\u3042\u3044\u3046\u30a2\u30a4\u30a6\u30fc\u3001\u3002\u3010\u3011\u88c5\u5099\u5263\u7adc\u9f8d\u7d20\u6750"
PRINTABLE = [c for c in range(32, 127)]


def box_font(path, name, glyphs, with_name=True):
    """glyphs: code point -> (x0, y0, x1, y1, advance); x0 None for no outline."""
    names = {cp: "g%04x" % cp for cp in glyphs}
    order = [".notdef"] + [names[cp] for cp in sorted(glyphs)]
    fb = FontBuilder(1000, isTTF=True)
    fb.setupGlyphOrder(order)
    fb.setupCharacterMap({cp: names[cp] for cp in glyphs})
    outlines = {}
    metrics = {".notdef": (500, 0)}
    pen = TTGlyphPen(None)
    outlines[".notdef"] = pen.glyph()
    for cp, (x0, y0, x1, y1, advance) in glyphs.items():
        pen = TTGlyphPen(None)
        if x0 is not None:
            pen.moveTo((x0, y0))
            pen.lineTo((x0, y1))
            pen.lineTo((x1, y1))
            pen.lineTo((x1, y0))
            pen.closePath()
        outlines[names[cp]] = pen.glyph()
        metrics[names[cp]] = (advance, x0 if x0 is not None else 0)
    fb.setupGlyf(outlines)
    fb.setupHorizontalMetrics(metrics)
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupNameTable({"familyName": name, "styleName": "Regular", "fullName": name})
    fb.setupOS2()
    fb.setupPost()
    font = fb.font
    if not with_name:
        del font["name"]
    font.save(path)


def cff_font(path, name, program_a, subrs=None):
    """A CFF font whose "A" runs program_a (a Type 2 charstring program);
    subrs are the local subroutines."""
    fb = FontBuilder(1000, isTTF=False)
    fb.setupGlyphOrder([".notdef", "A"])
    fb.setupCharacterMap({ord("A"): "A"})
    strings = {".notdef": T2CharString(program=[500, "endchar"]),
               "A": T2CharString(program=program_a)}
    fb.setupCFF(name.replace(" ", ""), {"FullName": name}, strings, {})
    if subrs is not None:
        from fontTools.cffLib import SubrsIndex
        cff = fb.font["CFF "].cff
        top = cff.topDictIndex[0]
        index = SubrsIndex()
        for program in subrs:
            index.append(T2CharString(program=program))
        top.Private.Subrs = index
        for charstring in top.CharStrings.values():
            charstring.private = top.Private
            charstring.subrs = index
    fb.setupHorizontalMetrics({".notdef": (500, 0), "A": (650, 50)})
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupNameTable({"familyName": name, "styleName": "Regular", "fullName": name})
    fb.setupOS2()
    fb.setupPost()
    fb.font.save(path)


def split_cff_subrs(path, middle):
    """Rewrites the local subroutine INDEX of a CFF font made by cff_font with
    one subroutine (the last thing in its CFF table) as an INDEX of two with
    4-byte offsets: 1, middle and the end of the same data."""
    from fontTools.ttLib.sfnt import SFNTReader, SFNTWriter
    import struct
    font = TTFont(path)
    top = font["CFF "].cff.topDictIndex[0]
    private_size, private_offset = top.rawDict["Private"]
    subrs_at = private_offset + top.Private.rawDict["Subrs"]
    with open(path, "rb") as f:
        reader = SFNTReader(f)
        tables = {tag: reader[tag] for tag in reader.keys()}
        version = reader.sfntVersion
    cff = tables["CFF "]
    count, size = struct.unpack(">HB", cff[subrs_at:subrs_at + 3])
    assert count == 1 and cff[subrs_at + 3:subrs_at + 3 + size] == bytes(size - 1) + b"\1"
    data_at = subrs_at + 3 + 2 * size
    data = cff[data_at:]
    assert int.from_bytes(cff[subrs_at + 3 + size:data_at], "big") == len(data) + 1, "the subroutines are not last"
    tables["CFF "] = cff[:subrs_at] + struct.pack(">HBIII", 2, 4, 1, middle, len(data) + 1) + data
    with open(path, "wb") as out:
        writer = SFNTWriter(out, len(tables), version)
        for tag, table in tables.items():
            writer[tag] = table
        writer.close()


def cut(source, code_points):
    options = Options()
    options.name_IDs = ["*"]
    options.name_languages = ["*"]
    options.notdef_outline = True
    options.layout_features = []
    font = TTFont(source)
    subsetter = Subsetter(options)
    subsetter.populate(unicodes=code_points)
    subsetter.subset(font)
    return font


def rename(font, name):
    table = font["name"]
    table.names = [record for record in table.names if record.nameID != 4]
    table.setName(name, 4, 3, 1, 0x409)
    table.setName(name, 4, 1, 0, 0)
    return font


def make(out):
    os.makedirs(out, exist_ok=True)
    eight = {
        ord("A"): (50, 0, 600, 800, 650),
        ord("g"): (50, -200, 500, 500, 550),
        ord(" "): (None, 0, 0, 0, 300),
        ord("|"): (100, 0, 200, 1360, 300),
        ord("W"): (0, 0, 1400, 700, 1400),
        ord("n"): (0, 0, 571, 500, 600),
    }
    box_font(os.path.join(out, "box-eight.ttf"), "Box Eight", eight)
    box_font(os.path.join(out, "no-name.ttf"), "unused", eight, with_name=False)
    box_font(os.path.join(out, "box-nineteen.ttf"), "Box Nineteen",
             {ord("A"): (0, 0, 500, 950, 550), ord("g"): (0, -50, 500, 500, 550)})
    box_font(os.path.join(out, "box-none.ttf"), "Box None", {ord("x"): (0, 0, 500, 500, 550)})

    ascii_faces = {
        "zeta.ttf": "Zeta", "alpha.ttf": "alpha", "lastresort.ttf": "LastResort",
        "hidden.ttf": ".Hidden", "upper.ttf": "Upper Case", "dot-only.ttf": "Dot Only",
        "shared-a.ttf": "Shared Face", "shared-b.ttf": "Shared Face", "italic.ttf": "Serif Italic",
    }
    for file, name in ascii_faces.items():
        rename(cut(DEJAVU, PRINTABLE), name).save(os.path.join(out, file))
    collection = TTCollection()
    collection.fonts = [rename(cut(DEJAVU, PRINTABLE), n) for n in ("Trio One", "Trio Two", "Trio Three")]
    collection.save(os.path.join(out, "trio.ttc"))
    rename(cut(DEJAVU, list(range(0xC0, 0x100))), "No Ascii").save(os.path.join(out, "no-ascii.ttf"))
    cut(DEJAVU_OBLIQUE, PRINTABLE).save(os.path.join(out, "oblique.ttf"))
    cut(IPA_GOTHIC, PRINTABLE + [ord(c) for c in COVERAGE_SAMPLE]).save(os.path.join(out, "japanese.ttf"))
    # The box: two stems, a hint mask of one byte, the outline in subroutine
    # 0 (called with -107, the bias of a small index).
    cff_font(os.path.join(out, "box-cff.otf"), "Box Cff",
             [650, 0, 800, "hstemhm", 50, 550, "vstemhm", "hintmask", bytes([0xC0]), -107, "callsubr", "endchar"],
             subrs=[[50, 0, "rmoveto", 0, 800, "rlineto", 550, 0, "rlineto", 0, -800, "rlineto", "return"]])
    # Made sound, then its last operator, endchar, becomes a hint mask
    # without its mask byte (fontTools would not write that itself).
    bad = os.path.join(out, "bad-hintmask.otf")
    cff_font(bad, "Bad Hintmask", [50, 0, "rmoveto", 0, 800, "rlineto", 10, 20, "hstemhm", "endchar"])
    with open(bad, "rb") as f:
        data = f.read()
    sound = bytes([189, 139, 21, 139, 249, 180, 5, 149, 159, 18, 14])
    assert data.count(sound) == 1
    with open(bad, "wb") as f:
        f.write(data.replace(sound, sound[:-1] + bytes([19])))
    # The box font again, its subroutine INDEX then rewritten: subroutine 0,
    # which "A" calls, runs from 1 to 2^31, subroutine 1 from 2^31 back to
    # the end of the data.
    huge = os.path.join(out, "huge-subr-offsets.otf")
    cff_font(huge, "Huge Subr Offsets",
             [650, 0, 800, "hstemhm", 50, 550, "vstemhm", "hintmask", bytes([0xC0]), -107, "callsubr", "endchar"],
             subrs=[[50, 0, "rmoveto", 0, 800, "rlineto", 550, 0, "rlineto", 0, -800, "rlineto", "return"]])
    split_cff_subrs(huge, 0x80000000)


def extent(path):
    font = TTFont(path)
    cmap = font.getBestCmap()
    glyf = font["glyf"]
    units = font["head"].unitsPerEm
    ascent = descent = 0.0
    for c in EXTENT_SAMPLE:
        name = cmap.get(ord(c))
        if name is None:
            continue
        glyph = glyf[name]
        if not hasattr(glyph, "yMax"):
            continue
        ascent = max(ascent, glyph.yMax / units)
        descent = max(descent, -glyph.yMin / units)
    print("%.9g %.9g" % (ascent, descent))


def main(argv):
    if len(argv) == 3 and argv[1] == "make":
        make(argv[2])
    elif len(argv) == 3 and argv[1] == "extent":
        extent(argv[2])
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
