#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Makes the bundled sample frames in samples/ from a colour photograph.

Usage: scripts/make_sample.py [SOURCE.png] [OUTPUT-DIR]

SOURCE defaults to coffee.png of Debian's python3-skimage package (CC0, see
samples/README.md); OUTPUT-DIR defaults to samples/. Only the Python
standard library is used. The photograph is scaled to 384 x 256 by area
averaging in linear light and then sampled the way a sensor would see it:

  coffee_rggb8.png      8-bit RGGB mosaic of the sRGB-encoded picture
  coffee_rggb16.png     16-bit RGGB mosaic of the linear-light picture
                        (what a raw sensor delivers: dark until tone-mapped)
  coffee_384x256.png    the sRGB-encoded picture itself, 8-bit RGB
  coffee_384x256.yuv    yuv444p: planes Y, U, V of the sRGB-encoded picture,
                        8 bits, full range, with the luma and chroma rows
                        of the library's matrix transform
                        (Y = .299 R + .587 G + .114 B,
                         U = -.173 R - .339 G + .512 B + 128,
                         V = .512 R - .427 G - .084 B + 128)

Not run by the build or by CI; the outputs are committed.
"""
import os
import struct
import sys
import zlib

WIDTH, HEIGHT = 384, 256
DEFAULT_SOURCE = "/usr/lib/python3/dist-packages/skimage/data/coffee.png"


def read_png_rgb8(path):
    """Decodes an 8-bit RGB, non-interlaced PNG into rows of bytes."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        sys.exit(f"{path}: not a PNG file")
    pos, idat, header = 8, [], None
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat.append(body)
        elif kind == b"IEND":
            break
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour != 2 or interlace != 0:
        sys.exit(f"{path}: expected an 8-bit RGB PNG without interlacing")
    raw = zlib.decompress(b"".join(idat))
    stride, bpp = width * 3, 3
    rows, prev = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + ((a + b) >> 1)) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else b if pb <= pc else c
                line[i] = (line[i] + pred) & 255
        rows.append(line)
        prev = line
    return width, height, rows


def srgb_to_linear(v):
    v /= 255.0
    return v / 12.92 if v <= 0.04045 else ((v + 0.055) / 1.055) ** 2.4


def linear_to_srgb(v):
    v = min(max(v, 0.0), 1.0)
    return v * 12.92 if v <= 0.0031308 else 1.055 * v ** (1 / 2.4) - 0.055


def area_weights(src, dst):
    """For each output index, the (source index, weight) pairs of its span."""
    scale = src / dst
    out = []
    for i in range(dst):
        lo, hi = i * scale, (i + 1) * scale
        span, j = [], int(lo)
        while j < hi and j < src:
            w = min(hi, j + 1) - max(lo, j)
            if w > 1e-12:
                span.append((j, w / scale))
            j += 1
        out.append(span)
    return out


def scale_linear(width, height, rows):
    """Area-averaged scaling to WIDTH x HEIGHT; returns [y][x] = (r, g, b)."""
    table = [srgb_to_linear(v) for v in range(256)]
    wx, wy = area_weights(width, WIDTH), area_weights(height, HEIGHT)
    horizontal = []
    for line in rows:
        out = []
        for span in wx:
            r = g = b = 0.0
            for j, w in span:
                r += w * table[line[3 * j]]
                g += w * table[line[3 * j + 1]]
                b += w * table[line[3 * j + 2]]
            out.append((r, g, b))
        horizontal.append(out)
    picture = []
    for span in wy:
        out = []
        for x in range(WIDTH):
            r = g = b = 0.0
            for j, w in span:
                pr, pg, pb = horizontal[j][x]
                r += w * pr
                g += w * pg
                b += w * pb
            out.append((r, g, b))
        picture.append(out)
    return picture


def rggb_channel(x, y):
    """0 red, 1 green, 2 blue for an RGGB mosaic."""
    return (0, 1, 1, 2)[(y & 1) * 2 + (x & 1)]


def write_png_grey(path, width, height, rows, depth, channels=1):
    """Writes greyscale (or, with channels 3, RGB) rows of ints as an 8- or
    16-bit PNG."""
    bpp = depth // 8 * channels
    raw, prev = bytearray(), bytes(width * bpp)
    for row in rows:
        line = bytes(row) if depth == 8 else b"".join(struct.pack(">H", v) for v in row)
        best = None
        for kind in range(5):  # keep the filter with the smallest sum
            out = bytearray([kind])
            for i, v in enumerate(line):
                a = line[i - bpp] if i >= bpp else 0
                b = prev[i]
                c = prev[i - bpp] if i >= bpp else 0
                pred = (0, a, b, (a + b) >> 1, None)[kind]
                if kind == 4:
                    p = a + b - c
                    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                    pred = a if pa <= pb and pa <= pc else b if pb <= pc else c
                out.append((v - pred) & 255)
            cost = sum(min(v, 256 - v) for v in out[1:])
            if best is None or cost < best[0]:
                best = (cost, out)
        raw += best[1]
        prev = line

    def chunk(kind, body):
        crc = zlib.crc32(kind + body) & 0xFFFFFFFF
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", crc)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth,
                                                  0 if channels == 1 else 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(bytes(raw), 9)))
        f.write(chunk(b"IEND", b""))


def main():
    source = sys.argv[1] if len(sys.argv) > 1 else DEFAULT_SOURCE
    outdir = sys.argv[2] if len(sys.argv) > 2 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "samples")
    width, height, rows = read_png_rgb8(source)
    picture = scale_linear(width, height, rows)

    def clamp(v, hi):
        return min(max(int(round(v)), 0), hi)

    mosaic8 = [[clamp(255 * linear_to_srgb(picture[y][x][rggb_channel(x, y)]), 255)
                for x in range(WIDTH)] for y in range(HEIGHT)]
    mosaic16 = [[clamp(65535 * picture[y][x][rggb_channel(x, y)], 65535)
                 for x in range(WIDTH)] for y in range(HEIGHT)]
    write_png_grey(os.path.join(outdir, "coffee_rggb8.png"), WIDTH, HEIGHT, mosaic8, 8)
    write_png_grey(os.path.join(outdir, "coffee_rggb16.png"), WIDTH, HEIGHT, mosaic16, 16)

    photo = [[clamp(255 * linear_to_srgb(c), 255) for p in line for c in p] for line in picture]
    write_png_grey(os.path.join(outdir, f"coffee_{WIDTH}x{HEIGHT}.png"), WIDTH, HEIGHT, photo, 8,
                   channels=3)

    planes = [bytearray(), bytearray(), bytearray()]
    rows_y = ((0.299, 0.587, 0.114, 0), (-0.173, -0.339, 0.512, 128),
              (0.512, -0.427, -0.084, 128))
    for y in range(HEIGHT):
        for x in range(WIDTH):
            rgb = [255 * linear_to_srgb(c) for c in picture[y][x]]
            for k, (a, b, c, offset) in enumerate(rows_y):
                planes[k].append(clamp(a * rgb[0] + b * rgb[1] + c * rgb[2] + offset, 255))
    with open(os.path.join(outdir, f"coffee_{WIDTH}x{HEIGHT}.yuv"), "wb") as f:
        for plane in planes:
            f.write(plane)


if __name__ == "__main__":
    main()
