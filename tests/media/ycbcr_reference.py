#!/usr/bin/env python3
"""Reference conversion of one 4:2:0 picture of a raw YUV file into RGB pixels.

Written independently of the program, straight from the formula: fixed-point
BT.601 with an arithmetic shift of 16 and no rounding term, each channel
clamped to 0..255; video range scales Y - 16 by 76309, full range scales Y by
65536, with the same chroma factors for both. Chroma is shared by each 2x2
block (no interpolation).

usage: ycbcr_reference.py <file.yuv> <width> <height> <picture> <mode> <full 0|1> <out>

Writes the picture's rows tightly packed in the pixel mode: 0 RGB 5650,
1 RGBA 5551, 2 RGBA 4444 (little-endian 16-bit words), 3 RGBA 8888 bytes.
"""
import sys


def clamp(value):
    return 0 if value < 0 else 255 if value > 255 else value


def main():
    path, width, height, index, mode, full, out = sys.argv[1:8]
    width, height, index, mode, full = int(width), int(height), int(index), int(mode), full == "1"
    chroma_width, chroma_height = (width + 1) // 2, (height + 1) // 2
    y_size, c_size = width * height, chroma_width * chroma_height
    with open(path, "rb") as f:
        f.seek(index * (y_size + 2 * c_size))
        data = f.read(y_size + 2 * c_size)
    y_plane, cb_plane, cr_plane = data[:y_size], data[y_size:y_size + c_size], data[y_size + c_size:]
    result = bytearray()
    for row in range(height):
        for column in range(width):
            y = y_plane[row * width + column]
            chroma = chroma_width * (row // 2) + column // 2
            cb = cb_plane[chroma] - 128
            cr = cr_plane[chroma] - 128
            t = y * 65536 if full else (y - 16) * 76309
            r = clamp((t + 91881 * cr) >> 16)
            g = clamp((t - 22554 * cb - 46802 * cr) >> 16)
            b = clamp((t + 116130 * cb) >> 16)
            if mode == 3:
                result += bytes((r, g, b, 255))
                continue
            if mode == 0:
                word = (b >> 3) << 11 | (g >> 2) << 5 | (r >> 3)
            elif mode == 1:
                word = 0x8000 | (b >> 3) << 10 | (g >> 3) << 5 | (r >> 3)
            else:
                word = 0xF000 | (b >> 4) << 8 | (g >> 4) << 4 | (r >> 4)
            result += word.to_bytes(2, "little")
    with open(out, "wb") as f:
        f.write(result)


if __name__ == "__main__":
    main()
