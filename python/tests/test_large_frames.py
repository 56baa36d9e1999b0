# SPDX-License-Identifier: MIT
"""Frames too large for one call of the module: every record the package
hands over, for arrays it made or was given, keeps its sizes and every line
offset the call can form within 32 bits; such a frame is split into more
strips, whose result equals one call; what cannot be split is refused."""
import ctypes

import numpy as np
import pytest

import tavrix
from tavrix import _frames
from conftest import random_image
from test_views_and_strips import CALLS, IDS

U8, U16 = np.uint8, np.uint16
INT32_MAX = 2**31 - 1


class Recorder:
    """Stands in for the module's filters: keeps the fields of every image
    record handed to it, and writes nothing."""

    def __init__(self):
        self.calls = []

    def lookup(self, family, filter_type, dst, src, what):
        def record(*args):
            # Called back from libtavrix_camera (tone mapping's strips), a
            # record comes as a pointer.
            args = [r.contents if isinstance(r, ctypes._Pointer) else r for r in args]
            self.calls.append([(r.width, r.height, r.pitch, r.plane_offset, r.data)
                               for r in args if isinstance(r, tavrix._module.image_buffer)])
        return record


def offsets_fit(width, height, pitch, plane_offset, data):
    reach = _frames.REACH
    return (0 < width <= INT32_MAX and 0 < height <= INT32_MAX and
            abs(pitch) * (height - 1 + reach) <= INT32_MAX and abs(2 * plane_offset) <= INT32_MAX)


def pitch0(shape, dtype):
    """A writable array of `shape` whose lines all share one line of memory:
    the address space of a huge frame without its memory."""
    line = np.zeros(shape[1:], dtype)
    return np.lib.stride_tricks.as_strided(line, shape, (0,) + line.strides)


def spaced(shape, dtype, *strides):
    """A writable view whose leading axes lie `strides` bytes apart, in a
    buffer that reserves the address space (never touched)."""
    item = np.dtype(dtype).itemsize
    strides = strides + (item,)
    size = sum((n - 1) * s for n, s in zip(shape, strides)) + item
    return np.lib.stride_tricks.as_strided(np.empty(size, np.uint8).view(dtype), shape, strides)


# Calls whose frames need more than 32-bit line offsets: the inputs are
# zero pages (np.zeros reserves address space; nothing reads them here) and
# the outputs the package makes are reserved, never written.
BIG = [
    ("edge 32772 x 16384 to RGB4", lambda: tavrix.demosaic_edge(np.zeros((32772, 16384), U8)),
     16384, 32772),
    ("gradient 32772 x 16384 to RGB4", lambda: tavrix.demosaic(np.zeros((32772, 16384), U8)),
     16384, 32772),
    ("matrix 16386 x 16384 uint16 to RGB6",
     lambda: tavrix.demosaic_matrix(np.zeros((16386, 16384), U16)), 16384, 16386),
    ("yuv 3 x 16386 x 32768 uint8 to RGB4",
     lambda: tavrix.yuv_to_rgb(np.zeros((3, 16386, 32768), U8)), 32768, 16386),
    ("yuv bottom-up", lambda: tavrix.yuv_to_rgb(np.zeros((3, 16386, 32768), U8), top_down=False),
     32768, 16386),
    ("tone 32770 x 32768 in place",
     lambda: tavrix.tonemap(np.zeros((32770, 32768), U16), layout="RGGB", inplace=True),
     32768, 32770),
    ("sharpen into a given out= of 2^31 bytes",
     lambda: tavrix.sharpen_denoise(np.zeros((16385, 65536), U16),
                                    out=np.empty((16385, 65536), U16)), 65536, 16385),
    ("2^32 + 4 lines of pitch 0",
     lambda: tavrix.sharpen_denoise(np.broadcast_to(np.zeros(64, U16), (2**32 + 4, 64)),
                                    out=pitch0((2**32 + 4, 64), U16)), 64, 2**32 + 4),
]


