# SPDX-License-Identifier: MIT
"""The records that cross the module's boundary, and the module itself:
found, loaded and asked for its export once per process, exactly as a C
host does (dlopen by path, one symbol, its own processor check, every
filter through its getter)."""

import ctypes
import os
import threading

from . import _header

PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))
HEADER = _header.load_header(PACKAGE_DIR)
MODULE_FILE = "tavrix_img_filter_dll_avx2.so"
# The portable module: every x86-64 processor (its AVX2 rows where the
# processor has AVX2 and FMA, else 128-bit rows) and aarch64; the same bytes.
PORTABLE_MODULE_FILE = "tavrix_img_filter.so"
EXPORT = "tavrix_img_filter_get_function_address"


class image_buffer(ctypes.Structure):
    _fields_ = [("fourcc", ctypes.c_uint32), ("width", ctypes.c_int32),
                ("height", ctypes.c_int32), ("pitch", ctypes.c_int32),
                ("reserved", ctypes.c_uint8 * 8), ("data", ctypes.c_void_p),
                ("plane_offset", ctypes.c_int32), ("flags", ctypes.c_uint32)]


class image_type(ctypes.Structure):
    _fields_ = image_buffer._fields_[:4]


class color_transform_params(ctypes.Structure):
    _fields_ = [("matrix", ctypes.c_int16 * 9), ("apply_matrix", ctypes.c_uint8),
                ("smooth_green", ctypes.c_uint8), ("contrast", ctypes.c_float),
                ("brightness", ctypes.c_float), ("saturation", ctypes.c_float),
                ("hue", ctypes.c_float)]


class demosaic_params(ctypes.Structure):
    _fields_ = [("matrix", ctypes.c_float * 9), ("apply_matrix", ctypes.c_uint8),
                ("perceptual", ctypes.c_uint8), ("significant_bits", ctypes.c_uint8),
                ("reserved", ctypes.c_uint8)]


class tonemapping_params(ctypes.Structure):
    _fields_ = [(name, ctypes.c_float) for name in (
        "intensity", "global_mix", "global_level", "contrast", "output_gain",
        "output_offset")]


class tonemapping_state(ctypes.Structure):
    _fields_ = [("cached_intensity", ctypes.c_float),
                ("cached_global_mix", ctypes.c_float),
                ("cached_global_level", ctypes.c_float),
                ("cached_contrast", ctypes.c_float),
                ("tone_curve", ctypes.c_float * HEADER["TAVRIX_TONE_CURVE_ENTRIES"]),
                ("unused", ctypes.c_uint8 * 12),
                ("tone_curve_coarse", ctypes.c_float * 256),
                ("tone_curve_coarse_255", ctypes.c_float * 256)]


RECORDS = {r.__name__: r for r in (image_buffer, image_type, color_transform_params,
                                   demosaic_params, tonemapping_params, tonemapping_state)}


def check_layouts(header):
    """Every size and offset the header asserts, checked against the
    records above; a mismatch would hand the module garbage."""
    for name, size in header.sizes.items():
        if name in RECORDS and ctypes.sizeof(RECORDS[name]) != size:
            raise ImportError(f"tavrix: {name} is {ctypes.sizeof(RECORDS[name])} bytes "
                              f"here but {size} in {header.path}")
    for (name, field), offset in header.offsets.items():
        if name in RECORDS and getattr(RECORDS[name], field).offset != offset:
            raise ImportError(f"tavrix: {name}.{field} lies at a different offset "
                              f"than in {header.path}")


check_layouts(HEADER)

_p_image = ctypes.POINTER(image_buffer)
_p_type = ctypes.POINTER(image_type)
# CFUNCTYPE calls release the GIL for as long as the filter runs.
TWO_IMAGE_GETTER = ctypes.CFUNCTYPE(ctypes.c_void_p, _p_type, _p_type, ctypes.c_int32)
IN_PLACE_GETTER = ctypes.CFUNCTYPE(ctypes.c_void_p, _p_type, ctypes.c_int32)
COLOUR_FILTER = ctypes.CFUNCTYPE(None, _p_image, _p_image,
                                 ctypes.POINTER(color_transform_params))
SHARPNESS_FILTER = ctypes.CFUNCTYPE(None, _p_image, _p_image, ctypes.c_int32, ctypes.c_int32)
TONE_FILTER = ctypes.CFUNCTYPE(None, _p_image, ctypes.POINTER(tonemapping_params),
                               ctypes.POINTER(tonemapping_state), ctypes.c_void_p,
                               ctypes.c_uint64)
IMAGE_TRANSFORM_FILTER = ctypes.CFUNCTYPE(None, _p_image, _p_image)
GRADIENT_FILTER = ctypes.CFUNCTYPE(None, _p_image, _p_image, ctypes.POINTER(demosaic_params))


_codes = {}


def fourcc(text):
    """The 32-bit code of a four-character format name ("Y16" means "Y16 ")."""
    code = _codes.get(text)
    if code is None:
        raw = text.ljust(4).encode("ascii")
        code = _codes[text] = raw[0] | raw[1] << 8 | raw[2] << 16 | raw[3] << 24
    return code


