# SPDX-License-Identifier: MIT
"""Every filter on random frames gives the bytes of tavrix-filter, the C++
host, run on the same frame and parameters."""
import numpy as np
import pytest

import tavrix
from conftest import random_image, run_tool

M = [[1.25, -0.125, -0.125], [-0.25, 1.5, -0.25], [0.0, -0.5, 1.5]]
M_TEXT = ",".join(str(v) for row in M for v in row)
U8, U16 = np.uint8, np.uint16

# id, input shape and dtype, the package's call, tavrix-filter's command,
# raw input format and options for the same conversion.
CASES = [
    ("edge-rggb-rgb4", (20, 64), U8, lambda a: tavrix.demosaic_edge(a),
     "demosaic-edge", "bayer_rggb8", []),
    ("edge-bggr-rgb3-smooth-matrix", (22, 38), U8,
     lambda a: tavrix.demosaic_edge(a, layout="BGGR", output="RGB3", smooth_green=True, matrix=M),
     "demosaic-edge", "bayer_bggr8", ["--to", "RGB3", "--smooth-green", "--matrix", M_TEXT]),
    ("edge-gbrg-odd-height", (21, 40), U8, lambda a: tavrix.demosaic_edge(a, layout="GBRG"),
     "demosaic-edge", "bayer_gbrg8", []),
    ("matrix8-grbg-rgb4-adjusted", (16, 40), U8,
     lambda a: tavrix.demosaic_matrix(a, layout="GRBG", contrast=0.25, brightness=-0.125,
                                      saturation=1.5, hue=0.125),
     "demosaic-matrix", "bayer_grbg8",
     ["--contrast", "0.25", "--brightness", "-0.125", "--saturation", "1.5", "--hue", "0.125"]),
    ("matrix8-rggb-rgb3-matrix", (10, 22), U8,
     lambda a: tavrix.demosaic_matrix(a, output="RGB3", matrix=M),
     "demosaic-matrix", "bayer_rggb8", ["--to", "RGB3", "--matrix", M_TEXT]),
    ("matrix8-bggr-yu8p", (12, 52), U8,
     lambda a: tavrix.demosaic_matrix(a, layout="BGGR", output="YU8p", contrast=-0.5),
     "demosaic-matrix", "bayer_bggr8", ["--to", "YU8p", "--contrast", "-0.5"]),
    ("matrix16-rggb-rgb6", (12, 26), U16, lambda a: tavrix.demosaic_matrix(a),
     "demosaic-matrix", "bayer_rggb16le", []),
    ("matrix16-gbrg-yugp", (8, 30), U16,
     lambda a: tavrix.demosaic_matrix(a, layout="GBRG", output="YUGp", saturation=0.5, matrix=M),
     "demosaic-matrix", "bayer_gbrg16le", ["--to", "YUGp", "--saturation", "0.5", "--matrix",
                                           M_TEXT]),
    ("matrix16-bggr-yufp", (6, 12), U16,
     lambda a: tavrix.demosaic_matrix(a, layout="BGGR", output="YUfp", hue=-0.25, brightness=0.25),
     "demosaic-matrix", "bayer_bggr16le", ["--to", "YUfp", "--hue", "-0.25", "--brightness",
                                           "0.25"]),
    ("tone-rggb", (10, 40), U16, lambda a: tavrix.tonemap(a, layout="RGGB"),
     "tonemap", "bayer_rggb16le", []),
    ("tone-grbg-odd-all-parameters", (9, 35), U16,
     lambda a: tavrix.tonemap(a, layout="GRBG", intensity=1.5, contrast=0.75, global_mix=0.25,
                              global_level=0.5, output_gain=1.5, output_offset=0.125),
     "tonemap", "bayer_grbg16le",
     ["--intensity", "1.5", "--contrast", "0.75", "--global-mix", "0.25", "--global-level", "0.5",
      "--gain", "1.5", "--offset", "0.125"]),
    ("tone-mono", (7, 17), U16, lambda a: tavrix.tonemap(a, intensity=-2),
     "tonemap", "gray16le", ["--mono", "--intensity", "-2"]),
    ("sharpen-y16", (12, 30), U16, lambda a: tavrix.sharpen_denoise(a, sharpness=5, denoise=12),
     "sharpen", "gray16le", ["--sharpness", "5", "--denoise", "12"]),
    ("sharpen-yugp", (3, 14, 40), U16,
     lambda a: tavrix.sharpen_denoise(a, sharpness=9, denoise=20),
     "sharpen", "yuv444p16le", ["--sharpness", "9", "--denoise", "20"]),
    ("sharpen-yugp-sharpen-only", (3, 10, 26), U16,
     lambda a: tavrix.sharpen_denoise(a, sharpness=14),
     "sharpen", "yuv444p16le", ["--sharpness", "14"]),
    ("yuv8-rgb4", (3, 6, 45), U8, lambda a: tavrix.yuv_to_rgb(a), "yuv2rgb", "yuv444p", []),
    ("yuv8-rgb3", (3, 5, 32), U8, lambda a: tavrix.yuv_to_rgb(a, output="RGB3"),
     "yuv2rgb", "yuv444p", ["--to", "RGB3"]),
    ("yuv16-rgb6", (3, 7, 13), U16, lambda a: tavrix.yuv_to_rgb(a), "yuv2rgb", "yuv444p16le", []),
    ("yuv16-rgb6-narrow", (3, 3, 5), U16, lambda a: tavrix.yuv_to_rgb(a), "yuv2rgb", "yuv444p16le",
     []),
]


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_same_bytes_as_the_command_line_program(case, rng, tmp_path):
    _, shape, dtype, call, command, fmt, options = case
    image = random_image(rng, shape, dtype)
    before = image.copy()
    got = call(image)
    want = run_tool(tmp_path, command, image, fmt, got.shape, got.dtype, *options)
    np.testing.assert_array_equal(before, image)  # the input is left alone
    # Bytes, not values: float planes must agree to the bit.
    assert got.tobytes() == want.tobytes()
