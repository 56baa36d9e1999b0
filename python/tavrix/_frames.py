# SPDX-License-Identifier: MIT
"""numpy arrays as the module's image records, and frames split into
horizontal strips converted concurrently."""

import concurrent.futures
import ctypes
import math
import threading

import numpy as np

from ._module import HEADER, image_buffer

CONTINUES_ABOVE = HEADER["TAVRIX_IMAGE_FLAG_CONTINUES_ABOVE"]
CONTINUES_BELOW = HEADER["TAVRIX_IMAGE_FLAG_CONTINUES_BELOW"]
TOP_DOWN = HEADER["TAVRIX_IMAGE_FLAG_TOP_DOWN"]

INT32_MAX = 2**31 - 1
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
    NotAddressable says why the module cannot address the array as it is:
    the samples must be aligned native numbers, those of a line adjacent
    (packed pixels too), and every line and plane offset must fit the
    module's signed 32-bit arithmetic."""
    strides = array.strides
    if planar:
        plane_offset, pitch, _ = strides
        _, height, width = array.shape
    else:
        plane_offset, pitch = 0, strides[0]
        height, width = array.shape[:2]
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
        if abs(2 * plane_offset) > INT32_MAX:
            raise NotAddressable("its planes lie more than 1 GiB apart")
        # Strips read up to two lines beyond their own.
        if abs(pitch) * (height + 2) > INT32_MAX:
            raise NotAddressable("its lines span more than 2 GiB")
    return image_buffer(code, width, height, pitch, data=data, plane_offset=plane_offset,
                        flags=flags)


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


def destination(out, shape, dtype, what):
    """A new output array, or the caller's `out` checked against the shape
    and type the filter writes (`what`, a format name, for the message)."""
    if out is None:
        return aligned_empty(shape, dtype)
    if not isinstance(out, np.ndarray):
        raise ValueError(f"out= must be a numpy array, not {type(out).__name__}")
    if out.shape != shape or out.dtype != dtype:
        raise ValueError(f"out= must be a {' x '.join(map(str, shape))} {np.dtype(dtype)} array "
                         f"for {what!r}; got {' x '.join(map(str, out.shape))} {out.dtype}")
    if not out.flags.writeable:
        raise ValueError("out= is read-only")
    return out


def destination_record(array, code, planar, flags, given):
    """The output's record; an `out=` array the module cannot address is
    refused."""
    try:
        return image_record(array, code, planar, flags, check=given)
    except NotAddressable as e:
        raise ValueError(f"out= cannot be written in place: {e}") from None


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


# One pool for the process. It starts threads only as strips need them
# (never more than the most strips of one call, plus those of concurrent
# calls), and they stay for the next calls.
_pool = None
_pool_lock = threading.Lock()


def _executor():
    global _pool
    with _pool_lock:
        if _pool is None:
            _pool = concurrent.futures.ThreadPoolExecutor(MAX_THREADS, "tavrix")
        return _pool


def run_strips(count, task):
    """task(0) .. task(count - 1), concurrently: task 0 on the calling
    thread, the others on the package's pool. The filters release the GIL,
    so the strips really run side by side."""
    if count == 1:
        task(0)
        return
    pool = _executor()
    futures = [pool.submit(task, i) for i in range(1, count)]
    try:
        task(0)
    finally:
        for f in futures:
            f.result()


def check_threads(threads):
    if not isinstance(threads, (int, np.integer)) or isinstance(threads, bool) or \
            not 1 <= threads <= MAX_THREADS:
        raise ValueError(f"threads must be a whole number from 1 to {MAX_THREADS}, got "
                         f"{threads!r}")
    return int(threads)
