#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Quality of every demosaic of the project beside LibRaw's, in one run, on
linear 12-bit mosaics of photographs as develop feeds them.

Usage: scripts/demosaic_quality.py [--tool build/tavrix-filter] [--photos DIR]
                                   [--layouts RGGB,BGGR] [--crops DIR] [--srgb8]

Each photograph (8-bit sRGB, cut to an even size) becomes a 12-bit linear
DNG the way a camera of linear sRGB primaries would record it: the inverse
sRGB curve, black level 256, an as-shot cast (white balance 2, 1, 1.5),
written by `tavrix-filter mosaic`. The DNG is then developed

  - by `tavrix-filter develop` with each demosaic of the project (--demosaic
    best, matrix, edge) in each working space (--demosaic-space linear,
    perceptual), and
  - by LibRaw's dcraw_emu (libraw-bin) with each of its qualities (-q 0
    bilinear, 1 VNG, 2 PPG, 3 AHD, 4 DCB, 11 DHT, 12 AAHD), sRGB output,
    no automatic brightening, the file's white balance and white level
    (-c 0: without it LibRaw lowers the white of a dark picture, whose
    result is then brighter than the scene),

and each result is compared with the photograph: CPSNR over red, green and
blue of the 8-bit pictures, without an 8-pixel border. --crops writes
4x enlarged crops of a fine-edge area of coffee.png (the spoon and the cup
rim) for the project's default, AHD, the best LibRaw quality and the
photograph, side by side.

--srgb8 adds a second table: the photographs' sRGB-encoded 8-bit samples
as RGGB mosaics (no levels, no cast), demosaiced by the three demosaics
through the Python package (build/python), where the samples are already
perceptual and the ranking differs.

