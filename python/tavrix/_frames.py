"""numpy arrays as the module's image records, and frames split into
horizontal strips converted concurrently."""

import concurrent.futures
import threading

import numpy as np

from ._module import HEADER, image_buffer

CONTINUES_ABOVE = HEADER["TAVRIX_IMAGE_FLAG_CONTINUES_ABOVE"]
CONTINUES_BELOW = HEADER["TAVRIX_IMAGE_FLAG_CONTINUES_BELOW"]
TOP_DOWN = HEADER["TAVRIX_IMAGE_FLAG_TOP_DOWN"]

INT32_MAX = 2**31 - 1
# Large outputs start on a cache line, so the filters' streaming stores
# apply to them as to a C host's aligned buffers.
OUTPUT_ALIGNMENT = 64


class Frame:
    """A 2-D, packed (H x W x C) or planar (3 x H x W) array seen as one
    image record: `pitch` bytes from line to line, `plane_offset` bytes from
    plane to plane, `data` the address of pixel (0, 0) of plane 0."""

    __slots__ = ("array", "code", "width", "height", "pitch", "plane_offset", "data")

    def __init__(self, array, code, planar):
        self.array = array
        self.code = code
        if planar:
            self.plane_offset, self.pitch = array.strides[0], array.strides[1]
            self.height, self.width = array.shape[1], array.shape[2]
        else:
            self.plane_offset, self.pitch = 0, array.strides[0]
            self.height, self.width = array.shape[0], array.shape[1]
        self.data = array.ctypes.data

    def record(self, first=0, end=None, flags=0):
        """The record of lines first .. end - 1."""
        end = self.height if end is None else end
        return image_buffer(self.code, self.width, end - first, self.pitch, data=self.data +
                            first * self.pitch, plane_offset=self.plane_offset, flags=flags)


def layout_problem(array, planar):
    """Why the module cannot address this array as it is, or None: the
    samples of a line must be adjacent (packed pixels too), and every line
    and plane offset must fit the module's signed 32-bit arithmetic."""
    item = array.itemsize
    if not array.flags.aligned or array.dtype.byteorder == ">":
        return "its samples are not aligned native-endian numbers"
    if planar:
        _, height, _ = array.shape
        plane_offset, pitch, step = array.strides
        if step != item:
            return "the samples of a line are not adjacent (non-contiguous last axis)"
        if abs(2 * plane_offset) > INT32_MAX:
            return "its planes lie more than 1 GiB apart"
    else:
        height = array.shape[0]
        pitch = array.strides[0]
        inner = array.strides[1:]
        if array.ndim == 3 and (inner[1] != item or inner[0] != item * array.shape[2]):
            return "its pixels are not packed (non-contiguous last two axes)"
        if array.ndim == 2 and inner[0] != item:
            return "the samples of a line are not adjacent (non-contiguous last axis)"
    # Strips read up to two lines beyond their own.
    if abs(pitch) * (height + 2) > INT32_MAX:
        return "its lines span more than 2 GiB"
    return None


def source_frame(array, code, planar):
    """The input as a record; copied when the module cannot address it in
    place (the copy changes no value)."""
    if layout_problem(array, planar) is not None:
        array = np.array(array, dtype=array.dtype.newbyteorder("="), order="C")
        problem = layout_problem(array, planar)
        if problem is not None:
            raise ValueError(f"the image is too large for the module: {problem}")
    return Frame(array, code, planar)


def aligned_empty(shape, dtype):
    dtype = np.dtype(dtype)
    nbytes = int(np.prod(shape)) * dtype.itemsize
    if nbytes < 4096:
        return np.empty(shape, dtype)
    raw = np.empty(nbytes + OUTPUT_ALIGNMENT, np.uint8)
    skip = -raw.ctypes.data % OUTPUT_ALIGNMENT
    return raw[skip:skip + nbytes].view(dtype).reshape(shape)


def destination_frame(out, shape, dtype, code, planar, what):
    """A new output array, or the caller's `out` checked against the shape
    and type the filter writes."""
    if out is None:
        return Frame(aligned_empty(shape, dtype), code, planar)
    if not isinstance(out, np.ndarray):
        raise ValueError(f"out= must be a numpy array, not {type(out).__name__}")
    if out.shape != shape or out.dtype != dtype:
        raise ValueError(f"out= must be a {' x '.join(map(str, shape))} {np.dtype(dtype)} array "
                         f"for {what}; got {' x '.join(map(str, out.shape))} {out.dtype}")
    if not out.flags.writeable:
        raise ValueError("out= is read-only")
    problem = layout_problem(out, planar)
    if problem is not None:
        raise ValueError(f"out= cannot be written in place: {problem}")
    return Frame(out, code, planar)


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


_pool = None
_pool_size = 0
_pool_lock = threading.Lock()


def _executor(workers):
    global _pool, _pool_size
    with _pool_lock:
        if _pool_size < workers:
            old = _pool
            _pool = concurrent.futures.ThreadPoolExecutor(workers, "tavrix")
            _pool_size = workers
            if old is not None:
                old.shutdown(wait=False)
        return _pool


def run_strips(count, task):
    """task(0) .. task(count - 1), concurrently: task 0 on the calling
    thread, the others on the package's pool. The filters release the GIL,
    so the strips really run side by side."""
    if count == 1:
        task(0)
        return
    pool = _executor(count - 1)
    futures = [pool.submit(task, i) for i in range(1, count)]
    try:
        task(0)
    finally:
        for f in futures:
            f.result()


def check_threads(threads):
    if not isinstance(threads, (int, np.integer)) or isinstance(threads, bool) or \
            not 1 <= threads <= 256:
        raise ValueError(f"threads must be a whole number from 1 to 256, got {threads!r}")
    return int(threads)
