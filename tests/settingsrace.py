"""Races of the settings file's saves, made at will: another thread's change
of the account list left pending (made in memory, its own save refused) just
as a save begins, so that the save writes it after the change being saved."""
from __future__ import annotations

import contextlib

import pytest


class Refusing:
    """A write lock that is never had: the lock held elsewhere, at once."""

    def acquire(self, blocking=True, timeout=-1):
        return False

    def release(self):
        raise RuntimeError("never held")


@contextlib.contextmanager
def list_change_pending_at_next_save(core, change):
    """Inside the block, the next save of `core` first makes `change(accounts)`
    (the account list as read then, changed in place) another thread's change
    of the list: made in memory after the change being saved was, its own save
    refused (the lock held elsewhere), so that the save writes both, this one
    last."""
    real, hooked = core._save, []

    def save():
        if not hooked:
            hooked.append(True)
            read = core.cloud_config_list
            change(read)
            kept, core.write_lock = core.write_lock, Refusing()
            try:
                with pytest.raises(TimeoutError):
                    core.cloud_config_list = read
            finally:
                core.write_lock = kept
        real()

    core._save = save
    try:
        yield
    finally:
        del core._save
