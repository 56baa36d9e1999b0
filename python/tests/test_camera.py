# SPDX-License-Identifier: MIT
"""tavrix.read_raw and tavrix.develop against tavrix-filter: the same
metadata, the same bytes, for a file and for the mosaic in memory."""
import os
import re
import subprocess

import numpy as np
import pytest

import tavrix
from conftest import tool

SAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "samples")
COFFEE = os.path.join(SAMPLES, "coffee_384x256.png")


def read_ppm(path):
    data = open(path, "rb").read()
    header = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", data)
    width, height, maxval = (int(v) for v in header.groups())
    dtype = np.dtype(">u2") if maxval > 255 else np.dtype(np.uint8)
    return np.frombuffer(data, dtype, width * height * 3, header.end()).reshape(
        height, width, 3).astype(dtype.newbyteorder("="))


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    d = tmp_path_factory.mktemp("camera")
    run = lambda *a: subprocess.run([tool(), *a], check=True, capture_output=True)
    run("mosaic", COFFEE, str(d / "m.dng"), "--bayer", "GRBG", "--bits", "12",
        "--black-level", "64", "--wb", "2.1,1,1.6")
    run("mosaic", COFFEE, str(d / "dump.raw"), "--bits", "12", "--linear", "--packed",
        "--wb", "2.1,1,1.6")
    # A camera far from the generic one (daylight 2.8,1,2) under a 4000 K light.
    run("mosaic", COFFEE, str(d / "cam.dng"), "--bits", "12", "--wb", "1.888,1,3.776",
        "--daylight-wb", "2.8,1,2")
    return d


# id, input, options of both (the package's keywords, the program's words)
CASES = [
    ("defaults", "m.dng", {}, []),
    ("16-bit-tonemap", "m.dng", dict(bits=16, tonemap=True), ["--bits", "16", "--tonemap"]),
    ("odd-crop-defects", "m.dng", dict(crop=(1, 3, 200, 120), defects="auto"),
     ["--crop", "1,3,200,120", "--defects", "auto"]),
    ("dump-auto", "dump.raw",
     dict(size="384x256", format="bayer_rggb12p", wb="auto", exposure="auto", threads=3),
     ["--size", "384x256", "--format", "bayer_rggb12p", "--wb", "auto", "--exposure", "auto",
      "--threads", "3"]),
    ("wb-exposure-sharpen", "m.dng", dict(wb=(1.5, 1, 2), exposure=0.5, sharpness=4),
     ["--wb", "1.5,1,2", "--exposure", "0.5", "--sharpness", "4"]),
    ("highlights-reconstruct", "m.dng", dict(exposure=-1, highlights="reconstruct", threads=4),
     ["--exposure", "-1", "--highlights", "reconstruct", "--threads", "4"]),
    ("camera-locus", "cam.dng", dict(wb="auto"), ["--wb", "auto"]),
]


@pytest.mark.parametrize("name,source,kwargs,words", CASES, ids=[c[0] for c in CASES])
def test_develop_gives_the_command_lines_bytes(files, name, source, kwargs, words):
    out = files / (name + ".ppm")
    subprocess.run([tool(), "develop", str(files / source), str(out), *words], check=True,
                   capture_output=True)
    got, report = tavrix.develop(str(files / source), report=True, **kwargs)
    want = read_ppm(out)
    assert got.dtype == want.dtype
    np.testing.assert_array_equal(got, want)
    assert "levels" in report and "demosaic" in report


def test_read_raw_and_develop_in_memory(files):
    mosaic, meta = tavrix.read_raw(files / "m.dng")
    assert mosaic.shape == (256, 384) and mosaic.dtype == np.uint16
    assert meta["layout"] == "GRBG" and meta["bits"] == 12 and meta["white"] == 4095
    assert meta["black"] == (64, 64, 64, 64)
    assert meta["as_shot_wb"] == pytest.approx((2.1, 1, 1.6), abs=1e-3)
    np.testing.assert_allclose(meta["camera_to_srgb"], np.eye(3), atol=1e-3)
    # The mosaic and its metadata develop as the file does, options and all.
    for kwargs in ({}, dict(bits=16, tonemap=True, crop=(3, 1, 100, 64))):
        np.testing.assert_array_equal(tavrix.develop((mosaic, meta), **kwargs),
                                      tavrix.develop(files / "m.dng", **kwargs))


