# SPDX-License-Identifier: MIT
"""tavrix: the tavrix image filters on numpy arrays.

Every filter family of the module tavrix_img_filter_dll_avx2 as one call:

    import numpy as np, tavrix
    mosaic = np.fromfile("frame.raw", np.uint8).reshape(3072, 4096)
    bgr = tavrix.demosaic(mosaic, layout="RGGB", output="RGB3", threads=4)
    bgr = tavrix.demosaic_edge(mosaic, layout="RGGB", output="RGB3", threads=4)
    rgb = tavrix.demosaic_matrix(mosaic, saturation=1.2, output="RGB3", rgb=True)

Arrays: mosaics and grey images are H x W (uint8 or uint16), packed colour
H x W x 3 or 4 in the module's channel order blue, green, red (rgb=True
gives a zero-copy red, green, blue view), planar YUV 3 x H x W. Strided and
vertically flipped views are used in place; a view whose samples within a
line are not adjacent is copied (or refused for out=). A call the module
would refuse raises ValueError saying which rule it breaks. threads=N
converts N horizontal strips concurrently, with the GIL released, and
gives the same bytes as one call.

The module is found through TAVRIX_MODULE, else where the build or the
install put it; it is loaded on first use, once per process.
"""

import ctypes
import struct
import threading

import numpy as np

from . import _camera, _frames, _module, _ranges
from ._camera import develop, read_raw
from ._frames import TOP_DOWN, check_threads, continuation_flags, plan_strips, run_strips
from ._module import HEADER, fourcc, fourcc_text

__all__ = ["demosaic", "demosaic_edge", "demosaic_matrix", "tonemap", "ToneState",
           "sharpen_denoise", "yuv_to_rgb", "read_raw", "develop", "info", "LIMITS", "RANGES"]

try:
    from ._build_info import version as __version__
except ImportError:
    __version__ = "unknown (not built by CMake)"

MATRIX = HEADER["TAVRIX_FAMILY_TRANSFORM_BY_MATRIX"]
EDGE = HEADER["TAVRIX_FAMILY_TRANSFORM_BY_EDGE"]
SHARPNESS = HEADER["TAVRIX_FAMILY_SHARPNESS_DENOISE"]
TONEMAPPING = HEADER["TAVRIX_FAMILY_TONEMAPPING"]
IMAGE_TRANSFORM = HEADER["TAVRIX_FAMILY_IMAGE_TRANSFORM"]
GRADIENT = HEADER["TAVRIX_FAMILY_TRANSFORM_BY_GRADIENT"]

# The smallest images each filter takes, from the header: the getters'
# minimums, and the sizes below which a filter the getter hands out writes
# nothing.
LIMITS = {
    "demosaic": dict(width=HEADER["TAVRIX_GRADIENT_MIN_WIDTH"], even_width=True,
                     height=HEADER["TAVRIX_GRADIENT_MIN_HEIGHT"]),
    "demosaic_edge": dict(width=HEADER["TAVRIX_EDGE_MIN_WIDTH"], even_width=True,
                          height=HEADER["TAVRIX_EDGE_MIN_HEIGHT"]),
    "demosaic_matrix 8-bit": dict(width=HEADER["TAVRIX_MATRIX_MIN_WIDTH_8"], even_width=True,
                                  height=HEADER["TAVRIX_MATRIX_MIN_HEIGHT"], even_height=True),
    "demosaic_matrix 16-bit": dict(width=HEADER["TAVRIX_MATRIX_MIN_WIDTH_16"], even_width=True,
                                   height=HEADER["TAVRIX_MATRIX_MIN_HEIGHT"], even_height=True),
    "tonemap": dict(width=HEADER["TAVRIX_TONEMAPPING_MIN_WIDTH"],
                    height=HEADER["TAVRIX_TONEMAPPING_MIN_HEIGHT"]),
    "sharpen_denoise": dict(width=HEADER["TAVRIX_SHARPNESS_MIN_WIDTH"],
                            height=HEADER["TAVRIX_SHARPNESS_MIN_HEIGHT"]),
    "yuv_to_rgb 8-bit": dict(width=HEADER["TAVRIX_YU8P_MIN_DST_WIDTH"], height=1),
    "yuv_to_rgb 16-bit": dict(width=1, height=1),
}

# The ranges of the filters' parameters, (family, parameter) -> (lowest,
# highest), from the table that tavrix-filter's options read too.
RANGES = dict(_ranges.RANGES)

