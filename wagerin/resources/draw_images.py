#!/usr/bin/env python3
"""Draws the library's logo images: the word WAGERIN in white block letters
over a flat blue background, with a green bar beneath.

Writes Wagerin.bundle/wagerin_player.png (300 x 63) and its double-scale
variant wagerin_player@2x.png (600 x 126). Standard library only.
"""
import os
import struct
import zlib

WIDTH, HEIGHT = 300, 63
BACKGROUND = (30, 58, 138)
LETTER = (255, 255, 255)
BAR = (34, 197, 94)

# 5 x 7 letter shapes, one string per row.
GLYPHS = {
    "W": ["X...X", "X...X", "X...X", "X.X.X", "X.X.X", "XX.XX", "X...X"],
    "A": [".XXX.", "X...X", "X...X", "XXXXX", "X...X", "X...X", "X...X"],
    "G": [".XXX.", "X...X", "X....", "X.XXX", "X...X", "X...X", ".XXXX"],
    "E": ["XXXXX", "X....", "X....", "XXXX.", "X....", "X....", "XXXXX"],
    "R": ["XXXX.", "X...X", "X...X", "XXXX.", "X.X..", "X..X.", "X...X"],
    "I": ["XXXXX", "..X..", "..X..", "..X..", "..X..", "..X..", "XXXXX"],
    "N": ["X...X", "XX..X", "X.X.X", "X..XX", "X...X", "X...X", "X...X"],
}
WORD = "WAGERIN"
CELL = 5  # points per glyph dot at scale 1


def draw(scale):
    width, height = WIDTH * scale, HEIGHT * scale
    pixels = [[BACKGROUND] * width for _ in range(height)]
    dot = CELL * scale
    text_width = (len(WORD) * 6 - 1) * dot
    left = (width - text_width) // 2
    top = 6 * scale
    for i, letter in enumerate(WORD):
        for row, line in enumerate(GLYPHS[letter]):
            for col, mark in enumerate(line):
                if mark != "X":
                    continue
                x0 = left + (i * 6 + col) * dot
                y0 = top + row * dot
                for y in range(y0, y0 + dot):
                    pixels[y][x0:x0 + dot] = [LETTER] * dot
    bar_top = top + 7 * dot + 6 * scale
    for y in range(bar_top, min(height, bar_top + 6 * scale)):
        pixels[y][left:left + text_width] = [BAR] * text_width
    return width, height, pixels


def png(width, height, pixels):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    raw = b"".join(b"\x00" + bytes(c for px in row for c in px) for row in pixels)
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)  # 8-bit RGB
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) +
            chunk(b"IEND", b""))


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "Wagerin.bundle")
    os.makedirs(out, exist_ok=True)
    for scale, name in ((1, "wagerin_player.png"), (2, "wagerin_player@2x.png")):
        with open(os.path.join(out, name), "wb") as f:
            f.write(png(*draw(scale)))


if __name__ == "__main__":
    main()
