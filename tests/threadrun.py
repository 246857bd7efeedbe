"""Calls made on a thread of their own (not the main thread), for behaviour
that differs there (signals reach only the main thread), or to turn a call
that would hang into a failure."""
from __future__ import annotations

import threading


def on_thread(fn, timeout: float | None = None):
    """fn() on a new thread: its result, or its exception raised here. With a
    `timeout`, TimeoutError when fn() is still running after that many seconds
    (the thread is left behind as a daemon)."""
    out = {}

    def run():
        try:
            out["value"] = fn()
        except BaseException as e:  # noqa: BLE001 - handed to the caller
            out["error"] = e

    worker = threading.Thread(target=run, daemon=timeout is not None)
    worker.start()
    worker.join(timeout)
    if worker.is_alive():
        raise TimeoutError(f"still running after {timeout} s")
    if "error" in out:
        raise out["error"]
    return out["value"]