# "demosaic_matrix" and 8 -> "demosaic_matrix 8-bit", ...
_BY_DEPTH = {(name.split()[0], int(name.split()[1].split("-")[0])): name
             for name in LIMITS if " " in name}

# Output formats: (planar, samples per pixel, dtype).
_OUTPUTS = {
    "RGB3": (False, 3, np.uint8), "RGB4": (False, 4, np.uint8), "RGB6": (False, 4, np.uint16),
    "YU8p": (True, 3, np.uint8), "YUGp": (True, 3, np.uint16), "YUfp": (True, 3, np.float32),
}
_MATRIX_OUTPUTS = {8: ("RGB3", "RGB4", "YU8p"), 16: ("RGB6", "YUGp", "YUfp")}
# Bayer patterns (colours of the first two pixels of the first two lines)
# and the module's codes for them at each depth, from the header's Bayer
# table (the first code of a pattern and depth is the one to write).
_BAYER_CODES = {depth: tuple(fourcc_text(c) for c, _, _, bits in HEADER.bayer_codes
                             if bits == depth) for depth in (8, 16)}
_PATTERNS = {}
for _code, _pattern, _, _bits in HEADER.bayer_codes:
    _PATTERNS.setdefault(_pattern, [None, None])
    if _PATTERNS[_pattern][_bits == 16] is None:
        _PATTERNS[_pattern][_bits == 16] = fourcc_text(_code)


# ---- argument checks, in the caller's terms ----

def _require_processor():
    if _module.module().portable:
        return
    if not _module.CPU_FEATURES & HEADER["TAVRIX_CPU_FEATURE_AVX2"]:
        raise RuntimeError("tavrix: this processor lacks AVX2 or FMA, which every filter of "
                           "the module needs")


def _image(array, what, name, planar, allowed=(np.uint8, np.uint16)):
    """Checks an input's type, shape and dtype; returns its bits per sample."""
    if not isinstance(array, np.ndarray):
        raise ValueError(f"{what}: {name} must be a numpy array, not {type(array).__name__}")
    if planar:
        if array.ndim != 3 or array.shape[0] != 3:
            raise ValueError(f"{what}: {name} must be planar, 3 x height x width (Y, U, V); "
                             f"got shape {array.shape}")
    elif array.ndim != 2:
        raise ValueError(f"{what}: {name} must be a 2-D (height x width) array; got shape "
                         f"{array.shape}")
    if array.dtype.type not in allowed:
        kinds = " or ".join(np.dtype(t).name for t in allowed)
        raise ValueError(f"{what}: {name} must be {kinds}; got {array.dtype}")
    return 8 * array.itemsize


def _check_size(limit_name, what, noun, width, height):
    """Raises ValueError naming the rule of LIMITS[limit_name] that the
    width x height image breaks."""
    limit = LIMITS[limit_name]
    rules = []
    if width < limit["width"] or (limit.get("even_width") and width % 2):
        rules.append(("an even " if limit.get("even_width") else "a ") +
                     f"width of at least {limit['width']} pixels")
    if height < limit["height"] or (limit.get("even_height") and height % 2):
        rules.append(("an even number of lines, " if limit.get("even_height") else "") +
                     f"at least {limit['height']} lines")
    if rules:
        raise ValueError(f"{what}: the {noun} is {width} pixels wide and {height} lines high; "
                         f"{limit_name} needs " + " and ".join(rules))


_layout_codes = {}


def _bayer_code(layout, depth, what):
    code = _layout_codes.get((layout, depth)) if isinstance(layout, str) else None
    if code is None:
        code = _layout_codes[(layout, depth)] = _new_bayer_code(layout, depth, what)
    return code


def _new_bayer_code(layout, depth, what):
    if not isinstance(layout, str):
        raise ValueError(f"{what}: layout must be a string such as 'RGGB', not {layout!r}")
    if layout in _PATTERNS:
        return fourcc(_PATTERNS[layout][depth == 16])
    code = layout.ljust(4)
    if code in _BAYER_CODES[depth]:
        return fourcc(code)
    other = 8 if depth == 16 else 16
    if code in _BAYER_CODES[other]:
        raise ValueError(f"{what}: layout {layout!r} is a code of {other}-bit mosaics; this "
                         f"mosaic is uint{depth}")
    raise ValueError(f"{what}: unknown layout {layout!r}; use RGGB, GRBG, GBRG, BGGR or one of "
                     "the module's codes " + ", ".join(repr(c) for c in _BAYER_CODES[depth]))


