# SPDX-License-Identifier: MIT
"""The package as a user meets it: info(), help(), the README's example and
an installed copy."""
import inspect
import os
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

import tavrix

ROOT = pathlib.Path(__file__).resolve().parents[2]
FUNCTIONS = [tavrix.demosaic, tavrix.demosaic_edge, tavrix.demosaic_matrix, tavrix.tonemap,
             tavrix.sharpen_denoise, tavrix.yuv_to_rgb, tavrix.info]


def test_info_names_the_module_the_processor_and_the_pairs():
    info = tavrix.info()
    assert os.path.isfile(info["module"])
    assert info["processor"] == {"avx2": True, "fma": True}
    formats = info["formats"]
    assert ("RGGB", "RGB4") in formats["get_transform_by_edge_func"]
    assert ("RG16", "YUfp") in formats["get_transform_by_matrix_func"]
    assert ("RG16", "RGB4") not in formats["get_transform_by_matrix_func"]
    assert ("YUGp", "YUGp") in formats["get_sharpness_denoise_func"]
    assert ("YU8p", "RGB3") in formats["get_image_transform_func"]
    assert "module: " + info["module"] in str(info)


def test_the_portable_module_says_what_it_is_and_gives_the_same_bytes():
    """The portable module (what a processor without AVX2 loads) in a fresh
    interpreter: info() names its kind, and an edge demosaic equals the
    AVX2 module's."""
    from tavrix import _build_info
    portable = getattr(_build_info, "portable_module", None)
    if not portable or not os.path.isfile(portable):
        pytest.skip("no portable module in this build")
    program = ("import sys, numpy as np, tavrix\n"
               "m = (np.arange(40 * 96, dtype=np.uint32) * 2654435761 % 251).astype(np.uint8)\n"
               "picture = tavrix.demosaic_edge(m.reshape(40, 96))\n"
               "sys.stdout.write(str(tavrix.info()).splitlines()[2] + '\\n')\n"
               "sys.stdout.write(picture.tobytes().hex())\n")
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(tavrix.__file__).parents[1]))
    runs = {}
    for name, path in (("avx2", _build_info.module), ("portable", portable)):
        out = subprocess.run([sys.executable, "-c", program], env=dict(env, TAVRIX_MODULE=path),
                             check=True, capture_output=True, text=True).stdout.split("\n")
        runs[name] = out
    assert runs["portable"][0].startswith("module kind: portable"), runs["portable"][0]
    assert runs["avx2"][0].startswith("module kind: AVX2"), runs["avx2"][0]
    assert runs["portable"][1] == runs["avx2"][1]


@pytest.mark.parametrize("function", FUNCTIONS, ids=lambda f: f.__name__)
def test_help_describes_every_parameter(function):
    doc = inspect.getdoc(function)
    assert doc
    for name in inspect.signature(function).parameters:
        assert re.search(rf"\b{name}\b", doc), name


def test_the_readme_example_runs(tmp_path):
    pytest.importorskip("PIL")
    readme = (ROOT / "README.md").read_text()
    example = re.search(r"## Python.*?```python\n(.*?)```", readme, re.S).group(1)
    example = example.replace('"samples/', f'"{ROOT}/samples/')
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(tavrix.__file__).parents[1]))
    subprocess.run([sys.executable, "-c", example], cwd=tmp_path, env=env, check=True)
    from PIL import Image
    picture = np.asarray(Image.open(next(tmp_path.glob("*.png"))))
    assert picture.shape == (256, 384, 3) and picture.std() > 10


def test_an_installed_package_finds_the_installed_module(tmp_path):
    build = os.environ.get("TAVRIX_BUILD_DIR")
    if not build:
        pytest.skip("TAVRIX_BUILD_DIR is not set")
    cmake = os.environ.get("TAVRIX_CMAKE", "cmake")
    subprocess.run([cmake, "--install", build, "--prefix", str(tmp_path)], check=True,
                   capture_output=True)
    package = next(tmp_path.glob("lib*/python3*/*-packages/tavrix"))
    env = {k: v for k, v in os.environ.items() if k not in ("TAVRIX_MODULE", "PYTHONPATH")}
    env["PYTHONPATH"] = str(package.parent)
    run = subprocess.run([sys.executable, "-c", "import tavrix; print(tavrix.info()['module'])"],
                         cwd=tmp_path, env=env, capture_output=True, text=True, check=True)
    module = pathlib.Path(run.stdout.strip())
    assert module.is_file() and tmp_path in module.parents
