# SPDX-License-Identifier: MIT
"""numpy arrays as the module's image records, and frames split into
horizontal strips converted concurrently."""

import ctypes
import functools
import math
import os
import threading

import numpy as np

from ._module import HEADER, image_buffer

CONTINUES_ABOVE = HEADER["TAVRIX_IMAGE_FLAG_CONTINUES_ABOVE"]
CONTINUES_BELOW = HEADER["TAVRIX_IMAGE_FLAG_CONTINUES_BELOW"]
TOP_DOWN = HEADER["TAVRIX_IMAGE_FLAG_TOP_DOWN"]

INT32_MAX = 2**31 - 1
# The largest byte offset, y x pitch or k x plane_offset, that the module
# may form: it forms them in signed 32-bit arithmetic. (The tests lower it
# to make small frames take the path of large ones.)
OFFSET_LIMIT = INT32_MAX
# Lines beyond its own that a strip's filter may read above and below: two
# for the edge and matrix demosaics and sharpness, the header's reach for
# the gradient demosaic; one bound for every family.
REACH = max(2, HEADER.macros.get("TAVRIX_GRADIENT_REACH", 2))
MAX_THREADS = 256
# Large outputs start on a cache line, so the filters' streaming stores
# apply to them as to a C host's aligned buffers.
OUTPUT_ALIGNMENT = 64


class NotAddressable(ValueError):
    pass


def image_record(array, code, planar, flags=0, check=True):
    """The record of a 2-D, packed (H x W x C) or planar (3 x H x W) array:
    `pitch` bytes from line to line, `plane_offset` bytes from plane to
    plane, `data` the address of pixel (0, 0) of plane 0. With `check`,
    NotAddressable says why the module cannot address the array as it is
    (a copy can mend it): the samples must be aligned native numbers, those
    of a line adjacent (packed pixels too), lines and planes close enough
    for the module's signed 32-bit offsets. Sizes that no record can hold
    raise ValueError in any case. The record carries the array's `lines`
    (its true height, which the 32-bit field may not hold: fit_strips then
    splits it) and `max_lines`, the most lines one call on it may span."""
    strides = array.strides
    if planar:
        plane_offset, pitch, _ = strides
        _, height, width = array.shape
    else:
        plane_offset, pitch = 0, strides[0]
        height, width = array.shape[:2]
    line_bytes = width * array.itemsize * (array.shape[2] if array.ndim == 3 and not planar
                                           else 1)
    check_sizes(width, line_bytes)
    # A writable contiguous array gives its address through the buffer
    # protocol, several times faster than array.ctypes.
    try:
        data = ctypes.addressof(ctypes.c_byte.from_buffer(array))
    except (TypeError, ValueError, BufferError):
        data = array.ctypes.data
    if check:
        item = array.itemsize
        if (data | pitch | plane_offset) % item or not array.dtype.isnative:
            raise NotAddressable("its samples are not aligned native-endian numbers")
        if strides[-1] != item:
            raise NotAddressable("the samples of a line are not adjacent (non-contiguous last "
                                 "axis)")
        if not planar and array.ndim == 3 and strides[1] != item * array.shape[2]:
            raise NotAddressable("its pixels are not packed (non-contiguous last two axes)")
    if abs(2 * plane_offset) > OFFSET_LIMIT:
        raise NotAddressable(f"its planes lie {abs(plane_offset)} bytes apart, more than the "
                             f"module's 32-bit offsets reach ({OFFSET_LIMIT // 2})")
    if abs(pitch) * (1 + REACH) > OFFSET_LIMIT:
        raise NotAddressable(f"its lines lie {abs(pitch)} bytes apart, more than the module's "
                             "32-bit offsets reach")
    record = image_buffer(code, width, min(height, INT32_MAX), pitch, data=data,
                          plane_offset=plane_offset, flags=flags)
    record.lines = height
    record.max_lines = max_lines(pitch)
    return record


