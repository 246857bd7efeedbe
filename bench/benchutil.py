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
