# SPDX-License-Identifier: MIT
"""The parameter ranges that tavrix-filter's options take too, read from
the one table both use (parameter_ranges.def, copied beside the package by
the build, or from the source tree), and the check of a value against
them."""

import math
import os
import re

import numpy as np

TABLE_NAME = "parameter_ranges.def"

_ROW = re.compile(r"^TAVRIX_RANGE\(\s*(\w+)\s*,\s*(\w+)\s*,\s*([-+0-9.eE]+)\s*,\s*"
                  r"([-+0-9.eE]+)\s*\)", re.M)


def table_candidates(package_dir):
    return [os.path.join(package_dir, TABLE_NAME),
            os.path.join(package_dir, os.pardir, os.pardir, "tools", "host", TABLE_NAME)]


def load_ranges(package_dir):
    """(family, parameter) -> (lowest, highest)."""
    for path in table_candidates(package_dir):
        if os.path.isfile(path):
            with open(path, encoding="utf-8") as f:
                return {(family, name): (float(lo), float(hi))
                        for family, name, lo, hi in _ROW.findall(f.read())}
    raise ImportError("tavrix: the parameter table parameter_ranges.def was not found (looked "
                      "in " + ", ".join(os.path.normpath(p) for p in
                                        table_candidates(package_dir)) + ")")


RANGES = load_ranges(os.path.dirname(os.path.abspath(__file__)))


def range_text(lo, hi):
    return f"{lo:.9g} to {hi:.9g}"


def real(value, family, name, what):
    """`value` as a float within the parameter's range, else ValueError
    naming the parameter and its range."""
    lo, hi = RANGES[family, name]
    try:
        v = float(value) if not isinstance(value, (bool, str, bytes)) else None
    except (TypeError, ValueError, OverflowError):
        v = None
    if v is None or not math.isfinite(v) or not lo <= v <= hi:
        raise ValueError(f"{what}: {name} must be a finite number from {range_text(lo, hi)}, "
                         f"got {value!r}")
    return v


def whole(value, family, name, what):
    """`value` as an int within the parameter's range, else ValueError."""
    lo, hi = RANGES[family, name]
    ok = isinstance(value, (int, np.integer)) and not isinstance(value, bool) and \
        lo <= value <= hi
    if not ok:
        raise ValueError(f"{what}: {name} must be a whole number from {range_text(lo, hi)}, "
                         f"got {value!r}")
    return int(value)