def test_colour_matrices_place_the_locus_in_memory_too(files):
    mosaic, meta = tavrix.read_raw(files / "cam.dng")
    assert len(meta["colour_matrices"]) == 1
    kelvin, matrix = meta["colour_matrices"][0]
    assert kelvin == 6504  # D65, the DNG's calibration illuminant
    # The XYZ-to-sRGB matrix divided by the daylight gains, row by row.
    np.testing.assert_allclose(matrix[0, 0], 3.2404542 / 2.8, rtol=1e-4)
    np.testing.assert_allclose(matrix[2, 2], 1.0572252 / 2, rtol=1e-4)
    from_file, text = tavrix.develop(files / "cam.dng", wb="auto", report=True)
    assert "camera's locus" in text
    np.testing.assert_array_equal(tavrix.develop((mosaic, meta), wb="auto"), from_file)
    # Without the matrices the generic locus gives another balance.
    generic = dict(meta, colour_matrices=[])
    _, text = tavrix.develop((mosaic, generic), wb="auto", report=True)
    assert "generic locus" in text


def test_refusals_carry_the_programs_message(files, tmp_path):
    with pytest.raises(ValueError, match="--wb"):
        tavrix.develop(files / "m.dng", wb="warm")
    with pytest.raises(ValueError, match="not-there"):
        tavrix.read_raw(tmp_path / "not-there.dng")
    with pytest.raises(ValueError, match="layout"):
        tavrix.develop((np.zeros((64, 64), np.uint16), dict(layout="RGBG")))


def scene(cast, card, seed=7, w=192, h=128):
    """An RGGB 12-bit mosaic of a brown textured ground (with a grey card
    and a white one) or of green foliage alone, seen through a cast."""
    rng = np.random.default_rng(seed)
    t = rng.uniform(0.6, 1.0, (h // 2, w // 2, 1))
    rgb = np.broadcast_to(np.array([0.55, 0.3, 0.12]) * t, (h // 2, w // 2, 3)).copy()
    if card:
        rgb[h // 6:h // 3, w // 6:w // 4] = 0.5
        rgb[4:12, w // 4 + 4:w // 4 + 12] = 0.9
    else:  # foliage: a green far from any light's colour
        rgb[:] = np.array([0.2, 0.5, 0.1]) * t
    raw = rgb / np.asarray(cast)
    m = np.empty((h, w))
    m[0::2, 0::2], m[0::2, 1::2] = raw[..., 0], raw[..., 1]
    m[1::2, 0::2], m[1::2, 1::2] = raw[..., 1], raw[..., 2]
    return np.round(np.clip(m * 0.8, 0, 1) * 4095).astype(np.uint16)


DUMP = dict(layout="RGGB", bits=12, black=0, white=4095)


# cast, a grey card, the method and gains the report names
BALANCE = [
    ((2.1, 1, 1.6), True, "grey points", (2.1, 1.6)),
    ((1.5, 1, 2.4), True, "grey points", (1.5, 2.4)),
    ((2.1, 1, 1.6), False, "daylight", (2.1, 1.6)),  # one colour, nothing neutral
    ((1.5, 1, 2.4), False, "daylight", (2.1, 1.6)),  # whatever the light
]


@pytest.mark.parametrize("cast,card,method,gains", BALANCE)
def test_auto_balance_of_a_bare_mosaic(cast, card, method, gains):
    _, report = tavrix.develop((scene(cast, card), DUMP), wb="auto", report=True)
    found = re.search(r"wb auto ([\d.]+),1,([\d.]+) \(([a-z ]+),", report)
    assert found, report
    assert method in found.group(3)
    assert float(found.group(1)) == pytest.approx(gains[0], rel=0.01)
    assert float(found.group(2)) == pytest.approx(gains[1], rel=0.01)


def replaced_by_auto_defects(mosaic):
    report = tavrix.develop((mosaic, DUMP), wb=(2.1, 1, 1.6), defects="auto", report=True)[1]
    return int(re.search(r"defects.*?(\d+) samples replaced", report).group(1))


# value planted, CFA places (y, x parities) planted at: every one goes. A
# dead sample among neighbours whose square roots lie within the margin of
# 0 (the darkest of the brown ground's blue, about 2 % of the range) is not
# told from the picture: its blue places are left out.
PLANTED = [(4095, [(0, 0), (0, 1), (1, 0), (1, 1)]), (0, [(0, 0), (0, 1), (1, 0)])]


@pytest.mark.parametrize("value,places", PLANTED, ids=["hot", "dead"])
def test_auto_defects_take_planted_ones_and_leave_a_clean_mosaic(value, places):
    clean = scene((2.1, 1, 1.6), True)
    assert replaced_by_auto_defects(clean) == 0
    # On the textured ground, 3 samples or more from the cards' edges.
    cards = [(42, 84, 64, 96), (8, 24, 104, 120)]
    where = [(y, x) for y in range(4, 124, 7) for x in range(4, 188, 9)
             if (y % 2, x % 2) in places and
             all(not (t - 3 <= y < b + 3 and l - 3 <= x < r + 3) for t, b, l, r in cards)]
    planted = clean.copy()
    for y, x in where:
        planted[y, x] = value
    assert replaced_by_auto_defects(planted) == len(where)
