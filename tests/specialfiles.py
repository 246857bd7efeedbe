"""Files that are not regular files, made in a test's folder: a named pipe, a
link to a device and a socket; a sparse file larger than any bound; a regular
file whose reads wait; and the writer that lets a reader waiting on a pipe go
on."""
from __future__ import annotations

import errno
import os
import socket
import stat
import tempfile


def make_fifo(path):
    os.mkfifo(path)


def make_device_link(path, device="/dev/zero"):
    os.symlink(device, path)


def make_sparse(path, size):
    """A regular file of `size` bytes that takes no room on the disk."""
    with open(path, "wb") as f:
        f.truncate(size)


def make_socket(path):
    # bound under a short name (a socket's path is limited to 108 bytes), then moved
    with tempfile.TemporaryDirectory(dir="/tmp") as short:
        with socket.socket(socket.AF_UNIX) as s:
            s.bind(os.path.join(short, "s"))
        os.rename(os.path.join(short, "s"), path)


def mount_waiting_file(folder):
    """A regular file whose reads wait for data that never comes: the kernel's
    trace pipe while nothing is traced, from the trace file system mounted on
    `folder` in a mount namespace of this process's own (call it before the
    process starts a thread). Its path, or why there is none here."""
    import ctypes

    libc = ctypes.CDLL(None, use_errno=True)
    clone_newns, ms_rec, ms_private = 0x20000, 0x4000, 1 << 18
    if libc.unshare(clone_newns) != 0:
        return None, "no mount namespace of its own: " + os.strerror(ctypes.get_errno())
    if libc.mount(b"none", b"/", None, ms_rec | ms_private, None) != 0:
        return None, "mounts not private: " + os.strerror(ctypes.get_errno())
    if libc.mount(b"nodev", os.fsencode(folder), b"tracefs", 0, None) != 0:
        return None, "no trace file system: " + os.strerror(ctypes.get_errno())
    with open(os.path.join(folder, "current_tracer")) as f, open(os.path.join(folder, "set_event")) as g:
        if f.read().strip() != "nop" or g.read().strip():
            return None, "something is traced: reading the pipe would take its records"
    path = os.path.join(folder, "trace_pipe")
    if not stat.S_ISREG(os.stat(path).st_mode):
        return None, "the trace pipe is not a regular file here"
    return path, None


def release(path):
    """Lets a reader that waits for a writer of the named pipe at `path` go on."""
    if os.path.exists(path) and stat.S_ISFIFO(os.stat(path).st_mode):
        try:
            os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))
        except OSError as exc:
            if exc.errno != errno.ENXIO:  # ENXIO: no reader waits
                raise
