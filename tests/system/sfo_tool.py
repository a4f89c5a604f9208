#!/usr/bin/env python3
"""A second, independent PARAM.SFO reader and writer, for cross-checks.

  sfo_tool.py read IMAGE        prints one line per entry, keys in byte order:
                                key-hex TAB format TAB max-length TAB value-hex
                                ("invalid" when the image is refused)
  sfo_tool.py write LINES OUT   writes the table given as such lines
"""
import struct
import sys

MAGIC = b"\x00PSF"


def read(image):
    if len(image) < 20 or image[:4] != MAGIC:
        return None
    key_table, data_table, count = struct.unpack_from("<III", image, 8)
    if 20 + 16 * count > len(image):
        return None
    table = {}
    for i in range(count):
        key_offset, fmt, used, maximum, data_offset = struct.unpack_from("<HHIII", image, 20 + 16 * i)
        key_at = (key_table + key_offset) & 0xFFFFFFFF
        data_at = data_table + data_offset
        if key_at >= len(image) or data_at + used > len(image) or used > maximum:
            return None
        end = image.find(b"\x00", key_at)
        key = image[key_at:] if end < 0 else image[key_at:end]
        table[key] = (fmt, maximum, image[data_at:data_at + used])
    return table


def pad4(n):
    return (n + 3) & ~3


def write(table):
    keys = sorted(table)
    key_table = 20 + 16 * len(keys)
    key_size = sum(len(k) + 1 for k in keys)
    data_table = key_table + pad4(key_size)
    out = bytearray(MAGIC + b"\x01\x01\x00\x00" + struct.pack("<III", key_table, data_table, len(keys)))
    keys_blob = bytearray()
    data_blob = bytearray()
    for key in keys:
        fmt, maximum, value = table[key]
        out += struct.pack("<HHIII", len(keys_blob), fmt, len(value), maximum, len(data_blob))
        keys_blob += key + b"\x00"
        data_blob += value + bytes(pad4(maximum) - len(value))
    keys_blob += bytes(pad4(len(keys_blob)) - len(keys_blob))
    return bytes(out + keys_blob + data_blob)


def main():
    if sys.argv[1] == "read":
        with open(sys.argv[2], "rb") as f:
            table = read(f.read())
        if table is None:
            print("invalid")
            return
        for key in sorted(table):
            fmt, maximum, value = table[key]
            print(f"{key.hex()}\t{fmt}\t{maximum}\t{value.hex()}")
    else:
        table = {}
        with open(sys.argv[2]) as f:
            for line in f.read().splitlines():
                key, fmt, maximum, value = line.split("\t")
                table[bytes.fromhex(key)] = (int(fmt), int(maximum), bytes.fromhex(value))
        with open(sys.argv[3], "wb") as f:
            f.write(write(table))


main()
