"""A loopback port that refuses every connection for as long as a test holds it.

A port merely found free and let go is free for anyone: the ports a test can
bind are the system's ephemeral ones, which a connection or listener of a test
beside it (in this run or another) may be given a moment later, so a
connection that should have been refused meets a stranger. A socket bound to
the port and never listening keeps it: the kernel refuses connections to a
port nothing listens on, and no other socket can bind it while this one is
open."""
from __future__ import annotations

import contextlib
import socket


def hold_refusing_port(highest_below: int | None = None) -> socket.socket:
    """A socket bound to a free port of 127.0.0.1 that never listens: the port is `getsockname()[1]`, refused
    until the socket is closed. With `highest_below`, the highest free port under it."""
    candidates = range(highest_below - 1, 1023, -1) if highest_below else (0,)
    for port in candidates:
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            s.close()
            continue
        return s
    raise RuntimeError("no free port")


@contextlib.contextmanager
def refusing_port(highest_below: int | None = None):
    """Within the block, a port of 127.0.0.1 that refuses every connection (see hold_refusing_port)."""
    held = hold_refusing_port(highest_below)
    try:
        yield held.getsockname()[1]
    finally:
        held.close()
