# SPDX-License-Identifier: MIT
"""Views passed by pitch (strided, flipped, copied when the module cannot
address them), out=, rgb=, top_down=, and strips on threads: all give the
bytes of one call on a contiguous frame."""
import os
import threading
import time

import numpy as np
import pytest

import tavrix
from tavrix import _frames
from conftest import padded_view, random_image

U8, U16 = np.uint8, np.uint16

# id, input shape and dtype, the call. Frames are tall enough for four
# strips, and 38 lines do not split evenly.
CALLS = [
    ("edge-rgb3", (38, 40), U8, lambda a, **k: tavrix.demosaic_edge(a, output="RGB3", **k)),
    ("edge-odd-height", (37, 36), U8, lambda a, **k: tavrix.demosaic_edge(a, layout="BY8", **k)),
    ("edge-rgb4-smooth", (38, 40), U8,
     lambda a, **k: tavrix.demosaic_edge(a, layout="GRBG", smooth_green=True, **k)),
    ("matrix8-yu8p", (38, 40), U8,
     lambda a, **k: tavrix.demosaic_matrix(a, output="YU8p", saturation=1.25, **k)),
    ("matrix16-rgb6", (38, 24), U16,
     lambda a, **k: tavrix.demosaic_matrix(a, layout="BGGR", contrast=0.5, **k)),
    ("matrix16-yufp", (38, 24), U16,
     lambda a, **k: tavrix.demosaic_matrix(a, output="YUfp", hue=0.5, **k)),
    ("tone-mosaic", (38, 32), U16,
     lambda a, **k: tavrix.tonemap(a, layout="GBRG", contrast=0.75, **k)),
    ("tone-mosaic-odd", (37, 33), U16, lambda a, **k: tavrix.tonemap(a, layout="RG16", **k)),
    ("tone-mono", (37, 16), U16, lambda a, **k: tavrix.tonemap(a, intensity=2, **k)),
    ("sharpen-y16", (38, 24), U16,
     lambda a, **k: tavrix.sharpen_denoise(a, sharpness=3, denoise=7, **k)),
    ("sharpen-yugp", (3, 70, 32), U16,
     lambda a, **k: tavrix.sharpen_denoise(a, sharpness=3, denoise=7, **k)),
    ("yuv8-rgb4", (3, 38, 40), U8, lambda a, **k: tavrix.yuv_to_rgb(a, **k)),
    ("yuv16-rgb6", (3, 38, 12), U16, lambda a, **k: tavrix.yuv_to_rgb(a, **k)),
]
IDS = [c[0] for c in CALLS]


def case_input(case, rng):
    _, shape, dtype, call = case
    return random_image(rng, shape, dtype), call


def write_kwargs(case, out):
    """Tone mapping writes in place; the others write into out=."""
    return {"inplace": True} if case[0].startswith("tone") else {"out": out}


@pytest.mark.parametrize("case", CALLS, ids=IDS)
def test_threads_give_the_bytes_of_one_call(case, rng):
    image, call = case_input(case, rng)
    one = call(image)
    for threads in (2, 3, 4):
        assert call(image, threads=threads).tobytes() == one.tobytes(), threads


def test_concurrent_callers_share_the_pool_without_mixing_strips(rng):
    """Callers on several Python threads at once each get pool threads of
    their own; afterwards later calls start no thread."""
    frames = [random_image(rng, (38, 40), U8) for _ in range(4)]
    want = [tavrix.demosaic_matrix(f, saturation=1.25).tobytes() for f in frames]
    got = [None] * len(frames)

    def convert(k):
        for _ in range(20):
            got[k] = tavrix.demosaic_matrix(frames[k], saturation=1.25, threads=3).tobytes()

    callers = [threading.Thread(target=convert, args=(k,)) for k in range(len(frames))]
    for t in callers:
        t.start()
    for t in callers:
        t.join()
    assert got == want
    count = threading.active_count()
    for f in frames:
        tavrix.demosaic_matrix(f, threads=3)
    assert threading.active_count() == count


