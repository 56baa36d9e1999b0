# SPDX-License-Identifier: MIT
"""tavrix.demosaic: the gradient demosaic on arrays (the worked examples of
its definition, strips, views, refusals) and the other methods by name."""
import numpy as np
import pytest

import tavrix

from conftest import padded_view, random_image


def test_flat_colours_of_twelve_bits():
    m = np.full((8, 16), 2000, np.uint16)
    m[0::2, 0::2] = 1000
    m[1::2, 1::2] = 3000
    for perceptual in (False, True):
        out = tavrix.demosaic(m, "RGGB", significant_bits=12, perceptual=perceptual)
        assert out.shape == (8, 16, 4) and out.dtype == np.uint16
        assert (out == [48011, 32007, 16004, 65535]).all()


def test_grey_into_luma_chroma_and_rgb_view():
    m = np.full((8, 16), 2048, np.uint16)
    yuv = tavrix.demosaic(m, "BGGR", output="YUGp", significant_bits=12)
    assert yuv.shape == (3, 8, 16)
    assert (yuv[0] == 32776).all() and (yuv[1:] == 32768).all()
    rgb = tavrix.demosaic(np.full((8, 16), 128, np.uint8), output="RGB3", rgb=True)
    assert (rgb == 128).all()


@pytest.mark.parametrize("output", ["RGB3", "RGB4", "RGB6", "YUGp", "YUfp"])
def test_strips_and_views_give_the_same_bytes(rng, output):
    m = random_image(rng, (96, 200), np.uint16)
    matrix = [[1.6, -0.4, -0.2], [-0.2, 1.5, -0.3], [0.0, -0.5, 1.5]]
    one = tavrix.demosaic(m, "GRBG", output=output, matrix=matrix)
    assert np.array_equal(tavrix.demosaic(m, "GRBG", output=output, matrix=matrix, threads=5), one)
    assert np.array_equal(tavrix.demosaic(padded_view(m, rng), "GRBG", output=output,
                                          matrix=matrix), one)


def test_methods_by_name():
    m = np.random.default_rng(3).integers(0, 255, (64, 64), np.uint8, endpoint=True)
    assert np.array_equal(tavrix.demosaic(m, method="edge", output="RGB3"),
                          tavrix.demosaic_edge(m, output="RGB3"))
    assert np.array_equal(tavrix.demosaic(m, method="matrix"), tavrix.demosaic_matrix(m))


@pytest.mark.parametrize("call, message", [
    (lambda: tavrix.demosaic(np.zeros((8, 14), np.uint8)), "at least 16"),
    (lambda: tavrix.demosaic(np.zeros((7, 16), np.uint8)), "at least 8"),
    (lambda: tavrix.demosaic(np.zeros((8, 17), np.uint8)), "even"),
    (lambda: tavrix.demosaic(np.zeros((8, 16), np.uint8), output="YU8p"), "not written"),
    (lambda: tavrix.demosaic(np.zeros((8, 16), np.uint8), method="ahd"), "method"),
    (lambda: tavrix.demosaic(np.zeros((8, 16), np.uint16), significant_bits=17), "1 .. 16"),
    (lambda: tavrix.demosaic(np.zeros((8, 16), np.uint16), matrix=[1, 2]), "3 x 3"),
])
def test_refusals_name_the_rule(call, message):
    with pytest.raises(ValueError, match=message):
        call()