def check_sizes(width, line_bytes):
    """A width, and the bytes of one line, that 32-bit records can hold."""
    if width > INT32_MAX or line_bytes > OFFSET_LIMIT:
        raise ValueError(f"the image is too wide for the module: {width} pixels, {line_bytes} "
                         f"bytes a line (at most {OFFSET_LIMIT})")


def max_lines(pitch):
    """The most lines one call may span at this pitch: every line offset
    it forms, from REACH lines above the first to REACH below the last,
    within OFFSET_LIMIT, and the height within its 32-bit field."""
    if pitch == 0:
        return INT32_MAX
    return min(INT32_MAX, OFFSET_LIMIT // abs(pitch) - REACH - 1)


def fit_strips(strips, records, granularity, min_height, what):
    """`strips` (first, end) of a frame, split further until each one's
    records fit the module's 32-bit fields and offsets: the result of a
    frame too large for one call still equals one call, since strips read
    their neighbours' lines. ValueError when even the smallest strips
    cannot fit."""
    limit = min(r.max_lines for r in records)
    height = strips[-1][1]
    longest = max(end - first for first, end in strips)
    if longest <= limit:
        return strips
    if limit < max(min_height, 2 * granularity):
        raise ValueError(f"{what}: lines of this image lie too far apart for the module's "
                         "32-bit offsets")
    # Strips of nearly equal heights, each at most `limit - granularity`
    # lines before rounding to the granularity.
    n = max(len(strips), -(-height // (limit - granularity)))
    while True:
        strips = plan_strips(height, n, granularity, min_height)
        if max(end - first for first, end in strips) <= limit:
            return strips
        n += 1


def strip_record(whole, first, end, flags):
    """The record of lines first .. end - 1 of a frame's record."""
    return image_buffer(whole.fourcc, whole.width, end - first, whole.pitch,
                        data=whole.data + first * whole.pitch,
                        plane_offset=whole.plane_offset, flags=flags)


def source_record(array, code, planar, flags=0):
    """The input's record, and the array it describes: a copy when the
    module cannot address the input in place (the copy changes no value)."""
    try:
        return image_record(array, code, planar, flags), array
    except NotAddressable:
        # A contiguous copy of the same values.
        array = np.array(array, dtype=array.dtype.newbyteorder("="), order="C")
        try:
            return image_record(array, code, planar, flags), array
        except NotAddressable as e:
            raise ValueError(f"the image is too large for the module: {e}") from None


def aligned_empty(shape, dtype):
    dtype = np.dtype(dtype)
    nbytes = math.prod(shape) * dtype.itemsize
    if nbytes < 4096:
        return np.empty(shape, dtype)
    raw = np.empty(nbytes + OUTPUT_ALIGNMENT, np.uint8)
    skip = -raw.ctypes.data % OUTPUT_ALIGNMENT
    return raw[skip:skip + nbytes].view(dtype).reshape(shape)


def destination(out, shape, dtype, what, name="out="):
    """A new output array, or the caller's `out` checked against the shape
    and type the filter writes (`what`, a format name, for the message;
    `name` says what the caller gave, "out=" or an image converted in
    place)."""
    if out is None:
        return aligned_empty(shape, dtype)
    if not isinstance(out, np.ndarray):
        raise ValueError(f"{name} must be a numpy array, not {type(out).__name__}")
    if out.shape != shape or out.dtype != dtype:
        raise ValueError(f"{name} must be a {' x '.join(map(str, shape))} {np.dtype(dtype)} "
                         f"array for {what!r}; got {' x '.join(map(str, out.shape))} {out.dtype}")
    if not out.flags.writeable:
        raise ValueError(f"{name} is read-only")
    return out


def destination_record(array, code, planar, flags, given, name="out="):
    """The output's record, checked like any other (a package-made output
    too); one the module cannot address is refused, naming what the caller
    gave."""
    try:
        return image_record(array, code, planar, flags)
    except NotAddressable as e:
        if given:
            raise ValueError(f"{name} cannot be written in place: {e}") from None
        raise ValueError(f"the output is too large for the module: {e}") from None


def require_distinct(out, source):
    if out is not None and np.may_share_memory(out, source):
        raise ValueError("out= overlaps the input; the filters read the input while "
                         "they write the output")


# ---- strips ----

def plan_strips(height, wanted, granularity, min_height):
    """Up to `wanted` strips (first, end) covering lines 0 .. height - 1 in
    order, of nearly equal heights. Every strip but the last starts and
    ends on a multiple of `granularity` (2 keeps a Bayer strip's first line
    of the frame's phase), and every strip has at least `min_height` lines;
    fewer strips are made when the frame is too low for `wanted`."""
    if wanted == 1:
        return [(0, height)]
    n = max(1, min(wanted, height // max(1, min_height)))
    while n > 1:
        ends = [height * i // n // granularity * granularity for i in range(1, n)] + [height]
        strips = list(zip([0] + ends[:-1], ends))
        if all(end - first >= min_height for first, end in strips):
            return strips
        n -= 1
    return [(0, height)]


def continuation_flags(first, end, height):
    return (CONTINUES_ABOVE if first > 0 else 0) | (CONTINUES_BELOW if end < height else 0)


class _Worker:
    """A strip thread of the package's pool. It is handed one task at a
    time directly (no queue that any idle thread may take from), and
    reports its end through its own lock, so the caller knows which
    threads are busy and a finished one is reusable the moment the caller
    has seen it finish."""

    def __init__(self):
        self._go = threading.Lock()
        self._go.acquire()
        self._done = threading.Lock()
        self._done.acquire()
        self._task = None
        self._error = None
        threading.Thread(target=self._serve, name="tavrix-strip", daemon=True).start()

    def _serve(self):
        while True:
            self._go.acquire()
            task, self._task = self._task, None
            try:
                task()
            except BaseException as e:  # handed to the caller
                self._error = e
            del task
            self._done.release()

    def start(self, task):
        self._task = task
        self._go.release()

    def wait(self):
        self._done.acquire()
        error, self._error = self._error, None
        if error is not None:
            raise error


# The pool's idle threads, most recently used last: a call takes the ones
# it needs and starts more only when too few are idle, so steady calls of
# N strips run on the same N - 1 threads, started once, and concurrent
# calls each get their own.
_idle = []
_idle_lock = threading.Lock()


def _forget_workers():
    # A forked child has none of the parent's threads.
    global _idle, _idle_lock
    _idle, _idle_lock = [], threading.Lock()


if hasattr(os, "register_at_fork"):  # not on Windows
    os.register_at_fork(after_in_child=_forget_workers)


def _take_workers(count):
    with _idle_lock:
        taken = [_idle.pop() for _ in range(min(count, len(_idle)))]
    return taken + [_Worker() for _ in range(count - len(taken))]


def _return_workers(workers):
    with _idle_lock:
        _idle.extend(reversed(workers))


def run_strips(count, task):
    """task(0) .. task(count - 1), concurrently: task 0 on the calling
    thread, the others on the package's pool. The filters release the GIL,
    so the strips really run side by side; a task should have its records
    made beforehand, since it holds the GIL until it enters the filter."""
    if count == 1:
        task(0)
        return
    workers = _take_workers(count - 1)
    for i, worker in enumerate(workers, 1):
        worker.start(functools.partial(task, i))
    error = None
    try:
        task(0)
    finally:
        # Every strip ends before the call returns, failed or not: they
        # write the caller's arrays.
        for worker in workers:
            try:
                worker.wait()
            except BaseException as e:
                error = error or e
        _return_workers(workers)
    if error is not None:
        raise error


def check_threads(threads):
    if not isinstance(threads, (int, np.integer)) or isinstance(threads, bool) or \
            not 1 <= threads <= MAX_THREADS:
        raise ValueError(f"threads must be a whole number from 1 to {MAX_THREADS}, got "
                         f"{threads!r}")
    return int(threads)
