# SPDX-License-Identifier: MIT
"""Shared fixtures: random frames, views of them, and tavrix-filter runs."""
import os
import subprocess
import zlib

import numpy as np
import pytest


@pytest.fixture
def rng(request):
    # One seed per test, shown in the test's name when it fails.
    return np.random.default_rng(zlib.crc32(request.node.name.encode()))


def random_image(rng, shape, dtype):
    dtype = np.dtype(dtype)
    if dtype.kind == "f":
        return rng.random(shape, dtype)
    # Mostly mid-range values with runs of extremes, so clamps are reached.
    image = rng.integers(0, np.iinfo(dtype).max, shape, dtype, endpoint=True)
    image[..., ::7] = np.iinfo(dtype).max
    image[..., 3::11] = 0
    return image


def padded_view(array, rng, flip=False):
    """The same values as a view with a wider pitch (and optionally a
    negative one): lines spaced by 2 rows of a wider buffer."""
    height = array.shape[-2] if array.ndim == 3 and array.shape[0] == 3 else array.shape[0]
    planar = array.ndim == 3 and array.shape[0] == 3
    if planar:
        big = np.zeros((3, 2 * height, array.shape[2] + 5), array.dtype)
        view = big[:, ::2, 3:3 + array.shape[2]]
        if flip:
            view = big[:, ::-2, 3:3 + array.shape[2]]
    else:
        big = np.zeros((2 * height, array.shape[1] + 5) + array.shape[2:], array.dtype)
        view = big[::-2 if flip else 2, 3:3 + array.shape[1]]
    view[...] = array
    return view


def tool():
    path = os.environ.get("TAVRIX_FILTER")
    if not path:
        pytest.skip("TAVRIX_FILTER (the tavrix-filter program) is not set")
    return path


def run_tool(tmp_path, command, image, fmt, out_shape, out_dtype, *options):
    """tavrix-filter COMMAND on `image` as a raw file of ffmpeg format
    `fmt`; the output's raw bytes as an array."""
    src, dst = tmp_path / "in.raw", tmp_path / "out.raw"
    np.ascontiguousarray(image).tofile(src)
    width, height = image.shape[-1], image.shape[-2]
    subprocess.run([tool(), command, str(src), str(dst), "--size", f"{width}x{height}",
                    "--format", fmt, *options], check=True, capture_output=True)
    return np.fromfile(dst, out_dtype).reshape(out_shape)
