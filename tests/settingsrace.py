"""Races of the settings file's saves, made at will: another thread's change
left pending (made in memory, its own save refused), the account list's just
as a save begins, so that the save writes it after the change being saved;
and another process's logout, made at once when the settings file's lock is
free, or once it is given back when a change holds it."""
from __future__ import annotations

import contextlib
import fcntl
import os

import pytest

from tarvenacore.api_k8s import K8sConfig
from tarvenacore.basesettings import CoreConf


class Refusing:
    """A write lock that is never had: the lock held elsewhere, at once."""

    def acquire(self, blocking=True, timeout=-1):
        return False

    def release(self):
        raise RuntimeError("never held")


def pending_as_another_threads(core, save):
    """`save()`, a change of `core` and its save, made as another thread's
    whose save waits for the lock: made in memory, its own save refused (the
    write lock held elsewhere), so that the next save of `core` writes it."""
    kept, core.write_lock = core.write_lock, Refusing()
    try:
        with pytest.raises(TimeoutError):
            save()
    finally:
        core.write_lock = kept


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
            pending_as_another_threads(core, lambda: setattr(core, "cloud_config_list", read))
        real()

    core._save = save
    try:
        yield
    finally:
        del core._save


def k8s_login(name, host=None):
    """A cluster login of user `name` at https://`host` (<name>.example by default; its key: name@host)."""
    return K8sConfig(host_url=f"https://{host or name + '.example'}", email=f"{name}@e", refresh_token="rt",
                     username=name)


def log_out(store, username):
    """A logout of the logins of `username` through `store`: the logins read,
    those dropped, the rest saved."""
    read = store.get_k8s_config_list()
    read[:] = [r for r in read if r.username != username]
    store.save_k8s_config_list(read)


def log_out_elsewhere(username):
    """Another process logs out of the logins of `username` (a store of its own)."""
    log_out(CoreConf(), username)


def _file_lock_is_free(core):
    """Whether the lock of `core`'s settings file could be taken now (an
    open file of its own: a lock held through another is seen, in this
    process too)."""
    fd = os.open(os.path.abspath(core.get_config_file_path()) + ".lock", os.O_RDWR | os.O_CREAT, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        return False
    else:
        fcntl.flock(fd, fcntl.LOCK_UN)
        return True
    finally:
        os.close(fd)


@contextlib.contextmanager
def elsewhere_as_the_lock_allows(core):
    """Inside the block, `elsewhere(change)` runs another process's
    `change()` as that process would: at once when the lock of `core`'s
    settings file is free, else (a change of `core` holds it, and the other
    process waits for it) as the block ends, once it is given back."""
    waiting = []

    def elsewhere(change):
        if _file_lock_is_free(core):
            change()
        else:
            waiting.append(change)

    yield elsewhere
    for change in waiting:
        change()
