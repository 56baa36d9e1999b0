#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs the library's benchmarks and the side-by-side peer benchmarks and
writes docs/benchmarks.md with a bar chart docs/benchmarks.png.

Usage: scripts/benchmarks.py [--build DIR] [--repetitions N] [--filter RE]
                             [--cpus LIST] [--from-json DIR]

Needs a Release build with the peer benchmarks (Debian: libopencv-dev
libyuv-dev) and gnuplot (Debian: gnuplot-nox) for the chart. Uses only the
Python standard library. Every figure is the median over the repetitions;
the ratios come from calls timed in the same iterations, so they hold up on
a busy machine better than the absolute Mpixel/s.
"""

import argparse
import datetime
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Goals of one thread: the duel, the bound, the sizes it applies to, and
# the counter it bounds (default x_peer, peer time / library time, at least
# the bound; a counter ending in "<=" is bounded from above).
GOALS = [
    ("yu8p_to_rgb4 at least as fast as libyuv I444ToARGB",
     "yuv/yu8p_to_rgb4_vs_libyuv_I444ToARGB", 1.0, ["1920x1080", "4096x3072"]),
    ("edge demosaic to RGB3 at least 2x OpenCV's edge-aware demosaic to BGR",
     "edge/rgb3_vs_cv_edge_aware_bgr", 2.0, ["4096x3072"]),
    ("edge demosaic to RGB4 at least 1.5x OpenCV's bilinear demosaic to BGRA (small frames)",
     "edge/rgb4_vs_cv_bilinear_bgra", 1.5, ["640x480", "1920x1080"]),
    ("8-bit matrix filter to RGB4 at least 0.75x OpenCV's bilinear demosaic to BGRA",
     "matrix8/rgb4_vs_cv_bilinear_bgra", 0.75, ["4096x3072"]),
    ("8-bit matrix filter to YU8p at least 2x OpenCV's pipeline of the same work (bilinear "
     "demosaic, one cv::transform to YUV, split)",
     "matrix8/yu8p_vs_cv_bilinear_transform_split", 2.0, ["4096x3072"]),
    ("16-bit matrix filter to RGB6 at least 1.7x OpenCV's 16-bit bilinear demosaic",
     "matrix16/rgb6_vs_cv_bilinear16_bgra", 1.7, ["4096x3072"]),
    ("denoise + sharpen at least 1.7x OpenCV's 5x5 box filter (16-bit)",
     "sharpness/y16_denoise_sharpen_vs_cv_box5x5", 1.7, ["4096x3072"]),
    ("denoise + sharpen at most 3x memcpy",
     "sharpness/y16_denoise_sharpen_vs_cv_box5x5", 3.0, ["4096x3072"], "x_memcpy<="),
    ("tone mapping (Y16) at least 2x the plain lookup-and-divide loop (-O3 -march=native)",
     "tone/y16_vs_plain_lookup_divide", 2.0, ["4096x3072"]),
    ("tone mapping (RG16) at least 1.5x the plain lookup-and-divide loop (-O3 -march=native)",
     "tone/rg16_vs_plain_lookup_divide_bayer", 1.5, ["4096x3072"]),
    ("tone mapping (Y16) at least 2x the plain loop on noise (-O3 -march=native)",
     "tone/y16_noise_vs_plain_lookup_divide", 2.0, ["4096x3072"]),
    ("tone mapping (RG16) at least 1.5x the plain loop on noise (-O3 -march=native)",
     "tone/rg16_noise_vs_plain_lookup_divide_bayer", 1.5, ["4096x3072"]),
]
# The portable module's AVX-512 rows, where the processor has them (rows
# of the duels' *_avx512_* cases), and the AVX2 rows' cycles in the L1
# cache (the library's own benchmark; no frame size).
GOALS += [
    ("AVX-512 rows: 8-bit matrix filter to RGB4 at least 0.8x OpenCV's bilinear demosaic to BGRA",
     "matrix8/rgb4_avx512_vs_cv_bilinear_bgra", 0.8, ["4096x3072"]),
    ("AVX-512 rows: 8-bit matrix filter to YU8p at least 2.2x OpenCV's pipeline of the same work",
     "matrix8/yu8p_avx512_vs_cv_bilinear_transform_split", 2.2, ["4096x3072"]),
    ("AVX-512 rows: 16-bit matrix filter to RGB6 at least 1.7x OpenCV's 16-bit bilinear demosaic",
     "matrix16/rgb6_avx512_vs_cv_bilinear16_bgra", 1.7, ["4096x3072"]),
    ("AVX-512 rows: denoise + sharpen at least 1.7x OpenCV's 5x5 box filter (16-bit)",
     "sharpness/y16_denoise_sharpen_avx512_vs_cv_box5x5", 1.7, ["4096x3072"]),
    ("AVX-512 rows: denoise + sharpen at most 3x memcpy",
     "sharpness/y16_denoise_sharpen_avx512_vs_cv_box5x5", 3.0, ["4096x3072"], "x_memcpy<="),
    ("AVX-512 rows: yu8p_to_rgb4 at least as fast as libyuv I444ToARGB",
     "yuv/yu8p_to_rgb4_avx512_vs_libyuv_I444ToARGB", 1.0, ["1920x1080", "4096x3072"]),
    ("AVX-512 rows: tone mapping (Y16) at least 2x the plain loop (-O3 -march=native)",
     "tone/y16_avx512_vs_plain_lookup_divide", 2.0, ["4096x3072"]),
    ("AVX-512 rows: tone mapping (RG16) at least 1.5x the plain loop (-O3 -march=native)",
     "tone/rg16_avx512_vs_plain_lookup_divide_bayer", 1.5, ["4096x3072"]),
    ("AVX-512 rows: tone mapping (Y16) at least 2x the plain loop on noise",
     "tone/y16_noise_avx512_vs_plain_lookup_divide", 2.0, ["4096x3072"]),
    ("AVX-512 rows: tone mapping (RG16) at least 1.5x the plain loop on noise",
     "tone/rg16_noise_avx512_vs_plain_lookup_divide_bayer", 1.5, ["4096x3072"]),
] + [
    ("AVX2 matrix row %s at most 30 cycles per 16 pixels in the L1 cache" % f,
     "matrix_row_in_l1/" + f, 30.0, [""], "cycles_per_16px<=") for f in ("RGB3", "RGB4", "YU8p")
]
STRIP_GOAL = 1.8  # speed-up on 2 threads

FAMILIES = [
    ("yuv", "Planar YUV to RGB (peer: libyuv)"),
    ("edge", "Edge demosaic, 8-bit Bayer (peer: OpenCV)"),
    ("gradient", "Gradient demosaic, 8- and 12-bit Bayer (peer: OpenCV's VNG and edge-aware "
     "demosaics, which do less work)"),
    ("matrix8", "Transform by matrix, 8-bit Bayer (peer: OpenCV)"),
    ("matrix16", "Transform by matrix, 16-bit Bayer (peer: OpenCV, scalar 16-bit demosaic)"),
    ("sharpness", "Sharpness and denoise, 16-bit (peer: OpenCV's 5x5 box filter)"),
    ("tone", "Tone mapping, 16-bit in place (peer: plain lookup-and-divide loop at -O3)"),
]


def run(cmd, **kw):
    print("+", " ".join(cmd), flush=True)
    return subprocess.run(cmd, check=True, **kw)


def run_bench(program, out_json, repetitions, bench_filter, cpus=""):
    cmd = (["taskset", "-c", cpus] if cpus else []) + [program, "--benchmark_format=console", "--benchmark_out_format=json",
           "--benchmark_out=" + out_json]
    if repetitions > 1:
        # Repetitions of all cases interleaved in random order: a slow spell of
        # a shared machine then spreads over every case instead of landing on a
        # few of them, which matters where figures of different cases are
        # compared (per pixel across frame sizes).
        cmd += ["--benchmark_repetitions=%d" % repetitions,
                "--benchmark_enable_random_interleaving=true",
                "--benchmark_report_aggregates_only=true"]
    if bench_filter:
        cmd.append("--benchmark_filter=" + bench_filter)
    run(cmd)


def base_name(run_name):
    return re.sub(r"/(min_time:[^/]*|manual_time|real_time)", "", run_name)


def load_rows(path):
    """{name: row} with the median of each case, or the single run."""
    with open(path) as f:
        data = json.load(f)
    rows = {}
    for b in data.get("benchmarks", []):
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        rows[base_name(b.get("run_name", b["name"]))] = b
    return data.get("context", {}), rows


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown"


def vector_extensions():
    """The vector extensions of the processor, from the flags of /proc/cpuinfo."""
    wanted = ["avx2", "fma", "avx512f", "avx512bw", "avx512dq", "avx512vl", "avx512vbmi"]
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("flags"):
                    flags = set(line.split(":", 1)[1].split())
                    return ", ".join(x for x in wanted if x in flags) or "none of " + ", ".join(wanted)
    except OSError:
        pass
    return "unknown"


def core_count():
    """Physical cores: distinct (physical id, core id) pairs of /proc/cpuinfo."""
    cores, phys = set(), "0"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                key, _, value = line.partition(":")
                key = key.strip()
                if key == "physical id":
                    phys = value.strip()
                elif key == "core id":
                    cores.add((phys, value.strip()))
    except OSError:
        pass
    return len(cores) or os.cpu_count()


def package_version(name):
    try:
        out = subprocess.run(["dpkg-query", "-W", "-f=${Version}", name],
                             capture_output=True, text=True)
        return out.stdout.strip() or "unknown"
    except OSError:
        return "unknown"


def fmt(v, digits=2):
    return "—" if v is None else ("%.*f" % (digits, v))


def pixels_of(size):
    """'1920x1080' -> 2073600; 0 for anything else."""
    w, _, h = size.partition("x")
    return int(w) * int(h) if w.isdigit() and h.isdigit() else 0


def split(name):
    """'edge/rgb3_vs_cv_bilinear_bgr/1920x1080' -> ('edge', 'rgb3_vs_...', '1920x1080')."""
    parts = name.split("/")
    return parts[0], "/".join(parts[1:-1]), parts[-1]


def describe(row):
    if row is None:
        return "not run"
    if row.get("error_occurred"):
        return "skipped: " + row.get("error_message", "")
    if row.get("label") == "placeholder":
        return "filter not built yet"
    return ""


def goal_rows(duels, strips, lib_rows=None):
    out = []
    for goal in GOALS:
        text, case, bound, sizes = goal[:4]
        counter = goal[4] if len(goal) > 4 else "x_peer"
        at_most = counter.endswith("<=")
        counter = counter.rstrip("<=")
        for size in sizes:
            row = (lib_rows or {}).get(case) if not size else duels.get(case + "/" + size)
            note = describe(row)
            ratio = None if note else row.get(counter)
            met = ratio is not None and (ratio <= bound if at_most else ratio >= bound)
            verdict = note or ("met" if met else "short")
            out.append((text, size, ("≤ " if at_most else "≥ ") + "%.2f" % bound, ratio, verdict))
    # Per pixel, a small frame at least as fast as the largest one.
    for name in sorted(duels):
        family, case, size = split(name)
        if size == "4096x3072":
            continue
        row, large = duels[name], duels.get("%s/%s/4096x3072" % (family, case))
        if describe(row) or large is None or describe(large):
            continue
        ratio = row.get("Mpix/s") / large.get("Mpix/s")
        out.append(("per pixel as fast as at 4096x3072: %s/%s" % (family, case), size, "≥ 1.00",
                    ratio, "met" if ratio >= 1.0 else "short"))
    for name in sorted(strips):
        family, case, size = split(name)
        if "/threads:2" not in name or size != "4096x3072":
            continue
        row = strips[name]
        note = describe(row)
        ratio = None if note else row.get("speedup")
        verdict = note or ("met" if ratio >= STRIP_GOAL else "short")
        out.append(("strips on 2 threads: " + case.replace("/threads:2", ""), size,
                    "≥ %.2f" % STRIP_GOAL, ratio, verdict))
    return out


def module_pairs(duels, size="4096x3072"):
    """[(family, case, AVX2 row, AVX-512 row)]: every duel of the AVX-512 rows
    (a case named *_avx512_*) beside the same duel through the AVX2 module."""
    out = []
    for name in sorted(duels):
        family, case, frame = split(name)
        if frame != size or "_avx512" not in case:
            continue
        twin = "%s/%s/%s" % (family, case.replace("_avx512", "", 1), size)
        if twin in duels:
            out.append((family, case.replace("_avx512", "", 1), duels[twin], duels[name]))
    order = {f: i for i, (f, _) in enumerate(FAMILIES)}
    return sorted(out, key=lambda p: (order.get(p[0], len(order)), p[1]))


def strip_series(strips, size="4096x3072"):
    """[(case, {threads: (tavrix speed-up, memcpy speed-up)})] of the strip rows."""
    out = {}
    for name, row in strips.items():
        parts = name.split("/")
        if len(parts) != 4 or parts[3] != size or describe(row):
            continue
        threads = int(parts[2].split(":")[1])
        out.setdefault(parts[1], {})[threads] = (row.get("speedup"), row.get("memcpy_speedup"))
    return sorted(out.items())


def write_chart(duels, strips, png):
    gnuplot = shutil.which("gnuplot")
    if not gnuplot:
        print("gnuplot not found: no chart", file=sys.stderr)
        return False
    cases = []
    for name, row in duels.items():
        if describe(row):
            continue
        family, case, size = split(name)
        key = family + "/" + case
        if key not in cases:
            cases.append(key)
    if not cases:
        return False

    def value(key, size, field):
        row = duels.get(key + "/" + size)
        return row.get(field) if row and not describe(row) else None

    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "ratios.dat")
        with open(data, "w") as f:
            for key in cases:
                label = key.replace("_", " ").replace("/", ": ", 1)
                vals = [value(key, s, fld) for fld in ("x_peer", "x_memcpy")
                        for s in ("1920x1080", "4096x3072")]
                f.write('"%s" %s\n' % (label, " ".join("NaN" if v is None else "%.4f" % v
                                                        for v in vals)))
        scaling = strip_series(strips)
        sdata = os.path.join(tmp, "strips.dat")
        with open(sdata, "w") as f:
            for case, by_threads in scaling:
                vals = [by_threads.get(n, (None, None))[i] for i in (0, 1) for n in (2, 4)]
                f.write('"%s" %s\n' % (case.replace("_", " "),
                                         " ".join("NaN" if v is None else "%.4f" % v
                                                  for v in vals)))
        panels = 3 if scaling else 2
        height = 330 * panels + 28 * len(cases)
        script = """
