#!/usr/bin/env python3
"""Writes the packaging icons of this folder: a white "T" on dark blue, as PNG, ICNS and ICO.

Run it from anywhere: python3 src/config/icons/make_icons.py
"""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def pixels(side):
    """RGBA rows of the icon at the given side, the same drawing as the default window icon."""
    rows = []
    unit = side / 32.0
    for y in range(side):
        row = bytearray()
        for x in range(side):
            ux, uy = x / unit, y / unit
            rim = ux < 2 or uy < 2 or ux >= 30 or uy >= 30
            bar = 7 <= uy < 12 and 6 <= ux < 26
            stem = 12 <= uy < 26 and 13 <= ux < 19
            colour = (0x1B, 0x3A, 0x6B)
            if rim:
                colour = (0x3D, 0x6D, 0xB0)
            if bar or stem:
                colour = (0xF4, 0xF6, 0xFA)
            row += bytes(colour) + b"\xff"
        rows.append(bytes(row))
    return rows


def png(side):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    raw = b"".join(b"\x00" + row for row in pixels(side))
    header = struct.pack(">IIBBBBB", side, side, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def icns(entries):
    body = b"".join(kind + struct.pack(">I", len(data) + 8) + data for kind, data in entries)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def ico(images):
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    directory, data = b"", b""
    for side, image in images:
        dim = 0 if side >= 256 else side
        directory += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(image), offset + len(data))
        data += image
    return header + directory + data


def main():
    files = {
        "32x32.png": png(32),
        "128x128.png": png(128),
        "128x128@2x.png": png(256),
        "icon.icns": icns([(b"ic07", png(128)), (b"ic08", png(256))]),
        "icon.ico": ico([(32, png(32)), (256, png(256))]),
    }
    for name, content in files.items():
        with open(os.path.join(HERE, name), "wb") as out:
            out.write(content)


if __name__ == "__main__":
    main()