def _output_code(output, allowed, what, why, depth=None):
    """The output format; `why` (formatted with the depth) says, on a
    refusal, what the family writes from this input."""
    if output not in allowed:
        why = why.format(depth=depth)
        raise ValueError(f"{what}: output {output!r} is not written {why}; choose " +
                         ", ".join(repr(o) for o in allowed))
    return output


def _fixed_matrix(matrix, what):
    """A 3 x 3 colour matrix (1.0 = unity) in the module's steps of 1/64."""
    m = np.asarray(matrix, dtype=np.float64)
    if m.size != 9:
        raise ValueError(f"{what}: matrix must have 3 x 3 elements (rows: output red, green, "
                         f"blue; columns: camera red, green, blue); got shape {m.shape}")
    fixed = np.rint(m.reshape(9) * 64)
    if not np.all(np.isfinite(fixed)) or fixed.min() < -32768 or fixed.max() > 32767:
        raise ValueError(f"{what}: matrix elements must lie within -512 .. 511.98")
    return [int(v) for v in fixed]


def _filter(family, filter_type, dst, src, what):
    """The filter for these image types, or ValueError when the getter
    refuses a pair that the checks above let through."""
    found = _module.lookup(family, filter_type, dst, src, _module.CPU_FEATURES)
    if found is None:
        pair = fourcc_text(src[0]) + " -> " if src else ""
        raise ValueError(f"{what}: the module refused {pair}{fourcc_text(dst[0])} at "
                         f"{(src or dst)[1]} x {(src or dst)[2]} (the package and the module "
                         "disagree about the family's rules)")
    return found


# Records without a matrix, kept by their bytes (so -0.0 and 0.0 stay
# apart, as the filters may tell them apart): filters only read them.
_plain_colour_params = {}
_plain_key = struct.Struct("<?4f").pack


def _adjustments(contrast, brightness, saturation, hue, what):
    """The four adjustments of the matrix family, each checked against its
    range."""
    return tuple(_ranges.real(v, "matrix", name, what) for v, name in (
        (contrast, "contrast"), (brightness, "brightness"), (saturation, "saturation"),
        (hue, "hue")))


def _colour_params(matrix, smooth_green=False, contrast=0.0, brightness=0.0, saturation=1.0,
                   hue=0.0, what=""):
    if matrix is None:
        try:
            key = _plain_key(bool(smooth_green), contrast, brightness, saturation, hue)
        except (struct.error, OverflowError):
            key = None
        p = _plain_colour_params.get(key)
        if p is None:
            # Only records whose adjustments were checked are kept.
            adjustments = _adjustments(contrast, brightness, saturation, hue, what)
            if len(_plain_colour_params) > 256:
                _plain_colour_params.clear()
            p = _plain_colour_params[key] = _new_colour_params(
                None, smooth_green, *adjustments, what)
        return p
    return _new_colour_params(matrix, smooth_green,
                              *_adjustments(contrast, brightness, saturation, hue, what), what)


def _new_colour_params(matrix, smooth_green, contrast, brightness, saturation, hue, what):
    p = _module.color_transform_params()
    if matrix is None:
        p.matrix[:] = [64, 0, 0, 0, 64, 0, 0, 0, 64]
    else:
        p.matrix[:] = _fixed_matrix(matrix, what)
        p.apply_matrix = 1
    p.smooth_green = bool(smooth_green)
    p.contrast, p.brightness, p.saturation, p.hue = contrast, brightness, saturation, hue
    return p


def _packed_shape(output, height, width):
    planar, samples, dtype = _OUTPUTS[output]
    return ((3, height, width) if planar else (height, width, samples)), dtype, planar


def _result(frame_array, output, rgb, what):
    if not rgb:
        return frame_array
    if _OUTPUTS[output][0]:
        raise ValueError(f"{what}: rgb=True reorders packed RGB outputs; {output!r} is planar")
    return frame_array[..., 2::-1]


