"""Calls made on a thread of their own (not the main thread), for behaviour
that differs there (signals reach only the main thread), or to turn a call
that would hang into a failure; a lock held by another thread; and where
another thread is now."""
from __future__ import annotations

import contextlib
import gc
import sys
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


def thread_frame(ident: int):
    """The frame another thread runs now (None for a thread that runs no Python code or has ended). The one way
    a test reads it: the interpreter makes the frame objects of every thread while it holds the lock of its thread
    list, and a garbage collection that starts then may finalize a socket, whose close lets the GIL go; a thread
    that ends meanwhile waits for that lock with the GIL held, and the process hangs. No collection starts while
    the frames are made."""
    enabled = gc.isenabled()
    gc.disable()
    try:
        return sys._current_frames().get(ident)
    finally:
        if enabled:
            gc.enable()


@contextlib.contextmanager
def held_elsewhere(lock):
    """Within the block `lock` is held by another thread; it is released (and
    that thread ended) when the block ends."""
    taken, release = threading.Event(), threading.Event()

    def hold():
        with lock:
            taken.set()
            release.wait(60)

    holder = threading.Thread(target=hold, daemon=True)
    holder.start()
    try:
        assert taken.wait(30), "the other thread never took the lock"
        yield
    finally:
        release.set()
        holder.join(30)
    assert not holder.is_alive(), "the other thread never let the lock go"


class CountingLock:
    """A lock that records each acquire() (the time-out asked for, whether it
    was taken) in `takes`: how often a call waited for a lock it could not
    have, counted rather than timed. `with` takes it unrecorded (as
    held_elsewhere does)."""

    def __init__(self):
        self._lock = threading.Lock()
        self.takes = []

    def acquire(self, blocking=True, timeout=-1):
        taken = self._lock.acquire(blocking, timeout)
        self.takes.append((timeout, taken))
        return taken

    def release(self):
        self._lock.release()

    def locked(self):
        return self._lock.locked()

    def __enter__(self):
        self._lock.acquire()
        return self

    def __exit__(self, *exc):
        self._lock.release()
