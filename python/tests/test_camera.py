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


def test_refusals_carry_the_programs_message(files, tmp_path):
    with pytest.raises(ValueError, match="--wb"):
        tavrix.develop(files / "m.dng", wb="warm")
    with pytest.raises(ValueError, match="not-there"):
        tavrix.read_raw(tmp_path / "not-there.dng")
    with pytest.raises(ValueError, match="layout"):
        tavrix.develop((np.zeros((64, 64), np.uint16), dict(layout="RGBG")))