def _two_image(family, filter_type, what, source, src_code, output, out, split, dst_flags,
               params=(), top_down=True):
    """Checks out= (or makes the output), asks the getter and runs one call
    per strip, each strip reading its neighbours' lines. `output` names the
    destination format; one that is not a colour output is the source's
    own (a filtered copy). 3-D sources are planar. `split` is (threads,
    granularity, min_height) of plan_strips; a frame too large for one
    call takes more strips. Returns the output."""
    planar_source = source.ndim == 3
    height, width = source.shape[-2:]
    if output in _OUTPUTS:
        shape, dtype, planar = _packed_shape(output, height, width)
    else:
        shape, dtype, planar = source.shape, np.dtype(source.dtype.type), planar_source
    _frames.require_distinct(out, source)
    # Sizes no record could hold are refused before the output is made.
    _frames.check_sizes(width, width * np.dtype(dtype).itemsize *
                        (shape[2] if len(shape) == 3 and not planar else 1))
    picture = _frames.destination(out, shape, dtype, output)
    dst_code = fourcc(output)
    # Bottom-up: the lines written from the last row of the array upwards.
    dst = _frames.destination_record(picture if top_down else picture[::-1], dst_code, planar,
                                     dst_flags, out is not None)
    src, source = _frames.source_record(source, src_code, planar_source)
    fn = _filter(family, filter_type, (dst_code, width, height), (src_code, width, height), what)
    threads, granularity, min_height = split
    strips = _frames.fit_strips(plan_strips(height, threads, granularity, min_height),
                                (dst, src), granularity, min_height, what)
    if len(strips) == 1:
        fn(dst, src, *params)
        return picture

    # Every strip's records are made before any strip starts: a strip
    # thread then holds the GIL only to enter the filter.
    calls = [(_frames.strip_record(dst, first, end, dst_flags),
              _frames.strip_record(src, first, end, continuation_flags(first, end, height)))
             + tuple(params) for first, end in strips]
    run_strips(len(calls), lambda i: fn(*calls[i]))
    return picture


# ---- the filters ----

_GRADIENT_OUTPUTS = ("RGB3", "RGB4", "RGB6", "YUGp", "YUfp")


def demosaic(mosaic, layout="RGGB", output=None, method="best", matrix=None, perceptual=True,
             significant_bits=None, threads=1, out=None, rgb=False):
    """Demosaic of an 8- or 16-bit Bayer mosaic; by default the module's
    best, the gradient demosaic (directional colour differences fused by
    their gradients), in its perceptual space (a curve of the samples'
    fourth roots close to the sRGB encoding).

    mosaic: H x W uint8 or uint16, W even and at least LIMITS["demosaic"]
        (16 x 8 with the module's header of this release).
    layout: "RGGB" (default), "GRBG", "GBRG", "BGGR" or a module code.
    output: "RGB4" (default for uint8), "RGB3", "RGB6" (default for
        uint16; H x W x 4 uint16), "YUGp" (3 x H x W uint16) or "YUfp"
        (3 x H x W float32 on the 0..65535 scale).
    method: "best" (the gradient demosaic), or "matrix" or "edge", which
        call demosaic_matrix() or demosaic_edge() with the matrix and
        output (those take no perceptual or significant_bits).
    matrix: optional 3 x 3 colour matrix, rows output red, green, blue,
        columns camera red, green, blue, in floats (1.0 unity), applied in
        linear light.
    perceptual: interpolate on the perceptual curve of the samples (True,
        the better on linear sensor data) or the samples as they are.
    significant_bits: uint16 mosaics whose full scale is 2^bits - 1
        (None: 16).
    threads, out, rgb: as for demosaic_edge.

    Returns the picture (out, when given); ValueError names a broken rule.
    """
    what = "demosaic"
    if method == "matrix":
        return demosaic_matrix(mosaic, layout, output, matrix, threads=threads, out=out, rgb=rgb)
    if method == "edge":
        return demosaic_edge(mosaic, layout, "RGB4" if output is None else output, matrix,
                             threads=threads, out=out, rgb=rgb)
    if method != "best":
        raise ValueError(f"{what}: method must be 'best', 'matrix' or 'edge', not {method!r}")
    depth = _image(mosaic, what, "mosaic", False)
    code = _bayer_code(layout, depth, what)
    output = _output_code(("RGB4" if depth == 8 else "RGB6") if output is None else output,
                          _GRADIENT_OUTPUTS, what, "by the gradient demosaic")
    threads = check_threads(threads)
    height, width = mosaic.shape
    _check_size(what, what, "mosaic", width, height)
    if significant_bits is not None and (not isinstance(significant_bits, int) or
                                         not 1 <= significant_bits <= 16):
        raise ValueError(f"{what}: significant_bits must be an integer 1 .. 16, "
                         f"not {significant_bits!r}")
    _require_processor()
    p = _module.demosaic_params()
    if matrix is not None:
        m = np.asarray(matrix, dtype=np.float32)
        if m.size != 9 or not np.all(np.isfinite(m)):
            raise ValueError(f"{what}: matrix must have 3 x 3 finite elements (rows: output "
                             f"red, green, blue; columns: camera red, green, blue)")
        p.matrix[:] = [float(v) for v in m.reshape(9)]
        p.apply_matrix = 1
    p.perceptual = bool(perceptual)
    p.significant_bits = 16 if significant_bits is None else significant_bits
    picture = _two_image(GRADIENT, _module.GRADIENT_FILTER, what, mosaic, code, output, out,
                         (threads, 2, HEADER["TAVRIX_GRADIENT_MIN_HEIGHT"]), TOP_DOWN, (p,))
    return _result(picture, output, rgb, what)

