"""Fixtures of the node manager tests: regions, nodes, a node manager written
in Python over a scripted provider, short lock time-outs, a lock held by
another thread, and a worker peer on the system-process port of a local node."""
from __future__ import annotations

import contextlib

import pytest

from peers.console import console  # noqa: F401  (fixture)
from peers.worker import WorkerPeer

from forge_helpers import ScriptedManager
from threadrun import held_elsewhere
from tarvenacore.basesettings import basesettings_glbl
from coredef_values import set_constant

@pytest.fixture
def manager():
    return ScriptedManager()


@pytest.fixture
def short_locks(monkeypatch):
    """Lock time-outs of 0.3 s instead of 3 s."""
    set_constant(monkeypatch, "LOCK_DEFAULT_TIMEOUT_SEC", 0.3)


@pytest.fixture
def held():
    """held(lock): the lock is taken by another thread until the test ends."""
    stack = contextlib.ExitStack()

    def hold(lock):
        stack.enter_context(held_elsewhere(lock))

    with stack:
        yield hold


@pytest.fixture
def fast_retries(monkeypatch):
    set_constant(monkeypatch, "RETRY_SEC_AFTER_CONNECTION_REFUSED", 0.0)


@pytest.fixture
def worker0(tmp_path, fast_retries, monkeypatch):
    """A worker peer where a local node's system process (0) is reached; its
    nodes are made with `port=worker0.node_port`. A readiness ping always goes
    to process 0, which a local node reaches on 127.0.0.1:50000 alone. When
    that port is taken (another test run), the peer serves TLS on a free port
    instead, the node names that port, and certificate checks are bypassed."""
    try:
        peer = WorkerPeer(root=str(tmp_path / "worker-root"), port=50000).start()
    except OSError:
        monkeypatch.setattr(basesettings_glbl, "network__bypass_ssl_verification", True)
        peer = WorkerPeer(root=str(tmp_path / "worker-root"), port=0, tls=True).start()
    peer.node_port = peer.port
    yield peer
    peer.stop()


@pytest.fixture
def core_logs(capture_logs):
    return capture_logs("tarvena.core")
