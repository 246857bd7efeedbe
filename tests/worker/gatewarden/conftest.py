"""Fixtures of the API manager tests: a worker peer reached on 127.0.0.1:80
(every process of a node with port 80 is reached there, told apart by the
"w<id>/" path segment), nodes of a local region pointing at it, short waits,
and the end-of-test check that no worker process is left that nobody owns."""
from __future__ import annotations

import pytest

from peers.console import console  # noqa: F401  (fixture)
from peers.worker_nodes import make_node, worker_peer_on_80
from tarvenacore.basekinds import CoreDef


@pytest.fixture
def fast(monkeypatch):
    """Connection retries and the waits for a new worker shortened."""
    monkeypatch.setattr(CoreDef, "RETRY_SEC_AFTER_CONNECTION_REFUSED", 0.0)
    monkeypatch.setattr(CoreDef, "LAUNCHING_NODE_INITIAL_SLEEP_SEC", 0)
    monkeypatch.setattr(CoreDef, "LAUNCHING_NODE_PING_SLEEP_SEC", 0.01)
    monkeypatch.setattr(CoreDef, "LAUNCHING_NODE_PING_CHECK_MAX_COUNT", 4)
    monkeypatch.setattr(CoreDef, "LAUNCHING_NODE_STATUS_CHECK_MAX_COUNT", 3)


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