def demosaic_edge(mosaic, layout="RGGB", output="RGB4", matrix=None, smooth_green=False,
                  threads=1, out=None, rgb=False):
    """Edge-directed demosaic of an 8-bit Bayer mosaic.

    mosaic: H x W uint8, W even and at least LIMITS["demosaic_edge"]
        (36 x 4 with the module's header of this release).
    layout: Bayer pattern of the first two pixels of the first two lines,
        "RGGB" (default), "GRBG", "GBRG", "BGGR", or a module code such as
        "BA81" or "BY8 ".
    output: "RGB4" (default; H x W x 4, blue, green, red, 255) or "RGB3"
        (H x W x 3, blue, green, red).
    matrix: optional 3 x 3 colour matrix, rows output red, green, blue,
        columns camera red, green, blue; 1.0 is unity, steps of 1/64.
    smooth_green: smooth green in flat areas.
    threads: horizontal strips converted concurrently (same bytes).
    out: an array of the output's shape and dtype to write into.
    rgb: return a zero-copy red, green, blue view (the fourth channel left
        out) instead of the module's blue, green, red order.

    Returns the picture (out, when given). Raises ValueError for a
    mosaic, layout or output the filter does not take, naming the rule.
    """
    what = "demosaic_edge"
    _image(mosaic, what, "mosaic", False, (np.uint8,))
    code = _bayer_code(layout, 8, what)
    output = _output_code(output, ("RGB3", "RGB4"), what, "by the edge demosaic")
    threads = check_threads(threads)
    height, width = mosaic.shape
    _check_size(what, what, "mosaic", width, height)
    _require_processor()
    params = _colour_params(matrix, smooth_green, what=what)
    picture = _two_image(EDGE, _module.COLOUR_FILTER, what, mosaic, code, output, out,
                         (threads, 2, HEADER["TAVRIX_EDGE_MIN_HEIGHT"]), TOP_DOWN, (params,))
    return _result(picture, output, rgb, what)


def demosaic_matrix(mosaic, layout="RGGB", output=None, matrix=None, contrast=0.0,
                    brightness=0.0, saturation=1.0, hue=0.0, threads=1, out=None, rgb=False):
    """Colour transform by matrix: a 5 x 5 demosaic with the colour matrix,
    contrast, brightness, saturation, hue and the conversion to RGB or YUV
    folded into one pass.

    mosaic: H x W uint8 or uint16 Bayer mosaic, W even and at least the
        LIMITS["demosaic_matrix 8-bit"] / ["demosaic_matrix 16-bit"] width,
        H even and at least 4.
    layout: "RGGB" (default), "GRBG", "GBRG", "BGGR" or a module code of
        the mosaic's depth ("BA81", "RG16", ...).
    output: from 8-bit mosaics "RGB4" (default), "RGB3" (H x W x 4 or 3
        uint8, blue, green, red) or "YU8p" (3 x H x W uint8 planes Y, U, V);
        from 16-bit ones "RGB6" (default; H x W x 4 uint16), "YUGp"
        (3 x H x W uint16) or "YUfp" (3 x H x W float32).
    matrix: optional 3 x 3 colour matrix (1.0 unity, steps of 1/64).
    contrast: 0 neutral, -1 to 1; brightness: added to luma, 1 = full
    scale, -1 to 1; saturation: chroma gain, 1 neutral, 0 to 4; hue:
    chroma rotation in half-turns, -1 to 1 (the ranges of RANGES, which
    tavrix-filter takes too; anything else, or not finite, is refused).
    threads, out, rgb: as for demosaic_edge.

    Returns the picture (out, when given); ValueError names a broken rule.
    """
    what = "demosaic_matrix"
    depth = _image(mosaic, what, "mosaic", False)
    code = _bayer_code(layout, depth, what)
    allowed = _MATRIX_OUTPUTS[depth]
    output = _output_code(allowed[1 if depth == 8 else 0] if output is None else output,
                          allowed, what, "from uint{depth} mosaics", depth)
    threads = check_threads(threads)
    height, width = mosaic.shape
    _check_size(_BY_DEPTH[what, depth], what, "mosaic", width, height)
    _require_processor()
    params = _colour_params(matrix, False, contrast, brightness, saturation, hue, what)
    picture = _two_image(MATRIX, _module.COLOUR_FILTER, what, mosaic, code, output, out,
                         (threads, 2, HEADER["TAVRIX_MATRIX_MIN_HEIGHT"]), 0, (params,))
    return _result(picture, output, rgb, what)


