#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Timings of the tavrix Python package, in one run:

1. per-call overhead on a 36 x 4 frame: a package call against the raw call
   of the same filter through ctypes on prepared records;
2. 4096 x 3072 frames: the package (into out=, and into a new array)
   against the C benchmark build/bench/tavrix_bench for the same filter,
   frame content and parameters;
3. threads=2 against one thread for the matrix demosaic;
4. OpenCV's cv2.cvtColor Bayer conversions, single- and multi-threaded
   (when python3-opencv is installed).

Single-threaded rows run on the first core given (default 10), two-thread
rows on the first two. Every row is measured in each of --rounds rounds;
the table gives the median of the rounds' medians and their span.

    /usr/bin/python3 python/bench/benchmark.py [--build build] [--write docs/python.md]
"""

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import timeit

import numpy as np

W, H = 4096, 3072
ALLOWED_CORES = os.sched_getaffinity(0)  # before any pinning
CAMERA = dict(matrix=np.array([88, -16, -8, -12, 80, -4, 2, -26, 88]).reshape(3, 3) / 64,
              contrast=0.1, brightness=0.02, saturation=1.1, hue=0.05)
TONE = dict(intensity=0.5, global_mix=0.2, global_level=0.3, contrast=0.6, output_gain=1.0)


def arguments():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default="build", help="the CMake build folder (default build)")
    p.add_argument("--cores", default="10", help="cores: the first for one thread, the first "
                   "two for two (default 10 and the idlest other core of the moment)")
    p.add_argument("--unpinned", action="store_true", help="two-thread rows with the whole "
                   "process on the two cores, the kernel placing the caller and the pool "
                   "thread (by default each has a core of its own)")
    p.add_argument("--rounds", type=int, default=3, help="rounds (default 3)")
    p.add_argument("--calls", type=int, default=15, help="calls per 4096x3072 row (default 15)")
    p.add_argument("--opencv-threads", type=int, help=argparse.SUPPRESS)
    p.add_argument("--write", metavar="MARKDOWN", help="also write the tables into this file, "
                   "replacing what follows its '## Measured' line")
    return p.parse_args()


def idlest_core(besides):
    """The core that was idle longest over the last second, other than
    `besides` (on a shared machine a fixed second core is often someone
    else's)."""
    def idle():
        times = {}
        with open("/proc/stat") as f:
            for line in f:
                name, *fields = line.split()
                if name.startswith("cpu") and name != "cpu":
                    times[int(name[3:])] = int(fields[3]) + int(fields[4])
        return times
    before = idle()
    time.sleep(1)
    after = idle()
    allowed = ALLOWED_CORES
    return max((c for c in after if c not in besides and c in allowed),
               key=lambda c: after[c] - before[c])


def pin(cores, unpinned=False):
    """The calling thread onto the first core, every other thread of the
    process (the package's pool) onto the second, if given. A pool thread
    that may run on either core often stays where it last ran, beside the
    caller, until the kernel moves it a few milliseconds later. `unpinned`:
    every thread may run on all of `cores`, as under `taskset`."""
    main = threading.get_native_id()
    for task in map(int, os.listdir("/proc/self/task")):
        if unpinned:
            os.sched_setaffinity(task, set(cores))
            continue
        os.sched_setaffinity(task, {cores[0] if task == main or len(cores) == 1 else cores[1]})


def median_ms(call, calls, before=None):
    """Median of `calls` timed calls, in milliseconds; `before` runs
    untimed ahead of each (to restore an input rewritten in place)."""
    call()
    times = []
    for _ in range(calls):
        if before:
            before()
        t0 = time.perf_counter()
        call()
        times.append(time.perf_counter() - t0)
    return statistics.median(times) * 1e3


def paired_ms(calls_list, calls, before=None):
    """Median milliseconds of each of `calls_list`, the calls taken in turn
    (one of each, `calls` times over), so that every one sees the same
    moments of a shared machine and their ratios compare like with like."""
    for call in calls_list:
        call()
    times = [[] for _ in calls_list]
    for _ in range(calls):
        for call, kept in zip(calls_list, times):
            if before:
                before()
            t0 = time.perf_counter()
            call()
            kept.append(time.perf_counter() - t0)
    return [statistics.median(t) * 1e3 for t in times]


def per_call_us(call, number=20000):
    """Per-call microseconds: the fastest of seven timeit repeats (the
    others carry the interruptions of a shared machine)."""
    return min(timeit.repeat(call, number=number, repeat=7)) / number * 1e6


# ---- 1. per-call overhead ----

def overhead_rows(tavrix):
    from tavrix import _frames, _module
    rng = np.random.default_rng(1)
    m8 = rng.integers(0, 256, (4, 36), np.uint8)
    m16 = rng.integers(0, 65536, (4, 36), np.uint16)
    yuv = rng.integers(0, 256, (3, 4, 36), np.uint8)
    state = tavrix.ToneState()
    code = _module.fourcc

    def raw(family, kind, dst_code, dst, src_code, src, *params):
        """The filter called through ctypes on records made beforehand."""
        planar_src, planar_dst = src.ndim == 3, dst.ndim == 3 and dst.shape[0] == 3
        fn = _module.lookup(family, kind, (code(dst_code), 36, 4), (code(src_code), 36, 4))
        d = _frames.image_record(dst, code(dst_code), planar_dst, _frames.TOP_DOWN)
        s = _frames.image_record(src, code(src_code), planar_src)
        return lambda: fn(d, s, *params)

    colour = tavrix._colour_params(None)
    tone_fn = _module.lookup(tavrix.TONEMAPPING, _module.TONE_FILTER, (code("RG16"), 36, 4))
    tone_image = m16.copy()
    tone_rec = _frames.image_record(tone_image, code("RG16"), False)
    tone_params = _module.tonemapping_params(0.5, 0.2, 0.3, 0.6, 1.0, 0.0)
    tone_state, tone_scratch = tavrix.ToneState()._slot(0, 36)
    rgb4 = np.empty((4, 36, 4), np.uint8)
    y16 = np.empty((4, 36), np.uint16)
    rows = [
        ("demosaic_edge RGGB -> RGB4",
         raw(tavrix.EDGE, _module.COLOUR_FILTER, "RGB4", rgb4, "RGGB", m8, colour),
         lambda: tavrix.demosaic_edge(m8), lambda: tavrix.demosaic_edge(m8, out=rgb4)),
        ("demosaic_matrix RGGB -> RGB4",
         raw(tavrix.MATRIX, _module.COLOUR_FILTER, "RGB4", rgb4, "RGGB", m8, colour),
         lambda: tavrix.demosaic_matrix(m8), lambda: tavrix.demosaic_matrix(m8, out=rgb4)),
        ("tonemap RG16 (kept curve)",
         lambda: tone_fn(tone_rec, tone_params, tone_state, tone_scratch.ctypes.data,
                         tone_scratch.size),
         lambda: tavrix.tonemap(m16, layout="RGGB", state=state, **TONE),
         lambda: tavrix.tonemap(tone_image, layout="RGGB", state=state, inplace=True, **TONE)),
        ("sharpen_denoise Y16",
         raw(tavrix.SHARPNESS, _module.SHARPNESS_FILTER, "Y16 ", y16, "Y16 ", m16, 7, 10),
         lambda: tavrix.sharpen_denoise(m16, sharpness=7, denoise=10),
         lambda: tavrix.sharpen_denoise(m16, sharpness=7, denoise=10, out=y16)),
        ("yuv_to_rgb YU8p -> RGB4",
         raw(tavrix.IMAGE_TRANSFORM, _module.IMAGE_TRANSFORM_FILTER, "RGB4", rgb4, "YU8p", yuv),
         lambda: tavrix.yuv_to_rgb(yuv), lambda: tavrix.yuv_to_rgb(yuv, out=rgb4)),
    ]
    return [(name, per_call_us(r), per_call_us(new), per_call_us(into))
            for name, r, new, into in rows]


# ---- 2, 3. large frames ----

def large_rows(tavrix, calls):
    """(name, C benchmark name, call into out=, call into a new array,
    untimed restore or None)."""
    from tavrix import _frames
    rng = np.random.default_rng(7)
    m8 = rng.integers(0, 256, (H, W), np.uint8)
    m16 = rng.integers(0, 65536, (H, W), np.uint16)
    tone_in = rng.integers(0, 65536, (H, W), np.uint16)
    tone = _frames.aligned_empty((H, W), np.uint16)
    yuv = rng.integers(0, 256, (3, H, W), np.uint8)
    rgb4 = _frames.aligned_empty((H, W, 4), np.uint8)
    rgb6 = _frames.aligned_empty((H, W, 4), np.uint16)
    y16 = _frames.aligned_empty((H, W), np.uint16)
    state = tavrix.ToneState()
    restore = lambda: np.copyto(tone, tone_in)  # noqa: E731
    return [
        ("demosaic_edge RGGB -> RGB4", "edge_rgb4_aligned",
         lambda t: tavrix.demosaic_edge(m8, out=rgb4, threads=t),
         lambda t=1: tavrix.demosaic_edge(m8, threads=t), None),
        ("demosaic_matrix RGGB -> RGB4", "matrix_RGGB_to_RGB4",
         lambda t: tavrix.demosaic_matrix(m8, out=rgb4, threads=t, **CAMERA),
         lambda t=1: tavrix.demosaic_matrix(m8, threads=t, **CAMERA), None),
        ("demosaic_matrix RG16 -> RGB6", "matrix_RG16_to_RGB6",
         lambda t: tavrix.demosaic_matrix(m16, out=rgb6, threads=t, **CAMERA),
         lambda t=1: tavrix.demosaic_matrix(m16, threads=t, **CAMERA), None),
        ("tonemap RG16 in place", "tonemapping_RG16_noise",
         lambda t: tavrix.tonemap(tone, layout="RGGB", state=state, inplace=True, threads=t,
                                  **TONE),
         lambda t=1: tavrix.tonemap(tone_in, layout="RGGB", state=state, threads=t, **TONE),
         restore),
        ("sharpen_denoise Y16 (7, 10)", "sharpness_denoise/Y16_denoise_sharpen",
         lambda t: tavrix.sharpen_denoise(m16, sharpness=7, denoise=10, out=y16, threads=t),
         lambda t=1: tavrix.sharpen_denoise(m16, sharpness=7, denoise=10, threads=t),
         None),
        ("yuv_to_rgb YU8p -> RGB4", "yu8p_to_rgb4_aligned",
         lambda t: tavrix.yuv_to_rgb(yuv, out=rgb4, threads=t),
         lambda t=1: tavrix.yuv_to_rgb(yuv, threads=t), None),
    ]


def c_benchmark_ms(build, names, core):
    """Milliseconds per call of each C benchmark case at 4096x3072."""
    program = pathlib.Path(build) / "bench" / "tavrix_bench"
    pattern = "^(" + "|".join(n.replace("/", "/") for n in names) + f")/{W}x{H}/"
    run = subprocess.run(["taskset", "-c", str(core), str(program),
                          f"--benchmark_filter={pattern}", "--benchmark_format=json"],
                         check=True, capture_output=True, text=True)
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
    found = {}
    for b in json.loads(run.stdout)["benchmarks"]:
        found[b["name"].split(f"/{W}x{H}")[0]] = b["real_time"] * scale[b["time_unit"]]
    return found


def tool_threads_ms(build, cores, threads):
    """tavrix-filter's own median per frame for the matrix demosaic of a
    4096x3072 8-bit mosaic in `threads` strips: the C host's scaling on the
    same cores, as a control for the package's."""
    program = pathlib.Path(build) / "tavrix-filter"
    with tempfile.TemporaryDirectory() as folder:
        mosaic, picture = pathlib.Path(folder) / "in.raw", pathlib.Path(folder) / "out.raw"
        np.random.default_rng(7).integers(0, 256, (H, W), np.uint8).tofile(mosaic)
        run = subprocess.run(["taskset", "-c", ",".join(map(str, cores)), str(program),
                              "demosaic-matrix", str(mosaic), str(picture), "--size", f"{W}x{H}",
                              "--format", "bayer_rggb8", "--threads", str(threads),
                              "--repeat", "30"], capture_output=True, text=True)
    words = run.stdout.split()
    return float(words[words.index("median") + 1]) if "median" in words else float("nan")


OPENCV_CASES = [("cv2.cvtColor BayerRG2BGR, 8-bit", "COLOR_BayerRG2BGR", np.uint8),
                ("cv2.cvtColor BayerRG2BGR_EA, 8-bit", "COLOR_BayerRG2BGR_EA", np.uint8),
                ("cv2.cvtColor BayerRG2BGR, 16-bit", "COLOR_BayerRG2BGR", np.uint16)]


def opencv_ms(threads, calls):
    """OpenCV's timings with `threads` threads, measured in this process
    (each thread count in a process of its own: OpenCV's pool keeps the
    first limit it is given, and its idle workers would share the cores
    with the package's strips)."""
    import cv2
    cv2.setNumThreads(threads)
    rng = np.random.default_rng(3)
    times = []
    for _, conversion, dtype in OPENCV_CASES:
        mosaic = rng.integers(0, np.iinfo(dtype).max, (H, W), dtype, endpoint=True)
        bgr = np.empty((H, W, 3), dtype)
        times.append(median_ms(lambda: cv2.cvtColor(mosaic, getattr(cv2, conversion), dst=bgr),
                               calls))
    return {"version": cv2.__version__, "ms": times}


def opencv_run(cores, threads, calls):
    run = subprocess.run(["taskset", "-c", ",".join(map(str, cores)), sys.executable, __file__,
                          "--opencv-threads", str(threads), "--calls", str(calls)],
                         capture_output=True, text=True)
    return json.loads(run.stdout) if run.returncode == 0 else None


# ---- the run ----

def span(values, digits):
    m = statistics.median(values)
    return f"{m:.{digits}f} ({min(values):.{digits}f}–{max(values):.{digits}f})"


def main():
    args = arguments()
    cores = [int(c) for c in args.cores.split(",")]
    if args.opencv_threads:
        print(json.dumps(opencv_ms(args.opencv_threads, args.calls)))
        return
    seconds, loads = [], []
    sys.path.insert(0, str(pathlib.Path(args.build) / "python"))
    import tavrix

    rounds = {"overhead": [], "large": [], "c": [], "threads": [], "tool": [], "cv": []}
    large = large_rows(tavrix, args.calls)
    cv_version = None
    for r in range(args.rounds):
        print(f"round {r + 1} of {args.rounds}", file=sys.stderr)
        pair = cores[:2] if len(cores) > 1 else [cores[0], idlest_core(cores)]
        seconds.append(pair[1])
        loads.append(os.getloadavg()[0])
        pin(cores[:1])
        rounds["overhead"].append(overhead_rows(tavrix))
        rounds["large"].append([(median_ms(lambda: into(1), args.calls, before),
                                 median_ms(new, args.calls, before))
                                for _, _, into, new, before in large])
        rounds["c"].append(c_benchmark_ms(args.build, [row[1] for row in large], cores[0]))
        # The pool's thread exists before it is pinned (a thread started
        # later would inherit the caller's single core).
        large[0][2](2)
        pin(pair, args.unpinned)
        rounds["threads"].append([
            paired_ms([lambda: into(1), lambda: into(2), new, lambda: new(2)], args.calls, before)
            for _, _, into, new, before in large])
        rounds["tool"].append([tool_threads_ms(args.build, pair, t) for t in (1, 2)])
        runs = [opencv_run(cpus, threads, args.calls) for threads, cpus in ((1, cores[:1]),
                                                                             (2, pair))]
        if all(runs):
            cv_version = runs[0]["version"]
            rounds["cv"].append([run["ms"] for run in runs])

    lines = [f"Machine: {os.cpu_count()} cores, {time.strftime('%Y-%m-%d')}; one thread on "
             f"core {cores[0]}, two on core {cores[0]} and, round by round, core " +
             ", ".join(map(str, seconds)) +
             (" (both threads free to run on either)" if args.unpinned else "") +
             f"; load average (1 min) {min(loads):.2f}–{max(loads):.2f} over the rounds; "
             f"{args.rounds} rounds, "
             "median of the rounds (span).", "",
             "Per-call cost on a 36 x 4 frame, microseconds:", "",
             "| Filter | raw ctypes call | package, new array | package, out= "
             "| overhead (new array) |",
             "|---|---|---|---|---|"]
    for i, row in enumerate(rounds["overhead"][0]):
        raw = [rd[i][1] for rd in rounds["overhead"]]
        new = [rd[i][2] for rd in rounds["overhead"]]
        into = [rd[i][3] for rd in rounds["overhead"]]
        extra = [n - r for n, r in zip(new, raw)]
        lines.append(f"| {row[0]} | {span(raw, 2)} | {span(new, 2)} | {span(into, 2)} | "
                     f"{span(extra, 2)} |")
    lines += ["", f"{W} x {H}, one thread, milliseconds per frame (C: build/bench/tavrix_bench, "
              "same filter, content and parameters, into a prepared aligned buffer):", "",
              "| Filter | C benchmark | package, out= | package / C | package, new array |",
              "|---|---|---|---|---|"]
    for i, (name, c_name, *_rest) in enumerate(large):
        c = [rd[c_name] for rd in rounds["c"]]
        into = [rd[i][0] for rd in rounds["large"]]
        new = [rd[i][1] for rd in rounds["large"]]
        ratio = [p / q for p, q in zip(into, c)]
        lines.append(f"| {name} | {span(c, 2)} | {span(into, 2)} | {span(ratio, 3)} | "
                     f"{span(new, 2)} |")
    lines += ["", f"{W} x {H}, threads=2 against one thread, the calls of both taken in turn "
              "(into out=, and into a new array):", "",
              "| Filter | threads=1, ms | threads=2, ms | speed-up | new array: threads=1, ms "
              "| threads=2, ms | speed-up |", "|---|---|---|---|---|---|---|"]
    for i, (name, *_rest) in enumerate(large):
        one, two, new_one, new_two = ([rd[i][k] for rd in rounds["threads"]] for k in range(4))
        lines.append(f"| {name} | {span(one, 2)} | {span(two, 2)} | "
                     f"{span([a / b for a, b in zip(one, two)], 2)} | {span(new_one, 2)} | "
                     f"{span(new_two, 2)} | {span([a / b for a, b in zip(new_one, new_two)], 2)} |")
    one = [rd[0] for rd in rounds["tool"]]
    two = [rd[1] for rd in rounds["tool"]]
    lines.append(f"| control: tavrix-filter demosaic-matrix RGGB -> RGB4 --threads | "
                 f"{span(one, 2)} | {span(two, 2)} | "
                 f"{span([a / b for a, b in zip(one, two)], 2)} | | | |")
    matrix = [rt[1][0] / rt[1][1] for rt in rounds["threads"]]
    control = [rd[0] / rd[1] for rd in rounds["tool"]]
    lines += ["", "Speed-up of the matrix demosaic RGGB -> RGB4, round by round: package " +
              ", ".join(f"{v:.2f}" for v in matrix) + "; tavrix-filter " +
              ", ".join(f"{v:.2f}" for v in control) + "."]
    if rounds["cv"]:
        lines += ["", f"OpenCV {cv_version} in the same run, {W} x {H} into a prepared "
                  "array, milliseconds:", "",
                  "| Conversion | 1 thread | 2 threads | speed-up |", "|---|---|---|---|"]
        for i, (name, *_) in enumerate(OPENCV_CASES):
            one = [rd[0][i] for rd in rounds["cv"]]
            two = [rd[1][i] for rd in rounds["cv"]]
            lines.append(f"| {name} | {span(one, 2)} | {span(two, 2)} | "
                         f"{span([a / b for a, b in zip(one, two)], 2)} |")
    else:
        lines += ["", "(OpenCV not installed: Debian's python3-opencv adds its rows.)"]
    table = "\n".join(lines) + "\n"
    print(table)
    if args.write:
        path = pathlib.Path(args.write)
        text = path.read_text()
        head = text.split("## Measured")[0]
        path.write_text(head + "## Measured\n\n" + table)


if __name__ == "__main__":
    main()
