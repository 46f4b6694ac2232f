#!/usr/bin/env python3
# Draws the application icon (an envelope with a red stamp on a grey tray) as a
# 32 x 32 pixel picture and writes it as PNG at 1, 2 and 4 times that size.
# Run it from this directory after changing the picture; the PNGs are committed.
import struct
import zlib

SIZE = 32
CLEAR = (0, 0, 0, 0)
BLACK = (0, 0, 0, 255)
WHITE = (255, 255, 255, 255)
GREY = (192, 192, 192, 255)
DARK = (128, 128, 128, 255)
RED = (192, 0, 0, 255)
NAVY = (0, 0, 128, 255)
YELLOW = (255, 255, 0, 255)


def draw():
    px = [[CLEAR] * SIZE for _ in range(SIZE)]

    def rect(x0, y0, x1, y1, colour):
        for y in range(y0, y1 + 1):
            for x in range(x0, x1 + 1):
                px[y][x] = colour

    def line(x0, y0, x1, y1, colour):
        steps = max(abs(x1 - x0), abs(y1 - y0))
        for i in range(steps + 1):
            x = x0 + round((x1 - x0) * i / steps)
            y = y0 + round((y1 - y0) * i / steps)
            px[y][x] = colour

    # tray the letter rests in
    rect(1, 22, 30, 29, GREY)
    rect(1, 29, 30, 30, DARK)
    rect(1, 22, 30, 22, WHITE)
    rect(0, 22, 0, 30, BLACK)
    rect(31, 22, 31, 30, BLACK)
    rect(0, 31, 31, 31, BLACK)
    # envelope
    rect(3, 5, 28, 24, WHITE)
    rect(3, 5, 28, 5, BLACK)
    rect(3, 24, 28, 24, BLACK)
    rect(3, 5, 3, 24, BLACK)
    rect(28, 5, 28, 24, BLACK)
    line(4, 6, 15, 15, BLACK)
    line(27, 6, 16, 15, BLACK)
    line(4, 23, 12, 16, DARK)
    line(27, 23, 19, 16, DARK)
    # stamp
    rect(21, 8, 26, 13, RED)
    rect(22, 9, 25, 12, YELLOW)
    rect(23, 10, 24, 11, RED)
    # address lines
    rect(7, 19, 14, 19, NAVY)
    rect(7, 21, 11, 21, NAVY)
    return px


def write_png(path, px, scale):
    size = SIZE * scale
    raw = bytearray()
    for y in range(size):
        raw.append(0)
        for x in range(size):
            raw.extend(px[y // scale][x // scale])

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(bytes(raw), 9)))
        f.write(chunk(b"IEND", b""))


picture = draw()
for scale in (1, 2, 4):
    write_png("kelvra-%d.png" % (SIZE * scale), picture, scale)