class ToneState:
    """The tone curve that tonemap() caches between calls (65,537 entries,
    rebuilt only when intensity, contrast, global_mix or global_level
    change), with the call's scratch buffers. One record per strip, since
    concurrent strips may not share one; calls that share a ToneState are
    serialised by its lock.

    `cached` is the curve's parameters (None before the first call)."""

    def __init__(self):
        self._lock = threading.Lock()
        self._states = []
        self._scratch = []

    def _slot(self, i, width):
        while len(self._states) <= i:
            state = _module.tonemapping_state()
            # NaN in the cached fields: the first call builds the curve.
            ctypes.memset(ctypes.addressof(state), 0xFF, ctypes.sizeof(state))
            self._states.append(state)
            self._scratch.append(np.empty(0, np.uint8))
        if self._scratch[i].size < 256 * width:
            self._scratch[i] = np.empty(256 * width, np.uint8)
        return self._states[i], self._scratch[i]

    @property
    def cached(self):
        if not self._states or self._states[0].cached_intensity != \
                self._states[0].cached_intensity:
            return None
        s = self._states[0]
        return dict(intensity=s.cached_intensity, contrast=s.cached_contrast,
                    global_mix=s.cached_global_mix, global_level=s.cached_global_level)

    def __repr__(self):
        return f"ToneState(cached={self.cached})"


def _tone_strips(fn, image, whole, params, state, strips, mosaic):
    """Tone mapping rewrites the image in place, and on a mosaic each line's
    adaptation level reads the line below it (the last line reads a copy of
    the line above), so strips follow the recipe of libtavrix_camera
    (tavrix/camera.h), the one tavrix-filter runs, through its functions:
    each strip's window (its last two lines and the next strip's first) is
    copied before any strip starts; each strip is converted and its last
    line redone from its window converted on its own. Monochrome tone
    mapping is a point mapping and needs no windows. Every record handed
    over is a strip's own, so its line offsets stay within 32 bits (see
    _frames.fit_strips)."""
    camera = _camera.library()
    # A filter given as a Python function (a test's stand-in) is called back.
    filter_fn = fn if isinstance(fn, ctypes._CFuncPtr) else _module.TONE_FILTER(fn)
    width = image.shape[1]
    windows = []
    if mosaic:
        for _, end in strips[:-1]:
            window = np.empty((3, width), np.uint16)
            around = _frames.strip_record(whole, end - 2, end + 1, 0)
            camera.tavrix_camera_tonemap_save_window(ctypes.byref(around), 2, window.ctypes.data)
            windows.append(window)
    slots = [state._slot(i, width) for i in range(len(strips))]
    # Records made before any strip starts (a strip thread holds the GIL
    # until it enters the library).
    bodies = [whole] if len(strips) == 1 else \
        [_frames.strip_record(whole, first, end, 0) for first, end in strips]
    scratches = [(scratch.ctypes.data, scratch.size) for _, scratch in slots]

    def strip(i):
        body = bodies[i]
        window = windows[i].ctypes.data if i < len(windows) else None
        camera.tavrix_camera_tonemap_strip(ctypes.byref(body), 0, body.height, window, filter_fn,
                                           ctypes.byref(params), ctypes.byref(slots[i][0]),
                                           *scratches[i])

    run_strips(len(strips), strip)


