"""Calls made on a thread of their own (not the main thread), for behaviour
that differs there (signals reach only the main thread)."""
from __future__ import annotations

import threading


def on_thread(fn):
    """fn() on a new thread: its result, or its exception raised here."""
    out = {}

    def run():
        try:
            out["value"] = fn()
        except BaseException as e:  # noqa: BLE001 - handed to the caller
            out["error"] = e

    worker = threading.Thread(target=run)
    worker.start()
    worker.join()
    if "error" in out:
        raise out["error"]
    return out["value"]
