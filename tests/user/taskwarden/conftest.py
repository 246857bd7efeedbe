"""Fixtures of the process handle tests: a worker peer on 127.0.0.1:80 (every
process of the node is reached there, told apart by the "w<id>/" path
segment) with a CSV file stored on it, a node of a local region pointing at
it, short waits, a worker that records its process list, and the end-of-test
check that the peer's process table holds only process 0."""
from __future__ import annotations

import pytest

from peers.worker_nodes import make_node, worker_peer_on_80
from proc_helpers import SALES, SALES_CSV, SALES_PATH, RecordingWorker, store
from coredef_values import set_constant


@pytest.fixture
def fast(monkeypatch):
    """Connection retries, the poll pause of waits and the heartbeat shortened."""
    import tarvenacore.taskwarden as taskwarden
    set_constant(monkeypatch, "RETRY_SEC_AFTER_CONNECTION_REFUSED", 0.0)
    set_constant(monkeypatch, "RETRY_AFTER_CONNECTION_REFUSED", 1)
    monkeypatch.setattr(taskwarden, "WAIT_POLL_SLEEP_SEC", 0.01)
    set_constant(monkeypatch, "PROC_HEART_BEAT_SEC", 600)  # quiet unless a test asks for beats


@pytest.fixture
def peer(tmp_path, fast):
    """The worker peer on 127.0.0.1:80 with the sales file stored; at the end
    only process 0 may be left."""
    with worker_peer_on_80(tmp_path / "worker-root") as worker:
        store(worker, SALES_PATH, SALES_CSV)
        yield worker


@pytest.fixture
def node(peer):
    return make_node()


@pytest.fixture
def owner():
    return RecordingWorker()


@pytest.fixture
def loaded(node, owner):
    """A handle loaded with the sales file on the worker peer; killed at the end."""
    from tarvenacore.taskwarden import Process
    proc = Process(node, owner)
    owner._Worker__proc_list.append(proc)
    proc.load(dict(SALES))
    yield proc
    proc.kill()


@pytest.fixture
def sdk_logs(capture_logs):
    return capture_logs("tarvena.core.sdk")
