#!/usr/bin/env python3
"""Draws Velmo.exe's icon from the page's own mark.

Usage: icon.py INDEX_HTML STYLE_CSS OUT_ICO

The mark is the title bar's <svg class="wmark">: its viewBox and its one
path (M, L, H, V and Z, absolute or relative). It is filled in the page's
accent colour (--ours in the style sheet) on the window's background (--bg),
a tile whose top-left and bottom-right corners are cut like the page's
panels. Each size is drawn with 4 x 4 samples a pixel and kept as a PNG
inside the .ico (16, 24, 32, 48, 64 and 256 pixels).
"""
import re
import struct
import sys
import zlib

SIZES = (16, 24, 32, 48, 64, 256)
SAMPLES = 4


def fail(msg):
    sys.exit("icon.py: " + msg)


def mark(html):
    m = re.search(r'<svg class="wmark" viewBox="([^"]+)"[^>]*>\s*<path d="([^"]+)"', html)
    if not m:
        fail('no <svg class="wmark"> with a path in the page')
    box = [float(v) for v in m.group(1).split()]
    tokens = re.findall(r"[MmLlHhVvZz]|-?\d*\.?\d+", m.group(2))
    pts, x, y, cmd, i = [], 0.0, 0.0, None, 0
    while i < len(tokens):
        t = tokens[i]
        if t.isalpha():
            cmd = t
            i += 1
            if cmd in "Zz":
                continue
        if cmd is None:
            fail("path data before a command")
        rel = cmd.islower()
        c = cmd.upper()
        if c in "ML":
            dx, dy = float(tokens[i]), float(tokens[i + 1])
            i += 2
            x, y = (x + dx, y + dy) if rel else (dx, dy)
            if c == "M":
                cmd = "l" if rel else "L"  # further pairs are lines
        elif c == "H":
            v = float(tokens[i])
            i += 1
            x = x + v if rel else v
        elif c == "V":
            v = float(tokens[i])
            i += 1
            y = y + v if rel else v
        else:
            fail("unsupported path command " + cmd)
        pts.append((x, y))
    if len(pts) < 3:
        fail("the mark's path has fewer than three points")
    return box, pts


def colour(css, name):
    m = re.search(r"--" + name + r":\s*#([0-9A-Fa-f]{6})", css)
    if not m:
        fail("no --%s colour in the style sheet" % name)
    v = m.group(1)
    return tuple(int(v[k:k + 2], 16) for k in (0, 2, 4))


def inside(poly, x, y):
    hit = False
    j = len(poly) - 1
    for k in range(len(poly)):
        (xi, yi), (xj, yj) = poly[k], poly[j]
        if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
            hit = not hit
        j = k
    return hit


def draw(size, box, pts, fg, bg):
    # The tile: the whole square less two corners cut at 45 degrees.
    cut = size * 0.22
    tile = [(cut, 0), (size, 0), (size, size - cut), (size - cut, size), (0, size), (0, cut)]
    # The mark fills 70 % of the tile, centred.
    bx, by, bw, bh = box
    scale = size * 0.70 / max(bw, bh)
    ox = (size - bw * scale) / 2 - bx * scale
    oy = (size - bh * scale) / 2 - by * scale
    poly = [(ox + px * scale, oy + py * scale) for px, py in pts]
    rows = []
    n = SAMPLES * SAMPLES
    for py in range(size):
        row = bytearray([0])  # PNG filter: none
        for px in range(size):
            t = m = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = px + (sx + 0.5) / SAMPLES
                    y = py + (sy + 0.5) / SAMPLES
                    if inside(tile, x, y):
                        t += 1
                        if inside(poly, x, y):
                            m += 1
            a = t / n
            f = m / t if t else 0.0
            rgb = [round(bg[k] + (fg[k] - bg[k]) * f) for k in range(3)]
            row += bytes(rgb + [round(255 * a)])
        rows.append(bytes(row))
    return png(size, b"".join(rows))


def png(size, raw):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    head = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def ico(images):
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    body = b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset + len(body))
        body += data
    return out + body


def main():
    if len(sys.argv) != 4:
        fail("usage: icon.py INDEX_HTML STYLE_CSS OUT_ICO")
    html = open(sys.argv[1], encoding="utf-8").read()
    css = open(sys.argv[2], encoding="utf-8").read()
    box, pts = mark(html)
    fg, bg = colour(css, "ours"), colour(css, "bg")
    images = [(s, draw(s, box, pts, fg, bg)) for s in SIZES]
    with open(sys.argv[3], "wb") as f:
        f.write(ico(images))


if __name__ == "__main__":
    main()
