#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Quality and speed of the two demosaics, side by side, on real photographs.

Usage: scripts/demosaic_quality.py [--tool build/tavrix-filter] [--photos DIR] [--cpu K]

Each photograph (8-bit sRGB) is sampled into an RGGB mosaic the way a sensor
sees it, demosaiced by tavrix-filter (edge-directed, with and without green
smoothing, and the matrix demosaic) and by OpenCV's demosaics for reference,
and compared with the photograph: CPSNR in dB over the three colours, without
a 4-pixel border. The bundled sample (samples/coffee_rggb8.png) is compared
with the picture scripts/make_sample.py sampled it from. Speed: median Mpixel/s
of tavrix-filter --repeat on a 12-Mpixel frame on one core (--cpu K pins it),
OpenCV's on the same frame.

Photographs: DIR (default Debian's python3-skimage data folder) holding
coffee.png, astronaut.png, chelsea.png, motorcycle_left.png and rocket.jpg
(all public domain or CC0; `apt-get download python3-skimage` and
`dpkg-deb -x` give them without installing). Needs numpy and OpenCV
(python3-numpy, python3-opencv); not run by CI.
"""
import argparse
import importlib.util
import os
import subprocess
import sys
import tempfile
import time

import cv2
import numpy as np

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
PHOTOS = ["coffee.png", "astronaut.png", "chelsea.png", "motorcycle_left.png", "rocket.jpg"]
BORDER = 4
# RGGB data is what OpenCV calls "BayerBG" (its names are shifted by one pixel).
# (OpenCV's VNG is left out: its output scores near 21 dB on every photograph
# here, as if shifted, and would mislead.)
OPENCV = [("OpenCV bilinear", cv2.COLOR_BayerBG2BGR), ("OpenCV edge-aware", cv2.COLOR_BayerBG2BGR_EA)]
OURS = [("edge demosaic", ["demosaic-edge"]),
        ("edge demosaic, --smooth-green", ["demosaic-edge", "--smooth-green"]),
        ("matrix demosaic", ["demosaic-matrix"])]


def mosaic_of(bgr):
    """RGGB: red at even lines and columns, blue at odd ones."""
    m = bgr[..., 1].copy()
    m[0::2, 0::2] = bgr[0::2, 0::2, 2]
    m[1::2, 1::2] = bgr[1::2, 1::2, 0]
    return m


def cpsnr(a, b):
    a = a[BORDER:-BORDER, BORDER:-BORDER].astype(np.float64)
    b = b[BORDER:-BORDER, BORDER:-BORDER].astype(np.float64)
    return 10 * np.log10(255.0 ** 2 / np.mean((a - b) ** 2))


def bundled_truth():
    """The 384 x 256 picture samples/coffee_rggb8.png was sampled from."""
    found = importlib.util.spec_from_file_location("make_sample", os.path.join(ROOT, "scripts", "make_sample.py"))
    make = importlib.util.module_from_spec(found)
    found.loader.exec_module(make)
    return make


def run_ours(tool, args, mosaic, work, extra=()):
    h, w = mosaic.shape
    src, out = os.path.join(work, "m.raw"), os.path.join(work, "o.raw")
    mosaic.tofile(src)
    cmd = [tool, args[0], src, out, "--size", f"{w}x{h}", "--format", "bayer_rggb8",
           "--to", "RGB3", *args[1:], *extra]
    text = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    return np.fromfile(out, np.uint8).reshape(h, w, 3), text  # blue, green, red


def mpix_of(text):
    words = text.split()
    return float(words[words.index("Mpixel/s") - 1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", default=os.path.join(ROOT, "build", "tavrix-filter"))
    ap.add_argument("--photos", default="/usr/lib/python3/dist-packages/skimage/data")
    ap.add_argument("--cpu", type=int, default=None)
    opts = ap.parse_args()
    if opts.cpu is not None:
        os.sched_setaffinity(0, {opts.cpu})

    pictures = []
    make = bundled_truth()
    coffee = os.path.join(opts.photos, "coffee.png")
    w, h, rows = make.read_png_rgb8(coffee)
    lin = make.scale_linear(w, h, rows)
    truth = np.array([[[round(255 * make.linear_to_srgb(c)) for c in px] for px in row] for row in lin],
                     np.uint8)[..., ::-1]  # to blue, green, red
    sample = cv2.imread(os.path.join(ROOT, "samples", "coffee_rggb8.png"), cv2.IMREAD_UNCHANGED)
    assert (mosaic_of(truth) == sample).all(), "the bundled mosaic is not the picture's"
    pictures.append(("bundled sample (384x256)", truth))
    for name in PHOTOS:
        bgr = cv2.imread(os.path.join(opts.photos, name), cv2.IMREAD_COLOR)
        bgr = bgr[: bgr.shape[0] & ~1, : bgr.shape[1] & ~1]
        pictures.append((f"{name} ({bgr.shape[1]}x{bgr.shape[0]})", bgr))

    methods = [n for n, _ in OURS] + [n for n, _ in OPENCV]
    table = {m: [] for m in methods}
    with tempfile.TemporaryDirectory() as work:
        for _, bgr in pictures:
            m = mosaic_of(bgr)
            for name, args in OURS:
                table[name].append(cpsnr(run_ours(opts.tool, args, m, work)[0], bgr))
            for name, code in OPENCV:
                table[name].append(cpsnr(cv2.cvtColor(m, code), bgr))
        # Speed on a 12-Mpixel frame made from the first photograph.
        big = cv2.resize(pictures[1][1], (4000, 3000), interpolation=cv2.INTER_CUBIC)
        m = mosaic_of(big)
        speed = {}
        for name, args in OURS:
            speed[name] = mpix_of(run_ours(opts.tool, args, m, work, ["--repeat", "21"])[1])
        for name, code in OPENCV:
            times = []
            for _ in range(7):
                t = time.perf_counter()
                cv2.cvtColor(m, code)
                times.append(time.perf_counter() - t)
            speed[name] = m.size / 1e6 / sorted(times)[len(times) // 2]

    cols = [p for p, _ in pictures]
    print("| demosaic | " + " | ".join(cols) + " | mean | Mpixel/s (12 Mpixel, 1 core) |")
    print("|---" * (len(cols) + 3) + "|")
    for name in methods:
        v = table[name]
        print(f"| {name} | " + " | ".join(f"{x:.2f}" for x in v) +
              f" | {np.mean(v):.2f} | {speed[name]:.0f} |")


if __name__ == "__main__":
    sys.exit(main())
