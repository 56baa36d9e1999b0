# SPDX-License-Identifier: MIT
"""The camera stages through libtavrix_camera (tavrix/camera.h), the library
tavrix-filter itself runs on: read_raw, develop and the recipe for tone
mapping in strips. Same code, same bytes as the command line."""

import ctypes
import os
import threading

import numpy as np

from . import _module

LIBRARY_FILE = "libtavrix_camera.so"


class RawInfo(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int32), ("height", ctypes.c_int32),
                ("layout", ctypes.c_char * 8), ("bits", ctypes.c_int32),
                ("black", ctypes.c_int32 * 4), ("white", ctypes.c_int32),
                ("as_shot_wb", ctypes.c_float * 3), ("camera_to_srgb", ctypes.c_float * 9),
                ("camera", ctypes.c_char * 64), ("colour_matrices", ctypes.c_int32),
                ("calibration_kelvin", ctypes.c_float * 2),
                ("xyz_to_camera", (ctypes.c_float * 9) * 2)]


class Picture(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int32), ("height", ctypes.c_int32),
                ("bytes_per_sample", ctypes.c_int32), ("samples", ctypes.c_void_p)]


def library_candidates():
    """TAVRIX_CAMERA, the path the build or install recorded, beside the
    package, beside the module."""
    if os.environ.get("TAVRIX_CAMERA"):
        return [os.environ["TAVRIX_CAMERA"]]
    places = []
    try:
        from . import _build_info
        places.append(os.path.normpath(os.path.join(_module.PACKAGE_DIR, _build_info.camera)))
    except (ImportError, AttributeError):
        pass
    places.append(os.path.join(_module.PACKAGE_DIR, LIBRARY_FILE))
    return places


_library = None
_lock = threading.Lock()


def library():
    global _library
    with _lock:
        if _library is None:
            places = library_candidates()
            path = next((p for p in places if os.path.isfile(p)), None)
            if path is None:
                raise RuntimeError("tavrix: " + LIBRARY_FILE + " was not found (looked at " +
                                   ", ".join(places) + "); build it, or set TAVRIX_CAMERA "
                                   "to its path")
            lib = ctypes.CDLL(path, mode=os.RTLD_NOW | os.RTLD_LOCAL)
            lib.tavrix_camera_abi_version.restype = ctypes.c_int32
            if lib.tavrix_camera_abi_version() != 2:
                raise RuntimeError(f"tavrix: {path} speaks another ABI")
            lib.tavrix_camera_read_raw.restype = ctypes.c_int32
            lib.tavrix_camera_read_raw.argtypes = [
                ctypes.c_char_p, ctypes.POINTER(RawInfo),
                ctypes.POINTER(ctypes.POINTER(ctypes.c_uint16)), ctypes.c_char_p, ctypes.c_size_t]
            lib.tavrix_camera_develop.restype = ctypes.c_int32
            lib.tavrix_camera_develop.argtypes = [
                ctypes.c_int32, ctypes.POINTER(ctypes.c_char_p), ctypes.c_void_p,
                ctypes.POINTER(RawInfo), ctypes.POINTER(Picture), ctypes.c_char_p,
                ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t]
            lib.tavrix_camera_free.argtypes = [ctypes.c_void_p]
            lib.tavrix_camera_free.restype = None
            lib.tavrix_camera_tonemap_save_window.argtypes = [
                ctypes.POINTER(_module.image_buffer), ctypes.c_int32, ctypes.c_void_p]
            lib.tavrix_camera_tonemap_save_window.restype = None
            lib.tavrix_camera_tonemap_strip.argtypes = [
                ctypes.POINTER(_module.image_buffer), ctypes.c_int32, ctypes.c_int32,
                ctypes.c_void_p, _module.TONE_FILTER,
                ctypes.POINTER(_module.tonemapping_params),
                ctypes.POINTER(_module.tonemapping_state), ctypes.c_void_p, ctypes.c_uint64]
            lib.tavrix_camera_tonemap_strip.restype = None
            _library = lib
        return _library


def read_raw(path):
    """A camera raw file (DNG, CR2, NEF, ARW, ... with a 2 x 2 Bayer
    mosaic) as tavrix-filter reads it: (mosaic, metadata), the mosaic an
    H x W uint16 array of the samples as the camera stored them (black not
    subtracted), the metadata a dict with layout, bits, black (red, green
    on red lines, green on blue lines, blue), white, as_shot_wb (red,
    green, blue gains), camera_to_srgb (3 x 3), camera and
    colour_matrices (the camera's XYZ-to-camera matrices as a list of
    (kelvin of the calibration light, 3 x 3), which place --wb auto's
    locus of plausible lights; empty where the file has none). Raises
    ValueError with tavrix-filter's message for a file it refuses."""
    lib = library()
    info = RawInfo()
    samples = ctypes.POINTER(ctypes.c_uint16)()
    message = ctypes.create_string_buffer(1024)
    if lib.tavrix_camera_read_raw(os.fsencode(path), ctypes.byref(info), ctypes.byref(samples),
                                  message, len(message)):
        raise ValueError(message.value.decode("utf-8", "replace"))
    try:
        mosaic = np.ctypeslib.as_array(samples, (info.height, info.width)).copy()
    finally:
        lib.tavrix_camera_free(samples)
    meta = dict(layout=info.layout.decode(), bits=info.bits, black=tuple(info.black),
                white=info.white, as_shot_wb=tuple(float(v) for v in info.as_shot_wb),
                camera_to_srgb=np.array(info.camera_to_srgb, np.float32).reshape(3, 3),
                camera=info.camera.decode("utf-8", "replace"),
                colour_matrices=[(float(info.calibration_kelvin[m]),
                                  np.array(info.xyz_to_camera[m], np.float32).reshape(3, 3))
                                 for m in range(info.colour_matrices)])
    return mosaic, meta


