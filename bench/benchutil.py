"""Timing shared by the benchmarks: the best of several calls, each after an
optional setup and a garbage collection, so that one slow run on a busy
machine does not count."""
from __future__ import annotations

import gc
import time


def best_run(fn, repeat=5, setup=None):
    """(shortest time in seconds, result of the last call) of `repeat` calls."""
    best, result = float("inf"), None
    for _ in range(repeat):
        if setup:
            setup()
        gc.collect()
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def best(fn, repeat=5, setup=None):
    """The shortest time in seconds of `repeat` calls."""
    return best_run(fn, repeat, setup)[0]


def best_pair(ours, ref, repeat=5, number=1):
    """(our best time, the reference's best time) per call, in seconds: the two
    are run in turn, `number` calls at a time, so that a change in the
    machine's load meets both alike."""
    t_ours = t_ref = float("inf")
    for _ in range(repeat):
        for fn, which in ((ours, 0), (ref, 1)):
            start = time.perf_counter()
            for _ in range(number):
                fn()
            t = (time.perf_counter() - start) / number
            if which == 0:
                t_ours = min(t_ours, t)
            else:
                t_ref = min(t_ref, t)
    return t_ours, t_ref
