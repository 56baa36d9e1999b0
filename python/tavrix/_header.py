# SPDX-License-Identifier: MIT
"""The module's public header, read once: family names, acceptance minimums,
flag bits, pixel-format codes and the records' layout assertions.

The package takes these from the header itself (copied beside the package
by the build, or from the source tree) so that it can never drift from the
module it drives.
"""

import os
import re

HEADER_NAME = "img_filter.h"

_DEFINE = re.compile(
    r'^[ \t]*#[ \t]*define[ \t]+(TAVRIX_\w+)[ \t]+'
    r'(?:"([^"]*)"|(0x[0-9A-Fa-f]+|\d+)u?)[ \t]*(?:/\*.*)?$',
    re.M)
_FOURCC = re.compile(r"\b(TAVRIX_FOURCC_\w+)\s*=\s*(0x[0-9A-Fa-f]+)")
_SIZEOF = re.compile(r"sizeof\((\w+)\)\s*==\s*(\d+)")
_OFFSETOF = re.compile(r"offsetof\((\w+),\s*(\w+)\)\s*==\s*(\d+)")
_BAYER_TABLE = re.compile(r"tavrix_bayer_codes\[\w*\]\s*=\s*\{(.*?)\};", re.S)
_BAYER_ROW = re.compile(r'\{\s*(TAVRIX_FOURCC_\w+)\s*,\s*"(\w{4})"\s*,\s*(\d+)\s*,\s*(\d+)\s*\}')


def header_candidates(package_dir):
    """Where the header is looked for: beside the package (build tree and
    installed package), then in the source tree next to python/."""
    return [
        os.path.join(package_dir, HEADER_NAME),
        os.path.join(package_dir, os.pardir, os.pardir, "include", "tavrix",
                     HEADER_NAME),
    ]


class Header:
    """The parsed header: `macros` (name -> int or str), `fourccs` (the
    enumerated pixel-format codes, name -> value), `bayer_codes` (the rows
    of tavrix_bayer_codes in order: (code value, layout, phase, bits per
    sample)), `sizes` (record -> bytes) and `offsets` ((record, field) ->
    byte offset)."""

    def __init__(self, path):
        with open(path, encoding="utf-8") as f:
            text = f.read()
        self.path = os.path.abspath(path)
        self.macros = {}
        for name, string, number in _DEFINE.findall(text):
            self.macros[name] = string if number == "" else int(number, 0)
        self.fourccs = {n: int(v, 16) for n, v in _FOURCC.findall(text)}
        table = _BAYER_TABLE.search(text)
        self.bayer_codes = [(self.fourccs[c], layout, int(phase), int(bits))
                            for c, layout, phase, bits in _BAYER_ROW.findall(table.group(1))
                            ] if table else []
        self.sizes = {n: int(v) for n, v in _SIZEOF.findall(text)}
        self.offsets = {(r, f): int(v) for r, f, v in _OFFSETOF.findall(text)}

    def __getitem__(self, name):
        try:
            return self.macros[name]
        except KeyError:
            raise ImportError(f"{self.path} does not define {name}; the tavrix "
                              "package and the module's header are out of step") from None


def load_header(package_dir):
    for path in header_candidates(package_dir):
        if os.path.isfile(path):
            return Header(path)
    raise ImportError("tavrix: the module's header img_filter.h was not found (looked in " +
                      ", ".join(os.path.normpath(p) for p in header_candidates(package_dir)) +
                      "); build the project with CMake and use build/python")