def _option_args(options):
    """develop's keyword arguments as its command-line options: wb="auto"
    is --wb auto, tonemap=True is --tonemap, a sequence is joined by
    commas (wb=(2.1, 1, 1.6), crop=(0, 0, 640, 480))."""
    args = []
    for key, value in options.items():
        if value is None or value is False:
            continue
        flag = "--" + key.replace("_", "-")
        if value is True:
            args.append(flag)
        elif isinstance(value, (tuple, list, np.ndarray)):
            args += [flag, ",".join(repr(float(v)) if isinstance(v, float) else str(v)
                                    for v in np.asarray(value).ravel().tolist())]
        else:
            args += [flag, str(value)]
    return args


def _raw_info(mosaic, meta):
    info = RawInfo()
    info.height, info.width = mosaic.shape
    info.layout = meta.get("layout", "RGGB").encode()
    info.bits = int(meta.get("bits", 16))
    black = meta.get("black", (0, 0, 0, 0))
    info.black = (ctypes.c_int32 * 4)(*([int(black)] * 4 if np.isscalar(black) else
                                        [int(v) for v in black]))
    info.white = int(meta.get("white", (1 << info.bits) - 1))
    info.as_shot_wb = (ctypes.c_float * 3)(*[float(v) for v in meta.get("as_shot_wb", (1, 1, 1))])
    matrix = np.asarray(meta.get("camera_to_srgb", np.eye(3)), np.float32).ravel()
    info.camera_to_srgb = (ctypes.c_float * 9)(*[float(v) for v in matrix])
    info.camera = str(meta.get("camera", "")).encode()[:63]
    matrices = list(meta.get("colour_matrices", ()))
    if len(matrices) > 2:
        raise ValueError("develop: a camera has at most 2 colour matrices, not %d" % len(matrices))
    info.colour_matrices = len(matrices)
    for m, (kelvin, matrix) in enumerate(matrices):
        info.calibration_kelvin[m] = float(kelvin)
        info.xyz_to_camera[m] = (ctypes.c_float * 9)(*[float(v) for v in np.asarray(matrix).ravel()])
    return info


def develop(source, report=False, **options):
    """develop as on the command line, into an array: source is a path (a
    camera raw file, PNG/PGM or raw mosaic, as tavrix-filter develop takes
    it) or read_raw's (mosaic, metadata) pair; options are develop's, by
    their names (bits=16, wb="auto", exposure="auto", tonemap=True,
    defects="auto", shading=path, crop=(x, y, w, h), threads=4, ...).

    Returns an H x W x 3 array of red, green, blue (uint8, or uint16 with
    bits=16): the bytes tavrix-filter writes. With report=True, also the
    stage lines develop prints. Raises ValueError with tavrix-filter's
    message for whatever it refuses."""
    lib = library()
    options.setdefault("module", _module.module().path)
    args = _option_args(options)
    mosaic_pointer, info = None, None
    if isinstance(source, tuple):
        mosaic, meta = source
        mosaic = np.ascontiguousarray(mosaic, dtype=np.uint16)
        if mosaic.ndim != 2:
            raise ValueError("develop: the mosaic must be an H x W array")
        info = _raw_info(mosaic, meta)
        mosaic_pointer = mosaic.ctypes.data
    else:
        args.append(os.fsdecode(source))
    argv = (ctypes.c_char_p * len(args))(*[os.fsencode(a) for a in args])
    picture = Picture()
    text = ctypes.create_string_buffer(16384)
    message = ctypes.create_string_buffer(1024)
    status = lib.tavrix_camera_develop(len(args), argv, mosaic_pointer,
                                       ctypes.byref(info) if info is not None else None,
                                       ctypes.byref(picture), text, len(text), message,
                                       len(message))
    if status:
        raise ValueError(message.value.decode("utf-8", "replace"))
    try:
        dtype = np.uint16 if picture.bytes_per_sample == 2 else np.uint8
        size = picture.width * picture.height * 3
        buffer = (ctypes.c_uint8 * (size * picture.bytes_per_sample)).from_address(picture.samples)
        result = np.frombuffer(buffer, dtype).reshape(picture.height, picture.width, 3).copy()
    finally:
        lib.tavrix_camera_free(picture.samples)
    return (result, text.value.decode("utf-8", "replace")) if report else result