def tonemap(image, layout=None, intensity=0.0, contrast=0.5, global_mix=0.0, global_level=0.0,
            output_gain=2.0, output_offset=0.0, state=None, threads=1, inplace=False):
    """Photoreceptor tone mapping x / (sigma + x) of a 16-bit image.

    image: H x W uint16, at least LIMITS["tonemap"] (16 x 2).
    layout: None (default) for a monochrome image ("Y16 "), or the Bayer
        pattern of a mosaic ("RGGB", "GRBG", "GBRG", "BGGR", or "RG16",
        "BA16", "GB16", "BG16"); on a mosaic the adaptation level is the
        mean of three neighbours, one of each colour.
    intensity: brightness; contrast: exponent of the adaptation level;
        global_mix: weight of global_level (1 = full scale) in the
        adaptation; output_gain, output_offset: 1 = full scale. The defaults
        keep black at black and full scale at full scale. Each must be
        finite and within its range in RANGES (intensity -8 to 8, contrast
        0 to 4, global_mix and global_level 0 to 1, output_gain 0 to 16,
        output_offset -1 to 1), the ranges tavrix-filter takes.
    state: a ToneState keeping the curve from call to call (None: a new
        one, so the curve is built on every call).
    threads: horizontal strips converted concurrently (same bytes).
    inplace: rewrite `image` itself (it must be writable, with adjacent
        samples); by default a converted copy is returned.

    Returns the converted image.
    """
    what = "tonemap"
    _image(image, what, "image", False, (np.uint16,))
    mosaic = layout is not None
    code = _bayer_code(layout, 16, what) if mosaic else fourcc("Y16 ")
    threads = check_threads(threads)
    if state is None:
        state = ToneState()
    elif not isinstance(state, ToneState):
        raise ValueError(f"{what}: state must be a tavrix.ToneState, not {type(state).__name__}")
    height, width = image.shape
    _check_size(what, what, "image", width, height)
    _require_processor()
    if 256 * width > _frames.INT32_MAX:
        raise ValueError(f"{what}: the image is {width} pixels wide; tone mapping's scratch "
                         f"of 256 bytes a pixel must stay within {_frames.INT32_MAX} bytes "
                         f"(at most {_frames.INT32_MAX // 256} pixels)")
    if inplace:
        name = "image (inplace=True)"
        _frames.destination(image, image.shape, np.uint16, fourcc_text(code), name)
        whole = _frames.destination_record(image, code, False, 0, True, name)
    else:
        copy = _frames.aligned_empty(image.shape, np.uint16)
        np.copyto(copy, image)
        image = copy
        whole = _frames.destination_record(image, code, False, 0, False)
    fn = _filter(TONEMAPPING, _module.TONE_FILTER, (code, width, height), None, what)
    params = _module.tonemapping_params(*(
        _ranges.real(v, "tone", name, what) for v, name in (
            (intensity, "intensity"), (global_mix, "global_mix"), (global_level, "global_level"),
            (contrast, "contrast"), (output_gain, "output_gain"),
            (output_offset, "output_offset"))))
    granularity, min_height = 2 if mosaic else 1, HEADER["TAVRIX_TONEMAPPING_MIN_HEIGHT"]
    strips = _frames.fit_strips(plan_strips(height, threads, granularity, min_height), (whole,),
                                granularity, min_height, what)
    with state._lock:
        _tone_strips(fn, image, whole, params, state, strips, mosaic)
    return image


def sharpen_denoise(image, sharpness=0, denoise=0, threads=1, out=None):
    """Sharpness and denoise of 16-bit luma: pulled towards the 5 x 5 mean
    in flat areas, sharpened by an unsharp mask at edges.

    image: H x W uint16 ("Y16 ") or 3 x H x W uint16 planes Y, U, V
        ("YUGp"), at least LIMITS["sharpen_denoise"] (8 x 2). With
        denoising, YUV chroma is smoothed by a 5 x 5 box mean (when the
        image is at least 24 x 8).
    sharpness: 0 (the default: none) to 14.
    denoise: 0 (the default: none) to 25; -1 smooths the chroma of YUV
        planes only.
    threads: horizontal strips converted concurrently (same bytes).
    out: an array of the image's shape and dtype, distinct from it.

    Returns the filtered copy (out, when given).
    """
    what = "sharpen_denoise"
    planar = getattr(image, "ndim", 2) == 3
    _image(image, what, "image", planar, (np.uint16,))
    sharpness = _ranges.whole(sharpness, "sharpen", "sharpness", what)
    denoise = _ranges.whole(denoise, "sharpen", "denoise", what)
    threads = check_threads(threads)
    height, width = image.shape[-2:]
    _check_size(what, what, "image", width, height)
    _require_processor()
    name = "YUGp" if planar else "Y16 "
    code = fourcc(name)
    # Chroma planes of fewer lines than the box mean needs are copied rather
    # than smoothed, so planar strips keep at least that many lines.
    min_height = HEADER["TAVRIX_SHARPNESS_CHROMA_MIN_HEIGHT"] if planar \
        else HEADER["TAVRIX_SHARPNESS_MIN_HEIGHT"]
    return _two_image(SHARPNESS, _module.SHARPNESS_FILTER, what, image, code, name, out,
                      (threads, 1, min_height), 0, (sharpness, denoise))