@pytest.mark.parametrize("call, width, height", [c[1:] for c in BIG], ids=[c[0] for c in BIG])
def test_large_frames_are_split_into_records_that_fit(call, width, height, monkeypatch):
    recorder = Recorder()
    monkeypatch.setattr(tavrix, "_filter", recorder.lookup)
    call()
    assert len(recorder.calls) > 1
    for records in recorder.calls:
        for r in records:
            assert offsets_fit(*r), r
            assert r[0] == width
    # The destinations tile the frame, each strip starting where the one
    # before ended, in the frame's order of lines (strips may be called in
    # any order, concurrently; tone mapping's extra calls on copied line
    # windows lie elsewhere).
    dst = sorted((records[0] for records in recorder.calls),
                 key=lambda r: r[4] if r[2] >= 0 else -r[4])

    def walk(at):
        covered = 0
        for r in dst:
            if r[4] == at:
                covered += r[1]
                at = r[4] + r[1] * r[2]
        return covered

    assert max(walk(r[4]) for r in dst) == height


@pytest.mark.parametrize("case", CALLS, ids=IDS)
def test_more_strips_for_large_frames_give_the_bytes_of_one_call(case, rng, monkeypatch):
    """The same path on small frames: the offset bound lowered to a few
    lines of each frame's widest record."""
    _, shape, dtype, call = case
    image = random_image(rng, shape, dtype)
    one = call(image.copy()).tobytes()
    pitches, planes = [], []
    made = _frames.image_record

    def spy(array, *args, **kwargs):
        r = made(array, *args, **kwargs)
        pitches.append(abs(r.pitch))
        planes.append(abs(r.plane_offset))
        return r

    monkeypatch.setattr(_frames, "image_record", spy)
    call(image.copy())
    # Contiguous planes lie a frame apart, so where they bound the offsets
    # (planar to planar) no strip is needed; the bound is then met exactly.
    limit = max(2 * max(planes), 16 * max(pitches))
    monkeypatch.setattr(_frames, "OFFSET_LIMIT", limit)
    strips = []
    cut = _frames.strip_record
    monkeypatch.setattr(_frames, "strip_record", lambda *a: strips.append(a[1:3]) or cut(*a))
    assert call(image.copy()).tobytes() == one
    assert len(strips) > 2 or limit == 2 * max(planes)


REFUSED = [
    ("wider than 32 bits", lambda: tavrix.demosaic_edge(np.broadcast_to(np.zeros(1, U8),
                                                                       (4, 2**31 + 2))),
     "too wide for the module: 2147483650 pixels"),
    ("a line of more than 2^31 bytes",
     lambda: tavrix.yuv_to_rgb(np.broadcast_to(np.zeros(1, U8), (3, 1, 2**29 + 32))),
     "too wide for the module"),
    ("YUfp planes 1 GiB apart",
     lambda: tavrix.demosaic_matrix(np.zeros((16384, 16384), U16), output="YUfp"),
     "the output is too large for the module: its planes lie 1073741824 bytes apart"),
    ("out= planes 1 GiB apart",
     lambda: tavrix.demosaic_matrix(np.zeros((4, 20), U8), output="YU8p",
                                    out=spaced((3, 4, 20), U8, 2**30, 20)),
     "out= cannot be written in place: its planes lie"),
    ("tone mapping wider than its scratch",
     lambda: tavrix.tonemap(np.broadcast_to(np.zeros(1, U16), (2, 2**23)), inplace=False),
     "scratch of 256 bytes a pixel"),
    ("out= lines too far apart",
     lambda: tavrix.sharpen_denoise(np.zeros((2, 8), U16), out=spaced((2, 8), U16, 2**30)),
     "out= cannot be written in place: its lines lie 1073741824 bytes apart"),
]


@pytest.mark.parametrize("call, message", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_what_cannot_be_split_is_refused(call, message, monkeypatch):
    monkeypatch.setattr(tavrix, "_filter", Recorder().lookup)
    with pytest.raises(ValueError, match=message):
        call()
