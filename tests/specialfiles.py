"""Files that are not regular files, made in a test's folder: a named pipe, a
link to a device and a socket; a sparse file larger than any bound; and the
writer that lets a reader waiting on a pipe go on."""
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


def release(path):
    """Lets a reader that waits for a writer of the named pipe at `path` go on."""
    if os.path.exists(path) and stat.S_ISFIFO(os.stat(path).st_mode):
        try:
            os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))
        except OSError as exc:
            if exc.errno != errno.ENXIO:  # ENXIO: no reader waits
                raise
