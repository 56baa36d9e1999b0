# SPDX-License-Identifier: MIT
"""Every refusal says why, in the caller's terms; the smallest images of
each family are taken."""
import os
import subprocess
import sys

import numpy as np
import pytest

import tavrix
from tavrix import _module

U8, U16 = np.uint8, np.uint16
H = _module.HEADER


def z(*shape, dtype=U8):
    return np.zeros(shape, dtype)


REFUSALS = [
    ("not-an-array", lambda: tavrix.demosaic_edge([[1, 2]]), "must be a numpy array"),
    ("edge-narrow", lambda: tavrix.demosaic_edge(z(4, H["TAVRIX_EDGE_MIN_WIDTH"] - 2)),
     f"even width of at least {H['TAVRIX_EDGE_MIN_WIDTH']}"),
    ("edge-odd-width", lambda: tavrix.demosaic_edge(z(4, 37)), "needs an even width"),
    ("edge-low", lambda: tavrix.demosaic_edge(z(H["TAVRIX_EDGE_MIN_HEIGHT"] - 1, 36)),
     f"at least {H['TAVRIX_EDGE_MIN_HEIGHT']} lines$"),
    ("edge-16-bit", lambda: tavrix.demosaic_edge(z(4, 36, dtype=U16)),
     "must be uint8; got uint16"),
    ("edge-colour-input", lambda: tavrix.demosaic_edge(z(4, 36, 3)), "2-D"),
    ("edge-layout", lambda: tavrix.demosaic_edge(z(4, 36), layout="RGBG"), "unknown layout"),
    ("edge-output", lambda: tavrix.demosaic_edge(z(4, 36), output="YU8p"),
     "'YU8p' is not written by the edge demosaic"),
    ("matrix-dtype", lambda: tavrix.demosaic_matrix(z(4, 20, dtype=np.float32)),
     "uint8 or uint16; got float32"),
    ("matrix-output-depth", lambda: tavrix.demosaic_matrix(z(4, 20), output="RGB6"),
     "'RGB6' is not written from uint8 mosaics; choose 'RGB3', 'RGB4', 'YU8p'"),
    ("matrix-layout-depth", lambda: tavrix.demosaic_matrix(z(4, 20), layout="BA16"),
     "'BA16' is a code of 16-bit mosaics"),
    ("matrix8-narrow", lambda: tavrix.demosaic_matrix(z(4, H["TAVRIX_MATRIX_MIN_WIDTH_8"] - 2)),
     f"8-bit needs an even width of at least {H['TAVRIX_MATRIX_MIN_WIDTH_8']}"),
    ("matrix16-narrow",
     lambda: tavrix.demosaic_matrix(z(4, H["TAVRIX_MATRIX_MIN_WIDTH_16"] - 2, dtype=U16)),
     f"16-bit needs an even width of at least {H['TAVRIX_MATRIX_MIN_WIDTH_16']}"),
    ("matrix-odd-height", lambda: tavrix.demosaic_matrix(z(5, 20)), "an even number of lines"),
    ("matrix-shape", lambda: tavrix.demosaic_matrix(z(4, 20), matrix=np.eye(2)), "3 x 3"),
    ("matrix-range", lambda: tavrix.demosaic_matrix(z(4, 20), matrix=np.eye(3) * 600),
     "within -512 .. 511.98"),
    ("matrix-adjustment-type", lambda: tavrix.demosaic_matrix(z(4, 20), contrast="high"),
     "contrast must be a finite number from -1 to 1, got 'high'"),
    ("matrix-adjustment-type-with-matrix",
     lambda: tavrix.demosaic_matrix(z(4, 20), matrix=np.eye(3), hue=None),
     "hue must be a finite number from -1 to 1, got None"),
    ("tone-parameter-type", lambda: tavrix.tonemap(z(2, 16, dtype=U16), intensity="1"),
     "intensity must be a finite number from -8 to 8, got '1'"),
    ("matrix-nan", lambda: tavrix.demosaic_edge(z(4, 36), matrix=np.eye(3) * np.nan),
     "within -512"),
    ("tone-narrow", lambda: tavrix.tonemap(z(2, H["TAVRIX_TONEMAPPING_MIN_WIDTH"] - 1, dtype=U16)),
     f"width of at least {H['TAVRIX_TONEMAPPING_MIN_WIDTH']}"),
    ("tone-low", lambda: tavrix.tonemap(z(H["TAVRIX_TONEMAPPING_MIN_HEIGHT"] - 1, 16, dtype=U16)),
     f"at least {H['TAVRIX_TONEMAPPING_MIN_HEIGHT']} lines$"),
    ("tone-8-bit", lambda: tavrix.tonemap(z(2, 16)), "must be uint16; got uint8"),
    ("tone-state", lambda: tavrix.tonemap(z(2, 16, dtype=U16), state={}), "tavrix.ToneState"),
    ("tone-read-only-in-place",
     lambda: tavrix.tonemap(np.broadcast_to(z(1, 16, dtype=U16), (2, 16)), inplace=True),
     "read-only"),
    ("tone-in-place-spaced",
     lambda: tavrix.tonemap(z(2, 32, dtype=U16)[:, ::2], inplace=True), "non-contiguous"),
    ("sharpen-narrow", lambda: tavrix.sharpen_denoise(z(2, 7, dtype=U16)),
     "width of at least 8"),
    ("sharpen-two-planes", lambda: tavrix.sharpen_denoise(z(2, 2, 8, dtype=U16)), "planar"),
    ("sharpen-level-range", lambda: tavrix.sharpen_denoise(z(2, 8, dtype=U16), sharpness=2**31),
     "sharpness must be a whole number from 0 to 14, got 2147483648"),
    ("sharpen-level-type", lambda: tavrix.sharpen_denoise(z(2, 8, dtype=U16), denoise=1.5),
     "denoise must be a whole number"),
    ("yuv8-narrow", lambda: tavrix.yuv_to_rgb(z(3, 1, H["TAVRIX_YU8P_MIN_DST_WIDTH"] - 1)),
     f"width of at least {H['TAVRIX_YU8P_MIN_DST_WIDTH']}"),
    ("yuv-output-depth", lambda: tavrix.yuv_to_rgb(z(3, 1, 32), output="RGB6"),
     "not written from uint8 planes"),
    ("yuv-packed-input", lambda: tavrix.yuv_to_rgb(z(4, 32, 3)), "planar, 3 x height x width"),
    ("threads", lambda: tavrix.demosaic_edge(z(4, 36), threads=0), "threads must be"),
    ("out-shape", lambda: tavrix.demosaic_edge(z(4, 36), out=z(4, 36, 3)),
     "must be a 4 x 36 x 4 uint8 array for 'RGB4'; got 4 x 36 x 3 uint8"),
    ("out-dtype", lambda: tavrix.demosaic_matrix(z(4, 12, dtype=U16), output="YUfp",
                                                 out=z(3, 4, 12, dtype=U16)),
     "3 x 4 x 12 float32 array"),
    ("out-read-only",
     lambda: tavrix.yuv_to_rgb(z(3, 1, 32), out=np.broadcast_to(z(1, 32, 4), (1, 32, 4))),
     "read-only"),
    ("out-overlaps-input", lambda: (lambda a: tavrix.sharpen_denoise(a, out=a))(z(2, 8, dtype=U16)),
     "overlaps the input"),
    ("rgb-planar", lambda: tavrix.demosaic_matrix(z(4, 20), output="YU8p", rgb=True), "planar"),
]


