#!/usr/bin/env python3
"""Draws the application icon (a ring on a rounded dark square) at every size
the bundle needs, with the standard library only: icons/*.png, icon.ico, icon.icns."""
import math
import struct
import sys
import zlib
from pathlib import Path


def render(size: int) -> bytes:
    rows = []
    r_corner = size * 0.22
    cx = cy = (size - 1) / 2
    for y in range(size):
        row = bytearray([0])
        for x in range(size):
            # rounded square mask with 1px antialiasing
            dx = max(abs(x - cx) - (size / 2 - r_corner), 0)
            dy = max(abs(y - cy) - (size / 2 - r_corner), 0)
            d = math.hypot(dx, dy) - r_corner
            a = max(0.0, min(1.0, 0.5 - d))
            t = y / max(size - 1, 1)
            r, g, b = 17 + 10 * t, 24 + 8 * t, 39 + 14 * t
            # the ring
            rr = math.hypot(x - cx, y - cy) / size
            ring = max(0.0, 1.0 - abs(rr - 0.28) * size / max(size * 0.05, 1.0))
            ring = min(1.0, ring)
            r = r * (1 - ring) + 45 * ring
            g = g * (1 - ring) + 212 * ring
            b = b * (1 - ring) + 191 * ring
            # a busy dot
            dot = max(0.0, min(1.0, (size * 0.07 - math.hypot(x - cx - size * 0.2, y - cy + size * 0.2)) + 0.5))
            r = r * (1 - dot) + 245 * dot
            g = g * (1 - dot) + 158 * dot
            b = b * (1 - dot) + 11 * dot
            row += bytes([int(r), int(g), int(b), int(a * 255)])
        rows.append(bytes(row))
    raw = b"".join(rows)

    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main(out: Path) -> None:
    out.mkdir(parents=True, exist_ok=True)
    sizes = {"32x32.png": 32, "128x128.png": 128, "128x128@2x.png": 256, "icon.png": 1024}
    pngs = {}
    for name, size in sizes.items():
        pngs[size] = render(size)
        (out / name).write_bytes(pngs[size])
    # ICO holding PNG images
    entries = [(32, pngs[32]), (128, pngs[128]), (256, pngs[256])]
    header = struct.pack("<HHH", 0, 1, len(entries))
    offset = 6 + 16 * len(entries)
    dirs, blobs = b"", b""
    for size, data in entries:
        dirs += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset + len(blobs))
        blobs += data
    (out / "icon.ico").write_bytes(header + dirs + blobs)
    # ICNS with PNG payloads (ic07 128, ic08 256, ic10 1024)
    body = b""
    for tag, size in ((b"ic07", 128), (b"ic08", 256), (b"ic10", 1024)):
        body += tag + struct.pack(">I", 8 + len(pngs[size])) + pngs[size]
    (out / "icon.icns").write_bytes(b"icns" + struct.pack(">I", 8 + len(body)) + body)


if __name__ == "__main__":
    main(Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "icons"))