def test_a_failing_strip_fails_the_call_after_every_strip_ended():
    ended = []

    def strip(i):
        if i == 2:
            raise KeyError("strip 2")
        time.sleep(0.01)
        ended.append(i)

    with pytest.raises(KeyError, match="strip 2"):
        _frames.run_strips(4, strip)
    assert sorted(ended) == [0, 1, 3]
    ended.clear()
    _frames.run_strips(4, ended.append)
    assert sorted(ended) == [0, 1, 2, 3]


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork here")
def test_a_forked_child_starts_pool_threads_of_its_own(rng):
    """The parent's idle pool threads do not exist in a child: handing a
    strip to one would wait forever."""
    mosaic = random_image(rng, (38, 40), U8)
    want = tavrix.demosaic_matrix(mosaic, threads=3).tobytes()
    pid = os.fork()
    if pid == 0:
        same = tavrix.demosaic_matrix(mosaic, threads=3).tobytes() == want
        os._exit(0 if same else 1)
    assert os.waitpid(pid, 0)[1] == 0


@pytest.mark.parametrize("flip", [False, True], ids=["strided", "negative-stride"])
@pytest.mark.parametrize("case", CALLS, ids=IDS)
def test_views_are_read_where_they_lie(case, flip, rng):
    image, call = case_input(case, rng)
    want = call(image)
    view = padded_view(image, rng, flip)
    assert call(view, threads=3).tobytes() == want.tobytes()
    np.testing.assert_array_equal(view, image)


@pytest.mark.parametrize("case", CALLS, ids=IDS)
def test_views_the_module_cannot_address_are_copied(case, rng):
    image, call = case_input(case, rng)
    want = call(image)
    spaced = np.zeros(image.shape[:-1] + (2 * image.shape[-1],), image.dtype)
    spaced[..., ::2] = image
    assert call(spaced[..., ::2]).tobytes() == want.tobytes()


@pytest.mark.parametrize("flip", [False, True], ids=["strided", "negative-stride"])
@pytest.mark.parametrize("case", CALLS, ids=IDS)
def test_results_written_into_strided_outputs(case, flip, rng):
    image, call = case_input(case, rng)
    want = call(image)
    if case[0].startswith("tone"):
        out = padded_view(image, rng, flip)
    else:
        out = padded_view(np.zeros_like(want), rng, flip)
    got = call(out if "inplace" in write_kwargs(case, out) else image, threads=2,
               **write_kwargs(case, out))
    assert got is out
    np.testing.assert_array_equal(out, want)


@pytest.mark.parametrize("case", [c for c in CALLS if not c[0].startswith("tone")],
                         ids=[i for i in IDS if not i.startswith("tone")])
def test_outputs_the_module_cannot_address_are_refused(case, rng):
    image, call = case_input(case, rng)
    want = call(image)
    wide = np.zeros(want.shape[:-1] + (2 * want.shape[-1],), want.dtype)
    with pytest.raises(ValueError, match="cannot be written in place"):
        call(image, out=wide[..., ::2])


@pytest.mark.parametrize("call", [
    lambda a, **k: tavrix.demosaic_edge(a, output="RGB3", **k),
    lambda a, **k: tavrix.demosaic_matrix(a, **k),
    lambda a, **k: tavrix.yuv_to_rgb(np.stack([a, a, a]), **k),
], ids=["edge", "matrix", "yuv"])
def test_rgb_is_a_view_in_red_green_blue_order(call, rng):
    image = random_image(rng, (8, 40), U8)
    bgr = call(image)
    rgb = call(image, rgb=True)
    np.testing.assert_array_equal(rgb, bgr[..., 2::-1])
    assert rgb.base is not None and rgb.shape[-1] == 3


@pytest.mark.parametrize("shape, dtype", [((3, 9, 40), U8), ((3, 9, 16), U16)])
def test_bottom_up_storage_flips_the_lines(shape, dtype, rng):
    planes = random_image(rng, shape, dtype)
    want = tavrix.yuv_to_rgb(planes)[::-1]
    np.testing.assert_array_equal(tavrix.yuv_to_rgb(planes, top_down=False, threads=2), want)


def test_big_endian_samples_are_read_by_value(rng):
    image = random_image(rng, (3, 8, 24), U16)
    want = tavrix.sharpen_denoise(image, sharpness=4, denoise=9)
    got = tavrix.sharpen_denoise(image.astype(">u2"), sharpness=4, denoise=9)
    assert got.dtype == np.uint16 and got.tobytes() == want.tobytes()