# Parameters outside the ranges tavrix-filter takes too (tavrix.RANGES),
# or not finite: each named with its range. Before, NaN and infinite
# adjustments ran (an all-black picture for contrast=inf), saturation=10
# and sharpness=20 ran (the latter silently sharpening nothing), and
# saturation=1e300 raised OverflowError.
RANGE_REFUSALS = [
    ("saturation-nan", lambda: tavrix.demosaic_matrix(z(4, 20), saturation=float("nan")),
     "saturation must be a finite number from 0 to 4, got nan"),
    ("contrast-inf", lambda: tavrix.demosaic_matrix(z(4, 20), contrast=float("inf")),
     "contrast must be a finite number from -1 to 1, got inf"),
    ("saturation-10", lambda: tavrix.demosaic_matrix(z(4, 20), saturation=10),
     "saturation must be a finite number from 0 to 4, got 10"),
    ("saturation-1e300", lambda: tavrix.demosaic_matrix(z(4, 20), saturation=1e300),
     "saturation must be a finite number from 0 to 4, got 1e[+]300"),
    ("brightness-with-matrix", lambda: tavrix.demosaic_matrix(z(4, 20), matrix=np.eye(3),
                                                              brightness=-1.5),
     "brightness must be a finite number from -1 to 1"),
    ("hue-numpy-nan", lambda: tavrix.demosaic_matrix(z(4, 20), hue=np.float32("nan")),
     "hue must be a finite number from -1 to 1"),
    ("sharpness-20", lambda: tavrix.sharpen_denoise(z(2, 8, dtype=U16), sharpness=20),
     "sharpness must be a whole number from 0 to 14, got 20"),
    ("denoise-26", lambda: tavrix.sharpen_denoise(z(2, 8, dtype=U16), denoise=26),
     "denoise must be a whole number from -1 to 25, got 26"),
    ("denoise-bool", lambda: tavrix.sharpen_denoise(z(2, 8, dtype=U16), denoise=True),
     "denoise must be a whole number"),
    ("tone-intensity-100", lambda: tavrix.tonemap(z(2, 16, dtype=U16), intensity=100),
     "intensity must be a finite number from -8 to 8, got 100"),
    ("tone-contrast-negative", lambda: tavrix.tonemap(z(2, 16, dtype=U16), contrast=-5),
     "contrast must be a finite number from 0 to 4, got -5"),
    ("tone-gain-negative", lambda: tavrix.tonemap(z(2, 16, dtype=U16), output_gain=-3),
     "output_gain must be a finite number from 0 to 16, got -3"),
    ("tone-mix-nan", lambda: tavrix.tonemap(z(2, 16, dtype=U16), global_mix=float("nan")),
     "global_mix must be a finite number from 0 to 1"),
    ("tone-level-2", lambda: tavrix.tonemap(z(2, 16, dtype=U16), global_level=2),
     "global_level must be a finite number from 0 to 1"),
    ("tone-offset-inf", lambda: tavrix.tonemap(z(2, 16, dtype=U16), output_offset=-np.inf),
     "output_offset must be a finite number from -1 to 1"),
    ("tone-in-place-too-large-names-the-image",
     lambda: tavrix.tonemap(np.lib.stride_tricks.as_strided(
         np.empty(2**30 + 32, U8).view(U16), (2, 16), (2**30, 2)), inplace=True),
     r"^image \(inplace=True\) cannot be written in place: its lines lie"),
]
REFUSALS += RANGE_REFUSALS