set terminal pngcairo size 1400,%(h)d font ",10"
set output "%(png)s"
set datafile missing "NaN"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set key top right
set grid ytics
set xtics rotate by -35 left
set bmargin 12
set rmargin 22
set multiplot layout %(panels)d,1
set title "Speed relative to the peer (peer time / tavrix time, higher is better)"
set logscale y 2
set ytics ("0.25" 0.25, "0.5" 0.5, "1" 1, "1.5" 1.5, "2" 2, "4" 4, "8" 8, "16" 16, "32" 32)
set arrow 1 from graph 0, first 1 to graph 1, first 1 nohead lw 2 lc rgb "#444444"
plot "%(data)s" using 2:xtic(1) title "1920x1080" lc rgb "#4c72b0", \\
     "" using 3 title "4096x3072" lc rgb "#dd8452"
unset arrow 1
unset logscale y
set ytics auto
set title "Time relative to memcpy of the same bytes (lower is better, 1 = memory speed)"
set yrange [0:*]
plot "%(data)s" using 4:xtic(1) title "1920x1080" lc rgb "#4c72b0", \\
     "" using 5 title "4096x3072" lc rgb "#dd8452"
""" % {"h": height, "png": png, "data": data, "panels": panels}
        if scaling:
            script += """
set title "Strips on N threads, 4096x3072: speed-up over one thread (memcpy of the same bytes: the machine's ceiling)"
set yrange [0:*]
set arrow 2 from graph 0, first 1.8 to graph 1, first 1.8 nohead dt 2 lw 2 lc rgb "#444444"
plot "%(sdata)s" using 2:xtic(1) title "tavrix, 2 threads" lc rgb "#4c72b0", \\
     "" using 3 title "tavrix, 4 threads" lc rgb "#55a868", \\
     "" using 4 title "memcpy, 2 threads" lc rgb "#c4c4c4", \\
     "" using 5 title "memcpy, 4 threads" lc rgb "#8c8c8c"
