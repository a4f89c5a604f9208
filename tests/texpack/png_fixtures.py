#!/usr/bin/python3
"""PNG material for the texture-pack tests, made independently of the program.

  png_fixtures.py make <dir>   writes PNG files of every colour type and depth
                               (Pillow where it can write them, a plain encoder
                               for the 16-bit colour types and 2- and 4-bit
                               grey), each with <name>.rgba beside it: the
                               8-bit RGBA pixels a decoder must give (16-bit
                               samples keep their high byte). Also big.png
                               (9000 pixels wide), trunc.png (cut short) and
                               sized PNGs on request.
  png_fixtures.py image <file> <w> <h> [seed]
                               writes one RGBA PNG of that size with Pillow,
                               pixels from the seed, and <file>.rgba.
  png_fixtures.py read <file>  prints "<w> <h> <mode>" and the pixels as RGBA
                               hex, as Pillow reads the file.
"""

import random
import struct
import sys
import zlib

from PIL import Image

W, H = 5, 3


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def raw_png(path, width, height, depth, colour_type, rows, extra=b""):
    """rows: the packed bytes of each row, without the filter byte."""
    head = struct.pack(">IIBBBBB", width, height, depth, colour_type, 0, 0, 0)
    data = b"".join(b"\x00" + r for r in rows)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head) + extra + chunk(b"IDAT", zlib.compress(data)) +
                chunk(b"IEND", b""))


def pack_bits(values, depth):
    out, acc, bits = bytearray(), 0, 0
    for v in values:
        acc = (acc << depth) | v
        bits += depth
        if bits == 8:
            out.append(acc)
            acc, bits = 0, 0
    if bits:
        out.append(acc << (8 - bits))
    return bytes(out)


def write_expected(path, pixels):
    with open(path + ".rgba", "wb") as f:
        f.write(bytes(b for p in pixels for b in p))


def make(folder):
    rnd = random.Random(68)
    # Grey at 1, 2, 4, 8 and 16 bits.
    for depth in (1, 2, 4):
        top = (1 << depth) - 1
        samples = [[rnd.randint(0, top) for _ in range(W)] for _ in range(H)]
        name = f"{folder}/grey{depth}.png"
        if depth == 1:
            im = Image.new("1", (W, H))
            im.putdata([v * 255 for row in samples for v in row])
            im.save(name)
        else:
            raw_png(name, W, H, depth, 0, [pack_bits(row, depth) for row in samples])
        scale = 255 // top
        write_expected(name, [(v * scale,) * 3 + (255,) for row in samples for v in row])
    grey8 = [rnd.randint(0, 255) for _ in range(W * H)]
    im = Image.new("L", (W, H))
    im.putdata(grey8)
    im.save(f"{folder}/grey8.png")
    write_expected(f"{folder}/grey8.png", [(v, v, v, 255) for v in grey8])
    grey16 = [rnd.randint(0, 65535) for _ in range(W * H)]
    im = Image.new("I;16", (W, H))
    im.putdata(grey16)
    im.save(f"{folder}/grey16.png")
    write_expected(f"{folder}/grey16.png", [(v >> 8,) * 3 + (255,) for v in grey16])

    # Grey with alpha at 8 and 16 bits.
    la = [(rnd.randint(0, 255), rnd.randint(0, 255)) for _ in range(W * H)]
    im = Image.new("LA", (W, H))
    im.putdata(la)
    im.save(f"{folder}/greyalpha8.png")
    write_expected(f"{folder}/greyalpha8.png", [(g, g, g, a) for g, a in la])
    la16 = [(rnd.randint(0, 65535), rnd.randint(0, 65535)) for _ in range(W * H)]
    raw_png(f"{folder}/greyalpha16.png", W, H, 16, 4,
            [b"".join(struct.pack(">HH", *p) for p in la16[y * W:(y + 1) * W]) for y in range(H)])
    write_expected(f"{folder}/greyalpha16.png", [(g >> 8,) * 3 + (a >> 8,) for g, a in la16])

    # RGB and RGBA at 8 and 16 bits.
    for channels, mode, colour_type in ((3, "RGB", 2), (4, "RGBA", 6)):
        px = [tuple(rnd.randint(0, 255) for _ in range(channels)) for _ in range(W * H)]
        im = Image.new(mode, (W, H))
        im.putdata(px)
        name = f"{folder}/{mode.lower()}8.png"
        im.save(name)
        write_expected(name, [p + (255,) if channels == 3 else p for p in px])
        px16 = [tuple(rnd.randint(0, 65535) for _ in range(channels)) for _ in range(W * H)]
        name = f"{folder}/{mode.lower()}16.png"
        raw_png(name, W, H, 16, colour_type,
                [b"".join(struct.pack(">" + "H" * channels, *p) for p in px16[y * W:(y + 1) * W]) for y in range(H)])
        write_expected(name, [tuple(c >> 8 for c in p) + ((255,) if channels == 3 else ()) for p in px16])

    # Palettes of 1, 2, 4 and 8 bits, each with transparency for its entries.
    for depth in (1, 2, 4, 8):
        count = 1 << depth
        palette = [tuple(rnd.randint(0, 255) for _ in range(3)) for _ in range(count)]
        alpha = [rnd.randint(0, 255) for _ in range(count)]
        alpha[0] = 0
        indices = [rnd.randint(0, count - 1) for _ in range(W * H)]
        indices[0] = 0
        im = Image.new("P", (W, H))
        im.putpalette([c for p in palette for c in p])
        im.putdata(indices)
        name = f"{folder}/palette{depth}.png"
        im.save(name, bits=depth, transparency=bytes(alpha))
        write_expected(name, [palette[i] + (alpha[i],) for i in indices])

    Image.new("L", (9000, 2), 7).save(f"{folder}/big.png")
    whole = open(f"{folder}/rgba8.png", "rb").read()
    with open(f"{folder}/trunc.png", "wb") as f:
        f.write(whole[:len(whole) - 30])


def image(path, width, height, seed):
    rnd = random.Random(seed)
    px = [tuple(rnd.randint(0, 255) for _ in range(4)) for _ in range(width * height)]
    im = Image.new("RGBA", (width, height))
    im.putdata(px)
    im.save(path)
    write_expected(path, px)


def read(path):
    im = Image.open(path)
    mode = im.mode
    data = im.convert("RGBA").tobytes()
    print(im.width, im.height, mode)
    print(data.hex())


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2])
    elif sys.argv[1] == "image":
        image(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]) if len(sys.argv) > 5 else 1)
    elif sys.argv[1] == "read":
        read(sys.argv[2])