@pytest.mark.parametrize("call, message", [r[1:] for r in REFUSALS], ids=[r[0] for r in REFUSALS])
def test_refusal_names_the_rule(call, message):
    with pytest.raises(ValueError, match=message):
        call()


SMALLEST = [
    lambda: tavrix.demosaic_edge(z(H["TAVRIX_EDGE_MIN_HEIGHT"], H["TAVRIX_EDGE_MIN_WIDTH"])),
    lambda: tavrix.demosaic_matrix(z(4, H["TAVRIX_MATRIX_MIN_WIDTH_8"]), output="YU8p"),
    lambda: tavrix.demosaic_matrix(z(4, H["TAVRIX_MATRIX_MIN_WIDTH_16"], dtype=U16)),
    lambda: tavrix.tonemap(z(H["TAVRIX_TONEMAPPING_MIN_HEIGHT"], H["TAVRIX_TONEMAPPING_MIN_WIDTH"],
                             dtype=U16), layout="BGGR"),
    lambda: tavrix.sharpen_denoise(z(3, H["TAVRIX_SHARPNESS_MIN_HEIGHT"],
                                      H["TAVRIX_SHARPNESS_MIN_WIDTH"], dtype=U16), denoise=3),
    lambda: tavrix.yuv_to_rgb(z(3, 1, H["TAVRIX_YU8P_MIN_DST_WIDTH"]), output="RGB3"),
    lambda: tavrix.yuv_to_rgb(z(3, 1, 1, dtype=U16)),
]


@pytest.mark.parametrize("call", SMALLEST, ids=["edge", "matrix8", "matrix16", "tone",
                                                "sharpen", "yuv8", "yuv16"])
def test_smallest_images_are_taken(call):
    call()


def test_a_processor_without_avx2_is_refused_before_any_call(monkeypatch):
    monkeypatch.setattr(_module, "CPU_FEATURES", 0)
    with pytest.raises(RuntimeError, match="lacks AVX2 or FMA"):
        tavrix.demosaic_edge(z(4, 36))


def test_a_missing_module_is_named_on_first_use():
    env = dict(os.environ, TAVRIX_MODULE="/nonexistent/tavrix_img_filter_dll_avx2.so")
    run = subprocess.run([sys.executable, "-c", "import tavrix\ntry:\n tavrix.info()\n"
                          "except RuntimeError as e: print(e)"],
                         env=env, capture_output=True, text=True, check=True)
    assert "/nonexistent/tavrix_img_filter_dll_avx2.so" in run.stdout
    assert "TAVRIX_MODULE" in run.stdout
