#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""PNG write time of tavrix-filter for a 48-Mpixel 16-bit frame, beside OpenCV.

Usage: scripts/png_write_timing.py [--tool build/tavrix-filter] [--before OLD-tavrix-filter]
                                   [--cpu K] [--runs 3]

Makes a camera-like 8000 x 6000 RGGB mosaic (the bundled photograph scaled
up, with sensor noise of 200 on the 16-bit scale), tone-maps it with
tavrix-filter into a .raw and into a .png, and takes the difference of the
two runs as the PNG write time; --before times another build of the program
(for instance one from before a change) the same way. OpenCV's cv2.imwrite
writes the same tone-mapped frame with its default settings. Prints the
spans of --runs runs and the file sizes. Needs numpy and OpenCV
(python3-numpy, python3-opencv); not run by CI.
"""
import argparse
import os
import subprocess
import tempfile
import time

import cv2
import numpy as np

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
W, H = 8000, 6000


def camera_frame():
    m = cv2.imread(os.path.join(ROOT, "samples", "coffee_rggb16.png"), cv2.IMREAD_UNCHANGED)
    rgb = cv2.cvtColor(m, cv2.COLOR_BayerBG2BGR)  # RGGB data is OpenCV's "BayerBG"
    big = cv2.resize(rgb, (W, H), interpolation=cv2.INTER_CUBIC).astype(np.float32)
    big += np.random.default_rng(1).normal(0, 200, big.shape).astype(np.float32)
    big = np.clip(big, 0, 65535).astype(np.uint16)
    mosaic = big[..., 1].copy()
    mosaic[0::2, 0::2] = big[0::2, 0::2, 2]
    mosaic[1::2, 1::2] = big[1::2, 1::2, 0]
    return mosaic


def timed(cmd):
    start = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def span(values):
    return f"{min(values):.2f}..{max(values):.2f} s"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", default=os.path.join(ROOT, "build", "tavrix-filter"))
    ap.add_argument("--before", default=None)
    ap.add_argument("--cpu", type=int, default=None)
    ap.add_argument("--runs", type=int, default=3)
    opts = ap.parse_args()
    if opts.cpu is not None:
        os.sched_setaffinity(0, {opts.cpu})
    with tempfile.TemporaryDirectory() as work:
        src = os.path.join(work, "frame.raw")
        camera_frame().tofile(src)
        args = ["tonemap", src, "--size", f"{W}x{H}", "--format", "bayer_rggb16le"]
        tools = [("tavrix-filter", opts.tool, [])]
        tools += [(f"tavrix-filter --png-compression {n}", opts.tool, ["--png-compression", str(n)])
                  for n in (0, 6, 9)]
        if opts.before:
            tools.insert(0, ("tavrix-filter before", opts.before, []))
        print(f"PNG write of a {W}x{H} 16-bit grey frame (tone-mapped mosaic), {opts.runs} runs")
        for name, tool, extra in tools:
            raw = [timed([tool, *args, os.path.join(work, "o.raw")]) for _ in range(opts.runs)]
            png_path = os.path.join(work, "o.png")
            png = [timed([tool, *args, png_path, *extra]) for _ in range(opts.runs)]
            write = [p - min(raw) for p in png]
            print(f"  {name:36s} {span(write)}  {os.path.getsize(png_path) / 1e6:.1f} MB")
        subprocess.run([opts.tool, *args, os.path.join(work, "o.raw")], check=True)
        frame = np.fromfile(os.path.join(work, "o.raw"), np.uint16).reshape(H, W)
        cv_path = os.path.join(work, "cv.png")
        times = []
        for _ in range(opts.runs):
            start = time.perf_counter()
            cv2.imwrite(cv_path, frame)
            times.append(time.perf_counter() - start)
        print(f"  {'OpenCV cv2.imwrite (defaults)':36s} {span(times)}  "
              f"{os.path.getsize(cv_path) / 1e6:.1f} MB")


if __name__ == "__main__":
    main()
