#!/usr/bin/env python3
"""An independent reckoning of a texture key, for the tests.

    texture_key_reference.py <window file> <window address> key=value...

The window file holds guest bytes from <window address> on; anything outside
it counts as unmapped. Keys: address, buffer_width, width, height, format,
clut_address, clut_format, clut_mode, clut_loaded, clut_loaded_max, hash_kind
(1 XXH64, 0 XXH32), ignore_address, hash_rows, range_w, range_h (a hash range
that matched), fraction, skip (DXT1 blocks). Prints "upper hash hashed_w
hashed_h" in hex, or "none".
"""

import sys

import xxhash

DATA_SEED = 0xBACD7814
PALETTE_SEED = 0xC0108888
BPP = {0: 16, 1: 16, 2: 16, 6: 16, 3: 32, 7: 32, 4: 4, 8: 4, 5: 8, 9: 8, 10: 8}


def main():
    window = open(sys.argv[1], "rb").read()
    base = int(sys.argv[2], 0)
    p = {"buffer_width": 0, "clut_address": 0, "clut_format": 0, "clut_mode": 0xC5000000, "clut_loaded": 0,
         "clut_loaded_max": 0, "hash_kind": 1, "ignore_address": 0, "hash_rows": 0, "range_w": 0, "range_h": 0,
         "skip": 0}
    fraction = 1.0
    for arg in sys.argv[3:]:
        name, value = arg.split("=")
        if name == "fraction":
            fraction = float(value)
        else:
            p[name] = int(value, 0)

    def span(address, length):
        start = address - base
        if start < 0 or start + length > len(window):
            return None
        return window[start:start + length]

    def data_hash(data):
        if p["hash_kind"] == 0:
            return xxhash.xxh32_intdigest(data, seed=DATA_SEED)
        return xxhash.xxh64_intdigest(data, seed=DATA_SEED) & 0xFFFFFFFF

    fmt, width, height = p["format"], p["width"], p["height"]
    if fmt not in BPP or width == 0 or height == 0:
        print("none")
        return
    bpp = BPP[fmt]
    addr = p["address"] & 0x0FFFFFF0
    pitch = p["buffer_width"] & ~(128 // bpp - 1) & 0x7FF
    if pitch == 0:
        pitch = 128 // bpp
    w, h = (p["range_w"], p["range_h"]) if p["range_w"] else (width, height)
    rows = h
    if not p["range_w"] and height == 512 and 1 <= p["hash_rows"] <= 511:
        rows = p["hash_rows"]
    if pitch > w:
        row_bytes = int(bpp * w // 8 * fraction)
        pitch_bytes = pitch * bpp // 8
        data = span(addr, (rows - 1) * pitch_bytes + row_bytes)
        if data is None:
            print("none")
            return
        value = 0
        for row in range(rows):
            value = ((value * 11) ^ data_hash(data[row * pitch_bytes:row * pitch_bytes + row_bytes])) & 0xFFFFFFFF
    else:
        length = int(((rows - 1) * pitch + w) * bpp // 8 * fraction)
        if fmt == 8 and width == 128 and height in (64, 128):
            length = max(0, length - p["skip"] * 8)
        data = span(addr, length)
        if data is None:
            print("none")
            return
        value = data_hash(data)
    upper = 0 if p["ignore_address"] else addr << 32
    upper |= ((height & -height).bit_length() - 1) << 8
    upper |= (width & -width).bit_length() - 1
    if 4 <= fmt <= 7:
        n = ((p["clut_mode"] >> 16) & 0x1F) * (64 if p["clut_format"] == 3 else 32) + p["clut_loaded"]
        n = min(n, p["clut_loaded_max"])
        palette = span(p["clut_address"] & 0x0FFFFFF0, n) if n > 0 else None
        palette_hash = xxhash.xxh32_intdigest(palette if palette is not None else b"", seed=PALETTE_SEED)
        upper ^= palette_hash ^ p["clut_mode"]
    print("%x %x %x %x" % (upper, value, w, h))


main()