""" % {"sdata": sdata}
        script += "unset multiplot\n"
        gp = os.path.join(tmp, "chart.gp")
        with open(gp, "w") as f:
            f.write(script)
        run([gnuplot, gp])
    return True


def write_markdown(path, ctx_lib, lib_rows, ctx_peer, duels, strips, chart, meta):
    L = []
    w = L.append
    w("# Benchmarks")
    w("")
    w("Written by `scripts/benchmarks.py` on %s. Do not edit by hand: run the script again." %
      meta["date"])
    w("")
    w("Every row of the tables times the tavrix filter, its peer and a `memcpy` of the filter's")
    w("traffic in the same iterations (filter and peer alternate in order), one thread each,")
    w("on frames of their own with equal content (random bytes or a camera-like scene), 64-byte")
    w("aligned lines without padding. Figures are medians over %d repetitions. *Ratio to peer*" %
      meta["repetitions"])
    w("is peer time / tavrix time (above 1: tavrix is faster); *× memcpy* is time / memcpy time")
    w("for equal traffic (1 = memory speed). Absolute Mpixel/s drift between runs on a shared")
    w("machine; the ratios much less.")
    w("")
    w("| | |")
    w("|---|---|")
    w("| Processor | %s |" % meta["cpu"])
    w("| Vector extensions | %s |" % meta.get("vector", "not recorded"))
    w("| Cores | %s cores, %s logical processors (the strip rows use up to 4 threads) |" %
      (meta["cores"], meta["logical"]))
    w("| Load average at start | %s |" % meta["load"])
    w("| Processors used | %s |" % meta.get("cpus", "any"))
    w("| OpenCV | %s (Debian %s), parallel framework %s, %s thread(s) outside the strip rows |" %
      (ctx_peer.get("opencv_version", "?"), meta["opencv_pkg"],
       ctx_peer.get("opencv_parallel_framework", "?"), ctx_peer.get("opencv_threads", "?")))
    w("| libyuv | Debian %s |" % meta["libyuv_pkg"])
    w("| Compiler | %s |" % meta["compiler"])
    w("")
    if chart:
        w("![Ratios to the peers and to memcpy](benchmarks.png)")
        w("")

    w("## Goals")
    w("")
    w("| Goal | Frame | Needs | Measured | |")
    w("|---|---|---|---|---|")
    for text, size, least, ratio, verdict in goal_rows(duels, strips, lib_rows):
        w("| %s | %s | %s | %s | %s |" % (text, size, least, fmt(ratio), verdict))
    w("")

    pairs = module_pairs(duels)
    if pairs:
        w("## The AVX2 module beside the portable module's AVX-512 rows")
        w("")
        w("Each case through the AVX2 module (`tavrix_img_filter_dll_avx2`) and through the")
        w("AVX-512 rows the portable module (`tavrix_img_filter`) chooses on this processor, at")
        w("4096x3072, each timed against its own run of the same peer.")
        w("")
        w("| Family | Case | AVX2 ratio to peer | AVX-512 ratio to peer | AVX2 × memcpy | AVX-512 × memcpy |")
        w("|---|---|---|---|---|---|")
        for family, case, avx2, avx512 in pairs:
            def ratio(row, key):
                return "—" if describe(row) else fmt(row.get(key))
            w("| %s | %s | %s | %s | %s | %s |" % (
                family, case, ratio(avx2, "x_peer"), ratio(avx512, "x_peer"),
                ratio(avx2, "x_memcpy"), ratio(avx512, "x_memcpy")))
        w("")

    for family, title in FAMILIES:
        # By case, then frame size (repetitions in random order leave the
        # JSON in no order).
        names = sorted((n for n in duels if n.split("/")[0] == family),
                       key=lambda n: (split(n)[1], pixels_of(split(n)[2])))
        if not names:
            continue
        w("## " + title)
        w("")
        w("| Case | Frame | tavrix Mpixel/s | peer Mpixel/s | ratio to peer | tavrix × memcpy | peer × memcpy | |")
        w("|---|---|---|---|---|---|---|---|")
        for name in names:
            row = duels[name]
            _, case, size = split(name)
            note = describe(row)
            if note and row and row.get("error_occurred"):
                w("| %s | %s | | | | | | %s |" % (case, size, note))
                continue
            mine = (lambda v, d=2: "—") if note else fmt  # a placeholder's time means nothing
            w("| %s | %s | %s | %s | %s | %s | %s | %s |" % (
                case, size, mine(row.get("Mpix/s"), 0), fmt(row.get("peer_Mpix/s"), 0),
                mine(row.get("x_peer")), mine(row.get("x_memcpy")),
                fmt(row.get("peer_x_memcpy")), note))
        w("")

    if strips:
        w("## Strips on several threads")
        w("")
        w("The frame split into N strips converted by N concurrent calls: with the continuation")
        w("flags for the edge demosaic, the matrix filters (even-height bands) and sharpness /")
        w("denoise, as independent sub-images for the YUV conversion and tone mapping. Each strip")
        w("set is checked once to equal one call on the whole frame. The peer runs with")
        w("`cv::setNumThreads(N)` (OpenCV) or on the same N strips and threads (libyuv, the plain")
        w("loop). *Speed-up* is one-thread time / N-thread time, measured in the same iterations;")
        w("*memcpy speed-up* is the same for a memcpy of the filter's traffic split over N threads,")
        w("the machine's own ceiling.")
        w("")
        w("| Case | Frame | Threads | tavrix Mpixel/s | speed-up | peer Mpixel/s | peer speed-up | memcpy speed-up | ratio to peer | |")
        w("|---|---|---|---|---|---|---|---|---|---|")
        def strip_key(name):  # case, frame size, threads
            parts = name.split("/")
            return (parts[1], pixels_of(parts[3]), int(parts[2].split(":")[1]))

        for name in sorted(strips, key=strip_key):
            row = strips[name]
            parts = name.split("/")
            case, threads, size = parts[1], parts[2].split(":")[1], parts[3]
            note = describe(row)
            if note and row and row.get("error_occurred"):
                w("| %s | %s | %s | | | | | | | %s |" % (case, size, threads, note))
                continue
            mine = (lambda v, d=2: "—") if note else fmt
            w("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                case, size, threads, mine(row.get("Mpix/s"), 0), mine(row.get("speedup")),
                fmt(row.get("peer_Mpix/s"), 0), fmt(row.get("peer_speedup")),
                fmt(row.get("memcpy_speedup")), mine(row.get("x_peer")), note))
        w("")

    w("## Notes")
    w("")
    w("- Frames: random bytes for the YUV, Bayer and sharpness rows; for tone mapping the")
    w("  camera-like scene of the library's own benchmark (smooth falloff, structures, sensor")
    w("  noise) and, in the `noise` rows, random samples whose curve lookups land anywhere in")
    w("  the 256 KB curve. In-place rows get their input back, untimed, before every call.")
    w("- The tone-mapping floor is `bench/peers/plain_tone_loop.cc`: a 65,536-entry table and")
    w("  a division per pixel in plain C++ built as a user would build it, `-O3 -march=native`")
    w("  (every vector extension of the processor above, AVX-512 where it has it); the compiler")
    w("  vectorises it, the table lookup included. It is compiled at four code placements")
    w("  (16 bytes apart) and each duel times it at the fastest on its frames: on noise its")
    w("  Bayer loop took 4.8 or 7-8 ms on 12.6 Mpixels with where its code lay (and at times")
    w("  at every placement, a state of the shared machine that lasted minutes).")
    w("- The YU8p pipeline is what a user of OpenCV would write for the same work: bilinear")
    w("  demosaic to BGR, one `cv::transform` by the 3 x 4 product of the colour matrix and the")
    w("  conversion to YUV with its offsets, and `cv::split`.")
    w("- Each contender has frames of its own (the peer's input a copy of the library's), so")
    w("  that neither finds the other's lines in the cache or meets the other's streamed stores.")
    w("  While OpenCV's own threads run a strip row's peer, the strip pool's workers are")
    w("  parked rather than spinning.")
    w("- OpenCV's 16-bit bilinear demosaic is scalar in Debian's build; its 16-bit 5x5 box")
    w("  filter runs on one thread whatever `cv::setNumThreads` says (peer speed-up 1.0 in the")
    w("  strip rows), while its demosaics split the frame into many chunks that TBB balances")
    w("  between threads. The tavrix rows use N equal strips, as a host would: one strip on a")
    w("  core that another process shares holds back the whole frame, so the strip figures")
    w("  suffer more from a busy machine than OpenCV's.")
    w("- `× memcpy` below 1 means faster than memcpy of the same bytes: the filters' streaming")
    w("  (non-temporal) stores write destination lines without reading them into the cache")
    w("  first. They stream only destinations of 16 MiB and more (`src/image/store_mode.h`);")
    w("  smaller ones stay in the cache for whoever reads them next.")
    w("")

    if lib_rows:
        w("## The library's own benchmarks")
        w("")
        w("`build/bench/tavrix_bench`: each case against a memcpy of equal traffic (× memcpy) and")
        w("a non-temporal store of its output (× ntstore), one thread.")
        w("")
        w("| Case | Mpixel/s | × memcpy | × ntstore |")
        w("|---|---|---|---|")
        for name in sorted(lib_rows):
            row = lib_rows[name]
            if "cycles_per_16px" in row:
                continue
            if row.get("error_occurred"):
                w("| %s | | | skipped: %s |" % (name, row.get("error_message", "")))
                continue
            w("| %s | %s | %s | %s |" % (name, fmt(row.get("Mpix/s"), 0),
                                         fmt(row.get("x_memcpy")), fmt(row.get("x_ntstore"))))
        w("")
    kernels = {n: r for n, r in lib_rows.items() if "cycles_per_16px" in r}
    if kernels:
        w("## Row kernels in the L1 cache")
        w("")
        w("`matrix_row_in_l1/*`: one 2048-pixel line of each matrix row kernel converted over and")
        w("over, its source lines and output in the L1 cache, so that only the kernel's own work")
        w("counts; cycles at the core clock measured in the same run (a chain of dependent adds).")
        w("")
        w("| Row | ns per 16 pixels | Cycles per 16 pixels |")
        w("|---|---|---|")
        for name in sorted(kernels):
            row = kernels[name]
            w("| %s | %s | %s |" % (name, fmt(row.get("time_per_16px", 0) * 1e9),
                                    fmt(row.get("cycles_per_16px"), 1)))
        w("")
    with open(path, "w") as f:
        f.write("\n".join(L))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--repetitions", type=int, default=3)
    ap.add_argument("--filter", default="", help="benchmark filter for both programs")
    ap.add_argument("--cpus", default="",
                    help="run both programs on these processors (taskset -c), e.g. 12,13")
    ap.add_argument("--from-json",
                    help="reuse library.json, peers.json and meta.json from this folder")
    ap.add_argument("--out", default=os.path.join(ROOT, "docs"))
    args = ap.parse_args()

    os.makedirs(args.out, exist_ok=True)
    meta = {
        "date": datetime.date.today().isoformat(),
        "cpu": cpu_model(),
        "vector": vector_extensions(),
        "cores": core_count(),
        "logical": os.cpu_count(),
        "load": " ".join("%.2f" % x for x in os.getloadavg()),
        "opencv_pkg": package_version("libopencv-core-dev"),
        "libyuv_pkg": package_version("libyuv-dev"),
        "repetitions": args.repetitions,
        "cpus": args.cpus or "any",
        "compiler": "unknown",
    }
    try:
        meta["compiler"] = subprocess.run(["c++", "--version"], capture_output=True,
                                          text=True).stdout.splitlines()[0]
    except (OSError, IndexError):
        pass

    if args.from_json:
        json_dir = args.from_json
        # The machine as it was when the figures were taken.
        try:
            with open(os.path.join(json_dir, "meta.json")) as f:
                meta.update(json.load(f))
        except OSError:
            pass
    else:
        run(["cmake", "-S", ROOT, "-B", args.build, "-DCMAKE_BUILD_TYPE=Release"],
            stdout=subprocess.DEVNULL)
        run(["cmake", "--build", args.build, "-j", str(os.cpu_count() or 2), "--target",
             "tavrix_bench", "tavrix_peer_bench"])
        json_dir = tempfile.mkdtemp(prefix="tavrix-bench-")
        with open(os.path.join(json_dir, "meta.json"), "w") as f:
            json.dump(meta, f)
        run_bench(os.path.join(args.build, "bench", "tavrix_bench"),
                  os.path.join(json_dir, "library.json"), args.repetitions, args.filter,
                  args.cpus)
        run_bench(os.path.join(args.build, "bench", "peers", "tavrix_peer_bench"),
                  os.path.join(json_dir, "peers.json"), args.repetitions, args.filter,
                  args.cpus)
        print("JSON kept in", json_dir)

    ctx_lib, lib_rows = load_rows(os.path.join(json_dir, "library.json"))
    ctx_peer, peer_rows = load_rows(os.path.join(json_dir, "peers.json"))
    duels = {n: r for n, r in peer_rows.items() if not n.startswith("strips/")}
    strips = {n: r for n, r in peer_rows.items() if n.startswith("strips/")}
    png = os.path.join(args.out, "benchmarks.png")
    chart = write_chart(duels, strips, png)
    md = os.path.join(args.out, "benchmarks.md")
    write_markdown(md, ctx_lib, lib_rows, ctx_peer, duels, strips, chart, meta)
    print("wrote", md, "and" if chart else "without", png)


if __name__ == "__main__":
    main()