def fourcc_text(code):
    return bytes((code >> s) & 0xFF for s in (0, 8, 16, 24)).decode("latin-1")


# ---- processor ----

def processor_flags(path="/proc/cpuinfo"):
    """AVX2 and FMA as the kernel reports them for this process (the kernel
    drops both when the OS does not save the vector registers)."""
    try:
        with open(path, encoding="ascii", errors="replace") as f:
            for line in f:
                if line.startswith("flags"):
                    flags = set(line.split(":", 1)[1].split())
                    return {"avx2": "avx2" in flags, "fma": "fma" in flags}
    except OSError:
        pass
    return {"avx2": False, "fma": False}


PROCESSOR = processor_flags()
CPU_FEATURES = HEADER["TAVRIX_CPU_FEATURE_AVX2"] if PROCESSOR["avx2"] and PROCESSOR["fma"] else 0


# ---- the module ----

def module_candidates():
    """Where the module is looked for, in order: TAVRIX_MODULE, else the
    paths the build or install recorded and the package's own folder, the
    AVX2 module first where the processor has AVX2 and FMA and the portable
    module first where it has not (the AVX2 module could not serve it)."""
    if os.environ.get("TAVRIX_MODULE"):
        return [os.environ["TAVRIX_MODULE"]]
    avx2, portable = [], []
    try:
        from . import _build_info
        avx2.append(os.path.normpath(os.path.join(PACKAGE_DIR, _build_info.module)))
        if getattr(_build_info, "portable_module", None):
            portable.append(os.path.normpath(os.path.join(PACKAGE_DIR,
                                                          _build_info.portable_module)))
    except ImportError:
        pass
    avx2.append(os.path.join(PACKAGE_DIR, MODULE_FILE))
    portable.append(os.path.join(PACKAGE_DIR, PORTABLE_MODULE_FILE))
    return avx2 + portable if CPU_FEATURES else portable + avx2


def is_portable(path):
    """Whether the module file is the portable one (its version text names
    tavrix_img_filter, not tavrix_img_filter_dll_avx2)."""
    with open(path, "rb") as f:
        data = f.read()
    return b"tavrix_img_filter version " in data and b"tavrix_img_filter_dll_avx2 version " not in data


class Module:
    """The loaded module and its six getters."""

    def __init__(self):
        places = module_candidates()
        path = next((p for p in places if os.path.isfile(p)), None)
        if path is None:
            raise RuntimeError("tavrix: the module " + MODULE_FILE + " was not found (looked "
                               "at " + ", ".join(places) + "); build it, or set "
                               "TAVRIX_MODULE to its path")
        try:
            self.library = ctypes.CDLL(path, mode=os.RTLD_NOW | os.RTLD_LOCAL)
            export = getattr(self.library, EXPORT)
        except (OSError, AttributeError) as e:
            raise RuntimeError(f"tavrix: {path} is not a loadable tavrix module: {e}") from None
        export.restype = ctypes.c_void_p
        export.argtypes = [ctypes.c_char_p]
        self.path = path
        # The portable module takes no capability bit; the AVX2 module needs 0x400.
        self.portable = is_portable(path)
        self.getters = {}
        for macro, shape in FAMILIES.items():
            name = HEADER[macro]
            address = export(name.encode("ascii"))
            self.getters[name] = shape(address) if address else None


FAMILIES = {
    "TAVRIX_FAMILY_TRANSFORM_BY_MATRIX": TWO_IMAGE_GETTER,
    "TAVRIX_FAMILY_TRANSFORM_BY_EDGE": TWO_IMAGE_GETTER,
    "TAVRIX_FAMILY_SHARPNESS_DENOISE": TWO_IMAGE_GETTER,
    "TAVRIX_FAMILY_TONEMAPPING": IN_PLACE_GETTER,
    "TAVRIX_FAMILY_IMAGE_TRANSFORM": TWO_IMAGE_GETTER,
    "TAVRIX_FAMILY_TRANSFORM_BY_GRADIENT": TWO_IMAGE_GETTER,
}

_loaded = None
_load_lock = threading.Lock()


def module():
    """The module, loaded on first use and kept for the process."""
    global _loaded
    if _loaded is None:
        with _load_lock:
            if _loaded is None:
                _loaded = Module()
    return _loaded


def probe(family, dst, src=None, features=None):
    """The getter's answer, an address or None."""
    getter = module().getters[family]
    if getter is None:
        raise RuntimeError(f"tavrix: the module does not answer the family {family!r}")
    if features is None:
        features = CPU_FEATURES
    d = image_type(*dst, 0)
    return getter(d, features) if src is None else getter(d, image_type(*src, 0), features)


# Getters are pure functions of their arguments: their answers are kept.
_filters = {}


def lookup(family, filter_type, dst, src=None, features=None):
    """The filter for (dst, src) image types as (fourcc, width, height)
    tuples, or None when the getter refuses; src None for the in-place
    family."""
    if features is None:
        features = CPU_FEATURES
    key = (family, filter_type, dst, src, features)
    found = _filters.get(key)
    if found is None and key not in _filters:
        address = probe(family, dst, src, features)
        found = filter_type(address) if address else None
        if len(_filters) > 1024:
            _filters.clear()
        _filters[key] = found
    return found