Photographs: DIR holding PNG or JPEG files; by default the photographs of
Debian's python3-skimage (astronaut, chelsea, coffee, ihc, motorcycle_left,
motorcycle_right, retina, rocket; public domain or CC0) where the package
is installed, else the project's samples/. `apt-get download
python3-skimage` and `dpkg-deb -x` give them without installing. Needs
numpy and PIL (python3-numpy, python3-pil) and dcraw_emu (libraw-bin); not
run by CI.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np
from PIL import Image, ImageDraw

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
SKIMAGE = "/usr/lib/python3/dist-packages/skimage/data"
SKIMAGE_PHOTOS = ["astronaut.png", "chelsea.png", "coffee.png", "ihc.png", "motorcycle_left.png",
                  "motorcycle_right.png", "retina.jpg", "rocket.jpg"]
BORDER = 8
OURS = [(f"tavrix {m}, {s}", ["--demosaic", m, "--demosaic-space", s])
        for m in ("best", "matrix", "edge") for s in ("perceptual", "linear")]
LIBRAW = [("LibRaw bilinear (-q 0)", 0), ("LibRaw VNG (-q 1)", 1), ("LibRaw PPG (-q 2)", 2),
          ("LibRaw AHD (-q 3)", 3), ("LibRaw DCB (-q 4)", 4), ("LibRaw DHT (-q 11)", 11),
          ("LibRaw AAHD (-q 12)", 12)]
# The spoon and the cup rim of coffee.png (600 x 400): x, y, width, height.
CROP = (330, 200, 96, 96)


def photographs(folder):
    if folder is None:
        if os.path.isdir(SKIMAGE):
            return [os.path.join(SKIMAGE, p) for p in SKIMAGE_PHOTOS
                    if os.path.isfile(os.path.join(SKIMAGE, p))]
        folder = os.path.join(ROOT, "samples")
        return sorted(os.path.join(folder, p) for p in os.listdir(folder)
                      if p.endswith(".png") and "_rggb" not in p)
    return sorted(os.path.join(folder, p) for p in os.listdir(folder)
                  if p.lower().endswith((".png", ".jpg", ".jpeg")))


def even_rgb(path, work):
    """The photograph as an even-sized 8-bit RGB PNG in `work`."""
    im = np.asarray(Image.open(path).convert("RGB"))
    im = im[: im.shape[0] & ~1, : im.shape[1] & ~1]
    out = os.path.join(work, "photo.png")
    Image.fromarray(im).save(out)
    return im, out


def cpsnr(a, b):
    a = a[BORDER:-BORDER, BORDER:-BORDER].astype(np.float64)
    b = b[BORDER:-BORDER, BORDER:-BORDER].astype(np.float64)
    return 10 * np.log10(255.0 ** 2 / np.mean((a - b) ** 2))


def run(cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def ours(tool, dng, options, work):
    out = os.path.join(work, "ours.png")
    run([tool, "develop", dng, out, *options])
    return np.asarray(Image.open(out).convert("RGB"))


def libraw(dcraw, dng, quality, work):
    out = os.path.join(work, "libraw.tiff")
    run([dcraw, "-c", "0", "-q", str(quality), "-w", "-o", "1", "-W", "-g", "2.4", "12.92", "-T",
         "-Z", out,
         dng])
    return np.asarray(Image.open(out).convert("RGB"))


def crops(pictures, folder):
    """4x enlarged crops side by side, each with its name above it."""
    x, y, w, h = CROP
    scale, label = 4, 18
    sheet = Image.new("RGB", (len(pictures) * (w * scale + 8), h * scale + label), "white")
    draw = ImageDraw.Draw(sheet)
    for i, (name, picture) in enumerate(pictures):
        part = Image.fromarray(picture[y:y + h, x:x + w]).resize((w * scale, h * scale),
                                                                 Image.NEAREST)
        sheet.paste(part, (i * (w * scale + 8), label))
        draw.text((i * (w * scale + 8) + 4, 3), name, fill="black")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "gradient_demosaic_crops.png")
    sheet.save(path)
    return path


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", default=os.path.join(ROOT, "build", "tavrix-filter"))
    ap.add_argument("--dcraw", default=shutil.which("dcraw_emu") or "dcraw_emu")
    ap.add_argument("--photos", default=None)
    ap.add_argument("--layouts", default="RGGB,BGGR")
    ap.add_argument("--crops", default=None, help="folder for the crops of coffee.png")
    ap.add_argument("--srgb8", action="store_true", help="also score 8-bit sRGB mosaics")
    opts = ap.parse_args()

    photos = photographs(opts.photos)
    layouts = opts.layouts.split(",")
    methods = [n for n, _ in OURS] + [n for n, _ in LIBRAW]
    scores = {(m, l): [] for m in methods for l in layouts}
    with tempfile.TemporaryDirectory() as work:
        for path in photos:
            truth, png = even_rgb(path, work)
            for layout in layouts:
                dng = os.path.join(work, "m.dng")
                run([opts.tool, "mosaic", png, dng, "--bayer", layout, "--bits", "12",
                     "--black-level", "256", "--wb", "2,1,1.5"])
                results = {}
                for name, options in OURS:
                    results[name] = ours(opts.tool, dng, options, work)
                for name, q in LIBRAW:
                    results[name] = libraw(opts.dcraw, dng, q, work)
                for name, picture in results.items():
                    scores[name, layout].append(cpsnr(picture, truth))
                if opts.crops and os.path.basename(path).startswith("coffee") and layout == "RGGB":
                    best_peer = max((n for n, _ in LIBRAW), key=lambda n: scores[n, layout][-1])
                    shown = [("photograph", truth), ("tavrix best", results[OURS[0][0]]),
                             ("LibRaw AHD", results["LibRaw AHD (-q 3)"]),
                             (best_peer, results[best_peer])]
                    print("crops:", crops(shown, opts.crops), file=sys.stderr)

    names = [os.path.splitext(os.path.basename(p))[0] for p in photos]
    head = "| demosaic | " + " | ".join(f"{n} {l}" for l in layouts for n in names) + " | " + \
        " | ".join(f"mean {l}" for l in layouts) + " |"
    print(f"CPSNR (dB) of develop's road: linear 12-bit DNGs, black 256, white balance 2,1,1.5,"
          f" {BORDER}-pixel border removed")
    print(head)
    print("|---" * (head.count("|") - 1) + "|")
    for m in methods:
        cells = [f"{v:.2f}" for l in layouts for v in scores[m, l]]
        means = [f"{np.mean(scores[m, l]):.2f}" for l in layouts]
        print(f"| {m} | " + " | ".join(cells) + " | " + " | ".join(f"**{x}**" for x in means) + " |")


    if opts.srgb8:
        srgb8_table(photos)


def srgb8_table(photos):
    """The three demosaics on sRGB-encoded 8-bit RGGB mosaics."""
    sys.path.insert(0, os.path.join(ROOT, "build", "python"))
    import tavrix
    methods = {
        "gradient (tavrix.demosaic, samples as they are)":
            lambda m: tavrix.demosaic(m, "RGGB", output="RGB3", perceptual=False, rgb=True),
        "matrix (tavrix.demosaic_matrix)":
            lambda m: tavrix.demosaic_matrix(m, "RGGB", output="RGB3", rgb=True),
        "edge (tavrix.demosaic_edge)":
            lambda m: tavrix.demosaic_edge(m, "RGGB", output="RGB3", rgb=True),
    }
    names, scores = [], {k: [] for k in methods}
    for path in photos:
        im = np.asarray(Image.open(path).convert("RGB"))
        im = np.ascontiguousarray(im[: im.shape[0] & ~1, : im.shape[1] & ~1])
        mosaic = im[..., 1].copy()
        mosaic[0::2, 0::2] = im[0::2, 0::2, 0]
        mosaic[1::2, 1::2] = im[1::2, 1::2, 2]
        names.append(os.path.splitext(os.path.basename(path))[0])
        for k, f in methods.items():
            scores[k].append(cpsnr(np.asarray(f(mosaic)), im))
    print()
    print(f"CPSNR (dB) on sRGB-encoded 8-bit RGGB mosaics, {BORDER}-pixel border removed")
    head = "| demosaic | " + " | ".join(names) + " | mean |"
    print(head)
    print("|---" * (head.count("|") - 1) + "|")
    for k, v in scores.items():
        print(f"| {k} | " + " | ".join(f"{x:.2f}" for x in v) + f" | **{np.mean(v):.2f}** |")


if __name__ == "__main__":
    sys.exit(main())