def yuv_to_rgb(planes, output=None, top_down=True, threads=1, out=None, rgb=False):
    """Planar YUV to packed RGB.

    planes: 3 x H x W, uint8 ("YU8p", W at least
        LIMITS["yuv_to_rgb 8-bit"], 32) or uint16 ("YUGp", any width).
    output: from uint8 "RGB4" (default; H x W x 4, blue, green, red, 255)
        or "RGB3"; from uint16 "RGB6" (H x W x 4 uint16).
    top_down: False stores the picture bottom-up (its first line in the
        array's last row).
    threads: horizontal strips converted concurrently (same bytes).
    out, rgb: as for demosaic_edge.

    Returns the picture (out, when given).
    """
    what = "yuv_to_rgb"
    depth = _image(planes, what, "planes", True)
    allowed = ("RGB4", "RGB3") if depth == 8 else ("RGB6",)
    output = _output_code(allowed[0] if output is None else output, allowed, what,
                          "from uint{depth} planes", depth)
    threads = check_threads(threads)
    height, width = planes.shape[1:]
    _check_size(_BY_DEPTH[what, depth], what, "picture", width, height)
    _require_processor()
    code = fourcc("YU8p" if depth == 8 else "YUGp")
    picture = _two_image(IMAGE_TRANSFORM, _module.IMAGE_TRANSFORM_FILTER, what, planes, code,
                         output, out, (threads, 1, 1), TOP_DOWN,
                         top_down=top_down)
    return _result(picture, output, rgb, what)


# ---- what the module offers ----

class Info(dict):
    """info()'s answer: a dict that prints as a short report."""

    def __str__(self):
        cpu = self["processor"]
        lines = [f"tavrix {self['version']}", f"module: {self['module']}",
                 f"module kind: {self['module_kind']}",
                 f"header: {self['header']}",
                 f"processor: AVX2 {'yes' if cpu['avx2'] else 'no'}, "
                 f"FMA {'yes' if cpu['fma'] else 'no'}",
                 f"cpu_features: 0x{self['cpu_features']:X}",
                 "format pairs the getters accept for a 640 x 480 image:"]
        for family, pairs in self["formats"].items():
            lines.append(f"{family}:")
            sources = {}
            for src, dst in pairs:
                sources.setdefault(src, []).append(dst)
            for src, dsts in sources.items():
                lines.append(f"  {src!r} -> " + " ".join(repr(d) for d in dsts))
            if not pairs:
                lines.append("  nothing")
        return "\n".join(lines)


def _accepted_pairs(family):
    codes = [fourcc_text(c) for c in HEADER.fourccs.values()]
    if family == TONEMAPPING:
        return [(c, c) for c in codes if _module.probe(family, (fourcc(c), 640, 480))]
    pairs = [(s, d) for s in codes for d in codes
             if _module.probe(family, (fourcc(d), 640, 480), (fourcc(s), 640, 480))]
    # These two getters look at the source only: list what the filters write.
    if family == MATRIX:
        pairs = [(s, d) for s, d in pairs
                 if d in _MATRIX_OUTPUTS[16 if s in _BAYER_CODES[16] else 8]]
    if family == SHARPNESS:
        pairs = [(s, d) for s, d in pairs if s == d]
    return pairs


def info():
    """The package's version, the module's path, the processor's AVX2 and
    FMA support, and for each family the (source, destination) format pairs
    its getter accepts for a 640 x 480 image (for the matrix and the
    sharpness families, whose getters look at the source only, the pairs
    their filters write). Loads
    the module if that has not happened yet."""
    loaded = _module.module()
    kind = ("portable (tavrix_img_filter: rows chosen from the processor)" if loaded.portable
            else "AVX2 (tavrix_img_filter_dll_avx2: needs bit 0x400)")
    return Info(version=__version__, module=loaded.path, module_kind=kind, header=HEADER.path,
                processor=dict(_module.PROCESSOR), cpu_features=_module.CPU_FEATURES,
                formats={f: _accepted_pairs(f) for f in
                         (MATRIX, EDGE, SHARPNESS, TONEMAPPING, IMAGE_TRANSFORM)})
