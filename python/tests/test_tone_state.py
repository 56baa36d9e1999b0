# SPDX-License-Identifier: MIT
"""A ToneState keeps the curve across calls, rebuilds it when its
parameters change, and serialises the calls that share it."""
import threading

import numpy as np
import pytest

import tavrix
from conftest import random_image

A = dict(intensity=1.0, contrast=0.5, global_mix=0.25, global_level=0.5)
B = dict(intensity=-3.0, contrast=0.75, global_mix=0.0, global_level=0.0)


@pytest.mark.parametrize("layout", [None, "BGGR"], ids=["mono", "mosaic"])
def test_reuse_and_rebuild_match_a_fresh_state(layout, rng):
    image = random_image(rng, (24, 40), np.uint16)
    state = tavrix.ToneState()
    assert state.cached is None
    for params, threads in [(A, 1), (A, 3), (B, 2), (B, 1), (A, 4)]:
        got = tavrix.tonemap(image, layout=layout, state=state, threads=threads, **params)
        want = tavrix.tonemap(image, layout=layout, **params)
        assert got.tobytes() == want.tobytes(), (params, threads)
        assert state.cached == params


def test_the_cached_curve_is_used_until_the_parameters_change(rng):
    # A curve made wrong on purpose shows whether a call rebuilt it.
    image = random_image(rng, (4, 16), np.uint16)
    state = tavrix.ToneState()
    right = tavrix.tonemap(image, state=state, **A)
    for record in state._states:
        record.tone_curve[:] = [0.0] * len(record.tone_curve)
    assert tavrix.tonemap(image, state=state, **A).tobytes() != right.tobytes()
    tavrix.tonemap(image, state=state, **B)
    assert tavrix.tonemap(image, state=state, **A).tobytes() == right.tobytes()


def test_threads_sharing_one_state_take_turns(rng):
    image = random_image(rng, (64, 48), np.uint16)
    want = {k: tavrix.tonemap(image, layout="RGGB", **p) for k, p in (("A", A), ("B", B))}
    state = tavrix.ToneState()
    failures = []

    def worker(key):
        for _ in range(20):
            got = tavrix.tonemap(image, layout="RGGB", state=state, threads=2,
                                 **(A if key == "A" else B))
            if got.tobytes() != want[key].tobytes():
                failures.append(key)

    threads = [threading.Thread(target=worker, args=(k,)) for k in "ABAB"]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures


def test_in_place_rewrites_the_given_array(rng):
    image = random_image(rng, (6, 20), np.uint16)
    want = tavrix.tonemap(image, layout="GRBG")
    got = tavrix.tonemap(image, layout="GRBG", inplace=True)
    assert got is image
    np.testing.assert_array_equal(image, want)
