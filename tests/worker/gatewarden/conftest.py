"""Fixtures of the API manager tests: a worker peer reached on 127.0.0.1:80
(every process of a node with port 80 is reached there, told apart by the
"w<id>/" path segment), nodes of a local region pointing at it, short waits,
and the end-of-test check that no worker process is left that nobody owns."""
from __future__ import annotations

import pytest

from peers.console import console  # noqa: F401  (fixture)
from peers.worker_nodes import make_node, shorten_launch_waits, worker_peer_on_80


@pytest.fixture
def fast(monkeypatch):
    """Connection retries and the waits for a new worker shortened."""
    shorten_launch_waits(monkeypatch)


@pytest.fixture
def peer(tmp_path, fast):
    """The worker peer on 127.0.0.1:80; at the end only process 0 may be left."""
    with worker_peer_on_80(tmp_path / "worker-root") as worker:
        yield worker


@pytest.fixture
def node(peer):
    return make_node()


@pytest.fixture
def core_logs(capture_logs):
    return capture_logs("tarvena.core")
